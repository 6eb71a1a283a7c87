// Scheduler statistics on a fake OS clock that the tests step: run-queue
// utilisation over activity patterns, working time of normal and dirty
// schedulers, the wall-time and system-check requests with each normal
// scheduler's answer run by hand on its own record, the scheduling
// statistics counters, the totals, and misc operations.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "tests/drux/proc/fake_os_clock.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

// ---------------------------------------------------------------------------
// Aux work, as the tests need it: what is posted to other schedulers is
// kept, and run by the test on the target's record.

static std::vector<std::pair<int, std::pair<void (*)(void*), void*>>> posted;

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg) { posted.push_back({ix, {func, arg}}); }
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    for (int no = min_no; no <= max_no; no++)
        if (!(ignore_self && esdp && (int)esdp->no == no))
            qrts_schedule_misc_aux_work(no, func, arg);
}
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*) { func(arg); }
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*, UWord) { func(arg); }

namespace {

constexpr Uint64 S = 1000000000;  // ns
constexpr Uint64 MS = 1000000;

// ---------------------------------------------------------------------------
// Utilisation

// A run queue with its normal scheduler, recording its activity.
struct UtilQueue {
    QrtsRunQueue rq{};
    QrtsSchedulerData esdp{};
    UtilQueue()
    {
        esdp.type = QRTS_SCHED_TYPE_NORMAL;
        esdp.run_queue = &rq;
        qthr_atomic32_init(&esdp.sched_wall_time.need, 1);
        qthr_atomic_init(&rq.util.last, fake_clock.monotonic);
    }
    // The scheduler turns active or idle after dt ns.
    void step(Uint64 dt, bool active)
    {
        fake_clock.advance((Sint64)dt);
        record_sched_activity(&esdp, active);
    }
};

struct UtilCase {
    const char* pattern;
    std::vector<std::pair<Uint64, bool>> steps;  // (after, active)
    Uint64 read_after;
    Uint32 short_ppm, long_ppm;
};

TEST(SchedUtil, WindowsFollowActivity)
{
    const Uint64 H = S / 2, Q = S / 4;
    const UtilCase cases[] = {
        {"busy half a second, read as it turns idle", {{0, true}, {H, false}}, 0, 500000, 50000},
        {"... a quarter second later", {{0, true}, {H, false}}, Q, 375000, 48750},
        {"... half a second later", {{0, true}, {H, false}}, H, 250000, 47500},
        {"... a whole second later", {{0, true}, {H, false}}, S, 0, 45000},
        {"busy two seconds, still busy", {{0, true}}, 2 * S, 1000000, 200000},
        {"busy three seconds, then idle one", {{0, true}, {3 * S, false}}, S, 0, 270000},
        {"busy beyond the long window", {{0, true}}, 12 * S, 1000000, 1000000},
        {"never busy", {{0, false}}, 5 * S, 0, 0},
        {"busy, idle, busy again, read while busy", {{0, true}, {H, false}, {Q, true}}, Q, 531250, 72531},
        {"turning busy and idle in the same instant", {{0, true}, {0, false}}, S, 0, 0},
    };
    for (const UtilCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        UtilQueue q;
        for (auto [dt, active] : c.steps)
            q.step(dt, active);
        fake_clock.advance((Sint64)c.read_after);
        EXPECT_EQ(qrts_get_sched_util(&q.rq, 1, 1), c.short_ppm);
        EXPECT_EQ(qrts_get_sched_util(&q.rq, 0, 0), c.long_ppm);
    }
}

TEST(SchedUtil, OffWhenBalancingIsOff)
{
    UtilQueue q;
    qthr_atomic_init(&q.rq.util.last, -1);  // as made when utilisation balancing is off
    q.step(0, true);
    q.step(3 * S, false);
    EXPECT_EQ(qthr_atomic_read(&q.rq.util.last), -1);
    EXPECT_EQ(qrts_get_sched_util(&q.rq, 1, 1), 0u);
    EXPECT_EQ(qrts_get_sched_util(&q.rq, 1, 0), 0u);
}

// ---------------------------------------------------------------------------
// Working time

struct WallCase {
    const char* pattern;
    std::vector<std::pair<Uint64, bool>> steps;  // (after, working)
    Uint64 read_after;
    Uint64 working, total;
};

// A normal scheduler, from the moment wall time was switched on (it works
// then, and works again whenever it reads).
TEST(SchedWallTime, NormalWorkingAndIdleAddUp)
{
    const WallCase cases[] = {
        {"never idle", {}, 4 * S, 4 * S, 4 * S},
        {"idle from 2 s to 5 s", {{2 * S, false}, {3 * S, true}}, S, 3 * S, 6 * S},
        {"idle twice", {{S, false}, {S, true}, {S, false}, {2 * S, true}}, 500 * MS, 2500 * MS, 5500 * MS},
    };
    for (const WallCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        UtilQueue q;
        auto* wt = &q.esdp.sched_wall_time;
        wt->enabled = 1;
        wt->start = (Uint64)fake_clock.monotonic;
        for (auto [dt, working] : c.steps) {
            fake_clock.advance((Sint64)dt);
            record_sched_activity(&q.esdp, working);
        }
        fake_clock.advance((Sint64)c.read_after);
        Uint64 working, total;
        qrts_sched_wall_time_values(&q.esdp, (Uint64)fake_clock.monotonic, &working, &total);
        EXPECT_EQ(working, c.working);
        EXPECT_EQ(total, c.total);
    }
}

// A dirty scheduler, from start-up (not working), read from any thread.
TEST(SchedWallTime, DirtyWorkingAndIdleAddUp)
{
    const WallCase cases[] = {
        {"never started", {}, 3 * S, 0, 3 * S},
        {"working at the read", {{S, true}, {2 * S, false}, {S, true}}, 2 * S, 4 * S, 6 * S},
        {"idle at the read", {{S, true}, {2 * S, false}}, 2 * S, 2 * S, 5 * S},
    };
    for (const WallCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        QrtsSchedulerData esdp{};
        esdp.type = QRTS_SCHED_TYPE_DIRTY_CPU;
        esdp.sched_wall_time.enabled = 1;
        esdp.sched_wall_time.start = (Uint64)fake_clock.monotonic;
        qthr_atomic_init(&esdp.sched_wall_time.working_start, -1);
        for (auto [dt, working] : c.steps) {
            fake_clock.advance((Sint64)dt);
            record_dirty_working(&esdp, working);
        }
        // Each change moved the sequence by two: it is even between changes.
        EXPECT_EQ(qthr_atomic32_read(&esdp.sched_wall_time.need), 2 * (Sint32)c.steps.size());
        fake_clock.advance((Sint64)c.read_after);
        Uint64 working, total;
        qrts_sched_wall_time_values(&esdp, (Uint64)fake_clock.monotonic, &working, &total);
        EXPECT_EQ(working, c.working);
        EXPECT_EQ(total, c.total);
    }
}

// ---------------------------------------------------------------------------
// Requests answered by every normal scheduler (the test program's process
// layer has two, one dirty CPU and one dirty I/O scheduler).

struct RequestWorld {
    QrtsSchedulerData* sched[2];
    process* p;
    RequestWorld()
    {
        drux_test_init_process_table();
        test_terms_init();
        for (int i = 0; i < 2; i++)
            sched[i] = qrts_schedid2runq(i + 1)->scheduler;
        qrts_set_scheduler_data(sched[0]);
        p = drux_test_spawn(0x2a, qrts_schedid2runq(1));
        p->priv_queues.sigq_flags = QRTS_SIGQ_ON_HEAP;
        const Uint words = 4096;
        p->heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, words * sizeof(Term));
        p->heap_size = words;
        p->htop = p->heap;
        p->hend = p->stop = p->heap + words;
        posted.clear();
    }
    ~RequestWorld() { qrts_set_scheduler_data(nullptr); }

    // Asks as p on scheduler 1 (main lock held there), then runs what was
    // posted, each on its target scheduler; returns the reference.
    template <typename Ask>
    Term ask(Ask request)
    {
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        Term ref = request();
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        auto work = std::move(posted);
        posted.clear();
        for (auto& [no, fn] : work) {
            EXPECT_EQ(no, 2);  // each other normal scheduler, once
            qrts_set_scheduler_data(sched[no - 1]);
            fn.first(fn.second);
        }
        qrts_set_scheduler_data(sched[0]);
        EXPECT_EQ(work.size(), 1u);
        return ref;
    }

    // The messages p got since the last call, as text with each request
    // reference `ref` written as Ref.
    std::vector<std::string> answers(Term ref)
    {
        qrts_proc_sig_fetch(p);
        std::vector<std::string> out;
        for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next) {
            Term msg = qrts_msg_term(m);
            if (qrts_eq(msg, ref)) {
                out.push_back("Ref");
            } else if (is_tuple_arity(msg, 2) && qrts_eq(tuple_val(msg)[1], ref)) {
                out.push_back("{Ref, " + test_term_text(tuple_val(msg)[2]) + "}");
            } else {
                out.push_back("unexpected " + test_term_text(msg));
            }
        }
        QrtsSigPrivQueues* q = &p->priv_queues;
        qrts_cleanup_messages(q->msgq_first);
        q->msgq_first = nullptr;
        q->msgq_last = q->save = &q->msgq_first;
        q->msgq_len = 0;
        return out;
    }
};

std::string wall(Uint id, Uint64 working, Uint64 total)
{
    return "{" + std::to_string(id) + "," + std::to_string(working) + "," + std::to_string(total) + "}";
}

TEST(SchedWallTimeRequest, SwitchReadAndGather)
{
    drux_test_in_own_process([] {
        RequestWorld w;
        const Uint64 dirty_start = qrts_aligned_dirty_cpu_scheduler_data[0].sched_wall_time.start;
        const Sint64 refc = qthr_atomic_read(&w.p->ref_count);

        // Off: a read makes no request.
        qrts_proc_lock(w.p, QRTS_PROC_LOCK_MAIN);
        EXPECT_EQ(qrts_sched_wall_time_request(w.p, 0, 0, 1, 1), THE_NON_VALUE);
        qrts_proc_unlock(w.p, QRTS_PROC_LOCK_MAIN);
        EXPECT_TRUE(posted.empty());

        // Switching on: each scheduler answers with the bare reference.
        const Uint64 t0 = (Uint64)fake_clock.monotonic;
        Term ref = w.ask([&] { return qrts_sched_wall_time_request(w.p, 1, 1, 0, 0); });
        EXPECT_EQ(w.answers(ref), (std::vector<std::string>{"Ref", "Ref"}));
        // Switching on again keeps the first start.
        fake_clock.advance((Sint64)S);
        ref = w.ask([&] { return qrts_sched_wall_time_request(w.p, 1, 1, 0, 0); });
        EXPECT_EQ(w.answers(ref).size(), 2u);
        for (QrtsSchedulerData* esdp : w.sched) {
            EXPECT_EQ(esdp->sched_wall_time.start, t0);
            EXPECT_EQ(qthr_atomic32_read(&esdp->sched_wall_time.need), 1);
        }

        // Scheduler 2 idles from 1 s to 3 s; a read at 4 s with every dirty
        // scheduler: the requester's own answer lists them (never working).
        record_sched_activity(w.sched[1], 0);
        fake_clock.advance((Sint64)(2 * S));
        record_sched_activity(w.sched[1], 1);
        fake_clock.advance((Sint64)S);
        const Uint64 dirty_total = (Uint64)fake_clock.monotonic - dirty_start;
        ref = w.ask([&] { return qrts_sched_wall_time_request(w.p, 0, 0, 1, 1); });
        EXPECT_EQ(w.answers(ref), (std::vector<std::string>{
                                      "{Ref, [" + wall(1, 4 * S, 4 * S) + "," + wall(3, 0, dirty_total) + "," +
                                          wall(4, 0, dirty_total) + "]}",
                                      "{Ref, " + wall(2, 2 * S, 4 * S) + "}"}));
        // Without dirty schedulers every answer is a single tuple.
        ref = w.ask([&] { return qrts_sched_wall_time_request(w.p, 0, 0, 0, 0); });
        EXPECT_EQ(w.answers(ref), (std::vector<std::string>{"{Ref, " + wall(1, 4 * S, 4 * S) + "}",
                                                             "{Ref, " + wall(2, 2 * S, 4 * S) + "}"}));

        // Switching off restores the need flag of utilisation balancing
        // (off here); a scheduler still on answers a read, one off does not.
        w.sched[0]->sched_wall_time.enabled = 0;
        qthr_atomic32_set(&w.sched[0]->sched_wall_time.need, 0);
        qrts_set_scheduler_data(w.sched[1]);
        qrts_proc_lock(w.p, QRTS_PROC_LOCK_MAIN);
        ref = qrts_sched_wall_time_request(w.p, 0, 0, 0, 0);
        qrts_proc_unlock(w.p, QRTS_PROC_LOCK_MAIN);
        ASSERT_EQ(posted.size(), 1u);
        qrts_set_scheduler_data(w.sched[0]);
        posted[0].second.first(posted[0].second.second);
        posted.clear();
        std::vector<std::string> got = w.answers(ref);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], "{Ref, 'undefined'}");

        ref = w.ask([&] { return qrts_sched_wall_time_request(w.p, 1, 0, 0, 0); });
        EXPECT_EQ(w.answers(ref).size(), 2u);
        for (QrtsSchedulerData* esdp : w.sched) {
            EXPECT_EQ(esdp->sched_wall_time.enabled, 0u);
            EXPECT_EQ(qthr_atomic32_read(&esdp->sched_wall_time.need), qrts_sched_balance_util);
        }
        qrts_proc_lock(w.p, QRTS_PROC_LOCK_MAIN);
        EXPECT_EQ(qrts_sched_wall_time_request(w.p, 0, 0, 0, 0), THE_NON_VALUE);
        qrts_proc_unlock(w.p, QRTS_PROC_LOCK_MAIN);

        // Every answer gave back its reference on the requester.
        EXPECT_EQ(qthr_atomic_read(&w.p->ref_count), refc);
    });
}

TEST(SchedWallTimeRequest, SystemCheckAndBuiltInFunctions)
{
    drux_test_in_own_process([] {
        RequestWorld w;
        Term ref = w.ask([&] { return qrts_system_check_request(w.p); });
        EXPECT_EQ(w.answers(ref), (std::vector<std::string>{"Ref", "Ref"}));

        // The built-in functions continue in the code that gathers the
        // answers, with the request's reference (and the previous setting).
        alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs;
        w.sched[0]->registers = &regs;
        Term* x = regs.x_reg_array;
        struct {
            Term arg;
            Term (*bif)(process*, Term*, QrtsCodePtr);
            const char* continues_in;
            const char* second;
        } rows[] = {
            {am_true, qrts_internal_scheduler_wall_time_1, "'await_sched_wall_time_modifications'", "'false'"},
            {am_true, qrts_internal_scheduler_wall_time_1, "'await_sched_wall_time_modifications'", "'true'"},
            {am_false, qrts_internal_scheduler_wall_time_1, "'await_sched_wall_time_modifications'", "'true'"},
            {test_term(w.p, "schedulers"), qrts_internal_system_check_1, "'gather_system_check_result'", nullptr},
        };
        for (auto& row : rows) {
            SCOPED_TRACE(row.continues_in);
            Term args[1] = {row.arg};
            Term res = w.ask([&] {
                EXPECT_EQ(row.bif(w.p, args, nullptr), THE_NON_VALUE);
                return x[0];
            });
            EXPECT_EQ(w.p->fail_reason, (Uint)QRTS_FREASON_TRAP);
            EXPECT_EQ(test_term_text(w.p->current_mfa->function), row.continues_in);
            if (row.second) {
                EXPECT_EQ(test_term_text(x[1]), row.second);
            }
            EXPECT_EQ(w.answers(res).size(), 2u);
        }
        for (Term bad : {test_term(w.p, "maybe"), make_small(1)}) {
            Term args[1] = {bad};
            EXPECT_EQ(qrts_internal_scheduler_wall_time_1(w.p, args, nullptr), THE_NON_VALUE);
            EXPECT_EQ(w.p->fail_reason, (Uint)QRTS_FREASON_BADARG);
            EXPECT_EQ(qrts_internal_system_check_1(w.p, args, nullptr), THE_NON_VALUE);
            EXPECT_EQ(w.p->fail_reason, (Uint)QRTS_FREASON_BADARG);
        }
        EXPECT_TRUE(posted.empty());
    });
}

// ---------------------------------------------------------------------------
// Scheduling statistics, totals and misc operations

TEST(SchedStat, CountsReadsAndClears)
{
    drux_test_in_own_process([] {
        RequestWorld w;
        qrts_sched_stat_modify(QRTS_SCHED_STAT_MODIFY_ENABLE);
        EXPECT_TRUE(qrts_sched_stat_enabled());
        // p runs on scheduler 1, again on 1, then on 2 (a migration); a
        // high-priority run too.
        qrts_sched_stat_count(w.sched[0], w.p, QRTS_PRIORITY_NORMAL);
        qrts_sched_stat_count(w.sched[0], w.p, QRTS_PRIORITY_NORMAL);
        qrts_sched_stat_count(w.sched[1], w.p, QRTS_PRIORITY_NORMAL);
        qrts_sched_stat_count(w.sched[1], w.p, QRTS_PRIORITY_HIGH);
        const char* counted =
            "[{'process_max',0,0},{'process_high',1,0},{'process_normal',3,1},{'process_low',0,0},{'port',0,0}]";
        const char* zero =
            "[{'process_max',0,0},{'process_high',0,0},{'process_normal',0,0},{'process_low',0,0},{'port',0,0}]";
        // A read since the last read zeroes those counts; the totals stay.
        EXPECT_EQ(test_term_text(qrts_sched_stat_term(w.p, 0)), counted);
        EXPECT_EQ(test_term_text(qrts_sched_stat_term(w.p, 0)), zero);
        EXPECT_EQ(test_term_text(qrts_sched_stat_term(w.p, 1)), counted);
        qrts_sched_stat_modify(7);  // nothing
        EXPECT_EQ(test_term_text(qrts_sched_stat_term(w.p, 1)), counted);
        qrts_sched_stat_modify(QRTS_SCHED_STAT_MODIFY_CLEAR);
        EXPECT_EQ(test_term_text(qrts_sched_stat_term(w.p, 1)), zero);
        qrts_sched_stat_modify(QRTS_SCHED_STAT_MODIFY_DISABLE);
        EXPECT_FALSE(qrts_sched_stat_enabled());
    });
}

TEST(SchedStat, TotalsOverRunQueues)
{
    drux_test_in_own_process([] {
        RequestWorld w;
        const int queues = qrts_no_run_queues + 2;
        for (int ix = 0; ix < queues; ix++) {
            qrts_aligned_run_queues[ix].context_switches = 10 * (Uint64)(ix + 1);
            qrts_aligned_run_queues[ix].reductions = 100 * (Uint64)(ix + 1);
        }
        EXPECT_EQ(qrts_get_total_context_switches(), 100u);  // 10 + 20 + 30 + 40
        Uint64 total, since;
        qrts_get_total_reductions(&total, &since);
        EXPECT_EQ(total, 1000u);
        EXPECT_EQ(since, 1000u);
        qrts_aligned_run_queues[1].reductions += 5;
        qrts_get_total_reductions(&total, &since);
        EXPECT_EQ(total, 1005u);
        EXPECT_EQ(since, 5u);
        // The exact form sums the normal queues only and keeps its own
        // last value.
        qrts_proc_lock(w.p, QRTS_PROC_LOCK_MAIN);
        qrts_get_exact_total_reductions(w.p, &total, &since);
        EXPECT_EQ(total, 305u);
        EXPECT_EQ(since, 305u);
        qrts_get_exact_total_reductions(w.p, &total, &since);
        EXPECT_EQ(since, 0u);
        qrts_proc_unlock(w.p, QRTS_PROC_LOCK_MAIN);
    });
}

int misc_ops_run;

TEST(SchedMiscOp, QueuedOnTheCallersRunQueue)
{
    drux_test_in_own_process([] {
        RequestWorld w;
        // Scheduler 2 queues eleven on its own queue, a thread that is no
        // scheduler one on run queue 0.
        qrts_set_scheduler_data(w.sched[1]);
        for (int i = 0; i < 11; i++)
            qrts_schedule_misc_op([](void* n) { misc_ops_run += (int)(UWord)n; }, (void*)(UWord)(i + 1));
        qrts_set_scheduler_data(nullptr);
        qrts_schedule_misc_op([](void* n) { misc_ops_run += (int)(UWord)n; }, (void*)(UWord)1000);
        for (int ix = 0; ix < 2; ix++) {
            QrtsRunQueue* rq = &qrts_aligned_run_queues[ix];
            EXPECT_TRUE(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_MISC_OP);
            EXPECT_TRUE(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_NONEMPTY);
            int n = 0;
            qrts_set_scheduler_data(w.sched[ix]);
            for (QrtsMiscOpList* op = rq->misc.first; op;) {
                QrtsMiscOpList* next = op->next;
                op->func(op->arg);
                qrts_free_misc_op(op);
                op = next;
                n++;
            }
            rq->misc.first = rq->misc.last = nullptr;
            EXPECT_EQ(n, ix == 0 ? 1 : 11);
        }
        EXPECT_EQ(misc_ops_run, 1000 + 66);
    });
}

}  // namespace
