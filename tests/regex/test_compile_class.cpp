// Character classes: the item each class compiles to (ranges, negation,
// caseless matching, UTF items and character lists, properties, POSIX
// items, class expressions), the membership those items give over a wide
// range of code points against predicates written independently, and the
// layout of character lists below the code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "regex/re_chars.h"
#include "regex/re_format.h"
#include "regex/re_ucd.h"
#include "tests/support/re_dump.h"

namespace {

struct ClassDumpCase {
    const char* pattern;
    uint32_t options;
    const char* item;  // the dump's line of the class item, without indentation
};

const ClassDumpCase class_dump_cases[] = {
    // Special forms: empty classes, one character, a caseless pair.
    {"[]", PCRE2_ALLOW_EMPTY_CLASS, "CLASS []"},
    {"[^]", PCRE2_ALLOW_EMPTY_CLASS, "ALLANY"},
    {"[a]", 0, "CHAR a"},
    {"[^a]", 0, "NOT a"},
    {"(?i)[^a]", 0, "NOTI a"},
    {"(?i)[^k]", PCRE2_UTF, "NOTPROP CLIST:1"},
    {"[aA]", 0, "CHARI a"},
    {"[kK]", PCRE2_UTF, "CLASS [Kk]"},
    // Bitmaps: ranges, negation (every character above 255 then matches),
    // caseless closure, types and POSIX items.
    {"[a-fk-m]", 0, "CLASS [a-fk-m]"},
    {"[^ab]", 0, "NCLASS [\\x{0}-`c-\\x{ff}]"},
    {"(?i)[a-c]", 0, "CLASS [A-Ca-c]"},
    {"[\\d_]", 0, "CLASS [0-9_]"},
    {"[^\\W]", 0, "CLASS [0-9A-Z_a-z]"},
    {"[\\V]", 0, "CLASS [\\x{0}-\\x{9}\\x{e}-\\x{84}\\x{86}-\\x{ff}]"},
    {"[[:^alpha:][:digit:]]", 0, "NCLASS [\\x{0}-@[-`{-\\x{ff}]"},
    {"[[:blank:][:alnum:]]", 0, "CLASS [\\x{9}\\x{20}0-9A-Za-z]"},
    {"[\\p{Nd}]", 0, "CLASS [0-9]"},
    {"(?i)[\\xe9]", PCRE2_UCP, "CHARI \\x{e9}"},
    // Everything or nothing.
    {"[\\x00-\\xff]", 0, "ALLANY"},
    {"[\\x{0}-\\x{10ffff}]", PCRE2_UTF, "ALLANY"},
    {"[\\p{Any}]", PCRE2_UTF, "ALLANY"},
    {"[^\\x{0}-\\x{10ffff}]", PCRE2_UTF, "CLASS []"},
    {"[\\x{100}-\\x{10ffff}a]", PCRE2_UTF, "NCLASS [a]"},
    // UTF: items above 255, a bitmap when characters below 256 are in it,
    // properties, and up to five ranges as items, more as a list.
    {"(?i)[\\x{100}-\\x{105}]", PCRE2_UTF, "XCLASS RANGE \\x{100}-\\x{105} END"},
    {"[^\\x{100}z]", PCRE2_UTF, "XCLASS NOT MAP [\\x{0}-y{-\\x{ff}] SINGLE \\x{100} END"},
    {"[\\v]", PCRE2_UTF, "XCLASS MAP [\\x{a}-\\x{d}\\x{85}] RANGE \\x{2028}-\\x{2029} END"},
    {"[\\h]", PCRE2_UTF,
     "XCLASS MAP [\\x{9}\\x{20}\\x{a0}] LIST(\\x{1680} \\x{180e} \\x{2000}-\\x{200a} \\x{202f} \\x{205f} \\x{3000})"},
    {"[\\p{Greek}\\d]", PCRE2_UTF, "XCLASS HASPROP MAP [0-9] PROP(SCX:17) END"},
    {"[\\P{Nd}]", PCRE2_UTF, "XCLASS HASPROP NOTPROP(PC:13) END"},
    {"[\\x{100}\\x{102}\\x{104}\\x{106}\\x{108}]", PCRE2_UTF,
     "XCLASS SINGLE \\x{100} SINGLE \\x{102} SINGLE \\x{104} SINGLE \\x{106} SINGLE \\x{108} END"},
    {"[\\x{100}\\x{102}\\x{104}\\x{106}\\x{108}\\x{10a}]", PCRE2_UTF,
     "XCLASS LIST(\\x{100} \\x{102} \\x{104} \\x{106} \\x{108} \\x{10a})"},
    {"[\\x{100}\\x{200}-\\x{300}\\x{8000}\\x{9000}-\\x{A000}\\x{10000}\\x{20000}-\\x{30000}]", PCRE2_UTF,
     "XCLASS LIST(\\x{100} \\x{200}-\\x{300} \\x{8000} \\x{9000}-\\x{a000} \\x{10000} \\x{20000}-\\x{30000})"},
    // Class expressions: folded to a bitmap when everything above 255
    // agrees, else an XCLASS or a program.
    {"(?[ [a-z] -- [aeiou] ])", 0, "CLASS [b-df-hj-np-tv-z]"},
    {"[a-z&&[^aeiou]]", PCRE2_ALT_EXTENDED_CLASS, "CLASS [b-df-hj-np-tv-z]"},
    {"[\\w--\\d]", PCRE2_ALT_EXTENDED_CLASS, "CLASS [A-Z_a-z]"},
    {"[[a-c][x-z]]", PCRE2_ALT_EXTENDED_CLASS, "CLASS [a-cx-z]"},
    {"(?[ ! [\\x{100}] ])", PCRE2_UTF, "XCLASS NOT SINGLE \\x{100} END"},
    {"(?[ [\\x{100}] | [\\x{200}] ])", PCRE2_UTF,
     "ECLASS { XCLASS( SINGLE \\x{100} END ) XCLASS( SINGLE \\x{200} END ) OR }"},
    {"(?[ \\p{L} ^ \\p{Lu} ])", PCRE2_UTF,
     "ECLASS { XCLASS( HASPROP PROP(GC:1) END ) XCLASS( HASPROP PROP(PC:9) END ) XOR }"},
    // The bitmap is kept when the program alone would decide a character
    // below 256 otherwise.
    {"(?[ [a\\x{100}] & [\\x{100}-\\x{200}] ])", PCRE2_UTF,
     "ECLASS { XCLASS( SINGLE \\x{100} END ) XCLASS( RANGE \\x{100}-\\x{200} END ) AND }"},
    {"(?[ [a\\x{100}] | [\\x{100}-\\x{200}] ])", PCRE2_UTF,
     "ECLASS MAP [a] { XCLASS( SINGLE \\x{100} END ) XCLASS( RANGE \\x{100}-\\x{200} END ) OR }"},
};

// The class item of a pattern that is one class: the line after the BRA.
std::string class_item(const pcre2_code* re)
{
    std::string dump = drux_test_re_dump(re);
    size_t start = dump.find('\n') + 3;
    return dump.substr(start, dump.find('\n', start) - start);
}

TEST(ClassCompile, ItemsOfATableOfClasses)
{
    for (const ClassDumpCase& c : class_dump_cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options | PCRE2_NO_AUTO_POSSESS, 0, &error, &offset);
        ASSERT_NE(re, nullptr) << error << " at " << offset;
        EXPECT_EQ(class_item(re), c.item);
        pcre2_code_free(re);
    }
}

// Whether the single item after the outer BRA matches the character c.
bool item_matches(const pcre2_code* re, uint32_t c)
{
    bool utf = (re->overall_options & PCRE2_UTF) != 0;
    const uint8_t* code = re_code_start(re) + 1 + RE_LINK_SIZE;
    uint32_t ch = 0;
    if (*code >= RX_CHAR && *code <= RX_NOTI)
        utf ? re_utf8_get(code + 1, &ch) : (ch = code[1], 1u);
    auto caseless_equal = [&](uint32_t a, uint32_t b) {
        return a == b || (b < 128 ? re->tables[RE_FCC_OFFSET + b] == a : re_ucd_othercase(b) == a);
    };
    auto in_set = [](uint32_t x, unsigned set) {
        for (const uint32_t* p = re_ucd_caseless_sets + set; *p != RE_NOTACHAR; p++)
            if (*p == x)
                return true;
        return false;
    };
    switch (*code) {
    case RX_CHAR:
        return c == ch;
    case RX_CHARI:
        return caseless_equal(c, ch);
    case RX_NOT:
        return c != ch;
    case RX_NOTI:
        return !caseless_equal(c, ch);
    case RX_PROP:
        return code[1] == RXPT_CLIST && in_set(c, code[2]);
    case RX_NOTPROP:
        return code[1] == RXPT_CLIST && !in_set(c, code[2]);
    case RX_ALLANY:
        return true;
    case RX_CLASS:
        return c < 256 && (code[1 + c / 8] >> (c % 8) & 1) != 0;
    case RX_NCLASS:
        return c > 255 || (code[1 + c / 8] >> (c % 8) & 1) != 0;
    case RX_XCLASS:
        return re_match_xclass(c, code + 1 + RE_LINK_SIZE, re_code_start(re));
    case RX_ECLASS:
        return re_match_eclass(c, code + 1 + RE_LINK_SIZE, code + re_get_link(code + 1), re_code_start(re));
    default:
        ADD_FAILURE() << "not a class item: " << re_opcode_names[*code];
        return false;
    }
}

bool is_hspace(uint32_t c)
{
    return c == 9 || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_prop(uint32_t c, unsigned type, unsigned value)
{
    return re_ucd_property_test(c, type, value) == 1;
}

// Whether c is d or one of d's cases: its other case or a member of its
// case set (as the matcher's caseless comparison sees it).
bool same_caseless(uint32_t c, uint32_t d)
{
    if (c == d || re_ucd_othercase(d) == c)
        return true;
    for (const uint32_t* p = re_ucd_caseless_sets + re_ucd_caseset(d); *p != RE_NOTACHAR; p++)
        if (*p == c)
            return true;
    return false;
}

// Whether c is caselessly in [first, last] (UTF rules).
bool caseless_in(uint32_t c, uint32_t first, uint32_t last)
{
    if (c >= first && c <= last)
        return true;
    if (re_ucd_othercase(c) >= first && re_ucd_othercase(c) <= last)
        return true;
    for (const uint32_t* p = re_ucd_caseless_sets + re_ucd_caseset(c); *p != RE_NOTACHAR; p++)
        if (*p >= first && *p <= last)
            return true;
    return false;
}

struct MembershipCase {
    const char* pattern;
    uint32_t options;
    uint32_t extra;
    std::function<bool(uint32_t)> member;
};

TEST(ClassCompile, MembershipOverCodePoints)
{
    const MembershipCase cases[] = {
        {"[a-z]", PCRE2_UTF, 0, [](uint32_t c) { return c >= 'a' && c <= 'z'; }},
        {"[^a-z]", PCRE2_UTF, 0, [](uint32_t c) { return !(c >= 'a' && c <= 'z'); }},
        {"(?i)[a-z]", PCRE2_UTF, 0, [](uint32_t c) { return caseless_in(c, 'a', 'z'); }},
        {"(?i)[^k]", PCRE2_UTF, 0, [](uint32_t c) { return !same_caseless(c, 'k'); }},
        {"(?i)[\\x{100}-\\x{17f}\\x{391}-\\x{3a9}]", PCRE2_UTF, 0,
         [](uint32_t c) { return caseless_in(c, 0x100, 0x17F) || caseless_in(c, 0x391, 0x3A9); }},
        {"(?i)(?r)[k\\x{212a}]", PCRE2_UTF, 0, [](uint32_t c) { return c == 'k' || c == 'K' || c == 0x212A; }},
        {"(?i)[a-j]", PCRE2_UTF, PCRE2_EXTRA_TURKISH_CASING,
         [](uint32_t c) { return (c >= 'a' && c <= 'j') || (c >= 'A' && c <= 'J' && c != 'I') || c == 0x130; }},
        {"(?i)[i]", PCRE2_UTF, PCRE2_EXTRA_TURKISH_CASING, [](uint32_t c) { return c == 'i' || c == 0x130; }},
        {"[\\x{100}\\x{102}\\x{104}\\x{106}\\x{108}\\x{10a}]", PCRE2_UTF, 0,
         [](uint32_t c) { return c >= 0x100 && c <= 0x10A && c % 2 == 0; }},
        // Ranges in and across the three buckets of a character list.
        {"[\\x{100}-\\x{7fff}\\x{8000}\\x{9000}-\\x{10005}\\x{20000}-\\x{10ffff}\\x{50}\\x{12000}]", PCRE2_UTF, 0,
         [](uint32_t c) {
             return c == 0x50 || (c >= 0x100 && c <= 0x8000) || (c >= 0x9000 && c <= 0x10005) || c == 0x12000 ||
                    c >= 0x20000;
         }},
        {"[\\x{7ff0}-\\x{8010}\\x{fff0}-\\x{10010}\\x{100}\\x{200}\\x{300}\\x{400}]", PCRE2_UTF, 0,
         [](uint32_t c) {
             return (c >= 0x7FF0 && c <= 0x8010) || (c >= 0xFFF0 && c <= 0x10010) || c == 0x100 || c == 0x200 ||
                    c == 0x300 || c == 0x400;
         }},
        {"[\\h\\d]", PCRE2_UTF, 0, [](uint32_t c) { return is_hspace(c) || (c >= '0' && c <= '9'); }},
        {"[^\\v]", PCRE2_UTF, 0,
         [](uint32_t c) { return !((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029); }},
        {"[\\H]", PCRE2_UTF, 0, [](uint32_t c) { return !is_hspace(c); }},
        {"[\\W\\x{100}]", PCRE2_UTF, 0,
         [](uint32_t c) { return c > 255 || !(isalnum((int)c) != 0 || c == '_'); }},
        {"[\\p{Greek}a-c]", PCRE2_UTF, 0,
         [](uint32_t c) { return (c >= 'a' && c <= 'c') || has_prop(c, RXPT_SCX, RE_SCRIPT_GREEK); }},
        {"[^\\p{L}\\d]", PCRE2_UTF, 0,
         [](uint32_t c) { return !(has_prop(c, RXPT_GC, RE_GC_L) || (c >= '0' && c <= '9')); }},
        {"[[:alpha:][:^digit:]\\x{3000}]", PCRE2_UTF, 0, [](uint32_t c) { return c > 255 || !(c >= '0' && c <= '9'); }},
        {"[[:punct:]]", PCRE2_UTF | PCRE2_UCP, 0, [](uint32_t c) { return has_prop(c, RXPT_PXPUNCT, 0); }},
        {"(?[ [a-z] -- [aeiou] ])", PCRE2_UTF, 0,
         [](uint32_t c) { return c >= 'a' && c <= 'z' && strchr("aeiou", (int)c) == nullptr; }},
        {"(?[ \\p{Greek} & [\\x{3b1}-\\x{3c9}] ])", PCRE2_UTF, 0,
         [](uint32_t c) { return c >= 0x3B1 && c <= 0x3C9 && has_prop(c, RXPT_SCX, RE_SCRIPT_GREEK); }},
        {"(?[ \\p{L} ^ \\p{Lu} ])", PCRE2_UTF, 0,
         [](uint32_t c) { return has_prop(c, RXPT_GC, RE_GC_L) != has_prop(c, RXPT_PC, RE_PC_LU); }},
        {"(?[ ! [\\x{100}-\\x{200}] | [a] ])", PCRE2_UTF, 0,
         [](uint32_t c) { return !(c >= 0x100 && c <= 0x200) || c == 'a'; }},
        {"(?[ ! ( [a-z] | \\p{Greek} ) ])", PCRE2_UTF, 0,
         [](uint32_t c) { return !((c >= 'a' && c <= 'z') || has_prop(c, RXPT_SCX, RE_SCRIPT_GREEK)); }},
        {"[\\w--[a-f]]", PCRE2_UTF | PCRE2_ALT_EXTENDED_CLASS, 0,
         [](uint32_t c) { return c < 128 && (isalnum((int)c) != 0 || c == '_') && !(c >= 'a' && c <= 'f'); }},
        {"[\\x{0}-\\x{10ffff}]", PCRE2_UTF, 0, [](uint32_t) { return true; }},
        {"[^\\x{0}-\\x{10ffff}]", PCRE2_UTF, 0, [](uint32_t) { return false; }},
        // Outside UTF mode, code points up to 255.
        {"(?i)[^a-cx]", 0, 0, [](uint32_t c) { return !(strchr("abcxABCX", (int)c) != nullptr && c != 0); }},
        {"(?i)[\\xe0-\\xe5]", PCRE2_UCP, 0, [](uint32_t c) { return (c >= 0xE0 && c <= 0xE5) || (c >= 0xC0 && c <= 0xC5); }},
    };
    uint32_t samples[] = {0xFFFF, 0x10000, 0x10005, 0x10006, 0x10010, 0x10011, 0x12000, 0x12001, 0x1F600,
                          0x1FFFF, 0x20000, 0x10FFFE, 0x10FFFF};
    for (const MembershipCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        int error = 0;
        size_t offset = 0;
        pcre2_code* re = drux_test_re_compile(c.pattern, c.options, c.extra, &error, &offset);
        ASSERT_NE(re, nullptr) << error << " at " << offset;
        uint32_t limit = (c.options & PCRE2_UTF) != 0 ? 0x8100 : 256;
        int mismatches = 0;
        for (uint32_t ch = 0; ch < limit && mismatches < 5; ch++) {
            if (item_matches(re, ch) != c.member(ch)) {
                ADD_FAILURE() << "code point " << std::hex << ch;
                mismatches++;
            }
        }
        if ((c.options & PCRE2_UTF) != 0) {
            for (uint32_t ch : samples)
                EXPECT_EQ(item_matches(re, ch), c.member(ch)) << std::hex << ch;
        }
        pcre2_code_free(re);
    }
}

// Character lists lie below the code, the first directly below the code
// start; a list whose size leaves the area at 2 modulo 4 has 0xDEAD in the
// two bytes below it. The reference counts 16-bit units from the code start.
TEST(ClassCompile, CharacterListLayout)
{
    int error = 0;
    size_t offset = 0;
    // Six single characters of the first bucket: a stored count and six
    // 16-bit entries (14 bytes), then the same with a range of bucket 3.
    pcre2_code* re = drux_test_re_compile(
        "[\\x{100}\\x{102}\\x{104}\\x{106}\\x{108}\\x{10a}][\\x{100}\\x{102}\\x{104}\\x{106}\\x{108}\\x{20000}-\\x{20005}]",
        PCRE2_UTF | PCRE2_NO_AUTO_POSSESS, 0, &error, &offset);
    ASSERT_NE(re, nullptr) << error;
    const uint8_t* code_start = re_code_start(re);
    // The name table is empty; the area is 14 + 2 (filler) + 20 bytes.
    EXPECT_EQ(re->code_start, (PCRE2_SIZE)(RE_CODE_HEADER_SIZE + 36));

    const uint8_t* ref1 = code_start + 1 + RE_LINK_SIZE + 1 + RE_LINK_SIZE + 1;  // after BRA, XCLASS, flags
    EXPECT_EQ(ref1[0], RXXCL_LIST);
    EXPECT_EQ(ref1[1], RE_CLIST_COUNT_STORED);  // bucket 1 counted, buckets 2 and 3 empty
    EXPECT_EQ(re_get_link(ref1 + 2), 7u);
    const uint8_t* list1 = code_start - 14;
    uint16_t units[8];
    memcpy(units, list1, 14);
    EXPECT_EQ(units[0], 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(units[1 + i], 2 * (0x100 + 2 * i) + 1);
    uint16_t filler;
    memcpy(&filler, code_start - 16, 2);
    EXPECT_EQ(filler, RE_CLIST_FILLER);

    // The second: five characters of bucket 1 (count stored: 12 bytes) and
    // the range of bucket 3 as two 32-bit entries (8 bytes, count in the
    // type bits): 20 bytes, no filler, directly below the first's filler.
    const uint8_t* ref2 = ref1 + RE_CLIST_REF_SIZE + 1 + RE_LINK_SIZE + 1;
    EXPECT_EQ(ref2[0], RXXCL_LIST);
    EXPECT_EQ(RE_CLIST_B1_COUNT(ref2[1]), RE_CLIST_COUNT_STORED);
    EXPECT_EQ(RE_CLIST_B2_COUNT(ref2[1]), 0u);
    EXPECT_EQ(RE_CLIST_B3_COUNT(ref2[1]), 2u);
    EXPECT_EQ(re_get_link(ref2 + 2), (16u + 20u) / 2);
    const uint8_t* list2 = code_start - 36;
    uint32_t b3[2];
    memcpy(b3, list2 + 12, 8);
    EXPECT_EQ(b3[0], 2u * 0x20000);
    EXPECT_EQ(b3[1], 2u * 0x20005 + 1);
    EXPECT_EQ(drux_test_re_dump(re),
              "BRA 19\n"
              "  XCLASS LIST(\\x{100} \\x{102} \\x{104} \\x{106} \\x{108} \\x{10a})\n"
              "  XCLASS LIST(\\x{100} \\x{102} \\x{104} \\x{106} \\x{108} \\x{20000}-\\x{20005})\n"
              "KET 19\n"
              "END\n");
    pcre2_code_free(re);
}

}  // namespace
