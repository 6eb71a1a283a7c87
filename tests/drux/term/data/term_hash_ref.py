#!/usr/bin/env python3
"""Reference values of the term hashes, worked out independently of the runtime.

Implements, from their definitions, the old portable hash (phash), the portable
hash (phash2) and the 64-bit internal hash over terms written in the text
syntax of tests/support/term_text.h, and prints the rows of the table in
tests/drux/term/test_term_hash.cpp:

    {"text", make_hash, make_hash2, has_internal, internal_hash},

The internal hash is left out (has_internal false) for terms whose value
depends on where things lie in memory or on atom indices: atoms, external
identifiers, funs, and maps whose layout orders atoms.

Run:  python3 tests/drux/term/data/term_hash_ref.py
"""

import re
import struct

M32 = (1 << 32) - 1
M64 = (1 << 64) - 1
MIN_SMALL = -(1 << 59)
MAX_SMALL = (1 << 59) - 1

# --------------------------------------------------------------------------
# Terms


class Atom:
    def __init__(self, text):
        self.text = text  # bytes, UTF-8


class Nil:
    pass


NIL = Nil()


class Cons:
    def __init__(self, head, tail):
        self.head, self.tail = head, tail


class Tuple:
    def __init__(self, elements):
        self.elements = elements


class Float:
    def __init__(self, value):
        self.value = value


class Bits:
    def __init__(self, data, nbits):
        self.data, self.nbits = data, nbits


class Map:
    def __init__(self, pairs):
        self.pairs = pairs  # distinct keys (later pairs already applied)


class Pid:
    def __init__(self, number, serial):
        self.number, self.serial = number, serial


class Port:
    def __init__(self, number):
        self.number = number


class Ref:
    def __init__(self, numbers):
        self.numbers = numbers


class XPid:
    def __init__(self, number, serial):
        self.number, self.serial = number, serial


class XPort:
    def __init__(self, number):
        self.number = number


class XRef:
    def __init__(self, numbers):
        self.numbers = numbers


class Fun:
    def __init__(self, module, index, uniq, env):
        self.module, self.index, self.uniq, self.env = module, index, uniq, env


class EFun:
    def __init__(self, module, function, arity):
        self.module, self.function, self.arity = module, function, arity


class NotPortable(Exception):
    pass


# --------------------------------------------------------------------------
# Parsing the text syntax


class Parser:
    def __init__(self, s):
        self.s, self.i = s, 0

    def ws(self):
        while self.i < len(self.s) and self.s[self.i].isspace():
            self.i += 1

    def eat(self, tok):
        self.ws()
        if self.s.startswith(tok, self.i):
            self.i += len(tok)
            return True
        return False

    def expect(self, tok):
        if not self.eat(tok):
            raise SyntaxError(f"expected {tok} at {self.i} in {self.s}")

    def quoted(self, q):
        self.i += 1
        out = bytearray()
        while self.s[self.i] != q:
            if self.s.startswith("\\x", self.i):
                out.append(int(self.s[self.i + 2:self.i + 4], 16))
                self.i += 4
            else:
                out += self.s[self.i].encode()
                self.i += 1
        self.i += 1
        return bytes(out)

    def term(self):
        self.ws()
        c = self.s[self.i]
        if c == "-" or c.isdigit():
            m = re.compile(r"-?\d+(\.\d*)?([eE][-+]?\d+)?").match(self.s, self.i)
            self.i = m.end()
            text = m.group(0)
            if m.group(1) or m.group(2):
                return Float(float(text))
            return int(text)
        if c == "'":
            return Atom(self.quoted("'"))
        if c == '"':
            data = self.quoted('"')
            t = NIL
            for b in reversed(data):
                t = Cons(b, t)
            return t
        if self.eat("<<"):
            bits = []
            if not self.eat(">>"):
                while True:
                    v = self.term()
                    size = self.term() if self.eat(":") else 8
                    bits += [(v >> (size - 1 - k)) & 1 for k in range(size)]
                    if not self.eat(","):
                        break
                self.expect(">>")
            if self.eat("@"):
                self.term()  # the offset does not change the value
            data = bytearray((len(bits) + 7) // 8)
            for k, b in enumerate(bits):
                if b:
                    data[k // 8] |= 0x80 >> (k % 8)
            return Bits(bytes(data), len(bits))
        if self.eat("#{"):
            pairs = []
            if not self.eat("}"):
                while True:
                    k = self.term()
                    self.expect("=>")
                    v = self.term()
                    pairs = [(pk, pv) for pk, pv in pairs if not exactly_equal(pk, k)]
                    pairs.append((k, v))
                    if not self.eat(","):
                        break
                self.expect("}")
            return Map(pairs)
        if self.eat("{"):
            el = []
            if not self.eat("}"):
                while True:
                    el.append(self.term())
                    if not self.eat(","):
                        break
                self.expect("}")
            return Tuple(el)
        if self.eat("["):
            el, tail = [], NIL
            if not self.eat("]"):
                while True:
                    el.append(self.term())
                    if not self.eat(","):
                        break
                if self.eat("|"):
                    tail = self.term()
                self.expect("]")
            for e in reversed(el):
                tail = Cons(e, tail)
            return tail
        m = re.compile(r"[a-z][A-Za-z0-9_@]*").match(self.s, self.i)
        self.i = m.end()
        name = m.group(0)
        self.ws()
        if self.i < len(self.s) and self.s[self.i] == "(":
            self.i += 1
            args = []
            if not self.eat(")"):
                while True:
                    args.append(self.term())
                    if not self.eat(","):
                        break
                self.expect(")")
            return special(name, args)
        return Atom(name.encode())


def special(name, a):
    if name == "pid":
        return Pid(a[0], a[1])
    if name == "port":
        return Port(a[0])
    if name in ("ref", "pidref"):
        return Ref(a)
    if name == "xpid":
        return XPid(a[2], a[3])
    if name == "xport":
        return XPort(a[2])
    if name == "xref":
        return XRef(a[2:])
    if name == "fun":
        return Fun(a[0], a[1], a[2], a[3:])
    if name == "efun":
        return EFun(a[0], a[1], a[2])
    raise SyntaxError(name)


def parse(text):
    p = Parser(text)
    t = p.term()
    p.ws()
    assert p.i == len(text), text
    return t


def exactly_equal(a, b):
    """Exact equality of parsed terms, enough for the keys of the table."""
    if type(a) is not type(b):
        return False
    if isinstance(a, int):
        return a == b
    if isinstance(a, Float):
        return struct.pack("<d", a.value) == struct.pack("<d", b.value)
    if isinstance(a, Atom):
        return a.text == b.text
    if isinstance(a, Tuple):
        return len(a.elements) == len(b.elements) and all(
            exactly_equal(x, y) for x, y in zip(a.elements, b.elements))
    if isinstance(a, Cons):
        return exactly_equal(a.head, b.head) and exactly_equal(a.tail, b.tail)
    if isinstance(a, Nil):
        return True
    if isinstance(a, Bits):
        return a.nbits == b.nbits and a.data == b.data
    raise NotImplementedError(type(a))


# --------------------------------------------------------------------------
# Shared pieces


def atom_hash(text):
    """The atom table's hash of an atom's text (64-bit, Latin-1 pairs folded)."""
    h, i = 0, 0
    while i < len(text):
        b = text[i]
        if b in (0xC2, 0xC3) and i + 1 < len(text) and 0x80 <= text[i + 1] <= 0xBF:
            v = ((b << 6) | text[i + 1]) & 0xFF
            i += 2
        else:
            v = b
            i += 1
        h = ((h << 4) + v) & M64
        g = h & 0xF0000000
        h ^= (g >> 24) ^ g
    return h


def hv(atom):
    return atom_hash(atom.text) & M32


def is_byte(t):
    return isinstance(t, int) and 0 <= t <= 255


def is_small(v):
    return MIN_SMALL <= v <= MAX_SMALL


def digits64(v):
    v = abs(v)
    out = []
    while v:
        out.append(v & M64)
        v >>= 64
    return out


def float_bits(x, normalise_zero):
    if normalise_zero and x == 0.0:
        x = 0.0
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def whole_bytes(b):
    return b.data[: b.nbits // 8]


def trailing(b):
    t = b.nbits % 8
    if t == 0:
        return 0, 0
    return t, b.data[b.nbits // 8] >> (8 - t)


def pid_number(t):
    return t.number if isinstance(t, XPid) else t.number & 0xFFFFFFF


# --------------------------------------------------------------------------
# make_hash (phash)

P1, P2, P3, P4 = 0x10001263, 0x10000E79, 0x10000003, 0x100002AD
P5, P6, P7, P8 = 0x10000C69, 0x10000619, 0x10000807, 0x1000104B
P9, P10, P11, P12, P13 = 0x1000139F, 0x10001401, 0x10001405, 0x10001411, 0x10001423


def mh_bytes(h, value, nbytes, mul, first=0):
    for k in range(first, first + nbytes):
        h = (h * mul + ((value >> (8 * k)) & 0xFF)) & M32
    return h


def make_hash(t, h=0):
    if isinstance(t, Nil):
        return (h * P3 + 1) & M32
    if isinstance(t, Atom):
        return (h * P1 + hv(t)) & M32
    if isinstance(t, int):
        if is_small(t):
            u = abs(t)
            h = mh_bytes(h, u, 4, P2)
            if u >= 1 << 32:
                h = mh_bytes(h, u, 4, P2, 4)
        else:
            d = digits64(t)
            for x in d[:-1]:
                h = mh_bytes(h, x, 8, P2)
            h = mh_bytes(h, d[-1], 8 if d[-1] >= 1 << 32 else 4, P2)
        return (h * (P4 if t < 0 else P3)) & M32
    if isinstance(t, Float):
        bits = float_bits(t.value, True)
        return (h * P6 + ((bits & M32) ^ (bits >> 32))) & M32
    if isinstance(t, (Pid, XPid)):
        return (mh_bytes(h, pid_number(t), 4, P5) * P6) & M32
    if isinstance(t, (Port, XPort)):
        n = t.number
        if n >= 1 << 32:
            h = mh_bytes(h, n, 4, P10, 4)
        return (mh_bytes(h, n, 4, P8) * P9) & M32
    if isinstance(t, (Ref, XRef)):
        return (mh_bytes(h, t.numbers[0], 4, P8) * P9) & M32
    if isinstance(t, Tuple):
        for e in t.elements:
            h = make_hash(e, h)
        return (h * P8 + len(t.elements)) & M32
    if isinstance(t, Cons):
        while isinstance(t, Cons):
            if is_byte(t.head):
                h = (h * P2 + t.head) & M32
            else:
                h = make_hash(t.head, h)
            t = t.tail
        return (make_hash(t, h) * P7) & M32
    if isinstance(t, Fun):
        h = (h * P9 + len(t.env)) & M32
        h = (h * P1 + hv(t.module)) & M32
        h = (h * P2 + t.index) & M32
        h = (h * P2 + t.uniq) & M32
        for e in t.env:
            h = make_hash(e, h)
        return h
    if isinstance(t, EFun):
        h = (h * P10 + t.arity) & M32
        h = (h * P1 + hv(t.module)) & M32
        return (h * P1 + hv(t.function)) & M32
    if isinstance(t, Map):
        return (h * P12 + make_hash2(t) + P13) & M32
    if isinstance(t, Bits):
        for b in whole_bytes(t):
            h = (h * P1 + b) & M32
        n, val = trailing(t)
        if n:
            h = ((h * P1 + val) * P11 + n) & M32
        return (h * P4 + len(whole_bytes(t))) & M32
    raise NotImplementedError(type(t))


# --------------------------------------------------------------------------
# make_hash2 (phash2): lookup2 steps

GOLD = 0x9E3779B9


def G(k):
    return (GOLD * k) & M32


def mix(a, b, c):
    a = (a - b - c) & M32; a ^= c >> 13
    b = (b - c - a) & M32; b ^= (a << 8) & M32
    c = (c - a - b) & M32; c ^= b >> 13
    a = (a - b - c) & M32; a ^= c >> 12
    b = (b - c - a) & M32; b ^= (a << 16) & M32
    c = (c - a - b) & M32; c ^= b >> 5
    a = (a - b - c) & M32; a ^= c >> 3
    b = (b - c - a) & M32; b ^= (a << 10) & M32
    c = (c - a - b) & M32; c ^= b >> 15
    return a, b, c


def pair(h, x, y, k):
    return mix((k + x) & M32, (k + y) & M32, h)[2]


def single(h, x, k):
    return pair(h, x, 0, k)


def lookup2(data, initval):
    a, b, c = GOLD, GOLD, initval & M32
    i = 0
    while len(data) - i >= 12:
        a = (a + int.from_bytes(data[i:i + 4], "little")) & M32
        b = (b + int.from_bytes(data[i + 4:i + 8], "little")) & M32
        c = (c + int.from_bytes(data[i + 8:i + 12], "little")) & M32
        a, b, c = mix(a, b, c)
        i += 12
    c = (c + len(data)) & M32
    for k, byte in enumerate(data[i:]):
        if k < 4:
            a = (a + (byte << (8 * k))) & M32
        elif k < 8:
            b = (b + (byte << (8 * (k - 4)))) & M32
        else:
            c = (c + (byte << (8 * (k - 7)))) & M32
    return mix(a, b, c)[2]


def make_hash2(t, h=0):
    if isinstance(t, Atom):
        return hv(t) if h == 0 else single(h, hv(t), G(3))
    if isinstance(t, Nil):
        return single(h, 2, G(2))
    if isinstance(t, int):
        if is_small(t):
            if -(1 << 27) <= t < 1 << 27:
                if t < 0:
                    h = single(h, -t, G(1))
                return single(h, t & M32, G(1))
            u = abs(t)
            return pair(h, u & M32, u >> 32, G(10) if t < 0 else G(11))
        for d in digits64(t):
            h = pair(h, d & M32, d >> 32, G(10) if t < 0 else G(11))
        return h
    if isinstance(t, Float):
        bits = float_bits(t.value, True)
        return pair(h, bits >> 32, bits & M32, G(12))
    if isinstance(t, (Pid, XPid)):
        return single(h, pid_number(t), G(5))
    if isinstance(t, Port):
        return pair(h, t.number & M32, (t.number >> 32) & 0xFFFFFFF, G(6))
    if isinstance(t, XPort):
        return pair(h, t.number & M32, t.number >> 32, G(6))
    if isinstance(t, (Ref, XRef)):
        return single(h, t.numbers[0], G(7))
    if isinstance(t, Tuple):
        h = single(h, len(t.elements), G(9))
        for e in t.elements:
            h = make_hash2(e, h)
        return h
    if isinstance(t, Cons):
        packed = count = 0
        while True:
            if not is_byte(t.head):
                if count:
                    h = single(h, packed, G(4))
                return make_hash2(t.tail, make_hash2(t.head, h))
            packed = ((packed << 8) + t.head) & M32
            count += 1
            if count == 4:
                h = single(h, packed, G(4))
                packed = count = 0
            if not isinstance(t.tail, Cons):
                if count:
                    h = single(h, packed, G(4))
                return make_hash2(t.tail, h)
            t = t.tail
    if isinstance(t, Fun):
        h = pair(h, len(t.env), hv(t.module), G(1))
        h = pair(h, t.index, t.uniq, G(1))
        for e in t.env:
            h = make_hash2(e, h)
        return h
    if isinstance(t, EFun):
        h = pair(h, t.arity, hv(t.module), G(1))
        return single(h, hv(t.function), G(14))
    if isinstance(t, Bits):
        data = whole_bytes(t)
        n, val = trailing(t)
        if not data and not n:
            return (h + G(13)) & M32
        h = lookup2(data, h + G(13))
        if n:
            h = pair(h, n, val, G(15))
        return h
    if isinstance(t, Map):
        h = single(h, len(t.pairs), G(16))
        if not t.pairs:
            return h
        x = 0
        for k, v in t.pairs:
            x ^= make_hash2(v, make_hash2(k, 0))
        return single(h, x, G(19))
    raise NotImplementedError(type(t))


# --------------------------------------------------------------------------
# The internal hash: MurmurHash3 x64-128 state fed with 64-bit words

C1, C2 = 0x87C37B91114253D5, 0x4CF5AD432745937F


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def fmix(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & M64
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & M64
    k ^= k >> 33
    return k


def k1(k):
    return (rotl((k * C1) & M64, 31) * C2) & M64


def k2(k):
    return (rotl((k * C2) & M64, 33) * C1) & M64


class Murmur:
    def __init__(self, salt):
        self.h1 = self.h2 = salt
        self.n = 0

    def a(self, k):
        self.h1 ^= k1(k & M64)
        self.h1 = (rotl(self.h1, 27) + self.h2) & M64
        self.h1 = (self.h1 * 5 + 0x52DCE729) & M64
        self.n += 1

    def b(self, k):
        self.h2 ^= k2(k & M64)
        self.h2 = (rotl(self.h2, 31) + self.h1) & M64
        self.h2 = (self.h2 * 5 + 0x38495AB5) & M64
        self.n += 1

    def result(self):
        h1, h2 = self.h1 ^ self.n, self.h2 ^ self.n
        h1 = (h1 + h2) & M64
        h2 = (h2 + h1) & M64
        h1, h2 = fmix(h1), fmix(h2)
        h1 = (h1 + h2) & M64
        h2 = (h2 + h1) & M64
        return h1 ^ h2


def immediate_word(t):
    """The term word of an immediate, or None for a compound term."""
    if isinstance(t, int) and is_small(t):
        return ((t << 4) | 0xF) & M64
    if isinstance(t, Nil):
        return 0x3B
    if isinstance(t, Pid):
        return (((t.serial << 28) | t.number) << 4) | 0x3
    if isinstance(t, Port):
        return (t.number << 4) | 0x7
    if isinstance(t, Atom):
        raise NotPortable("atom index")
    return None


# A map's trie: ("leaf", k, v), ("node", kind, size, [children]) or
# ("collision", [leaves]).
def trie(pairs):
    hashed = [(internal_hash(k), k, v) for k, v in pairs]

    def node(group, depth):
        slots = {}
        for h, k, v in group:
            slots.setdefault((h >> (4 * depth)) & 0xF, []).append((h, k, v))
        children = []
        for nib in sorted(slots):
            g = slots[nib]
            if len(g) == 1:
                children.append(("leaf", g[0][1], g[0][2]))
            elif depth == 15:
                raise NotPortable("hash collision")
            else:
                children.append(node(g, depth + 1))
        return ("inner", children)

    kids = node(hashed, 0)[1]
    return ("head", 8 if len(kids) == 16 else 9, len(pairs), kids)


def internal_hash(term, salt=0):
    w = immediate_word(term)
    if w is not None:
        return fmix((w + salt) & M64)
    st = Murmur(salt)
    stack = []
    IMPROPER = object()

    def inline_or_defer(x):
        w = immediate_word(x)
        if w is not None:
            st.a(1)
            st.b(w)
        else:
            st.a(2)
            stack.append(x)

    def slots(children):
        for c in children:
            if c[0] == "leaf":
                inline_or_defer(c[2])
                inline_or_defer(c[1])
            else:
                stack.append(c)

    t = term
    while True:
        nxt = None
        w = immediate_word(t) if not isinstance(t, tuple) else None
        if w is not None:
            st.a(1)
            st.b(w)
        elif isinstance(t, tuple) and t[0] == "inner":
            st.a(0xA)
            slots(t[1])
        elif isinstance(t, tuple) and t[0] == "head":
            st.a(t[1])
            st.b(t[2])
            slots(t[3])
        elif isinstance(t, Tuple):
            st.a(6)
            st.b(len(t.elements))
            if t.elements:
                for e in t.elements[:-1]:
                    inline_or_defer(e)
                nxt = t.elements[-1]
        elif isinstance(t, int):
            d = digits64(t)
            st.a((len(d) << 32) | (0xE if t < 0 else 0xF))
            for i in range(0, len(d) - 1, 2):
                st.a(d[i])
                st.b(d[i + 1])
            if len(d) % 2:
                st.b(d[-1])
        elif isinstance(t, Float):
            st.a(0x14)
            st.b(float_bits(t.value, False))
        elif isinstance(t, Ref):
            r = t.numbers
            st.a((r[0] << 32) | 0x10)
            st.b(r[1] | (r[2] << 32))
            if len(r) == 5:
                st.a(r[3] | (r[4] << 32))
        elif isinstance(t, Bits):
            st.a(0xB)
            st.b(t.nbits)
            if t.nbits:
                data = whole_bytes(t)
                nblocks = len(data) // 16
                for i in range(nblocks):
                    st.a(int.from_bytes(data[16 * i:16 * i + 8], "little"))
                    st.b(int.from_bytes(data[16 * i + 8:16 * i + 16], "little"))
                tail = data[16 * nblocks:]
                if len(tail) > 8:
                    st.h2 ^= k2(int.from_bytes(tail[8:], "little"))
                if tail:
                    st.h1 ^= k1(int.from_bytes(tail[:8], "little"))
                n, val = trailing(t)
                if n:
                    st.a(val)
        elif isinstance(t, Map):
            if len(t.pairs) > 32:
                nxt = trie(t.pairs)
            else:
                if sum(isinstance(k, Atom) for k, _ in t.pairs) > 1:
                    raise NotPortable("flatmap order of atoms")
                pairs = sorted(t.pairs, key=lambda kv: exact_key(kv[0]))
                st.a(7)
                st.b(len(pairs))
                if pairs:
                    for k, v in pairs[:-1]:
                        inline_or_defer(v)
                        inline_or_defer(k)
                    inline_or_defer(pairs[-1][1])
                    nxt = pairs[-1][0]
        elif isinstance(t, Cons):
            while True:
                packed = count = 0
                while is_byte(t.head):
                    packed = (packed << 8) | t.head
                    count += 1
                    if count == 4:
                        st.a((packed << 32) | (4 << 8) | 5)
                        packed = count = 0
                    if not isinstance(t.tail, Cons):
                        break
                    t = t.tail
                if is_byte(t.head):
                    # The run ended at a tail that is not a list.
                    if count:
                        st.a((packed << 32) | (count << 8) | 5)
                    nxt = t.tail
                    break
                if count:
                    st.a((packed << 32) | (count << 8) | 5)
                hw = immediate_word(t.head)
                if hw is not None:
                    st.a((3 << 32) | 1)
                    st.b(hw)
                    if isinstance(t.tail, Cons):
                        t = t.tail
                        continue
                    st.a(4)
                    nxt = t.tail
                    break
                stack.append(t.tail)
                if not isinstance(t.tail, Cons):
                    stack.append(IMPROPER)
                st.a(3)
                nxt = t.head
                break
        else:
            raise NotPortable(type(t).__name__)

        if nxt is not None:
            t = nxt
            continue
        if not stack:
            return st.result()
        t = stack.pop()
        if t is IMPROPER:
            st.b(4)
            t = stack.pop()


def exact_key(t):
    """A sort key giving the exact term order of the table's map keys
    (integers, floats and tuples or lists of them are enough here)."""
    if isinstance(t, int):
        return (0, 0, t)
    if isinstance(t, Float):
        bits = float_bits(t.value, False)
        return (0, 1, (~bits & M64) if bits >> 63 else bits | (1 << 63))
    if isinstance(t, Atom):
        return (1, t.text)
    if isinstance(t, Tuple):
        return (6, len(t.elements), [exact_key(e) for e in t.elements])
    if isinstance(t, Nil):
        return (8,)
    if isinstance(t, Cons):
        return (9, exact_key(t.head), exact_key(t.tail))
    raise NotPortable("map key order")


# --------------------------------------------------------------------------
# The table

TERMS = [
    # integers around the rule boundaries
    "0", "1", "-1", "255", "256", "134217727", "134217728", "-134217728", "-134217729",
    "4294967295", "4294967296", "-4294967296", "576460752303423487", "-576460752303423488",
    "576460752303423488", "-576460752303423489", "18446744073709551615", "18446744073709551616",
    "-18446744073709551621", "340282366920938463463374607431768211457",
    "-1267650600228229401496703205376",
    # floats
    "0.0", "-0.0", "1.5", "-2.25e10", "1.0e300", "5.0e-324",
    # atoms
    "a", "foo", "''", "'hello world'", "'h\\xC3\\xA9llo'", "'\\xE2\\x82\\xAC'",
    "abcdefghijklmnopqrstuvwxyz0123456789",
    # lists
    "[]", "\"abc\"", "\"abcd\"", "\"abcdefghi\"", "[1 | 2]", "[a]", "[foo, 1, bar | baz]",
    "[300, 1, 2]", "[1, 2, 300, 3, 4, 5, 6, 7]", "[[1, 2], [3]]", "[1, 2, 3 | 4]",
    "[1.5, \"xy\", {1}]", "[-1, 256]", "[{}, []]",
    # tuples
    "{}", "{1}", "{a, {b, c}}", "{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}",
    "{[], \"\", <<>>}",
    # bitstrings, byte-aligned or not
    "<<>>", "<<1:1>>", "<<5:3>>", "<<1, 2, 3>>", "<<1, 2, 3, 4:4>>", "<<1, 2, 3, 4:4>>@3",
    "<<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13>>", "<<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13>>@5",
    "<<255, 254, 253, 252, 251, 250, 249, 248, 247, 246, 245, 244, 243, 242, 241, 240, 239, 7:7>>@1",
    "<<" + ", ".join(str((i * 37) & 255) for i in range(100)) + ">>",
    "<<" + ", ".join(str((i * 37) & 255) for i in range(100)) + ", 3:2>>@7",
    # maps
    "#{}", "#{a => 1}", "#{1 => 2, 3 => 4}", "#{{1, 2} => [3], 1.5 => <<7>>}",
    "#{a => 1, b => 2, c => 3}", "#{#{1 => 2} => x}", "#{1 => 0.0}", "#{1 => -0.0}",
    "#{" + ", ".join(f"{i} => {i * i}" for i in range(40)) + "}",
    "#{" + ", ".join(f"{{{i}, {i % 7}}} => [{i}]" for i in range(100)) + "}",
    # identifiers
    "pid(0, 0)", "pid(5, 2)", "pid(268435455, 8191)", "port(7)", "port(1099511627776)",
    "ref(1, 2, 3)", "ref(4294967295, 0, 12345678)", "pidref(7, 8, 9, 10, 11)",
    "xpid('node@host', 3, 77, 2)", "xport('node@host', 3, 5000000000)", "xref('node@host', 3, 9, 8, 7)",
    "xref('node@host', 3, 9, 8, 7, 6, 5)",
    # funs
    "fun(mymod, 3, 12345)", "fun(mymod, 4, 99, 1, foo, [2])", "efun(lists, reverse, 1)",
    # a bit of everything
    "{ok, [#{k => {1.0, <<9:4>>}}, pid(3, 1)], -12345678901234567890, \"str\"}",
]


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    for text in TERMS:
        t = parse(text)
        try:
            ih = internal_hash(t)
            internal = f"true, 0x{ih:016X}"
        except NotPortable:
            internal = "false, 0"
        print(f"    {{{cstr(text)}, 0x{make_hash(t):08X}u, 0x{make_hash2(t):08X}u, {internal}}},")


if __name__ == "__main__":
    main()
