"""Copies that find no memory (strdup failing as it does then, through a
preloaded tests/plugins/webpull-fail-strdup.so): a credential's copy is
none and its text blanked all the same; a URL whose location cannot be
kept names no file, so nothing is written under another name."""

import base64

import pytest

from support import paths
from support.scripted import response, routes

pytestmark = pytest.mark.native_only("a preloaded library would be loaded into qemu itself")


@pytest.fixture
def failing_copy(webpull):
    shim = paths.build_dir() / "tests" / "plugins" / "webpull-fail-strdup.so"
    if not shim.exists():
        pytest.fail("not built: %s" % shim, pytrace=False)

    def run(victim, *args):
        # The sanitizers' runtime wants to be first; the shim only replaces strdup.
        return webpull(*args, env={"LD_PRELOAD": str(shim), "FAIL_STRDUP_OF": victim,
                                   "ASAN_OPTIONS": "verify_asan_link_order=0"})

    return run


def authorization(server, index=-1):
    return server.requests[index].header("Authorization")


@pytest.mark.parametrize("victim,given,as_if", [
    ("alice-sec", ["--user", "alice-sec", "--password", "pw-sec"], ["--password", "pw-sec"]),
    ("pw-sec", ["--user", "alice-sec", "--password", "pw-sec"], ["--user", "alice-sec"]),
], ids=["user", "password"])
def test_credential_without_memory_is_none(failing_copy, webpull, scripted, victim, given,
                                          as_if):
    server = scripted(routes({"/f": response(200, body=b"x")}))
    run = failing_copy(victim, "-q", "-O", "-", *given, server.url("/f"))
    assert (run.returncode, run.stdout) == (0, b"x")
    # As though the option had not been given at all.
    plain = webpull("-q", "-O", "-", *as_if, server.url("/f"))
    assert plain.returncode == 0
    assert authorization(server, 0) == authorization(server, 1)
    whole = "Basic " + base64.b64encode(b"alice-sec:pw-sec").decode()
    assert authorization(server, 0) != whole


def test_location_without_memory_names_no_file(failing_copy, scripted, workdir):
    server = scripted(routes({"/named-file": response(200, body=b"body")}))
    run = failing_copy("/named-file", server.url("/named-file"))
    assert run.returncode == 3
    assert "Cannot open output file" in run.stderr
    assert sorted(p.name for p in workdir.iterdir()) == []
