// The atom table: the built-in atoms in their fixed order, the atom hash
// against independently computed values, the encodings and length limits,
// the ordering key, concurrent insertion and the table's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/qrts_print_target.h"
#include "base/qrts_printf.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_utf8.h"
#include "tests/support/thread_init.h"

namespace {

// Enters, looks up and prints atoms, and compares the stored entries with expected indexes,
// lengths, hashes and texts. The helpers go both ways: put turns a text into an index, text_of an
// index back into its UTF-8 text, and B gives the byte pointer the table's functions take. The
// tests share one table and nothing takes atoms out of it, so they read its size first and check
// growth from there. The death test builds its own small table in a child process.
const byte* B(const char* s) { return (const byte*)s; }
// The pointer is valid as long as the string is. The length is passed separately, so the bytes
// need no terminator.
const byte* B(const std::string& s) { return (const byte*)s.data(); }

// The length counts bytes in the given encoding, not characters. The result is an index, or a
// negative error code that must not be used as an index.
int put(const std::string& s, QrtsAtomEncoding enc, int truncate = 0)
{
    return qrts_atom_put_index(B(s), (Sint)s.size(), enc, truncate);
}

std::string text_of(int ix)
{
    const AtomEntry* ae = atom_tab((Uint)ix);
    // len is the length of the UTF-8 text in bytes, whatever encoding the atom was entered in.
    return std::string((const char*)qrts_atom_get_name(ae), (size_t)ae->len);
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

TEST(AtomTable, BuiltinAtomsInTheirFixedOrder)
{
    // An atom term is its index shifted left by 6 with the tag 0x0B below: index 0 gives 0x0B,
    // index 1 gives 0x40 + 0x0B = 0x4B.
    EXPECT_EQ(am_false, (Term)0x0B);
    EXPECT_EQ(am_true, (Term)0x4B);
    EXPECT_EQ(am_empty, make_atom(5));
    EXPECT_EQ(am_put_new, make_atom(1136));
    EXPECT_EQ(am_load, make_atom(1142));
    EXPECT_EQ(am_delete_trap, make_atom(1147));
    // The built-in names end with a null entry, so the last built-in index is 1147 and the first
    // free one in a new table is 1148.
    EXPECT_EQ(qmb_atom_names[1148], nullptr);

    // Positions checked against the published order of the list.
    struct {
        Term am;
        int ix;
        const char* text;
    } known[] = {
        {am_false, 0, "false"},        {am_underscore, 2, "_"},      {am_nonode_at_nohost, 3, "nonode@nohost"},
        {am_undefined, 14, "undefined"}, {am_none, 20, "none"},       {am_DOWN, 21, "DOWN"},
        {am_badarg, 78, "badarg"},     {am_slash, 207, "/"},         {am_eq_exact, 234, "=:="},
        {am_QTS_TRANSFER, 253, "QTS-TRANSFER"}, {am_module_info, 435, "module_info"}, {am_ok, 502, "ok"},
        {am_dollar_process_label, 556, "$process_label"}, {am_yield, 755, "yield"}, {am_abs, 756, "abs"},
        {am_bang, 909, "!"},           {am_put_new, 1136, "put_new"},
    };
    for (const auto& k : known) {
        EXPECT_EQ(k.am, make_atom((Uint)k.ix)) << k.text;
        EXPECT_EQ(text_of(k.ix), k.text);
    }

    // Every text is its own atom, entered with both counts its length.
    for (int i = 0; qmb_atom_names[i]; i++) {
        const Sint len = (Sint)strlen(qmb_atom_names[i]);
        // Entering a name again must give its position in the list, which also proves that no name
        // occurs twice.
        ASSERT_EQ(am_atom_put(qmb_atom_names[i], len), make_atom((Uint)i)) << qmb_atom_names[i];
        const AtomEntry* ae = atom_tab((Uint)i);
        ASSERT_EQ(ae->slot.index, i);
        ASSERT_EQ(ae->len, len);
        // The built-in names are plain ASCII, so bytes, characters and Latin-1 characters count
        // the same.
        ASSERT_EQ(ae->latin1_chars, len);
        ASSERT_EQ(text_of(i), qmb_atom_names[i]);
    }
    // A lower bound, since atoms added by other tests stay in the table.
    EXPECT_GE(atom_table_size(), 1143);
    EXPECT_EQ(text_of(5), "");
}

// Values computed by tests/drux/term/data/atom_hash.py, a separate rendering of
// the hash's definition. The last four reach bit 32 and beyond, and finally
// lose it past bit 63.
TEST(AtomTable, HashMatchesTheReference)
{
    const struct {
        const char* text;
        Sint len;
        // The rows show the scheme: shift left by 4 and add the next value, where a two-byte
        // character up to U+00FF counts as its one Latin-1 code. For "café" that is 0x63, 0x691,
        // 0x6976, then 0x69760 + 0xE9 = 0x69849.
        HashValue hash;
    } ref[] = {
        {"", 0, UINT64_C(0x0000000000000000)},
        {"a", 1, UINT64_C(0x0000000000000061)},
        {"false", 5, UINT64_C(0x00000000006C8395)},
        {"nonode@nohost", 13, UINT64_C(0x000000000430CC44)},
        {"abcdefghijklmnopqrstuvwxyz", 26, UINT64_C(0x0000000008D1E00A)},
        {"caf\xC3\xA9", 5, UINT64_C(0x0000000000069849)},
        {"\xC3\xBF\xC3\x80\xC3\xA9", 6, UINT64_C(0x0000000000010BE9)},
        {"\xE4\xB8\xAD\xE6\x96\x87", 6, UINT64_C(0x000000000F03BFE7)},
        {"xxxyiba\xC3\xBF", 9, UINT64_C(0x000000010000000F)},
        {"xxxyiba\xC3\xBF" "ok", 11, UINT64_C(0x000001000000165B)},
        {"xxxyiba\xC3\xBF" "abcdefg", 16, UINT64_C(0x100000000789AA97)},
        {"xxxyiba\xC3\xBF" "abcdefgh", 17, UINT64_C(0x00000000089AA9A8)},
    };
    for (const auto& r : ref) {
        const int ix = qrts_atom_put_index(B(r.text), r.len, QRTS_ATOM_ENC_UTF8, 0);
        // Stops before a negative error code could be used as an index on the next line.
        ASSERT_GE(ix, 0) << r.text;
        EXPECT_EQ(atom_tab((Uint)ix)->slot.bucket.hvalue, r.hash) << r.text;
    }
}

TEST(AtomTable, SameTextSameAtom)
{
    // Read before the first insertion, so the growth can be counted exactly.
    const int size = atom_table_size();
    const int a = put("same_text_twice", QRTS_ATOM_ENC_UTF8);
    EXPECT_EQ(a, size);  // a new atom takes the next index
    // ASCII bytes mean the same in the three encodings, so each finds the atom made above.
    EXPECT_EQ(put("same_text_twice", QRTS_ATOM_ENC_UTF8), a);
    EXPECT_EQ(put("same_text_twice", QRTS_ATOM_ENC_LATIN1), a);
    EXPECT_EQ(put("same_text_twice", QRTS_ATOM_ENC_7BIT_ASCII), a);
    EXPECT_EQ(am_atom_put("same_text_twice", 15), make_atom((Uint)a));
    EXPECT_EQ(atom_table_size(), size + 1);
    // Differs in the last letter alone. It gets the very next index, so the repeated puts above
    // used none up.
    EXPECT_EQ(put("same_text_twicf", QRTS_ATOM_ENC_UTF8), a + 1);
}

TEST(AtomTable, Latin1AndUtf8SpellingsAreOneAtom)
{
    const int latin1 = put("\xE9t\xE9", QRTS_ATOM_ENC_LATIN1);
    ASSERT_GE(latin1, 0);
    EXPECT_EQ(put("\xC3\xA9t\xC3\xA9", QRTS_ATOM_ENC_UTF8), latin1);
    const AtomEntry* ae = atom_tab((Uint)latin1);
    // The text is stored as UTF-8 whichever spelling came first: 2 + 1 + 2 = 5 bytes for 3
    // characters.
    EXPECT_EQ(ae->len, 5);
    EXPECT_EQ(ae->latin1_chars, 3);
    EXPECT_EQ(text_of(latin1), "\xC3\xA9t\xC3\xA9");

    // The other order: UTF-8 first.
    const int utf8 = put("\xC3\xBFgr\xC3\xBC\xC3\x9F", QRTS_ATOM_ENC_UTF8);
    EXPECT_EQ(put("\xFFgr\xFC\xDF", QRTS_ATOM_ENC_LATIN1), utf8);

    Term t;
    // The same atom is found with 3 Latin-1 bytes or 5 UTF-8 bytes; the length has to fit the
    // encoding named.
    EXPECT_TRUE(qrts_atom_get(B("\xE9t\xE9"), 3, &t, QRTS_ATOM_ENC_LATIN1));
    EXPECT_EQ(t, make_atom((Uint)latin1));
    EXPECT_TRUE(qrts_atom_get(B("\xC3\xA9t\xC3\xA9"), 5, &t, QRTS_ATOM_ENC_UTF8));
    EXPECT_EQ(t, make_atom((Uint)latin1));

    // A character above U+00FF: no Latin-1 spelling.
    const int han = put("a\xE4\xB8\xAD", QRTS_ATOM_ENC_UTF8);
    // -1 marks a text that Latin-1 cannot spell. The length is 1 byte for the a and 3 for the
    // other character.
    EXPECT_EQ(atom_tab((Uint)han)->latin1_chars, -1);
    EXPECT_EQ(atom_tab((Uint)han)->len, 4);
}

TEST(AtomTable, LengthLimits)
{
    const std::string e_latin1 = "\xE9", e_utf8 = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80";

    // The last two rows fix the order of the checks. Without truncation, 1021 bytes exceed 255 * 4
    // = 1020 and are refused for length before the bad byte matters. With truncation the text is
    // decoded up to 255 characters: a bad byte at the start is met and reported, one after the
    // 255th character is never reached.
    struct Case {
        const char* what;
        std::string text;
        QrtsAtomEncoding enc;
        int result;     // without truncation: 0 for "an atom", or the error
        int truncated;  // with truncation: 0 for "the atom of the first 255", or the error
    } cases[] = {
        {"255 ascii", std::string(255, 'k'), QRTS_ATOM_ENC_7BIT_ASCII, 0, 0},
        {"256 ascii", std::string(256, 'k'), QRTS_ATOM_ENC_7BIT_ASCII, ATOM_MAX_CHARS_ERROR, 0},
        {"255 latin-1", repeat(e_latin1, 255), QRTS_ATOM_ENC_LATIN1, 0, 0},
        {"256 latin-1", repeat(e_latin1, 256), QRTS_ATOM_ENC_LATIN1, ATOM_MAX_CHARS_ERROR, 0},
        {"255 utf-8 2-byte", repeat(e_utf8, 255), QRTS_ATOM_ENC_UTF8, 0, 0},
        {"256 utf-8 2-byte", repeat(e_utf8, 256), QRTS_ATOM_ENC_UTF8, ATOM_MAX_CHARS_ERROR, 0},
        {"256 utf-8 ascii", std::string(256, 'u'), QRTS_ATOM_ENC_UTF8, ATOM_MAX_CHARS_ERROR, 0},
        {"255 utf-8 4-byte (1020 bytes)", repeat(emoji, 255), QRTS_ATOM_ENC_UTF8, 0, 0},
        {"256 utf-8 4-byte (1024 bytes)", repeat(emoji, 256), QRTS_ATOM_ENC_UTF8, ATOM_MAX_CHARS_ERROR, 0},
        {"1021 bytes, invalid early", "\xFF" + repeat(emoji, 255), QRTS_ATOM_ENC_UTF8, ATOM_MAX_CHARS_ERROR,
         ATOM_BAD_ENCODING_ERROR},
        {"1021 bytes, invalid after 255 characters", repeat(emoji, 255) + "\xFF", QRTS_ATOM_ENC_UTF8,
         ATOM_MAX_CHARS_ERROR, 0},
    };
    for (const Case& c : cases) {
        const int ix = put(c.text, c.enc, 0);
        if (c.result == 0) {
            ASSERT_GE(ix, 0) << c.what;
            // Texts accepted without truncation have exactly 255 characters. Those made of the
            // four-byte character have no Latin-1 spelling and give -1.
            EXPECT_EQ(atom_tab((Uint)ix)->latin1_chars, c.text.find(emoji) == 0 ? -1 : 255) << c.what;
        } else {
            EXPECT_EQ(ix, c.result) << c.what;
        }

        const int tix = put(c.text, c.enc, 1);
        // Here tix is an error code and not an index, so the entry checks below are skipped.
        if (c.truncated != 0) {
            EXPECT_EQ(tix, c.truncated) << c.what;
            continue;
        }
        ASSERT_GE(tix, 0) << c.what;
        const AtomEntry* ae = atom_tab((Uint)tix);
        const byte* end;
        Uint chars;
        // Analysing the stored bytes shows that the cut fell between two characters and not inside
        // one.
        EXPECT_EQ(qrts_analyze_utf8(qrts_atom_get_name(ae), (Uint)ae->len, &end, &chars, nullptr), QRTS_UTF8_OK);
        EXPECT_EQ(chars, 255u) << c.what;
        // The first 255 characters, in UTF-8 (the Latin-1 cases are all é).
        const std::string first = c.enc == QRTS_ATOM_ENC_LATIN1 ? repeat(e_utf8, 255) : c.text.substr(0, ae->len);
        EXPECT_EQ(text_of(tix), first) << c.what;
    }

    // The same 255 characters reached through different encodings.
    EXPECT_EQ(put(repeat(e_latin1, 255), QRTS_ATOM_ENC_LATIN1), put(repeat(e_utf8, 255), QRTS_ATOM_ENC_UTF8));
    // 300 characters cut to 255 give the same atom as the 255 entered directly, even across
    // encodings.
    EXPECT_EQ(put(repeat(e_latin1, 300), QRTS_ATOM_ENC_LATIN1, 1), put(repeat(e_utf8, 255), QRTS_ATOM_ENC_UTF8));
    // am_atom_put has no truncate argument: it shortens a text that is too long instead of
    // refusing it.
    EXPECT_EQ(am_atom_put(std::string(300, 'k').c_str(), 300), make_atom((Uint)put(std::string(255, 'k'),
                                                                                     QRTS_ATOM_ENC_UTF8)));
    const int longest = put(repeat(emoji, 255), QRTS_ATOM_ENC_UTF8);
    EXPECT_EQ(atom_tab((Uint)longest)->len, 1020);

    // A negative length.
    for (QrtsAtomEncoding enc : {QRTS_ATOM_ENC_7BIT_ASCII, QRTS_ATOM_ENC_LATIN1, QRTS_ATOM_ENC_UTF8}) {
        EXPECT_EQ(qrts_atom_put_index(B("x"), -1, enc, 0), ATOM_MAX_CHARS_ERROR);
        // With truncation a negative length counts as zero, which gives the empty atom at index 5.
        EXPECT_EQ(qrts_atom_put_index(B("x"), -1, enc, 1), 5);
    }
    // qrts_atom_put returns a term, so a failure comes back as THE_NON_VALUE and not as an error
    // code.
    EXPECT_EQ(qrts_atom_put(B("x"), -1, QRTS_ATOM_ENC_UTF8, 0), THE_NON_VALUE);
}

TEST(AtomTable, InvalidUtf8)
{
    const int size = atom_table_size();
    // In order: an overlong zero, a byte that never occurs in UTF-8, a character cut short, a
    // surrogate, a code point above U+10FFFF and a lone continuation byte.
    for (const char* bad : {"\xC0\x80", "ab\xFF", "\xE4\xB8", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"}) {
        EXPECT_EQ(qrts_atom_put_index(B(bad), (Sint)strlen(bad), QRTS_ATOM_ENC_UTF8, 0), ATOM_BAD_ENCODING_ERROR)
            << bad;
        // Truncation helps against length alone; a bad byte among the characters read is still an
        // error.
        EXPECT_EQ(qrts_atom_put_index(B(bad), (Sint)strlen(bad), QRTS_ATOM_ENC_UTF8, 1), ATOM_BAD_ENCODING_ERROR);
    }
    // The refused texts left no entries behind.
    EXPECT_EQ(atom_table_size(), size);
}

TEST(AtomTable, GetNeverInserts)
{
    const int size = atom_table_size();
    Term t = NIL;
    EXPECT_FALSE(qrts_atom_get(B("not_an_atom_yet"), 15, &t, QRTS_ATOM_ENC_UTF8));
    EXPECT_FALSE(qrts_atom_get(B("not_an_atom_yet"), 15, &t, QRTS_ATOM_ENC_LATIN1));
    EXPECT_FALSE(qrts_atom_get(B("not_an_atom_yet"), 15, &t, QRTS_ATOM_ENC_7BIT_ASCII));
    // A failed lookup leaves the output term as it was.
    EXPECT_EQ(t, NIL);
    EXPECT_EQ(atom_table_size(), size);

    EXPECT_TRUE(qrts_atom_get(B("badarg"), 6, &t, QRTS_ATOM_ENC_7BIT_ASCII));
    EXPECT_EQ(t, am_badarg);
    EXPECT_TRUE(qrts_atom_get(B(""), 0, &t, QRTS_ATOM_ENC_UTF8));
    EXPECT_EQ(t, am_empty);

    // Inputs that cannot name an atom are refused before any lookup.
    const int e = put("\xC3\xA9", QRTS_ATOM_ENC_UTF8);
    // Bytes above 0x7F are not ASCII, so the lookup fails although the same bytes name an atom in
    // UTF-8.
    EXPECT_FALSE(qrts_atom_get(B("\xC3\xA9"), 2, &t, QRTS_ATOM_ENC_7BIT_ASCII));
    EXPECT_TRUE(qrts_atom_get(B("\xE9"), 1, &t, QRTS_ATOM_ENC_LATIN1));
    EXPECT_EQ(t, make_atom((Uint)e));
    const std::string k256(256, 'k');
    // Enters the shortened atom first, so the refusals below cannot come from its absence: a
    // lookup refuses a text that is too long and does not truncate it.
    put(k256, QRTS_ATOM_ENC_7BIT_ASCII, 1);
    EXPECT_FALSE(qrts_atom_get(B(k256), 256, &t, QRTS_ATOM_ENC_LATIN1));
    EXPECT_FALSE(qrts_atom_get(B(k256), 256, &t, QRTS_ATOM_ENC_7BIT_ASCII));
    EXPECT_FALSE(qrts_atom_get(B(k256), -1, &t, QRTS_ATOM_ENC_UTF8));
}

TEST(AtomTable, OrderingKey)
{
    const AtomEntry* abcd = atom_tab((Uint)put("abcd", QRTS_ATOM_ENC_UTF8));
    const AtomEntry* abce = atom_tab((Uint)put("abce", QRTS_ATOM_ENC_UTF8));
    // The key is the top 31 bits of the first four bytes. 'd' is 0x64 and 'e' is 0x65, and both
    // give 0x32 when shifted right by one, so equal keys do not mean equal texts.
    EXPECT_EQ(abcd->ord0, (0x61 << 23) | (0x62 << 15) | (0x63 << 7) | (0x64 >> 1));
    EXPECT_EQ(abcd->ord0, abce->ord0);  // the last bit of the fourth byte is not in the key
    EXPECT_EQ(atom_tab(atom_val(am_empty))->ord0, 0);
    // Missing bytes count as zero, which puts a text before its own extensions, such as "a" before
    // "ab".
    EXPECT_EQ(atom_tab(atom_val(am_underscore))->ord0, 0x5F << 23);

    // The key orders texts as their bytes, and so as their code points.
    const char* ordered[] = {"", "a", "ab", "abc", "abd", "b", "z", "\xC3\xA9", "\xC3\xBF", "\xC4\x80",
                             "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    for (size_t i = 1; i < sizeof ordered / sizeof ordered[0]; i++) {
        const int lo = atom_tab((Uint)put(ordered[i - 1], QRTS_ATOM_ENC_UTF8))->ord0;
        const int hi = atom_tab((Uint)put(ordered[i], QRTS_ATOM_ENC_UTF8))->ord0;
        // Strictly less, because neighbours in the list already differ within the bits the key
        // holds.
        EXPECT_LT(lo, hi) << ordered[i];
        // Bit 31 stays clear even for a high first byte: 0xF0 << 23 is 0x78000000, still positive
        // as an int.
        EXPECT_GE(lo, 0);
    }
}

TEST(AtomTable, Statistics)
{
    EXPECT_EQ(qrts_get_atom_limit(), 1048576);
    Uint reserved = 0, used = 0;
    qrts_atom_get_text_space_sizes(&reserved, &used);
    EXPECT_EQ(reserved, used);
    // Both outputs are optional, so a caller may ask for one of them or neither.
    qrts_atom_get_text_space_sizes(nullptr, nullptr);

    const int size = atom_table_size();
    put("statistics_new_atom", QRTS_ATOM_ENC_UTF8);
    Uint after = 0;
    qrts_atom_get_text_space_sizes(nullptr, &after);
    // The new text has 19 characters of one byte each, and the used space grows by just that.
    EXPECT_EQ(after, used + 19);
    EXPECT_EQ(atom_table_size(), size + 1);
    EXPECT_EQ(atom_table_sz(), index_table_sz(&qrts_atom_table));
    // size is the capacity, which comes in steps of 1024 entries, while atom_table_size counts the
    // entries in use.
    EXPECT_EQ(qrts_atom_table.size % 1024, 0);
    EXPECT_GE(qrts_atom_table.size, atom_table_size());
}

TEST(AtomTable, CharacterLists)
{
    // Room for the list cells. Each call moves hp past the cells it built, and the next list
    // starts there.
    Term heap[16];
    Term* hp = heap;
    const Term e = qrts_atom_put(B("\xE9"), 1, QRTS_ATOM_ENC_LATIN1, 0);
    Term list = qrts_atom_to_string(&hp, e, NIL);
    ASSERT_TRUE(is_list(list));
    EXPECT_EQ(CAR(list_val(list)), make_small(0xE9));
    EXPECT_EQ(CDR(list_val(list)), NIL);
    // Counts characters and not stored bytes: this atom takes two bytes in UTF-8 but one list
    // cell.
    EXPECT_EQ(qrts_atom_to_string_length(e), 1u);

    const Term mixed = qrts_atom_put(B("a\xE4\xB8\xAD"), 4, QRTS_ATOM_ENC_UTF8, 0);
    EXPECT_EQ(qrts_atom_to_string_length(mixed), 2u);
    // The last argument becomes the tail of the list, so any term can follow the characters, not
    // just NIL.
    list = qrts_atom_to_string(&hp, mixed, am_true);
    EXPECT_EQ(CAR(list_val(list)), make_small('a'));
    // The bytes E4 B8 AD decode to 0x4000 + 0xE00 + 0x2D = 0x4E2D, so the list holds code points
    // and not bytes.
    EXPECT_EQ(CAR(list_val(CDR(list_val(list)))), make_small(0x4E2D));
    EXPECT_EQ(CDR(list_val(CDR(list_val(list)))), am_true);
    // One cell for the first atom and two for the second, at two words each, make 6 words.
    EXPECT_EQ(hp, heap + 6);
    // An empty atom adds no cells and gives back the tail itself.
    EXPECT_EQ(qrts_atom_to_string(&hp, am_empty, NIL), NIL);
}

int append_to_string(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    // Reports the whole buffer as written, which is what the print functions expect of a
    // successful write.
    return (int)len;
}

// Stands in for the term printer: an atom as its text in angle brackets.
Sint64 print_atom_text(QrtsPrintfWriteFn fn, void* arg, Term term, Sint64 limit)
{
    const std::string s = "<" + text_of((int)atom_val(term)) + ">";
    return fn(arg, s.data(), s.size());
}

TEST(AtomTable, InfoAndDumpTexts)
{
    std::string info;
    atom_info(qrts_print_callback(append_to_string), &info);
    // Read after the info text was made; nothing is inserted in between, so both show the same
    // count.
    const std::string n = std::to_string(atom_table_size());
    EXPECT_EQ(info.substr(0, 32), "=hash_table:atom_tab\nsize: 4096\n");
    EXPECT_NE(info.find("\nobjs: " + n + "\n"), std::string::npos);
    const std::string tail = "=index_table:atom_tab\nsize: " + std::to_string(qrts_atom_table.size) +
                             "\nlimit: 1048576\nentries: " + n + "\n";
    // The index table's part has to come last, with nothing after its entries line.
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail);

    // Every atom through the term printer, newest first.
    const int newest = put("dump_me_last", QRTS_ATOM_ENC_UTF8);
    qrts_printf_eterm_func = print_atom_text;
    std::string dump;
    dump_atoms(qrts_print_callback(append_to_string), &dump);
    qrts_printf_eterm_func = nullptr;
    EXPECT_EQ(dump.substr(0, 15), "<dump_me_last>\n");
    // Indexes 5 down to 0; the empty atom prints as a bare pair of brackets.
    const std::string oldest = "<>\n<$end_of_table>\n<nonode@nohost>\n<_>\n<true>\n<false>\n";
    EXPECT_EQ(dump.substr(dump.size() - oldest.size()), oldest);
    // One line per atom, for the indexes 0 to newest, makes newest + 1 lines.
    EXPECT_EQ((int)std::count(dump.begin(), dump.end(), '\n'), newest + 1);
}

// Threads adding the same new texts in different orders all get one index
// per text, and the table grows by exactly the number of texts.
TEST(AtomTable, ConcurrentInsertsOfTheSameTexts)
{
    constexpr int kThreads = 4, kTexts = 300;
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; i++)
        texts.push_back("concurrent_" + std::to_string(i) + (i % 3 ? "" : "_\xC3\xA9"));
    const int size = atom_table_size();

    // Each thread writes to its own row, so the rows need no lock. The -9 is no valid index and
    // would show a slot that was never filled.
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kTexts, -9));
    std::vector<std::unique_ptr<DruxTestThread>> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.push_back(std::make_unique<DruxTestThread>([&, t] {
            for (int n = 0; n < kTexts; n++) {
                // Odd threads walk backwards from 299. Even ones step by 7, which shares no factor
                // with 300, so each text still comes up once: thread 2 takes 2, 9, 16 and so on.
                const int i = t % 2 ? kTexts - 1 - n : (n * 7 + t) % kTexts;
                seen[t][i] = put(texts[i], QRTS_ATOM_ENC_UTF8);
                // Reading by index needs no lock.
                if (text_of(seen[t][i]) != texts[i])
                    seen[t][i] = -1;
            }
        }));
    }
    // The rows are compared after the joins, when no thread writes to them any more.
    for (auto& th : threads)
        th->join();

    EXPECT_EQ(atom_table_size(), size + kTexts);
    std::vector<int> all = seen[0];
    for (int t = 1; t < kThreads; t++)
        EXPECT_EQ(seen[t], seen[0]);
    std::sort(all.begin(), all.end());
    for (int i = 0; i < kTexts; i++)
        EXPECT_EQ(all[i], size + i);  // one index each, no gaps
}

// Whether the off-heap list of some global literal area holds the BinRef.
bool in_global_literal_off_heap(const BinRef* br)
{
    // Passing null gives the first area, passing an area gives the next, and null ends the walk.
    // Entries are compared by address, so it is this very BinRef that must be linked in.
    for (QrtsLiteralArea* a = qrts_global_literal_iterate_area(nullptr); a; a = qrts_global_literal_iterate_area(a))
        for (const QrtsOffHeapHeader* oh = a->off_heap; oh; oh = oh->next)
            if ((const void*)oh == (const void*)br)
                return true;
    return false;
}

// Every atom's text is a bitstring of exactly its bytes in the global
// literal area: a HeapBits up to 64 bytes, from 65 bytes on a view of a
// Binary whose BinRef lies in the area and is linked into its off-heap list.
TEST(AtomTable, TextsAreGlobalLiterals)
{
    struct Case {
        std::string text;
        bool heap_bits;
    };
    // 64 and 65 bytes lie on either side of the switch from HeapBits to a view.
    const std::vector<Case> cases = {
        {"", true},
        {repeat("h", 64), true},
        {repeat("i", 65), false},
        {repeat("\xE2\x82\xAC", 255), false},  // 765 bytes, the longest kind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        const int ix = put(c.text, QRTS_ATOM_ENC_UTF8);
        ASSERT_GE(ix, 0);
        const Term name = atom_tab((Uint)ix)->name;
        ASSERT_TRUE(is_bitstring(name));
        EXPECT_TRUE(qrts_is_literal_ptr(boxed_val(name)));
        byte* base;
        Uint offset, size;
        qrts_get_bitstring(name, &base, &offset, &size);
        // The size of a bitstring is in bits: 64 bytes give 512, the longest text here 6120.
        EXPECT_EQ(size, 8 * c.text.size());
        EXPECT_EQ(text_of(ix), c.text);
        EXPECT_EQ(is_heap_bits(name), c.heap_bits);
        if (!c.heap_bits) {
            // For a longer text the name is a view, and orig is the BinRef it looks into. That has
            // to be literal as well, and linked into an area's list.
            const Term orig = ((const SubBits*)boxed_val(name))->orig;
            EXPECT_TRUE(qrts_is_literal_ptr(boxed_val(orig)));
            EXPECT_TRUE(in_global_literal_off_heap((const BinRef*)boxed_val(orig)));
        }
    }
    // The built-in atoms too, from the first.
    EXPECT_TRUE(qrts_is_literal_ptr(boxed_val(atom_tab(0)->name)));
    EXPECT_EQ(text_of(0), "false");
}

// The table holding its limit ends the runtime on the next new atom, with a
// crash dump (exit status 1).
TEST(AtomTableDeathTest, FullTableEndsTheRuntime)
{
    // Built-ins take 0 to 1147, so fill_0 gets 1148 and 52 new atoms reach the limit of 1200. Exit
    // status 7 means a known text no longer resolved there, 8 that the extra atom was accepted;
    // the test passes with status 1 alone, and with the error text at the start of stderr.
    EXPECT_EXIT(
        {
            // A fresh table with a low limit, in the child process only.
            qrts_atom_table_size = 1200;
            init_atom_table();
            for (int i = 0; atom_table_size() < 1200; i++)
                put("fill_" + std::to_string(i), QRTS_ATOM_ENC_UTF8);
            // Present texts still resolve at the limit.
            if (put("fill_0", QRTS_ATOM_ENC_UTF8) != 1148 || am_atom_put("ok", 2) != am_ok)
                exit(7);
            put("one_too_many", QRTS_ATOM_ENC_UTF8);
            exit(8);
        },
        testing::ExitedWithCode(1), "^no more index entries in atom_tab \\(max=1200\\)\n");
}

}  // namespace
