"""What a run maps of TLS: a plain-http run only the plugin's small front,
never its backend or OpenSSL; an https run all of them."""

from webpull_e2e import wait_for

OPENSSL_SIDE = ("ustream-ssl-backend.so", "libssl.so", "libcrypto.so")


def mapped(proc):
    maps = open("/proc/%d/maps" % proc.pid).read()
    return ["libustream-ssl.so"] * ("libustream-ssl.so" in maps) + [
        name for name in OPENSSL_SIDE if name in maps]


def stalling(conn, request):
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
    conn.stall()


def test_plain_http_run_leaves_openssl_unloaded(webpull_background, scripted, pki):
    server = scripted(stalling)
    # Nor does a CA file given in the options.
    proc = webpull_background("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                              server.url("/slow"))
    assert wait_for(lambda: server.requests)
    assert proc.poll() is None
    assert mapped(proc) == ["libustream-ssl.so"]

    secure = scripted(stalling, tls=pki.valid)
    proc = webpull_background("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                              secure.url("/slow", scheme="https"))
    assert wait_for(lambda: secure.requests)
    assert proc.poll() is None
    assert mapped(proc) == ["libustream-ssl.so", *OPENSSL_SIDE]
