// The release queue of literal areas, the reader blocks, and the two
// built-in functions through which the literal area collector drives the
// release.
#include "drux/load/qrts_literal_area.h"

#include "drux/code/drux_load.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/load/drux_bif_load.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"
process* qrts_literal_area_collector;
std::atomic<QrtsLiteralArea*> qrts_copy_literal_area__;

// The low half of a block token is the scheduler index, bit 16 the phase.
#define BLOCK_TOKEN_TAG 0xFED00000u
#define BLOCK_TOKEN_PHASE_SHIFT 16

// A queued area (memory type literal_area_ref).
struct ReleaseItem {
    ReleaseItem* next;
    QrtsLiteralArea* area;
};
static_assert(sizeof(ReleaseItem) == 16);

// The reader blocks of one normal scheduler: per phase, 1 (the base) plus
// the blocks of that phase not yet ended. While a switch waits for a
// scheduler, the collector has taken that counter's base away, so the
// counter reaches 0 exactly when its last block ends. A cache line each:
// blocks on different schedulers never share one.
struct alignas(64) BlockCounters {
    std::atomic<Sint64> count[2];
};

// Switch states of the collector's state machine.
enum SwitchState { SWITCH_IDLE, SWITCH_FLIPPED, SWITCH_WAITING };

static struct {
    // Guards the queue, which any thread appends to and the collector pops.
    qthr_mutex mutex;
    ReleaseItem* first;
    ReleaseItem* last;
    // The collector's alone (one process; its calls never overlap).
    QrtsLiteralArea* switching;  // the area being switched out, or null
    SwitchState state;
    int resume_ix;  // the scheduler whose blocks a waiting switch waits for
    QrtsThrPrgrLaterOp later_op;  // at most one pending: the collector waits for it
    const export_* wait_export;   // where the collector waits for copy_literals
    // Read by every block; written only by the collector.
    std::atomic<int> phase;
    BlockCounters* counters;
    int schedulers;
} rel;

void qrts_init_release_literal_areas(int schedulers)
{
    qthr_mutex_opt opt;
    opt.rank = QTHR_LOCK_RANK_RELEASE_LITERAL_AREA;
    int res = qthr_mutex_init_opt(&rel.mutex, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    rel.first = rel.last = nullptr;
    rel.switching = nullptr;
    rel.state = SWITCH_IDLE;
    rel.resume_ix = 0;
    rel.schedulers = schedulers;
    rel.counters = (BlockCounters*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_RELEASE_LITERAL_AREA_BLOCK_COUNTERS,
                                                                      (Uint)schedulers * sizeof(BlockCounters));
    for (int i = 0; i < schedulers; i++) {
        // Relaxed: start-up, before any other thread exists.
        rel.counters[i].count[0].store(1, std::memory_order_relaxed);
        rel.counters[i].count[1].store(1, std::memory_order_relaxed);
    }
    // Relaxed: as above.
    rel.phase.store(0, std::memory_order_relaxed);
    qrts_copy_literal_area__.store(nullptr, std::memory_order_relaxed);
}

void qrts_init_release_literal_area_switch(void)
{
    rel.wait_export = qrts_export_get_or_make_stub(am_qrts_internal, am_wait_release_literal_area_switch, 1);
}

// copy_literals to the collector, from c_p or from system.
static void notify_collector(process* c_p)
{
    process* collector = qrts_literal_area_collector;
    Term* hp;
    qmb_mesg* m = qrts_alloc_message(0, &hp);
    if (c_p) {
        // A message from a process names its sequential-trace token: none.
        qrts_msg_token(m) = am_undefined;
        qrts_queue_proc_message(c_p, collector, 0, m, am_copy_literals);
    } else {
        qrts_queue_message(collector, 0, m, am_copy_literals, am_system);
    }
}

void qrts_queue_release_literals(process* c_p, QrtsLiteralArea* area)
{
    auto* item = (ReleaseItem*)qrts_alloc(QRTS_ALC_T_LITERAL_AREA_REF, sizeof(ReleaseItem));
    item->next = nullptr;
    item->area = area;
    qthr_mutex_lock(&rel.mutex);
    if (rel.last)
        rel.last->next = item;
    else
        rel.first = item;
    rel.last = item;
    qthr_mutex_unlock(&rel.mutex);
    // Before start-up has spawned the collector, the area waits in the queue
    // for the collector's first pass.
    if (qrts_literal_area_collector)
        notify_collector(c_p);
}

// The next queued area becomes the copy area (null when none is queued).
static QrtsLiteralArea* next_release_area(void)
{
    qthr_mutex_lock(&rel.mutex);
    ReleaseItem* item = rel.first;
    if (item) {
        rel.first = item->next;
        if (!rel.first)
            rel.last = nullptr;
    }
    qthr_mutex_unlock(&rel.mutex);
    QrtsLiteralArea* area = item ? item->area : nullptr;
    if (item)
        qrts_free(QRTS_ALC_T_LITERAL_AREA_REF, item);
    // Release: the area is published with what was written into it; thread
    // progress, which the collector waits for before anyone copies, makes
    // every scheduler see it.
    qrts_copy_literal_area__.store(area, std::memory_order_release);
    return area;
}

// ---------------------------------------------------------------------------
// Debug walks

// Passes area to fn unless this walk passed it already.
static void debug_visit_area(const QrtsLiteralArea* area, QrtsLiteralAreaOffHeapFn fn, void* arg)
{
    if (!area || qrts_debug_have_accessed_literal_area(area))
        return;
    qrts_debug_save_accessed_literal_area(area);
    OffHeap oh = {area->off_heap, 0};
    fn(&oh, arg);
}

void qrts_debug_foreach_release_literal_area_off_heap(QrtsLiteralAreaOffHeapFn fn, void* arg)
{
    qthr_mutex_lock(&rel.mutex);
    for (ReleaseItem* item = rel.first; item; item = item->next)
        debug_visit_area(item->area, fn, arg);
    qthr_mutex_unlock(&rel.mutex);
    // Relaxed: thread progress is blocked, so the collector stands still and
    // its last writes are seen.
    debug_visit_area(qrts_copy_literal_area__.load(std::memory_order_relaxed), fn, arg);
    debug_visit_area(rel.switching, fn, arg);
}

// ---------------------------------------------------------------------------
// Reader blocks

UWord qrts_block_release_literal_area(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    const UWord ix = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? esdp->no - 1 : 0;
    // Seq_cst, as the count below: the thread-progress wait after a flip
    // makes every scheduler that read the old phase finish counting in it
    // before the collector looks at the old counters.
    const int phase = rel.phase.load(std::memory_order_seq_cst);
    // Seq_cst: see the phase.
    rel.counters[ix].count[phase].fetch_add(1, std::memory_order_seq_cst);
    return ix | (UWord)phase << BLOCK_TOKEN_PHASE_SHIFT | BLOCK_TOKEN_TAG;
}

static void notify_literal_area_collector(void*) { notify_collector(nullptr); }

void qrts_unblock_release_literal_area(UWord token)
{
    QRTS_ASSERT((token & ~(UWord)0x1FFFF) == BLOCK_TOKEN_TAG);
    const UWord ix = token & 0xFFFF;
    const int phase = (int)(token >> BLOCK_TOKEN_PHASE_SHIFT) & 1;
    // Seq_cst: pairs with the collector's taking of the base; whichever
    // makes the counter 0 knows the scheduler is clear.
    if (rel.counters[ix].count[phase].fetch_sub(1, std::memory_order_seq_cst) == 1) {
        // The switch waits for this counter: tell the collector.
        QrtsSchedulerData* esdp = qrts_get_scheduler_data();
        const int aux_ix = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no : 1;
        qrts_schedule_misc_aux_work(aux_ix, notify_literal_area_collector, nullptr);
    }
}

// ---------------------------------------------------------------------------
// The collector's built-in functions

static Term fail(process* c_p, Uint reason)
{
    c_p->fail_reason = reason;
    return THE_NON_VALUE;
}

static void resume_literal_area_collector(void*)
{
    process* p = qrts_literal_area_collector;
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    qrts_resume(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
}

// The collector waits suspended until every scheduler has passed a
// thread-progress point.
static void wait_thread_progress(process* c_p)
{
    qrts_suspend(c_p, QRTS_PROC_LOCK_MAIN, nullptr);
    qrts_schedule_thr_prgr_later_op(resume_literal_area_collector, nullptr, &rel.later_op);
}

// Looks at the old phase's counters from scheduler ix on. True when every
// one is clear; otherwise the switch waits for scheduler ix, whose base the
// collector took away.
static bool scan_old_phase(int ix)
{
    const int old_phase = !rel.phase.load(std::memory_order_relaxed);  // relaxed: the collector's own write
    for (; ix < rel.schedulers; ix++) {
        std::atomic<Sint64>& count = rel.counters[ix].count[old_phase];
        // Acquire: a block that ended is seen with what its reader did.
        if (count.load(std::memory_order_acquire) == 1)
            continue;
        // Seq_cst: pairs with the unblocks (see there).
        if (count.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            // The blocks ended meanwhile: the base goes back.
            count.fetch_add(1, std::memory_order_seq_cst);  // seq_cst: as above
            continue;
        }
        rel.resume_ix = ix;
        return false;
    }
    return true;
}

Term qrts_literal_area_collector_release_area_switch_0(process* c_p, Term* args, QrtsCodePtr)
{
    if (c_p != qrts_literal_area_collector)
        return fail(c_p, QRTS_FREASON_NOTSUP);
    for (;;) {
        int scan_from = 0;
        switch (rel.state) {
        case SWITCH_IDLE: {
            // Relaxed: the collector's own write.
            QrtsLiteralArea* previous = qrts_copy_literal_area__.load(std::memory_order_relaxed);
            QrtsLiteralArea* taken = next_release_area();
            if (!previous) {
                if (!taken)
                    return am_false;
                wait_thread_progress(c_p);
                return qrts_code_bif_answer_when_resumed(c_p, am_true);
            }
            // The collector is done with the previous area: blocks that
            // begin from here on count in the other phase.
            rel.phase.store(!rel.phase.load(std::memory_order_relaxed), std::memory_order_seq_cst);  // seq_cst: see the blocks
            rel.state = SWITCH_FLIPPED;
            rel.switching = previous;
            wait_thread_progress(c_p);
            if (taken)
                return qrts_code_bif_answer_when_resumed(c_p, am_true);
            return qrts_code_bif_retry(c_p, BIF_qrts_literal_area_collector_release_area_switch_0, args);
        }
        case SWITCH_FLIPPED:
            break;
        case SWITCH_WAITING:
            // Woken by copy_literals: the waited-for counter gets its base
            // back, and the scan goes on from there.
            scan_from = rel.resume_ix;
            // Seq_cst: see the blocks.
            rel.counters[scan_from].count[!rel.phase.load(std::memory_order_relaxed)].fetch_add(
                1, std::memory_order_seq_cst);
            break;
        }
        if (!scan_old_phase(scan_from)) {
            rel.state = SWITCH_WAITING;
            // Copying of the next area overlaps with the wait.
            if (!qrts_copy_literal_area__.load(std::memory_order_relaxed) && next_release_area()) {  // relaxed: own write
                wait_thread_progress(c_p);
                return qrts_code_bif_answer_when_resumed(c_p, am_true);
            }
            const Term wait_for = am_copy_literals;
            return qrts_bif_trap(c_p, rel.wait_export, &wait_for, 1);
        }
        rel.state = SWITCH_IDLE;
        qrts_release_literal_area(rel.switching);
        rel.switching = nullptr;
    }
}

Term qrts_literal_area_collector_send_copy_request_3(process* c_p, Term* args, QrtsCodePtr)
{
    if (c_p != qrts_literal_area_collector)
        return fail(c_p, QRTS_FREASON_NOTSUP);
    Term to = args[0], req_id = args[1], action = args[2];
    if (!is_internal_pid(to))
        return fail(c_p, QRTS_FREASON_BADARG);
    if (action != am_check_gc && action != am_need_gc && action != am_init)
        return fail(c_p, QRTS_FREASON_BADARG);
    // {ReqId, Action, To}, on no heap: the requests copy it.
    Term tuple[4] = {make_arityval(3), req_id, action, to};
    Term req = make_boxed(tuple);
    if (action == am_init)
        qrts_proc_sig_send_cla_request(c_p, to, req);
    else
        qrts_schedule_cla_gc(c_p, to, req, action == am_check_gc);
    return am_ok;
}
