"""A real web server: bodies of many sizes, a large one, its redirects."""

import hashlib

import pytest

SIZES = [0, 1, 255, 256, 257, 65535, 65536, 65537, 1 << 20]


@pytest.fixture
def site(nginx_factory, workdir):
    root = workdir / "www"
    root.mkdir()
    for size in SIZES:
        (root / ("f%d" % size)).write_bytes(bytes((i * 31 + 7) & 0xFF for i in range(size)))
    with open(root / "large", "wb") as f:
        block = hashlib.sha256(b"seed").digest() * 2048
        for _ in range(512):
            f.write(block)
    server = nginx_factory(root, extra_server="location = /old { return 301 /f256; }\n"
                                              "location = /gone { return 404; }\n")
    server.root_dir = root
    return server


@pytest.mark.parametrize("size", SIZES)
def test_file_sizes(site, driver, size):
    out = driver(site.url("/f%d" % size))
    assert out.body == (site.root_dir / ("f%d" % size)).read_bytes()
    assert out.ends() == ["eof 1 %d" % size]
    assert ("content-length", str(size)) in out.headers()


def test_large_body(site, driver):
    data = (site.root_dir / "large").read_bytes()
    out = driver("--read-size", 256, site.url("/large"))
    assert hashlib.sha256(out.body).digest() == hashlib.sha256(data).digest()
    assert out.ends() == ["eof 1 %d" % len(data)]


def test_range(site, driver):
    out = driver("--header", "Range: bytes=100-199", site.url("/f65536"))
    assert out.first("headers") == ["206"]
    assert out.body == (site.root_dir / "f65536").read_bytes()[100:200]


def test_nginx_redirect_and_error(site, driver):
    out = driver("--redirects", 1, site.url("/old"))
    assert out.first("redirect") == ["1", "127.0.0.1", "/f256"]
    assert len(out.body) == 256
    out = driver(site.url("/gone"))
    assert out.first("headers") == ["404"]
    assert out.status == 0


def test_sequence_on_one_client(site, driver):
    urls = [site.url("/f%d" % s) for s in (1, 65537, 0, 257)]
    out = driver(urls[0], *sum((["--then", u] for u in urls[1:]), []))
    assert out.ends() == ["eof 1 1", "eof 1 65537", "eof 1 0", "eof 1 257"]
