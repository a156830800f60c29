"""Fixtures for the webpull end-to-end suites: the real binary against real
servers on 127.0.0.1."""

import subprocess

import pytest

from support import paths
from webpull_e2e import Run, clean_env, webpull_path


@pytest.fixture
def webpull(workdir):
    """webpull(*args, cwd=workdir, env=None, stdout=PIPE, input=None, ...) -> Run.
    Standard input is empty unless input gives its bytes."""

    def run(*args, cwd=None, env=None, timeout=60, stdout=subprocess.PIPE, binary=None,
            preexec_fn=None, input=None):
        argv, program = paths.command(binary or webpull_path(), *args)
        stdin = subprocess.DEVNULL if input is None else None
        proc = subprocess.run(argv, executable=program, cwd=cwd or workdir, env=clean_env(env),
                              stdin=stdin, input=input, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=timeout, preexec_fn=preexec_fn)
        return Run(proc.returncode, proc.stdout or b"", proc.stderr.decode("latin-1"))

    return run


@pytest.fixture
def webpull_background(workdir):
    """Starts webpull without waiting; every process is killed at teardown."""
    procs = []

    def start(*args, cwd=None, env=None):
        argv, program = paths.command(webpull_path(), *args)
        proc = subprocess.Popen(argv, executable=program, cwd=cwd or workdir,
                                env=clean_env(env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if proc.stderr:
            proc.stderr.close()
