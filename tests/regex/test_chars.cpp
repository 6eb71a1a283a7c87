// The character routines of the matcher over small tables of strings:
// newline recognition at and before a position for both Unicode newline
// types, extended grapheme clusters, and script runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex/re_chars.h"

namespace {

const uint8_t* bytes(const std::string& s)
{
    return (const uint8_t*)s.data();
}

struct NewlineCase {
    std::string text;
    size_t at;          // the position tested
    unsigned type;
    bool utf;
    bool is_newline;
    uint32_t length;
};

// Newlines starting at a position.
const NewlineCase newlines_at[] = {
    {"\n", 0, RE_NLTYPE_ANYCRLF, false, true, 1},
    {"\r\n", 0, RE_NLTYPE_ANYCRLF, false, true, 2},
    {"\r\n", 0, RE_NLTYPE_ANY, true, true, 2},
    {"\rx", 0, RE_NLTYPE_ANY, false, true, 1},
    {"a\r", 1, RE_NLTYPE_ANYCRLF, false, true, 1},   // CR at the end
    {"\n\r", 0, RE_NLTYPE_ANY, false, true, 1},      // LF CR is two newlines
    {"\v", 0, RE_NLTYPE_ANY, false, true, 1},
    {"\f", 0, RE_NLTYPE_ANY, false, true, 1},
    {"\v", 0, RE_NLTYPE_ANYCRLF, false, false, 0},
    {"\xc2\x85", 0, RE_NLTYPE_ANY, true, true, 2},   // NEL in UTF-8
    {"\x85", 0, RE_NLTYPE_ANY, false, true, 1},      // NEL as one code unit
    {"\x85", 0, RE_NLTYPE_ANYCRLF, false, false, 0},
    {"\xe2\x80\xa8", 0, RE_NLTYPE_ANY, true, true, 3},  // LS
    {"\xe2\x80\xa9", 0, RE_NLTYPE_ANY, true, true, 3},  // PS
    {"\xe2\x80\xa9", 0, RE_NLTYPE_ANYCRLF, true, false, 0},
    {"\xe2\x80\xa9", 0, RE_NLTYPE_ANY, false, false, 0},  // outside UTF mode: just bytes
    {"x", 0, RE_NLTYPE_ANY, true, false, 0},
};

// Newlines ending just before a position.
const NewlineCase newlines_before[] = {
    {"a\r\n", 3, RE_NLTYPE_ANY, false, true, 2},
    {"a\r\n", 3, RE_NLTYPE_ANYCRLF, true, true, 2},
    {"\r\n", 2, RE_NLTYPE_ANYCRLF, false, true, 2},
    {"\n", 1, RE_NLTYPE_ANY, false, true, 1},
    {"\r\n", 1, RE_NLTYPE_ANY, false, true, 1},      // the CR alone before the LF
    {"a\n", 2, RE_NLTYPE_ANYCRLF, false, true, 1},
    {"\x0c", 1, RE_NLTYPE_ANY, false, true, 1},
    {"\x0c", 1, RE_NLTYPE_ANYCRLF, false, false, 0},
    {"ab\xc2\x85", 4, RE_NLTYPE_ANY, true, true, 2},
    {"a\xe2\x80\xa8", 4, RE_NLTYPE_ANY, true, true, 3},
    {"\xc3\xa9", 2, RE_NLTYPE_ANY, true, false, 0},
};

TEST(Chars, NewlinesOfEachType)
{
    for (const NewlineCase& k : newlines_at) {
        const uint8_t* s = bytes(k.text);
        uint32_t length = 0;
        EXPECT_EQ(k.is_newline, re_newline_at(s + k.at, k.type, s + k.text.size(), &length, k.utf))
            << "at " << k.at << " of a " << k.text.size() << "-byte text, type " << k.type;
        if (k.is_newline) {
            EXPECT_EQ(k.length, length) << "at " << k.at << " type " << k.type;
        }
    }
    for (const NewlineCase& k : newlines_before) {
        const uint8_t* s = bytes(k.text);
        uint32_t length = 0;
        EXPECT_EQ(k.is_newline, re_newline_before(s + k.at, k.type, s, &length, k.utf))
            << "before " << k.at << ", type " << k.type;
        if (k.is_newline) {
            EXPECT_EQ(k.length, length) << "before " << k.at << " type " << k.type;
        }
    }
    // An LF whose CR lies before the subject start is a newline of its own.
    std::string text = "\r\n";
    uint32_t length = 0;
    EXPECT_TRUE(re_newline_before(bytes(text) + 2, RE_NLTYPE_ANY, bytes(text) + 1, &length, false));
    EXPECT_EQ(1u, length);
}

// The clusters of text, from position `from`, the subject starting at its
// beginning; in UTF mode unless told otherwise.
std::vector<std::string> clusters(const std::string& text, size_t from = 0, bool utf = true)
{
    std::vector<std::string> out;
    const uint8_t* start = bytes(text);
    const uint8_t* end = start + text.size();
    const uint8_t* p = start + from;
    while (p < end) {
        uint32_t c;
        unsigned length = utf ? re_utf8_get(p, &c) : (c = *p, 1);
        const uint8_t* q = re_grapheme_cluster_end(c, p + length, start, end, utf, nullptr);
        out.emplace_back((const char*)p, (size_t)(q - p));
        p = q;
    }
    return out;
}

#define RI_F "\xf0\x9f\x87\xab"  // regional indicators F, R, D, E
#define RI_R "\xf0\x9f\x87\xb7"
#define RI_D "\xf0\x9f\x87\xa9"
#define RI_E "\xf0\x9f\x87\xaa"
#define ZWJ "\xe2\x80\x8d"
#define MAN "\xf0\x9f\x91\xa8"
#define WOMAN "\xf0\x9f\x91\xa9"
#define GIRL "\xf0\x9f\x91\xa7"
#define SKIN_TONE "\xf0\x9f\x8f\xbd"  // an emoji modifier: Extend

struct ClusterCase {
    std::string text;
    std::vector<std::string> expected;
};

const ClusterCase cluster_cases[] = {
    {"e\xcc\x81", {"e\xcc\x81"}},                                   // e + combining acute
    {"e\xcc\x81x", {"e\xcc\x81", "x"}},
    {RI_F RI_R RI_D RI_E, {RI_F RI_R, RI_D RI_E}},                  // two flags
    {RI_F RI_R RI_D, {RI_F RI_R, RI_D}},
    {MAN ZWJ WOMAN ZWJ GIRL, {MAN ZWJ WOMAN ZWJ GIRL}},              // a ZWJ sequence
    {MAN SKIN_TONE ZWJ GIRL, {MAN SKIN_TONE ZWJ GIRL}},              // pictograph Extend ZWJ pictograph
    {"a" ZWJ GIRL, {"a" ZWJ, GIRL}},                                // ZWJ not after a pictograph
    {"\r\n", {"\r\n"}},
    {"\n\r", {"\n", "\r"}},
    {"\r\n\r", {"\r\n", "\r"}},
    {"a\xcc\x81\r", {"a\xcc\x81", "\r"}},
    {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"}},  // L V T
    {"\xea\xb0\x80\xe1\x86\xa8", {"\xea\xb0\x80\xe1\x86\xa8"}},    // LV T
    {"\xea\xb0\x81\xe1\x85\xa1", {"\xea\xb0\x81", "\xe1\x85\xa1"}},  // LVT, then V
    {"\xd8\x80" "1", {"\xd8\x80" "1"}},                              // a prepended number sign
    {"\xe0\xa4\x95\xe0\xa4\xbf", {"\xe0\xa4\x95\xe0\xa4\xbf"}},    // a spacing mark
    {std::string("a\0b", 3), {"a", std::string("\0", 1), "b"}},     // controls stand alone
    {"ab", {"a", "b"}},
};

TEST(Chars, GraphemeClusters)
{
    for (const ClusterCase& k : cluster_cases)
        EXPECT_EQ(k.expected, clusters(k.text)) << "text of " << k.text.size() << " bytes";
}

TEST(Chars, GraphemeClusterPairsRegionalIndicatorsFromTheSubjectStart)
{
    // Started at the second of three indicators, the walk sees one
    // indicator before it: the second and third do not pair.
    std::string text = RI_F RI_R RI_D;
    EXPECT_EQ((std::vector<std::string>{RI_R, RI_D}), clusters(text, 4));
    // Counting characters added to a cluster.
    std::string family = MAN ZWJ WOMAN ZWJ GIRL "x";
    uint32_t c;
    const uint8_t* s = bytes(family);
    unsigned length = re_utf8_get(s, &c);
    int count = 10;
    const uint8_t* end = re_grapheme_cluster_end(c, s + length, s, s + family.size(), true, &count);
    EXPECT_EQ(s + family.size() - 1, end);
    EXPECT_EQ(14, count);
}

TEST(Chars, GraphemeClustersOfCodeUnits)
{
    // Outside UTF mode each byte is a character: 0xCC is a letter, 0x81 a control.
    EXPECT_EQ((std::vector<std::string>{"a", "\xcc", "\x81"}), clusters("a\xcc\x81", 0, false));
    EXPECT_EQ((std::vector<std::string>{"\r\n", "z"}), clusters("\r\nz", 0, false));
}

struct ScriptRunCase {
    std::string text;
    bool utf;
    bool run;
};

const ScriptRunCase script_runs[] = {
    {"", true, true},
    {"\xcd\xb8", true, true},                                       // one unassigned character
    {"a\xcd\xb8", true, false},                                     // ... among others
    {"abc123", true, true},                                         // Latin with ASCII digits
    {"ab-c, d!", true, true},                                       // Common punctuation goes with anything
    {"e\xcc\x81", true, true},                                      // an Inherited mark
    {"ab\xd0\xb0\xd0\xb1", true, false},                            // Latin with Cyrillic
    {"\xe6\xbc\xa2\xe3\x81\xb2\xe3\x82\xab", true, true},           // Han, Hiragana, Katakana
    {"\xed\x95\x9c\xe6\xbc\xa2", true, true},                       // Hangul with Han
    {"\xe3\x84\x85\xe6\xbc\xa2", true, true},                       // Bopomofo with Han
    {"\xe3\x81\xb2\xed\x95\x9c", true, false},                      // Hiragana with Hangul
    {"\xe6\xbc\xa2\xed\x95\x9c\xe3\x81\xb2", true, false},          // Han, Hangul, then Hiragana
    {"\xe6\xbc\xa2\xe3\x81\xb2\xed\x95\x9c", true, false},          // Han, Hiragana, then Hangul
    {"\xe6\xbc\xa2\xe3\x80\x81\xe3\x84\x85", true, true},           // Han, ideographic comma, Bopomofo
    {"\xe6\xbc\xa2" "a", true, false},                              // Han with Latin
    {"\xe3\x81\xb2\xe3\x83\xbc", true, true},                       // Hiragana, prolonged sound mark
    {"a\xe3\x83\xbc", true, false},                                 // ... whose extensions exclude Latin
    {"12\xd9\xa4\xd9\xa5", true, false},                            // ASCII with Arabic-Indic digits
    {"\xd8\xb3\xd9\xa4\xd9\xa5", true, true},                       // Arabic letter with Arabic-Indic digits
    {"1\xef\xbc\x92", true, false},                                 // ASCII with fullwidth digits
    {"\xef\xbc\x91\xef\xbc\x92", true, true},                       // fullwidth digits alone
    {"a\xe9z", false, true},                                        // code units: Latin-1 letters
    {"a\xd0\xb0", false, true},                                     // ... 0xD0 is a Latin letter, 0xB0 Common
};

TEST(Chars, ScriptRuns)
{
    for (const ScriptRunCase& k : script_runs) {
        const uint8_t* s = bytes(k.text);
        EXPECT_EQ(k.run, re_check_script_run(s, s + k.text.size(), k.utf)) << "text of " << k.text.size() << " bytes";
    }
}

}  // namespace
