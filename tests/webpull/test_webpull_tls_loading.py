"""The TLS provider is loaded when TLS is first needed: a plain-http run maps
nothing of it; a CA file option, an https URL or a redirect to https maps the
plugin, which is one module, and OpenSSL with it."""

import shutil

from support.scripted import response, routes
from webpull_e2e import wait_for, webpull_path

PROVIDER = ("libustream-ssl.so", "libssl.so", "libcrypto.so")


def mapped(proc):
    maps = open("/proc/%d/maps" % proc.pid).read()
    return [name for name in PROVIDER if name in maps]


def stalling(conn, request):
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
    conn.stall()


def waiting(start, server, *args):
    """The process of start(*args), once server has a new request from it."""
    seen = len(server.requests)
    proc = start(*args)
    assert wait_for(lambda: len(server.requests) > seen)
    assert proc.poll() is None
    return proc


def test_provider_mapped_as_needed(webpull_background, scripted, pki):
    plain = scripted(stalling)
    proc = waiting(webpull_background, plain, "-q", "-O", "out", plain.url("/slow"))
    assert mapped(proc) == []

    proc = waiting(webpull_background, plain, "-q", "--ca-certificate", pki.ca_cert,
                   "-O", "out", plain.url("/slow"))
    assert mapped(proc) == list(PROVIDER)

    secure = scripted(stalling, tls=pki.valid)
    proc = waiting(webpull_background, secure, "-q", "--ca-certificate", pki.ca_cert,
                   "-O", "out", secure.url("/slow", scheme="https"))
    assert mapped(proc) == list(PROVIDER)

    target = secure.url("/slow", scheme="https")
    hop = scripted(routes({"/go": response(302, {"Location": target})}))
    proc = waiting(webpull_background, secure, "-q", "--ca-certificate", pki.ca_cert,
                   "-O", "out", hop.url("/go"))
    assert mapped(proc) == list(PROVIDER)


def test_redirect_to_https_without_provider(webpull, scripted, pki, workdir):
    # No provider beside the program: a redirect to https fails as a
    # redirect, named by the URL that asked for it.
    bare = workdir / "bare" / "bin"
    bare.mkdir(parents=True)
    shutil.copy(webpull_path(), bare / "webpull")
    secure = scripted(routes({"/s": response(200, body=b"s")}), tls=pki.valid)
    hop = scripted(routes({"/go": response(302, {"Location": secure.url("/s", scheme="https")})}))
    run = webpull("-O", "out", hop.url("/go"), binary=bare / "webpull")
    assert run.returncode == 8
    assert run.stderr.endswith("Connecting to 127.0.0.1:%d\nFailed to redirect to /go on 127.0.0.1\n"
                               % hop.port)
    assert secure.requests == []
    quiet = webpull("-q", "-O", "out", hop.url("/go"), binary=bare / "webpull")
    assert (quiet.returncode, quiet.stderr) == (8, "")

    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out", hop.url("/go"))
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / "out").read_bytes() == b"s"
