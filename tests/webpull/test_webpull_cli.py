"""Command line: usage text, -P, proxy flags, credentials, address family."""

import base64
import shutil
import socket

import pytest

from webpull_e2e import USAGE, wait_for, webpull_path
from support import paths
from support.scripted import ipv6_loopback, response, routes


def ok_server(scripted, body=b"hello\n"):
    return scripted(routes({"/f.txt": response(200, body=body)}))


@pytest.mark.parametrize("args,diagnostic", [
    ([], None),
    (["-q"], None),                       # options but no URL
    (["-O", "x", "--"], None),
    (["-h", "http://127.0.0.1:1/"], "invalid option -- 'h'"),
    (["--bogus", "http://127.0.0.1:1/"], "unrecognized option '--bogus'"),
    (["http://127.0.0.1:1/", "-O"], "option requires an argument -- 'O'"),
    (["--timeout"], "option '--timeout' requires an argument"),
    (["--no-proxy=1", "http://127.0.0.1:1/"], "option '--no-proxy' doesn't allow an argument"),
    # Prefixes of several names are refused, even of names that take the same argument.
    (["--no", "http://127.0.0.1:1/"], "option '--no' is ambiguous"),
    (["--us=x", "http://127.0.0.1:1/"], "option '--us=x' is ambiguous"),
    (["--p", "x", "http://127.0.0.1:1/"], "option '--p' is ambiguous"),
    (["--c", "http://127.0.0.1:1/"], "option '--c' is ambiguous"),
    (["--help=x"], "option '--help' doesn't allow an argument"),
    (["-hV"], "invalid option -- 'h'"),
])
def test_usage_text(webpull, args, diagnostic):
    run = webpull(*args)
    assert run.returncode == 1
    usage = USAGE % webpull_path()
    if diagnostic is None:
        assert run.stderr == usage
    else:
        head, _, rest = run.stderr.partition("\n")
        assert diagnostic in head
        assert rest == usage
    assert run.stdout == b""


@pytest.mark.parametrize("args", [
    ["--help"], ["--h"], ["--help", "http://127.0.0.1:1/"], ["-q", "--he"],
    ["http://127.0.0.1:1/", "--help", "-P", "missing"],  # nothing after it is applied
])
def test_help_goes_to_stdout(webpull, args):
    run = webpull(*args)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == (USAGE % webpull_path()).encode()


@pytest.mark.parametrize("args", [
    ["--version"], ["-V"], ["--v"], ["--ve"], ["-qV", "http://127.0.0.1:1/"],
    ["-Vh"],  # parsing ends at -V, before -h is read
])
def test_version_goes_to_stdout(webpull, args):
    run = webpull(*args)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == b"webpull %s\n" % paths.settings()["version"].encode()


def test_help_that_cannot_be_written_fails(webpull):
    with open("/dev/full", "wb") as full:
        for option in ("--help", "--version"):
            run = webpull(option, stdout=full)
            assert (run.returncode, run.stderr) == (1, ""), option


@pytest.mark.parametrize("order,stderr", [
    (["-q", "-P", "missing"], ""),
    (["-P", "missing", "-q"], "Change output directory: No such file or directory\n"),
    (["-P", "missing", "--help"], "Change output directory: No such file or directory\n"),
])
def test_change_directory_failure(webpull, scripted, order, stderr):
    server = ok_server(scripted)
    run = webpull(*order, server.url("/f.txt"))
    assert (run.returncode, run.stderr) == (1, stderr)
    assert server.requests == []


def test_change_directory_applies_in_order(webpull, scripted, workdir):
    server = ok_server(scripted)
    (workdir / "a" / "b").mkdir(parents=True)
    run = webpull("-q", "-P", "a", "-P", "b", server.url("/f.txt"))
    assert run.returncode == 0
    assert (workdir / "a" / "b" / "f.txt").read_bytes() == b"hello\n"
    assert not (workdir / "f.txt").exists()


def test_options_after_urls_and_double_dash(webpull, scripted, workdir):
    server = ok_server(scripted)
    run = webpull(server.url("/f.txt"), "-q", "-O", "got")
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / "got").read_bytes() == b"hello\n"
    run = webpull("-q", "--", "-O")
    assert run.returncode == 4  # "-O" is a URL now, and no server answers it
    assert "Usage" not in run.stderr


def test_https_refused_without_provider(webpull, scripted, workdir):
    server = ok_server(scripted)
    bare = workdir / "bare" / "bin"
    bare.mkdir(parents=True)
    shutil.copy(webpull_path(), bare / "webpull")
    for quiet in ([], ["-q"]):
        run = webpull(*quiet, server.url("/f.txt"), server.url("/f.txt"), "https://127.0.0.1:1/",
                      binary=bare / "webpull")
        assert run.returncode == 1
        assert run.stderr == (
            "%s: SSL support not available, please install one of the "
            "libustream-.*[ssl|tls] packages as well as the ca-bundle and "
            "ca-certificates packages.\n" % (bare / "webpull"))
    assert server.requests == []
    run = webpull("-q", "-O", "out", server.url("/f.txt"), binary=bare / "webpull")
    assert run.returncode == 0, "plain http works without the provider"


def test_upper_case_scheme_is_not_refused(webpull, workdir):
    bare = workdir / "bare" / "bin"
    bare.mkdir(parents=True)
    shutil.copy(webpull_path(), bare / "webpull")
    run = webpull("HTTPS://127.0.0.1:1/", binary=bare / "webpull")
    assert "SSL support not available" not in run.stderr
    # Nothing can start it (no TLS context, nothing on port 1): the first start fails.
    assert run.returncode == 4
    assert run.stderr.endswith("Failed to establish connection\n")


def proxy_pair(scripted):
    """An origin and a stand-in proxy that answer with different bodies."""
    origin = scripted(routes({"/f.txt": response(200, body=b"direct\n")}))
    proxy = scripted(lambda conn, req: conn.send(response(200, body=b"proxied\n")))
    return origin, proxy


@pytest.mark.parametrize("flags,proxied", [
    ([], True),
    (["-Y", "on"], True),
    (["--proxy=on"], True),
    (["--no-proxy"], False),
    (["-Y", "off"], False),
    (["--proxy=ON"], False),
    (["--proxy="], False),
    (["--no-proxy", "--proxy=on"], False),
    (["-Y", "off", "-Y", "on"], False),
    (["--no-p"], False),                 # an unambiguous prefix
])
def test_proxy_flags(webpull, scripted, workdir, flags, proxied):
    origin, proxy = proxy_pair(scripted)
    url = origin.url("/f.txt")
    run = webpull("-q", "-O", "out", *flags, url,
                  env={"http_proxy": "http://127.0.0.1:%d" % proxy.port})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == (b"proxied\n" if proxied else b"direct\n")
    if proxied:
        assert [r.target for r in proxy.requests] == [url]
        assert origin.requests == []
    else:
        assert proxy.requests == []


@pytest.mark.parametrize("variable,url_of", [
    ("HTTP_proxy", lambda o: o.url("/f.txt")),   # lower-case scheme: lower-case name
    ("http_proxy", lambda o: "127.0.0.1:%d/f.txt" % o.port),  # no scheme: "127.0.0.1" is too long
])
def test_proxy_variable_not_used(webpull, scripted, workdir, variable, url_of):
    origin, proxy = proxy_pair(scripted)
    run = webpull("-q", "-O", "out", url_of(origin),
                  env={variable: "http://127.0.0.1:%d" % proxy.port})
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"direct\n"
    assert proxy.requests == []


def test_empty_proxy_variable_counts_as_proxy(webpull, scripted):
    origin, _ = proxy_pair(scripted)
    run = webpull(origin.url("/f.txt"), env={"http_proxy": ""})
    assert run.returncode == 1
    assert run.stderr.endswith("Failed to allocate uclient context\n")
    assert origin.requests == []


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def stalling(conn, request):
    conn.stall()


CREDENTIALS = [
    (["--user=alice", "--password", "s3cret"], [b"--user=*****", b"******"], "alice:s3cret"),
    (["--user", "alice", "--password=s3cret"], [b"*****", b"--password=******"], "alice:s3cret"),
    (["--user=alice"], [b"--user=*****"], "alice:"),  # RFC 7617: user-id ":" password
    (["--password=s3cret"], [b"--password=******"], None),
    (["--user=", "--password=s3cret"], [b"--user=", b"--password=******"], None),
    (["--user=bob", "--user=alice", "--pass=s3cret"],
     [b"--user=***", b"--user=*****", b"--pass=******"], "alice:s3cret"),
]


@pytest.mark.native_only("under qemu-user /proc/<pid>/cmdline shows the emulator's own "
                         "arguments, not the argument list the program overwrote")
@pytest.mark.parametrize("args,masked,auth", CREDENTIALS)
def test_credentials_masked(webpull_background, scripted, args, masked, auth):
    server = scripted(stalling)
    proc = webpull_background("-q", *args, server.url("/f.txt"))
    assert wait_for(lambda: server.requests), "no request arrived"
    argv = cmdline(proc.pid)
    assert b"alice" not in b" ".join(argv)
    assert b"s3cret" not in b" ".join(argv)
    for item in masked:
        assert item in argv


@pytest.mark.parametrize("args,masked,auth", CREDENTIALS)
def test_credentials_sent(webpull_background, scripted, args, masked, auth):
    server = scripted(stalling)
    webpull_background("-q", *args, server.url("/f.txt"))
    assert wait_for(lambda: server.requests), "no request arrived"
    header = server.requests[0].header("Authorization")
    if auth is None:
        assert header is None
    else:
        scheme, _, value = header.partition(" ")
        assert scheme == "Basic"
        decoded = base64.b64decode(value).decode()
        assert decoded == auth


def test_url_password_not_shown(webpull, scripted):
    server = ok_server(scripted)
    url = "http://bob:hunter2@127.0.0.1:%d/f.txt" % server.port
    run = webpull("-O", "out", url)
    assert run.returncode == 0
    assert "hunter2" not in run.stderr
    assert run.stderr.startswith(
        "Downloading 'http://bob:*******@127.0.0.1:%d/f.txt'\n" % server.port)


def ipv6_server(scripted):
    return scripted(routes({"/f.txt": response(200, body=b"six\n")}), family=socket.AF_INET6)


@pytest.mark.parametrize("flags,ok", [
    (["-6"], True),
    (["-4", "-6"], True),
    (["-6", "-4"], False),
    (["-4"], False),
    ([], True),
])
@pytest.mark.skipif(not ipv6_loopback(), reason="no ::1")
def test_address_family(webpull, scripted, flags, ok):
    server = ipv6_server(scripted)
    run = webpull(*flags, "-O", "out", server.url("/f.txt"))
    if ok:
        assert run.returncode == 0, run.stderr
        assert "Connecting to ::1:%d\n" % server.port in run.stderr
    else:
        assert run.returncode == 4
        assert run.stderr.endswith("Failed to establish connection\n")
        assert server.requests == []


def delayed_answer(conn, request):
    conn.stall(1.5)
    conn.send(response(200, body=b"late\n"))


@pytest.mark.parametrize("value", ["2147484", "2147483647", "4294968", "99999999999"])
def test_timeout_overflow_saturates(webpull, scripted, workdir, value):
    """Seconds whose product with 1000 leaves the int range act as a long wait."""
    server = scripted(delayed_answer)
    run = webpull("-q", "-T", value, "-O", "out", server.url("/f.txt"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"late\n"


@pytest.mark.parametrize("value", ["abc", "0", ""])
def test_timeout_without_digits_keeps_default(webpull, scripted, workdir, value):
    server = scripted(delayed_answer)
    run = webpull("-q", "--timeout=" + value, "-O", "out", server.url("/f.txt"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"late\n"
