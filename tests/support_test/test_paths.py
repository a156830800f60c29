"""Build paths come from BUILD_DIR, and a missing BUILD_DIR says what to do."""

import pytest

from support import paths


def test_paths_follow_build_dir(monkeypatch, tmp_path):
    monkeypatch.setenv("BUILD_DIR", str(tmp_path))
    assert paths.build_dir() == tmp_path.resolve()
    assert paths.binary("webpull") == tmp_path / "bin" / "webpull"
    assert paths.plugin_dir() == tmp_path / "lib" / "webpull"
    assert paths.test_binary("uclient-driver") == tmp_path / "tests" / "bin" / "uclient-driver"


def test_relative_build_dir_is_made_absolute(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BUILD_DIR", "build/x")
    assert paths.build_dir() == tmp_path.resolve() / "build" / "x"


def test_unset_build_dir_fails_clearly(monkeypatch):
    monkeypatch.delenv("BUILD_DIR", raising=False)
    with pytest.raises(pytest.fail.Exception, match="BUILD_DIR is not set"):
        paths.binary("webpull")


def test_command_runs_natively_without_a_launcher(monkeypatch, tmp_path):
    monkeypatch.setenv("BUILD_DIR", str(tmp_path))
    program = tmp_path / "bin" / "flashvet"
    assert not paths.emulated()
    assert paths.command(program, "-h", 1) == ([str(program), "-h", "1"], str(program))
    assert paths.command(program, argv0="flashvet") == (["flashvet"], str(program))


def test_command_goes_through_a_cross_build_launcher(monkeypatch, tmp_path):
    monkeypatch.setenv("BUILD_DIR", str(tmp_path))
    run = tmp_path / "emulator" / "run"
    run.parent.mkdir()
    run.write_text("#!/bin/sh\n")
    program = tmp_path / "bin" / "webpull"
    assert paths.emulated()
    assert paths.command(program, "-q") == (
        [str(run), "-0", str(program), str(program), "-q"], str(run))
    assert paths.command(program, argv0="webpull") == (
        [str(run), "-0", "webpull", str(program)], str(run))
