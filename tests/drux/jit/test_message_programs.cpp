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

#include "drux/code/qrts_code_ix.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_term_build.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"
#include "sys/posix/qrts_os_clocks.h"

namespace {

const char* const MSG = R"(
module msg
export high/0
export ping_pong/1
export pong/0
export ring/2
export ring_node/1
export trap_linked/0
export crash/0
export order/2
export sender/3
export after_zero/2
export wait_after/1
export after_bad/1
export bad_receive/1
export markers/3
export wait_forever/0
export exit_self/1
export exit_self_child/2
export register_twice/0
export send_unregistered/0
export send_dropped/0
export raise_bad/0

; The caller moves to priority high and yields: from here on, each time it
; is scheduled counts in the high-priority statistics.
function high/0
    allocate 0 0
    move priority x0
    move high x1
    call_ext 2 quimbo:process_flag/2
    call_ext_last 0 quimbo:yield/0 0

; N round trips with a process that answers each {From, Left} with Left.
function ping_pong/1
    allocate 1 1
    move x0 y0
    move msg x0
    move pong x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 x1
    move y0 x0
    move x0 x2
    call_last 3 @ping/3 1

function ping/3
    is_eq_exact @more x2 #0
    allocate 1 3
    move x0 y0
    move x1 x0
    move stop x1
    send
    move y0 x0
    deallocate 1
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    bif0 quimbo:self/0 x3
    test_heap 3 4
    put_tuple2 x1 (x3 x2)
    move y1 x0
    send
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 y2
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y2 #1 x2
    move y0 x0
    move y1 x1
    call_last 3 @ping/3 3
@next:
    loop_rec_end @loop
@wait:
    wait @loop

function pong/0
@loop:
    loop_rec @wait x0
    remove_message
    is_tuple @stop x0
    get_tuple_element x0 1 x1
    get_tuple_element x0 0 x0
    send
    call_only 0 @pong/0
@stop:
    move ok x0
    return
@wait:
    wait @loop

; A ring of Procs processes that passes a token Passes times; the hops.
function ring/2
    allocate 3 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x1
    call 2 @build/2
    move x0 y2
    move y1 x1
    send
@loop:
    loop_rec @wait x0
    remove_message
    is_eq_exact @again x0 #1
    gc_bif2 @none 0 quimbo:'*'/2 y0 y1 x0
    deallocate 3
    return
@again:
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x1
    move y2 x0
    send
    jump @loop
@wait:
    wait @loop

; The first of N ring nodes, the last of which sends to Next.
function build/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    allocate 1 2
    move x0 y0
    test_heap 2 2
    put_list x1 [] x2
    move msg x0
    move ring_node x1
    call_ext 3 quimbo:spawn/3
    move x0 x1
    gc_bif2 @none 2 quimbo:'-'/2 y0 #1 x0
    call_last 2 @build/2 1

; Passes every token on; the token 1 is the last it sees.
function ring_node/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    move x0 x1
    move y0 x0
    send
    is_eq_exact @loop x0 #1
    move ok x0
    deallocate 1
    return
@wait:
    wait @loop

; Traps exits, starts a linked process that fails, and answers the reason
; of the {'EXIT', Child, Reason} that comes from that very child.
function trap_linked/0
    allocate 1 0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    move msg x0
    move crash x1
    move [] x2
    call_ext 3 quimbo:spawn_link/3
    move x0 y0
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 3
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 'EXIT'
    get_tuple_element x0 1 x1
    is_eq_exact @next x1 y0
    remove_message
    get_tuple_element x0 2 x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait @loop

function crash/0
    move boom x0
    call_ext_only 1 quimbo:error/1

; Senders processes each send {I, 1} .. {I, Per}; every message must come
; exactly once and in order from its sender.
function order/2
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    call 3 @start_senders/3
    gc_bif2 @none 0 quimbo:'*'/2 y0 y1 x0
    call_last 1 @collect/1 2

function start_senders/3
    is_eq_exact @more x0 #0
    return
@more:
    allocate 3 3
    move x0 y0
    move x1 y1
    move x2 y2
    move #0 x1
    call_ext 2 quimbo:put/2
    test_heap 6 0
    put_list y1 [] x2
    put_list y0 x2 x2
    put_list y2 x2 x2
    move msg x0
    move sender x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    move y2 x2
    call_last 3 @start_senders/3 3

function sender/3
    move x2 x3
    move #1 x2
    call_only 4 @send_loop/4

function send_loop/4
    is_ge @done x3 x2
    allocate 4 4
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    test_heap 3 4
    put_tuple2 x1 (x1 x2)
    send
    move y0 x0
    move y1 x1
    gc_bif2 @none 2 quimbo:'+'/2 y2 #1 x2
    move y3 x3
    call_last 4 @send_loop/4 4
@done:
    move ok x0
    return

function collect/1
    is_eq_exact @more x0 #0
@left:
    loop_rec @none_left x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (extra x0)
    return
@none_left:
    timeout
    move in_order x0
    return
@more:
    allocate 3 1
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 0 y1
    get_tuple_element x0 1 y2
    move y1 x0
    call_ext 1 quimbo:get/1
    gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x0
    is_eq_exact @bad x0 y2
    move y1 x0
    move y2 x1
    call_ext 2 quimbo:put/2
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @collect/1 3
@bad:
    test_heap 4 0
    put_tuple2 x0 (out_of_order y1 y2)
    deallocate 3
    return
@wait:
    wait @loop

; K receives with an after clause of 0 on an empty queue, half of them
; through a wait with the time-out 0, half through the after clause alone.
function after_zero/2
    allocate 2 2
    move x0 y0
    move x1 y1
    call 0 @high/0
    move y0 x0
    move y1 x1
    call_last 2 @zero_loop/2 2

function zero_loop/2
    is_eq_exact @more x0 #0
    move done x0
    return
@more:
    allocate 2 2
    move x0 y0
    move x1 y1
    is_eq_exact @direct x1 wait
@loop:
    loop_rec @after x0
    loop_rec_end @loop
@after:
    wait_timeout @loop #0
    timeout
    jump @again
@direct:
    loop_rec @direct_after x0
    loop_rec_end @direct
@direct_after:
    timeout
@again:
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @zero_loop/2 2

; receive match -> got after T -> timeout end, at high priority.
function wait_after/1
    allocate 1 1
    move x0 y0
    call 0 @high/0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 match
    remove_message
    move got x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop y0
    timeout
    move timeout x0
    deallocate 1
    return

; Sends itself first, runs a receive with the time-out T that does not
; match first, then looks for first again: {Outcome, found_first}.
function after_bad/1
    allocate 1 1
    move x0 y0
    bif0 quimbo:self/0 x0
    move first x1
    send
    test_heap 2 0
    put_list y0 [] x2
    move msg x0
    move bad_receive x1
    call_ext 3 drux_run:run/3
    move x0 y0
@loop:
    loop_rec @nothing x0
    is_eq_exact @next x0 first
    remove_message
    test_heap 3 0
    put_tuple2 x0 (y0 found_first)
    deallocate 1
    return
@next:
    loop_rec_end @loop
@nothing:
    timeout
    test_heap 3 0
    put_tuple2 x0 (y0 no_first)
    deallocate 1
    return

function bad_receive/1
    allocate 1 1
    move x0 y0
@loop:
    loop_rec @wait x0
    is_eq_exact @next x0 nomatch
    remove_message
    move matched x0
    deallocate 1
    return
@next:
    loop_rec_end @loop
@wait:
    wait_timeout @loop y0
    timeout
    move timed_out x0
    deallocate 1
    return

; N messages to itself, then K receives of {Ref, reply} for a fresh Ref,
; with receive markers when Use is true, at high priority.
function markers/3
    allocate 2 3
    move x1 y0
    move x2 y1
    call 1 @fill/1
    call 0 @high/0
    move y0 x0
    move y1 x1
    call_last 2 @marker_loop/2 2

function fill/1
    is_eq_exact @more x0 #0
    return
@more:
    allocate 1 1
    move x0 y0
    move x0 x1
    bif0 quimbo:self/0 x0
    send
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @fill/1 1

function marker_loop/2
    is_eq_exact @more x0 #0
    move done x0
    return
@more:
    allocate 3 2
    move x0 y0
    move x1 y1
    call_ext 0 quimbo:make_ref/0
    move x0 y2
    is_eq_exact @plain y1 true
    recv_marker_reserve x1
    recv_marker_bind x1 y2
@plain:
    bif0 quimbo:self/0 x0
    test_heap 3 1
    put_tuple2 x1 (y2 reply)
    send
    recv_marker_use y2
@loop:
    loop_rec @wait x0
    is_tuple @next x0
    test_arity @next x0 2
    get_tuple_element x0 0 x1
    is_eq_exact @next x1 y2
    remove_message
    recv_marker_clear y2
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @marker_loop/2 3
@next:
    loop_rec_end @loop
@wait:
    wait @loop

; Waits without a time-out for any message, at high priority.
function wait_forever/0
    allocate 0 0
    call 0 @high/0
@loop:
    loop_rec @wait x0
    remove_message
    deallocate 0
    return
@wait:
    wait @loop

; A linked child with trap_exit Trap calls exit(self(), normal), then
; reports what it receives (or no_message); the answer is the first
; message that reaches the parent.
function exit_self/1
    allocate 1 1
    move x0 y0
    move trap_exit x0
    move true x1
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    test_heap 4 1
    put_list y0 [] x1
    put_list x0 x1 x2
    move msg x0
    move exit_self_child x1
    call_ext 3 quimbo:spawn_link/3
@loop:
    loop_rec @wait x0
    remove_message
    deallocate 1
    return
@wait:
    wait @loop

function exit_self_child/2
    allocate 1 2
    move x0 y0
    move trap_exit x0
    call_ext 2 quimbo:process_flag/2
    bif0 quimbo:self/0 x0
    move normal x1
    call_ext 2 quimbo:exit/2
@loop:
    loop_rec @wait x0
    remove_message
@tell:
    test_heap 3 1
    put_tuple2 x1 (survived x0)
    move y0 x0
    send
    deallocate 1
    return
@wait:
    wait_timeout @loop #1000
    timeout
    move no_message x0
    jump @tell

function register_twice/0
    allocate 0 0
    move first_name x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    move second_name x0
    bif0 quimbo:self/0 x1
    call_ext_last 2 quimbo:register/2 0

function send_unregistered/0
    move nobody_here x0
    move hello x1
    send
    return

; {Name, Node} with nobody under Name on this node: the message is dropped.
function send_dropped/0
    test_heap 3 0
    put_tuple2 x0 (nobody_here 'nonode@nohost')
    move hello x1
    send
    return

function raise_bad/0
    move foo x0
    move r x1
    move [] x2
    call_ext_only 3 quimbo:raise/3
)";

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
export process_flag/2
export register/2
export unregister/1
export whereis/1
export send/2
export send/3
export spawn/3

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
)";

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The engine with its schedulers, the shared listings and msg loaded.
void start(int max_processes = 4096)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(BIF_STUBS_MSG, "quimbo");
    load_listing(MSG, "msg");
    program_engine_start(2, max_processes);
}

// A process that runs Module:Function(Args) for a test.
struct Program {
    ProgramCollector collector;
    Term pid = NIL;

    // Starts drux_run:tell(Collector, Module, Function, Args).
    void start(const char* module, const char* function, const std::string& args)
    {
        // The arguments are copied into the new process.
        TestProcess builder(1 << 12);
        process* p = &builder.p;
        Term a = test_term(p, args);
        Term* hp = p->htop;
        Term list = NIL;
        for (Term t : {a, atom(function), atom(module), collector.pid()}) {
            list = CONS(hp, t, list);
            hp += 2;
        }
        p->htop = hp;
        pid = program_spawn(atom("drux_run"), atom("tell"), list);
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
            // exit(self(), normal) ends a process that does not trap exits
            // (its parent sees the exit); one that traps it gets a message.
            {"msg", "exit_self", "[false]", "{ok,{'EXIT',PID,normal}}"},
            {"msg", "exit_self", "[true]", "{ok,{survived,{'EXIT',PID,normal}}}"},
            {"quimbo", "exit", "[pid(1, 0), normal, [foo]]",
             "{error,badarg,[{quimbo,exit,[PID,normal,[foo]],[{error_info,#{cause=>badopt,module=>qmb_qrts_errors}}]}"},
            {"quimbo", "exit", "[pid(1, 0), normal, [priority]]", "{ok,true}"},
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
            {"quimbo", "process_flag", "[monitor_nodes, true]", "{error,notsup,"},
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
            {"quimbo", "send", "[pid(1, 0), m, [nosuspend, priority]]", "{ok,ok}"},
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
