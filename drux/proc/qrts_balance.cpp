// Load balancing, migration and work stealing between the normal run queues.
//
// Every other time its countdown runs out, one scheduler's check measures
// every online queue over the last period and publishes migration paths;
// the paths then steer work without further coordination (enqueueing sends
// new work to the emigration target, each loop pulls one entry per
// immigrate level per pass). In between, the check only samples which
// queues are waiting (the half-time sample). Load compaction uses the same
// paths to make queues inactive so that their schedulers can sleep. A
// scheduler that runs out of work steals half of another queue's
// highest-priority work.
//
// Rejected: balancing by moving work on every enqueue (a global decision
// per message), and stealing one process at a time (an idle scheduler
// would return to its victim for every process).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_stats.h"
#include "sys/posix/qrts_exit.h"

// Two countdowns make one full period, a half-time sample and then a full check: 2 * 4000000 =
// 8000000, the value of FULL_REDS_HISTORY_VALUE. Change the two together, or the share credited to
// a queue for a full period no longer matches the period.
#define CHECK_BALANCE_REDS 4000000
#define FULL_REDS_HISTORY_VALUE 8000000
// Seven stored periods plus the one being measured make eight, which is why the check divides the
// sum with a shift by 3. Another size needs another divisor.
#define FULL_REDS_HISTORY_SIZE 7
#define HYSTERESIS_PERCENT 90
// In the parts per million of sched_util, so a queue within 0.5 percent of the average counts as
// balanced and gets no path.
#define UTIL_DEAD_BAND 5000
// Blocks made at start-up and recycled through the free list. When these are all published or
// retired, alloc_paths falls back to the general allocator.
#define PERMANENT_PATH_BLOCKS 8
#define LEVELS QRTS_MIGRATION_LEVELS
// Ports are the last level. Their lengths and counters live in ports.info, not in prio_info, so
// code that walks the levels must go through level_info or level_len.
#define PORT_LEVEL 4

// The balance state: the checking flag is taken by an atomic exchange and
// guards the half-time flag; the rest is guarded by the mutex.
static struct {
    // Taken before a run queue's mutex, never while one is held: check_balance drops its own queue
    // first, and the snapshot then locks the queues one at a time under this mutex.
    qthr_mutex mtx;
    // The number of active queues chosen by the last full check. A larger count in the packed word
    // means that queues were made active since then.
    Uint32 last_active_runqs;
    // Makes the next full check skip compaction. It stays set through a half-time sample, which
    // does not read it.
    Uint32 forced_check_balance;
    qthr_atomic32 checking_balance;
    // Nonzero when the next check is to be the half-time sample. It must be changed before
    // checking_balance is released, since the next checker reads it without the mutex.
    Uint32 halftime;
    Uint32 full_reds_history_index;
    // The load at the time the active count was last seen to rise. Compaction goes below that
    // count only after the load has dropped clearly under these figures, so queues do not flap
    // between active and inactive.
    struct {
        Uint32 active_runqs;
        Uint32 reds;
        Uint32 max_len;
    } prev_rise;
    Uint64 n;  // full checks made
} balance_info;

// One online queue as the full check sees it.
struct QrtsRunQueueBalancing {
    // Tested for the out-of-work flags. The queue's live flags may change during the check, so
    // decisions rest on this copy.
    Uint32 queue_flags;  // the queue's flags at the snapshot
    Uint32 flags;        // the path flags being built
    // The check's working values for one level. In util mode max_len and migration_limit are
    // overwritten with parts per million, so that pair_level can compare them in the same way as
    // lengths.
    struct {
        Sint32 max_len;
        Sint32 avail;  // percent
        Sint32 reds;
        Sint32 migration_limit;
        Sint32 emigrate_to;     // -1: none
        Sint32 immigrate_from;  // -1: none
    } prio[LEVELS];
    Sint32 reds;
    Sint32 full_reds;
    Sint32 full_reds_history_sum;
    // Used in both directions: the snapshot loads the oldest history entry here, the check
    // subtracts it from the sum, then stores the new period's value, which is finally written into
    // the same slot.
    Sint32 full_reds_history_change;
    Sint32 max_len;
    Uint32 sched_util;  // parts per million, long window
};

// A queue index with its distance from the limit: positive has too much, negative has room.
// Sorting moves the pairs, so ix is needed to find the queue again.
struct SortPair {
    int ix;
    Sint32 diff;
};

static QrtsRunQueueBalancing* run_queue_info QRTS_LOW_WRITE;
static SortPair* sort_pairs QRTS_LOW_WRITE;
// Path blocks: free ones, and retired ones waiting for thread progress.
static QrtsMigrationPaths* mpaths_free;
// Kept in order of retirement, so the recycling loop can stop at the first block whose thread
// progress has not been reached.
static QrtsMigrationPaths* mpaths_retired_first;
static QrtsMigrationPaths* mpaths_retired_last;
static Uint mpaths_size QRTS_LOW_WRITE;

// Null until the first publication. A thread may go on using the block after a newer one is
// published, which is why replaced blocks are retired and not reused at once.
static QrtsMigrationPaths* current_paths(void)
{
    // Acquire: the block was filled before it was published.
    return (QrtsMigrationPaths*)qthr_atomic_read_acqb(&qrts_migration_paths);
}

static void set_current_paths(QrtsMigrationPaths* mps)
{
    // Release: readers see the filled block.
    qthr_atomic_set_relb(&qrts_migration_paths, (Sint)mps);
}

static Uint32 packed_counts(void)
{
    // Acquire: as every read of the counts.
    return (Uint32)qthr_atomic32_read_acqb(&qrts_no_active_online_run_queues);
}

// Under the balance mutex: a free block (the mutex guards the lists).
static QrtsMigrationPaths* alloc_paths(void)
{
    // The free list holds permanent blocks only, since publish_paths gives allocated ones back to
    // the allocator. The contents are stale, so the caller must fill every path before publishing.
    QrtsMigrationPaths* mps = mpaths_free;
    if (mps) {
        mpaths_free = mps->next;
        return mps;
    }
    void* block = qrts_alloc(QRTS_ALC_T_SL_MIGRATION_PATHS, mpaths_size + QRTS_CACHE_LINE_SIZE);
    // Rounds up to a cache line; the extra line requested covers the shift. With 64-byte lines,
    // 0x1010 becomes (0x1010 + 0x3f) & ~0x3f = 0x1040. The unrounded address is kept in block
    // because that is the one to free.
    mps = (QrtsMigrationPaths*)(((UWord)block + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
    mps->block = block;
    return mps;
}

// Under the balance mutex: publishes mps, recycles the retired blocks whose
// thread progress has come and retires the replaced one.
static void publish_paths(QrtsMigrationPaths* mps)
{
    QrtsMigrationPaths* old = current_paths();
    set_current_paths(mps);
    // Runs before the replaced block is appended, so that block is not considered for reuse in the
    // same call.
    while (mpaths_retired_first && qrts_thr_progress_has_reached(mpaths_retired_first->thr_prgr)) {
        QrtsMigrationPaths* r = mpaths_retired_first;
        mpaths_retired_first = r->next;
        if (!mpaths_retired_first)
            mpaths_retired_last = nullptr;
        // A null block marks one of the permanent blocks, which goes back to the free list; the
        // others are freed through their unrounded address.
        if (r->block) {
            qrts_free(QRTS_ALC_T_SL_MIGRATION_PATHS, r->block);
        } else {
            r->next = mpaths_free;
            mpaths_free = r;
        }
    }
    if (!old)
        return;
    // Taken after the new paths are visible. Threads that loaded the old pointer earlier may still
    // be reading it until this progress value is reached.
    old->thr_prgr = qrts_thr_progress_later(nullptr);
    old->next = nullptr;
    if (mpaths_retired_last)
        mpaths_retired_last->next = old;
    else
        mpaths_retired_first = old;
    mpaths_retired_last = old;
}

static void empty_level(QrtsMigrationPathLevel* e)
{
    e->limit_this = e->limit_other = -1;
    e->runq = nullptr;
    e->flags = 0;
}

// Flags bits 5-19: the EMIGRATE_, IMMIGRATE_ and EVACUATE_ groups.
#define MIGRATION_FLAGS 0xfffe0u
// The next two assertions tie the masks to the flag layout: five levels per group, with the
// emigrate and evacuate groups in bits 5-9 and 15-19. Moving a flag breaks the build instead of
// the paths.
static_assert((~MIGRATION_FLAGS & 0xfffffu) == 0x1f, "bits 5-19");
#define ALL_EMIGRATE (QRTS_RUNQ_FLG_EMIGRATE_MAX * 0x1fu)
#define ALL_EVACUATE (QRTS_RUNQ_FLG_EVACUATE_MAX * 0x1fu)
static_assert((ALL_EMIGRATE | ALL_EVACUATE) == 0xf83e0u);

// Installs paths for a new number of online queues, which must be at least 1 because it is used as
// a divisor. The caller must hold neither the balance mutex nor queue 0's mutex, as both are taken
// here. Levels between online queues start out empty and stay so until the next full check pairs
// them.
void publish_online_migration_paths(int online)
{
    qthr_mutex_lock(&balance_info.mtx);
    Uint32 packed = packed_counts();
    for (;;) {
        // The online count sits in the upper half and the active count in the lower: 8 online and
        // 3 active is 0x00080003. The loop replaces the upper half and carries over whatever
        // active count another thread has just stored.
        Uint32 want = ((Uint32)online << 16) | (packed & 0xffff);
        // Full barrier: the count goes with the paths below.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&qrts_no_active_online_run_queues, (Sint32)want, (Sint32)packed);
        if (act == packed)
            break;
        packed = act;
    }
    QrtsMigrationPaths* old = current_paths();
    QrtsMigrationPaths* mps = alloc_paths();
    for (int qix = 0; qix < qrts_no_run_queues; qix++) {
        QrtsMigrationPath* mp = &mps->mpath[qix];
        mp->sched_util = 0;
        mp->misc_evac_runq = nullptr;
        if (qix < online) {
            // Flags outside the migration groups, such as the inactive mark, survive. There is no
            // old block on the first call, made from qrts_init_balance.
            mp->flags = old ? old->mpath[qix].flags & ~MIGRATION_FLAGS : 0;
            for (QrtsMigrationPathLevel& e : mp->prio)
                empty_level(&e);
        } else {
            // Spreads the queues that are not online over those that are. With online = 4, queue 6
            // sends everything to queue 6 % 4 = 2.
            QrtsRunQueue* to = &qrts_aligned_run_queues[qix % online];
            mp->flags = ALL_EMIGRATE | ALL_EVACUATE;
            mp->misc_evac_runq = to;
            for (QrtsMigrationPathLevel& e : mp->prio) {
                empty_level(&e);
                e.runq = to;
            }
        }
    }
    publish_paths(mps);
    balance_info.forced_check_balance = 1;
    qthr_mutex_unlock(&balance_info.mtx);

    QrtsRunQueue* rq0 = &qrts_aligned_run_queues[0];
    qrts_runq_lock(rq0);
    // Uses up queue 0's countdown so that a check falls due there soon. This comes after the
    // balance mutex is released, to keep the order of the two locks.
    rq0->check_balance_reds = 0;
    qrts_runq_unlock(rq0);
}

// The order matters: the mutex, the block size and the free list must be ready before the first
// publication, which uses all three. The run queues must already exist, since the publication
// locks queue 0.
void qrts_init_balance(int online)
{
    qthr_mutex_opt opt = {QTHR_LOCK_RANK_RUNQ_BALANCE, 0};
    int res = qthr_mutex_init_opt(&balance_info.mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    int n = qrts_no_run_queues;
    balance_info.last_active_runqs = (Uint32)n;
    balance_info.forced_check_balance = 0;
    qthr_atomic32_init(&balance_info.checking_balance, 0);
    // The first check is therefore a half-time sample, and the second one measures.
    balance_info.halftime = 1;
    balance_info.full_reds_history_index = 0;
    balance_info.prev_rise = {0, 0, 0};
    balance_info.n = 0;

    run_queue_info = (QrtsRunQueueBalancing*)qrts_alloc_permanent_cache_aligned(
        QRTS_ALC_T_RUN_QUEUE_BALANCING, (Uint)n * sizeof(QrtsRunQueueBalancing));
    sort_pairs =
        (SortPair*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_RUN_QUEUE_BALANCING, (Uint)n * sizeof(SortPair));
    mpaths_size = sizeof(QrtsMigrationPaths) + (Uint)n * sizeof(QrtsMigrationPath);
    // Rounded to whole cache lines so that each block carved out of the array below starts on a
    // line of its own.
    mpaths_size = (mpaths_size + QRTS_CACHE_LINE_SIZE - 1) & ~(Uint)(QRTS_CACHE_LINE_SIZE - 1);
    char* blocks = (char*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_LL_MIGRATION_PATHS,
                                                              PERMANENT_PATH_BLOCKS * mpaths_size);
    qthr_atomic_init(&qrts_migration_paths, 0);
    mpaths_free = nullptr;
    mpaths_retired_first = mpaths_retired_last = nullptr;
    // Walks backwards so that the list hands out block 0 first.
    for (int i = PERMANENT_PATH_BLOCKS - 1; i >= 0; i--) {
        QrtsMigrationPaths* mps = (QrtsMigrationPaths*)(blocks + i * mpaths_size);
        mps->block = nullptr;
        mps->next = mpaths_free;
        mpaths_free = mps;
    }
    publish_online_migration_paths(online);
    // Undoes the request that the publication has just made; at start-up there is nothing to
    // rebalance yet.
    balance_info.forced_check_balance = 0;
    // Only the paths' count: the check of queue 0 comes with its countdown.
    qrts_aligned_run_queues[0].check_balance_reds = CHECK_BALANCE_REDS;
}

Uint64 qrts_debug_nbalance(void)
{
    qthr_mutex_lock(&balance_info.mtx);
    Uint64 n = balance_info.n;
    qthr_mutex_unlock(&balance_info.mtx);
    return n;
}

// ---------------------------------------------------------------------------
// The check

static void clear_checking(void)
{
    // Release: the next checker sees this check's state.
    qthr_atomic32_set_relb(&balance_info.checking_balance, 0);
}

// The result may be out of date by the time it is used unless rq is locked. Callers without the
// lock use it to decide whether locking is worthwhile.
static Sint32 level_len(QrtsRunQueue* rq, int level)
{
    // No barrier: read under rq's mutex or as a hint.
    return qthr_atomic32_read(level < PORT_LEVEL ? &rq->prio_info[level].len : &rq->ports.info.len);
}

static QrtsRunPrioInfo* level_info(QrtsRunQueue* rq, int level)
{
    return level < PORT_LEVEL ? &rq->prio_info[level] : &rq->ports.info;
}

// Marks the queues that are waiting halfway through the period. A queue with this mark that is
// also out of work at the full check counts as idle for the whole period. The caller must hold no
// run-queue mutex.
static void halftime_sample(void)
{
    for (int qix = 0; qix < qrts_no_run_queues; qix++) {
        QrtsRunQueue* rq = &qrts_aligned_run_queues[qix];
        qrts_runq_lock(rq);
        // No barriers: the mutex orders these with the queue's owner.
        if (rq->waiting)
            qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK);
        else
            qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK);
        // Rearms every queue, including those whose countdown was parked at INT_MAX because
        // another checker was running.
        rq->check_balance_reds = CHECK_BALANCE_REDS;
        qrts_runq_unlock(rq);
    }
}

// Copies what the check needs, one queue at a time, so the figures of different queues are not
// from the same instant. hix is the history slot that this check will overwrite, the oldest one.
static void snapshot(int online, Uint32 hix)
{
    for (int qix = 0; qix < online; qix++) {
        QrtsRunQueue* rq = &qrts_aligned_run_queues[qix];
        QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
        qrts_runq_lock(rq);
        rqi->queue_flags = qrts_runq_flags(rq);
        rqi->flags = 0;
        for (int l = 0; l < LEVELS; l++) {
            rqi->prio[l].max_len = level_info(rq, l)->max_len;
            rqi->prio[l].reds = level_info(rq, l)->reds;
        }
        rqi->full_reds_history_sum = rq->full_reds_history.sum;
        rqi->full_reds_history_change = rq->full_reds_history.prev[hix];
        rqi->max_len = rq->max_len;
        // Parks the countdown so that this queue does not ask for another check while one is in
        // progress. The final loop of check_balance rearms it.
        rq->check_balance_reds = INT_MAX;
        if (qrts_sched_balance_util)
            rqi->sched_util = qrts_get_sched_util(rq, 1, 0);
        qrts_runq_unlock(rq);
    }
}

static void set_level(QrtsRunQueueBalancing* rqi, int l, Sint32 avail)
{
    rqi->prio[l].avail = avail;
    rqi->prio[l].emigrate_to = rqi->prio[l].immigrate_from = -1;
    rqi->prio[l].migration_limit = 0;
}

// Ascending, so the queues with the most room come first and the most loaded last. Comparing
// avoids the overflow that subtracting two large differences could give.
static int cmp_pairs(const void* a, const void* b)
{
    Sint32 x = ((const SortPair*)a)->diff, y = ((const SortPair*)b)->diff;
    return x < y ? -1 : x > y;
}

// Pairs the loaded and unloaded queues of level l.
static void pair_level(int online, int l, bool util)
{
    const Uint32 emig = QRTS_RUNQ_FLG_EMIGRATE_MAX << l, immig = QRTS_RUNQ_FLG_IMMIGRATE_MAX << l,
                 evac = QRTS_RUNQ_FLG_EVACUATE_MAX << l;
    bool pos = false, neg = false;
    for (int qix = 0; qix < online; qix++) {
        Sint32 diff = run_queue_info[qix].prio[l].max_len - run_queue_info[qix].prio[l].migration_limit;
        if (util && diff > -UTIL_DEAD_BAND && diff < UTIL_DEAD_BAND)
            diff = 0;
        sort_pairs[qix] = {qix, diff};
        pos |= diff > 0;
        neg |= diff < 0;
    }
    if (!pos || !neg)
        return;
    qsort(sort_pairs, (size_t)online, sizeof(SortPair), cmp_pairs);
    auto rqi = [](int s) { return &run_queue_info[sort_pairs[s].ix]; };
    int from = online - 1, to = 0;
    // A difference of 0 ends the pairing, so balanced queues get no flags. As both signs occur, at
    // least one pair is made here, and the leftover loops below rely on that for a partner.
    while (from > to && sort_pairs[from].diff > 0 && sort_pairs[to].diff < 0) {
        QrtsRunQueueBalancing *f = rqi(from), *t = rqi(to);
        f->flags |= emig;
        f->prio[l].emigrate_to = sort_pairs[to].ix;
        t->flags |= immig;
        t->prio[l].immigrate_from = sort_pairs[from].ix;
        // A queue with nothing available at this level cannot run its entries there, so they are
        // to be moved regardless of the length limits.
        if (f->prio[l].avail == 0) {
            f->flags |= evac;
            t->flags |= evac;
        }
        from--;
        to++;
    }
    if (to < online && sort_pairs[to].diff < 0) {
        // More unloaded queues: each takes from the loaded ones in turn.
        int src = online - 1;
        for (; to < online && sort_pairs[to].diff < 0; to++) {
            QrtsRunQueueBalancing* t = rqi(to);
            t->flags |= immig;
            // The loaded queue keeps the emigrate_to from its first pairing; the extra queues pull
            // from it themselves. With -5, -4, -1 and 10, all three unloaded queues take from the
            // last one, which sends new work to the first.
            t->prio[l].immigrate_from = sort_pairs[src].ix;
            if (rqi(src)->prio[l].avail == 0)
                t->flags |= evac;
            // The paired loaded queues are those above from, so src cycles from online - 1 down to
            // from + 1.
            if (--src == from)
                src = online - 1;
        }
    } else if (from >= 0 && sort_pairs[from].diff > 0) {
        // More loaded queues: each gives to the unloaded ones in turn.
        int dst = 0;
        for (; from >= 0 && sort_pairs[from].diff > 0; from--) {
            QrtsRunQueueBalancing* f = rqi(from);
            f->flags |= emig;
            f->prio[l].emigrate_to = sort_pairs[dst].ix;
            if (f->prio[l].avail == 0)
                f->flags |= evac;
            // The paired unloaded queues are those below to, so dst cycles from 0 to to - 1.
            if (++dst == to)
                dst = 0;
        }
    }
}

// Fills the published paths from the snapshots; queues from `online` on
// keep their current paths.
static void fill_paths(int online, bool util)
{
    QrtsMigrationPaths* old = current_paths();
    QrtsMigrationPaths* mps = alloc_paths();
    for (int qix = 0; qix < online; qix++) {
        QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
        QrtsMigrationPath* mp = &mps->mpath[qix];
        mp->sched_util = util;
        mp->flags = rqi->flags;
        mp->misc_evac_runq = nullptr;
        for (int l = 0; l < LEVELS; l++) {
            QrtsMigrationPathLevel* e = &mp->prio[l];
            int other = -1;
            // Pairing puts a queue on one side of a level only, so at most one of the two flags is
            // set and one partner per level is enough.
            if (rqi->flags & (QRTS_RUNQ_FLG_EMIGRATE_MAX << l))
                other = rqi->prio[l].emigrate_to;
            else if (rqi->flags & (QRTS_RUNQ_FLG_IMMIGRATE_MAX << l))
                other = rqi->prio[l].immigrate_from;
            if (other < 0) {
                empty_level(e);
                continue;
            }
            e->limit_this = rqi->prio[l].migration_limit;
            e->runq = &qrts_aligned_run_queues[other];
            e->limit_other = run_queue_info[other].prio[l].migration_limit;
            e->flags = run_queue_info[other].flags;
        }
    }
    for (int qix = online; qix < qrts_no_run_queues; qix++)
        mps->mpath[qix] = old->mpath[qix];
    publish_paths(mps);
}

// Called with c_rq locked and returns with it locked, but releases it in between except on the
// first two early returns, so the caller must not rely on queue state read earlier. One thread
// checks at a time; the others park their countdown, which the running check or sample rearms.
void check_balance(QrtsRunQueue* c_rq)
{
    // Full barrier: the exchange decides the one checker.
    if (qthr_atomic32_xchg_mb(&balance_info.checking_balance, 1)) {
        c_rq->check_balance_reds = INT_MAX;
        return;
    }
    if ((packed_counts() >> 16) == 1) {
        c_rq->check_balance_reds = INT_MAX;
        clear_checking();
        return;
    }
    // The sample and the snapshot lock each queue in turn, this one included, so it must not be
    // held here.
    qrts_runq_unlock(c_rq);

    if (balance_info.halftime) {
        // Changed while the checking flag is still held; the release then hands the new value to
        // the next checker, which will make the full check.
        balance_info.halftime = 0;
        clear_checking();
        halftime_sample();
        qrts_runq_lock(c_rq);
        return;
    }

    qthr_mutex_lock(&balance_info.mtx);
    bool forced = balance_info.forced_check_balance != 0;
    balance_info.forced_check_balance = 0;
    Uint32 packed = packed_counts();
    int online = (int)(packed >> 16), active = (int)(packed & 0xffff);
    // Tested again because the count may have changed between the first test and taking the mutex.
    if (online == 1) {
        qthr_mutex_unlock(&balance_info.mtx);
        qrts_runq_lock(c_rq);
        c_rq->check_balance_reds = INT_MAX;
        clear_checking();
        return;
    }
    Uint32 hix = balance_info.full_reds_history_index;
    // Advances once per full check and is shared by all queues. After slot 6 it returns to 0, so
    // the slot in use holds the entry from seven full checks ago.
    balance_info.full_reds_history_index = hix + 1 >= FULL_REDS_HISTORY_SIZE ? 0 : hix + 1;

    snapshot(online, hix);

    int full_scheds = 0, half_full_scheds = 0;
    Sint64 full_scheds_reds = 0, reds_total = 0;
    Sint32 max_len = 0;
    for (int qix = 0; qix < online; qix++) {
        QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
        Sint64 total = 0;
        for (int l = 0; l < LEVELS; l++)
            total += rqi->prio[l].reds;
        rqi->reds = (Sint32)total;
        if (rqi->queue_flags & QRTS_RUNQ_FLG_OUT_OF_WORK) {
            for (int l = 0; l < LEVELS; l++)
                set_level(rqi, l, 100);
            // Out of work now but not waiting at half-time, so the queue was busy for part of the
            // period. It counts towards the smallest number of queues that compaction keeps.
            if (!(rqi->queue_flags & QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK))
                half_full_scheds++;
            // An idle queue is credited with a full period, as its capacity was there to be used.
            // With seven stored periods of 8000000, v is 64000000 and full_reds is 8000000.
            Sint64 v = (Sint64)rqi->full_reds_history_sum + FULL_REDS_HISTORY_VALUE;
            rqi->full_reds = (Sint32)(v >> 3);
            // Drops the oldest period from the sum, which again covers seven once the new value
            // replaces it in its slot.
            rqi->full_reds_history_sum = (Sint32)(v - rqi->full_reds_history_change);
            rqi->full_reds_history_change = FULL_REDS_HISTORY_VALUE;
        } else {
            // Work is present but nothing ran, so nothing is available at any level, and pairing
            // marks such levels for evacuation. This also keeps procreds from being zero by way of
            // an empty period.
            if (total == 0) {
                for (int l = 0; l < LEVELS; l++)
                    set_level(rqi, l, 0);
            } else {
                // The share of process reds left over by the levels above. With 1000000 at max,
                // 1000000 at high and 2000000 at normal, max gets 100, high 100 * 3 / 4 = 75, and
                // normal and low 50 each. Normal and low share one queue, so normal's use is not
                // deducted from low.
                Sint64 procreds = total - rqi->prio[PORT_LEVEL].reds, xreds = 0;
                for (int l = 0; l < PORT_LEVEL; l++) {
                    Sint32 avail;
                    if (xreds == 0)
                        avail = 100;
                    else if (procreds == xreds)
                        avail = 0;
                    else
                        avail = (Sint32)std::max<Sint64>(1, 100 * (procreds - xreds) / procreds);
                    set_level(rqi, l, avail);
                    if (l <= QRTS_PRIORITY_HIGH)
                        xreds += rqi->prio[l].reds;
                }
                set_level(rqi, PORT_LEVEL, 100);
            }
            Sint64 v = (Sint64)rqi->full_reds_history_sum + total;
            rqi->full_reds = (Sint32)(v >> 3);
            rqi->full_reds_history_sum = (Sint32)(v - rqi->full_reds_history_change);
            rqi->full_reds_history_change = (Sint32)total;
            full_scheds++;
            half_full_scheds++;
            // Only queues that still had work enter this sum; it later serves to weigh them
            // against each other.
            full_scheds_reds += rqi->full_reds;
        }
        reds_total += total;
        max_len = std::max(max_len, rqi->max_len);
    }

    int n = online;
    bool util = false;
    auto record_rise = [&] {
        balance_info.prev_rise.active_runqs = (Uint32)active;
        balance_info.prev_rise.reds = (Uint32)reds_total;
        balance_info.prev_rise.max_len = (Uint32)max_len;
    };
    // Chooses n, the number of queues to keep active; n equal to online means no compaction. A
    // forced check, or one where every queue was busy for at least part of the period, keeps them
    // all.
    if (qrts_sched_compact_load) {
        if (forced || half_full_scheds == online) {
            if ((int)balance_info.last_active_runqs < active)
                record_rise();
        } else {
            int minimum = std::max(half_full_scheds, 1);
            // The load in whole queues, rounded up: 17000000 reds gives 16999999 / 8000000 + 1 =
            // 3. If no queue was busy to the end, the count goes down by one per check instead.
            Sint64 wanted = full_scheds ? (reds_total - 1) / FULL_REDS_HISTORY_VALUE + 1
                                        : (Sint64)balance_info.last_active_runqs - 1;
            // Queues were made active since the last check, so the load is rising. Their number is
            // kept and remembered as the level to beat before shrinking again.
            if ((int)balance_info.last_active_runqs < active) {
                record_rise();
                wanted = active;
            } else if (wanted < (Sint64)balance_info.prev_rise.active_runqs) {
                // Either figure falling below 90 percent of its value at the last rise is enough:
                // a max_len of 17 against 20 gives 85 and allows shrinking, while 18 gives 90 and
                // does not.
                bool fell = (balance_info.prev_rise.max_len != 0 &&
                             100 * (Sint64)max_len / balance_info.prev_rise.max_len < HYSTERESIS_PERCENT) ||
                            (balance_info.prev_rise.reds != 0 &&
                             100 * reds_total / balance_info.prev_rise.reds < HYSTERESIS_PERCENT);
                if (!fell)
                    wanted = balance_info.prev_rise.active_runqs;
            }
            // The lower bound cannot exceed the upper one, as this branch is reached only with
            // half_full_scheds below online.
            n = (int)std::clamp<Sint64>(wanted, minimum, online);
        }
    }

    if (n < online) {
        // Compaction: queues n.. give everything to queue (index mod n).
        for (int qix = 0; qix < online; qix++) {
            QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
            for (int l = 0; l < LEVELS; l++) {
                rqi->prio[l].migration_limit = 0;
                // With 8 online and n = 3, queues 3 to 7 send to 0, 1, 2, 0 and 1. The receivers
                // get no immigrate flags, so their own paths stay empty.
                rqi->prio[l].emigrate_to = qix < n ? -1 : qix % n;
                rqi->prio[l].immigrate_from = -1;
            }
            rqi->flags = qix < n ? 0 : QRTS_RUNQ_FLG_INACTIVE | ALL_EMIGRATE;
        }
    } else if (qrts_sched_balance_util && !qrts_sched_compact_load && full_scheds < online) {
        // Balances by util instead of length, and only when some queue ran out of work. Each queue
        // is compared with the average: 700000 and 300000 give an average of 500000 and
        // differences of 200000 and -200000, so the first is paired with the second.
        util = true;
        Sint64 sum = 0;
        for (int qix = 0; qix < online; qix++)
            sum += run_queue_info[qix].sched_util;
        Sint32 avg = (Sint32)(sum / online);
        for (int qix = 0; qix < online; qix++)
            for (int l = 0; l < LEVELS; l++) {
                QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
                rqi->prio[l].max_len = (Sint32)rqi->sched_util;
                rqi->prio[l].avail = 100;
                rqi->prio[l].migration_limit = avg;
            }
    } else {
        // Weighs each busy queue's availability by its long-term share. Two busy queues with
        // full_reds of 6000000 and 2000000, both at 100, become 6000000 * 2 * 100 / 8000000 = 150
        // and 50. Idle queues keep their 100.
        if (full_scheds_reds >= 1)
            for (int qix = 0; qix < online; qix++) {
                QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
                if (rqi->queue_flags & QRTS_RUNQ_FLG_OUT_OF_WORK)
                    continue;
                for (int l = 0; l < LEVELS; l++)
                    rqi->prio[l].avail =
                        (Sint32)((Sint64)rqi->full_reds * full_scheds * rqi->prio[l].avail / full_scheds_reds);
            }
        for (int l = 0; l < LEVELS; l++) {
            Sint64 sum_len = 0, sum_avail = 0;
            for (int qix = 0; qix < online; qix++) {
                sum_len += run_queue_info[qix].prio[l].max_len;
                sum_avail += run_queue_info[qix].prio[l].avail;
            }
            // The length due to each 100 percent of availability, rounded up. A total length of 30
            // over an availability of 150 + 50 gives 2999 / 200 + 1 = 15.
            Sint64 avg = sum_len && sum_avail ? (sum_len * 100 - 1) / sum_avail + 1 : 0;
            for (int qix = 0; qix < online; qix++) {
                Sint64 avail = run_queue_info[qix].prio[l].avail;
                // Each queue's part of that length, also rounded up: 150 gives 2249 / 100 + 1 =
                // 23, and 50 gives 8. The limits may add up to slightly more than the total, so
                // rounding does not cause needless moves.
                run_queue_info[qix].prio[l].migration_limit = avail && avg ? (Sint32)((avail * avg - 1) / 100 + 1) : 0;
            }
        }
    }
    // After compaction the targets are already fixed, and pairing would add flags that contradict
    // them.
    if (n == online)
        for (int l = 0; l < LEVELS; l++)
            pair_level(online, l, util);

    // Publish.
    balance_info.last_active_runqs = (Uint32)n;
    // Replaces the active count and keeps the online count found in the word, retrying if another
    // thread changed it meanwhile.
    for (;;) {
        Uint32 want = (packed & 0xffff0000u) | (Uint32)n;
        // Full barrier: the count goes with the paths.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&qrts_no_active_online_run_queues, (Sint32)want, (Sint32)packed);
        if (act == packed)
            break;
        packed = act;
    }
    // Still under the checking flag, which is released last, so the check that follows this one is
    // a half-time sample.
    balance_info.halftime = 1;
    fill_paths(online, util);

    for (int qix = 0; qix < online; qix++) {
        QrtsRunQueue* rq = &qrts_aligned_run_queues[qix];
        QrtsRunQueueBalancing* rqi = &run_queue_info[qix];
        qrts_runq_lock(rq);
        rq->full_reds_history.sum = rqi->full_reds_history_sum;
        rq->full_reds_history.prev[hix] = rqi->full_reds_history_change;
        // Starts the new period. A queue that is already waiting begins it as out of work; each of
        // the three marks is either set or cleared here, so none is carried over by accident.
        Uint32 set = (rqi->flags & QRTS_RUNQ_FLG_INACTIVE) | (rq->waiting ? (Uint32)QRTS_RUNQ_FLG_OUT_OF_WORK : 0u);
        Uint32 clear = (QRTS_RUNQ_FLG_INACTIVE | QRTS_RUNQ_FLG_OUT_OF_WORK | QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK) & ~set;
        // No barriers: the mutex orders these with the owner.
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)clear);
        qthr_atomic32_read_bor(&rq->flags, (Sint32)set);
        // The peaks restart from the current lengths, not from zero, because the entries still
        // queued belong to the new period too.
        rq->max_len = rq->len;
        for (int l = 0; l < LEVELS; l++) {
            level_info(rq, l)->max_len = level_len(rq, l);
            level_info(rq, l)->reds = 0;
        }
        rq->check_balance_reds = CHECK_BALANCE_REDS;
        qrts_runq_unlock(rq);
    }
    clear_checking();
    balance_info.n++;
    // Released before c_rq is locked again, to keep the order of the two locks.
    qthr_mutex_unlock(&balance_info.mtx);
    qrts_runq_lock(c_rq);
}

// ---------------------------------------------------------------------------
// Moving entries

static Uint32 entry_state(process* e)
{
    return qrts_proc_read_state(e);
}

// Switches the entry's run-queue word from `from` to `to` unless it is
// bound; false when bound.
static bool move_runq_word(process* e, QrtsRunQueue* to)
{
    // Acquire: as every read of the word.
    Sint word = qthr_atomic_read_acqb(&e->run_queue);
    for (;;) {
        if (word & 1)
            return false;
        // Acquire and release: as every change of the word.
        Sint act = qthr_atomic_cmpxchg_mb(&e->run_queue, (Sint)to | (word & 2), word);
        if (act == word)
            return true;
        word = act;
    }
}

// Takes e (whose predecessor is prev, or null at the head) out of queue q
// of rq, with the lengths; rq locked.
static void unlink_entry(QrtsRunQueue* rq, QrtsRunPrioQueue* q, process* prev, process* e, int prio)
{
    if (prev)
        prev->runq_next = e->runq_next;
    else
        q->first = e->runq_next;
    // When e was the only entry, prev is null and the queue ends up with both ends null.
    if (q->last == e)
        q->last = prev;
    e->runq_next = nullptr;
    rq->len--;
    // No barriers: the mutex orders these with the queue; others read hints.
    Sint32 len = qthr_atomic32_read(&rq->prio_info[prio].len) - 1;
    qthr_atomic32_set(&rq->prio_info[prio].len, len);
    if (len == 0)
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_NONEMPTY_OF(prio));
}

// Pulls at most one entry per immigrate level. Called with rq unlocked and returns with it locked.
// The source is released before rq is locked, so two loops pulling from each other cannot deadlock
// on the entries moved here.
void immigrate(QrtsRunQueue* rq)
{
    QrtsMigrationPaths* mps = current_paths();
    QrtsMigrationPath* mp = &mps->mpath[rq->ix];
    // Dividing by the group's lowest flag shifts the five immigrate bits down to 0-4, one per
    // level.
    Uint32 levels = (mp->flags / QRTS_RUNQ_FLG_IMMIGRATE_MAX) & 0x1f;
    for (int l = 0; l < LEVELS; l++) {
        if (!(levels & (1u << l)))
            continue;
        QrtsMigrationPathLevel* e = &mp->prio[l];
        QrtsRunQueue* src = e->runq;
        // Paths made from util carry parts per million in their limits, which cannot be compared
        // with the queue lengths below.
        if (!src || mp->sched_util)
            continue;
        // An evacuating or inactive source gives regardless of limits. Otherwise rq must be below
        // its limit and the source above its own: with limits 8 and 23, lengths 7 and 24 move an
        // entry, while 8 or 23 stops it. The lengths are unlocked hints, so the queue is searched
        // again under its mutex.
        if (!(e->flags & (QRTS_RUNQ_FLG_EVACUATE_MAX << l)) && !(qrts_runq_flags(src) & QRTS_RUNQ_FLG_INACTIVE) &&
            (level_len(rq, l) >= e->limit_this || e->limit_other >= level_len(src, l)))
            continue;
        qrts_runq_lock(src);
        if (l == PORT_LEVEL) {
            // On success the call has released src and left rq locked; on failure src is still
            // locked. The unlocks here and the other callers depend on that.
            if (qrts_move_first_port(src, rq))
                qrts_runq_unlock(rq);
            else
                qrts_runq_unlock(src);
            continue;
        }
        QrtsRunPrioQueue* q = &src->procs[l == QRTS_PRIORITY_LOW ? QRTS_PRIORITY_NORMAL : l];
        process* prev = nullptr;
        process* ent = q->first;
        for (; ent; prev = ent, ent = ent->runq_next)
            if (qrts_psflgs_get_prq_prio(entry_state(ent)) == l && move_runq_word(ent, rq))
                break;
        if (ent)
            unlink_entry(src, q, prev, ent, l);
        qrts_runq_unlock(src);
        if (ent) {
            qrts_runq_lock(rq);
            qrts_runq_enqueue_proc(rq, l, ent);
            qrts_runq_unlock(rq);
        }
    }
    qrts_runq_lock(rq);
}

// ---------------------------------------------------------------------------
// Evacuation

static void poke_worker(QrtsRunQueue* rq) { qrts_sched_poke(rq->scheduler->ssi); }

// Empties rq along its paths. Called and returns with rq locked, but drops it around every
// transfer, so new entries may arrive meanwhile. Bound entries cannot leave and are collected in
// `bound`, in queue order, for the caller to deal with. A missing target ends the evacuation with
// the remaining work still in place.
void evacuate_run_queue(QrtsRunQueue* rq, QrtsRunPrioQueue* bound)
{
    QrtsMigrationPath* mp = &current_paths()->mpath[rq->ix];
    if (rq->misc.first) {
        QrtsRunQueue* to = mp->misc_evac_runq;
        if (!to)
            return;
        // The whole list is detached and its flag cleared under one hold of the mutex, so
        // operations added after the unlock start a new list with its own flag.
        QrtsMiscOpList* first = rq->misc.first;
        QrtsMiscOpList* last = rq->misc.last;
        rq->misc.first = rq->misc.last = nullptr;
        // No barriers: each queue's mutex orders its flag with its list.
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_MISC_OP);
        qrts_runq_unlock(rq);
        qrts_runq_append_misc_ops(to, first, last);
        qrts_runq_lock(rq);
    }
    if (rq->ports.start) {
        QrtsRunQueue* to = mp->prio[PORT_LEVEL].runq;
        if (!to)
            return;
        // Each success leaves `to` locked and rq unlocked, hence the swap; the final failure
        // leaves rq locked as the code below expects.
        while (qrts_move_first_port(rq, to)) {
            qrts_runq_unlock(to);
            qrts_runq_lock(rq);
        }
        poke_worker(to);
    }
    for (int qp = QRTS_PRIORITY_MAX; qp <= QRTS_PRIORITY_NORMAL; qp++) {
        // The normal queue also holds low entries, so both levels need a target before it is
        // touched.
        if (!mp->prio[qp].runq || (qp == QRTS_PRIORITY_NORMAL && !mp->prio[QRTS_PRIORITY_LOW].runq))
            return;
        QrtsRunPrioQueue* q = &rq->procs[qp];
        // Starts from the head each time, since the mutex may have been dropped and the list
        // changed. Every pass removes the head, bound or not, so the loop advances.
        while (process* e = q->first) {
            Uint32 es = entry_state(e);
            int prio = qrts_psflgs_get_prq_prio(es);
            unlink_entry(rq, q, nullptr, e, prio);
            // A queue entry of a higher priority exists: this one is stale
            // (never so for a proxy, whose word has its own bit only).
            Uint32 in_prq = QRTS_PSFLG_IN_PRQ_MAX << prio;
            // The subtraction yields the bits of all higher priorities: for a priority two steps
            // below max it is 4 - 1 = 3 times the max bit, the two bits above it.
            if (es & (in_prq - QRTS_PSFLG_IN_PRQ_MAX)) {
                // Acquire and release: as every change of the state word.
                Uint32 old = (Uint32)qthr_atomic32_read_band_mb(&e->state, ~(Sint32)(in_prq | QRTS_PSFLG_IN_RUNQ));
                // Judged on the value from before the clearing. A process that is free and not
                // active loses one reference here, with the mutex released around the call.
                if ((old & (QRTS_PSFLG_FREE | QRTS_PSFLG_ACTIVE)) == QRTS_PSFLG_FREE) {
                    qrts_runq_unlock(rq);
                    qrts_proc_dec_refc(e);
                    qrts_runq_lock(rq);
                }
                continue;
            }
            QrtsRunQueue* to = mp->prio[prio].runq;
            if (!move_runq_word(e, to)) {
                // unlink_entry has already cleared e's link, so the appended entry ends the list
                // properly.
                if (bound->last)
                    bound->last->runq_next = e;
                else
                    bound->first = e;
                bound->last = e;
                continue;
            }
            qrts_runq_unlock(rq);
            qrts_runq_lock(to);
            qrts_runq_enqueue_proc(to, prio, e);
            qrts_runq_unlock(to);
            // Poked after the entry is queued and the mutex released, so the woken worker finds
            // the work and need not wait for the lock.
            poke_worker(to);
            qrts_runq_lock(rq);
        }
    }
}

// ---------------------------------------------------------------------------
// Stealing

// Victims whose mutex was busy, tried again with a blocking lock at the
// end. Each queue is pushed at most once per steal, so the fixed array
// covers up to 64 queues and a block of the run queues' count the rest.
struct QrtsStealBusyStack {
    int fixed[64];
    int* ix;
    int top;
    int size;
};

static void busy_push(QrtsStealBusyStack* busy, int vix)
{
    // Growth happens at most once: the new block has room for every queue, and the array left
    // behind is the fixed one, which needs no freeing.
    if (busy->top == busy->size) {
        int* grown = (int*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)qrts_no_run_queues * sizeof(int));
        std::copy(busy->ix, busy->ix + busy->top, grown);
        busy->ix = grown;
        busy->size = qrts_no_run_queues;
    }
    busy->ix[busy->top++] = vix;
}

// Called with rq unlocked. Returns 1 with rq locked and the victim released, or 0 with neither
// locked. With a busy stack a contended victim is noted and skipped; with null the call waits for
// the mutex. After success *entryp is the process to run, or null when a port was moved into rq.
int try_steal_task_from_victim(QrtsRunQueue* rq, int vix, process** entryp, QrtsStealBusyStack* busy)
{
    QrtsRunQueue* vrq = &qrts_aligned_run_queues[vix];
    // An unlocked hint that spares the mutex of a queue without work.
    if (!(qrts_runq_flags(vrq) & QRTS_RUNQ_FLGS_WORK))
        return 0;
    if (busy) {
        if (qthr_mutex_trylock(&vrq->mtx) == EBUSY) {
            busy_push(busy, vix);
            return 0;
        }
    } else {
        qrts_runq_lock(vrq);
    }
    // A halting queue takes no processes, but a port may still be moved to it below.
    if (!(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_HALTING)) {
        for (int qp = QRTS_PRIORITY_MAX; qp <= QRTS_PRIORITY_NORMAL; qp++) {
            QrtsRunPrioQueue* q = &vrq->procs[qp];
            Sint32 d = level_len(vrq, qp) + (qp == QRTS_PRIORITY_NORMAL ? level_len(vrq, QRTS_PRIORITY_LOW) : 0);
            if (d <= 0 || !q->first)
                continue;
            // Half, rounded up, and at most 100: a length of 1 gives 1, 5 gives 3 and 300 gives
            // 100. The cap bounds the time both mutexes are held for the transfer.
            Sint32 take = std::min<Sint32>(100, (d + 1) / 2);
            process *first = nullptr, *last = nullptr;
            Sint32 taken = 0;
            process* prev = nullptr;
            for (process* e = q->first; e && taken < take;) {
                process* next = e->runq_next;
                // Bound entries stay in place and become prev, so a later entry is unlinked from
                // the right predecessor.
                if (!move_runq_word(e, rq)) {
                    prev = e;
                    e = next;
                    continue;
                }
                unlink_entry(vrq, q, prev, e, qrts_psflgs_get_prq_prio(entry_state(e)));
                if (last)
                    last->runq_next = e;
                else
                    first = e;
                last = e;
                taken++;
                e = next;
            }
            // Every entry here was bound, so the next lower priority is tried with the victim
            // still locked.
            if (!taken)
                continue;
            qrts_runq_unlock(vrq);
            *entryp = first;
            // The victim is released first, so two queues stealing from each other do not wait in
            // a circle. The taken entries already name rq in their word, though they are not in
            // its lists yet.
            qrts_runq_lock(rq);
            for (process* e = first->runq_next; e;) {
                // Read before the entry is handed over, since queueing it changes the link. The
                // first entry is not queued; it goes straight to the caller.
                process* next = e->runq_next;
                qrts_runq_enqueue_proc(rq, qrts_psflgs_get_prq_prio(entry_state(e)), e);
                e = next;
            }
            first->runq_next = nullptr;
            return 1;
        }
    }
    if (qrts_move_first_port(vrq, rq)) {
        *entryp = nullptr;
        return 1;
    }
    qrts_runq_unlock(vrq);
    return 0;
}

// Called with rq unlocked; on 1 it returns with rq locked, on 0 without it and with *entryp
// untouched. Inactive queues are tried first, then the active ones, and last those whose mutex was
// busy.
int try_steal_task(QrtsRunQueue* rq, process** entryp)
{
    Uint32 packed = packed_counts();
    int online = (int)(packed >> 16), active = (int)(packed & 0xffff);
    // No barrier: a hint; the victims' mutexes order the rest.
    if (qthr_atomic32_read(&qrts_no_empty_run_queues) >= online)
        return 0;
    // An inactive or offline queue must not pull work back to itself, as its work is being moved
    // away.
    if (rq->ix >= (active < online ? active : online))
        return 0;
    QrtsStealBusyStack busy;
    busy.ix = busy.fixed;
    busy.top = 0;
    busy.size = 64;
    int res = 0;
    if (active < online) {
        int inactive = online - active;
        // Different thieves start at different victims. With 8 online and 5 active, queue 4 starts
        // at 4 % 3 = 1 and tries 6, 7 and 5.
        int start = rq->ix % inactive;
        for (int k = 0; k < inactive && !res; k++)
            res = try_steal_task_from_victim(rq, active + (start + k) % inactive, entryp, &busy);
    }
    // Goes round the active queues once from the next index: with 5 active, queue 3 tries 4, 0, 1
    // and 2. It ends because rq's own index is below active.
    for (int vix = rq->ix + 1; !res; vix++) {
        if (vix >= active)
            vix = 0;
        if (vix == rq->ix)
            break;
        res = try_steal_task_from_victim(rq, vix, entryp, &busy);
    }
    // Passing null makes the call wait for the mutex and push nothing, so the stack only shrinks.
    // The loop gives up early once every online queue is counted as empty.
    while (!res && busy.top > 0 && qthr_atomic32_read(&qrts_no_empty_run_queues) < online)
        res = try_steal_task_from_victim(rq, busy.ix[--busy.top], entryp, nullptr);
    if (busy.ix != busy.fixed)
        qrts_free(QRTS_ALC_T_TMP, busy.ix);
    return res;
}
