"""The TLS provider is loaded when TLS is first needed: a plain-http run maps
nothing of it; a CA file option, an https URL or a redirect to https maps the
plugin, which is one module, and OpenSSL with it."""

import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from support import paths
from support.scripted import response, routes
from webpull_e2e import clean_env, wait_for, webpull_path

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


@pytest.mark.native_only("qemu-user needs /proc itself")
@pytest.mark.parametrize("installed", [True, False], ids=["installed", "not installed"])
def test_without_proc_the_installed_plugin_serves(scripted, pki, workdir, installed):
    # A root that has not mounted /proc: the program's own folder is
    # unknown, and the plugin is taken from where the build installs it.
    settings = paths.settings()
    if settings["sanitized"]:
        pytest.skip("the sanitizers' runtime needs /proc")
    lib = Path(settings["install_prefix"]) / "lib"
    if not lib.is_dir():
        pytest.skip("%s does not exist to be covered" % lib)
    secure = scripted(routes({"/s": response(200, body=b"secure")}), tls=pki.valid)
    plugin = paths.plugin_dir() / "libustream-ssl.so"
    # In a mount namespace of its own: the install folder on a tmpfs holding
    # the build's plugin or nothing, then /proc covered by an empty tmpfs.
    script = ("mount -t tmpfs tmpfs {lib} && mkdir {lib}/webpull && {copy}"
              "mount -t tmpfs tmpfs /proc && exec {webpull} -q -O out --ca-certificate {ca} {url}")
    script = script.format(
        lib=shlex.quote(str(lib)), webpull=shlex.quote(str(webpull_path())),
        copy="cp %s %s/webpull/ && " % (shlex.quote(str(plugin)), shlex.quote(str(lib)))
        if installed else "",
        ca=shlex.quote(str(pki.ca_cert)), url=shlex.quote(secure.url("/s", scheme="https")))
    done = subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=workdir, env=clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if installed:
        assert (done.returncode, done.stderr) == (0, b"")
        assert (workdir / "out").read_bytes() == b"secure"
    else:
        assert done.returncode == 1
        assert b"SSL support not available" in done.stderr
        assert not (workdir / "out").exists()
