"""Redirects: statuses, method changes, resolution, refusals, credentials by origin."""

import socket

import pytest

from support.scripted import response, routes
from uclient_driver import error


def moved(status, location):
    return response(status, {"Location": location}, body=b"moved")


@pytest.mark.parametrize("status,method,after", [
    (301, "GET", "GET"), (302, "GET", "GET"), (303, "GET", "GET"),
    (307, "GET", "GET"), (308, "GET", "GET"),
    (301, "POST", "GET"), (302, "POST", "GET"), (303, "POST", "GET"),
    (307, "POST", "POST"), (308, "POST", "POST"),
])
def test_method_and_body_after_redirect(scripted, driver, status, method, after):
    server = scripted(routes({"/from": moved(status, "/to"), "/to": response(200, body=b"ok")}))
    args = ["--method", method, "--redirects", 1, "--header", "User-Agent: t/1",
            "--header", "Range: bytes=0-"]
    if method == "POST":
        args += ["--body", "k=v", "--header", "Content-Type: application/x-www-form-urlencoded"]
    out = driver(*args, server.url("/from"))
    assert out.first("redirect") == ["1", "127.0.0.1", "/to"]
    first, second = server.requests
    assert second.method == after
    assert second.header("User-Agent") == "t/1"
    assert second.header("Range") == "bytes=0-"
    if after == "POST":
        assert second.body == b"k=v"
        assert second.header("Content-Type") == "application/x-www-form-urlencoded"
    else:
        assert second.body == b""
        assert second.header("Content-Length") is None
        assert second.header("Content-Type") is None
    assert out.ends() == ["eof 1 2"]
    assert out.status == 0


@pytest.mark.parametrize("location,path", [
    ("../c/d?x=1", "/a/c/d?x=1"),
    ("e", "/a/b/e"),
    ("?only=query", "/a/b/f?only=query"),
    ("/abs#frag", "/abs"),
])
def test_location_is_resolved_against_the_current_url(scripted, driver, location, path):
    def script(conn, req):
        if req.target == "/a/b/f":
            conn.send(moved(302, location))
        else:
            conn.send(response(200, body=req.target.encode()))
    server = scripted(script)
    out = driver("--redirects", 1, server.url("/a/b/f"))
    assert out.first("redirect") == ["1", "127.0.0.1", path]
    assert out.body == path.encode()


def test_network_path_and_absolute_locations(scripted, driver):
    target = scripted(routes({"/t": response(200, body=b"there")}))
    middle = scripted(routes({"/m": moved(301, "http://127.0.0.1:%d/t" % target.port)}))
    first = scripted(routes({"/": moved(308, "//127.0.0.1:%d/m" % middle.port)}))
    out = driver("--redirects", 5, first.url("/"))
    assert [e.split()[:2] for e in out.events if e.startswith("redirect")] == [
        ["redirect", "1"], ["redirect", "1"]]
    assert out.body == b"there"
    assert out.first("connect") == ["127.0.0.1", str(first.port)]


def test_redirect_without_location_or_from_a_plain_status_is_not_followed(scripted, driver):
    server = scripted(routes({"/none": response(302, body=b"nowhere"),
                              "/ok": response(200, {"Location": "/elsewhere"}, body=b"here")}))
    for path, body in (("/none", b"nowhere"), ("/ok", b"here")):
        out = driver("--redirects", 3, server.url(path))
        assert "redirect" not in out.kinds()
        assert out.body == body
        assert out.status == 0
    assert [r.target for r in server.requests] == ["/none", "/ok"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("location", [
    "http:/127.0.0.1/file", "ftp://127.0.0.1/file", "https://127.0.0.1:1/tls-without-context",
    "http://127.0.0.1:%d/closed" % closed_port(), "http://127.0.0.%2F/file",
], ids=["no-authority", "scheme", "https-without-context", "connect-fails", "encoded-slash"])
def test_redirect_that_cannot_be_followed_fails(scripted, driver, location):
    wire = (b"HTTP/1.1 302 Found\r\nLocation: " + location.encode("latin-1") +
            b"\r\nContent-Length: 0\r\n\r\n")
    server = scripted(lambda conn, req: conn.send(wire))
    out = driver("--redirects", 1, server.url("/"))
    assert out.first("redirect")[0] == "-1"
    assert out.status == 4
    assert len(server.requests) == 1


@pytest.mark.parametrize("byte", [b"\x01", b"\x7f", b"\r"])
def test_location_with_a_control_byte_never_leads_anywhere(scripted, driver, byte):
    # The parser refuses such a field outright: the response is malformed.
    wire = b"HTTP/1.1 302 Found\r\nLocation: /x" + byte + b"y\r\nContent-Length: 0\r\n\r\n"
    server = scripted(lambda conn, req: conn.send(wire))
    out = driver("--redirects", 1, server.url("/"))
    assert out.ends() == [error("BAD_RESPONSE")]
    assert "redirect" not in out.kinds()
    assert len(server.requests) == 1


def test_redirect_limit_is_the_callers(scripted, driver):
    server = scripted(lambda conn, req: conn.send(moved(302, req.target + "x")))
    out = driver("--redirects", 3, server.url("/r"))
    assert [r.target for r in server.requests] == ["/r", "/rx", "/rxx", "/rxxx"]
    assert out.first("headers") == ["302"]
    assert out.ends() == ["eof 1 5"]


@pytest.mark.parametrize("given", ["auth", "url"])
def test_credentials_follow_only_their_origin(scripted, driver, given):
    other = scripted(routes({"/o": moved(302, "/o2"), "/o2": response(200, body=b"other")}))
    home = scripted(routes({
        "/a": moved(301, "/b"),
        "/b": moved(302, "http://127.0.0.1:%d/o" % other.port),
    }))
    if given == "auth":
        args = ["--auth", "user:secret", home.url("/a")]
    else:
        args = ["http://user:secret@127.0.0.1:%d/a" % home.port]
    out = driver("--redirects", 5, *args)
    assert out.body == b"other"
    sent = [(r.target, r.header("Authorization")) for r in home.requests + other.requests]
    basic = "Basic dXNlcjpzZWNyZXQ="
    assert sent == [("/a", basic), ("/b", basic), ("/o", None), ("/o2", None)]
    assert not any("secret" in e or "dXNlcjpzZWNyZXQ" in e for e in out.events)


def test_credentials_in_a_location_are_not_taken(scripted, driver):
    target = scripted(routes({"/t": response(200, body=b"t")}))
    home = scripted(routes({"/": moved(302, "http://evil:pw@127.0.0.1:%d/t" % target.port)}))
    out = driver("--redirects", 1, home.url("/"))
    assert out.body == b"t"
    assert target.requests[0].header("Authorization") is None
