"""Every outcome of a run: exact lines on both streams and the exit status."""

import pytest

from support import imagetool
from support.flashvet import USAGE, crc_line, partition_lines


def good_split(make_image):
    return make_image(length=5000, header_length=1000)


def accepted_split(p, d, tmp):
    return p, "start to read mtd\n", 0


def accepted_in_header(p, d, tmp):
    whole = imagetool.write_image(tmp / "whole", d.first, length=3000)
    return whole, "", 0


def header_missing(p, d, tmp):
    p = p.__class__(tmp / "absent", p.partition, p.sign)
    return p, f'can not open "{p.header}" for reading\n', 254


def partition_missing(p, d, tmp):
    p = p.__class__(p.header, tmp / "absent", p.sign)
    return p, f'can not open "{p.partition}" for reading\n', 254


def sign_missing(p, d, tmp):
    p = p.__class__(p.header, p.partition, tmp / "absent")
    return p, f'can not open "{p.sign}" for reading\n', 254


def short_header(p, d, tmp):
    imagetool.truncate(p.header, 143)
    return p, "", 251


def short_sign_info(p, d, tmp):
    imagetool.truncate(p.sign, 15)
    imagetool.fix_crc(p)
    return p, "", 251


def short_signature(p, d, tmp):
    imagetool.truncate(p.sign, p.sign.stat().st_size - 1)
    imagetool.fix_crc(p)
    return p, "", 251


def wrong_magic(p, d, tmp):
    imagetool.flip(p.header, 3)
    return p, "Invalid image block\n", 234


def model_mismatch(p, d, tmp):
    d.set_model(b"TM02")
    return p, "Model mismatch\n", 234


def checksum_differs(p, d, tmp):
    imagetool.flip(p.partition, 10)
    return p, "Image checksum is invalid\n", 234


def signature_too_long(p, d, tmp):
    with open(p.sign, "r+b") as f:
        f.write((4097).to_bytes(4, "little"))
    imagetool.fix_crc(p)
    return p, "sign_info len is invalid\n", 234


def signature_fails(p, d, tmp):
    imagetool.flip(p.sign, 20)
    imagetool.fix_crc(p)
    return p, ("start to read mtd\nerror EVP_VerifyFinal\n"
               "Image verify failed, not formal image\n"), 234


# (row, what stdout shows: "none", "partition" or "crc")
OUTCOMES = [
    (accepted_split, "crc"),
    (accepted_in_header, "crc"),
    (header_missing, "none"),
    (partition_missing, "target"),
    (sign_missing, "partition"),
    (short_header, "partition"),
    (short_sign_info, "crc"),
    (short_signature, "crc"),
    (wrong_magic, "partition"),
    (model_mismatch, "partition"),
    (checksum_differs, "crc"),
    (signature_too_long, "crc"),
    (signature_fails, "crc"),
]


def expected_stdout(pieces, shows):
    crc = imagetool.header_crc(pieces) if pieces.header.exists() else 0
    return {
        "none": "",
        "target": f"target mtd {pieces.partition}\n",
        "partition": partition_lines(pieces.partition),
        "crc": partition_lines(pieces.partition)
        + crc_line(crc, imagetool.covered_crc(pieces) if shows == "crc" else 0),
    }[shows]


@pytest.mark.parametrize("row,shows", OUTCOMES, ids=[r.__name__ for r, _ in OUTCOMES])
def test_outcome(row, shows, make_image, device, tmp_path):
    pieces, stderr, status = row(good_split(make_image), device, tmp_path)
    result = device.verify(pieces)
    assert (result.stderr, result.status) == (stderr, status)
    assert result.stdout == expected_stdout(pieces, shows)


@pytest.mark.parametrize("row,shows", OUTCOMES, ids=[r.__name__ for r, _ in OUTCOMES])
def test_outcome_lines_in_order_on_one_stream(row, shows, make_image, device, tmp_path):
    # Every line of standard error in these rows follows the last line of
    # standard output, also when both go to one pipe.
    pieces, stderr, status = row(good_split(make_image), device, tmp_path)
    merged = device.run_merged("-h", pieces.header, "-m", pieces.partition, "-s", pieces.sign)
    assert merged == (status, expected_stdout(pieces, shows) + stderr)


def test_bad_command_line_prints_usage_only(device, make_image):
    p = good_split(make_image)
    result = device.run("-h", p.header, "-m", p.partition, "-s", p.sign, "extra")
    assert (result.status, result.stdout, result.stderr) == (1, "", USAGE)
