"""Plain HTTP against scripted servers: framings, faults, request text."""

import random
import resource
import socket
import time

import pytest

from support.scripted import chunked, ipv6_loopback, response, routes
from uclient_driver import error


def serve(scripted, mapping):
    return scripted(routes(mapping))


BODY_SIZES = [0, 1, 255, 256, 257, 65535, 65536, 65537, 300000]


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


@pytest.mark.parametrize("size", BODY_SIZES)
@pytest.mark.parametrize("framing", ["length", "chunked", "eof"])
def test_body_arrives_whole_in_each_framing(scripted, driver, size, framing):
    body = pattern(size)
    if framing == "length":
        wire = response(200, body=body)
    elif framing == "chunked":
        parts = [body[i:i + 1000] for i in range(0, len(body), 1000)]
        wire = response(200, {"Transfer-Encoding": "chunked"}, chunked(*parts))
    else:
        wire = response(200, body=body, length=False)
    server = serve(scripted, {"/f": wire})
    out = driver(server.url("/f"))
    assert out.body == body
    assert out.ends() == ["eof 1 %d" % size]
    assert out.status == 0
    assert out.first("connect") == ["127.0.0.1", str(server.port)]


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_response_in_ragged_pieces(scripted, driver, framing):
    # Segment boundaries fall inside the status line, fields, chunk sizes and
    # chunk data alike.
    rng = random.Random(framing)
    body = pattern(200000)
    head = [("X-Pad-%d" % i, "v" * rng.randrange(1, 200)) for i in range(100)]
    if framing == "length":
        wire = response(200, head, body=body)
    else:
        parts, at = [], 0
        while at < len(body):
            n = rng.randrange(1, 9000)
            parts.append(body[at:at + n])
            at += n
        wire = response(200, head + [("Transfer-Encoding", "chunked")],
                        chunked(*parts, trailers=[("X-Trailer", "t")]))

    def script(conn, req):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        at = 0
        while at < len(wire):
            n = rng.choice([1, 2, 3, 7, 100, 1500, 20000])
            conn.send(wire[at:at + n])
            at += n
            if rng.random() < 0.02:
                time.sleep(0.002)
    server = scripted(script)
    out = driver(server.url("/"))
    assert out.body == body
    assert out.ends() == ["eof 1 %d" % len(body)]
    assert out.headers()[:100] == [(n.lower(), v) for n, v in head]


@pytest.mark.parametrize("read_size", [1, 100, 4096, 100000])
def test_read_size_does_not_change_the_body(scripted, driver, read_size):
    body = pattern(200000)
    server = serve(scripted, {"/f": response(200, body=body)})
    out = driver("--read-size", read_size, server.url("/f"))
    assert out.body == body
    assert out.status == 0


def test_header_table_and_status_reach_the_caller(scripted, driver):
    wire = response(404, [("X-Mixed-Case", "Value Kept"), ("Content-Type", "text/plain")],
                    body=b"missing")
    server = serve(scripted, {"/x": wire})
    out = driver(server.url("/x"))
    assert out.first("headers") == ["404"]
    assert out.headers() == [("x-mixed-case", "Value Kept"), ("content-type", "text/plain"),
                             ("content-length", "7")]
    assert out.body == b"missing"
    assert out.status == 0


@pytest.mark.parametrize("wire,ends", [
    # Closed before any byte, inside the status line, inside the header block.
    (b"", error("CONNECT")),
    (b"HTTP/1.1 200", error("CONNECT")),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", error("CONNECT")),
    # Cut short once the headers were delivered: end of data, not complete.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "eof 0 3"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "eof 0 2"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "eof 0 2"),
])
def test_early_close(scripted, driver, wire, ends):
    server = scripted(lambda conn, req: conn.send(wire))
    out = driver(server.url("/"))
    assert out.ends() == [ends]
    assert out.status == (1 if ends.startswith("error") else 2)


@pytest.mark.parametrize("wire", [
    b"HTTP/1.1 2OO OK\r\n\r\n",
    b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nBad Field: x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
], ids=["status", "not-http", "conflicting-length", "negative-length", "field-name",
        "oversized-header"])
def test_malformed_response_is_an_error(scripted, driver, wire):
    server = scripted(lambda conn, req: (conn.send(wire), conn.stall(5)))
    out = driver(server.url("/"))
    assert out.ends() == [error("BAD_RESPONSE")]
    assert "headers" not in out.kinds()
    assert out.status == 1


def test_endless_chunk_line_is_an_error(scripted, driver):
    wire = response(200, {"Transfer-Encoding": "chunked"}) + b"5;" + b"x" * 100000
    server = scripted(lambda conn, req: (conn.send(wire), conn.stall(30)))
    out = driver("--timeout", 20000, server.url("/"))
    assert out.ends() == [error("BAD_RESPONSE")]


def test_malformed_body_after_headers_is_an_error(scripted, driver):
    wire = (response(200, {"Transfer-Encoding": "chunked"}) + b"2\r\nok\r\n" +
            b"zz\r\nab\r\n0\r\n\r\n")
    server = scripted(lambda conn, req: (conn.send(wire), conn.stall(5)))
    out = driver(server.url("/"))
    assert out.first("headers") == ["200"]
    assert out.body == b"ok"
    assert out.ends() == [error("BAD_RESPONSE")]


def test_interim_responses_are_skipped(scripted, driver):
    wire = (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" +
            response(200, body=b"final"))
    server = scripted(lambda conn, req: conn.send(wire))
    out = driver(server.url("/"))
    assert [e for e in out.events if e.startswith("headers")] == ["headers 200"]
    assert out.headers() == [("content-length", "5")]
    assert out.body == b"final"


@pytest.mark.parametrize("method,status", [("GET", 204), ("GET", 304)])
def test_responses_without_body_end_at_once(scripted, driver, method, status):
    # The announced length must not be waited for: the connection stays open.
    wire = response(status, {"Content-Length": "100"})
    server = scripted(lambda conn, req: (conn.send(wire), conn.stall(30)))
    out = driver("--method", method, "--timeout", 20000, server.url("/"))
    assert out.ends() == ["eof 1 0"]
    assert server.requests[0].method == method


def test_stalled_peer_times_out_before_headers(scripted, driver):
    server = scripted(lambda conn, req: conn.stall(30))
    out = driver("--timeout", 300, server.url("/"))
    assert out.ends() == [error("TIMEDOUT")]
    assert out.status == 1


def test_stalled_peer_times_out_inside_the_body(scripted, driver):
    def script(conn, req):
        conn.send(response(200, {"Content-Length": "1000"}) + b"x" * 10)
        conn.stall(30)
    server = scripted(script)
    out = driver("--timeout", 300, server.url("/"))
    assert out.first("headers") == ["200"]
    assert out.ends() == [error("TIMEDOUT")]
    assert out.body == b"x" * 10


def test_slow_peer_within_the_timeout_completes(scripted, driver):
    def script(conn, req):
        conn.send(response(200, {"Content-Length": "5"}))
        for b in b"hello":
            time.sleep(0.2)
            conn.send(bytes([b]))
    server = scripted(script)
    out = driver("--timeout", 2000, server.url("/"))
    assert out.body == b"hello"
    assert out.ends() == ["eof 1 5"]


def test_unread_body_does_not_make_the_client_spin(scripted, driver):
    body = b"z" * (4 << 20)
    server = scripted(lambda conn, req: (conn.send(response(200, body=body)), conn.stall(30)))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    out = driver("--no-read", "--timeout", 1500, server.url("/"))
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    assert out.ends() == [error("TIMEDOUT")]
    # A client polling a full buffer would burn the whole wait on the CPU.
    assert cpu < wall / 3


def test_connect_failure_is_reported_by_connect(driver):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = driver("http://127.0.0.1:%d/" % port)
    assert out.kinds() == ["connect-failed"]
    assert out.status == 3


def test_connect_to_a_peer_that_never_accepts_is_bounded(driver):
    # A listener whose backlog is full drops further handshakes unanswered.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        queued = []
        try:
            for _ in range(8):
                s = socket.socket()
                s.setblocking(False)
                queued.append(s)
                s.connect_ex(("127.0.0.1", port))
            out = driver("--timeout", 300, "http://127.0.0.1:%d/" % port)
        finally:
            for s in queued:
                s.close()
    assert out.kinds() == ["connect-failed"]
    assert out.status == 3


def test_request_text(scripted, driver):
    server = serve(scripted, {"/p?q=1": response(200, body=b"ok")})
    out = driver("--method", "POST", "--body", "a=1&b=2", "--header", "User-Agent: t/1",
                 "--header", "Range: bytes=5-", "--header",
                 "Content-Type: application/x-www-form-urlencoded",
                 server.url("/p?q=1"))
    assert out.status == 0
    req = server.requests[0]
    assert (req.method, req.target, req.version) == ("POST", "/p?q=1", "HTTP/1.1")
    assert req.headers[0] == ("Host", "127.0.0.1:%d" % server.port)
    names = [n for n, _ in req.headers]
    assert names.index("User-Agent") < names.index("Range") < names.index("Content-Type")
    assert req.header("Content-Length") == "7"
    assert req.body == b"a=1&b=2"
    assert req.header("Authorization") is None


def test_post_with_empty_body_sends_zero_length(scripted, driver):
    server = serve(scripted, {"/": response(200)})
    driver("--method", "POST", "--body", "", server.url("/"))
    assert server.requests[0].header("Content-Length") == "0"


def test_target_bytes_above_ascii_go_out_encoded(scripted, driver):
    server = serve(scripted, {"/caf%C3%A9": response(200, body=b"ok")})
    out = driver(server.url("/café"))
    assert server.requests[0].target == "/caf%C3%A9"
    assert out.body == b"ok"


@pytest.mark.parametrize("url", ["http://127.0.0.1 x/a", "http://127.0.0.1/a\x01",
                                 "ftp://127.0.0.1/", "http://127.0.0.1/\x7f",
                                 "http:/127.0.0.1/a", "http://127.0.0.%2F/a"])
def test_refused_url(driver, url):
    out = driver(url)
    assert out.status == 5
    assert "connect" not in out.kinds()


def test_refused_url_from_inside_a_callback(scripted, driver):
    server = serve(scripted, {"/": response(200, body=b"first")})
    out = driver(server.url("/"), "--then", "http://127.0.0.1/a\x01")
    assert out.ends() == ["eof 1 5"]
    assert out.status == 5
    assert len(server.requests) == 1


def test_credentials_go_as_basic(scripted, driver):
    server = serve(scripted, {"/": response(200)})
    out = driver("--auth", "user:secret", server.url("/"))
    assert out.status == 0
    assert server.requests[0].header("Authorization") == "Basic dXNlcjpzZWNyZXQ="
    assert not any("secret" in e for e in out.events)


@pytest.mark.parametrize("userinfo,basic", [
    ("user:secret", "Basic dXNlcjpzZWNyZXQ="),
    ("alice", "Basic YWxpY2U6"),  # RFC 7617: "alice:", an empty password
    ("u%3Ap:pw", "Basic dTpwOnB3"),
])
def test_a_urls_user_information_goes_as_basic(scripted, driver, userinfo, basic):
    server = serve(scripted, {"/": response(200)})
    out = driver(server.url("/").replace("//", "//%s@" % userinfo, 1))
    assert out.status == 0
    assert server.requests[0].header("Authorization") == basic



def test_credentials_given_with_each_url_go_to_its_own_origin(scripted, driver):
    # The same credentials with URL after URL: kept while the origin stays,
    # made again for another one, so every request carries them.
    a = serve(scripted, {"/1": response(200, body=b"1"), "/2": response(200, body=b"2")})
    b = serve(scripted, {"/3": response(200, body=b"3")})
    out = driver("--auth", "user:secret", a.url("/1"), "--then", a.url("/2"), "--then",
                 b.url("/3"), "--then", a.url("/1"))
    assert out.body == b"1231"
    basic = "Basic dXNlcjpzZWNyZXQ="
    assert [r.header("Authorization") for r in a.requests + b.requests] == [basic] * 4

def test_then_reuses_the_client_from_the_callback(scripted, driver):
    server = serve(scripted, {"/1": response(200, body=b"one"), "/2": response(200, body=b"two"),
                              "/3": response(500, body=b"three")})
    out = driver(server.url("/1"), "--then", server.url("/2"), "--then", server.url("/3"))
    assert out.body == b"onetwothree"
    assert out.ends() == ["eof 1 3", "eof 1 3", "eof 1 5"]
    assert [r.target for r in server.requests] == ["/1", "/2", "/3"]


def test_then_after_an_error(scripted, driver):
    bad = scripted(lambda conn, req: conn.send(b"garbage\r\n\r\n"))
    good = serve(scripted, {"/": response(200, body=b"fine")})
    out = driver(bad.url("/"), "--then", good.url("/"))
    assert out.ends() == [error("BAD_RESPONSE"), "eof 1 4"]
    assert out.status == 0


def test_peer_reading_nothing_still_gets_its_answer(scripted, driver):
    # The server answers and closes without reading a large body.
    def script(conn, req):
        conn.send(response(413, body=b"too large"))
    server = scripted(script)
    out = driver("--method", "POST", "--body", "x" * 100, server.url("/"))
    assert out.first("headers") == ["413"]


@pytest.mark.skipif(not ipv6_loopback(), reason="no ::1")
def test_ipv6_literal(scripted, driver):
    server = scripted(routes({"/6": response(200, body=b"six")}), family=socket.AF_INET6)
    out = driver(server.url("/6"))
    assert out.body == b"six"
    assert out.first("connect") == ["::1", str(server.port)]
    assert server.requests[0].header("Host") == "[::1]:%d" % server.port


@pytest.mark.parametrize("family,ok", [("4", True), ("6", False)])
def test_address_family_is_honoured(scripted, driver, family, ok):
    server = serve(scripted, {"/": response(200, body=b"v4")})
    out = driver("--family", family, "http://localhost:%d/" % server.port)
    if ok:
        assert out.body == b"v4"
        assert out.first("connect")[0] == "127.0.0.1"
    else:
        assert out.status == 3 or out.first("connect")[0] == "::1"
