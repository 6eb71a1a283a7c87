// Terms of the language as the assembler sees them: values written in a
// listing (literals, attributes, compile information), their printed form and
// their encoding in the external term format.
//
// The external term format lives in qasm_etf.cpp and nowhere else in the
// tools, so that it can give way to the runtime's own encoder when that
// exists: the rest of the assembler only calls qasm_etf_encode and
// qasm_etf_decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qasm {

// An integer of any size: sign and magnitude, the magnitude as little-endian
// bytes without zero bytes on top (zero has no bytes).
struct BigInt {
    bool negative = false;
    std::vector<uint8_t> mag;

    static BigInt from_int64(int64_t v);
    // Parses optional '-' and decimal digits; false on anything else.
    static bool from_decimal(const std::string& text, BigInt& out);
    std::string to_decimal() const;
    // The value when it fits in int64_t.
    bool to_int64(int64_t& v) const;
    bool operator==(const BigInt& o) const { return negative == o.negative && mag == o.mag; }
};

struct Term {
    enum Kind { INTEGER, FLOAT, ATOM, EMPTY_LIST, TUPLE, LIST, MAP, BITS };
    Kind kind = EMPTY_LIST;
    BigInt integer;
    double flt = 0.0;
    std::string text;            // ATOM: the UTF-8 name; BITS: the bytes
    uint64_t bits = 0;           // BITS: size in bits (the last byte's low bits are zero)
    std::vector<Term> elements;  // TUPLE elements; LIST elements then the tail;
                                 // MAP keys and values alternating

    static Term make_int(int64_t v);
    static Term make_atom(const std::string& name);
    static Term make_nil() { return Term(); }

    bool is_proper_list() const { return kind == LIST && elements.back().kind == EMPTY_LIST; }
    // Exact equality (1 and 1.0 differ).
    bool operator==(const Term& o) const;
};

// Prints a term as it is written in a listing.
std::string term_to_text(const Term& t);
// Prints an atom name, quoted when it is not a plain lowercase name or when
// it could be read as something else in an operand (x0, y1, fr2).
std::string atom_to_text(const std::string& name);
// A string literal with the escapes the listing reader understands; code
// points are written as UTF-8.
std::string quote_string(const std::vector<uint32_t>& chars);
// Appends the UTF-8 bytes of code point c (at most 0x10FFFF).
void append_utf8(std::string& out, uint32_t c);

// The external term format: version byte 131 and one term. The encoding is
// canonical (one encoding per term), so decoding and encoding again gives the
// same bytes.
std::vector<uint8_t> qasm_etf_encode(const Term& t);
// Decodes exactly one term filling the whole buffer; false on malformed data.
bool qasm_etf_decode(const uint8_t* data, size_t size, Term& out);

}  // namespace qasm
