"""Edge cases of the header, model, checksum, signature and partition checks."""

import os
import struct
import subprocess

import pytest

from support import imagetool
from support.flashvet import TM05, crc_line, partition_lines


MISMATCH = "Model mismatch\n"
SHORT = "File too short while required CRC length too long\n"
BAD_CRC = "Image checksum is invalid\n"
VERIFY_FAILED = "Image verify failed, not formal image\n"


@pytest.mark.parametrize("model_id,code", imagetool.MODEL_TABLE)
def test_every_model_row_matches_its_code(model_id, code, device, make_image):
    device.set_model(code.encode())
    result = device.verify(make_image(length=300, model_id=model_id))
    assert (result.status, result.stderr) == (0, "")


@pytest.mark.parametrize("model_id,model_text,stderr", [
    (TM05, b"TM05\n", MISMATCH),
    (TM05, b"tm05", MISMATCH),
    (TM05, b"TM05 ", MISMATCH),
    (TM05, b"TM02", MISMATCH),
    (TM05, b"", "Failed to get model \n" + MISMATCH),
    (25, b"TM05", "model (25, TM05) doesnot exist\n" + MISMATCH),
    (0, b"TM05", "model (0, TM05) doesnot exist\n" + MISMATCH),
    (65535, b"TM05", "model (65535, TM05) doesnot exist\n" + MISMATCH),
    (25, b"TM05\nsecond line", "model (25, TM05\n) doesnot exist\n" + MISMATCH),
    (25, b"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "model (25, ABCDEFGHIJKLMNO) doesnot exist\n" + MISMATCH),
    (TM05, b"TM05" + b"\0" * 11, ""),
    (TM05, b"TM05XXXXXXXXXXX", MISMATCH),
    (68, b"WD1207X3" + b"X" * 40, MISMATCH),
])
def test_model_check(model_id, model_text, stderr, device, make_image):
    device.set_model(model_text)
    p = make_image(length=300, model_id=model_id)
    result = device.verify(p)
    assert result.stderr == stderr
    assert result.status == (0 if stderr == "" else 234)
    if stderr:
        assert result.stdout == partition_lines(p.partition)


def test_missing_model_file(device, make_image):
    device.remove_model()
    result = device.verify(make_image(length=300))
    lines = result.stderr.splitlines(keepends=True)
    # cat reports the missing file itself before the two lines of ours.
    assert lines[-2:] == ["Failed to get model \n", MISMATCH]
    assert len(lines) == 3 and "No such file" in lines[0]
    assert result.status == 234


# Something other than a regular file at the model path is never handed to
# cat, which would wait for ever on a FIFO without a writer (the timeout
# stands for that hang) or read an endless device: the failed model read.
@pytest.mark.parametrize("kind", ["fifo", "fifo with a writer", "directory", "/dev/null",
                                  "/dev/zero"])
def test_model_path_that_is_no_regular_file(kind, device, make_image):
    device.remove_model()
    path = device.model_file
    writer = None
    if kind.startswith("fifo"):
        os.mkfifo(path)
        if kind == "fifo with a writer":
            writer = subprocess.Popen(["sh", "-c", 'printf TM05 >"$0"', str(path)])
    elif kind == "directory":
        path.mkdir()
    else:
        path.symlink_to(kind)
    try:
        p = make_image(length=300)
        result = device.verify(p, timeout=20)
    finally:
        if writer:
            writer.kill()
            writer.wait()
        if path.is_dir() and not path.is_symlink():
            path.rmdir()
        else:
            path.unlink()
    assert (result.stdout, result.stderr, result.status) == (
        partition_lines(p.partition), "Failed to get model \n" + MISMATCH, 234)


def test_model_path_reaches_the_shell_as_one_word(device, make_image, tmp_path):
    # The test build's model file name holds "$(touch injected)" and a quote.
    assert "$(touch injected)" in str(device.model_file)
    work = tmp_path / "cwd"
    work.mkdir()
    result = device.verify(make_image(length=300), cwd=work)
    assert (result.status, result.stderr) == (0, "")
    assert not (work / "injected").exists()


# The magic's bytes reversed (its value read big-endian), in lower case, and
# one bit off in each of the four bytes.
@pytest.mark.parametrize("magic", [b"0EPC", b"cpe0", b"BPE0", b"CQE0", b"CPD0", b"CPE1"])
def test_wrong_magic_is_refused_before_the_model_is_read(magic, device, make_image):
    device.remove_model()
    p = make_image(length=300)
    with open(p.header, "r+b") as f:
        f.write(magic)
    result = device.verify(p)
    assert (result.status, result.stderr) == (234, "Invalid image block\n")
    assert result.stdout == partition_lines(p.partition)


@pytest.mark.parametrize("image_type,second", [(12, True), (0, False), (13, False),
                                               (65535, False)])
def test_image_type_chooses_the_key(image_type, second, device, keys, make_image):
    right = keys[1] if second else keys[0]
    wrong = keys[0] if second else keys[1]
    good = device.verify(make_image(length=2000, image_type=image_type, key=right))
    assert (good.status, good.stderr) == (0, "")
    bad = device.verify(make_image(length=2000, image_type=image_type, key=wrong))
    assert (bad.status, bad.stderr) == (234, "error EVP_VerifyFinal\n" + VERIFY_FAILED)


@pytest.mark.parametrize("content,stderr", [
    (None, "error fopen public key \n"),
    ("private", "error PEM_read_RSAPublicKey\n"),
    (b"", "error PEM_read_RSAPublicKey\n"),
    (b"-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
     "error PEM_read_RSAPublicKey\n"),
    (os.urandom(300), "error PEM_read_RSAPublicKey\n"),
    ("directory", "error PEM_read_RSAPublicKey\n"),
    ("ec", "error PEM_read_RSAPublicKey\n"),
], ids=["missing", "private key", "empty", "bad base64 body", "garbage", "directory", "ec key"])
@pytest.mark.parametrize("second", [False, True], ids=["public.pem", "public_ssh.pem"])
def test_unusable_key_file(content, stderr, second, device, keys, make_image, tmp_path):
    path = device.key_path(second)
    path.unlink()
    if content == "private":
        path.write_bytes((keys[1] if second else keys[0]).private.read_bytes())
    elif content == "directory":
        path.mkdir()
    elif content == "ec":
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", str(tmp_path / "ec.pem")], check=True)
        subprocess.run(["openssl", "pkey", "-in", str(tmp_path / "ec.pem"), "-pubout", "-out",
                        str(path)], check=True)
    elif content is not None:
        path.write_bytes(content)
    result = device.verify(make_image(length=300, image_type=12 if second else 0))
    assert (result.status, result.stderr) == (234, stderr + VERIFY_FAILED)


@pytest.mark.parametrize("length,stderr,status", [
    (0, "error EVP_VerifyFinal\n" + VERIFY_FAILED, 234),
    (1, "error EVP_VerifyFinal\n" + VERIFY_FAILED, 234),
    (4096, "error EVP_VerifyFinal\n" + VERIFY_FAILED, 234),
    (4097, "sign_info len is invalid\n", 234),
    (0x80000000, "sign_info len is invalid\n", 234),
    (0xFFFFFFFF, "sign_info len is invalid\n", 234),
])
def test_signature_length(length, stderr, status, device, make_image):
    p = make_image(length=300, signature=os.urandom(min(length, 5000)), signature_length=length)
    result = device.verify(p)
    assert (result.status, result.stderr) == (status, stderr)


def test_signature_trailer_is_only_checksummed(device, make_image):
    p = make_image(length=300, trailer=b"after the signature" * 10)
    result = device.verify(p)
    assert (result.status, result.stderr) == (0, "")
    imagetool.flip(p.sign, p.sign.stat().st_size - 1)
    result = device.verify(p)
    assert (result.status, result.stderr) == (234, BAD_CRC)
    imagetool.fix_crc(p)
    result = device.verify(p)
    assert (result.status, result.stderr) == (0, "")


# header file length, image length: several 65536-byte blocks on each side.
SIZES = [
    (144, 144), (144, 145), (145, 145), (65535, 65536), (65536, 65536), (65536, 65537),
    (65548, 65548), (65548, 200000), (200000, 200000), (70000, 70000 + 3 * 65536 + 5),
    (144, 4 * 65536), (3 * 65536, 3 * 65536 + 1),
]


@pytest.mark.parametrize("header_length,length", SIZES)
def test_image_sizes(header_length, length, device, make_image):
    p = make_image(length=length, header_length=header_length, partition_extra=100)
    result = device.verify(p)
    into_partition = length > header_length
    assert result.stderr == ("start to read mtd\n" if into_partition else "")
    assert result.status == 0
    crc = imagetool.header_crc(p)
    assert result.stdout == partition_lines(p.partition) + crc_line(crc, crc)


def test_a_wholly_held_image_never_reads_the_partition(device, make_image):
    # Any read of a process's own memory at offset 0 fails with EIO.
    p = make_image(length=1000)
    p = p.__class__(p.header, "/proc/self/mem", p.sign)
    result = device.verify(p)
    assert (result.status, result.stderr) == (0, "")


def set_image_length(p, value):
    with open(p.header, "r+b") as f:
        f.seek(4)
        f.write(struct.pack("<I", value))


@pytest.mark.parametrize("image_length", [0, 5, 11, 12, 143, 999])
def test_image_length_below_the_header_file(image_length, device, make_image):
    # Refused before any range is read, so the computed value stays the
    # start value; the wrapped partition length is never tried.
    p = make_image(length=1000, partition_extra=5000)
    set_image_length(p, image_length)
    imagetool.fix_crc(p)
    result = device.verify(p)
    assert (result.status, result.stderr) == (234, BAD_CRC)
    assert result.stdout == partition_lines(p.partition) + crc_line(imagetool.header_crc(p),
                                                                    0xFFFFFFFF)


def test_partition_shorter_than_the_image(device, make_image):
    p = make_image(length=200000, header_length=1000)
    imagetool.truncate(p.partition, 150000)
    result = device.verify(p)
    assert (result.status, result.stderr) == (234, SHORT + BAD_CRC)
    # The stand-in value 1 carries on over the signature file.
    exact = imagetool.crc_update(p.sign.read_bytes(), 1)
    need = imagetool.header_crc(p)
    assert result.stdout == partition_lines(p.partition) + crc_line(need, exact)
    # On one stream: the partition, the range's line, the crc line, the verdict.
    assert device.run_merged("-h", p.header, "-m", p.partition, "-s", p.sign) == (
        234, partition_lines(p.partition) + SHORT + crc_line(need, exact) + BAD_CRC)


def test_failed_range_fails_even_when_the_crc_was_crafted_to_match(device, make_image):
    # A short partition ends its range with the stand-in value 1; a header
    # crc equal to the signature file's crc continued from 1 must not pass.
    p = make_image(length=200000, header_length=1000)
    imagetool.truncate(p.partition, 150000)
    crafted = imagetool.crc_update(p.sign.read_bytes(), 1)
    imagetool.set_crc(p, crafted)
    result = device.verify(p)
    assert result.stdout == partition_lines(p.partition) + crc_line(crafted, crafted)
    assert (result.status, result.stderr) == (234, SHORT + BAD_CRC)


def test_partition_read_error_fails_the_checksum(device, make_image):
    # Reading a process's own memory at offset 0 fails with EIO.
    p = make_image(length=1000, header_length=500)
    p = p.__class__(p.header, "/proc/self/mem", p.sign)
    result = device.verify(p)
    assert result.stderr == "File read failed while computing CRC\n" + BAD_CRC
    assert result.status == 234


@pytest.mark.parametrize("piece", ["header", "partition", "sign"])
def test_directory_as_a_piece(piece, device, make_image, tmp_path):
    p = make_image(length=1000, header_length=500)
    p = p.__class__(**{**p.__dict__, piece: tmp_path})
    result = device.verify(p)
    assert (result.status, result.stderr) == (254, f'can not open "{tmp_path}" for reading\n')
    shown = {"header": "", "partition": f"target mtd {tmp_path}\n",
             "sign": partition_lines(p.partition)}[piece]
    assert result.stdout == shown


@pytest.mark.parametrize("piece,stderr,status", [
    ("header", "", 251),
    ("partition", SHORT + BAD_CRC, 234),
    ("sign", "", 251),
])
def test_empty_piece(piece, stderr, status, device, make_image):
    p = make_image(length=1000, header_length=500)
    imagetool.truncate(getattr(p, piece), 0)
    if piece == "sign":
        imagetool.fix_crc(p)
    result = device.verify(p)
    assert (result.status, result.stderr) == (status, stderr)


def test_partition_bytes_past_the_image_are_not_covered(device, make_image):
    p = make_image(length=5000, header_length=1000, partition_extra=1000)
    for offset in (4000, 4500, 4999):
        imagetool.flip(p.partition, offset)
    result = device.verify(p)
    assert (result.status, result.stderr) == (0, "start to read mtd\n")


def test_environment_cannot_steer_the_checks(device, make_image, tmp_path):
    # A cat of the caller's own that claims the right model, and an OpenSSL
    # configuration that would load a provider module from the caller's path.
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "cat").write_text("#!/bin/sh\nprintf TM05\n")
    (fake / "cat").chmod(0o755)
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\nconfig_diagnostics = 1\n[init]\nproviders = prov\n"
                    f"[prov]\nevil = evil\n[evil]\nmodule = {tmp_path}/evil.so\nactivate = 1\n")
    env = {**os.environ, "PATH": f"{fake}:{os.environ.get('PATH', '')}",
           "OPENSSL_CONF": str(conf)}
    p = make_image(length=3000, header_length=1000)
    result = device.verify(p, env=env)
    assert (result.status, result.stderr) == (0, "start to read mtd\n")
    device.set_model(b"TM02")
    result = device.verify(p, env=env)
    assert (result.status, result.stderr) == (234, MISMATCH)


@pytest.mark.parametrize("piece", ["header", "sign"])
def test_piece_too_long_for_a_32_bit_length(piece, device, make_image):
    # Sparse: 4 GiB + 200 bytes would read as 200 if cut to 32 bits, and the
    # checksum would then cover other bytes than the signature.
    p = make_image(length=1000)
    with open(getattr(p, piece), "r+b") as f:
        f.truncate((1 << 32) + 200)
    result = device.verify(p)
    assert result.stderr == "File length unknown while computing CRC\n" + BAD_CRC
    assert result.stdout == partition_lines(p.partition) + crc_line(
        imagetool.header_crc(p), 0xFFFFFFFF)
    assert result.status == 234
