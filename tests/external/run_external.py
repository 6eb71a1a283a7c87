#!/usr/bin/env python3
"""The runtime's compression and terminal handling checked against other
implementations, through the real executable:

  zlib  data deflated by the runtime at every level, strategy and header
        (zlib, raw, gzip) inflates with Python's zlib to the input, and
        Python's deflate output for the same settings inflates in the
        runtime to the input (listing external.qasm, zlib_levels).
  zstd  the same with the zstd command-line tool, without and with a
        dictionary (zstd_files).
  zip   a module loaded out of zip archives made with Python's zipfile on
        the code path, and archives the loader must refuse: a damaged
        member, a member larger than its directory entry says, a cut
        archive, a member in a folder.
  tty   the terminal module in a pseudo-terminal opened here (tty_check.qasm):
        the window size, character widths, terminal capabilities, raw input
        with each key read as it is typed, and the terminal's modes put back
        when the process that set raw input is killed.

    run_external.py --drux DRUX [--emulator RUNNER] --modules DIR
                    --scratch DIR zlib|zstd|zip|tty
"""
import argparse
import os
import pty
import random
import select
import shutil
import struct
import subprocess
import sys
import termios
import time
import zipfile
import zlib
import fcntl

LEVELS = range(10)
STRATEGIES = {"default": zlib.Z_DEFAULT_STRATEGY, "filtered": zlib.Z_FILTERED,
              "huffman_only": zlib.Z_HUFFMAN_ONLY, "rle": zlib.Z_RLE}
WINDOW_BITS = [15, -15, 31]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def sample():
    """48 KiB of text, repeated phrases and bytes with no pattern."""
    rng = random.Random(7)
    words = [b"deflate", b"inflate", b"window", b"stream", b"dictionary", b"huffman", b"literal"]
    text = b" ".join(rng.choice(words) for _ in range(4000))
    noise = bytes(rng.getrandbits(8) for _ in range(8192))
    return (text + noise + text[:8000])[:48 * 1024]


def run_drux(args, modules, *calls):
    command = args.emulator + [args.drux, "--", "-noshell", "-pa", modules] + list(calls) + ["-s", "init", "stop"]
    return subprocess.run(command, capture_output=True, timeout=600)


def expect_clean(result, what):
    check(result.returncode == 0, "%s: exit status %d" % (what, result.returncode))
    check(result.stderr == b"", "%s: standard error %r" % (what, result.stderr[:400]))


def test_zlib(args):
    data = sample()
    with open(os.path.join(args.scratch, "input"), "wb") as f:
        f.write(data)
    for level in LEVELS:
        for name, strategy in STRATEGIES.items():
            for bits in WINDOW_BITS:
                deflater = zlib.compressobj(level, zlib.DEFLATED, bits, 8, strategy)
                with open(os.path.join(args.scratch, "p_%d_%s_%d" % (level, name, bits)), "wb") as f:
                    f.write(deflater.compress(data) + deflater.flush())
    expect_clean(run_drux(args, args.modules, "-run", "external", "zlib_levels", args.scratch), "zlib_levels")
    for level in LEVELS:
        for name in STRATEGIES:
            for bits in WINDOW_BITS:
                suffix = "%d_%s_%d" % (level, name, bits)
                try:
                    with open(os.path.join(args.scratch, "d_" + suffix), "rb") as f:
                        inflater = zlib.decompressobj(bits)
                        inflated = inflater.decompress(f.read()) + inflater.flush()
                    check(inflated == data and inflater.eof, "runtime deflate %s: inflates to other data" % suffix)
                    with open(os.path.join(args.scratch, "i_" + suffix), "rb") as f:
                        check(f.read() == data, "runtime inflate of %s: other data" % suffix)
                except (OSError, zlib.error) as e:
                    failures.append("%s: %s" % (suffix, e))


def zstd_cli(*arguments):
    return subprocess.run(["zstd", "-q"] + list(arguments), capture_output=True, timeout=120)


def test_zstd(args):
    data = sample()
    dictionary = data[:2048] + b"shared phrases of the dictionary"
    path = lambda name: os.path.join(args.scratch, name)
    for name, contents in (("input", data), ("dict", dictionary)):
        with open(path(name), "wb") as f:
            f.write(contents)
    for name, extra in (("cli.zst", []), ("cli_dict.zst", ["-D", path("dict")])):
        made = zstd_cli("-c", *extra, path("input"))
        check(made.returncode == 0, "zstd %s: %r" % (name, made.stderr))
        with open(path(name), "wb") as f:
            f.write(made.stdout)
    expect_clean(run_drux(args, args.modules, "-run", "external", "zstd_files", args.scratch), "zstd_files")
    for name, extra in (("drux.zst", []), ("drux_dict.zst", ["-D", path("dict")])):
        back = zstd_cli("-d", "-c", *extra, path(name))
        check(back.returncode == 0 and back.stdout == data, "zstd -d %s: %r" % (name, back.stderr))
    for name in ("cli.out", "cli_dict.out"):
        with open(path(name), "rb") as f:
            check(f.read() == data, "runtime decompression into %s: other data" % name)


def patch(archive, offset, value, size):
    return archive[:offset] + value.to_bytes(size, "little") + archive[offset + size:]


def test_zip(args):
    with open(os.path.join(args.modules, "zipped.qmb"), "rb") as f:
        module = f.read()

    def archive(compression=zipfile.ZIP_DEFLATED, name="zipped.qmb", comment=b""):
        path = os.path.join(args.scratch, "made.zip")
        with zipfile.ZipFile(path, "w", compression) as z:
            z.writestr("README", b"not a module")
            z.writestr(name, module)
            z.comment = comment
        with open(path, "rb") as f:
            return f.read()

    good = archive()
    central = good.rindex(b"PK\x01\x02")  # the module's directory entry, the last
    local = int.from_bytes(good[central + 42:central + 46], "little")
    data_at = local + 30 + len("zipped.qmb")
    cases = [
        ("deflated", good, True),
        ("stored", archive(zipfile.ZIP_STORED), True),
        ("with_comment", archive(comment=b"an archive comment"), True),
        ("damaged_member", good[:data_at + 5] + bytes([good[data_at + 5] ^ 0xFF]) + good[data_at + 6:], False),
        ("larger_than_stated", patch(good, central + 24, 100, 4), False),
        ("cut_archive", good[:len(good) // 2], False),
        ("in_a_folder", archive(name="sub/zipped.qmb"), False),
    ]
    for name, contents, loads in cases:
        path = os.path.join(args.scratch, name + ".zip")
        with open(path, "wb") as f:
            f.write(contents)
        result = run_drux(args, path, "-s", "zipped", "main")
        out = result.stdout.replace(b"\r\n", b"\n")
        if loads:
            expect_clean(result, "zip " + name)
            check(out == b'<<"loaded from the archive">>\n', "zip %s: output %r" % (name, out))
        else:
            check(result.returncode == 1, "zip %s: exit status %d" % (name, result.returncode))
            check(b"init terminating in do_boot" in result.stderr, "zip %s: %r" % (name, result.stderr[:300]))


class Terminal:
    """The master side of a pseudo-terminal: lines the program writes."""

    def __init__(self, master):
        self.master = master
        self.pending = b""

    def line(self, deadline=120):
        end = time.monotonic() + deadline
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.master], [], [], max(left, 0))
            if not ready:
                raise TimeoutError("no line from the program; so far %r" % self.pending)
            self.pending += os.read(self.master, 1024)
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode()


def test_tty(args):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 37, 91, 0, 0))
    command = args.emulator + [args.drux, "--", "-noshell", "-pa", args.modules, "-s", "tty_check", "main"]
    # A UTF-8 locale for the character functions.
    environment = dict(os.environ, LC_ALL="C.UTF-8")
    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=environment)
    terminal = Terminal(master)
    lflag = lambda: termios.tcgetattr(slave)[3]
    try:
        check(terminal.line() == "size 91 37", "tty: window size")
        # The locale is UTF-8; widths of a combining accent (0), a CJK
        # ideograph (2), a control character; "a" and the ideograph as
        # native wide characters (3); a wide character's size; "a" and BEL
        # printable or not.
        got = terminal.line()
        check(got == "{characters,[true,0,2,{error,not_printable},{ok,3},4,true,false]}", "tty: %s" % got)
        # xterm's entry: found, its columns (the window's), automatic
        # margins, clear screen, the cursor moved to column 5, row 3.
        got = terminal.line()
        check(got == "{termcap,[ok,91,true,{ok,<<27,91,72,27,91,50,74>>},{ok,<<27,91,52,59,54,72>>}]}",
              "tty: %s" % got)
        check(terminal.line() == "raw", "tty: raw")
        check(not lflag() & (termios.ICANON | termios.ECHO), "tty: raw input has no line editing or echo")
        for key in "abc":
            os.write(master, key.encode())
            got = terminal.line()
            check(got == "key 1 " + key, "tty: key %s read as %r" % (key, got))
        check(terminal.line() == "killed", "tty: owner killed")
        # The owner's death puts the modes back from the exit path, as the
        # 'DOWN' message goes out: the modes are read again a bounded number
        # of times.
        restored = False
        for _ in range(200):
            if lflag() & termios.ICANON and lflag() & termios.ECHO:
                restored = True
                break
            time.sleep(0.05)
        check(restored, "tty: modes put back after the owner's death")
        status = proc.wait(timeout=120)
        check(status == 0, "tty: exit status %d" % status)
        err = proc.stderr.read()
        check(err == b"", "tty: standard error %r" % err)
    except TimeoutError as e:
        failures.append("tty: %s" % e)
        proc.kill()
        proc.wait()
    finally:
        os.close(master)
        os.close(slave)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drux", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--modules", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("check", choices=["zlib", "zstd", "zip", "tty"])
    args = parser.parse_args()
    args.emulator = [word for word in args.emulator.replace(";", " ").split() if word]
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    {"zlib": test_zlib, "zstd": test_zstd, "zip": test_zip, "tty": test_tty}[args.check](args)
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    shutil.rmtree(args.scratch, ignore_errors=True)
    print("%s: passed" % args.check)
    return 0


if __name__ == "__main__":
    sys.exit(main())
