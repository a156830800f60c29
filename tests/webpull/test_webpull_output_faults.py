"""Output that cannot take the body: a full device, a closed pipe."""

import os
import subprocess

import pytest

from support import paths
from support.scripted import response, routes
from webpull_e2e import webpull_path

BIG = os.urandom(1 << 20)


def serve(scripted):
    return scripted(routes({"/a": response(200, body=BIG), "/b": response(200, body=b"b\n")}))


def test_full_device(webpull, scripted):
    server = serve(scripted)
    run = webpull("-O", "/dev/full", server.url("/a"))
    assert run.returncode == 3
    assert run.stderr.endswith("\nCannot write output file: No space left on device\n")
    assert "Download completed" not in run.stderr
    quiet = webpull("-q", "-O", "/dev/full", server.url("/a"))
    assert (quiet.returncode, quiet.stderr) == (3, "")


def test_full_device_then_next_url(webpull, scripted):
    server = serve(scripted)
    run = webpull("-q", "-O", "/dev/full", server.url("/a"), server.url("/b"))
    # The failed request ends; the next URL starts and its own result counts.
    assert [r.target for r in server.requests] == ["/a", "/b"]
    assert run.returncode == 3  # /dev/full refuses the second body too


def test_closed_standard_output(webpull, scripted):
    server = serve(scripted)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = webpull("-O", "-", server.url("/a"), stdout=write_end)
    finally:
        os.close(write_end)
    assert run.returncode == 3
    assert run.stderr.endswith("\nCannot write output file: Broken pipe\n")


def test_reader_that_goes_away(webpull, scripted, workdir):
    """A pipe closed part-way: the run ends with 3 instead of waiting for ever."""
    server = serve(scripted)
    proc = subprocess.Popen(["head", "-c", "1000"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL)
    try:
        run = webpull("-q", "-O", "-", server.url("/a"), stdout=proc.stdin)
    finally:
        proc.stdin.close()
        proc.wait()
    assert run.returncode == 3


def test_file_size_limit(webpull, scripted, workdir):
    """Writes cut short by the size limit: what fits is stored, then the run ends with 3."""
    import resource
    import signal

    server = serve(scripted)

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    run = webpull("-O", "out", server.url("/a"), preexec_fn=limit)
    assert run.returncode == 3
    assert run.stderr.endswith("\nCannot write output file: File too large\n")
    assert (workdir / "out").read_bytes() == BIG[:1000]


def closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


@pytest.mark.parametrize("closed,args,code,stored", [
    # The output file must not inherit the number of a closed stderr.
    ((0, 1, 2), ["-O", "out"], 0, b"b\n"),
    ((0, 2), [], 0, b"b\n"),
    # A closed stdout stays closed: the body goes nowhere else.
    ((0, 1), ["-O", "-"], 3, None),
    ((1,), ["-O", "-"], 3, None),
])
def test_closed_standard_descriptors(webpull, scripted, workdir, closed, args, code, stored):
    server = serve(scripted)
    run = webpull(*args, server.url("/b"), preexec_fn=closing(*closed))
    assert run.returncode == code
    if stored is not None:
        name = args[1] if args else "b"
        assert (workdir / name).read_bytes() == stored


def test_non_blocking_standard_output(scripted, workdir):
    """A pipe shared in non-blocking mode: a full pipe is waited for, never a lost chunk."""
    import fcntl
    import time

    server = serve(scripted)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
    argv, program = paths.command(webpull_path(), "-q", "-O", "-", server.url("/a"))
    proc = subprocess.Popen(argv, executable=program, cwd=workdir, stdin=subprocess.DEVNULL, stdout=write_end,
                            stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        time.sleep(0.3)  # let the pipe fill before anything is read
        with os.fdopen(read_end, "rb") as reader:
            data = reader.read()
        stderr = proc.stderr.read()
    finally:
        proc.wait()
        proc.stderr.close()
    assert (proc.returncode, stderr) == (0, b"")
    assert data == BIG
