// The scheduler engine on its own threads: each test starts the engine in a
// process of its own (its threads never end) with the test runner in place
// of the JIT's process entry (tests/support/sched_runner.h): it loops over
// qrts_schedule and runs a C++ body for each process it gets, charging what
// the body says.
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drux/code/drux_ops.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/nif/qrts_nif_dirty.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_debug_wait.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/thr_progress_support.h"

// A dirty NIF call, in place of its stand-in: it notes the allocator
// binding of the dirty scheduler thread it runs on and ends the process's
// dirty work.
static std::atomic<int> dirty_call_alloc_ix{-2};  // -1: the thread has no binding
static SchedTestCounter dirty_calls;
int qrts_call_dirty_nif(QrtsSchedulerData*, process* p, QrtsCodePtr, Term*)
{
    QrtsThrAllocData* tad = qrts_thr_alloc_data();
    dirty_call_alloc_ix = tad ? tad->pref_ix : -1;
    qthr_atomic32_read_band(&p->state, ~(Sint32)(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_DIRTY_CPU_PROC));
    dirty_calls.raise();
    return 1;  // nothing to hand back
}

namespace {

std::set<std::string> thread_names(void)
{
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// True once every sleep record has its thread blocked (in a poll or on its
// event); waits for it by yielding, at most `rounds` times.
bool wait_all_asleep(int records, long rounds)
{
    for (long i = 0; i < rounds; i++) {
        int asleep = 0;
        for (int ix = 0; ix < records; ix++) {
            Uint32 f = (Uint32)qthr_atomic32_read(&qrts_aux_work_sleep_info[ix].flags);
            asleep += (f & (QRTS_SSI_FLG_POLL_SLEEPING | QRTS_SSI_FLG_TSE_SLEEPING)) != 0;
        }
        if (asleep == records)
            return true;
        sched_yield();
    }
    return false;
}

double process_cpu_seconds(void)
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One flag per process, signalled by the body.
using Signal = SchedTestCounter;

TEST(SchedEngine, ThreadsHaveTheirNames)
{
    drux_test_in_own_process([] {
        drux_sched_runner_body = [](process*) { return 0; };
        drux_sched_runner_start(2, 2, 2);
        const std::set<std::string> want = {"qrts_sched_1", "qrts_sched_2", "qrts_dcpus_1", "qrts_dcpus_2",
                                            "qrts_dios_1",  "qrts_dios_2",  "qrts_aux_1",   "qrts_poll_0"};
        std::set<std::string> names;
        for (long i = 0; i < 1000000; i++) {
            names = thread_names();
            if (std::includes(names.begin(), names.end(), want.begin(), want.end()))
                break;
            sched_yield();
        }
        for (const std::string& w : want)
            EXPECT_TRUE(names.count(w)) << w;
        EXPECT_FALSE(names.count("qrts_runq_sup"));  // no supervision interval
        EXPECT_FALSE(names.count("qrts_aux_2"));      // no dirty allocator instances
    });
}

// A dirty scheduler thread is bound to its allocator instances (index 0,
// the shared one, when there are no dirty instances) before it runs a call.
TEST(SchedEngine, DirtySchedulersRegisterWithTheAllocators)
{
    drux_test_in_own_process([] {
        drux_sched_runner_body = [](process*) { return 0; };
        drux_sched_runner_start(2, 1, 1);
        // A native-function record of a NIF: the MFA, then the instruction
        // word at which the process waits.
        static const struct {
            QrtsCodeMFA_ mfa;
            UWord op;
        } record = {{am_atom_put("dirty", 5), am_atom_put("nif", 3), 0}, DRUX_OP_call_nif_WWW};
        static process* p;  // where the leak checker sees it
        p = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL) | QRTS_PSFLG_DIRTY_CPU_PROC,
                            qrts_schedid2runq(1));
        p->pc = &record.op;
        p->arg_regs = p->default_arg_regs;
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        dirty_calls.wait_for(1);
        const int d = qrts_no_dirty_alloc_instances;
        EXPECT_EQ(dirty_call_alloc_ix.load(), d ? qrts_no_schedulers + 1 : 0);
    });
}

// Idle schedulers sleep (beyond their spin counts, using next to no CPU
// time) and wake when work arrives.
TEST(SchedEngine, IdleSchedulersSleepAndWakeForWork)
{
    drux_test_in_own_process([] {
        static Signal ran;
        drux_sched_runner_body = [](process* p) {
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
            ran.raise();
            return 10;
        };
        const int n = 2;
        drux_sched_runner_start(n, 1, 1);
        ASSERT_TRUE(wait_all_asleep(n + 1, 100000000));
        double before = process_cpu_seconds();
        sleep(1);  // measuring idle time, not waiting for anything
        double used = process_cpu_seconds() - before;
        EXPECT_LT(used, 0.1);
        // Kept where the leak checker sees it: the process may still be
        // switching out when the test ends.
        static process* p;
        p = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(2));
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        ran.wait_for(1);
    });
}

// A process made runnable from outside while the schedulers sleep runs
// once per time: with no spinning every round takes the sleep path.
TEST(SchedEngine, NoWakeUpIsLost)
{
    drux_test_in_own_process([] {
        static Signal ran;
        drux_sched_runner_body = [](process* p) {
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
            ran.raise();
            return 50;
        };
        for (int type = 0; type < QRTS_SCHED_TYPES; type++)
            qrts_sched_set_busy_wait_threshold(type, "none");
        drux_sched_runner_start(2, 1, 1);
        const int rounds = DRUX_TEST_EMULATED ? 300 : 3000;
        static process* procs[2];  // as in IdleSchedulersSleepAndWakeForWork
        procs[0] = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1));
        procs[1] = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_HIGH), qrts_schedid2runq(2));
        for (int i = 0; i < rounds; i++) {
            process* p = procs[i % 2];
            qrts_schedule_process(p, qrts_proc_read_state(p), 0);
            ran.wait_for(i + 1);
        }
        EXPECT_EQ(ran.count, rounds);
    });
}

// On one scheduler, a token passed around a ring of processes: each wakes
// the next and then waits, so the woken one runs next without going through
// the queue while nothing else waits there. Meanwhile an outside thread makes
// a high-priority process runnable again and again, waiting for each run:
// each wake-up runs at most one hop of the ring later (the hop under way
// ends, then the queued process goes first), and no hop of the ring is lost
// (the ring is still going once the outside thread is done: a hop sees that
// and stops it; a lost hop would leave the wait for that stop hanging).
TEST(SchedEngine, RingOnOneSchedulerLeavesOutsideWakeUpsTheirTurns)
{
    drux_test_in_own_process([] {
        constexpr size_t ring = 8;
        const int outside = DRUX_TEST_EMULATED ? 300 : 3000;
        static std::vector<process*> procs;  // the ring, then the outside process
        static std::atomic<long> hops{0};
        static std::atomic<bool> outside_done{false};
        static std::atomic<long> hops_at_outside_run{0};
        static Signal ran_outside, ring_stopped;
        drux_sched_runner_body = [](process* p) {
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
            size_t ix = (size_t)(std::find(procs.begin(), procs.end(), p) - procs.begin());
            if (ix == ring) {
                hops_at_outside_run = hops.load();
                ran_outside.raise();
                return 10;
            }
            hops++;
            if (outside_done) {
                ring_stopped.raise();
                return 10;
            }
            process* next = procs[(ix + 1) % ring];
            qrts_schedule_process(next, qrts_proc_read_state(next), 0);
            return 10;
        };
        drux_sched_runner_start(1, 1, 1);
        for (size_t i = 0; i < ring; i++)
            procs.push_back(drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1)));
        procs.push_back(drux_test_spawn(sched_test_prios(QRTS_PRIORITY_HIGH), qrts_schedid2runq(1)));
        qrts_schedule_process(procs[0], qrts_proc_read_state(procs[0]), 0);
        long worst_wait = 0;  // in hops of the ring
        for (int i = 0; i < outside; i++) {
            qrts_schedule_process(procs[ring], qrts_proc_read_state(procs[ring]), 0);
            long queued_at = hops;
            ran_outside.wait_for(i + 1);
            worst_wait = std::max(worst_wait, hops_at_outside_run - queued_at);
        }
        outside_done = true;
        ring_stopped.wait_for(1);
        EXPECT_EQ(ran_outside.count, outside);
        EXPECT_LE(worst_wait, 1);
    });
}

// Many processes, each queued again after every run until it has run R
// times, on four schedulers that steal and balance, made runnable from two
// outside threads: every process runs exactly R times, never on two
// schedulers at once; then once more for one more outside enqueue.
TEST(SchedEngine, EveryEnqueueRunsOnceUnderLoad)
{
    drux_test_in_own_process([] {
        const int nprocs = DRUX_TEST_EMULATED ? 64 : 256;
        const int R = DRUX_TEST_EMULATED ? 20 : 40;
        struct Track {
            std::atomic<int> running{0};
            std::atomic<int> runs{0};
        };
        static std::vector<Track> tracks(nprocs);
        static std::vector<process*> procs;
        static Signal finished;
        static std::atomic<bool> overlap{false};
        static int limit;
        limit = R;
        drux_sched_runner_body = [](process* p) {
            int ix = (int)(std::find(procs.begin(), procs.end(), p) - procs.begin());
            Track& t = tracks[ix];
            if (t.running.exchange(1))
                overlap = true;
            int runs = ++t.runs;
            if (runs >= limit)
                qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
            t.running = 0;
            if (runs >= limit)
                finished.raise();
            return 2000;
        };
        const int n = 4;
        drux_sched_runner_start(n, 1, 1);
        for (int i = 0; i < nprocs; i++)
            procs.push_back(drux_test_spawn(sched_test_prios(i % 7 == 0 ? QRTS_PRIORITY_LOW : QRTS_PRIORITY_NORMAL),
                                            qrts_schedid2runq(1 + i % n)));
        auto activate_half = [](int half) {
            for (size_t i = half; i < procs.size(); i += 2)
                qrts_schedule_process(procs[i], qrts_proc_read_state(procs[i]), 0);
        };
        std::thread a(activate_half, 0), b(activate_half, 1);
        a.join();
        b.join();
        finished.wait_for(nprocs);
        for (int i = 0; i < nprocs; i++)
            EXPECT_EQ(tracks[i].runs.load(), R) << i;

        // Once more each, from outside, after the schedulers went idle.
        limit = R + 1;
        std::thread c(activate_half, 0), d(activate_half, 1);
        c.join();
        d.join();
        finished.wait_for(2 * nprocs);
        for (int i = 0; i < nprocs; i++)
            EXPECT_EQ(tracks[i].runs.load(), R + 1) << i;
        EXPECT_FALSE(overlap.load());
        Uint64 switches = 0;
        for (int ix = 0; ix < n; ix++) {
            QrtsRunQueue* rq = &qrts_aligned_run_queues[ix];
            qrts_runq_lock(rq);
            switches += rq->context_switches;
            qrts_runq_unlock(rq);
        }
        EXPECT_EQ(switches, (Uint64)nprocs * (R + 1));
    });
}

// Two processes pass a message back and forth, each waiting for the other's
// as a receive does, on one scheduler and on two: the sender's change of
// the state word meets the receiver's scheduler as it schedules the waiter
// out or another one in, in every order. Every message arrives once, in
// order and intact, no waiter is left waiting for good, and thread progress
// keeps moving while the schedulers never go idle. (Progress also waits for
// the runtime's other managed threads, which the machine may hold up for a
// while: the round trips go on until it has moved, up to a bound.)
TEST(SchedEngine, MessageRoundTripsArriveInOrderAndKeepProgressMoving)
{
    for (int schedulers = 1; schedulers <= 2; schedulers++) {
        SCOPED_TRACE(schedulers);
        drux_test_in_own_process([schedulers] {
            static process* procs[2];
            static long next_seq[2];  // what each process expects next; its own body's only
            static long bad_seq = -1;
            static QrtsThrPrgrVal later;
            static bool reached;
            static Signal done;
            static const long rounds = DRUX_TEST_EMULATED ? 3000 : 30000, max_rounds = 100 * rounds;
            // Sends {ok, Seq} from the running process `from` to `to`.
            static auto send = [](process* from, process* to, long seq) {
                Term tuple[3] = {make_arityval(2), am_ok, make_small(seq)};
                Uint32 to_locks = 0;
                qrts_send_message(from, to, &to_locks, make_boxed(tuple));
                if (to_locks)
                    qrts_proc_unlock(to, to_locks);
            };
            drux_sched_runner_body = [](process* p) {
                int me = p == procs[1];
                for (;;) {
                    // As a receive: fetch, and wait under the same hold of the
                    // message-queue lock when nothing came.
                    qrts_proc_sig_fetch_locked(p);
                    QrtsSigPrivQueues* q = &p->priv_queues;
                    if (!q->msgq_first) {
                        qthr_atomic32_read_band_acqrelb(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
                        qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
                        return 1;
                    }
                    qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
                    for (qmb_mesg* m = q->msgq_first; m;) {
                        qmb_mesg* next = m->next;
                        Term* tuple = boxed_val(qrts_msg_term(m));
                        if (tuple[1] != am_ok || unsigned_val(tuple[2]) != (Uint)next_seq[me])
                            bad_seq = next_seq[me];
                        next_seq[me]++;
                        qrts_free_message(m);
                        m = next;
                    }
                    q->msgq_first = nullptr;
                    q->msgq_last = &q->msgq_first;
                    q->save = &q->msgq_first;
                    q->msgq_len = 0;
                    p->htop = p->heap;
                    // Ping answers seq s with s, pong with s + 1; ping
                    // stops answering once it is done, and both wait for
                    // good.
                    if (me == 0) {
                        if (next_seq[0] == 1)
                            later = qrts_thr_progress_later(nullptr);
                        reached = qrts_thr_progress_has_reached(later);
                        if (next_seq[0] >= rounds && (reached || next_seq[0] == max_rounds)) {
                            done.raise();
                            continue;
                        }
                    }
                    send(p, procs[1 - me], me == 0 ? next_seq[0] - 1 : next_seq[1]);
                }
            };
            drux_sched_runner_start(schedulers, 1, 1);
            procs[0] = sched_test_spawn_with_heap(qrts_schedid2runq(1), 256);
            procs[1] = sched_test_spawn_with_heap(qrts_schedid2runq(schedulers), 256);
            // The first message, seq 0 to ping, comes from here.
            send(procs[1], procs[0], 0);
            done.wait_for(1);
            EXPECT_EQ(bad_seq, -1);
            EXPECT_GE(next_seq[0], rounds);
            EXPECT_EQ(next_seq[1], next_seq[0] - 1);
            EXPECT_TRUE(reached);
        });
    }
}

// The engine with nothing to run: an idle thread's spin must not hold thread
// progress back. A scheduler waits for progress (a later op) while the first
// aux thread spins before its poll, as good as for ever; were the spinning
// thread still counted as confirming, the step would wait for the whole
// spin, and the sleeping schedulers with wake-ups pending would keep waking
// themselves to lead a step that cannot complete.
TEST(SchedEngine, ProgressMovesWhileTheAuxThreadSpins)
{
    drux_test_in_own_process([] {
        static Signal aux_thread_ran, later_op_ran;
        static QrtsThrPrgrLaterOp later_op;
        drux_sched_runner_body = [](process*) { return 0; };
        drux_sched_runner_start(2, 1, 1);
        qrts_sched_busy_wait[QRTS_SCHED_TYPE_NORMAL].first_pass_spins.store(UINT_MAX);
        qrts_schedule_misc_aux_work(0, [](void*) { aux_thread_ran.raise(); }, nullptr);
        aux_thread_ran.wait_for(1);
        for (int round = 1; round <= 3; round++) {
            // On scheduler 1: run a function once progress has moved two
            // steps on.
            qrts_schedule_misc_aux_work(
                1,
                [](void*) {
                    qrts_schedule_thr_prgr_later_op([](void*) { later_op_ran.raise(); }, nullptr, &later_op);
                },
                nullptr);
            // Two steps take the schedulers a few wake-ups; held back by the
            // spin, the test would wait out the test runner's time limit.
            later_op_ran.wait_for(round);
        }
    });
}

// A process waits for each kind of delayed work in turn: it is suspended
// until the schedulers and the aux threads have done it, and resumed by the
// last of them; a second wait asked for meanwhile is refused.
TEST(SchedEngine, DebugWaitsResumeTheWaiterOnce)
{
    drux_test_in_own_process([] {
        static const Uint32 kinds[] = {QRTS_DEBUG_WAIT_DEALLOCATIONS, QRTS_DEBUG_WAIT_TIMER_CANCELLATIONS,
                                       QRTS_DEBUG_WAIT_AUX_WORK, QRTS_DEBUG_WAIT_THREAD_PROGRESS};
        static size_t waits;     // the body's own
        static int not_refused;  // the body's own
        static Signal done;
        drux_sched_runner_body = [](process* p) {
            if (waits < std::size(kinds)) {
                // Runs with its main lock held, as the hook's BIF does.
                EXPECT_EQ(qrts_debug_wait_completed(p, kinds[waits]), 1);
                // This scheduler's share is still to come: the wait is on.
                not_refused += qrts_debug_wait_completed(p, kinds[waits]);
                waits++;
                return 1;
            }
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
            done.raise();
            return 1;
        };
        drux_sched_runner_start(2, 1, 1);
        static process* waiter;  // as in IdleSchedulersSleepAndWakeForWork
        waiter = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1));
        qrts_schedule_process(waiter, qrts_proc_read_state(waiter), 0);
        done.wait_for(1);
        EXPECT_EQ(waits, std::size(kinds));
        EXPECT_EQ(not_refused, 0);
        EXPECT_EQ(waiter->suspend_count, 0u);
    });
}

}  // namespace
