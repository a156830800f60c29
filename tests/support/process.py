"""Starting, watching and stopping the real servers the tests run against."""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import time

# Every server process still running; the exit hook kills what a test forgot.
_live = set()


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """An ephemeral port that was free a moment ago (the caller retries on a clash)."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def spawn(argv, log_path, cwd=None):
    """Start argv with stdout and stderr appended to log_path; tracked until stop().

    The server gets SIGKILL when the thread that started it ends, so a test run
    that is itself killed leaves nothing behind: start servers from the test's
    own thread.
    """
    setpriv = shutil.which("setpriv")
    if setpriv:
        argv = [setpriv, "--pdeathsig", "KILL", "--", *map(str, argv)]
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, cwd=cwd, start_new_session=True)
    _live.add(proc)
    return proc


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def _listener_inodes(port):
    """Socket inodes listening on 127.0.0.1:port (state 0A is LISTEN)."""
    local = "0100007F:%04X" % port
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":
                inodes.add("socket:[%s]" % fields[9])
    return inodes


def owns_listener(pid, port):
    """True when process pid holds the socket listening on 127.0.0.1:port."""
    inodes = _listener_inodes(port)
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) in inodes:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def wait_ready(proc, ports, timeout=10.0):
    """True once proc listens on every port and each accepts a connection;
    False when proc exits or the time runs out. Asking whose socket it is keeps
    a stranger that took the port in the meantime from passing for the server."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if all(owns_listener(proc.pid, p) and can_connect(p) for p in ports):
            return True
        time.sleep(0.02)
    return False


def stop(proc, grace=5.0):
    """SIGTERM, then SIGKILL after grace seconds; reaps the process."""
    if proc is None:
        return
    if proc.poll() is None:
        _signal(proc, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            _signal(proc, signal.SIGKILL)
            proc.wait()
    _live.discard(proc)


def _signal(proc, sig):
    # The server leads its own session: signal the group so its workers go too.
    try:
        os.killpg(proc.pid, sig)
    except (ProcessLookupError, PermissionError):
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@atexit.register
def _kill_leftovers():
    for proc in list(_live):
        stop(proc, grace=1.0)
