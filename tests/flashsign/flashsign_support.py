"""Running flashsign, and what its images should hold.

The format's second implementation is tests/support/imagetool.py: images
are also built and read here with it, never with flashsign's own code.
"""

import struct
import subprocess
from pathlib import Path

from support import imagetool, paths
from support.flashvet import Result

MODELS = imagetool.MODEL_TABLE
# How the usage text begins, after the reason for a bad command line.
USAGE_FIRST = "Usage:\n flashsign make --key PRIVATE.pem --model MODEL"


def pieces(prefix):
    prefix = str(prefix)
    return imagetool.Pieces(Path(prefix + ".hdr"), Path(prefix + ".part"), Path(prefix + ".sig"))


def run(*args, cwd=None, env=None, timeout=120, stdin=subprocess.DEVNULL, pass_fds=()):
    argv, program = paths.command(paths.binary("flashsign"), *args, argv0="flashsign")
    done = subprocess.run(argv, executable=program, capture_output=True, cwd=cwd, env=env,
                          timeout=timeout, stdin=stdin, pass_fds=pass_fds)
    return Result(done.returncode, done.stdout.decode(errors="surrogateescape"),
                  done.stderr.decode(errors="surrogateescape"))


def make(payload, prefix, key=None, model="TM05", options=(), **kwargs):
    signing = ["--key", key.private] if key is not None else []
    return run("make", *signing, "--model", model, *options, "--out", prefix, payload, **kwargs)


def verify(key_dir, p, *options):
    return run("verify", "--keys", key_dir, *options, "-h", p.header, "-m", p.partition, "-s",
               p.sign)


def info(p):
    """flashsign info's fields as a dict of name to value text."""
    result = run("info", "-h", p.header, "-m", p.partition, "-s", p.sign)
    assert (result.status, result.stderr) == (0, ""), result
    fields = {}
    for line in result.stdout.splitlines():
        name, _, value = line.partition(": ")
        fields[name] = value
    return fields


def expected_image(payload, image_type, model_id, header_length, key):
    """The three files of a signed image, built from the format alone:
    (header file, partition part, signature file) bytes."""
    image = bytearray(b"CPE0" + struct.pack("<IIHH", 144 + len(payload), 0, image_type,
                                            model_id) + bytes(128)) + payload
    signature = imagetool.sign(key.private, memoryview(image)[12:])
    sign_file = imagetool.sign_file_bytes(signature)
    crc = imagetool.crc_update(sign_file, imagetool.jamcrc(memoryview(image)[12:]))
    image[8:12] = struct.pack("<I", crc)
    return bytes(image[:header_length]), bytes(image[header_length:]), sign_file


def fixture_info(p):
    """The fields of an image as the Python reading of the format gives them."""
    header = p.header.read_bytes()
    magic, image_length, crc, image_type, model_id = struct.unpack_from("<4sIIHH", header)
    code = dict(MODELS).get(model_id, "not in the model table")
    part = image_length - len(header)
    sign_length = struct.unpack_from("<I", p.sign.read_bytes())[0]
    return {
        "magic": magic.decode(),
        "image length": str(image_length),
        "crc": f"{crc} (0x{crc:08x})",
        "type": f"{image_type} (key {'public_ssh.pem' if image_type == 12 else 'public.pem'})",
        "model": f"{model_id} ({code})",
        "header-file length": str(len(header)),
        "partition-part length": str(part) if part == p.partition.stat().st_size
        else f"{part} (the file holds {p.partition.stat().st_size})",
        "signature length": str(sign_length),
    }


def folder_state(folder):
    """Every name in folder (hidden ones too) with its bytes."""
    return {f.name: f.read_bytes() for f in Path(folder).iterdir() if f.is_file()}
