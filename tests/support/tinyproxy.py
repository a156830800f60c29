"""A real tinyproxy forward proxy on 127.0.0.1, run in the foreground."""

import grp
import os
import pwd
from pathlib import Path

from . import process

_CONF = """\
{user}Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 64
LogFile "{log}"
LogLevel Info
Allow 127.0.0.1
ViaProxyName "tinyproxy"
{auth}"""


def _user_lines():
    # tinyproxy will not keep root: as root, name an account that may write
    # the log in the test's folder (root itself, so the folder needs no chmod).
    if os.geteuid() != 0:
        return ""
    return "User %s\nGroup %s\n" % (pwd.getpwuid(os.geteuid()).pw_name,
                                    grp.getgrgid(os.getegid()).gr_name)


class Tinyproxy:
    """tinyproxy with its config and log in workdir; CONNECT allowed to any port.

    basic_auth=("user", "pass") makes the proxy demand those credentials.
    """

    def __init__(self, workdir, basic_auth=None):
        self.workdir = Path(workdir).resolve()
        self.basic_auth = basic_auth
        self.port = None
        self.proc = None
        self.conf = self.workdir / "tinyproxy.conf"
        self.log = self.workdir / "tinyproxy.log"

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, attempts=5):
        self.workdir.mkdir(parents=True, exist_ok=True)
        for _ in range(attempts):
            if self._try_start():
                return self
        raise RuntimeError("tinyproxy did not start (%s):\n%s" % (self.conf, self.log_text()))

    def _try_start(self):
        self.port = process.free_port()
        auth = ""
        if self.basic_auth:
            auth = "BasicAuth %s %s\n" % self.basic_auth
        self.conf.write_text(_CONF.format(user=_user_lines(), port=self.port, log=self.log,
                                          auth=auth))
        stderr_log = self.workdir / "stderr.log"
        mark = len(process.read_text(stderr_log))
        self.proc = process.spawn(["tinyproxy", "-d", "-c", str(self.conf)], stderr_log)
        if process.wait_ready(self.proc, [self.port]):
            return True
        process.stop(self.proc)
        self.proc = None
        # tinyproxy says only this when the port was taken after we chose it
        if "Could not create listening sockets" not in process.read_text(stderr_log)[mark:]:
            raise RuntimeError("tinyproxy did not start (%s):\n%s" % (self.conf, self.log_text()))
        return False

    def log_text(self):
        """The proxy's log (requests and CONNECTs at level Info) and its own output."""
        return process.read_text(self.workdir / "stderr.log") + process.read_text(self.log)

    def stop(self):
        if self.proc is not None:
            process.stop(self.proc)
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
