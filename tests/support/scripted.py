"""A scripted HTTP/1.1 server for exact statuses, fields and faults.

Each connection gets a thread. The server reads one request, records it in
server.requests and hands it to script(conn, request); what the script sends,
how slowly, and when it closes is the whole test. The connection is closed when
the script returns.
"""

import http
import socket
import ssl
import threading
from dataclasses import dataclass, field

from .listener import Listener, close_socket

MAX_HEAD = 1 << 20


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list = field(default_factory=list)
    body: bytes = b""

    def header(self, name):
        """The last value of the named field (case-blind), or None."""
        found = None
        for key, value in self.headers:
            if key.lower() == name.lower():
                found = value
        return found

    @property
    def path(self):
        """The target without its query."""
        return self.target.split("?", 1)[0]


class Connection:
    """One accepted connection, as a script sees it."""

    def __init__(self, server, sock, peer):
        self.server = server
        self.sock = sock
        self.peer = peer
        self.closed = False
        self._buf = b""
        self._lock = threading.Lock()

    def send(self, data):
        """Send all of data; False (not an exception) when the client has gone."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def close(self):
        # Both the serving thread and stop() may close.
        with self._lock:
            if self.closed:
                return
            self.closed = True
        close_socket(self.sock)

    def stall(self, seconds=None):
        """Hold the connection open, sending nothing, until the server stops."""
        self.server.stopping.wait(seconds)

    def read_request(self):
        """The next request on this connection, or None at end of stream or on garbage."""
        head = self._read_until(b"\r\n\r\n")
        if head is None:
            return None
        request = _parse_head(head)
        if request is None:
            return None
        body = self._read_body(request)
        if body is None:
            return None
        request.body = body
        self.server.requests.append(request)
        return request

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except OSError:
            return False
        self._buf += data
        return bool(data)

    def _read_until(self, mark):
        while mark not in self._buf:
            if len(self._buf) > MAX_HEAD or not self._fill():
                return None
        head, self._buf = self._buf.split(mark, 1)
        return head

    def _read_exact(self, n):
        while len(self._buf) < n:
            if not self._fill():
                return None
        data, self._buf = self._buf[:n], self._buf[n:]
        return data

    def _read_body(self, request):
        if (request.header("transfer-encoding") or "").lower() == "chunked":
            return self._read_chunked()
        length = request.header("content-length")
        if length is None:
            return b""
        try:
            return self._read_exact(int(length))
        except ValueError:
            return None

    def _read_chunked(self):
        body = b""
        while True:
            line = self._read_until(b"\r\n")
            if line is None:
                return None
            try:
                size = int(line.split(b";", 1)[0], 16)
            except ValueError:
                return None
            if size == 0:
                while self._read_until(b"\r\n") not in (None, b""):
                    pass
                return body
            data = self._read_exact(size + 2)
            if data is None:
                return None
            body += data[:-2]


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            return None
        headers.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], parts[2], headers)


class ScriptedServer(Listener):
    """Serves script on 127.0.0.1 (or ::1) at an ephemeral port; a context manager.

    requests: every request read, in arrival order. connections: every
    connection that reached the HTTP stage (with TLS: finished the handshake).
    tls_failures: handshakes that failed, e.g. because the client refused our
    certificate. errors: tracebacks of scripts that raised; stop() fails on them.
    A script that must hang should use conn.stall(): stop() ends it at once.
    """

    failure = "scripted server: script failed"

    def __init__(self, script, tls=None, family=socket.AF_INET):
        super().__init__(family)
        self.script = script
        self.requests = []
        self.tls_failures = []
        self._context = None
        if tls is not None:
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(str(tls.cert), str(tls.key))

    @property
    def connections(self):
        return self._open

    def url(self, path="/", scheme="http", host=None):
        host = host or self.host
        if ":" in host and not host.startswith("["):
            host = "[%s]" % host
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def _serve(self, sock, peer, _index):
        if self._context is not None:
            sock = server_handshake(self._context, sock, self.tls_failures)
            if sock is None:
                return
        conn = Connection(self, sock, peer)
        if self._track(conn):
            return
        try:
            with self._recording():
                request = conn.read_request()
                if request is not None:
                    self.script(conn, request)
        finally:
            conn.close()


def server_handshake(context, sock, failures):
    """The TLS socket over sock, or None (sock closed) with the failure in failures."""
    # A client that refuses our certificate ends here; that is a normal outcome.
    sock.settimeout(10)
    try:
        tls = context.wrap_socket(sock, server_side=True)
    except (OSError, ssl.SSLError) as e:
        failures.append(repr(e))
        sock.close()
        return None
    tls.settimeout(None)
    return tls


def ipv6_loopback():
    """True when this machine can serve on ::1 (some containers cannot)."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def _encode(value):
    return value if isinstance(value, bytes) else str(value).encode("latin-1")


def _pairs(headers):
    return list(headers.items()) if isinstance(headers, dict) else list(headers)


def response(status, headers=(), body=b"", reason=None, length=True):
    """Raw bytes of an HTTP/1.1 response.

    headers is a dict or (name, value) pairs, sent in order. Content-Length is
    added unless length is False or the headers give Content-Length or
    Transfer-Encoding themselves.
    """
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    pairs = _pairs(headers)
    body = _encode(body)
    names = {str(_encode(n), "latin-1").lower() for n, _ in pairs}
    if length and not names & {"content-length", "transfer-encoding"}:
        pairs.append(("Content-Length", len(body)))
    out = b"HTTP/1.1 %d %s\r\n" % (status, _encode(reason))
    for name, value in pairs:
        out += _encode(name) + b": " + _encode(value) + b"\r\n"
    return out + b"\r\n" + body


def chunked(*parts, trailers=()):
    """A chunked body of parts (empty parts are skipped: they would end the body)."""
    out = b""
    for part in map(_encode, parts):
        if part:
            out += b"%x\r\n%s\r\n" % (len(part), part)
    out += b"0\r\n"
    for name, value in _pairs(trailers):
        out += _encode(name) + b": " + _encode(value) + b"\r\n"
    return out + b"\r\n"


def routes(mapping, keep_alive=False):
    """A script serving mapping: target (or path without query) -> bytes or a script.

    A callable value is called as value(conn, request); when it returns bytes
    they are sent. Unknown targets get 404. With keep_alive, further requests on
    the same connection are served too until the client closes.
    """

    def script(conn, request):
        while request is not None:
            value = mapping.get(request.target, mapping.get(request.path))
            if value is None:
                value = response(404, body=b"not found\n")
            if callable(value):
                value = value(conn, request)
            if value is not None:
                conn.send(value)
            if not keep_alive or conn.closed:
                return
            request = conn.read_request()

    return script

