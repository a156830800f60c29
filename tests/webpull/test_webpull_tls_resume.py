"""TLS sessions resumed when a new connection to the same origin is needed, against
the counting TLS server: which handshakes resumed, under which name, with what checks."""

import pytest

from support.scripted import response

BODIES = {"/%d" % i: b"%d" % i * 1024 for i in range(1, 5)}
MISMATCH = "Connection error: Server hostname does not match SSL certificate"
INVALID = "Connection error: Invalid SSL certificate"


def handshakes(server):
    server.settle()
    return server.handshakes


def reused(server):
    return [h.reused for h in handshakes(server)]


@pytest.mark.parametrize("version,tickets,after,announce", [
    ("1.3", True, "close", False),
    ("1.3", True, "close_notify", False),
    ("1.3", True, "close", True),  # Connection: close
    ("1.2", True, "close", False),
    ("1.2", False, "close_notify", False),  # by session ID
])
def test_every_handshake_after_the_first_resumes(webpull, tls_server, pki, version, tickets,
                                                 after, announce):
    server = tls_server(pki.valid, BODIES, version=version, tickets=tickets, after_answer=after,
                        announce_close=announce)
    run = webpull("-q", "-O", "-", "--ca-certificate", pki.ca_cert,
                  *(server.url(path) for path in BODIES))
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"".join(BODIES.values())
    assert server.tcp_connections == 4
    assert reused(server) == [False, True, True, True]
    assert {h.version for h in handshakes(server)} == {"TLSv" + version}


def test_a_session_is_offered_only_to_its_own_host_name(webpull, tls_server, pki):
    server = tls_server(pki.valid, BODIES, after_answer="close")
    hosts = ["localhost", "127.0.0.1", "localhost", "127.0.0.1"]
    run = webpull("-q", "-O", "-", "--ca-certificate", pki.ca_cert,
                  *(server.url(path, host=h) for path, h in zip(BODIES, hosts)))
    assert run.returncode == 0, run.stderr
    assert [h.server_name for h in handshakes(server)] == ["localhost", None, "localhost", None]
    assert reused(server) == [False, False, True, True]


def test_a_redirect_back_resumes(webpull, tls_server, pki):
    def to(host, path):
        return lambda conn, request: response(302, {"Location": server.url(path, host=host)})

    server = tls_server(pki.valid, {"/a": to("127.0.0.1", "/b"), "/b": to("localhost", "/c"),
                                    "/c": b"back\n"}, after_answer="close")
    run = webpull("-q", "-O", "-", "--ca-certificate", pki.ca_cert, server.url("/a"))
    assert (run.returncode, run.stdout) == (0, b"back\n"), run.stderr
    assert [h.server_name for h in handshakes(server)] == ["localhost", None, "localhost"]
    assert reused(server) == [False, False, True]


@pytest.mark.parametrize("cert,ca,message", [
    ("wrong_host", "ca_cert", MISMATCH),
    ("self_signed", "ca_cert", INVALID),
    ("valid", "other_ca_cert", INVALID),
])
@pytest.mark.parametrize("check", [True, False])
def test_a_resumed_session_is_checked_like_a_new_one(webpull, tls_server, pki, cert, ca,
                                                     message, check):
    # A TLS 1.2 ticket comes within the handshake, so a client that refuses the
    # certificate still has a session to resume: a TLS 1.3 ticket comes after,
    # and a session ID lives in the server's cache, which OpenSSL empties of a
    # connection that ends without close_notify, as a refusing client's does.
    server = tls_server(getattr(pki, cert), BODIES, version="1.2", tickets=True,
                        after_answer="close_notify")
    urls = [server.url(path) for path in list(BODIES)[:3]]
    args = [] if check else ["--no-check-certificate"]
    run = webpull("-O", "-", "--ca-certificate", getattr(pki, ca), *args, *urls)
    assert reused(server) == [False, True, True]
    if check:
        assert run.returncode == 5
        assert run.stderr.count(message + "\n") == 3
        assert run.stdout == b""
    else:
        assert run.returncode == 0, run.stderr
        assert run.stderr.count(message + " (ignored)\n") == 3
        assert run.stdout == b"".join(list(BODIES.values())[:3])


def test_another_ca_file_in_the_next_run_is_checked_on_its_resumed_sessions(webpull, tls_server,
                                                                         pki):
    server = tls_server(pki.valid, BODIES, version="1.2", tickets=True,
                        after_answer="close_notify")
    urls = [server.url("/1"), server.url("/2")]
    trusted = webpull("-q", "-O", "-", "--ca-certificate", pki.ca_cert, *urls)
    assert trusted.returncode == 0, trusted.stderr
    other = webpull("-O", "-", "--ca-certificate", pki.other_ca_cert, *urls)
    assert other.returncode == 5
    assert other.stderr.count(INVALID + "\n") == 2
    assert other.stdout == b""
    # Each run starts afresh, then resumes its own session.
    assert reused(server) == [False, True, False, True]


def test_each_new_tunnel_resumes_the_origins_session(webpull, tls_server, forward_proxy, pki):
    server = tls_server(pki.valid, BODIES, after_answer="close")
    proxy = forward_proxy()
    urls = [server.url(path) for path in list(BODIES)[:3]]
    run = webpull("-q", "-O", "-", "--ca-certificate", pki.ca_cert, *urls,
                  env={"https_proxy": proxy.url})
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"".join(list(BODIES.values())[:3])
    # The session is the origin's, whatever carries the connection to it.
    assert proxy.connects == ["localhost:%d" % server.port] * 3
    assert reused(server) == [False, True, True]
