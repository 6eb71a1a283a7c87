// The timer wheel.
#include "drux/proc/qrts_timer_wheel.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_time_sup.h"

#define SOON_MASK (QRTS_TW_SOON_WHEEL_SLOTS - 1)
#define LATER_MASK (QRTS_TW_LATER_WHEEL_SLOTS - 1)
#define LATER_SLOT_SHIFT 13
#define LATER_SLOT_SIZE QRTS_TW_LATER_WHEEL_SLOT_SIZE
#define LATER_POS_MASK (~(Sint64)(LATER_SLOT_SIZE - 1))  // rounds down to a later span
#define CNT_SHIFT 9
#define CNT_BLOCK_MASK (QRTS_TW_CNT_BLOCK_SLOTS - 1)
// One revolution of the later wheel, less one, in ms.
#define LATER_REVOLUTION_MAX ((Sint64)QRTS_TW_LATER_WHEEL_SLOTS * LATER_SLOT_SIZE - 1)

// The work one bump may do, and what each step costs.
#define BUMP_WORK 10000
#define COST_SLOT 1
#define COST_MOVE 5
#define COST_FIRE 100

#define NS_PER_TICK ((Sint64)1000000)

static_assert(1 << LATER_SLOT_SHIFT == LATER_SLOT_SIZE, "later slot size");
static_assert(1 << CNT_SHIFT == QRTS_TW_CNT_BLOCK_SLOTS, "counter block size");

static int soon_slot(Sint64 tpos) { return QRTS_TW_SOON_WHEEL_FIRST_SLOT + (int)(tpos & SOON_MASK); }

static int later_slot(Sint64 tpos)
{
    return QRTS_TW_LATER_WHEEL_FIRST_SLOT + (int)((tpos >> LATER_SLOT_SHIFT) & LATER_MASK);
}

static Sint64 later_pos_after(Sint64 pos) { return (pos & LATER_POS_MASK) + 2 * LATER_SLOT_SIZE; }

QrtsTimerWheel* qrts_create_timer_wheel(QrtsSchedulerData* esdp)
{
    Sint64 mtime = qrts_get_monotonic_time(esdp) / NS_PER_TICK;
    QrtsTimerWheel* tiw =
        (QrtsTimerWheel*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_TIMER_WHEEL, sizeof(QrtsTimerWheel));
    for (QrtsTWheelTimer*& slot : tiw->slots)
        slot = nullptr;
    tiw->w = &tiw->slots[1];
    for (int i = 0; i < QRTS_TW_NO_CNT_BLOCKS; i++)
        tiw->scnt[i] = tiw->bump_scnt[i] = 0;
    tiw->pos = mtime;
    tiw->nto = 0;
    tiw->at_once.nto = 0;
    tiw->soon.min_tpos = QRTS_TW_NEVER;
    tiw->soon.nto = 0;
    tiw->later.min_tpos = QRTS_TW_NEVER;
    tiw->later.min_tpos_slot = QRTS_TW_NO_SLOTS;
    tiw->later.pos = later_pos_after(mtime);
    tiw->later.nto = 0;
    tiw->yield_slot = QRTS_TW_INACTIVE_SLOT;
    tiw->yield_slots_left = 0;
    tiw->sentinel.next = tiw->sentinel.prev = &tiw->sentinel;
    tiw->sentinel.timeout = nullptr;
    tiw->sentinel.arg = nullptr;
    tiw->sentinel.slot = QRTS_TW_INACTIVE_SLOT;
    tiw->true_next_timeout_time = 0;
    tiw->next_timeout_pos = mtime + QRTS_TW_MAX_NEXT_TIMEOUT_MS;
    tiw->next_timeout_time = tiw->next_timeout_pos * NS_PER_TICK;
    return tiw;
}

Uint qrts_timer_wheel_memory_size(void)
{
    return (Uint)qrts_no_schedulers * sizeof(QrtsTimerWheel);
}

const Sint64* qrts_get_next_timeout_reference(QrtsTimerWheel* tiw)
{
    return &tiw->next_timeout_time;
}

static void set_next_timeout(QrtsTimerWheel* tiw, Sint64 tpos, int exact)
{
    tiw->true_next_timeout_time = exact;
    tiw->next_timeout_pos = tpos;
    tiw->next_timeout_time = tpos * NS_PER_TICK;
}

// ---------------------------------------------------------------------------
// Slot lists

// Appends p at the tail of the slot's circular list.
static void link_into_slot(QrtsTimerWheel* tiw, int slot, QrtsTWheelTimer* p)
{
    p->slot = slot;
    QrtsTWheelTimer* head = tiw->w[slot];
    if (!head) {
        p->next = p->prev = p;
        tiw->w[slot] = p;
    } else {
        p->next = head;
        p->prev = head->prev;
        head->prev->next = p;
        head->prev = p;
    }
}

// Unlinks p from its slot's list or from the sentinel list; true when that
// emptied its slot.
static bool unlink_timer(QrtsTimerWheel* tiw, QrtsTWheelTimer* p)
{
    if (p->next == p) {
        tiw->w[p->slot] = nullptr;
        return true;
    }
    p->prev->next = p->next;
    p->next->prev = p->prev;
    if (tiw->w[p->slot] == p)
        tiw->w[p->slot] = p->next;
    return false;
}

// Moves the whole list of a slot into the (empty) sentinel list.
static void move_slot_to_sentinel(QrtsTimerWheel* tiw, int slot)
{
    QrtsTWheelTimer* head = tiw->w[slot];
    QrtsTWheelTimer* s = &tiw->sentinel;
    s->next = head;
    s->prev = head->prev;
    head->prev->next = s;
    head->prev = s;
    tiw->w[slot] = nullptr;
}

static bool sentinel_empty(const QrtsTimerWheel* tiw)
{
    return tiw->sentinel.next == &tiw->sentinel;
}

// Takes the first timer of the sentinel list.
static QrtsTWheelTimer* take_first(QrtsTimerWheel* tiw)
{
    QrtsTWheelTimer* p = tiw->sentinel.next;
    p->prev->next = p->next;
    p->next->prev = p->prev;
    return p;
}

// ---------------------------------------------------------------------------
// Insertion and removal

static void insert_into_soon(QrtsTimerWheel* tiw, QrtsTWheelTimer* p)
{
    int slot = soon_slot(p->timeout_pos);
    link_into_slot(tiw, slot, p);
    tiw->soon.nto++;
    if (p->timeout_pos < tiw->soon.min_tpos)
        tiw->soon.min_tpos = p->timeout_pos;
    tiw->scnt[slot >> CNT_SHIFT]++;
}

static void insert_into_later(QrtsTimerWheel* tiw, QrtsTWheelTimer* p)
{
    int slot = later_slot(p->timeout_pos);
    link_into_slot(tiw, slot, p);
    tiw->later.nto++;
    if (p->timeout_pos < tiw->later.min_tpos) {
        tiw->later.min_tpos = p->timeout_pos;
        tiw->later.min_tpos_slot = slot;
    }
    tiw->scnt[slot >> CNT_SHIFT]++;
}

void qrts_twheel_set_timer(QrtsTimerWheel* tiw, QrtsTWheelTimer* p, void (*timeout)(void*), void* arg,
                           Sint64 timeout_pos)
{
    p->timeout = timeout;
    p->arg = arg;
    tiw->nto++;
    // The time at which the timer needs the wheel's attention: its timeout,
    // or for a later timer the time its span moves to the soon wheel.
    Sint64 attention;
    if (timeout_pos <= tiw->pos) {
        p->timeout_pos = attention = tiw->pos;
        link_into_slot(tiw, QRTS_TW_AT_ONCE_SLOT, p);
        tiw->at_once.nto++;
    } else {
        if (timeout_pos < tiw->pos + QRTS_TW_SOON_WHEEL_SLOTS) {
            p->timeout_pos = attention = timeout_pos;
            insert_into_soon(tiw, p);
        } else {
            p->timeout_pos = timeout_pos;
            attention = (timeout_pos & LATER_POS_MASK) - LATER_SLOT_SIZE;
            insert_into_later(tiw, p);
        }
        // A new timer counts in the running pass's copy of the counters
        // too (outside a bump the copy is taken afresh): the pass lowers it
        // when it fires or moves the timer, and would otherwise skip the
        // rest of the block while timers of the copy remain there.
        tiw->bump_scnt[p->slot >> CNT_SHIFT]++;
    }
    if (attention <= tiw->next_timeout_pos) {
        tiw->true_next_timeout_time = 1;
        if (attention < tiw->next_timeout_pos)
            set_next_timeout(tiw, attention, 1);
    }
}

void qrts_twheel_cancel_timer(QrtsTimerWheel* tiw, QrtsTWheelTimer* p)
{
    int slot = p->slot;
    if (slot == QRTS_TW_INACTIVE_SLOT)
        return;
    bool emptied = unlink_timer(tiw, p);
    bool no_yield = tiw->yield_slot == QRTS_TW_INACTIVE_SLOT;
    if (slot == QRTS_TW_AT_ONCE_SLOT) {
        tiw->at_once.nto--;
    } else {
        tiw->scnt[slot >> CNT_SHIFT]--;
        if (slot >= QRTS_TW_LATER_WHEEL_FIRST_SLOT) {
            // The cached next timeout was this slot's move: search again.
            if (emptied && tiw->true_next_timeout_time && slot == tiw->later.min_tpos_slot &&
                (tiw->later.min_tpos & LATER_POS_MASK) - LATER_SLOT_SIZE == tiw->next_timeout_pos && no_yield)
                tiw->true_next_timeout_time = 0;
            if (--tiw->later.nto == 0) {
                tiw->later.min_tpos = QRTS_TW_NEVER;
                tiw->later.min_tpos_slot = QRTS_TW_NO_SLOTS;
            }
        } else {
            if (emptied && tiw->true_next_timeout_time && p->timeout_pos == tiw->next_timeout_pos && no_yield)
                tiw->true_next_timeout_time = 0;
            if (--tiw->soon.nto == 0)
                tiw->soon.min_tpos = QRTS_TW_NEVER;
        }
    }
    p->slot = QRTS_TW_INACTIVE_SLOT;
    tiw->nto--;
}

static void fire(QrtsTWheelTimer* p)
{
    p->slot = QRTS_TW_INACTIVE_SLOT;
    p->timeout(p->arg);
}

// ---------------------------------------------------------------------------
// The next-timeout search

// The first non-empty soon slot from `start` up to (not including) `end`,
// as a time; `end` when there is none.
static Sint64 search_soon(QrtsTimerWheel* tiw, Sint64 start, Sint64 end)
{
    Sint64 t = start;
    while (t < end) {
        int slot = soon_slot(t);
        if (tiw->scnt[slot >> CNT_SHIFT] == 0) {
            t += QRTS_TW_CNT_BLOCK_SLOTS - (slot & CNT_BLOCK_MASK);
            continue;
        }
        if (tiw->w[slot])
            return t;
        t++;
    }
    return end;
}

static Sint64 find_next_timeout(QrtsTimerWheel* tiw)
{
    Sint64 min_tpos;
    int exact;
    if (tiw->nto == 0) {
        Sint64 now = qrts_get_monotonic_time(nullptr) / NS_PER_TICK;
        tiw->pos = now;
        tiw->later.pos = later_pos_after(now);
        min_tpos = now + QRTS_TW_MAX_NEXT_TIMEOUT_MS;
        exact = 0;
    } else if (tiw->soon.nto != 0) {
        // Stop where a later span must move to the soon wheel.
        Sint64 end = tiw->pos + QRTS_TW_SOON_WHEEL_SLOTS;
        if (tiw->later.min_tpos <= tiw->later.pos + QRTS_TW_SOON_WHEEL_SLOTS) {
            int lslot = later_slot(tiw->later.pos);
            int next_lslot = lslot + 1 == QRTS_TW_NO_SLOTS ? QRTS_TW_LATER_WHEEL_FIRST_SLOT : lslot + 1;
            if (tiw->w[lslot])
                end = tiw->later.pos - LATER_SLOT_SIZE;
            else if (tiw->later.pos < end && tiw->w[next_lslot])
                end = tiw->later.pos;
        }
        Sint64 start = tiw->pos > tiw->soon.min_tpos ? tiw->pos : tiw->soon.min_tpos;
        min_tpos = search_soon(tiw, start, end);
        tiw->soon.min_tpos = min_tpos;
        exact = 1;
    } else if (tiw->later.nto != 0) {
        Sint64 span = tiw->later.min_tpos & LATER_POS_MASK;
        if (span - tiw->later.pos > LATER_REVOLUTION_MAX) {
            min_tpos = span - LATER_SLOT_SIZE;
            exact = 0;
        } else {
            Sint64 t = tiw->later.pos > span ? tiw->later.pos : span;
            int slot = later_slot(t);
            if (tiw->w[slot]) {
                exact = 1;
            } else {
                // Whole empty blocks are skipped; the first block with
                // timers (this one, when it has some) gives a lower bound.
                exact = 0;
                Sint64 limit = t + LATER_REVOLUTION_MAX + 1;
                while (tiw->scnt[slot >> CNT_SHIFT] == 0 && t < limit) {
                    int skip = QRTS_TW_CNT_BLOCK_SLOTS - (slot & CNT_BLOCK_MASK);
                    t += (Sint64)skip * LATER_SLOT_SIZE;
                    slot = later_slot(t);
                }
            }
            tiw->later.min_tpos = t;
            tiw->later.min_tpos_slot = slot;
            min_tpos = t - LATER_SLOT_SIZE;
        }
    } else {
        // Only at-once timers: due now.
        min_tpos = tiw->pos;
        exact = 1;
    }
    if (min_tpos > tiw->pos + QRTS_TW_MAX_NEXT_TIMEOUT_MS) {
        min_tpos = tiw->pos + QRTS_TW_MAX_NEXT_TIMEOUT_MS;
        exact = 0;
    }
    set_next_timeout(tiw, min_tpos, exact);
    return tiw->next_timeout_time;
}

Sint64 qrts_check_next_timeout_time(QrtsTimerWheel* tiw)
{
    if (tiw->true_next_timeout_time || tiw->next_timeout_pos > tiw->pos + QRTS_TW_SOON_WHEEL_SLOTS)
        return tiw->next_timeout_time;
    return find_next_timeout(tiw);
}

// ---------------------------------------------------------------------------
// The bump

// Skips whole blocks of the pass whose bump counter is 0, from `*slot` on.
// `first` and `last` bound the wheel the pass walks (it wraps from last to
// first).
static void skip_empty_blocks(QrtsTimerWheel* tiw, int* slot, int* slots_left, int first, int last)
{
    while (*slots_left > 0 && tiw->bump_scnt[*slot >> CNT_SHIFT] == 0) {
        int skip = QRTS_TW_CNT_BLOCK_SLOTS - (*slot & CNT_BLOCK_MASK);
        if (skip > *slots_left)
            skip = *slots_left;
        *slots_left -= skip;
        *slot += skip;
        if (*slot > last)
            *slot -= last - first + 1;
    }
}

// The timers of the at-once slot, after those left in the sentinel list by
// a suspended at-once pass (timers set at once since then wait in the slot
// for the caller's next round). False when the budget ran out first (the
// bump is suspended).
static bool bump_at_once(QrtsTimerWheel* tiw, Sint64* budget)
{
    if (sentinel_empty(tiw) && tiw->w[QRTS_TW_AT_ONCE_SLOT])
        move_slot_to_sentinel(tiw, QRTS_TW_AT_ONCE_SLOT);
    while (!sentinel_empty(tiw)) {
        QrtsTWheelTimer* p = take_first(tiw);
        tiw->nto--;
        tiw->at_once.nto--;
        fire(p);
        *budget -= COST_FIRE;
        if (!sentinel_empty(tiw) && *budget <= 0) {
            tiw->yield_slot = QRTS_TW_AT_ONCE_SLOT;
            return false;
        }
    }
    return true;
}

// Fires or re-inserts the timers of one soon slot in the sentinel list.
static bool bump_soon_slot(QrtsTimerWheel* tiw, int slot, int slots_left, Sint64 bump_to, Sint64* budget)
{
    while (!sentinel_empty(tiw)) {
        QrtsTWheelTimer* p = take_first(tiw);
        if (--tiw->soon.nto == 0)
            tiw->soon.min_tpos = QRTS_TW_NEVER;
        tiw->scnt[slot >> CNT_SHIFT]--;
        if (p->timeout_pos > bump_to) {
            insert_into_soon(tiw, p);
            *budget -= COST_MOVE;
        } else {
            tiw->nto--;
            tiw->bump_scnt[slot >> CNT_SHIFT]--;
            fire(p);
            *budget -= COST_FIRE;
        }
        if (!sentinel_empty(tiw) && *budget <= 0) {
            tiw->yield_slot = slot;
            tiw->yield_slots_left = slots_left;
            return false;
        }
    }
    return true;
}

// Walks `slots_left` soon slots from `slot`, resuming in the sentinel list
// when `resume` is set.
static bool soon_pass(QrtsTimerWheel* tiw, int slot, int slots_left, bool resume, Sint64 bump_to,
                      Sint64* budget)
{
    const int first = QRTS_TW_SOON_WHEEL_FIRST_SLOT, last = QRTS_TW_LATER_WHEEL_FIRST_SLOT - 1;
    if (!resume)
        skip_empty_blocks(tiw, &slot, &slots_left, first, last);
    while (slots_left > 0) {
        if (!resume) {
            *budget -= COST_SLOT;
            if (tiw->w[slot])
                move_slot_to_sentinel(tiw, slot);
        }
        resume = false;
        if (!bump_soon_slot(tiw, slot, slots_left, bump_to, budget))
            return false;
        slots_left--;
        slot = slot == last ? first : slot + 1;
        skip_empty_blocks(tiw, &slot, &slots_left, first, last);
    }
    return true;
}

// Moves the timers of one later slot in the sentinel list to the soon wheel,
// fires those already due, and leaves those of later revolutions.
static bool bump_later_slot(QrtsTimerWheel* tiw, int slot, int slots_left, Sint64* budget)
{
    while (!sentinel_empty(tiw)) {
        QrtsTWheelTimer* p = take_first(tiw);
        if (--tiw->later.nto == 0) {
            tiw->later.min_tpos = QRTS_TW_NEVER;
            tiw->later.min_tpos_slot = QRTS_TW_NO_SLOTS;
        }
        tiw->scnt[slot >> CNT_SHIFT]--;
        if (p->timeout_pos >= tiw->later.pos + LATER_SLOT_SIZE) {
            insert_into_later(tiw, p);
            *budget -= COST_MOVE;
        } else {
            tiw->bump_scnt[slot >> CNT_SHIFT]--;
            if (p->timeout_pos > tiw->pos) {
                insert_into_soon(tiw, p);
                *budget -= COST_MOVE;
            } else {
                tiw->nto--;
                fire(p);
                *budget -= COST_FIRE;
            }
        }
        if (!sentinel_empty(tiw) && *budget < 0) {
            tiw->yield_slot = slot;
            tiw->yield_slots_left = slots_left;
            return false;
        }
    }
    return true;
}

static bool later_pass(QrtsTimerWheel* tiw, int slot, int slots_left, bool resume, Sint64* budget)
{
    const int first = QRTS_TW_LATER_WHEEL_FIRST_SLOT, last = QRTS_TW_NO_SLOTS - 1;
    while (slots_left > 0) {
        if (!resume) {
            *budget -= COST_SLOT;
            if (tiw->w[slot])
                move_slot_to_sentinel(tiw, slot);
        }
        resume = false;
        if (!bump_later_slot(tiw, slot, slots_left, budget))
            return false;
        slots_left--;
        slot = slot == last ? first : slot + 1;
        skip_empty_blocks(tiw, &slot, &slots_left, first, last);
    }
    return true;
}

// Starts a later pass when the position has come within one span of the
// later position. False when the pass was suspended.
static bool maybe_later_pass(QrtsTimerWheel* tiw, Sint64* budget)
{
    if (tiw->pos + LATER_SLOT_SIZE < tiw->later.pos)
        return true;
    Sint64 old_lpos = tiw->later.pos;
    Sint64 new_lpos = later_pos_after(tiw->pos);
    Sint64 min_span = tiw->later.min_tpos & LATER_POS_MASK;
    Sint64 start = old_lpos > min_span ? old_lpos : min_span;
    tiw->later.pos = new_lpos;
    if (start > new_lpos)
        return true;
    Sint64 slots = (new_lpos - start) / LATER_SLOT_SIZE;
    if (slots > QRTS_TW_LATER_WHEEL_SLOTS)
        slots = QRTS_TW_LATER_WHEEL_SLOTS;
    return later_pass(tiw, later_slot(start), (int)slots, false, budget);
}

static void fresh_bump(QrtsTimerWheel* tiw, Sint64 bump_to)
{
    // While the bump runs, the next timeout is the present.
    set_next_timeout(tiw, bump_to, 1);
}

void qrts_bump_timers(QrtsTimerWheel* tiw, Sint64 curr_time)
{
    Sint64 budget = BUMP_WORK;
    Sint64 bump_to;
    bool restarted = false;

    if (tiw->yield_slot != QRTS_TW_INACTIVE_SLOT) {
        // Finish the suspended bump, whose target the position already is.
        restarted = true;
        bump_to = tiw->pos;
        int slot = tiw->yield_slot;
        int slots_left = tiw->yield_slots_left;
        tiw->yield_slot = QRTS_TW_INACTIVE_SLOT;
        if (slot >= QRTS_TW_LATER_WHEEL_FIRST_SLOT) {
            if (!later_pass(tiw, slot, slots_left, true, &budget))
                return;
        } else if (slot >= QRTS_TW_SOON_WHEEL_FIRST_SLOT) {
            if (!soon_pass(tiw, slot, slots_left, true, bump_to, &budget))
                return;
            if (!maybe_later_pass(tiw, &budget))
                return;
        }
        // A suspended at-once pass goes on below, from the sentinel list.
    } else {
        bump_to = curr_time / NS_PER_TICK;
        fresh_bump(tiw, bump_to);
    }

    for (;;) {
        if (tiw->nto == 0) {
            set_next_timeout(tiw, bump_to + QRTS_TW_MAX_NEXT_TIMEOUT_MS, 0);
            tiw->pos = bump_to;
            tiw->later.pos = later_pos_after(bump_to);
            tiw->yield_slot = QRTS_TW_INACTIVE_SLOT;
            return;
        }
        if (!bump_at_once(tiw, &budget))
            return;
        if (tiw->pos >= bump_to) {
            if (tiw->at_once.nto != 0)
                continue;  // callbacks set timers that are due at once
            if (restarted) {
                restarted = false;
                bump_to = curr_time / NS_PER_TICK;
                fresh_bump(tiw, bump_to);
                continue;
            }
            tiw->true_next_timeout_time = 0;
            find_next_timeout(tiw);
            return;
        }
        if (tiw->nto == 0)
            continue;
        for (int i = 0; i < QRTS_TW_NO_CNT_BLOCKS; i++)
            tiw->bump_scnt[i] = tiw->scnt[i];

        // The soon pass: the slots after the position up to the target,
        // skipping ahead when nothing is due before the soon minimum.
        Sint64 from = tiw->pos;
        if (tiw->soon.min_tpos > tiw->pos) {
            Sint64 lim = (tiw->soon.min_tpos < bump_to ? tiw->soon.min_tpos : bump_to) - 1;
            if (lim > from)
                from = lim;
        }
        Sint64 slots = bump_to - from;
        if (slots > QRTS_TW_SOON_WHEEL_SLOTS)
            slots = QRTS_TW_SOON_WHEEL_SLOTS;
        tiw->pos = bump_to;
        set_next_timeout(tiw, bump_to, tiw->true_next_timeout_time);
        if (!soon_pass(tiw, soon_slot(from + 1), (int)slots, false, bump_to, &budget))
            return;
        if (!maybe_later_pass(tiw, &budget))
            return;
    }
}

void qrts_twheel_debug_foreach(QrtsTimerWheel* tiw, void (*timeout)(void*),
                               void (*fn)(void* arg, Sint64 timeout_pos, void* timer_arg), void* arg)
{
    for (QrtsTWheelTimer* p = tiw->sentinel.next; p != &tiw->sentinel; p = p->next)
        if (p->timeout == timeout)
            fn(arg, p->timeout_pos, p->arg);
    for (int slot = QRTS_TW_AT_ONCE_SLOT; slot < QRTS_TW_NO_SLOTS; slot++) {
        QrtsTWheelTimer* head = tiw->w[slot];
        if (!head)
            continue;
        QrtsTWheelTimer* p = head;
        do {
            if (p->timeout == timeout)
                fn(arg, p->timeout_pos, p->arg);
            p = p->next;
        } while (p != head);
    }
}
