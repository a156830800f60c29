"""Fixtures: the key pairs, the flashvet test builds with this suite's keys."""

import pytest

from flashsign_support import make
from support import imagetool
from support.flashvet import Device, fixture_paths, pinned_device


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """(first, second): the pairs of public.pem and public_ssh.pem."""
    return imagetool.make_device_keys(tmp_path_factory.mktemp("keys"))


@pytest.fixture(scope="session")
def key_dir(keys):
    """A folder of the two public keys, as `flashsign verify --keys` reads it."""
    return keys[0].public.parent


@pytest.fixture
def earlier(tmp_path, keys):
    """A payload and an earlier image of it at tmp_path/out."""
    payload = tmp_path / "payload"
    payload.write_bytes(imagetool.random_bytes(70000, seed=9))
    assert make(payload, tmp_path / "out", keys[0]).status == 0
    return payload


@pytest.fixture
def device(keys):
    """The unpinned flashvet test build with this suite's keys, model TM05."""
    d = Device(fixture_paths("flashsign"), keys)
    d.install()
    return d


@pytest.fixture
def pinned(device):
    """The flashvet test build that takes only the build's header-file length."""
    return pinned_device(fixture_paths("flashsign"), device)
