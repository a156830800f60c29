"""Proxies: absolute form for http, CONNECT for https, proxy credentials."""

import base64

import pytest

from support.scripted import response, routes
from uclient_driver import error


def basic(creds):
    return "Basic " + base64.b64encode(creds.encode()).decode()


def test_http_through_a_proxy_uses_absolute_form(scripted, driver):
    proxy = scripted(routes({"http://example.test:8080/x?y=1": response(200, body=b"via")}))
    out = driver("--proxy", "http://pu:pp@127.0.0.1:%d" % proxy.port, "--auth", "tu:tp",
                 "http://example.test:8080/x?y=1")
    assert out.body == b"via"
    assert out.first("connect") == ["127.0.0.1", str(proxy.port)]
    req = proxy.requests[0]
    assert req.target == "http://example.test:8080/x?y=1"
    assert req.header("Host") == "example.test:8080"
    assert req.header("Proxy-Authorization") == basic("pu:pp")
    assert req.header("Authorization") == basic("tu:tp")


def test_redirect_through_a_proxy_keeps_the_proxy(scripted, driver):
    proxy = scripted(routes({
        "http://a.test/one": response(302, {"Location": "/two"}),
        "http://a.test/two": response(301, {"Location": "http://b.test:81/three"}),
        "http://b.test:81/three": response(200, body=b"end"),
    }))
    out = driver("--proxy", proxy.url(""), "--redirects", 5, "--auth", "u:p",
                 "http://a.test/one")
    assert [e for e in out.events if e.startswith("redirect")] == [
        "redirect 1 a.test /two", "redirect 1 b.test /three"]
    assert out.body == b"end"
    assert [(r.target, r.header("Authorization")) for r in proxy.requests] == [
        ("http://a.test/one", basic("u:p")), ("http://a.test/two", basic("u:p")),
        ("http://b.test:81/three", None)]


def test_https_through_a_proxy_asks_for_a_tunnel(scripted, driver, pki):
    proxy = scripted(lambda conn, req: conn.send(response(407, body=b"who are you")))
    out = driver("--proxy", "http://pu:pp@127.0.0.1:%d" % proxy.port, "--auth", "tu:tp",
                 "--ca", pki.ca_cert, "https://secure.test/path")
    assert out.ends() == [error("CONNECT")]
    req = proxy.requests[0]
    assert (req.method, req.target) == ("CONNECT", "secure.test:443")
    assert req.header("Proxy-Authorization") == basic("pu:pp")
    # The target's credentials and path are for the far end only.
    assert req.header("Authorization") is None
    assert "path" not in req.target


def test_https_proxy_url_is_refused(driver):
    out = driver("--proxy", "https://127.0.0.1:1", "http://example.test/")
    assert out.kinds() == ["connect-failed"]


def test_tinyproxy_http(tinyproxy_factory, scripted, driver):
    proxy = tinyproxy_factory()
    server = scripted(routes({"/p": response(200, body=b"proxied")}))
    out = driver("--proxy", proxy.url, server.url("/p"))
    assert out.body == b"proxied"
    assert out.first("connect") == ["127.0.0.1", str(proxy.port)]
    assert server.requests[0].target == "/p"


def test_tinyproxy_connect_tunnel(tinyproxy_factory, scripted, driver, pki):
    proxy = tinyproxy_factory()
    body = bytes(range(256)) * 4096
    server = scripted(routes({"/t": response(200, body=body)}), tls=pki.valid)
    out = driver("--proxy", proxy.url, "--ca", pki.ca_cert, "--auth", "u:p",
                 server.url("/t", scheme="https", host="localhost"))
    assert out.body == body
    assert out.ends() == ["eof 1 %d" % len(body)]
    # The proxy's answer to CONNECT has fields of its own: the table is the target's.
    assert out.headers() == [("content-length", str(len(body)))]
    assert server.requests[0].header("Authorization") == basic("u:p")
    assert "CONNECT" in proxy.log_text()


def test_tinyproxy_tunnel_still_checks_the_certificate(tinyproxy_factory, scripted, driver, pki):
    proxy = tinyproxy_factory()
    server = scripted(routes({"/t": response(200, body=b"x")}), tls=pki.wrong_host)
    out = driver("--proxy", proxy.url, "--ca", pki.ca_cert,
                 server.url("/t", scheme="https", host="localhost"))
    assert out.ends() == [error("SSL_CN_MISMATCH")]
    assert server.requests == []


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("creds,ok", [("pu:pp", True), ("pu:wrong", False), (None, False)])
def test_tinyproxy_basic_auth(tinyproxy_factory, scripted, driver, pki, scheme, creds, ok):
    proxy = tinyproxy_factory(basic_auth=("pu", "pp"))
    server = scripted(routes({"/a": response(200, body=b"authorised")}),
                      tls=pki.valid if scheme == "https" else None)
    proxy_url = proxy.url if creds is None else proxy.url.replace("//", "//%s@" % creds)
    out = driver("--proxy", proxy_url, "--ca", pki.ca_cert, server.url("/a", scheme=scheme))
    if ok:
        assert out.body == b"authorised"
        assert out.status == 0
    elif scheme == "http":
        assert out.first("headers")[0] in ("401", "407")
        assert server.requests == []
    else:
        assert out.ends() == [error("CONNECT")]
        assert server.requests == []


def test_proxy_that_never_answers_connect_times_out(scripted, driver, pki):
    proxy = scripted(lambda conn, req: conn.stall(30))
    out = driver("--proxy", proxy.url(""), "--ca", pki.ca_cert, "--timeout", 300,
                 "https://secure.test/")
    assert out.ends() == [error("TIMEDOUT")]
    assert proxy.requests[0].method == "CONNECT"
