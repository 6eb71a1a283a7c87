// The built-in character tables: the "C" locale's case maps, class bitmaps
// and character types, computed at compile time.
#include "regex/re_format.h"

namespace {

// The array is wrapped in a struct because a constexpr function can return a struct but not a bare
// array.
struct CharTables {
    uint8_t bytes[RE_TABLES_LENGTH];
};

constexpr bool is_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(unsigned c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
constexpr bool is_xdigit(unsigned c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_space(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_graph(unsigned c) { return c > ' ' && c < 0x7f; }
constexpr bool is_print(unsigned c) { return c >= ' ' && c < 0x7f; }
constexpr bool is_punct(unsigned c) { return is_graph(c) && !is_alpha(c) && !is_digit(c); }
constexpr bool is_cntrl(unsigned c) { return c < ' ' || c == 0x7f; }
constexpr bool is_word(unsigned c) { return is_alpha(c) || is_digit(c) || c == '_'; }

constexpr CharTables make_tables()
{
    // Starts all zero, which the bitmap step relies on, as it only ORs bits in.
    CharTables t{};
    // Class bitmaps in the order of the RE_CBIT_ offsets.
    bool (*const classes[10])(unsigned) = {is_space, is_xdigit, is_digit, is_upper, is_lower,
                                           is_word,  is_graph,  is_print, is_punct, is_cntrl};
    for (unsigned c = 0; c < 256; c++) {
        uint8_t lower = is_upper(c) ? (uint8_t)(c + 32) : (uint8_t)c;
        // The first map folds to lower case and the second flips the case: 'A' (65) gives 97 in
        // both, while 'a' (97) gives 97 and then 65. Characters without case map to themselves.
        t.bytes[RE_LCC_OFFSET + c] = lower;
        t.bytes[RE_FCC_OFFSET + c] = is_lower(c) ? (uint8_t)(c - 32) : lower;
        // Each class owns 32 bytes, one bit per character: 'a' (97) is a hex digit (k = 1), so it
        // sets bit 1 of byte 32 + 12.
        for (unsigned k = 0; k < 10; k++)
            if (classes[k](c))
                t.bytes[RE_CBITS_OFFSET + 32 * k + c / 8] |= (uint8_t)(1u << (c % 8));
        t.bytes[RE_CTYPES_OFFSET + c] =
            (uint8_t)((is_space(c) ? RE_CTYPE_SPACE : 0) | (is_alpha(c) ? RE_CTYPE_LETTER : 0) |
                      (is_lower(c) ? RE_CTYPE_LCLETTER : 0) | (is_digit(c) ? RE_CTYPE_DIGIT : 0) |
                      (is_word(c) ? RE_CTYPE_WORD : 0));
    }
    return t;
}

// The loop places class k at 32 * k, so the last class must sit at 32 * 9 and the types must
// follow directly.
static_assert(RE_CBIT_CNTRL == 32 * 9 && RE_CBITS_OFFSET + RE_CBITS_LENGTH == RE_CTYPES_OFFSET,
              "the class bitmaps lie in the order make_tables writes them");

constexpr CharTables default_tables = make_tables();

}  // namespace

const uint8_t (&re_default_tables)[RE_TABLES_LENGTH] = default_tables.bytes;
