#!/usr/bin/env python3
"""Refuses an #include that the layering of the code base does not allow.

Every project include is written from the repository root
("core/repo/settings_store.hpp"), so the folder of the including file and the
folder of the included one tell whether the include may stand:

- Modules form one order (MODULES below): a file may include its own module
  and the modules before it, never one after it.
- Inside a module, folders named in INNER may include only the folders listed
  for them (a folder's own subfolders count as the folder); folders not
  named there are unrestricted inside their module.
- `tests/support/` counts as part of `base` for the order: it is the test
  support of the lowest layer, usable by the tests of every module.
- Production code never includes test code: `tests/`, a `testing/` folder, a
  `*_test_support.hpp` or a `*_for_testing.hpp` header. Test code (files
  ending in `_test.cpp`, the folders `tests/` and `*/testing/`, and `fuzz/`)
  may include test support of its own and earlier modules.

Usage: check_layers.py <repository root> [stamp file to touch on success]
Prints one line per refused include and exits 1 when there is any.
"""

import os
import re
import sys

# Lowest first. A module may include only itself and modules before it.
MODULES = [
    "base",
    "platform",
    "migration",
    "core",
    "providers",
    "cadrel-kit",
    "agent",
    "acp-client",
    "gateway",
    "app",
    "tests",
    "fuzz",
    "bench",
]

# Inner layers: folder -> folders of the same module it may include. The root
# of a module is written as the module name ("core" means the files directly
# in core/). The composition root (app/startup, app/main.cpp) may include
# every folder of app.
INNER = {
    # Domain types and the shared leaf services of core.
    "core": ["core"],
    "core/types": ["core", "core/types"],
    # Table rows; their conversions to and from domain types live here.
    "core/entity": ["core", "core/types", "core/entity"],
    # Storage: repositories over rows and types.
    "core/repo": ["core", "core/types", "core/entity", "core/repo", "core/model_catalog"],
    "core/model_catalog": ["core", "core/types", "core/model_catalog"],
    "core/context": ["core", "core/types", "core/model_catalog", "core/context"],
    # The dispatcher knows the command shape, not the commands.
    "app/dispatch": ["app/dispatch", "app/state"],
    "app/state": ["app/state"],
    "app/invoke": ["app/invoke"],
    "app/commands": ["app/commands", "app/dispatch", "app/state", "app/startup_diagnostics"],
    # The turn machinery that chat and agent commands share (turn services,
    # stream events, message streaming, the reply task, the run registry,
    # titles): below both, so it includes neither; retrieval is its one other
    # command area.
    "app/commands/turns": [
        "app/commands/turns",
        "app/commands/knowledge",
        "app/dispatch",
        "app/state",
        "app/startup_diagnostics",
    ],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")
SKIP_DIRS = {".git", "node_modules", ".cache"}


def is_test_path(path):
    name = os.path.basename(path)
    parts = path.split("/")
    return (
        name.endswith("_test.cpp")
        or parts[0] in ("tests", "fuzz", "bench")
        or "testing" in parts[:-1]
        or name.endswith("_test_support.hpp")
        or name.endswith("_test_support.cpp")
        or name.endswith("_for_testing.hpp")
        or name.endswith("_for_testing.cpp")
    )


def inner_rule(folder):
    """The most specific INNER entry that covers `folder`, or None."""
    best = None
    for key in INNER:
        if folder == key or ("/" in key and folder.startswith(key + "/")):
            if best is None or len(key) > len(best):
                best = key
    return best


def folder_allowed(folder, allowed):
    # A module's name stands for its root files only; a folder for itself and
    # its subfolders.
    return any(folder == a or ("/" in a and folder.startswith(a + "/")) for a in allowed)


def module_of(path):
    """The module a file belongs to for ordering. `tests/support/` is the
    test support of the lowest layer (it uses `base` only), so every module's
    tests may use it."""
    if path.startswith("tests/support/"):
        return "base"
    return path.split("/")[0]


def check_include(source, target):
    """None when `source` may include `target`, else the reason."""
    src_module = module_of(source)
    dst_module = module_of(target)
    if dst_module not in MODULES:
        return None  # not one of ours
    if is_test_path(target) and not is_test_path(source):
        return "production code includes test code"
    if MODULES.index(dst_module) > MODULES.index(src_module):
        return f"module {src_module} may not include the later module {dst_module}"
    if dst_module != src_module or is_test_path(source):
        return None
    src_folder = os.path.dirname(source)
    dst_folder = os.path.dirname(target)
    if src_folder.startswith("app/startup") or source == "app/main.cpp":
        return None
    rule = inner_rule(src_folder)
    if rule is None:
        return None
    if folder_allowed(dst_folder, INNER[rule]):
        return None
    return f"{rule}/ may include only {', '.join(f + '/' for f in INNER[rule])} of its module"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    stamp = sys.argv[2] if len(sys.argv) > 2 else None
    problems = []
    for module in MODULES:
        top = os.path.join(root, module)
        if not os.path.isdir(top):
            continue
        for folder, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                source = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    reason = check_include(source, target)
                    if reason:
                        line = text.count("\n", 0, match.start()) + 1
                        problems.append(f'{source}:{line}: #include "{target}": {reason}')
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} include(s) refused", file=sys.stderr)
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
