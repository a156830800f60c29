"""A private network and mount namespace for tests of network faults (root only).

A sleeping holder process keeps the namespaces alive. Programs run inside
through nsenter (command()); servers of the test's own process are made
inside() it: a network namespace is a thread's, so sockets created there stay
there while the rest of the test runs outside. Loopback is up; drop() adds
nftables rules that silently drop packets, bind() puts a file of the test's
over a system file (/etc/hosts, /etc/resolv.conf) for programs run inside.
"""

import contextlib
import ctypes
import os
import re
import shutil
import subprocess
import time

CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def unavailable():
    """Why no namespace can be made here, or None."""
    if os.geteuid() != 0:
        return "private network namespaces need root"
    for tool in ("unshare", "nsenter", "ip", "nft", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/install-deps test)" % tool
    return None


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


class Namespace:
    def __init__(self, folder):
        self.folder = folder
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private",
                                      "--", "sleep", "infinity"], stdin=subprocess.DEVNULL,
                                     cwd="/")
        own = os.readlink("/proc/self/ns/net")
        path = "/proc/%d/ns/net" % self.proc.pid
        deadline = time.monotonic() + 10
        while os.readlink(path) == own:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("unshare did not make a network namespace")
            time.sleep(0.01)
        self.run("ip", "link", "set", "lo", "up")
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def command(self, *argv, cwd=None):
        """argv run inside both namespaces, in cwd (default: the holder's, /)."""
        wd = ["--wd=%s" % cwd] if cwd else []
        return ["nsenter", "-t", str(self.proc.pid), "-n", "-m", *wd, "--", *map(str, argv)]

    def run(self, *argv):
        """Runs argv inside; its standard output."""
        return subprocess.run(self.command(*argv), check=True, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True).stdout

    def drop(self, *rules):
        """Silently drop outgoing packets matching each nft rule (e.g. "tcp dport 80").
        A rule with "counter" in it counts them for dropped()."""
        lines = ["table inet faults {", " chain out {",
                 "  type filter hook output priority 0; policy accept;"]
        lines += ["  %s drop" % rule for rule in rules]
        lines += [" }", "}"]
        path = self.folder / "faults.nft"
        path.write_text("\n".join(lines) + "\n")
        self.run("nft", "-f", path)

    def dropped(self):
        """The packets each counting rule of drop() has dropped, in its order."""
        return [int(n) for n in re.findall(r"counter packets (\d+)", self.run("nft", "list",
                                                                              "ruleset"))]

    def bind(self, target, text):
        """Programs run inside see text as the file target."""
        path = self.folder / ("bound-" + os.path.basename(target))
        path.write_text(text)
        self.run("mount", "--bind", path, target)

    @contextlib.contextmanager
    def inside(self):
        """Sockets made in the block belong to the namespace."""
        with open("/proc/thread-self/ns/net") as home, \
                open("/proc/%d/ns/net" % self.proc.pid) as there:
            _setns(there.fileno())
            try:
                yield
            finally:
                _setns(home.fileno())
