"""The shipped binaries of the build tree, what each may need at run time,
and the names in a binary's symbol tables."""

import subprocess

C_LIBRARY = {"libc.so.6", "libm.so.6"}
OPENSSL = {"libssl.so.3", "libcrypto.so.3"}

SHIPPED = [
    ("bin/webpull", C_LIBRARY),
    ("lib/webpull/libustream-ssl.so", C_LIBRARY | OPENSSL),
    ("bin/flashvet", C_LIBRARY | {"libcrypto.so.3"}),
    ("bin/flashsign", C_LIBRARY | {"libcrypto.so.3"}),
]


def symbols(path):
    """The names in path's symbol tables; its full one must be there."""
    out = subprocess.run(["readelf", "-sW", "--demangle=none", str(path)], check=True,
                         capture_output=True, text=True).stdout
    # The build tree's binaries are unstripped, so the routines of the
    # runtime, local ones included, are all named.
    assert "'.symtab'" in out, "%s has no symbol table" % path
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":"):
            names.add(fields[7].split("@")[0])
    return names
