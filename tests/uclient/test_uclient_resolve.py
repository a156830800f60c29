"""The name resolved within the client's timeout, in a private network
namespace whose name server takes every query and answers none. A lookup
given up on may go on inside the C library; it must not hold up or break
the URLs after it."""

import socket
import time

from support.scripted import response, routes

HOSTS = "127.0.0.1 localhost\n127.0.0.1 named.test\n"


def test_lookups_given_up_on_leave_later_urls_alone(driver, netns, scripted):
    with netns.inside():
        server = scripted(routes({"/f": response(200, body=b"file\n")}))
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 53))
    with silent:
        netns.bind("/etc/hosts", HOSTS)
        netns.bind("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        start = time.monotonic()
        out = driver("--timeout", "1000", "--go-on", "http://silent.test:%d/a" % server.port,
                     "--then", "http://silent.test:%d/b" % server.port,
                     "--then", "http://named.test:%d/f" % server.port,
                     "--then", server.url("/f"), netns=netns)
        seconds = time.monotonic() - start
    assert out.status == 0, out.events
    assert out.kinds().count("connect-failed") == 2, out.events
    connects = [line for line in out.events if line.startswith("connect ")]
    assert connects == ["connect 127.0.0.1 %d" % server.port] * 2, out.events
    assert out.body == b"file\n" * 2
    assert [r.target for r in server.requests] == ["/f", "/f"]
    # Two lookups of a second each; the resolver's own wait is 10 s.
    assert 1.5 < seconds < 6, out.events
