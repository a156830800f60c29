"""A port taken between choosing it and binding it: the server starts on another."""

import socket

import pytest

from support import process
from support.nginx import Nginx
from support.tinyproxy import Tinyproxy


@pytest.fixture
def taken_port(monkeypatch):
    """The first port handed out is already held by a listener of ours."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    busy = holder.getsockname()[1]
    real = process.free_port
    handed = []

    def first_busy(*args, **kw):
        handed.append(busy if not handed else real(*args, **kw))
        return handed[-1]

    monkeypatch.setattr(process, "free_port", first_busy)
    yield busy, handed
    holder.close()


@pytest.mark.parametrize("make", [
    lambda d: Nginx(d / "n", d),
    lambda d: Tinyproxy(d / "t"),
], ids=["nginx", "tinyproxy"])
def test_server_moves_off_a_taken_port(workdir, taken_port, make):
    busy, handed = taken_port
    server = make(workdir)
    server.start()
    try:
        assert handed[0] == busy and server.port != busy
        assert process.owns_listener(server.proc.pid, server.port)
        assert not process.owns_listener(server.proc.pid, busy)
    finally:
        server.stop()
