// Persistent terms used by programs run by real schedulers: the answers of
// put, put_new, get, erase, get/0 and info/0, tables that grow and shrink
// through copies, values read after their key was erased, and processes
// that race to update one key while others read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drux/load/qrts_persistent_term.h"
#include "drux/thr/qrts_thr_progress.h"
#include "tests/drux/jit/map_program_support.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

struct Bif {
    const char* name;
    int arity;
};
const Bif PT_BIFS[] = {{"put", 2}, {"put_new", 2}, {"get", 1}, {"get", 2}, {"get", 0}, {"erase", 1}, {"info", 0}};
const Bif INTERNAL_BIFS[] = {{"erase_persistent_terms", 0}};

// put_n(N): puts I => {v, I} for I = N .. 1. erase_n(From, To): erases
// From .. To. count_n(N): how many of 1 .. N are stored with their value.
// racer(Tag, N): puts race => {Tag, I} for I = 1 .. N, reading race after
// each put. reader(N): reads race N times; answers how many reads found a
// value. hold(K): reads K, erases it, makes two more updates (each waits
// for thread progress), then answers the value read. looper() lists every
// pair forever, after spending reductions: with more pairs than reductions
// left it waits trapped,
// holding the update permission. kill_holder(N) N times starts a looper,
// lets it run for a while and kills it; then it updates.
const char* const PT_MODULE = R"(
module pt
export put_n/1 erase_n/2 count_n/1 racer/2 reader/1 hold/1 looper/0 kill_holder/1

function put_n/1
@loop:
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    test_heap 3 1
    put_tuple2 x1 (v x0)
    call_ext 2 persistent_term:put/2
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    deallocate 1
    jump @loop

function erase_n/2
    allocate 2 2
    move x1 y1
@loop:
    move x0 y0
    call_ext 1 persistent_term:erase/1
    is_ne_exact @done y0 y1
    gc_bif2 @none 1 quimbo:'+'/2 y0 #1 x0
    jump @loop
@done:
    move ok x0
    deallocate 2
    return

function count_n/1
    allocate 2 1
    move x0 y0
    move #0 y1
@loop:
    is_eq_exact @more y0 #0
    move y1 x0
    deallocate 2
    return
@more:
    move y0 x0
    move none x1
    call_ext 2 persistent_term:get/2
    is_tuple @next x0
    get_tuple_element x0 1 x0
    is_eq_exact @next x0 y0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x0
    move x0 y1
@next:
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop

function racer/2
    allocate 3 2
    move x0 y0
    move x1 y1
    move #1 y2
@loop:
    test_heap 3 0
    put_tuple2 x1 (y0 y2)
    move race x0
    call_ext 2 persistent_term:put/2
    move race x0
    call_ext 1 persistent_term:get/1
    is_ne_exact @done y2 y1
    gc_bif2 @none 1 quimbo:'+'/2 y2 #1 x0
    move x0 y2
    jump @loop
@done:
    move ok x0
    deallocate 3
    return

function reader/1
    allocate 2 1
    move x0 y0
    move #0 y1
@loop:
    is_eq_exact @more y0 #0
    move y1 x0
    deallocate 2
    return
@more:
    move race x0
    move none x1
    call_ext 2 persistent_term:get/2
    is_tuple @next x0
    gc_bif2 @none 1 quimbo:'+'/2 y1 #1 x0
    move x0 y1
@next:
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    move x0 y0
    jump @loop

function looper/0
    allocate 0 0
@loop:
    move #1000 x0
    call 1 @spin/1
    call_ext 0 persistent_term:get/0
    jump @loop

function churn/1
    allocate 1 1
@loop:
    is_ne_exact @done x0 #0
    move x0 y0
    move x0 x1
    move churn x0
    call_ext 2 persistent_term:put/2
    move churn x0
    call_ext 1 persistent_term:erase/1
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    jump @loop
@done:
    move ok x0
    deallocate 1
    return

function spin/1
    is_ne_exact @done x0 #0
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_only 1 @spin/1
@done:
    return

function kill_holder/1
    allocate 2 1
    move [] y0
    move x0 y1
@round:
    is_ne_exact @done y1 #0
    move pt x0
    move looper x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move #20000 x0
    call 1 @spin/1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @round
@done:
    move #3 x0
    call 1 @churn/1
    deallocate 2
    return

function hold/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    call_ext 1 persistent_term:get/1
    move x0 y1
    move y0 x0
    call_ext 1 persistent_term:erase/1
    move other x0
    move y0 x1
    call_ext 2 persistent_term:put/2
    move other x0
    call_ext 1 persistent_term:erase/1
    move y1 x0
    deallocate 2
    return
)";

void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    load_listing(RUNNER, "drux_run");
    load_listing(bif_stubs("persistent_term", PT_BIFS).c_str(), "persistent_term");
    load_listing(bif_stubs("qrts_internal", INTERNAL_BIFS).c_str(), "qrts_internal");
    load_listing(PT_MODULE, "pt");
    program_engine_start(2, 4096);
}

// The current table's slot count.
std::string table_info()
{
    TestProcess tp(1 << 10);
    return program_term_text(qrts_debug_persistent_term_xtra_info(&tp.p));
}

TEST(PersistentTermPrograms, StoreReadAndErase)
{
    drux_test_in_own_process([] {
        start();
        expect_answers({
            {"{persistent_term, info, []}", ok(printed("#{count => 0, memory => 160}"))},
            {"{persistent_term, get, []}", ok("[]")},
            {"{persistent_term, put, [k, {big, [1, 2, 3], <<1, 2, 3>>}]}", ok("ok")},
            {"{persistent_term, get, [k]}", ok("{big,[1,2,3],<<1,2,3>>}")},
            {"{persistent_term, put, [{key, 1}, 7]}", ok("ok")},
            {"{persistent_term, get, [{key, 1}]}", ok("7")},
            {"{persistent_term, get, [{key, 1.0}]}", "{error,badarg,"},
            {"{persistent_term, get, [absent, default]}", ok("default")},
            {"{persistent_term, get, [{key, 1}, default]}", ok("7")},
            {"{persistent_term, put_new, [k, {big, [1, 2, 3], <<1, 2, 3>>}]}", ok("ok")},
            {"{persistent_term, put_new, [k, other]}", "{error,badarg,"},
            {"{persistent_term, put_new, [fresh, 1]}", ok("ok")},
            {"{persistent_term, put, [k, 2]}", ok("ok")},
            {"{persistent_term, get, [k]}", ok("2")},
            {"{persistent_term, put, [k, 2]}", ok("ok")},
            {"{persistent_term, erase, [fresh]}", ok("true")},
            {"{persistent_term, erase, [fresh]}", ok("false")},
            {"{persistent_term, get, [fresh]}", "{error,badarg,"},
            {"{persistent_term, get, []}", "{ok,[{"},
            {"{pt, hold, [{key, 1}]}", ok("7")},
            {"{persistent_term, get, [{key, 1}, gone]}", ok("gone")},
        });
        std::vector<std::string> got = program_run_all({"{persistent_term, info, []}", "{persistent_term, get, []}"});
        EXPECT_EQ(got[0].rfind("{ok,#{", 0), 0u) << got[0];
        EXPECT_NE(got[0].find("count=>1"), std::string::npos) << got[0];
        EXPECT_EQ(got[1], ok("[{k,2}]"));
    });
}

// Erasing every pair at once leaves an empty table of the first size. The
// runtime's own lookup (qrts_persistent_term_get) finds what get/1 finds and
// nothing afterwards.
TEST(PersistentTermPrograms, EraseEverything)
{
    drux_test_in_own_process([] {
        start();
        expect_answers({{"{pt, put_n, [20]}", ok("ok")}});
        EXPECT_EQ(table_info(), printed("#{table => 64}"));
        EXPECT_EQ(program_term_text(qrts_persistent_term_get(make_small(7))), "{v,7}");
        EXPECT_TRUE(is_non_value(qrts_persistent_term_get(make_small(21))));
        expect_answers({
            {"{qrts_internal, erase_persistent_terms, []}", ok("true")},
            {"{persistent_term, get, []}", ok("[]")},
            {"{persistent_term, get, [7, none]}", ok("none")},
            {"{pt, count_n, [20]}", ok("0")},
        });
        EXPECT_EQ(table_info(), printed("#{table => 8}"));
        EXPECT_TRUE(is_non_value(qrts_persistent_term_get(make_small(7))));
        expect_answers({{"{pt, put_n, [3]}", ok("ok")}, {"{pt, count_n, [3]}", ok("3")}});
    });
}

TEST(PersistentTermPrograms, TablesGrowAndShrinkThroughCopies)
{
    drux_test_in_own_process([] {
        start();
        expect_answers({{"{pt, put_n, [4]}", ok("ok")}});
        EXPECT_EQ(table_info(), printed("#{table => 8}"));
        expect_answers({{"{pt, put_n, [5]}", ok("ok")}});
        EXPECT_EQ(table_info(), printed("#{table => 16}"));
        expect_answers({
            {"{pt, put_n, [300]}", ok("ok")},
            {"{pt, count_n, [300]}", ok("300")},
        });
        EXPECT_EQ(table_info(), printed("#{table => 1024}"));
        expect_answers({
            {"{pt, erase_n, [1, 290]}", ok("ok")},
            {"{pt, count_n, [300]}", ok("10")},
            {"{persistent_term, get, [295]}", ok("{v,295}")},
            {"{persistent_term, get, [7, none]}", ok("none")},
        });
        EXPECT_EQ(table_info(), printed("#{table => 32}"));
        std::vector<std::string> got = program_run_all({"{persistent_term, info, []}"});
        EXPECT_NE(got[0].find("count=>10"), std::string::npos) << got[0];
        expect_answers({
            {"{pt, erase_n, [291, 300]}", ok("ok")},
            {"{pt, count_n, [300]}", ok("0")},
            {"{persistent_term, get, []}", ok("[]")},
        });
    });
}

// The census of node and distribution references walks the literal area of
// every stored pair once, with its off-heap list (here the two binaries too
// large to live in the areas themselves); the crash dump lists the same
// areas.
TEST(PersistentTermPrograms, TheWalksOfTheCensusAndTheCrashDumpSeeEveryStoredPair)
{
    drux_test_in_own_process([] {
        start();
        const std::string big = "<<\"" + std::string(100, 'b') + "\">>";
        expect_answers({
            {"{persistent_term, put, [one, " + big + "]}", ok("ok")},
            {"{persistent_term, put, [two, {" + big + "}]}", ok("ok")},
            {"{persistent_term, put, [three, 3]}", ok("ok")},
        });
        struct Seen {
            int areas = 0;
            int objects = 0;
        } seen;
        qrts_thr_progress_block();
        qrts_debug_foreach_persistent_term_off_heap(
            [](OffHeap* oh, void* arg) {
                auto* s = (Seen*)arg;
                s->areas++;
                EXPECT_EQ(oh->overhead, 0u);
                for (QrtsOffHeapHeader* h = oh->first; h; h = h->next)
                    s->objects++;
            },
            &seen);
        qrts_thr_progress_unblock();
        EXPECT_EQ(seen.areas, 3);
        EXPECT_EQ(seen.objects, 2);

        qrts_init_persistent_dumping();
        ASSERT_EQ(qrts_num_persistent_areas, 3u);
        int with_binaries = 0;
        for (Uint i = 0; i < qrts_num_persistent_areas; i++)
            with_binaries += qrts_persistent_areas[i]->off_heap != nullptr;
        EXPECT_EQ(with_binaries, 2);
    });
}

// A process killed while it waits trapped in the middle of get/0 gives the
// update permission back: updates after its death go through.
TEST(PersistentTermPrograms, AKilledHolderFreesThePermission)
{
    drux_test_in_own_process([] {
        start();
        expect_answers({
            {"{pt, put_n, [300]}", ok("ok")},
            {"{pt, kill_holder, [6]}", ok("ok")},
            {"{pt, count_n, [300]}", ok("300")},
        });
    });
}

// Two processes put one key over and over while two others read it: every
// put waits for the one before, the reads never see anything but a stored
// value, and the key ends with the value of the last put made.
TEST(PersistentTermPrograms, RacingPutsOfOneKey)
{
    drux_test_in_own_process([] {
        start();
        const int rounds = 150;
        TestProcess builder(1 << 12);
        std::vector<Term> pids;
        for (const char* tag : {"a", "b"}) {
            Term args = test_term(&builder.p, std::string("[") + tag + ", " + std::to_string(rounds) + "]");
            pids.push_back(program_spawn(am_atom_put("pt", 2), am_atom_put("racer", 5), args));
        }
        for (int i = 0; i < 2; i++) {
            Term args = test_term(&builder.p, "[" + std::to_string(rounds * 4) + "]");
            pids.push_back(program_spawn(am_atom_put("pt", 2), am_atom_put("reader", 6), args));
        }
        for (Term pid : pids)
            EXPECT_TRUE(program_wait_gone(pid));
        std::vector<std::string> got = program_run_all({"{persistent_term, get, [race]}"});
        const std::string n = std::to_string(rounds);
        EXPECT_TRUE(got[0] == ok("{a," + n + "}") || got[0] == ok("{b," + n + "}")) << got[0];
    });
}

}  // namespace
