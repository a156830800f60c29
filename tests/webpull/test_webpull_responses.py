"""Responses from scripted servers: statuses, partial answers, redirects,
early ends, stalls, several URLs."""

import socket
import threading

import pytest

from webpull_e2e import meter_line, status_lines
from support.scripted import chunked, response, routes

BODY = bytes(range(256)) * 4  # 1000 bytes would do; 1024 keeps chunk edges honest


def serve(scripted, mapping):
    return scripted(routes(mapping))


@pytest.mark.parametrize("status,headers,message,code", [
    (404, (), "HTTP error 404\n", 8),
    (500, (), "HTTP error 500\n", 8),
    (302, (), "HTTP error 302\n", 8),  # no Location: no redirect to follow
    (206, (("Content-Range", "bytes 0-1023/1024"),),
     "Error: Partial content received, full content requested\n", 8),
    (416, (), "File download already fully retrieved; nothing to do.\n", 0),
])
def test_refused_and_finished_statuses(webpull, scripted, workdir, status, headers, message, code):
    server = serve(scripted, {"/f.bin": response(status, headers, body=BODY)})
    url = server.url("/f.bin")
    run = webpull(url)
    assert run.returncode == code
    assert run.stderr == status_lines(url, message, port=server.port)
    assert list(workdir.iterdir()) == []
    quiet = webpull("-q", url)
    assert (quiet.returncode, quiet.stderr) == (code, "")


def test_download_lines_and_file(webpull, scripted, workdir):
    server = serve(scripted, {"/dir/f.bin": response(200, body=BODY)})
    url = server.url("/dir/f.bin?x=1")
    run = webpull(url)
    assert run.returncode == 0
    assert (workdir / "f.bin").read_bytes() == BODY
    assert (workdir / "f.bin").stat().st_mode & 0o777 == 0o644 & ~current_umask()
    head = status_lines(url, "Writing to 'f.bin'\n", port=server.port)
    assert run.stderr.startswith(head)
    assert run.stderr.endswith(meter_line("f.bin", 1024, 1024) + "\nDownload completed (1024 bytes)\n")
    request = server.requests[0]
    assert (request.method, request.header("User-Agent"), request.header("Range")) == (
        "GET", "webpull", None)
    assert request.header("Content-Type") is None


def current_umask():
    import os
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("path,name", [("/", "index.html"), ("/a/b/", "index.html"),
                                       ("/x%20y.txt", "x y.txt"), ("/q.txt?a=/b", "q.txt")])
def test_name_from_url(webpull, scripted, workdir, path, name):
    server = scripted(lambda conn, req: conn.send(response(200, body=b"n\n")))
    run = webpull("-q", server.url(path))
    assert run.returncode == 0, run.stderr
    assert [p.name for p in workdir.iterdir()] == [name]


def test_existing_derived_name_is_not_overwritten(webpull, scripted, workdir):
    server = serve(scripted, {"/f.bin": response(200, body=BODY)})
    (workdir / "f.bin").write_bytes(b"keep")
    url = server.url("/f.bin")
    run = webpull(url)
    assert run.returncode == 3
    assert run.stderr == status_lines(
        url, "Writing to 'f.bin'\n", "Cannot open output file: File exists\n", port=server.port)
    assert (workdir / "f.bin").read_bytes() == b"keep"
    run = webpull("-O", "f.bin", url)
    assert run.returncode == 0
    assert (workdir / "f.bin").read_bytes() == BODY


def test_output_in_missing_directory(webpull, scripted):
    server = serve(scripted, {"/f.bin": response(200, body=BODY)})
    run = webpull("-q", "-O", "no/such/dir/out", server.url("/f.bin"))
    assert (run.returncode, run.stderr) == (3, "")


def test_204_truncates_named_output(webpull, scripted, workdir):
    server = serve(scripted, {"/f": response(204, length=False)})
    (workdir / "out").write_bytes(b"old contents")
    run = webpull("-O", "out", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b""
    assert "Writing to 'out'\n" in run.stderr


def test_missing_content_length_and_chunked(webpull, scripted, workdir):
    from support.scripted import chunked
    server = serve(scripted, {
        "/c": response(200, (("Transfer-Encoding", "chunked"),), body=chunked(BODY[:300], BODY[300:])),
    })
    run = webpull("-O", "out", server.url("/c"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == BODY
    assert run.stderr.endswith("Download completed (1024 bytes)\n")
    assert "%" not in run.stderr, "no percentage without an announced length"


def test_post_data(webpull, scripted):
    server = scripted(lambda conn, req: conn.send(response(200, body=b"ok")))
    for data in ("a=1&b=two words", ""):
        run = webpull("-q", "-O", "out", "--post-data=" + data, "-U", "probe/1", server.url("/p"))
        assert run.returncode == 0, run.stderr
        request = server.requests[-1]
        assert request.method == "POST"
        assert request.body == data.encode()
        assert request.header("Content-Type") == "application/x-www-form-urlencoded"
        assert request.header("User-Agent") == "probe/1"


def test_spider_counts_and_stores_nothing(webpull, scripted, workdir):
    server = serve(scripted, {"/f.bin": response(200, body=BODY)})
    url = server.url("/f.bin")
    run = webpull("-s", url)
    assert run.returncode == 0
    assert run.stderr == status_lines(url, "\nDownload completed (1024 bytes)\n", port=server.port)
    assert list(workdir.iterdir()) == []
    run = webpull("--spider", "-q", server.url("/missing"))
    assert (run.returncode, run.stderr) == (8, "")


def test_standard_output(webpull, scripted, workdir):
    server = serve(scripted, {"/a": response(200, body=b"first\n"), "/b": response(200, body=b"second\n")})
    run = webpull("-O", "-", server.url("/a"), server.url("/b"))
    assert run.returncode == 0
    assert run.stdout == b"first\nsecond\n"
    assert run.stderr.count("Writing to stdout\n") == 2
    assert meter_line("-", 7, 7) + "\n" in run.stderr
    assert list(workdir.iterdir()) == []


def test_early_close(webpull, scripted, workdir):
    def cut(conn, request):
        conn.send(response(200, (("Content-Length", "1024"),), body=BODY[:500], length=False))
    server = scripted(cut)
    url = server.url("/f.bin")
    run = webpull(url)
    assert run.returncode == 4
    assert run.stderr.endswith("\nConnection reset prematurely\n")
    assert "Download completed" not in run.stderr
    assert (workdir / "f.bin").read_bytes() == BODY[:500]
    (workdir / "f.bin").unlink()
    run = webpull("-q", url)
    assert (run.returncode, run.stderr) == (4, "")


def test_connection_refused(webpull, scripted):
    server = scripted(lambda conn, req: None)
    port = server.port
    server.stop()
    for quiet in ([], ["-q"]):
        run = webpull(*quiet, "http://127.0.0.1:%d/f" % port)
        assert run.returncode == 4
        assert run.stderr.endswith("Failed to establish connection\n")
        assert "Connecting to" not in run.stderr


@pytest.mark.parametrize("script", ["silent", "headers-then-silent"])
def test_stall_times_out(webpull, scripted, workdir, script):
    def silent(conn, request):
        conn.stall()

    def headers_then_silent(conn, request):
        conn.send(response(200, (("Content-Length", "1024"),), body=BODY[:100], length=False))
        conn.stall()
    server = scripted(silent if script == "silent" else headers_then_silent)
    run = webpull("-T", "1", "-O", "out", server.url("/f"))
    assert run.returncode == 4
    assert run.stderr.endswith("Connection error: Connection timed out\n")


# --- resuming -------------------------------------------------------------

OLD = b"o" * 1000
NEW = b"n" * 1000


def resume_run(webpull, scripted, workdir, answer, old=OLD, name="part"):
    server = scripted(answer)
    if old is not None:
        (workdir / name).write_bytes(old)
    run = webpull("-c", "-O", name, server.url("/f"))
    return run, server, (workdir / name).read_bytes() if (workdir / name).exists() else None


def answer_206(content_range, body=NEW):
    headers = (("Content-Range", content_range),) if content_range else ()
    return lambda conn, req: conn.send(response(206, headers, body=body))


@pytest.mark.parametrize("content_range,body,code,message,result", [
    ("bytes 1000-1999/2000", NEW, 0, None, OLD + NEW),
    ("bytes 500-1499/1500", NEW, 0, None, OLD[:500] + NEW),      # starts before: overwrite
    ("bytes 0-999/1000", NEW, 0, None, NEW),
    ("bytes 1500-2499/2500", NEW, 8, "Content-Range header is invalid\n", OLD),  # a hole
    ("bytes 1000-1999/*", NEW, 8, "Content-Range header is invalid\n", OLD),
    ("garbage", NEW, 8, "Content-Range header is invalid\n", OLD),
    ("bytes 1000 -1999/2000", NEW, 8, "Content-Range header is invalid\n", OLD),
    ("bytes 1000-1999/99999999999999999999999", NEW, 8, "Content-Range header is invalid\n", OLD),
    (None, NEW, 8, "Content-Range header is missing\n", OLD),
    # A range that does not reach the total would leave the file short of it.
    ("bytes 0-9/2000", NEW[:10], 8, "Content-Range bytes 0-9/2000 does not complete the file\n",
     OLD),
    ("bytes 1000-1499/2000", NEW[:500], 8,
     "Content-Range bytes 1000-1499/2000 does not complete the file\n", OLD),
    ("bytes 500-509/1000", NEW[:10], 8,
     "Content-Range bytes 500-509/1000 does not complete the file\n", OLD),
    ("bytes 0-1999/2000", NEW * 2, 0, None, NEW * 2),  # before the end, up to the total
], ids=["after", "before", "from-zero", "hole", "no-total", "garbage", "blank", "overflow",
        "missing", "short-from-zero", "short-after", "short-inside", "whole"])
def test_resume_partial_answers(webpull, scripted, workdir, content_range, body, code, message,
                                result):
    run, server, data = resume_run(webpull, scripted, workdir, answer_206(content_range, body))
    assert server.requests[0].header("Range") == "bytes=1000-"
    assert run.returncode == code, run.stderr
    assert data == result
    if message:
        assert run.stderr.endswith("Connecting to 127.0.0.1:%d\n%s" % (server.port, message))
    else:
        assert run.stderr.endswith("Download completed (%d bytes)\n" % len(result))


# A resumed 206 brings exactly the bytes its range names: fewer is a premature
# end, more ends the request at the range's end, the file never past the total.
RANGED = bytes(range(256)) * 2  # 512 bytes, distinct at every chunk edge
SHORT = "Connection reset prematurely\n"
LONG = "Partial content exceeds its Content-Range\n"


@pytest.mark.parametrize("content_range,body,framing,message,kept", [
    ("bytes 1000-1999/2000", RANGED[:50], "length", SHORT, 50),
    ("bytes 1000-1999/2000", RANGED[:50], "close", SHORT, 50),
    ("bytes 1000-1999/2000", RANGED[:50], "chunked", SHORT, 50),
    ("bytes 1000-1999/2000", b"", "length", SHORT, 0),
    ("bytes 1000-1009/1010", RANGED, "length", LONG, 10),
    ("bytes 1000-1009/1010", RANGED, "close", LONG, 10),
    ("bytes 1000-1009/1010", RANGED, "chunked", LONG, 10),
    ("bytes 1000-1269/1270", RANGED, "length", LONG, 270),  # past the first chunk
    ("bytes 1000-1255/1256", RANGED[:257], "length", LONG, 256),  # one byte past a chunk
    ("bytes 500-999/1000", RANGED, "length", LONG, 500),  # from inside the file
], ids=["short", "short-close", "short-chunked", "empty", "long", "long-close", "long-chunked",
        "long-second-chunk", "long-by-one", "long-from-inside"])
def test_resume_body_held_to_its_range(webpull, scripted, workdir, content_range, body, framing,
                                       message, kept):
    first = int(content_range.split()[1].split("-")[0])
    headers = [("Content-Range", content_range)]
    if framing == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
        body = chunked(body[:100], body[100:])
    server = scripted(lambda conn, req: conn.send(
        response(206, headers, body=body, length=framing == "length")))
    for quiet in ([], ["-q"]):
        (workdir / "part").write_bytes(OLD)
        run = webpull(*quiet, "-c", "-O", "part", server.url("/f"))
        assert run.returncode == 4, run.stderr
        assert run.stderr.endswith("\n" + message) if not quiet else run.stderr == ""
        assert run.stderr.count(message) == (0 if quiet else 1)
        assert "Download completed" not in run.stderr
        data = (workdir / "part").read_bytes()
        assert data == OLD[:first] + RANGED[:kept] + OLD[first + kept:]


def test_resume_body_past_its_range_ends_at_once(webpull, scripted, workdir):
    # The server names 1000 body bytes, sends 500 and holds the connection:
    # the request ends at the range's end, not at the time-out.
    def script(conn, request):
        conn.send(response(206, (("Content-Range", "bytes 1000-1009/1010"),
                                  ("Content-Length", "1000")), body=RANGED[:500], length=False))
        conn.stall()
    server = scripted(script)
    (workdir / "part").write_bytes(OLD)
    run = webpull("-T", "20", "-c", "-O", "part", server.url("/f"), timeout=15)
    assert run.returncode == 4, run.stderr
    assert run.stderr.endswith("\n" + LONG)
    assert (workdir / "part").read_bytes() == OLD + RANGED[:10]


def test_resume_body_of_its_range_completes(webpull, scripted, workdir):
    server = scripted(answer_206("bytes 1000-1255/1256", RANGED[:256]))
    (workdir / "part").write_bytes(OLD)
    run = webpull("-c", "-O", "part", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert run.stderr.endswith("Download completed (1256 bytes)\n")
    assert (workdir / "part").read_bytes() == OLD + RANGED[:256]


def test_resume_answered_in_full_cuts_the_file(webpull, scripted, workdir):
    short = b"s" * 300
    run, _, data = resume_run(webpull, scripted, workdir,
                              lambda conn, req: conn.send(response(200, body=short)))
    assert run.returncode == 0, run.stderr
    assert data == short


def test_resume_416_leaves_file(webpull, scripted, workdir):
    run, _, data = resume_run(webpull, scripted, workdir,
                              lambda conn, req: conn.send(response(416)))
    assert run.returncode == 0
    assert run.stderr.endswith("File download already fully retrieved; nothing to do.\n")
    assert data == OLD


@pytest.mark.parametrize("old", [None, b""])
def test_resume_without_partial_file_sends_no_range(webpull, scripted, workdir, old):
    run, server, data = resume_run(webpull, scripted, workdir,
                                   lambda conn, req: conn.send(response(200, body=NEW)), old=old)
    assert run.returncode == 0
    assert server.requests[0].header("Range") is None
    assert data == NEW


def test_resume_measures_derived_name_for_stdout(webpull, scripted, workdir):
    server = scripted(answer_206("bytes 1000-1999/2000"))
    (workdir / "f").write_bytes(OLD)
    run = webpull("-q", "-c", "-O", "-", server.url("/f"))
    assert run.returncode == 0
    assert server.requests[0].header("Range") == "bytes=1000-"
    assert run.stdout == NEW


def restart_script(second):
    def script(conn, request):
        if request.header("Range"):
            conn.send(response(204, length=False))
        else:
            conn.send(second)
    return script


def test_resume_answered_204_restarts_without_range(webpull, scripted, workdir):
    server = scripted(restart_script(response(200, body=NEW)))
    (workdir / "part").write_bytes(OLD)
    run = webpull("-c", "-O", "part", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert [r.header("Range") for r in server.requests] == ["bytes=1000-", None]
    assert run.stderr.count("Connecting to") == 2
    assert (workdir / "part").read_bytes() == NEW


def test_resume_204_restart_with_derived_name_exists(webpull, scripted, workdir):
    server = scripted(restart_script(response(200, body=NEW)))
    (workdir / "f").write_bytes(OLD)
    run = webpull("-c", server.url("/f"))
    assert run.returncode == 3
    assert run.stderr.endswith("Writing to 'f'\nCannot open output file: File exists\n")
    assert (workdir / "f").read_bytes() == OLD


def test_resume_204_restart_that_cannot_start_stops_the_run(webpull, scripted, workdir):
    # The server answers the Range with 204 and is gone before the request goes
    # out again: the run stops with the start's result and no line, as when a
    # further URL cannot start.
    other = serve(scripted, {"/ok": response(200, body=b"fine\n")})
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    asked = []

    def answer_once():
        conn, _ = listener.accept()
        listener.close()
        with conn:
            asked.append(conn.recv(65536))
            conn.sendall(response(204, (("Connection", "close"),), length=False))

    server = threading.Thread(target=answer_once, daemon=True)
    server.start()
    (workdir / "part").write_bytes(OLD)
    url = "http://127.0.0.1:%d/f" % port
    run = webpull("-c", "-O", "part", url, other.url("/ok"))
    server.join(5)
    assert b"Range: bytes=1000-" in asked[0]
    assert run.returncode == 255  # the client's -1 from the failed connect
    assert run.stderr == status_lines(url, port=port)
    assert other.requests == []
    assert (workdir / "part").read_bytes() == OLD


# --- redirects ------------------------------------------------------------

def test_redirect_named_by_started_url(webpull, scripted, workdir):
    server = serve(scripted, {
        "/start": response(302, (("Location", "/sub/../evil.sh"),)),
        "/evil.sh": response(200, body=b"payload\n"),
    })
    url = server.url("/start")
    run = webpull(url)
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith(status_lines(
        url, "Redirected to /evil.sh on 127.0.0.1\n", "Writing to 'start'\n", port=server.port))
    assert [p.name for p in workdir.iterdir()] == ["start"]
    assert (workdir / "start").read_bytes() == b"payload\n"


def test_resume_through_redirect_writes_the_measured_file(webpull, scripted, workdir):
    def target(conn, request):
        assert request.header("Range") == "bytes=1000-"
        conn.send(response(206, (("Content-Range", "bytes 1000-1999/2000"),), body=NEW))
    server = serve(scripted, {"/start": response(301, (("Location", "/other.bin"),)),
                              "/other.bin": target})
    (workdir / "start").write_bytes(OLD)
    run = webpull("-c", server.url("/start"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "start").read_bytes() == OLD + NEW
    assert not (workdir / "other.bin").exists()


def chain(n, final=b"end\n"):
    """/<p>0 redirects to /<p>1 ... /<p>n, which answers 200."""
    def make(prefix):
        mapping = {"/%s%d" % (prefix, i): response(302, (("Location", "/%s%d" % (prefix, i + 1)),))
                   for i in range(n)}
        mapping["/%s%d" % (prefix, n)] = response(200, body=final)
        return mapping
    return make


def test_redirect_limit_counts_across_urls(webpull, scripted, workdir):
    mapping = {**chain(6)("a"), **chain(6)("b")}
    server = serve(scripted, mapping)
    run = webpull("-O", "out", server.url("/a0"), server.url("/b0"))
    assert run.stderr.count("Redirected to") == 10
    assert "Redirected to /b4 on 127.0.0.1\n" in run.stderr
    assert run.stderr.endswith("HTTP error 302\n")
    assert run.returncode == 8
    assert [r.target for r in server.requests][-1] == "/b4"


def test_ten_redirects_are_followed(webpull, scripted, workdir):
    server = serve(scripted, chain(10)("r"))
    run = webpull("-q", "-O", "out", server.url("/r0"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "out").read_bytes() == b"end\n"


def test_failed_redirect(webpull, scripted, workdir):
    dead = scripted(lambda conn, req: None)
    dead_port = dead.port
    dead.stop()
    server = serve(scripted, {"/f": response(302, (("Location", "http://127.0.0.1:%d/x" % dead_port),))})
    run = webpull("-O", "out", server.url("/f"))
    assert run.returncode == 8
    last = run.stderr.splitlines()[-1]
    assert last.startswith("Failed to redirect to ") and " on 127.0.0.1" in last
    quiet = webpull("-q", "-O", "out", server.url("/f"))
    assert (quiet.returncode, quiet.stderr) == (8, "")


# --- several URLs ---------------------------------------------------------

def test_urls_in_order_once_each(webpull, scripted, workdir):
    server = serve(scripted, {"/%d" % i: response(200, body=b"%d\n" % i) for i in range(3)})
    urls = [server.url("/%d" % i) for i in (2, 0, 1)]
    run = webpull(*urls)
    assert run.returncode == 0
    assert [r.target for r in server.requests] == ["/2", "/0", "/1"]
    assert run.stderr.count("Downloading") == 1
    assert run.stderr.startswith("Downloading '%s'\n" % urls[0])
    assert run.stderr.count("Download completed (2 bytes)") == 3
    assert sorted(p.name for p in workdir.iterdir()) == ["0", "1", "2"]


def cut_short(conn, request):
    conn.send(response(200, (("Content-Length", "100"),), body=b"x", length=False))


@pytest.mark.parametrize("first,second,code", [
    ("/missing", "/ok", 8),      # a failure outlives the next URL's start
    ("/short", "/ok", 4),
    ("/ok", "/missing", 8),
    ("/ok", "/short", 4),
    ("/partial", "/ok", 8),
])
def test_exit_status_over_urls(webpull, scripted, first, second, code):
    server = serve(scripted, {"/ok": response(200, body=b"fine\n"), "/short": cut_short,
                              "/partial": response(206, (("Content-Range", "bytes 0-0/1"),), body=b"p")})
    run = webpull("-q", "-O", "out", server.url(first), server.url(second))
    assert run.returncode == code
    assert [r.target for r in server.requests] == [first, second]


@pytest.fixture
def several(scripted):
    dead = scripted(lambda conn, req: None)
    dead_url = dead.url("/x")
    dead.stop()
    return scripted(routes({
        "/ok": response(200, body=b"fine\n"),
        "/short": cut_short,
        "/missing": response(404, body=b"no\n"),
        "/partial": response(206, (("Content-Range", "bytes 0-0/1"),), body=b"p"),
        "/away": response(302, (("Location", dead_url),)),
    }))


@pytest.mark.parametrize("paths,code", [
    (["/short", "/ok"], 4),             # a body cut short
    (["/partial", "/ok"], 8),           # a refused 206
    (["/away", "/ok"], 8),              # a failed redirect
    (["/short", "/ok", "/ok"], 4),
    (["/short", "/missing", "/ok"], 8),  # a later failure replaces an earlier one
    (["/missing", "/short", "/ok"], 4),
    (["/ok", "/ok"], 0),
], ids=["short", "partial", "redirect", "short-twice-ok", "short-then-404",
        "404-then-short", "none"])
def test_last_failure_counts(webpull, several, paths, code):
    run = webpull("-q", "-O", "out", *[several.url(p) for p in paths])
    assert run.returncode == code
    assert [r.target for r in several.requests if not r.target.startswith("/x")] == paths


def test_output_that_cannot_be_opened_then_good_url(webpull, scripted, workdir):
    server = scripted(routes({"/a": response(200, body=b"a\n"), "/b": response(200, body=b"b\n")}))
    (workdir / "a").write_bytes(b"keep")
    run = webpull(server.url("/a"), server.url("/b"))
    assert run.returncode == 3
    assert "Cannot open output file: File exists\n" in run.stderr
    assert run.stderr.endswith("Download completed (2 bytes)\n")
    assert (workdir / "a").read_bytes() == b"keep"
    assert (workdir / "b").read_bytes() == b"b\n"


def test_later_url_that_cannot_start_stops_the_run(webpull, scripted):
    server = serve(scripted, {"/ok": response(200, body=b"fine\n")})
    dead = scripted(lambda conn, req: None)
    dead_url = dead.url("/x")
    dead.stop()
    run = webpull("-O", "out", server.url("/ok"), dead_url, server.url("/ok"))
    assert run.returncode == 255  # the client's -1 from the failed connect
    assert "Failed to establish connection" not in run.stderr
    assert run.stderr.endswith("Download completed (5 bytes)\n")
    assert len(server.requests) == 1


def test_http_error_outlives_a_later_url_that_cannot_start(webpull, scripted):
    server = serve(scripted, {"/missing": response(404, body=b"no\n"),
                              "/ok": response(200, body=b"fine\n")})
    dead = scripted(lambda conn, req: None)
    dead_url = dead.url("/x")
    dead.stop()
    run = webpull("-q", "-O", "out", server.url("/missing"), dead_url, server.url("/ok"))
    assert run.returncode == 8
    assert [r.target for r in server.requests] == ["/missing"]


def test_later_url_the_client_refuses_stops_the_run(webpull, scripted, workdir):
    server = serve(scripted, {"/ok": response(200, body=b"fine\n")})
    run = webpull("-O", "out", server.url("/ok"), server.url("/bad\x01url"), server.url("/ok"))
    assert run.returncode == 1
    assert [r.target for r in server.requests] == ["/ok"]


def test_url_named_outputs_are_closed(webpull, scripted, workdir):
    import resource

    server = scripted(routes({"/%d" % i: response(200, body=b"%d" % i) for i in range(40)},
                             keep_alive=False))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    run = webpull("-q", *[server.url("/%d" % i) for i in range(40)], preexec_fn=few_descriptors)
    assert run.returncode == 0, run.stderr
    assert len(list(workdir.iterdir())) == 40
    assert (workdir / "39").read_bytes() == b"39"


def test_resume_measures_the_named_output(webpull, scripted, workdir):
    server = scripted(answer_206("bytes 700-1699/1700"))
    (workdir / "f").write_bytes(OLD)          # the name the URL would give
    (workdir / "named").write_bytes(OLD[:700])
    run = webpull("-q", "-c", "-O", "named", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert server.requests[0].header("Range") == "bytes=700-"
    assert (workdir / "named").read_bytes() == OLD[:700] + NEW
    assert (workdir / "f").read_bytes() == OLD


def test_named_output_holds_the_last_body(webpull, scripted, workdir):
    server = serve(scripted, {"/long": response(200, body=b"L" * 5000), "/short": response(200, body=b"s")})
    run = webpull("-q", "-O", "out", server.url("/long"), server.url("/short"))
    assert run.returncode == 0
    assert (workdir / "out").read_bytes() == b"s"


@pytest.mark.parametrize("script,message,code", [
    (lambda conn, req: None, "Connection failed", 4),  # closed before any answer
    (lambda conn, req: conn.send(b"SPEAK FRIEND\r\n\r\n"), "Unknown error", 1),
])
def test_client_errors(webpull, scripted, workdir, script, message, code):
    server = scripted(script)
    url = server.url("/f")
    run = webpull(url)
    assert run.returncode == code
    assert run.stderr == status_lines(url, "Connection error: %s\n" % message, port=server.port)
    assert list(workdir.iterdir()) == []
