"""Damage in each region of a signed image, and truncation at each boundary.

Each row is checked twice: as damaged, and with the header crc fixed so that
the run reaches the checks after the checksum.
"""

import random

import pytest

from support import imagetool
from support.image_damage import (CUTS, EXTRA, FLIPS, HEADER_LENGTH, IN_PARTITION, LENGTH,
                                   MTD, OUTCOMES, SIG, TRAILER)


@pytest.fixture
def signed(make_image):
    def make():
        return make_image(length=LENGTH, header_length=HEADER_LENGTH, partition_extra=EXTRA,
                          trailer=bytes(range(TRAILER)))
    return make


def check(device, pieces, outcome):
    result = device.verify(pieces)
    assert (result.status, result.stderr) == OUTCOMES[outcome]


@pytest.mark.parametrize("piece,offset,mask,damaged,fixed", [r[1:] for r in FLIPS],
                         ids=[r[0] for r in FLIPS])
def test_flipped_byte(piece, offset, mask, damaged, fixed, device, signed):
    p = signed()
    assert p.sign.stat().st_size == 16 + SIG + TRAILER
    imagetool.flip(getattr(p, piece), offset, mask)
    check(device, p, damaged)
    imagetool.fix_crc(p)
    check(device, p, fixed)


@pytest.mark.parametrize("piece,length,cut,fixed", [r[1:] for r in CUTS],
                         ids=[r[0] for r in CUTS])
def test_truncated_piece(piece, length, cut, fixed, device, signed):
    p = signed()
    imagetool.truncate(getattr(p, piece), length)
    check(device, p, cut)
    imagetool.fix_crc(p)
    check(device, p, fixed)


# The line that ends each refusal of a check (status 234); a short read of
# the header or of the signature file is refused by its status alone (251).
VERDICTS = {
    "Invalid image block\n", "Model mismatch\n", "Image checksum is invalid\n",
    "sign_info len is invalid\n", "Image verify failed, not formal image\n",
}
# Every line flashvet may print on standard error for a damaged image.
KNOWN_LINES = VERDICTS | {
    MTD, "File too short while required CRC length too long\n", "error EVP_VerifyFinal\n",
}


def damage_class(name, kind, position):
    """'free' when no check covers the spot, 'crc' when only the checksum
    does (fixing the crc makes it pass), 'covered' otherwise."""
    if name == "partition" and position >= IN_PARTITION:
        return "free"
    if name == "header" and kind == "flip" and 8 <= position < 12:
        return "crc"
    if name == "sign" and kind == "flip" and (4 <= position < 16 or position >= 16 + SIG):
        return "crc"
    if name == "sign" and kind == "cut" and position >= 16 + SIG:
        return "crc"
    return "covered"


def test_random_damage_never_verifies(device, signed):
    """Seeded random flips and cuts over all three pieces: every run ends with
    known lines, and passes only when the damage lies where no check looks."""
    rng = random.Random(2026)
    p = signed()
    names = ("header", "partition", "sign")
    originals = {name: getattr(p, name).read_bytes() for name in names}
    for round in range(100):
        for name, data in originals.items():
            getattr(p, name).write_bytes(data)
        classes = set()
        for _ in range(rng.randint(1, 3)):
            name = rng.choice(names)
            path = getattr(p, name)
            size = path.stat().st_size
            if size == 0:
                continue
            position = rng.randrange(size)
            if rng.random() < 0.3:
                # Aim at the bytes only the checksum, or nothing, covers.
                name, position = rng.choice([("partition", IN_PARTITION + rng.randrange(EXTRA)),
                                             ("sign", 4 + rng.randrange(12)),
                                             ("sign", 16 + SIG + rng.randrange(TRAILER))])
                path = getattr(p, name)
                if position >= path.stat().st_size:
                    continue
            if rng.random() < 0.2:
                imagetool.truncate(path, position)
                classes.add(damage_class(name, "cut", position))
            else:
                imagetool.flip(path, position, rng.randint(1, 255))
                classes.add(damage_class(name, "flip", position))
        fixed = rng.random() < 0.5 and p.header.stat().st_size >= 12
        if fixed:
            imagetool.fix_crc(p)
        result = device.verify(p)
        lines = result.stderr.splitlines(keepends=True)
        assert all(line in KNOWN_LINES or line.startswith("model (") for line in lines), round
        passes = classes <= {"free"} or (fixed and classes <= {"free", "crc"})
        if passes:
            assert (result.status, result.stderr) == (0, MTD), round
        elif p.header.stat().st_size < 144:
            assert (result.status, result.stderr) == (251, ""), round
        elif lines:
            assert (result.status, lines[-1] in VERDICTS) == (234, True), (round, lines)
        else:
            assert result.status == 251, round
