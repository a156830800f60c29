"""The command line and exit statuses: help and version, bad command lines
(status 1, the reason then the usage on standard error), the refusals and
failures of make (status 2, one line, nothing written), info's failures and
verify's statuses, which are the device verifier's."""

import os
import shutil
import struct
import subprocess

import pytest

from support import imagetool
from flashsign_support import USAGE_FIRST, folder_state, info, make, pieces, run, verify
from support import paths


@pytest.mark.parametrize("args", [["--help"], ["make", "--help"], ["info", "--help"],
                                  ["verify", "--help"]])
def test_help_is_the_usage_on_standard_output(args):
    result = run(*args)
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout.startswith(USAGE_FIRST)
    for word in ("--key", "--key-pass", "--signer", "--public-key", "--signer-timeout", "--model", "--type",
                 "--header-length", "--out", "--keys", "--version"):
        assert word in result.stdout


@pytest.mark.parametrize("word", ["--version", "-V"])
def test_version(word):
    result = run(word)
    assert (result.status, result.stdout, result.stderr) == (
        0, "flashsign %s\n" % paths.settings()["version"], "")


M = ["--key", "k.pem", "--model", "TM05", "--out", "o"]
BAD = [
    ([], None),
    (["sign"], "flashsign: unknown command 'sign'"),
    (["--version", "make"], "flashsign: unknown command '--version'"),
    (["make", "--model", "TM05", "--out", "o", "p"], "flashsign: make wants either --key or --signer"),
    (["make", *M, "--signer", "s", "p"], "flashsign: make wants either --key or --signer"),
    (["make", "--signer", "s", "--model", "32", "--out", "o", "p"],
     "flashsign: --signer wants --public-key, the key its signature must verify with"),
    (["make", "--key", "k.pem", "--out", "o", "p"], "flashsign: make wants --model"),
    (["make", "--key", "k.pem", "--model", "32", "p"], "flashsign: make wants --out PREFIX"),
    (["make", "--key", "k.pem", "--model", "32", "--out", "", "p"],
     "flashsign: --out wants a PREFIX of the files' names, not ''"),
    (["make", "--key", "k.pem", "--model", "32", "--out", "dir/", "p"],
     "flashsign: --out wants a PREFIX of the files' names, not 'dir/'"),
    (["make", *M, "--key-pass", "pass:secret", "p"],
     "flashsign: --key-pass wants env:VAR, file:PATH or fd:N, not 'pass:secret'"),
    (["make", *M, "--key-pass", "fd:x", "p"],
     "flashsign: --key-pass wants env:VAR, file:PATH or fd:N, not 'fd:x'"),
    (["make", "--signer", "s", "--public-key", "k", "--key-pass", "env:P", "--model", "32",
      "--out", "o", "p"], "flashsign: --key-pass goes with --key"),
    (["make", *M], "flashsign: make wants a PAYLOAD file"),
    (["make", *M, "p", "q"], "flashsign: one payload only: 'q' is one too many"),
    (["make", *M, "--model", "tm05", "p"],
     "flashsign: unknown model 'tm05': a code of the model table or an id from 0 to 65535"),
    (["make", *M, "--model", "65536", "p"],
     "flashsign: unknown model '65536': a code of the model table or an id from 0 to 65535"),
    (["make", *M, "--header-length", "143", "p"],
     "flashsign: --header-length wants a number from 144 to 2147483647, not '143'"),
    (["make", *M, "--header-length", "2147483648", "p"],
     "flashsign: --header-length wants a number from 144 to 2147483647, not '2147483648'"),
    (["make", *M, "--header-length", "0x100", "p"],
     "flashsign: --header-length wants a number from 144 to 2147483647, not '0x100'"),
    (["make", *M, "--type", "65536", "p"],
     "flashsign: --type wants a number from 0 to 65535, not '65536'"),
    (["make", "--signer", "s", "--public-key", "k", "--signer-timeout", "0", "--model", "32",
      "--out", "o", "p"], "flashsign: --signer-timeout wants whole seconds from 1, not '0'"),
    (["make", *M, "--bogus", "p"], "flashsign: unrecognized option '--bogus'"),
    (["make", *M, "p", "--key"], "flashsign: option '--key' requires an argument"),
    (["info", "-h", "a", "-m", "b"],
     "flashsign: wants all three pieces: -h HEADER -m PARTITION -s SIGNATURE"),
    (["info", "-h", "a", "-m", "b", "-s", "c", "d"], "flashsign: unexpected argument 'd'"),
    (["info", "-x"], "flashsign: invalid option -- 'x'"),
    (["verify", "-h", "a", "-m", "b", "-s", "c"], "flashsign: verify wants --keys DIR"),
    (["verify", "--keys", "k", "--header-length", "100", "-h", "a", "-m", "b", "-s", "c"],
     "flashsign: --header-length wants 0 (any) or a number from 144 to 4294967295, not '100'"),
]


@pytest.mark.parametrize("args,line", BAD, ids=[" ".join(a) or "nothing" for a, _ in BAD])
def test_bad_command_line(args, line, tmp_path):
    result = run(*args, cwd=tmp_path)
    assert (result.status, result.stdout) == (1, "")
    if line is None:
        assert result.stderr.startswith(USAGE_FIRST)
    else:
        assert result.stderr.startswith(line + "\n" + USAGE_FIRST)
    assert list(tmp_path.iterdir()) == []


def small_key(tmp_path, bits):
    return imagetool.make_key_pair(tmp_path / f"k{bits}.pem", tmp_path / f"k{bits}.pub.pem", bits)


def test_refusals_write_nothing(tmp_path, keys, earlier):
    small = small_key(tmp_path, 1024)
    (tmp_path / "big").mkdir()
    huge = tmp_path / "big" / "huge"  # apart: folder_state reads what it lists
    with open(huge, "wb") as f:
        f.truncate((1 << 32) - 144)  # sparse: one byte past the longest image
    folder = tmp_path / "folder"
    folder.mkdir()
    before = folder_state(tmp_path)
    out = tmp_path / "out"
    cases = [
        (make(earlier, out, small), f"flashsign: {small.private}: a 1024-bit key; "
                                    "at least 2048 bits are needed"),
        (make(earlier, out, None, "TM05", ["--signer", "/bin/false", "--public-key",
                                           small.public]),
         f"flashsign: {small.public}: a 1024-bit key; at least 2048 bits are needed"),
        (make(huge, out, keys[0]), f"flashsign: {huge}: the image would be longer than "
                                   "4294967295 bytes"),
        (make(tmp_path / "missing", out, keys[0]),
         f"flashsign: {tmp_path}/missing: No such file or directory"),
        (make(folder, out, keys[0]), f"flashsign: {folder}: a directory, not a payload"),
        (make(earlier, tmp_path / "nowhere" / "out", keys[0]),
         f"flashsign: cannot write beside {tmp_path}/nowhere/out.hdr: No such file or directory"),
        (make(earlier, out, imagetool.KeyPair(keys[0].public, None)),
         f"flashsign: {keys[0].public}: no private key in PEM form"),
        (make(earlier, out, None, "TM05", ["--signer", "/bin/false", "--public-key",
                                           keys[0].private]),
         f"flashsign: {keys[0].private}: no public key in PEM form"),
    ]
    for result, line in cases:
        assert (result.status, result.stdout, result.stderr) == (2, "", line + "\n")
    assert folder_state(tmp_path) == before


def test_a_key_of_2048_bits_is_enough(tmp_path, earlier):
    # The floor itself: 2048 bits signs; the signature is 256 bytes.
    key = small_key(tmp_path, 2048)
    assert make(earlier, tmp_path / "k", key).status == 0
    assert info(pieces(tmp_path / "k"))["signature length"] == "256"


def test_same_inputs_same_bytes(tmp_path, keys, earlier):
    first = folder_state(tmp_path)
    for prefix in ("out", "again"):
        result = make(earlier, tmp_path / prefix, keys[0])
        assert (result.status, result.stdout, result.stderr) == (0, "", "")
    now = folder_state(tmp_path)
    for suffix in ("hdr", "part", "sig"):
        assert now[f"out.{suffix}"] == first[f"out.{suffix}"] == now[f"again.{suffix}"]


def test_make_replaces_an_earlier_image(tmp_path, keys, earlier, key_dir):
    p = pieces(tmp_path / "out")
    assert make(earlier, tmp_path / "out", keys[1], "TK52", ["--type", "12"]).status == 0
    fields = info(p)
    assert (fields["type"], fields["model"]) == ("12 (key public_ssh.pem)", "32 (TK52)")
    assert verify(key_dir, p).status == 0
    assert sorted(f.name for f in tmp_path.iterdir()) == ["out.hdr", "out.part", "out.sig",
                                                          "payload"]


def test_payload_from_a_pipe(tmp_path, keys):
    # Read as it comes, its length known only at its end.
    payload = imagetool.random_bytes(200000, seed=3)
    (tmp_path / "file").write_bytes(payload)
    assert make(tmp_path / "file", tmp_path / "a", keys[0]).status == 0
    reader, writer = os.pipe()
    os.set_blocking(writer, True)
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        os.write(writer, payload)
        os._exit(0)
    os.close(writer)
    try:
        result = make("/dev/stdin", tmp_path / "b", keys[0], stdin=reader)
    finally:
        os.close(reader)
        os.waitpid(pid, 0)
    assert result.status == 0
    for suffix in ("hdr", "part", "sig"):
        assert (tmp_path / f"a.{suffix}").read_bytes() == (tmp_path / f"b.{suffix}").read_bytes()


def test_info_failures(tmp_path, keys, earlier):
    p = pieces(tmp_path / "out")
    short_header = tmp_path / "short.hdr"
    short_header.write_bytes(p.header.read_bytes()[:143])
    short_sign = tmp_path / "short.sig"
    short_sign.write_bytes(p.sign.read_bytes()[:15])
    for args, line in [
        (["-h", short_header, "-m", p.partition, "-s", p.sign],
         f"flashsign: {short_header}: 143 bytes, too short for an image header"),
        (["-h", p.header, "-m", p.partition, "-s", short_sign],
         f"flashsign: {short_sign}: 15 bytes, too short for a sign_info"),
        (["-h", tmp_path / "none", "-m", p.partition, "-s", p.sign],
         f"flashsign: {tmp_path}/none: No such file or directory"),
    ]:
        result = run("info", *args)
        assert (result.status, result.stdout, result.stderr) == (2, "", line + "\n")


def test_info_shows_what_does_not_verify(tmp_path, keys, earlier):
    p = pieces(tmp_path / "out")
    header = bytearray(p.header.read_bytes())
    header[0:4] = b"0EP\x01"
    header[14:16] = struct.pack("<H", 71)
    p.header.write_bytes(header)
    with open(p.partition, "ab") as f:
        f.write(b"past the image")
    fields = info(p)
    assert fields["magic"] == "0EP\\x01 (not CPE0)"
    assert fields["model"] == "71 (not in the model table)"
    assert fields["partition-part length"] == "70000 (the file holds 70014)"
    header[4:8] = struct.pack("<I", 100)
    p.header.write_bytes(header)
    assert info(p)["partition-part length"] == (
        "none (the image ends inside the header file; the file holds 70014)")


def test_output_that_cannot_be_written_fails(tmp_path, keys, earlier):
    p = pieces(tmp_path / "out")
    for args in (["--version"], ["--help"],
                 ["info", "-h", p.header, "-m", p.partition, "-s", p.sign]):
        argv, program = paths.command(paths.binary("flashsign"), *args, argv0="flashsign")
        with open("/dev/full", "w") as full:
            done = subprocess.run(argv, executable=program, stdout=full,
                                  stderr=subprocess.PIPE, timeout=120, stdin=subprocess.DEVNULL)
        assert (done.returncode, done.stderr) == (
            2, b"flashsign: standard output: No space left on device\n"), args


def test_verify_statuses(tmp_path, keys, earlier, key_dir):
    p = pieces(tmp_path / "out")
    short = tmp_path / "short"
    short.write_bytes(p.header.read_bytes()[:143])
    result = verify(key_dir, imagetool.Pieces(tmp_path / "none", p.partition, p.sign))
    assert (result.status, result.stdout, result.stderr) == (
        254, "", f'can not open "{tmp_path}/none" for reading\n')
    result = verify(key_dir, imagetool.Pieces(short, p.partition, p.sign))
    assert (result.status, result.stderr) == (251, "")
    # The key folder holds only public.pem: an image of type 12 finds no key.
    only_first = tmp_path / "only-first"
    only_first.mkdir()
    (only_first / "public.pem").write_bytes(keys[0].public.read_bytes())
    assert make(earlier, tmp_path / "second", keys[1], "TM05", ["--type", "12"]).status == 0
    result = verify(only_first, pieces(tmp_path / "second"))
    assert (result.status, result.stderr) == (
        234, "error fopen public key \nImage verify failed, not formal image\n")
    assert verify(only_first, p).status == 0
    # Signed with the other key of the pair.
    assert make(earlier, tmp_path / "other", keys[1]).status == 0
    result = verify(key_dir, pieces(tmp_path / "other"))
    assert (result.status, result.stderr) == (
        234, "start to read mtd\nerror EVP_VerifyFinal\nImage verify failed, not formal image\n")


def can_mount_tmpfs():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /mnt"],
                          capture_output=True).returncode == 0


@pytest.mark.skipif(not can_mount_tmpfs(), reason="needs root and a mount namespace")
def test_full_file_system_writes_nothing(tmp_path, keys, earlier):
    # A 256 KiB tmpfs of its own mount namespace, an earlier image in it,
    # and a payload of 1 MiB that cannot fit.
    (tmp_path / "big").write_bytes(imagetool.random_bytes(1 << 20, seed=1))
    tiny = tmp_path / "tiny"
    tiny.mkdir()
    argv, program = paths.command(paths.binary("flashsign"), "make", "--key", keys[0].private,
                                  "--model", "TM05", "--out", tiny / "out", tmp_path / "big",
                                  argv0="flashsign")
    script = ('mount -t tmpfs -o size=256k none "$1" && cp "$2".hdr "$2".part "$2".sig "$1" && '
              'shift 2 && "$@"; status=$?; ls -A "$0" > "$0.list"; '
              'cat "$0"/out.part > "$0.part"; exit $status')
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, str(tiny), str(tiny),
                           str(tmp_path / "out"), program, *argv[1:]],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (
        2, "", f"flashsign: {tiny}/out.part: No space left on device\n")
    assert (tmp_path / "tiny.list").read_text().split() == ["out.hdr", "out.part", "out.sig"]
    assert (tmp_path / "tiny.part").read_bytes() == (tmp_path / "out.part").read_bytes()
