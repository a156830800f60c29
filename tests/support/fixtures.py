"""pytest fixtures for the end-to-end suites: `from support.fixtures import *`.

Every fixture stops what it started, also when the test fails.
"""

import itertools
import socket

import pytest

from .certs import make_pki
from .nginx import Nginx
from .scripted import ScriptedServer
from .tinyproxy import Tinyproxy

__all__ = ["pki", "workdir", "scripted", "nginx_factory", "tinyproxy_factory"]


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The test CA and server certificates, made once per run."""
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def workdir(tmp_path):
    """A fresh private folder for the test."""
    return tmp_path


def _stopping(items):
    """Stop every item, then re-raise the first failure (a log alarm, a failed script)."""
    first = None
    for item in reversed(items):
        try:
            item.stop()
        except Exception as e:  # noqa: BLE001 - collected and re-raised below
            first = first or e
    if first is not None:
        raise first


def _starting(new):
    """Yields make(*args, **kw): new(n, *args, **kw) started, n counting from 0.
    Afterwards stops all it made, also one whose start failed."""
    made = []
    counter = itertools.count()

    def make(*args, **kw):
        item = new(next(counter), *args, **kw)
        made.append(item)
        return item.start()

    yield make
    _stopping(made)


@pytest.fixture
def scripted():
    """scripted(script, tls=None, family=AF_INET) -> a started ScriptedServer."""

    def new(_, script, tls=None, family=socket.AF_INET):
        return ScriptedServer(script, tls=tls, family=family)

    yield from _starting(new)


@pytest.fixture
def nginx_factory(tmp_path):
    """nginx_factory(root, tls=None, extra_server="", extra_http="") -> a started Nginx."""

    def new(n, root, tls=None, extra_server="", extra_http="", **kw):
        return Nginx(tmp_path / ("nginx-%d" % n), root, tls=tls, extra_server=extra_server,
                     extra_http=extra_http, **kw)

    yield from _starting(new)


@pytest.fixture
def tinyproxy_factory(tmp_path):
    """tinyproxy_factory(basic_auth=None) -> a started Tinyproxy."""

    def new(n, basic_auth=None):
        return Tinyproxy(tmp_path / ("tinyproxy-%d" % n), basic_auth=basic_auth)

    yield from _starting(new)
