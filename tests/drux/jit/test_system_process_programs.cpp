// The boot modules of the system processes, read from the tree and run as
// processes by real schedulers: the code purger purging modules that
// processes still run, and the literal area collector releasing the
// literals of purged code that a process still holds; the dirty-process
// signal handlers answering for a process that runs dirty; every system
// process surviving whatever it is sent; and the modules whose functions
// fail with notsup while their subsystems are missing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/load/qrts_purge.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_register.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "tests/drux/jit/module_binaries.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/jit/run_all.h"
#include "tests/support/boot_listing.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/live_blocks.h"
#include "tests/support/load_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

// The system processes' modules, with qrts_internal, where the literal
// area collector's release switch waits while a scheduler still reads an
// area, and the modules of the subsystems not built yet.
const char* const BOOT_MODULES[] = {
    "qrts_code_purger", "qrts_literal_area_collector", "qrts_trace_cleaner", "qrts_dirty_process_signal_handler",
    "qrts_internal",    "prim_buffer",                 "prim_inet",          "prim_file",
    "zlib",             "socket_registry",             "prim_socket",        "prim_net",
    "prim_zip",         "qmb_tracer",
};

// The modules whose every function fails with notsup.
const char* const NOTSUP_MODULES[] = {"prim_buffer", "prim_file", "zlib", "prim_socket", "prim_net", "qmb_tracer"};

// The program that asks the code purger: scenario/4 (vm versions 1 and 2,
// ol versions 1 and 2, the second with an on_load function); its answers,
// the last first, go to the process whose pid it is sent once it has
// registered as sp_done. Registered as sp_purged before, it waits for
// released.
const char* const SP = R"(module sp
export scenario/4

function scenario/4
    allocate 8 4
    init_yregs (y5 y6 y7)
    move x0 y1
    move x1 y2
    move x2 y3
    move x3 y4
    move [] y0
    move vm x0
    move y1 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    move start x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y5
    move vm x0
    move start x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y6
    move process x0
    move y6 x1
    call_ext 2 quimbo:monitor/2
    move x0 y7
    ; W and W2 answer once (answers dropped), so both run version 1's loop
    ; before version 2 loads: a process spawned but not yet scheduled would
    ; start in the newer version.
    move y5 x0
    call_ext 1 drux_test:ask/1
    move y6 x0
    call_ext 1 drux_test:ask/1
    move vm x0
    move y2 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move y5 x0
    call_ext 1 drux_test:ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call_ext 1 qrts_code_purger:soft_purge/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call_ext 1 quimbo:check_old_code/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call_ext 1 qrts_code_purger:purge/1
    test_heap 2 1
    put_list x0 y0 y0
    move y7 x0
    call_ext 1 drux_test:down/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call_ext 1 quimbo:check_old_code/1
    test_heap 2 1
    put_list x0 y0 y0
    move sp_purged x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
    move released x0
    call_ext 1 drux_test:await/1
    move y5 x0
    call_ext 1 drux_test:ask/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call_ext 1 qrts_code_purger:soft_purge/1
    test_heap 2 1
    put_list x0 y0 y0
    move vm x0
    call_ext 1 qrts_code_purger:purge/1
    test_heap 2 1
    put_list x0 y0 y0
    make_fun3 lambda(pair/2, 0) x1 ()
    move vm x0
    move [a, b] x2
    call_ext 3 qrts_code_purger:pending_purge_lambda/3
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    move y3 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    move y4 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    move false x1
    call_ext 2 qrts_code_purger:finish_after_on_load/2
    test_heap 2 1
    put_list x0 y0 y0
    call_ext 0 ol:f/0
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    call_ext 1 quimbo:check_old_code/1
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    move y4 x1
    call_ext 2 drux_test:load/2
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    move true x1
    call_ext 2 qrts_code_purger:finish_after_on_load/2
    test_heap 2 1
    put_list x0 y0 y0
    call_ext 0 ol:f/0
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    call_ext 1 quimbo:check_old_code/1
    test_heap 2 1
    put_list x0 y0 y0
    move ol x0
    call_ext 1 qrts_code_purger:purge/1
    test_heap 2 1
    put_list x0 y0 y0
    move sp_purged x0
    call_ext 1 quimbo:unregister/1
    move sp_done x0
    bif0 quimbo:self/0 x1
    call_ext 2 quimbo:register/2
@told:
    loop_rec @sleep x0
    remove_message
    move y0 x1
    send
    deallocate 8
    return
@sleep:
    wait @told

function pair/2
    test_heap 3 2
    put_tuple2 x0 (x0 x1)
    return
)";

// Version v of ol, with an on_load function when on_load is set.
std::string ol_version(int v, bool on_load)
{
    std::string text = "module ol\nexport f/0\nfunction f/0\n    move {ol, " + std::to_string(v) + "} x0\n    return\n";
    if (on_load)
        text += "function init/0\n    on_load\n    move ok x0\n    return\n";
    return text;
}

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// The exports of a listing: {name, arity}.
std::vector<std::pair<std::string, int>> listing_exports(const std::string& listing)
{
    std::vector<std::pair<std::string, int>> out;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("export ", 0) != 0)
            continue;
        std::istringstream words(line.substr(7));
        std::string fa;
        while (words >> fa) {
            size_t slash = fa.rfind('/');
            out.emplace_back(fa.substr(0, slash), std::stoi(fa.substr(slash + 1)));
        }
    }
    return out;
}

// The runtime's tables, the programs (with the listing of module sp when
// given) and the schedulers.
void start(const char* sp = nullptr)
{
    test_boot_code_tables();
    test_register_bif_exports();
    qrts_drux_bif_load_init(4);
    test_terms_init();
    load_listing(RUNNER, "drux_run");
    test_load_helper_module();
    for (const char* module : BOOT_MODULES)
        load_listing(boot_listing(module).c_str(), module);
    if (sp)
        load_listing(sp, "sp");
    program_engine_start(2, 4096);
}

// Module:start() as a process of priority prio.
process* spawn_system(const char* module, int prio)
{
    process* p = qrts_proc_lookup_raw(program_spawn(atom(module), atom("start"), NIL, prio));
    EXPECT_NE(p, nullptr) << module;
    return p;
}

// Polls until done answers true; false when it never did.
bool poll_until(const std::function<bool()>& done)
{
    for (long i = 0; i < 20000000; i++) {
        if (done())
            return true;
        program_pause();
    }
    return false;
}

// Sends msg, an atom or a pid, to the process of pid from the system.
void system_send(Term pid, Term msg)
{
    process* rp = qrts_proc_lookup_raw(pid);
    ASSERT_NE(rp, nullptr);
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(0, &hp);
    qrts_queue_message(rp, 0, m, msg, am_system);
}

// Whether p waits for a message with none left to take: a process whose
// loop takes every message has handled all it was sent.
bool idle(process* p)
{
    return !(qrts_proc_read_state(p) & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PSFLG_IN_RUNQ));
}

bool registered(const char* name, Term pid) { return qrts_whereis_name_to_id(nullptr, atom(name)) == pid; }

// Every function of the modules that stand for missing subsystems, or for
// native libraries not attached, fails with notsup; the code purger's requests check their arguments in the caller.
TEST(SystemProcessPrograms, StubModulesFailWithNotsup)
{
    drux_test_in_own_process([] {
        start();
        std::vector<std::string> calls;
        for (const char* module : NOTSUP_MODULES) {
            for (const auto& [name, arity] : listing_exports(boot_listing(module))) {
                // The attaching of the native libraries is no stub, and
                // neither are prim_socket's and zlib's functions over their
                // native ones.
                if (name == "on_load" || name == "closer" ||
                    (std::string(module) == "prim_socket" && name.rfind("nif_", 0) != 0) ||
                    (std::string(module) == "zlib" && !name.ends_with("_nif")))
                    continue;
                std::string args;
                for (int i = 0; i < arity; i++)
                    args += i ? ", 0" : "0";
                calls.push_back(std::string("{") + module + ", '" + name + "', [" + args + "]}");
            }
        }
        ASSERT_EQ(calls.size(), 33u + 19 + 9 + 34 + 15 + 2);
        const std::vector<std::string> bad = {
            "{qrts_code_purger, purge, [7]}",
            "{qrts_code_purger, soft_purge, [\"vm\"]}",
            "{qrts_code_purger, finish_after_on_load, [ol, maybe]}",
        };
        std::vector<std::string> all = calls;
        all.insert(all.end(), bad.begin(), bad.end());
        const std::vector<std::string> got = program_run_all(all);
        for (size_t i = 0; i < calls.size(); i++)
            EXPECT_EQ(got[i].rfind("{error,notsup,", 0), 0u) << calls[i] << " gave " << got[i];
        for (size_t i = 0; i < bad.size(); i++)
            EXPECT_EQ(got[calls.size() + i].rfind("{error,badarg,[{qrts_code_purger,", 0), 0u)
                << bad[i] << " gave " << got[calls.size() + i];
    });
}

// The code purger and the literal area collector at work. vm version 1
// runs in W and W2; version 2 is loaded; W moves on to it, still holding a
// literal of version 1; W2 stays in version 1. A soft purge is refused, a
// hard purge kills W2 and purges; the collector has W copy the literal
// before it frees version 1's literal area, after which W still answers
// with it. Then the purges of a module without old code, the continuation
// of a fun called while its module was being purged, and finishing a load
// whose on_load function ran: not kept (the code before stays, the pending
// code is purged) and kept.
TEST(SystemProcessPrograms, PurgerAndCollectorReleaseOldCode)
{
    drux_test_in_own_process([] {
        start(SP);
        qrts_code_purger = spawn_system("qrts_code_purger", QRTS_PRIORITY_HIGH);
        qrts_literal_area_collector = spawn_system("qrts_literal_area_collector", QRTS_PRIORITY_HIGH);
        const Uint code_before = qrts_total_code_size;
        DruxTestLiveBlocks literals({QRTS_ALC_T_LITERAL});

        TestProcess builder(1 << 16);
        const std::string args = "[" + binary_text(assemble(vm_version(1))) + ", " +
                                 binary_text(assemble(vm_version(2))) + ", " +
                                 binary_text(assemble(ol_version(1, false))) + ", " +
                                 binary_text(assemble(ol_version(2, true))) + "]";
        const Term sp = program_spawn(atom("sp"), atom("scenario"), test_term(&builder.p, args));

        // Version 1's area is freed once W copied what it holds.
        ASSERT_TRUE(poll_until([&] { return registered("sp_purged", sp) && literals.live() == 1; }))
            << literals.live();
        system_send(sp, atom("released"));
        // Left: vm version 2 and ol version 2.
        ASSERT_TRUE(poll_until([&] { return registered("sp_done", sp) && literals.live() == 2; }))
            << literals.live();

        // No process is asked anything any more: the collector that takes
        // the answers may join.
        ProgramCollector collector;
        system_send(sp, collector.pid());
        ASSERT_TRUE(program_wait_gone(sp));
        const std::vector<std::string> got = collector.take();
        ASSERT_EQ(got.size(), 1u);
        const char* const held = "{held,\"version 1\"}";
        const std::vector<std::string> steps = {
            "ok",                              // vm version 1 loaded
            "ok",                              // version 2 loaded
            std::string("{v1,") + held + "}",  // W answers from version 1
            "false",                           // W2 in old code: no soft purge
            "true",                            // the old code stays
            "true",                            // purged,
            "killed",                          // W2 killed first
            "false",                           // no old code left
            std::string("{v2,") + held + "}",  // W holds its copy of the literal
            "true",                            // soft purge: nothing old
            "false",                           // purge: nothing to purge
            "{a,b}",                           // the fun called again
            "ok",                              // ol version 1 loaded
            "{on_load,[ol]}",                  // version 2 waits for on_load
            "true",                            // not kept
            "{ol,1}",                          // version 1 runs
            "false",                           // the pending code is purged
            "{on_load,[ol]}",                  // version 2 again
            "true",                            // kept
            "{ol,2}",                          // version 2 runs
            "true",                            // version 1 is old
            "true",                            // and purged
        };
        std::string want = "[";
        for (size_t i = steps.size(); i-- > 0;)
            want += steps[i] + (i ? "," : "");
        EXPECT_EQ(got[0], want + "]");
        EXPECT_GT(qrts_total_code_size, code_before);
        EXPECT_GT(literals.allocated(), 2);
    });
}

// A dirty-process signal handler at each priority. The target runs dirty
// with its main lock held elsewhere: the handler's calls for it answer more
// and its code checks busy, so it puts both back behind the other messages,
// which it handles meanwhile (junk dropped, a request of another kind
// caught, a check of a dead process answered false). Once the lock is free
// the target's signals are handled on its behalf and its check answered; a
// check of a process that does not run dirty goes the ordinary way.
TEST(SystemProcessPrograms, DirtySignalHandlersRetryThenRequeue)
{
    struct Case {
        int prio;
        const char* name;
        process** global;
    };
    const Case cases[] = {
        {QRTS_PRIORITY_NORMAL, "normal", &qrts_dirty_process_signal_handler},
        {QRTS_PRIORITY_HIGH, "high", &qrts_dirty_process_signal_handler_high},
        {QRTS_PRIORITY_MAX, "max", &qrts_dirty_process_signal_handler_max},
    };
    for (const Case& c : cases) {
        drux_test_in_own_process([&c] {
            start();
            process* handler = spawn_system("qrts_dirty_process_signal_handler", c.prio);
            *c.global = handler;
            ProgramCollector requester;
            process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 256);
            process* target = drux_test_spawn_receiver(qrts_psflgs_all_prio(c.prio) | QRTS_PSFLG_ACTIVE |
                                                           QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_RUNNING,
                                                       256);
            process* gone = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
            const Term dead = gone->id;
            drux_test_unspawn_receiver(gone);

            TestProcess builder(1 << 12);
            auto tuple = [&](std::initializer_list<Term> elements) {
                Term* hp = builder.p.htop;
                hp[0] = make_arityval(elements.size());
                size_t i = 1;
                for (Term e : elements)
                    hp[i++] = e;
                builder.p.htop = hp + i;
                return make_boxed(hp);
            };
            const Term prio = atom(c.name);
            auto check = [&](Term pid, const char* req_id) {
                return tuple({requester.pid(), pid, prio,
                              tuple({atom("check_process_code"), atom(req_id), atom("vm")})});
            };

            std::vector<std::string> answers;
            auto answered = [&](size_t n) {
                return poll_until([&] {
                    for (const std::string& a : requester.take())
                        answers.push_back(a);
                    return answers.size() >= n;
                });
            };

            // The target's main lock, held by another thread until released.
            std::atomic<bool> held{false}, release{false};
            std::thread holder([&] {
                qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
                held.store(true);
                while (!release.load())
                    std::this_thread::yield();
                qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);
            });
            while (!held.load())
                std::this_thread::yield();
            // A message to the target brings its pid to the handler.
            drux_test_send_message(sender, target, atom("for_target"));
            drux_test_send_message(sender, handler, check(target->id, "r_target"));
            drux_test_send_message(sender, handler, atom("junk"));
            drux_test_send_message(sender, handler, tuple({atom("a"), atom("b"), atom("c"), atom("d")}));
            drux_test_send_message(sender, handler,
                                   tuple({requester.pid(), dead, prio, tuple({atom("other"), atom("r"), atom("vm")})}));
            drux_test_send_message(sender, handler, check(dead, "r_dead"));
            EXPECT_TRUE(answered(1)) << c.name;
            EXPECT_EQ(answers, std::vector<std::string>{"{check_process_code,r_dead,false}"}) << c.name;
            EXPECT_TRUE(qrts_proc_read_state(target) & QRTS_PSFLG_MSG_SIG_IN_Q) << c.name;
            release.store(true);
            holder.join();

            EXPECT_TRUE(answered(2)) << c.name;
            EXPECT_EQ(answers.back(), "{check_process_code,r_target,false}") << c.name;
            EXPECT_TRUE(poll_until([&] { return !(qrts_proc_read_state(target) & QRTS_PSFLG_MSG_SIG_IN_Q); }))
                << c.name;
            qrts_proc_lock(target, QRTS_PROC_LOCK_MAIN);
            EXPECT_EQ(drux_test_queued_terms(target), std::vector<Term>{atom("for_target")}) << c.name;
            qrts_proc_unlock(target, QRTS_PROC_LOCK_MAIN);

            // The handler itself does not run dirty: the check becomes its
            // own system task.
            drux_test_send_message(sender, handler, check(handler->id, "r_self"));
            EXPECT_TRUE(answered(3)) << c.name;
            EXPECT_EQ(answers.back(), "{check_process_code,r_self,false}") << c.name;
            EXPECT_TRUE(poll_until([&] { return idle(handler); })) << c.name;
            EXPECT_EQ(qrts_proc_lookup_raw(handler->id), handler) << c.name;
        });
    }
}

// No message ends a system process: each handles junk and requests that
// fail, and is still there, waiting, afterwards. The code purger answers a
// request it cannot serve with the reason.
TEST(SystemProcessPrograms, SystemProcessesSurviveAnyMessage)
{
    drux_test_in_own_process([] {
        start();
        qrts_code_purger = spawn_system("qrts_code_purger", QRTS_PRIORITY_HIGH);
        qrts_literal_area_collector = spawn_system("qrts_literal_area_collector", QRTS_PRIORITY_HIGH);
        process* cleaner = spawn_system("qrts_trace_cleaner", QRTS_PRIORITY_NORMAL);
        process* handler = spawn_system("qrts_dirty_process_signal_handler", QRTS_PRIORITY_NORMAL);
        qrts_dirty_process_signal_handler = handler;
        const std::vector<process*> all = {qrts_code_purger, qrts_literal_area_collector, cleaner, handler};

        ProgramCollector requester;
        process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 256);
        TestProcess builder(1 << 12);
        auto msg = [&](const std::string& text) { return test_term(&builder.p, text); };
        auto request = [&](const char* op, Term arg, const char* ref) {
            Term* t = builder.p.htop;
            t[0] = make_arityval(4);
            t[1] = atom(op);
            t[2] = arg;
            t[3] = requester.pid();
            t[4] = atom(ref);
            builder.p.htop = t + 5;
            return make_boxed(t);
        };
        for (process* p : all) {
            for (const char* text : {"junk", "notify", "copy_literals", "{1, 2, 3, 4}", "[x | y]", "{purge, vm}"})
                drux_test_send_message(sender, p, msg(text));
            drux_test_send_message(sender, p, sender->id);
        }
        // Served and failed, or served with nothing to do.
        drux_test_send_message(sender, qrts_code_purger, request("purge", make_small(7), "r1"));
        drux_test_send_message(sender, qrts_code_purger, request("soft_purge", atom("never_loaded"), "r2"));
        drux_test_send_message(sender, qrts_code_purger, request("finish_after_on_load", msg("{vm, true}"), "r3"));

        std::vector<std::string> answers;
        EXPECT_TRUE(poll_until([&] {
            for (const std::string& a : requester.take())
                answers.push_back(a);
            return answers.size() >= 3;
        }));
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0].rfind("{reply,purge,{'EXIT',{badarg,", 0), 0u) << answers[0];
        EXPECT_EQ(answers[1], "{reply,soft_purge,true,r2}");
        EXPECT_EQ(answers[2].rfind("{reply,finish_after_on_load,{'EXIT',{badarg,", 0), 0u) << answers[2];
        for (process* p : all) {
            EXPECT_TRUE(poll_until([&] { return idle(p); }));
            EXPECT_EQ(qrts_proc_lookup_raw(p->id), p);
        }
    });
}

}  // namespace
