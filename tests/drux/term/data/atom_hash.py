#!/usr/bin/env python3
"""Reference values of the atom hash, worked out independently of the runtime.

The hash folds each character into a 64-bit value: h = h * 16 + v, then the
four bits 28-31 of h are cleared and xored (shifted down by 24) into bits 4-7.
A character of Latin-1 written as two UTF-8 bytes (lead 0xC2 or 0xC3 and a
continuation byte) counts as its Latin-1 code. Bits above 31 are kept and
shift upwards; bits past 63 are lost.

Run it to print the table used by tests/drux/term/test_atom.cpp.
"""

MASK64 = (1 << 64) - 1


def chars(data: bytes):
    i = 0
    while i < len(data):
        b = data[i]
        if b in (0xC2, 0xC3) and i + 1 < len(data) and 0x80 <= data[i + 1] <= 0xBF:
            yield (b - 0xC0) * 64 + (data[i + 1] - 0x80)  # the Latin-1 code
            i += 2
        else:
            yield b
            i += 1


def atom_hash(data: bytes) -> int:
    h = 0
    for v in chars(data):
        h = (h * 16 + v) % (1 << 64)
        top = (h >> 28) & 0xF  # bits 28-31
        h = h - (top << 28) if top else h
        h ^= top << 4
    return h & MASK64


TEXTS = [
    b"",
    b"a",
    b"false",
    b"nonode@nohost",
    b"abcdefghijklmnopqrstuvwxyz",
    "caf\u00e9".encode("utf-8"),
    "\u00ff\u00c0\u00e9".encode("utf-8"),
    "\u4e2d\u6587".encode("utf-8"),
    # The prefix brings h to 0x0FFFFFF1, so that the next character (0xFF)
    # carries into bit 32; later characters move that bit up and out.
    "xxxyiba\u00ff".encode("utf-8"),
    "xxxyiba\u00ffok".encode("utf-8"),
    "xxxyiba\u00ffabcdefg".encode("utf-8"),
    "xxxyiba\u00ffabcdefgh".encode("utf-8"),
]

if __name__ == "__main__":
    for t in TEXTS:
        lit, escaped = "", False
        for b in t:
            if 0x20 < b < 0x7F and b not in (0x22, 0x5C):
                lit += ('" "' if escaped else "") + chr(b)
                escaped = False
            else:
                lit += "\\x%02X" % b
                escaped = True
        print('    {"%s", %d, UINT64_C(0x%016X)},' % (lit, len(t), atom_hash(t)))
