"""flashvet and flashsign catch nothing and are built without exceptions, so
they carry none of the C++ runtime's exception machinery: no unwinder,
personality routine, throw or exception allocation, and no type
information. Those would be most of flashvet's size."""

import re

import pytest

from shipped_support import symbols
from support import paths

# The unwinder's entries, the personality routine, throwing and the
# exception's allocation, the runtime's type information (its vtables and
# the type information objects of its exceptions).
EXCEPTION_SYMBOL = re.compile(
    r"^_Unwind_|^__gcc_personality_v0$|^__gxx_personality_v0$|^__cxa_(throw|rethrow|"
    r"allocate_exception|free_exception|begin_catch|end_catch|call_unexpected)$"
    r"|^_ZTVN10__cxxabiv1|^_ZTISt|^_ZSt\d+__throw_")

WITHOUT_EXCEPTIONS = ["bin/flashvet", "bin/flashsign"]


def exception_symbols(relative):
    path = paths.build_dir() / relative
    assert path.exists(), path
    return sorted(name for name in symbols(path) if EXCEPTION_SYMBOL.search(name))


@pytest.mark.parametrize("relative", WITHOUT_EXCEPTIONS)
def test_carries_no_exception_runtime(relative):
    carried = exception_symbols(relative)
    assert not carried, "%s carries %s" % (relative, carried[:5])


def test_the_throwing_probe_carries_it():
    # Linked as the shipped binaries are: what the check looks for is there
    # when a program throws.
    carried = exception_symbols("tests/bin/shipped-terminate-probe")
    for wanted in ("__cxa_throw", "__gxx_personality_v0", "_Unwind_RaiseException"):
        assert wanted in carried, (wanted, carried[:10])
