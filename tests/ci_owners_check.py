#!/usr/bin/env python3
"""Every suite .ci/run leaves to its sanitizer pass runs there.

.ci/run's first pass builds the test binaries without the files that define
the suites of its `owners` list (and ModelCommandsTest), so that each test
runs once: those files are built and run only by the sanitizer pass, from the
test binaries its `--target` options name. A suite whose files belong to a
binary that pass does not build runs in neither pass. Checked here:
- every suite of the list is defined by some test file;
- every file that defines one belongs to a binary the sanitizer pass builds.

Usage: ci_owners_check.py <source dir>
"""

import os
import re
import sys


def owner_suites(ci_text):
    """The suites the sanitizer pass is to run, as .ci/run lists them."""
    block = re.search(r"^owners=\((.*?)^\)", ci_text, re.S | re.M)
    if not block:
        sys.exit(".ci/run: no owners=( ... ) list")
    body = "\n".join(line.split("#", 1)[0] for line in block.group(1).splitlines())
    suites = re.findall(r"'([^']+)'", body)
    extra = re.search(r'^suites="\$\(IFS=.*?\)\|([^"]*)"', ci_text, re.M)
    if extra:
        suites += [s for s in extra.group(1).split("|") if s]
    return suites


def sanitizer_targets(ci_text):
    """The binaries of the `scripts/test --sanitize` command."""
    command = re.search(r"^scripts/test --sanitize((?:.*\\\n)*.*)$", ci_text, re.M)
    if not command:
        sys.exit(".ci/run: no scripts/test --sanitize command")
    return set(re.findall(r"--target (\S+)", command.group(1)))


def binary_of(path):
    """The test binary a test file is built into (CMakeLists.txt's modules)."""
    top = path.split(os.sep, 1)[0]
    if top == "tests":
        return "tarsk_e2e_tests"
    return "tarsk_{}_tests".format(top.replace("-", "_"))


def defining_files(root, suites):
    pattern = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST)\( *({}) *,".format("|".join(
        re.escape(s) for s in suites)))
    found = {s: [] for s in suites}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if not d.startswith((".", "build")) and d != "node_modules"]
        for name in files:
            if not name.endswith("_test.cpp"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for suite in set(m.group(1) for m in pattern.finditer(f.read())):
                    found[suite].append(os.path.relpath(path, root))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    with open(os.path.join(root, ".ci", "run"), encoding="utf-8") as f:
        ci_text = f.read()
    suites = owner_suites(ci_text)
    targets = sanitizer_targets(ci_text)
    problems = []
    for suite, files in sorted(defining_files(root, suites).items()):
        if not files:
            problems.append("{}: no test file defines it".format(suite))
        for path in sorted(files):
            if binary_of(path) not in targets:
                problems.append("{}: defined in {}, whose binary {} the sanitizer pass does not "
                                "build: it runs in neither pass".format(suite, path,
                                                                        binary_of(path)))
    for problem in problems:
        print(".ci/run: " + problem, file=sys.stderr)
    print("{} suites, {} sanitizer binaries".format(len(suites), len(targets)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
