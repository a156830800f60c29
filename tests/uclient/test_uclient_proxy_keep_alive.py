"""Kept connections through a proxy: plain http keeps the proxy connection
from URL to URL whatever the target, https keeps its CONNECT tunnel for the
same origin, and a proxy that closes is a server that closes."""

import pytest

from support.scripted import response, routes

ORIGINS = ("http://a.test", "http://b.test:81")


def plain_urls(n):
    return ["%s/%d" % (ORIGINS[i % 2], i) for i in range(n)]


def run_all(driver, proxy_url, urls, *args):
    then = [w for u in urls[1:] for w in ("--then", u)]
    return driver("--proxy", proxy_url, *args, urls[0], *then)


def answers(urls):
    return {u: response(200, body=u.rsplit("/", 1)[1].encode()) for u in urls}


def test_http_urls_through_a_proxy_share_one_proxy_connection(scripted, driver):
    urls = plain_urls(5)
    proxy = scripted(routes(answers(urls), keep_alive=True))
    out = run_all(driver, proxy.url(""), urls)
    assert out.status == 0, out.events
    assert out.body == b"01234"
    assert out.ends() == ["eof 1 1"] * 5
    assert len(proxy.connections) == 1
    assert [r.target for r in proxy.requests] == urls
    assert all(r.header("Connection") is None for r in proxy.requests)
    assert out.first("connect") == ["127.0.0.1", str(proxy.port)]


@pytest.mark.parametrize("why", ["close", "Connection: close", "Proxy-Connection: close"])
def test_proxy_that_closes_after_each_answer(scripted, driver, why):
    urls = plain_urls(5)
    fields = {} if why == "close" else dict([why.split(": ")])
    table = {u: response(200, fields, body=b"x") for u in urls}
    proxy = scripted(routes(table, keep_alive=why != "close"))
    out = run_all(driver, proxy.url(""), urls)
    assert out.status == 0, out.events
    assert out.body == b"xxxxx"
    assert len(proxy.connections) == 5
    assert sorted(r.target for r in proxy.requests) == sorted(urls)


def test_proxy_closing_a_kept_connection_as_the_request_goes(scripted, driver):
    # Each connection answers one request, then reads the next and closes
    # without an answer: the request goes again on a new one.
    urls = plain_urls(3)

    def script(conn, request):
        conn.send(response(200, body=request.target.rsplit("/", 1)[1].encode()))
        conn.read_request()

    proxy = scripted(script)
    out = run_all(driver, proxy.url(""), urls)
    assert out.status == 0, out.events
    assert out.body == b"012"
    assert [r.target for r in proxy.requests] == [urls[0], urls[1], urls[1], urls[2], urls[2]]
    assert len(proxy.connections) == 3


def test_http_urls_through_a_real_keep_alive_proxy(scripted, forward_proxy, driver):
    # Two origins behind one proxy: one client connection to it.
    a = scripted(routes({"/a%d" % i: response(200, body=b"a") for i in range(3)},
                        keep_alive=True))
    b = scripted(routes({"/b%d" % i: response(200, body=b"b") for i in range(3)},
                        keep_alive=True))
    urls = [s.url("/%s%d" % (n, i)) for i in range(3) for s, n in ((a, "a"), (b, "b"))]
    proxy = forward_proxy()
    out = run_all(driver, proxy.url, urls)
    assert out.status == 0, out.events
    assert out.body == b"ababab"
    assert proxy.client_connections == 1
    assert [r.target for r in proxy.requests] == urls


@pytest.mark.parametrize("announce", [True, False], ids=["announced", "silent"])
def test_real_proxy_closing_after_each_answer(scripted, forward_proxy, driver, announce):
    origin = scripted(routes({"/%d" % i: response(200, body=b"%d" % i) for i in range(5)},
                             keep_alive=True))
    urls = [origin.url("/%d" % i) for i in range(5)]
    proxy = forward_proxy(close_after_answer=True, announce_close=announce)
    out = run_all(driver, proxy.url, urls)
    assert out.status == 0, out.events
    assert out.body == b"01234"
    assert proxy.client_connections == 5
    assert [r.target for r in proxy.requests] == urls


def https_origin(scripted, pki, closing=False):
    table = {"/%d" % i: response(200, body=b"%d" % i) for i in range(5)}
    return scripted(routes(table, keep_alive=not closing), tls=pki.valid)


def test_https_through_a_proxy_keeps_its_tunnel_for_the_origin(scripted, forward_proxy,
                                                                driver, pki):
    origin = https_origin(scripted, pki)
    proxy = forward_proxy()
    urls = ["https://localhost:%d/%d" % (origin.port, i) for i in range(3)]
    out = run_all(driver, proxy.url, urls, "--ca", pki.ca_cert)
    assert out.status == 0, out.events
    assert out.body == b"012"
    assert proxy.connects == ["localhost:%d" % origin.port]
    assert proxy.client_connections == 1
    assert len(origin.connections) == 1
    assert [r.target for r in origin.requests] == ["/0", "/1", "/2"]


def test_another_origin_through_the_proxy_gets_its_own_tunnel(scripted, forward_proxy,
                                                              driver, pki):
    origin = https_origin(scripted, pki)
    proxy = forward_proxy()
    names = ["localhost", "127.0.0.1", "127.0.0.1"]
    urls = ["https://%s:%d/%d" % (n, origin.port, i) for i, n in enumerate(names)]
    out = run_all(driver, proxy.url, urls, "--ca", pki.ca_cert)
    assert out.status == 0, out.events
    assert out.body == b"012"
    assert proxy.connects == ["localhost:%d" % origin.port, "127.0.0.1:%d" % origin.port]
    assert len(origin.connections) == 2


def test_tunnel_the_origin_closes_is_replaced(scripted, forward_proxy, driver, pki):
    origin = https_origin(scripted, pki, closing=True)
    proxy = forward_proxy()
    urls = ["https://localhost:%d/%d" % (origin.port, i) for i in range(3)]
    out = run_all(driver, proxy.url, urls, "--ca", pki.ca_cert)
    assert out.status == 0, out.events
    assert out.body == b"012"
    assert len(proxy.connects) == 3
    assert sorted(r.target for r in origin.requests) == ["/0", "/1", "/2"]
