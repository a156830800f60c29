"""The packages as an integrator installs them: names, fields, layout,
dependencies, and the programs run from an unpacked copy."""

import datetime
import gzip
import os
import subprocess

import pytest

from support import paths
from support.scripted import response, routes

LAYOUT = {
    "webpull": [
        "usr/bin/webpull",
        "usr/lib/webpull/libustream-ssl.so",
        "usr/share/doc/webpull/changelog.gz",
        "usr/share/doc/webpull/copyright",
        "usr/share/man/man1/webpull.1.gz",
    ],
    "flashvet": [
        "usr/sbin/flashvet",
        "usr/share/doc/flashvet/changelog.gz",
        "usr/share/doc/flashvet/copyright",
        "usr/share/man/man8/flashvet.8.gz",
    ],
    "flashsign": [
        "usr/bin/flashsign",
        "usr/share/doc/flashsign/changelog.gz",
        "usr/share/doc/flashsign/copyright",
        "usr/share/man/man1/flashsign.1.gz",
    ],
}


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def files_in(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def dynamic_entries(path, tag):
    """The values of one tag of an ELF file's dynamic section (readelf -d)."""
    text = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                          check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in text.splitlines()
            if "(%s)" % tag in line]


def providers(soname):
    """Packages that hold a library of that name, in the dpkg database of the
    build's architecture (the host's, or the cross sysroot's)."""
    env = dict(os.environ, DPKG_ADMINDIR=paths.settings()["dpkg_admindir"])
    done = subprocess.run(["dpkg-query", "--search", "*/" + soname], capture_output=True,
                          text=True, env=env)
    return {line.split(":", 1)[0] for line in done.stdout.splitlines()}


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_name_and_fields(packages, name):
    settings = paths.settings()
    deb = packages[name]
    assert deb.name == "%s_%s_%s.deb" % (name, settings["version"], settings["architecture"])
    assert field(deb, "Package") == name
    assert field(deb, "Version") == settings["version"]
    assert field(deb, "Architecture") == settings["architecture"]


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_description_is_the_whole_text(packages, name):
    # packaging/<name>.description: the summary, then the long description,
    # which the control file holds each line indented by one space.
    text = (paths.source_dir() / "packaging" / (name + ".description")).read_text().strip()
    summary, _, body = text.partition("\n")
    assert body, "no long description"
    assert field(packages[name], "Description") == summary + "".join(
        "\n " + line for line in body.splitlines())


# Control fields as Debian's own downloaders have them.
FIELDS = {
    "webpull": {"Section": "web", "Multi-Arch": "foreign", "Recommends": "ca-certificates"},
    "flashvet": {"Section": "admin", "Multi-Arch": "foreign", "Recommends": ""},
    "flashsign": {"Section": "devel", "Multi-Arch": "foreign", "Recommends": ""},
}


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_control_fields_and_no_maintainer_scripts(packages, name):
    deb = packages[name]
    for key, value in FIELDS[name].items():
        assert field(deb, key) == value, key
    # The plugin's folder is private: nothing for ldconfig, so no scripts.
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True,
                             check=True).stdout
    listing = subprocess.run(["tar", "-t"], input=control, capture_output=True,
                             check=True).stdout.decode().split()
    assert sorted(listing) == ["./", "./control", "./md5sums"]


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_xz_compressed(packages, name):
    for deb in (packages[name], packages[name + "-dbgsym"]):
        members = subprocess.run(["ar", "t", str(deb)], capture_output=True, text=True,
                                 check=True).stdout.split()
        assert members == ["debian-binary", "control.tar.xz", "data.tar.xz"], deb.name


def build_id(path):
    notes = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True,
                           check=True, env=dict(os.environ, LC_ALL="C")).stdout
    return next(line.split()[-1] for line in notes.splitlines() if "Build ID:" in line)


def sections(path):
    text = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                          check=True).stdout
    return {word for line in text.splitlines() for word in line.split() if word.startswith(".")}


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_dbgsym_package_holds_the_stripped_debug_information(packages, unpack, name):
    # Each object of the package is stripped and names its .debug file,
    # which the -dbgsym package holds under the object's build id, with
    # the debug information the object no longer has.
    settings = paths.settings()
    dbgsym = packages[name + "-dbgsym"]
    assert dbgsym.name == "%s-dbgsym_%s_%s.deb" % (name, settings["version"],
                                                    settings["architecture"])
    assert field(dbgsym, "Depends") == "%s (= %s)" % (name, settings["version"])
    assert field(dbgsym, "Section") == "debug"
    assert field(dbgsym, "Auto-Built-Package") == "debug-symbols"
    root = unpack(name)
    debug_root = unpack(name + "-dbgsym")
    objects = [p for p in sorted(root.rglob("*")) if p.is_file() and is_elf(p)]
    ids = [build_id(p) for p in objects]
    assert sorted(field(dbgsym, "Build-Ids").split()) == sorted(ids)
    for path, bid in zip(objects, ids):
        assert not {".debug_info", ".symtab"} & sections(path), path
        assert ".gnu_debuglink" in sections(path), path
        debug = debug_root / "usr/lib/debug/.build-id" / bid[:2] / (bid[2:] + ".debug")
        assert ".debug_info" in sections(debug), path
        assert build_id(debug) == bid
        assert not os.access(debug, os.X_OK)
    # Its copyright and changelog are the program package's.
    assert os.readlink(debug_root / "usr/share/doc" / (name + "-dbgsym")) == name


def test_packing_again_gives_the_same_bytes(packages, tmp_path):
    # File times, modes and the order of members come from the commit, not
    # from when, where or how the files were made and packed (the build from
    # scratch twice is scripts/packages' check): the built files get other
    # times, and the second packing runs in another folder, umask and zone.
    # The times are put back afterwards, so the build's own dependencies hold.
    build = paths.build_dir()
    shipped = [p for folder in ("bin", "lib/webpull", "share")
               for p in (build / folder).rglob("*") if p.is_file()]
    times = {p: p.stat() for p in shipped}
    try:
        for path in shipped:
            os.utime(path, (times[path].st_atime - 86400, times[path].st_mtime - 86400))
        done = subprocess.run(["sh", "-c", "umask 002 && exec cpack -G DEB -B \"$0\"",
                               str(tmp_path)], cwd=build, capture_output=True, text=True,
                              timeout=300, env=dict(os.environ, TZ="Pacific/Kiritimati"))
    finally:
        for path, st in times.items():
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert done.returncode == 0, done.stdout + done.stderr
    again = {deb.name.split("_")[0]: deb for deb in tmp_path.glob("*.*deb")}
    assert sorted(again) == sorted(packages)
    for name, deb in packages.items():
        assert again[name].read_bytes() == deb.read_bytes(), name


def test_changelog_and_copyright(unpack):
    settings = paths.settings()
    epoch = datetime.datetime.fromtimestamp(settings["source_date_epoch"], datetime.timezone.utc)
    license_text = (paths.source_dir() / "LICENSE").read_text()
    permission = license_text[license_text.index("Permission"):].split()
    for name in LAYOUT:
        doc = unpack(name) / "usr/share/doc" / name
        with gzip.open(doc / "changelog.gz") as f:
            lines = f.read().decode().splitlines()
        assert lines[0] == "%s (%s) unstable; urgency=medium" % (name, settings["version"])
        trailer = next(line for line in lines if line.startswith(" -- "))
        assert trailer.endswith("  " + epoch.strftime("%a, %d %b %Y %H:%M:%S +0000"))
        copyright = (doc / "copyright").read_text()
        assert copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
        assert "\nFiles: *\nCopyright: " in copyright
        assert "\nLicense: Expat\n" in copyright
        stanza = copyright[copyright.rindex("\nLicense: Expat\n"):]
        assert [w for w in stanza.split() if w != "."][2:] == permission
        for exception in ("Boost Software License 1.0", "GCC Runtime Library\n Exception"):
            assert exception in copyright


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_layout(unpack, name):
    root = unpack(name)
    assert files_in(root) == LAYOUT[name]
    for path in LAYOUT[name]:
        if path.startswith(("usr/bin/", "usr/sbin/")):
            assert os.access(root / path, os.X_OK), path
    version = paths.settings()["version"]
    page = next(p for p in LAYOUT[name] if p.startswith("usr/share/man/"))
    with gzip.open(root / page) as f:
        assert f.readline().startswith(b".TH %s " % name.upper().encode())
    with gzip.open(root / "usr/share/doc" / name / "changelog.gz") as f:
        assert f.readline().startswith(b"%s (%s) " % (name.encode(), version.encode()))


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_depends_names_the_package_of_every_linked_library(packages, unpack, name):
    root = unpack(name)
    depends = {alt.split()[0] for item in field(packages[name], "Depends").split(",")
               for alt in item.split("|")}
    needed = {soname for path in root.rglob("*") if path.is_file() and is_elf(path)
              for soname in dynamic_entries(path, "NEEDED")}
    assert needed, "no linked library found"
    for soname in needed:
        owners = providers(soname)
        assert owners, "no package of this architecture holds %s" % soname
        assert owners & depends, "%s (from %s) is missing in Depends: %s" % (
            soname, sorted(owners), sorted(depends))


def test_webpull_needs_no_search_path(unpack):
    # The plugin is opened by its path beside the program, so nothing can
    # search for a library in a folder of the package's choosing.
    root = unpack("webpull")
    for entry in ("RUNPATH", "RPATH"):
        assert dynamic_entries(root / "usr/bin/webpull", entry) == []


def run(program, *args, cwd, env=None):
    argv, executable = paths.command(program, *args)
    clean = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    return subprocess.run(argv, executable=executable, cwd=cwd, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60, env={**clean, **(env or {})})


def test_unpacked_webpull_fetches_https(unpack, scripted, pki, tmp_path):
    root = unpack("webpull")
    server = scripted(routes({"/f.txt": response(200, body=b"packaged\n")}), tls=pki.valid)
    url = server.url("/f.txt", scheme="https")
    program = root / "usr/bin/webpull"
    # A library of the plugin's name on the search path is not the plugin.
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "libustream-ssl.so").write_bytes(b"not a library")
    done = run(program, "-q", "--ca-certificate", pki.ca_cert, "-O", "out", url, cwd=tmp_path,
               env={"LD_LIBRARY_PATH": str(decoy)})
    assert (done.returncode, done.stderr) == (0, b"")
    assert (tmp_path / "out").read_bytes() == b"packaged\n"
    # The plugin came from the unpacked tree: without it https is refused.
    for module in (root / "usr/lib/webpull").iterdir():
        module.unlink()
    done = run(program, "--ca-certificate", pki.ca_cert, "-O", "again", url, cwd=tmp_path)
    assert done.returncode == 1
    assert b"SSL support not available" in done.stderr
    assert not (tmp_path / "again").exists()


# The packaged flashvet reads the device's key folder and model file, which
# a test cannot provide; the full verification runs through the build-tree
# variant in tests/flashvet, built from the same code with the fixture's paths.
# Here the unpacked program runs up to the model check, which reads the
# configured model file.
def test_unpacked_flashvet_runs_to_the_model_check(unpack, tmp_path):
    settings = paths.settings()
    if os.path.exists(settings["flashvet_model_file"]):
        pytest.skip("this machine has the device's model file")
    program = unpack("flashvet") / "usr/sbin/flashvet"
    (tmp_path / "good.hdr").write_bytes(b"CPE0" + bytes(140))
    (tmp_path / "bad.hdr").write_bytes(b"CPE1" + bytes(140))
    (tmp_path / "mtd").write_bytes(b"")
    (tmp_path / "sig").write_bytes(b"")

    done = run(program, "-h", "bad.hdr", "-m", "mtd", "-s", "sig", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (234, b"Invalid image block\n")

    done = run(program, "-h", "good.hdr", "-m", "mtd", "-s", "sig", cwd=tmp_path)
    assert done.returncode == 234
    stderr = done.stderr.decode()
    assert settings["flashvet_model_file"] in stderr
    assert stderr.endswith("Model mismatch\n")

    done = run(program, "-h", "good.hdr", "extra", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.endswith(b" flashvet [-h header] [modemheader] [-m mtd] [modemmtd] "
                                b"[-s sign] [modemsign]\n")


def test_unpacked_flashvet_holds_the_configured_device_paths(unpack):
    settings = paths.settings()
    binary = (unpack("flashvet") / "usr/sbin/flashvet").read_bytes()
    for key in ("flashvet_key_dir", "flashvet_model_file"):
        assert b"\0" + settings[key].encode() + b"\0" in binary, key


# Tags lintian --pedantic gives that these packages accept, with the reason
# (none today).
ACCEPTED_TAGS = set()


def test_lintian_pedantic_finds_nothing(packages):
    done = subprocess.run(["lintian", "--pedantic", "--tag-display-limit", "0",
                           *map(str, packages.values())],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    tags = [line.split()[:3] for line in done.stdout.splitlines()
            if line[:2] in ("E:", "W:", "P:")]
    assert [t for t in tags if t[0] == "E:"] == []
    assert sorted({t[2] for t in tags} - ACCEPTED_TAGS) == []
