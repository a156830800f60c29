"""The environment proxy, through a real forward proxy."""

import os

import pytest


@pytest.fixture
def origin(workdir, nginx_factory, pki):
    root = workdir / "www"
    root.mkdir()
    (root / "f.bin").write_bytes(os.urandom(70000))
    return root, nginx_factory(root, tls=pki.valid)


def test_http_proxy(webpull, origin, tinyproxy_factory, workdir):
    root, server = origin
    proxy = tinyproxy_factory()
    url = server.url("/f.bin")
    run = webpull("-O", "out", url, env={"http_proxy": proxy.url})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == (root / "f.bin").read_bytes()
    assert "Connecting to 127.0.0.1:%d\n" % proxy.port in run.stderr
    assert "): GET %s HTTP/1.1" % url in proxy.log_text()


def test_https_proxy(webpull, origin, tinyproxy_factory, workdir, pki):
    root, server = origin
    proxy = tinyproxy_factory()
    url = server.url("/f.bin", scheme="https")
    run = webpull("--ca-certificate", pki.ca_cert, "-O", "out", url,
                  env={"https_proxy": proxy.url})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == (root / "f.bin").read_bytes()
    assert "): CONNECT 127.0.0.1:%d " % server.tls_port in proxy.log_text()


def test_proxy_for_each_url(webpull, origin, tinyproxy_factory, workdir, pki):
    root, server = origin
    proxy = tinyproxy_factory()
    urls = [server.url("/f.bin"), server.url("/f.bin", scheme="https"), server.url("/f.bin")]
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out", *urls,
                  env={"https_proxy": proxy.url})
    assert run.returncode == 0, run.stderr
    log = proxy.log_text()
    assert log.count("): CONNECT 127.0.0.1:%d " % server.tls_port) == 1
    assert "GET http" not in log, "only the https URL goes through the proxy"


def test_proxy_with_credentials(webpull, origin, tinyproxy_factory, workdir):
    root, server = origin
    proxy = tinyproxy_factory(basic_auth=("pu", "pp"))
    url = server.url("/f.bin")
    denied = webpull("-q", "-O", "out", url, env={"http_proxy": proxy.url})
    assert denied.returncode == 8
    allowed = webpull("-q", "-O", "out", url,
                      env={"http_proxy": "http://pu:pp@127.0.0.1:%d" % proxy.port})
    assert allowed.returncode == 0, allowed.stderr
    assert (workdir / "out").read_bytes() == (root / "f.bin").read_bytes()
