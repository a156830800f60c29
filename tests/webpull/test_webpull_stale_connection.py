"""A kept connection is asked before each reuse whether the server has sent
anything or closed it since its answer; such a connection is dropped and the
next URL goes out on a new one."""

import fcntl
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from support import paths
from support.scripted import response
from webpull_e2e import clean_env, webpull_path

BODY = b"f" * (32 << 10)
STRAY = response(200, body=b"stray")


def test_stray_bytes_after_an_answer_drop_the_connection(webpull, scripted, workdir):
    # The first answer fits the client's buffer but not the pipe to
    # standard output: webpull is still writing it to a reader that has not
    # started when the stray answer arrives behind it.
    events = []

    def script(conn, request):
        if request.target == "/first":
            conn.send(response(200, body=BODY))
            time.sleep(0.3)
            conn.send(STRAY)
            events.append("stray")
            conn.stall()
        else:
            events.append(request.target)
            conn.send(response(200, body=b"second"))

    server = scripted(script)
    out = workdir / "out"
    rd, wr = os.pipe()
    fcntl.fcntl(wr, fcntl.F_SETPIPE_SZ, 4096)
    with open(out, "wb") as sink:
        reader = subprocess.Popen(["sh", "-c", "sleep 1.5; exec cat"], stdin=rd, stdout=sink)
    os.close(rd)
    try:
        run = webpull("-q", "-O", "-", server.url("/first"), server.url("/second"), stdout=wr)
    finally:
        os.close(wr)
        reader.wait(30)
    assert run.returncode == 0, run.stderr
    assert events == ["stray", "/second"]
    assert out.read_bytes() == BODY + b"second"
    assert [r.target for r in server.requests] == ["/first", "/second"]
    assert len(server.connections) == 2


SENT_GET = re.compile(r'^\d+ +(?:write|writev|send|sendto|sendmsg)\(\d+, .*"GET /')


def test_silently_closed_connections_get_no_request(scripted, workdir):
    # Every answer allows keep-alive, yet the server closes each connection
    # after it. Corked, the answer and the end of the stream leave in one
    # segment: the client cannot see the one without the other.
    def script(conn, request):
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        conn.send(response(200, body=request.target[1:].encode()))
        conn.sock.shutdown(socket.SHUT_WR)

    if paths.emulator() is not None:
        pytest.skip("strace sees the emulator, not webpull")
    if shutil.which("strace") is None:
        pytest.fail("strace is not installed (scripts/install-deps)", pytrace=False)
    server = scripted(script)
    names = ["u%d" % n for n in range(10)]
    log = workdir / "strace.log"
    env = clean_env()
    # LeakSanitizer cannot run under a tracer.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    done = subprocess.run(["strace", "-f", "-qq", "-s", "16", "-e",
                           "trace=write,writev,send,sendto,sendmsg", "-o", str(log),
                           str(webpull_path()), "-q", *(server.url("/" + n) for n in names)],
                          cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    said = done.stderr.decode("latin-1")
    if not log.exists() or (not log.read_text().strip() and "ptrace" in said.lower()):
        pytest.skip("strace cannot trace here: %s" % said.strip())
    assert done.returncode == 0, said
    assert [(workdir / n).read_bytes() for n in names] == [n.encode() for n in names]
    sent = [line for line in log.read_text().splitlines() if SENT_GET.search(line)]
    assert len(sent) == 10, sent
    assert len(server.connections) == 10
