"""The manual pages render without a warning and within 80 columns, document
every option the programs' usage texts name, and name the paths this build
was configured with; as a package installs them, every path they name under
the package's prefix is a file of that package."""

import datetime
import gzip
import re
import subprocess

import pytest

from support import paths

PAGES = {
    # page, the program, arguments that make it print its usage text
    "webpull": ("share/man/man1/webpull.1", "bin/webpull", []),
    "flashvet": ("share/man/man8/flashvet.8", "bin/flashvet", ["stray"]),
    "flashsign": ("share/man/man1/flashsign.1", "bin/flashsign", []),
}

# An option word: one or two dashes and a letter or digit, not inside a word.
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")
# A path the text names: absolute, or relative to the program's folder.
PATH = re.compile(r"(?<![\w./-])((?:/|\.\./)[\w.*+-]+(?:/[\w.*+-]+)*)")


def page(name):
    return paths.build_dir() / PAGES[name][0]


def render(path, *options):
    return subprocess.run(["groff", "-man", *options, str(path)], capture_output=True,
                          timeout=60)


def text_of(path, width=80):
    """The page as plain text at a width (as MANWIDTH sets it for man(1)): no
    bold, underline or escape sequences."""
    done = render(path, "-Tutf8", "-rLL=%dn" % width, "-rLT=%dn" % width, "-P-c", "-P-b",
                  "-P-u")
    assert done.returncode == 0, done.stderr
    return done.stdout.decode("utf-8")


def text(name):
    return text_of(page(name))


def installed_page(root, name):
    """The page a package installed, uncompressed beside the package's folder."""
    section = PAGES[name][0].split("/")[2]
    packed = root / "usr/share/man" / section / (PAGES[name][0].rsplit("/", 1)[1] + ".gz")
    plain = root.with_name(root.name + ".page")
    with gzip.open(packed) as f:
        plain.write_bytes(f.read())
    return plain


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


def test_named_paths_are_found():
    line = ("the plugin /usr/lib/webpull/libustream-ssl.so, opened as\n"
            "../lib/webpull/libustream-ssl.so; /etc/ssl/certs/*.crt and a URL "
            "http://192.0.2.10/images/fw.bin (-m /dev/null)")
    assert PATH.findall(line) == ["/usr/lib/webpull/libustream-ssl.so",
                                  "../lib/webpull/libustream-ssl.so", "/etc/ssl/certs/*.crt",
                                  "/dev/null"]


@pytest.mark.parametrize("name", sorted(PAGES))
def test_pages_fit_80_columns(installed, name):
    for path in (page(name), installed_page(installed[name], name)):
        wide = [line for line in text_of(path).splitlines() if len(line) > 80]
        assert wide == [], path


def test_width_check_sees_a_wide_line(tmp_path):
    # A line of an example that the page does not wrap: 7 columns of indent
    # and 74 of text are 81.
    source = tmp_path / "wide.1"
    source.write_text(".TH WIDE 1\n.SH EXAMPLES\n.EX\n%s\n.EE\n" % ("x" * 74))
    assert max(map(len, text_of(source).splitlines())) == 81


@pytest.mark.parametrize("name", sorted(PAGES))
def test_installed_page_names_only_files_of_its_package(installed, name):
    # Every path the page names under the package's prefix is a file or
    # folder the package installs, but for the device's own files (build
    # settings); a path relative to the program's folder is taken from the
    # program's own.
    settings = paths.settings()
    root = installed[name]
    prefix = settings["package_prefix"].rstrip("/") + "/"
    device = [settings[k] for k in ("flashvet_key_dir", "flashvet_model_file",
                                    "webpull_system_ca_glob")]
    files = {"/" + str(p.relative_to(root)) for p in root.rglob("*")}
    program = next(f for f in files if re.fullmatch(r".*/s?bin/" + name, f))
    checked = []
    for path in set(PATH.findall(text_of(installed_page(root, name), width=1000))):
        if path.startswith("../"):
            path = "/".join(program.split("/")[:-2]) + path[2:]
        if not path.startswith(prefix) or any(path.startswith(d) for d in device):
            continue
        checked.append(path)
        assert path.rstrip("/") in files, "%s names %s, which the package does not hold" % (
            name, path)
    if name == "webpull":
        plugin = prefix + "lib/webpull/libustream-ssl.so"
        assert plugin in checked, "webpull(1) does not name its plugin"


@pytest.mark.parametrize("name,keys", [
    ("webpull", ["webpull_system_ca_glob"]),
    ("flashvet", ["flashvet_key_dir", "flashvet_model_file"]),
])
def test_pages_name_the_configured_paths_and_version(name, keys):
    settings = paths.settings()
    source = page(name).read_text()
    assert "@" not in re.sub(r"[\w.-]+@[\w.-]+", "", source), "an unfilled placeholder"
    epoch = datetime.datetime.fromtimestamp(settings["source_date_epoch"], datetime.timezone.utc)
    assert source.splitlines()[0].split()[3] == epoch.strftime("%Y-%m-%d")
    assert settings["version"] in source.splitlines()[0]
    rendered = text(name)
    for key in keys:
        assert settings[key] in rendered, key


def test_flashvet_page_gives_the_configured_header_file_length():
    length = paths.settings()["flashvet_header_file_length"]
    rendered = " ".join(text("flashvet").split())
    assert "This build was made with %s" % length in rendered
    if length != "0":
        assert "header file's length, %s bytes in this build" % length in rendered
