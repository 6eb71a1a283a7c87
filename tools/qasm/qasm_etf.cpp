// The external term format, as far as the assembler writes terms: integers,
// floats, atoms, tuples, lists, maps and bitstrings. This is the only place in
// the tools that knows the format (see qasm_term.h).
#include <cstring>

#include "tools/qasm/qasm_term.h"

namespace qasm {

// The byte that opens each encoded term and decides how the rest is read. EXT_VERSION is
// different: it stands once before the outermost term and not before nested ones.
enum : uint8_t {
    EXT_VERSION = 131,
    EXT_BITSTRING = 77,
    EXT_FLOAT64 = 70,
    EXT_UINT8 = 97,
    EXT_INT32 = 98,
    EXT_TUPLE8 = 104,
    EXT_TUPLE32 = 105,
    EXT_NIL = 106,
    EXT_BYTE_LIST = 107,
    EXT_LIST = 108,
    EXT_BINARY = 109,
    EXT_BIGNUM8 = 110,
    EXT_BIGNUM32 = 111,
    EXT_MAP = 116,
    EXT_ATOM_UTF8 = 118,
    EXT_ATOM8_UTF8 = 119,
};

// Writes the low 32 bits with the high byte first, so 0x01020304 becomes 01 02 03 04.
static void put32(std::vector<uint8_t>& out, uint64_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back((uint8_t)(v >> s));
}

// Tells whether a list takes the short form with one byte per element. The encoder uses it to
// choose that form, and the decoder to refuse a long form that should have been short. The tail is
// the last element, so [1, 2] has three elements and a length of two.
static bool byte_list(const Term& t)
{
    if (!t.is_proper_list() || t.elements.size() - 1 > 65535)
        return false;
    for (size_t i = 0; i + 1 < t.elements.size(); i++) {
        int64_t v;
        if (t.elements[i].kind != Term::INTEGER || !t.elements[i].integer.to_int64(v) || v < 0 || v > 255)
            return false;
    }
    return true;
}

// Appends one term without the version byte and calls itself for the elements of tuples, lists and
// maps.
static void encode(std::vector<uint8_t>& out, const Term& t)
{
    switch (t.kind) {
    case Term::INTEGER: {
        int64_t v;
        // The smallest form is chosen: 255 takes EXT_UINT8, 256 and -1 take EXT_INT32, and
        // 2147483648 takes a bignum.
        if (t.integer.to_int64(v) && v >= 0 && v <= 255) {
            out.push_back(EXT_UINT8);
            out.push_back((uint8_t)v);
        } else if (t.integer.to_int64(v) && v >= INT32_MIN && v <= INT32_MAX) {
            out.push_back(EXT_INT32);
            put32(out, (uint32_t)v);
        } else {
            // The magnitude bytes are stored lowest first, with the sign in a byte of its own. Up
            // to 255 of them fit the form with a one-byte length.
            size_t n = t.integer.mag.size();
            if (n <= 255) {
                out.push_back(EXT_BIGNUM8);
                out.push_back((uint8_t)n);
            } else {
                out.push_back(EXT_BIGNUM32);
                put32(out, n);
            }
            out.push_back(t.integer.negative ? 1 : 0);
            out.insert(out.end(), t.integer.mag.begin(), t.integer.mag.end());
        }
        return;
    }
    case Term::FLOAT: {
        uint64_t bits;
        // Copies the bit pattern unchanged; the two halves are then written high half first.
        memcpy(&bits, &t.flt, sizeof bits);
        out.push_back(EXT_FLOAT64);
        put32(out, bits >> 32);
        put32(out, bits & 0xFFFFFFFF);
        return;
    }
    case Term::ATOM:
        if (t.text.size() < 256) {
            out.push_back(EXT_ATOM8_UTF8);
            out.push_back((uint8_t)t.text.size());
        } else {
            out.push_back(EXT_ATOM_UTF8);
            out.push_back((uint8_t)(t.text.size() >> 8));
            out.push_back((uint8_t)t.text.size());
        }
        out.insert(out.end(), t.text.begin(), t.text.end());
        return;
    case Term::EMPTY_LIST:
        out.push_back(EXT_NIL);
        return;
    case Term::TUPLE:
        if (t.elements.size() < 256) {
            out.push_back(EXT_TUPLE8);
            out.push_back((uint8_t)t.elements.size());
        } else {
            out.push_back(EXT_TUPLE32);
            put32(out, t.elements.size());
        }
        for (const Term& e : t.elements)
            encode(out, e);
        return;
    case Term::LIST:
        if (byte_list(t)) {
            size_t n = t.elements.size() - 1;
            out.push_back(EXT_BYTE_LIST);
            out.push_back((uint8_t)(n >> 8));
            out.push_back((uint8_t)n);
            // A zero has an empty magnitude, so there is no first byte to take.
            for (size_t i = 0; i < n; i++)
                out.push_back(t.elements[i].integer.mag.empty() ? 0 : t.elements[i].integer.mag[0]);
            return;
        }
        out.push_back(EXT_LIST);
        // The count leaves out the tail, but the loop writes it as the last term. That also covers
        // lists whose tail is not the empty list.
        put32(out, t.elements.size() - 1);
        for (const Term& e : t.elements)
            encode(out, e);
        return;
    case Term::MAP:
        out.push_back(EXT_MAP);
        // Keys and values alternate in elements, so the count of pairs is half their number. They
        // are written in the order they are held.
        put32(out, t.elements.size() / 2);
        for (const Term& e : t.elements)
            encode(out, e);
        return;
    case Term::BITS:
        // Sixteen bits are written as a binary of 2 bytes. Twelve bits need the other form: 2
        // bytes, with 4 bits used in the last one.
        if (t.bits % 8 == 0) {
            out.push_back(EXT_BINARY);
            put32(out, t.bits / 8);
        } else {
            out.push_back(EXT_BITSTRING);
            put32(out, t.text.size());
            out.push_back((uint8_t)(t.bits % 8));
        }
        out.insert(out.end(), t.text.begin(), t.text.end());
        return;
    }
}

std::vector<uint8_t> qasm_etf_encode(const Term& t)
{
    std::vector<uint8_t> out{EXT_VERSION};
    encode(out, t);
    return out;
}

namespace {

// A cursor over the input. get() does not check bounds, so a need() that covers the bytes has to
// come first.
struct Decoder {
    const uint8_t* p;
    const uint8_t* end;

    bool need(uint64_t n) const { return (uint64_t)(end - p) >= n; }
    // Reads a number stored high byte first and moves p past it.
    uint64_t get(int bytes)
    {
        uint64_t v = 0;
        while (bytes--)
            v = (v << 8) | *p++;
        return v;
    }

    // Terms nest at most this deep here: literals in listings are small.
    bool term(Term& t, int depth)
    {
        if (depth > 1000 || !need(1))
            return false;
        uint8_t tag = *p++;
        switch (tag) {
        case EXT_UINT8:
            if (!need(1))
                return false;
            t = Term::make_int((int64_t)get(1));
            return true;
        case EXT_INT32:
            if (!need(4))
                return false;
            // The step through int32_t restores the sign: four FF bytes give -1, not 4294967295.
            t = Term::make_int((int32_t)(uint32_t)get(4));
            return true;
        case EXT_BIGNUM8:
        case EXT_BIGNUM32: {
            int len_bytes = tag == EXT_BIGNUM8 ? 1 : 4;
            // The extra byte is the sign, which is read before the next check.
            if (!need(len_bytes + 1))
                return false;
            uint64_t n = get(len_bytes);
            uint8_t sign = (uint8_t)get(1);
            if (sign > 1 || !need(n))
                return false;
            t.kind = Term::INTEGER;
            t.integer.negative = sign;
            t.integer.mag.assign(p, p + n);
            p += n;
            // Only the canonical form (no zero top byte, outside int32) decodes.
            int64_t v;
            // Testing n first keeps back() off an empty vector. The four-byte length is accepted
            // for more than 255 bytes alone, matching the encoder's choice.
            return n > 0 && t.integer.mag.back() != 0 &&
                   !(t.integer.to_int64(v) && v >= INT32_MIN && v <= INT32_MAX) &&
                   (tag == EXT_BIGNUM8 || n > 255);
        }
        case EXT_FLOAT64: {
            if (!need(8))
                return false;
            uint64_t bits = get(8);
            t.kind = Term::FLOAT;
            memcpy(&t.flt, &bits, sizeof bits);
            return true;
        }
        case EXT_ATOM8_UTF8:
        case EXT_ATOM_UTF8: {
            int len_bytes = tag == EXT_ATOM8_UTF8 ? 1 : 2;
            if (!need(len_bytes))
                return false;
            uint64_t n = get(len_bytes);
            if (!need(n))
                return false;
            t = Term::make_atom(std::string(p, p + n));
            p += n;
            return true;
        }
        case EXT_NIL:
            t = Term::make_nil();
            return true;
        case EXT_TUPLE8:
        case EXT_TUPLE32: {
            int len_bytes = tag == EXT_TUPLE8 ? 1 : 4;
            if (!need(len_bytes))
                return false;
            uint64_t n = get(len_bytes);
            // An element takes at least one byte, so a count above the bytes left is impossible.
            // Checking it here also limits the resize to the size of the input.
            if (!need(n))
                return false;
            t.kind = Term::TUPLE;
            t.elements.resize(n);
            for (Term& e : t.elements)
                if (!term(e, depth + 1))
                    return false;
            return true;
        }
        case EXT_BYTE_LIST: {
            if (!need(2))
                return false;
            uint64_t n = get(2);
            // The empty list has its own tag, so a zero length is refused.
            if (n == 0 || !need(n))
                return false;
            t.kind = Term::LIST;
            for (uint64_t i = 0; i < n; i++)
                t.elements.push_back(Term::make_int(*p++));
            // Adds the tail that this form leaves implicit, giving the same shape as a list read
            // from EXT_LIST.
            t.elements.push_back(Term::make_nil());
            return true;
        }
        case EXT_LIST: {
            if (!need(4))
                return false;
            uint64_t n = get(4);
            // There is one more term than the count says, namely the tail.
            if (n == 0 || !need(n + 1))
                return false;
            t.kind = Term::LIST;
            t.elements.resize(n + 1);
            for (Term& e : t.elements)
                if (!term(e, depth + 1))
                    return false;
            // A list of small integers in this long form would be encoded again as EXT_BYTE_LIST,
            // with different bytes.
            return !byte_list(t);
        }
        case EXT_MAP: {
            if (!need(4))
                return false;
            uint64_t n = get(4);
            // Each pair needs at least two bytes. The count is 32 bits held in 64, so doubling it
            // cannot overflow.
            if (!need(2 * n))
                return false;
            t.kind = Term::MAP;
            t.elements.resize(2 * n);
            for (Term& e : t.elements)
                if (!term(e, depth + 1))
                    return false;
            return true;
        }
        case EXT_BINARY:
        case EXT_BITSTRING: {
            if (!need(tag == EXT_BINARY ? 4 : 5))
                return false;
            uint64_t n = get(4);
            unsigned rest = tag == EXT_BITSTRING ? (unsigned)get(1) : 0;
            // The last byte of a bitstring must use 1 to 7 bits, and there must be such a byte.
            if (!need(n) || (tag == EXT_BITSTRING && (rest < 1 || rest > 7 || n == 0)))
                return false;
            t.kind = Term::BITS;
            t.text.assign(p, p + n);
            p += n;
            // Three bytes with 4 bits used in the last give 8 * 2 + 4 = 20 bits.
            t.bits = tag == EXT_BINARY ? 8 * n : 8 * (n - 1) + rest;
            // The unused low bits must be zero: with 3 bits used, the mask is 0x1F. A nonzero rest
            // implies n > 0 by now, so back() has a byte to read.
            return rest == 0 || ((uint8_t)t.text.back() & ((1u << (8 - rest)) - 1)) == 0;
        }
        default:
            return false;
        }
    }
};

}  // namespace

// Decodes exactly one term that fills the whole input; leftover bytes are a failure. After false,
// out may hold part of a term and should not be used.
bool qasm_etf_decode(const uint8_t* data, size_t size, Term& out)
{
    Decoder d{data, data + size};
    if (!d.need(1) || *d.p++ != EXT_VERSION)
        return false;
    // Several cases in term() set just the fields they need, so old content of out has to go
    // first.
    out = Term();
    return d.term(out, 0) && d.p == d.end;
}

}  // namespace qasm
