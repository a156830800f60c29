"""tinyproxy as the fixtures run it, driven by curl: plain forwarding, CONNECT, BasicAuth."""

import subprocess

import pytest


@pytest.fixture
def origin(nginx_factory, workdir, pki):
    root = workdir / "www"
    root.mkdir()
    (root / "hello.txt").write_bytes(b"hello through the proxy\n")
    return nginx_factory(root, tls=pki.valid)


def curl(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", *args],
                          capture_output=True)
    body, _, code = done.stdout.rpartition(b"\n")
    return int(code or 0), body, done.stderr.decode()


def test_forwards_plain_http(tinyproxy_factory, origin):
    proxy = tinyproxy_factory()
    url = origin.url("/hello.txt")
    code, body, err = curl("-x", proxy.url, url)
    assert (code, body) == (200, b"hello through the proxy\n"), err
    assert "GET %s" % url in proxy.log_text()
    assert "GET /hello.txt" in origin.access_log_text()


def test_tunnels_https_with_connect(tinyproxy_factory, origin, pki):
    proxy = tinyproxy_factory()
    code, body, err = curl("-x", proxy.url, "--cacert", str(pki.ca_cert),
                           origin.url("/hello.txt", scheme="https", host="localhost"))
    assert (code, body) == (200, b"hello through the proxy\n"), err
    assert "CONNECT localhost:%d" % origin.tls_port in proxy.log_text()


def test_basic_auth_is_demanded(tinyproxy_factory, origin):
    proxy = tinyproxy_factory(basic_auth=("tester", "s3cret"))
    url = origin.url("/hello.txt")
    code, _, _ = curl("-x", proxy.url, url)
    assert code == 407
    # tinyproxy answers wrong credentials with 401, not 407
    code, _, _ = curl("-x", proxy.url, "--proxy-user", "tester:wrong", url)
    assert code in (401, 407)
    code, body, err = curl("-x", proxy.url, "--proxy-user", "tester:s3cret", url)
    assert (code, body) == (200, b"hello through the proxy\n"), err
