"""Helpers shared by the webpull end-to-end suites."""

import os
import time
from dataclasses import dataclass

import pytest

from support import paths

USAGE = (
    "Usage: %s [options] <URL>\n"
    "Options:\n"
    "\t-4\t\t\t\tUse IPv4 only\n"
    "\t-6\t\t\t\tUse IPv6 only\n"
    "\t-q\t\t\t\tTurn off status messages\n"
    "\t-O <file>\t\t\tRedirect output to file (use \"-\" for stdout)\n"
    "\t-P <dir>\t\t\tSet directory for output files\n"
    "\t--user=<user>\t\t\tHTTP authentication username\n"
    "\t--password=<password>\t\tHTTP authentication password\n"
    "\t--user-agent|-U <str>\t\tSet HTTP user agent\n"
    "\t--post-data=STRING\t\tuse the POST method; send STRING as the data\n"
    "\t--spider|-s\t\t\tSpider mode - only check file existence\n"
    "\t--timeout=N|-T N\t\tSet connect/request timeout to N seconds\n"
    "\t--proxy=on|off|-Y on|off\tEnable/disable env var configured proxy\n"
    "\n"
    "HTTPS options:\n"
    "\t--ca-certificate=<cert>\t\tLoad CA certificates from file <cert>\n"
    "\t--no-check-certificate\t\tdon't validate the server's certificate\n"
    "\n"
)


@dataclass
class Run:
    returncode: int
    stdout: bytes
    stderr: str


def clean_env(extra=None):
    """The test's environment without proxies or a terminal width, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k != "COLUMNS"}
    env.update(extra or {})
    return env


def webpull_path():
    path = paths.binary("webpull")
    if not path.exists():
        pytest.fail("webpull is not built: %s" % path, pytrace=False)
    return path


def wait_for(predicate, timeout=10.0):
    """True once predicate() holds; False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def status_lines(url, *lines, port):
    """The run's stderr for one URL up to the response's own lines."""
    return "Downloading '%s'\nConnecting to 127.0.0.1:%d\n" % (url, port) + "".join(lines)


def meter_line(label, amount, total=None, columns=80, eta="  0:00:00 ETA"):
    """The meter's line for amount of total bytes (unscaled), as drawn."""
    line = "\r" + label[:20].ljust(20)
    if total:
        line += "%4d%%" % (amount * 100 // total)
        bar = columns - 49
        if bar >= 1:
            stars = bar * amount // total
            line += " |" + "*" * stars + " " * (bar - stars) + "|"
    unit = 0
    while amount > 99999:
        amount >>= 10
        unit += 1
    return line + "%6d%s" % (amount, " kMGTPEZY"[unit]) + eta
