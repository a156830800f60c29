"""Where the build under test keeps its programs and plugins."""

import os
from pathlib import Path


def _fail(message):
    try:
        import pytest
    except ImportError:
        raise RuntimeError(message) from None
    pytest.fail(message, pytrace=False)


def build_dir():
    """The CMake build folder named by BUILD_DIR (absolute)."""
    value = os.environ.get("BUILD_DIR")
    if not value:
        _fail("BUILD_DIR is not set: run the suite through ctest, or set BUILD_DIR "
              "to a CMake build folder (for example BUILD_DIR=build/gcc)")
    return Path(value).resolve()


def binary(name):
    """A shipped program: $BUILD_DIR/bin/<name>."""
    return build_dir() / "bin" / name


def plugin_dir():
    """The private folder of the TLS provider plugin: $BUILD_DIR/lib/webpull."""
    return build_dir() / "lib" / "webpull"


def test_binary(name):
    """A test-only program: $BUILD_DIR/tests/bin/<name>."""
    return build_dir() / "tests" / "bin" / name
