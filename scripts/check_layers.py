#!/usr/bin/env python3
"""Checks that every include of the runtime goes down its order of layers.

Usage: check_layers.py [SOURCE_DIR]

The runtime's folders stand in one order of layers, from the ground up
(LAYERS, one table: folder -> layer). A folder includes its own layer and
the layers below it. Each #include "..." of a runtime source whose target
lies in a higher layer fails, named by file, line and include; so does a
source, or an included header, in a folder the table does not name. What a
lower layer needs of a higher one goes through a named hook of the lower
layer that start-up fills (sys/start/qrts_layers.cpp).

EXCEPTIONS names the headers that a lower layer may include all the same,
each with its reason; there are none.

Prints one line per failure and exits with status 1 when there is any.
"""

import os
import re
import sys

# The order, from the ground up. A folder is a top folder, or a folder of
# drux/, sys/, drivers/ or nifs/ (drux/jit/ with its arm/); "drux" is the
# chief headers at drux/'s root (the term word, the process record).
LAYERS = [
    # The base types and the printf engine, the thread library, float
    # formatting, the regular-expression engine.
    ("ground", ["base", "threads", "float_format", "regex"]),
    # The operating system: the internal-error path, clocks, the kernel
    # event queue, the option reader, the terminal.
    ("OS", ["sys/posix"]),
    # The allocators, and thread progress, which their delayed frees wait on
    # and which allocates from them.
    ("memory", ["drux/mem", "drux/thr"]),
    # The term word and the records terms point at (process, code entries,
    # node entries), the term operations, numbers, bitstrings, the printer.
    ("terms", ["drux", "drux/term", "drux/num", "drux/bits", "drux/print"]),
    # Module files, the loader and the code tables.
    ("code tables", ["drux/code"]),
    # Processes and schedulers, signals, the collector, tracing's interface,
    # code changes over processes, memory statistics, check-I/O and the
    # operating-system services that use memory and terms.
    ("processes", ["drux/proc", "drux/sig", "drux/gc", "drux/trace", "drux/load", "drux/meminfo", "sys/common",
                   "sys/unix"]),
    # Built-in and native functions, term storage, distribution, the driver
    # API, ports and drivers, tracing's services and the NIF modules.
    ("services", ["drux/bif", "drux/nif", "drux/db", "drux/dist", "drux/drv", "drux/include", "drux/port",
                  "drux/tracing",
                  "drivers/common", "drivers/unix", "nifs/common", "nifs/unix"]),
    ("JIT", ["drux/jit"]),
    # Start-up, which brings every layer up and fills the hooks, and the
    # stand-ins, which define functions declared in their owners' headers.
    ("top", ["sys/start", "drux/standin"]),
]

# Headers that a lower layer may include anyway: path -> reason.
EXCEPTIONS = {}

# The folders whose sources make the runtime.
ROOTS = ["base", "threads", "float_format", "regex", "drux", "sys", "drivers", "nifs"]

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')

RANK = {folder: rank for rank, (_, folders) in enumerate(LAYERS) for folder in folders}


def folder(path):
    parts = path.split("/")
    if parts[0] == "drux":
        return "drux" if len(parts) == 2 else "drux/" + parts[1]
    if parts[0] in ("sys", "drivers", "nifs") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def layer_name(rank):
    return "%s (%d of %d)" % (LAYERS[rank][0], rank + 1, len(LAYERS))


def why_not(source, target_path):
    """None when folder source may include target_path, else why not."""
    target = folder(target_path)
    if target not in RANK:
        return "folder %s of the include is in no layer" % target
    if RANK[target] <= RANK[source] or target_path in EXCEPTIONS:
        return None
    return "%s, layer %s, is above %s, layer %s" % (target, layer_name(RANK[target]), source,
                                                    layer_name(RANK[source]))


def check(top, out):
    """Prints the failures of the tree at top to out; returns their count."""
    failures = 0
    for root in ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(top, root)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), top).replace(os.sep, "/")
                source = folder(path)
                if source not in RANK:
                    out.write("%s: folder %s is in no layer (scripts/check_layers.py, LAYERS)\n" % (path, source))
                    failures += 1
                    continue
                with open(os.path.join(top, path), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        why = why_not(source, m.group(1))
                        if why:
                            out.write("%s:%d: #include \"%s\": %s\n" % (path, number, m.group(1), why))
                            failures += 1
    return failures


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    failures = check(top, sys.stdout)
    if failures:
        print("%d include(s) break the order of layers (scripts/check_layers.py, LAYERS)" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
