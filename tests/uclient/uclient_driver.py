"""Running uclient-driver and reading its event lines."""

import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from support.paths import command, test_binary

CLIENT_HEADER = Path(__file__).resolve().parents[2] / "platform/uclient/include/libuclient/uclient.h"


def _error_codes():
    """The client's error codes by their names less UCLIENT_ERROR_, read from its header."""
    text = CLIENT_HEADER.read_text()
    return {m[1]: int(m[2]) for m in re.finditer(r"\bUCLIENT_ERROR_(\w+) = (\d+)", text)}


ERROR_CODES = _error_codes()


def error(name):
    """The driver's event line for the error callback with UCLIENT_ERROR_<name>."""
    return "error %d" % ERROR_CODES[name]


@dataclass
class Outcome:
    status: int
    events: list = field(default_factory=list)
    body: bytes = b""

    def kinds(self):
        """The first word of each event line, in order."""
        return [line.split(" ", 1)[0] for line in self.events]

    def first(self, kind):
        """The words after kind of its first event, or None."""
        for line in self.events:
            words = line.split(" ")
            if words[0] == kind:
                return words[1:]
        return None

    def headers(self):
        """(name, value) of the header lines of the last response, in order."""
        out = []
        for line in self.events:
            if line.startswith("headers "):
                out = []
            elif line.startswith("header "):
                name, _, value = line[len("header "):].partition(": ")
                out.append((name, value))
        return out

    def ends(self):
        """The eof and error events, in order: how each request ended."""
        return [line for line in self.events if line.split(" ", 1)[0] in ("eof", "error")]


def run_driver(*args, timeout=60, netns=None):
    """The driver run with args; inside netns (support/netns.py) when given."""
    argv, program = command(test_binary("uclient-driver"), *args)
    if netns is not None:
        argv = netns.command(*argv)
        program = argv[0]
    proc = subprocess.run(argv, executable=program,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    events = proc.stderr.decode("utf-8", "replace").splitlines()
    return Outcome(proc.returncode, events, proc.stdout)
