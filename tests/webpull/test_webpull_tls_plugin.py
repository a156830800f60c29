"""The TLS plugin as webpull finds it beside itself: one module, whole or
broken. However it is broken (missing, not a shared object, without its
table, with a short table, unable to make a context, needing a symbol that no
library defines), https URLs on the command line are refused before anything is fetched, and a redirect to https
fails as a redirect."""

import shutil

import pytest

from support import paths
from support.scripted import response, routes
from webpull_e2e import webpull_path

REFUSAL = ("%s: SSL support not available, please install one of the "
           "libustream-.*[ssl|tls] packages as well as the ca-bundle and "
           "ca-certificates packages.\n")

FAULTS = ["missing", "junk", "no-table", "short-table", "no-context", "unresolved"]


def installed(workdir, plugin):
    """A copy of webpull in workdir/<plugin>/bin with plugin as its
    lib/webpull/libustream-ssl.so: "whole" (the real one), "missing", "junk"
    or a broken test plugin."""
    root = workdir / plugin
    (root / "bin").mkdir(parents=True)
    (root / "lib" / "webpull").mkdir(parents=True)
    shutil.copy(webpull_path(), root / "bin" / "webpull")
    target = root / "lib" / "webpull" / "libustream-ssl.so"
    if plugin == "whole":
        shutil.copy(paths.plugin_dir() / "libustream-ssl.so", target)
    elif plugin == "junk":
        target.write_bytes(b"\x7fELF not really\n" * 64)
    elif plugin != "missing":
        built = paths.build_dir() / "tests" / "plugins" / (plugin + ".so")
        if not built.exists():
            pytest.fail("test plugin not built: %s" % built, pytrace=False)
        shutil.copy(built, target)
    return root / "bin" / "webpull"


@pytest.fixture
def servers(scripted, pki):
    secure = scripted(routes({"/s.txt": response(200, body=b"secure\n")}), tls=pki.valid)
    plain = scripted(routes({
        "/p.txt": response(200, body=b"plain\n"),
        "/go": response(302, {"Location": secure.url("/s.txt", scheme="https")}),
    }))
    return plain, secure


@pytest.mark.parametrize("plugin", FAULTS)
def test_broken_plugin_refuses_https_up_front(webpull, servers, pki, workdir, plugin):
    plain, secure = servers
    binary = installed(workdir, plugin)
    https = secure.url("/s.txt", scheme="https")
    cases = [
        [https],
        [plain.url("/p.txt"), https],  # the http URL before it is not fetched either
        ["-q", plain.url("/p.txt"), plain.url("/p.txt"), https],
        ["--ca-certificate", pki.ca_cert, https],
    ]
    for args in cases:
        run = webpull(*args, binary=binary)
        assert (run.returncode, run.stderr) == (1, REFUSAL % binary), args
    assert plain.requests == [] and secure.requests == []
    assert not (workdir / "p.txt").exists() and not (workdir / "s.txt").exists()


@pytest.mark.parametrize("plugin", FAULTS)
def test_broken_plugin_fails_redirect_to_https(webpull, servers, workdir, plugin):
    plain, secure = servers
    binary = installed(workdir, plugin)
    run = webpull("-O", "out", plain.url("/go"), binary=binary)
    assert run.returncode == 8
    assert run.stderr.endswith("Connecting to 127.0.0.1:%d\nFailed to redirect to /go on "
                               "127.0.0.1\n" % plain.port)
    assert secure.requests == []
    # Plain http is not held up by it.
    run = webpull("-q", "-O", "p", plain.url("/p.txt"), binary=binary)
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / "p").read_bytes() == b"plain\n"


def test_plugin_alone_is_whole(webpull, servers, pki, workdir):
    # One module: the plugin copied alone beside a copy of webpull serves
    # https, also after an http URL and through a redirect.
    plain, secure = servers
    binary = installed(workdir, "whole")
    https = secure.url("/s.txt", scheme="https")
    run = webpull("-q", "--ca-certificate", pki.ca_cert, plain.url("/p.txt"), https,
                  binary=binary)
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / "p.txt").read_bytes() == b"plain\n"
    assert (workdir / "s.txt").read_bytes() == b"secure\n"
    run = webpull("-q", "--ca-certificate", pki.ca_cert, "-O", "out", plain.url("/go"),
                  binary=binary)
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / "out").read_bytes() == b"secure\n"
