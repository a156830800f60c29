"""The meter through real, slow downloads."""

import re

from webpull_e2e import meter_line
from support.scripted import response

PIECE = b"m" * 1000


def slow(total, pieces, pause, extra_headers=(), status=200):
    def script(conn, request):
        conn.send(response(status, (("Content-Length", str(total)), *extra_headers),
                           length=False))
        for _ in range(pieces):
            conn.stall(pause)
            conn.send(PIECE)
    return script


def draws(stderr):
    return re.findall(r"\r[^\r\n]*", stderr)


def test_meter_redraws_during_a_slow_download(webpull, scripted, workdir):
    server = scripted(slow(4000, 4, 0.7))
    run = webpull("-O", "slow.bin", server.url("/f"))
    assert run.returncode == 0, run.stderr
    lines = draws(run.stderr)
    assert len(lines) >= 2, run.stderr
    assert all(len(line) == 80 for line in lines)
    assert all(line.startswith("\rslow.bin" + " " * 12) for line in lines)
    percents = [int(line[21:25]) for line in lines]
    assert percents == sorted(percents) and percents[0] < 100
    assert lines[-1] == meter_line("slow.bin", 4000, 4000)
    assert run.stderr.endswith(lines[-1] + "\nDownload completed (4000 bytes)\n")


def test_resumed_meter_counts_the_whole_file(webpull, scripted, workdir):
    (workdir / "part").write_bytes(b"o" * 4000)
    server = scripted(slow(4000, 4, 0.7, (("Content-Range", "bytes 4000-7999/8000"),), 206))
    run = webpull("-c", "-O", "part", server.url("/f"))
    assert run.returncode == 0, run.stderr
    lines = draws(run.stderr)
    assert len(lines) >= 2, run.stderr
    percents = [int(line[21:25]) for line in lines]
    assert 50 <= percents[0] < 100
    assert lines[-1] == meter_line("part", 8000, 8000)
    assert run.stderr.endswith("Download completed (8000 bytes)\n")


def test_meter_width_from_columns(webpull, scripted):
    server = scripted(slow(2000, 2, 0.1))
    run = webpull("-O", "w", server.url("/f"), env={"COLUMNS": "120"})
    assert run.returncode == 0, run.stderr
    assert draws(run.stderr)[-1] == meter_line("w", 2000, 2000, columns=120)


def test_quiet_has_no_meter(webpull, scripted):
    server = scripted(slow(3000, 3, 0.6))
    run = webpull("-q", "-O", "q", server.url("/f"))
    assert (run.returncode, run.stderr) == (0, "")


def test_resumed_large_download_ends_at_the_whole_size(webpull, scripted, workdir):
    # Above 4 MiB the meter counts KiB; an offset of 1000 bytes is no whole KiB.
    offset, total = 1000, 4201000
    (workdir / "part").write_bytes(b"o" * offset)
    body = b"n" * (total - offset)
    server = scripted(lambda conn, req: conn.send(response(
        206, (("Content-Range", "bytes %d-%d/%d" % (offset, total - 1, total)),), body=body)))
    run = webpull("-c", "-O", "part", server.url("/f"))
    assert run.returncode == 0, run.stderr
    assert draws(run.stderr)[-1] == meter_line("part", total, total)
    assert run.stderr.endswith("\nDownload completed (%d bytes)\n" % total)
    assert (workdir / "part").stat().st_size == total
