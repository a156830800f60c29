"""Running the test builds of flashvet, and the lines it is expected to print.

A test build reads its keys and model file from fixed paths inside the build
folder; each suite that has such builds lists them in its fixture folder's
paths.json (written by CMake).
"""

import json
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from support import paths

TM05 = 70  # model id whose code is "TM05"


def fixture_paths(suite):
    """The paths.json of suite's test builds (tests/<suite>/fixture of the build)."""
    return json.loads((paths.build_dir() / "tests" / suite / "fixture/paths.json").read_text())


def pinned_device(paths, device):
    """The test build of paths that accepts only header files of the build's
    FLASHVET_HEADER_FILE_LENGTH bytes, with device's keys; skips the test
    when the build pins nothing."""
    if paths["header_file_length"] == 0:
        pytest.skip("this build sets FLASHVET_HEADER_FILE_LENGTH to 0: nothing is pinned")
    d = Device(dict(paths, flashvet=paths["flashvet_pinned"]), (device.first, device.second))
    d.header_file_length = paths["header_file_length"]
    return d


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


class Device:
    """The key folder and model file the test build of flashvet reads."""

    def __init__(self, paths, keys):
        self.program = Path(paths["flashvet"])
        self.key_dir = Path(paths["key_dir"])
        self.model_file = Path(paths["model_file"])
        self.first, self.second = keys

    def install(self):
        shutil.rmtree(self.key_dir, ignore_errors=True)
        self.key_dir.mkdir(parents=True)
        shutil.copy(self.first.public, self.key_dir / "public.pem")
        shutil.copy(self.second.public, self.key_dir / "public_ssh.pem")
        self.set_model(b"TM05")

    def set_model(self, text):
        self.model_file.parent.mkdir(parents=True, exist_ok=True)
        self.model_file.write_bytes(text)

    def remove_model(self):
        self.model_file.unlink()

    def key_path(self, second):
        return self.key_dir / ("public_ssh.pem" if second else "public.pem")

    def run(self, *args, cwd=None, env=None, timeout=120):
        # argv[0] "flashvet" as on the device: the C library's diagnostics name it.
        argv, program = paths.command(self.program, *args, argv0="flashvet")
        done = subprocess.run(argv, executable=program, capture_output=True, cwd=cwd, env=env,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return Result(done.returncode, done.stdout.decode(errors="surrogateescape"),
                      done.stderr.decode(errors="surrogateescape"))

    def run_merged(self, *args):
        """Both streams into one pipe, as a script that logs a run sees them."""
        argv, program = paths.command(self.program, *args, argv0="flashvet")
        done = subprocess.run(argv, executable=program, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode(errors="surrogateescape")

    def verify(self, pieces, cwd=None, env=None, timeout=120):
        return self.run("-h", pieces.header, "-m", pieces.partition, "-s", pieces.sign, cwd=cwd,
                        env=env, timeout=timeout)


USAGE = ("Usage:\n"
         " flashvet [-h header] [modemheader] [-m mtd] [modemmtd] [-s sign] [modemsign]\n")


def partition_lines(path):
    return (f"target mtd {path}\nMTD Type: 0\nMTD total size: 0 bytes\n"
            "MTD erase size: 0 bytes\nEnd...\n")


def crc_line(need, exact):
    return f"==> need crc32 {need}  exact crc32 {exact}\n"
