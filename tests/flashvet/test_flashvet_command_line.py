"""Command-line cases as a table: arguments, exact streams and exit status."""

import subprocess

import pytest

from support import imagetool
from support import paths
from support.flashvet import USAGE, crc_line, partition_lines

H, M, S = "{h}", "{m}", "{s}"

# (id, arguments, expected stdout, expected stderr, status); {h} {m} {s} are
# the good pieces, {x} a path that does not exist. "ok" stands for the
# streams of an accepted image.
CASES = [
    ("no arguments", [], "", 'can not open "(null)" for reading\n', 254),
    ("only the header", ["-h", H], "target mtd (null)\n",
     'can not open "(null)" for reading\n', 254),
    ("no signature file", ["-h", H, "-m", M], "partition",
     'can not open "(null)" for reading\n', 254),
    ("word after the options", ["-h", H, "-m", M, "-s", S, "extra"], "", USAGE, 1),
    ("word before the options", ["extra", "-h", H, "-m", M, "-s", S], "", USAGE, 1),
    ("word between options", ["-h", H, "modemheader", "-m", M, "-s", S], "", USAGE, 1),
    ("unknown option", ["-x", "-h", H, "-m", M, "-s", S], "",
     "flashvet: invalid option -- 'x'\n" + USAGE, 1),
    ("trailing option without path", ["-h", H, "-m", M, "-s"], "",
     "flashvet: option requires an argument -- 's'\n" + USAGE, 1),
    ("header given twice", ["-h", "{x}", "-m", M, "-s", S, "-h", H], "ok", "ok", 0),
    ("attached arguments", ["-h{h}", "-m{m}", "-s{s}"], "ok", "ok", 0),
    ("any order", ["-s", S, "-h", H, "-m", M], "ok", "ok", 0),
    ("double dash ends the options", ["-h", H, "-m", M, "-s", S, "--", "extra", "-x"],
     "ok", "ok", 0),
    ("options after a double dash are ignored", ["--", "-h", H, "-m", M, "-s", S], "",
     'can not open "(null)" for reading\n', 254),
]


@pytest.mark.parametrize("args,stdout,stderr,status", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_command_line(args, stdout, stderr, status, device, make_image, tmp_path):
    p = make_image(length=3000, header_length=500)
    names = {"h": p.header, "m": p.partition, "s": p.sign, "x": tmp_path / "absent"}
    result = device.run(*[a.format(**names) for a in args])
    if stdout == "partition":
        stdout = partition_lines(p.partition)
    if stdout == "ok":
        crc = imagetool.header_crc(p)
        stdout, stderr = partition_lines(p.partition) + crc_line(crc, crc), "start to read mtd\n"
    assert (result.stdout, result.stderr, result.status) == (stdout, stderr, status)


# The options that ask about the program: their text on standard output,
# nothing on standard error, status 0, nothing opened. Each acts where it
# stands, so a word or a bad option before it is still refused, and after
# -h it is the header path. "{v}" is the version line.
INFO_CASES = [
    ("help", ["--help"], USAGE, "", 0),
    ("help abbreviated", ["--he"], USAGE, "", 0),
    ("version", ["--version"], "{v}", "", 0),
    ("version abbreviated", ["--v"], "{v}", "", 0),
    ("version letter", ["-V"], "{v}", "", 0),
    ("help after the pieces", ["-h", H, "-m", M, "-s", S, "--help"], USAGE, "", 0),
    ("version before the pieces", ["-V", "-h", H, "-m", M, "-s", S], "{v}", "", 0),
    ("first one asked wins", ["--version", "--help"], "{v}", "", 0),
    ("word before help", ["extra", "--help"], "", USAGE, 1),
    ("unknown option before version", ["-x", "-V"], "",
     "flashvet: invalid option -- 'x'\n" + USAGE, 1),
    ("help with an argument", ["--help=all"], "",
     "flashvet: option '--help' doesn't allow an argument\n" + USAGE, 1),
    ("other long option", ["--helpme"], "", "flashvet: unrecognized option '--helpme'\n" + USAGE,
     1),
    ("help as the header path", ["-h", "--help"], "target mtd (null)\n",
     'can not open "(null)" for reading\n', 254),
    ("after a double dash", ["--", "--help"], "", 'can not open "(null)" for reading\n', 254),
]


@pytest.mark.parametrize("args,stdout,stderr,status", [c[1:] for c in INFO_CASES],
                         ids=[c[0] for c in INFO_CASES])
def test_help_and_version(args, stdout, stderr, status, device, make_image, monkeypatch,
                          tmp_path):
    p = make_image(length=3000, header_length=500)
    # "--help" as a header path names a file in the working folder.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "--help").write_bytes(p.header.read_bytes())
    names = {"h": p.header, "m": p.partition, "s": p.sign}
    result = device.run(*[a.format(**names) for a in args], cwd=tmp_path)
    version = f"flashvet {paths.settings()['version']}\n"
    assert (result.stdout, result.stderr, result.status) == (
        stdout.replace("{v}", version), stderr, status)


# Asked-for output that is lost is no success.
@pytest.mark.parametrize("option", ["--help", "--version"])
def test_output_that_cannot_be_written_fails(option, device):
    argv, program = paths.command(device.program, option, argv0="flashvet")
    with open("/dev/full", "w") as full:
        done = subprocess.run(argv, executable=program, stdout=full, stderr=subprocess.PIPE,
                              timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stderr) == (1, b"")
