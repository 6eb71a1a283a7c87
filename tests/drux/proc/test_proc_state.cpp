// Process scheduling state and enqueueing: the transitions of the state word
// as one table, the queues and proxies that enqueueing fills, dirty queues,
// migration paths, waking the queue's scheduler, and resuming.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drux/proc/qrts_proc_state.h"
#include "drux/mem/qrts_alloc.h"
#include "tests/support/proc_support.h"

namespace {

// Checks how a process's state word decides whether, where and at which priority it is queued, and
// what enqueueing then does to queues, references and sleeping schedulers. A test spawns processes
// with chosen state words, drives them through change_process_state, qrts_schedule_process or the
// resume calls, and compares words, lists and counts. Run queues, the process table and the
// migration path pointer outlive a single test. Tests that enqueue therefore drain their queues
// before unspawning the queued processes, and a changed global is put back before the test ends.
const Uint32 ACTIVE = QRTS_PSFLG_ACTIVE, IN_RUNQ = QRTS_PSFLG_IN_RUNQ, SUSPENDED = QRTS_PSFLG_SUSPENDED,
             EXITING = QRTS_PSFLG_EXITING;
const int MAX = QRTS_PRIORITY_MAX, HIGH = QRTS_PRIORITY_HIGH, NORMAL = QRTS_PRIORITY_NORMAL,
          LOW = QRTS_PRIORITY_LOW;

// Actual, user and queue priority.
constexpr Uint32 prios(int act, int usr, int prq) { return (Uint32)act | (Uint32)usr << 2 | (Uint32)prq << 4; }
// One bit per priority, so a word can record entries at several priorities at once, while the
// fields of prios hold one value each. With two bits a field, prios(3, 2, 1) would be 3 + 8 + 16 =
// 27; a priority above 3 would spill into the next field.
constexpr Uint32 in_prq(int prio) { return QRTS_PSFLG_IN_PRQ_MAX << prio; }

struct ProcStateTest : testing::Test {
    // Runs once before the first test, so all tests share one process table and have to take out
    // what they put in.
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
    }

    // Empties the queue and returns its entries in list order. An entry may be a proxy, and
    // references held for an entry are left for the caller to drop.
    static std::vector<process*> drain(QrtsRunQueue* rq) { return drux_test_drain_run_queue(rq); }

    // A proxy owns one reference to its real process. That reference is dropped first, because
    // real_proc can't be read once the proxy is freed. The assertion returns early, so a process
    // that is no proxy is left untouched.
    static void free_proxy(process* proxy)
    {
        ASSERT_TRUE(qrts_proc_read_state(proxy) & QRTS_PSFLG_PROXY);
        qrts_proc_dec_refc(proxy->real_proc);
        qrts_free(QRTS_ALC_T_PROC, proxy);
    }
};

// ---------------------------------------------------------------------------
// The state word

TEST_F(ProcStateTest, StateTransitions)
{
    const Uint32 DCPU = QRTS_PSFLG_DIRTY_CPU_PROC, DIO = QRTS_PSFLG_DIRTY_IO_PROC,
                 DSYS = QRTS_PSFLG_DIRTY_ACTIVE_SYS;
    // In the first row ACTIVE is set on an idle process: it gains IN_RUNQ and the bit of its queue
    // priority, and the decision is 1. Being queued directly also moves the queue priority to the
    // actual one, as the low priority row shows, while a proxied process keeps its old one.
    // Entries for dirty queues get IN_RUNQ but no priority bit.
    const struct {
        const char* what;
        Uint32 state, clear, set;
        // 0 queues nothing, 1 is a normal queue, 2 dirty CPU and 3 dirty I/O. A negative value
        // names the same queue but asks for a proxy to be put there.
        int decision;
        Uint32 result;
        // -1 means that the out parameter was not written. A decision of 0 may still write it, as
        // when a higher entry already suffices.
        int prio;
    } cases[] = {
        {"a waiting process becomes active", prios(NORMAL, NORMAL, NORMAL), 0, ACTIVE, 1,
         prios(NORMAL, NORMAL, NORMAL) | ACTIVE | IN_RUNQ | in_prq(NORMAL), NORMAL},
        {"low priority", prios(LOW, LOW, NORMAL), 0, ACTIVE, 1,
         prios(LOW, LOW, LOW) | ACTIVE | IN_RUNQ | in_prq(LOW), LOW},
        {"suspended and active is not queued", prios(NORMAL, NORMAL, NORMAL) | SUSPENDED, 0, ACTIVE, 0,
         prios(NORMAL, NORMAL, NORMAL) | SUSPENDED | ACTIVE, -1},
        {"a collection in progress does not keep it off", prios(HIGH, HIGH, HIGH) | QRTS_PSFLG_GC, 0, ACTIVE, 1,
         prios(HIGH, HIGH, HIGH) | QRTS_PSFLG_GC | ACTIVE | IN_RUNQ | in_prq(HIGH), HIGH},
        {"running: nothing to queue", prios(NORMAL, NORMAL, NORMAL) | QRTS_PSFLG_RUNNING, 0, ACTIVE, 0,
         prios(NORMAL, NORMAL, NORMAL) | QRTS_PSFLG_RUNNING | ACTIVE, -1},
        {"FREE without ACTIVE changes nothing", prios(NORMAL, NORMAL, NORMAL) | QRTS_PSFLG_FREE, 0, ACTIVE, 0,
         prios(NORMAL, NORMAL, NORMAL) | QRTS_PSFLG_FREE, -1},
        {"raising a proxied process to max goes through another proxy",
         prios(HIGH, NORMAL, NORMAL) | ACTIVE | in_prq(HIGH), QRTS_PSFLGS_ACT_PRIO, (Uint32)MAX, -1,
         prios(MAX, NORMAL, NORMAL) | ACTIVE | in_prq(HIGH) | in_prq(MAX), MAX},
        {"an entry at a higher priority is enough", prios(NORMAL, NORMAL, NORMAL) | in_prq(MAX), 0, ACTIVE, 0,
         prios(NORMAL, NORMAL, NORMAL) | in_prq(MAX) | ACTIVE, NORMAL},
        {"dirty CPU", prios(NORMAL, NORMAL, NORMAL) | DCPU, 0, ACTIVE, 2,
         prios(NORMAL, NORMAL, NORMAL) | DCPU | ACTIVE | IN_RUNQ, NORMAL},
        {"dirty I/O", prios(HIGH, HIGH, NORMAL) | DIO, 0, ACTIVE, 3,
         prios(HIGH, HIGH, HIGH) | DIO | ACTIVE | IN_RUNQ, HIGH},
        {"dirty system work goes to dirty CPU", prios(NORMAL, NORMAL, NORMAL) | DIO | DSYS, 0, ACTIVE, 2,
         prios(NORMAL, NORMAL, NORMAL) | DIO | DSYS | ACTIVE | IN_RUNQ, NORMAL},
        {"dirty, queued at another priority: a proxy", prios(HIGH, NORMAL, NORMAL) | DIO, 0, ACTIVE, -3,
         prios(HIGH, NORMAL, NORMAL) | DIO | ACTIVE, HIGH},
        {"dirty with system tasks runs them on a normal queue", prios(NORMAL, NORMAL, NORMAL) | DCPU,
         0, ACTIVE | QRTS_PSFLG_SYS_TASKS, 1,
         prios(NORMAL, NORMAL, NORMAL) | DCPU | ACTIVE | QRTS_PSFLG_SYS_TASKS | IN_RUNQ | in_prq(NORMAL), NORMAL},
        {"an exiting dirty process returns to a normal queue", prios(NORMAL, NORMAL, NORMAL) | DCPU | EXITING, 0,
         ACTIVE, 1, prios(NORMAL, NORMAL, NORMAL) | EXITING | ACTIVE | IN_RUNQ | in_prq(NORMAL), NORMAL},
        {"exiting and suspended without system work", prios(NORMAL, NORMAL, NORMAL) | EXITING | SUSPENDED, 0,
         ACTIVE, 0, prios(NORMAL, NORMAL, NORMAL) | EXITING | SUSPENDED | ACTIVE, NORMAL},
        {"exiting and suspended with system work", prios(NORMAL, NORMAL, NORMAL) | EXITING | SUSPENDED, 0,
         QRTS_PSFLG_ACTIVE_SYS, 1,
         prios(NORMAL, NORMAL, NORMAL) | EXITING | SUSPENDED | QRTS_PSFLG_ACTIVE_SYS | IN_RUNQ | in_prq(NORMAL),
         NORMAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        process* p = drux_test_spawn(c.state);
        // Goes in as the last known word and comes out as the word that was installed, so it must
        // match both the expected result and the word stored in the process.
        Uint32 s = c.state;
        int prio = -1;
        EXPECT_EQ(change_process_state(p, c.clear, c.set, &s, &prio, 0), c.decision);
        EXPECT_EQ(s, c.result);
        EXPECT_EQ(qrts_proc_read_state(p), c.result);
        EXPECT_EQ(prio, c.prio);
        drux_test_unspawn(p);
    }
}

// A stale last-known word: the swap fails and the decision is made again
// on the word actually there.
TEST_F(ProcStateTest, DecisionIsRemadeOnTheActualWord)
{
    process* p = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL) | SUSPENDED);
    // Lacks the SUSPENDED bit that the process really has. Judged on this word alone, the decision
    // would be 1 with IN_RUNQ set, as in the first row of the table.
    Uint32 stale = prios(NORMAL, NORMAL, NORMAL);
    int prio = -1;
    EXPECT_EQ(change_process_state(p, 0, ACTIVE, &stale, &prio, 0), 0);
    EXPECT_EQ(stale, prios(NORMAL, NORMAL, NORMAL) | SUSPENDED | ACTIVE);
    drux_test_unspawn(p);
}

// ---------------------------------------------------------------------------
// Enqueueing

TEST_F(ProcStateTest, EnqueueFillsThePriorityListsAndLengths)
{
    QrtsRunQueue* rq = qrts_schedid2runq(1);
    process* n1 = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL), rq);
    process* lo = drux_test_spawn(prios(LOW, LOW, LOW), rq);
    process* n2 = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL), rq);
    process* mx = drux_test_spawn(prios(MAX, MAX, MAX), rq);
    // The max process is scheduled last and still drains first, since it has a list of its own.
    for (process* p : {n1, lo, n2, mx})
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);

    // The queue's total counts all entries. The lengths per priority keep low and normal apart
    // although both sit in one list.
    EXPECT_EQ(rq->len, 4);
    EXPECT_EQ(qthr_atomic32_read(&rq->prio_info[MAX].len), 1);
    EXPECT_EQ(qthr_atomic32_read(&rq->prio_info[HIGH].len), 0);
    EXPECT_EQ(qthr_atomic32_read(&rq->prio_info[NORMAL].len), 2);
    EXPECT_EQ(qthr_atomic32_read(&rq->prio_info[LOW].len), 1);
    EXPECT_EQ(qrts_runq_flags(rq) & QRTS_RUNQ_FLGS_QMASK,
              QRTS_RUNQ_FLG_NONEMPTY_MAX | QRTS_RUNQ_FLG_NONEMPTY_NORMAL | QRTS_RUNQ_FLG_NONEMPTY_LOW);
    // Set on enqueueing from the priority. Draining ignores it and takes plain list order, so lo
    // stays between n1 and n2.
    EXPECT_EQ(lo->low_prio_skips, 8);
    EXPECT_EQ(n1->low_prio_skips, 1);
    // Low-priority processes share the normal list.
    EXPECT_EQ(drain(rq), (std::vector<process*>{mx, n1, lo, n2}));
    for (process* p : {n1, lo, n2, mx})
        drux_test_unspawn(p);
}

TEST_F(ProcStateTest, ProxyStandsForAProcessQueuedElsewhere)
{
    QrtsRunQueue* rq = qrts_schedid2runq(2);
    // The word claims an entry at high priority, but nothing is linked in the queue. The proxy is
    // therefore the only entry that drain finds later.
    process* p = drux_test_spawn(prios(HIGH, NORMAL, NORMAL) | ACTIVE | in_prq(HIGH), rq);
    Uint32 s = qrts_proc_read_state(p);
    int prio = -1;
    int decision = change_process_state(p, QRTS_PSFLGS_ACT_PRIO, (Uint32)MAX, &s, &prio, 0);
    ASSERT_EQ(decision, -QRTS_ENQUEUE_NORMAL_QUEUE);
    // The negative decision makes this link a proxy in place of p, at the priority in prio.
    enqueue_process(decision, prio, p);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 2);  // the table's and the proxy's

    std::vector<process*> entries = drain(rq);
    ASSERT_EQ(entries.size(), 1u);
    process* proxy = entries[0];
    EXPECT_NE(proxy, p);
    EXPECT_EQ(proxy->real_proc, p);
    EXPECT_EQ(proxy->id, p->id);
    // All three priorities of the proxy are the one it is queued at, whatever the real process has
    // in its own fields.
    EXPECT_EQ(qrts_proc_read_state(proxy), prios(MAX, MAX, MAX) | in_prq(MAX) | IN_RUNQ | QRTS_PSFLG_PROXY);
    EXPECT_EQ(qrts_proc_runq(proxy), rq);

    // Reused for another process: the old one loses its reference.
    process* q = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL), rq);
    // Passing an existing proxy retargets it instead of allocating another. Its priority comes
    // from the argument, so it is low although q is normal.
    EXPECT_EQ(make_proxy_proc(proxy, q, LOW), proxy);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 1);
    EXPECT_EQ(proxy->real_proc, q);
    EXPECT_EQ(qrts_proc_read_state(proxy), prios(LOW, LOW, LOW) | in_prq(LOW) | IN_RUNQ | QRTS_PSFLG_PROXY);
    free_proxy(proxy);
    drux_test_unspawn(p);
    drux_test_unspawn(q);
}

TEST_F(ProcStateTest, DirtyQueuesHoldAReferenceAndOneEntryPerPriority)
{
    QrtsRunQueue* drq = qrts_dirty_cpu_runq();
    process* p = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL) | QRTS_PSFLG_DIRTY_CPU_PROC, qrts_schedid2runq(1));
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    // One bit per priority at which the process sits in a dirty queue, apart from the priority
    // bits in the state word.
    EXPECT_EQ(qthr_atomic32_read(&p->dirty_runq_bits), 1 << NORMAL);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 2);
    EXPECT_EQ(drq->len, 1);

    // With its bit set, another enqueue at that priority queues nothing and
    // takes its IN_RUNQ back.
    qthr_atomic32_read_band(&p->state, ~(Sint32)IN_RUNQ);
    // ACTIVE is already set by the first scheduling, so IN_RUNQ is the one bit the next transition
    // adds. Taking it back must give exactly this word again.
    Uint32 before = qrts_proc_read_state(p);
    Uint32 s = before;
    int prio = -1;
    int decision = change_process_state(p, 0, ACTIVE, &s, &prio, 0);
    ASSERT_EQ(decision, QRTS_ENQUEUE_DIRTY_CPU_QUEUE);
    EXPECT_TRUE(s & IN_RUNQ);
    // A null queue tells the caller that there is nothing to link.
    EXPECT_EQ(select_enqueue_run_queue(decision, prio, p), nullptr);
    EXPECT_EQ(qrts_proc_read_state(p), before);
    EXPECT_EQ(drq->len, 1);

    EXPECT_EQ(drain(drq), (std::vector<process*>{p}));
    // Draining only unlinks the entry, so the reference has to be dropped by hand before p is
    // unspawned.
    qrts_proc_dec_refc(p);  // the dirty queue's
    drux_test_unspawn(p);
}

// The scheduler of the queue is poked awake; a dirty queue wakes the
// sleeper after its ring's head.
TEST_F(ProcStateTest, EnqueueWakesTheSleepingScheduler)
{
    QrtsRunQueue* rq = qrts_schedid2runq(1);
    QrtsSchedulerSleepInfo* ssi = rq->scheduler->ssi;
    qthr_ts_event* tse = qthr_get_ts_event();
    // Cleared first, so that finding it set later proves that the enqueue signalled it. The test
    // thread lends its own event to the scheduler.
    qthr_event_reset(&tse->event);
    ssi->event = tse;
    const Uint32 asleep = QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_WAITING | QRTS_SSI_FLG_TSE_SLEEPING;
    // The wakeup must clear the three sleep bits and leave SUSPENDED alone, which is why it is set
    // here too.
    qthr_atomic32_set(&ssi->flags, (Sint32)(asleep | QRTS_SSI_FLG_SUSPENDED));
    process* p = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL), rq);
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    EXPECT_EQ((Uint32)qthr_atomic32_read(&ssi->flags), (Uint32)QRTS_SSI_FLG_SUSPENDED);
    EXPECT_EQ(qthr_event_twait(&tse->event, 0), 0);  // set: returns at once
    qthr_atomic32_set(&ssi->flags, 0);
    drain(rq);
    drux_test_unspawn(p);

    // Two dirty schedulers asleep on the dirty I/O queue.
    QrtsRunQueue* drq = qrts_dirty_io_runq();
    QrtsSchedulerSleepInfo head{}, next{};
    // A ring of two, linked both ways. Waking takes one sleeper out: next is unlinked with its
    // flags cleared, and head is left pointing to itself, still asleep.
    head.next = head.prev = &next;
    next.next = next.prev = &head;
    for (QrtsSchedulerSleepInfo* s : {&head, &next}) {
        s->event = tse;
        qthr_atomic32_set(&s->flags, (Sint32)asleep);
    }
    drq->sleepers.list = &head;
    // The first half of the test left the event set.
    qthr_event_reset(&tse->event);
    process* d = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL) | QRTS_PSFLG_DIRTY_IO_PROC, rq);
    qrts_schedule_process(d, qrts_proc_read_state(d), 0);
    EXPECT_EQ(qthr_atomic32_read(&next.flags), 0);
    EXPECT_EQ((Uint32)qthr_atomic32_read(&head.flags), asleep);
    EXPECT_EQ(drq->sleepers.list, &head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(next.next, nullptr);
    EXPECT_EQ(qthr_event_twait(&tse->event, 0), 0);
    // The sleepers live on this stack frame, so the queue must not keep pointing to them after the
    // test.
    drq->sleepers.list = nullptr;
    qthr_leave_ts_event(tse);
    drain(drq);
    qrts_proc_dec_refc(d);
    drux_test_unspawn(d);
}

// Migration paths redirect unbound processes on scheduler threads (the
// test thread is a managed thread of thread progress).
TEST_F(ProcStateTest, MigrationPathsRedirectUnboundProcesses)
{
    QrtsRunQueue* rq0 = qrts_schedid2runq(1);
    QrtsRunQueue* rq1 = qrts_schedid2runq(2);
    size_t size = sizeof(QrtsMigrationPaths) + 2 * sizeof(QrtsMigrationPath);
    // One cache line more than needed, so that an aligned start fits. With a line of 64, an
    // address of 0x1010 is rounded up to 0x1040; the mask works only for a power of two.
    std::unique_ptr<char[]> mem(new char[size + QRTS_CACHE_LINE_SIZE]);
    QrtsMigrationPaths* mps =
        (QrtsMigrationPaths*)(((UWord)mem.get() + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
    memset((void*)mps, 0, size);
    QrtsMigrationPath* mp = &mps->mpath[0];
    mp->flags = QRTS_RUNQ_FLG_EMIGRATE_NORMAL;
    mp->prio[NORMAL] = {0, 5, rq1, 0};  // give normal work away beyond 0, up to 5 on rq1
    // Published last, once the table is filled in, since enqueueing follows this pointer.
    qthr_atomic_set_relb(&qrts_migration_paths, (Sint)mps);

    // The rows depend on their order. The first finds rq0 at 0, not beyond the limit of 0, and
    // stays, making its length 1. The second finds 1 there and 0 on rq1, below 5, and moves. The
    // third would move as well but is bound.
    const struct {
        const char* what;
        bool bound;
        int prio;
        Uint32 path_flags;
        QrtsRunQueue* expected;
    } cases[] = {
        {"stays while its queue is within its limit", false, NORMAL, QRTS_RUNQ_FLG_EMIGRATE_NORMAL, rq0},
        {"emigrates beyond it", false, NORMAL, QRTS_RUNQ_FLG_EMIGRATE_NORMAL, rq1},
        {"a bound process stays", true, NORMAL, QRTS_RUNQ_FLG_EMIGRATE_NORMAL, rq0},
        {"another priority stays", false, HIGH, QRTS_RUNQ_FLG_EMIGRATE_NORMAL, rq0},
        {"evacuation moves everything", false, NORMAL,
         QRTS_RUNQ_FLG_EMIGRATE_NORMAL | QRTS_RUNQ_FLG_EVACUATE_NORMAL, rq1},
    };
    std::vector<process*> spawned;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        mp->flags = c.path_flags;
        // The first case fills rq0's normal priority to 1.
        bool evacuating = c.path_flags & QRTS_RUNQ_FLG_EVACUATE_NORMAL;
        // Emptying rq0 puts it back within its limit, so only the evacuation flag can explain the
        // move to rq1.
        if (evacuating)
            drain(rq0);
        // Built by hand because the row chooses whether the process is bound to its queue.
        process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
        qrts_init_empty_process(p);
        QrtsProcTabInit init = {p, prios(c.prio, c.prio, c.prio), rq0, c.bound};
        ASSERT_EQ(qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element), 1);
        // The new element comes out of the table with its locks held, and they must be released
        // before it is scheduled.
        qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
        spawned.push_back(p);
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        EXPECT_EQ(qrts_proc_runq(p), c.expected);
        QrtsRunQueue* other = c.expected == rq0 ? rq1 : rq0;
        bool on_expected = false, on_other = false;
        // Indexing by priority works for the normal and high rows. A low row would have to look in
        // the normal list.
        for (process* e = c.expected->procs[c.prio].first; e; e = e->runq_next)
            on_expected |= e == p;
        for (process* e = other->procs[c.prio].first; e; e = e->runq_next)
            on_other |= e == p;
        EXPECT_TRUE(on_expected);
        EXPECT_FALSE(on_other);
    }
    // Must be reset before mem goes out of scope, or later enqueues would follow a pointer into
    // freed memory.
    qthr_atomic_set_relb(&qrts_migration_paths, 0);
    drain(rq0);
    drain(rq1);
    for (process* p : spawned)
        drux_test_unspawn(p);
}

TEST_F(ProcStateTest, ResumingTakesBackOneSuspendAtATime)
{
    QrtsRunQueue* rq = qrts_schedid2runq(2);
    process* p = drux_test_spawn(prios(NORMAL, NORMAL, NORMAL) | ACTIVE | SUSPENDED, rq);
    // Set by hand to go with the SUSPENDED flag. The first resume takes it to 1 and changes
    // nothing else; the second reaches 0, clears the flag and queues the process because it is
    // ACTIVE.
    p->suspend_count = 2;
    resume_suspended_process(1, p->id);
    EXPECT_EQ(p->suspend_count, 1u);
    EXPECT_TRUE(qrts_proc_read_state(p) & SUSPENDED);
    EXPECT_EQ(rq->len, 0);
    resume_suspended_process(0, p->id);
    EXPECT_EQ(p->suspend_count, 0u);
    EXPECT_EQ(qrts_proc_read_state(p), prios(NORMAL, NORMAL, NORMAL) | ACTIVE | IN_RUNQ | in_prq(NORMAL));
    EXPECT_EQ(drain(rq), (std::vector<process*>{p}));
    // Resuming must leave no lock held and no reference behind. An entry in a normal queue holds
    // none either, unlike one in a dirty queue.
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), 0u);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 1);
    drux_test_unspawn(p);
}

// The processes a scheduler-suspend step noted: two by pid and a list; a
// slot may be empty, and a noted process that is gone is passed over.
TEST_F(ProcStateTest, ResumingAListOfWaiters)
{
    QrtsRunQueue* rq = qrts_schedid2runq(1);
    const Uint32 suspended = prios(NORMAL, NORMAL, NORMAL) | ACTIVE | SUSPENDED;
    std::vector<process*> procs;
    // The fourth process is never noted as a waiter, so it must still be suspended at the end.
    for (int i = 0; i < 4; i++) {
        procs.push_back(drux_test_spawn(suspended, rq));
        procs.back()->suspend_count = 1;
    }
    process* gone = drux_test_spawn(suspended, rq);
    QrtsSuspendedWaiters waiters = {{procs[0]->id, NIL}, nullptr};
    qrts_proclist_store_last(&waiters.list, qrts_proclist_create(procs[1]));
    qrts_proclist_store_last(&waiters.list, qrts_proclist_create(gone));
    qrts_proclist_store_last(&waiters.list, qrts_proclist_create(procs[2]));
    // Unspawned only after its element is stored, so the list really contains a process that is
    // gone.
    drux_test_unspawn(gone);

    resume_suspended_process_list(1, &waiters);
    // The record is emptied as it is worked through, so resuming from it again would find no one.
    EXPECT_EQ(waiters.pid[0], NIL);
    EXPECT_EQ(waiters.pid[1], NIL);
    EXPECT_EQ(waiters.list, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(procs[i]->suspend_count, 0u) << i;
        EXPECT_EQ(qthr_atomic_read(&procs[i]->ref_count), 1) << i;
    }
    EXPECT_EQ(procs[3]->suspend_count, 1u);
    // The pid slots are served before the list, and the list in the order it was stored.
    EXPECT_EQ(drain(rq), (std::vector<process*>{procs[0], procs[1], procs[2]}));
    for (process* p : procs)
        drux_test_unspawn(p);
}

}  // namespace
