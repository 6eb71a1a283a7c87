// The code ranges: from any address inside a module to its function and
// line, with 2- and 4-byte locations; commits that insert one module among
// older ones or sort several; removed ranges; the fun entry's MFA; the next
// code for a line; and lookups that run while modules are committed.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_ranges.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/code_tables_support.h"

namespace {

Term atom(const std::string& text) { return am_atom_put(text.c_str(), (Sint)text.size()); }

constexpr Uint FUNC_INFO_SIZE = 40;
constexpr Uint FUNCTION_BYTES = 128;  // information block and body
constexpr Uint RECORDS = 4;           // line records per function, 8 bytes apart after the entry

// A module's code as the code generator lays it out, placed at a given
// address: the code header with its function table, then each function's
// information block (function "f<i>", arity i) and body; with a line table
// whose location size is 2 or 4 (0: none). Function i's record k is at line
// 100 i + k, in file i (4-byte locations only); record 1 of every function
// has no location.
struct FakeModule {
    char* code;
    Uint size;
    Term module;
    Uint functions;
    std::vector<const void*> line_addresses;
    std::vector<UWord> line_table;  // the DruxLineTable
    std::vector<Uint16> loc2;
    std::vector<Uint32> loc4;
    std::vector<Term> file_names;

    const drux_code_header* header() const { return (const drux_code_header*)code; }
    const char* function(Uint i) const { return (const char*)header()->functions[i]; }
    Uint32 location(Uint i, Uint k) const
    {
        if (k == 1)
            return QRTS_LOC_NONE;
        const Uint32 line = (Uint32)(100 * i + k);
        return loc2.empty() ? (Uint32)(i << 24 | line) : line;
    }
};

// Every module lives as long as the program: the ranges point into them.
std::deque<FakeModule> modules;

Uint module_bytes(Uint functions) { return drux_code_header_size(functions) + functions * FUNCTION_BYTES; }

FakeModule& make_module(char* at, const std::string& name, Uint functions, Uint32 loc_size)
{
    FakeModule& m = modules.emplace_back();
    m.code = at;
    m.size = module_bytes(functions);
    m.module = atom(name);
    m.functions = functions;
    auto* hdr = (drux_code_header*)at;
    memset(at, 0, m.size);
    hdr->num_functions = functions;
    for (Uint i = 0; i < functions; i++) {
        char* info = at + drux_code_header_size(functions) + i * FUNCTION_BYTES;
        hdr->functions[i] = info;
        auto* ci = (QrtsCodeInfo*)info;
        ci->mfa = QrtsCodeMFA_{m.module, atom("f" + std::to_string(i)), i};
    }
    hdr->functions[functions] = at + m.size;
    if (!loc_size)
        return m;

    for (Uint i = 0; i < functions; i++) {
        m.file_names.push_back(atom("file" + std::to_string(i)));
        for (Uint k = 0; k < RECORDS; k++) {
            m.line_addresses.push_back(m.function(i) + FUNC_INFO_SIZE + 8 * k);
            if (loc_size == 2)
                m.loc2.push_back((Uint16)m.location(i, k));
            else
                m.loc4.push_back(m.location(i, k));
        }
    }
    m.line_addresses.push_back(at + m.size);
    m.loc2.push_back(0);
    m.loc4.push_back(0);
    if (loc_size == 4)
        m.loc2.clear();
    m.line_table.resize(3 + functions + 1);
    auto* lt = (DruxLineTable*)m.line_table.data();
    lt->fname_ptr = m.file_names.data();
    lt->loc_size = loc_size;
    if (loc_size == 2)
        lt->loc_tab.p2 = m.loc2.data();
    else
        lt->loc_tab.p4 = m.loc4.data();
    for (Uint i = 0; i <= functions; i++)
        lt->func_tab[i] = m.line_addresses.data() + RECORDS * i;
    hdr->line_table = lt;
    return m;
}

// Commits the ranges of newly placed modules.
void commit_modules(std::initializer_list<const FakeModule*> added)
{
    qrts_start_staging_code_ix((int)added.size());
    for (const FakeModule* m : added)
        qrts_update_ranges(m->header(), m->size);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}

// Memory to place modules in, in an order the test chooses.
alignas(64) char arena[1 << 16];

struct Ranges : testing::Test {
    void SetUp() override { test_boot_code_tables(); }
};

// What a lookup must find at pc in module m.
void expect_lookup(const FakeModule& m, const char* pc, bool has_lines)
{
    FunctionInfo fi;
    qrts_lookup_function_info(&fi, pc, 1);
    if (pc < m.function(0)) {
        EXPECT_EQ(fi.mfa, nullptr) << "the header area has no function";
        return;
    }
    const Uint i = (Uint)(pc - m.function(0)) / FUNCTION_BYTES;
    ASSERT_NE(fi.mfa, nullptr);
    EXPECT_EQ(fi.mfa, &((const QrtsCodeInfo*)m.function(i))->mfa);
    EXPECT_EQ(qrts_find_function_from_pc(pc), fi.mfa);
    const char* first_record = m.function(i) + FUNC_INFO_SIZE;
    Uint32 loc = QRTS_LOC_NONE;
    if (has_lines && pc >= first_record)
        loc = m.location(i, std::min<Uint>((Uint)(pc - first_record) / 8, RECORDS - 1));
    EXPECT_EQ(fi.loc, loc) << (void*)pc;
    EXPECT_EQ(fi.needed, loc ? 15u : 5u);
    if (loc) {
        EXPECT_EQ(fi.fname_ptr, m.file_names.data());
    }
}

TEST_F(Ranges, EveryAddressOfAModuleFindsItsFunctionAndLine)
{
    char* at = arena;
    const FakeModule& plain = make_module(at, "plain", 2, 0);
    at += plain.size + 64;
    const FakeModule& short_locs = make_module(at, "short_locs", 3, 2);
    at += short_locs.size + 64;
    const FakeModule& long_locs = make_module(at, "long_locs", 3, 4);
    commit_modules({&long_locs, &plain, &short_locs});

    for (const FakeModule* m : {&plain, &short_locs, &long_locs}) {
        for (const char* pc = m->code; pc < m->code + m->size; pc += 4)
            expect_lookup(*m, pc, m->header()->line_table != nullptr);
        EXPECT_EQ(qrts_find_function_from_pc(m->code + m->size), nullptr) << "behind the module";
        EXPECT_EQ(qrts_find_function_from_pc(m->code - 1), nullptr) << "before it";
    }
    // With 4-byte locations the file index is in the high byte.
    FunctionInfo fi;
    qrts_lookup_function_info(&fi, long_locs.function(2) + FUNC_INFO_SIZE + 16, 1);
    EXPECT_EQ(qrts_loc_file(fi.loc), 2u);
    EXPECT_EQ(qrts_loc_line(fi.loc), 202u);
    // Without a location wanted: the function only.
    qrts_lookup_function_info(&fi, long_locs.function(2) + FUNC_INFO_SIZE + 16, 0);
    EXPECT_EQ(fi.loc, QRTS_LOC_NONE);
    EXPECT_EQ(fi.needed, 5u);
    qrts_set_current_function(&fi, &((const QrtsCodeInfo*)plain.function(1))->mfa);
    EXPECT_EQ(fi.needed, 5u);
    EXPECT_EQ(fi.loc, QRTS_LOC_NONE);
}

TEST_F(Ranges, CommitsInsertOneModuleInPlaceAndSortSeveralAndDropRemovedOnes)
{
    // Slots of the arena, committed out of address order.
    const Uint slot = module_bytes(1) + 64;
    char* base = arena + (1 << 15);
    auto place = [&](int i) -> const FakeModule& { return make_module(base + i * slot, "slot" + std::to_string(i), 1, 0); };
    const FakeModule& m0 = place(0);
    const FakeModule& m4 = place(4);
    commit_modules({&m4, &m0});
    const FakeModule& m2 = place(2);
    commit_modules({&m2});  // one new module between two older ones
    const FakeModule& m3 = place(3);
    const FakeModule& m1 = place(1);
    const FakeModule& m5 = place(5);
    commit_modules({&m5, &m3, &m1});

    std::vector<const FakeModule*> all = {&m0, &m1, &m2, &m3, &m4, &m5};
    for (const FakeModule* m : all)
        EXPECT_EQ(qrts_find_function_from_pc(m->function(0) + 50), &((const QrtsCodeInfo*)m->function(0))->mfa)
            << m->code;

    qrts_remove_from_ranges(m2.function(0));
    EXPECT_EQ(qrts_find_function_from_pc(m2.function(0) + 50), nullptr);
    test_commit_code();
    test_commit_code();
    EXPECT_EQ(qrts_find_function_from_pc(m2.function(0) + 50), nullptr);
    for (const FakeModule* m : all) {
        if (m != &m2) {
            EXPECT_NE(qrts_find_function_from_pc(m->function(0) + 50), nullptr) << m->code;
        }
    }
}

TEST_F(Ranges, AFunsMFAIsTheFunctionThatContainsItsCode)
{
    const FakeModule& m = make_module(arena + (1 << 14), "fun_home", 2, 0);
    commit_modules({&m});
    const byte md5[16] = {};
    const byte unloaded[4] = {};
    drux_shared_code.unloaded_fun = unloaded;
    qmb_fun_entry* fe = qrts_fun_entry_put(m.module, 0, 0, md5, 0, 0);
    EXPECT_EQ(qrts_get_fun_mfa(fe, qrts_staging_code_ix()), nullptr) << "not loaded";
    qrts_set_fun_code(fe, qrts_staging_code_ix(), m.function(1) + FUNC_INFO_SIZE);
    test_commit_code();
    EXPECT_EQ(qrts_get_fun_mfa(fe, qrts_active_code_ix()), &((const QrtsCodeInfo*)m.function(1))->mfa);
    drux_shared_code.unloaded_fun = nullptr;
}

TEST_F(Ranges, TheNextCodeForALineWalksTheLineRecords)
{
    for (Uint32 loc_size : {2u, 4u}) {
        const FakeModule& m = make_module(arena + (1 << 13), "lines", 3, loc_size);
        unsigned pos = 0;
        // Line 200 is record 0 of function 2; line 101 record 1 of function
        // 1, which has no location.
        EXPECT_EQ(qrts_find_next_code_for_line(m.header(), 200, &pos), m.function(2) + FUNC_INFO_SIZE);
        EXPECT_EQ(pos, 2 * RECORDS + 1);
        EXPECT_EQ(qrts_find_next_code_for_line(m.header(), 200, &pos), nullptr) << "no later record";
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(qrts_find_next_code_for_line(m.header(), 102, &pos), m.function(1) + FUNC_INFO_SIZE + 16);
        EXPECT_EQ(qrts_find_next_code_for_line(m.header(), 101, &pos), nullptr);
    }
    const FakeModule& no_lines = make_module(arena + (1 << 13), "no_lines", 1, 0);
    unsigned pos = 3;
    EXPECT_EQ(qrts_find_next_code_for_line(no_lines.header(), 1, &pos), nullptr);
    EXPECT_EQ(pos, 0u);
}

// Readers look up addresses of committed modules while a writer commits new
// ones. After each commit the writer waits until every reader has begun a
// new lookup, as the code barrier of a real change does, before it stages
// the next one into the copy readers used two commits before.
TEST_F(Ranges, LookupsStayConsistentWhileModulesAreCommitted)
{
    constexpr int READERS = 3, MODULES = 60;
    static char space[MODULES][512];
    std::vector<const FakeModule*> placed;
    for (int i = 0; i < MODULES; i++)
        placed.push_back(&make_module(space[(i * 37) % MODULES], "concurrent" + std::to_string(i), 2, 0));

    std::atomic<int> committed{0};  // modules whose commit is done
    std::atomic<Uint> epoch{0};
    std::atomic<Uint> seen[READERS] = {};
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; r++)
        readers.emplace_back([&, r] {
            Uint n = 0;
            while (!done.load(std::memory_order_acquire)) {
                const Uint e = epoch.load(std::memory_order_acquire);
                const int count = committed.load(std::memory_order_acquire);
                if (count) {
                    const FakeModule* m = placed[n++ % (Uint)count];
                    const char* pc = m->function(n % 2) + (n % FUNCTION_BYTES);
                    if (qrts_find_function_from_pc(pc) != &((const QrtsCodeInfo*)m->function(n % 2))->mfa)
                        misses.fetch_add(1, std::memory_order_relaxed);
                    qrts_find_function_from_pc(m->code - 8);  // maybe another module, maybe none
                }
                seen[r].store(e, std::memory_order_release);
            }
        });
    for (int i = 0; i < MODULES; i++) {
        commit_modules({placed[i]});
        committed.store(i + 1, std::memory_order_release);
        const Uint e = epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
        for (std::atomic<Uint>& s : seen)
            while (s.load(std::memory_order_acquire) < e)
                std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
