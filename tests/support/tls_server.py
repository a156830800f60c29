"""A keep-alive HTTPS/1.1 server that counts connections and resumed sessions.

TlsServer(pair, routes) serves GET and HEAD on 127.0.0.1 at an ephemeral port
with the certificate pair (tests/support/certs.py), TLS 1.3 or 1.2, with or
without session tickets. It keeps each connection for further requests unless
told otherwise by after_answer:

  "keep"          read the next request on the connection
  "close_notify"  send close_notify, then close the socket
  "close"         close the socket without close_notify (OpenSSL then drops
                  the session from the server's cache: no TLS 1.2 session ID
                  resumes it; tickets still do)
  "stray"         send an unasked-for application record, then keep reading

delay: seconds to wait after an answer before the action (the connection sits
idle in the client meanwhile). per_connection: answers on a connection before
the action applies (default 1; "keep" ignores it). announce_close adds
"Connection: close" to an answer that is followed by a close.

What it saw: tcp_connections (accepted), handshakes (one record per finished
handshake: reused, version, server_name), resumed (handshakes that resumed a
session), requests (scripted.Request, each with .connection, the index of its
handshake), tls_failures, errors (stop() fails on them).
"""

import ssl
import time
from dataclasses import dataclass

from .listener import Listener
from .scripted import Connection, response, server_handshake

STRAY = b"unasked-for bytes\r\n"
ACTIONS = ("keep", "close_notify", "close", "stray")


@dataclass
class Handshake:
    reused: bool
    version: str
    server_name: str  # None when the client sent no SNI


def _context(pair, version, tickets):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(pair.cert), str(pair.key))
    if version == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        raise ValueError("version is 1.2 or 1.3, not %r" % (version,))
    if not tickets:
        # TLS 1.2 then resumes by session ID from the server's cache; TLS 1.3 not at all.
        context.options |= ssl.OP_NO_TICKET
        context.num_tickets = 0
    return context


class TlsServer(Listener):
    """See the module text; a context manager like ScriptedServer.

    routes: path (without query) -> body bytes, answered 200, or a callable
    (conn, request) -> the whole response's bytes (scripted.response). Other
    paths get 404.
    """

    failure = "TLS server failed"

    def __init__(self, pair, routes=None, version="1.3", tickets=True, after_answer="keep",
                 delay=0.0, per_connection=1, announce_close=False):
        if after_answer not in ACTIONS:
            raise ValueError("after_answer is one of %s" % (ACTIONS,))
        super().__init__()
        self.routes = dict(routes or {})
        self.after_answer = after_answer
        self.delay = delay
        self.per_connection = per_connection
        self.announce_close = announce_close
        self.handshakes = []
        self.requests = []
        self.tls_failures = []
        self._names = {}
        self._context = _context(pair, version, tickets)
        self._context.sni_callback = self._on_server_name

    @property
    def tcp_connections(self):
        return self.accepted

    @property
    def resumed(self):
        return sum(h.reused for h in self.handshakes)

    def url(self, path="/", host="localhost"):
        return "https://%s:%d%s" % (host, self.port, path)

    def settle(self, timeout=5):
        """Waits until every connection accepted so far has been served to its end:
        once the client has gone, what the server saw is then all there."""
        deadline = time.monotonic() + timeout
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))

    def _on_server_name(self, sslsock, name, _context):
        with self._lock:
            self._names[id(sslsock)] = name

    def _handshake(self, sock):
        tls = server_handshake(self._context, sock, self.tls_failures)
        if tls is None:
            return None, None
        with self._lock:
            record = Handshake(tls.session_reused, tls.version(), self._names.pop(id(tls), None))
            self.handshakes.append(record)
            return tls, len(self.handshakes) - 1

    def _serve(self, sock, peer, _index):
        tls, index = self._handshake(sock)
        if tls is None:
            return
        conn = Connection(self, tls, peer)
        if self._track(conn):
            return
        notify = True
        try:
            with self._recording():
                notify = self._answer_all(conn, index)
        finally:
            # OpenSSL drops the session of a connection that ends without
            # close_notify from the server's cache: a TLS 1.2 session ID then
            # resumes nothing. So every end but "close" says close_notify.
            if notify and not self.stopping.is_set():
                _send_close_notify(conn.sock)
            conn.close()

    def _answer_all(self, conn, index):
        """Serves the connection; False when it is to end without close_notify."""
        answered = 0
        while True:
            request = conn.read_request()
            if request is None:
                return True
            request.connection = index
            answered += 1
            action = self.after_answer
            if action != "keep" and answered < self.per_connection:
                action = "keep"
            if not conn.send(self._answer(conn, request, action in ("close", "close_notify"))):
                return True
            if action == "keep":
                continue
            if self.delay and self.stopping.wait(self.delay):
                return True
            if action == "stray":
                conn.send(STRAY)
                continue
            return action == "close_notify"

    def _answer(self, conn, request, closing):
        value = self.routes.get(request.path)
        if callable(value):
            return value(conn, request)
        headers = [("Connection", "close")] if closing and self.announce_close else []
        if value is None:
            return response(404, headers, b"not found\n")
        if request.method == "HEAD":
            return response(200, headers + [("Content-Length", len(value))])
        return response(200, headers, value)


def _send_close_notify(sock):
    # A non-blocking unwrap writes close_notify and stops at waiting for the
    # peer's own: the peer decides when it answers, if ever.
    sock.setblocking(False)
    try:
        sock.unwrap()
    except (ssl.SSLWantReadError, ssl.SSLError, OSError):
        pass
