"""All or nothing when the three files are renamed into place: on a file
system whose rename takes no flags (a FUSE passthrough, flagless_fs.py),
under a signal while the renames run, with two runs on one prefix, and past
the file-size limit."""

import ctypes
import errno
import fcntl
import os
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

from flashsign_support import expected_image, folder_state, make, verify
from support import imagetool, paths

FLAGLESS_FS = Path(__file__).resolve().parent / "flagless_fs.py"
RENAME_NOREPLACE = 1


def fuse_missing():
    """Why the FUSE passthrough cannot run here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is absent"
    if os.geteuid() != 0:
        return "mounting a FUSE file system needs root"
    done = subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], capture_output=True)
    if done.returncode != 0:
        return "python3-fusepy is not installed"
    return None


needs_fuse = pytest.mark.skipif(fuse_missing() is not None, reason=str(fuse_missing()))


def renameat2(old, new, flags):
    """renameat2(2) itself, as flashsign calls it; returns errno, 0 on success."""
    libc = ctypes.CDLL(None, use_errno=True)
    result = libc.renameat2(-100, os.fsencode(old), -100, os.fsencode(new), flags)
    return ctypes.get_errno() if result != 0 else 0


class Mount:
    def __init__(self, tmp_path, env):
        self.backing = tmp_path / "backing"
        self.point = tmp_path / "mnt"
        self.log = tmp_path / "fs.log"
        self.backing.mkdir()
        self.point.mkdir()
        self.log.write_text("")
        env = dict(os.environ, FLAGLESS_LOG=str(self.log), **env)
        self.proc = subprocess.Popen(["/usr/bin/python3", FLAGLESS_FS, self.backing, self.point],
                                     env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not os.path.ismount(self.point):
            assert self.proc.poll() is None, self.proc.stderr.read()
            assert time.monotonic() < deadline, "the passthrough did not mount"
            time.sleep(0.05)

    def renames(self):
        return self.log.read_text().splitlines()

    def unmount(self):
        subprocess.run(["umount", "-l", self.point], capture_output=True)
        try:
            self.proc.wait(timeout=30)
        finally:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def flagless(tmp_path):
    """Mounts the passthrough (FLAGLESS_* settings as keyword arguments)."""
    mounts = []

    def mount(**env):
        m = Mount(tmp_path, {"FLAGLESS_" + k.upper(): str(v) for k, v in env.items()})
        mounts.append(m)
        return m
    yield mount
    for m in mounts:
        m.unmount()


STATES = {
    "none": (),
    "some": ("hdr", "sig"),
    "all": ("hdr", "part", "sig"),
}


def earlier_set(folder, state):
    for suffix in STATES[state]:
        (folder / f"out.{suffix}").write_bytes(b"earlier " + suffix.encode())
    return folder_state(folder)


def new_set(payload, key):
    header, part, sign = expected_image(payload, 0, 70, 144, key)
    return {"out.hdr": header, "out.part": part, "out.sig": sign}


def payload_file(tmp_path, seed=4, length=150000):
    data = imagetool.random_bytes(length, seed=seed)
    path = tmp_path / f"payload{seed}"
    path.write_bytes(data)
    return path, data


def start_make(payload, prefix, key):
    argv, program = paths.command(paths.binary("flashsign"), "make", "--key", key.private,
                                  "--model", "TM05", "--out", prefix, payload,
                                  argv0="flashsign")
    return subprocess.Popen(argv, executable=program, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_for(condition, what, within=60):
    deadline = time.monotonic() + within
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


@needs_fuse
@pytest.mark.parametrize("state", list(STATES))
def test_without_rename_flags_all_three_are_published(state, flagless, tmp_path, keys):
    m = flagless()
    (m.point / "probe").write_bytes(b"")
    assert renameat2(m.point / "probe", m.point / "probed", RENAME_NOREPLACE) == errno.EINVAL
    (m.point / "probe").unlink()
    earlier_set(m.backing, state)
    payload, data = payload_file(tmp_path)
    result = make(payload, m.point / "out", keys[0])
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert folder_state(m.backing) == new_set(data, keys[0])


@needs_fuse
@pytest.mark.parametrize("state", list(STATES))
@pytest.mark.parametrize("failing", ["out.hdr", "out.sig"])
def test_without_rename_flags_a_failed_rename_puts_the_earlier_set_back(state, failing, flagless,
                                                                       tmp_path, keys):
    m = flagless(fail=failing)
    before = earlier_set(m.backing, state)
    payload, _ = payload_file(tmp_path)
    result = make(payload, m.point / "out", keys[0])
    assert (result.status, result.stdout, result.stderr) == (
        2, "", f"flashsign: cannot rename into {m.point}/{failing}: Input/output error\n")
    assert folder_state(m.backing) == before


@needs_fuse
@pytest.mark.parametrize("failing,status", [(None, 0), ("out.sig", -signal.SIGTERM)])
def test_a_signal_during_the_renames_waits_for_their_end(failing, status, flagless, tmp_path,
                                                        keys):
    # Each rename takes half a second; the signal lands during the first.
    m = flagless(delay=0.5, **({"fail": failing} if failing else {}))
    before = earlier_set(m.backing, "all")
    payload, data = payload_file(tmp_path)
    child = start_make(payload, m.point / "out", keys[0])
    try:
        wait_for(lambda: m.renames() or child.poll() is not None, "no rename began")
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    if status == 0:
        assert (child.returncode, out, err) == (0, b"", b"")
        assert folder_state(m.backing) == new_set(data, keys[0])
    else:
        # The rename failed: the earlier set is back, then the signal ends it.
        assert (child.returncode, out) == (status, b"")
        assert folder_state(m.backing) == before


@needs_fuse
def test_two_makes_on_one_prefix_publish_one_set_whole(flagless, tmp_path, keys, key_dir):
    # The first run is stopped after its first rename; the second runs
    # meanwhile. It must wait for the first to finish publishing.
    m = flagless(delay=0.2)
    earlier_set(m.backing, "all")
    first, first_data = payload_file(tmp_path, seed=1)
    second, second_data = payload_file(tmp_path, seed=2, length=90000)
    a = start_make(first, m.point / "out", keys[0])
    b = None
    try:
        wait_for(lambda: m.renames() or a.poll() is not None, "the first run renamed nothing")
        a.send_signal(signal.SIGSTOP)
        b = start_make(second, m.point / "out", keys[0])
        try:
            b.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
        a.send_signal(signal.SIGCONT)
        results = [(p.wait(timeout=60), p.stderr.read()) for p in (a, b)]
    finally:
        for p in (a, b):
            if p:
                p.kill()
                p.wait()
    assert results == [(0, b""), (0, b"")]
    published = folder_state(m.backing)
    assert published in (new_set(first_data, keys[0]), new_set(second_data, keys[0]))
    assert verify(key_dir, imagetool.Pieces(m.backing / "out.hdr", m.backing / "out.part",
                                            m.backing / "out.sig")).status == 0


def test_a_run_waits_for_the_lock_and_a_signal_meanwhile_leaves_the_earlier_set(tmp_path,
                                                                               keys):
    img = tmp_path / "img"
    img.mkdir()
    earlier_set(img, "all")
    payload, data = payload_file(tmp_path)
    lock = img / ".out.lk"
    lock.write_bytes(b"")
    ready = [144, len(new_set(data, keys[0])["out.sig"]), len(data)]
    for sig in (signal.SIGTERM, None):
        before = folder_state(img)
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            child = start_make(payload, img / "out", keys[0])
            try:
                # Written, signed and closed, the run waits for the lock.
                wait_for(lambda: child.poll() is not None or sorted(
                    len(v) for k, v in folder_state(img).items() if k not in before) == ready,
                    "the run did not come to the lock")
                time.sleep(0.5)
                assert child.poll() is None
                if sig:
                    child.send_signal(sig)
                else:
                    fcntl.flock(held, fcntl.LOCK_UN)
                out, err = child.communicate(timeout=60)
            finally:
                child.kill()
                child.wait()
        if sig:
            assert (child.returncode, out, err) == (-sig, b"", b"")
            assert folder_state(img) == before
        else:
            # Published, and the lock removed by the run that held it last.
            assert (child.returncode, out, err) == (0, b"", b"")
            assert folder_state(img) == new_set(data, keys[0])


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))


def test_past_the_file_size_limit_is_a_failed_write(tmp_path, keys):
    before = earlier_set(tmp_path, "all")
    payload, _ = payload_file(tmp_path)
    before[payload.name] = payload.read_bytes()
    argv, program = paths.command(paths.binary("flashsign"), "make", "--key", keys[0].private,
                                  "--model", "TM05", "--out", tmp_path / "out", payload,
                                  argv0="flashsign")
    done = subprocess.run(argv, executable=program, capture_output=True, timeout=120,
                          stdin=subprocess.DEVNULL, preexec_fn=limit_file_size)
    assert (done.returncode, done.stdout, done.stderr) == (
        2, b"", f"flashsign: {tmp_path}/out.part: File too large\n".encode())
    assert folder_state(tmp_path) == before
