"""The system CA files, through a webpull built to take them from a folder of
this build (tests/webpull/system-cas/*.crt). They are read before the first TLS
session, whether an https URL comes first, later, or through a redirect, each
file once; a plain-http run reads none. Unlike a --ca-certificate file, a chain
must reach a self-signed root among them."""

import re
import shutil
import subprocess

import pytest

from support import paths
from support.scripted import response, routes
from webpull_e2e import clean_env


@pytest.fixture
def system_cas():
    """The folder the test webpull reads, emptied before and after the test."""
    folder = paths.build_dir() / "tests" / "webpull" / "system-cas"
    binary = paths.test_binary("webpull-system-cas")
    if not binary.exists():
        pytest.fail("webpull-system-cas is not built: %s" % binary, pytrace=False)
    for old in folder.glob("*"):
        old.unlink()
    yield folder, binary
    for old in folder.glob("*"):
        old.unlink()


def secure_server(scripted, pki):
    return scripted(routes({"/s.txt": response(200, body=b"secure\n")}, keep_alive=True),
                    tls=pki.valid)


@pytest.mark.parametrize("how", ["first", "after http", "redirect"])
def test_system_ca_trusted_before_first_session(webpull, scripted, pki, workdir, system_cas,
                                                how):
    folder, binary = system_cas
    shutil.copy(pki.other_ca_cert, folder / "a-other.crt")
    shutil.copy(pki.ca_cert, folder / "b-test.crt")
    shutil.copy(pki.ca_cert, folder / "not-matched.pem")
    secure = secure_server(scripted, pki)
    target = secure.url("/s.txt", scheme="https")
    plain = scripted(routes({
        "/p.txt": response(200, body=b"plain\n"),
        "/go": response(302, {"Location": target}),
    }))
    # The file is named after the URL as given, also when it redirects.
    urls, saved = {
        "first": ([target], "s.txt"),
        "after http": ([plain.url("/p.txt"), target], "s.txt"),
        "redirect": ([plain.url("/go")], "go"),
    }[how]
    run = webpull("-q", *urls, binary=binary)
    assert (run.returncode, run.stderr) == (0, "")
    assert (workdir / saved).read_bytes() == b"secure\n"


def test_without_matching_system_ca_certificate_fails(webpull, scripted, pki, workdir,
                                                      system_cas):
    folder, binary = system_cas
    shutil.copy(pki.ca_cert, folder / "test-ca.pem")  # not *.crt
    shutil.copy(pki.other_ca_cert, folder / "other.crt")
    secure = secure_server(scripted, pki)
    run = webpull(secure.url("/s.txt", scheme="https"), binary=binary)
    assert run.returncode == 5
    assert run.stderr.endswith("Connection error: Invalid SSL certificate\n")
    assert not (workdir / "s.txt").exists()


@pytest.mark.parametrize("options, hinted", [
    ([], True),
    (["-q"], False),
    (["--no-check-certificate"], False),
])
def test_no_system_ca_file_at_all_is_named(webpull, scripted, pki, workdir, system_cas,
                                           options, hinted):
    folder, binary = system_cas
    shutil.copy(pki.ca_cert, folder / "test-ca.pem")  # not *.crt: nothing matches
    secure = secure_server(scripted, pki)
    run = webpull(*options, secure.url("/s.txt", scheme="https"), binary=binary)
    hint = ("No system CA certificates found (%s/*.crt): install ca-certificates or give "
            "--ca-certificate\n" % folder)
    assert (hint in run.stderr) == hinted
    if hinted:
        assert run.returncode == 5
        assert run.stderr.endswith("Connection error: Invalid SSL certificate\n" + hint)
    elif "-q" in options:
        assert (run.returncode, run.stderr) == (5, "")
    else:
        assert run.returncode == 0


def test_no_hint_when_a_ca_file_was_given(webpull, scripted, pki, workdir, system_cas):
    _, binary = system_cas
    secure = secure_server(scripted, pki)
    run = webpull("--ca-certificate", pki.other_ca_cert, secure.url("/s.txt", scheme="https"),
                  binary=binary)
    assert run.returncode == 5
    assert run.stderr.endswith("Connection error: Invalid SSL certificate\n")


def test_ca_certificate_option_replaces_system_cas(webpull, scripted, pki, workdir, system_cas):
    folder, binary = system_cas
    shutil.copy(pki.ca_cert, folder / "test-ca.crt")
    secure = secure_server(scripted, pki)
    run = webpull("-q", "--ca-certificate", pki.other_ca_cert, secure.url("/s.txt", scheme="https"),
                  binary=binary)
    assert run.returncode == 5


def test_system_intermediate_alone_is_no_anchor(webpull, scripted, pki, workdir, system_cas,
                                                chain):
    folder, binary = system_cas
    inter, served = chain
    server = scripted(routes({"/s.txt": response(200, body=b"secure\n")}), tls=served)
    url = server.url("/s.txt", scheme="https")
    shutil.copy(inter, folder / "intermediate.crt")
    run = webpull("-O", "out", url, binary=binary)
    assert run.returncode == 5
    assert run.stderr.endswith("Connection error: Invalid SSL certificate\n")
    assert not (workdir / "out").exists()
    # With its root beside it, the chain validates.
    shutil.copy(pki.ca_cert, folder / "root.crt")
    run = webpull("-q", "-O", "out", url, binary=binary)
    assert (run.returncode, run.stderr) == (0, "")


def opened(binary, folder, workdir, *args):
    """How often the run of binary with args opens each file of folder (strace)."""
    if shutil.which("strace") is None:
        pytest.fail("strace is not installed (scripts/install-deps)", pytrace=False)
    log = workdir / "strace.log"
    env = clean_env()
    # LeakSanitizer (the asan build) cannot run under ptrace.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                           binary, *map(str, args)], cwd=workdir, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    said = done.stderr.decode(errors="replace")
    if not log.exists() or (not log.read_text().strip() and "ptrace" in said.lower()):
        pytest.skip("strace cannot trace here: %s" % said.strip())
    assert done.returncode == 0, done.stderr
    text = log.read_text()
    return {f.name: len(re.findall(r'"%s"' % re.escape(str(f)), text))
            for f in folder.iterdir()}


@pytest.mark.native_only("strace follows the emulator, not the program")
def test_each_system_ca_file_is_read_once(scripted, pki, workdir, system_cas):
    folder, binary = system_cas
    shutil.copy(pki.other_ca_cert, folder / "a-other.crt")
    shutil.copy(pki.ca_cert, folder / "b-test.crt")
    shutil.copy(pki.ca_cert, folder / "not-matched.pem")
    secure = secure_server(scripted, pki)
    plain = scripted(routes({"/p.txt": response(200, body=b"plain\n")}))
    https = secure.url("/s.txt", scheme="https")
    assert opened(binary, folder, workdir, "-q", "-O", "p", plain.url("/p.txt")) == {
        "a-other.crt": 0, "b-test.crt": 0, "not-matched.pem": 0}
    assert opened(binary, folder, workdir, "-q", "-O", "s", https, https) == {
        "a-other.crt": 1, "b-test.crt": 1, "not-matched.pem": 0}
