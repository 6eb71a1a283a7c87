// File names in the encodings: what names are accepted and their bytes,
// the conversion into a caller's buffer or a new block, names read back,
// and the composition of decomposed sequences (keys of one to three marks,
// runs that only start a key, marks without a base, characters beyond
// U+FFFF between them).
#include <gtest/gtest.h>

#include <string>

#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_filename.h"
#include "drux/term/qrts_name_compose.h"
#include "drux/term/qrts_utf8.h"
#include "tests/support/term_text.h"

namespace {

class FileNames : public TermTextTest {
protected:
    // The bytes of a name in an encoding, or "<refused>".
    std::string bytes(const char* name, int encoding)
    {
        Term t = T(name);
        Sint need = qrts_native_filename_need(t, encoding);
        if (need < 0)
            return "<refused>";
        std::string s((size_t)need, '\0');
        qrts_native_filename_put(t, encoding, (byte*)s.data());
        return s;
    }

    // The UTF-8 of code points.
    static std::string utf8(std::initializer_list<Uint32> cps)
    {
        std::string s;
        for (Uint32 c : cps) {
            byte b[4];
            s.append((const char*)b, qrts_utf8_encode(c, b));
        }
        return s;
    }

    Term composed(const std::string& s)
    {
        return qrts_convert_native_to_filename(p, s.size(), (const byte*)s.data(), QRTS_NAME_ENC_UTF8_COMPOSING);
    }
};

TEST_F(FileNames, NamesAsBytes)
{
    struct Case {
        const char* name;
        const char* latin1;
        const char* utf8;
    };
    const Case cases[] = {
        {"[]", "", ""},
        {"\"abc\"", "abc", "abc"},
        {"[[102, 111], 111]", "foo", "foo"},
        {"[233]", "\xE9", "\xC3\xA9"},
        {"[256]", "<refused>", "\xC4\x80"},
        {"[1114111]", "<refused>", "\xF4\x8F\xBF\xBF"},
        {"[1114112]", "<refused>", "<refused>"},
        {"[55296]", "<refused>", "<refused>"},
        {"[0]", "<refused>", "<refused>"},
        {"[-1]", "<refused>", "<refused>"},
        {"[97 | 98]", "<refused>", "<refused>"},
        {"[<<97>>]", "<refused>", "<refused>"},
        {"[foo]", "<refused>", "<refused>"},
        {"<<97>>", "<refused>", "<refused>"},
        {"foo", "foo", "foo"},
        {"'h\\xC3\\xA9'", "h\xE9", "h\xC3\xA9"},
        {"'\\xC4\\x80'", "<refused>", "\xC4\x80"},
        {"'a\\x00b'", "<refused>", "<refused>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes(c.name, QRTS_NAME_ENC_LATIN1), c.latin1) << c.name;
        EXPECT_EQ(bytes(c.name, QRTS_NAME_ENC_UTF8), c.utf8) << c.name;
        EXPECT_EQ(bytes(c.name, QRTS_NAME_ENC_UTF8_COMPOSING), c.utf8) << c.name;
    }
}

// The caller's buffer when the name, its terminator and the extra bytes fit,
// else a new block; binaries as they are; [] and atoms only when allowed.
TEST_F(FileNames, ConvertToEncoding)
{
    char buffer[8];
    Uint used = 0;
    char* s = qrts_convert_filename_to_encoding(T("\"abcd\""), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0,
                                                QRTS_NAME_ENC_UTF8, &used, 3);
    EXPECT_EQ(s, buffer);
    EXPECT_STREQ(s, "abcd");
    EXPECT_EQ(used, 5u);
    s = qrts_convert_filename_to_encoding(T("\"abcde\""), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0,
                                          QRTS_NAME_ENC_UTF8, &used, 3);
    EXPECT_NE(s, buffer);
    EXPECT_STREQ(s, "abcde");
    qrts_free(QRTS_ALC_T_TMP, s);
    s = qrts_convert_filename_to_encoding(T("<<0, 97, 98>>@3"), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0,
                                          QRTS_NAME_ENC_LATIN1, &used, 0);
    ASSERT_EQ(s, buffer);
    EXPECT_EQ(std::string(s, used), std::string("\0ab\0", 4));
    for (const char* refused : {"[]", "foo", "<<1:7>>", "{a}"})
        EXPECT_EQ(qrts_convert_filename_to_encoding(T(refused), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0,
                                                    QRTS_NAME_ENC_UTF8, &used, 0),
                  nullptr)
            << refused;
    EXPECT_STREQ(qrts_convert_filename_to_encoding(T("[]"), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 1, 0,
                                                   QRTS_NAME_ENC_UTF8, &used, 0),
                 "");
    EXPECT_STREQ(qrts_convert_filename_to_encoding(T("foo"), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 1,
                                                   QRTS_NAME_ENC_UTF8, &used, 0),
                 "foo");
}

// The wide encoding: two bytes a character, low byte first, characters up
// to U+FFFF; binaries converted from UTF-8 (byte by byte when they are not
// UTF-8, or when latin1 names were asked for); a zero unit at the end.
TEST_F(FileNames, WideNames)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string wide;
    };
    const Case cases[] = {
        {"\"ab\"", "a\0b\0"s},
        {"[[256], 8364]", "\x00\x01\xAC\x20"s},
        {"[65535]", "\xFF\xFF"s},
        {"[65536]", "<refused>"},
        {"[0]", "<refused>"},
        {"'\\xC4\\x80'", "\x00\x01"s},
        {"'\\xF0\\x9F\\x98\\x80'", "<refused>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytes(c.name, QRTS_NAME_ENC_WIDE), c.wide) << c.name;

    byte units[6];
    qrts_copy_utf8_to_utf16_little(units, (const byte*)"a\xC3\xA9\xE2\x82\xAC", 3);
    EXPECT_EQ(std::string((const char*)units, 6), "a\0\xE9\0\xAC\x20"s);

    struct Conversion {
        const char* name;
        bool latin1;
        std::string bytes;
    };
    const Conversion conversions[] = {
        {"\"ab\"", false, "a\0b\0\0\0"s},
        {"<<195, 169>>", false, "\xE9\0\0\0"s},
        {"<<255, 97>>", false, "\xFF\0a\0\0\0"s},
        {"<<195, 169>>", true, "\xC3\0\xA9\0\0\0"s},
    };
    char buffer[16];
    for (const Conversion& c : conversions) {
        qrts_filename_set_latin1_requested(c.latin1);
        Uint used = 0;
        char* out = qrts_convert_filename_to_encoding(T(c.name), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0,
                                                      QRTS_NAME_ENC_WIDE, &used, 1);
        EXPECT_EQ(out, buffer) << c.name;
        EXPECT_EQ(std::string(out, used), c.bytes) << c.name;
    }
    qrts_filename_set_latin1_requested(false);
    // Room for the name, its two-byte terminator and twice the extra bytes.
    Uint used = 0;
    char* out = qrts_convert_filename_to_encoding(T("\"abcdefg\""), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0,
                                                  QRTS_NAME_ENC_WIDE, &used, 1);
    EXPECT_NE(out, buffer);
    EXPECT_EQ(used, 16u);
    qrts_free(QRTS_ALC_T_TMP, out);

    // The native encoding decides the conversion to native bytes.
    qrts_filename_set_native_encoding(QRTS_NAME_ENC_WIDE);
    out = qrts_convert_filename_to_native(T("\"x\""), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0, &used);
    EXPECT_EQ(std::string(out, used), "x\0\0\0"s);
    qrts_filename_set_native_encoding(QRTS_NAME_ENC_UTF8);
    out = qrts_convert_filename_to_native(T("\"x\""), buffer, sizeof(buffer), QRTS_ALC_T_TMP, 0, 0, &used);
    EXPECT_EQ(std::string(out, used), "x\0"s);
}

TEST_F(FileNames, ReadBack)
{
    struct Case {
        std::string bytes;
        int encoding;
        const char* want;
    };
    const Case cases[] = {
        {"", QRTS_NAME_ENC_UTF8, "[]"},
        {"e\xCC\x81", QRTS_NAME_ENC_UTF8, "[101, 769]"},
        {"e\xCC\x81", QRTS_NAME_ENC_UTF8_COMPOSING, "[233]"},
        {"\xFF" "a", QRTS_NAME_ENC_UTF8, "[255, 97]"},
        {"\xC3\xA9", QRTS_NAME_ENC_LATIN1, "[195, 169]"},
        {std::string("a\0\x00\x01", 4), QRTS_NAME_ENC_WIDE, "[97, 256]"},
        {std::string("a\0b", 3), QRTS_NAME_ENC_WIDE, "[97, 98]"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(qrts_eq(qrts_convert_native_to_filename(p, c.bytes.size(), (const byte*)c.bytes.data(),
                                                            c.encoding),
                            T(c.want)))
            << c.want;
}

TEST_F(FileNames, Composition)
{
    struct Case {
        std::initializer_list<Uint32> in;
        const char* want;
    };
    const Case cases[] = {
        {{'e', 0x301}, "[233]"},
        {{'A', 0x301}, "[193]"},
        {{'c', 0x302, 0x301}, "[265, 769]"},
        {{'a', 0x302, 0x301}, "[7845]"},
        // One decomposition, two characters: the later one is kept.
        {{0x391, 0x301}, "[8123]"},
        // u with diaeresis and acute: a key of two marks.
        {{'u', 0x308, 0x301}, "[472]"},
        // Marks without a base, and at the start of the text.
        {{0x301}, "[769]"},
        {{0x301, 'a', 0x300}, "[769, 224]"},
        // A run that only starts a key (0302 0301 leads to a, e, o) before
        // another base.
        {{'x', 0x302, 0x301}, "[120, 770, 769]"},
        {{'o', 0x302, 0x301, 'e', 0x301}, "[7889, 233]"},
        // A character above U+FFFF flushes a pending run.
        {{0x10000, 0x301, 'a'}, "[65536, 769, 97]"},
        {{'a', 0x10000, 0x301}, "[97, 65536, 769]"},
        {{'e', 0x301, 0x10348, 'A', 0x301}, "[233, 66376, 193]"},
        // Kana sound marks.
        {{0x304B, 0x3099}, "[12364]"},
        {{'a', 'b', 'c'}, "[97, 98, 99]"},
    };
    for (const Case& c : cases) {
        std::string s = utf8(c.in);
        Term* top = p->htop;
        Term got = composed(s);
        const Uint used = (Uint)(p->htop - top);
        EXPECT_TRUE(qrts_eq(got, T(c.want))) << c.want << " got " << test_term_text(got);
        // The words of characters composed away are given back.
        Uint length = 0;
        for (Term t = got; is_list(t); t = CDR(list_val(t)))
            length++;
        EXPECT_EQ(used, 2 * length) << c.want;
    }
    EXPECT_TRUE(qrts_compose_is_mark(0x301));
    EXPECT_TRUE(qrts_compose_is_mark(0x3099));
    EXPECT_FALSE(qrts_compose_is_mark('a'));
    EXPECT_FALSE(qrts_compose_is_mark(0x2FF));
    EXPECT_FALSE(qrts_compose_is_mark(0x10FFFF));
}

}  // namespace
