// Terms of the assembler: big integers, equality and the printed form.
#include "tools/qasm/qasm_term.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qasm {

// Converts arbitrary-size integers to and from decimal text and 64-bit values, compares terms, and
// prints them as listing text. Magnitudes are little-endian bytes with no zero byte on top, and
// the helper here restores that form after a division. Size checks, equality and the zero test all
// rely on it. Printing starts at term_to_text, whose recursive printer appends to one shared
// output string and hands numbers, atoms and strings to their own formatters. Those quote or
// escape text wherever the bare form would read differently.
static void trim(std::vector<uint8_t>& mag)
{
    while (!mag.empty() && mag.back() == 0)
        mag.pop_back();
}

BigInt BigInt::from_int64(int64_t v)
{
    BigInt b;
    b.negative = v < 0;
    // Negating in unsigned arithmetic keeps the most negative int64_t well defined: its magnitude
    // becomes 2^63, which a signed negation could not hold.
    uint64_t m = b.negative ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    while (m) {
        b.mag.push_back((uint8_t)m);
        m >>= 8;
    }
    return b;
}

// Builds the magnitude digit by digit as value * 10 + digit, so the cost grows with the square of
// the length. The output is reset first and may hold a partial value when the result is false.
bool BigInt::from_decimal(const std::string& text, BigInt& out)
{
    size_t i = 0;
    out = BigInt();
    if (i < text.size() && text[i] == '-') {
        out.negative = true;
        i++;
    }
    // Rejects both an empty string and a lone minus sign.
    if (i == text.size())
        return false;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        unsigned carry = (unsigned)(text[i] - '0');
        // Multiplies in place from the lowest byte up. A step is at most 255 * 10 + 9 = 2559, so
        // the carry stays within 0 to 9 and one extra byte is enough. For "300", the bytes go {3},
        // {30}, then {0x2C, 0x01}.
        for (uint8_t& byte : out.mag) {
            unsigned v = byte * 10u + carry;
            byte = (uint8_t)v;
            carry = v >> 8;
        }
        if (carry)
            out.mag.push_back((uint8_t)carry);
    }
    trim(out.mag);
    // Zero has a single form, so "-0" compares equal to "0".
    if (out.mag.empty())
        out.negative = false;
    return true;
}

std::string BigInt::to_decimal() const
{
    if (mag.empty())
        return "0";
    std::vector<uint8_t> m = mag;
    std::string digits;
    while (!m.empty()) {
        unsigned rem = 0;
        // Long division by 10 from the top byte down. The remainder is at most 9, so each quotient
        // fits in a byte. {0x2C, 0x01} is 300: it leaves {30} and yields digit 0, and the digits
        // come out lowest first, hence the reversal at the end.
        for (size_t i = m.size(); i-- > 0;) {
            unsigned v = (rem << 8) | m[i];
            m[i] = (uint8_t)(v / 10);
            rem = v % 10;
        }
        digits.push_back((char)('0' + rem));
        trim(m);
    }
    if (negative)
        digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

bool BigInt::to_int64(int64_t& v) const
{
    // Length alone decides this because the top byte is nonzero: nine bytes mean at least 2^64.
    if (mag.size() > 8)
        return false;
    uint64_t m = 0;
    for (size_t i = mag.size(); i-- > 0;)
        m = (m << 8) | mag[i];
    if (negative) {
        // The negative range reaches one further than the positive one, so a magnitude of exactly
        // 2^63 is accepted here and refused below.
        if (m > (uint64_t)1 << 63)
            return false;
        v = (int64_t)((uint64_t)0 - m);
    } else {
        if (m >= (uint64_t)1 << 63)
            return false;
        v = (int64_t)m;
    }
    return true;
}

Term Term::make_int(int64_t v)
{
    Term t;
    t.kind = INTEGER;
    t.integer = BigInt::from_int64(v);
    return t;
}

Term Term::make_atom(const std::string& name)
{
    Term t;
    t.kind = ATOM;
    t.text = name;
    return t;
}

bool Term::operator==(const Term& o) const
{
    if (kind != o.kind)
        return false;
    switch (kind) {
    case INTEGER:
        return integer == o.integer;
    case FLOAT:
        // Compares the stored bits, not the numeric values: 0.0 and -0.0 differ, while a NaN
        // equals a NaN with the same bits.
        return memcmp(&flt, &o.flt, sizeof flt) == 0;
    case ATOM:
        return text == o.text;
    case EMPTY_LIST:
        return true;
    case BITS:
        // The bit count matters as well as the bytes, since 12 bits and 16 bits can share the same
        // two bytes.
        return bits == o.bits && text == o.text;
    case TUPLE:
    case LIST:
    case MAP:
        // Compares element by element in stored order, so a list's tail takes part and two maps
        // with the same pairs in a different order are unequal.
        return elements == o.elements;
    }
    return false;
}

static bool is_name_start(char c) { return c >= 'a' && c <= 'z'; }
static bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@';
}

// Names that an operand reads as a register.
static bool looks_like_register(const std::string& s)
{
    // Yields the length of the register prefix, 2 for "fr" and 1 for "x" or "y", or 0 if there is
    // none. Only digits may follow: "x0" and "fr2" match, "x" and "x1a" do not.
    size_t digits = s[0] == 'f' && s.size() > 1 && s[1] == 'r' ? 2 : (s[0] == 'x' || s[0] == 'y') ? 1 : 0;
    if (!digits || s.size() == digits)
        return false;
    for (size_t i = digits; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

void append_utf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out.push_back((char)c);
    } else if (c < 0x800) {
        out.push_back((char)(0xC0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    }
}

static void append_escaped(std::string& out, uint32_t c, char quote)
{
    switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    }
    // Only the delimiter in use is escaped, so a double quote inside a quoted atom stays as it is.
    if (c == (uint32_t)quote) {
        out.push_back('\\');
        out.push_back(quote);
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
    } else {
        append_utf8(out, c);
    }
}

std::string atom_to_text(const std::string& name)
{
    bool plain = !name.empty() && is_name_start(name[0]) && !looks_like_register(name);
    for (char c : name)
        plain = plain && is_name_char(c);
    if (plain)
        return name;
    // The name is UTF-8: only ASCII bytes need escapes.
    std::string out = "'";
    // Bytes from 0x80 up are copied raw because append_escaped expects code points. Passing it the
    // bytes C3 A9 would encode each one again, giving C3 83 C2 A9.
    for (unsigned char c : name) {
        if (c < 0x80)
            append_escaped(out, c, '\'');
        else
            out.push_back((char)c);
    }
    return out + "'";
}

std::string quote_string(const std::vector<uint32_t>& chars)
{
    std::string out = "\"";
    for (uint32_t c : chars)
        append_escaped(out, c, '"');
    return out + "\"";
}

static std::string float_to_text(double d)
{
    char buf[40];
    // Takes the fewest significant digits that read back as the same double; 17 are enough for any
    // finite value.
    for (int precision = 1; precision <= 17; precision++) {
        snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (strtod(buf, nullptr) == d)
            break;
    }
    std::string s = buf;
    // The result must contain a decimal point to read as a float: "2" becomes "2.0" and "1e+22"
    // becomes "1.0e+22".
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    else if (s.find('.') == std::string::npos) {
        size_t e = s.find('e');
        s.insert(e, ".0");
    }
    return s;
}

// A proper list of code points that reads well as a string.
static bool printable_string(const Term& t, std::vector<uint32_t>& chars)
{
    if (!t.is_proper_list())
        return false;
    // Stops before the last element, which is the tail. On a false return, chars may already hold
    // some of the list.
    for (size_t i = 0; i + 1 < t.elements.size(); i++) {
        const Term& e = t.elements[i];
        int64_t v;
        if (e.kind != Term::INTEGER || !e.integer.to_int64(v))
            return false;
        // Surrogates are refused because they are not valid in UTF-8. One refused element makes
        // the whole list print in bracket form.
        bool ok = (v >= 0x20 && v < 0x7F) || v == '\n' || v == '\t' || (v >= 0xA0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF));
        if (!ok)
            return false;
        chars.push_back((uint32_t)v);
    }
    return true;
}

static void print(std::string& out, const Term& t)
{
    switch (t.kind) {
    case Term::INTEGER:
        out += t.integer.to_decimal();
        return;
    case Term::FLOAT:
        out += float_to_text(t.flt);
        return;
    case Term::ATOM:
        out += atom_to_text(t.text);
        return;
    case Term::EMPTY_LIST:
        out += "[]";
        return;
    case Term::TUPLE:
        out += "{";
        for (size_t i = 0; i < t.elements.size(); i++) {
            if (i)
                out += ", ";
            print(out, t.elements[i]);
        }
        out += "}";
        return;
    case Term::LIST: {
        std::vector<uint32_t> chars;
        if (printable_string(t, chars)) {
            out += quote_string(chars);
            return;
        }
        out += "[";
        for (size_t i = 0; i + 1 < t.elements.size(); i++) {
            if (i)
                out += ", ";
            print(out, t.elements[i]);
        }
        // The last element is printed only if it is not the empty list: elements 1, 2, 3 give "[1,
        // 2 | 3]". A LIST must therefore always hold at least its tail.
        if (t.elements.back().kind != Term::EMPTY_LIST) {
            out += " | ";
            print(out, t.elements.back());
        }
        out += "]";
        return;
    }
    case Term::MAP:
        out += "#{";
        // Steps over key and value pairs, so the element count must be even.
        for (size_t i = 0; i < t.elements.size(); i += 2) {
            if (i)
                out += ", ";
            print(out, t.elements[i]);
            out += " => ";
            print(out, t.elements[i + 1]);
        }
        out += "}";
        return;
    case Term::BITS: {
        uint64_t whole = t.bits / 8;
        // Starting from false for zero whole bytes makes an empty value print as "<<>>" instead of
        // an empty string literal. One byte outside the printable ASCII set switches all whole
        // bytes to numbers.
        bool text = whole > 0;
        for (uint64_t i = 0; i < whole; i++) {
            uint8_t c = (uint8_t)t.text[i];
            text = text && ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t');
        }
        out += "<<";
        if (text) {
            std::vector<uint32_t> chars(t.text.begin(), t.text.begin() + (long)whole);
            for (uint32_t& c : chars)
                c &= 0xFF;
            out += quote_string(chars);
        } else {
            for (uint64_t i = 0; i < whole; i++) {
                if (i)
                    out += ", ";
                out += std::to_string((uint8_t)t.text[i]);
            }
        }
        if (t.bits % 8) {
            unsigned rest = (unsigned)(t.bits % 8);
            if (whole)
                out += ", ";
            // The leftover bits sit at the top of the last byte, so they are shifted down and
            // followed by their size. Bytes AB C0 with 12 bits print as "<<171, 12:4>>".
            out += std::to_string((uint8_t)t.text[whole] >> (8 - rest)) + ":" + std::to_string(rest);
        }
        out += ">>";
        return;
    }
    }
}

std::string term_to_text(const Term& t)
{
    std::string out;
    print(out, t);
    return out;
}

}  // namespace qasm
