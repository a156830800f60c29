"""A keep-alive forward proxy of the tests' own that counts what it is asked.

ForwardProxy() listens on 127.0.0.1 at an ephemeral port. An absolute-form
request (GET http://host:port/path) is sent on in origin form over an upstream
connection the proxy keeps for that client connection and origin; the answer
comes back with its body re-framed by Content-Length. CONNECT host:port opens
a tunnel that relays bytes both ways until either side closes. The client
connection is kept for further requests (HTTP/1.1 keep-alive) unless
close_after_answer, which closes it after each forwarded answer (announced
with "Connection: close" when announce_close).

What it saw: client_connections (accepted), connects (CONNECT targets, in
order), requests (scripted.Request of each forwarded request, with
.connection, the index of its client connection), upstream_connections
(opened for forwarded requests), errors (stop() fails on them).
"""

import http.client
import socket
import threading

from .listener import Listener, close_socket
from .scripted import Connection, response

# Fields that speak to the proxy or the hop, not to the origin.
HOP_FIELDS = {"connection", "proxy-connection", "proxy-authorization", "keep-alive", "te",
              "upgrade"}


class ForwardProxy(Listener):
    failure = "forward proxy failed"
    # What it registers are raw sockets: the client's and the tunnels' upstreams.
    _close = staticmethod(close_socket)

    def __init__(self, close_after_answer=False, announce_close=True):
        super().__init__()
        self.close_after_answer = close_after_answer
        self.announce_close = announce_close
        self.upstream_connections = 0
        self.connects = []
        self.requests = []

    @property
    def client_connections(self):
        return self.accepted

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _serve(self, sock, peer, index):
        self._track(sock)
        upstreams = {}
        try:
            with self._recording():
                self._serve_requests(Connection(self, sock, peer), index, upstreams)
        finally:
            for up in upstreams.values():
                up.close()
            close_socket(sock)

    def _serve_requests(self, conn, index, upstreams):
        while True:
            request = conn.read_request()
            if request is None:
                return
            request.connection = index
            if request.method == "CONNECT":
                self.connects.append(request.target)
                self._tunnel(conn, request.target)
                return
            answer = self._forward(request, upstreams)
            closing = self.close_after_answer
            if closing and self.announce_close:
                answer = _with_close(answer)
            if not conn.send(answer) or closing:
                return
            if (request.header("connection") or "").lower() == "close":
                return

    def _forward(self, request, upstreams):
        """The answer's bytes for an absolute-form request; the client connection
        outlives an upstream that closes."""
        origin, path = _split_absolute(request.target)
        if origin is None:
            return response(400, body=b"absolute-form target needed\n")
        up = upstreams.pop(origin, None)
        try:
            answer = self._ask(up, request, path) if up is not None else None
        except (http.client.HTTPException, OSError):
            up.close()  # the origin closed the kept connection: ask again on a new one
            answer = None
        if answer is None:
            up = http.client.HTTPConnection(*origin, timeout=20)
            with self._lock:
                self.upstream_connections += 1
            try:
                answer = self._ask(up, request, path)
            except OSError:
                up.close()
                return response(502, body=b"origin unreachable\n")
        body = answer.read()
        fields = [(n, v) for n, v in answer.getheaders()
                  if n.lower() not in HOP_FIELDS | {"transfer-encoding", "content-length"}]
        if request.method == "HEAD":
            length = answer.getheader("content-length")
            if length is not None:
                fields.append(("Content-Length", length))
        else:
            fields.append(("Content-Length", len(body)))
        if answer.will_close:
            up.close()
        else:
            upstreams[origin] = up
        return response(answer.status, fields, body, reason=answer.reason, length=False)

    @staticmethod
    def _ask(up, request, path):
        up.putrequest(request.method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in request.headers:
            if name.lower() not in HOP_FIELDS:
                up.putheader(name, value)
        up.endheaders(request.body or None)
        return up.getresponse()

    def _tunnel(self, conn, target):
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            conn.send(response(502, body=b"cannot reach %s\n" % target.encode()))
            return
        upstream.settimeout(None)
        self._track(upstream)
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        # Bytes the client sent after its CONNECT went into the request reader's buffer.
        leftover, conn._buf = conn._buf, b""
        if leftover:
            upstream.sendall(leftover)
        back = threading.Thread(target=_relay, args=(upstream, conn.sock), daemon=True)
        back.start()
        _relay(conn.sock, upstream)
        back.join(5)
        close_socket(upstream)


def _split_absolute(target):
    """((host, port), origin-form path) of an http:// target, or (None, None)."""
    if not target.lower().startswith("http://"):
        return None, None
    rest = target[len("http://"):]
    authority, slash, path = rest.partition("/")
    host, port = authority, 80
    if authority.startswith("["):
        host, _, tail = authority[1:].partition("]")
        if tail.startswith(":"):
            port = int(tail[1:])
    elif ":" in authority:
        host, _, text = authority.rpartition(":")
        port = int(text)
    return (host, port), slash + path if slash else "/"


def _with_close(answer):
    head, sep, body = answer.partition(b"\r\n\r\n")
    return head + b"\r\nConnection: close" + sep + body


def _relay(source, sink):
    """Copy source to sink until source ends; then end sink's sending side."""
    while True:
        try:
            data = source.recv(65536)
        except OSError:
            data = b""
        if not data:
            break
        try:
            sink.sendall(data)
        except OSError:
            break
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass

