"""HTTPS against scripted TLS servers and nginx, with certificates made at test time."""

import os
import shutil

import pytest

from support.scripted import response, routes


def tls_server(scripted, pair):
    return scripted(routes({"/f.txt": response(200, body=b"secure\n")}), tls=pair)


def test_valid_certificate_with_ca_file(webpull, scripted, pki, workdir):
    server = tls_server(scripted, pki.valid)
    url = server.url("/f.txt", scheme="https")
    run = webpull("--ca-certificate", pki.ca_cert, url)
    assert run.returncode == 0, run.stderr
    assert "Connection error" not in run.stderr
    assert (workdir / "f.txt").read_bytes() == b"secure\n"


@pytest.mark.parametrize("cert,ca,message,code", [
    ("self_signed", "ca_cert", "Invalid SSL certificate", 5),
    ("expired", "ca_cert", "Invalid SSL certificate", 5),
    ("wrong_host", "ca_cert", "Server hostname does not match SSL certificate", 5),
    ("valid", "other_ca_cert", "Invalid SSL certificate", 5),
    ("valid", None, "Invalid SSL certificate", 5),  # the system CAs do not know ours
])
def test_certificate_faults(webpull, scripted, pki, workdir, cert, ca, message, code):
    server = tls_server(scripted, getattr(pki, cert))
    url = server.url("/f.txt", scheme="https")
    ca_args = ["--ca-certificate", getattr(pki, ca)] if ca else []
    run = webpull(*ca_args, url)
    assert run.returncode == code
    assert run.stderr.endswith("Connection error: %s\n" % message)
    assert not (workdir / "f.txt").exists()

    run = webpull(*ca_args, "--no-check-certificate", url)
    assert run.returncode == 0, run.stderr
    assert "Connection error: %s (ignored)\n" % message in run.stderr
    assert run.stderr.endswith("Download completed (7 bytes)\n")
    assert (workdir / "f.txt").read_bytes() == b"secure\n"


def test_quiet_certificate_fault(webpull, scripted, pki):
    server = tls_server(scripted, pki.self_signed)
    run = webpull("-q", "--ca-certificate", pki.ca_cert, server.url("/f.txt", scheme="https"))
    assert (run.returncode, run.stderr) == (5, "")


def test_relative_ca_file_follows_directory_change(webpull, scripted, pki, workdir):
    server = tls_server(scripted, pki.valid)
    url = server.url("/f.txt", scheme="https")
    (workdir / "sub").mkdir()
    shutil.copy(pki.ca_cert, workdir / "ca.pem")
    before = webpull("-q", "--ca-certificate", "ca.pem", "-P", "sub", "-O", "a", url)
    assert before.returncode == 0, before.stderr
    after = webpull("-q", "-P", "sub", "--ca-certificate", "ca.pem", "-O", "b", url)
    assert after.returncode == 5  # sub/ca.pem does not exist
    assert (workdir / "sub" / "a").exists() and not (workdir / "sub" / "b").exists()


def test_https_redirect_to_http_and_back(webpull, scripted, pki, workdir):
    plain = scripted(routes({"/f.txt": response(200, body=b"plain\n")}))
    server = scripted(routes({"/go": response(302, (("Location", plain.url("/f.txt")),))}),
                      tls=pki.valid)
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                  server.url("/go", scheme="https"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"plain\n"


@pytest.mark.parametrize("first,code", [
    ("/missing", 8),  # recorded after the tolerant download started; it must stay
    ("/f.txt", 0),
])
def test_tolerated_fault_keeps_earlier_status(webpull, scripted, pki, workdir, first, code):
    plain = scripted(routes({"/f.txt": response(200, body=b"plain\n")}))
    server = tls_server(scripted, pki.self_signed)
    run = webpull("-q", "--no-check-certificate", "-O", "out", plain.url(first),
                  server.url("/f.txt", scheme="https"))
    assert run.returncode == code
    assert (workdir / "out").read_bytes() == b"secure\n"


def test_certificate_fault_outlives_a_later_download(webpull, scripted, pki, workdir):
    plain = scripted(routes({"/f.txt": response(200, body=b"plain\n")}))
    server = tls_server(scripted, pki.self_signed)
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                  server.url("/f.txt", scheme="https"), plain.url("/f.txt"))
    assert run.returncode == 5
    assert (workdir / "out").read_bytes() == b"plain\n"


def test_ca_file_from_a_pipe(webpull, scripted, pki, workdir):
    server = tls_server(scripted, pki.valid)
    run = webpull("-q", "--ca-certificate=/dev/stdin", "-O", "out",
                  server.url("/f.txt", scheme="https"), input=pki.ca_cert.read_bytes())
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"secure\n"


@pytest.mark.parametrize("change", ["removed", "replaced"])
def test_ca_file_is_taken_when_the_option_is_read(webpull, scripted, pki, workdir, change):
    ca = workdir / "ca.pem"
    shutil.copy(pki.ca_cert, ca)
    server = tls_server(scripted, pki.valid)

    def go(conn, request):
        # The file changes after the option was read, before the first handshake.
        if change == "removed":
            ca.unlink()
        else:
            shutil.copy(pki.other_ca_cert, ca)
        conn.send(response(302, (("Location", server.url("/f.txt", scheme="https")),)))
    plain = scripted(routes({"/go": go}))
    run = webpull("-q", "--ca-certificate", ca, "-O", "out", plain.url("/go"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"secure\n"


def test_plain_http_loads_no_tls_library(webpull_background, scripted, pki):
    from webpull_e2e import wait_for
    server = scripted(lambda conn, req: conn.stall())
    proc = webpull_background("-q", "-O", "out", server.url("/f"))
    assert wait_for(lambda: server.requests), "webpull never asked"
    maps = open("/proc/%d/maps" % proc.pid).read()
    for library in ("libustream-ssl.so", "libssl", "libcrypto"):
        assert library not in maps
    # A CA file is read into the plugin's context when the option is met:
    # that loads the plugin, OpenSSL with it.
    proc = webpull_background("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                              server.url("/f"))
    assert wait_for(lambda: len(server.requests) > 1), "webpull never asked"
    maps = open("/proc/%d/maps" % proc.pid).read()
    for library in ("libustream-ssl.so", "libssl", "libcrypto"):
        assert library in maps


@pytest.mark.parametrize("protocol,suite", [
    ("TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256;"),
    ("TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384;"),
    ("TLSv1.2", "ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305;"),
    ("TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES128-SHA256;"),  # CBC with HMAC
    ("TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES256-SHA;"),
    ("TLSv1.3", "ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;"),
    ("TLSv1.3", "ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384;"),
    ("TLSv1.3", "ssl_conf_command Ciphersuites TLS_CHACHA20_POLY1305_SHA256;"),
])
def test_each_common_cipher_suite(webpull, nginx_factory, pki, workdir, protocol, suite):
    root = workdir / "www"
    root.mkdir()
    body = os.urandom(40000)  # several records
    (root / "f.bin").write_bytes(body)
    server = nginx_factory(root, tls=pki.valid,
                           extra_server="ssl_protocols %s; %s" % (protocol, suite))
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out",
                  server.url("/f.bin", scheme="https"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == body


BODY = bytes(range(256)) * 400  # 102400 bytes


def ending(framing, cut, notify):
    """A script sending BODY framed as framing ("close", "length" or
    "chunked"), cut to its first cut bytes, then closing, with or without
    TLS close_notify."""
    def script(conn, request):
        data = BODY[:cut]
        if framing == "close":
            head, payload = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", data
        elif framing == "length":
            head, payload = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY), data
        else:
            chunks = b"".join(b"%x\r\n%s\r\n" % (len(BODY[i:i + 8192]), BODY[i:i + 8192])
                              for i in range(0, len(BODY), 8192)) + b"0\r\n\r\n"
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            payload = chunks if cut == len(BODY) else chunks[:cut]
        conn.send(head + payload)
        if notify:
            try:
                conn.sock.unwrap()  # close_notify; the client need not answer it
            except (OSError, ValueError):
                pass
    return script


@pytest.mark.parametrize("framing,cut,notify,code", [
    ("close", 60000, False, 4),  # cut off: only close_notify ends such a body
    ("close", len(BODY), True, 0),
    ("length", len(BODY), False, 0),  # complete by its framing
    ("length", 60000, False, 4),
    ("length", 60000, True, 4),
    ("chunked", len(BODY), False, 0),
    ("chunked", 60000, False, 4),
])
def test_body_ended_by_the_tls_connection(webpull, scripted, pki, workdir, framing, cut,
                                          notify, code):
    server = scripted(ending(framing, cut, notify), tls=pki.valid)
    run = webpull("--ca-certificate", pki.ca_cert, "-O", "out",
                  server.url("/f.bin", scheme="https"))
    assert run.returncode == code, run.stderr
    got = (workdir / "out").read_bytes()
    if code == 0:
        assert run.stderr.endswith("\nDownload completed (%d bytes)\n" % len(BODY))
        assert got == BODY
    else:
        assert run.stderr.endswith("\nConnection reset prematurely\n")
        assert "Download completed" not in run.stderr
        assert BODY.startswith(got) and len(got) < len(BODY)
        if framing != "chunked":
            assert got == BODY[:cut]


@pytest.mark.parametrize("ca,code", [
    ("intermediate", 0),  # named by the user: an anchor though not self-signed
    ("root", 0),
    ("other", 5),
])
def test_ca_certificate_is_an_anchor_of_its_own(webpull, scripted, pki, workdir, chain, ca,
                                                code):
    inter, served = chain
    server = tls_server(scripted, served)
    ca_file = {"intermediate": inter, "root": pki.ca_cert, "other": pki.other_ca_cert}[ca]
    run = webpull("--ca-certificate", ca_file, "-O", "out", server.url("/f.txt", scheme="https"))
    assert run.returncode == code, run.stderr
    if code:
        assert run.stderr.endswith("Connection error: Invalid SSL certificate\n")
        assert not (workdir / "out").exists()
    else:
        assert (workdir / "out").read_bytes() == b"secure\n"


def test_ca_fifo_without_writer_holds_nothing_up(webpull, scripted, pki, workdir):
    # Its open does not wait for a writer: it reads as empty and adds no CA.
    fifo = workdir / "ca.fifo"
    os.mkfifo(fifo)
    plain = scripted(routes({"/p.txt": response(200, body=b"plain\n")}))
    run = webpull("-q", "--ca-certificate", fifo, "-O", "p", plain.url("/p.txt"), timeout=20)
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / "p").read_bytes() == b"plain\n"
    server = tls_server(scripted, pki.valid)
    run = webpull("--ca-certificate", fifo, "-O", "s", server.url("/f.txt", scheme="https"),
                  timeout=20)
    assert run.returncode == 5
    assert run.stderr.endswith("Connection error: Invalid SSL certificate\n")
    run = webpull("-q", "--ca-certificate", fifo, "--ca-certificate", pki.ca_cert, "-O", "s",
                  server.url("/f.txt", scheme="https"), timeout=20)
    assert (run.returncode, run.stderr) == (0, "")
