"""The socket webpull connects with: TCP_NODELAY on every connection, so no
request waits for the server's delayed ACK (the TLS Finished and the request
leave as two small writes). Read from strace, not from a clock."""

import re
import shutil
import subprocess

import pytest

from support import paths
from support.scripted import response, routes
from webpull_e2e import clean_env, webpull_path

NODELAY = re.compile(r"setsockopt\((\d+), SOL_TCP, TCP_NODELAY, \[1\], 4\) = 0")
CONNECT = re.compile(r"connect\((\d+), \{sa_family=AF_INET, sin_port=htons\((\d+)\)")


def traced(workdir, *args):
    """webpull with args under strace: (status, stderr, the lines strace wrote)."""
    if paths.emulator() is not None:
        pytest.skip("strace sees the emulator, not webpull")
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    log = workdir / "strace.log"
    argv = ["strace", "-f", "-qq", "-e", "trace=setsockopt,connect", "-o", str(log),
            str(webpull_path()), *map(str, args)]
    env = clean_env()
    # LeakSanitizer cannot run under a tracer; the sanitizer build checks
    # leaks everywhere else.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    proc = subprocess.run(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    said = proc.stderr.decode("latin-1")
    if not log.exists() or (not log.read_text().strip() and "ptrace" in said.lower()):
        pytest.skip("strace cannot trace here: %s" % said.strip())
    return proc.returncode, said, log.read_text().splitlines()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_connection_to_the_server_has_no_delay(scripted, pki, workdir, scheme):
    server = scripted(routes({"/f": response(200, body=b"x" * 1024)}),
                      tls=pki.valid if scheme == "https" else None)
    status, stderr, lines = traced(workdir, "-q", "-O", "-", "--ca-certificate", pki.ca_cert,
                           server.url("/f", scheme=scheme))
    assert status == 0, stderr
    sockets = [m.group(1) for line in lines for m in [CONNECT.search(line)]
               if m and int(m.group(2)) == server.port]
    assert len(sockets) == 1, lines
    nodelay = [m.group(1) for line in lines for m in [NODELAY.search(line)] if m]
    assert sockets[0] in nodelay, lines
    # Set before the connect: not even the first segment waits.
    set_at = next(i for i, line in enumerate(lines) if NODELAY.search(line))
    connect_at = next(i for i, line in enumerate(lines)
                      if (m := CONNECT.search(line)) and int(m.group(2)) == server.port)
    assert set_at < connect_at
