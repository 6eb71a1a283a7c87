// The module assembler and disassembler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/qasm/qasm.h"
#include "tools/qasm/qasm_term.h"

namespace {

// Exercises the assembler and disassembler through four tests that share no state. Listing text
// becomes module bytes, the bytes become text again, and that text is assembled once more;
// comparing the two byte vectors shows whether printing lost anything. The other tests pin the
// error text for malformed listings, the chunks derived from a small module, and terms at the
// edges of their encodings. Most calls that produce bytes or text sit in ASSERT_TRUE, because the
// steps after them use the result.
std::string read_file(const std::filesystem::path& p)
{
    // Binary mode and the unformatted stream iterators keep each byte, whitespace included. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every listing in the repository assembles, prints back, and assembles again
// to the same bytes; printing that file again gives the same listing.
TEST(Qasm, RoundTripsEveryListingInTheRepository)
{
    int listings = 0;
    for (const char* dir : {"boot", "tests/data/modules"}) {
        std::filesystem::path root = std::filesystem::path(DRUX_SOURCE_DIR) / dir;
        // The directory iterator throws on a missing root, so an absent directory is skipped here
        // and left to the count check at the end.
        if (!std::filesystem::exists(root))
            continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.path().extension() != ".qasm")
                continue;
            // Adds the path to failure messages, since one test body covers many files.
            SCOPED_TRACE(entry.path().string());
            listings++;
            std::vector<uint8_t> first, second;
            std::string error, printed, reprinted;
            ASSERT_TRUE(qasm::assemble(read_file(entry.path()), entry.path().string(), first, error)) << error;
            ASSERT_TRUE(qasm::disassemble(first.data(), first.size(), printed, error)) << error;
            ASSERT_TRUE(qasm::assemble(printed, "printed", second, error)) << error << "\n" << printed;
            EXPECT_EQ(first, second) << printed;
            ASSERT_TRUE(qasm::disassemble(second.data(), second.size(), reprinted, error)) << error;
            EXPECT_EQ(printed, reprinted);
        }
    }
    // Without this floor the test would pass having checked nothing, for example when both
    // directories are missing.
    EXPECT_GE(listings, 3);
}

struct BadListing {
    const char* body;  // after "module m\n"
    // Expected start of the message, with the listing name and line number.
    const char* error;
};

TEST(Qasm, RefusesBadListingsWithFileAndLine)
{
    const BadListing cases[] = {
        {"function f/0\n    retrun\n", "t:3: unknown instruction retrun"},
        {"function f/0\n    move x0\n", "t:3: move takes 2 operands, not 1"},
        {"function f/0\n    jump @nowhere\n", "t:3: undefined label @nowhere"},
        {"function f/0\n    move x1024 x0\n    return\n", "t:3: register number above 1023"},
        {"function f/0\n    move -5 x0\n", "t:3: a bare number is an unsigned word; write an integer term as #-5"},
        {"function f/0\n    label 3\n", "t:3: label is written by the assembler, not in the listing"},
        {"function f/0\n    i_move x0 x1\n", "t:3: i_move exists only inside the loader"},
        {"function f/0\n    return\n@end:\n", "t:4: a label must be followed by an instruction other than line"},
        {"function f/0\n", "t:2: function f/0 has no instructions"},
        {"export g/1\nfunction f/0\n    return\n", "t:2: exported function g/1 is not defined"},
        {"function f/0\n    return\nfunction f/0\n    return\n", "t:4: function f/0 is defined twice"},
        {"function f/0\n    move {a, b x0\n", "t:3: expected '}'"},
        {"function f/0\n    move \"abc x0\n", "t:3: unterminated string"},
        {"function f/0\n    put_tuple2 (x0) x1\n", "t:3: an operand list can only be the last operand"},
        {"function f/0\n    test_heap alloc(words 1 bytes 2) 0\n", "t:3: alloc() counts words, floats or funs, not bytes"},
        {"function f/0\n    make_fun3 lambda(g/1, 0) x0 ()\n", "t:3: lambda of undefined function g/1"},
        {"function f/0\n    move #{a => 1, a => 2} x0\n", "t:3: the map has the key a twice"},
        {"function f/0\n    call_ext 1 m:f/256\n", "t:3: an imported function has at most 255 arguments"},
        {"    return\n", "t:2: instruction return outside a function"},
        // Strings are code points; atoms are valid UTF-8, and a bad one is
        // shown with its bytes escaped.
        {"function f/0\n    move \"a\\x{110000}\" x0\n", "t:3: the string holds \\x{110000}, which is not a code point"},
        {"function f/0\n    move [1 | \"\\x{D800}\"] x0\n", "t:3: the string holds \\x{D800}, which is not a code point"},
        {"function f/0\n    move \"\xED\xB0\x80\" x0\n", "t:3: the string holds \\x{DC00}, which is not a code point"},
        {"function f/0\n    move \"\xC1\xBF\" x0\n", "t:3: invalid UTF-8 in the listing"},
        {"function f/0\n    move 'a\\x{D800}' x0\n", "t:3: the atom 'a\\xED\\xA0\\x80' is not valid UTF-8"},
        {"function f/0\n    move '\\x{110000}\\'' x0\n", "t:3: the atom '\\xF4\\x90\\x80\\x80\\x27' is not valid UTF-8"},
    };
    for (const BadListing& c : cases) {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(qasm::assemble(std::string("module m\n") + c.body, "t", out, error)) << c.body;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: a message may carry more text after the expected part, but nothing before it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    }
    std::vector<uint8_t> out;
    std::string error;
    // This listing has no module line, so it cannot go through the table, whose loop always adds
    // one.
    EXPECT_FALSE(qasm::assemble("function f/0\n    return\n", "t", out, error));
    EXPECT_EQ(error, "t:1: the listing does not name its module (module NAME)");
}

TEST(Qasm, DerivedTables)
{
    std::vector<uint8_t> out;
    std::string error;
    // The call to a:b/0 appears twice on purpose: the import table must hold it once, giving two
    // imports for three calls.
    ASSERT_TRUE(qasm::assemble("module m\nexport f/0\nfunction f/0\n    call_ext 0 a:b/0\n    call_ext 0 a:b/0\n"
                               "    call_ext_only 0 a:c/0\n",
                               "t", out, error))
        << error;
    std::vector<qasm::chunk::Chunk> chunks;
    ASSERT_TRUE(qasm::chunk::walk(out.data(), out.size(), chunks));
    std::vector<std::string> ids;
    for (const auto& c : chunks)
        ids.push_back(c.id);
    // Both the set of chunks and their order are fixed: this module yields these four and no
    // others.
    EXPECT_EQ(ids, (std::vector<std::string>{"AtU8", "Code", "ImpT", "ExpT"}));
    // Atoms: m, f, a, b, c; two imports; code header: 16, 0, 169, 3 labels, 1 function.
    EXPECT_EQ(chunks[0].size, 4u + 2 + 2 + 2 + 2 + 2);
    // A four-byte count and two entries of 12 bytes make 28; a repeated a:b/0 would make it 40.
    EXPECT_EQ(chunks[2].size, 4u + 2 * 12);
    const uint8_t* code = chunks[1].data;
    // Header fields are 32 bits wide with the high byte first, so bytes 11, 15 and 19 are the low
    // bytes of the third, fourth and fifth fields.
    EXPECT_EQ(code[11], 169);
    EXPECT_EQ(code[15], 3);
    EXPECT_EQ(code[19], 1);
}

TEST(Qasm, TermsEncodeCanonically)
{
    using qasm::Term;
    std::vector<uint8_t> out;
    std::string error;
    // Picked for edges: empty containers, an improper list, the highest code point, a binary of a
    // single bit, the sign of negative zero, and integers around the limits of one byte, a signed
    // 32-bit word and an unsigned 64-bit word (18446744073709551616 is 2^64).
    for (const char* literal : {"{}", "[1, 2 | x]", "\"\\x{10FFFF}\"", "<<>>", "<<1:1>>", "#{}", "-0.0",
                                "{18446744073709551616, -2147483649, 2147483647, 255, 256}"}) {
        std::string listing = std::string("module m\nfunction f/0\n    move lit(") + literal + ") x0\n    return\n";
        ASSERT_TRUE(qasm::assemble(listing, "t", out, error)) << literal << ": " << error;
        std::string printed;
        ASSERT_TRUE(qasm::disassemble(out.data(), out.size(), printed, error)) << error;
        std::vector<uint8_t> again;
        ASSERT_TRUE(qasm::assemble(printed, "t", again, error)) << error;
        // Bytes are compared rather than text, so the printer may spell a term differently from
        // the literal as long as it encodes the same.
        EXPECT_EQ(out, again) << literal;
    }
    Term big;
    ASSERT_TRUE(qasm::BigInt::from_decimal("-123456789012345678901234567890", big.integer));
    // The term is built by hand, so its kind has to be set beside the parsed integer before
    // encoding.
    big.kind = Term::INTEGER;
    std::vector<uint8_t> ext = qasm::qasm_etf_encode(big);
    Term back;
    ASSERT_TRUE(qasm::qasm_etf_decode(ext.data(), ext.size(), back));
    // Thirty digits exceed 64 bits, so sign and full magnitude must survive both directions.
    EXPECT_EQ(qasm::term_to_text(back), "-123456789012345678901234567890");
}

}  // namespace
