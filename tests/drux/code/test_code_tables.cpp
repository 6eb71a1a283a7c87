// The module, export and fun tables: entries and stubs as each copy lists
// them, entries shared by the copies and never freed while listed, the
// module limit, fun entries through a purge, and the crash dump's fun
// section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/qrts_print_target.h"
#include "drux/code/drux_ops.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/code_tables_support.h"

// The purge state (drux/code/qrts_code_deps.h): the funs a prepared purge
// redirected.
static std::vector<qmb_fun_entry*> purged_funs;

// Keeps the order of the calls, which the purge test compares against the order in which it made
// the funs.
void qrts_purge_state_add_fun(qmb_fun_entry* fe) { purged_funs.push_back(fe); }

namespace {

// The same text gives the same term each time, so tests can name an atom again instead of keeping
// it.
Term atom(const std::string& text) { return am_atom_put(text.c_str(), (Sint)text.size()); }

// Stand-ins for the fragments whose addresses entries hold, and for code.
const byte export_trampoline[4] = {}, save_calls_export[4] = {}, save_calls_fun[4] = {}, unloaded_fun[4] = {};
// Only addresses inside these arrays matter: the tests compare them and never run or read what
// they point to.
const byte code[256] = {};

// The tables are booted once for the whole suite and keep what earlier tests added. Each test
// therefore uses module names of its own and measures sizes against a baseline instead of
// expecting absolute values.
struct CodeTables : testing::Test {
    static void SetUpTestSuite()
    {
        // The fragment addresses are set before the tables come up, because new entries copy them
        // into their address fields.
        drux_shared_code.export_trampoline = export_trampoline;
        drux_shared_code.save_calls_export = save_calls_export;
        drux_shared_code.save_calls_fun = save_calls_fun;
        drux_shared_code.unloaded_fun = unloaded_fun;
        test_boot_code_tables();
    }
};

// ---------------------------------------------------------------------------
// Exports

TEST_F(CodeTables, AStubIsListedByTheStagingCopyUntilTheNextCommit)
{
    const Term mod = atom("stub_mod"), fun = atom("f");
    export_* ep = qrts_export_get_or_make_stub(mod, fun, 2);
    ASSERT_NE(ep, nullptr);
    // Asking again returns the same entry, while another arity makes a different one: arity is
    // part of the key.
    EXPECT_EQ(qrts_export_get_or_make_stub(mod, fun, 2), ep);
    EXPECT_NE(qrts_export_get_or_make_stub(mod, fun, 3), ep);
    EXPECT_EQ(qrts_find_export_entry(mod, fun, 2, qrts_active_code_ix()), nullptr);
    EXPECT_EQ(qrts_find_export_entry(mod, fun, 2, qrts_staging_code_ix()), ep);

    // A new entry: no code anywhere, not a BIF, its export fun.
    for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
        EXPECT_EQ(ep->addresses[ix], (QrtsCodePtr)export_trampoline);
    // This slot lies outside the per-copy range checked above, since it holds a different
    // fragment.
    EXPECT_EQ(ep->addresses[QRTS_SAVE_CALLS_CODE_IX], (QrtsCodePtr)save_calls_export);
    EXPECT_EQ(ep->bif_number, -1);
    EXPECT_EQ(ep->is_bif_traced, 0u);
    // The OR is zero only if both words are zero.
    EXPECT_EQ(ep->code_info[0] | ep->code_info[1], 0u);
    EXPECT_EQ(ep->trampoline.zero, 0u);
    EXPECT_EQ(ep->trampoline.op, (UWord)DRUX_OP_call_error_handler);
    EXPECT_EQ(ep->trampoline.address, nullptr);
    ASSERT_TRUE(is_export_fun(qrts_export_fun(ep)));
    // The link runs both ways: the entry has a fun term, and that fun points back to the entry.
    EXPECT_EQ(fun_val(qrts_export_fun(ep))->entry.ep, ep);
    EXPECT_EQ(fun_header_arity(fun_val(qrts_export_fun(ep))->thing_word), 2u);
    const QrtsCodeMFA_ mfa{mod, fun, 2};
    // Compares only the leading module, function and arity of info, which must be laid out like
    // QrtsCodeMFA_.
    EXPECT_EQ(memcmp(&ep->info, &mfa, sizeof mfa), 0);

    test_commit_code();
    // Read after the commit, which changes the active index; a value saved earlier would name the
    // previous copy.
    const unsigned active = qrts_active_code_ix();
    EXPECT_EQ(qrts_find_export_entry(mod, fun, 2, active), ep);
    EXPECT_EQ(export_get(&mfa), ep);
    EXPECT_EQ(export_list(ep->slots[0].slot.index, active), ep) << "the first copy to list it used slot 0";
    EXPECT_EQ(qrts_export_get_or_make_stub(mod, fun, 2), ep);
}

TEST_F(CodeTables, AFunctionIsLoadedWhenItHasCodeOrABreakpointOnItsTrampoline)
{
    const Term mod = atom("find_mod"), fun = atom("g");
    export_* ep = qrts_export_get_or_make_stub(mod, fun, 0);
    test_commit_code();
    const unsigned ix = qrts_active_code_ix();
    // Covers all four combinations. Only the pair of trampoline address and call_error_handler
    // counts as not loaded; changing either one is enough to make the function found.
    struct {
        QrtsCodePtr address;
        UWord op;
        bool loaded;
    } cases[] = {
        {export_trampoline, DRUX_OP_call_error_handler, false},
        {export_trampoline, DRUX_OP_i_generic_breakpoint, true},
        {code, DRUX_OP_call_error_handler, true},
        {code, DRUX_OP_i_generic_breakpoint, true},
    };
    for (const auto& c : cases) {
        ep->addresses[ix] = c.address;
        ep->trampoline.op = c.op;
        EXPECT_EQ(qrts_find_function(mod, fun, 0, ix), c.loaded ? ep : nullptr) << c.op;
    }
    // Puts the stub back to its unloaded state, since the entry stays in the tables that later
    // tests share.
    ep->addresses[ix] = export_trampoline;
    ep->trampoline.op = DRUX_OP_call_error_handler;
    // A plain lookup of an unknown name gives null and, unlike the get_or_make_stub call, is not
    // asked to create an entry.
    EXPECT_EQ(qrts_find_function(mod, atom("never_heard_of"), 0, ix), nullptr);
}

TEST_F(CodeTables, EntriesAreSharedByTheCopiesAndOutliveAnAbortedStaging)
{
    // Measured before the put, so the later checks can demand growth by exactly one entry.
    const int entry_bytes = export_entries_sz();
    qrts_start_staging_code_ix(0);
    export_* ep = qrts_export_put(atom("shared_mod"), atom("h"), 1);
    // Only the staging copy's address is set; the other copies get theirs when later commits carry
    // it over.
    ep->addresses[qrts_staging_code_ix()] = code;
    qrts_abort_staging_code_ix();
    EXPECT_EQ(export_entries_sz(), entry_bytes + (int)sizeof(export_));

    // Listed by the staging copy still: the next change commits it.
    test_commit_code();
    EXPECT_EQ(qrts_find_function(atom("shared_mod"), atom("h"), 1, qrts_active_code_ix()), ep);
    // Two more commits: every copy lists the one entry, at one position,
    // with the address each copy took over from the active one.
    test_commit_code();
    test_commit_code();
    // Slot 0 serves as the reference position; the loop then requires the slot of each copy to
    // hold the same index.
    const int pos = ep->slots[0].slot.index;
    for (unsigned ix = 0; ix < QRTS_NUM_CODE_IX; ix++) {
        EXPECT_EQ(export_list(pos, ix), ep) << ix;
        EXPECT_EQ(ep->addresses[ix], (QrtsCodePtr)code) << ix;
        EXPECT_EQ(ep->slots[ix].slot.index, pos) << "each copy through a slot of its own";
    }
    // Still one entry's worth of bytes: listing it in further copies allocates no second entry.
    EXPECT_EQ(export_entries_sz(), entry_bytes + (int)sizeof(export_));
}

TEST_F(CodeTables, ProcessesAskingForOneMissingExportAtOnceGetOneStub)
{
    const int names = 200;
    std::vector<Term> functions;
    // The function atoms are made before the threads start, so both threads ask for identical
    // terms.
    for (int i = 0; i < names; i++)
        functions.push_back(atom("race_" + std::to_string(i)));
    // Each thread fills a vector of its own, already at full size, so the writes need no lock. The
    // results are read only after both joins.
    std::vector<export_*> found[2] = {std::vector<export_*>(names), std::vector<export_*>(names)};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            // Both threads walk the names in the same order, which makes them likely to meet on
            // the same missing export.
            for (int i = 0; i < names; i++)
                found[t][i] = qrts_export_get_or_make_stub(atom("race_mod"), functions[i], 1);
        });
    for (std::thread& t : threads)
        t.join();
    // Compares pointers: for each name both threads must have been given the very same entry, not
    // merely equal ones.
    EXPECT_EQ(found[0], found[1]);
    for (int i = 0; i < names; i++)
        EXPECT_EQ(qrts_find_export_entry(atom("race_mod"), functions[i], 1, qrts_staging_code_ix()), found[0][i]);
}

// ---------------------------------------------------------------------------
// Modules

TEST_F(CodeTables, StagingCopiesModulesAndAnAbortDropsTheNewOnes)
{
    const Term first = atom("mod_first"), second = atom("mod_second");
    qrts_start_staging_code_ix(1);
    QrtsModule* staged = qrts_put_module(first);
    EXPECT_EQ(qrts_put_module(first), staged);
    // -1 marks an empty catch chain; 0 would be a valid catch index.
    EXPECT_EQ(staged->curr.catches, -1);
    EXPECT_EQ(staged->curr.code_hdr, nullptr);
    EXPECT_EQ(staged->on_load, nullptr);
    // A recognisable value, used below to show that the next staging copies the contents of the
    // active entry.
    staged->curr.code_length = 4711;
    EXPECT_EQ(qrts_get_module(first, qrts_active_code_ix()), nullptr);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    QrtsModule* active = qrts_get_module(first, qrts_active_code_ix());
    // The commit moves nothing: the entry that was staged is now the active one, at the same
    // address.
    EXPECT_EQ(active, staged);

    // The next staging has an entry of its own with the active contents.
    const int count = module_code_size(qrts_active_code_ix());
    // Both baselines come from the active copy before staging begins, so they count neither the
    // second module nor its export.
    const int exports = export_list_size(qrts_active_code_ix());
    qrts_start_staging_code_ix(1);
    QrtsModule* restaged = qrts_put_module(first);
    // Modules differ from exports here: each copy has its own entry, so changes to the staged one
    // leave running code's view alone. Only the index is common to both.
    EXPECT_NE(restaged, active);
    EXPECT_EQ(restaged->curr.code_length, 4711u);
    EXPECT_EQ(restaged->slot.index, active->slot.index);
    qrts_put_module(second);
    qrts_export_put(second, atom("kept"), 0);
    EXPECT_EQ(module_code_size(qrts_staging_code_ix()), count + 1);
    qrts_abort_staging_code_ix();
    // The abort takes back the second module but not its export, so module and export lists must
    // not be assumed to roll back together.
    EXPECT_EQ(module_code_size(qrts_staging_code_ix()), count);
    EXPECT_EQ(qrts_get_module(second, qrts_staging_code_ix()), nullptr);
    EXPECT_EQ(export_list_size(qrts_staging_code_ix()), exports + 1) << "exports made meanwhile stay";

    // Positions agree in every copy that lists a module.
    test_commit_code();
    test_commit_code();
    const int pos = active->slot.index;
    // The module field holds the atom's number, not the term, hence atom_val on the expected side.
    for (unsigned ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
        EXPECT_EQ(module_code(pos, ix)->module, (Uint32)atom_val(first)) << ix;
}

// Leaves staging open when it returns. That is harmless to the other tests only because it runs in
// the child process of a death test.
void stage_modules(int count)
{
    qrts_start_staging_code_ix(0);
    for (int i = 0; i < count; i++)
        qrts_put_module(atom("limit_" + std::to_string(i)));
}

TEST_F(CodeTables, The65537thModuleEndsTheRuntime)
{
    // Modules already listed count towards the limit: with 3 listed, 65534 new ones bring the
    // total to 65537, one more than the table holds. The limit_ names must be new, since a module
    // already listed takes no further position.
    const int listed = module_code_size(qrts_active_code_ix());
    EXPECT_DEATH(stage_modules(65537 - listed), "no more index entries in module_code \\(max=65536\\)");
}

// ---------------------------------------------------------------------------
// Funs

const byte md5_a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(CodeTables, AFunEntryIsFoundByModuleChecksumArityAndIndex)
{
    const Term mod = atom("fun_mod");
    // The arguments after the module are the old uniq -5, the old index 3, the checksum, the index
    // 7 and the arity 2.
    qmb_fun_entry* fe = qrts_fun_entry_put(mod, -5, 3, md5_a, 7, 2);
    EXPECT_EQ(fe->module, mod);
    EXPECT_EQ(memcmp(fe->uniq, md5_a, 16), 0);
    EXPECT_EQ(fe->arity, 2u);
    EXPECT_EQ(fe->index, 7u);
    // The old uniq is stored unsigned, so -5 reads back as 4294967291.
    EXPECT_EQ(fe->old_uniq, (Uint32)-5);
    EXPECT_EQ(fe->old_index, 3);
    for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
        EXPECT_EQ(fe->addresses[ix], (QrtsCodePtr)unloaded_fun);
    EXPECT_EQ(fe->addresses[QRTS_SAVE_CALLS_CODE_IX], (QrtsCodePtr)save_calls_fun);
    EXPECT_EQ(fe->pending_purge_address, nullptr);

    // The old values are not part of the key; every other field is.
    EXPECT_EQ(qrts_fun_entry_get_or_make_stub(mod, 99, 98, md5_a, 7, 2), fe);
    byte md5_b[16];
    memcpy(md5_b, md5_a, 16);
    // Flips the lowest bit of the last byte, 16 to 17, so a comparison that stopped before the end
    // of the checksum would be noticed.
    md5_b[15] ^= 1;
    EXPECT_NE(qrts_fun_entry_put(mod, -5, 3, md5_b, 7, 2), fe);
    EXPECT_NE(qrts_fun_entry_put(mod, -5, 3, md5_a, 8, 2), fe);
    EXPECT_NE(qrts_fun_entry_put(mod, -5, 3, md5_a, 7, 1), fe);
    EXPECT_NE(qrts_fun_entry_put(atom("other_fun_mod"), -5, 3, md5_a, 7, 2), fe);

    const unsigned staging = qrts_staging_code_ix();
    EXPECT_FALSE(qrts_is_fun_loaded(fe, staging));
    // Sets the code in the staging copy only; the commit below is what makes the fun loaded in the
    // active one.
    qrts_set_fun_code(fe, staging, code);
    EXPECT_TRUE(qrts_is_fun_loaded(fe, staging));
    test_commit_code();
    EXPECT_TRUE(qrts_is_fun_loaded(fe, qrts_active_code_ix()));
}

TEST_F(CodeTables, APurgeRedirectsTheFunsOfTheOldCodeAndAnAbortRestoresThem)
{
    // Three funs in the purged code, one in other code.
    static const byte old_code[256] = {};
    const Term mod = atom("purge_mod");
    std::vector<qmb_fun_entry*> funs;
    for (Uint32 i = 0; i < 4; i++) {
        qmb_fun_entry* fe = qrts_fun_entry_put(mod, 0, (Sint32)i, md5_a, i, 0);
        // The first three funs sit at offsets 0, 16 and 32. The fourth sits at 128, the first byte
        // past the purged range of 128, and so checks that the end of the range is exclusive.
        qrts_set_fun_code(fe, qrts_staging_code_ix(), i < 3 ? old_code + 16 * i : old_code + 128);
        funs.push_back(fe);
    }
    test_commit_code();
    const unsigned ix = qrts_active_code_ix();

    // The abort round comes first because it restores the addresses, giving the second round the
    // same starting state. Completing a purge leaves the funs unloaded.
    for (bool abort : {true, false}) {
        purged_funs.clear();
        qrts_fun_purge_prepare(old_code, 128);
        ASSERT_EQ(purged_funs, (std::vector<qmb_fun_entry*>{funs[0], funs[1], funs[2]}));
        for (Uint32 i = 0; i < 3; i++) {
            EXPECT_EQ(funs[i]->addresses[ix], (QrtsCodePtr)unloaded_fun);
            // The old address is kept here while the purge is pending, which is what lets an abort
            // restore it.
            EXPECT_EQ(funs[i]->pending_purge_address, (QrtsCodePtr)(old_code + 16 * i));
        }
        EXPECT_EQ(funs[3]->addresses[ix], (QrtsCodePtr)(old_code + 128));
        EXPECT_EQ(funs[3]->pending_purge_address, nullptr);

        if (abort) {
            // Aborting takes two steps: this one puts the addresses back, and
            // pending_purge_address is checked only after the finalize call below.
            qrts_fun_purge_abort_prepare(purged_funs.data(), purged_funs.size());
            for (Uint32 i = 0; i < 3; i++)
                EXPECT_EQ(funs[i]->addresses[ix], (QrtsCodePtr)(old_code + 16 * i));
            qrts_fun_purge_abort_finalize(purged_funs.data(), purged_funs.size());
        } else {
            qrts_fun_purge_complete(purged_funs.data(), purged_funs.size());
            for (Uint32 i = 0; i < 3; i++)
                EXPECT_FALSE(qrts_is_fun_loaded(funs[i], ix));
        }
        // Holds for both outcomes: neither an abort nor a completed purge may leave a pending
        // address behind.
        for (qmb_fun_entry* fe : funs)
            EXPECT_EQ(fe->pending_purge_address, nullptr);
    }
}

// The print target passes its argument through untouched, so it must be a std::string. The text
// comes with a length and is appended by it, without relying on a terminator.
int append_text(void* arg, const char* text, size_t len)
{
    ((std::string*)arg)->append(text, len);
    return (int)len;
}

TEST_F(CodeTables, TheCrashDumpListsEachFunOfTheActiveCopy)
{
    qmb_fun_entry* fe = qrts_fun_entry_put(atom("dump_mod"), -5, 3, md5_a, 1, 0);
    // A made-up address that is printed but never followed; a fixed value keeps the expected text
    // the same on each run.
    qrts_set_fun_code(fe, qrts_staging_code_ix(), (QrtsCodePtr)0x1000);
    test_commit_code();
    std::string dump;
    qrts_dump_fun_entries(qrts_print_callback(append_text), &dump);
    // The old uniq appears as -5 although the entry stores it unsigned, and the address is padded
    // to 16 hex digits.
    EXPECT_NE(dump.find("=fun\nModule: dump_mod\nUniq: -5\nIndex: 3\nAddress: 0x0000000000001000\nRefc: 1\n"),
              std::string::npos)
        << dump;
    // One section per entry.
    size_t sections = 0;
    // Searching on from at + 1 skips the header just found, so each one is counted once.
    for (size_t at = dump.find("=fun\n"); at != std::string::npos; at = dump.find("=fun\n", at + 1))
        sections++;
    // Dividing the total bytes by the size of an entry gives the number of entries, including
    // those left by earlier tests in the same run.
    EXPECT_EQ(sections, (size_t)qrts_fun_entries_sz() / sizeof(qmb_fun_entry));
}

}  // namespace
