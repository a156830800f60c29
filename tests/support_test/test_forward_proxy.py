"""The counting forward proxy, driven over raw sockets: keep-alive, CONNECT, closing."""

import socket
import ssl

import pytest

from support.scripted import chunked, response, routes


class Link:
    """One client connection to the proxy reading Content-Length answers."""

    def __init__(self, proxy):
        self.sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        self.buf = b""

    def ask(self, method, target, extra=b""):
        self.sock.sendall(b"%s %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n%s\r\n"
                          % (method.encode(), target.encode(), extra))
        return self.answer(method == "HEAD")

    def answer(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        fields = {n.lower(): v.strip() for n, _, v in (line.partition(":") for line in lines[1:])}
        length = 0 if head_only else int(fields.get("content-length", 0))
        while len(self.buf) < length:
            assert self._fill(), "connection ended inside an answer"
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), fields, body

    def _fill(self):
        data = self.sock.recv(65536)
        self.buf += data
        return bool(data)

    def ended(self):
        return self.buf == b"" and not self._fill()


@pytest.fixture
def origin(scripted):
    body = [("Transfer-Encoding", "chunked")]
    return scripted(routes({"/a": response(200, body=b"alpha"),
                            "/c": response(200, body, chunked(b"ch", b"unked"))},
                           keep_alive=True))


def test_forwards_absolute_form_over_kept_connections(forward_proxy, origin):
    proxy = forward_proxy()
    link = Link(proxy)
    assert link.ask("GET", origin.url("/a"))[::2] == (200, b"alpha")
    status, fields, body = link.ask("GET", origin.url("/c"))
    assert (status, body, fields["content-length"]) == (200, b"chunked", "7")
    assert "transfer-encoding" not in fields
    assert link.ask("HEAD", origin.url("/a"))[:2] == (200, {"content-length": "5"})
    assert link.ask("GET", origin.url("/gone"))[0] == 404
    link.sock.close()
    proxy.stop()
    assert (proxy.client_connections, proxy.upstream_connections) == (1, 1)
    assert len(origin.connections) == 1
    assert [r.target for r in origin.requests] == ["/a", "/c", "/a", "/gone"]
    assert origin.requests[0].header("proxy-connection") is None
    assert origin.requests[0].header("host") == "x"
    assert [r.connection for r in proxy.requests] == [0, 0, 0, 0]
    assert proxy.connects == []


def test_an_origin_that_closes_gets_a_new_upstream_connection(forward_proxy, scripted):
    origin = scripted(routes({"/a": response(200, body=b"alpha")}))  # one answer per connection
    proxy = forward_proxy()
    link = Link(proxy)
    for _ in range(3):
        assert link.ask("GET", origin.url("/a"))[::2] == (200, b"alpha")
    link.sock.close()
    proxy.stop()
    assert (proxy.client_connections, proxy.upstream_connections) == (1, 3)


@pytest.mark.parametrize("announce", [True, False])
def test_close_after_answer(forward_proxy, origin, announce):
    proxy = forward_proxy(close_after_answer=True, announce_close=announce)
    link = Link(proxy)
    status, fields, body = link.ask("GET", origin.url("/a"))
    assert (status, body, fields.get("connection")) == (200, b"alpha",
                                                        "close" if announce else None)
    assert link.ended()
    link.sock.close()
    again = Link(proxy)
    assert again.ask("GET", origin.url("/a"))[::2] == (200, b"alpha")
    again.sock.close()
    proxy.stop()
    assert proxy.client_connections == 2


def test_tunnels_connect_to_a_tls_origin(forward_proxy, tls_server, pki):
    server = tls_server(pki.valid, {"/k": b"kept"})
    proxy = forward_proxy()
    link = Link(proxy)
    target = "localhost:%d" % server.port
    assert link.ask("CONNECT", target)[0] == 200
    context = ssl.create_default_context(cafile=str(pki.ca_cert))
    tls = context.wrap_socket(link.sock, server_hostname="localhost")
    answers = b""
    for _ in range(2):
        tls.sendall(b"GET /k HTTP/1.1\r\nHost: localhost\r\n\r\n")
        while not answers.endswith(b"kept"):
            answers += tls.recv(4096)
        answers += b"|"
    tls.close()
    proxy.stop()
    assert answers.count(b"\r\n\r\nkept|") == 2
    assert proxy.connects == [target] and proxy.client_connections == 1
    assert server.tcp_connections == 1 and len(server.requests) == 2


def test_connect_to_nowhere_is_502(forward_proxy):
    proxy = forward_proxy()
    with socket.socket() as spare:
        spare.bind(("127.0.0.1", 0))
        port = spare.getsockname()[1]  # bound, never listening: refused
        link = Link(proxy)
        status, _, _ = link.ask("CONNECT", "127.0.0.1:%d" % port)
        link.sock.close()
    assert status == 502 and proxy.connects == ["127.0.0.1:%d" % port]
