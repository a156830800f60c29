"""What lands on disk is what the server sent: resumed names that are links
or no regular file, resumed answers shorter than the local file, 416 totals."""

import os

import pytest

from webpull_e2e import status_lines
from support.scripted import response

OLD = b"o" * 1000
NEW = b"n" * 100


def answer(status, headers=(), body=NEW):
    return lambda conn, req: conn.send(response(status, headers, body=body))


# --- a derived name that is a link, or no regular file, when resuming -----

@pytest.mark.parametrize("status,headers", [
    (200, ()),
    (206, (("Content-Range", "bytes 0-99/100"),)),
], ids=["full", "partial"])
def test_resume_never_writes_through_a_link(webpull, scripted, workdir, status, headers):
    victim = workdir / "elsewhere" / "victim"
    victim.parent.mkdir()
    victim.write_bytes(OLD)
    (workdir / "f").symlink_to(victim)
    server = scripted(answer(status, headers))
    url = server.url("/f")
    run = webpull("-c", url)
    assert run.returncode == 3
    assert run.stderr == status_lines(
        url, "Writing to 'f'\n", "Cannot open output file: Too many levels of symbolic links\n",
        port=server.port)
    # Not measured through the link either: the request asks for everything.
    assert server.requests[0].header("Range") is None
    assert victim.read_bytes() == OLD
    assert (workdir / "f").is_symlink()
    quiet = webpull("-q", "-c", url)
    assert (quiet.returncode, quiet.stderr) == (3, "")


def test_dangling_link_is_not_created_through(webpull, scripted, workdir):
    (workdir / "f").symlink_to(workdir / "made")
    server = scripted(answer(200))
    run = webpull("-q", "-c", server.url("/f"))
    assert run.returncode == 3
    assert not (workdir / "made").exists()


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_resume_refuses_a_name_that_is_no_regular_file(webpull, scripted, workdir, kind):
    if kind == "fifo":
        os.mkfifo(workdir / "f")
    else:
        (workdir / "f").mkdir()
    server = scripted(answer(200))
    url = server.url("/f")
    run = webpull("-c", url, timeout=20)  # a FIFO opened for writing would wait for a reader
    assert run.returncode == 3
    assert run.stderr.startswith(status_lines(url, "Writing to 'f'\nCannot open output file: ",
                                              port=server.port))
    assert server.requests[0].header("Range") is None


def test_named_output_link_is_the_callers_choice(webpull, scripted, workdir):
    target = workdir / "target"
    target.write_bytes(OLD)
    (workdir / "link").symlink_to(target)
    server = scripted(answer(206, (("Content-Range", "bytes 1000-1099/1100"),)))
    run = webpull("-q", "-c", "-O", "link", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert server.requests[0].header("Range") == "bytes=1000-"
    assert target.read_bytes() == OLD + NEW


# --- resumed answers that are shorter than the local file -----------------

@pytest.mark.parametrize("named", [False, True], ids=["derived", "named"])
def test_partial_answer_smaller_than_the_file_cuts_it(webpull, scripted, workdir, named):
    (workdir / "f").write_bytes(OLD)
    server = scripted(answer(206, (("Content-Range", "bytes 0-99/100"),)))
    args = ["-O", "f"] if named else []
    run = webpull("-c", *args, server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert server.requests[0].header("Range") == "bytes=1000-"
    assert (workdir / "f").read_bytes() == NEW
    assert run.stderr.endswith("Download completed (100 bytes)\n")


def test_partial_answer_within_the_file_keeps_what_it_covers(webpull, scripted, workdir):
    (workdir / "f").write_bytes(OLD)
    server = scripted(answer(206, (("Content-Range", "bytes 500-599/600"),)))
    run = webpull("-q", "-c", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert (workdir / "f").read_bytes() == OLD[:500] + NEW


def test_partial_answer_that_contradicts_itself_is_refused(webpull, scripted, workdir):
    (workdir / "f").write_bytes(OLD)
    # Bytes 900 to 999 cannot be part of a resource of 500 bytes.
    server = scripted(answer(206, (("Content-Range", "bytes 900-999/500"),)))
    run = webpull("-c", server.url("/f"))
    assert run.returncode == 8
    assert run.stderr.endswith("Content-Range header is invalid\n")
    assert (workdir / "f").read_bytes() == OLD


def test_partial_answer_cut_on_a_device_is_skipped(webpull, scripted, workdir):
    server = scripted(answer(206, (("Content-Range", "bytes 0-99/100"),)))
    (workdir / "f").write_bytes(OLD)
    run = webpull("-q", "-c", "-O", "/dev/null", server.url("/f"))
    assert (run.returncode, run.stderr) == (0, "")


@pytest.mark.parametrize("content_range,code,message", [
    (None, 0, "File download already fully retrieved; nothing to do.\n"),
    ("bytes */1000", 0, "File download already fully retrieved; nothing to do.\n"),
    ("bytes */5000", 8, "HTTP error 416\n"),
    ("bytes */999", 8, "HTTP error 416\n"),
], ids=["no-range", "same-size", "larger", "smaller"])
def test_416_against_the_local_size(webpull, scripted, workdir, content_range, code, message):
    (workdir / "f").write_bytes(OLD)
    headers = (("Content-Range", content_range),) if content_range else ()
    server = scripted(answer(416, headers, body=b""))
    url = server.url("/f")
    run = webpull("-c", url)
    assert server.requests[0].header("Range") == "bytes=1000-"
    assert run.returncode == code
    assert run.stderr == status_lines(url, message, port=server.port)
    assert (workdir / "f").read_bytes() == OLD
    quiet = webpull("-q", "-c", url)
    assert (quiet.returncode, quiet.stderr) == (code, "")
