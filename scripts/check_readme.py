#!/usr/bin/env python3
"""Checks the README against the tree it describes:

- every path a command names (scripts/..., examples/..., bench/run, ...)
  exists; a path in a build folder (build-release/...) stands for what the
  build makes of the sources: build-release/examples/NAME for
  examples/NAME.qasm or examples/NAME.c, other build outputs are skipped;
- every module a command runs from the examples (-s NAME) is an example;
- the examples table has one row per examples/NAME.qasm and no other, each
  example has its NAME.expected, and the table's "prints first" column is
  the first line of it;
- every docs/, scripts/ or examples/ file named in backquotes exists.

Usage: check_readme.py SOURCE_DIR. Prints each fault and exits 1 if any.
"""
import os
import re
import sys

BUILD_DIRS = ("build-release/", "build/")
TREE_PREFIXES = ("scripts/", "examples/", "docs/", "bench/", "tests/", "tools/", "boot/", "lib/", ".ci/")


def code_lines(text):
    """The README's commands: the lines of its indented code blocks."""
    return [line.strip() for line in text.splitlines() if line.startswith("    ") and line.strip()]


def check_path(root, word, faults, where):
    for build in BUILD_DIRS:
        if word.startswith(build):
            inner = word[len(build):]
            match = re.fullmatch(r"examples/([A-Za-z0-9_]+)(\.qmb)?", inner)
            if match:
                name = match.group(1)
                if not any(os.path.exists(os.path.join(root, "examples", name + ext)) for ext in (".qasm", ".c")):
                    faults.append(f"{where}: {word} has no source examples/{name}.qasm")
            return
    if word.startswith(TREE_PREFIXES) and not os.path.exists(os.path.join(root, word)):
        faults.append(f"{where}: {word} does not exist")


def check_commands(root, text, examples, faults):
    for line in code_lines(text):
        words = line.replace("&&", " ").split()
        for word in words:
            check_path(root, word.rstrip("|,;"), faults, f"command '{line}'")
        if "-pa" in words and words[words.index("-pa") + 1].endswith("examples"):
            for i, word in enumerate(words[:-1]):
                module = words[i + 1]
                if word == "-s" and module not in ("init", "NAME") and module not in examples:
                    faults.append(f"command '{line}': -s {module} is no example")


def check_table(root, text, examples, faults):
    rows = {}
    for line in text.splitlines():
        match = re.match(r"\| `([a-z0-9_]+)` \| .* \| `(.*)` \|$", line)
        if match:
            rows[match.group(1)] = match.group(2)
    for name in sorted(examples - rows.keys()):
        faults.append(f"examples/{name}.qasm has no row in the README's examples table")
    for name, first in sorted(rows.items()):
        if name not in examples:
            faults.append(f"the examples table names {name}, which is no example")
            continue
        expected = os.path.join(root, "examples", name + ".expected")
        if not os.path.exists(expected):
            faults.append(f"examples/{name}.expected is missing")
            continue
        with open(expected, encoding="utf-8") as f:
            actual = f.readline().rstrip("\n")
        if actual != first:
            faults.append(f"the examples table says {name} prints first '{first}', "
                          f"examples/{name}.expected says '{actual}'")


def check_named_files(root, text, faults):
    for word in re.findall(r"`([^`\s]+)`", text):
        if word.startswith(("docs/", "scripts/", "examples/")) and "NAME" not in word:
            if not os.path.exists(os.path.join(root, word)):
                faults.append(f"the README names {word}, which does not exist")


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    examples = {name[:-5] for name in os.listdir(os.path.join(root, "examples")) if name.endswith(".qasm")}
    faults = []
    check_commands(root, text, examples, faults)
    check_table(root, text, examples, faults)
    check_named_files(root, text, faults)
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
