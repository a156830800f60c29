"""The shipped binaries need nothing at run time that a small device lacks:
the C library (with its loader and libm), and OpenSSL for the TLS plugin,
flashvet and flashsign; never the C++ runtime."""

import re
import subprocess

import pytest

from shipped_support import SHIPPED
from support import paths


def needed(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def is_loader(name):
    return re.fullmatch(r"ld-linux-[\w-]+\.so\.\d+", name) is not None


@pytest.mark.parametrize("relative,allowed", SHIPPED, ids=[s[0] for s in SHIPPED])
def test_needs_only_device_libraries(relative, allowed):
    path = paths.build_dir() / relative
    assert path.exists(), path
    libraries = needed(path)
    assert "libc.so.6" in libraries  # readelf did read the dynamic section
    extra = {name for name in libraries - allowed if not is_loader(name)}
    assert not extra, "%s needs %s" % (relative, sorted(extra))
