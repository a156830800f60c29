"""The system CA files, through a webpull built to take them from a folder of
this build (tests/webpull/system-cas/*.crt). They are read before the first TLS
session, whether an https URL comes first, later, or through a redirect."""

import shutil

import pytest

from support import paths
from support.scripted import response, routes


@pytest.fixture
def system_cas():
    """The folder the test webpull reads, emptied before and after the test."""
    folder = paths.build_dir() / "tests" / "webpull" / "system-cas"
    binary = paths.binary("webpull-system-cas")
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


def test_ca_certificate_option_replaces_system_cas(webpull, scripted, pki, workdir, system_cas):
    folder, binary = system_cas
    shutil.copy(pki.ca_cert, folder / "test-ca.crt")
    secure = secure_server(scripted, pki)
    run = webpull("-q", "--ca-certificate", pki.other_ca_cert, secure.url("/s.txt", scheme="https"),
                  binary=binary)
    assert run.returncode == 5
