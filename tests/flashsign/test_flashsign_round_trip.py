"""Images made by flashsign: byte for byte what the format says, accepted by
the flashvet test builds and by flashsign verify, and read alike by flashsign
info and the Python reading of the format.

One row per model of the table; across the rows every header-file length
(144, 4096, 64 KiB + 1), both key types and every payload length (1, 2,
65535, 65536, 8 MiB) come back, and each header-file length meets payloads
that end before, at and after its end.
"""

import pytest

from support import imagetool
from flashsign_support import (MODELS, expected_image, fixture_info, info, make, pieces, verify)
from support.flashvet import crc_line, partition_lines

MIB = 1 << 20
HEADER_LENGTHS = [144, 4096, 65537]
PAYLOADS = [1, 2, 65535, 65536, 8 * MIB]

# (model id, code, type, header-file length, payload length)
ROWS = [(model_id, code, 12 if i % 2 else 0, HEADER_LENGTHS[i % 3], PAYLOADS[i % 5])
        for i, (model_id, code) in enumerate(MODELS)]
# The model given by id rather than code, the payload ending inside and
# exactly at a header file's end.
ROWS += [(70, "70", 0, 65537, 65393), (32, "32", 12, 4096, 3952), (44, "TK63", 0, 4096, 3951)]


def row_id(row):
    return "%s-type%d-hdr%d-payload%d" % (row[1], row[2], row[3], row[4])


@pytest.mark.parametrize("model_id,model,image_type,header_length,length", ROWS,
                         ids=[row_id(r) for r in ROWS])
def test_round_trip(model_id, model, image_type, header_length, length, keys, key_dir, device,
                    tmp_path):
    key = keys[1] if image_type == 12 else keys[0]
    payload = imagetool.random_bytes(length, seed=length + model_id)
    (tmp_path / "payload").write_bytes(payload)
    result = make(tmp_path / "payload", tmp_path / "img", key, model,
                  ["--type", str(image_type), "--header-length", str(header_length)])
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    p = pieces(tmp_path / "img")
    assert sorted(f.name for f in tmp_path.iterdir()) == ["img.hdr", "img.part", "img.sig",
                                                          "payload"]

    want = expected_image(payload, image_type, model_id, header_length, key)
    assert (p.header.read_bytes(), p.partition.read_bytes(), p.sign.read_bytes()) == want

    crc = imagetool.header_crc(p)
    reaches_partition = len(want[1]) > 0
    accepted = (0, partition_lines(p.partition) + crc_line(crc, crc),
                "start to read mtd\n" if reaches_partition else "")
    code = dict(MODELS)[model_id]
    device.set_model(code.encode())
    result = device.verify(p)
    assert (result.status, result.stdout, result.stderr) == accepted
    result = verify(key_dir, p)
    assert (result.status, result.stdout, result.stderr) == accepted
    result = verify(key_dir, p, "--header-length", str(p.header.stat().st_size))
    assert (result.status, result.stdout, result.stderr) == accepted

    assert info(p) == fixture_info(p)


def length_line(got, want):
    return f"Header file length {got} is invalid, expected {want}\n"


@pytest.mark.parametrize("image_type", [0, 12])
def test_pinned_build_takes_images_of_its_length(image_type, keys, key_dir, pinned, tmp_path):
    """Made with the device build's header-file length (144 unless the build
    says otherwise: make's default), accepted by the pinned flashvet and by
    flashsign verify pinned alike; a header file of another length, refused
    by both."""
    length = pinned.header_file_length
    key = keys[1] if image_type == 12 else keys[0]
    (tmp_path / "payload").write_bytes(imagetool.random_bytes(200000, seed=image_type))
    options = ["--type", str(image_type)]
    if length != 144:
        options += ["--header-length", str(length)]
    assert make(tmp_path / "payload", tmp_path / "img", key, "TM05", options).status == 0
    p = pieces(tmp_path / "img")
    assert p.header.stat().st_size == length
    crc = imagetool.header_crc(p)
    accepted = (0, partition_lines(p.partition) + crc_line(crc, crc), "start to read mtd\n")
    result = pinned.verify(p)
    assert (result.status, result.stdout, result.stderr) == accepted
    result = verify(key_dir, p, "--header-length", str(length))
    assert (result.status, result.stdout, result.stderr) == accepted

    for other in [n for n in (length - 1, length + 1) if n >= 144]:
        result = verify(key_dir, p, "--header-length", str(other))
        assert (result.status, result.stderr) == (234, length_line(length, other))
    # Bytes moved between the pieces: the unpinned verify still accepts
    # (the format does not sign the split), the pinned ones refuse.
    image = p.header.read_bytes() + p.partition.read_bytes()
    moved = imagetool.Pieces(tmp_path / "moved.hdr", tmp_path / "moved.part", p.sign)
    moved.header.write_bytes(image[:length + 100])
    moved.partition.write_bytes(image[length + 100:])
    assert verify(key_dir, moved).status == 0
    result = verify(key_dir, moved, "--header-length", str(length))
    assert (result.status, result.stderr) == (234, length_line(length + 100, length))
    result = pinned.verify(moved)
    assert (result.status, result.stderr) == (234, length_line(length + 100, length))
