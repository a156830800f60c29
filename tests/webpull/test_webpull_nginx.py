"""Against a real web server: sizes, real ranges, 416 and redirects."""

import os

import pytest

SIZES = [0, 1, 255, 256, 257, 65535, 65536, 1 << 20]


@pytest.fixture
def site(workdir, nginx_factory):
    root = workdir / "www"
    root.mkdir()
    for size in SIZES:
        (root / ("s%d.bin" % size)).write_bytes(os.urandom(size))
    (root / "big.bin").write_bytes(os.urandom(300000))
    server = nginx_factory(root, extra_server="""
        location = /old { return 301 /big.bin; }
        location = /loop { return 302 /loop; }
    """)
    out = workdir / "out"
    out.mkdir()
    return root, server, out


@pytest.mark.parametrize("size", SIZES)
def test_sizes(webpull, site, size):
    root, server, out = site
    run = webpull(server.url("/s%d.bin" % size), cwd=out)
    assert run.returncode == 0, run.stderr
    assert (out / ("s%d.bin" % size)).read_bytes() == (root / ("s%d.bin" % size)).read_bytes()
    assert run.stderr.endswith("Download completed (%d bytes)\n" % size)


@pytest.mark.parametrize("have", [1, 1000, 299999])
def test_real_range(webpull, site, have):
    root, server, out = site
    data = (root / "big.bin").read_bytes()
    (out / "big.bin").write_bytes(data[:have])
    run = webpull("-c", server.url("/big.bin"), cwd=out)
    assert run.returncode == 0, run.stderr
    assert (out / "big.bin").read_bytes() == data
    assert run.stderr.endswith("Download completed (300000 bytes)\n")
    assert "GET /big.bin HTTP/1.1\" 206" in server.access_log_text()


def test_complete_file_gets_416(webpull, site):
    root, server, out = site
    data = (root / "big.bin").read_bytes()
    (out / "big.bin").write_bytes(data)
    run = webpull("-c", server.url("/big.bin"), cwd=out)
    assert run.returncode == 0
    assert run.stderr.endswith("File download already fully retrieved; nothing to do.\n")
    assert (out / "big.bin").read_bytes() == data


def test_redirect(webpull, site):
    root, server, out = site
    run = webpull(server.url("/old"), cwd=out)
    assert run.returncode == 0, run.stderr
    assert "Redirected to /big.bin on 127.0.0.1\n" in run.stderr
    assert (out / "old").read_bytes() == (root / "big.bin").read_bytes()


def test_redirect_loop_stops_at_ten(webpull, site):
    root, server, out = site
    run = webpull("-O", "x", server.url("/loop"), cwd=out)
    assert run.returncode == 8
    assert run.stderr.count("Redirected to /loop on 127.0.0.1\n") == 10
    assert run.stderr.endswith("HTTP error 302\n")


def test_missing_file(webpull, site):
    root, server, out = site
    run = webpull("-q", server.url("/nope"), cwd=out)
    assert (run.returncode, run.stderr) == (8, "")
    assert list(out.iterdir()) == []
