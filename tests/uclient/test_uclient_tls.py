"""HTTPS through the TLS plugin: certificate outcomes, bodies, nginx."""

import socket
import threading
import time

import pytest

from support.scripted import chunked, response, routes
from uclient_driver import error


def cert_of(pki, name):
    return getattr(pki, name)


# (certificate served, host in the URL, CA given, error code reported or None)
CASES = [
    ("valid", "127.0.0.1", "ca", None),
    ("valid", "localhost", "ca", None),
    ("valid", "127.0.0.1", None, "SSL_INVALID_CERT"),
    ("valid", "127.0.0.1", "other", "SSL_INVALID_CERT"),
    ("self_signed", "127.0.0.1", "ca", "SSL_INVALID_CERT"),
    ("self_signed", "localhost", "ca", "SSL_INVALID_CERT"),
    ("expired", "127.0.0.1", "ca", "SSL_INVALID_CERT"),
    ("wrong_host", "127.0.0.1", "ca", "SSL_CN_MISMATCH"),
    ("wrong_host", "localhost", "ca", "SSL_CN_MISMATCH"),
]


def tls_args(pki, ca):
    if ca == "ca":
        return ["--ca", pki.ca_cert]
    if ca == "other":
        return ["--ca", pki.other_ca_cert]
    return ["--tls"]


@pytest.mark.parametrize("insecure", [False, True], ids=["checked", "insecure"])
@pytest.mark.parametrize("cert,host,ca,fault", CASES)
def test_certificate_outcomes(scripted, driver, pki, cert, host, ca, fault, insecure):
    server = scripted(routes({"/s": response(200, body=b"secret body")}), tls=cert_of(pki, cert))
    args = tls_args(pki, ca) + ["--auth", "user:pw"]
    if insecure:
        args.append("--insecure")
    out = driver(*args, server.url("/s", scheme="https", host=host))
    if fault is None:
        assert out.ends() == ["eof 1 11"]
        assert out.body == b"secret body"
        assert out.status == 0
    elif insecure:
        assert out.ends() == [error(fault), "eof 1 11"]
        assert out.body == b"secret body"
        assert out.status == 0
    else:
        assert out.ends() == [error(fault)]
        assert out.status == 1
        # Nothing, credentials least of all, goes to a peer that failed the check.
        assert server.requests == []


@pytest.mark.parametrize("size", [0, 1, 16383, 16385, 3 << 20])
def test_bodies_over_tls(scripted, driver, pki, size):
    body = bytes(i % 253 for i in range(size))
    parts = [body[i:i + 5000] for i in range(0, len(body), 5000)]
    server = scripted(routes({
        "/len": response(200, body=body),
        "/chunked": response(200, {"Transfer-Encoding": "chunked"}, chunked(*parts)),
        "/eof": lambda conn, req: notify_close(conn, response(200, body=body, length=False)),
        "/eof-no-notify": response(200, body=body, length=False),
    }), tls=pki.valid)
    for path in ("/len", "/chunked", "/eof"):
        out = driver("--ca", pki.ca_cert, server.url(path, scheme="https"))
        assert out.body == body, path
        assert out.ends() == ["eof 1 %d" % size], path
    # Without close_notify the close may have cut the body off.
    out = driver("--ca", pki.ca_cert, server.url("/eof-no-notify", scheme="https"))
    assert out.body == body
    assert out.ends() == ["eof 0 %d" % size]


def notify_close(conn, data):
    conn.send(data)
    try:
        conn.sock.unwrap()
    except (OSError, ValueError):
        pass


def test_cut_short_over_tls(scripted, driver, pki):
    server = scripted(lambda conn, req: conn.send(response(200, {"Content-Length": "100"}) +
                                                  b"abc"), tls=pki.valid)
    out = driver("--ca", pki.ca_cert, server.url("/", scheme="https"))
    assert out.ends() == ["eof 0 3"]
    assert out.status == 2


def test_plain_peer_on_an_https_url(driver, pki):
    # A peer that answers the client's hello with plain HTTP and hangs up.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)

        def answer():
            conn, _ = listener.accept()
            with conn:
                conn.sendall(response(200, body=b"plain"))
                conn.shutdown(socket.SHUT_WR)
                conn.recv(65536)

        t = threading.Thread(target=answer, daemon=True)
        t.start()
        out = driver("--ca", pki.ca_cert, "--timeout", 5000,
                     "https://127.0.0.1:%d/" % listener.getsockname()[1])
        t.join(5)
    assert out.ends() == [error("CONNECT")]


def test_stalled_handshake_times_out(scripted, driver, pki):
    # A plain server that never answers the client's hello.
    server = scripted(lambda conn, req: conn.stall(30))
    out = driver("--ca", pki.ca_cert, "--timeout", 300, server.url("/", scheme="https"))
    assert out.ends() == [error("TIMEDOUT")]


class SlowRelay:
    """Relays one connection to port, the answer in small pieces with pauses."""

    def __init__(self, port, piece, pause):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, args=(port, piece, pause), daemon=True)
        self.thread.start()

    def _run(self, port, piece, pause):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with client, socket.create_connection(("127.0.0.1", port)) as server:
            threading.Thread(target=self._forward, args=(client, server), daemon=True).start()
            try:
                while data := server.recv(65536):
                    for at in range(0, len(data), piece):
                        time.sleep(pause)
                        client.sendall(data[at:at + piece])
            except OSError:
                pass  # the client gave up

    @staticmethod
    def _forward(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        self.thread.join(30)


def test_peer_sending_slowly_over_tls_is_not_stalled(scripted, driver, pki):
    # Each piece comes well within the time-out, though the handshake and the
    # body's record each take several: progress inside a TLS record counts.
    body = bytes(range(256)) * 2
    server = scripted(routes({"/s": response(200, body=body)}), tls=pki.valid)
    relay = SlowRelay(server.port, 100, 0.15)
    try:
        out = driver("--ca", pki.ca_cert, "--timeout", 1000,
                     "https://localhost:%d/s" % relay.port)
    finally:
        relay.close()
    assert out.body == body
    assert out.ends() == ["eof 1 %d" % len(body)]


def test_redirect_from_http_to_https(scripted, driver, pki):
    secure = scripted(routes({"/s": response(200, body=b"secure")}), tls=pki.valid)
    plain = scripted(routes({"/": response(301, {"Location": secure.url("/s", scheme="https")})}))
    out = driver("--ca", pki.ca_cert, "--redirects", 1, plain.url("/"))
    assert out.first("redirect") == ["1", "127.0.0.1", "/s"]
    assert out.body == b"secure"
    # Without a TLS context the same redirect fails.
    out = driver("--redirects", 1, plain.url("/"))
    assert out.first("redirect")[0] == "-1"


def test_nginx_over_tls(nginx_factory, driver, pki, workdir):
    root = workdir / "www"
    root.mkdir()
    data = bytes(range(256)) * 8192
    (root / "big.bin").write_bytes(data)
    server = nginx_factory(root, tls=pki.valid)
    out = driver("--ca", pki.ca_cert, "--discard", server.url("/big.bin", scheme="https"))
    assert out.ends() == ["eof 1 %d" % len(data)]
    out = driver("--ca", pki.ca_cert, server.url("/big.bin", scheme="https", host="localhost"))
    assert out.body == data


def test_ipv6_over_tls(scripted, driver, pki):
    try:
        server = scripted(routes({"/6": response(200, body=b"six")}), tls=pki.valid,
                          family=socket.AF_INET6)
    except OSError:
        pytest.skip("no ::1")
    out = driver("--ca", pki.ca_cert, server.url("/6", scheme="https"))
    assert out.body == b"six"
    assert out.first("connect") == ["::1", str(server.port)]
