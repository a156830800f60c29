"""Servers die with the test run, even when the run is killed outright."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

SUPPORT = Path(__file__).resolve().parent.parent

CHILD = """
import sys
sys.path.insert(0, %r)
from support.nginx import Nginx
from support.tinyproxy import Tinyproxy
n = Nginx(sys.argv[1] + "/n", sys.argv[1]).start()
t = Tinyproxy(sys.argv[1] + "/t").start()
print(n.proc.pid, t.proc.pid, flush=True)
sys.stdin.read()
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose but its parent's bookkeeping.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_killed_run_leaves_no_server(workdir):
    child = subprocess.Popen([sys.executable, "-c", CHILD % str(SUPPORT), str(workdir)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pids = [int(p) for p in child.stdout.readline().split()]
    assert len(pids) == 2 and all(alive(p) for p in pids)
    child.send_signal(signal.SIGKILL)
    child.wait()
    deadline = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [p for p in pids if alive(p)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert not left
