"""The scripted server, checked with Python's own HTTP client and TLS stack."""

import http.client
import socket
import ssl

import pytest

from support.scripted import ScriptedServer, chunked, response, routes


def get(server, path="/", method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer, data


def test_routes_answer_and_record_the_request(scripted):
    server = scripted(routes({
        "/a": response(200, [("X-Test", "one")], b"alpha"),
        "/echo": lambda conn, req: response(201, body=req.body[::-1]),
    }))
    answer, data = get(server, "/a?x=1")
    assert (answer.status, answer.getheader("x-test"), data) == (200, "one", b"alpha")
    answer, data = get(server, "/echo", "POST", b"abc", {"Content-Type": "text/plain"})
    assert (answer.status, data) == (201, b"cba")
    answer, _ = get(server, "/missing")
    assert answer.status == 404
    first, posted = server.requests[0], server.requests[1]
    assert (first.method, first.target, first.path, first.version) == \
        ("GET", "/a?x=1", "/a", "HTTP/1.1")
    assert first.header("HOST") == "127.0.0.1:%d" % server.port
    assert (posted.method, posted.body, posted.header("content-type")) == \
        ("POST", b"abc", "text/plain")
    assert len(server.connections) == 3


def test_chunked_body_with_trailers_decodes(scripted):
    head = [("Transfer-Encoding", "chunked")]
    server = scripted(routes({"/": response(200, head, chunked(b"ab", b"", b"c" * 300,
                                                               trailers=[("X-T", "1")]))}))
    answer, data = get(server)
    assert data == b"ab" + b"c" * 300
    assert answer.getheader("content-length") is None


@pytest.mark.parametrize("args,expected", [
    ((200, (), b"xyz"), b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz"),
    ((200, (), b"xyz", None, False), b"HTTP/1.1 200 OK\r\n\r\nxyz"),
    ((302, {"Location": "/b", "content-length": "9"}, b""),
     b"HTTP/1.1 302 Found\r\nLocation: /b\r\ncontent-length: 9\r\n\r\n"),
    ((299, (), b"", "Odd Reason"), b"HTTP/1.1 299 Odd Reason\r\nContent-Length: 0\r\n\r\n"),
    ((599, (), b""), b"HTTP/1.1 599 Status\r\nContent-Length: 0\r\n\r\n"),
])
def test_response_bytes(args, expected):
    assert response(*args) == expected


def test_keep_alive_script_reads_further_requests(scripted):
    server = scripted(routes({"/1": response(200, body=b"one"), "/2": response(200, body=b"two")},
                             keep_alive=True))
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    bodies = []
    for path in ("/1", "/2"):
        conn.request("GET", path)
        bodies.append(conn.getresponse().read())
    conn.close()
    assert bodies == [b"one", b"two"]
    assert len(server.connections) == 1 and len(server.requests) == 2


def test_tls_server_validates_with_the_test_ca(scripted, pki):
    server = scripted(routes({"/": response(200, body=b"secure")}), tls=pki.valid)
    context = ssl.create_default_context(cafile=str(pki.ca_cert))
    conn = http.client.HTTPSConnection("localhost", server.port, context=context, timeout=10)
    conn.request("GET", "/")
    assert conn.getresponse().read() == b"secure"
    conn.close()
    assert server.url(scheme="https", host="localhost") == "https://localhost:%d/" % server.port


@pytest.mark.parametrize("pair,reason", [
    ("self_signed", "self-signed"),
    ("wrong_host", "Hostname mismatch"),
    ("expired", "expired"),
])
def test_tls_server_with_a_bad_certificate_is_refused(scripted, pki, pair, reason):
    server = scripted(routes({"/": response(200)}), tls=getattr(pki, pair))
    context = ssl.create_default_context(cafile=str(pki.ca_cert))
    with pytest.raises(ssl.SSLCertVerificationError, match=reason):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
            context.wrap_socket(raw, server_hostname="localhost")
    assert server.requests == []


def test_ipv6_server(scripted):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        server = scripted(routes({"/": response(200, body=b"six")}), family=socket.AF_INET6)
    except OSError as e:
        pytest.skip("no ::1: %s" % e)
    assert server.url("/x") == "http://[::1]:%d/x" % server.port
    conn = http.client.HTTPConnection("::1", server.port, timeout=10)
    conn.request("GET", "/")
    assert conn.getresponse().read() == b"six"
    conn.close()


def test_stalled_script_ends_when_the_server_stops():
    server = ScriptedServer(lambda conn, req: conn.stall()).start()
    client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    while not server.requests:
        server.stopping.wait(0.01)
    server.stop()
    assert client.recv(100) == b""
    client.close()


def test_failing_script_fails_the_stop():
    def broken(conn, request):
        raise ValueError("script bug")

    server = ScriptedServer(broken).start()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
        client.sendall(b"GET / HTTP/1.1\r\n\r\n")
        assert client.recv(100) == b""
    with pytest.raises(AssertionError, match="script bug"):
        server.stop()


def test_garbage_request_is_not_scripted(scripted):
    server = scripted(routes({"/": response(200)}))
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
        client.sendall(b"NONSENSE\r\n\r\n")
        assert client.recv(100) == b""
    assert server.requests == [] and len(server.connections) == 1
