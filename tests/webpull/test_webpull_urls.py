"""URLs as the web writes them, on the command line and in Location; URLs
refused for their form, and what the Downloading line shows of them."""

import os
import shutil
import subprocess

import pytest

from support import paths
from support.scripted import response
from webpull_e2e import clean_env, webpull_path

OK = response(200, body=b"ok\n")


def answering_ok(scripted):
    return scripted(lambda conn, request: conn.send(OK))


def url_of(server, path):
    """server's URL for a path of bytes or text, as the command line hands it over."""
    path = path if isinstance(path, bytes) else path.encode()
    return os.fsdecode(server.url("").encode() + path)


# A path as typed or sent by a server, and the target of the request it gives.
WEB_FORMS = [
    ("/q?a[]=1", "/q?a%5B%5D=1"),
    ("/a%zz", "/a%25zz"),
    ("/a#f#g", "/a"),
    ("/a b?c d", "/a%20b?c%20d"),
    ("/p{1}|^\"<>\\`", "/p%7B1%7D%7C%5E%22%3C%3E%5C%60"),
    ("/?q=%&r=%4", "/?q=%25&r=%254"),
    (b"/caf\xc3\xa9?\xff", "/caf%C3%A9?%FF"),
    ("/[x]#[y]", "/%5Bx%5D"),
]
WEB_IDS = ["brackets", "stray-percent", "two-hashes", "spaces", "unsafe", "query-percent",
           "high-bytes", "fragment-brackets"]


@pytest.mark.parametrize("path,target", WEB_FORMS, ids=WEB_IDS)
def test_command_line_url_as_the_web_writes_it(webpull, scripted, path, target):
    server = answering_ok(scripted)
    run = webpull("-q", "-O", "-", url_of(server, path))
    assert run.returncode == 0, run.stderr
    assert [r.target for r in server.requests] == [target]
    assert run.stdout == b"ok\n"


def test_later_urls_as_the_web_writes_them(webpull, scripted):
    server = answering_ok(scripted)
    urls = [url_of(server, path) for path, _ in WEB_FORMS]
    run = webpull("-q", "-O", "-", server.url("/first"), *urls)
    assert run.returncode == 0, run.stderr
    assert [r.target for r in server.requests] == ["/first"] + [t for _, t in WEB_FORMS]
    assert run.stdout == b"ok\n" * (1 + len(WEB_FORMS))


def redirecting(scripted, location):
    """Answers /start with a 302 to location ("{port}" in it: the server's port)."""
    def script(conn, request):
        if request.target == "/start":
            if isinstance(location, str):
                value = location.replace("{port}", str(conn.server.port))
            else:
                value = location
            conn.send(response(302, [("Location", value)]))
        else:
            conn.send(OK)
    return scripted(script)


@pytest.mark.parametrize("location,target", WEB_FORMS + [("  /padded\t ", "/padded")],
                         ids=WEB_IDS + ["padded"])
def test_location_as_the_web_writes_it(webpull, scripted, location, target):
    server = redirecting(scripted, location)
    run = webpull("-O", "-", server.url("/start"))
    assert run.returncode == 0, run.stderr
    assert [r.target for r in server.requests] == ["/start", target]
    assert "Redirected to %s on 127.0.0.1\n" % target in run.stderr


def test_location_host_percent_encoded(webpull, scripted):
    server = redirecting(scripted, "http://%31%32%37.0.0.%31:{port}/x")
    run = webpull("-O", "-", server.url("/start"))
    assert run.returncode == 0, run.stderr
    assert [r.target for r in server.requests] == ["/start", "/x"]
    assert server.requests[1].header("Host") == "127.0.0.1:%d" % server.port
    assert "Redirected to /x on 127.0.0.1\n" in run.stderr


@pytest.mark.parametrize("location", ["https:/example.com/x", "http:/x", "http://evil%2Fx/",
                                      "http://a%40127.0.0.1:{port}/", "http://h%00/"],
                         ids=["https-no-authority", "http-no-authority", "encoded-slash",
                              "encoded-at", "encoded-nul"])
def test_location_refused(webpull, scripted, location):
    server = redirecting(scripted, location)
    run = webpull("-O", "-", server.url("/start"))
    assert run.returncode == 8, run.stderr
    assert [r.target for r in server.requests] == ["/start"]
    assert run.stderr.endswith("Failed to redirect to /start on 127.0.0.1\n")


# --- names a hosts file gives: a private mount namespace ----------------------

def namespaces_available():
    return os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip")


needs_namespaces = pytest.mark.skipif(not namespaces_available(),
                                      reason="needs root, unshare and ip")

# Runs "$@" with the hosts file $1 and, in its own network namespace when $2
# is "net", a listener on 127.0.0.1:80 that appends what each connection
# sends to the file $3 ("(connected)" for nothing) and answers "ok".
IN_NAMESPACE = r'''
hosts=$1 net=$2 log=$3
shift 3
mount --bind "$hosts" /etc/hosts || exit 99
[ "$net" = net ] || exec "$@"
ip link set lo up || exit 99
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 80))
s.listen(8)
open(sys.argv[1] + ".ready", "w").close()
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    with open(sys.argv[1], "ab") as f:
        f.write(data or b"(connected)")
    try:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    except OSError:
        pass
    c.close()
' "$log" &
listener=$!
tries=0
while [ ! -e "$log.ready" ] && [ $tries -lt 500 ]; do sleep 0.01; tries=$((tries + 1)); done
"$@"
status=$?
kill $listener
exit $status
'''


def run_with_hosts(workdir, hosts, *args, net=False):
    """webpull with hosts as /etc/hosts; with net, alone on a private loopback
    whose port 80 records what reaches it. Returns (Run-like, what port 80 got)."""
    hosts_file = workdir / "hosts"
    hosts_file.write_text(hosts)
    log = workdir / "port80.log"
    argv, program = paths.command(webpull_path(), *args)
    proc = subprocess.run(
        ["unshare", "-m"] + (["-n"] if net else []) +
        ["sh", "-c", IN_NAMESPACE, "sh", str(hosts_file), "net" if net else "-", str(log),
         program, *argv[1:]],
        cwd=workdir, env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode != 99, proc.stderr
    received = log.read_bytes() if log.exists() else b""
    return proc, received


@needs_namespaces
def test_location_host_decoded_before_it_is_resolved(scripted, workdir):
    server = redirecting(scripted, "http://%67ood:{port}/x")
    proc, _ = run_with_hosts(workdir, "127.0.0.1 good\n", "-O", "-", server.url("/start"))
    assert proc.returncode == 0, proc.stderr
    assert [r.target for r in server.requests] == ["/start", "/x"]
    assert server.requests[1].header("Host") == "good:%d" % server.port
    assert b"Redirected to /x on good\n" in proc.stderr


# A scheme without an authority names no host; read as a host named after the
# scheme, these would reach port 80 of the hosts file's 127.0.0.1.
NO_AUTHORITY = ["https:/example.com/x", "http:/x", "https:/user:pw@example.com/x", "HTTP:/x"]


@needs_namespaces
@pytest.mark.parametrize("url", NO_AUTHORITY)
def test_scheme_without_authority_refused(workdir, url):
    hosts = "127.0.0.1 http https example.com\n"
    proc, received = run_with_hosts(workdir, hosts, url, net=True)
    assert received == b""
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.endswith(b"Failed to allocate uclient context\n")
    assert b"pw" not in proc.stderr


@needs_namespaces
@pytest.mark.parametrize("url", NO_AUTHORITY)
def test_scheme_without_authority_refused_as_a_later_url(workdir, url):
    hosts = "127.0.0.1 http https example.com\n"
    first = "http://127.0.0.1/first"
    proc, received = run_with_hosts(workdir, hosts, "-q", "-O", "-", first, url, net=True)
    assert received.startswith(b"GET /first HTTP/1.1\r\n")
    assert received.count(b"HTTP/1.1\r\n") == 1, received
    assert proc.returncode == 1, proc.stderr


# --- the Downloading line of a refused URL -------------------------------------

@pytest.mark.parametrize("url,shown", [
    ("http://u:sec#ret@127.0.0.1:{port}/x", "http://u:*******@127.0.0.1:{port}/x"),
    ("http://u:se/cr?et@127.0.0.1:{port}/x", "http://u:********@127.0.0.1:{port}/x"),
    ("https:/u:secret@127.0.0.1:{port}/x", "https:*********@127.0.0.1:{port}/x"),
], ids=["hash", "slash-and-question", "no-authority"])
def test_refused_url_shows_no_secret(webpull, scripted, url, shown):
    server = answering_ok(scripted)
    run = webpull(url.format(port=server.port))
    assert run.returncode == 1, run.stderr
    assert run.stderr == ("Downloading '%s'\nFailed to allocate uclient context\n"
                          % shown.format(port=server.port))
    assert server.requests == []


@pytest.mark.parametrize("url,shown", [
    ("u:s3cret@127.0.0.1:{port}/x?next=http://z/", "u:******@127.0.0.1:{port}/x?next=http://z/"),
    ("http://127.0.0.1:{port}/x#a:b@c", "http://127.0.0.1:{port}/x#a:b@c"),
    ("http://127.0.0.1:{port}/a:b@c", "http://127.0.0.1:{port}/a:b@c"),
], ids=["no-scheme-url-in-query", "fragment", "path"])
def test_valid_url_shows_its_password_masked_and_nothing_else(webpull, scripted, url, shown):
    server = answering_ok(scripted)
    run = webpull("-O", "-", url.format(port=server.port))
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith("Downloading '%s'\n" % shown.format(port=server.port))
    assert "s3cret" not in run.stderr
