"""nginx as the fixtures run it: files, ranges, redirects, TLS, clean start and stop."""

import os
import socket
import ssl
import urllib.error
import urllib.request

import pytest

from support.nginx import Nginx

BODY = bytes(range(256)) * 40


@pytest.fixture
def site(workdir):
    root = workdir / "www"
    root.mkdir()
    (root / "file.bin").write_bytes(BODY)
    return root


def fetch(url, headers=None, context=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def test_serves_a_file_a_range_and_refuses_a_bad_range(nginx_factory, site):
    nginx = nginx_factory(site)
    status, _, data = fetch(nginx.url("/file.bin"))
    assert (status, data) == (200, BODY)
    status, headers, data = fetch(nginx.url("/file.bin"), {"Range": "bytes=100-"})
    assert (status, data) == (206, BODY[100:])
    assert headers["Content-Range"] == "bytes 100-%d/%d" % (len(BODY) - 1, len(BODY))
    status, headers, _ = fetch(nginx.url("/file.bin"), {"Range": "bytes=%d-" % len(BODY)})
    assert status == 416 and headers["Content-Range"] == "bytes */%d" % len(BODY)
    status, _, _ = fetch(nginx.url("/absent"))
    assert status == 404
    assert "GET /file.bin" in nginx.access_log_text()


def test_extra_server_config_and_redirect(nginx_factory, site):
    nginx = nginx_factory(site, extra_server="location = /old { return 301 /file.bin; }")
    opener = urllib.request.build_opener(NoRedirect)
    with pytest.raises(urllib.error.HTTPError) as e:
        opener.open(nginx.url("/old"), timeout=10)
    assert e.value.code == 301
    assert e.value.headers["Location"].endswith(":%d/file.bin" % nginx.port)


def test_tls_port_serves_with_the_test_ca(nginx_factory, site, pki):
    nginx = nginx_factory(site, tls=pki.valid)
    assert nginx.tls_port and nginx.tls_port != nginx.port
    context = ssl.create_default_context(cafile=str(pki.ca_cert))
    url = nginx.url("/file.bin", scheme="https", host="localhost")
    status, _, data = fetch(url, context=context)
    assert (status, data) == (200, BODY)
    with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
        fetch(url, context=ssl.create_default_context(cafile=str(pki.other_ca_cert)))


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_stop_leaves_no_process(workdir, site):
    nginx = Nginx(workdir / "n", site).start()
    master = int((workdir / "n" / "nginx.pid").read_text())
    assert alive(master)
    nginx.stop()
    assert not alive(master)
    assert nginx.proc is None


def test_bad_config_fails_with_the_log(workdir, site):
    nginx = Nginx(workdir / "n", site, extra_http="no_such_directive on;")
    with pytest.raises(RuntimeError, match=r"(?s)did not start.*\[emerg\].*no_such_directive"):
        nginx.start()
    assert nginx.proc is None


def test_alarm_in_error_log_fails_stop(workdir, site):
    nginx = Nginx(workdir / "n", site).start()
    with open(nginx.error_log, "a") as log:
        log.write("2026/01/01 00:00:00 [crit] 1#1: something broke\n")
    with pytest.raises(AssertionError, match="something broke"):
        nginx.stop()


def test_ipv6_listener(nginx_factory, site):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError as e:
        pytest.skip("no ::1: %s" % e)
    nginx = nginx_factory(site, ipv6=True)
    assert nginx.url("/file.bin", host="::1") == "http://[::1]:%d/file.bin" % nginx.port
    status, _, data = fetch(nginx.url("/file.bin", host="::1"))
    assert (status, data) == (200, BODY)
