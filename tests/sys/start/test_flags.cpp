// The flag passes called directly: what accepted flags set, how scheduler
// counts and percentages combine, and the environment variables of start-up.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drux/code/drux_load_settings.h"
#include "drux/db/qrts_db.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_pd_settings.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_opt.h"
#include "sys/start/qrts_flags.h"
#include "sys/start/qrts_start.h"
#include "sys/unix/qrts_sys_env.h"
#include "sys/unix/qrts_sys_init.h"
#include "tests/support/forked_death_tests.h"

// An argument vector that owns its words ("drux" first, null-terminated).
struct Args {
    // Holds the characters that argv points into. A copied Args would still point at the strings
    // of its source, so pass it by reference or pointer.
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        // The name goes in before any pointer is taken: inserting shifts the strings, and a short
        // string may keep its characters inside the object itself, so earlier pointers would go
        // stale.
        words.insert(words.begin(), "drux");
        for (std::string& s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    // Counts the words, not argv, whose closing null would make the result one too high.
    int argc() const { return (int)words.size(); }
};

// The early pass on a machine with 8 configured and 8 available processors.
static QrtsEarlyArgs early_pass(std::vector<std::string> words)
{
    // The starting counts are fixed rather than taken from the host, so the expected results are
    // the same on every machine.
    QrtsEarlyArgs e = {};
    e.default_schedulers = e.schedulers = e.dirty_cpu_schedulers = 8;
    e.default_schedulers_online = e.schedulers_online = e.dirty_cpu_schedulers_online = 8;
    e.dirty_io_schedulers = 10;
    e.max_dcg = 256;
    e.max_reader_groups = 64;
    // This setting is a global, not a field of e, so it has to be reset here or a value from an
    // earlier pass would show through.
    qrts_async_max_threads = 1;
    Args args(std::move(words));
    qrts_early_args(args.argc(), args.argv.data(), &e);
    return e;
}

// One command line, without the program name, and the four counts expected after the early pass
// has started from 8 of each.
struct SchedCase {
    std::vector<std::string> words;
    int schedulers, online, dirty_cpu, dirty_cpu_online;
};

TEST(Flags, SchedulerCountsAndPercentages)
{
    // Worked from 8:8. "-S -1" subtracts, giving 7:7. "-S16" raises the total but leaves 8 online
    // and 8 dirty CPU. "-SP :25" gives 8 * 25 / 100 = 2 online, and "-SP 1:1" works out below one
    // and is raised to 1. The last row's huge percentage leaves all counts at 8 instead of being
    // refused.
    const std::vector<SchedCase> cases = {
        {{}, 8, 8, 8, 8},
        {{"-S", "4:2"}, 4, 2, 4, 2},
        {{"-S", "0"}, 8, 8, 8, 8},
        {{"-S", "-1"}, 7, 7, 7, 7},
        {{"-S", ":3"}, 8, 3, 8, 3},
        {{"-S16"}, 16, 8, 8, 8},
        {{"-S", "4"}, 4, 4, 4, 4},
        {{"-S", "4:2", "-S", "6"}, 6, 2, 6, 2},  // each -S starts from the previous counts
        {{"-SP", "50:50"}, 4, 4, 4, 4},
        {{"-SP", "50"}, 4, 4, 4, 4},
        {{"-SP", ":25"}, 8, 2, 8, 2},
        {{"-SP", "1:1"}, 1, 1, 1, 1},
        {{"-S", "2", "-SDcpu", "8"}, 2, 2, 2, 2},  // dirty CPU never above normal
        {{"-SDcpu", "4:1"}, 8, 8, 4, 1},
        {{"-SDPcpu", "50:25"}, 8, 8, 4, 2},
        {{"-SDPcpu", "99999999999999"}, 8, 8, 8, 8},
    };
    for (const SchedCase& c : cases) {
        std::string trace;
        for (const std::string& w : c.words)
            trace += w + " ";
        SCOPED_TRACE(trace);
        QrtsEarlyArgs e = early_pass(c.words);
        EXPECT_EQ(e.schedulers, c.schedulers);
        EXPECT_EQ(e.schedulers_online, c.online);
        EXPECT_EQ(e.dirty_cpu_schedulers, c.dirty_cpu);
        EXPECT_EQ(e.dirty_cpu_schedulers_online, c.dirty_cpu_online);
    }
}

TEST(Flags, EarlyPassAsyncThreadsGroupsAndTopology)
{
    // -A 0: no pool; drivers' jobs run at once in the caller.
    QrtsEarlyArgs e = early_pass({"-A", "0"});
    EXPECT_EQ(qrts_async_max_threads, 0);
    // Values come in both spellings, joined to the flag as in -A16 and as the next word as in -dcg
    // 128, while -ssrct takes none.
    e = early_pass({"-A16", "-SDio", "3", "-dcg", "128", "-rg", "4", "-ssrct"});
    EXPECT_EQ(qrts_async_max_threads, 16);
    EXPECT_EQ(e.dirty_io_schedulers, 3);
    EXPECT_EQ(e.max_dcg, 128);
    EXPECT_EQ(e.max_reader_groups, 4);
    EXPECT_EQ(e.skip_read_topology, 1);
    // Stops at "--"; words that are not flags are skipped.
    e = early_pass({"x", "--", "-S", "2"});
    // Still the starting 8: the "-S 2" behind "--" was not applied, or this would be 2.
    EXPECT_EQ(e.schedulers, 8);
    // A topology given by hand with -sct also turns off reading it, just as -ssrct does above.
    EXPECT_EQ(early_pass({"-sctL0"}).skip_read_topology, 1);
}

// The words stay alive for the test program's life: the results point into them.
static QrtsMainArgs main_pass(std::vector<std::string> words)
{
    // Each Args is held by pointer, so when this vector grows only the pointers move and the argv
    // handed out earlier stays valid.
    static std::vector<std::unique_ptr<Args>> kept;
    QrtsMainArgs v = {};
    // Starts at 1 so that a test can see -Bd clear it.
    v.have_break_handler = 1;
    v.boot_module = "init";
    kept.push_back(std::make_unique<Args>(std::move(words)));
    Args& args = *kept.back();
    // The usage text printed on a refusal contains this name, so it is set before the flags are
    // read.
    qrts_program_name = "drux";
    qrts_main_args(args.argc(), args.argv.data(), &v);
    return v;
}

// Several command lines run one after another in the same process. Each gets a fresh QrtsMainArgs,
// but settings kept in globals carry over from one pass to the next, so a new check on a global
// should not assume its start-up value.
TEST(Flags, MainPassSetsWhatTheFlagsName)
{
    // Differs from the 1000 asked for below, so the check passes only if -hms really stored its
    // value.
    H_MIN_SIZE = 233;
    QrtsMainArgs v = main_pass({"-hms", "1000", "-hmbs", "64", "-hmax", "5000", "-hmaxk", "false",
                                "-hmaxib", "true", "-hpds", "9", "-hmqd", "off_heap"});
    EXPECT_EQ(H_MIN_SIZE, 1000u);
    EXPECT_EQ(BIN_VH_MIN_SIZE, 64u);
    EXPECT_EQ(H_MAX_SIZE, 5000u);
    // Masking both bits and comparing with one checks two things at once: "-hmaxk false" left the
    // kill bit clear and "-hmaxib true" set the other.
    EXPECT_EQ(H_MAX_FLAGS & (QRTS_H_MAX_FLAG_KILL | QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS),
              (Uint)QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS);
    // The 9 asked for becomes 16, the next power of two.
    EXPECT_EQ(qrts_pd_initial_size, 16u);
    // The two queue bits exclude each other: off_heap must set its own and leave the on-heap one
    // clear.
    EXPECT_EQ(qrts_default_spo_flags & (QRTS_SPO_ON_HEAP_MSGQ | QRTS_SPO_OFF_HEAP_MSGQ),
              (Uint32)QRTS_SPO_OFF_HEAP_MSGQ);

    v = main_pass({"-P", "legacy", "-Q", "2048", "-t", "9000", "-e", "7", "-R", "27", "-T", "3",
                   "-zdbbl", "2", "-zdntgc", "infinity", "-zebwt", "extremely_long", "-zosrl", "9",
                   "-zhft", "1500"});
    EXPECT_EQ(v.process_table_legacy, 1);
    EXPECT_EQ(v.port_table_size, 2048u);
    EXPECT_EQ(v.port_table_size_given, 1);
    EXPECT_EQ(qrts_atom_table_size, 9000);
    EXPECT_EQ(user_requested_db_max_tabs, 7);
    EXPECT_EQ(qrts_compat_rel, 27);
    EXPECT_EQ(qrts_modified_timing_level, 3);
    // The flag counts in units of 1024 bytes: 2 * 1024 = 2048.
    EXPECT_EQ(qrts_dist_buf_busy_limit, 2048u);
    // The word infinity is stored as 100000001, a number the flag refuses when it is written out
    // in digits, so no numeric argument can be mistaken for it.
    EXPECT_EQ(v.node_tab_delete_delay, 100000001);
    EXPECT_EQ(v.db_spin_count, 6);
    EXPECT_EQ(v.outstanding_requests_limit, 9u);
    EXPECT_EQ(qrts_halt_flush_timeout, 1500);

    // "-S 2" belongs to the early pass; here the main pass must step over both the flag and its
    // value and go on with "-C".
    v = main_pass({"-Bi", "-Bc", "-Bd", "-c", "-S", "2", "-C", "single_time_warp", "-i", "mymod",
                   "-W", "i", "-fnai", "-pc", "unicode", "-pad", "true", "-na", "-L", "-d", "-r",
                   "-ec", "-D", "-Dibpl", "false", "-JDdump", "true", "-JPcover", "line_counters",
                   "--", "a", "b"});
    EXPECT_EQ(ignore_break, 1);
    EXPECT_EQ(replace_intr, 1);
    EXPECT_EQ(v.have_break_handler, 0);
    EXPECT_EQ(v.time_correction, 0);  // -c not followed by true/false
    EXPECT_EQ(v.time_warp_mode, QRTS_SINGLE_TIME_WARP_MODE);
    EXPECT_STREQ(v.boot_module, "mymod");
    EXPECT_EQ(qrts_error_logger_warnings, am_info);
    // The single word -fnai sets two things, the automatic encoding and, through its final i, the
    // ignore warning type checked next.
    EXPECT_EQ(qrts_get_user_requested_filename_encoding(), QRTS_FILENAME_AUTOMATIC);
    EXPECT_EQ(qrts_get_filename_warning_type(), QRTS_FILENAME_WARNING_IGNORE);
    EXPECT_EQ(qrts_get_printable_characters(), QRTS_PRINTABLE_UNICODE);
    EXPECT_NE(qrts_default_spo_flags & QRTS_SPO_ASYNC_DIST, 0u);
    EXPECT_EQ(qrts_port_schedule_all_ops, 1);
    EXPECT_EQ(qrts_no_line_info, 1);
    EXPECT_EQ(qrts_no_crash_dump, 1);
    EXPECT_EQ(qrts_qts_realloc_always_moves, 1);
    EXPECT_EQ(qrts_qts_always_compress, 1);
    // Compared for equality, not by a bit test, so "-Dibpl false" must leave no further debugger
    // bit set.
    EXPECT_EQ(qrts_debugger_flags, QRTS_DEBUGGER_ENABLED);
    EXPECT_EQ(qrts_jit_asm_dump, 1);
    EXPECT_EQ(qrts_coverage_mode, 4);
    // Counts only the words behind "--", and boot_argv[0] is the first of them, not a program
    // name.
    ASSERT_EQ(v.boot_argc, 2);
    EXPECT_STREQ(v.boot_argv[0], "a");
    EXPECT_STREQ(v.boot_argv[1], "b");

    // -ctrue and "-B c" use the opposite spelling to the previous pass, where -c stood alone and c
    // was joined to -B.
    v = main_pass({"-ctrue", "-B", "c", "-sws", "legacy", "-swt", "very_low", "-sbwtdio", "none",
                   "-swct", "eager", "-sfwi", "250", "-spp", "true", "-sss", "20", "-sub", "true"});
    EXPECT_EQ(v.time_correction, 1);
    EXPECT_EQ(qrts_sched_wakeup_other[QRTS_SCHED_TYPE_NORMAL].type,
              (Uint32)QRTS_SCHED_WAKEUP_OTHER_TYPE_LEGACY);
    EXPECT_EQ(qrts_sched_wakeup_other[QRTS_SCHED_TYPE_NORMAL].threshold.load(),
              (Uint32)QRTS_SCHED_WAKEUP_OTHER_VERY_LOW);
    // The word none means no spinning at all, and -sbwtdio applies it to the dirty I/O scheduler
    // type.
    EXPECT_EQ(qrts_sched_busy_wait[QRTS_SCHED_TYPE_DIRTY_IO].first_pass_spins.load(), 0u);
    EXPECT_EQ(qrts_sched_wake_cleanup_threshold, 16384u);
    EXPECT_EQ(qrts_runq_supervision_interval, 250u);
    EXPECT_EQ(qrts_port_parallelism, 1);
    EXPECT_EQ(qrts_sched_thread_suggested_stack_size, 20);
    EXPECT_EQ(qrts_sched_balance_util, 1);
    // Without "--" in the command line there are no boot arguments.
    EXPECT_EQ(v.boot_argc, 0);
}

TEST(Flags, ArgumentOfAFlag)
{
    // Arrays rather than literals, because the function takes writable char pointers.
    char rest[] = "16", next[] = "32", empty[] = "";
    int i = 1;
    // Text joined to the flag wins and the index stays. With nothing joined, the next word is the
    // value and the index moves on by one, from 1 to 2, so the caller's loop does not read that
    // word again as a flag.
    EXPECT_STREQ(qrts_start_get_arg(rest, next, &i), "16");
    EXPECT_EQ(i, 1);
    EXPECT_STREQ(qrts_start_get_arg(empty, next, &i), "32");
    EXPECT_EQ(i, 2);
    qrts_program_name = "drux";
    // With neither joined text nor a next word the process ends with the usage text. The macro
    // runs the call in a child, so this test program carries on.
    EXPECT_EXIT(qrts_start_get_arg(empty, nullptr, &i), testing::ExitedWithCode(1),
                "^too few arguments\nUsage: drux");
}

// The environment variable is more lenient than the flag: 5000 is lowered to 1024 here, while -A
// refuses 1025.
TEST(Flags, ThreadPoolSizeFromTheProcessEnvironment)
{
    // Above the maximum gives the maximum; below 0 gives 0 (no pool).
    const std::vector<std::pair<const char*, int>> accepted = {{"5000", 1024}, {"7", 7}, {"-3", 0}};
    for (const auto& [value, expected] : accepted) {
        SCOPED_TRACE(value);
        setenv("QMB_THREAD_POOL_SIZE", value, 1);
        qrts_read_thread_pool_size_env();
        EXPECT_EQ(qrts_async_max_threads, expected);
    }
    // Clamping needs a number that can be read: 23 digits do not fit in 64 bits, so this value is
    // refused like a plain word instead of becoming 1024.
    for (const char* value : {"99999999999999999999999", "many"}) {
        SCOPED_TRACE(value);
        setenv("QMB_THREAD_POOL_SIZE", value, 1);
        EXPECT_EXIT(qrts_read_thread_pool_size_env(), testing::ExitedWithCode(1),
                    std::string("^bad number of async threads ") + value + "\nUsage:");
    }
    // Unset and empty alike give the default.
    for (const char* value : {(const char*)nullptr, ""}) {
        // Set to something other than the default first, so the 1 expected below must come from
        // the read and not from an earlier round.
        qrts_async_max_threads = 7;
        // setenv must not be given a null value, so null stands for removing the variable.
        if (value)
            setenv("QMB_THREAD_POOL_SIZE", value, 1);
        else
            unsetenv("QMB_THREAD_POOL_SIZE");
        qrts_read_thread_pool_size_env();
        EXPECT_EQ(qrts_async_max_threads, 1) << (value ? "empty" : "unset");
    }
    // Removed again so that later tests in this process do not inherit it.
    unsetenv("QMB_THREAD_POOL_SIZE");
}

TEST(Flags, RuntimeEnvironmentVariables)
{
    qrts_sys_env_init();
    QrtsMainArgs v = {};
    qrts_read_runtime_env(&v);
    // With the variable not yet put, this is the default, which is also the largest 16-bit number.
    EXPECT_EQ(qrts_max_gen_gcs, 65535u);
    EXPECT_EQ(v.port_table_size, 65536u);
    EXPECT_EQ(v.port_table_size_given, 0);
    EXPECT_EQ(user_requested_db_max_tabs, 0);

    qrts_sys_explicit_8bit_putenv("QMB_FULLSWEEP_AFTER", "70000");
    qrts_sys_explicit_8bit_putenv("QMB_MAX_PORTS", "4096");
    qrts_sys_explicit_8bit_putenv("QMB_MAX_QTS_TABLES", "50");
    qrts_read_runtime_env(&v);
    // Only the low 16 bits of the value are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(qrts_max_gen_gcs, 4464u);
    EXPECT_EQ(v.port_table_size, 4096u);
    EXPECT_EQ(v.port_table_size_given, 1);
    EXPECT_EQ(user_requested_db_max_tabs, 50);

    // An empty value counts as unset.
    qrts_sys_explicit_8bit_putenv("QMB_MAX_PORTS", "");
    // v still holds 4096 and 1 from the read before, so the two checks below show that a read
    // writes both fields again even when it falls back to the default.
    qrts_read_runtime_env(&v);
    EXPECT_EQ(v.port_table_size, 65536u);
    EXPECT_EQ(v.port_table_size_given, 0);

    // Twenty nines exceed the largest unsigned 64-bit number, and the value is refused instead of
    // wrapping round.
    qrts_sys_explicit_8bit_putenv("QMB_MAX_PORTS", "99999999999999999999");
    EXPECT_EXIT(qrts_read_runtime_env(&v), testing::ExitedWithCode(1),
                "^bad number of ports 99999999999999999999\nUsage:");
}

// The check-I/O flags read from a command line with 8 schedulers.
static QrtsCheckIoSettings check_io_pass(std::vector<std::string> words)
{
    Args args(std::move(words));
    // The call lowers this count as it takes words out, so it needs a variable of its own. The
    // callers here want only the settings or the exit, and the shortened vector is dropped.
    int argc = args.argc();
    QrtsCheckIoSettings s;
    qrts_check_io_args(&argc, args.argv.data(), 8, &s);
    return s;
}

// A regex of the exact text: everything that is not a letter or a digit
// escaped.
static std::string exactly(const std::string& text)
{
    std::string re;
    for (char ch : text) {
        // The other characters listed here also stay bare, because POSIX extended syntax gives no
        // meaning to a backslash before an ordinary character. "limit: -1" is unchanged, while
        // "a.b" becomes "a\.b". The cast keeps isalnum defined for negative char values.
        if (isalnum((unsigned char)ch) || ch == ' ' || ch == '\n' || ch == '_' || ch == ':' || ch == '"' || ch == '-')
            re += ch;
        else
            re += std::string("\\") + ch;
    }
    return re;
}

// One numeric flag: its pass, its refusal text up to the value and a value
// out of its range.
enum FlagPass { EARLY, MAIN, CHECK_IO };

struct NumericFlag {
    const char* flag;
    FlagPass pass;
    // Ends with its own separator, a space, because the test appends the value directly.
    const char* refusal;
    const char* out_of_range;
};

// Every numeric flag refuses "12x", "0x10", "abc", the empty word and a
// number out of its range alike: its own text, the usage text, status 1.
TEST(FlagsDeathTest, NumbersFollowOnePolicy)
{
    // Called before the first EXPECT_EXIT below, so that the setting covers the whole table.
    drux_test_fork_death_tests();
    // Most out-of-range values sit just past a limit. For -zdbbl, 2097152 * 1024 is 2^31, one more
    // than a signed 32-bit number holds; for -hmax the value is 2^59.
    const std::vector<NumericFlag> flags = {
        {"-A", EARLY, "bad number of async threads ", "1025"},
        {"-S", EARLY, "bad amount of schedulers ", "2000"},
        {"-SP", EARLY, "bad schedulers percentage specifier ", "-5"},
        {"-SDcpu", EARLY, "bad amount of dirty CPU schedulers ", "2000"},
        {"-SDPcpu", EARLY, "bad dirty CPU schedulers percentage specifier ", "-5"},
        {"-SDio", EARLY, "bad number of dirty I/O schedulers ", "0"},
        {"-dcg", EARLY, "bad decentralized counter groups limit: ", "-1"},
        {"-rg", EARLY, "bad reader groups limit: ", "-1"},
        {"-a", MAIN, "bad stack size for async threads ", "15"},
        {"-e", MAIN, "bad maximum number of qts tables ", "-1"},
        {"-hmbs", MAIN, "bad heap size ", "0"},
        {"-hms", MAIN, "bad heap size ", "0"},
        {"-hpds", MAIN, "bad initial process dictionary size ", "0"},
        {"-hmax", MAIN, "bad max heap size ", "576460752303423488"},
        {"-h", MAIN, "bad heap size ", "0"},
        {"-P", MAIN, "bad number of processes ", "1023"},
        {"-Q", MAIN, "bad number of ports ", "134217728"},
        {"-R", MAIN, "bad compatibility release number ", "25"},
        {"-T", MAIN, "bad modified timing level ", "10"},
        {"-t", MAIN, "bad atom table size ", "8191"},
        {"-sssdcpu", MAIN, "bad stack size for dirty CPU scheduler threads ", "8193"},
        {"-sssdio", MAIN, "bad stack size for dirty IO scheduler threads ", "19"},
        {"-sss", MAIN, "bad stack size for scheduler threads ", "19"},
        {"-sfwi", MAIN, "bad scheduler forced wakeup interval ", "-1"},
        {"-zdbbl", MAIN, "Invalid dbbl limit: ", "2097152"},
        {"-zdntgc", MAIN, "Invalid delayed node table gc: ", "100000001"},
        {"-zosrl", MAIN, "Invalid outstanding requests limit ", "0"},
        {"-zhft", MAIN, "Invalid halt flush timeout ", "-2"},
        {"-IOt", CHECK_IO, "bad I/O poll threads number: ", "1025"},
        {"-IOp", CHECK_IO, "bad I/O pollset number: ", "0"},
        {"-IOPt", CHECK_IO, "bad I/O poll thread percentage number: ", "101"},
        {"-IOPp", CHECK_IO, "bad I/O pollset percentage number: ", "-1"},
    };
    for (const NumericFlag& f : flags) {
        for (const char* value : {"12x", "0x10", "abc", "", f.out_of_range}) {
            SCOPED_TRACE(std::string(f.flag) + " " + value);
            // For -A and 12x this gives "^bad number of async threads 12x\nUsage:". It is anchored
            // at the start only, so the rest of the usage text may follow.
            const std::string re = "^" + exactly(std::string(f.refusal) + value + "\n") + "Usage:";
            // Each flag goes to the pass that reads its number, since that is the one that prints
            // the refusal.
            if (f.pass == EARLY)
                EXPECT_EXIT(early_pass({f.flag, value}), testing::ExitedWithCode(1), re);
            else if (f.pass == MAIN)
                EXPECT_EXIT(main_pass({f.flag, value}), testing::ExitedWithCode(1), re);
            else
                EXPECT_EXIT(check_io_pass({f.flag, value}), testing::ExitedWithCode(1), re);
        }
    }
}

struct CheckIoCase {
    std::vector<std::string> words;
    // The base for the percentage flags, varied to show rounding on small machines.
    int schedulers;
    int threads, sets, sched_pollset;
    std::vector<std::string> left;  // the words check-I/O does not take
};

TEST(Flags, CheckIoFlagsAreReadAndRemoved)
{
    // -IOPt 50 gives 8 * 50 / 100 = 4 threads with 8 schedulers; with 1 scheduler the half is
    // raised to 1, as is 0 percent. An unknown word such as -IOx is not refused but left in place.
    const std::vector<CheckIoCase> cases = {
        // The defaults: one poll thread, one poll set, the scheduler poll set.
        {{}, 8, 1, 1, 1, {}},
        {{"-IOt", "4", "-IOp", "2"}, 8, 4, 2, 1, {}},
        {{"-IOt3", "-IOs", "false"}, 8, 3, 1, 0, {}},
        {{"-IOPt", "50"}, 8, 4, 1, 1, {}},
        {{"-IOPt", "50"}, 1, 1, 1, 1, {}},
        {{"-IOPt", "0"}, 8, 1, 1, 1, {}},
        {{"-IOPt", "100", "-IOPp", "50"}, 8, 8, 4, 1, {}},
        {{"-IOt", "2", "-IOPp", "1"}, 8, 2, 1, 1, {}},
        // -K takes its value and is ignored; other words stay in order.
        {{"-S", "2", "-K", "true", "-IOt", "1", "-A", "3"}, 8, 1, 1, 1, {"-S", "2", "-A", "3"}},
        // Nothing after "--" is a flag.
        {{"-IOt", "2", "--", "-IOt", "9"}, 8, 2, 1, 1, {"--", "-IOt", "9"}},
        {{"-IOx"}, 8, 1, 1, 1, {"-IOx"}},
    };
    for (const CheckIoCase& c : cases) {
        std::string trace;
        for (const std::string& w : c.words)
            trace += w + " ";
        SCOPED_TRACE(trace);
        // Built anew for each row because the call rewrites the vector.
        Args args(c.words);
        int argc = args.argc();
        QrtsCheckIoSettings s;
        qrts_check_io_args(&argc, args.argv.data(), c.schedulers, &s);
        EXPECT_EQ(s.poll_threads, c.threads);
        EXPECT_EQ(s.pollsets, c.sets);
        EXPECT_EQ(s.sched_pollset, c.sched_pollset);
        std::vector<std::string> left;
        // Starts at 1 to pass over the program name, and runs to the lowered argc; args.argc()
        // would still give the old count.
        for (int i = 1; i < argc; i++)
            left.push_back(args.argv[i]);
        EXPECT_EQ(left, c.left);
        // Removing words must also move the closing null down to the new end, since later readers
        // may stop at either the count or the null.
        EXPECT_EQ(args.argv[argc], nullptr);
    }
}
