#!/usr/bin/env python3
"""Building and running the program needs only the packages of
scripts/packages/run (what scripts/run installs), not those the tests add.

Checked against the build tree the tests run from, without uninstalling
anything:
- a tree configured without the tests (TARSK_TESTS=OFF), with GoogleTest and
  Google Benchmark made unfindable, configures;
- every system file the build of bin/tarsk reads (each header its objects
  included, as ninja recorded them, each library it links) and every shared
  library the program loads comes from a package of the run list or from
  one those depend on, as dpkg knows them;
- the two lists name no package twice, and docs/dependencies.md gives the
  count of each.

Usage: run_packages_check.py <source dir> <build dir>. Exit 77 (skipped) when
the build tree has not built bin/tarsk.
"""

import os
import re
import subprocess
import sys
import tempfile

SKIPPED = 77


def read_list(path):
    packages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            packages.extend(line.split("#", 1)[0].split())
    return packages


def installed_packages():
    """Name -> (provided names, dependency groups) of every installed package."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Provides}\t${Depends}\t"
         "${Pre-Depends}\n"],
        check=True, capture_output=True, text=True).stdout
    packages = {}
    for line in out.splitlines():
        name, status, provides, depends, pre_depends = (line.split("\t") + [""] * 5)[:5]
        if not status.startswith("ii"):
            continue
        groups = []
        for field in (depends, pre_depends):
            for group in field.split(","):
                alternatives = [bare_name(a) for a in group.split("|") if a.strip()]
                if alternatives:
                    groups.append(alternatives)
        provided = [bare_name(p) for p in provides.split(",") if p.strip()]
        entry = packages.setdefault(name, ([], []))
        entry[0].extend(provided)
        entry[1].extend(groups)
    return packages


def bare_name(text):
    """'libc6 (>= 2.34)' or 'python3:any' -> the package name."""
    return re.split(r"[\s(:]", text.strip(), maxsplit=1)[0]


def closure(roots, packages):
    providers = {}
    for name, (provided, _) in packages.items():
        for virtual in provided:
            providers.setdefault(virtual, []).append(name)
    seen = set()
    todo = list(roots)
    while todo:
        name = todo.pop()
        candidates = [name] if name in packages else providers.get(name, [])
        for candidate in candidates:
            if candidate in seen:
                continue
            seen.add(candidate)
            for group in packages[candidate][1]:
                todo.extend(group)
    return seen


def owners(paths):
    """File -> owning packages (none for a file no package holds)."""
    found = {}
    if not paths:
        return found
    out = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if ": " not in line:
            continue
        names, path = line.split(": ", 1)
        found[path] = [n.strip().split(":")[0] for n in names.split(",")]
    return found


def path_forms(path):
    """`path` and the forms dpkg may list it under (the /usr-merged twins)."""
    forms = [path, os.path.realpath(path)]
    for p in list(forms):
        if p.startswith(("/usr/lib/", "/usr/bin/", "/usr/sbin/")):
            forms.append(p[len("/usr"):])
        elif p.startswith(("/lib/", "/lib64/", "/bin/", "/sbin/")):
            forms.append("/usr" + p)
    return list(dict.fromkeys(forms))


def system_files(build_dir, source_dir):
    def ninja(*args):
        return subprocess.run(["ninja", "-C", build_dir, *args], check=True,
                              capture_output=True, text=True).stdout

    inputs = ninja("-t", "inputs", "bin/tarsk").split()
    objects = [i for i in inputs if i.endswith(".o")]
    files = {i for i in inputs if os.path.isabs(i)}
    unrecorded = []
    current = None
    for line in ninja("-t", "deps", *objects).splitlines():
        if line and not line.startswith(" "):
            current = line.split(":", 1)[0]
            if "deps not found" in line or "deps missing" in line:
                unrecorded.append(current)
        elif line.strip() and os.path.isabs(line.strip()):
            files.add(os.path.normpath(line.strip()))
    ldd = subprocess.run(["ldd", os.path.join(build_dir, "bin", "tarsk")], check=True,
                         capture_output=True, text=True).stdout
    for line in ldd.splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match:
            files.add(match.group(1))
    roots = (os.path.realpath(source_dir) + os.sep, os.path.realpath(build_dir) + os.sep)
    files = {f for f in files if not os.path.realpath(f).startswith(roots)}
    return sorted(files), unrecorded


def main():
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(build_dir, "bin", "tarsk")):
        print("bin/tarsk is not built in this tree")
        return SKIPPED
    problems = []

    run = read_list(os.path.join(source_dir, "scripts", "packages", "run"))
    tests = read_list(os.path.join(source_dir, "scripts", "packages", "tests"))
    for name, names in (("run", run), ("tests", tests)):
        twice = sorted({p for p in names if names.count(p) > 1})
        if twice:
            problems.append(f"scripts/packages/{name} names these twice: {' '.join(twice)}")
    both = sorted(set(run) & set(tests))
    if both:
        problems.append(f"in both lists: {' '.join(both)}")
    with open(os.path.join(source_dir, "docs", "dependencies.md"), encoding="utf-8") as f:
        doc = f.read()
    for name, names in (("run", run), ("tests", tests)):
        said = re.search(r"`scripts/packages/" + name + r"` \((\d+) packages", doc)
        if not said or int(said.group(1)) != len(set(names)):
            problems.append(f"docs/dependencies.md does not say that scripts/packages/{name} "
                            f"holds {len(set(names))} packages")

    with tempfile.TemporaryDirectory() as tree:
        configured = subprocess.run(
            ["cmake", "-S", source_dir, "-B", tree, "-G", "Ninja", "-DTARSK_TESTS=OFF",
             "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"],
            capture_output=True, text=True)
        if configured.returncode != 0:
            problems.append("a tree without the tests does not configure without GoogleTest "
                            "and Google Benchmark:\n" + configured.stdout + configured.stderr)

    packages = installed_packages()
    allowed = closure(run, packages)
    files, unrecorded = system_files(build_dir, source_dir)
    if unrecorded:
        problems.append("ninja recorded no headers for: " + " ".join(unrecorded))
    known = owners(sorted({form for path in files for form in path_forms(path)}))
    outside = {}
    for path in files:
        holders = next((known[f] for f in path_forms(path) if known.get(f)), None)
        if holders is None:
            outside.setdefault("(no package)", []).append(path)
        elif not any(h in allowed for h in holders):
            outside.setdefault(" or ".join(holders), []).append(path)
    for holder, paths in sorted(outside.items()):
        shown = ", ".join(paths[:3]) + (f" and {len(paths) - 3} more" if len(paths) > 3 else "")
        problems.append(f"the program's build reads files of {holder}, which scripts/packages/run "
                        f"does not bring: {shown}")
    if not files:
        problems.append("no system file found for bin/tarsk: the check saw nothing")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(files)} system files of the program's build, all from the "
          f"{len(set(run))} packages of scripts/packages/run and their dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main())
