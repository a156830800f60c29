"""The body moves through one 256-byte buffer: one write() to the output per
chunk taken from the client, none larger, as strace sees the calls."""

import math
import re
import shutil
import subprocess
import time

import pytest

from webpull_e2e import clean_env, webpull_path
from support.scripted import response

pytestmark = pytest.mark.native_only(
    "strace under qemu-user traces the emulator's calls, not the program's")

BODY = bytes(range(256)) * 260  # 66560 bytes: past 65536, and no multiple of one read

CALL = re.compile(r"^(\w+)\(([^,)]*)(.*)\) += (-?\d+)")


def traced(workdir, *args):
    """The system calls of a webpull run, as (name, fd or -1, arguments, result)."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    log = workdir / "trace"
    argv = ["strace", "-qq", "-s", "0", "-o", str(log),
            "-e", "trace=socket,openat,read,recvfrom,recvmsg,write", str(webpull_path()), *args]
    done = subprocess.run(argv, cwd=workdir, env=clean_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    said = done.stderr.decode(errors="replace")
    if "ptrace" in said.lower() or not log.exists() or not log.read_text().strip():
        pytest.skip("strace cannot trace here: %s" % said.strip())
    assert done.returncode == 0, done.stderr
    calls = []
    for line in log.read_text().splitlines():
        m = CALL.match(line)
        if m:
            first = m.group(2)
            fd = int(first) if first.isdigit() else -1
            calls.append((m.group(1), fd, first + m.group(3), int(m.group(4))))
    return calls


def result_of(calls, name, needle):
    return next(r for n, _, rest, r in calls if n == name and needle in rest)


def body_spans(reads, head, size):
    """The body bytes each socket read delivered, after the head's bytes."""
    spans, at = [], 0
    for n in reads:
        start, end = max(at, head), min(at + n, head + size)
        if end > start:
            spans.append(end - start)
        at += n
    return spans


@pytest.mark.parametrize("split", [None, 100, 1000], ids=["whole", "split-100", "split-1000"])
def test_one_write_of_at_most_256_bytes_per_chunk(webpull, scripted, workdir, split):
    raw = response(200, body=BODY)
    head = len(raw) - len(BODY)

    def script(conn, request):
        if split is None:
            conn.send(raw)
            return
        # Two deliveries: the client takes each as it comes, and the chunks
        # of the first end short of 256 bytes.
        conn.send(raw[:head + split])
        time.sleep(0.3)
        conn.send(raw[head + split:])

    server = scripted(script)
    calls = traced(workdir, "-q", "-O", "out", server.url("/f"))
    assert (workdir / "out").read_bytes() == BODY
    sock = result_of(calls, "socket", "SOCK_STREAM")
    out = result_of(calls, "openat", '"out"')
    writes = [r for n, fd, _, r in calls if n == "write" and fd == out]
    reads = [r for n, fd, _, r in calls if n in ("read", "recvfrom", "recvmsg") and fd == sock
             and r > 0]
    assert max(writes) == 256 and all(0 < w <= 256 for w in writes)
    assert sum(writes) == len(BODY)
    # Each delivery of n body bytes is taken in chunks of 256, the last of
    # them shorter: one write each.
    spans = body_spans(reads, head, len(BODY))
    assert sum(spans) == len(BODY)
    assert len(writes) == sum(math.ceil(n / 256) for n in spans)
    if split is not None:
        assert len(spans) >= 2
