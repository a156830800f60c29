"""pytest fixtures for the end-to-end suites (a plugin of tests/conftest.py).

Every fixture stops what it started, also when the test fails.
"""

import itertools
import socket

import pytest

from .certs import LOCAL_NAMES, CertPair, make_pki, openssl
from .forward_proxy import ForwardProxy
from .netns import Namespace, unavailable
from .nginx import Nginx
from .scripted import ScriptedServer
from .tinyproxy import Tinyproxy
from .tls_server import TlsServer

__all__ = ["pki", "chain", "workdir", "scripted", "nginx_factory", "tinyproxy_factory",
           "tls_server", "forward_proxy", "netns"]


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The test CA and server certificates, made once per run."""
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def chain(pki, tmp_path_factory):
    """An intermediate CA signed by the test CA, and a server certificate for
    localhost signed by it, the intermediate sent with it."""
    d = tmp_path_factory.mktemp("chain")
    ext = d / "ext.cnf"
    ext.write_text("[ca]\nbasicConstraints=critical,CA:TRUE\n"
                   "keyUsage=critical,keyCertSign,cRLSign\n"
                   "[leaf]\nbasicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                   "subjectAltName=%s\n" % LOCAL_NAMES)

    def issue(name, cn, ca_cert, ca_key, section, serial):
        key = d / (name + ".key")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", key)
        openssl("req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", d / (name + ".csr"))
        openssl("x509", "-req", "-in", d / (name + ".csr"), "-CA", ca_cert, "-CAkey", ca_key,
                "-set_serial", serial, "-days", "3650", "-sha256", "-extfile", ext,
                "-extensions", section, "-out", d / (name + ".pem"))
        return d / (name + ".pem"), key

    inter, inter_key = issue("intermediate", "Test Intermediate", pki.ca_cert, pki.ca_key,
                             "ca", "100")
    leaf, leaf_key = issue("leaf", "localhost", inter, inter_key, "leaf", "101")
    served = d / "served.pem"
    served.write_bytes(leaf.read_bytes() + inter.read_bytes())
    return inter, CertPair(served, leaf_key)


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


@pytest.fixture
def tls_server():
    """tls_server(pair, routes, **settings) -> a started TlsServer (tls_server.py)."""

    def new(_, pair, routes=None, **settings):
        return TlsServer(pair, routes, **settings)

    yield from _starting(new)


@pytest.fixture
def forward_proxy():
    """forward_proxy(close_after_answer=False, announce_close=True) -> a started ForwardProxy."""

    def new(_, **settings):
        return ForwardProxy(**settings)

    yield from _starting(new)


@pytest.fixture
def netns(tmp_path):
    """A started private network and mount namespace (support/netns.py)."""
    why = unavailable()
    if why:
        if "root" in why:
            pytest.skip(why)
        pytest.fail(why, pytrace=False)
    folder = tmp_path / "netns"
    folder.mkdir()
    ns = Namespace(folder)
    try:
        yield ns.start()
    finally:
        ns.stop()
