"""Signing through another program: a small script calling openssl, as a
hardware security module's tool would be called. What it gets (the public
key's name, the digest on standard input), and every way it can fail: each
failure writes nothing and leaves the files already there as they were."""

import os
import signal
import subprocess
import time

import pytest

from support import imagetool
from flashsign_support import folder_state, make, pieces
from support import paths

# openssl signs the digest it reads with the key named in $SIGNER_KEY; the
# arguments it was given and the digest are kept for the test to read.
SIGNER = """#!/bin/sh
printf '%s\\n' "$#" "$@" > "$SIGNER_LOG"
exec openssl pkeyutl -sign -inkey "$SIGNER_KEY" -pkeyopt digest:sha256
"""
FAILS = """#!/bin/sh
cat > /dev/null
echo "token not present" >&2
exit 3
"""
# The sleep is the signer's child: it must go with the signer's group.
SLOW = """#!/bin/sh
sleep 600 &
echo $! > "$SIGNER_LOG"
wait
"""
# Its child keeps the signer's standard output open long after it exited
# (its standard error, flashsign's, is the test's to read to its end).
FORKED = """#!/bin/sh
sleep 600 2>/dev/null &
echo $! > "$SIGNER_LOG"
exec openssl pkeyutl -sign -inkey "$SIGNER_KEY" -pkeyopt digest:sha256
"""
SILENT = """#!/bin/sh
cat > /dev/null
"""
OTHER_DIGEST = """#!/bin/sh
cat > /dev/null
head -c 32 /dev/zero | openssl pkeyutl -sign -inkey "$SIGNER_KEY" -pkeyopt digest:sha256
"""
TOO_LONG = """#!/bin/sh
head -c 4097 /dev/zero
"""


@pytest.fixture
def work(tmp_path, keys):
    """A folder with a payload, an earlier image of it in out.* and the
    scripts; returns a small record."""
    class Work:
        pass
    w = Work()
    w.dir = tmp_path
    w.payload = tmp_path / "payload"
    w.payload.write_bytes(imagetool.random_bytes(100000, seed=5))
    w.out = tmp_path / "out"
    for suffix in ("hdr", "part", "sig"):
        (tmp_path / f"out.{suffix}").write_bytes(b"earlier " + suffix.encode())
    w.log = tmp_path / "signer.log"
    w.env = dict(os.environ, SIGNER_KEY=str(keys[0].private), SIGNER_LOG=str(w.log))

    def script(name, text):
        path = tmp_path / name
        path.write_text(text)
        path.chmod(0o755)
        return path
    w.script = script
    return w


def make_with(w, signer, public, *options):
    return make(w.payload, w.out, None, "TM05",
                ["--signer", signer, "--public-key", public, *options], env=w.env)


def test_signer_signs_what_the_key_file_signs(work, keys):
    signer = work.script("sign.sh", SIGNER)
    result = make_with(work, signer, keys[0].public)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    # Its one argument is the public key file's name.
    assert work.log.read_text() == f"1\n{keys[0].public}\n"
    by_signer = {k: v for k, v in folder_state(work.dir).items() if k.startswith("out.")}
    assert make(work.payload, work.dir / "bykey", keys[0], "TM05").status == 0
    by_key = pieces(work.dir / "bykey")
    assert by_signer == {"out.hdr": by_key.header.read_bytes(),
                         "out.part": by_key.partition.read_bytes(),
                         "out.sig": by_key.sign.read_bytes()}


def test_the_signer_is_done_when_it_exits(work, keys):
    signer = work.script("forked", FORKED)
    try:
        result = make_with(work, signer, keys[0].public, "--signer-timeout", "30")
    finally:
        os.kill(int(work.log.read_text()), signal.SIGKILL)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert make(work.payload, work.dir / "bykey", keys[0], "TM05").status == 0
    for suffix in ("hdr", "part", "sig"):
        assert (work.dir / f"out.{suffix}").read_bytes() == (
            work.dir / f"bykey.{suffix}").read_bytes()


def outputs(work):
    """The folder's files but the signer's log: the earlier out.* files, the
    payload and the scripts, and whatever a run left beside them."""
    return {k: v for k, v in folder_state(work.dir).items() if k != work.log.name}


@pytest.mark.parametrize("name,text,key_index,line", [
    ("fails", FAILS, 0, "token not present\nflashsign: signer {signer} failed with exit status 3\n"),
    ("silent", SILENT, 0, "flashsign: signer {signer} wrote no signature\n"),
    ("wrong key", SIGNER, 1, "flashsign: the signature does not verify with {public}\n"),
    ("wrong digest", OTHER_DIGEST, 0, "flashsign: the signature does not verify with {public}\n"),
    ("too long", TOO_LONG, 0, "flashsign: signer {signer} wrote a signature over 4096 bytes\n"),
])
def test_failing_signer_writes_nothing(name, text, key_index, line, work, keys):
    signer = work.script("signer", text)
    work.env["SIGNER_KEY"] = str(keys[key_index].private)
    before = outputs(work)
    result = make_with(work, signer, keys[0].public)
    assert (result.status, result.stdout, result.stderr) == (
        2, "", line.format(signer=signer, public=keys[0].public))
    assert outputs(work) == before


@pytest.mark.native_only("qemu-user runs posix_spawn's child as a plain fork, so a failed exec "
                         "is seen as the child's exit status 127, not as spawn's error")
def test_signer_that_cannot_run(work, keys):
    not_executable = work.dir / "plain"
    not_executable.write_text(SIGNER)
    before = outputs(work)
    for signer, reason in [(work.dir / "missing", "No such file or directory"),
                           (not_executable, "Permission denied")]:
        result = make_with(work, signer, keys[0].public)
        assert (result.status, result.stderr) == (
            2, f"flashsign: cannot run signer {signer}: {reason}\n")
    assert outputs(work) == before


def process_gone(pid, within=10.0):
    """True when pid no longer runs (a zombie left to init counts as gone) or
    stops running within a few seconds: a process killed with SIGKILL is gone
    only once the kernel has finished its exit, which may come just after the
    program that killed it has itself ended."""
    deadline = time.monotonic() + within
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def test_signer_past_its_time_limit_is_killed(work, keys):
    signer = work.script("slow", SLOW)
    before = outputs(work)
    start = time.monotonic()
    result = make_with(work, signer, keys[0].public, "--signer-timeout", "1")
    assert time.monotonic() - start < 30
    assert (result.status, result.stderr) == (
        2, f"flashsign: signer {signer} ran past its time limit of 1 s\n")
    # The signer's whole process group went with it.
    pid = int(work.log.read_text())
    assert process_gone(pid)
    assert outputs(work) == before


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_interrupted_run_leaves_nothing(sig, work, keys):
    signer = work.script("slow", SLOW)
    before = outputs(work)
    argv, program = paths.command(paths.binary("flashsign"), "make", "--signer", signer,
                                  "--public-key", keys[0].public, "--model", "TM05", "--out",
                                  work.out, work.payload, argv0="flashsign")
    child = subprocess.Popen(argv, executable=program, env=work.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not (work.log.exists() and work.log.read_text().strip()):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.02)
        # The signer runs: the temporaries exist beside the outputs.
        assert len(outputs(work)) == len(before) + 3
        child.send_signal(sig)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out, err) == (-sig, b"", b"")
    pid = int(work.log.read_text())
    assert process_gone(pid)
    assert outputs(work) == before
