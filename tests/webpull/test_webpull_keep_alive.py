"""Several URLs of one server over one kept connection: every message and
exit status stays as it is with a connection per URL."""

import pytest

from support.scripted import response, routes


def test_one_connection_same_messages(webpull, scripted, workdir):
    server = scripted(routes({"/%s" % n: response(200, body=n.encode() * 3) for n in "abc"},
                             keep_alive=True))
    urls = [server.url("/%s" % n) for n in "abc"]
    run = webpull(*urls)
    assert run.returncode == 0, run.stderr
    assert len(server.connections) == 1
    assert run.stderr.startswith("Downloading '%s'\nConnecting to 127.0.0.1:%d\n"
                                 % (urls[0], server.port))
    assert run.stderr.count("Connecting to 127.0.0.1:%d\n" % server.port) == 3
    assert run.stderr.count("Writing to '") == 3
    assert run.stderr.count("Download completed (3 bytes)\n") == 3
    assert [(workdir / n).read_bytes() for n in "abc"] == [b"aaa", b"bbb", b"ccc"]


def short_and_closed(conn, request):
    conn.send(response(200, (("Content-Length", "100"),), body=b"x", length=False))
    conn.close()


@pytest.mark.parametrize("first,second,code", [
    ("/missing", "/ok", 8),
    ("/short", "/ok", 4),  # a failure outlives the next URL's start
    ("/ok", "/missing", 8),
    ("/ok", "/short", 4),
    ("/ok", "/ok", 0),
])
def test_exit_status_over_kept_connections(webpull, scripted, first, second, code):
    server = scripted(routes({"/ok": response(200, body=b"fine\n"), "/short": short_and_closed,
                              "/missing": response(404, body=b"not here\n")}, keep_alive=True))
    run = webpull("-q", "-O", "out", server.url(first), server.url(second))
    assert run.returncode == code
    assert [r.target for r in server.requests] == [first, second]


def test_server_closing_kept_connection_changes_nothing(webpull, scripted, workdir):
    # Each connection answers one request, then takes the next and closes.
    def script(conn, request):
        conn.send(response(200, body=request.target[1:].encode()))
        conn.read_request()
        conn.close()

    server = scripted(script)
    urls = [server.url("/%s" % n) for n in "abc"]
    run = webpull(*urls)
    assert run.returncode == 0, run.stderr
    assert run.stderr.count("Connecting to 127.0.0.1:%d\n" % server.port) == 3
    assert run.stderr.count("Download completed (1 bytes)\n") == 3
    assert [(workdir / n).read_bytes() for n in "abc"] == [b"a", b"b", b"c"]


@pytest.mark.parametrize("cert", ["valid", "self_signed"])
def test_https_urls_of_one_server_share_one_connection(webpull, scripted, pki, workdir, cert):
    # A URL on a kept TLS connection has no handshake of its own, so a
    # tolerated certificate fault is told once, for the connection.
    server = scripted(routes({"/%s" % n: response(200, body=n.encode() * 3) for n in "abc"},
                             keep_alive=True), tls=getattr(pki, cert))
    urls = [server.url("/%s" % n, scheme="https") for n in "abc"]
    args = ["--ca-certificate", pki.ca_cert]
    if cert != "valid":
        args.append("--no-check-certificate")
    run = webpull(*args, *urls)
    assert run.returncode == 0, run.stderr
    assert len(server.connections) == 1
    assert run.stderr.count("Connecting to 127.0.0.1:%d\n" % server.port) == 3
    assert run.stderr.count("Download completed (3 bytes)\n") == 3
    faults = run.stderr.count("Connection error: Invalid SSL certificate (ignored)\n")
    assert faults == (0 if cert == "valid" else 1)
    assert [(workdir / n).read_bytes() for n in "abc"] == [b"aaa", b"bbb", b"ccc"]


def test_urls_through_a_proxy_share_one_proxy_connection(webpull, scripted, workdir):
    # The proxy answers for the targets itself: it is all webpull talks to.
    urls = ["http://h%d.test/%s" % (i % 2, n) for i, n in enumerate("abcde")]
    proxy = scripted(routes({u: response(200, body=u[-1].encode() * 2) for u in urls},
                            keep_alive=True))
    run = webpull(*urls, env={"http_proxy": proxy.url("")})
    assert run.returncode == 0, run.stderr
    assert len(proxy.connections) == 1
    assert [r.target for r in proxy.requests] == urls
    assert run.stderr.count("Connecting to 127.0.0.1:%d\n" % proxy.port) == 5
    assert [(workdir / n).read_bytes() for n in "abcde"] == [n.encode() * 2 for n in "abcde"]


@pytest.mark.parametrize("body,connections", [(b"see /b", 1), (b"x" * 20000, 2)])
def test_redirect_on_a_kept_connection(webpull, scripted, workdir, body, connections):
    # A small redirect body is read past, and the connection carries on.
    server = scripted(routes({"/a": response(302, {"Location": "/b"}, body=body),
                              "/b": response(200, body=b"bee")}, keep_alive=True))
    run = webpull("-O", "out", server.url("/a"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"bee"
    assert [r.target for r in server.requests] == ["/a", "/b"]
    assert len(server.connections) == connections


def test_https_urls_through_a_proxy_share_one_tunnel(webpull, scripted, forward_proxy, pki,
                                                    workdir):
    origin = scripted(routes({"/%s" % n: response(200, body=n.encode()) for n in "abc"},
                             keep_alive=True), tls=pki.valid)
    proxy = forward_proxy()
    urls = ["https://localhost:%d/%s" % (origin.port, n) for n in "abc"]
    run = webpull("--ca-certificate", pki.ca_cert, *urls, env={"https_proxy": proxy.url})
    assert run.returncode == 0, run.stderr
    assert proxy.connects == ["localhost:%d" % origin.port]
    assert proxy.client_connections == 1
    assert len(origin.connections) == 1
    assert [(workdir / n).read_bytes() for n in "abc"] == [b"a", b"b", b"c"]
