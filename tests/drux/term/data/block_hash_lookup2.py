#!/usr/bin/env python3
"""Independent lookup2 reference for test_block_hash.cpp: prints the expected
table rows. Written from Bob Jenkins' description of lookup2 (1996): three
32-bit words a = b = 0x9E3779B9, c = initval; each 12-byte block adds three
little-endian words and mixes; the last 0-11 bytes and the length are added
to a, b and c (c's low byte holds the length) and mixed once more."""

M = 0xFFFFFFFF


def mix(a, b, c):
    for s1, s2, s3 in ((13, 8, 13), (12, 16, 5), (3, 10, 15)):
        a = ((a - b - c) & M) ^ (c >> s1)
        b = ((b - c - a) & M) ^ ((a << s2) & M)
        c = ((c - a - b) & M) ^ (b >> s3)
    return a, b, c


def lookup2(data, initval):
    a = b = 0x9E3779B9
    c = initval
    n = len(data)
    i = 0
    while n - i >= 12:
        a = (a + int.from_bytes(data[i:i + 4], "little")) & M
        b = (b + int.from_bytes(data[i + 4:i + 8], "little")) & M
        c = (c + int.from_bytes(data[i + 8:i + 12], "little")) & M
        a, b, c = mix(a, b, c)
        i += 12
    tail = data[i:] + bytes(12 - (n - i))
    c = (c + n + (int.from_bytes(tail[8:11], "little") << 8)) & M
    b = (b + int.from_bytes(tail[4:8], "little")) & M
    a = (a + int.from_bytes(tail[0:4], "little")) & M
    a, b, c = mix(a, b, c)
    return c


# (name, bytes, initval) -- the same inputs as the C++ table.
CASES = [
    ('""', b"", 0),
    ('""', b"", 0x12345678),
    ('"a"', b"a", 0),
    ('"abc"', b"abc", 1),
    ('"hello world"', b"hello world", 0),
    ('"0123456789ab"', b"0123456789ab", 0),
    ('"0123456789abc"', b"0123456789abc", 0xDEADBEEF),
    ('ramp(100)', bytes((i * 7 + 3) & 0xFF for i in range(100)), 42),
    ('ones(23)', b"\xff" * 23, 0xFFFFFFFF),
]

for name, data, initval in CASES:
    print(f"        {{{name}, 0x{initval:08X}u, 0x{lookup2(data, initval):08X}u}},")
