// The module file reader: container, chunk tables, result codes, checksum,
// literal decoding and the literal store.
#include <gtest/gtest.h>

#include <functional>

#include "drux/code/drux_file.h"
#include "drux/code/drux_load_settings.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"
#include "tools/qasm/qasm.h"
#include "tools/qasm/qasm_format.h"

namespace {

using Chunks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The shared module most tests start from. Its three functions take two labels each, and label 0
// is counted too, so the label count is 3 * 2 + 1 = 7. It has no literal operands and reads back
// with fallback types, so tests that need a literal or type chunk build their own. Many cases
// patch bytes at fixed offsets in its chunks, so a change to the names, their order or the loc()
// values can move what those offsets hit.
const char* const kModule = R"(
module demo
export add/2
export start/0

function add/2 loc("demo.q", 3)
    gc_bif2 @none 2 quimbo:'+'/2 x0 x1 x0
    return

function start/0
    allocate 0 0
    line loc(7)
    call_ext 1 lists:reverse/1
    make_fun3 lambda(helper/1, 1) x0 (x1)
    call 2 @add/2
    deallocate 0
    return

function helper/1
    move [] x0
    return
)";

// Turns a listing into module bytes. A value-returning function cannot use ASSERT, so a listing
// that fails to assemble is recorded as a failure with its error text, and the test goes on with
// whatever bytes came out.
std::vector<uint8_t> assemble(const std::string& listing)
{
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(qasm::assemble(listing, "test", out, error)) << error;
    return out;
}

// Copies every chunk out of the container in file order. The copies own their bytes, so a caller
// can resize or patch them and rebuild the container with read(Chunks), which works out the sizes
// again.
Chunks split(const std::vector<uint8_t>& file)
{
    std::vector<qasm::chunk::Chunk> chunks;
    EXPECT_TRUE(qasm::chunk::walk(file.data(), file.size(), chunks));
    Chunks out;
    for (const auto& c : chunks)
        out.push_back({c.id, std::vector<uint8_t>(c.data, c.data + c.size)});
    return out;
}

// Finds a chunk by id, or appends an empty one when there is none, which is how tests add "Type",
// "LitT" or "DbgB". Appending may reallocate the list, so a reference from an earlier call must
// not be used after a call that can add a chunk.
std::vector<uint8_t>& chunk(Chunks& chunks, const std::string& id)
{
    for (auto& c : chunks)
        if (c.first == id)
            return c.second;
    chunks.push_back({id, {}});
    return chunks.back().second;
}

// Removes every chunk with this id; an id that is not there leaves the list unchanged.
void drop(Chunks& chunks, const std::string& id)
{
    std::erase_if(chunks, [&](const auto& c) { return c.first == id; });
}

// Overwrites four bytes in place, most significant first: 256 becomes 00 00 01 00. There is no
// bounds check, so at + 4 must not exceed the size of the vector.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v[at + i] = (uint8_t)(x >> (24 - 8 * i));
}

// Builds chunk contents from whole 32-bit words. Fields of other widths are appended to the result
// by the caller.
std::vector<uint8_t> be32(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> v;
    for (uint32_t w : words)
        qasm::put_u32(v, w);
    return v;
}

// Each test gets a zeroed file, so TearDown has something valid to free even when the test reads
// no module. A test that reads more than once frees the file between successful reads, because the
// next read fills the same structure.
class DruxFileTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        druxfile_free(&file);
        // A process-wide setting that LocalsAreReadOnlyForListings turns on. Without the reset,
        // later tests would also read the locals chunk.
        qrts_jit_asm_dump = 0;
    }

    // Keeps the bytes in a member so that they outlive the call and any temporary passed in; the
    // checksum test reads them again through buffer.
    int read(const std::vector<uint8_t>& bytes)
    {
        buffer = bytes;
        return druxfile_read(buffer.data(), buffer.size(), &file);
    }
    int read(const Chunks& chunks) { return read(qasm::chunk::build(chunks)); }

    std::vector<uint8_t> buffer;
    DruxFile file = {};
};

// Checks the tables against the listing. Index 0 of the line items and of the file names is
// reserved, so the two loc() entries become items 1 and 2, and "demo.q" becomes name 1 after the
// default name.
TEST_F(DruxFileTest, ReadsAnAssembledModule)
{
    ASSERT_EQ(read(assemble(kModule)), DRUXFILE_READ_SUCCESS);
    EXPECT_EQ(file.module, qrts_atom_put((const byte*)"demo", 4, QRTS_ATOM_ENC_UTF8, 1));
    EXPECT_EQ(file.exports.count, 2);
    EXPECT_EQ(file.exports.entries[1].arity, 0);
    EXPECT_EQ(file.imports.count, 2);
    // Imports keep the order of first use: '+'/2 is entry 0 and lists:reverse/1 is entry 1.
    EXPECT_EQ(file.imports.entries[1].arity, 1);
    ASSERT_EQ(file.lambdas.count, 1);
    EXPECT_EQ(file.lambdas.entries[0].num_free, 1);
    EXPECT_EQ(file.code.function_count, 3);
    EXPECT_EQ(file.code.label_count, 7);
    EXPECT_EQ(file.code.max_opcode, 171);  // make_fun3
    EXPECT_EQ(file.lines.item_count, 3);
    EXPECT_EQ(file.lines.items[1].line, 3);
    EXPECT_EQ(file.lines.items[1].file, 1);
    // loc(7) names no file, so it falls back to name 0, the module's default name.
    EXPECT_EQ(file.lines.items[2].file, 0);
    EXPECT_EQ(file.lines.location_size, 4);
    EXPECT_EQ(file.lines.instruction_count, 2u);
    EXPECT_TRUE(file.types.fallback);
    // The file names: the module's default name and "demo.q" as character lists.
    ASSERT_EQ(file.lines.name_count, 2);
    // File names are stored as literals and the table holds only their indexes. The loop walks the
    // list cell by cell, reading each head as a small integer character.
    Term name = druxfile_get_literal(&file, file.lines.names[0]);
    std::string text;
    for (; is_list(name); name = CDR(list_val(name)))
        text += (char)signed_val(CAR(list_val(name)));
    EXPECT_EQ(text, "demo.qmb");
}

struct BadCase {
    const char* what;
    // Edits the chunk list of a freshly assembled module. The container is rebuilt afterwards, so
    // the fault lies inside a chunk and never in the container's own sizes.
    std::function<void(Chunks&)> change;
    int expected;
};

// One fault per case, each expected to give the code of the chunk it sits in. Failures are
// reported with the case's text and do not stop the loop.
TEST_F(DruxFileTest, MalformedChunksGiveTheirResultCode)
{
    // The patched offsets follow the chunk layouts. "Code" holds its header size at 0, the
    // instruction set at 4, the label count at 12 and the function count at 16. The other tables
    // begin with a count, and import and export entries take 12 bytes, so offset 12 is the third
    // field of the first entry: the arity of an import, the label of an export. Lambda entries
    // take 24 bytes, with the arity at 8 and the free count at 20. "Line" has its instruction
    // count at 8, its item count at 12 and its first item at 20.
    const std::vector<BadCase> cases = {
        {"no code chunk", [](Chunks& c) { drop(c, "Code"); }, DRUXFILE_READ_MISSING_CODE_CHUNK},
        {"code chunk of 3 bytes", [](Chunks& c) { chunk(c, "Code").resize(3); }, DRUXFILE_READ_CORRUPT_CODE_CHUNK},
        {"code header of 12 bytes", [](Chunks& c) { put32(chunk(c, "Code"), 0, 12); }, DRUXFILE_READ_CORRUPT_CODE_CHUNK},
        {"code header past the chunk", [](Chunks& c) { put32(chunk(c, "Code"), 0, 1000); }, DRUXFILE_READ_CORRUPT_CODE_CHUNK},
        {"instruction set 1", [](Chunks& c) { put32(chunk(c, "Code"), 4, 1); }, DRUXFILE_READ_CORRUPT_CODE_CHUNK},
        {"label count beyond the code", [](Chunks& c) { put32(chunk(c, "Code"), 12, 0xFFFFFFFF); }, DRUXFILE_READ_CORRUPT_CODE_CHUNK},
        {"function count beyond the code", [](Chunks& c) { put32(chunk(c, "Code"), 16, 1000000); }, DRUXFILE_READ_CORRUPT_CODE_CHUNK},
        {"no atom table", [](Chunks& c) { drop(c, "AtU8"); }, DRUXFILE_READ_MISSING_ATOM_TABLE},
        {"only the old atom table", [](Chunks& c) { c.push_back({"Atom", chunk(c, "AtU8")}); drop(c, "AtU8"); }, DRUXFILE_READ_OBSOLETE_ATOM_TABLE},
        {"atom count 0", [](Chunks& c) { put32(chunk(c, "AtU8"), 0, 0); }, DRUXFILE_READ_CORRUPT_ATOM_TABLE},
        {"atom count 0x8000000", [](Chunks& c) { put32(chunk(c, "AtU8"), 0, 0x8000000); }, DRUXFILE_READ_CORRUPT_ATOM_TABLE},
        {"atom count beyond the chunk", [](Chunks& c) { put32(chunk(c, "AtU8"), 0, 0x7000000); }, DRUXFILE_READ_CORRUPT_ATOM_TABLE},
        {"atom text past the chunk", [](Chunks& c) { chunk(c, "AtU8")[4] = 200; }, DRUXFILE_READ_CORRUPT_ATOM_TABLE},
        {"atom text not UTF-8", [](Chunks& c) { chunk(c, "AtU8")[5] = 0xFF; }, DRUXFILE_READ_CORRUPT_ATOM_TABLE},
        {"no import table", [](Chunks& c) { drop(c, "ImpT"); }, DRUXFILE_READ_MISSING_IMPORT_TABLE},
        {"import arity 256", [](Chunks& c) { put32(chunk(c, "ImpT"), 12, 256); }, DRUXFILE_READ_CORRUPT_IMPORT_TABLE},
        {"import atom out of range", [](Chunks& c) { put32(chunk(c, "ImpT"), 4, 99); }, DRUXFILE_READ_CORRUPT_IMPORT_TABLE},
        {"import count beyond the chunk", [](Chunks& c) { put32(chunk(c, "ImpT"), 0, 44739241); }, DRUXFILE_READ_CORRUPT_IMPORT_TABLE},
        {"import chunk of 2 bytes", [](Chunks& c) { chunk(c, "ImpT").resize(2); }, DRUXFILE_READ_CORRUPT_IMPORT_TABLE},
        {"no export table", [](Chunks& c) { drop(c, "ExpT"); }, DRUXFILE_READ_MISSING_EXPORT_TABLE},
        {"export label with top bit", [](Chunks& c) { put32(chunk(c, "ExpT"), 12, 0x80000002); }, DRUXFILE_READ_CORRUPT_EXPORT_TABLE},
        {"export count 2^26", [](Chunks& c) { put32(chunk(c, "ExpT"), 0, 1u << 26); }, DRUXFILE_READ_CORRUPT_EXPORT_TABLE},
        {"lambda chunk of 4 + 24k + 8 bytes", [](Chunks& c) { chunk(c, "FunT").resize(4 + 24 + 8); }, DRUXFILE_READ_CORRUPT_LAMBDA_TABLE},
        {"lambda chunk of 3 bytes", [](Chunks& c) { chunk(c, "FunT").resize(3); }, DRUXFILE_READ_CORRUPT_LAMBDA_TABLE},
        {"lambda count beyond the chunk", [](Chunks& c) { put32(chunk(c, "FunT"), 0, 0x1000000); }, DRUXFILE_READ_CORRUPT_LAMBDA_TABLE},
        {"lambda arity 256", [](Chunks& c) { put32(chunk(c, "FunT"), 8, 256); }, DRUXFILE_READ_CORRUPT_LAMBDA_TABLE},
        {"lambda free count 256", [](Chunks& c) { put32(chunk(c, "FunT"), 20, 256); }, DRUXFILE_READ_CORRUPT_LAMBDA_TABLE},
        {"lambda free count above its arity", [](Chunks& c) { put32(chunk(c, "FunT"), 20, 2); }, DRUXFILE_READ_CORRUPT_LAMBDA_TABLE},
        {"literal chunk of 2 bytes", [](Chunks& c) { chunk(c, "LitT") = {0, 0}; }, DRUXFILE_READ_CORRUPT_LITERAL_TABLE},
        {"literal record past the table", [](Chunks& c) { chunk(c, "LitT") = be32({0, 1, 100}); }, DRUXFILE_READ_CORRUPT_LITERAL_TABLE},
        {"literal count beyond the table", [](Chunks& c) { chunk(c, "LitT") = be32({0, 0x3000000}); }, DRUXFILE_READ_CORRUPT_LITERAL_TABLE},
        {"literal without version byte", [](Chunks& c) { chunk(c, "LitT") = be32({0, 1, 1}); chunk(c, "LitT").push_back(97); }, DRUXFILE_READ_CORRUPT_LITERAL_TABLE},
        {"literal table not zlib", [](Chunks& c) { chunk(c, "LitT") = be32({100, 0x12345678}); }, DRUXFILE_READ_CORRUPT_LITERAL_TABLE},
        {"line chunk of 3 bytes", [](Chunks& c) { chunk(c, "Line").resize(3); }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"line chunk of 16 bytes", [](Chunks& c) { chunk(c, "Line").resize(16); }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"line items beyond the chunk", [](Chunks& c) { put32(chunk(c, "Line"), 12, 0x7000000); }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"line items count 2^27", [](Chunks& c) { put32(chunk(c, "Line"), 12, 1u << 27); }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"line instructions beyond the code", [](Chunks& c) { put32(chunk(c, "Line"), 8, 0xFFFFFFF0); }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"line item a label", [](Chunks& c) { chunk(c, "Line")[21] = 0x35; }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"line file index past the names", [](Chunks& c) { chunk(c, "Line")[20] = 0x52; }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"file name not UTF-8", [](Chunks& c) { chunk(c, "Line").back() = 0xFF; }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"file name length with top bit", [](Chunks& c) { auto& l = chunk(c, "Line"); l[l.size() - 8] = 0x80; }, DRUXFILE_READ_CORRUPT_LINE_TABLE},
        {"type chunk of 3 bytes", [](Chunks& c) { chunk(c, "Type") = {0, 0, 3}; }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"type count 0", [](Chunks& c) { chunk(c, "Type") = be32({3, 0}); }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"type count beyond the chunk", [](Chunks& c) { chunk(c, "Type") = be32({3, 100, 0x0FFF0000}); }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"first type not any value", [](Chunks& c) { chunk(c, "Type") = be32({3, 1}); chunk(c, "Type").insert(chunk(c, "Type").end(), {0x00, 0x20}); }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"type word 0", [](Chunks& c) { chunk(c, "Type") = be32({3, 2, 0x0FFF0000}); }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"unit without bitstring", [](Chunks& c) { chunk(c, "Type") = be32({3, 2, 0x0FFF4001}); chunk(c, "Type").push_back(7); }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"type bounds past the chunk", [](Chunks& c) { chunk(c, "Type") = be32({3, 2, 0x0FFF1020}); }, DRUXFILE_READ_CORRUPT_TYPE_TABLE},
        {"debug chunk of 8 bytes", [](Chunks& c) { chunk(c, "DbgB") = be32({0, 1}); }, DRUXFILE_READ_CORRUPT_DEBUG_TABLE},
        {"debug items beyond the chunk", [](Chunks& c) { chunk(c, "DbgB") = be32({0, 1000, 0}); }, DRUXFILE_READ_CORRUPT_DEBUG_TABLE},
        {"debug item not a call", [](Chunks& c) { chunk(c, "DbgB") = be32({0, 1, 0}); chunk(c, "DbgB").insert(chunk(c, "DbgB").end(), {19, 0, 0}); }, DRUXFILE_READ_CORRUPT_DEBUG_TABLE},
        {"debug variables do not add up", [](Chunks& c) { chunk(c, "DbgB") = be32({0, 1, 1}); chunk(c, "DbgB").insert(chunk(c, "DbgB").end(), {4, 0x00, 0x17, 0x00}); }, DRUXFILE_READ_CORRUPT_DEBUG_TABLE},
        // call {u 0} (z1 list of {i 2^62} {x 0}): the reader makes the big
        // integer a literal of its own, which no name may be.
        {"debug name a big integer", [](Chunks& c) { chunk(c, "DbgB") = be32({0, 1, 1}); chunk(c, "DbgB").insert(chunk(c, "DbgB").end(), {4, 0x00, 0x17, 0x20, 0xD9, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x03}); }, DRUXFILE_READ_CORRUPT_DEBUG_TABLE},
    };
    for (const BadCase& c : cases) {
        // Assembled again for every case, so that one case's damage cannot carry over to the next.
        Chunks chunks = split(assemble(kModule));
        c.change(chunks);
        EXPECT_EQ(read(chunks), c.expected) << c.what;
        druxfile_free(&file);
    }
}

// These edits are made on the finished file, because rebuilding it from chunks would correct the
// sizes being broken.
TEST_F(DruxFileTest, ContainerFaultsAreCorruptHeaders)
{
    std::vector<uint8_t> good = assemble(kModule);
    // Applies one change to a fresh copy of the good file and frees the result, so the checks
    // below do not depend on their order.
    auto with = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
        std::vector<uint8_t> b = good;
        change(b);
        int res = read(b);
        druxfile_free(&file);
        return res;
    };
    EXPECT_EQ(with([](auto& b) { b.resize(7); }), DRUXFILE_READ_CORRUPT_FILE_HEADER);
    EXPECT_EQ(with([](auto& b) { b[3] = '2'; }), DRUXFILE_READ_CORRUPT_FILE_HEADER);
    EXPECT_EQ(with([](auto& b) { b[11] = 'Y'; }), DRUXFILE_READ_CORRUPT_FILE_HEADER);
    // The size word at offset 4 leaves out the first 8 bytes, so size - 8 is correct; size - 7
    // claims one byte more than the buffer has.
    EXPECT_EQ(with([](auto& b) { put32(b, 4, (uint32_t)b.size() - 7); }), DRUXFILE_READ_CORRUPT_FILE_HEADER);
    // The last chunk's padding reaching past the form.
    EXPECT_EQ(with([](auto& b) {
                  // A chunk with one data byte needs three bytes of padding. The form is made to
                  // end right after the data byte, so the chunk itself fits but its padding does
                  // not.
                  b.insert(b.end(), {'X', 'Y', 'Z', 'W', 0, 0, 0, 1, 9});
                  put32(b, 4, (uint32_t)b.size() - 8);
              }),
              DRUXFILE_READ_CORRUPT_FILE_HEADER);
    // The form size is left as it was, so the 13 extra bytes lie after the form and are ignored.
    EXPECT_EQ(with([](auto& b) { b.insert(b.end(), 13, 0xEE); }), DRUXFILE_READ_SUCCESS);
}

TEST_F(DruxFileTest, AcceptedOddForms)
{
    Chunks chunks = split(assemble(kModule));
    // A code header of 20 bytes: its last four bytes are skipped.
    auto& code = chunk(chunks, "Code");
    // The header size does not count its own word: the usual 16 bytes end at offset 20, where the
    // code begins. Claiming 20 means four more bytes must be inserted there, or the reader would
    // skip the first four bytes of the code.
    put32(code, 0, 20);
    code.insert(code.begin() + 20, {1, 2, 3, 4});
    // Line table version 1: no line information.
    put32(chunk(chunks, "Line"), 0, 1);
    // Type table version 2: the fallback table.
    chunk(chunks, "Type") = be32({2, 77});
    // A debug table of another version is ignored.
    chunk(chunks, "DbgB") = be32({5});
    ASSERT_EQ(read(chunks), DRUXFILE_READ_SUCCESS);
    // The items are still present in the chunk, but version 1 makes the reader drop them.
    EXPECT_EQ(file.lines.item_count, 0);
    EXPECT_TRUE(file.types.fallback);
    // The fallback table is not empty: it holds a single entry, so type index 0 still exists.
    EXPECT_EQ(file.types.count, 1);
    EXPECT_EQ(file.debug.item_count, 0);
}

TEST_F(DruxFileTest, CompactAtomLengthsAndLongLines)
{
    Chunks chunks = split(assemble("module m\nfunction '" + std::string(200, 'b') + "'/0 loc(70000)\n    return\n"));
    // Rewrite the atom table with a negative count and compact lengths.
    auto& atoms = chunk(chunks, "AtU8");
    // A negative count says that the lengths are in the compact encoding, and its magnitude is the
    // number of atoms. Here -2 announces two atoms, and the table read has count 3 because entry 0
    // is reserved.
    std::vector<uint8_t> compact = be32({(uint32_t)-2});
    qasm::compact_put(compact, 0, 1);
    compact.push_back('m');
    // A length above 15 does not fit in the one-byte compact form, so 200 exercises the longer
    // form while the 1 for 'm' uses the short one.
    qasm::compact_put(compact, 0, 200);
    compact.insert(compact.end(), 200, 'b');
    atoms = compact;
    ASSERT_EQ(read(chunks), DRUXFILE_READ_SUCCESS);
    EXPECT_EQ(file.atoms.count, 3);
    EXPECT_EQ(file.lines.location_size, 4);
    // 70000 is above 65535, so the line number would be cut short if it were held in 16 bits.
    EXPECT_EQ(file.lines.items[1].line, 70000);
}

TEST_F(DruxFileTest, VersionThreeTypesAndDebugItems)
{
    Chunks chunks = split(assemble("module m\nfunction f/0\n    return\n"));
    // Types: any value; an integer 1..10; a bitstring with unit 8.
    std::vector<uint8_t> types = be32({3, 3});
    // Two 16-bit type words: 0x0FFF, which the first entry must be, and 0x3020, which announces
    // both a lower and an upper bound.
    types.insert(types.end(), {0x0F, 0xFF, 0x30, 0x20});
    // The bounds follow their type word as eight bytes each, most significant first, the minimum
    // before the maximum.
    for (int64_t v : {1, 10})
        for (int s = 56; s >= 0; s -= 8)
            types.push_back((uint8_t)(v >> s));
    // The unit byte holds the unit minus one, so 7 is read as 8.
    types.insert(types.end(), {0x40, 0x02, 7});
    chunk(chunks, "Type") = types;
    // One debug item: call {a entry} (z1 list of {i 1} {x 0}).
    std::vector<uint8_t> debug = be32({0, 1, 1});
    // Opcode 4 is the call. Then come 0x32 for atom 3, 0x17 opening the list, 0x20 for its length
    // of 2, 0x11 for the integer 1 and 0x03 for x 0. A variable takes two list elements, a name
    // and a value, so these two make up the one variable that the last header word declares.
    debug.insert(debug.end(), {4, 0x32, 0x17, 0x20, 0x11, 0x03});
    chunk(chunks, "DbgB") = debug;
    auto& atoms = chunk(chunks, "AtU8");
    // The module's own atoms are m and f, so the appended "entry" becomes atom 3, the index used
    // in the debug item. The count has to be raised along with the text, or index 3 would be out
    // of range.
    put32(atoms, 0, 3);
    atoms.insert(atoms.end(), {5, 'e', 'n', 't', 'r', 'y'});
    ASSERT_EQ(read(chunks), DRUXFILE_READ_SUCCESS);
    ASSERT_EQ(file.types.count, 3);
    EXPECT_FALSE(file.types.fallback);
    EXPECT_EQ(file.types.entries[1].min, 1);
    EXPECT_EQ(file.types.entries[1].max, 10);
    EXPECT_EQ(file.types.entries[2].unit, 8u);
    ASSERT_EQ(file.debug.item_count, 1);
    // The atom entry stands in place of a frame size and is read as -2, which keeps it apart from
    // real sizes, including 0.
    EXPECT_EQ(file.debug.items[0].frame_size, -2);
    EXPECT_EQ(file.debug.items[0].num_vars, 1);
    EXPECT_EQ(file.debug.terms[0], make_small(1));
    EXPECT_EQ(file.debug.terms[1], (Term)3);
}

TEST_F(DruxFileTest, LocalsAreReadOnlyForListings)
{
    Chunks chunks = split(assemble(kModule));
    // One local whose name is atom 99, far past the atom table. The first read succeeds because
    // the chunk is not examined; the same bytes fail once qrts_jit_asm_dump is set.
    chunk(chunks, "LocT") = be32({1, 99, 0, 1});
    EXPECT_EQ(read(chunks), DRUXFILE_READ_SUCCESS);
    druxfile_free(&file);
    qrts_jit_asm_dump = 1;
    EXPECT_EQ(read(chunks), DRUXFILE_READ_CORRUPT_LOCALS_TABLE);
}

// Literals of every kind, each written in the listing and in the test-term
// syntax (which spells some terms differently).
const struct {
    const char* listing;
    const char* term;
} kLiterals[] = {
    {"{ok, [1, 2 | tail], 'hello world'}", "{ok, [1, 2 | tail], 'hello world'}"},
    {"\"text\"", "\"text\""},
    {"#{a => 1, {k} => [x], 2.5 => <<7>>}", "#{a => 1, {k} => [x], 2.5 => <<7>>}"},
    {"<<1, 2, 3, 5:3>>", "<<1, 2, 3, 5:3>>"},
    // Longer than a heap binary: a reference-counted one off the fragment.
    {"<<\"0123456789012345678901234567890123456789012345678901234567890123456789\">>",
     "<<48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 49, 50, 51, 52, 53, "
     "54, 55, 56, 57, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 49, 50, "
     "51, 52, 53, 54, 55, 56, 57, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57>>"},
    {"lit(-123456789012345678901234567890)", "-123456789012345678901234567890"},
    {"-0.0", "-0.0"},
    {"lit('Caf\xC3\xA9')", "'Caf\\xC3\\xA9'"},
    {"lit(42)", "42"},
    {"lit([])", "[]"},
    {"{}", "{}"},
};

TEST_F(DruxFileTest, LiteralsAreDecodedIntoLiteralMemory)
{
    std::string listing = "module m\nfunction f/0\n";
    // One move for each literal, in array order, so literal index i in the file matches
    // kLiterals[i] in the loops below. Immediates such as 42 take a table entry as well, which is
    // why the count must equal the array size.
    for (const auto& l : kLiterals)
        listing += std::string("    move ") + l.listing + " x0\n";
    listing += "    return\n";
    test_terms_init();
    TestProcess tp(4096);

    // Both storage forms must decode to the same terms with the same bookkeeping.
    for (bool compressed : {false, true}) {
        std::string text = listing;
        if (compressed)
            text.insert(text.find('\n') + 1, "literals compressed\n");
        ASSERT_EQ(read(assemble(text)), DRUXFILE_READ_SUCCESS) << compressed;
        ASSERT_EQ(file.static_literals.count, (Sint32)std::size(kLiterals));
        Uint words = 0;
        for (Sint32 i = 0; i < file.static_literals.count; i++) {
            const DruxFileLiteral& lit = file.static_literals.entries[i];
            EXPECT_TRUE(eq(lit.value, test_term(&tp.p, kLiterals[i].term))) << kLiterals[i].term;
            // The empty tuple is the global literal and needs no fragment.
            EXPECT_EQ(lit.heap_frags != nullptr, !is_immed(lit.value) && lit.value != QRTS_GLOBAL_LIT_EMPTY_TUPLE);
            EXPECT_TRUE(is_immed(lit.value) || qrts_is_literal(lit.value)) << kLiterals[i].term;
            if (lit.heap_frags)
                words += lit.heap_frags->used_size;
        }
        // heap_size has to be the exact sum of the fragments' used words, since the heap that the
        // literals are moved into is allocated from it alone.
        EXPECT_EQ(file.static_literals.heap_size, words);

        // Moved as the loader moves them, they stay equal.
        std::vector<Term> heap(file.static_literals.heap_size);
        Term* hp = heap.data();
        OffHeap off_heap = {};
        // Copies the terms to hp, advancing it past each one, and links off-heap binaries into
        // off_heap. hp must stop exactly at the end of the heap: short of it the size was too
        // large, beyond it the move wrote outside the buffer.
        druxfile_move_literals(&file, &hp, &off_heap);
        EXPECT_EQ(hp, heap.data() + heap.size());
        // The stored values now point into heap, so they have to be compared while heap is alive
        // and before the off-heap cleanup gives up the long binary.
        for (Sint32 i = 0; i < file.static_literals.count; i++)
            EXPECT_TRUE(eq(druxfile_get_literal(&file, i), test_term(&tp.p, kLiterals[i].term)));
        EXPECT_EQ(file.static_literals.block, nullptr);
        qrts_cleanup_offheap(&off_heap);
        druxfile_free(&file);
    }
}

TEST_F(DruxFileTest, UndecodableLiteralsCorruptTheTable)
{
    using Bytes = std::vector<uint8_t>;
    // A sound literal that needs heap words and holds an off-heap binary,
    // then the bad one: what was decoded before it is released.
    Bytes big = {131, 109, 0, 0, 0, 100};
    big.resize(big.size() + 100, 'x');
    // Each entry starts with the version byte 131, so the fault lies in what follows it. The list,
    // for example, claims 0x10000000 elements but brings only one, and the map gives the key 1
    // twice, with values 2 and 3.
    const struct {
        const char* what;
        Bytes ext;
    } cases[] = {
        {"unknown tag", {131, 200}},
        {"truncated tuple", {131, 104, 3, 97, 1}},
        {"list longer than its bytes", {131, 108, 0x10, 0, 0, 0, 97, 1, 106}},
        {"duplicate map key", {131, 116, 0, 0, 0, 2, 97, 1, 97, 2, 97, 1, 97, 3}},
        {"pointer tag of the internal form", {131, 74, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"bad float text", {131, 99, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0}},
    };
    // Built once for all cases, since each of them replaces the whole "LitT" chunk and touches
    // nothing else.
    Chunks chunks = split(assemble(kModule));
    for (const auto& c : cases) {
        // The first word is 0 for a table stored uncompressed, the second is the number of
        // literals, and each literal follows as a byte size and its encoding. The good one takes 6
        // + 100 = 106 bytes.
        Bytes table = be32({0, 2, (uint32_t)big.size()});
        table.insert(table.end(), big.begin(), big.end());
        qasm::put_u32(table, (uint32_t)c.ext.size());
        table.insert(table.end(), c.ext.begin(), c.ext.end());
        chunk(chunks, "LitT") = table;
        EXPECT_EQ(read(chunks), DRUXFILE_READ_CORRUPT_LITERAL_TABLE) << c.what;
    }
}

// In a compressed table the first word is the declared inflated size. It only limits the output: a
// stream that ends earlier is accepted, one that needs more is refused.
TEST_F(DruxFileTest, CompressedLiteralTablesAreBoundedByTheirDeclaredSize)
{
    Chunks chunks = split(assemble(kModule));
    chunk(chunks, "LitT") = be32({0, 0});
    EXPECT_EQ(read(chunks), DRUXFILE_READ_SUCCESS) << "a literal count of 0";
    druxfile_free(&file);

    const char* with_literals = "module m\nliterals compressed\nfunction f/0\n    move {ok, \"x\"} x0\n    return\n";
    chunks = split(assemble(with_literals));
    EXPECT_EQ(read(chunks), DRUXFILE_READ_SUCCESS);
    druxfile_free(&file);
    // A declared size far beyond what the stream can inflate to is only a bound.
    put32(chunk(chunks, "LitT"), 0, 0xFFFFFFF0);
    EXPECT_EQ(read(chunks), DRUXFILE_READ_SUCCESS);
    druxfile_free(&file);
    // Three bytes cannot even hold the four-byte literal count that the inflated table begins
    // with.
    put32(chunk(chunks, "LitT"), 0, 3);
    EXPECT_EQ(read(chunks), DRUXFILE_READ_CORRUPT_LITERAL_TABLE) << "inflates past the declared size";
}

TEST_F(DruxFileTest, ChecksumIgnoresOldUniqueValues)
{
    // Reads the module and returns its checksum after comparing it with the one the assembler's
    // library computes from the same bytes. The file is freed before returning, so the digest is
    // copied out first.
    auto sum = [&](const std::string& listing) {
        EXPECT_EQ(read(assemble(listing)), DRUXFILE_READ_SUCCESS);
        std::vector<uint8_t> md5(file.checksum, file.checksum + 16);
        uint8_t tool[16];
        EXPECT_TRUE(qasm::module_checksum(buffer.data(), buffer.size(), tool));
        EXPECT_EQ(md5, std::vector<uint8_t>(tool, tool + 16));
        druxfile_free(&file);
        return md5;
    };
    std::string base = "module m\nfunction f/0\n    make_fun3 lambda(g/1, 1";
    std::string tail = ") x0 (x1)\n    return\nfunction g/1\n    return\n";
    auto a = sum(base + tail);
    // The optional third argument of lambda() is the old unique value. Giving it as 5 or 123456
    // must leave the checksum as it is, while the changed free variable count in the last check
    // must not.
    EXPECT_EQ(a, sum(base + ", 5" + tail));
    EXPECT_EQ(a, sum(base + ", 123456" + tail));
    EXPECT_NE(a, sum("module m\nfunction f/0\n    make_fun3 lambda(g/1, 0) x0 ()\n    return\nfunction g/1\n    return\n"));
}

TEST_F(DruxFileTest, LiteralStoreDeduplicates)
{
    ASSERT_EQ(read(assemble(kModule)), DRUXFILE_READ_SUCCESS);
    // A tuple {1, demo} built by hand: a header word for arity 2, then the two elements. It lives
    // on the stack, so the store has to make its own copy rather than keep the pointer.
    Term heap[3];
    heap[0] = make_arityval(2);
    heap[1] = make_small(1);
    heap[2] = file.module;
    Term tuple = make_boxed(heap);
    Sint before = file.dynamic_literals.count;
    // Added literals get negative indexes, which keeps them apart from the indexes 0 and up of the
    // module's own table. The last argument asks for reuse of an equal literal: with 1 the second
    // call returns the same index, with 0 the third adds a new entry, so three calls add two.
    Sint a = druxfile_add_literal(&file, tuple, 1);
    Sint b = druxfile_add_literal(&file, tuple, 1);
    Sint c = druxfile_add_literal(&file, tuple, 0);
    EXPECT_LT(a, 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(file.dynamic_literals.count, before + 2);
    Term stored = druxfile_get_literal(&file, a);
    EXPECT_NE(stored, tuple) << "stored as a copy";
    EXPECT_TRUE(eq(stored, tuple));
    EXPECT_EQ(druxfile_get_literal(&file, druxfile_add_literal(&file, make_small(7), 1)), make_small(7));
    // The added table grows past its first 32 entries.
    for (int i = 0; i < 40; i++)
        druxfile_add_literal(&file, make_small(100 + i), 1);
    // 120 was added by the loop at i = 20, so this asks for a value the store already holds and
    // checks that it can still be read after the table has grown.
    EXPECT_EQ(druxfile_get_literal(&file, druxfile_add_literal(&file, make_small(120), 1)), make_small(120));
}

TEST_F(DruxFileTest, IllegalLiteralIndexEndsTheRuntime)
{
    ASSERT_EQ(read(assemble(kModule)), DRUXFILE_READ_SUCCESS);
    // The module has no literals of its own, so index 5 is out of range. EXPECT_DEATH runs the
    // call in a child process and matches the pattern against its error output, so the abort does
    // not end the test run.
    EXPECT_DEATH(druxfile_get_literal(&file, 5),
                 "drux/code/drux_file\\.cpp:[0-9]+:druxfile_get_literal\\(\\): Internal error: illegal literal index");
}

TEST_F(DruxFileTest, IffReadChunk)
{
    std::vector<uint8_t> bytes = assemble(kModule);
    IFF_File form;
    IFF_Chunk c;
    ASSERT_TRUE(iff_init(bytes.data(), bytes.size(), &form));
    ASSERT_TRUE(iff_read_chunk(&form, MAKE_IFF_ID('E', 'x', 'p', 'T'), &c));
    // The count word plus two exports of 12 bytes each.
    EXPECT_EQ(c.size, 4u + 2 * 12);
    // An absent chunk is not an error: the call still returns true and reports size 0, so callers
    // must look at the size to tell whether there is anything to read.
    ASSERT_TRUE(iff_read_chunk(&form, MAKE_IFF_ID('N', 'o', 'n', 'e'), &c));
    EXPECT_EQ(c.size, 0u);
}

}  // namespace
