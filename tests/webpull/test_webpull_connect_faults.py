"""Connecting on a poor network, in a private network namespace: the name
resolved within -T, the addresses raced with the families interleaved, and
one deadline across every address. The faults cost seconds; the bounds are
generous."""

import socket
import subprocess
import time

import pytest

from support import paths
from support.scripted import response, routes
from webpull_e2e import clean_env, webpull_path

FAILED = "Failed to establish connection\n"


def run_inside(netns, workdir, *args):
    """(status, stderr, seconds) of webpull with args run in netns."""
    argv, _ = paths.command(webpull_path(), *args)
    start = time.monotonic()
    done = subprocess.run(netns.command(*argv, cwd=workdir), env=clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return done.returncode, done.stderr.decode("latin-1"), time.monotonic() - start


@pytest.fixture
def server(netns, scripted):
    with netns.inside():
        return scripted(routes({"/f": response(200, body=b"file\n")}))


SILENT = "nameserver 127.0.0.1\n"


@pytest.mark.parametrize("resolv,nsswitch,timeout,within", [
    (SILENT, None, 2, (1.5, 5)),  # the resolver's own wait is 10 s
    # A resolver's own limits within the time: they hold.
    (SILENT + "options timeout:1 attempts:1\n", None, 5, (0.5, 3.5)),
    # A name service whose waits resolv.conf does not bound: -T holds.
    (SILENT, "hosts: files mdns4_minimal dns\n", 2, (1.5, 5)),
])
def test_silent_resolver_ends_within_the_timeout(netns, server, workdir, resolv, nsswitch,
                                                 timeout, within):
    # A name server that takes every query and answers none.
    with netns.inside():
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 53))
    with silent:
        netns.bind("/etc/hosts", "127.0.0.1 localhost\n")
        netns.bind("/etc/resolv.conf", resolv)
        if nsswitch:
            netns.bind("/etc/nsswitch.conf", nsswitch)
        url = "http://silent.test:%d/f" % server.port
        status, stderr, seconds = run_inside(netns, workdir, "-T", str(timeout), url)
    assert status == 4, stderr
    assert stderr == "Downloading '%s'\n%s" % (url, FAILED)
    assert within[0] < seconds < within[1], stderr
    assert not server.connections


HOSTS = "127.0.0.1 localhost\n::1 dual.test\n127.0.0.1 dual.test\n"


@pytest.mark.parametrize("args,status,within", [
    ((), 0, (0, 5)),  # Happy Eyeballs: the IPv4 attempt starts after 250 ms
    (("-4",), 0, (0, 5)),
    (("-6", "-T", "2"), 4, (1.5, 5)),  # IPv4 is not tried
])
def test_dead_ipv6_and_live_ipv4(netns, server, workdir, args, status, within):
    netns.bind("/etc/hosts", HOSTS)
    netns.drop("ip6 daddr ::1 tcp dport %d" % server.port)
    url = "http://dual.test:%d/f" % server.port
    code, stderr, seconds = run_inside(netns, workdir, *args, url)
    assert code == status, stderr
    assert within[0] < seconds < within[1], stderr
    if status == 0:
        assert stderr.startswith("Downloading '%s'\nConnecting to 127.0.0.1:%d\n"
                                 % (url, server.port)), stderr
        assert (workdir / "f").read_bytes() == b"file\n"
    else:
        assert stderr == "Downloading '%s'\n%s" % (url, FAILED)
        assert not server.connections


def test_families_take_turns(netns, server, workdir):
    # getaddrinfo ranks both IPv6 addresses before the IPv4 one. In turns,
    # the second IPv6 address is never tried: the IPv4 attempt, second,
    # connects at once.
    for address in ("2001:db8::1", "2001:db8::2"):
        netns.run("ip", "addr", "add", address + "/128", "dev", "lo", "nodad")
    netns.bind("/etc/hosts", "2001:db8::1 three.test\n2001:db8::2 three.test\n"
               "127.0.0.1 three.test\n")
    netns.drop("ip6 daddr 2001:db8::1 tcp dport %d counter" % server.port,
               "ip6 daddr 2001:db8::2 tcp dport %d counter" % server.port)
    url = "http://three.test:%d/f" % server.port
    status, stderr, seconds = run_inside(netns, workdir, "-T", "2", url)
    assert status == 0, stderr
    assert stderr.startswith("Downloading '%s'\nConnecting to 127.0.0.1:%d\n"
                             % (url, server.port)), stderr
    first, second = netns.dropped()
    assert first >= 1 and second == 0, (first, second)
    assert seconds < 1.5, stderr


def test_one_deadline_across_dead_addresses(netns, server, workdir):
    netns.bind("/etc/hosts", "::1 dead.test\n127.0.0.1 dead.test\n127.0.0.2 dead.test\n")
    netns.drop("tcp dport %d" % server.port)
    url = "http://dead.test:%d/f" % server.port
    status, stderr, seconds = run_inside(netns, workdir, "-T", "2", url)
    assert status == 4, stderr
    assert stderr == "Downloading '%s'\n%s" % (url, FAILED)
    assert 1.5 < seconds < 4.5, stderr
