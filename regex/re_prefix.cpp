// The fixed prefix of a pattern: for each of its first few positions, the
// set of code units that every match has there (re_match.h). Worked out
// from the compiled code when a match starts; the entry's scan then passes
// over every starting position where one of those units is missing, where
// an attempt could only fail. The line starts of a pattern whose matches
// start lines are found by their newline, and those where the prefix is
// missing are passed over the same way.
//
// The walk follows the leading items of each alternative that always take
// exactly one code unit per character (outside UTF mode: literals, classes,
// types, their fixed repeats) and the zero-width items that call nothing
// (word boundaries, line and subject anchors). A group adds the union of
// its alternatives' sets; the positions after it count only when every
// alternative has the same fixed length. Anything else (a variable repeat,
// a lookaround, a back reference, a callout, a verb) ends the prefix, so
// an attempt that the scan passes over would have failed before reaching
// anything that has an effect.
#include <cstring>

#include "regex/re_match.h"

namespace {

struct PrefixWalk {
    uint8_t* map;           // bit i of map[c]: unit c may stand at position i
    const uint8_t* fcc;     // the case-flip table
    const uint8_t* ctypes;  // the character-type table
    bool ucp;
};

void add_unit(PrefixWalk& w, int pos, unsigned c)
{
    w.map[c] |= (uint8_t)(1u << pos);
}

void add_all(PrefixWalk& w, int pos)
{
    for (unsigned c = 0; c < 256; c++)
        add_unit(w, pos, c);
}

// Every unit but c (and its other case when caseless).
void add_all_but(PrefixWalk& w, int pos, unsigned c, bool caseless)
{
    for (unsigned u = 0; u < 256; u++)
        if (u != c && !(caseless && u == w.fcc[c]))
            add_unit(w, pos, u);
}

// A caseless unit above 127 in UCP mode has its other case in the Unicode
// tables, not in fcc: the walk stops there.
bool caseless_known(const PrefixWalk& w, unsigned c)
{
    return c < 128 || !w.ucp;
}

void add_bitmap(PrefixWalk& w, int pos, const uint8_t* bits)
{
    for (unsigned c = 0; c < 256; c++)
        if ((bits[c / 8] & (1u << (c % 8))) != 0)
            add_unit(w, pos, c);
}

// The units of a type item; in UCP mode the types follow Unicode
// properties, and any unit may do.
void add_type(PrefixWalk& w, int pos, unsigned type)
{
    unsigned bit = 0;
    bool negated = false;
    switch (type) {
    case RX_DIGIT: bit = RE_CTYPE_DIGIT; break;
    case RX_NOT_DIGIT: bit = RE_CTYPE_DIGIT; negated = true; break;
    case RX_WHITESPACE: bit = RE_CTYPE_SPACE; break;
    case RX_NOT_WHITESPACE: bit = RE_CTYPE_SPACE; negated = true; break;
    case RX_WORDCHAR: bit = RE_CTYPE_WORD; break;
    case RX_NOT_WORDCHAR: bit = RE_CTYPE_WORD; negated = true; break;
    default: break;
    }
    if (bit == 0 || w.ucp) {
        add_all(w, pos);
        return;
    }
    for (unsigned c = 0; c < 256; c++)
        if (((w.ctypes[c] & bit) != 0) != negated)
            add_unit(w, pos, c);
}

// Repeats of the one-unit item just added at pos: how many more positions
// it fills for sure (count - 1 of them are copies of pos), and whether the
// item's length is fixed. min and max as the repeat gives them (max 0: no
// upper bound).
int repeat_item(PrefixWalk& w, int pos, unsigned min, unsigned max, bool* fixed)
{
    *fixed = min == max;
    int n = 0;
    for (unsigned i = 1; i < min && pos + (int)i < RE_PREFIX_MAX; i++, n++)
        for (unsigned c = 0; c < 256; c++)
            if ((w.map[c] & (1u << pos)) != 0)
                add_unit(w, pos + (int)i, c);
    return n;
}

int walk_sequence(PrefixWalk& w, const uint8_t* code, int pos, bool* complete);

// The group at code (its opening item); *after gets the item after its
// closing one when every alternative has the same fixed length.
int walk_group(PrefixWalk& w, const uint8_t* code, int pos, const uint8_t** after)
{
    int shortest = RE_PREFIX_MAX, first = -1;
    bool same = true;
    const uint8_t* alt = code;
    size_t opening = *code == RX_CBRA ? 1 + RE_LINK_SIZE + RE_IMM2_SIZE : 1 + RE_LINK_SIZE;
    do {
        bool complete;
        int n = walk_sequence(w, alt + (alt == code ? opening : 1 + RE_LINK_SIZE), pos, &complete);
        if (n < shortest)
            shortest = n;
        if (!complete || (first >= 0 && n != first))
            same = false;
        first = n;
        alt += re_get_link(alt + 1);
    } while (*alt == RX_ALT);
    *after = same && *alt == RX_KET ? alt + 1 + RE_LINK_SIZE : nullptr;
    return shortest;
}

// The items from code on, from position pos: answers how many positions
// they fill for sure; *complete when the sequence ended (at an alternative's
// end) with all of its items of fixed length, so that the answer is its
// length.
int walk_sequence(PrefixWalk& w, const uint8_t* code, int pos, bool* complete)
{
    *complete = false;
    int n = 0;
    for (;;) {
        if (pos + n >= RE_PREFIX_MAX)
            return n;
        const int at = pos + n;
        const uint8_t op = *code;
        bool fixed = true;
        switch (op) {
        case RX_ALT:
        case RX_KET:
            *complete = true;
            return n;

        case RX_WORD_BOUNDARY:
        case RX_NOT_WORD_BOUNDARY:
        case RX_UCP_WORD_BOUNDARY:
        case RX_NOT_UCP_WORD_BOUNDARY:
        case RX_CIRC:
        case RX_CIRCM:
        case RX_DOLL:
        case RX_DOLLM:
        case RX_SOD:
        case RX_SOM:
        case RX_EOD:
        case RX_EODN:
            code += 1;
            continue;

        case RX_CHAR:
            add_unit(w, at, code[1]);
            code += 2;
            break;
        case RX_CHARI:
            if (!caseless_known(w, code[1]))
                return n;
            add_unit(w, at, code[1]);
            add_unit(w, at, w.fcc[code[1]]);
            code += 2;
            break;
        case RX_NOT:
        case RX_NOTI:
            if (op == RX_NOTI && !caseless_known(w, code[1]))
                return n;
            add_all_but(w, at, code[1], op == RX_NOTI);
            code += 2;
            break;

        // Fixed and at-least-once repeats of a character.
        case RX_EXACT:
        case RX_EXACTI:
        case RX_PLUS:
        case RX_MINPLUS:
        case RX_POSPLUS:
        case RX_PLUSI:
        case RX_MINPLUSI:
        case RX_POSPLUSI:
        case RX_NOTEXACT:
        case RX_NOTEXACTI:
        case RX_NOTPLUS:
        case RX_NOTMINPLUS:
        case RX_NOTPOSPLUS:
        case RX_NOTPLUSI:
        case RX_NOTMINPLUSI:
        case RX_NOTPOSPLUSI: {
            bool exact = op == RX_EXACT || op == RX_EXACTI || op == RX_NOTEXACT || op == RX_NOTEXACTI;
            bool caseless = op >= RX_STARI && op <= RX_POSUPTOI ? true : op >= RX_NOTSTARI && op <= RX_NOTPOSUPTOI;
            bool negated = op >= RX_NOTSTAR;
            unsigned count = exact ? re_get_imm2(code + 1) : 1;
            unsigned c = code[exact ? 1 + RE_IMM2_SIZE : 1];
            if (caseless && !caseless_known(w, c))
                return n;
            if (negated) {
                add_all_but(w, at, c, caseless);
            } else {
                add_unit(w, at, c);
                if (caseless)
                    add_unit(w, at, w.fcc[c]);
            }
            n += repeat_item(w, at, count, exact ? count : 0, &fixed);
            code += exact ? 2 + RE_IMM2_SIZE : 2;
            break;
        }

        // Types, alone or repeated a fixed number of times or at least once.
        case RX_NOT_DIGIT:
        case RX_DIGIT:
        case RX_NOT_WHITESPACE:
        case RX_WHITESPACE:
        case RX_NOT_WORDCHAR:
        case RX_WORDCHAR:
        case RX_ANY:
        case RX_ALLANY:
        case RX_ANYBYTE:
        case RX_NOT_HSPACE:
        case RX_HSPACE:
        case RX_NOT_VSPACE:
        case RX_VSPACE:
            add_type(w, at, op);
            code += 1;
            break;
        case RX_NOTPROP:
        case RX_PROP:
            add_all(w, at);
            code += 3;
            break;
        case RX_TYPEEXACT:
        case RX_TYPEPLUS:
        case RX_TYPEMINPLUS:
        case RX_TYPEPOSPLUS: {
            bool exact = op == RX_TYPEEXACT;
            unsigned count = exact ? re_get_imm2(code + 1) : 1;
            unsigned type = code[exact ? 1 + RE_IMM2_SIZE : 1];
            // \R and \X may take more than one unit.
            if (type == RX_ANYNL || type == RX_EXTUNI)
                return n;
            add_type(w, at, type);
            n += repeat_item(w, at, count, exact ? count : 0, &fixed);
            code += (exact ? 2 + RE_IMM2_SIZE : 2) + (type == RX_PROP || type == RX_NOTPROP ? 2 : 0);
            break;
        }

        // Classes and their repeats.
        case RX_CLASS:
        case RX_NCLASS:
        case RX_XCLASS:
        case RX_ECLASS: {
            if (op == RX_CLASS || op == RX_NCLASS) {
                add_bitmap(w, at, code + 1);
                code += 1 + 32;
            } else {
                add_all(w, at);
                code += re_get_link(code + 1);
            }
            switch (*code) {
            case RX_CRSTAR:
            case RX_CRMINSTAR:
            case RX_CRPOSSTAR:
            case RX_CRQUERY:
            case RX_CRMINQUERY:
            case RX_CRPOSQUERY:
                return n;
            case RX_CRPLUS:
            case RX_CRMINPLUS:
            case RX_CRPOSPLUS:
                fixed = false;
                break;
            case RX_CRRANGE:
            case RX_CRMINRANGE:
            case RX_CRPOSRANGE: {
                unsigned min = re_get_imm2(code + 1), max = re_get_imm2(code + 1 + RE_IMM2_SIZE);
                if (min == 0)
                    return n;
                n += repeat_item(w, at, min, max, &fixed);
                code += 1 + 2 * RE_IMM2_SIZE;
                break;
            }
            default:
                break;
            }
            break;
        }

        case RX_BRA:
        case RX_CBRA:
        case RX_ONCE: {
            const uint8_t* after;
            int m = walk_group(w, code, at, &after);
            n += m;
            if (after == nullptr)
                return n;
            code = after;
            continue;
        }

        default:
            return n;
        }
        n++;
        if (!fixed)
            return n;
    }
}

}  // namespace

int re_prefix_map(const uint8_t* code, const uint8_t* fcc, const uint8_t* ctypes, bool ucp,
                  uint8_t map[256])
{
    memset(map, 0, 256);
    PrefixWalk w = {map, fcc, ctypes, ucp};
    bool complete;
    int n = walk_sequence(w, code, 0, &complete);
    return n < RE_PREFIX_MAX ? n : RE_PREFIX_MAX;
}

// Eight code units at p as one word, the first in the low byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word scan reads units low byte first");
static inline uint64_t load_units(PCRE2_SPTR p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Whether the code units at p from position `from` of the prefix on are in
// their sets.
static inline bool prefix_fits(const uint8_t* map, int from, int units, PCRE2_SPTR p)
{
    for (int i = from; i < units; i++)
        if ((map[p[i]] & (1u << i)) == 0)
            return false;
    return true;
}

// The high bit of each byte of w that is zero, and perhaps of some bytes
// above the lowest zero one (a borrow runs on); the lowest bit is exact.
static inline uint64_t zero_bytes(uint64_t w)
{
    return (w - 0x0101010101010101u) & ~w & 0x8080808080808080u;
}

PCRE2_SPTR re_scan_prefix(PCRE2_SPTR start, const uint8_t* map, int units, int first, int second, PCRE2_SPTR end,
                          PCRE2_SPTR* resume, int* budget)
{
    if (end - start < units)
        return nullptr;
    const PCRE2_SIZE length = (PCRE2_SIZE)(end - start) - (PCRE2_SIZE)units + 1;
    // Whether the units after the first one at p are in their sets.
    auto rest_fits = [map, units](PCRE2_SPTR p) { return prefix_fits(map, 1, units, p); };
    if (first >= 0 && second < 0)
        return re_budgeted_scan(start, length, resume, budget, [first, rest_fits](PCRE2_SPTR from, PCRE2_SIZE n) {
            for (PCRE2_SPTR last = from + n; from < last; from++) {
                from = (PCRE2_SPTR)memchr(from, first, (size_t)(last - from));
                if (from == nullptr || rest_fits(from))
                    return from;
            }
            return (PCRE2_SPTR) nullptr;
        });
    if (first >= 0)
        // Two units (the cases of a letter, mostly): eight positions a step,
        // each word compared with both.
        return re_budgeted_scan(
            start, length, resume, budget, [first, second, rest_fits](PCRE2_SPTR from, PCRE2_SIZE n) {
                const uint64_t a = 0x0101010101010101u * (uint64_t)first;
                const uint64_t b = 0x0101010101010101u * (uint64_t)second;
                PCRE2_SPTR last = from + n;
                for (; last - from >= 8; from += 8) {
                    uint64_t w = load_units(from);
                    for (uint64_t hits = zero_bytes(w ^ a) | zero_bytes(w ^ b); hits != 0; hits &= hits - 1) {
                        PCRE2_SPTR p = from + __builtin_ctzll(hits) / 8;
                        if ((*p == first || *p == second) && rest_fits(p))
                            return p;
                    }
                }
                for (; from < last; from++)
                    if ((*from == first || *from == second) && rest_fits(from))
                        return from;
                return (PCRE2_SPTR) nullptr;
            });
    return re_budgeted_scan(start, length, resume, budget, [map, rest_fits](PCRE2_SPTR from, PCRE2_SIZE n) {
        for (PCRE2_SPTR last = from + n; from < last; from++) {
            from = re_find_unit(map, 1, from, last);
            if (from == nullptr || rest_fits(from))
                return from;
        }
        return (PCRE2_SPTR) nullptr;
    });
}

PCRE2_SPTR re_scan_line_start(PCRE2_SPTR start, uint8_t newline, const uint8_t* map, int units, PCRE2_SPTR end,
                              PCRE2_SPTR* resume, int* budget)
{
    // The scan runs over the units before the positions, start - 1 (inside
    // the subject: start is past the starting offset) to end - 1, for a
    // newline; the prefix is then checked after it.
    PCRE2_SPTR hit = re_budgeted_scan(
        start - 1, (PCRE2_SIZE)(end - start) + 1, resume, budget,
        [newline, map, units, end](PCRE2_SPTR from, PCRE2_SIZE n) -> PCRE2_SPTR {
            for (PCRE2_SPTR last = from + n; from < last; from++) {
                from = (PCRE2_SPTR)memchr(from, newline, (size_t)(last - from));
                if (from == nullptr || units == 0 || (end - from - 1 >= units && prefix_fits(map, 0, units, from + 1)))
                    return from;
            }
            return nullptr;
        });
    return hit != nullptr ? hit + 1 : nullptr;
}
