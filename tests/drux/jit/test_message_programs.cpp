// Processes that talk, written as listings and run by real schedulers
// through generated code: spawn, send, selective receive with and without
// after, receive markers, links and trapped exits, and the BIFs that raise,
// signal exits, change settings and name processes.
//
// Each test starts the engine in a process of its own. A program runs as
// drux_run:tell(Collector, Module, Function, Args), which sends what
// drux_run:run/3 gives ({ok, Value} or {Class, Reason, Stacktrace}) to a
// collector that never runs; the test reads it there. How often processes
// of priority high were scheduled tells how often a program that raised
// itself to high priority (msg:high/0) was woken.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/term/qrts_term_build.h"
#include "tests/drux/jit/message_listing.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"
#include "sys/posix/qrts_os_clocks.h"

namespace {

// The BIFs the tests apply get code of their own (stubs that call them).
const char* const BIF_STUBS_MSG = R"(
module quimbo
export get/1
export put/2
export throw/1
export error/1
export error/2
export error/3
export exit/1
export exit/2
export exit/3
export raise/3
export nif_error/1
export nif_error/2
export exit_signal/2
export process_flag/2
export register/2
export unregister/1
export whereis/1
export send/2
export send/3
export spawn/3
export make_tuple/2

function get/1
    return
function put/2
    return
function throw/1
    return
function error/1
    return
function error/2
    return
function error/3
    return
function exit/1
    return
function exit/2
    return
function exit/3
    return
function raise/3
    return
function nif_error/1
    return
function nif_error/2
    return
function exit_signal/2
    return
function process_flag/2
    return
function register/2
    return
function unregister/1
    return
function whereis/1
    return
function send/2
    return
function send/3
    return
function spawn/3
    return
function make_tuple/2
    return
)";

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The engine with its schedulers, the shared listings and msg loaded.
void start(int max_processes = 4096, int schedulers = 2)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    test_load_helper_module();
    load_listing(BIF_STUBS_MSG, "quimbo");
    load_listing(MSG, "msg");
    program_engine_start(schedulers, max_processes);
}

// A process that runs Module:Function(Args) for a test.
struct Program {
    ProgramCollector collector;
    Term pid = NIL;

    // Starts drux_run:tell(Collector, Module, Function, Args).
    void start(const char* module, const char* function, const std::string& args)
    {
        pid = program_tell(collector.pid(), module, function, args);
    }

    // Waits for its end; the text of what it told, or of why there is none.
    std::string result()
    {
        if (!program_wait_gone(pid))
            return "still running";
        std::vector<std::string> got = collector.take();
        if (got.size() != 1)
            return "told " + std::to_string(got.size()) + " times";
        return got[0];
    }

    std::string run(const char* module, const char* function, const std::string& args)
    {
        start(module, function, args);
        return result();
    }

    // The process is waiting in a receive: inactive, not running and not
    // queued to run.
    bool waiting() const
    {
        process* p = qrts_proc_lookup_raw(pid);
        return p && !(qrts_proc_read_state(p) & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PSFLG_IN_RUNQ));
    }
    // Waits until it waits; false when it never does.
    bool wait_waiting() const
    {
        for (long i = 0; i < 20000000; i++) {
            if (waiting())
                return true;
            if (!qrts_proc_lookup_raw(pid))
                return false;
            program_pause();
        }
        return false;
    }
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MessagePrograms, PingPongRingLinksAndOrder)
{
    drux_test_in_own_process([] {
        start(1 << 15);
        Program prog;
        // 10^5 round trips between two processes.
        EXPECT_EQ(prog.run("msg", "ping_pong", "[100000]"), "{ok,100000}");
        // A ring of 10 000 processes passes a token around 100 times.
        EXPECT_EQ(prog.run("msg", "ring", "[10000, 100]"), "{ok,1000000}");
        // The exit of a linked process that fails arrives as a message.
        std::string linked = prog.run("msg", "trap_linked", "[]");
        EXPECT_TRUE(starts_with(linked, "{ok,{boom,[{msg,crash,0,")) << linked;
        // Twenty senders of a thousand messages each: each arrives once and
        // in order from its sender.
        EXPECT_EQ(prog.run("msg", "order", "[20, 1000]"), "{ok,in_order}");
    });
}

// On the one scheduler, processes woken by a running process go into the
// run queue in the order they were woken, also past the few wake-ups that
// wait for the sender's switch-out, and count in the run-queue length at
// once: seven echo processes woken by one message each answer in the order
// of the sends, and the length read right after the sends is 7.
TEST(MessagePrograms, OneSchedulerQueuesWokenProcessesInOrder)
{
    drux_test_in_own_process([] {
        start(4096, 1);
        Program prog;
        EXPECT_EQ(prog.run("msg", "wake_order", "[7]"), "{ok,{7,[7,6,5,4,3,2,1]}}");
        // A second run, after the first switched everything out.
        EXPECT_EQ(prog.run("msg", "wake_order", "[2]"), "{ok,{2,[2,1]}}");
        EXPECT_EQ(prog.run("msg", "ping_pong", "[20000]"), "{ok,20000}");
    });
}

// The edge cases of receive. The counts are of schedulings at high
// priority, which only the program under test uses.
TEST(MessagePrograms, ReceiveWaitsOnlyWhenItMust)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        // After 0 on an empty queue never sleeps, through a wait with the
        // time-out 0 or through the after clause alone: 200 receives in the
        // one time slice after msg:high/0.
        for (const char* mode : {"wait", "direct"}) {
            Uint64 before = program_scheduled(QRTS_PRIORITY_HIGH);
            EXPECT_EQ(prog.run("msg", "after_zero", std::string("[200, ") + mode + "]"), "{ok,done}");
            EXPECT_EQ(program_scheduled(QRTS_PRIORITY_HIGH) - before, 1u) << mode;
        }

        // A message that arrives while the receiver sleeps wakes it once.
        process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
        Uint64 before = program_scheduled(QRTS_PRIORITY_HIGH);
        prog.start("msg", "wait_forever", "[]");
        ASSERT_TRUE(prog.wait_waiting());
        process* p = qrts_proc_lookup_raw_inc_refc(prog.pid);
        ASSERT_NE(p, nullptr);
        drux_test_send_message(sender, p, atom("hello"));
        qrts_proc_dec_refc(p);
        EXPECT_EQ(prog.result(), "{ok,hello}");
        EXPECT_EQ(program_scheduled(QRTS_PRIORITY_HIGH) - before, 2u);

        // A 100 ms time-out: messages that do not match wake the receiver,
        // which scans them and sleeps again on the one timer it set; the
        // timer fires once.
        before = program_scheduled(QRTS_PRIORITY_HIGH);
        Sint64 start_ns = qrts_os_monotonic_time();
        prog.start("msg", "wait_after", "[100]");
        ASSERT_TRUE(prog.wait_waiting());
        p = qrts_proc_lookup_raw_inc_refc(prog.pid);
        ASSERT_NE(p, nullptr);
        Sint timer = qthr_atomic_read(&p->proc_timer);
        EXPECT_GT(timer, 1);
        int woken = 0;
        bool timer_first = false;
        for (int i = 0; i < 3 && !timer_first; i++) {
            drux_test_send_message(sender, p, atom("junk"));
            // On a slow machine the timer may fire first.
            timer_first = !prog.wait_waiting();
            if (!timer_first) {
                woken++;
                EXPECT_EQ(qthr_atomic_read(&p->proc_timer), timer);
            }
        }
        qrts_proc_dec_refc(p);
        EXPECT_EQ(prog.result(), "{ok,timeout}");
        EXPECT_GE(qrts_os_monotonic_time() - start_ns, 100000000);
        Uint64 woke = program_scheduled(QRTS_PRIORITY_HIGH) - before;
        if (!timer_first)
            EXPECT_EQ(woke, 2u + woken);
        else
            EXPECT_LE(woke, 3u + woken);
        drux_test_unspawn_receiver(sender);

        // A time-out that is no non-negative integer below 2^32 raises
        // timeout_value, and the next receive starts at the first message.
        for (const char* bad : {"foo", "-1", "4294967296", "1.5"}) {
            std::string got = prog.run("msg", "after_bad", std::string("[") + bad + "]");
            EXPECT_TRUE(starts_with(got, "{ok,{{error,timeout_value,[{msg,bad_receive,1,")) << bad << ": " << got;
            EXPECT_TRUE(contains(got, "]},found_first}}")) << bad << ": " << got;
        }
        EXPECT_EQ(prog.run("msg", "after_bad", "[0]"), "{ok,{{ok,timed_out},found_first}}");

        // A receive for a fresh reference skips the 1000 older messages:
        // with receive markers, 20 such receives fit the one time slice
        // whether 0 or 1000 messages wait; without, each scans them all.
        auto slices = [&](const char* args) {
            Uint64 before = program_scheduled(QRTS_PRIORITY_HIGH);
            EXPECT_EQ(prog.run("msg", "markers", args), "{ok,done}") << args;
            return program_scheduled(QRTS_PRIORITY_HIGH) - before;
        };
        EXPECT_EQ(slices("[0, 20, true]"), 1u);
        EXPECT_EQ(slices("[1000, 20, true]"), 1u);
        EXPECT_GE(slices("[1000, 20, false]"), 5u);
    });
}

// Taking a message and sending one are done by generated code itself in
// the common case; these receives and sends meet what it leaves to the
// runtime: message data kept off the heap (in fragments, or none for an
// immediate), sends that use up the time slice (the sender yields right
// after them), a receive timer that the matching message cancels, and a
// message that carries no sequential-trace token.
TEST(MessagePrograms, InlineReceiveAndSendMeetTheirSlowSides)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        EXPECT_EQ(prog.run("msg", "offheap_ping_pong", "[20000]"), "{ok,20000}");
        EXPECT_EQ(prog.run("msg", "self_sends", "[3000]"), "{ok,3000}");

        // A message from outside generated code has no token; the match
        // ends a wait whose 10-minute timer runs.
        process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
        prog.start("msg", "wait_after", "[600000]");
        ASSERT_TRUE(prog.wait_waiting());
        process* p = qrts_proc_lookup_raw_inc_refc(prog.pid);
        ASSERT_NE(p, nullptr);
        EXPECT_GT(qthr_atomic_read(&p->proc_timer), 1);
        drux_test_send_message(sender, p, atom("junk"));
        ASSERT_TRUE(prog.wait_waiting());
        drux_test_send_message(sender, p, atom("match"));
        EXPECT_EQ(prog.result(), "{ok,got}");
        qrts_proc_dec_refc(p);
        drux_test_unspawn_receiver(sender);
    });
}

// The receive loop head fetches new messages itself and remove_message
// frees an element of its scheduler's own pool itself; these meet what they
// leave to the runtime, racing the senders: elements from the other
// scheduler's pool (a ping-pong with each side bound to its own
// scheduler), from outside any pool, with their data in a fragment of
// their own (the receiver is running) and a busy message-queue lock
// (plain threads that send to a receiver which is waking and sleeping), and
// buffered senders (the same receiver keeping its data off the heap, with
// its buffers installed). Every message arrives once: the sum tells.
TEST(MessagePrograms, FetchAndFreeMeetTheirSlowSidesWhileSendersRace)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        EXPECT_EQ(prog.run("msg", "bound_ping_pong", "[20000]"), "{ok,20000}");

        constexpr int THREADS = 4;
        constexpr Sint PER_THREAD = 2000;
        const Sint want = THREADS * (PER_THREAD * (PER_THREAD + 1) / 2);
        for (bool off_heap : {false, true}) {
            process* senders[THREADS];
            for (process*& sender : senders)
                sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
            prog.start("msg", off_heap ? "offheap_take_sum" : "take_sum",
                       "[" + std::to_string(THREADS * PER_THREAD) + "]");
            ASSERT_TRUE(prog.wait_waiting());
            process* p = qrts_proc_lookup_raw_inc_refc(prog.pid);
            ASSERT_NE(p, nullptr);
            if (off_heap) {
                EXPECT_NE(qrts_proc_sig_queue_force_buffers(p), 0);
            }
            std::vector<std::thread> threads;
            for (process* sender : senders)
                threads.emplace_back([sender, p] {
                    for (Sint i = 1; i <= PER_THREAD; i++) {
                        Term tuple[2] = {make_arityval(1), make_small(i)};
                        drux_test_send_message(sender, p, make_boxed(tuple));
                    }
                });
            for (std::thread& t : threads)
                t.join();
            EXPECT_EQ(prog.result(), "{ok," + std::to_string(want) + "}") << (off_heap ? "off heap" : "on heap");
            qrts_proc_dec_refc(p);
            for (process* sender : senders)
                drux_test_unspawn_receiver(sender);
        }
    });
}

// A receive whose fetch finds the message-queue lock held (by the test
// here, as a sender holds it while it appends) waits for the lock, gets it
// handed over when the holder lets it go, and takes the message queued
// under it: the woken receiver shows as a waiter for the lock first.
TEST(MessagePrograms, FetchWaitsForAQueueLockHeldBySomeoneElse)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        prog.start("msg", "take_sum", "[1]");
        ASSERT_TRUE(prog.wait_waiting());
        process* p = qrts_proc_lookup_raw_inc_refc(prog.pid);
        ASSERT_NE(p, nullptr);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
        Term* hp;
        qmb_mesg* m = qrts_alloc_message(2, &hp);
        hp[0] = make_arityval(1);
        hp[1] = make_small(42);
        qrts_queue_message(p, QRTS_PROC_LOCK_MSGQ, m, make_boxed(hp), am_undefined);
        // Bounded, and over at once should the receive get past the lock
        // and end.
        const Uint32 waiter = QRTS_PROC_LOCK_MSGQ << QRTS_PROC_LOCK_WAITER_SHIFT;
        for (long i = 0; i < 20000000 && !(qrts_proc_raw_lock_flags(p) & waiter); i++) {
            if (!qrts_proc_lookup_raw(prog.pid))
                break;
            program_pause();
        }
        EXPECT_NE(qrts_proc_raw_lock_flags(p) & waiter, 0u);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        EXPECT_EQ(prog.result(), "{ok,42}");
        qrts_proc_dec_refc(p);
    });
}

// The BIFs that raise, signal exits, change process settings, name
// processes and send, called from programs and through apply; each answer
// is what drux_run:run/3 gives, written here as its text with a pid shown
// as PID.
TEST(MessagePrograms, ExceptionExitRegistryAndSendBifs)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        struct Case {
            const char* module;
            const char* function;
            const char* args;
            const char* want;
        };
        const Case cases[] = {
            // raise/3 refuses a bad class by answering badarg; a given trace
            // is kept, old forms made canonical.
            {"msg", "raise_bad", "[]", "{ok,badarg}"},
            {"quimbo", "raise", "[error, r, [{m, f, 1}]]", "{error,r,[{m,f,1,[]}]}"},
            {"quimbo", "raise", "[throw, r, [{m, f, 1, []}, {m, g, [x], [{line, 3}]}]]",
             "{throw,r,[{m,f,1,[]},{m,g,[x],[{line,3}]}]}"},
            {"quimbo", "raise", "[exit, r, [{m, f, 1} | x]]", "{ok,badarg}"},
            {"quimbo", "throw", "[x]", "{throw,x,[{drux_run,run,3,[]},{drux_run,tell,4,[]}]}"},
            {"quimbo", "error", "[r]", "{error,r,[{drux_run,run,3,[]},{drux_run,tell,4,[]}]}"},
            {"quimbo", "error", "[r, [a]]", "{error,r,[{drux_run,run,[a],[]},{drux_run,tell,4,[]}]}"},
            {"quimbo", "error", "[r, [a], [{error_info, #{k => v}}]]",
             "{error,r,[{drux_run,run,[a],[{error_info,#{k=>v}}]},{drux_run,tell,4,[]}]}"},
            {"quimbo", "error", "[r, [a], [{error_info, #{k => v}}, x]]",
             "{error,r,[{drux_run,run,[a],[]},{drux_run,tell,4,[]}]}"},
            {"quimbo", "exit", "[bye]", "{exit,bye,[{drux_run,run,3,[]},{drux_run,tell,4,[]}]}"},
            // The stand-in of a NIF that is not loaded raises through
            // nif_error, which, unlike error, shows itself in the trace.
            {"quimbo", "nif_error", "[r]",
             "{error,r,[{quimbo,nif_error,[r],[{error_info,#{module=>qmb_qrts_errors}}]},{drux_run,run,3,[]},"},
            {"quimbo", "nif_error", "[r, [a]]",
             "{error,r,[{quimbo,nif_error,[r,[a]],[{error_info,#{module=>qmb_qrts_errors}}]},{drux_run,run,3,[]},"},
            // exit(self(), normal) ends a process that does not trap exits
            // (its parent sees the exit); one that traps it gets a message.
            {"msg", "exit_self", "[false]", "{ok,{'EXIT',PID,normal}}"},
            {"msg", "exit_self", "[true]", "{ok,{survived,{'EXIT',PID,normal}}}"},
            {"quimbo", "exit", "[pid(1, 0), normal, [foo]]",
             "{error,badarg,[{quimbo,exit,[PID,normal,[foo]],[{error_info,#{cause=>badopt,module=>qmb_qrts_errors}}]}"},
            {"quimbo", "exit", "[pid(4000, 7), normal, [priority]]", "{ok,true}"},
            // exit_signal/2 is exit/2 for a pid, a port or a bad destination.
            {"quimbo", "exit_signal", "[pid(4000, 7), kill]", "{ok,true}"},
            {"quimbo", "exit_signal", "[port(5), kill]", "{ok,true}"},
            {"quimbo", "exit_signal", "[x, kill]", "{error,badarg,[{quimbo,exit_signal,[x,kill],"},
            // Process settings answer the old value.
            {"quimbo", "process_flag", "[foo, 1]",
             "{error,badarg,[{quimbo,process_flag,[foo,1],[{error_info,#{cause=>badopt,module=>qmb_qrts_errors}}]}"},
            {"quimbo", "process_flag", "[trap_exit, true]", "{ok,false}"},
            {"quimbo", "process_flag", "[trap_exit, 1]", "{error,badarg,[{quimbo,process_flag,[trap_exit,1],"},
            {"quimbo", "process_flag", "[priority, low]", "{ok,normal}"},
            {"quimbo", "process_flag", "[sensitive, true]", "{ok,false}"},
            {"quimbo", "process_flag", "[error_handler, my_handler]", "{ok,error_handler}"},
            {"quimbo", "process_flag", "[scheduler, 2]", "{ok,0}"},
            {"quimbo", "process_flag", "[scheduler, 3]", "{error,badarg,[{quimbo,process_flag,[scheduler,3],"},
            {"quimbo", "process_flag", "[max_heap_size, -1]", "{error,badarg,[{quimbo,process_flag,"},
            {"quimbo", "process_flag", "[save_calls, 0]", "{ok,0}"},
            {"quimbo", "process_flag", "[save_calls, 10001]",
             "{error,badarg,[{quimbo,process_flag,[save_calls,10001],[{error_info,#{cause=>none,module=>qmb_qrts_errors}}]}"},
            {"quimbo", "process_flag", "[monitor_nodes, true]", "{ok,0}"},
            {"quimbo", "process_flag", "[{monitor_nodes, #{list => false}}, true]",
             "{error,badarg,[{quimbo,process_flag,"},
            // A second name for one process is refused with its cause.
            {"msg", "register_twice", "[]",
             "{error,badarg,[{quimbo,register,[second_name,PID],[{error_info,#{cause=>registered_name,"},
            {"quimbo", "whereis", "[nobody]", "{ok,undefined}"},
            {"quimbo", "unregister", "[nobody]", "{error,badarg,[{quimbo,unregister,[nobody],"},
            // A registered name that does not exist is a bad destination;
            // {Name, Node} here without Name drops the message, as does a
            // node that cannot be reached and an old incarnation of this one.
            {"msg", "send_unregistered", "[]", "{error,badarg,[{quimbo,send,[nobody_here,hello],"},
            {"msg", "send_dropped", "[]", "{ok,hello}"},
            {"quimbo", "send", "[{n, 'other@host'}, m]", "{ok,m}"},
            {"quimbo", "send", "[{n, 'other@host'}, m, [noconnect]]", "{ok,noconnect}"},
            {"quimbo", "send", "[xpid('nonode@nohost', 7, 1, 2), m]", "{ok,m}"},
            {"quimbo", "send", "[port(5), m]", "{ok,m}"},
            {"quimbo", "send", "[pid(4000, 7), m, [nosuspend, priority]]", "{ok,ok}"},
            {"quimbo", "send", "[{n, 'other@host'}, m, [bad]]",
             "{error,badarg,[{quimbo,send,[{n,'other@host'},m,[bad]],[{error_info,#{cause=>badopt,"},
            {"quimbo", "send", "[42, m]", "{error,badarg,[{quimbo,send,[42,m],"},
        };
        for (const Case& c : cases) {
            std::string got = prog.run(c.module, c.function, c.args);
            // Pids differ from run to run.
            for (size_t at; (at = got.find("<0.")) != std::string::npos;)
                got.replace(at, got.find('>', at) + 1 - at, "PID");
            EXPECT_TRUE(starts_with(got, c.want)) << c.module << ":" << c.function << c.args << " -> " << got;
        }
    });
}

}  // namespace
