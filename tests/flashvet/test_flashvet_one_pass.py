"""Attacks on the verdict's binding to the bytes read: pieces rewritten while
read, lengths that reach past what was signed, pieces that never end."""

import os
import struct
import subprocess
import sys

import pytest

from support import imagetool
from support.flashvet import TM05, crc_line, partition_lines

BAD_CRC = "Image checksum is invalid\n"
TK52 = 32

# Rewrites one 16-bit field of a file, back and forth, until killed.
TOGGLER = """
import os, struct, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
offset = int(sys.argv[2])
values = [struct.pack("<H", int(v)) for v in sys.argv[3:]]
while True:
    for v in values:
        os.pwrite(fd, v, offset)
"""


# (field, offset, value signed, value shown to the model or key choice,
#  image options, signing key index)
REWRITES = [
    # Signed for another model; the device's own id shown to the model check.
    ("model", 14, TK52, TM05, {"model_id": TK52}, 0),
    # Type 12 must be verified with the second key; type 0 picks the first,
    # which made this signature.
    ("type", 12, 12, 0, {"image_type": 12}, 0),
]


@pytest.mark.parametrize("offset,signed,shown,options,key", [r[1:] for r in REWRITES],
                         ids=[r[0] for r in REWRITES])
@pytest.mark.parametrize("header_length", [300, 70000],
                         ids=["one-block header file", "two-block header file"])
def test_field_rewritten_while_verifying_is_never_accepted(offset, signed, shown, options, key,
                                                           header_length, device, keys,
                                                           make_image):
    p = make_image(length=200000, header_length=header_length, key=keys[key], **options)
    # As signed, the image is refused on the field itself; with the shown
    # value its bytes are no longer the signed ones.
    assert device.verify(p).status == 234
    toggler = subprocess.Popen([sys.executable, "-c", TOGGLER, str(p.header), str(offset),
                                str(shown), str(signed)])
    try:
        for _ in range(200):
            result = device.verify(p)
            assert result.status == 234, result.stderr
    finally:
        toggler.kill()
        toggler.wait()
    assert toggler.returncode == -9, "the rewriting process ended on its own"


def set_image_length(p, value):
    with open(p.header, "r+b") as f:
        f.seek(4)
        f.write(struct.pack("<I", value))


@pytest.mark.parametrize("partition", ["/dev/zero", "sparse"])
def test_unsigned_header_bytes_with_an_endless_partition(partition, device, make_image,
                                                         tmp_path):
    # A signed 1000-byte image, 120 bytes that nobody signed after it in the
    # header file, and a crc made over what a wrapped partition length
    # (2^32 - 120 bytes of zeros) would cover.
    p = make_image(length=1000)
    with open(p.header, "ab") as f:
        f.write(b"unsigned" * 15)
    if partition == "sparse":
        partition = tmp_path / "sparse.bin"
        with open(partition, "wb") as f:
            f.truncate(1 << 32)
    p = p.__class__(p.header, partition, p.sign)
    header = p.header.read_bytes()
    crafted = imagetool.crc_update(header[12:], 0xFFFFFFFF)
    crafted = imagetool.crc_update_zeros((1 << 32) - 120, crafted)
    crafted = imagetool.crc_update(p.sign.read_bytes(), crafted)
    imagetool.set_crc(p, crafted)
    result = device.verify(p, timeout=60)
    assert (result.status, result.stderr) == (234, BAD_CRC)
    # Nothing was read: the computed value is still the start value.
    assert result.stdout == partition_lines(p.partition) + crc_line(crafted, 0xFFFFFFFF)


def test_a_device_serves_as_the_partition(device, make_image):
    p = make_image(length=3000)
    p = p.__class__(p.header, "/dev/zero", p.sign)
    crc = imagetool.header_crc(p)
    result = device.verify(p)
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == partition_lines("/dev/zero") + crc_line(crc, crc)


@pytest.fixture
def fifo_with(tmp_path):
    """fifo_with(writer, source): a FIFO with no writer, a silent one that
    holds it open, or one that feeds it source's bytes."""
    held = []

    def make(writer, source):
        fifo = tmp_path / f"piece{len(held)}.fifo"
        os.mkfifo(fifo)
        if writer == "silent":
            held.append(os.open(fifo, os.O_RDWR))
        elif writer == "feeding":
            held.append(subprocess.Popen(["sh", "-c", 'exec cat "$0" > "$1"', source, fifo]))
        else:
            held.append(None)
        return fifo

    yield make
    for h in held:
        if isinstance(h, int):
            os.close(h)
        elif h is not None:
            h.kill()
            h.wait()


@pytest.mark.parametrize("writer", ["none", "silent", "feeding"])
@pytest.mark.parametrize("piece", ["header", "partition", "sign"])
def test_fifo_as_a_piece_is_refused(piece, writer, device, make_image, fifo_with):
    p = make_image(length=1000, header_length=500)
    fifo = fifo_with(writer, getattr(p, piece))
    p = p.__class__(**{**p.__dict__, piece: fifo})
    # The timeout only guards against a hang; the run is expected at once.
    result = device.verify(p, timeout=20)
    assert (result.status, result.stderr) == (254, f'can not open "{fifo}" for reading\n')
    shown = {"header": "", "partition": f"target mtd {fifo}\n",
             "sign": partition_lines(p.partition)}[piece]
    assert result.stdout == shown


@pytest.mark.parametrize("piece", ["header", "sign"])
def test_device_as_header_or_signature_file_is_refused(piece, device, make_image):
    p = make_image(length=1000, header_length=500)
    p = p.__class__(**{**p.__dict__, piece: "/dev/zero"})
    result = device.verify(p, timeout=20)
    assert (result.status, result.stderr) == (254, 'can not open "/dev/zero" for reading\n')
