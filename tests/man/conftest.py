"""Fixtures: this build's Debian packages, made once per run, each unpacked
into a folder of its own, so the pages are read as a package installs them."""

import subprocess

import pytest

from support import paths


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """{package name: the folder its .deb was unpacked into}."""
    out = tmp_path_factory.mktemp("cpack")
    done = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=paths.build_dir(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    roots = {}
    for name in paths.settings()["packages"]:
        deb = out / ("%s_%s_%s.deb" % (name, paths.settings()["version"],
                                       paths.settings()["architecture"]))
        root = tmp_path_factory.mktemp("root-" + name)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        roots[name] = root
    return roots
