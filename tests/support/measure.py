"""Measuring whole commands with public tools, for the scripts in bench/."""

import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Usage:
    wall: float  # seconds
    user: float
    sys: float
    max_rss_kib: int

    @property
    def cpu(self):
        return self.user + self.sys


def timed(argv, **kw):
    """Run argv under /usr/bin/time; raises when the command fails."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out:
        done = subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%e %U %S %M", *argv],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, **kw)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], done.returncode,
                                                       done.stderr.decode(errors="replace")))
        wall, user, sys_, rss = out.read().split()[-4:]
    return Usage(float(wall), float(user), float(sys_), int(rss))


# Earlier names of the counts below, refused so that a figure is never taken
# with a default its caller did not mean.
_RENAMED = {"RUNS": "ROUNDS or BEST_OF", "STARTUP_RUNS": "ROUNDS"}


def count(name, default):
    """The positive whole number in the environment variable name, or default."""
    for old, new in _RENAMED.items():
        if old in os.environ:
            raise RuntimeError("%s is now %s (see bench/README.md)" % (old, new))
    value = os.environ.get(name, str(default))
    if not value.isdigit() or int(value) < 1:
        raise RuntimeError("%s must be a whole number from 1, not %r" % (name, value))
    return int(value)


def best(argv, runs, key=lambda u: u.cpu, **kw):
    """The run of argv with the smallest key among runs (least disturbed by the machine)."""
    return min((timed(argv, **kw) for _ in range(runs)), key=key)


def tool_missing(*names):
    """The first of names not found on PATH, or None."""
    for name in names:
        if not any(os.access(os.path.join(d, name), os.X_OK)
                   for d in os.environ.get("PATH", "").split(os.pathsep)):
            return name
    return None


def quiet_env():
    """The environment without proxy settings, so every tool talks to loopback directly."""
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def served(nginx, path):
    """(status, body bytes) of the last request for path in nginx's access log, or None."""
    for line in reversed(nginx.access_log_text().splitlines()):
        parts = line.split('"')
        if len(parts) > 2 and parts[1].split(" ")[1:2] == [path]:
            status, size = parts[2].split()[:2]
            return int(status), int(size)
    return None


def check_served(nginx, path, size, who):
    """Raises unless nginx's last answer for path was 200 with all size bytes."""
    if served(nginx, path) != (200, size):
        raise RuntimeError("%s: nginx did not serve all of %s: %s" %
                           (who, path, served(nginx, path)))


def tmpfs_dir(prefix):
    """A new folder on the tmpfs at /dev/shm, or None where there is none to write."""
    for line in Path("/proc/mounts").read_text().splitlines():
        _, point, kind = line.split()[:3]
        if kind == "tmpfs" and point == "/dev/shm" and os.access(point, os.W_OK):
            return tempfile.mkdtemp(prefix=prefix, dir=point)
    return None


def verdict(ok):
    return "ok" if ok else "MISSED"


def run_main(name, main):
    """Exits with main()'s status; what stops a measurement is one line on stderr."""
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        sys.exit(1)
