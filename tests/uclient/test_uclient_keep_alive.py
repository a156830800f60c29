"""Persistent connections: requests to the same origin share one connection
when the response allows it, and a kept connection that the server closed
meanwhile costs the caller nothing."""

import pytest

from support.scripted import chunked, response, routes

URLS = ("/1", "/2", "/3")


def bodies(mapping_value):
    return {path: mapping_value(path) for path in URLS}


def run_all(driver, server, *args, paths=URLS):
    urls = [server.url(p) for p in paths]
    then = [w for u in urls[1:] for w in ("--then", u)]
    return driver(*args, urls[0], *then)


def connects(out, server):
    return [e for e in out.events if e == "connect 127.0.0.1 %d" % server.port]


@pytest.mark.parametrize("framing", ["length", "chunked", "no content", "not modified"])
def test_same_origin_shares_one_connection(scripted, driver, framing):
    answer = {
        "length": lambda p: response(200, body=p.encode()),
        "chunked": lambda p: response(200, {"Transfer-Encoding": "chunked"},
                                      body=chunked(p, "!")),
        "no content": lambda p: response(204, length=False),
        "not modified": lambda p: response(304, length=False),
    }[framing]
    server = scripted(routes(bodies(answer), keep_alive=True))
    out = run_all(driver, server)
    assert out.status == 0
    assert out.body == {"length": b"/1/2/3", "chunked": b"/1!/2!/3!"}.get(framing, b"")
    assert len(out.ends()) == 3 and all(e.startswith("eof 1 ") for e in out.ends())
    assert len(server.connections) == 1
    assert [r.target for r in server.requests] == list(URLS)
    assert all(r.header("Connection") is None for r in server.requests)
    # Every request still reports where it is connected.
    assert len(connects(out, server)) == 3


@pytest.mark.parametrize("why,answer", [
    ("server says close", response(200, {"Connection": "close"}, body=b"x")),
    ("HTTP/1.0", b"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"),
    ("body ends at close", response(200, body=b"x", length=False)),
])
def test_connection_not_kept_when_response_forbids(scripted, driver, why, answer):
    # The server would take more requests on the connection (except where
    # the body ends with it): only the response can tell the client no.
    keep = why != "body ends at close"
    server = scripted(routes({p: answer for p in URLS}, keep_alive=keep))
    out = run_all(driver, server)
    assert out.status == 0, out.events
    assert out.body == b"xxx"
    assert len(server.connections) == 3
    assert [r.target for r in server.requests] == list(URLS)


def test_post_is_never_sent_on_a_kept_connection(scripted, driver):
    server = scripted(routes(bodies(lambda p: response(200, body=p.encode())), keep_alive=True))
    out = run_all(driver, server, "--method", "POST", "--body", "a=1")
    assert out.body == b"/1/2/3"
    assert len(server.connections) == 3
    assert all(r.header("Connection") == "close" for r in server.requests)


def test_kept_connection_closed_by_server_is_replaced(scripted, driver):
    # Each connection answers its first request, then reads the next and
    # closes without an answer, as a server whose idle time ran out does.
    def script(conn, request):
        conn.send(response(200, body=request.target.encode()))
        conn.read_request()
        conn.close()

    server = scripted(script)
    out = run_all(driver, server)
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert out.ends() == ["eof 1 2"] * 3
    assert [r.target for r in server.requests] == ["/1", "/2", "/2", "/3", "/3"]
    assert len(server.connections) == 3
    assert len(connects(out, server)) == 3


def test_server_closing_before_the_next_request_costs_nothing(scripted, driver):
    # The server closes right after each answer; the client sees that
    # before it writes and connects anew, sending every request once.
    server = scripted(routes(bodies(lambda p: response(200, body=p.encode()))))
    out = run_all(driver, server)
    assert out.body == b"/1/2/3"
    assert len(server.connections) == 3
    assert sorted(r.target for r in server.requests) == list(URLS)


def test_other_origin_gets_its_own_connection(scripted, driver):
    a = scripted(routes({"/a": response(200, body=b"a")}, keep_alive=True))
    b = scripted(routes({"/b": response(200, body=b"b")}, keep_alive=True))
    out = driver(a.url("/a"), "--then", b.url("/b"), "--then", a.url("/a"))
    assert out.body == b"aba"
    assert (len(a.connections), len(b.connections)) == (2, 1)
    assert out.first("connect") == ["127.0.0.1", str(a.port)]



def test_each_origin_is_named_in_its_own_host_field(scripted, driver):
    # The Host value is kept while the origin stays: going to another and
    # back makes it anew each time.
    a = scripted(routes({"/a": response(200, body=b"a")}, keep_alive=True))
    b = scripted(routes({"/b": response(200, body=b"b")}, keep_alive=True))
    out = driver(a.url("/a"), "--then", b.url("/b"), "--then", a.url("/a"))
    assert out.body == b"aba"
    assert [r.header("Host") for r in a.requests] == ["127.0.0.1:%d" % a.port] * 2
    assert [r.header("Host") for r in b.requests] == ["127.0.0.1:%d" % b.port]

SMALL = b"moved, see /to"
LARGE = b"m" * (16 * 1024 + 1)


@pytest.mark.parametrize("framing,body,connections", [
    ("length", SMALL, 1),
    ("chunked", SMALL, 1),
    ("length", b"m" * (16 * 1024), 1),
    ("chunked", b"m" * (16 * 1024), 1),
    ("length", LARGE, 2),
    ("chunked", LARGE, 2),
    ("close", SMALL, 2),
])
def test_unread_rest_of_body_is_not_taken_for_the_next_answer(scripted, driver, framing, body,
                                                              connections):
    # A redirect is followed from the header callback, before its body is
    # read. A small framed body that has arrived is drained, and the
    # connection carries the next request; a large one, or one that only
    # the close ends, cannot be, and the next request takes a new one.
    if framing == "chunked":
        moved = response(302, {"Location": "/to", "Transfer-Encoding": "chunked"},
                         body=chunked(body[:100], body[100:]))
    else:
        moved = response(302, {"Location": "/to"}, body=body, length=framing == "length")
    server = scripted(routes({"/from": moved, "/to": response(200, body=b"here")},
                             keep_alive=framing != "close"))
    out = driver("--redirects", "1", server.url("/from"))
    assert out.status == 0, out.events
    assert out.body == b"here"
    assert out.ends() == ["eof 1 4"]
    assert [r.target for r in server.requests] == ["/from", "/to"]
    assert len(server.connections) == connections


def test_post_after_get_goes_on_a_new_connection(scripted, driver):
    # The method is set after connecting: the kept connection is given up
    # for a request that must not be sent twice.
    def answer(conn, request):
        return response(200, body=request.method.encode())

    server = scripted(routes({"/1": answer, "/2": answer}, keep_alive=True))
    out = driver(server.url("/1"), "--later-method", "POST", "--body", "a=1",
                 "--then", server.url("/2"))
    assert out.status == 0, out.events
    assert out.body == b"GETPOST"
    assert len(server.connections) == 2
    assert [r.header("Connection") for r in server.requests] == [None, "close"]
    assert server.requests[1].body == b"a=1"


def test_requests_and_answers_on_a_kept_connection_carry_nothing_of_earlier_ones(scripted,
                                                                                  driver):
    # Each request's text and each answer's header table are rebuilt in the
    # room of the one before: a short one after a long one holds only its own.
    long_path = "/" + "p" * 300
    long_answer = response(200, {"X-A-Long-Field-Name": "v" * 300, "Set-Cookie": "a"},
                           body=b"L")
    server = scripted(routes({long_path: long_answer,
                              "/s": response(200, {"X-S": "1"}, body=b"s")}, keep_alive=True))
    out = run_all(driver, server, "--header", "X-Extra: e", paths=(long_path, "/s", long_path))
    assert out.status == 0, out.events
    assert out.body == b"LsL"
    assert len(server.connections) == 1
    assert [r.target for r in server.requests] == [long_path, "/s", long_path]
    sent = [("Host", "127.0.0.1:%d" % server.port), ("X-Extra", "e")]
    assert [r.headers for r in server.requests] == [sent] * 3
    tables = []
    for line in out.events:
        if line.startswith("headers "):
            tables.append([])
        elif line.startswith("header "):
            tables[-1].append(line[len("header "):])
    long_table = ["x-a-long-field-name: " + "v" * 300, "set-cookie: a", "content-length: 1"]
    assert tables == [long_table, ["x-s: 1", "content-length: 1"], long_table]
