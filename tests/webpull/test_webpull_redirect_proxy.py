"""The proxy of a redirect follows the scheme of its target, with scripted
proxies that record exactly what reaches them."""

import base64
import selectors
import socket

from support.scripted import response, routes


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def relay(conn, upstream):
    """Copies bytes both ways until either side closes or the server stops."""
    sel = selectors.DefaultSelector()
    sel.register(conn.sock, selectors.EVENT_READ, upstream)
    sel.register(upstream, selectors.EVENT_READ, conn.sock)
    while not conn.server.stopping.is_set():
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            key.data.sendall(data)


def proxy(scripted, answers=None):
    """A forward proxy: GET in absolute form is answered from answers (by target
    URL); CONNECT opens a tunnel to the named host and port."""
    answers = answers or {}

    def script(conn, request):
        if request.method == "CONNECT":
            host, port = request.target.rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=10) as upstream:
                conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(conn, upstream)
            return
        conn.send(answers.get(request.target, response(502, body=b"not for this proxy\n")))

    return scripted(script)


def proxy_url(server, user, password):
    return "http://%s:%s@127.0.0.1:%d" % (user, password, server.port)


def tls_origin(scripted, pki):
    return scripted(routes({"/f.txt": response(200, body=b"secure\n")}), tls=pki.valid)


def https_to_plain(scripted, pki):
    """(plain, origin): origin's https /go redirects to plain's http /f.txt."""
    plain = scripted(routes({"/f.txt": response(200, body=b"plain\n")}))
    origin = scripted(routes({"/go": response(302, (("Location", plain.url("/f.txt")),))}),
                      tls=pki.valid)
    return plain, origin


def test_http_to_https_goes_direct_without_https_proxy(webpull, scripted, pki, workdir):
    origin = tls_origin(scripted, pki)
    start = "http://127.0.0.1:%d/go" % origin.port  # never reached directly: only the proxy
    http_proxy = proxy(scripted, {start: response(302, (("Location",
                                                         origin.url("/f.txt", scheme="https")),))})
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out", start,
                  env={"http_proxy": proxy_url(http_proxy, "pu", "pp")})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"secure\n"
    assert [(r.method, r.target) for r in http_proxy.requests] == [("GET", start)]
    assert http_proxy.requests[0].header("Proxy-Authorization") == basic("pu", "pp")
    [request] = origin.requests
    assert request.target == "/f.txt"
    assert request.header("Proxy-Authorization") is None


def test_each_redirect_takes_its_schemes_proxy(webpull, scripted, pki, workdir):
    origin = tls_origin(scripted, pki)
    start = "http://127.0.0.1:%d/go" % origin.port
    target = origin.url("/f.txt", scheme="https")
    http_proxy = proxy(scripted, {start: response(302, (("Location", target),))})
    https_proxy = proxy(scripted)
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out", start,
                  env={"http_proxy": proxy_url(http_proxy, "hu", "hp"),
                       "https_proxy": proxy_url(https_proxy, "su", "sp")})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"secure\n"
    assert [(r.method, r.target) for r in http_proxy.requests] == [("GET", start)]
    assert http_proxy.requests[0].header("Proxy-Authorization") == basic("hu", "hp")
    [tunnel] = https_proxy.requests
    assert (tunnel.method, tunnel.target) == ("CONNECT", "127.0.0.1:%d" % origin.port)
    assert tunnel.header("Proxy-Authorization") == basic("su", "sp")
    assert [r.target for r in origin.requests] == ["/f.txt"]


def test_https_to_http_leaves_the_https_proxy(webpull, scripted, pki, workdir):
    plain, origin = https_to_plain(scripted, pki)
    https_proxy = proxy(scripted)
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                  origin.url("/go", scheme="https"),
                  env={"https_proxy": proxy_url(https_proxy, "su", "sp")})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"plain\n"
    assert [(r.method, r.target) for r in https_proxy.requests] == [
        ("CONNECT", "127.0.0.1:%d" % origin.port)]
    [request] = plain.requests
    assert request.target == "/f.txt"  # origin form: sent directly, not to a proxy
    assert request.header("Proxy-Authorization") is None


def test_redirect_with_proxies_off_goes_direct(webpull, scripted, pki, workdir):
    plain, origin = https_to_plain(scripted, pki)
    unused = proxy(scripted)
    run = webpull("-q", "--no-proxy", "--ca-certificate", pki.ca_cert, "-O", "out",
                  origin.url("/go", scheme="https"), env={"http_proxy": unused.url("")})
    assert run.returncode == 0, run.stderr
    assert unused.requests == []
    assert [r.target for r in plain.requests] == ["/f.txt"]


def test_empty_proxy_variable_of_a_redirect_target_goes_direct(webpull, scripted, pki, workdir):
    plain, origin = https_to_plain(scripted, pki)
    https_proxy = proxy(scripted)
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                  origin.url("/go", scheme="https"),
                  env={"https_proxy": https_proxy.url(""), "http_proxy": ""})
    assert run.returncode == 0, run.stderr
    assert [r.target for r in plain.requests] == ["/f.txt"]


def test_unusable_proxy_of_a_redirect_target_fails_the_redirect(webpull, scripted, pki, workdir):
    origin = tls_origin(scripted, pki)
    plain = scripted(routes({"/go": response(302, (("Location",
                                                    origin.url("/f.txt", scheme="https")),))}))
    run = webpull("--ca-certificate", pki.ca_cert, "-O", "out", plain.url("/go"),
                  env={"https_proxy": "http://no such host"})
    assert run.returncode == 8
    assert run.stderr.splitlines()[-1].startswith("Failed to redirect to ")
    assert origin.requests == []
