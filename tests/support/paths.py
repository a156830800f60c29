"""Where the build under test keeps its programs and plugins, and how to run them.

A cross build (the aarch64 one) keeps the same layout and adds the host-side
launcher emulator/run, which runs its programs under qemu-user; command()
goes through it whenever the build has one.
"""

import json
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


def source_dir():
    """The repository the tests are part of."""
    return Path(__file__).resolve().parents[2]


def binary(name):
    """A shipped program: $BUILD_DIR/bin/<name>."""
    return build_dir() / "bin" / name


def plugin_dir():
    """The private folder of the TLS provider plugin: $BUILD_DIR/lib/webpull."""
    return build_dir() / "lib" / "webpull"


def test_binary(name):
    """A test-only program: $BUILD_DIR/tests/bin/<name>."""
    return build_dir() / "tests" / "bin" / name


def emulator():
    """The cross build's launcher ($BUILD_DIR/emulator/run), or None for a native build."""
    run = build_dir() / "emulator" / "run"
    return run if run.exists() else None


def emulated():
    return emulator() is not None


def command(program, *args, argv0=None):
    """(argv, executable) for subprocess: program with args, its argv[0] argv0
    (default: the program's path), run natively or through the launcher."""
    program = str(program)
    args = [str(a) for a in args]
    argv0 = program if argv0 is None else str(argv0)
    run = emulator()
    if run is None:
        return [argv0, *args], program
    return [str(run), "-0", argv0, program, *args], str(run)


def settings():
    """This build's version, package architecture and device paths ($BUILD_DIR/settings.json)."""
    return json.loads((build_dir() / "settings.json").read_text())
