"""The build folder as the install tree has it: bin/ holds the shipped
programs alone, every test program lies in tests/bin under its suite's name,
and a folder configured without the tests keeps none from before."""

import email.utils
import json
import os
import re
import subprocess

import pytest

from support import paths

SOURCE = paths.source_dir()
SUITES = sorted(d.name for d in (SOURCE / "tests").iterdir() if (d / "CMakeLists.txt").exists())


def test_bin_holds_only_the_shipped_programs():
    expected = set(paths.settings()["packages"])
    assert sorted(p.name for p in (paths.build_dir() / "bin").iterdir()) == sorted(expected)


def test_test_programs_carry_their_suites_names():
    programs = sorted(p.name for p in (paths.build_dir() / "tests" / "bin").iterdir())
    assert programs, "tests/bin is empty"
    scheme = re.compile(r"(%s)(-[a-z0-9]+)+" % "|".join(map(re.escape, SUITES)))
    assert [name for name in programs if not scheme.fullmatch(name)] == []


def ctest(folder, *options):
    return subprocess.run(["ctest", "--test-dir", str(folder), *options], capture_output=True,
                          text=True, timeout=120)


def listed_tests(folder):
    found = re.search(r"Total Tests: (\d+)", ctest(folder, "-N").stdout)
    assert found, "ctest -N gave no count"
    return int(found.group(1))


def configure(folder, *options, env=None):
    done = subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(folder), "-G", "Ninja", *options],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.native_only("configures a native scratch folder; the native suites run it")
def test_configuring_without_tests_leaves_no_test_behind(tmp_path):
    folder = tmp_path / "build"
    configure(folder, "-DBUILD_TESTS=ON")
    assert listed_tests(folder) > 0
    # What an earlier layout or build may have left: a test program in
    # bin/, one in tests/bin.
    (folder / "bin").mkdir(exist_ok=True)
    for stale in (folder / "bin" / "ubox_test", folder / "tests" / "bin" / "ubox-tests"):
        stale.parent.mkdir(parents=True, exist_ok=True)
        stale.write_bytes(b"\x7fELF")
    configure(folder, "-DBUILD_TESTS=OFF")
    assert listed_tests(folder) == 0
    # As the README runs it: a folder without tests fails rather than passes.
    assert ctest(folder, "--no-tests=error").returncode != 0
    assert not (folder / "tests").exists()
    assert sorted(p.name for p in (folder / "bin").iterdir()) == []


@pytest.mark.native_only("configures a native scratch folder; the native suites run it")
def test_dated_by_the_changelog_without_git_history(tmp_path):
    # As a release tarball is built: no git to ask, no date from outside.
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    env["GIT_DIR"] = str(tmp_path / "no-repository")
    folder = tmp_path / "build"
    configure(folder, "-DBUILD_TESTS=OFF", env=env)
    trailer = next(line for line in (SOURCE / "packaging/changelog.in").read_text().splitlines()
                   if line.startswith(" -- "))
    entry = email.utils.parsedate_to_datetime(trailer.split("  ", 1)[1])
    settings = json.loads((folder / "settings.json").read_text())
    assert settings["source_date_epoch"] == int(entry.timestamp())
