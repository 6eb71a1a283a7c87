// Class matching for chosen code points: the built-in character tables
// behind \d, \w, \s and the POSIX classes, the Unicode property tests (the
// UCP forms of the same classes among them), the Unicode tables themselves,
// and the extended class items: item lists, property items, character lists
// and class expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "regex/re_chars.h"
#include "regex/re_ucd.h"

namespace {

bool bit(const uint8_t* map, unsigned c)
{
    return (map[c / 8] >> (c % 8) & 1) != 0;
}

bool ctype(unsigned c, unsigned bits)
{
    return (re_default_tables[RE_CTYPES_OFFSET + c] & bits) != 0;
}

bool cbit(unsigned c, unsigned map)
{
    return bit(re_default_tables + RE_CBITS_OFFSET + map, c);
}

TEST(Classes, DefaultTablesDecideTheAsciiClasses)
{
    struct Case {
        unsigned c;
        bool digit, word, space, upper, lower, xdigit, graph, print, punct, cntrl;
    };
    const Case cases[] = {
        //      digit  word   space  upper  lower  xdigit graph  print  punct  cntrl
        {'5', true, true, false, false, false, true, true, true, false, false},
        {'a', false, true, false, false, true, true, true, true, false, false},
        {'Z', false, true, false, true, false, false, true, true, false, false},
        {'_', false, true, false, false, false, false, true, true, true, false},
        {' ', false, false, true, false, false, false, false, true, false, false},
        {'\v', false, false, true, false, false, false, false, false, false, true},
        {'\n', false, false, true, false, false, false, false, false, false, true},
        {'-', false, false, false, false, false, false, true, true, true, false},
        {0x7F, false, false, false, false, false, false, false, false, false, true},
        {0xE9, false, false, false, false, false, false, false, false, false, false},  // not ASCII: nothing
        {0xA0, false, false, false, false, false, false, false, false, false, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.digit, ctype(k.c, RE_CTYPE_DIGIT)) << k.c;
        EXPECT_EQ(k.digit, cbit(k.c, RE_CBIT_DIGIT)) << k.c;
        EXPECT_EQ(k.word, ctype(k.c, RE_CTYPE_WORD)) << k.c;
        EXPECT_EQ(k.word, cbit(k.c, RE_CBIT_WORD)) << k.c;
        EXPECT_EQ(k.space, ctype(k.c, RE_CTYPE_SPACE)) << k.c;
        EXPECT_EQ(k.space, cbit(k.c, RE_CBIT_SPACE)) << k.c;
        EXPECT_EQ(k.upper, cbit(k.c, RE_CBIT_UPPER)) << k.c;
        EXPECT_EQ(k.lower, cbit(k.c, RE_CBIT_LOWER)) << k.c;
        EXPECT_EQ(k.lower, ctype(k.c, RE_CTYPE_LCLETTER)) << k.c;
        EXPECT_EQ(k.upper || k.lower, ctype(k.c, RE_CTYPE_LETTER)) << k.c;
        EXPECT_EQ(k.xdigit, cbit(k.c, RE_CBIT_XDIGIT)) << k.c;
        EXPECT_EQ(k.graph, cbit(k.c, RE_CBIT_GRAPH)) << k.c;
        EXPECT_EQ(k.print, cbit(k.c, RE_CBIT_PRINT)) << k.c;
        EXPECT_EQ(k.punct, cbit(k.c, RE_CBIT_PUNCT)) << k.c;
        EXPECT_EQ(k.cntrl, cbit(k.c, RE_CBIT_CNTRL)) << k.c;
    }
    // The case maps: lower case, and the other case.
    EXPECT_EQ('q', re_default_tables[RE_LCC_OFFSET + 'Q']);
    EXPECT_EQ('q', re_default_tables[RE_LCC_OFFSET + 'q']);
    EXPECT_EQ('Q', re_default_tables[RE_FCC_OFFSET + 'q']);
    EXPECT_EQ('q', re_default_tables[RE_FCC_OFFSET + 'Q']);
    EXPECT_EQ(0xC9, re_default_tables[RE_FCC_OFFSET + 0xC9]);
    EXPECT_EQ('[', re_default_tables[RE_LCC_OFFSET + '[']);
}

struct PropertyCase {
    uint32_t c;
    unsigned type;
    unsigned value;
    int expected;
};

const PropertyCase property_cases[] = {
    // \d, \w, \s in UCP mode: Nd, word, Perl space.
    {0x0663, RXPT_PC, RE_PC_ND, 1},    // Arabic-Indic three
    {0xFF15, RXPT_PC, RE_PC_ND, 1},    // fullwidth five
    {0x00B2, RXPT_PC, RE_PC_ND, 0},    // superscript two: No
    {0x00E9, RXPT_WORD, 0, 1},
    {0x0301, RXPT_WORD, 0, 1},         // a nonspacing mark
    {0x203F, RXPT_WORD, 0, 1},         // a connector
    {0x2160, RXPT_WORD, 0, 1},         // a letter number
    {0x00B7, RXPT_WORD, 0, 0},
    {0x00A0, RXPT_SPACE, 0, 1},
    {0x2003, RXPT_SPACE, 0, 1},
    {0x0085, RXPT_PXSPACE, 0, 1},
    {0x180E, RXPT_SPACE, 0, 1},        // listed, though a format character now
    {0x200B, RXPT_SPACE, 0, 0},
    {0x3000, RXPT_PXSPACE, 0, 1},
    {'x', RXPT_SPACE, 0, 0},
    // POSIX classes in UCP mode.
    {'a', RXPT_PXGRAPH, 0, 1},
    {' ', RXPT_PXGRAPH, 0, 0},
    {0x00A0, RXPT_PXGRAPH, 0, 0},
    {0x200B, RXPT_PXGRAPH, 0, 1},      // a format character counts
    {0x061C, RXPT_PXGRAPH, 0, 0},      // ... but not the Arabic letter mark
    {0x180E, RXPT_PXGRAPH, 0, 0},
    {0xE000, RXPT_PXGRAPH, 0, 0},      // private use
    {0x0378, RXPT_PXGRAPH, 0, 0},      // unassigned
    {' ', RXPT_PXPRINT, 0, 1},
    {0x2028, RXPT_PXPRINT, 0, 0},
    {0x180E, RXPT_PXPRINT, 0, 1},
    {0x2066, RXPT_PXPRINT, 0, 0},
    {'!', RXPT_PXPUNCT, 0, 1},
    {'$', RXPT_PXPUNCT, 0, 1},         // a symbol below 128
    {0x00A2, RXPT_PXPUNCT, 0, 0},      // ... not above
    {0x00BF, RXPT_PXPUNCT, 0, 1},
    {'F', RXPT_PXXDIGIT, 0, 1},
    {'g', RXPT_PXXDIGIT, 0, 0},
    {0xFF26, RXPT_PXXDIGIT, 0, 1},
    {0xFF27, RXPT_PXXDIGIT, 0, 0},
    {0x0663, RXPT_PXXDIGIT, 0, 0},
    // Categories, scripts, bidi classes, binary properties.
    {'A', RXPT_LAMP, 0, 1},
    {0x01C5, RXPT_LAMP, 0, 1},         // titlecase
    {0x02B0, RXPT_LAMP, 0, 0},         // a modifier letter
    {0x05D0, RXPT_GC, RE_GC_L, 1},
    {0x05D0, RXPT_PC, RE_PC_LO, 1},
    {'A', RXPT_PC, RE_PC_LL, 0},
    {0x03B1, RXPT_SC, RE_SCRIPT_GREEK, 1},
    {'a', RXPT_SC, RE_SCRIPT_GREEK, 0},
    {0x0951, RXPT_SC, RE_SCRIPT_DEVANAGARI, 0},   // Inherited, ...
    {0x0951, RXPT_SCX, RE_SCRIPT_DEVANAGARI, 1},  // ... used with Devanagari
    {0x0951, RXPT_SCX, RE_SCRIPT_INHERITED, 1},
    {0x0951, RXPT_SCX, RE_SCRIPT_GREEK, 0},
    {0x0663, RXPT_ALNUM, 0, 1},
    {'!', RXPT_ALNUM, 0, 0},
    {'$', RXPT_UCNC, 0, 1},
    {'A', RXPT_UCNC, 0, 0},
    {0x00A0, RXPT_UCNC, 0, 1},
    {0xD800, RXPT_UCNC, 0, 0},
    {0xE000, RXPT_UCNC, 0, 1},
    {0x05D0, RXPT_BIDICL, RE_BIDI_R, 1},
    {0x0627, RXPT_BIDICL, RE_BIDI_AL, 1},
    {'1', RXPT_BIDICL, RE_BIDI_EN, 1},
    {0x0663, RXPT_BIDICL, RE_BIDI_AN, 1},
    {'a', RXPT_BIDICL, RE_BIDI_L, 1},
    {0x0590, RXPT_BIDICL, RE_BIDI_R, 1},          // unassigned, in a right-to-left block
    {'a', RXPT_BOOL, RE_BPROP_ALPHABETIC, 1},
    {'\t', RXPT_BOOL, RE_BPROP_WHITE_SPACE, 1},
    {0x1F600, RXPT_BOOL, RE_BPROP_EMOJI, 1},
    {0x1F600, RXPT_BOOL, RE_BPROP_EXTENDED_PICTOGRAPHIC, 1},
    {'a', RXPT_BOOL, RE_BPROP_ASCII, 1},
    {0xE9, RXPT_BOOL, RE_BPROP_ASCII, 0},
    {0x0378, RXPT_BOOL, RE_BPROP_ALPHABETIC, 0},
    // Types the test does not decide.
    {'a', RXPT_CLIST, 1, -1},
    {'a', RXPT_ANY, 0, -1},
    {'a', 99, 0, -1},
};

TEST(Classes, UnicodePropertiesOfChosenCodePoints)
{
    for (const PropertyCase& k : property_cases)
        EXPECT_EQ(k.expected, re_ucd_property_test(k.c, k.type, k.value))
            << "U+" << std::hex << k.c << " type " << std::dec << k.type << " value " << k.value;
}

TEST(Classes, UnicodeTables)
{
    EXPECT_EQ(RE_SCRIPT_LATIN, re_ucd_script('A'));
    EXPECT_EQ(RE_SCRIPT_HAN, re_ucd_script(0x4E00));
    EXPECT_EQ(RE_SCRIPT_COMMON, re_ucd_script(' '));
    EXPECT_EQ(RE_SCRIPT_UNKNOWN, re_ucd_script(0x0378));
    EXPECT_EQ(RE_PC_LU, re_ucd_chartype('A'));
    EXPECT_EQ(RE_GC_N, re_ucd_category(0x0663));
    EXPECT_EQ(RE_PC_CS, re_ucd_chartype(0xDC00));
    EXPECT_EQ(RE_PC_CO, re_ucd_chartype(0xF0000));
    EXPECT_EQ(RE_PC_LO, re_ucd_chartype(0x20000));  // inside a range of ideographs
    EXPECT_EQ(RE_GB_REGIONAL_INDICATOR, re_ucd_graphbreak(0x1F1E6));
    EXPECT_EQ(RE_GB_CR, re_ucd_graphbreak('\r'));
    EXPECT_EQ(RE_GB_EXTENDED_PICTOGRAPHIC, re_ucd_graphbreak(0x1F600));
    // Beyond the last code point: an unassigned code point's record.
    EXPECT_EQ(re_ucd(RE_UCD_PLAIN_UNASSIGNED), re_ucd(0x7FFFFFFF));
    EXPECT_EQ(RE_PC_CN, re_ucd_chartype(0x110000));

    // Other cases and case-equivalence sets.
    EXPECT_EQ((uint32_t)'a', re_ucd_othercase('A'));
    EXPECT_EQ((uint32_t)'A', re_ucd_othercase('a'));
    EXPECT_EQ(0x1E9Eu, re_ucd_othercase(0xDF));
    EXPECT_EQ((uint32_t)'!', re_ucd_othercase('!'));
    EXPECT_EQ(0x130u, re_ucd_othercase(0x130));  // dotted capital I has no other case
    EXPECT_EQ(0u, re_ucd_caseset(0x130));
    std::vector<uint32_t> k_set;
    for (const uint32_t* p = re_ucd_caseless_sets + re_ucd_caseset('k'); *p != RE_NOTACHAR; p++)
        k_set.push_back(*p);
    EXPECT_EQ((std::vector<uint32_t>{'K', 'k', 0x212A}), k_set);
    EXPECT_EQ(re_ucd_caseset('K'), re_ucd_caseset(0x212A));
    EXPECT_EQ((uint32_t)'k', re_ucd_othercase(0x212A));
    EXPECT_EQ(0u, re_ucd_caseless_sets[0] + 1) << "index 0 is the empty set";
    const uint32_t* dotted = re_ucd_caseless_sets + RE_UCD_TURKISH_DOTTED_SET;
    const uint32_t* dotless = re_ucd_caseless_sets + RE_UCD_TURKISH_DOTLESS_SET;
    EXPECT_EQ((uint32_t)'i', dotted[0]);
    EXPECT_EQ(0x130u, dotted[1]);
    EXPECT_EQ((uint32_t)'I', dotless[0]);
    EXPECT_EQ(0x131u, dotless[1]);
    // Every character with another case lies in a case range.
    for (uint32_t c : {(uint32_t)'A', 0xDFu, 0x212Au, 0x1E9Eu, 0x10400u, 0x1E922u}) {
        bool inside = false;
        for (unsigned i = 0; i < RE_UCD_CASE_RANGES_COUNT; i++)
            inside |= c >= re_ucd_case_ranges[2 * i] && c <= re_ucd_case_ranges[2 * i + 1];
        EXPECT_TRUE(inside) << std::hex << c;
    }

    // Digit sets end in a '9', ascending, ASCII first.
    EXPECT_EQ((uint32_t)'9', re_ucd_digit_nines[0]);
    EXPECT_TRUE(std::is_sorted(re_ucd_digit_nines, re_ucd_digit_nines + RE_UCD_DIGIT_SETS_COUNT));
    EXPECT_NE(re_ucd_digit_nines + RE_UCD_DIGIT_SETS_COUNT,
              std::find(re_ucd_digit_nines, re_ucd_digit_nines + RE_UCD_DIGIT_SETS_COUNT, 0x0669u));
}

const ReUcdPropertyName* find_name(const char* name)
{
    const ReUcdPropertyName* end = re_ucd_property_names + RE_UCD_PROPERTY_NAMES_COUNT;
    const ReUcdPropertyName* p = std::lower_bound(
        re_ucd_property_names, end, name,
        [](const ReUcdPropertyName& e, const char* n) { return strcmp(e.name, n) < 0; });
    return p != end && strcmp(p->name, name) == 0 ? p : nullptr;
}

TEST(Classes, PropertyNameTable)
{
    for (unsigned i = 1; i < RE_UCD_PROPERTY_NAMES_COUNT; i++)
        ASSERT_LT(strcmp(re_ucd_property_names[i - 1].name, re_ucd_property_names[i].name), 0)
            << "sorted and unique at " << re_ucd_property_names[i].name;
    struct Expect {
        const char* name;
        unsigned type, value;
    };
    const Expect expected[] = {
        {"any", RXPT_ANY, 0},
        {"xan", RXPT_ALNUM, 0},
        {"xwd", RXPT_WORD, 0},
        {"l&", RXPT_LAMP, 0},
        {"l", RXPT_GC, RE_GC_L},
        {"letter", RXPT_GC, RE_GC_L},
        {"lu", RXPT_PC, RE_PC_LU},
        {"uppercaseletter", RXPT_PC, RE_PC_LU},
        {"greek", RXPT_SCX, RE_SCRIPT_GREEK},     // Greek appears in script extensions
        {"grek", RXPT_SCX, RE_SCRIPT_GREEK},
        {"ahom", RXPT_SC, RE_SCRIPT_AHOM},        // Ahom does not
        {"alpha", RXPT_BOOL, RE_BPROP_ALPHABETIC},
        {"alphabetic", RXPT_BOOL, RE_BPROP_ALPHABETIC},
        {"bidial", RXPT_BIDICL, RE_BIDI_AL},
        {"bidiarabicletter", RXPT_BIDICL, RE_BIDI_AL},
    };
    for (const Expect& e : expected) {
        const ReUcdPropertyName* p = find_name(e.name);
        ASSERT_NE(nullptr, p) << e.name;
        EXPECT_EQ(e.type, p->type) << e.name;
        EXPECT_EQ(e.value, p->value) << e.name;
    }
    EXPECT_EQ(nullptr, find_name("klingon"));
}

// ---------------------------------------------------------------- class items

typedef std::vector<uint8_t> Bytes;

void put_char(Bytes& b, uint32_t c)
{
    uint8_t buf[6];
    unsigned n = re_ord2utf(c, buf);
    b.insert(b.end(), buf, buf + n);
}

// An XCLASS item from its flags byte on.
Bytes xclass(unsigned flags, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
             const Bytes& props = {}, const uint8_t* map = nullptr)
{
    Bytes b = {(uint8_t)flags};
    if (map != nullptr)
        b.insert(b.end(), map, map + 32);
    b.insert(b.end(), props.begin(), props.end());
    for (auto [first, last] : ranges) {
        b.push_back(first == last ? RXXCL_SINGLE : RXXCL_RANGE);
        put_char(b, first);
        if (first != last)
            put_char(b, last);
    }
    b.push_back(RXXCL_END);
    return b;
}

TEST(Classes, ExtendedClassItemLists)
{
    // [^\x{100}-\x{17f}\x{20ac}] without a bitmap.
    Bytes item = xclass(RXXCL_NOT, {{0x100, 0x17F}, {0x20AC, 0x20AC}});
    const uint8_t* d = item.data();
    EXPECT_FALSE(re_match_xclass(0x100, d, nullptr));
    EXPECT_FALSE(re_match_xclass(0x150, d, nullptr));
    EXPECT_FALSE(re_match_xclass(0x20AC, d, nullptr));
    EXPECT_TRUE(re_match_xclass(0x180, d, nullptr));
    EXPECT_TRUE(re_match_xclass('A', d, nullptr));
    EXPECT_TRUE(re_match_xclass(0x20AB, d, nullptr));
    EXPECT_TRUE(re_match_xclass(0x10FFFF, d, nullptr));

    // [a\x{400}-\x{4ff}] with the bitmap deciding below 256.
    uint8_t map[32] = {};
    map['a' / 8] |= 1 << ('a' % 8);
    item = xclass(RXXCL_MAP, {{0x400, 0x4FF}}, {}, map);
    d = item.data();
    EXPECT_TRUE(re_match_xclass('a', d, nullptr));
    EXPECT_FALSE(re_match_xclass('b', d, nullptr));
    EXPECT_TRUE(re_match_xclass(0x410, d, nullptr));
    EXPECT_FALSE(re_match_xclass(0x500, d, nullptr));
    EXPECT_FALSE(re_match_xclass(0x3FF, d, nullptr));
}

TEST(Classes, ExtendedClassPropertyItems)
{
    // [\p{L}\x{2000}]: a letter of any script, or the one character.
    Bytes item = xclass(RXXCL_HASPROP, {{0x2000, 0x2000}}, {RXXCL_PROP, RXPT_GC, RE_GC_L});
    EXPECT_TRUE(re_match_xclass(0x3B1, item.data(), nullptr));
    EXPECT_TRUE(re_match_xclass('q', item.data(), nullptr));
    EXPECT_TRUE(re_match_xclass(0x2000, item.data(), nullptr));
    EXPECT_FALSE(re_match_xclass(0x663, item.data(), nullptr));
    // [^\P{Greek}]: negated twice, so exactly the Greek characters.
    item = xclass(RXXCL_HASPROP | RXXCL_NOT, {}, {RXXCL_NOTPROP, RXPT_SC, RE_SCRIPT_GREEK});
    EXPECT_TRUE(re_match_xclass(0x3B1, item.data(), nullptr));
    EXPECT_FALSE(re_match_xclass('a', item.data(), nullptr));
    // An unknown property type keeps everything out, negated or not.
    for (unsigned flags : {0u, (unsigned)RXXCL_NOT}) {
        item = xclass(RXXCL_HASPROP | flags, {{'a', 'z'}}, {RXXCL_PROP, 99, 0});
        EXPECT_FALSE(re_match_xclass('b', item.data(), nullptr));
        EXPECT_FALSE(re_match_xclass('B', item.data(), nullptr));
    }
}

// Character lists, built by the rules of the format from the ranges above
// 255 of a class: buckets of 16-bit (the middle one offset by 0x8000) and
// 32-bit entries, 2s for a range start, 2e+1 for a range end, 2c+1 for a
// single character.
struct CharList {
    Bytes data;     // the list, lowest address first
    uint8_t type1;
    uint8_t type2;
};

CharList make_char_list(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    const uint32_t bounds[4] = {0x100, 0x8000, 0x10000, 0x110000};
    const uint32_t bias[3] = {0, 0x8000, 0};
    CharList list = {{}, RXXCL_LIST, 0};
    for (int b = 0; b < 3; b++) {
        std::vector<uint32_t> entries;
        bool in_range = false;
        for (auto [first, last] : ranges) {
            if (last < bounds[b] || first >= bounds[b + 1])
                continue;
            if (first == last) {
                entries.push_back(2 * (first - bias[b]) + 1);
                continue;
            }
            if (first < bounds[b])
                in_range = true;
            else
                entries.push_back(2 * (first - bias[b]));
            if (last < bounds[b + 1])
                entries.push_back(2 * (last - bias[b]) + 1);
        }
        unsigned width = b == 2 ? 4 : 2;
        unsigned count_bits = entries.size() <= 2 ? (unsigned)entries.size() : 3;
        auto put = [&](uint32_t v) {
            uint8_t buf[4];
            if (width == 2) {
                uint16_t v16 = (uint16_t)v;
                memcpy(buf, &v16, 2);
            } else {
                memcpy(buf, &v, 4);
            }
            list.data.insert(list.data.end(), buf, buf + width);
        };
        if (count_bits == 3)
            put((uint32_t)entries.size());
        for (uint32_t e : entries)
            put(e);
        if (b == 0)
            list.type2 |= (uint8_t)(count_bits | (in_range ? 0x04 : 0));
        else if (b == 1)
            list.type2 |= (uint8_t)((count_bits << 3) | (in_range ? 0x20 : 0));
        else {
            list.type2 |= (uint8_t)(count_bits << 6);
            list.type1 |= in_range ? RXXCL_LIST_B3_IN_RANGE : 0;
        }
    }
    return list;
}

bool in_ranges(uint32_t c, const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    for (auto [first, last] : ranges)
        if (c >= first && c <= last)
            return true;
    return false;
}

TEST(Classes, CharacterListsAgreeWithTheirRanges)
{
    typedef std::vector<std::pair<uint32_t, uint32_t>> Ranges;
    const Ranges classes[] = {
        // Ranges in every bucket, and ranges crossing both thresholds.
        {{0x100, 0x10F}, {0x200, 0x200}, {0x7FF0, 0x8005}, {0x9000, 0x9010}, {0xFFF0, 0x10005},
         {0x20000, 0x20000}, {0x10FFF0, 0x10FFFF}},
        // Few entries per bucket: counts in the type bits.
        {{0x300, 0x300}, {0x8100, 0x8100}, {0x8200, 0x8300}, {0x30000, 0x30000}},
        // Buckets 1 and 2 empty, bucket 3 starting inside a range.
        {{0x400, 0x400}, {0x10000, 0x1FFFF}},
        // One range over every bucket.
        {{0x100, 0x10FFFF}},
    };
    for (const Ranges& ranges : classes) {
        // Two lists below the code start, as a compiler places them: the
        // first directly below it, the one under test under that, the
        // running size rounded up to a multiple of 4 after each.
        CharList first = make_char_list({{0x5000, 0x5001}});
        CharList list = make_char_list(ranges);
        std::vector<uint32_t> area(256);
        uint8_t* code_start = (uint8_t*)(area.data() + area.size());
        size_t running = (first.data.size() + 3) & ~(size_t)3;
        memcpy(code_start - first.data.size(), first.data.data(), first.data.size());
        ASSERT_LE(running + list.data.size(), area.size() * 4);
        uint8_t* start = code_start - running - list.data.size();
        memcpy(start, list.data.data(), list.data.size());
        size_t units = (size_t)(code_start - start) / 2;
        Bytes item = {0, list.type1, list.type2, (uint8_t)(units >> 8), (uint8_t)units};
        std::vector<uint32_t> probes = {0, 'a', 0xFF};
        for (auto [first, last] : ranges)
            for (uint32_t c : {first - 1, first, first + 1, last - 1, last, last + 1})
                probes.push_back(c);
        for (uint32_t c : {0x100u, 0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u, 0x10FFFFu, 0x8150u, 0x50000u})
            probes.push_back(c);
        for (uint32_t c : probes) {
            if (c > 0x10FFFF)
                continue;
            bool expected = c >= 256 && in_ranges(c, ranges);
            EXPECT_EQ(expected, re_match_xclass(c, item.data(), code_start)) << "U+" << std::hex << c;
            item[0] = RXXCL_NOT;
            EXPECT_EQ(!expected, re_match_xclass(c, item.data(), code_start)) << "U+" << std::hex << c;
            item[0] = 0;
        }
    }
}

// An embedded XCLASS operand of a class expression: RXECL_XCLASS, LINK, the
// item without its bitmap.
Bytes operand(const Bytes& xclass_item)
{
    size_t length = 1 + RE_LINK_SIZE + xclass_item.size();
    Bytes b = {RXECL_XCLASS, (uint8_t)(length >> 8), (uint8_t)length};
    b.insert(b.end(), xclass_item.begin(), xclass_item.end());
    return b;
}

Bytes program(std::initializer_list<Bytes> parts)
{
    Bytes b = {0};  // flags: no bitmap
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

bool in_eclass(uint32_t c, const Bytes& item)
{
    return re_match_eclass(c, item.data(), item.data() + item.size(), nullptr);
}

TEST(Classes, ClassExpressions)
{
    Bytes greek = operand(xclass(RXXCL_HASPROP, {}, {RXXCL_PROP, RXPT_SC, RE_SCRIPT_GREEK}));
    Bytes alpha_to_epsilon = operand(xclass(0, {{0x3B1, 0x3B5}}));
    Bytes cyrillic_a = operand(xclass(0, {{0x430, 0x430}}));
    // Greek && !(alpha..epsilon)
    Bytes item = program({greek, alpha_to_epsilon, {RXECL_NOT, RXECL_AND}});
    EXPECT_FALSE(in_eclass(0x3B2, item));
    EXPECT_TRUE(in_eclass(0x3B6, item));
    EXPECT_FALSE(in_eclass(0x430, item));
    // Greek || Cyrillic a, and Greek ^^ alpha..epsilon.
    item = program({greek, cyrillic_a, {RXECL_OR}});
    EXPECT_TRUE(in_eclass(0x430, item));
    EXPECT_TRUE(in_eclass(0x3B2, item));
    EXPECT_FALSE(in_eclass(0x431, item));
    item = program({greek, alpha_to_epsilon, {RXECL_XOR}});
    EXPECT_FALSE(in_eclass(0x3B1, item));
    EXPECT_TRUE(in_eclass(0x3C9, item));
    // A bitmap decides below 256, whatever the program says.
    Bytes mapped = {RXECL_MAP};
    mapped.resize(33, 0);
    mapped[1 + 'x' / 8] |= 1 << ('x' % 8);
    mapped.insert(mapped.end(), greek.begin(), greek.end());
    EXPECT_TRUE(in_eclass('x', mapped));
    EXPECT_FALSE(in_eclass('y', mapped));
    EXPECT_TRUE(in_eclass(0x3C9, mapped));
    // An empty program, and a byte that is no operator, match nothing.
    EXPECT_FALSE(in_eclass(0x3B1, program({})));
    EXPECT_FALSE(in_eclass(0x3B1, program({greek, {0x42}})));
}

}  // namespace
