"""The private network namespace: what is made inside stays inside, dropped
packets are dropped and counted, bound files are seen inside only."""

import socket

from support.scripted import response, routes

CURL = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "1"]


def test_servers_made_inside_are_reached_from_inside_only(netns, scripted):
    with netns.inside():
        server = scripted(routes({"/": response(204)}))
    with socket.socket() as outside:
        assert outside.connect_ex(("127.0.0.1", server.port)) != 0
    assert netns.run(*CURL, server.url("/")) == "204"
    assert len(server.requests) == 1


def test_dropped_packets_are_counted(netns):
    with netns.inside():
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
    with listener:
        port = listener.getsockname()[1]
        netns.drop("tcp dport %d counter" % port)
        with netns.inside():
            probe = socket.socket()
            probe.settimeout(0.5)
            try:
                assert probe.connect_ex(("127.0.0.1", port)) != 0
            finally:
                probe.close()
    assert netns.dropped()[0] >= 1


def test_bound_files_are_seen_inside(netns):
    netns.bind("/etc/hosts", "192.0.2.7 inside.test\n")
    assert netns.run("getent", "hosts", "inside.test").split()[0] == "192.0.2.7"
    with open("/etc/hosts") as f:
        assert "inside.test" not in f.read()
