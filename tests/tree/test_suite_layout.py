"""The Python suites share code through tests/support alone: no suite
imports another suite's module or a test module, and none reaches into
another suite's folder through sys.path."""

import ast
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
SUITES = sorted(d for d in TESTS.iterdir()
                if d.is_dir() and d.name != "support" and any(d.glob("*.py")))


def imported(path):
    """Top-level names of the modules path imports, and whether it edits sys.path."""
    names, edits_path = set(), False
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names |= {a.name.split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
        elif (isinstance(node, ast.Attribute) and node.attr == "path"
              and isinstance(node.value, ast.Name) and node.value.id == "sys"):
            edits_path = True
    return names, edits_path


def test_suites_import_only_their_own_helpers_and_support():
    modules = {d.name: {p.stem for p in d.glob("*.py")} for d in SUITES}
    found = []
    for suite in SUITES:
        others = set().union(*(m for name, m in modules.items() if name != suite.name))
        for path in sorted(suite.glob("*.py")):
            names, edits_path = imported(path)
            where = path.relative_to(TESTS)
            found += ["%s imports %s of another suite" % (where, n)
                      for n in sorted(names & (others - modules[suite.name]))]
            found += ["%s imports the test module %s" % (where, n)
                      for n in sorted(names & modules[suite.name]) if n.startswith("test_")]
            if edits_path:
                found.append("%s edits sys.path" % where)
    assert found == []
