"""Edges of make's and info's command line: the payload from standard input,
prefixes as long as the file system takes, the pass phrase of an encrypted
key from --key-pass, and a folder given as a piece."""

import os
import subprocess

import pytest

from flashsign_support import folder_state, make, pieces, run, verify
from support import imagetool


@pytest.fixture
def payload(tmp_path):
    path = tmp_path / "payload"
    path.write_bytes(imagetool.random_bytes(100000, seed=7))
    return path


def same_image(a, b):
    return all((a.parent / f"{a.name}.{s}").read_bytes() == (b.parent / f"{b.name}.{s}").read_bytes()
               for s in ("hdr", "part", "sig"))


def test_dash_is_standard_input(tmp_path, keys, payload):
    assert make(payload, tmp_path / "file", keys[0]).status == 0
    with open(payload, "rb") as stdin:
        result = make("-", tmp_path / "stdin", keys[0], stdin=stdin)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert same_image(tmp_path / "file", tmp_path / "stdin")


NAME_MAX = 255


@pytest.mark.parametrize("length,error", [
    (NAME_MAX - 8, None),
    (NAME_MAX - 5, None),  # PREFIX.part is NAME_MAX bytes
    (NAME_MAX - 4, "File name too long"),
])
def test_a_prefix_as_long_as_its_names_allow(length, error, tmp_path, keys, key_dir, payload):
    out = tmp_path / ("p" * length)
    before = folder_state(tmp_path)
    result = make(payload, out, keys[0])
    if error:
        assert (result.status, result.stderr) == (
            2, f"flashsign: cannot write beside {out}.part: {error}\n")
        assert folder_state(tmp_path) == before
        return
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert sorted(f.name for f in tmp_path.iterdir()) == sorted(
        [payload.name] + [f"{out.name}.{s}" for s in ("hdr", "part", "sig")])
    assert verify(key_dir, pieces(out)).status == 0


@pytest.fixture(scope="module")
def encrypted(tmp_path_factory):
    """(encrypted key, the same key in plain form, its pass phrase)."""
    d = tmp_path_factory.mktemp("encrypted")
    phrase = "a pass phrase"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass", f"pass:{phrase}",
                    "-out", d / "enc.pem"], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", d / "enc.pem", "-passin", f"pass:{phrase}",
                    "-out", d / "plain.pem"], check=True, capture_output=True)
    return d / "enc.pem", d / "plain.pem", phrase


def test_the_pass_phrase_of_an_encrypted_key(tmp_path, payload, encrypted):
    enc, plain, phrase = encrypted
    assert make(payload, tmp_path / "plain", imagetool.KeyPair(plain, None)).status == 0
    (tmp_path / "phrase").write_text(phrase + "\nthe rest is not read\n")
    reader, writer = os.pipe()
    os.write(writer, (phrase + "\n").encode())
    os.close(writer)
    env = dict(os.environ, PHRASE=phrase)
    try:
        for source in ("env:PHRASE", f"file:{tmp_path}/phrase", f"fd:{reader}"):
            result = make(payload, tmp_path / "enc", imagetool.KeyPair(enc, None), "TM05",
                          ["--key-pass", source], env=env, pass_fds=(reader,))
            assert (result.status, result.stdout, result.stderr) == (0, "", ""), source
            assert same_image(tmp_path / "plain", tmp_path / "enc"), source
    finally:
        os.close(reader)


def test_an_encrypted_key_without_its_pass_phrase_writes_nothing(tmp_path, payload, encrypted):
    enc = encrypted[0]
    (tmp_path / "wrong").write_text("not it\n")
    before = folder_state(tmp_path)
    env = dict(os.environ)
    env.pop("UNSET_PHRASE", None)
    for options, line in [
        ([], f"{enc}: an encrypted key; give its pass phrase with --key-pass"),
        (["--key-pass", f"file:{tmp_path}/wrong"],
         f"{enc}: the pass phrase does not decrypt the key"),
        (["--key-pass", "env:UNSET_PHRASE"], "--key-pass env:UNSET_PHRASE: UNSET_PHRASE is not set"),
        (["--key-pass", f"file:{tmp_path}/none"],
         f"--key-pass file:{tmp_path}/none: No such file or directory"),
    ]:
        result = make(payload, tmp_path / "out", imagetool.KeyPair(enc, None), "TM05", options,
                      env=env)
        assert (result.status, result.stdout, result.stderr) == (2, "", f"flashsign: {line}\n")
        assert folder_state(tmp_path) == before


def test_info_refuses_a_folder_as_a_piece(tmp_path, keys, payload):
    assert make(payload, tmp_path / "out", keys[0]).status == 0
    p = pieces(tmp_path / "out")
    folder = tmp_path / "folder"
    folder.mkdir()
    for args in (["-h", folder, "-m", p.partition, "-s", p.sign],
                 ["-h", p.header, "-m", folder, "-s", p.sign],
                 ["-h", p.header, "-m", p.partition, "-s", folder]):
        result = run("info", *args)
        assert (result.status, result.stdout, result.stderr) == (
            2, "", f"flashsign: {folder}: a directory, not a piece of an image\n")
