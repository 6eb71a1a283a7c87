// The timer wheel: a hashed timing wheel in milliseconds of the monotonic
// time, one per normal scheduler, on which the scheduler keeps every timer it
// has to fire.
//
// A timer is a QrtsTWheelTimer embedded in its owner's object; the wheel
// never allocates. Timeout positions are absolute, in ticks of one
// millisecond of the monotonic time; a caller computes the position of a
// time-out of t ms at monotonic time T (nanoseconds) as
// (T - 1) / 1000000 + 1 + t.
//
// Slots (indexes through `w`):
//   -1            the at-once slot: timers already due;
//   0 .. 16383    the soon wheel, one slot per millisecond: every timer due
//                 less than 16384 ms after the wheel's position, at slot
//                 timeout mod 16384;
//   16384 .. 32767  the later wheel, one slot per 8192 ms: the other timers,
//                 at slot 16384 + (timeout / 8192) mod 16384. One revolution
//                 spans 134217728 ms; a later timer moves to the soon wheel
//                 when the position comes within 8192 ms of its slot's span.
//
// A wheel is used only by its scheduler's thread: insertion, cancellation,
// bumps and searches run there without locks, and callbacks run there,
// inside the bump. Other threads hand their cancellations to the owner.
#pragma once

#include "base/qrts_base.h"
#include "drux/mem/qrts_alloc.h"

struct QrtsSchedulerData;

#define QRTS_TW_SOON_WHEEL_SLOTS 16384
#define QRTS_TW_LATER_WHEEL_SLOTS 16384
#define QRTS_TW_LATER_WHEEL_SLOT_SIZE 8192  // ms per later slot
#define QRTS_TW_SOON_WHEEL_FIRST_SLOT 0
#define QRTS_TW_LATER_WHEEL_FIRST_SLOT QRTS_TW_SOON_WHEEL_SLOTS
#define QRTS_TW_NO_SLOTS (QRTS_TW_SOON_WHEEL_SLOTS + QRTS_TW_LATER_WHEEL_SLOTS)
#define QRTS_TW_AT_ONCE_SLOT (-1)
#define QRTS_TW_INACTIVE_SLOT (-2)  // not in the wheel
#define QRTS_TW_CNT_BLOCK_SLOTS 512  // slots per slot counter
#define QRTS_TW_NO_CNT_BLOCKS (QRTS_TW_NO_SLOTS / QRTS_TW_CNT_BLOCK_SLOTS)
// "Never": the largest monotonic time in ticks.
#define QRTS_TW_NEVER ((Sint64)(INT64_MAX / 1000000))
// The next timeout of a wheel with nothing due sooner: 7 days ahead.
#define QRTS_TW_MAX_NEXT_TIMEOUT_MS ((Sint64)604800000)

// A timer element. Its owner sets `slot` to QRTS_TW_INACTIVE_SLOT when it
// initialises the element and keeps the element alive until it fires or is
// cancelled.
struct QrtsTWheelTimer {
    Sint64 timeout_pos;  // ticks
    // The circular list of the slot (or, during a bump, of the sentinel).
    QrtsTWheelTimer* next;
    QrtsTWheelTimer* prev;
    void (*timeout)(void* arg);
    void* arg;
    // QRTS_TW_INACTIVE_SLOT, QRTS_TW_AT_ONCE_SLOT or a wheel slot. A timer
    // taken into the sentinel list during a bump keeps its old slot.
    int slot;
};

// The wheel. Invariants between bumps:
//   - every soon-wheel timer times out after `pos` and before pos + 16384;
//   - pos + 8192 < later.pos <= pos + 16384, later.pos a multiple of 8192;
//   - scnt[b] counts the timers in the slots of block b (512 slots each;
//     blocks 0-31 soon, 32-63 later); the at-once slot has no counter;
//   - soon.min_tpos and later.min_tpos are lower bounds of the timeouts in
//     their wheels (QRTS_TW_NEVER when empty);
//   - next_timeout_time is a lower bound of the next due timer (exact when
//     true_next_timeout_time is set), next_timeout_pos * 1000000.
struct QRTS_CACHE_ALIGNED QrtsTimerWheel {
    QrtsTWheelTimer* slots[1 + QRTS_TW_NO_SLOTS];  // slots[0] is slot -1
    QrtsTWheelTimer** w;                           // &slots[1]: slot 0
    Sint64 scnt[QRTS_TW_NO_CNT_BLOCKS];
    // A copy of scnt taken when a bump pass starts, incremented for timers
    // set meanwhile (not for those the pass re-inserts or moves) and
    // decremented as the pass fires or moves timers; only used to skip
    // empty blocks in the pass.
    Sint64 bump_scnt[QRTS_TW_NO_CNT_BLOCKS];
    Sint64 pos;  // the time up to which the wheel has been advanced
    Uint64 nto;  // every timer in the wheel
    struct {
        Uint64 nto;
    } at_once;
    struct {
        Sint64 min_tpos;
        Uint64 nto;
    } soon;
    struct {
        Sint64 min_tpos;
        int min_tpos_slot;  // QRTS_TW_NO_SLOTS when empty
        Sint64 pos;         // the first later span not yet emptied into the soon wheel
        Uint64 nto;
    } later;
    // A suspended bump: the slot where it stopped (QRTS_TW_INACTIVE_SLOT
    // when none) and the slots still to visit in its pass.
    int yield_slot;
    int yield_slots_left;
    // Head of the list of timers taken out of the slot being processed;
    // empty (pointing to itself) outside a bump.
    QrtsTWheelTimer sentinel;
    int true_next_timeout_time;
    Sint64 next_timeout_pos;
    Sint64 next_timeout_time;  // native units; its address is handed out
};

// A new wheel positioned at the current monotonic time.
QrtsTimerWheel* qrts_create_timer_wheel(QrtsSchedulerData* esdp);
// The memory of every normal scheduler's wheel.
Uint qrts_timer_wheel_memory_size(void);

// The word the scheduling loop compares the monotonic time with.
const Sint64* qrts_get_next_timeout_reference(QrtsTimerWheel* tiw);

// Inserts an inactive timer.
void qrts_twheel_set_timer(QrtsTimerWheel* tiw, QrtsTWheelTimer* p, void (*timeout)(void*), void* arg,
                           Sint64 timeout_pos);
// Removes a timer; nothing happens when it is inactive.
void qrts_twheel_cancel_timer(QrtsTimerWheel* tiw, QrtsTWheelTimer* p);
// Advances the wheel to curr_time (native units) and fires the due timers,
// at most a budget's worth per call: a bump that stops early is finished by
// the next call before that call looks at its own time.
void qrts_bump_timers(QrtsTimerWheel* tiw, Sint64 curr_time);
// The next-timeout time in native units, searched for again when the cached
// value may be too early.
Sint64 qrts_check_next_timeout_time(QrtsTimerWheel* tiw);
// Calls fn(arg, timeout position, timer argument) for every timer whose
// callback is `timeout`: the sentinel list first, then slots -1 to 32767.
void qrts_twheel_debug_foreach(QrtsTimerWheel* tiw, void (*timeout)(void*),
                               void (*fn)(void* arg, Sint64 timeout_pos, void* timer_arg), void* arg);
