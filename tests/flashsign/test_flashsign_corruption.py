"""flashsign verify over the corruption table flashvet is checked against: each damaged
image refused (or accepted) as the device's verifier does, with the same
lines and status, less the model check, which an offline verify leaves out.
"""

import pytest

from flashsign_support import verify
from support import image_damage as table
from support import imagetool

# Without the model check a changed model id is one more signed byte.
NO_MODEL_CHECK = {"model 71": ("crc", "verify")}


@pytest.fixture
def signed(keys, tmp_path):
    return imagetool.write_image(tmp_path / "image", keys[0], length=table.LENGTH,
                                 header_length=table.HEADER_LENGTH, partition_extra=table.EXTRA,
                                 trailer=bytes(range(table.TRAILER)))


def check(key_dir, p, outcome):
    result = verify(key_dir, p)
    assert (result.status, result.stderr) == table.OUTCOMES[outcome]


def offline(damaged, fixed):
    return NO_MODEL_CHECK.get(damaged, (damaged, fixed))


@pytest.mark.parametrize("piece,offset,mask,damaged,fixed", [r[1:] for r in table.FLIPS],
                         ids=[r[0] for r in table.FLIPS])
def test_flipped_byte(piece, offset, mask, damaged, fixed, key_dir, signed):
    damaged, fixed = offline(damaged, fixed)
    imagetool.flip(getattr(signed, piece), offset, mask)
    check(key_dir, signed, damaged)
    imagetool.fix_crc(signed)
    check(key_dir, signed, fixed)


@pytest.mark.parametrize("piece,length,cut,fixed", [r[1:] for r in table.CUTS],
                         ids=[r[0] for r in table.CUTS])
def test_truncated_piece(piece, length, cut, fixed, key_dir, signed):
    imagetool.truncate(getattr(signed, piece), length)
    check(key_dir, signed, cut)
    imagetool.fix_crc(signed)
    check(key_dir, signed, fixed)


def test_the_table_has_a_row_for_the_model():
    # The one row whose outcome depends on the model check is mapped above;
    # a new such row in the table must be mapped too.
    assert [r[0] for r in table.FLIPS if "model 71" in r[4:]] == ["model_id"]
