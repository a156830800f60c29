"""A real nginx on 127.0.0.1, configured and run from a private folder."""

from pathlib import Path

from . import process

ALARMS = ("[emerg]", "[alert]", "[crit]")

# One process, no master: nothing is left to orphan when the test run dies.
_CONF = """\
master_process off;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log info;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    types {{ text/html html; text/plain txt; }}
    access_log {w}/access.log;
    client_body_temp_path {w}/tmp/body;
    proxy_temp_path {w}/tmp/proxy;
    fastcgi_temp_path {w}/tmp/fastcgi;
    uwsgi_temp_path {w}/tmp/uwsgi;
    scgi_temp_path {w}/tmp/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 30;
{extra_http}
    server {{
        listen 127.0.0.1:{port};
{listen6}{tls}        server_name localhost;
        root {root};
{extra_server}
    }}
}}
"""

_TLS = """\
        listen 127.0.0.1:{port} ssl;
{listen6}        ssl_certificate {cert};
        ssl_certificate_key {key};
"""


class Nginx:
    """nginx serving root; config, pid, logs and temp files live in workdir.

    extra_server and extra_http are pasted into the server and http blocks.
    ipv6=True also listens on [::1] at the same ports.
    stop() fails (AssertionError) on an [emerg], [alert] or [crit] in error.log.
    """

    def __init__(self, workdir, root, tls=None, extra_server="", extra_http="", check_log=True,
                 ipv6=False):
        self.workdir = Path(workdir).resolve()
        self.root = Path(root).resolve()
        self.tls = tls
        self.extra_server = extra_server
        self.extra_http = extra_http
        self.check_log = check_log
        self.ipv6 = ipv6
        self.port = None
        self.tls_port = None
        self.proc = None
        self._mark = (0, 0)
        self.conf = self.workdir / "nginx.conf"
        self.error_log = self.workdir / "error.log"
        self.access_log = self.workdir / "access.log"

    def url(self, path="/", scheme="http", host="127.0.0.1"):
        port = self.tls_port if scheme == "https" else self.port
        if ":" in host and not host.startswith("["):
            host = "[%s]" % host
        return "%s://%s:%d%s" % (scheme, host, port, path)

    def start(self, attempts=5):
        (self.workdir / "tmp").mkdir(parents=True, exist_ok=True)
        for _ in range(attempts):
            if self._try_start():
                return self
        raise RuntimeError("nginx did not start (%s):\n%s" % (self.conf, self.log_text()))

    def _try_start(self):
        self.port = process.free_port()
        self.tls_port = process.free_port() if self.tls else None
        self.conf.write_text(self._config())
        self._mark = self._log_sizes()
        self.proc = process.spawn(["nginx", "-p", str(self.workdir), "-e", str(self.error_log),
                                   "-c", str(self.conf), "-g", "daemon off;"],
                                  self.workdir / "stderr.log")
        ports = [p for p in (self.port, self.tls_port) if p]
        # nginx tries a taken port again for a while and goes on when it
        # frees, with an emerg line already logged: that start counts as a
        # clash too, so the log of the server the test uses stays clean.
        ready = process.wait_ready(self.proc, ports)
        clash = "Address already in use" in self.log_text(since=self._mark)
        if ready and not clash:
            return True
        process.stop(self.proc)
        self.proc = None
        if not clash:
            raise RuntimeError("nginx did not start (%s):\n%s" % (self.conf, self.log_text()))
        return False

    def _config(self):
        tls = ""
        if self.tls:
            tls = _TLS.format(port=self.tls_port, cert=self.tls.cert, key=self.tls.key,
                              listen6=self._listen6(self.tls_port, " ssl"))
        return _CONF.format(w=self.workdir, port=self.port, tls=tls,
                            listen6=self._listen6(self.port, ""),
                            root=self.root, extra_http=self.extra_http,
                            extra_server=self.extra_server)

    def _listen6(self, port, suffix):
        return "        listen [::1]:%d%s;\n" % (port, suffix) if self.ipv6 else ""

    def _logs(self):
        return (self.workdir / "stderr.log", self.error_log)

    def _log_sizes(self):
        return tuple(len(process.read_text(p)) for p in self._logs())

    def log_text(self, since=None):
        """error.log and anything nginx printed before it could open it;
        since (from _log_sizes) skips what earlier attempts wrote."""
        since = since or (0, 0)
        return "".join(process.read_text(p)[n:] for p, n in zip(self._logs(), since))

    def access_log_text(self):
        return process.read_text(self.access_log)

    def stop(self):
        if self.proc is None:
            return
        process.stop(self.proc)
        self.proc = None
        if not self.check_log:
            return
        text = self.log_text(since=self._mark)
        alarms = [line for line in text.splitlines() if any(a in line for a in ALARMS)]
        if alarms:
            raise AssertionError("nginx logged trouble:\n" + "\n".join(alarms))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
