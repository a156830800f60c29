"""The split between header file and partition, which the format does not
sign: a build that pins the header file's length refuses an image whose
bytes were moved between the pieces; a build with 0 accepts it as before."""

import os

import pytest

from support import imagetool
from support.flashvet import crc_line, partition_lines

LENGTH = 200000


def length_line(got, want):
    return f"Header file length {got} is invalid, expected {want}\n"


def moved(tmp_path, p, shift):
    """The pieces of p with shift bytes moved from the partition's start to
    the header file's end (a negative shift moves them back)."""
    image = p.header.read_bytes() + p.partition.read_bytes()
    cut = len(p.header.read_bytes()) + shift
    d = tmp_path / f"moved{shift}"
    d.mkdir()
    q = imagetool.Pieces(d / "header.bin", d / "partition.bin", p.sign)
    q.header.write_bytes(image[:cut])
    q.partition.write_bytes(image[cut:])
    return q


def test_the_pinned_length_is_accepted(pinned, make_image):
    p = make_image(length=LENGTH, header_length=pinned.header_file_length)
    crc = imagetool.header_crc(p)
    result = pinned.verify(p)
    assert (result.stdout, result.stderr, result.status) == (
        partition_lines(p.partition) + crc_line(crc, crc), "start to read mtd\n", 0)


# The red team's attack: the genuine header file with the genuine partition
# part appended holds the whole image, and the partition named is never read.
@pytest.mark.parametrize("partition", ["evil", "/dev/null"])
def test_whole_image_as_header_file(partition, pinned, device, make_image, tmp_path):
    p = make_image(length=LENGTH, header_length=pinned.header_file_length)
    whole = tmp_path / "whole.bin"
    whole.write_bytes(p.header.read_bytes() + p.partition.read_bytes())
    evil = tmp_path / "evil.bin"
    evil.write_bytes(os.urandom(LENGTH))
    target = evil if partition == "evil" else partition
    attack = imagetool.Pieces(whole, target, p.sign)

    result = pinned.verify(attack)
    assert (result.stdout, result.stderr, result.status) == (
        partition_lines(target), length_line(LENGTH, pinned.header_file_length), 234)

    # A build with 0 accepts it, as every build did before the setting.
    crc = imagetool.header_crc(p)
    result = device.verify(attack)
    assert (result.stdout, result.stderr, result.status) == (
        partition_lines(target) + crc_line(crc, crc), "", 0)


# Bytes moved either way: the pinned build refuses every other split, the
# build with 0 accepts each; a header file too short to hold the header is
# the short read it always was, on both.
@pytest.mark.parametrize("shift", [1, 100, 65536, 65537, LENGTH - 144, -1, -100])
def test_moved_split(shift, pinned, device, make_image, tmp_path):
    got = pinned.header_file_length + shift
    if got > LENGTH:
        pytest.skip(f"a header file of {got} bytes does not fit a {LENGTH}-byte image")
    p = make_image(length=LENGTH, header_length=pinned.header_file_length + 100)
    q = moved(tmp_path, p, shift - 100)
    assert q.header.stat().st_size == got
    result = pinned.verify(q)
    if got < 144:
        assert (result.stdout, result.stderr, result.status) == (
            partition_lines(q.partition), "", 251)
    else:
        assert (result.stdout, result.stderr, result.status) == (
            partition_lines(q.partition), length_line(got, pinned.header_file_length), 234)

    result = device.verify(q)
    if got < 144:
        assert (result.stdout, result.stderr, result.status) == (
            partition_lines(q.partition), "", 251)
        return
    crc = imagetool.header_crc(p)
    into_partition = "start to read mtd\n" if got < LENGTH else ""
    assert (result.stdout, result.stderr, result.status) == (
        partition_lines(q.partition) + crc_line(crc, crc), into_partition, 0)


# The checks before it keep their place: magic and model come first; and a
# pinned build still checks what the pinned split holds.
def test_earlier_and_later_checks_on_a_pinned_build(pinned, make_image, tmp_path):
    p = make_image(length=LENGTH, header_length=pinned.header_file_length + 1000)
    imagetool.flip(p.header, 3)
    result = pinned.verify(p)
    assert (result.stderr, result.status) == ("Invalid image block\n", 234)

    p = make_image(length=LENGTH, header_length=pinned.header_file_length + 1000, model_id=66)
    result = pinned.verify(p)
    assert (result.stderr, result.status) == ("Model mismatch\n", 234)

    p = make_image(length=LENGTH, header_length=pinned.header_file_length)
    imagetool.flip(p.partition, 5000)
    result = pinned.verify(p)
    crc = imagetool.header_crc(p)
    assert (result.stdout, result.stderr, result.status) == (
        partition_lines(p.partition) + crc_line(crc, imagetool.covered_crc(p)),
        "Image checksum is invalid\n", 234)
