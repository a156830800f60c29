"""Persistent connections over TLS: URLs of one origin and one TLS context
share a connection, and a kept one that the server ends or writes on is let
go on the TLS layer, the request going once on a new connection."""

import os
import select
import socket
import ssl
import time

import pytest

from support.scripted import response, routes
from uclient_driver import error

PATHS = ("/1", "/2", "/3")


def run_all(driver, server, *args, host=None, paths=PATHS):
    urls = [server.url(p, scheme="https", host=host) for p in paths]
    then = [w for u in urls[1:] for w in ("--then", u)]
    return driver(*args, urls[0], *then)


def cork(conn, on):
    # The answer and what follows it leave in one segment, so the client
    # has it all before it could reuse the connection.
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1 if on else 0)


def close_notify(conn):
    # The first step of unwrap sends close_notify; not waiting for the
    # client's, it then ends with a want-read.
    conn.sock.setblocking(False)
    try:
        conn.sock.unwrap()
    except (ssl.SSLError, OSError):
        pass


def send_stray(conn):
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray")


# What the server does after its answer; True: and then its socket's end.
AFTER = {
    "close_notify": (close_notify, True),
    "close": (lambda conn: None, True),  # without close_notify
    "stray record": (send_stray, False),
}


def bytes_after(conn):
    """What the client writes on the connection after the server's last
    word: b"" when it closed it without writing."""
    fd = conn.sock.fileno()
    if not select.select([fd], [], [], 10)[0]:
        return b"(nothing, and still open)"
    try:
        return os.read(fd, 65536)
    except OSError:
        return b""


def serving(after=None, delay=0.0, late=None):
    """Answers each request with its target; with after, does that to the
    connection after the first answer (at once in the answer's segment, or
    delay seconds later), serves nothing more on it and appends to late
    what the client still writes."""

    def script(conn, request):
        while request is not None:
            if after and not delay:
                cork(conn, True)
            conn.send(response(200, body=request.target.encode()))
            if after:
                time.sleep(delay)
                action, then_end = AFTER[after]
                action(conn)
                cork(conn, False)
                if then_end:
                    # The client may have closed already.
                    try:
                        conn.sock.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                late.append(bytes_after(conn))
                return
            request = conn.read_request()

    return script


def test_origin_shares_one_tls_connection(scripted, driver, pki):
    server = scripted(serving(), tls=pki.valid)
    out = run_all(driver, server, "--ca", pki.ca_cert)
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert out.ends() == ["eof 1 2"] * 3
    assert len(server.connections) == 1
    assert [r.target for r in server.requests] == list(PATHS)
    assert all(r.header("Connection") is None for r in server.requests)


def test_kept_connection_quiet_while_the_loop_runs_is_taken(scripted, driver, pki):
    server = scripted(serving(), tls=pki.valid)
    out = run_all(driver, server, "--ca", pki.ca_cert, "--pause", "300")
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert len(server.connections) == 1


def test_tolerated_certificate_fault_is_reported_once_per_connection(scripted, driver, pki):
    # A reused connection has no handshake, so no new certificate check.
    server = scripted(serving(), tls=pki.self_signed)
    out = run_all(driver, server, "--tls", "--insecure")
    assert out.status == 0, out.events
    assert out.ends() == [error("SSL_INVALID_CERT")] + ["eof 1 2"] * 3
    assert len(server.connections) == 1


def test_another_host_name_gets_its_own_connection(scripted, driver, pki):
    # One server, two names: the session was made for the name it was
    # checked against, so each change of name connects anew.
    server = scripted(serving(), tls=pki.valid)
    urls = [server.url("/1", scheme="https", host="127.0.0.1"),
            server.url("/2", scheme="https", host="localhost"),
            server.url("/3", scheme="https", host="localhost")]
    out = driver("--ca", pki.ca_cert, urls[0], "--then", urls[1], "--then", urls[2])
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert len(server.connections) == 2
    assert [r.header("Host").split(":")[0] for r in server.requests] == [
        "127.0.0.1", "localhost", "localhost"]


@pytest.mark.parametrize("delay", [0.0, 0.1], ids=["with the answer", "while idle"])
@pytest.mark.parametrize("after", sorted(AFTER))
def test_kept_tls_connection_the_server_ends_is_let_go(scripted, driver, pki, after, delay):
    late = []
    server = scripted(serving(after, delay, late), tls=pki.valid)
    # While idle: the client's pause between URLs outlasts the server's
    # delay many times over, so the loop has the news before the next URL.
    args = ["--ca", pki.ca_cert] + (["--pause", "800"] if delay else [])
    out = run_all(driver, server, *args)
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert out.ends() == ["eof 1 2"] * 3
    assert len(server.connections) == 3
    assert [r.target for r in server.requests] == list(PATHS)
    # Seen before the next request went out: none went into the ended one,
    # nor anything else.
    deadline = time.monotonic() + 10
    while len(late) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert late == [b""] * 3


def test_kept_tls_connection_closed_as_the_request_goes_is_replaced(scripted, driver, pki):
    # Each connection answers its first request, then reads the next and
    # closes without an answer, as a server whose idle time ran out does.
    def script(conn, request):
        conn.send(response(200, body=request.target.encode()))
        conn.read_request()

    server = scripted(script, tls=pki.valid)
    out = run_all(driver, server, "--ca", pki.ca_cert)
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert out.ends() == ["eof 1 2"] * 3
    assert [r.target for r in server.requests] == ["/1", "/2", "/2", "/3", "/3"]
    assert len(server.connections) == 3


def test_redirect_on_a_kept_tls_connection(scripted, driver, pki):
    server = scripted(routes({"/a": response(301, {"Location": "/b"}, body=b"moved"),
                              "/b": response(200, body=b"bee")}, keep_alive=True),
                      tls=pki.valid)
    out = driver("--ca", pki.ca_cert, "--redirects", "1", server.url("/a", scheme="https"))
    assert out.status == 0, out.events
    assert out.body == b"bee"
    assert [r.target for r in server.requests] == ["/a", "/b"]
    assert len(server.connections) == 1


@pytest.mark.parametrize("later", ["insecure", "context"])
def test_other_tls_settings_get_their_own_connection(scripted, driver, pki, later):
    # A session was checked with one CA set and verification mode: a
    # request with another context, or that tolerates what the first did
    # not, takes a new connection (and a certificate check of its own).
    server = scripted(serving(), tls=pki.valid)
    out = run_all(driver, server, "--ca", pki.ca_cert, "--later-tls", later)
    assert out.status == 0, out.events
    assert out.body == b"/1/2/3"
    assert len(server.connections) == 2
    assert [r.target for r in server.requests] == list(PATHS)
