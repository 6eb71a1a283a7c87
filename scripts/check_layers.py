#!/usr/bin/env python3
"""Checks that every include of the runtime goes where its folder may reach.

Usage: check_layers.py [SOURCE_DIR]

Each #include "..." in the runtime's folders is checked against ALLOWED, the
one table of folder pairs. A layer includes only what lies below it; an
upward need goes through a hook that start-up fills. Prints one line per
include that breaks the table (file:line: include, and why) and exits with
status 1 when there is any.
"""

import os
import re
import sys

# The ground floor: every folder may include it, and it includes nothing
# above itself.
GROUND = ["base", "threads", "float_format", "regex"]

# The records terms point at: the term layers may include these headers of
# the process and code layers, and nothing else of them.
RECORDS = ["drux/proc/qrts_process.h", "drux/code/qrts_code_info.h"]

# What each folder may include besides itself (and, above the ground floor,
# the ground floor): a folder
# (any header in it) or one header. A folder is a top folder, or a folder of
# drux/, sys/, drivers/ or nifs/ (drux/jit/ with its arm/); "drux" is the
# chief header at drux/'s root.
ALLOWED = {
    "base": [],
    "threads": ["base"],
    "float_format": ["base"],
    "regex": ["base", "threads"],
    "drux": ["drux/mem"],
    # Memory: below messages, code and the JIT; the code tables report their
    # sizes through memory reporters, and requests answer from drux/proc.
    "drux/mem": ["drux", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                 "drux/proc", "sys/common", "sys/posix"],
    # The term layers: nothing of messages, the collector, the JIT or the
    # system's poll sets; of processes and code only the records.
    "drux/term": ["drux", "drux/mem", "drux/num", "drux/bits", "drux/print", "drux/dist", "sys/posix"] + RECORDS,
    "drux/num": ["drux", "drux/mem", "drux/term", "drux/bits"] + RECORDS,
    "drux/bits": ["drux", "drux/mem", "drux/term", "drux/num", "drux/print", "sys/posix"] + RECORDS,
    "drux/print": ["drux", "drux/mem", "drux/term", "drux/num", "drux/bits", "drux/dist", "drux/trace",
                   "sys/posix"] + RECORDS,
    "drux/dist": ["drux", "drux/mem", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/proc", "drux/sig",
                  "drux/code", "drux/trace", "sys/posix"],
    "drux/thr": ["drux/include", "drux/mem", "drux/print", "drux/proc", "drux/code", "sys/posix"],
    "drux/trace": ["drux", "drux/term", "drux/print", "drux/proc", "drux/code", "sys/posix"],
    # Code tables and processes: nothing of the JIT (the shared code
    # addresses are drux/code/drux_shared_code.h).
    "drux/code": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                  "drux/proc", "drux/sig", "drux/bif", "drux/trace", "sys/posix"],
    "drux/proc": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                  "drux/code", "drux/sig", "drux/gc", "drux/bif", "drux/nif", "drux/trace", "sys/common",
                  "sys/posix"],
    "drux/sig": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/print", "drux/dist", "drux/proc", "drux/code",
                 "drux/gc", "drux/trace", "sys/posix", "drux/nif/qrts_nif_resource.h"],
    "drux/gc": ["drux", "drux/mem", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist", "drux/proc",
                "drux/code", "drux/sig", "sys/posix"],
    "drux/bif": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                 "drux/proc", "drux/code", "drux/sig", "drux/gc", "drux/nif", "drux/trace", "drux/db", "sys/common", "sys/posix"],
    # Term storage tables: over terms, processes and built-in functions; the
    # memory statistics read their bookkeeping (drux/mem's deps header).
    "drux/db": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                "drux/proc", "drux/code", "drux/bif", "sys/posix"],
    # The collector's roots in the native-function record; the NIF API over
    # terms, binaries and the printer; libraries through the OS layer, the
    # file-name encoding from the system layer.
    "drux/nif": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                 "drux/proc", "drux/code", "drux/sig", "drux/gc", "drux/bif", "drux/trace", "drux/include",
                 "sys/common", "sys/posix"],
    "drux/include": [],
    # The JIT: everything of the runtime it generates code for.
    "drux/jit": ["drux", "drux/mem", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist", "drux/proc", "drux/code",
                 "drux/sig", "drux/gc", "drux/bif", "drux/nif", "drux/trace", "sys/posix"],
    # Stand-ins: their owners' headers.
    "drux/standin": ["drux/mem", "drux/term", "drux/dist", "drux/proc", "drux/code", "drux/sig", "drux/gc",
                     "drux/nif", "drux/trace", "drux/db", "sys/common", "sys/posix"],
    # The platform services: poll sets and check-I/O, the option reader and
    # usage text; the operating-system layer, which calls nothing of
    # processes (start-up gives it scheduler binding's hooks).
    "sys/common": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/print", "drux/proc", "drux/trace",
                   "sys/posix"],
    "sys/posix": ["drux", "drux/mem", "drux/term", "drux/print", "sys/common"],
    # The built-in NIF modules: the NIF interface, the error-number names and
    # the internal-error path; the platform layers implement common/'s
    # contracts.
    "nifs/common": ["drux/include", "sys/posix/qrts_errno_id.h", "sys/posix/qrts_exit.h"],
    "nifs/unix": ["drux/include", "nifs/common", "sys/posix/qrts_exit.h"],
    # Start-up, the top floor: it brings every layer up and fills the hooks.
    "sys/start": ["drux", "drux/mem", "drux/thr", "drux/term", "drux/num", "drux/bits", "drux/print", "drux/dist",
                  "drux/proc", "drux/code", "drux/sig", "drux/gc", "drux/bif", "drux/db", "drux/nif", "drux/trace",
                  "drux/include", "drux/jit", "sys/common", "sys/posix"],
}

# The folders whose sources make the runtime.
ROOTS = ["base", "threads", "float_format", "regex", "drux", "sys", "drivers", "nifs"]

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def folder(path):
    parts = path.split("/")
    if parts[0] == "drux":
        return "drux" if len(parts) == 2 else "drux/" + parts[1]
    if parts[0] in ("sys", "drivers", "nifs") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def allowed(source, target_path):
    """None when source's folder may include target_path, else why not."""
    target = folder(target_path)
    if target == source or (target in GROUND and source not in GROUND):
        return None
    if source in GROUND and target not in GROUND:
        return "the ground floor includes nothing above it"
    if source not in ALLOWED:
        return "folder %s is not in the table" % source
    rules = ALLOWED[source]
    if target in rules or target_path in rules:
        return None
    only = [r for r in rules if r.startswith(target + "/")]
    if only:
        return "%s may include only %s of %s" % (source, ", ".join(only), target)
    return "%s may not include %s" % (source, target)


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    failures = 0
    for root in ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(top, root)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), top).replace(os.sep, "/")
                source = folder(path)
                with open(os.path.join(top, path), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        why = allowed(source, m.group(1))
                        if why:
                            print("%s:%d: #include \"%s\": %s" % (path, number, m.group(1), why))
                            failures += 1
    if failures:
        print("%d include(s) break the layers (scripts/check_layers.py, ALLOWED)" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
