#!/usr/bin/env python3
"""Builds signed flashvet images with the openssl command line and zlib.

The image is one byte string: a 144-byte header ("CPE0", image_length, crc,
image_type, model_id, 128 free bytes) followed by payload. Its first
header_length bytes go to the header file, the rest (plus optional bytes past
the image end) to the partition file. The signature file is a 16-byte
sign_info (signature length, 12 free bytes), the signature and an optional
trailer. The signature is RSA PKCS#1 v1.5 over SHA-256 of image bytes 12 to
image_length, made by `openssl dgst -sign`; the header crc is CRC-32/JAMCRC
(the complement of zlib's CRC-32) over those same bytes followed by the
whole signature file.

As a command line:
  imagetool.py keys DIR            key pairs: DIR/public.pem, DIR/public_ssh.pem
                                   and their DIR/private.pem, DIR/private_ssh.pem
  imagetool.py image DIR --key PRIVATE [--length N] [--header-length N]
                                   [--type N] [--model N]
                                   writes DIR/header.bin, partition.bin, sign.bin
  imagetool.py flip FILE OFFSET    inverts one byte
  imagetool.py fix-crc DIR         recomputes the header crc of DIR's pieces
"""

import argparse
import random
import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path

MAGIC = b"CPE0"
HEADER_SIZE = 144
SIGN_INFO_SIZE = 16
# The device's model table, row by row: (model id, model code).
MODEL_TABLE = [(24, "M7310"), (32, "TK52"), (33, "TK54"), (39, "TK57"), (43, "TK61"),
               (44, "TK63"), (45, "TK65"), (46, "TK67"), (47, "TK58"), (49, "QQ07"),
               (50, "TL02"), (51, "TL04"), (58, "TL09"), (61, "TL05"), (64, "WD12"),
               (65, "WD1207"), (66, "TM02"), (68, "WD1207X3"), (70, "TM05")]


@dataclass(frozen=True)
class KeyPair:
    private: Path
    public: Path


@dataclass(frozen=True)
class Pieces:
    header: Path
    partition: Path
    sign: Path


def make_key_pair(private, public, bits=2048):
    """An RSA key pair; the public half in SubjectPublicKeyInfo PEM form."""
    private, public = Path(private), Path(public)
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    f"rsa_keygen_bits:{bits}", "-out", str(private)],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return KeyPair(private, public)


def make_device_keys(directory):
    """The two key pairs a device holds: (first, second)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    return (make_key_pair(d / "private.pem", d / "public.pem"),
            make_key_pair(d / "private_ssh.pem", d / "public_ssh.pem"))


def sign(private_key, data):
    """PKCS#1 v1.5 signature over SHA-256 of data, by openssl."""
    done = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(private_key)],
                          input=bytes(data), check=True, capture_output=True)
    return done.stdout


def crc_update(data, crc):
    """CRC-32/JAMCRC continued from crc, without final inversion."""
    return zlib.crc32(data, crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def _gf2_apply(matrix, vector):
    out = 0
    bit = 0
    while vector:
        if vector & 1:
            out ^= matrix[bit]
        vector >>= 1
        bit += 1
    return out


def crc_update_zeros(count, crc):
    """crc_update over count zero bytes, without making them: the register
    after zeros is a linear map of the register, raised to the 8*count-th
    power by squaring (so 4 GiB of zeros costs microseconds)."""
    # One zero bit: the register shifts right, the polynomial enters when
    # a one leaves. Column i is the image of bit i.
    step = [0xEDB88320] + [1 << (i - 1) for i in range(1, 32)]
    bits = 8 * count
    while bits:
        if bits & 1:
            crc = _gf2_apply(step, crc)
        step = [_gf2_apply(step, column) for column in step]
        bits >>= 1
    return crc


def jamcrc(data):
    return crc_update(data, 0xFFFFFFFF)


def random_bytes(length, seed):
    """length reproducible random bytes (built in 1 MiB steps: randbytes has a limit)."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < length:
        out += rng.randbytes(min(1 << 20, length - len(out)))
    return out


def image_bytes(length, image_type=0, model_id=70, declared_length=None, seed=0):
    """An image of length bytes with a random payload and no crc yet."""
    body = random_bytes(length, seed)
    header = MAGIC + struct.pack("<IIHH", length if declared_length is None else declared_length,
                                 0, image_type, model_id)
    body[:len(header)] = header[:length]
    return body


def sign_file_bytes(signature, length=None, info_rest=b"\0" * 12, trailer=b""):
    count = len(signature) if length is None else length
    return struct.pack("<I", count) + info_rest + signature + trailer


def write_image(directory, key, length=4096, header_length=None, image_type=0, model_id=70,
                declared_length=None, partition_extra=0, signature=None, signature_length=None,
                trailer=b"", seed=0):
    """Writes header.bin, partition.bin and sign.bin into directory; returns Pieces.

    header_length defaults to the whole image. signature replaces the real
    one (bytes), signature_length the length stored in sign_info.
    """
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    header_length = length if header_length is None else header_length
    image = image_bytes(length, image_type, model_id, declared_length, seed)
    if signature is None:
        signature = sign(key.private, memoryview(image)[12:])
    sign_data = sign_file_bytes(signature, signature_length, trailer=trailer)
    crc = crc_update(sign_data, jamcrc(memoryview(image)[12:]))
    image[8:12] = struct.pack("<I", crc)
    pieces = Pieces(d / "header.bin", d / "partition.bin", d / "sign.bin")
    pieces.header.write_bytes(image[:header_length])
    extra = random_bytes(partition_extra, seed + 1)
    with open(pieces.partition, "wb") as f:
        f.write(memoryview(image)[header_length:])
        f.write(extra)
    pieces.sign.write_bytes(sign_data)
    return pieces


def pieces_in(directory):
    d = Path(directory)
    return Pieces(d / "header.bin", d / "partition.bin", d / "sign.bin")


def covered_crc(pieces):
    """The crc flashvet computes over the pieces as they are on disk."""
    header = pieces.header.read_bytes()
    image_length = struct.unpack_from("<I", header, 4)[0]
    part_length = (image_length - len(header)) & 0xFFFFFFFF
    with open(pieces.partition, "rb") as f:
        part = f.read(part_length)
    crc = crc_update(part, jamcrc(memoryview(header)[12:]))
    return crc_update(pieces.sign.read_bytes(), crc)


def set_crc(pieces, crc):
    with open(pieces.header, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<I", crc))


def fix_crc(pieces):
    """Makes the header crc match the pieces; returns it."""
    crc = covered_crc(pieces)
    set_crc(pieces, crc)
    return crc


def header_crc(pieces):
    with open(pieces.header, "rb") as f:
        f.seek(8)
        return struct.unpack("<I", f.read(4))[0]


def flip(path, offset, mask=0xFF):
    """Inverts the bits of mask in the byte at offset of path."""
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ mask]))


def truncate(path, length):
    with open(path, "r+b") as f:
        f.truncate(length)


def _main(argv):
    parser = argparse.ArgumentParser(description="flashvet image fixtures")
    sub = parser.add_subparsers(dest="command", required=True)
    keys = sub.add_parser("keys")
    keys.add_argument("dir")
    img = sub.add_parser("image")
    img.add_argument("dir")
    img.add_argument("--key", required=True, help="private key that signs")
    img.add_argument("--length", type=int, default=4096)
    img.add_argument("--header-length", type=int)
    img.add_argument("--type", type=int, default=0)
    img.add_argument("--model", type=int, default=70)
    fl = sub.add_parser("flip")
    fl.add_argument("file")
    fl.add_argument("offset", type=int)
    fix = sub.add_parser("fix-crc")
    fix.add_argument("dir")
    args = parser.parse_args(argv)

    if args.command == "keys":
        make_device_keys(args.dir)
    elif args.command == "image":
        key = KeyPair(Path(args.key), Path())
        write_image(args.dir, key, args.length, args.header_length, args.type, args.model)
    elif args.command == "flip":
        flip(args.file, args.offset)
    else:
        print(fix_crc(pieces_in(args.dir)))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
