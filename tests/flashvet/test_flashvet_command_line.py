"""Command-line cases as a table: arguments, exact streams and exit status."""

import pytest

import imagetool
from flashvet_support import USAGE, crc_line, partition_lines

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
