// Timers with an owner object: process receive time-outs, port timers, BIF
// timers and callback timers, and the per-scheduler timer service that
// keeps the long ones.
//
// A timer is created on the calling normal scheduler and belongs to it for
// its whole life: only that scheduler inserts, fires or deletes it. Time-outs
// less than QRTS_TMR_WHEEL_LIMIT ms away go on the scheduler's timer wheel
// (QrtsTWTimer); longer ones become QrtsHLTimer in the service's time tree,
// which keeps one wheel element armed for its earliest timer.
//
// Other threads touch a timer only through atomics: its reference count, the
// holder's timer field (process, port) and a BIF timer's state word. A timer
// that another thread cancels goes to the owner's cancelled-timer queue. The
// memory goes after the last reference and thread progress.
#pragma once

#include "base/qrts_base.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "threads/include/internal/qthr_atomic.h"

struct QrtsSchedulerData;
struct Port;
struct HeapFragment;

// Timer flags, fixed at creation.
#define QRTS_TMR_SCHED_MASK 0x7ffu  // the owning scheduler's number
#define QRTS_TMR_HIGH_LEVEL 0x800u
#define QRTS_TMR_BIF 0x1000u
#define QRTS_TMR_PRE_ALCD 0x2000u  // from the BIF-timer pre-allocator
#define QRTS_TMR_REG_NAME 0x4000u  // the receiver is a registered name
#define QRTS_TMR_PROC 0x8000u
#define QRTS_TMR_PORT 0x10000u
#define QRTS_TMR_CALLBACK 0x20000u
#define QRTS_TMR_PAUSED 0x40000u  // a paused receive-timer record

// Time-outs at least this many ms away are high-level timers.
#define QRTS_TMR_WHEEL_LIMIT ((Sint64)0x8000000)
// BIF timers at most this many ms away try the pre-allocator.
#define QRTS_TMR_BIF_PRE_ALC_LIMIT ((Sint64)5000)

// Kinds of timer.
#define QRTS_TMR_KIND_BIF 0
#define QRTS_TMR_KIND_PROC 1
#define QRTS_TMR_KIND_PORT 2
#define QRTS_TMR_KIND_CALLBACK 3

// The head of every timer.
struct QrtsTmrHead {
    Uint32 flags;
    qthr_atomic32 refc;
    void* cb_arg;  // callback timers only
    union {
        process* proc;
        Port* port;
        Term name;
        void (*callback)(void*);
    } receiver;
};

struct QrtsTWTimer {
    QrtsTmrHead head;
    QrtsTWheelTimer tw;
};
static_assert(sizeof(QrtsTWTimer) == 72, "the fixed-size allocator's ll_ptimer blocks (drux/mem/qrts_alloc_config.cpp)");

// The parent word of a high-level timer: QRTS_HLT_NO_TREE when in no tree;
// bit 1 for a member of a same-time list (the first member holds the
// address of its node's same_time field with bit 1 set).
#define QRTS_HLT_NO_TREE (~(UWord)0)
#define QRTS_HLT_IN_LIST ((UWord)2)

struct QrtsHLTimer {
    QrtsTmrHead head;
    Sint64 timeout;  // ticks
    // Tree links; in a same-time list right is the previous member and left
    // the next.
    QrtsRbLinks time;
    QrtsHLTimer* same_time;  // tree nodes: the other timers of this time-out
};
static_assert(sizeof(QrtsHLTimer) == 64, "the fixed-size allocator's hl_ptimer blocks (drux/mem/qrts_alloc_config.cpp)");

// BIF-timer states: changed only by compare-and-swap from ACTIVE.
#define QRTS_BTM_ACTIVE 0
#define QRTS_BTM_CANCELED 1
#define QRTS_BTM_TIMED_OUT 2

// Marks a BIF timer absent from a tree (its links' parent word).
#define QRTS_BTM_NO_TREE (~(UWord)0)

struct QrtsBifTimerPart {
    qthr_atomic32 state;
    Uint32 refn[3];
    QrtsRbLinks proc_tree;  // in the receiver's tree (under its BTM lock)
    QrtsRbLinks btm_tree;   // in the owner's service tree
    Term message;
    HeapFragment* bp;  // the message's fragment; null for an immediate or once handed over
};

struct QrtsBifTimer {
    union {
        QrtsTmrHead head;
        QrtsTWTimer twt;
        QrtsHLTimer hlt;
    } type;
    QrtsBifTimerPart btm;
};
static_assert(sizeof(QrtsBifTimer) == 152, "the fixed-size allocator's bif_timer blocks (drux/mem/qrts_alloc_config.cpp)");

// A paused receive timer (memory type paused_timer).
struct QrtsPausedProcTimer {
    QrtsTmrHead head;
    Sint64 time_left;  // ms
    Uint64 count;      // suspensions in effect
};

// One per normal scheduler; used only by its thread, except the queue.
struct QRTS_CACHE_ALIGNED QrtsTimerService {
    QrtsThrQ canceled_queue;  // others enqueue; only the owner dequeues
    QrtsRbLinks* time_tree;
    QrtsRbLinks* btm_tree;
    QrtsHLTimer* next_timer;   // the earliest high-level timer
    QrtsHLTimer* yield_timer;  // the node whose same-time list is being fired
    QrtsTWheelTimer elem;
};

void qrts_hl_timer_init(void);
// The service of normal scheduler esdp, made while its thread starts (before
// the thread's scheduler data is set): timers that other threads cancel are
// announced to esdp's aux work.
QrtsTimerService* qrts_create_timer_service(QrtsSchedulerData* esdp);
Uint qrts_timer_type_size(QrtsAlcType type);
Uint qrts_bif_timer_memory_size(void);

// Makes a timer owned by the calling scheduler (esdp). The receiver is the
// process (kind 1, and kind 0 with a pid receiver), the port (kind 2), the
// name (kind 0 with an atom receiver) or the callback (kind 3); a BIF timer
// gets its message, reference numbers and tree links from the caller.
QrtsTmrHead* create_tw_timer(QrtsSchedulerData* esdp, Sint64 timeout_pos, int pre_alloc, int kind, void* rcvrp,
                             Term rcvr, Term msg, const Uint32* refn, void (*callback)(void*), void* arg);
QrtsTmrHead* create_hl_timer(QrtsSchedulerData* esdp, Sint64 timeout_pos, int pre_alloc, int kind, void* rcvrp,
                             Term rcvr, Term msg, const Uint32* refn, void (*callback)(void*), void* arg);

// Starts a callback timer (never cancelled): on a normal scheduler at once,
// from any other thread through scheduler 1.
void qrts_start_timer_callback(Sint64 ms, void (*callback)(void*), void* arg);

// Aux work of a scheduler: deletes up to 100 timers that others cancelled.
// *need_thr_progress and *thr_prgr_p ask for thread progress (the queue's
// clean-up waits for it); *more asks to be called again.
void qrts_handle_canceled_timers(void* vesdp, int* need_thr_progress, QrtsThrPrgrVal* thr_prgr_p, int* more);

// Calls visitor(arg, time-out, callback argument) for every callback timer
// whose function is f. Only while thread progress is blocked.
void qrts_debug_callback_timer_foreach(void (*f)(void*), void (*visitor)(void*, Sint64, void*), void* arg);

// ---------------------------------------------------------------------------
// For the timer kinds (BIF, process and port timers)

// The owning scheduler's number.
QRTS_FORCE_INLINE Uint qrts_tmr_owner(const QrtsTmrHead* tmr)
{
    return tmr->flags & QRTS_TMR_SCHED_MASK;
}

// Drops one reference; the last one releases the receiver's reference and
// frees the timer after thread progress.
void qrts_tmr_dec_refc(QrtsTmrHead* tmr);
// The timer's time-out in ticks.
Sint64 qrts_tmr_timeout_pos(const QrtsTmrHead* tmr);
// Takes the timer off its owner's wheel or time tree, dropping that
// reference when it was still there. Only on the owner.
void qrts_tmr_delete(QrtsSchedulerData* esdp, QrtsTmrHead* tmr);
// The cancellation rule, once the caller has detached the timer from its
// holder and owns the holder's reference: on the owner the timer is deleted
// and the reference dropped, elsewhere both go to the owner's queue.
void qrts_tmr_cancel(QrtsSchedulerData* esdp, QrtsTmrHead* tmr);

// The service of normal scheduler `no` (1..n), once the scheduler has
// registered at its start (after its wheel and service exist).
QrtsTimerService* qrts_tmr_service(Uint no);
void qrts_tmr_register_scheduler(QrtsSchedulerData* esdp);
