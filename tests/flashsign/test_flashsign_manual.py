"""flashsign(1) as this build made it: renders without a warning, fits 80
columns, names the version and documents every option of the usage text."""

import gzip
import os
import re
import subprocess

from flashsign_support import run
from support import paths

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")


def page():
    return paths.build_dir() / "share/man/man1/flashsign.1"


def rendered(*options, env=None):
    done = subprocess.run(["groff", "-man", *options, str(page())], capture_output=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    return done


def test_renders_without_warnings():
    assert rendered("-ww", "-z").stderr == b""


def test_fits_80_columns():
    env = dict(os.environ, MANWIDTH="80")
    done = subprocess.run(["man", "-l", str(page())], capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    assert len(lines) > 100
    assert [line for line in lines if len(line) > 80] == []


def test_documents_every_option_and_the_version():
    usage = run("--help").stdout
    options = {m for line in usage.splitlines()[1:] for m in OPTION.findall(line)}
    assert {"--key", "--signer", "--signer-timeout", "--keys", "-h", "-m", "-s"} <= options
    text = rendered("-Tascii", "-P-c", "-P-b", "-P-u").stdout.decode("ascii")
    assert sorted(options - set(OPTION.findall(text))) == []
    assert paths.settings()["version"] in page().read_text().splitlines()[0]
    with gzip.open(str(page()) + ".gz") as f:
        assert f.read() == page().read_bytes()
