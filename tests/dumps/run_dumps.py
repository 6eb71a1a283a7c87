#!/usr/bin/env python3
"""Crash dumps written by the real executable and read back (dump_check.qasm):

  halt        quimbo:halt("out of beans") writes a dump: the slogan, the
              system version, the memory section, every process with its
              stack and messages (the sleeper's two copies of a message
              rebuilt from the heap lines: the 100-byte binary they share
              written once, the literal float under =literals), the loaded modules, the
              tables, the stored persistent term (key and value rebuilt
              from =persistent_terms and =literals), the atoms; the exit
              status is 1.
  limit       QMB_CRASH_DUMP_BYTES=1000 cuts the dump after exactly 1000
              bytes with the abort line; 0 writes no dump, and a value
              that is not a whole number sets no limit.
  unwritable  a dump into a folder that does not exist: the runtime still
              ends with status 1.
  many        a node with many processes (--processes) is dumped: every
              one has its section; the time and size are printed.
  break_menu  on a pseudo-terminal, an interrupt opens the break menu: v
              prints the version and continues, an unknown key shows the
              menu again, a ends the runtime with status 0. Every read is
              bounded; the child is killed if it outlives the test.

    run_dumps.py --drux DRUX [--emulator RUNNER] --modules DIR
                 --scratch DIR [--processes N] halt|limit|unwritable|many|break_menu
"""
import argparse
import base64
import os
import pty
import re
import select
import signal
import shutil
import subprocess
import sys
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run_dump(args, path, calls, env_extra=None):
    env = dict(os.environ)
    env.pop("QMB_CRASH_DUMP_BYTES", None)
    env.pop("QMB_CRASH_DUMP_SECONDS", None)
    env["QMB_CRASH_DUMP"] = path
    env.update(env_extra or {})
    command = args.emulator + [args.drux, "--", "-noshell", "-pa", args.modules] + calls
    return subprocess.run(command, capture_output=True, timeout=600, env=env)


def sections(text):
    """The dump as a list of (tag, identifier, lines)."""
    result = []
    for line in text.split("\n"):
        if line.startswith("="):
            tag, _, ident = line[1:].partition(":")
            result.append((tag, ident, []))
        elif result:
            result[-1][2].append(line)
    return result


def find(secs, tag, ident=None):
    return [s for s in secs if s[0] == tag and (ident is None or s[1] == ident)]


def ref_value(ref, heap, atoms_only=False):
    """Rebuilds the term a reference names from the heap and literal lines."""
    kind = ref[0]
    if kind == "I":
        return int(ref[1:])
    if kind == "N":
        return []
    if kind == "A":
        return ("atom", ref.split(":", 1)[1])
    if kind == "H":
        line = heap[ref[1:]]
        if line.startswith("t"):
            elems = line.split(":", 1)[1]
            return tuple(ref_value(e, heap) for e in split_refs(elems))
        if line.startswith("l"):
            head, tail = split_refs(line[1:], "|")
            return [ref_value(head, heap)] + ref_value(tail, heap)
        if line.startswith("F"):
            return float(line.split(":", 1)[1])
        if line.startswith("Yh"):
            return base64.b64decode(line.split(":", 1)[1])
        if line.startswith("Yc"):
            address, _, size = line[2:].split(":")
            return ("offheap", address, int(size, 16))
        return ("other", line)
    return ("unknown", ref)


def split_refs(text, sep=","):
    """Splits references; an atom's text may hold the separator."""
    parts = []
    i = 0
    while i < len(text):
        if text[i] == "A":
            colon = text.index(":", i)
            length = int(text[i + 1:colon], 16)
            end = colon + 1 + length
        else:
            end = i
            while end < len(text) and text[end] != sep:
                end += 1
        parts.append(text[i:end])
        i = end + 1
    return parts


def heap_lines(secs):
    heap = {}
    for tag, _, lines in secs:
        if tag in ("proc_heap", "literals"):
            for line in lines:
                if line:
                    address, _, rest = line.partition(":")
                    check(address not in heap, "object %s written twice" % address)
                    heap[address] = rest
    return heap


def test_halt(args):
    path = os.path.join(args.scratch, "beans.dump")
    result = run_dump(args, path, ["-run", "dump_check", "basic"])
    check(result.returncode == 1, "halt: exit status %d" % result.returncode)
    err = result.stderr.decode(errors="replace")
    check("out of beans" in err, "halt: the slogan on standard error: %r" % err[:300])
    check("Crash dump is being written to: %s...done" % path in err, "halt: the dump's progress: %r" % err[:300])
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    check(text.startswith("=qmb_crash_dump:0.5\n"), "halt: the first line")
    check("\nSlogan: out of beans\n" in text, "halt: the slogan line")
    check(re.search(r"\nSystem version: Quimbo", text) is not None, "halt: the system version")
    check(re.search(r"\nAtoms: \d+\n", text) is not None, "halt: the atom count")
    check(text.endswith("=end\n"), "halt: the end line")
    secs = sections(text)
    memory = find(secs, "memory")
    check(len(memory) == 1 and any(l.startswith("total: ") for l in memory[0][2]), "halt: the memory section")

    # The sleeper: its section, name, message queue, stack and heap.
    procs = find(secs, "proc")
    check(len(procs) >= 2, "halt: %d process sections" % len(procs))
    sleeper = [s for s in procs if "Name: bean_sleeper" in s[2]]
    check(len(sleeper) == 1, "halt: the registered sleeper's section")
    if sleeper:
        pid = sleeper[0][1]
        check("Message queue length: 2" in sleeper[0][2], "halt: the sleeper's queue length")
        check(len(find(secs, "proc_stack", pid)) == 1, "halt: the sleeper's stack")
        messages = find(secs, "proc_messages", pid)
        check(len(messages) == 1 and len([l for l in messages[0][2] if l]) == 2, "halt: the sleeper's messages")
        heap = heap_lines(secs)
        if messages:
            first, second = [ref_value(l.rsplit(":", 1)[0], heap) for l in messages[0][2] if l]
            check(first == second, "halt: the same message twice, the binary shared: %r %r" % (first, second))
            msg = first
            check(isinstance(msg, tuple) and len(msg) == 5, "halt: the message rebuilt: %r" % (msg,))
            if isinstance(msg, tuple) and len(msg) == 5:
                check(msg[0] == ("atom", "beans") and msg[1] == [1, 2, 3] and msg[2] == 3.5 and msg[3] == b"abc",
                      "halt: the message's fields %r" % (msg[:4],))
                check(msg[4][0] == "offheap" and msg[4][2] == 100, "halt: the binary field %r" % (msg[4],))
                if msg[4][0] == "offheap":
                    bins = find(secs, "binary", msg[4][1])
                    check(len(bins) == 1, "halt: one section for the shared binary")
                    if bins:
                        size, _, data = bins[0][2][0].partition(":")
                        check(int(size, 16) == 100 and base64.b64decode(data) == (b"abcdefghijklmnopqrstuvwxyz" * 4)[:100],
                              "halt: the binary's bytes")
    lits = find(secs, "literals")
    floats = [float(l.split(":")[2]) for l in lits[0][2] if ":F" in l] if lits else []
    check(3.5 in floats, "halt: the literal float under =literals")

    terms = find(secs, "persistent_terms")
    check(len(terms) == 1, "halt: one persistent-terms section")
    if terms:
        heap = heap_lines(secs)
        pairs = [tuple(ref_value(r, heap) for r in split_refs(l, "|")) for l in terms[0][2] if l]
        check((("atom", "bean_count"), (("atom", "beans"), [ord(c) for c in "many"])) in pairs,
              "halt: the persistent term bean_count rebuilt: %r" % (pairs,))
        check(secs.index(terms[0]) < secs.index(lits[0]) if lits else False,
              "halt: the persistent terms come before the literals")

    mods = find(secs, "loaded_modules")
    check(len(mods) == 1 and any(l.startswith("Current code: ") for l in mods[0][2]), "halt: the loaded modules")
    check(len(find(secs, "mod", "dump_check")) == 1, "halt: the module dump_check")
    tables = [s for s in find(secs, "qts") if "Name: bean_table" in s[2]]
    check(len(tables) == 1, "halt: the table bean_table")
    atoms = find(secs, "atoms")
    check(len(atoms) == 1 and "bean_sleeper" in atoms[0][2] and "out of beans" not in atoms[0][2],
          "halt: the atoms")


def test_limit(args):
    path = os.path.join(args.scratch, "limited.dump")
    result = run_dump(args, path, ["-run", "dump_check", "basic"], {"QMB_CRASH_DUMP_BYTES": "1000"})
    check(result.returncode == 1, "limit: exit status %d" % result.returncode)
    with open(path, "rb") as f:
        data = f.read()
    tail = b"\n=abort:CRASH DUMP SIZE LIMIT REACHED\n"
    check(len(data) == 1000 + len(tail) and data.endswith(tail), "limit: %d bytes, ending %r" % (len(data), data[-60:]))
    os.unlink(path)
    result = run_dump(args, path, ["-run", "dump_check", "basic"], {"QMB_CRASH_DUMP_BYTES": "0"})
    check(result.returncode == 1 and not os.path.exists(path), "limit: 0 writes no dump")
    for value in ("1000x", "-5"):
        result = run_dump(args, path, ["-run", "dump_check", "basic"], {"QMB_CRASH_DUMP_BYTES": value})
        with open(path, "rb") as f:
            data = f.read()
        check(result.returncode == 1 and data.endswith(b"=end\n"), "limit: %r sets no limit" % value)
        os.unlink(path)


def test_unwritable(args):
    path = os.path.join(args.scratch, "no such folder", "x.dump")
    result = run_dump(args, path, ["-run", "dump_check", "basic"])
    check(result.returncode == 1, "unwritable: exit status %d" % result.returncode)
    check(b"out of beans" in result.stderr, "unwritable: the slogan on standard error")


def test_many(args):
    path = os.path.join(args.scratch, "many.dump")
    start = time.monotonic()
    result = run_dump(args, path, ["+P", "262144", "-run", "dump_check", "many", str(args.processes)])
    took = time.monotonic() - start
    check(result.returncode == 1, "many: exit status %d" % result.returncode)
    size = os.path.getsize(path) if os.path.exists(path) else 0
    with open(path, encoding="utf-8", errors="replace") as f:
        procs = sum(1 for line in f if line.startswith("=proc:"))
    check(procs >= args.processes, "many: %d process sections" % procs)
    print("many: %d processes, dump of %d bytes, %.1f s in all" % (args.processes, size, took))


def read_until(fd, seen, wanted, seconds):
    """Reads the terminal into seen until wanted appears after what was
    there already, for at most seconds; whether it came."""
    start = len(seen)
    deadline = time.monotonic() + seconds
    while wanted not in seen[start:].decode(errors="replace"):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return False
        try:
            data = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            return False
        if not data:
            return False
        seen.extend(data)
    return True


def test_break_menu(args):
    master, slave = pty.openpty()
    command = args.emulator + [args.drux, "--", "-noshell", "-pa", args.modules, "-run", "dump_check", "ready"]
    env = dict(os.environ)
    env["QMB_CRASH_DUMP_SECONDS"] = "0"
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, env=env,
                             start_new_session=True)
    os.close(slave)
    seen = bytearray()
    try:
        # Interrupts are handled once the program runs: it prints ready.
        check(read_until(master, seen, "ready", 300), "break_menu: the program runs: %r" % bytes(seen[-300:]))
        menu_end = "(k)ill (D)b-tables (d)istribution"
        child.send_signal(signal.SIGINT)
        at = len(seen)
        shown = read_until(master, seen, menu_end, 60)
        check(shown and "BREAK: (a)bort (A)bort with dump (c)ontinue" in seen[at:].decode(errors="replace"),
              "break_menu: the menu after an interrupt: %r" % bytes(seen[-300:]))
        if shown:
            os.write(master, b"v\n")
            check(read_until(master, seen, "Quimbo (DRUX) emulator version 16.3.1", 60),
                  "break_menu: v prints the version: %r" % bytes(seen[-300:]))
            child.send_signal(signal.SIGINT)
            check(read_until(master, seen, menu_end, 60), "break_menu: the menu again after continuing")
            at = len(seen)
            os.write(master, b"x\n")
            check(read_until(master, seen, menu_end, 60) and
                  "Invalid option 'x'. Please enter one of the following:" in seen[at:].decode(errors="replace"),
                  "break_menu: an unknown key shows the menu again: %r" % bytes(seen[-300:]))
            os.write(master, b"a\n")
        try:
            status = child.wait(timeout=120)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "break_menu: a ends the runtime with status 0, not %r" % status)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(master)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drux", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--modules", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--processes", type=int, default=100000)
    parser.add_argument("check", choices=["halt", "limit", "unwritable", "many", "break_menu"])
    args = parser.parse_args()
    args.emulator = args.emulator.split(";") if args.emulator else []
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    {"halt": test_halt, "limit": test_limit, "unwritable": test_unwritable, "many": test_many,
     "break_menu": test_break_menu}[args.check](args)
    for failure in failures:
        print("FAILED:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
