// Allocator configuration: the -M flags are read, checked and removed from the
// command line; the defaults and their adjustments to the scheduler counts;
// every refused flag prints its exact text and the usage text; the dispatch
// table serves every kind as configured.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/mem/qrts_alloc_util.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "drux/meminfo/qrts_alloc_info.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/common/qrts_usage.h"
#include "tests/support/forked_death_tests.h"
#include "tests/support/runtime_init.h"
#include "tests/support/thread_init.h"

// Tests two stages of allocator set-up. Most tests pass a command line through configure(), which
// runs the real flag parser on a fresh record and hands back that record with the words left over,
// so they can compare stored values with the flags given. Refused flags end the process, so those
// cases run configure() in a death-test child and match its error output. The remaining tests
// examine the allocators already installed in the running test program through the global
// dispatch, info and thread-spec tables. One of them changes the global scheduler counts for a
// while and must put them back.
struct Configured {
    QrtsAllocInit init;
    std::vector<std::string> rest;  // the command line left, program name first
};

// The defaults of 4 schedulers and 4 dirty CPU schedulers are part of the expected numbers below:
// instance counts of 4 and -4, the cap of 4 on -Mdai, and 8 as their sum. Changing a default here
// changes what those tests must expect.
static Configured configure(std::vector<std::string> args, int schedulers = 4, int dirty_cpu = 4)
{
    // The program name goes in before any pointer is taken, because inserting at the front moves
    // the strings, and a short string may keep its characters inside the object that moves.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The terminator is pushed after the words and is not counted in argc, as for the argv of
    // main.
    argv.push_back(nullptr);
    int argc = (int)args.size();
    Configured c;
    qrts_alloc_configure(&c.init, &argc, argv.data(), schedulers, dirty_cpu);
    // The leftover words are copied into strings because argv points into args, which ends with
    // this call.
    for (int i = 0; i < argc; i++)
        c.rest.push_back(argv[i]);
    // Removing flags must also move the terminator down, so that the shortened list is still ended
    // by a null pointer.
    EXPECT_EQ(argv[argc], nullptr);
    return c;
}

// Returns a reference into c, so a caller that keeps it needs a Configured that outlives it.
static const QrtsAllctrKindInit& kind(const Configured& c, int a) { return c.init.kind[a]; }

// The kinds that the -Mu flags are expected to reach. The temporary, literal and test allocators
// are left out because the tests expect other settings of them: -Mue false, for one, leaves the
// first two enabled.
static const int u_kinds[] = {QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_STD_ALLOC, QRTS_ALC_A_QTS_ALLOC,
                              QRTS_ALC_A_QHEAP_ALLOC,  QRTS_ALC_A_LL_ALLOC,  QRTS_ALC_A_DRIVER_ALLOC,
                              QRTS_ALC_A_FIX_ALLOC,    QRTS_ALC_A_SL_ALLOC};

TEST(AllocConfig, FlagsAndTheirValuesAreRemovedFromTheCommandLine)
{
    // Mixes both spellings of a value, as the next word and attached as in -MSmmbcs128, with words
    // that are not allocator flags. Everything from -- on must be left alone: the second -MBsbct
    // stays in the list, and sbct is 1024 * 1024 rather than 5 * 1024.
    Configured c = configure({"-MBsbct", "1024", "+x", "-MSmmbcs128", "other", "-MMscs", "64", "--", "-MBsbct", "5"});
    EXPECT_EQ(c.rest, (std::vector<std::string>{"prog", "+x", "other", "--", "-MBsbct", "5"}));
    EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.sbct, 1024u * 1024);
    EXPECT_EQ(kind(c, QRTS_ALC_A_SL_ALLOC).init.mmbcs, 131072u);
    // This size is given in megabytes, where the two above are in kilobytes: 64 becomes 64 *
    // 1048576 = 67108864.
    EXPECT_EQ(c.init.mmap.scs, 64u << 20);
}

TEST(AllocConfig, DefaultsAfterTheSchedulerAdjustment)
{
    Configured c = configure({}, 4, 4);
    const QrtsAllctrKindInit& temp = kind(c, QRTS_ALC_A_TEMP_ALLOC);
    // The sign of t tells the two threading modes apart: positive is thread-specific, negative
    // thread-preferred, and 0 is a single instance. With 4 schedulers that gives 4 here and -4 for
    // the kinds in the loop below.
    EXPECT_EQ(temp.t, 4) << "thread-specific, one instance per scheduler";
    EXPECT_EQ(temp.as, QRTS_ALC_STRAT_AF);
    EXPECT_EQ(temp.init.acul, 0u);
    const QrtsAllctrKindInit& lit = kind(c, QRTS_ALC_A_LITERAL_ALLOC);
    EXPECT_EQ(lit.t, 0);
    EXPECT_EQ(lit.as, QRTS_ALC_STRAT_BF);
    EXPECT_EQ(lit.ao, 1);
    EXPECT_EQ(lit.init.mseg_mmapper, &qrts_literal_mmapper);
    for (int a : u_kinds) {
        const QrtsAllctrKindInit& k = kind(c, a);
        EXPECT_EQ(k.t, -4) << qrts_alc_a2ad[a];
        EXPECT_EQ(k.as, QRTS_ALC_STRAT_AOFF) << qrts_alc_a2ad[a];
        EXPECT_EQ(k.blk_order, QRTS_ALC_ORDER_BF) << qrts_alc_a2ad[a];
        EXPECT_EQ(k.crr_order, QRTS_ALC_ORDER_ADDRESS) << qrts_alc_a2ad[a];
        EXPECT_EQ(k.enable, 1);
    }
    EXPECT_EQ(kind(c, QRTS_ALC_A_TEST_ALLOC).enable, 0);
    EXPECT_EQ(c.init.dirty_alloc_insts, 0);
    EXPECT_EQ(c.init.mmap.scs, 0u);
    EXPECT_EQ(c.init.lit_mmap.scs, (Uint)1 << 30);
    EXPECT_EQ(c.init.trim_threshold, 131072);
}

TEST(AllocConfig, CarrierSizesShrinkWithManySchedulersUnlessGiven)
{
    // With 8 schedulers the default main carrier is 32 KB and the largest carrier size is halved,
    // 10485760 to 5242880.
    Configured c = configure({}, 8, 8);
    EXPECT_EQ(kind(c, QRTS_ALC_A_SL_ALLOC).init.mmbcs, 32768u);
    EXPECT_EQ(kind(c, QRTS_ALC_A_SL_ALLOC).init.lmbcs, 10485760u / 2);
    EXPECT_EQ(kind(c, QRTS_ALC_A_SL_ALLOC).t, -8);
    EXPECT_EQ(kind(c, QRTS_ALC_A_SL_ALLOC).init.mmbcs, 32768u);
    // A size given on the command line is exempt from the shrinking: 128 KB stays 131072 even with
    // 8 schedulers.
    Configured given = configure({"-MSmmbcs", "128"}, 8, 8);
    EXPECT_EQ(kind(given, QRTS_ALC_A_SL_ALLOC).init.mmbcs, 131072u);
}

// Good flags and what they leave in the record.
TEST(AllocConfig, GoodValues)
{
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Configured&)> check;
    } cases[] = {
        {{"-MSas", "bf"},
         [](const Configured& c) {
             const QrtsAllctrKindInit& k = kind(c, QRTS_ALC_A_SL_ALLOC);
             EXPECT_EQ(k.as, QRTS_ALC_STRAT_BF);
             // Choosing best fit also leaves acul at 0, while the kind keeps its thread
             // preference.
             EXPECT_EQ(k.init.acul, 0u);
             EXPECT_LT(k.t, 0) << "still thread-preferred";
         }},
        {{"-Mue", "false"},
         [](const Configured& c) {
             for (int a : u_kinds)
                 EXPECT_EQ(kind(c, a).enable, 0);
             EXPECT_EQ(kind(c, QRTS_ALC_A_TEMP_ALLOC).enable, 1);
             EXPECT_EQ(kind(c, QRTS_ALC_A_LITERAL_ALLOC).enable, 1);
         }},
        {{"-Mut", "true", "-MLacul", "0"},
         [](const Configured& c) {
             EXPECT_EQ(kind(c, QRTS_ALC_A_LL_ALLOC).t, -4);
             // The literal allocator stays a single instance even though -Mut true asks for
             // threading.
             EXPECT_EQ(kind(c, QRTS_ALC_A_LITERAL_ALLOC).t, 0);
         }},
        {{"-MBrsbcst", "150", "-MBmbsd", "0", "-MBacul", "de", "-MHacful", "de"},
         [](const Configured& c) {
             // Out-of-range values are not all refused: a percentage of 150 is stored as 100 and
             // an mbsd of 0 is raised to 1. The word de selects a default, 60 for acul and 25 for
             // acful.
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.rsbcst, 100u);
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).mbsd, 1u);
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.acul, 60u);
             EXPECT_EQ(kind(c, QRTS_ALC_A_QHEAP_ALLOC).init.acful, 25u);
         }},
        {{"-MYtt", "2097151", "-MYtp", "1", "-MYe", "true", "-MYm", "anything"},
         [](const Configured& c) {
             // 2097151 KB is 2147482624 bytes, the largest whole number of kilobytes that fits a
             // signed 32-bit int. One more would be 2^31, and the death test below expects it to
             // be refused.
             EXPECT_EQ(c.init.trim_threshold, 2147482624);
             EXPECT_EQ(c.init.top_pad, 1024);
         }},
        {{"-Mdai", "1000"}, [](const Configured& c) { EXPECT_EQ(c.init.dirty_alloc_insts, 4); }},
        {{"-Mdai", "max"},
         [](const Configured& c) {
             // max yields the same 4 instances as the capped 1000, and they add to the scheduler
             // instances: 4 + 4 gives 8 for the thread-specific kind and -8 for a thread-preferred
             // one.
             EXPECT_EQ(c.init.dirty_alloc_insts, 4);
             EXPECT_EQ(kind(c, QRTS_ALC_A_TEMP_ALLOC).t, 8);
             EXPECT_EQ(kind(c, QRTS_ALC_A_SL_ALLOC).t, -8);
         }},
        {{"-MBsbct18014398509481984", "-MBlmbcs", "17592186044416", "-MIscs", "17592186044416"},
         [](const Configured& c) {
             // 18014398509481984 KB is 2^54 * 2^10 = 2^64 bytes, one more than 64 bits hold, so it
             // is stored as unlimited instead of wrapping to 0. The same happens to 2^44 megabytes
             // for the literal mapper, whereas 2^44 kilobytes is 2^54 bytes and is stored exactly.
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.sbct, QRTS_ALC_SIZE_UNLIMITED);
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.lmbcs, (Uint)17592186044416 * 1024);
             EXPECT_EQ(c.init.lit_mmap.scs, QRTS_ALC_SIZE_UNLIMITED);
         }},
        {{"-MMlp", "on", "-MMsco", "false", "-MMscrfsd", "7", "-MMamcbf", "2"},
         [](const Configured& c) {
             // A single -MMlp reaches both the general and the literal mapper. The value of scrfsd
             // is a plain amount, stored as 7, but amcbf is in kilobytes, so 2 becomes 2048.
             EXPECT_EQ(c.init.mmap.lp, 1);
             EXPECT_EQ(c.init.lit_mmap.lp, 1);
             EXPECT_EQ(c.init.mmap.sco, 0);
             EXPECT_EQ(c.init.mmap.scrfsd, 7u);
             EXPECT_EQ(c.init.mseg.amcbf, 2048u);
         }},
        {{"-Mea", "r9c"},
         [](const Configured& c) {
             // One preset word changes several settings at once: these five kinds are disabled,
             // and all the kinds in u_kinds lose their threading and get a largest carrier size of
             // 5 MB.
             for (int a : {QRTS_ALC_A_SL_ALLOC, QRTS_ALC_A_STD_ALLOC, QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_QTS_ALLOC,
                           QRTS_ALC_A_DRIVER_ALLOC})
                 EXPECT_EQ(kind(c, a).enable, 0) << qrts_alc_a2ad[a];
             EXPECT_EQ(kind(c, QRTS_ALC_A_LL_ALLOC).enable, 1);
             for (int a : u_kinds) {
                 EXPECT_EQ(kind(c, a).t, 0) << qrts_alc_a2ad[a];
                 EXPECT_EQ(kind(c, a).init.lmbcs, 5242880u) << qrts_alc_a2ad[a];
             }
         }},
        {{"-MBatags", "code", "-MZas", "chaosff", "-MBasbcst", "100", "-MBcp", ":", "-MDcp@"},
         [](const Configured& c) {
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.atags, 2);
             EXPECT_EQ(c.init.alloc_util.atags_code, 1);
             EXPECT_EQ(kind(c, QRTS_ALC_A_TEST_ALLOC).blk_order, QRTS_ALC_ORDER_CHAOS);
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.asbcst, 102400u);
             // For cp, a colon stands for the kind's own number and an at sign for the system
             // allocator's number; the second is attached to its flag here.
             EXPECT_EQ(kind(c, QRTS_ALC_A_BINARY_ALLOC).init.cp, QRTS_ALC_A_BINARY_ALLOC);
             EXPECT_EQ(kind(c, QRTS_ALC_A_STD_ALLOC).init.cp, QRTS_ALC_A_SYS_ALLOC);
         }},
        {{"-Mlpm", "all", "-Mumadtn", "true", "-Muycs", "2"},
         [](const Configured& c) {
             EXPECT_EQ(c.init.lock_physical_memory, 1);
             EXPECT_EQ(c.init.alloc_util.madtn, 1);
             EXPECT_EQ(c.init.alloc_util.ycs, 2048u);
         }},
    };
    // Each case gets a new record, so flags of one case cannot carry over into the next.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.args[0] + " " + (tc.args.size() > 1 ? tc.args[1] : ""));
        Configured c = configure(tc.args);
        EXPECT_EQ(c.rest.size(), 1u) << "every flag and value is consumed";
        tc.check(c);
    }
}

// Refused flags: the exact text, then the usage text, then status 1.
TEST(AllocConfigDeathTest, BadFlagsPrintTheirTextAndTheUsage)
{
    drux_test_fork_death_tests();
    // The large numbers sit just past an accepted limit: 2^54 + 1 kilobytes, 2^44 + 1 megabytes
    // and 2^64 for a plain amount. A missing value and a following -- both report an empty value,
    // so -- is not consumed as one. An unknown option reports the longest prefix that was
    // understood, such as MB for -MBfoo.
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"-MBsbct", "12x"}, "bad \"MBsbct\" value: 12x\n"},
        {{"-MBsbct99999999999999999999999"}, "bad \"MBsbct\" value: 99999999999999999999999\n"},
        {{"-MBsbct", "18014398509481985"}, "bad \"MBsbct\" value: 18014398509481985\n"},
        {{"-MMscs", "17592186044417"}, "bad \"MMscs\" value: 17592186044417\n"},
        {{"-MBmmmbc", "18446744073709551616"}, "bad \"MBmmmbc\" value: 18446744073709551616\n"},
        {{"-MBsbct"}, "bad \"MBsbct\" value: \n"},
        {{"-MBsbct", "--"}, "bad \"MBsbct\" value: \n"},
        {{"-MX", "1"}, "bad \"M\" parameter\n"},
        {{"-MBfoo", "1"}, "bad \"MB\" parameter\n"},
        {{"-MBatags", "yes"}, "bad \"atags\" value: yes\n"},
        {{"-MTe", "false"}, "bad \"MTe\" value: false\n"},
        {{"-MIe", "false"}, "bad \"MIe\" value: false\n"},
        {{"-MIt", "true"}, "bad \"MIt\" value: true\n"},
        {{"-MBcp", "T"}, "bad \"MBcp\" value: T\n"},
        {{"-MTcp", "S"}, "bad \"MT\" parameter\n"},
        {{"-MBacul", "101"}, "bad \"MBacul\" value: 101\n"},
        {{"-MBas", "chaosff"}, "bad \"MBas\" value: chaosff\n"},
        {{"-MYtt", "2097152"}, "bad \"MYtt\" value: 2097152\n"},
        {{"-MYe", "false"}, "bad \"MYe\" value: false\n"},
        {{"-Mea", "config"}, "bad \"Me\" parameter\n"},
        {{"-Mdai", "-1"}, "bad \"Mdai\" value: -1\n"},
        {{"-Mlpm", "some"}, "bad \"Mlpm\" value: some\n"},
        {{"-Mufoo", "1"}, "bad \"Mu\" parameter\n"},
    };
    for (const Case& tc : cases) {
        // A regex of the exact text: escape everything that is not a letter or digit.
        std::string re = "^";
        // Unescaped, the usage text would act as a pattern: [flags] would match a single letter.
        // The pattern is anchored at its start but not at its end, so the list of flags may
        // follow.
        for (char ch : std::string(tc.text) + "Usage: alloc_test [flags] [ -- [init_args] ]\nThe flags are:\n") {
            if (isalnum((unsigned char)ch) || ch == ' ' || ch == '\n' || ch == '_' || ch == ':' || ch == '"' || ch == '-')
                re += ch;
            else
                re += std::string("\\") + ch;
        }
        // The child sets the program name first, because the usage line prints it; the directory
        // part is expected to be dropped. The parent's name and configuration stay as they were.
        EXPECT_EXIT(
            {
                qrts_set_program_name("/bin/alloc_test");
                configure(tc.args);
            },
            testing::ExitedWithCode(1), re)
            << tc.args[0];
    }
}

// Every numeric -M option refuses "12x", "0x10", "abc", the empty word and a
// number out of its range alike, with its bad-value line and status 1.
TEST(AllocConfigDeathTest, NumbersFollowOnePolicy)
{
    drux_test_fork_death_tests();
    // Each option is paired with a number just out of its range. A percentage that is clamped
    // cannot use 101 for this, since it would be accepted and stored as 100, so -MBrsbcst takes a
    // number too big for 64 bits, while -MBacul refuses 101 itself.
    const std::vector<std::pair<const char*, const char*>> options = {
        {"-MBsbct", "18014398509481985"},    // kilobytes
        {"-MMscs", "17592186044417"},        // megabytes
        {"-MIscs", "17592186044417"},
        {"-MMmcs", "18446744073709551616"},  // amounts
        {"-MBmbsd", "18446744073709551616"},
        {"-MBrsbcst", "18446744073709551616"},  // percents (above 100 stored as 100)
        {"-MBacul", "101"},
        {"-MYtt", "2097152"},
        {"-Mdai", "-1"},
    };
    for (const auto& [option, out_of_range] : options) {
        for (const char* value : {"12x", "0x10", "abc", "", out_of_range}) {
            SCOPED_TRACE(std::string(option) + " " + value);
            // option + 1 skips the dash, because the message names the option without it. The
            // values hold just letters, digits and a minus sign, so the pattern needs no escaping;
            // the empty word leaves nothing between the space and the line end.
            std::string re = std::string("^bad \"") + (option + 1) + "\" value: " + value + "\nUsage:";
            EXPECT_EXIT(configure({option, value}), testing::ExitedWithCode(1), re);
        }
    }
}

// The default configuration with S schedulers: temp_alloc thread-specific on
// a fit (instance 0, shared, on good fit), literal_alloc one locked instance
// on address-ordered best fit, the other eight kinds thread-preferred on
// address-order first fit, test_alloc on the malloc layer.
TEST(AllocConfig, EveryKindIsInstalledAsConfigured)
{
    if (!drux_test_default_alloc_config())
        GTEST_SKIP() << "the default configuration only";
    // One shared instance, one per scheduler and the dirty ones. With 4 schedulers and 2 dirty
    // instances this is 7: index 0 is shared, 1 to 4 belong to schedulers, 5 and 6 are dirty.
    const int n = qrts_no_schedulers + qrts_no_dirty_alloc_instances + 1;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        SCOPED_TRACE(qrts_alc_a2ad[a]);
        const QrtsAllctrInfo& info = qrts_allctrs_info[a];
        const QrtsAllctrThrSpec& ts = qrts_allctr_thr_spec[a];
        EXPECT_EQ(info.extra, qrts_allctrs[a].extra);
        if (a == QRTS_ALC_A_SYS_ALLOC || a == QRTS_ALC_A_TEST_ALLOC) {
            EXPECT_EQ(info.alloc_util, 0);
            EXPECT_EQ(info.enabled, a == QRTS_ALC_A_SYS_ALLOC);
            // The test allocator is marked disabled yet still has a working entry, so allocating
            // through it reaches the malloc layer.
            EXPECT_EQ(qrts_allctrs[a].alloc, qrts_sys_alloc);
            continue;
        }
        EXPECT_EQ(info.alloc_util, 1);
        EXPECT_EQ(info.enabled, 1);
        if (a == QRTS_ALC_A_LITERAL_ALLOC) {
            EXPECT_EQ(info.thr_spec, 0);
            // A single-instance kind has the instance itself in extra, where the threaded kinds
            // below have the address of their thread spec. Casting the wrong one would read
            // unrelated memory.
            QrtsAllctr* lit = (QrtsAllctr*)info.extra;
            EXPECT_TRUE(lit->thread_safe);
            EXPECT_EQ(lit->alloc_strat, QRTS_ALC_STRAT_BF);
            EXPECT_EQ(lit->mseg_mmapper, &qrts_literal_mmapper);
            continue;
        }
        ASSERT_EQ(info.extra, (void*)&ts);
        EXPECT_EQ(info.thr_spec, n);
        EXPECT_EQ(ts.size, n);
        EXPECT_EQ(ts.thr_pref, a != QRTS_ALC_A_TEMP_ALLOC);
        for (int i = 0; i < n; i++) {
            QrtsAllctr* in = ts.allctr[i];
            EXPECT_EQ(in->ix, i);
            // Scheduler instances are used without a lock; index 0 and those above the scheduler
            // count serve several threads and need one.
            EXPECT_EQ(in->thread_safe, i == 0 || i > qrts_no_schedulers) << i;
            EXPECT_EQ(in->alloc_no, a);
            // The strategy follows the locking: locked instances of the temporary allocator, dirty
            // ones included, are on good fit, the others on a fit.
            if (a == QRTS_ALC_A_TEMP_ALLOC)
                EXPECT_EQ(in->alloc_strat, in->thread_safe ? QRTS_ALC_STRAT_GF : QRTS_ALC_STRAT_AF) << i;
            else
                EXPECT_EQ(in->alloc_strat, QRTS_ALC_STRAT_AOFF) << i;
            EXPECT_EQ(in->fix != nullptr, a == QRTS_ALC_A_FIX_ALLOC);
        }
    }
    // Literal blocks come from the literal mapper's range.
    void* p = qrts_alloc(QRTS_ALC_T_LITERAL, 100);
    EXPECT_TRUE(qrts_is_literal_ptr(p));
    qrts_free(QRTS_ALC_T_LITERAL, p);
}

// A normal scheduler k uses instance index k of every kind and handles
// delayed deallocation; dirty schedulers share the dirty allocator
// instances round robin, with no thread-preferred instances of their own.
TEST(AllocConfig, SchedulersAreBoundToTheirInstances)
{
    // The expected dirty indexes agree with schedulers + 1 + (no - 1) % instances: number 5 with 4
    // schedulers and 2 instances gives 4 + 1 + 0 = 5, and number 2 gives 4 + 1 + 1 = 6. Without
    // dirty instances the index falls back to the shared 0.
    struct {
        int type;
        Uint no;
        int schedulers, dirty_instances;
        int ix, handler;
    } cases[] = {
        {QRTS_SCHED_TYPE_NORMAL, 1, 1, 0, 1, 1},   {QRTS_SCHED_TYPE_DIRTY_CPU, 1, 1, 0, 0, 0},
        {QRTS_SCHED_TYPE_DIRTY_CPU, 5, 4, 2, 5, 0}, {QRTS_SCHED_TYPE_DIRTY_IO, 2, 4, 2, 6, 0},
    };
    // The loop overwrites these globals, which other tests read, so they are restored after it.
    // The loop uses EXPECT and not ASSERT, since an early return would skip the restoring.
    const int schedulers = qrts_no_schedulers, dirty = qrts_no_dirty_alloc_instances;
    for (const auto& c : cases) {
        qrts_no_schedulers = c.schedulers;
        qrts_no_dirty_alloc_instances = c.dirty_instances;
        QrtsSchedulerData esd{};
        esd.type = c.type;
        esd.no = c.no;
        // Registration ties esd to the calling thread, so each case uses a new thread. It is
        // joined before esd goes out of scope, and the test's own thread remains without a record
        // for the checks at the end.
        DruxTestThread thread([&] {
            qrts_alloc_register_scheduler(&esd);
            EXPECT_EQ(qrts_thr_alloc_data(), &esd.alloc_data);
        });
        thread.join();
        EXPECT_EQ(esd.alloc_data.pref_ix, c.ix) << c.type << " " << c.no;
        EXPECT_EQ(esd.alloc_data.delayed_dealloc_handler, c.handler);
        const QrtsAllctrThrSpec& sl = qrts_allctr_thr_spec[QRTS_ALC_A_SL_ALLOC];
        // The table was built for the real scheduler counts, not the ones set above, so the index
        // is checked against its size before it is used.
        EXPECT_EQ(esd.alloc_data.pref_allctr[QRTS_ALC_A_SL_ALLOC],
                  c.handler && sl.thr_pref && c.ix < sl.size ? sl.allctr[c.ix] : nullptr);
        EXPECT_EQ(esd.alloc_data.pref_allctr[QRTS_ALC_A_TEMP_ALLOC], nullptr) << "temp_alloc is thread-specific";
    }
    qrts_no_schedulers = schedulers;
    qrts_no_dirty_alloc_instances = dirty;

    // Threads without a record use instance 0; its temp_alloc instance is
    // checked for blocks left behind.
    QrtsAllctr* temp = nullptr;
    QrtsAlcuVerifyUnusedFn verify = qrts_alloc_get_verify_unused_temp_alloc(&temp);
    // The shared instance exists just when the temporary allocator is threaded; under another
    // configuration the results are not checked.
    if (qrts_allctrs_info[QRTS_ALC_A_TEMP_ALLOC].thr_spec) {
        EXPECT_EQ(temp, qrts_allctr_thr_spec[QRTS_ALC_A_TEMP_ALLOC].allctr[0]);
        EXPECT_EQ(verify, qrts_alcu_verify_unused);
    }
}

// The out-of-memory stop names the kind that serves the type: the malloc
// layer for a disabled kind; and a fixed-size block never changes size.
TEST(AllocConfigDeathTest, StopsNameTheLayerThatServes)
{
    // The same request of 2^62 bytes is made with the heap kind enabled and disabled; the name in
    // the message shows which layer took it. The new configuration is started in the child, so the
    // parent keeps its own.
    for (const char* e : {"true", "false"}) {
        EXPECT_EXIT(
            {
                Configured c = configure({"-MHe", e});
                qrts_alloc_start(&c.init);
                qrts_alloc(QRTS_ALC_T_HEAP, Uint(1) << 62);
            },
            testing::ExitedWithCode(1),
            std::string(e[0] == 't' ? "qheap_alloc" : "sys_alloc") +
                ": Cannot allocate 4611686018427387904 bytes of memory \\(of type \"heap\"\\)\\.\n")
            << e;
    }
    // This uses the configuration already running, since the literal allocator cannot be switched
    // off: -MIe false is refused.
    EXPECT_EXIT(qrts_alloc(QRTS_ALC_T_LITERAL, Uint(1) << 62), testing::ExitedWithCode(1),
                "literal_alloc: Cannot allocate 4611686018427387904 bytes of memory \\(of type \"literal\"\\)\\.\n");
    // EXPECT_DEATH accepts any abnormal end, unlike the cases above, which require exit status 1.
    EXPECT_DEATH(
        {
            void* p = qrts_alloc(QRTS_ALC_T_MONITOR, 100);
            qrts_realloc(QRTS_ALC_T_MONITOR, p, 120);
        },
        "Attempt to reallocate a block of the fixed size type monitor\n");
}
