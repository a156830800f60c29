"""The counting TLS server, checked with Python's own TLS client and its sessions."""

import socket
import ssl

import pytest

from support.scripted import response
from support.tls_server import STRAY

BODY = b"k" * 1024
_contexts = {}


class Client:
    """One TLS connection speaking HTTP/1.1 with Content-Length answers."""

    def __init__(self, server, pki, host="localhost", session=None):
        # One client context per CA: a session is only offered within its context.
        context = _contexts.get(pki.ca_cert)
        if context is None:
            context = ssl.create_default_context(cafile=str(pki.ca_cert))
            # Python ignores an end without close_notify unless told not to.
            context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
            _contexts[pki.ca_cert] = context
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        self.sock = context.wrap_socket(raw, server_hostname=host, session=session,
                                         suppress_ragged_eofs=False)
        self.buf = b""

    def get(self, path="/k", method="GET"):
        self.sock.sendall(b"%s %s HTTP/1.1\r\nHost: localhost\r\n\r\n" %
                          (method.encode(), path.encode()))
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        fields = {n.lower(): v.strip() for n, _, v in (line.partition(":") for line in lines[1:])}
        length = 0 if method == "HEAD" else int(fields["content-length"])
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), fields, body

    def _fill(self):
        data = self.sock.recv(65536)
        assert data, "connection ended inside an answer"
        self.buf += data

    def close(self):
        self.sock.close()


def test_keeps_the_connection_and_counts_requests_on_it(tls_server, pki):
    server = tls_server(pki.valid, {"/k": BODY, "/r": lambda c, r: response(307, {"X": "1"})})
    client = Client(server, pki)
    assert client.get()[::2] == (200, BODY)
    assert client.get("/r")[:2] == (307, {"x": "1", "content-length": "0"})
    assert client.get("/k", "HEAD")[:2] == (200, {"content-length": "1024"})
    assert client.get("/none")[0] == 404
    client.close()
    assert (server.tcp_connections, len(server.handshakes), server.resumed) == (1, 1, 0)
    assert [r.connection for r in server.requests] == [0, 0, 0, 0]
    assert server.handshakes[0].server_name == "localhost"


@pytest.mark.parametrize("version,tickets,has_ticket", [
    ("1.3", True, True),
    ("1.2", True, True),
    ("1.2", False, False),  # resumed by session ID
])
def test_counts_resumed_sessions(tls_server, pki, version, tickets, has_ticket):
    server = tls_server(pki.valid, {"/k": BODY}, version=version, tickets=tickets)
    first = Client(server, pki)
    first.get()
    session = first.sock.session
    first.close()
    assert session.has_ticket == has_ticket
    again = Client(server, pki, session=session)
    again.get()
    assert again.sock.session_reused
    again.close()
    fresh = Client(server, pki)
    fresh.get()
    fresh.close()
    assert [h.reused for h in server.handshakes] == [False, True, False]
    assert {h.version for h in server.handshakes} == {"TLSv" + version}
    assert (server.tcp_connections, server.resumed) == (3, 1)


def test_tls13_without_tickets_resumes_nothing(tls_server, pki):
    server = tls_server(pki.valid, {"/k": BODY}, tickets=False)
    first = Client(server, pki)
    first.get()
    session = first.sock.session
    first.close()
    again = Client(server, pki, session=session)
    again.get()
    again.close()
    assert server.resumed == 0 and len(server.handshakes) == 2


def test_server_name_is_recorded_per_handshake(tls_server, pki):
    server = tls_server(pki.valid, {"/k": BODY})
    for host in ("localhost", "127.0.0.1"):
        client = Client(server, pki, host=host)
        client.get()
        client.close()
    # No SNI for an address literal.
    assert [h.server_name for h in server.handshakes] == ["localhost", None]


def read_after_answer(client):
    """What the client sees on the connection after its answer: a stray record's
    bytes, b"" for close_notify, or OpenSSL's reason for an unannounced end."""
    try:
        return client.sock.recv(100)
    except ssl.SSLError as e:
        return e.reason


@pytest.mark.parametrize("action,seen", [
    ("close_notify", b""),
    ("close", "UNEXPECTED_EOF_WHILE_READING"),  # TCP FIN without close_notify
    ("stray", STRAY),
])
def test_after_answer(tls_server, pki, action, seen):
    server = tls_server(pki.valid, {"/k": BODY}, after_answer=action, delay=0.2)
    client = Client(server, pki)
    assert client.get()[::2] == (200, BODY)
    assert read_after_answer(client) == seen
    if action == "stray":
        assert client.get()[::2] == (200, BODY)  # still serving on that connection
        assert read_after_answer(client) == STRAY
    client.close()
    assert server.tcp_connections == 1


@pytest.mark.parametrize("announce", [False, True])
def test_closes_after_the_answers_per_connection(tls_server, pki, announce):
    server = tls_server(pki.valid, {"/k": BODY}, after_answer="close", per_connection=2,
                        announce_close=announce)
    client = Client(server, pki)
    assert "connection" not in client.get()[1]
    fields = client.get()[1]
    assert fields.get("connection") == ("close" if announce else None)
    assert read_after_answer(client) == "UNEXPECTED_EOF_WHILE_READING"
    client.close()
    assert len(server.requests) == 2 and server.tcp_connections == 1


def test_a_refused_certificate_is_a_tls_failure(tls_server, pki):
    server = tls_server(pki.wrong_host, {"/k": BODY})
    with pytest.raises(ssl.SSLCertVerificationError):
        Client(server, pki)
    server.stop()
    assert server.tcp_connections == 1 and server.handshakes == []
    assert len(server.tls_failures) == 1
