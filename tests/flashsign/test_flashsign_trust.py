"""Nothing a device should not trust: keys the device cannot read or must not
believe, an empty payload, a header file longer than the device reads. Each
is refused with one line, nothing written; the boundary cases beside them
are made and verified."""

import base64
import random
import subprocess

import pytest

from flashsign_support import USAGE_FIRST, folder_state, make, pieces, run, verify
from support import imagetool


def der(tag, body):
    length = len(body)
    if length < 128:
        head = bytes([length])
    else:
        size = length.to_bytes((length.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + body


def der_integer(value):
    return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def public_key_pem(path, bits, exponent, odd_modulus=True):
    """A SubjectPublicKeyInfo RSA key of a made-up modulus of `bits` bits."""
    modulus = random.Random(bits).getrandbits(bits) | 1 << (bits - 1)
    modulus = modulus | 1 if odd_modulus else modulus & ~1
    algorithm = der(0x30, bytes.fromhex("06092a864886f70d010101") + b"\x05\x00")
    key = der(0x30, der_integer(modulus) + der_integer(exponent))
    body = base64.b64encode(der(0x30, algorithm + der(0x03, b"\x00" + key))).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    path.write_text("-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) +
                    "\n-----END PUBLIC KEY-----\n")
    return path


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def odd_keys(tmp_path_factory):
    """name -> (path, given as --key or as --public-key, the line's ending)."""
    d = tmp_path_factory.mktemp("odd-keys")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", d / "rsa.pem")
    openssl("rsa", "-in", d / "rsa.pem", "-RSAPublicKey_out", "-out", d / "pkcs1.pem")
    openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", d / "pss.pem")
    openssl("pkey", "-in", d / "pss.pem", "-pubout", "-out", d / "pss.pub.pem")
    return {
        "pkcs1 public": (d / "pkcs1.pem", "public",
                         "not in the form the device reads, a SubjectPublicKeyInfo PEM key "
                         "(BEGIN PUBLIC KEY); BEGIN RSA PUBLIC KEY is PKCS#1: convert it with "
                         "openssl pkey -pubin -in OLD -out NEW"),
        "exponent 1": (public_key_pem(d / "e1.pem", 2048, 1), "public",
                       "a public exponent of 1; an RSA key needs an odd one of at least 3"),
        "exponent 65536": (public_key_pem(d / "e65536.pem", 2048, 65536), "public",
                           "a public exponent of 65536; an RSA key needs an odd one of at "
                           "least 3"),
        "even modulus": (public_key_pem(d / "even.pem", 2048, 65537, odd_modulus=False),
                         "public", "OpenSSL's check refuses the key"),
        "pss private": (d / "pss.pem", "private",
                        "an RSA-PSS key, for PSS signatures only; the device verifies "
                        "PKCS#1 v1.5 signatures: use a plain RSA key"),
        "pss public": (d / "pss.pub.pem", "public",
                       "an RSA-PSS key, for PSS signatures only; the device verifies "
                       "PKCS#1 v1.5 signatures: use a plain RSA key"),
        "16400 bits": (public_key_pem(d / "big.pem", 16400, 65537), "public",
                       "a 16400-bit key; the device verifies keys of at most 16384 bits"),
    }


KEY_ROWS = ["pkcs1 public", "exponent 1", "exponent 65536", "even modulus", "pss private",
            "pss public", "16400 bits"]


@pytest.mark.parametrize("row", KEY_ROWS)
def test_a_key_the_device_must_not_trust_is_refused(row, odd_keys, tmp_path, earlier):
    path, kind, line = odd_keys[row]
    # The signer would write the padded digest itself: it is never run.
    signer = tmp_path / "signer"
    signer.write_text("#!/bin/sh\ntouch \"$0.ran\"\n")
    signer.chmod(0o755)
    before = folder_state(tmp_path)
    if kind == "private":
        result = make(earlier, tmp_path / "out", imagetool.KeyPair(path, None))
    else:
        result = make(earlier, tmp_path / "out", None, "TM05",
                      ["--signer", signer, "--public-key", path])
    assert (result.status, result.stdout, result.stderr) == (2, "", f"flashsign: {path}: {line}\n")
    assert folder_state(tmp_path) == before


def test_exponent_3_is_trusted(tmp_path, earlier):
    keys = tmp_path / "keys"
    keys.mkdir()
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt",
            "rsa_keygen_pubexp:3", "-out", tmp_path / "e3.pem")
    openssl("pkey", "-in", tmp_path / "e3.pem", "-pubout", "-out", keys / "public.pem")
    result = make(earlier, tmp_path / "e3", imagetool.KeyPair(tmp_path / "e3.pem", None),
                  "TM05", ["--public-key", keys / "public.pem"])
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert verify(keys, pieces(tmp_path / "e3")).status == 0


def test_an_empty_payload_is_refused(tmp_path, keys, earlier):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    before = folder_state(tmp_path)
    for payload, stdin in [(empty, subprocess.DEVNULL), ("/dev/stdin", subprocess.DEVNULL)]:
        result = make(payload, tmp_path / "out", keys[0], stdin=stdin)
        assert (result.status, result.stdout, result.stderr) == (
            2, "", f"flashsign: {payload}: an empty payload; an image needs at least one byte "
            "after its header\n")
        assert folder_state(tmp_path) == before


def test_a_header_file_longer_than_the_device_reads_is_refused(tmp_path, keys, key_dir,
                                                              earlier):
    result = make(earlier, tmp_path / "long", keys[0], "TM05",
                  ["--header-length", "2147483648"])
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.startswith("flashsign: --header-length wants a number from 144 to "
                                    "2147483647, not '2147483648'\n" + USAGE_FIRST)
    # The longest length the device reads: the payload fits the header file.
    result = make(earlier, tmp_path / "long", keys[0], "TM05",
                  ["--header-length", "2147483647"])
    assert (result.status, result.stderr) == (0, "")
    p = pieces(tmp_path / "long")
    assert (p.header.stat().st_size, p.partition.stat().st_size) == (144 + 70000, 0)
    assert verify(key_dir, p).status == 0
    assert run("info", "-h", p.header, "-m", p.partition, "-s", p.sign).status == 0
