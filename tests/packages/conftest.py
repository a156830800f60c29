"""Fixtures: this build's Debian packages, made once per run, and their
contents unpacked into an empty folder for each test."""

import subprocess

import pytest

from support import paths


@pytest.fixture(scope="session")
def packages(tmp_path_factory):
    """{package name: path of its .deb}, made by cpack from this build, the
    -dbgsym packages included."""
    out = tmp_path_factory.mktemp("cpack")
    done = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=paths.build_dir(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # CPack names the -dbgsym packages .ddeb; they are Debian's -dbgsym .debs.
    made = {}
    for deb in sorted(out.glob("*.*deb")):
        made[deb.name.split("_")[0]] = deb.rename(deb.with_suffix(".deb"))
    return made


@pytest.fixture
def unpack(packages, tmp_path):
    """unpack(name) -> the folder into which the package was extracted (dpkg-deb -x)."""

    def extract(name):
        root = tmp_path / ("root-" + name)
        root.mkdir()
        subprocess.run(["dpkg-deb", "-x", str(packages[name]), str(root)], check=True)
        return root

    return extract
