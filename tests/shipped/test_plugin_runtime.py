"""The TLS plugin carries nothing of the C++ runtime: no unwinder, personality
routine, exception allocation, type information or operator new, and no
tables to catch with; the process's one copy is its program's."""

import re
import subprocess

from support import paths

PLUGIN = "lib/webpull/libustream-ssl.so"

# Names of the runtime's pieces, defined or referenced. glibc's own
# __cxa_finalize and __cxa_atexit are not the C++ runtime: every shared
# object's start files refer to the first.
RUNTIME_SYMBOL = re.compile(
    r"^(__cxa_(?!finalize$|atexit$)|_Unwind_|__gxx_personality|__gcc_personality"
    r"|_ZTI|_ZTS|_ZTV|_Znw|_Zna|_Zdl|_Zda|_ZSt9terminate|_ZNSt\d+(bad_|exception)"
    r"|_ZN10__cxxabiv1|_ZN9__gnu_cxx|__cxxabiv1)")


def readelf(*args):
    path = paths.build_dir() / PLUGIN
    assert path.exists(), path
    return subprocess.run(["readelf", "-W", *args, str(path)], check=True,
                          capture_output=True, text=True).stdout


def symbol_names():
    out = readelf("-s", "--demangle=none")
    # The build tree's plugin is unstripped: local names are there too.
    assert "'.symtab'" in out, "the plugin has no symbol table"
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":"):
            names.add(fields[7].split("@")[0])
    assert "ustream_ssl_ops" in names
    return names


def test_plugin_names_nothing_of_the_runtime():
    carried = sorted(name for name in symbol_names() if RUNTIME_SYMBOL.search(name))
    assert not carried, "the plugin carries %s" % carried[:8]


def test_plugin_has_no_catch_tables():
    sections = re.findall(r"\]\s+(\.\S+)", readelf("-S"))
    assert ".text" in sections
    assert ".gcc_except_table" not in sections
