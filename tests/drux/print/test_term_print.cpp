// The term printer: the text of every kind of term, the budget and its
// "... " marker, failing writes, and %T in the printf engine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/print/qrts_term_print.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "tests/support/term_support.h"

// The calling thread's crash-dump flag as the printer reads it, switched by
// the tests (the real answer lives in a file of its own for this).
static bool writing_crash_dump = false;
// Supplies the function the printer calls, so a test can switch the answer through the flag above.
// A test that sets the flag must clear it again.
bool qrts_is_crash_dumping(void) { return writing_crash_dump; }

namespace {

// ---------------------------------------------------------------------------
// Output

struct Sink {
    std::string text;
    int fail_after = -1;  // fail the write that would pass this many bytes
    int fail_with = -EIO;
};

// Refuses a chunk whole if it would pass the limit and keeps nothing of it, so text holds only
// complete chunks and may end short of fail_after. A negative fail_after turns the limit off.
int sink_write(void* arg, const char* buf, size_t len)
{
    Sink* s = (Sink*)arg;
    if (s->fail_after >= 0 && s->text.size() + len > (size_t)s->fail_after)
        return s->fail_with;
    s->text.append(buf, len);
    return (int)len;
}

// Also checks on each call that the printer's result equals the number of bytes written, which
// holds because the sink reports each chunk's full length.
std::string print(Term t, Sint64 limit = 100000)
{
    Sink s;
    Sint64 res = qrts_printf_term(sink_write, &s, t, limit);
    EXPECT_EQ(res, (Sint64)s.text.size()) << s.text;
    return s.text;
}

// ---------------------------------------------------------------------------
// Terms built by hand in one arena per test.

class Builder {
public:
    // Hands out the arena's words in order and takes none back. Terms may point at one another
    // freely, but none may be used once its Builder is gone.
    Term* take(Uint n)
    {
        EXPECT_LE(used_ + n, sizeof heap_ / sizeof heap_[0]);
        Term* hp = heap_ + used_;
        used_ += n;
        return hp;
    }
    Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }
    Term utf8_atom(const char* text)
    {
        // The length is counted in bytes, not characters, so a two-byte letter counts as two.
        return qrts_atom_put((const byte*)text, (Sint)strlen(text), QRTS_ATOM_ENC_UTF8, 0);
    }
    Term tuple(std::vector<Term> elems)
    {
        Term* hp = take(1 + elems.size());
        hp[0] = make_arityval(elems.size());
        for (size_t i = 0; i < elems.size(); i++)
            hp[1 + i] = elems[i];
        return make_boxed(hp);
    }
    Term list(std::vector<Term> elems, Term tail = NIL)
    {
        // Built from the last element backwards, as each cell needs its tail first. The test
        // before the decrement lets the unsigned index stop at zero, and an empty vector returns
        // the tail itself.
        for (size_t i = elems.size(); i-- > 0;)
            tail = CONS(take(2), elems[i], tail);
        return tail;
    }
    Term string(const char* s)
    {
        std::vector<Term> v;
        // The cast to byte keeps characters above 127 positive where char is signed.
        for (; *s; s++)
            v.push_back(make_small((byte)*s));
        return list(v);
    }
    // Three words (header, size, key tuple) come before the values. Keys are stored in the order
    // given, without sorting, so the caller decides the order in which they print.
    Term flatmap(std::vector<Term> keys, std::vector<Term> values)
    {
        Term kt = tuple(keys);
        Term* hp = take(3 + values.size());
        hp[0] = MAP_HEADER_FLATMAP;
        hp[1] = keys.size();
        hp[2] = kt;
        for (size_t i = 0; i < values.size(); i++)
            hp[3 + i] = values[i];
        return make_boxed(hp);
    }
    Term leaf(Term k, Term v) { return CONS(take(2), k, v); }
    // Digits are 64-bit words, the least significant first: {0, 1} stands for 2^64, which prints
    // as 18446744073709551616. The sign goes into the header, not the digits.
    Term bignum(bool negative, std::vector<Uint64> digits)
    {
        Term* hp = take(1 + digits.size());
        hp[0] = make_big_header(digits.size(), negative);
        memcpy(hp + 1, digits.data(), 8 * digits.size());
        return make_boxed(hp);
    }
    Term flonum(double d) { return make_float(take(2), d); }
    // The size is in bits, and a last partial byte holds its bits at the top: {0x20} with size 3
    // is binary 001, printed as 1:3.
    Term bits(const std::vector<byte>& bytes, Uint size)
    {
        Term* hp = take(heap_bits_size(size));
        hp[0] = header_heap_bits(size);
        hp[1] = size;
        if (!bytes.empty())
            memcpy(hp + 2, bytes.data(), bytes.size());
        return make_boxed(hp);
    }

private:
    Term heap_[4096] = {};
    Uint used_ = 0;
};

// The printing happens while the list of cases is being built, so all texts exist before check
// compares the first pair. The index in a failure message is the row's position in that list.
struct Case {
    std::string got;
    std::string want;
};

void check(const std::vector<Case>& cases)
{
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Each kind of term

TEST(TermPrint, NumbersListsTuplesAndMaps)
{
    Builder b;
    Term a = b.atom("a");
    // A list prints as a string only if it is proper and each element is a printable character or
    // one of tab, newline and carriage return; 31, 127, 159 and 256 force the bracketed form.
    // Within a string the quote and newline are escaped, while tab, carriage return, backslash and
    // Latin-1 bytes go out as they are.
    check({
        {print(make_small(5)), "5"},
        {print(make_small(-1234)), "-1234"},
        {print(make_small(MIN_SMALL)), "-576460752303423488"},
        {print(b.bignum(false, {0, 1})), "18446744073709551616"},
        {print(b.bignum(true, {Uint64(1) << 63})), "-9223372036854775808"},
        {print(b.bignum(false, {0, 0xcdc3fe6ee4000000ull, 0x2e391f3266bc0c6aull, 0x71d2f8255a450203ull,
                                0x7dac3c24a56ull})),
         "1" + std::string(90, '0')},
        {print(b.flonum(1.0)), "1.000000e+00"},
        {print(b.flonum(-0.5)), "-5.000000e-01"},
        {print(NIL), "[]"},
        {print(b.string("abc")), "\"abc\""},
        {print(b.list({make_small(97), make_small(98)}, make_small(99))), "[97,98|99]"},
        {print(b.list({NIL})), "[[]]"},
        {print(b.list({make_small(1)})), "[1]"},
        {print(b.list({make_small(10)})), "\"\\n\""},
        {print(b.string("say \"hi\"")), "\"say \\\"hi\\\"\""},
        {print(b.list({make_small(9), make_small(13), make_small('\\'), make_small(233)})), "\"\t\r\\\xe9\""},
        {print(b.list({make_small(97), make_small(31)})), "[97,31]"},
        {print(b.list({make_small(127)})), "[127]"},
        {print(b.list({make_small(159)})), "[159]"},
        {print(b.list({make_small(256)})), "[256]"},
        {print(b.list({b.list({make_small(1)}), make_small(2)})), "[[1],2]"},
        {print(b.list({a, b.tuple({})}, b.tuple({a}))), "[a,{}|{a}]"},
        {print(b.tuple({})), "{}"},
        {print(b.tuple({a, b.tuple({b.atom("b")})})), "{a,{b}}"},
        {print(b.tuple({make_small(1), make_small(2), make_small(3)})), "{1,2,3}"},
        {print(b.flatmap({a, b.atom("b")}, {make_small(1), make_small(2)})), "#{a=>1,b=>2}"},
        {print(b.flatmap({}, {})), "#{}"},
        {print(b.flatmap({b.string("k")}, {b.flatmap({a}, {NIL})})), "#{\"k\"=>#{a=>[]}}"},
    });
    // 97 digits: more than the 64-byte local buffer holds.
    std::string big = print(b.bignum(true, {~0ull, ~0ull, ~0ull, ~0ull, ~0ull}));
    // The five all-ones digits make 2^320 - 1, and the sign comes on top of its 97 decimal digits.
    EXPECT_EQ(big, "-2135987035920910082395021706169552114602704522356652769947041607822219725780640550022962086936575");
}

TEST(TermPrint, Hashmaps)
{
    Builder b;
    auto k = [&](int i) { return make_small(i); };
    // An inner node holding a leaf and a collision node, after a leaf in the
    // head: every slot kind, in slot order.
    Term collision = b.tuple({b.leaf(k(3), b.atom("c")), b.leaf(k(4), b.atom("d"))});
    // Bitmap 0x0201 has bits 0 and 9 set, so exactly two slot words follow the header, packed
    // without gaps in bit order. The keys are placed without hashing, as printing only walks the
    // slots.
    Term* node = b.take(3);
    node[0] = make_hashmap_node_header(0x0201);
    node[1] = b.leaf(k(2), b.atom("b"));
    node[2] = collision;
    // A head has one word more than an inner node: the number of pairs in the whole map, here 4,
    // although bitmap 0x0110 gives the head itself only two slots.
    Term* head = b.take(4);
    head[0] = make_hashmap_head_bitmap_header(0x0110);
    head[1] = 4;
    head[2] = b.leaf(k(1), b.atom("a"));
    head[3] = make_boxed(node);
    EXPECT_EQ(print(make_boxed(head)), "#{1=>a,2=>b,3=>c,4=>d}");

    // The array form: 16 slots.
    Term* arr = b.take(18);
    arr[0] = MAP_HEADER_HAMT_HEAD_ARRAY;
    arr[1] = 16;
    std::string want = "#{";
    for (int i = 0; i < 16; i++) {
        arr[2 + i] = b.leaf(k(i), k(100 + i));
        want += (i ? "," : "") + std::to_string(i) + "=>" + std::to_string(100 + i);
    }
    EXPECT_EQ(print(make_boxed(arr)), want + "}");
    // An inner node taken up on its own prints without braces.
    EXPECT_EQ(print(make_boxed(node)), "2=>b,3=>c,4=>d");
}

TEST(TermPrint, Atoms)
{
    Builder b;
    // An atom goes bare if it starts with a lowercase letter, Latin-1 ones included, and continues
    // with letters, digits or underscores. The signs U+00D7 and U+00F7 lie among the Latin-1
    // letters but force quotes, as does a letter beyond Latin-1 such as U+0101. Reserved words get
    // no quotes. Control characters without a short escape appear in octal, but 0x7f is written
    // raw.
    check({
        {print(b.atom("hello")), "hello"},
        {print(b.atom("hello_World9")), "hello_World9"},
        {print(b.atom("Hello")), "'Hello'"},
        {print(b.atom("a b")), "'a b'"},
        {print(b.atom("a@b")), "'a@b'"},
        {print(b.atom("9a")), "'9a'"},
        {print(b.atom("_a")), "'_a'"},
        {print(b.atom("")), "''"},
        {print(b.atom("case")), "case"},
        {print(b.utf8_atom("\xc3\xa9t\xc3\xa9")), "\xc3\xa9t\xc3\xa9"},
        {print(b.utf8_atom("a\xc3\x80\xc3\x9e\xc3\x9f\xc3\xbf")), "a\xc3\x80\xc3\x9e\xc3\x9f\xc3\xbf"},
        {print(b.utf8_atom("\xc3\x80")), "'\xc3\x80'"},
        {print(b.utf8_atom("a\xc3\x97")), "'a\xc3\x97'"},
        {print(b.utf8_atom("\xc3\xb7")), "'\xc3\xb7'"},
        {print(b.utf8_atom("a\xc4\x81")), "'a\xc4\x81'"},
        {print(b.utf8_atom("a\nb")), "'a\\nb'"},
        {print(b.utf8_atom("\b\t\v\f\r'\\")), "'\\b\\t\\v\\f\\r\\'\\\\'"},
        {print(b.utf8_atom("\x01\x1f\x7f")), "'\\001\\037\x7f'"},
        {print(b.utf8_atom("\xc2\x80\xc2\x9f\xc2\xa0")), "'\\200\\237\xc2\xa0'"},
        {print(b.utf8_atom("\xf0\x9f\x98\x80")), "'\xf0\x9f\x98\x80'"},
        {print(make_atom(0x7FFFFFFF)), "<bad atom index: 2147483647>"},
    });
}

TEST(TermPrint, Bitstrings)
{
    Builder b;
    // The quoted form needs whole bytes that are all printable. Unlike in a list, a newline is
    // enough to switch to numbers. Leftover bits come last as value:size: the top four bits of
    // 0x70 give 7:4.
    check({
        {print(b.bits({'a', 'b'}, 16)), "<<\"ab\">>"},
        {print(b.bits({'a', '"', 'b'}, 24)), "<<\"a\\\"b\">>"},
        {print(b.bits({1, 2}, 16)), "<<1,2>>"},
        {print(b.bits({'a', 10}, 16)), "<<97,10>>"},
        {print(b.bits({0x20}, 3)), "<<1:3>>"},
        {print(b.bits({255, 0x70}, 12)), "<<255,7:4>>"},
        {print(b.bits({'a', 0x80}, 9)), "<<97,1:1>>"},
        {print(b.bits({}, 0)), "<<>>"},
    });

    // A view at a bit offset reads across byte boundaries.
    Term orig = b.bits({0x0C, 0x2C, 0x4F, 0xFF}, 32);
    SubBits* sb = (SubBits*)b.take(SUB_BITS_SIZE);
    // Skipping the first 4 bits of 0C 2C 4F FF leaves C2 C4 as the next two bytes, that is 194 and
    // 196. With 19 bits, three one-bits of the following byte are added as 7:3.
    qrts_init_sub_bits(sb, QRTS_SUB_BITS_PLAIN, qrts_heap_bits_data(heap_bits_val(orig)), 4, 16, orig);
    EXPECT_EQ(print(make_boxed((Term*)sb)), "<<194,196>>");
    qrts_init_sub_bits(sb, QRTS_SUB_BITS_PLAIN, qrts_heap_bits_data(heap_bits_val(orig)), 4, 19, orig);
    EXPECT_EQ(print(make_boxed((Term*)sb)), "<<194,196,7:3>>");
    orig = b.bits({0x0C, 0x2C, 0x40}, 24);  // "ab" shifted right by 3 bits
    qrts_init_sub_bits(sb, QRTS_SUB_BITS_PLAIN, qrts_heap_bits_data(heap_bits_val(orig)), 3, 16, orig);
    EXPECT_EQ(print(make_boxed((Term*)sb)), "<<\"ab\">>");

    // An off-heap Binary behind a BinRef and a SubBits, and the BinRef itself.
    TestProcess tp(64);
    std::string text(100, 'x');
    Term big = qrts_new_binary_from_data(&tp.p, text.size(), (const byte*)text.data());
    EXPECT_EQ(print(big), "<<\"" + text + "\">>");
    // The term above is a SubBits whose orig field refers to the BinRef; taken by itself, that
    // prints as a fixed word without any content.
    EXPECT_EQ(print(sub_bits_val(big)->orig), "#BinRef");
}

TEST(TermPrint, Identifiers)
{
    Builder b;
    // The low bits hold the process number and the bits above them the serial, giving the 42 and
    // the 7 in the text.
    Uint pid_data = (Uint(7) << QRTS_PID_NUMBER_BITS) | 42;
    EXPECT_EQ(print(make_internal_pid_data(pid_data)), "<0.42.7>");
    EXPECT_EQ(print(make_internal_port_data(Uint(1) << 40)), "#Port<0.1099511627776>");

    // The table's coding maps identifier data to numbers.
    QrtsPTabIdCoding saved = qrts_pid_coding;
    // The coding is global, so it is put back right after use. With the nibbles swapped, 0x12
    // becomes 0x21, which is 33.
    qrts_pid_coding = {0xFF, 0x0F, 0x0F, 4, 4};  // swap the two low nibbles
    EXPECT_EQ(print(make_internal_pid_data(0x12)), "<0.33.0>");
    qrts_pid_coding = saved;

    // Identifiers of another node show the index of its name atom; those of
    // the local node's own connection entry channel 0.
    Term node_name = b.atom("other@host");
    DistEntry remote{};
    remote.sysname = node_name;
    DistEntry local{};
    local.sysname = b.atom("me@host");
    DistEntry* saved_local = qrts_this_dist_entry;
    // From here to the restoring line below, the local node is this made-up entry. The printer
    // tells the two nodes apart by comparing with it, hence channel 0 for ne_local and the atom
    // index for ne_remote.
    qrts_this_dist_entry = &local;
    NodeEntry ne_remote{};
    ne_remote.sysname = node_name;
    ne_remote.dist_entry = &remote;
    NodeEntry ne_local{};
    ne_local.dist_entry = &local;
    std::string ch = std::to_string(atom_val(node_name));

    // Lays out an external identifier: the fixed head, then its data words. For a pid, the low
    // half of the word is the number and the high half the serial, so (5 << 32) | 17 prints as
    // 17.5.
    auto ext = [&](Term header, NodeEntry* ne, std::vector<Uint> data) {
        Term* hp = b.take(EXTERNAL_THING_HEAD_SIZE + data.size());
        ExternalThing* et = (ExternalThing*)hp;
        et->header = header;
        et->node = ne;
        et->next = nullptr;
        memcpy(et->data, data.data(), 8 * data.size());
        return make_boxed(hp);
    };
    Uint ref_words[2];
    Uint32 nums[4] = {3, 10, 20, 30};  // count 3, then the numbers
    // Four 32-bit values are packed into two 64-bit words. The first is the count and is not
    // printed; the numbers after it come out last to first.
    memcpy(ref_words, nums, sizeof nums);
    check({
        {print(ext(EXTERNAL_PID_HEADER, &ne_remote, {(Uint(5) << 32) | 17})), "<" + ch + ".17.5>"},
        {print(ext(EXTERNAL_PID_HEADER, &ne_local, {(Uint(5) << 32) | 17})), "<0.17.5>"},
        {print(ext(EXTERNAL_PORT_HEADER, &ne_remote, {Uint(1) << 63})), "#Port<" + ch + ".9223372036854775808>"},
        {print(ext(make_external_ref_header(2), &ne_remote, {ref_words[0], ref_words[1]})),
         "#Ref<" + ch + ".30.20.10>"},
    });
    qrts_this_dist_entry = saved_local;

    RefThing* rt = (RefThing*)b.take(REF_THING_SIZE);
    *rt = RefThing{REF_THING_HEADER, QRTS_REF_MARKER, {1, 2, 0xFFFFFFFF}};
    EXPECT_EQ(print(make_boxed((Term*)rt)), "#Ref<0.4294967295.2.1>");
    // The two pid words follow the three numbers and print ahead of them, since the whole sequence
    // is written in reverse.
    PidRefThing* prt = (PidRefThing*)b.take(PID_REF_THING_SIZE);
    *prt = PidRefThing{PID_REF_THING_HEADER, QRTS_REF_MARKER, {1, 2, 3}, {4, 5}};
    EXPECT_EQ(print(make_boxed((Term*)prt)), "#Ref<0.5.4.3.2.1>");
}

// A magic reference prints its numbers like any reference. Printing saves
// its binary in the magic-reference table, so that the printed numbers lead
// back to it, except on a thread writing a crash dump, which leaves the
// table alone.
TEST(TermPrint, MagicReferencesAreSavedUnlessCrashDumping)
{
    for (bool dumping : {true, false}) {
        SCOPED_TRACE(dumping ? "dumping" : "not dumping");
        MagicBinary* mb = qrts_create_magic_binary(8, [](Binary*) { return 1; });
        // The reference lives in this local array and not on a process heap; qrts_mk_magic_ref
        // advances hp past the words it uses.
        Term thing[MAGIC_REF_THING_SIZE];
        Term* hp = thing;
        OffHeap oh{};
        Term ref = qrts_mk_magic_ref(&hp, &oh, mb);
        writing_crash_dump = dumping;
        EXPECT_EQ(print(ref), "#Ref<0." + std::to_string(mb->refn[2]) + "." + std::to_string(mb->refn[1]) + "." +
                                  std::to_string(mb->refn[0]) + ">");
        writing_crash_dump = false;
        MagicBinary* found = qrts_magic_ref_lookup_bin__(mb->refn);
        EXPECT_EQ(found, dumping ? nullptr : mb);
        // A successful lookup holds a count of its own. Unless it is released here, the release
        // below would not free the binary.
        if (found)
            qrts_bin_release(qrts_magic_binary_as_binary(found));
        // The numbers are copied out first because mb must not be read after its last release, yet
        // the final lookup needs them.
        Uint32 num[QRTS_REF_NUMBERS] = {mb->refn[0], mb->refn[1], mb->refn[2]};
        qrts_bin_release(qrts_magic_binary_as_binary(mb));
        EXPECT_EQ(qrts_magic_ref_lookup_bin__(num), nullptr) << "the freed binary left the table";
    }
}

TEST(TermPrint, FunsAndCodeWords)
{
    Builder b;
    qmb_fun_entry fe{};
    fe.module = b.atom("My mod");
    fe.old_index = 3;
    // Stored unsigned but printed as a signed number, so -5 comes back. The module name inside
    // #Fun<...> gets no quotes despite its space, unlike the names of an export fun below.
    fe.old_uniq = (Uint32)-5;
    Term* lf = b.take(3);
    lf[0] = make_fun_header(1, 1, FUN_KIND_LOCAL);
    lf[1] = (Term)&fe;
    lf[2] = make_small(1);
    EXPECT_EQ(print(make_boxed(lf)), "#Fun<My mod.3.-5>");

    export_ ep{};
    ep.info = {b.atom("Lists"), b.atom("reverse"), 1};
    Term* xf = b.take(2);
    xf[0] = make_export_fun_header(1);
    xf[1] = (Term)&ep;
    EXPECT_EQ(print(make_boxed(xf)), "fun 'Lists':reverse/1");
    // Printed whole even when its names use up the budget.
    EXPECT_EQ(print(make_boxed(xf), 2), "fun 'Lists':reverse/1... ");

    // A header word or an address outside loaded code.
    EXPECT_EQ(print(make_arityval(2)), "<cp/header:0x0000000000000080>");
    EXPECT_EQ(print(THE_NON_VALUE), "<TNV>");
    // A non-value ends the printing of the whole term: neither the element after it nor the
    // closing brace follows.
    EXPECT_EQ(print(b.tuple({make_small(1), THE_NON_VALUE, make_small(2)})), "{1,<TNV>");
}

TEST(TermPrintDeathTest, InvalidTagsFailTheLayoutAssertion)
{
    // Each statement runs in a child process that has to die with this text on standard error, so
    // the test program itself goes on.
    EXPECT_DEATH(print(make_catch(3)), "tag_val_def error");
    Term bad_immediate = 0x2B;
    EXPECT_DEATH(print(bad_immediate), "tag_val_def error");
}

// ---------------------------------------------------------------------------
// The budget

TEST(TermPrint, BudgetCutsWithAMarker)
{
    Builder b;
    Term a = b.atom("a");
    Term ta = b.tuple({a});
    Term t1 = b.tuple({make_small(1)});
    Term abc = b.string("abcdef");
    Term bin12 = b.bits({1, 2}, 16);
    Term binab = b.bits({'a', 'b'}, 16);
    // The marker shows that no budget is left, not that text was cut: an integer costs one unit,
    // so 5 with a budget of 1 is complete and still marked, while 2 leaves it clean. "abcdef"
    // costs one unit plus one per character, so 7 prints it all with the marker and 8 without.
    // Names of atoms are never cut, but a name that uses up the budget stops the output, which is
    // why {a} loses its brace at 3.
    check({
        {print(make_small(5), 0), "... "},
        {print(make_small(5), -3), "... "},
        {print(make_small(5), 1), "5... "},
        {print(make_small(5), 2), "5"},
        {print(ta, 3), "{a... "},
        {print(t1, 3), "{1}"},
        {print(ta, 4), "{a}"},
        {print(abc, 3), "\"ab... "},
        {print(abc, 7), "\"abcdef\"... "},
        {print(abc, 8), "\"abcdef\""},
        {print(bin12, 2), "<<1,2... "},
        {print(bin12, 3), "<<1,2>>... "},
        {print(bin12, 4), "<<1,2>>"},
        {print(binab, 2), "<<\"ab... "},
        {print(binab, 3), "<<\"ab\">>... "},
        {print(b.bits({1, 0xE0}, 11), 2), "<<1,7:3>>... "},
        {print(b.atom("hello"), 3), "hello... "},
        {print(b.list({b.atom("hello"), b.atom("x")}), 10), "[hello,x]"},
        {print(b.list({b.atom("hello"), b.atom("x")}), 8), "[hello,x... "},
        {print(b.list({make_small(1), make_small(2), make_small(3)}), 3), "[1,2,... "},
        {print(b.tuple({make_small(1), make_small(2), make_small(3)}), 4), "{1,2,3}... "},
    });
}

TEST(TermPrint, DeepAndLongTermsUseTheWorkStack)
{
    // Nested tuples 2000 deep, each {N, Inner}, and a list of 3000 tuples:
    // the work stack grows far past its on-stack array.
    std::vector<Term> heap(3 * 2000 + 8 * 3000);
    Term* hp = heap.data();
    Term t = NIL;
    // Builds from the inside out: {0,[]} is the innermost tuple and 1999 ends up outermost. Each
    // round uses three words.
    for (int i = 0; i < 2000; i++) {
        hp[0] = make_arityval(2);
        hp[1] = make_small(i);
        hp[2] = t;
        t = make_boxed(hp);
        hp += 3;
    }
    // The largest possible budget keeps the marker out, so only the handling of depth is tested.
    std::string got = print(t, INT64_MAX);
    EXPECT_EQ(got.substr(0, 12), "{1999,{1998,");
    // The last 2005 characters are the six of {0,[]} and the braces closing the other 1999 tuples.
    EXPECT_EQ(got.substr(got.size() - 2005), "{0,[]}" + std::string(1999, '}'));

    Term list = NIL;
    for (int i = 0; i < 3000; i++) {
        hp[0] = make_arityval(1);
        hp[1] = make_small(i);
        // Each element takes four words, two for the tuple and two for the cell. Adding at the
        // front makes the list start with 2999.
        list = CONS(hp + 2, make_boxed(hp), list);
        hp += 4;
    }
    got = print(list, INT64_MAX);
    EXPECT_EQ(got.substr(0, 14), "[{2999},{2998}");
    // Two brackets, two braces per tuple, the commas between elements, and the digits grouped by
    // length: 10 numbers of one digit, 90 of two, 900 of three and 2000 of four, 19891 characters
    // in all.
    EXPECT_EQ(got.size(), 2 + 3000 * 2 + 2999 + (10 + 90 * 2 + 900 * 3 + 2000 * 4));
}

// ---------------------------------------------------------------------------
// Failing writes

TEST(TermPrint, FailingWriteEndsPrintingWithItsValue)
{
    Builder b;
    Term t = b.tuple({b.atom("abc"), b.string("xyz"), b.bits({1, 2}, 16), make_small(12345)});
    std::string full = print(t);
    ASSERT_EQ(full, "{abc,\"xyz\",<<1,2>>,12345}");
    // Tries each position at which the output can be stopped, so every write of the printer gets
    // its turn to fail.
    for (int cut = 0; cut < (int)full.size(); cut++) {
        Sink s;
        s.fail_after = cut;
        s.fail_with = -ENOSPC;
        EXPECT_EQ(qrts_printf_term(sink_write, &s, t, 100000), -ENOSPC) << cut;
        // Compared with a prefix of the length actually kept, because the chunk crossing the cut
        // is dropped whole and the text may be shorter than cut.
        EXPECT_EQ(s.text, full.substr(0, s.text.size())) << cut;
    }
    // No "... " after a failure, even when the budget is used up.
    Sink s;
    s.fail_after = 0;
    // With a budget of 0 the marker is the first thing written, and the sink refuses even that.
    EXPECT_EQ(qrts_printf_term(sink_write, &s, make_small(1), 0), -EIO);
    EXPECT_EQ(s.text, "");
}

TEST(TermPrint, ReturnsTheSumOfTheWriteResults)
{
    // A sink that takes each chunk but reports one character per chunk.
    auto one_per_chunk = [](void* arg, const char* buf, size_t len) -> int {
        ((std::string*)arg)->append(buf, len);
        // Reporting 1 whatever the length separates a sum of write results from a count of bytes:
        // seven characters in five chunks return 5.
        return 1;
    };
    Builder b;
    std::string out;
    Sint64 res = qrts_printf_term(one_per_chunk, &out, b.tuple({make_small(10), b.atom("ok")}), 100);
    EXPECT_EQ(out, "{10,ok}");
    EXPECT_EQ(res, 5) << "{ 10 , ok }";
}

// ---------------------------------------------------------------------------
// %T in the printf engine

TEST(TermPrint, PrintfConversion)
{
    ASSERT_EQ(qrts_printf_eterm_func, qrts_printf_term) << "installed at start-up";
    Builder b;
    Term t = b.tuple({b.atom("ok"), b.string("text")});
    char buf[128];
    auto fmt = [&](const char* format, Term term) {
        int n = qrts_snprintf(buf, sizeof buf, format, term);
        // Equal lengths show that the result counts the padding and marker too, and that the text
        // fitted into the buffer.
        EXPECT_EQ(n, (int)strlen(buf)) << format;
        return std::string(buf);
    };
    // The precision is the printer's budget, and the width pads the finished text, marker
    // included. {ok,"text"} has 11 characters, so a width of 20 adds 9 spaces; "{ok... " has 7, so
    // a width of 12 adds 5.
    check({
        {fmt("<%T>", t), "<{ok,\"text\"}>"},
        {fmt("<%.3T>", t), "<{ok... >"},
        {fmt("<%.8T>", t), "<{ok,\"tex... >"},
        {fmt("<%20T>", t), "<         {ok,\"text\"}>"},
        {fmt("<%-20T>", t), "<{ok,\"text\"}         >"},
        {fmt("<%12.3T>", t), "<     {ok... >"},
        {fmt("<%.0T>", t), "<... >"},
    });

    // Without a precision the budget is 100000 units.
    std::vector<Term> heap(2 * 100001);
    Term list = NIL;
    for (int i = 0; i < 100001; i++)
        list = CONS(&heap[2 * i], make_small(0), list);
    std::string out;
    // Collects into a string because the output is about 200000 bytes, far more than buf holds.
    struct Collect {
        static int write(void* arg, const char* b, size_t len)
        {
            ((std::string*)arg)->append(b, len);
            return (int)len;
        }
    };
    EXPECT_GT(qrts_cbprintf(Collect::write, &out, "%T", list), 0);
    // The list itself takes one unit and each zero another, so 99999 zeros with their commas
    // follow the opening bracket, and then the four characters of the marker.
    EXPECT_EQ(out.size(), 1 + 99999 * 2 + 4);
    EXPECT_EQ(out.substr(out.size() - 8), "0,0,... ");
}
