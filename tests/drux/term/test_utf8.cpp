// The UTF-8 scanner's classification of valid, overlong, surrogate, truncated
// and out-of-range sequences, its limits and budget, and the decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/term/qrts_utf8.h"

namespace {

struct Scan {
    int res;
    Uint end;  // bytes before the scan position
    Uint chars;
    Sint latin1;
};

// The 99 start values match no expected count in this file, so a count the scanner fails to store
// cannot pass by chance. A max_chars of 0 sets no character limit and a null left means no budget.
// The end pointer is turned into an offset so that the cases can name it as a plain number.
Scan scan(const std::vector<byte>& b, Uint max_chars = 0, Sint* left = nullptr)
{
    const byte* end = nullptr;
    Uint chars = 99;
    Sint latin1 = 99;
    int res = qrts_analyze_utf8_x(b.data(), b.size(), &end, &chars, left, &latin1, max_chars);
    return {res, (Uint)(end - b.data()), chars, latin1};
}

TEST(Utf8Scan, Classification)
{
    // Here end, chars and latin1 describe the valid characters in front of the stop, so a bad or
    // truncated sequence leaves end on its own first byte: C3 A9 F0 90 80 stops at offset 2 with
    // one character. A latin1 of -1 means that a character above U+00FF was scanned; otherwise it
    // equals chars. A lone C0 counts as incomplete although no second byte could make it valid,
    // while a lone FF is an error at once.
    struct Case {
        const char* what;
        std::vector<byte> bytes;
        int res;
        Uint end, chars;
        Sint latin1;
    } cases[] = {
        {"empty", {}, QRTS_UTF8_OK, 0, 0, 0},
        {"ascii", {'a', 'b', 0x7F, 0}, QRTS_UTF8_OK, 4, 4, 4},
        {"latin-1 range", {'a', 0xC2, 0x80, 0xC3, 0xBF}, QRTS_UTF8_OK, 5, 3, 3},
        {"U+0100", {0xC4, 0x80}, QRTS_UTF8_OK, 2, 1, -1},
        {"U+07FF", {0xDF, 0xBF}, QRTS_UTF8_OK, 2, 1, -1},
        {"U+0800", {0xE0, 0xA0, 0x80}, QRTS_UTF8_OK, 3, 1, -1},
        {"U+D7FF", {0xED, 0x9F, 0xBF}, QRTS_UTF8_OK, 3, 1, -1},
        {"U+E000", {0xEE, 0x80, 0x80}, QRTS_UTF8_OK, 3, 1, -1},
        {"U+FFFF", {0xEF, 0xBF, 0xBF}, QRTS_UTF8_OK, 3, 1, -1},
        {"U+10000", {0xF0, 0x90, 0x80, 0x80}, QRTS_UTF8_OK, 4, 1, -1},
        {"U+10FFFF", {'x', 0xF4, 0x8F, 0xBF, 0xBF}, QRTS_UTF8_OK, 5, 2, -1},

        {"overlong 2-byte C0", {0xC0, 0x80}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"overlong 2-byte C1", {'a', 0xC1, 0xBF}, QRTS_UTF8_ERROR, 1, 1, 1},
        {"overlong 3-byte", {0xE0, 0x80, 0x80}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"overlong 3-byte top", {0xE0, 0x9F, 0xBF}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"overlong 4-byte", {0xF0, 0x8F, 0xBF, 0xBF}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"surrogate low", {0xED, 0xA0, 0x80}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"surrogate high", {'a', 'b', 0xED, 0xBF, 0xBF}, QRTS_UTF8_ERROR, 2, 2, 2},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"lead F5", {0xF5, 0x80, 0x80, 0x80}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"lead F7", {0xF7, 0xBF, 0xBF, 0xBF}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"lead F8", {0xF8, 0x88, 0x80, 0x80, 0x80}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"lead FF", {0xFF}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"stray continuation", {'a', 0x80}, QRTS_UTF8_ERROR, 1, 1, 1},
        {"bad continuation 2", {0xC3, 0x41}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"bad continuation 3", {0xE4, 0xB8, 0xC0}, QRTS_UTF8_ERROR, 0, 0, 0},
        {"bad continuation 4", {0xF0, 0x90, 0x80, 0x7F}, QRTS_UTF8_ERROR, 0, 0, 0},

        {"truncated 2-byte", {'a', 0xC3}, QRTS_UTF8_INCOMPLETE, 1, 1, 1},
        {"truncated C0 at the end", {0xC0}, QRTS_UTF8_INCOMPLETE, 0, 0, 0},
        {"truncated 3-byte", {0xE4, 0xB8}, QRTS_UTF8_INCOMPLETE, 0, 0, 0},
        {"truncated 4-byte", {0xC3, 0xA9, 0xF0, 0x90, 0x80}, QRTS_UTF8_INCOMPLETE, 2, 1, 1},
    };
    for (const Case& c : cases) {
        Scan s = scan(c.bytes);
        EXPECT_EQ(s.res, c.res) << c.what;
        EXPECT_EQ(s.end, c.end) << c.what;
        EXPECT_EQ(s.chars, c.chars) << c.what;
        EXPECT_EQ(s.latin1, c.latin1) << c.what;

        // The plain form agrees.
        const byte* end;
        Uint chars;
        // The plain form takes no limit or budget, and a null pointer is accepted in place of the
        // Latin-1 count.
        EXPECT_EQ(qrts_analyze_utf8(c.bytes.data(), c.bytes.size(), &end, &chars, nullptr), c.res) << c.what;
        EXPECT_EQ(chars, c.chars) << c.what;
    }
}

TEST(Utf8Scan, CharacterLimit)
{
    std::vector<byte> name;
    for (int i = 0; i < 256; i++) {
        name.push_back(0xC3);
        name.push_back(0xA9);
    }
    // The 256 two-byte characters take 512 bytes. The limit stops the scan with two bytes unread,
    // and that remainder is what makes the result OK_MAX_CHARS instead of OK.
    Scan s = scan(name, 255);
    EXPECT_EQ(s.res, QRTS_UTF8_OK_MAX_CHARS);
    EXPECT_EQ(s.chars, 255u);
    EXPECT_EQ(s.end, 510u);  // just after the 255th character
    EXPECT_EQ(s.latin1, 255);

    name.resize(510);  // exactly 255 characters: no data left, so OK
    s = scan(name, 255);
    EXPECT_EQ(s.res, QRTS_UTF8_OK);
    EXPECT_EQ(s.chars, 255u);

    // Invalid data after the limit is never looked at.
    name.push_back(0xFF);
    s = scan(name, 255);
    EXPECT_EQ(s.res, QRTS_UTF8_OK_MAX_CHARS);
    EXPECT_EQ(s.end, 510u);
}

TEST(Utf8Scan, Budget)
{
    const std::vector<byte> text = {'a', 0xE4, 0xB8, 0xAD, 'b', 'c'};
    // The budget counts characters, not bytes: two units pay for the one-byte 'a' and the
    // three-byte character after it, so the scan stops at offset 1 + 3 = 4 with 'b' and 'c'
    // unread.
    Sint left = 2;
    Scan s = scan(text, 0, &left);
    EXPECT_EQ(s.res, QRTS_UTF8_YIELD);
    EXPECT_EQ(s.chars, 2u);
    EXPECT_EQ(s.end, 4u);
    EXPECT_EQ(left, 0);

    left = 6;  // enough: the budget pays for each character
    s = scan(text, 0, &left);
    EXPECT_EQ(s.res, QRTS_UTF8_OK);
    EXPECT_EQ(s.chars, 4u);
    EXPECT_EQ(left, 2);

    left = 4;  // runs out exactly at the end: no data left, so OK
    s = scan(text, 0, &left);
    EXPECT_EQ(s.res, QRTS_UTF8_OK);
}

TEST(Utf8Decode, ListFromTheEnd)
{
    // "aé中😀": 1, 2, 3 and 4 bytes.
    const std::vector<byte> text = {'a', 0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80};
    // A list cell takes two words, so the four characters use 8 of the 32.
    Term heap[32];
    Term* hp = heap;
    Uint built, eaten;
    // The last two characters first.
    Term list = qrts_make_list_from_utf8_buf(&hp, 2, text.data(), text.size(), &built, &eaten, NIL);
    // The last two characters take 3 + 4 = 7 bytes, and their two cells move hp by four words.
    EXPECT_EQ(built, 2u);
    EXPECT_EQ(eaten, 7u);
    EXPECT_EQ(hp, heap + 4);
    // Then the rest in front of them.
    list = qrts_make_list_from_utf8_buf(&hp, 10, text.data(), text.size() - eaten, &built, &eaten, list);
    EXPECT_EQ(built, 2u);
    EXPECT_EQ(eaten, 3u);

    std::vector<Sint> cps;
    for (Term t = list; is_list(t); t = CDR(list_val(t)))
        cps.push_back(signed_val(CAR(list_val(t))));
    EXPECT_EQ(cps, (std::vector<Sint>{'a', 0xE9, 0x4E2D, 0x1F600}));
}

TEST(Utf8Decode, ToLatin1)
{
    const std::vector<byte> text = {'A', 0xC2, 0xA0, 0xC3, 0xA9, 'z', 0xC3, 0xBF};
    // Each input character takes at least one byte and gives exactly one, so a buffer as long as
    // the input is enough.
    byte out[8];
    ASSERT_EQ(qrts_utf8_to_latin1(out, text.data(), (Sint)text.size()), 5);
    // The length is given because nothing here shows a terminator being written. C3 A9 becomes E9:
    // the lead's low bits give C0 and the continuation adds 29.
    EXPECT_EQ(std::string((char*)out, 5), std::string("A\xA0\xE9z\xFF"));
}

}  // namespace
