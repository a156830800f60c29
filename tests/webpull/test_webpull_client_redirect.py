"""A redirect whose connection fails leaves nothing of itself in the client:
the next URL goes out exactly as if it had been the first."""

import socket

import pytest

from support.scripted import response, routes


@pytest.fixture
def refused_port():
    """A port of 127.0.0.1 bound but not listening: connects to it are refused."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_failed_redirect_leaves_the_next_post_as_given(webpull, scripted, refused_port,
                                                       status):
    target = "http://127.0.0.1:%d/gone" % refused_port
    server = scripted(routes({"/moved": response(status, {"Location": target}),
                              "/next": response(200, body=b"ok")}))
    run = webpull("-q", "-O", "-", "--post-data=DATA", server.url("/moved"),
                  server.url("/next"))
    assert run.returncode == 8, run.stderr  # the failed redirect's, kept by the run
    assert run.stdout == b"ok"
    first, second = server.requests
    assert (first.method, first.body) == ("POST", b"DATA")
    assert (second.method, second.target, second.body) == ("POST", "/next", b"DATA")
    assert second.header("Content-Length") == "4"
    assert second.header("Content-Type") == "application/x-www-form-urlencoded"


def test_failed_redirect_message_and_status(webpull, scripted, refused_port):
    target = "http://127.0.0.1:%d/gone" % refused_port
    server = scripted(routes({"/moved": response(307, {"Location": target})}))
    run = webpull("-O", "-", "--post-data=DATA", server.url("/moved"))
    assert run.returncode == 8
    assert run.stderr.endswith("Failed to redirect to /gone on 127.0.0.1\n")
    assert [r.body for r in server.requests] == [b"DATA"]
