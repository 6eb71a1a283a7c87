// Compiled patterns without a compiler: a block built by hand in the format
// serves pattern information, the code walkers, copying and freeing with
// shared tables, callout enumeration, and the substring functions over a
// match result set by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "regex/re_format.h"
#include "tests/support/counting_malloc.h"

namespace {

// Checks the functions that read a compiled pattern, using a block assembled byte by byte and a
// match result filled in by hand, so neither compiling nor matching is involved. build_block lays
// out header, name table and code in one counted allocation, and sample_code supplies the opcodes.
// Sample owns the result and reports leaks when it is destroyed, while Matched pairs a match data
// with its subject. Several tests overwrite header fields, code bytes or offsets to reach the
// error answers. The expected numbers in the tests mirror the values written by the builders, so
// the two must be changed together.
typedef std::vector<uint8_t> Bytes;

struct Name {
    const char* name;
    unsigned group;
};

// A compiled block: the header as a compiler fills it, the name table
// (entries given in sorted order) and the code.
pcre2_code* build_block(const std::vector<Name>& names, const Bytes& code, DruxTestMallocCounter* counter)
{
    unsigned entry_size = 0;
    for (const Name& n : names)
        entry_size = std::max<unsigned>(entry_size, (unsigned)strlen(n.name) + 3);
    size_t names_size = names.size() * entry_size;
    size_t blocksize = RE_CODE_HEADER_SIZE + names_size + code.size();
    pcre2_code* re = (pcre2_code*)drux_test_counting_malloc(blocksize, counter);
    // The zeros matter later: names are copied without their NUL, so the terminator and the
    // padding of shorter names come from here, as do the header fields not set below.
    memset((void*)re, 0, blocksize);
    // The block carries its own memory functions, so copies and match data made from the pattern
    // are counted by the same counter.
    re->memctl = {drux_test_counting_malloc, drux_test_counting_free, counter};
    re->tables = re_default_tables;
    re->blocksize = blocksize;
    re->code_start = RE_CODE_HEADER_SIZE + names_size;
    re->magic_number = RE_MAGIC_NUMBER;
    // PatternInformation reads these header values back one by one. They need not agree with the
    // code that follows, but a change here needs the same change in that test.
    re->compile_options = PCRE2_UTF | PCRE2_DUPNAMES;
    re->overall_options = PCRE2_UTF | PCRE2_DUPNAMES;
    re->extra_options = PCRE2_EXTRA_ALT_BSUX;
    re->flags = RXF_MODE8 | RXF_HASCRORLF | RXF_JCHANGED | RXF_FIRSTSET | RXF_LASTSET | RXF_HASBKC;
    // An unset limit is reported as PCRE2_ERROR_UNSET rather than as a number, unlike the match
    // limit of 10 below.
    re->limit_heap = RE_LIMIT_UNSET;
    re->limit_match = 10;
    re->limit_depth = RE_LIMIT_UNSET;
    re->first_codeunit = 'x';
    re->last_codeunit = 'c';
    re->bsr_convention = PCRE2_BSR_ANYCRLF;
    re->newline_convention = PCRE2_NEWLINE_CRLF;
    re->max_lookbehind = 1;
    re->minlength = 5;
    // The highest group number sizes a match data created from the pattern: 4 groups and group 0
    // make 5 pairs.
    re->top_bracket = 4;
    re->top_backref = 3;
    re->name_entry_size = (uint16_t)entry_size;
    re->name_count = (uint16_t)names.size();
    re->optimization_flags = RE_OPTIMIZATION_ALL;
    uint8_t* entry = (uint8_t*)re + RE_CODE_HEADER_SIZE;
    for (const Name& n : names) {
        re_put_imm2(entry, n.group);
        memcpy(entry + 2, n.name, strlen(n.name));
        entry += entry_size;
    }
    memcpy((uint8_t*)re + re->code_start, code.data(), code.size());
    return re;
}

// Appends a two-byte value, high byte first: 300 becomes 1, 44. Links, group numbers, repeat
// counts and item lengths all use this form, and anything above 65535 would lose its upper bits.
void put_link(Bytes& b, unsigned v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// Code standing for (?<n>a)(?<m>b)(?<n>c)(?<na>d)(?C7)x(?C'str')\p{Greek}*
// (*MARK:abc)[\x{100}z]é(?<=q)(?:y|\R){2}$ in UTF mode; the links within
// groups are not needed by the walkers and only roughly right.
Bytes sample_code(size_t* offsets_of_groups)
{
    Bytes b = {RX_BRA};
    put_link(b, 0);
    const char letters[] = "abcd";
    for (unsigned g = 1; g <= 4; g++) {
        // Taken before the opcode is pushed, so the offset is that of RX_CBRA itself. Slots 1 to 4
        // belong to the groups and slot 0 to the lookbehind, so the caller's array needs five
        // elements.
        offsets_of_groups[g] = b.size();
        b.push_back(RX_CBRA);
        // The distance from the opening opcode to its RX_KET: 1 opcode byte, 2 for the link, 2 for
        // the number and 2 for the letter make 7. The RX_KET carries the same distance back.
        put_link(b, 7);
        put_link(b, g);
        b.push_back(RX_CHAR);
        b.push_back((uint8_t)letters[g - 1]);
        b.push_back(RX_KET);
        put_link(b, 7);
    }
    b.push_back(RX_CALLOUT);
    put_link(b, 30);  // the next item's offset in the pattern
    put_link(b, 1);   // its length
    b.push_back(7);
    b.push_back(RX_CHAR);
    b.push_back('x');
    b.push_back(RX_CALLOUT_STR);
    put_link(b, 40);
    put_link(b, 9);
    // The opcode table gives no length for this item, so walkers step by the one stored here. It
    // must cover the whole item: opcode 1, four values of 2 bytes, quote 1, text 3 and NUL 1,
    // together 14.
    put_link(b, RE_CALLOUT_STR_OVERHEAD + 3);
    put_link(b, 34);  // the string's offset in the pattern
    b.push_back('\'');
    for (char c : std::string("str"))
        b.push_back((uint8_t)c);
    b.push_back(0);
    b.push_back(RX_TYPESTAR);
    // A property as the repeated type brings two more bytes, so this repeat is 4 bytes long
    // instead of the usual 2, and a walker has to look past the opcode to know it.
    b.push_back(RX_PROP);
    b.push_back(RXPT_SCX);
    b.push_back(7);
    b.push_back(RX_MARK);
    // The length counts the name only. The item is 3 bytes longer, for the opcode, this byte and
    // the closing NUL.
    b.push_back(3);
    for (char c : std::string("abc"))
        b.push_back((uint8_t)c);
    b.push_back(0);
    b.push_back(RX_XCLASS);
    // The length includes the opcode and the link: 3 bytes, 1 for the flags, 3 for the two-byte
    // character, 2 for z and 1 for the end make 10.
    put_link(b, 10);
    b.push_back(0);  // flags
    b.push_back(RXXCL_SINGLE);
    b.push_back(0xC4);
    b.push_back(0x80);  // U+0100
    b.push_back(RXXCL_SINGLE);
    b.push_back('z');
    b.push_back(RXXCL_END);
    b.push_back(RX_CHAR);
    // In UTF mode both bytes belong to the one RX_CHAR. A walker that ignored the mode would take
    // the second byte for the next opcode.
    b.push_back(0xC3);
    b.push_back(0xA9);  // é
    b.push_back(RX_ASSERTBACK);
    put_link(b, 8);
    offsets_of_groups[0] = b.size();  // the lookbehind's RX_REVERSE
    b.push_back(RX_REVERSE);
    put_link(b, 1);
    b.push_back(RX_CHAR);
    b.push_back('q');
    b.push_back(RX_KET);
    put_link(b, 8);
    b.push_back(RX_EXACT);
    put_link(b, 2);
    b.push_back('y');
    b.push_back(RX_TYPEUPTO);
    put_link(b, 2);
    b.push_back(RX_ANYNL);
    b.push_back(RX_DOLL);
    b.push_back(RX_KET);
    // The RX_KET has just been pushed, so size minus one is its own offset, which is also the
    // distance back to the RX_BRA at offset 0.
    put_link(b, (unsigned)b.size() - 1);
    b.push_back(RX_END);
    return b;
}

// Sorted by name, with equal names next to each other in group order. The name lookups depend on
// this, and build_block stores the entries as given without sorting them.
const std::vector<Name> sample_names = {{"m", 2}, {"n", 1}, {"n", 3}, {"na", 4}};

// Owns a sample pattern and its allocation counter. The block keeps a pointer to the counter, so a
// Sample must stay where it was built. Anything allocated through the pattern has to be freed
// first, which is why tests declare the Sample before a Matched: locals are destroyed in reverse
// order.
struct Sample {
    DruxTestMallocCounter counter;
    size_t groups[5];
    Bytes code;
    pcre2_code* re;
    Sample()
    {
        code = sample_code(groups);
        re = build_block(sample_names, code, &counter);
    }
    ~Sample()
    {
        pcre2_code_free(re);
        EXPECT_TRUE(counter.live.empty()) << "everything made from the pattern is freed";
    }
};

TEST(Pattern, OpcodeTables)
{
    EXPECT_STREQ("RX_END", re_opcode_names[RX_END]);
    EXPECT_STREQ("RX_UCP_WORD_BOUNDARY", re_opcode_names[RX_OPCODE_COUNT - 1]);
    // A literal index pins the numbering itself; an opcode inserted earlier in the list would
    // shift this name.
    EXPECT_STREQ("RX_TYPEPOSUPTO", re_opcode_names[97]);
    struct Length {
        unsigned op;
        unsigned length;
    };
    // Lengths cover the fixed part with a one-byte character: RX_CLASS is 1 byte plus a 32-byte
    // bitmap for 256 values. Zero marks items that store their own length, and the 3 of RX_MARK
    // leaves out the name.
    const Length lengths[] = {
        {RX_END, 1}, {RX_PROP, 3}, {RX_CHAR, 2}, {RX_UPTO, 4}, {RX_POSUPTOI, 4}, {RX_NOTEXACT, 4},
        {RX_TYPEPOSUPTO, 4}, {RX_CRRANGE, 5}, {RX_CRPOSQUERY, 1}, {RX_CLASS, 33}, {RX_XCLASS, 0},
        {RX_ECLASS, 0}, {RX_REFI, 4}, {RX_DNREFI, 6}, {RX_CALLOUT, 6}, {RX_CALLOUT_STR, 0},
        {RX_VREVERSE, 5}, {RX_CBRAPOS, 5}, {RX_SCBRA, 5}, {RX_SCOND, 3}, {RX_DNRREF, 5},
        {RX_MARK, 3}, {RX_COMMIT_ARG, 3}, {RX_CLOSE, 3}, {RX_DEFINE, 1},
    };
    for (const Length& l : lengths)
        EXPECT_EQ(l.length, re_opcode_lengths[l.op]) << re_opcode_names[l.op];
    // Each repeat family is ordered as the first one.
    for (unsigned base : {RX_STARI, RX_NOTSTAR, RX_NOTSTARI, RX_TYPESTAR})
        for (unsigned k = 0; k < RX_REPEAT_FAMILY_SIZE; k++)
            EXPECT_EQ(re_opcode_lengths[RX_STAR + k], re_opcode_lengths[base + k]) << re_opcode_names[base + k];
}

TEST(Pattern, ItemLengths)
{
    struct Item {
        Bytes bytes;
        bool utf;
        size_t length;
    };
    // The lengths here include what the table cannot know. The repeat of a four-byte character
    // takes 1 + 2 + 4 = 7 bytes, and the same RX_CHAR bytes count differently with and without
    // UTF. Opcode 172 is the last one; from 173 on the answer is 0.
    const Item items[] = {
        {{RX_CHAR, 'a'}, true, 2},
        {{RX_CHAR, 0xE2, 0x82, 0xAC}, true, 4},             // a 3-byte character
        {{RX_CHAR, 0xE2}, false, 2},                        // ... just a byte outside UTF mode
        {{RX_NOTPOSUPTOI, 0, 5, 0xF0, 0x9F, 0x98, 0x80}, true, 7},
        {{RX_TYPESTAR, RX_DIGIT}, true, 2},
        {{RX_TYPESTAR, RX_NOTPROP, RXPT_GC, 1}, false, 4},  // a property type repeat
        {{RX_TYPEEXACT, 0, 3, RX_PROP, RXPT_SC, 2}, true, 6},
        {{RX_MARK, 2, 'h', 'i', 0}, true, 5},
        {{RX_THEN_ARG, 0, 0}, true, 3},
        {{RX_XCLASS, 0, 9}, true, 9},
        {{RX_ECLASS, 0, 40}, true, 40},
        {{RX_CALLOUT_STR, 0, 0, 0, 0, 0, 14}, true, 14},
        {{RX_CBRA, 0, 5, 0, 1}, true, 5},
        {{172}, true, 1},
        {{173}, true, 0},                                   // not an opcode
        {{255}, false, 0},
    };
    // The invalid opcodes of the last two rows lie beyond the name table, so the index used in the
    // failure message is clamped to its last entry.
    for (const Item& item : items)
        EXPECT_EQ(item.length, re_item_length(item.bytes.data(), item.utf))
            << re_opcode_names[std::min<unsigned>(item.bytes[0], RX_OPCODE_COUNT - 1)];
}

TEST(Pattern, FindBracketWalksEveryKindOfItem)
{
    Sample s;
    const uint8_t* code = re_code_start(s.re);
    for (int g = 1; g <= 4; g++)
        EXPECT_EQ(code + s.groups[g], re_find_bracket(code, true, g)) << g;
    // Looking for an absent group forces the walk over the whole sample, including the items of
    // variable length, up to RX_END.
    EXPECT_EQ(nullptr, re_find_bracket(code, true, 5));
    // A negative number asks for the lookbehind item instead of a group. It is found behind the
    // callouts, the mark, the extended class and the two-byte character, so one wrong length on
    // the way would miss it.
    EXPECT_EQ(code + s.groups[0], re_find_bracket(code, true, -1));
    // A damaged code (an unknown opcode) ends the search.
    Bytes bad = {RX_BRA, 0, 0, 200, RX_CBRA, 0, 5, 0, 1, RX_END};
    // Group 1 does exist right after the unknown opcode, so a null answer shows that the walk
    // stopped there instead of guessing a length.
    EXPECT_EQ(nullptr, re_find_bracket(bad.data(), false, 1));
}

TEST(Pattern, Utf8EncodingAndStrings)
{
    struct Encoding {
        uint32_t c;
        Bytes utf8;
    };
    // The values sit on both sides of each change in length. The last two lie above the Unicode
    // range and take 5 and 6 bytes: the encoder does not check the range, so a buffer must have
    // room for 6.
    const Encoding encodings[] = {
        {0, {0}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    };
    for (const Encoding& e : encodings) {
        uint8_t buf[6];
        unsigned n = re_ord2utf(e.c, buf);
        EXPECT_EQ(e.utf8, Bytes(buf, buf + n)) << std::hex << e.c;
    }
    PCRE2_SPTR abc = (PCRE2_SPTR) "abc";
    PCRE2_SPTR abd = (PCRE2_SPTR) "abd";
    PCRE2_SPTR ab = (PCRE2_SPTR) "ab";
    EXPECT_EQ(0, re_strcmp(abc, abc));
    EXPECT_EQ(-1, re_strcmp(abc, abd));
    EXPECT_EQ(1, re_strcmp(abc, ab));  // a prefix sorts first
    EXPECT_EQ(-1, re_strcmp(ab, abc));
    // 0xE9 is 233 and sorts after e, which is 101. Compared as signed characters it would be
    // negative and the order would turn round.
    EXPECT_EQ(1, re_strcmp_c8((PCRE2_SPTR) "\xe9", "e"));  // units compare unsigned
    EXPECT_EQ(0, re_strncmp(abc, abd, 2));
    EXPECT_EQ(-1, re_strncmp(abc, abd, 3));
    EXPECT_EQ(0, re_strncmp_c8(abc, "abz", 2));
    EXPECT_EQ(3u, re_strlen(abc));
    EXPECT_EQ(0u, re_strlen((PCRE2_SPTR) ""));
    PCRE2_UCHAR out[8];
    // The buffer is filled with a letter first, so the string comparison passes only if the copy
    // wrote its own NUL. The returned 4 does not count that NUL.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(4u, re_strcpy_c8(out, "four"));
    EXPECT_STREQ("four", (const char*)out);
}

TEST(Pattern, PatternInformation)
{
    Sample s;
    const pcre2_code* re = s.re;
    struct Item {
        uint32_t what;
        uint32_t value;
    };
    const Item numeric[] = {
        {PCRE2_INFO_ALLOPTIONS, PCRE2_UTF | PCRE2_DUPNAMES},
        {PCRE2_INFO_ARGOPTIONS, PCRE2_UTF | PCRE2_DUPNAMES},
        {PCRE2_INFO_BACKREFMAX, 3},
        {PCRE2_INFO_BSR, PCRE2_BSR_ANYCRLF},
        {PCRE2_INFO_CAPTURECOUNT, 4},
        {PCRE2_INFO_FIRSTCODEUNIT, 'x'},
        {PCRE2_INFO_FIRSTCODETYPE, 1},
        {PCRE2_INFO_HASCRORLF, 1},
        {PCRE2_INFO_JCHANGED, 1},
        {PCRE2_INFO_LASTCODEUNIT, 'c'},
        {PCRE2_INFO_LASTCODETYPE, 1},
        {PCRE2_INFO_MATCHEMPTY, 0},
        {PCRE2_INFO_MATCHLIMIT, 10},
        {PCRE2_INFO_MAXLOOKBEHIND, 1},
        {PCRE2_INFO_MINLENGTH, 5},
        {PCRE2_INFO_NAMECOUNT, 4},
        {PCRE2_INFO_NAMEENTRYSIZE, 5},
        {PCRE2_INFO_NEWLINE, PCRE2_NEWLINE_CRLF},
        {PCRE2_INFO_HASBACKSLASHC, 1},
        {PCRE2_INFO_EXTRAOPTIONS, PCRE2_EXTRA_ALT_BSUX},
    };
    for (const Item& item : numeric) {
        // The filler exposes a call that reports success without storing a value. With a null
        // pointer the function returns the size of the answer instead, 4 bytes for these items.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(4, pcre2_pattern_info(re, item.what, nullptr)) << item.what;
        EXPECT_EQ(0, pcre2_pattern_info(re, item.what, &value)) << item.what;
        EXPECT_EQ(item.value, value) << item.what;
    }
    uint32_t value;
    EXPECT_EQ(PCRE2_ERROR_UNSET, pcre2_pattern_info(re, PCRE2_INFO_HEAPLIMIT, &value));
    EXPECT_EQ(PCRE2_ERROR_UNSET, pcre2_pattern_info(re, PCRE2_INFO_DEPTHLIMIT, &value));
    size_t size = 0;
    EXPECT_EQ(8, pcre2_pattern_info(re, PCRE2_INFO_SIZE, nullptr));
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_SIZE, &size));
    EXPECT_EQ(re->blocksize, size);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_FRAMESIZE, &size));
    // The frame grows by 16 bytes, two offsets, for each capture group: 144 + 16 * 4 = 208 for the
    // sample.
    EXPECT_EQ(144u + 16 * 4, size);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_JITSIZE, &size));
    EXPECT_EQ(0u, size);
    PCRE2_SPTR table = nullptr;
    EXPECT_EQ(8, pcre2_pattern_info(re, PCRE2_INFO_NAMETABLE, nullptr));
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_NAMETABLE, &table));
    EXPECT_EQ((const uint8_t*)re + 152, table);
    EXPECT_EQ(2u, re_get_imm2(table));
    EXPECT_STREQ("m", (const char*)table + 2);
    // Starts as a non-null pointer so that the null answer must really have been stored.
    const uint8_t* bitmap = (const uint8_t*)1;
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_FIRSTBITMAP, &bitmap));
    EXPECT_EQ(nullptr, bitmap) << "no start bitmap without RXF_FIRSTMAPSET";

    // Other headers: a start bitmap and line starts, no first unit.
    s.re->flags = RXF_MODE8 | RXF_FIRSTMAPSET | RXF_STARTLINE | RXF_MATCH_EMPTY;
    s.re->limit_heap = 5;
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_FIRSTBITMAP, &bitmap));
    EXPECT_EQ(re->start_bitmap, bitmap);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, &value));
    // The kind of start is 1 for a known first code unit and 2 for a match that can only begin at
    // the start of a line.
    EXPECT_EQ(2u, value);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODEUNIT, &value));
    // The header still holds the x from build_block, but with RXF_FIRSTSET cleared it no longer
    // counts and 0 is reported. The last code unit type below drops to 0 in the same way.
    EXPECT_EQ(0u, value);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_LASTCODETYPE, &value));
    EXPECT_EQ(0u, value);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_MATCHEMPTY, &value));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(0, pcre2_pattern_info(re, PCRE2_INFO_HEAPLIMIT, &value));
    EXPECT_EQ(5u, value);

    // Errors.
    EXPECT_EQ(PCRE2_ERROR_BADOPTION, pcre2_pattern_info(re, 27, &value));
    // An unknown item is refused even when only its size is asked for.
    EXPECT_EQ(PCRE2_ERROR_BADOPTION, pcre2_pattern_info(re, 27, nullptr));
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_pattern_info(nullptr, PCRE2_INFO_SIZE, &size));
    s.re->flags &= ~RXF_MODE8;
    EXPECT_EQ(PCRE2_ERROR_BADMODE, pcre2_pattern_info(re, PCRE2_INFO_SIZE, &size));
    s.re->flags |= RXF_MODE8;
    s.re->magic_number = 0x45524350;
    EXPECT_EQ(PCRE2_ERROR_BADMAGIC, pcre2_pattern_info(re, PCRE2_INFO_SIZE, &size));
    // Put back so that the block is whole again when the Sample frees it at the end of the test.
    s.re->magic_number = RE_MAGIC_NUMBER;
}

// Collects what an enumeration reports. The default stop_at of -1 never equals the number of
// blocks, so the walk runs to its end; a positive value makes collect stop it at that block.
struct Seen {
    std::vector<pcre2_callout_enumerate_block> blocks;
    std::vector<std::string> strings;
    int stop_at = -1;
};

int collect(pcre2_callout_enumerate_block* block, void* data)
{
    Seen* seen = (Seen*)data;
    seen->blocks.push_back(*block);
    // The text is copied by its given length. A dash stands for a null pointer, which keeps a
    // numbered callout distinct from one with an empty string.
    seen->strings.emplace_back(block->callout_string != nullptr
                                   ? std::string((const char*)block->callout_string, block->callout_string_length)
                                   : std::string("-"));
    return (int)seen->blocks.size() == seen->stop_at ? 42 : 0;
}

TEST(Pattern, CalloutEnumeration)
{
    Sample s;
    Seen seen;
    EXPECT_EQ(0, pcre2_callout_enumerate(s.re, collect, &seen));
    // The figures below are those written by sample_code: 30, 1 and 7 for the numbered callout,
    // 40, 9 and 34 for the one with a string, whose number is reported as 0.
    ASSERT_EQ(2u, seen.blocks.size());
    EXPECT_EQ(7u, seen.blocks[0].callout_number);
    EXPECT_EQ(30u, seen.blocks[0].pattern_position);
    EXPECT_EQ(1u, seen.blocks[0].next_item_length);
    EXPECT_EQ("-", seen.strings[0]);
    EXPECT_EQ(0u, seen.blocks[1].callout_number);
    EXPECT_EQ(40u, seen.blocks[1].pattern_position);
    EXPECT_EQ(9u, seen.blocks[1].next_item_length);
    EXPECT_EQ(34u, seen.blocks[1].callout_string_offset);
    EXPECT_EQ("str", seen.strings[1]);
    // A non-zero answer stops the walk and is returned.
    Seen first_only;
    first_only.stop_at = 1;
    EXPECT_EQ(42, pcre2_callout_enumerate(s.re, collect, &first_only));
    EXPECT_EQ(1u, first_only.blocks.size());
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_callout_enumerate(nullptr, collect, &seen));
    // A damaged code is reported, not walked past its end.
    uint8_t* code = (uint8_t*)re_code_start(s.re);
    // This overwrites the opcode of group 2, which comes before both callouts, so the walk meets
    // the damage first. The opcode is restored below.
    code[s.groups[2]] = 250;
    EXPECT_EQ(PCRE2_ERROR_INTERNAL, pcre2_callout_enumerate(s.re, collect, &seen));
    code[s.groups[2]] = RX_CBRA;
}

TEST(Pattern, CopiesShareOrOwnTheirTables)
{
    Sample s;
    pcre2_code* copy = pcre2_code_copy(s.re);
    ASSERT_NE(nullptr, copy);
    // The copy equals its source byte for byte, memory functions and tables pointer included, so
    // it is counted by the Sample's counter and must be freed as well.
    EXPECT_EQ(0, memcmp(copy, s.re, s.re->blocksize));
    EXPECT_EQ(RE_MAGIC_NUMBER, copy->magic_number);
    EXPECT_EQ(re_default_tables, copy->tables);
    pcre2_code_free(copy);
    EXPECT_EQ(nullptr, pcre2_code_copy(nullptr));
    EXPECT_EQ(nullptr, pcre2_code_copy_with_tables(nullptr));
    pcre2_code_free(nullptr);

    // One block with its own tables, another copied from it: the tables
    // live until the second is freed.
    pcre2_code* first = pcre2_code_copy_with_tables(s.re);
    ASSERT_NE(nullptr, first);
    EXPECT_NE(re_default_tables, first->tables);
    EXPECT_EQ(0, memcmp(first->tables, re_default_tables, RE_TABLES_LENGTH));
    // This flag marks tables that belong to pattern blocks and must be released by the last of
    // them. The default tables are shared without it and are never freed.
    EXPECT_NE(0u, first->flags & RXF_DEREF_TABLES);
    pcre2_code* second = pcre2_code_copy(first);
    ASSERT_NE(nullptr, second);
    const uint8_t* tables = first->tables;
    EXPECT_EQ(tables, second->tables);
    pcre2_code_free(first);
    // The pointer serves only as a key into the counter's live allocations, so asking is valid
    // even after the tables are gone, as below.
    EXPECT_EQ(1u, s.counter.live.count((void*)tables)) << "still used by the second block";
    // Reads through the surviving block after the first was freed: the lower-case table must still
    // map A to a.
    EXPECT_EQ('a', second->tables[RE_LCC_OFFSET + 'A']);
    pcre2_code_free(second);
    EXPECT_EQ(0u, s.counter.live.count((void*)tables));

    // When the tables cannot be allocated, the copy is given up whole.
    s.counter.fail_after = 1;
    // The first allocation, for the block, succeeds and the second, for the tables, fails. The
    // block must then be released again, or the Sample's final leak check would report it.
    EXPECT_EQ(nullptr, pcre2_code_copy_with_tables(s.re));
    s.counter.fail_after = 0;
    EXPECT_EQ(nullptr, pcre2_code_copy(s.re));
    s.counter.fail_after = -1;
}

// A match data holding a match of the sample pattern set by hand.
struct Matched {
    // The match data points into the subject member, so a Matched must not be copied or moved, and
    // the destructor releases md while the subject still exists.
    pcre2_match_data* md;
    std::string subject;
    Matched(const pcre2_code* re, std::string text, int rc, std::vector<PCRE2_SIZE> offsets,
            pcre2_general_context* gc = nullptr, uint32_t pairs = 0)
        : subject(std::move(text))
    {
        // With no pair count given, the vector is sized from the pattern, which also passes on its
        // memory functions. An explicit count makes a vector smaller than the pattern needs.
        md = pairs != 0 ? pcre2_match_data_create(pairs, gc) : pcre2_match_data_create_from_pattern(re, gc);
        md->code = re;
        md->subject = (PCRE2_SPTR)subject.data();
        md->subject_length = subject.size();
        md->rc = rc;
        // Offsets left out of the list become PCRE2_UNSET, so a short list leaves the remaining
        // groups unset rather than at stale values.
        for (size_t i = 0; i < 2 * (size_t)md->oveccount; i++)
            md->ovector[i] = i < offsets.size() ? offsets[i] : PCRE2_UNSET;
    }
    ~Matched() { pcre2_match_data_free(md); }
};

const PCRE2_SIZE U = PCRE2_UNSET;

TEST(Pattern, SubstringsByNumber)
{
    Sample s;
    // "xxabcd" matched at 2..6; group 1 (n) unset, groups 2-4 set, group 4 empty.
    Matched m(s.re, "xxabcd", 5, {2, 6, U, U, 3, 4, 4, 5, 6, 6});
    EXPECT_EQ(5u, pcre2_get_ovector_count(m.md)) << "from the pattern: its groups and group 0";
    EXPECT_EQ(&s.counter, m.md->memctl.memory_data) << "the pattern's memory functions";
    PCRE2_SIZE length = 99;
    // The length is end minus start, 6 - 2 = 4. Group 4 below, at 6 to 6, is set but empty and
    // succeeds with 0, whereas the unset group 1 is an error.
    EXPECT_EQ(0, pcre2_substring_length_bynumber(m.md, 0, &length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(0, pcre2_substring_length_bynumber(m.md, 4, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(PCRE2_ERROR_UNSET, pcre2_substring_length_bynumber(m.md, 1, &length));
    EXPECT_EQ(PCRE2_ERROR_NOSUBSTRING, pcre2_substring_length_bynumber(m.md, 5, &length));

    PCRE2_UCHAR buf[8];
    // The size works both ways: on entry the room in the buffer, NUL included, and on success the
    // length without it. That is why one byte is enough for the empty group 4 further down.
    PCRE2_SIZE size = sizeof(buf);
    EXPECT_EQ(0, pcre2_substring_copy_bynumber(m.md, 0, buf, &size));
    EXPECT_STREQ("abcd", (const char*)buf);
    EXPECT_EQ(4u, size);
    size = 4;  // no room for the NUL
    EXPECT_EQ(PCRE2_ERROR_NOMEMORY, pcre2_substring_copy_bynumber(m.md, 0, buf, &size));
    size = 1;
    EXPECT_EQ(0, pcre2_substring_copy_bynumber(m.md, 4, buf, &size));
    EXPECT_STREQ("", (const char*)buf);

    PCRE2_UCHAR* got = nullptr;
    EXPECT_EQ(0, pcre2_substring_get_bynumber(m.md, 3, &got, &size));
    EXPECT_STREQ("c", (const char*)got);
    EXPECT_EQ(1u, size);
    pcre2_substring_free(got);
    pcre2_substring_free(nullptr);

    // The list of every captured substring, unset ones empty.
    PCRE2_UCHAR** list = nullptr;
    PCRE2_SIZE* lengths = nullptr;
    EXPECT_EQ(0, pcre2_substring_list_get(m.md, &list, &lengths));
    // Group 2 at 3 to 4 gives b and group 3 at 4 to 5 gives c. The list shows the unset group 1
    // and the empty group 4 alike, so telling them apart needs the length function.
    const char* expected[] = {"abcd", "", "b", "c", ""};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(expected[i], (const char*)list[i]) << i;
        EXPECT_EQ(strlen(expected[i]), lengths[i]) << i;
    }
    // A null pointer ends the list, so a caller can walk it without the count.
    EXPECT_EQ(nullptr, list[5]);
    pcre2_substring_list_free(list);
    EXPECT_EQ(0, pcre2_substring_list_get(m.md, &list, nullptr));
    EXPECT_STREQ("b", (const char*)list[2]);
    pcre2_substring_list_free(list);
    pcre2_substring_list_free(nullptr);

    // Offsets beyond the subject are refused, not copied.
    m.md->ovector[5] = 60;
    EXPECT_EQ(PCRE2_ERROR_INVALIDOFFSET, pcre2_substring_length_bynumber(m.md, 2, &length));
    size = sizeof(buf);
    EXPECT_EQ(PCRE2_ERROR_INVALIDOFFSET, pcre2_substring_copy_bynumber(m.md, 2, buf, &size));
    EXPECT_EQ(PCRE2_ERROR_INVALIDOFFSET, pcre2_substring_get_bynumber(m.md, 2, &got, &size));
}

TEST(Pattern, SubstringsAfterOtherResults)
{
    Sample s;
    PCRE2_SIZE length;
    PCRE2_UCHAR** list;
    {
        // No match: every function answers the match's result.
        Matched m(s.re, "zzz", PCRE2_ERROR_NOMATCH, {});
        EXPECT_EQ(PCRE2_ERROR_NOMATCH, pcre2_substring_length_bynumber(m.md, 0, &length));
        EXPECT_EQ(PCRE2_ERROR_NOMATCH, pcre2_substring_list_get(m.md, &list, nullptr));
        EXPECT_EQ(PCRE2_ERROR_NOMATCH, pcre2_substring_length_byname(m.md, (PCRE2_SPTR) "m", &length));
    }
    {
        // A partial match sets pair 0 only.
        Matched m(s.re, "xxab", PCRE2_ERROR_PARTIAL, {2, 4});
        EXPECT_EQ(0, pcre2_substring_length_bynumber(m.md, 0, &length));
        EXPECT_EQ(2u, length);
        EXPECT_EQ(PCRE2_ERROR_PARTIAL, pcre2_substring_length_bynumber(m.md, 1, &length));
    }
    {
        // An offset vector of two pairs, too small for the match (result 0).
        Matched m(s.re, "abcd", 0, {0, 4, 0, 1}, nullptr, 2);
        // Three cases for a vector of two pairs: group 1 fits, group 2 exists in the pattern but
        // was not stored, and group 9 is not in the pattern at all.
        EXPECT_EQ(0, pcre2_substring_length_bynumber(m.md, 1, &length));
        EXPECT_EQ(PCRE2_ERROR_UNAVAILABLE, pcre2_substring_length_bynumber(m.md, 2, &length));
        EXPECT_EQ(PCRE2_ERROR_NOSUBSTRING, pcre2_substring_length_bynumber(m.md, 9, &length));
        EXPECT_EQ(0, pcre2_substring_list_get(m.md, &list, nullptr));
        EXPECT_STREQ("a", (const char*)list[1]);
        EXPECT_EQ(nullptr, list[2]) << "the list covers the offset vector";
        pcre2_substring_list_free(list);
        // By name: group 2 (m) lies beyond the offset vector.
        EXPECT_EQ(PCRE2_ERROR_UNAVAILABLE, pcre2_substring_length_byname(m.md, (PCRE2_SPTR) "m", &length));
    }
}

TEST(Pattern, SubstringsByNameAndTheNameTable)
{
    Sample s;
    const pcre2_code* re = s.re;
    // Scans: a unique name, a shared one, a prefix of another, absent ones.
    EXPECT_EQ(2, pcre2_substring_number_from_name(re, (PCRE2_SPTR) "m"));
    EXPECT_EQ(4, pcre2_substring_number_from_name(re, (PCRE2_SPTR) "na"));
    EXPECT_EQ(PCRE2_ERROR_NOUNIQUESUBSTRING, pcre2_substring_number_from_name(re, (PCRE2_SPTR) "n"));
    // The name tables are compared by whole names: na matches although the entries for n come
    // before it, while nab, which merely begins like na, is not found.
    EXPECT_EQ(PCRE2_ERROR_NOSUBSTRING, pcre2_substring_number_from_name(re, (PCRE2_SPTR) "nab"));
    EXPECT_EQ(PCRE2_ERROR_NOSUBSTRING, pcre2_substring_number_from_name(re, (PCRE2_SPTR) ""));
    EXPECT_EQ(PCRE2_ERROR_NOSUBSTRING, pcre2_substring_number_from_name(re, (PCRE2_SPTR) "a"));
    PCRE2_SPTR first, last;
    // On success the scan returns the entry size, 5, so a caller can step from first to last. The
    // two entries for n are neighbours, hence the difference of 5 below.
    EXPECT_EQ(5, pcre2_substring_nametable_scan(re, (PCRE2_SPTR) "n", &first, &last));
    EXPECT_EQ(1u, re_get_imm2(first));
    EXPECT_EQ(3u, re_get_imm2(last));
    EXPECT_EQ(5, last - first);
    EXPECT_EQ(5, pcre2_substring_nametable_scan(re, (PCRE2_SPTR) "m", &first, &last));
    EXPECT_EQ(first, last);

    // The by-name forms take the first set group bearing the name.
    Matched m(s.re, "xxabcd", 5, {2, 6, U, U, 3, 4, 4, 5, 5, 6});
    PCRE2_SIZE length;
    PCRE2_UCHAR buf[8];
    PCRE2_SIZE size = sizeof(buf);
    EXPECT_EQ(0, pcre2_substring_copy_byname(m.md, (PCRE2_SPTR) "n", buf, &size));
    EXPECT_STREQ("c", (const char*)buf) << "group 1 is unset, group 3 set";
    // Elements 2 and 3 are the pair of group 1. Once it is set to 2 to 3 it wins over group 3,
    // because its entry comes first in the table, and the answer changes from c to a.
    m.md->ovector[2] = 2;
    m.md->ovector[3] = 3;
    size = sizeof(buf);
    EXPECT_EQ(0, pcre2_substring_copy_byname(m.md, (PCRE2_SPTR) "n", buf, &size));
    EXPECT_STREQ("a", (const char*)buf);
    PCRE2_UCHAR* got;
    EXPECT_EQ(0, pcre2_substring_get_byname(m.md, (PCRE2_SPTR) "na", &got, &size));
    EXPECT_STREQ("d", (const char*)got);
    pcre2_substring_free(got);
    EXPECT_EQ(0, pcre2_substring_length_byname(m.md, (PCRE2_SPTR) "m", &length));
    EXPECT_EQ(1u, length);
    // Only the start offsets of groups 1 and 3 are cleared, which is enough for both to count as
    // unset. The name still exists, so the answer is PCRE2_ERROR_UNSET and not the one for an
    // unknown name.
    m.md->ovector[2] = m.md->ovector[6] = U;
    EXPECT_EQ(PCRE2_ERROR_UNSET, pcre2_substring_length_byname(m.md, (PCRE2_SPTR) "n", &length));
    EXPECT_EQ(PCRE2_ERROR_NOSUBSTRING, pcre2_substring_length_byname(m.md, (PCRE2_SPTR) "q", &length));
}

}  // namespace
