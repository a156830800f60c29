"""Shared by every end-to-end suite: the fixtures of support/fixtures.py, and
cases that only a native build can check."""

import pytest

from support import paths

pytest_plugins = ["support.fixtures"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "native_only(reason): the case cannot be checked under user-mode emulation; "
        "skipped for a cross build that runs its programs through the launcher")


def pytest_runtest_setup(item):
    mark = item.get_closest_marker("native_only")
    if mark is not None and paths.emulated():
        pytest.skip("native only: " + mark.args[0])
