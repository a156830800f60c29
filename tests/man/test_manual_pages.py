"""The manual pages render without a warning and document every option the
programs' usage texts name, and the paths this build was configured with."""

import gzip
import re
import subprocess

import pytest

from support import paths

PAGES = {
    # page, the program, arguments that make it print its usage text
    "webpull": ("share/man/man1/webpull.1", "bin/webpull", []),
    "flashvet": ("share/man/man8/flashvet.8", "bin/flashvet", ["stray"]),
}

# An option word: one or two dashes and a letter or digit, not inside a word.
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")


def page(name):
    return paths.build_dir() / PAGES[name][0]


def render(path, *options):
    return subprocess.run(["groff", "-man", *options, str(path)], capture_output=True,
                          timeout=60)


def text(name):
    """The page as plain text: no bold, underline or escape sequences."""
    done = render(page(name), "-Tascii", "-P-c", "-P-b", "-P-u")
    assert done.returncode == 0, done.stderr
    return done.stdout.decode("ascii")


def usage_options(name):
    program = paths.build_dir() / PAGES[name][1]
    argv, executable = paths.command(program, *PAGES[name][2])
    done = subprocess.run(argv, executable=executable, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0].startswith("Usage:")
    return {m for line in lines[1:] for m in OPTION.findall(line)}


@pytest.mark.parametrize("name", sorted(PAGES))
def test_renders_without_warnings(name):
    done = render(page(name), "-ww", "-z")
    assert (done.returncode, done.stderr) == (0, b"")


@pytest.mark.parametrize("name", sorted(PAGES))
def test_installed_page_is_the_compressed_page(name):
    with gzip.open(str(page(name)) + ".gz") as f:
        assert f.read() == page(name).read_bytes()


@pytest.mark.parametrize("name", sorted(PAGES))
def test_every_option_of_the_usage_text_is_documented(name):
    options = usage_options(name)
    assert options, "no option found in the usage text"
    documented = set(OPTION.findall(text(name)))
    assert sorted(options - documented) == []


def test_usage_text_options_are_found():
    # The parser of usage lines, on the shapes the usage texts use.
    line = "\t--timeout=N|-T N\t\tSet  --proxy=on|off|-Y on|off (use \"-\" for stdout) one-line"
    assert set(OPTION.findall(line)) == {"--timeout", "-T", "--proxy", "-Y"}


@pytest.mark.parametrize("name,keys", [
    ("webpull", ["webpull_system_ca_glob"]),
    ("flashvet", ["flashvet_key_dir", "flashvet_model_file"]),
])
def test_pages_name_the_configured_paths_and_version(name, keys):
    settings = paths.settings()
    source = page(name).read_text()
    assert "@" not in re.sub(r"[\w.-]+@[\w.-]+", "", source), "an unfilled placeholder"
    assert settings["version"] in source.splitlines()[0]
    rendered = text(name)
    for key in keys:
        assert settings[key] in rendered, key
