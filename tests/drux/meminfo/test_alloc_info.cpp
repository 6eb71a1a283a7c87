// What the allocators tell about themselves, as printed lines and as terms
// built in two passes: the segment allocator and the memory mappers, an
// instance's information, the memory categories and the fixed areas, every
// allocator's options, the crash-dump sections, and the run-time change of
// the single-block-carrier threshold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/qrts_print_target.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "drux/meminfo/qrts_alloc_info.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/meminfo/qrts_mmap_info.h"
#include "drux/meminfo/qrts_mseg_info.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "tests/drux/mem/alloc_test_support.h"
#include "tests/support/runtime_init.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

// Runs the reporting functions in their two forms, printing lines into a string through append and
// building terms that are turned into text, and compares the results with expected fragments. Most
// terms go through built, which calls a builder once to count heap words and once to write them,
// and checks that both passes agree. Known figures come from overwriting an instance's fields or
// from a private mapper or allocator; the remaining tests read the running allocators and leave
// open the numbers that may vary. Tests that change a running instance put the old values back at
// the end.
int append(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return (int)len;
}

// The term of a two-pass builder, as text; both passes must agree.
template <typename F>
std::string built(F build)
{
    TestProcess tp(20000);  // before the passes: it may allocate what they report
    Uint sz = 0;
    // The two passes differ in which pointer is null: here only the size is wanted, while the
    // second pass gets a heap pointer and no size.
    build(nullptr, &sz);
    // Exactly sz words are reserved, so a builder that writes more than it counted runs past them.
    // Comparing hp with start afterwards reveals a difference in either direction.
    Term* hp = qrts_halloc(&tp.p, sz, 0);
    Term* start = hp;
    Term t = build(&hp, nullptr);
    EXPECT_EQ((Uint)(hp - start), sz) << "the sizing pass and the building pass agree";
    // The text is made while tp still exists, because the term lives on that process's heap and
    // goes with it.
    return test_term_text(t);
}

TEST(MsegInfo, LinesAndTerm)
{
    test_terms_init();
    qrts_mseg_clear_cache();
    QrtsMsegAllctr* ma = qrts_mseg_instance(0);
    // The whole instance is copied, since both the assignments below and the report itself change
    // its fields. The last line of the test puts it back.
    QrtsMsegAllctr saved = *ma;
    // giga_no 3 and no 5: the printed form joins them to 3000000005, the term keeps them apart as
    // 3,5.
    ma->calls.alloc = {3, 5};
    ma->segments.current_no = 2;
    ma->segments.max_no = 4;
    ma->segments.max_ever_no = 3;  // raised to max_no when reported
    ma->segments.current_sz = 32768;
    ma->segments.max_sz = 65536;
    ma->segments.max_ever_sz = 65536;
    ma->segments.watermark = 4;
    std::string text;
    qrts_mseg_info(0, qrts_print_callback(append), &text, 0, 0, nullptr, nullptr);
    // The three numbers are the current value, the maximum of the period and the maximum ever. The
    // comparison stops before mseg_dealloc, whose count depends on what ran earlier.
    EXPECT_EQ(text.substr(0, text.find("mseg_dealloc")),
              "version: 0.9\noption amcbf: 4194304\noption rmcbf: 20\noption mcs: 10\n"
              "memory kind: all memory\ncached_segments: 0\ncache_hits: " +
                  std::to_string(ma->cache_hits) +
                  "\nsegments: 2 4 4\nsegments_watermark: 4\nsegments_size: 32768 65536 65536\n"
                  "mseg_alloc calls: 3000000005\n");

    // The fifth argument, set to 1, reduces the term to the segment sizes.
    std::string term = built([](Uint** hpp, Uint* szp) { return qrts_mseg_info(0, nullptr, nullptr, 0, 1, hpp, szp); });
    EXPECT_EQ(term, "[{'segments_size',32768,65536,65536}]");
    // The new period begins with the pass that builds.
    term = built(
        [](Uint** hpp, Uint* szp) { return qrts_mseg_info(0, nullptr, nullptr, hpp != nullptr, 0, hpp, szp); });
    EXPECT_NE(term.find("{'options',[{'amcbf',4194304},{'rmcbf',20},{'mcs',10}]}"), std::string::npos) << term;
    // The pass that starts the new period still reports the old maximum of 4; max_no drops to the
    // current 2 only after it has been read. A reset in the sizing pass would make the building
    // pass show 2 here.
    EXPECT_NE(term.find("{'segments',2,4,4}"), std::string::npos) << term;
    EXPECT_NE(term.find("{'mseg_alloc',3,5}"), std::string::npos) << term;
    EXPECT_EQ(ma->segments.max_no, 2u) << "a new period starts at the current values";
    *ma = saved;
}

TEST(MmapInfo, OptionsAndSuperCarrier)
{
    test_terms_init();
    static QrtsMmapper mm;
    // A super carrier of 67108864 bytes, with the operating system ruled out as a second source
    // (sco) and 1024 descriptors asked for.
    QrtsMmapInit init{(Uint)64 << 20, 1, 1024, 0, 0};
    qrts_mmap_init(&mm, &init);
    // size is updated by the call to what was really taken, and that figure, not 100000, must
    // appear as the used size.
    Uint size = 100000;
    void* seg = qrts_mmap(&mm, 0, &size);
    ASSERT_NE(seg, nullptr);

    std::string text;
    QrtsMmapStats stats;
    qrts_mmap_info(&mm, qrts_print_callback(append), &text, nullptr, nullptr, &stats);
    // The expected numbers are read from the mapper because it may set aside more than was asked
    // for. The super carrier size is the span from the bottom of sa to the top of sua.
    EXPECT_EQ(text.substr(0, text.find("supercarrier total size")),
              "option scs: " + std::to_string((UWord)(mm.sua.top - mm.sa.bot)) +
                  "\noption sco: true\noption scrpm: false\noption scrfsd: " + std::to_string(mm.desc.reserved) +
                  "\n");
    EXPECT_GE(mm.desc.reserved, 1024u) << "at least the descriptors asked for";
    EXPECT_NE(text.find("supercarrier used sua size: " + std::to_string(size) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("os mmap"), std::string::npos) << "no operating-system mappings allowed";

    std::string term =
        built([&](Uint** hpp, Uint* szp) { return qrts_mmap_info(&mm, nullptr, nullptr, hpp, szp, &stats); });
    std::string options = "{'sco','true'},{'scrpm','false'},{'scrfsd'," + std::to_string(mm.desc.reserved) + "}]}";
    EXPECT_NE(term.find(options), std::string::npos) << term;
    EXPECT_NE(term.find("{'used_sua'," + std::to_string(size) + "}"), std::string::npos) << term;
    EXPECT_EQ(term.find("{'os',"), std::string::npos);

    // The default mapper of the tests: no super carrier, only mappings.
    text.clear();
    term = built([&](Uint** hpp, Uint* szp) {
        return qrts_mmap_info(&qrts_dflt_mmapper, nullptr, nullptr, hpp, szp, &stats);
    });
    // os_used was stored in stats by the building pass, the last to run. The whole term is
    // compared, so an entry about a super carrier would fail the test.
    EXPECT_EQ(term, "[{'options',[{'scs',0}]},{'os',[{'sizes',[{'used',"
                        + std::to_string(stats.os_used) + "}]}]}]");
    TestProcess tp(64);
    EXPECT_EQ(qrts_mmap_debug_info(&tp.p), am_undefined);
    qrts_munmap(&mm, 0, seg, size);
}

std::string text_of(Term t) { return test_term_text(t); }

// A process whose main lock the caller holds, as callers of the statistics
// functions do (they release it while they gather).
struct LockedTestProcess : TestProcess {
    // The base class is constructed first, so p exists when its lock is taken. On the way out the
    // destructor body releases the lock before the base destroys p.
    explicit LockedTestProcess(Uint heap_size) : TestProcess(heap_size) { qrts_proc_lock(&p, QRTS_PROC_LOCK_MAIN); }
    ~LockedTestProcess() { qrts_proc_unlock(&p, QRTS_PROC_LOCK_MAIN); }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Kinds with thread-specific instances are looked up by index. Another kind has its single
// instance in extra, and ix is ignored.
QrtsAllctr* instance(int a, int ix)
{
    return qrts_allctrs_info[a].thr_spec ? qrts_allctr_thr_spec[a].allctr[ix] : (QrtsAllctr*)qrts_allctrs_info[a].extra;
}

TEST(AlcuInfo, TextAndTermOfADefaultKind)
{
    // The option values and the pool layout expected below belong to the default configuration, so
    // under another one the test is skipped instead of failing.
    if (!drux_test_default_alloc_config())
        GTEST_SKIP() << "the default configuration only";
    test_terms_init();
    QrtsAllctr* sl = instance(QRTS_ALC_A_SL_ALLOC, 0);
    void* p = qrts_alloc(QRTS_ALC_T_SHORT_LIVED_TERM, 100);
    std::string text;
    qrts_alcu_info(sl, 0, 0, qrts_print_callback(append), &text, nullptr, nullptr);
    // The text prints the number of instances after t, so it is taken from the table; the term
    // says only true.
    const std::string n = std::to_string(qrts_allctr_thr_spec[QRTS_ALC_A_SL_ALLOC].size);
    EXPECT_EQ(text.substr(0, text.find("option sbct")),
              "versions: 0.9 3.0\noption e: true\noption t: " + n + "\noption ramv: false\noption atags: false\n");
    for (const char* line : {"option acul: 0\n", "option cp: undefined\n", "option as: aoffcbf\n",
                             "mbcs blocks[sl_alloc] count: ", "mbcs carriers: ", "sbcs carriers size: ",
                             "sl_alloc calls: ", "mseg_realloc calls: ", "sys_realloc calls: "})
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
    EXPECT_FALSE(has(text, "mbcs_pool ")) << "instance 0 is shared and has no pool";
    EXPECT_FALSE(has(text, "fix type"));

    std::string term = built([&](Uint** hpp, Uint* szp) { return qrts_alcu_info(sl, 0, 0, nullptr, nullptr, hpp, szp); });
    // The versions are strings, shown here as lists of character codes: 48,46,57 is 0.9 and
    // 51,46,48 is 3.0.
    EXPECT_EQ(term.substr(0, 42), "[{'versions',[48,46,57],[51,46,48]},{'opti");
    // The term lists atags before ramv, while the text above has them the other way round.
    EXPECT_TRUE(has(term, "{'options',[{'e','true'},{'t','true'},{'atags','false'},{'ramv','false'},{'sbct',"));
    EXPECT_TRUE(has(term, "{'cp','undefined'},{'as','aoffcbf'}]}")) << term;
    EXPECT_TRUE(has(term, "{'mbcs',[{'blocks',[{'sl_alloc',[{'count',")) << term;
    // The leading 0 is the billions part of the call count; the rest follows it and is left open.
    EXPECT_TRUE(has(term, "{'calls',[{'sl_alloc',0,")) << term;
    qrts_free(QRTS_ALC_T_SHORT_LIVED_TERM, p);

    // A pool-enabled instance shows its pool; fix_alloc its types.
    std::string pooled;
    qrts_alcu_info(instance(QRTS_ALC_A_FIX_ALLOC, 1), 1, 0, qrts_print_callback(append), &pooled, nullptr, nullptr);
    EXPECT_TRUE(has(pooled, "mbcs_pool blocks[fix_alloc] count: 0\n")) << pooled;
    EXPECT_TRUE(has(pooled, "option acul: 60\n")) << pooled;
    EXPECT_TRUE(has(pooled, "option cp: F\n")) << pooled;
    std::string pooled_term = built([](Uint** hpp, Uint* szp) {
        return qrts_alcu_info(instance(QRTS_ALC_A_FIX_ALLOC, 1), 1, 0, nullptr, nullptr, hpp, szp);
    });
    // For instance 1 a word with all bits set stands before the list of types. Instance 0, checked
    // below, has the list alone.
    EXPECT_TRUE(has(pooled_term, "{'fix_types',0xffffffffffffffff,[{'proc',0,0},")) << pooled_term;
    // An empty pool prints a block count of 0 in the text, but in the term its list of blocks is
    // simply empty.
    EXPECT_TRUE(has(pooled_term, "{'mbcs_pool',[{'blocks',[]},{'carriers',0},{'carriers_size',0},"
                                 "{'entrance_removed',0,0},")) << pooled_term;
    EXPECT_TRUE(has(pooled, "fix type internal: monitor 0 0\n")) << pooled;
    std::string fix = built([](Uint** hpp, Uint* szp) {
        return qrts_alcu_info(instance(QRTS_ALC_A_FIX_ALLOC, 0), 0, 0, nullptr, nullptr, hpp, szp);
    });
    EXPECT_TRUE(has(fix, "{'fix_types',[{'proc',0,0},{'receive_marker_block',0,0},")) << fix;

    // No instance: false.
    std::string none;
    // Starts at 5 so that the 0 expected below proves the call wrote it: the atom false needs no
    // heap words.
    Uint sz = 5;
    EXPECT_EQ(qrts_alcu_info(nullptr, 0, 0, qrts_print_callback(append), &none, nullptr, &sz), am_false);
    EXPECT_EQ(none, "false\n");
    EXPECT_EQ(sz, 0u);
}

// Counters above 2^32 go out as two small integers; a new period starts the
// maxima since reset from the current values; sizes-only leaves counts out.
TEST(AlcuInfo, CountersPeriodsAndSizes)
{
    test_terms_init();
    QrtsAllctrInit in = alc_test_init();
    in.ts = 1;
    QrtsAllctr* a = alc_test_start(alc_test_strategies[0], in);
    std::vector<void*> blocks;
    // Ten blocks are live at the peak and two remain after eight frees, which gives the 2,10,10
    // expected below for current, period and all-time counts.
    for (int i = 0; i < 10; i++)
        blocks.push_back(qrts_alcu_alloc_ts(QRTS_ALC_T_TESTING, a, 1000));
    for (int i = 0; i < 8; i++)
        qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, blocks[i]);
    // Here the counter is one plain number, which the report splits into 3 billions and 5.
    a->calls.alloc = 3000000005;

    // The new period is requested only in the building pass. If the sizing pass started it, the
    // building pass would already see a period maximum of 2 instead of 10.
    std::string term =
        built([&](Uint** hpp, Uint* szp) { return qrts_alcu_info(a, 0, hpp != nullptr, nullptr, nullptr, hpp, szp); });
    EXPECT_TRUE(has(term, "{'test_alloc',3,5}")) << term;
    EXPECT_TRUE(has(term, "{'count',2,10,10}")) << term;
    std::string again =
        built([&](Uint** hpp, Uint* szp) { return qrts_alcu_info(a, 0, 0, nullptr, nullptr, hpp, szp); });
    EXPECT_TRUE(has(again, "{'count',2,2,10}")) << "the maximum since reset restarted at the current value";

    std::string sizes =
        built([&](Uint** hpp, Uint* szp) { return qrts_alcu_sz_info(a, 0, 0, nullptr, nullptr, hpp, szp); });
    EXPECT_FALSE(has(sizes, "'count'"));
    EXPECT_TRUE(has(sizes, "[{'mbcs',[{'blocks',[{'test_alloc',[{'size',")) << sizes;
    std::string sizes_text;
    qrts_alcu_sz_info(a, 0, 0, qrts_print_callback(append), &sizes_text, nullptr, nullptr);
    EXPECT_TRUE(has(sizes_text, "mbcs blocks[test_alloc] size: ")) << sizes_text;
    EXPECT_FALSE(has(sizes_text, "count"));
    // The last two blocks go back before their allocator is stopped.
    for (int i = 8; i < 10; i++)
        qrts_alcu_free_ts(QRTS_ALC_T_TESTING, a, blocks[i]);
    qrts_alcu_stop(a);
}

TEST(AllocStats, MemoryCategoriesAddUp)
{
    test_terms_init();
    // Seven types with three blocks each put known minimum amounts into several categories. The
    // type is kept with each block because freeing needs it again. Blocks of the proc type are 700
    // bytes whatever the loop's size.
    std::vector<std::pair<QrtsAlcType, void*>> blocks;
    for (QrtsAlcType t : {QRTS_ALC_T_HEAP, QRTS_ALC_T_BINARY, QRTS_ALC_T_DB_TERM, QRTS_ALC_T_PROC, QRTS_ALC_T_TMP,
                          QRTS_ALC_T_ATOM_ENTRY, QRTS_ALC_T_DRV_INTERNAL})
        for (Uint size : {64, 4000, 600000})
            blocks.push_back({t, qrts_alloc(t, t == QRTS_ALC_T_PROC ? 700 : size)});

    LockedTestProcess tp(1000);
    // THE_NON_VALUE asks for all categories and gives a list of pairs. A single atom, as in the
    // next calls, gives a bare number.
    std::string all = text_of(qrts_memory(nullptr, nullptr, &tp.p, THE_NON_VALUE));
    EXPECT_EQ(all.substr(0, 10), "[{'total',");
    Term total = qrts_memory(nullptr, nullptr, &tp.p, am_atom_put("total", 5));
    Term system = qrts_memory(nullptr, nullptr, &tp.p, am_atom_put("system", 6));
    Term procs = qrts_memory(nullptr, nullptr, &tp.p, am_atom_put("processes", 9));
    ASSERT_TRUE(is_small(total) && is_small(system) && is_small(procs));
    // The three figures come from separate calls, so the sum holds only as long as nothing
    // allocates or frees between them.
    EXPECT_EQ(unsigned_val(system) + unsigned_val(procs), unsigned_val(total));
    EXPECT_GE(unsigned_val(procs), 600000u + 752) << "the process heaps and the proc structures count";
    Term binary = qrts_memory(nullptr, nullptr, &tp.p, am_atom_put("binary", 6));
    EXPECT_GE(unsigned_val(binary), 600000u);

    // An empty list is answered with an empty list, a list of names with pairs. An improper tail,
    // an unknown name and a number all give the atom badarg as an ordinary return value. Only
    // prefixes are compared, since the amounts vary.
    struct {
        const char* which;
        const char* answer;  // a prefix of the answer
    } cases[] = {
        {"[]", "[]"},
        {"[total, total]", "[{'total',"},
        {"[atom, binary, atom]", "[{'atom',"},
        {"[total | foo]", "'badarg'"},
        {"[foo]", "'badarg'"},
        {"foo", "'badarg'"},
        {"17", "'badarg'"},
    };
    for (const auto& c : cases) {
        std::string answer = text_of(qrts_memory(nullptr, nullptr, &tp.p, test_term(&tp.p, c.which)));
        EXPECT_EQ(answer.substr(0, strlen(c.answer)), c.answer) << c.which;
    }
    std::string twice = text_of(qrts_memory(nullptr, nullptr, &tp.p, test_term(&tp.p, "[total, total]")));
    // Each pair opens one brace, so a repeated total would be counted as 2.
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '{'), 1) << twice;

    std::string printed;
    // Printing needs no process, because no result term is built; the request itself still lives
    // on the heap of tp.
    qrts_memory(qrts_print_callback(append), &printed, nullptr, test_term(&tp.p, "[binary, code]"));
    EXPECT_EQ(printed.substr(0, 16), "=memory\nbinary: ");
    Term code = qrts_memory(nullptr, nullptr, &tp.p, am_atom_put("code", 4));
    EXPECT_TRUE(has(printed, "\ncode: " + std::to_string(unsigned_val(code)) + "\n")) << printed;

    for (auto [t, p] : blocks)
        qrts_free(t, p);
}

// Starts the allocators again with sl_alloc on the malloc layer and says
// whether the statistics answer notsup; ends the (child) process without
// the leak check, since start-up's first instances are left behind.
void restart_with_sl_alloc_disabled(void)
{
    std::vector<std::string> args = {"prog", "-MSe", "false"};
    // argv points into the strings of args, so args must stay alive and unchanged while argv is
    // used. The closing null pointer is not counted in argc, which stays 3.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = 3;
    static QrtsAllocInit init;
    qrts_alloc_configure(&init, &argc, argv.data(), 1, 0);
    qrts_alloc_start(&init);
    LockedTestProcess tp(100);
    // Asking for everything is refused, yet an empty list is still answered with an empty list, as
    // it needs no figures. The options must show the kind as switched off.
    bool ok = qrts_memory(nullptr, nullptr, &tp.p, THE_NON_VALUE) == am_notsup &&
              qrts_memory(nullptr, nullptr, &tp.p, NIL) == NIL &&
              has(text_of(qrts_allocator_options(&tp.p)), "{'sl_alloc',[{'e','false'}]}");
    // The exit status is 0 either way, so the line on stderr alone decides the outcome: the parent
    // matches it against its pattern. stderr is unbuffered, so the text is out before _exit, which
    // flushes nothing.
    fprintf(stderr, ok ? "as expected\n" : "unexpected answers\n");
    _exit(0);
}

TEST(AllocStatsDeathTest, MemoryIsNotSupportedWithAKindOnTheMallocLayer)
{
    EXPECT_EXIT(restart_with_sl_alloc_disabled(), testing::ExitedWithCode(0), "^as expected\n");
}

TEST(AllocStats, AreasAndOptions)
{
    if (!drux_test_default_alloc_config())
        GTEST_SKIP() << "the default configuration only";
    test_terms_init();
    LockedTestProcess tp(4000);
    std::string areas = text_of(qrts_allocated_areas(nullptr, nullptr, &tp.p));
    EXPECT_EQ(areas.substr(0, 13), "[{'sys_misc',");
    EXPECT_TRUE(has(areas, "{'atom_space',")) << areas;
    EXPECT_TRUE(has(areas, "{'external_alloc',0}]")) << areas;
    // Each area is one flat pair, so counting opening braces counts the areas; adding or removing
    // an area changes the 19.
    EXPECT_EQ(std::count(areas.begin(), areas.end(), '{'), 19);
    std::string printed;
    qrts_allocated_areas(qrts_print_callback(append), &printed, nullptr);
    EXPECT_EQ(printed.substr(0, 27), "=allocated_areas\nsys_misc: ");
    EXPECT_TRUE(has(printed, "\nloaded_code: 0\n")) << printed;

    // The whole list is compared, order included. test_alloc is absent; the options below show it
    // as disabled.
    EXPECT_EQ(text_of(qrts_alloc_util_allocators(&tp.p)),
              "['temp_alloc','sl_alloc','std_alloc','ll_alloc','qheap_alloc','qts_alloc','fix_alloc',"
              "'literal_alloc','binary_alloc','driver_alloc']");

    // The tuple holds undefined, an empty list, the names of the features and then the options of
    // each. Only the joints between these parts are checked, so that sizes and thresholds in
    // between stay open.
    std::string opts = text_of(qrts_allocator_options(&tp.p));
    EXPECT_EQ(opts.substr(0, 50), "{'undefined',[],['sys_alloc','temp_alloc','sl_allo");
    EXPECT_TRUE(has(opts, "'driver_alloc','mseg_alloc','sys_aligned_alloc','literal_mmap'],")) << opts;
    EXPECT_TRUE(has(opts, "[{'sys_alloc',[{'e','true'},{'m','libc'}]},{'temp_alloc',[{'e','true'},")) << opts;
    EXPECT_TRUE(has(opts, "{'as','aoffcbf'}]},{'qheap_alloc',")) << opts;
    EXPECT_TRUE(has(opts, "{'test_alloc',[{'e','false'}]},{'mseg_alloc',[{'amcbf',")) << opts;
    EXPECT_TRUE(has(opts, "{'alloc_util',[{'mmc',")) << opts;
    EXPECT_TRUE(has(opts, "{'lock_physical_memory','no'}]}")) << opts;
}

TEST(AllocStats, CrashDumpSections)
{
    std::string dump;
    qrts_allocator_info(qrts_print_callback(append), &dump);
    EXPECT_EQ(dump.substr(0, 54), "=allocator:sys_alloc\noption e: true\noption m: libc\n=al");
    // Kinds with several instances get one section per instance, with the index in brackets, while
    // literal_alloc has none. A disabled kind still gets a section, holding just its e option.
    for (const char* part : {"=allocator:temp_alloc[0]\nversions: 2.1 3.0\n", "=allocator:ll_alloc[1]\nversions: 0.9 3.0\n",
                             "=allocator:literal_alloc\nversions: ",
                             "=allocator:test_alloc\noption e: false\n", "=allocator:mseg_alloc[0]\nversion: 0.9\n",
                             "=allocator:qrts_mmap.default_mmap\n", "=allocator:qrts_mmap.literal_mmap\n",
                             "=allocator:alloc_util\noption mmc: "})
        EXPECT_TRUE(has(dump, part)) << part;
    // The dump ends with this header and nothing beneath it.
    EXPECT_EQ(dump.substr(dump.size() - 17), "=allocator:instr\n");
}

TEST(AllocStats, SingleBlockThresholdAtRunTime)
{
    if (!drux_test_default_alloc_config())
        GTEST_SKIP() << "the default configuration only";
    test_terms_init();
    LockedTestProcess tp(100);
    QrtsAllctr* heap0 = instance(QRTS_ALC_A_QHEAP_ALLOC, 0);
    // The test changes the running heap allocator, so the old threshold is remembered here and set
    // again by the last call.
    UWord sbct = heap0->sbct;
    EXPECT_EQ(qrts_alloc_set_dyn_param(&tp.p, test_term(&tp.p, "{qheap_alloc, sbct, 1000000}")), am_ok);
    EXPECT_EQ(heap0->sbct, 1000000u);
    // One call must reach the other instances too, not just instance 0.
    EXPECT_EQ(instance(QRTS_ALC_A_QHEAP_ALLOC, 1)->sbct, 1000000u);
    // Well-formed requests that cannot be met, here another parameter and a disabled kind, are
    // answered with notsup and raise no error.
    EXPECT_EQ(qrts_alloc_set_dyn_param(&tp.p, test_term(&tp.p, "{qheap_alloc, mmbcs, 1000000}")), am_notsup);
    EXPECT_EQ(qrts_alloc_set_dyn_param(&tp.p, test_term(&tp.p, "{test_alloc, sbct, 1000000}")), am_notsup);
    // An unknown kind, a negative value, a missing element, a string for the name and a float are
    // malformed requests: each returns THE_NON_VALUE and leaves badarg in fail_reason.
    for (const char* bad : {"{no_alloc, sbct, 1000000}", "{qheap_alloc, sbct, -1}", "{qheap_alloc, sbct}",
                            "{\"qheap_alloc\", sbct, 1}", "{qheap_alloc, sbct, 1.5}"}) {
        // Cleared in each round; otherwise the badarg of the previous request would satisfy the
        // check for this one.
        tp.p.fail_reason = 0;
        EXPECT_EQ(qrts_alloc_set_dyn_param(&tp.p, test_term(&tp.p, bad)), THE_NON_VALUE) << bad;
        EXPECT_EQ(tp.p.fail_reason, (Uint)QRTS_FREASON_BADARG) << bad;
    }
    EXPECT_EQ(qrts_alloc_set_dyn_param(&tp.p, test_term(&tp.p, "{qheap_alloc, sbct, 100}")), am_notsup)
        << "below 4000 no instance takes it";
    qrts_alloc_set_dyn_param(&tp.p, test_term(&tp.p, "{qheap_alloc, sbct, " + std::to_string(sbct) + "}"));
}

}  // namespace
