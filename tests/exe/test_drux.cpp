// The real executable: the version line, refused flags and values with their
// texts followed by the usage text and status 1, and flags that are accepted
// (start-up then boots and init's -s call stops the runtime; a build without
// the code generator stops where booting would begin).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fstream>
#include <iterator>

#include "tests/support/boot_listing.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/qasm/qasm.h"

extern char** environ;
#if DRUX_JIT
#include "drux/jit/arm/drux_asm_global.h"
#include "tests/drux/jit/jit_test_support.h"
#endif

static const std::string exe = DRUX_EXE_PATH;
static const std::string usage_first_line = crlf("Usage: drux [flags] [ -- [init_args] ]\n");
static const std::string usage_end = crlf("from the qmb script), these flags should be specified with +.\n\n\n");

static bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

static ProgramResult run_drux(std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), exe);
    return run_program(exe, args, env);
}

// How a run whose flags are accepted ends: booted, init stops the runtime
// with status 0; without the code generator start-up stops before booting.
#if DRUX_JIT
static const int end_status = 0;
static const std::string end_text = "";
#else
static const int end_status = 1;
static const std::string end_text = crlf(exe + ": booting is not available in this build\n");
#endif

// The arguments with init's stop call after them (after "--", added when
// missing).
static std::vector<std::string> to_the_end(std::vector<std::string> args)
{
#if DRUX_JIT
    bool has_init_args = false;
    for (const std::string& a : args)
        has_init_args = has_init_args || a == "--";
    if (!has_init_args)
        args.push_back("--");
    for (const char* a : {"-noshell", "-s", "init", "stop"})
        args.push_back(a);
#endif
    return args;
}

// The refusal line, then the usage text; status 1; nothing on standard output.
static void expect_refused(const ProgramResult& r, const std::string& plain_line)
{
    std::string line = crlf(plain_line);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.substr(0, line.size() + usage_first_line.size()), line + usage_first_line)
        << "stderr was: " << r.err;
    EXPECT_TRUE(ends_with(r.err, usage_end)) << "stderr was: " << r.err;
}

TEST(DruxExe, VersionLineOnStandardErrorAndStatusZero)
{
    for (auto args : std::vector<std::vector<std::string>>{{"-V"}, {"-V", "-q"}, {"-S", "2", "-V"}}) {
        ProgramResult r = run_drux(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, crlf("Quimbo (SMP,ASYNC_THREADS) (DRUX) emulator version 16.3.1\n"));
    }
}

TEST(DruxExe, UnknownFlagNamesTheProgramAsTyped)
{
    for (const char* flag : {"-q", "-x", "-fx", "-px", "-"}) {
        SCOPED_TRACE(flag);
        expect_refused(run_drux({flag}), exe + " unknown flag " + flag + "\n");
    }
}

TEST(DruxExe, UsageNamesTheProgramByItsBaseName)
{
    char dir_template[] = "/tmp/drux_exe_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string sub = dir + "/y";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string link = sub + "/drux";
    ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    ProgramResult r = run_program(link, {link, "-q"});
    unlink(link.c_str());
    rmdir(sub.c_str());
    rmdir(dir.c_str());
    expect_refused(r, link + " unknown flag -q\n");
}

TEST(DruxExe, AWordThatIsNotAFlagShowsTheUsage)
{
    ProgramResult r = run_drux({"-S", "2", "word"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, usage_first_line.size()), usage_first_line);
    EXPECT_TRUE(ends_with(r.err, usage_end));
}

struct Refusal {
    std::vector<std::string> args;
    std::string line;
};

TEST(DruxExe, RefusedFlagsAndValues)
{
    const std::vector<Refusal> cases = {
        {{"-A"}, "too few arguments"},
        {{"-A", "1025"}, "bad number of async threads 1025"},
        {{"-A", "99999999999999999999"}, "bad number of async threads 99999999999999999999"},
        {{"-A", "lots"}, "bad number of async threads lots"},
        {{"-S", "2000"}, "bad amount of schedulers 2000"},
        {{"-S", "4:8"}, "bad amount of schedulers online 8 (total amount of schedulers 4)"},
        {{"-S", "x"}, "bad amount of schedulers x"},
        {{"-S", "4294967297"}, "bad amount of schedulers 4294967297"},
        {{"-S", "1024", "-SP", "200"}, "bad schedulers percentage 200 (total amount of schedulers 1024)"},
        {{"-S", "4:4", "-SP", "100:200"},
         "bad schedulers online percentage 200 (total amount of schedulers 4, online 4)"},
        {{"-SP", "x"}, "bad schedulers percentage specifier x"},
        {{"-SDcpu", "2000"}, "bad amount of dirty CPU schedulers 2000"},
        {{"-SDPcpu", "-5"}, "bad dirty CPU schedulers percentage specifier -5"},
        {{"-SDio", "0"}, "bad number of dirty I/O schedulers 0"},
        {{"-SDx"}, "bad or missing dirty scheduler specifier: -SDx"},
        {{"-dcg", "-1"}, "bad decentralized counter groups limit: -1"},
        {{"-dcg", "many"}, "bad decentralized counter groups limit: many"},
        {{"-rg", "abc"}, "bad reader groups limit: abc"},
        {{"-a", "15"}, "bad stack size for async threads 15"},
        {{"-C", "warp"}, "Invalid time warp mode: warp"},
        {{"-cmaybe"}, "Invalid time correnction value: maybe"},
        {{"-Dfoo"}, "Unknown option Dfoo"},
        {{"-Dix"}, "Unknown instrumentation option Dix"},
        {{"-Dibpl", "maybe"}, "Dibpl expected `true' or `false' but got: `maybe'"},
        {{"-e", "-1"}, "bad maximum number of qts tables -1"},
        {{"-fnx"}, "bad filename encoding x, can be (l,u or a, optionally followed by w, i or e)"},
        {{"-fnuq"}, "bad type of warnings for wrongly coded filename: q"},
        {{"-hmbs", "0"}, "bad heap size 0"},
        {{"-hms", "-3"}, "bad heap size -3"},
        {{"-hpds", "0"}, "bad initial process dictionary size 0"},
        {{"-hmqd", "x"}, "Invalid message_queue_data flag: x"},
        {{"-hmaxk", "yes"}, "bad max heap kill yes"},
        {{"-hmaxel", "1"}, "bad max heap error logger 1"},
        {{"-hmaxib", ""}, "bad max heap include bins "},
        {{"-hmax", "100"}, "max heap size (100) is not allowed to be smaller than min heap size (233)"},
        {{"-hms", "300", "-hmax", "299"},
         "max heap size (299) is not allowed to be smaller than min heap size (300)"},
        {{"-hmax", "-1"}, "bad max heap size -1"},
        {{"-hmax", "576460752303423488"}, "bad max heap size 576460752303423488"},
        {{"-h", "0"}, "bad heap size 0"},
        {{"-JDdump", "x"}, "bad +JDdump flag x"},
        {{"-JMsingle", "x"}, "bad +JMsingle support flag x"},
        {{"-JMfoo"}, "bad +JM sub-option -JMfoo"},
        {{"-JPcover", "x"}, "bad +JPcover flag x"},
        {{"-JPperf", "true"}, "+JPperf is not supported on this platform"},
        {{"-JPperfdirectory", "/tmp"}, "+JPperfdirectory is not supported on this platform"},
        {{"-n", "x"}, "bad -n option x"},
        {{"-nss"}, "bad -n option ss"},
        {{"-P", "1023"}, "bad number of processes 1023"},
        {{"-Q", "134217728"}, "bad number of ports 134217728"},
        {{"-pc", "x"}, "bad range of printable characters: x"},
        {{"-pad", "x"}, "bad async dist value x"},
        {{"-R", "25"}, "bad compatibility release number 25"},
        {{"-T", "10"}, "bad modified timing level 10"},
        {{"-T", "x"}, "bad modified timing level x"},
        {{"-t", "8191"}, "bad atom table size 8191"},
        {{"-W", "x"}, "unrecognized warning_map option x"},
        {{"-sbt", "db"}, "setting scheduler bind type 'db' failed: not supported"},
        {{"-sbt", "x"}, "setting scheduler bind type 'x' failed: invalid type"},
        {{"-stbt", "x"}, "setting scheduler bind type 'x' failed: invalid type"},
        {{"-sbwt", "x"}, "bad scheduler busy wait threshold: x"},
        {{"-sbwtdcpu", "x"}, "bad dirty CPU scheduler busy wait threshold: x"},
        {{"-sbwtdio", "x"}, "bad dirty IO scheduler busy wait threshold: x"},
        {{"-sct", "C0L0"}, "bad cpu topology 'C0L0': invalid hierarchy"},
        {{"-sct", ""}, "bad cpu topology '': missing cpu topology"},
        {{"-scl", "x"}, "bad scheduler compact load value 'x'"},
        {{"-spp", "x"}, "bad port parallelism scheduling hint x"},
        {{"-sub", "x"}, "bad scheduler utilization balancing  value 'x'"},
        {{"-swct", "x"}, "scheduler wake cleanup threshold: x"},
        {{"-swtdcpu", "x"}, "dirty CPU scheduler wakeup threshold: x"},
        {{"-swtdio", "x"}, "dirty IO scheduler wakeup threshold: x"},
        {{"-sws", "x"}, "scheduler wakeup strategy: x"},
        {{"-swt", "x"}, "scheduler wakeup threshold: x"},
        {{"-sss", "19"}, "bad stack size for scheduler threads 19"},
        {{"-sssdcpu", "8193"}, "bad stack size for dirty CPU scheduler threads 8193"},
        {{"-sssdio", "x"}, "bad stack size for dirty IO scheduler threads x"},
        {{"-sfwi", "-1"}, "bad scheduler forced wakeup interval -1"},
        {{"-sx"}, "bad scheduling option -sx"},
        {{"-zdbbl", "0"}, "Invalid dbbl limit: 0"},
        {{"-zdntgc", "12x"}, "Invalid delayed node table gc: 12x"},
        {{"-zdntgc", "100000001"}, "Invalid delayed node table gc: 100000001"},
        {{"-zebwt", "x"}, "Invalid qts busy wait threshold: x"},
        {{"-zosrl", "0"}, "Invalid outstanding requests limit 0"},
        {{"-zhft", "-1"}, "Invalid halt flush timeout -1"},
        {{"-zx"}, "bad -z option -zx"},
        {{"-IOt", "0"}, "bad I/O poll threads number: 0"},
        {{"-IOt", "1025"}, "bad I/O poll threads number: 1025"},
        {{"-IOtx"}, "bad I/O poll threads number: x"},
        {{"-IOp", "0"}, "bad I/O pollset number: 0"},
        {{"-IOPt", "101"}, "bad I/O poll thread percentage number: 101"},
        {{"-IOPp", "-1"}, "bad I/O pollset percentage number: -1"},
        {{"-IOs", "maybe"}, "bad +IOs boolean argument: maybe"},
        {{"-IOt"}, "too few arguments"},
        {{"-IOt", "2", "-IOp", "3"},
         "number of IO poll threads has to be greater or equal to the number of \nIO pollsets. "
         "Current values are set to: \n  -IOt 2 -IOp 3"},
        {{"-IOp", "2"},
         "number of IO poll threads has to be greater or equal to the number of \nIO pollsets. "
         "Current values are set to: \n  -IOt 1 -IOp 2"},
        {{"-IOx", "1"}, DRUX_EXE_PATH " unknown flag -IOx"},
        {{"-MBsbct", "x"}, "bad \"MBsbct\" value: x"},
        {{"-MBacul", "101"}, "bad \"MBacul\" value: 101"},
        {{"-Mea", "config"}, "bad \"Me\" parameter"},
        {{"-MTe", "false"}, "bad \"MTe\" value: false"},
        {{"-MIt", "true"}, "bad \"MIt\" value: true"},
        {{"-MTcp", "S"}, "bad \"MT\" parameter"},
        {{"-MScp", "T"}, "bad \"MScp\" value: T"},
        {{"-MYtt", "2097152"}, "bad \"MYtt\" value: 2097152"},
        {{"-MBatagsx"}, "bad \"atags\" value: x"},
        {{"-MX", "1"}, "bad \"M\" parameter"},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const Refusal& c : cases)
        arg_lists.push_back(c.args);
    std::vector<ProgramResult> results = run_program_many(exe, arg_lists);
    for (size_t i = 0; i < cases.size(); i++) {
        std::string trace;
        for (const std::string& a : cases[i].args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        expect_refused(results[i], cases[i].line + "\n");
    }
}

TEST(DruxExe, RefusedEnvironmentValues)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QMB_MAX_PORTS=99999999999", "bad number of ports 99999999999"},
        {"QMB_MAX_PORTS=12", "bad number of ports 12"},
        {"QMB_THREAD_POOL_SIZE=abc", "bad number of async threads abc"},
        {"QMB_MAX_QTS_TABLES=-4", "bad maximum number of qts tables -4"},
        {"QMB_FULLSWEEP_AFTER=4294967296", "bad fullsweep_after value 4294967296"},
    };
    for (const auto& [env, line] : cases) {
        SCOPED_TRACE(env);
        expect_refused(run_drux({}, {env}), line + "\n");
    }
}

TEST(DruxExe, AcceptedFlagsReachTheEndOfThisBuild)
{
    std::vector<std::vector<std::string>> cases = {
        {},
        {"--", "a", "b"},
        {"-S", "4:2", "-SDcpu", "8", "-SDio", "3", "-A", "0"},
        {"-S4", "-SP", "50:50"},
        {"-c", "-S", "2"},
        {"-ctrue", "-C", "no_time_warp"},
        {"-hmax", "0", "-hms", "1000", "-hmbs", "64", "-hpds", "9"},
        {"-dcg", "128", "-rg", "0", "-ssrct"},
        {"-sbt", "u", "-stbt", "db", "-sct", "L0-3", "-scl", "false", "-sub", "true"},
        {"-zdntgc", "infinity", "-zhft", "infinity", "-zdbbl", "2097151", "-zebwt", "long"},
        {"-B", "-Bc", "-Bi", "-Bd", "-B", "i"},
        {"-H", "-v", "-Jfoo", "-JDother", "-JPother", "-L", "-d", "-r", "-ec"},
        {"-P", "legacy", "-Q", "1024", "-t", "8192", "-e", "0", "-R", "26", "-T", "9"},
        {"-i", "init", "-W", "e", "-fnl", "-fnai", "-pc", "unicode", "-pad", "true"},
        {"-MBas", "bf", "-S", "2"},  // the allocators read and remove their own flags
        // Check-I/O reads and removes its own flags, and -K.
        {"-IOt", "1", "-IOp", "1"},
        {"-IOt4", "-IOp", "2", "-IOs", "false", "-K", "true"},
        {"-IOPt", "50", "-IOPp", "100", "-IOs", "true"},
        {"-IOt", "1024", "--", "-IOt", "0"},
    };
    for (auto& args : cases)
        args = to_the_end(args);
    std::vector<ProgramResult> results = run_program_many(exe, cases);
    for (size_t i = 0; i < cases.size(); i++) {
        std::string trace;
        for (const std::string& a : cases[i])
            trace += a + " ";
        SCOPED_TRACE(trace);
        const ProgramResult& r = results[i];
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, end_status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(end_text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    }
}

// Start-up sets the signals up before it ends: with SIGPIPE ignored, the
// final report to a standard error that nobody reads (init's report of a
// failed call once booting runs) fails quietly, and the runtime ends with
// its status instead of being killed.
TEST(DruxExe, StartUpIgnoresBrokenPipes)
{
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    close(err_pipe[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
#if DRUX_JIT
    const char* const words[] = {exe.c_str(), "--", "-noshell", "-s", "nosuch", "start", nullptr};
#else
    const char* const words[] = {exe.c_str(), nullptr};
#endif
    char* const* args = const_cast<char* const*>(words);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, &attr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(err_pipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
}

// Start-up grows with the schedulers, not with their square: 1024 of them
// (the most there may be) start in little memory. (The sanitizers' shadow
// memory counts too in their builds: there only the start is checked.)
// Booted, every scheduler's threads run, and under the emulator each thread
// costs about a megabyte of its own state; the emulator also refuses the
// timed sleeps of threads whose descriptors lie beyond 1024, which 1024
// schedulers' timed sleeps need. There the peak memory of 100, 200 and 400
// schedulers must grow in proportion: a square would make the step from 100
// to 400 five times the step from 100 to 200, in proportion it is three.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define DRUX_TEST_SANITIZED 1
#endif
#endif
TEST(DruxExe, ManySchedulersStartInLittleMemory)
{
#if DRUX_JIT
    std::vector<std::vector<std::string>> arg_lists;
    for (const char* count : {"100", "200", "400"})
        arg_lists.push_back(to_the_end({"-S", count}));
    std::vector<ProgramResult> results = run_program_many(exe, arg_lists);
    for (const ProgramResult& r : results) {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const long step_200 = results[1].max_rss_kb - results[0].max_rss_kb;
    const long step_400 = results[2].max_rss_kb - results[0].max_rss_kb;
    EXPECT_LT(step_400, 4 * step_200) << results[0].max_rss_kb << " " << results[1].max_rss_kb << " "
                                      << results[2].max_rss_kb;
#else
    ProgramResult r = run_drux({"-S", "1024"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, end_status) << r.err;
    EXPECT_NE(r.err.find(end_text), std::string::npos) << r.err;
#ifndef DRUX_TEST_SANITIZED
    EXPECT_LT(r.max_rss_kb, 400 * 1024);
#endif
#endif
}

TEST(DruxExe, WarningsGoOnToTheEnd)
{
    ProgramResult r = run_drux(to_the_end({"-H", "-v", "-Jfoo"}));
    EXPECT_EQ(r.err, crlf("The undocumented +H option has been removed (R10B-6).\n\n"
                          "warning: -v (only in debug compiled code)\n"
                          "invalid JIT option -Jfoo\n") +
                         end_text);
}

#if DRUX_JIT
// With -JDdump, start-up writes the listing of the shared fragments, each
// under its label "global::" and its name (the inner labels of the fragments
// too), and the listing of the internal module, into the current directory.
TEST(DruxExe, AssemblyDumpListsTheSharedFragmentsAndTheInternalModule)
{
    ScratchDirectory dir;
    ProgramResult r = run_drux(to_the_end({"-JDdump", "true"}));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string global = "\n" + read_file("drux_asm_global.asm");
    int labels = 0;
    for (size_t at = 0; (at = global.find("\nglobal::", at)) != std::string::npos; at++)
        labels++;
    EXPECT_EQ(labels, DRUX_GLOBAL_LABEL_COUNT);
    for (int n = 0; n < DRUX_GLOBAL_LABEL_COUNT; n++) {
        const std::string line =
            std::string("\nglobal::") + DruxGlobalAssembler::labelName((DruxGlobalLabel)n) + ":\n";
        EXPECT_NE(global.find(line), std::string::npos) << line;
    }
    EXPECT_NE(global.find("# Context switch, unknown arity/MFA\n"), std::string::npos);

    const std::string internal = read_file("qrts_druxasm.asm");
    for (const char* function : {"run_process/3", "normal_exit/0", "continue_exit/0", "exception_trace/0",
                                 "return_trace/0", "return_to_trace/0", "call_trace_return/0"})
        EXPECT_NE(internal.find(std::string("# qrts_druxasm:") + function + "\n"), std::string::npos) << function;
}
#endif

#if DRUX_JIT
// Booted, init runs the -s and -run calls in command-line order (atoms and
// strings, start by default) and stops with init:stop/0 or halt; -extra ends
// init's flags; a failed call, or a boot module without boot/1, ends the
// runtime with init's report (an error as {Reason, Stacktrace}) and status
// 1; the scheduler counts of the emulator flags do not change any of it.
TEST(DruxExe, InitRunsTheCommandLineCalls)
{
    struct Run {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_start;  // the start of standard error ("": nothing there)
    };
    const std::string report = "init terminating in do_boot (";
    const std::vector<Run> runs = {
        {{"--", "-noshell", "-s", "init", "stop"}, 0, "", ""},
        {{"--", "-noshell", "-s", "quimbo", "display", "hello", "-s", "init", "stop"}, 0, crlf("[hello]\n"), ""},
        {{"--", "-run", "quimbo", "display", "a", "b", "-s", "quimbo", "display", "c", "-s", "quimbo", "halt"},
         0, crlf("[\"a\",\"b\"]\n[c]\n"), ""},
        {{"--", "-noshell", "-s", "init", "stop", "-extra", "-s", "nosuch", "start"}, 0, "", ""},
        // processes/0 builds its list in slices through a trap export.
        {{"--", "-noshell", "-s", "quimbo", "processes", "-s", "init", "stop"}, 0, "", ""},
        {{"--", "-noshell", "-s", "nosuch", "start"}, 1, "", report + "{undef,[{nosuch,start,[],[]},"},
        {{"--", "-s", "quimbo", "display", "x", "-s", "quimbo", "display", "-s", "init", "stop"}, 1,
         crlf("[x]\n"), report + "{undef,[{quimbo,display,[],"},
        {{"--", "-s", "quimbo", "throw", "x"}, 1, "", report + "{nocatch,[x]})\n"},
        {{"--", "-s", "quimbo", "exit", "x"}, 1, "", report + "[x])\n"},
        {{"-i", "nosuch", "--", "-s", "init", "stop"}, 1, "", report + "{undef,[{nosuch,boot,"},
        {{"-S", "1", "--", "-noshell", "-s", "init", "stop"}, 0, "", ""},
        {{"-S", "4", "--", "-noshell", "-s", "init", "stop"}, 0, "", ""},
        {{"-SDcpu", "1", "--", "-noshell", "-s", "init", "stop"}, 0, "", ""},
        {{"-SDio", "1", "--", "-noshell", "-s", "init", "stop"}, 0, "", ""},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const Run& run : runs)
        arg_lists.push_back(run.args);
    std::vector<ProgramResult> results = run_program_many(exe, arg_lists);
    for (size_t i = 0; i < runs.size(); i++) {
        std::string trace;
        for (const std::string& a : runs[i].args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const ProgramResult& r = results[i];
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, runs[i].status);
        EXPECT_EQ(r.out, runs[i].out);
        if (runs[i].err_start.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, runs[i].err_start.size()), runs[i].err_start) << r.err;
            EXPECT_TRUE(ends_with(r.err, ")\n")) << r.err;
        }
    }
}

// A module of a -s call that is not loaded is loaded from the code path (the
// -pa and -pz directories, then the current directory): the example program
// assembled into a -pa directory runs; a corrupt module file is not loaded
// and the call fails with undef.
TEST(DruxExe, InitLoadsTheModulesOfItsCallsFromTheCodePath)
{
    const std::string listing = source_listing("examples/hello.qasm");
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qasm::assemble(listing, "hello.qasm", bytes, error)) << error;
    TempDir dir;
    const auto write = [&](const std::string& name, const void* data, size_t size) {
        std::ofstream out(dir.path + "/" + name, std::ios::binary);
        out.write(static_cast<const char*>(data), (std::streamsize)size);
    };
    write("hello.qmb", bytes.data(), bytes.size());
    write("corrupt.qmb", "FOR1 not a module", 17);

    // display_string writes the bytes as they are.
    const std::string greeting = "Hello from Quimbo!\n";
    const std::string report = "init terminating in do_boot (";
    struct Run {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<std::string> err;  // texts standard error holds, in order (none: it is empty)
    };
    const std::vector<Run> runs = {
        {{"--", "-noshell", "-pa", dir.path, "-s", "hello", "main", "-s", "init", "stop"}, 0, greeting, {}},
        {{"--", "-noshell", "-pz", "/nonexistent", "-pz", dir.path, "-run", "hello", "main", "-s", "init", "stop"},
         0, greeting, {}},
        {{"--", "-noshell", "-s", "hello", "main"}, 1, "", {report + "{undef,[{hello,main,[],[]},"}},
        // The loader reports the corrupt file; the runtime goes on to init's report.
        {{"--", "-noshell", "-pa", dir.path, "-s", "corrupt", "main"}, 1, "",
         {"Error loading module corrupt:", "corrupt file header", report + "{undef,[{corrupt,main,[],[]},"}},
    };
    for (const Run& run : runs) {
        std::string trace;
        for (const std::string& a : run.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        ProgramResult r = run_drux(run.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, run.status);
        EXPECT_EQ(r.out, run.out);
        if (run.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        size_t at = 0;
        for (const std::string& text : run.err) {
            at = r.err.find(text, at);
            EXPECT_NE(at, std::string::npos) << text << " in " << r.err;
            if (at == std::string::npos)
                break;
        }
    }
}

// A call of init's command line that fails with function_clause in a
// function whose head matches a binary: init's report shows the argument as
// it was passed, not the bits left where the match stopped (segment by
// segment, and as one list of match commands).
TEST(DruxExe, InitsReportShowsAMatchedBinaryAsPassed)
{
    const std::string listing = R"(
module clause
export by_segment/0
export at_once/0

function by_segment/0
    move <<1, 2, 3>> x0
    call_only 1 @pair/1

function at_once/0
    move <<1>> x0
    call_only 1 @pair_at_once/1

function pair/1
    bs_start_match4 @info 1 x0 x0
    bs_get_integer2 @info x0 1 #8 1 0 x1
    bs_get_integer2 @info x0 2 #8 1 0 x2
    bs_test_tail2 @info x0 0
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return

function pair_at_once/1
    bs_start_match4 @info 1 x0 x0
    bs_match @info x0 (ensure_at_least 8 1 integer 1 [] 8 1 x1 ensure_exactly 8 integer 1 [] 8 1 x2)
    test_heap 3 3
    put_tuple2 x0 (x1 x2)
    return
)";
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qasm::assemble(listing, "clause.qasm", bytes, error)) << error;
    TempDir dir;
    std::ofstream(dir / "clause.qmb", std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"by_segment", "{function_clause,[{clause,pair,[<<1,2,3>>],[]},"},
        {"at_once", "{function_clause,[{clause,pair_at_once,[<<1>>],[]},"},
    };
    for (const auto& [function, reason] : calls) {
        SCOPED_TRACE(function);
        ProgramResult r = run_drux({"--", "-noshell", "-pa", dir.path, "-s", "clause", function});
        EXPECT_EQ(r.status, 1);
        const std::string report = "init terminating in do_boot (" + reason;
        EXPECT_EQ(r.err.substr(0, report.size()), report) << r.err;
    }
}

// A running drux whose standard streams are pipes of the test: standard
// input to write (or close), standard output and error read as they come.
struct Running {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string out_text, err_text;
};

static Running start_drux(const std::vector<std::string>& args)
{
    int in[2], out[2], err[2];
    Running r;
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[1], out[0], err[0]})
        posix_spawn_file_actions_addclose(&actions, fd);
    // The signals the tests send get their default actions whatever this
    // test program was given.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> words;
    std::vector<std::string> all = args;
    all.insert(all.begin(), exe);
    for (std::string& a : all)
        words.push_back(a.data());
    words.push_back(nullptr);
    if (posix_spawn(&r.pid, exe.c_str(), &actions, &attr, words.data(), environ) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    r.in = in[1];
    r.out = out[0];
    r.err = err[0];
    return r;
}

// Reads standard output and error until text stands in one of them (err:
// standard error), or both have ended; whether it came. An empty text reads
// both to their end.
static bool await_text(Running& r, bool err, const std::string& text)
{
    for (;;) {
        const std::string& seen = err ? r.err_text : r.out_text;
        if (!text.empty() && seen.find(text) != std::string::npos)
            return true;
        struct pollfd fds[2] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}};
        int open_fds = (r.out >= 0) + (r.err >= 0);
        if (open_fds == 0)
            return false;
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        int* fd_of[2] = {&r.out, &r.err};
        std::string* text_of[2] = {&r.out_text, &r.err_text};
        for (int i = 0; i < 2; i++) {
            if (*fd_of[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[512];
            ssize_t n = read(*fd_of[i], buffer, sizeof buffer);
            if (n > 0) {
                text_of[i]->append(buffer, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(*fd_of[i]);
                *fd_of[i] = -1;
            }
        }
    }
}

// Closes its standard input, reads its output to the end and waits for it:
// its exit status, or 128 + the signal that ended it.
static int finish(Running& r)
{
    close(r.in);
    await_text(r, false, "");
    int status = 0;
    if (waitpid(r.pid, &status, 0) != r.pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The module the signal tests start: each function writes [ready] when the
// runtime is ready for the test's signals.
//   ready(): nothing more.
//   hup(): SIGHUP is handed to the signal server first.
//   unserved(): no signal server until standard input ends; then init's
//     signal server again, which gets the signals kept meanwhile.
//   busy(): a process loops on calls of a full BIF (process_info/2) through
//     call_ext, closed by a jump: every call must be a scheduling point, or
//     with one scheduler nothing else runs again.
//   busy_stub(): the same with a BIF whose module defines it as a function
//     (persistent_term:get/0).
static const char* const SIGNALS_MODULE = R"(module sig
export ready/0
export hup/0
export unserved/0
export busy/0
export spin/0
export busy_stub/0
export spin_stub/0

function ready/0
    move ready x0
    call_ext_only 1 quimbo:display/1

function hup/0
    allocate 0 0
    move sighup x0
    move handle x1
    call_ext 2 os:set_signal/2
    call_last 0 @ready/0 0

function busy/0
    allocate 0 0
    move sig x0
    move spin x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    call_last 0 @ready/0 0

function spin/0
    @again:
    bif0 quimbo:self/0 x0
    move status x1
    call_ext 2 quimbo:process_info/2
    jump @again

function busy_stub/0
    allocate 0 0
    move sig x0
    move spin_stub x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    call_last 0 @ready/0 0

function spin_stub/0
    @again:
    call_ext 0 persistent_term:get/0
    jump @again

function unserved/0
    allocate 0 0
    move qmb_signal_server x0
    call_ext 1 quimbo:unregister/1
    call 0 @ready/0
    move <<"/dev/stdin", 0>> x0
    call_ext 1 prim_file:read_file_nif/1
    move init x0
    move signal_server x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move qmb_signal_server x0
    call_ext_last 2 quimbo:register/2 0
)";

// Operating-system signals once the runtime runs (each is sent once the
// program wrote [ready], after init registered its signal server): SIGTERM
// stops the runtime in order with status 0, SIGQUIT halts it at once, SIGUSR1
// halts it with status 1 and says why (its crash dump is switched off here),
// SIGHUP handed to the signal server is ignored; SIGINT opens the break menu,
// which ends the runtime with status 0 when standard input ends. A SIGTERM
// that arrives while no signal server is registered (as during boot) waits
// for one.
TEST(DruxExe, SignalsReachTheSignalServer)
{
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qasm::assemble(SIGNALS_MODULE, "sig.qasm", bytes, error)) << error;
    TempDir dir;
    {
        std::ofstream out(dir.path + "/sig.qmb", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }
    const std::string menu = "BREAK: (a)bort (A)bort with dump (c)ontinue (p)roc info (i)nfo";
    struct Step {
        int signal;
        std::string then_err;  // what standard error shows before the next step ("": nothing awaited)
    };
    struct Run {
        std::string function;
        std::vector<Step> steps;
        int status;
        std::string err;
        std::vector<std::string> flags = {};
        bool menu = false;  // standard output shows the break menu after [ready]
    };
    const std::vector<Run> runs = {
        {"ready", {{SIGTERM, ""}}, 0, ""},
        {"ready", {{SIGQUIT, ""}}, 0, ""},
        {"ready", {{SIGUSR1, ""}}, 1, crlf("Received SIGUSR1\n")},
        {"hup", {{SIGHUP, ""}, {SIGTERM, ""}}, 0, ""},
        {"ready", {{SIGINT, ""}}, 0, "", {}, true},
        // The dispatcher handles signals in order: SIGTERM finds no server
        // and waits. Standard input ends next: the break menu or the
        // server registered then ends the runtime, with status 0 either way.
        {"unserved", {{SIGTERM, ""}, {SIGINT, ""}}, 0, ""},
        // One scheduler, held by a process that never waits: the signal
        // server still gets its turn.
        {"busy", {{SIGTERM, ""}}, 0, "", {"-S", "1"}},
        // The same with a BIF that its module defines as a function.
        {"busy_stub", {{SIGTERM, ""}}, 0, "", {"-S", "1"}},
    };
    // No crash dump file from SIGUSR1 in the test's folder.
    setenv("QMB_CRASH_DUMP_SECONDS", "0", 1);
    for (const Run& run : runs) {
        SCOPED_TRACE(run.function + " " + std::to_string(run.steps[0].signal));
        std::vector<std::string> args = run.flags;
        args.insert(args.end(), {"--", "-noshell", "-pa", dir.path, "-s", "sig", run.function});
        Running r = start_drux(args);
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(await_text(r, false, crlf("ready\n"))) << r.err_text;
        for (const Step& step : run.steps) {
            ASSERT_EQ(kill(r.pid, step.signal), 0);
            if (!step.then_err.empty()) {
                ASSERT_TRUE(await_text(r, true, step.then_err)) << r.err_text;
            }
        }
        EXPECT_EQ(finish(r), run.status);
        EXPECT_EQ(r.out_text.rfind(crlf("ready\n"), 0), 0u) << r.out_text;
        if (run.menu) {
            EXPECT_NE(r.out_text.find(menu), std::string::npos) << r.out_text;
        } else if (run.function != "unserved") {
            EXPECT_EQ(r.out_text, crlf("ready\n"));
        }
        EXPECT_EQ(r.err_text, run.err);
    }
    unsetenv("QMB_CRASH_DUMP_SECONDS");
}

// Without a call to run and without -noshell init says once that there is
// no shell; the runtime then waits (here for SIGTERM).
TEST(DruxExe, WithoutCallsInitSaysThereIsNoShell)
{
    const std::string line = "init: there is no shell; give -s or -run calls to run code, -noshell to wait quietly\n";
    Running r = start_drux({"--", "-extra", "a"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(await_text(r, true, line)) << r.err_text;
    ASSERT_EQ(kill(r.pid, SIGTERM), 0);
    EXPECT_EQ(finish(r), 0);
    EXPECT_EQ(r.err_text, line);
    EXPECT_EQ(r.out_text, "");
}
#endif
