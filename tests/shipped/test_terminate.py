"""What the shipped binaries carry of the C++ runtime's terminate handling:
an escaped exception aborts without the default handler's message, so no
binary carries that handler or the demangler it brings."""

import re
import signal
import subprocess

import pytest

from shipped_support import SHIPPED, symbols
from support import paths

# The default handler's own symbol and message, and the demangler's entry
# and printing routines.
DEMANGLER_SYMBOL = re.compile(r"__cxa_demangle|^d_print|verbose_terminate_handler")
VERBOSE_MESSAGE = b"terminate called after throwing an instance of"


@pytest.mark.parametrize("relative", [s[0] for s in SHIPPED])
def test_carries_no_demangler(relative):
    path = paths.build_dir() / relative
    assert path.exists(), path
    carried = sorted(name for name in symbols(path) if DEMANGLER_SYMBOL.search(name))
    assert not carried, "%s carries %s" % (relative, carried[:5])
    assert VERBOSE_MESSAGE not in path.read_bytes()


def program_stderr(stderr):
    """stderr without the line in which qemu-user reports the signal it passed on."""
    if not paths.emulated():
        return stderr
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"qemu: uncaught target signal"))


@pytest.mark.parametrize("how", ["throw", "terminate", "noexcept"])
def test_probe_aborts_silently(how):
    argv, executable = paths.command(paths.test_binary("shipped-terminate-probe"), how)
    done = subprocess.run(argv, executable=executable, capture_output=True)
    assert done.returncode == -signal.SIGABRT, (done.returncode, done.stderr)
    assert done.stdout == b""
    assert program_stderr(done.stderr) == b""


def test_probe_exits_normally_otherwise():
    argv, executable = paths.command(paths.test_binary("shipped-terminate-probe"))
    assert subprocess.run(argv, executable=executable).returncode == 0
