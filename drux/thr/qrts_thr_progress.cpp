// Thread progress.
//
// The leader advances the value from `current` to `next` in a pass: it
// checks every other managed thread's published confirmed value (each on its
// own cache line) for `next` or WAITING, then, when an unmanaged delay is
// held, switches new delays to the other counter and waits for the old one
// to drain, then publishes `next` and runs the wake-ups due at it. A pass
// that cannot finish returns and is resumed by the leader's next call.
//
// The system is unblocked (block count bit 31 set), blocking (BLOCK set,
// bit 31 clear, count above 0) or blocked (count 0). The block count holds
// the managed threads that are neither waiting in thread progress nor
// stopped; a blocker waits on its own event for it to reach zero.
//
// Wake-up requests. A managed thread requesting value V has confirmed less
// than V and confirms V only after its request is stored, so the leader
// cannot publish V (and drain list V & 3) before the id is in the list;
// requests lie at most three steps ahead, so list V & 3 is drained before
// any request for V + 4. An unmanaged thread sets its bitmap bits, counts
// them, and re-reads the value after a full barrier; the leader publishes,
// then reads the count after a full barrier: at least one of them sees the
// other, so a wake-up is never lost (it may come twice).
#include "drux/thr/qrts_thr_progress.h"

#include <sched.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/qrts_printf.h"
#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_os_clocks.h"
#include "threads/include/internal/qrts_misc_utils.h"
#include "threads/include/internal/qthread.h"

// The source name in the registration messages.
#define THR_PRGR_SOURCE "drux/qmb_thr_progress"

// The flag word.
#define LFLG_BLOCK QRTS_THR_PRGR_LFLG_BLOCK    // a block is in effect or being set up
#define LFLG_NO_LEADER ((Sint32)0x40000000)   // nobody holds the leader post
#define LFLG_WAITING_UM ((Sint32)0x20000000)  // the last leader left while an unmanaged counter drained
#define LFLG_ACTIVE_MASK ((Sint32)0x1FFFFFFF)  // active managed threads

// Block count bit 31: no block is in effect.
#define BC_UNBLOCKED ((Sint32)0x80000000)

// State of an unmanaged thread's callback entry.
#define UM_REGISTERED 1  // the callbacks may be called
#define UM_CALL 2        // added by each wake-up while it calls the callback

// The managed ids to wake at one value & 3.
struct ThrPrgrManagedWakeup {
    // Appended to by atomic increment; set to 0 by the leader that drains it.
    qthr_atomic32 len;
    int* id;  // room for every managed thread
};

// The unmanaged threads to wake at one value & 3: a two-level bitmap. Bit k
// of low word w stands for unmanaged id w * 32 + k; bit j of high word i for
// low word i * 32 + j.
struct ThrPrgrUnmanagedWakeup {
    qthr_atomic32 len;  // nonzero when bits may be set
    int high_sz;
    int low_sz;
    qthr_atomic32* high;
    qthr_atomic32* low;
};

struct ThrPrgrUnmanagedEntry {
    // Written at registration, before the thread can appear in a bitmap;
    // arg is cleared at unregistration, after every call in progress ended.
    QrtsThrPrgrCallbacks cb;
    // UM_REGISTERED | UM_CALL * calls in progress. Unregistration clears
    // UM_REGISTERED and waits for the calls to end, so that no callback of
    // a thread that has unregistered runs (see the unregistration below).
    qthr_atomic32 state;
};

// A word alone on its cache line: published confirmed values and the two
// unmanaged delay counters, each written by many or polled by many.
struct QRTS_CACHE_ALIGNED ThrPrgrLine {
    qthr_atomic value;
};

// Changed while the runtime runs, by many threads.
struct QRTS_CACHE_ALIGNED ThrPrgrMisc {
    qthr_atomic32 lflgs;        // LFLG_*; atomic read-modify-writes only
    // 1 once a wake-up was requested; set back to 0 by a leader whose pass
    // found every wake-up list empty. A hint for a leader that leaves
    // passes out (qrts_thr_progress_pass_wanted): a request it misses is
    // served by a later pass all the same.
    qthr_atomic32 wakeup_hint;
    qthr_atomic32 block_count;  // BC_UNBLOCKED | managed threads not waiting or stopped
    // The qthr_ts_event of the thread waiting for its block to take effect;
    // set before bit 31 of the block count is cleared, taken out before it
    // is set again.
    qthr_atomic blocker_event;
    qthr_atomic32 pref_wakeup_used;  // 0 until a managed thread took id 0
    qthr_atomic32 managed_count;     // managed threads registered
    qthr_atomic32 managed_id;        // last managed id given to a non-scheduler
    qthr_atomic32 unmanaged_id;      // last unmanaged id given
    int chk_next_ix;                 // where a leader's check starts; always 0
    qthr_atomic32 umrefc_ix_current;  // the counter new unmanaged delays use
    // The counter the last leader waited for when it gave up its post (-1
    // none). Written by a leader before it frees the post (release), read by
    // the next one after taking it (acquire).
    int umrefc_ix_waiting;
};

// Fixed at init.
struct QRTS_CACHE_ALIGNED ThrPrgrFixed {
    ThrPrgrLine* thr;  // published confirmed value per managed id
    int managed_no;
    // Written by each managed thread at registration before it counts
    // itself registered (release); read once all have (acquire).
    QrtsThrPrgrCallbacks* managed_cb;
    ThrPrgrManagedWakeup* managed_wu[4];
    int unmanaged_no;
    ThrPrgrUnmanagedEntry* unmanaged_cb;
    ThrPrgrUnmanagedWakeup* unmanaged_wu[4];
};

struct QrtsThrPrgrInternalData {
    ThrPrgrMisc misc;
    ThrPrgrLine umrefc[2];  // unmanaged delays held, per counter
    ThrPrgrFixed fixed;
};

qthr_atomic qrts_thr_prgr__;
qthr_tsd_key qrts_thr_prgr_data_key__ QRTS_LOW_WRITE;
constinit thread_local QrtsThrPrgrData* qrts_thr_prgr_data_fast__ = nullptr;
static QrtsThrPrgrInternalData* intrnl QRTS_LOW_WRITE;
qthr_atomic32* qrts_thr_prgr_lflgs__ QRTS_LOW_WRITE;
qthr_atomic32* qrts_thr_prgr_wakeup_hint__ QRTS_LOW_WRITE;

// ---------------------------------------------------------------------------
// Helpers

static QrtsThrPrgrVal val_dec(QrtsThrPrgrVal v)
{
    return v == 0 ? QRTS_THR_PRGR_WAITING - 1 : v - 1;
}

static void set_tsd(QrtsThrPrgrData* tpd)
{
    int res = qthr_tsd_set(qrts_thr_prgr_data_key__, tpd);
    if (res != 0)
        qrts_thr_fatal_error(res, "set thread specific data");
    qrts_thr_prgr_data_fast__ = tpd;
}

// Wake-up slots 4 to 7 steps behind the current value: no slot then holds a
// value that can still be requested.
static void init_wakeup_request(QrtsThrPrgrData* tpd)
{
    QrtsThrPrgrVal v = qrts_thr_progress_current();
    for (int i = 1; i <= 7; i++) {
        v = val_dec(v);
        if (i >= 4)
            tpd->wakeup_request[v & 3] = v;
    }
}

// The fields every record starts with.
static void set_identity(QrtsThrPrgrData* tpd, int id, int is_managed, int is_blocking, int is_temporary)
{
    tpd->id = id;
    tpd->is_managed = is_managed;
    tpd->is_blocking = is_blocking;
    tpd->is_temporary = is_temporary;
}

static QrtsThrPrgrData* make_temp_record(void)
{
    QrtsThrPrgrData* tpd =
        (QrtsThrPrgrData*)qrts_alloc(QRTS_ALC_T_TEMP_THR_PRGR_DATA, offsetof(QrtsThrPrgrData, wakeup_request));
    set_identity(tpd, -1, 0, 0, 1);
    set_tsd(tpd);
    return tpd;
}

static void drop_temp_record(QrtsThrPrgrData* tpd)
{
    set_tsd(nullptr);
    qrts_free(QRTS_ALC_T_TEMP_THR_PRGR_DATA, tpd);
}

static void wake_managed(int id)
{
    const QrtsThrPrgrCallbacks* cb = &intrnl->fixed.managed_cb[id];
    cb->wakeup(cb->arg);
}

static void wake_unmanaged(int id)
{
    ThrPrgrUnmanagedEntry* e = &intrnl->fixed.unmanaged_cb[id];
    // Acquire: the callbacks stored at registration are seen.
    Sint32 state = qthr_atomic32_add_read_acqb(&e->state, UM_CALL);
    if (state & UM_REGISTERED)
        e->cb.wakeup(e->cb.arg);
    // Release: the call has ended before an unregistering thread that sees
    // the count drop goes on.
    qthr_atomic32_add_relb(&e->state, -UM_CALL);
}

static void wake_own(QrtsThrPrgrData* tpd)
{
    if (tpd->is_managed) {
        wake_managed(tpd->id);
    } else {
        const QrtsThrPrgrCallbacks* cb = &intrnl->fixed.unmanaged_cb[tpd->id].cb;
        cb->wakeup(cb->arg);
    }
}

// The managed thread that completes progress for others: scheduler 1.
static int hand_off_id(void)
{
    return intrnl->fixed.managed_no > 1 ? 1 : 0;
}

static void publish_confirmed(QrtsThrPrgrData* tpd, QrtsThrPrgrVal val)
{
    tpd->confirmed = val;
    // Release: the thread's wake-up requests and other work before the
    // confirmation are seen by the leader that reads it. The full barrier
    // after it orders the confirmation before the thread's next reads.
    qthr_atomic_set_mb(&intrnl->fixed.thr[tpd->id].value, (Sint)val);
}

static int wakeups_pending(void)
{
    qthr_full_barrier();
    for (int ix = 0; ix < 4; ix++) {
        if (qthr_atomic32_read(&intrnl->fixed.managed_wu[ix]->len) != 0 ||
            qthr_atomic32_read(&intrnl->fixed.unmanaged_wu[ix]->len) != 0)
            return 1;
    }
    return 0;
}

// Leaves the block count; the thread that brings a blocking system's count
// to zero wakes the blocker.
static void block_count_dec(void)
{
    // Release: what the thread did before it stopped is seen by the blocker.
    // The full barrier orders the decrement before its next flag reads.
    Sint32 bc = qthr_atomic32_dec_read_mb(&intrnl->misc.block_count);
    if (bc == 0) {
        // Acquire: pairs with the blocker's release of the record.
        qthr_ts_event* tse = (qthr_ts_event*)qthr_atomic_read_acqb(&intrnl->misc.blocker_event);
        if (tse)
            qthr_event_set(&tse->event);
    }
}

// Re-enters the block count; nonzero when a block is in effect.
static int block_count_inc(void)
{
    // Acquire and release with a full barrier after: the blocker's work is
    // seen when the block is over, and the flag reads come after.
    Sint32 bc = qthr_atomic32_inc_read_mb(&intrnl->misc.block_count);
    return (bc & BC_UNBLOCKED) == 0;
}

// A managed thread stops here while a block is in effect, sleeping through
// its own callbacks. Its confirmed value stays as it was (not WAITING).
static void block_thread(QrtsThrPrgrData* tpd)
{
    const QrtsThrPrgrCallbacks* cb = &intrnl->fixed.managed_cb[tpd->id];
    do {
        block_count_dec();
        for (;;) {
            cb->prepare_wait(cb->arg);
            // Acquire: pairs with the unblocker's release of the flag.
            if (!(qthr_atomic32_read_acqb(&intrnl->misc.lflgs) & LFLG_BLOCK))
                break;
            cb->wait(cb->arg);
        }
    } while (block_count_inc());
    qrts_thr_prgr_hooks.finalize_wait();
    cb->finalize_wait(cb->arg);
}

// Obeys a block unless the calling thread holds it.
static void block_if_blocking(QrtsThrPrgrData* tpd, Sint32 lflgs)
{
    if ((lflgs & LFLG_BLOCK) && !tpd->is_blocking)
        block_thread(tpd);
}

// ---------------------------------------------------------------------------
// Start-up

void qrts_thr_progress_pre_init(void)
{
    int res = qthr_tsd_key_create(&qrts_thr_prgr_data_key__, "qrts_thr_prgr_data_key");
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread specific data key");
    intrnl = nullptr;
    qthr_atomic_init(&qrts_thr_prgr__, 0);
}

static Uint line_round(Uint size)
{
    return (size + QRTS_CACHE_LINE_SIZE - 1) & ~(Uint)(QRTS_CACHE_LINE_SIZE - 1);
}

// Takes `size` bytes from *p, each piece starting on its own cache line.
static void* carve(char** p, Uint size)
{
    void* piece = *p;
    *p += line_round(size);
    return piece;
}

void qrts_thr_progress_init(int no_schedulers, int managed, int unmanaged)
{
    int um_high_sz = (unmanaged - 1) / 1024 + 1;
    int um_low_sz = (unmanaged - 1) / 32 + 1;
    Uint size = line_round(sizeof(QrtsThrPrgrInternalData)) + managed * line_round(sizeof(ThrPrgrLine)) +
                line_round(managed * sizeof(QrtsThrPrgrCallbacks)) +
                4 * (line_round(sizeof(ThrPrgrManagedWakeup)) + line_round(managed * sizeof(int))) +
                line_round(unmanaged * sizeof(ThrPrgrUnmanagedEntry)) +
                4 * (line_round(sizeof(ThrPrgrUnmanagedWakeup)) + line_round(um_high_sz * sizeof(qthr_atomic32)) +
                     line_round(um_low_sz * sizeof(qthr_atomic32)));
    char* p = (char*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_THR_PRGR_INTERNAL_DATA, size);
    memset(p, 0, size);

    QrtsThrPrgrInternalData* in = (QrtsThrPrgrInternalData*)carve(&p, sizeof(QrtsThrPrgrInternalData));
    qthr_atomic32_init(&in->misc.lflgs, LFLG_NO_LEADER);
    qthr_atomic32_init(&in->misc.wakeup_hint, 0);
    qthr_atomic32_init(&in->misc.block_count, BC_UNBLOCKED | managed);
    qthr_atomic_init(&in->misc.blocker_event, 0);
    qthr_atomic32_init(&in->misc.pref_wakeup_used, 0);
    qthr_atomic32_init(&in->misc.managed_count, 0);
    qthr_atomic32_init(&in->misc.managed_id, no_schedulers);
    qthr_atomic32_init(&in->misc.unmanaged_id, -1);
    in->misc.chk_next_ix = 0;
    qthr_atomic32_init(&in->misc.umrefc_ix_current, 0);
    in->misc.umrefc_ix_waiting = -1;
    qthr_atomic_init(&in->umrefc[0].value, 0);
    qthr_atomic_init(&in->umrefc[1].value, 0);

    in->fixed.managed_no = managed;
    in->fixed.thr = (ThrPrgrLine*)carve(&p, managed * line_round(sizeof(ThrPrgrLine)));
    for (int i = 0; i < managed; i++)
        qthr_atomic_init(&in->fixed.thr[i].value, 0);
    in->fixed.managed_cb = (QrtsThrPrgrCallbacks*)carve(&p, managed * sizeof(QrtsThrPrgrCallbacks));
    for (int ix = 0; ix < 4; ix++) {
        ThrPrgrManagedWakeup* mwd = (ThrPrgrManagedWakeup*)carve(&p, sizeof(ThrPrgrManagedWakeup));
        qthr_atomic32_init(&mwd->len, 0);
        mwd->id = (int*)carve(&p, managed * sizeof(int));
        in->fixed.managed_wu[ix] = mwd;
    }

    in->fixed.unmanaged_no = unmanaged;
    in->fixed.unmanaged_cb = (ThrPrgrUnmanagedEntry*)carve(&p, unmanaged * sizeof(ThrPrgrUnmanagedEntry));
    for (int i = 0; i < unmanaged; i++)
        qthr_atomic32_init(&in->fixed.unmanaged_cb[i].state, 0);
    for (int ix = 0; ix < 4; ix++) {
        ThrPrgrUnmanagedWakeup* umwd = (ThrPrgrUnmanagedWakeup*)carve(&p, sizeof(ThrPrgrUnmanagedWakeup));
        qthr_atomic32_init(&umwd->len, 0);
        umwd->high_sz = um_high_sz;
        umwd->low_sz = um_low_sz;
        umwd->high = (qthr_atomic32*)carve(&p, um_high_sz * sizeof(qthr_atomic32));
        umwd->low = (qthr_atomic32*)carve(&p, um_low_sz * sizeof(qthr_atomic32));
        in->fixed.unmanaged_wu[ix] = umwd;
    }
    qrts_thr_prgr_lflgs__ = &in->misc.lflgs;
    qrts_thr_prgr_wakeup_hint__ = &in->misc.wakeup_hint;
    // Everything above is written before any thread can find the data.
    qthr_full_barrier();
    intrnl = in;
}

// ---------------------------------------------------------------------------
// Registration

// A thread registers once. The record of a thread that blocked before it
// registered is dropped, keeping its block nesting.
static int take_over_existing_record(const char* func)
{
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    if (!tpd)
        return 0;
    if (!tpd->is_temporary)
        qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Double register of thread\n", THR_PRGR_SOURCE, __LINE__, func);
    int is_blocking = tpd->is_blocking;
    drop_temp_record(tpd);
    return is_blocking;
}

QrtsThrPrgrHooks qrts_thr_prgr_hooks QRTS_LOW_WRITE;

QrtsThrPrgrData* qrts_thr_progress_register_managed_thread(QrtsSchedulerData* esdp,
                                                           const QrtsThrPrgrCallbacks* callbacks,
                                                           int pref_wakeup, int hand_off_waker)
{
    int is_blocking = take_over_existing_record(__func__);
    int sched_no = 0;
    QrtsThrPrgrData* tpd = esdp ? qrts_thr_prgr_hooks.sched_record(esdp, &sched_no)
                                : (QrtsThrPrgrData*)qrts_alloc(QRTS_ALC_T_THR_PRGR_DATA, sizeof(QrtsThrPrgrData));

    int id;
    if (pref_wakeup && qthr_atomic32_cmpxchg(&intrnl->misc.pref_wakeup_used, 1, 0) == 0)
        id = 0;
    else if (esdp)
        id = sched_no;
    else
        id = qthr_atomic32_inc_read(&intrnl->misc.managed_id);
    if (id >= intrnl->fixed.managed_no)
        qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Too many managed registered threads\n", THR_PRGR_SOURCE, 609,
                  __func__);

    set_identity(tpd, id, 1, is_blocking, 0);
    init_wakeup_request(tpd);
    tpd->leader = 0;
    tpd->active = 1;
    tpd->hand_off_waker = hand_off_waker;
    tpd->confirmed = 0;
    tpd->leader_state.current = QRTS_THR_PRGR_WAITING;
    tpd->leader_state.next = 0;
    tpd->leader_state.chk_mgd_ix = 0;
    tpd->leader_state.umrefc_ix_current = 0;
    tpd->leader_state.umrefc_ix_waiting = -1;
    set_tsd(tpd);

    qthr_atomic32_inc(&intrnl->misc.lflgs);  // one more active thread
    QrtsThrPrgrCallbacks* cb = &intrnl->fixed.managed_cb[id];
    *cb = *callbacks;

    // No managed thread runs past registration before all have registered.
    cb->prepare_wait(cb->arg);
    // Acquire and release: this thread's callbacks are published to the
    // others, and the thread that completes the count sees all of theirs.
    Sint32 registered = qthr_atomic32_inc_read_mb(&intrnl->misc.managed_count);
    if (registered == intrnl->fixed.managed_no) {
        for (int i = 0; i < intrnl->fixed.managed_no; i++)
            if (i != id)
                wake_managed(i);
    } else {
        // Acquire: the callbacks of every thread counted are seen.
        while (qthr_atomic32_read_acqb(&intrnl->misc.managed_count) != intrnl->fixed.managed_no) {
            cb->wait(cb->arg);
            cb->prepare_wait(cb->arg);
        }
    }
    cb->finalize_wait(cb->arg);
    return tpd;
}

void qrts_thr_progress_register_unmanaged_thread(const QrtsThrPrgrCallbacks* callbacks)
{
    int is_blocking = take_over_existing_record(__func__);
    QrtsThrPrgrData* tpd =
        (QrtsThrPrgrData*)qrts_alloc(QRTS_ALC_T_THR_PRGR_DATA, offsetof(QrtsThrPrgrData, leader));
    int id = qthr_atomic32_inc_read(&intrnl->misc.unmanaged_id);
    if (id >= intrnl->fixed.unmanaged_no)
        qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Too many unmanaged registered threads\n", THR_PRGR_SOURCE, 548,
                  __func__);
    set_identity(tpd, id, 0, is_blocking, 0);
    init_wakeup_request(tpd);
    set_tsd(tpd);

    ThrPrgrUnmanagedEntry* e = &intrnl->fixed.unmanaged_cb[id];
    e->cb = *callbacks;
    // Release: a waker that sees the flag sees the callbacks.
    qthr_atomic32_set_relb(&e->state, UM_REGISTERED);
}

// The entry keeps its id (ids are never given again); clearing only its
// argument would leave a pending wake-up free to call the callback with a
// null argument, or with the argument just before the thread frees it. So
// the flag goes first and the unregistration waits for calls in progress.
void qrts_thr_progress_unregister_unmanaged_thread(void)
{
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    QRTS_ASSERT(tpd && !tpd->is_managed && !tpd->is_temporary);
    ThrPrgrUnmanagedEntry* e = &intrnl->fixed.unmanaged_cb[tpd->id];
    // Full barrier both ways: every wake-up that adds after this sees the
    // flag clear.
    qthr_atomic32_read_band_mb(&e->state, ~UM_REGISTERED);
    // Acquire: pairs with each waker's release after its call.
    for (int spins = 0; qthr_atomic32_read_acqb(&e->state) != 0; spins++) {
        if (spins % 64 == 63)
            sched_yield();
        else
            qthr_spin_body();
    }
    e->cb.arg = nullptr;
    set_tsd(nullptr);
    qrts_free(QRTS_ALC_T_THR_PRGR_DATA, tpd);
}

// ---------------------------------------------------------------------------
// Confirming and leading

int qrts_thr_progress_update__(QrtsThrPrgrData* tpd)
{
    QRTS_ASSERT(tpd->is_managed && !tpd->leader);
    QrtsThrPrgrVal val = qrts_thr_progress_current();
    if (tpd->confirmed == val)
        publish_confirmed(tpd, qrts_thr_progress_val_inc(val));
    // Relaxed: a flag seen late only delays the claim or the stop.
    Sint32 lflgs = qthr_atomic32_read(&intrnl->misc.lflgs);
    if ((lflgs & LFLG_NO_LEADER) && (tpd->active || (lflgs & LFLG_ACTIVE_MASK) == 0)) {
        // Acquire: the pass state the last leader left behind is seen.
        lflgs = qthr_atomic32_read_band_acqb(&intrnl->misc.lflgs, ~LFLG_NO_LEADER);
        if (lflgs & LFLG_NO_LEADER)
            tpd->leader = 1;
    }
    return tpd->leader || (lflgs & LFLG_BLOCK);
}

// Runs the wake-ups due at `value`.
static void handle_wakeup_requests(QrtsThrPrgrVal value)
{
    int ix = (int)(value & 3);
    ThrPrgrManagedWakeup* mwd = intrnl->fixed.managed_wu[ix];
    // Relaxed: each id was stored before its thread confirmed this value,
    // which the leader read with acquire.
    Sint32 n = qthr_atomic32_read(&mwd->len);
    if (n != 0) {
        for (Sint32 i = 0; i < n; i++)
            wake_managed(mwd->id[i]);
        qthr_atomic32_set(&mwd->len, 0);
    }

    ThrPrgrUnmanagedWakeup* umwd = intrnl->fixed.unmanaged_wu[ix];
    // Acquire: pairs with the requesters' release of the count, after their
    // bits.
    if (qthr_atomic32_read_acqb(&umwd->len) == 0)
        return;
    for (int hix = 0; hix < umwd->high_sz; hix++) {
        Uint32 hv = (Uint32)qthr_atomic32_read_band(&umwd->high[hix], 0);
        while (hv) {
            int j = __builtin_ctz(hv);
            hv &= hv - 1;
            int lix = hix * 32 + j;
            Uint32 lv = (Uint32)qthr_atomic32_read_band(&umwd->low[lix], 0);
            while (lv) {
                int k = __builtin_ctz(lv);
                lv &= lv - 1;
                wake_unmanaged(lix * 32 + k);
            }
        }
    }
    qthr_atomic32_set(&umwd->len, 0);
}

int qrts_thr_progress_leader_update(QrtsThrPrgrData* tpd)
{
    QRTS_ASSERT(tpd->is_managed);
    if (!tpd->leader) {
        // Not the leader: only a block to obey.
        block_if_blocking(tpd, qthr_atomic32_read(&intrnl->misc.lflgs));
        return 0;
    }

    QrtsThrPrgrLeaderState* ls = &tpd->leader_state;
    int managed_no = intrnl->fixed.managed_no;
    if (ls->current == QRTS_THR_PRGR_WAITING) {
        // A new leader starts a pass. Relaxed reads: leaders alone write
        // the value and the pass state, and the post was taken with acquire.
        QrtsThrPrgrVal current = (QrtsThrPrgrVal)qthr_atomic_read(&qrts_thr_prgr__);
        ls->current = current;
        ls->next = qrts_thr_progress_val_inc(current);
        ls->chk_mgd_ix = intrnl->misc.chk_next_ix;
        ls->umrefc_ix_current = qthr_atomic32_read(&intrnl->misc.umrefc_ix_current);
        ls->umrefc_ix_waiting = intrnl->misc.umrefc_ix_waiting;
        if (tpd->confirmed == current)
            publish_confirmed(tpd, ls->next);
    }

    // Every other managed thread must have confirmed `next` or be waiting.
    for (; ls->chk_mgd_ix < managed_no; ls->chk_mgd_ix++) {
        if (ls->chk_mgd_ix == tpd->id)
            continue;
        // Acquire: what the thread did before confirming (its wake-up
        // requests among it) is seen.
        QrtsThrPrgrVal val = (QrtsThrPrgrVal)qthr_atomic_read_acqb(&intrnl->fixed.thr[ls->chk_mgd_ix].value);
        if (val != ls->next && val != QRTS_THR_PRGR_WAITING)
            goto unfinished;
    }

    // Then the unmanaged delays that began before the step.
    if (ls->umrefc_ix_waiting < 0) {
        int cix = ls->umrefc_ix_current;
        // Acquire: pairs with the release of each delay's end.
        if (qthr_atomic_read_acqb(&intrnl->umrefc[cix].value) != 0) {
            // New delays go to the other counter; wait for this one.
            int nix = cix ^ 1;
            qthr_atomic32_set(&intrnl->misc.umrefc_ix_current, nix);
            ls->umrefc_ix_current = nix;
            ls->umrefc_ix_waiting = cix;
            qthr_full_barrier();
            if (qthr_atomic_read_acqb(&intrnl->umrefc[cix].value) != 0)
                goto unfinished;
        }
    } else if (qthr_atomic_read_acqb(&intrnl->umrefc[ls->umrefc_ix_waiting].value) != 0) {
        goto unfinished;
    }

    {
        // Advance. The leader's own confirmation of the following value is
        // ordered by the release store of the value after it.
        QrtsThrPrgrVal next = ls->next;
        QrtsThrPrgrVal after = qrts_thr_progress_val_inc(next);
        tpd->confirmed = after;
        qthr_atomic_set(&intrnl->fixed.thr[tpd->id].value, (Sint)after);
        // Release: what every confirming thread did before its confirmation
        // is seen by whoever sees the new value.
        qthr_atomic_set_relb(&qrts_thr_prgr__, (Sint)next);
        qthr_full_barrier();
        ls->current = next;
        ls->next = after;
        handle_wakeup_requests(next);
        // Relaxed: the hint only spaces passes (see its field).
        if (qthr_atomic32_read(&intrnl->misc.wakeup_hint) && !wakeups_pending())
            qthr_atomic32_set(&intrnl->misc.wakeup_hint, 0);
        if (ls->umrefc_ix_waiting >= 0) {
            ls->umrefc_ix_waiting = -1;
            // Relaxed: the flag only steers the drain check of unmanaged delays.
            qthr_atomic32_read_band(&intrnl->misc.lflgs, ~LFLG_WAITING_UM);
        }
        ls->chk_mgd_ix = intrnl->misc.chk_next_ix;
    }

unfinished:
    if (!tpd->active) {
        // An inactive thread gives the post up.
        int umrefc_wait = ls->umrefc_ix_waiting;
        tpd->leader = 0;
        ls->current = QRTS_THR_PRGR_WAITING;
        intrnl->misc.umrefc_ix_waiting = umrefc_wait;
        Sint32 flgs = LFLG_NO_LEADER | (umrefc_wait >= 0 ? LFLG_WAITING_UM : 0);
        // Release: the next leader sees the pass state stored above.
        Sint32 lflgs = qthr_atomic32_read_bor_relb(&intrnl->misc.lflgs, flgs);
        block_if_blocking(tpd, lflgs);
        if (umrefc_wait >= 0) {
            // The counter may have drained after the check above, with no
            // leader left to see it.
            qthr_full_barrier();
            if (qthr_atomic_read(&intrnl->umrefc[umrefc_wait].value) == 0 && wakeups_pending())
                wake_own(tpd);
        }
    } else {
        block_if_blocking(tpd, qthr_atomic32_read(&intrnl->misc.lflgs));
    }
    return tpd->leader;
}

int qrts_thr_progress_active(QrtsThrPrgrData* tpd, int on)
{
    QRTS_ASSERT(tpd->is_managed);
    // Relaxed: the count only decides who may take the leader post.
    if (on) {
        QRTS_ASSERT(!tpd->active);
        tpd->active = 1;
        qthr_atomic32_inc(&intrnl->misc.lflgs);
        return 0;
    }
    QRTS_ASSERT(tpd->active);
    tpd->active = 0;
    qthr_atomic32_dec(&intrnl->misc.lflgs);
    if (qrts_thr_progress_update(tpd))
        return qrts_thr_progress_leader_update(tpd);
    return 0;
}

void qrts_thr_progress_prepare_wait(QrtsThrPrgrData* tpd)
{
    QRTS_ASSERT(tpd->is_managed && !tpd->is_blocking);
    block_count_dec();
    tpd->confirmed = QRTS_THR_PRGR_WAITING;
    qthr_atomic_set_mb(&intrnl->fixed.thr[tpd->id].value, (Sint)QRTS_THR_PRGR_WAITING);
    // No leader, no unmanaged wait and no active thread: with wake-ups
    // pending somebody must advance the value.
    Sint32 lflgs = qthr_atomic32_read(&intrnl->misc.lflgs);
    if ((lflgs & ~LFLG_BLOCK) == LFLG_NO_LEADER && wakeups_pending())
        wake_managed(tpd->hand_off_waker ? hand_off_id() : tpd->id);
}

int qrts_thr_progress_finalize_wait(QrtsThrPrgrData* tpd)
{
    QRTS_ASSERT(tpd->is_managed);
    QrtsThrPrgrVal current = qrts_thr_progress_current();
    for (;;) {
        publish_confirmed(tpd, qrts_thr_progress_val_inc(current));
        QrtsThrPrgrVal now = qrts_thr_progress_current();
        if (now == current)
            break;
        current = now;
    }
    if (block_count_inc())
        block_thread(tpd);
    else
        qrts_thr_prgr_hooks.finalize_wait();
    if (qrts_thr_progress_update(tpd))
        return qrts_thr_progress_leader_update(tpd);
    return 0;
}

// Relaxed, and read first so that repeated requests leave the line shared:
// the hint only spaces passes (see its field).
static void set_wakeup_hint(void)
{
    if (!qthr_atomic32_read(&intrnl->misc.wakeup_hint))
        qthr_atomic32_set(&intrnl->misc.wakeup_hint, 1);
}

void qrts_thr_progress_wakeup(QrtsThrPrgrData* tpd, QrtsThrPrgrVal value)
{
    QRTS_ASSERT(value != QRTS_THR_PRGR_WAITING);
    if (qrts_thr_progress_has_reached(value)) {
        wake_own(tpd);
        return;
    }
    int ix = (int)(value & 3);
    if (tpd->is_managed) {
        QRTS_ASSERT(tpd->confirmed != QRTS_THR_PRGR_WAITING);
        if (tpd->wakeup_request[ix] == value)
            return;
        if (tpd->confirmed == value) {
            // The leader may publish this value any moment, past the list.
            value = qrts_thr_progress_val_inc(value);
            ix = (int)(value & 3);
            if (tpd->wakeup_request[ix] == value)
                return;
        }
        tpd->wakeup_request[ix] = value;
        ThrPrgrManagedWakeup* mwd = intrnl->fixed.managed_wu[ix];
        // Relaxed: the id is published by this thread's next confirmation.
        Sint32 n = qthr_atomic32_inc_read(&mwd->len);
        mwd->id[n - 1] = tpd->id;
        set_wakeup_hint();
    } else {
        if (tpd->wakeup_request[ix] == value)
            return;
        ThrPrgrUnmanagedWakeup* umwd = intrnl->fixed.unmanaged_wu[ix];
        int lix = tpd->id >> 5;
        int hix = lix >> 5;
        qthr_atomic32_read_bor(&umwd->low[lix], (Sint32)(1u << (tpd->id & 31)));
        qthr_atomic32_read_bor(&umwd->high[hix], (Sint32)(1u << (lix & 31)));
        // Release: the bits are seen by the leader that reads the count; the
        // full barrier orders the count before the value is read again.
        qthr_atomic32_inc_mb(&umwd->len);
        set_wakeup_hint();
        if (!qrts_thr_progress_has_reached(value))
            tpd->wakeup_request[ix] = value;
        else
            wake_own(tpd);
    }
}

// ---------------------------------------------------------------------------
// Unmanaged delays

QrtsThrPrgrDelayHandle qrts_thr_progress_unmanaged_delay__(void)
{
    // Acquire: reads of the index stay before the counter update.
    int ix = qthr_atomic32_read_acqb(&intrnl->misc.umrefc_ix_current);
    for (;;) {
        // Full barrier after: the delay is counted before the thread reads
        // the shared memory it protects.
        qthr_atomic_inc_mb(&intrnl->umrefc[ix].value);
        int now = qthr_atomic32_read_acqb(&intrnl->misc.umrefc_ix_current);
        if (now == ix)
            return ix;
        // The leader switched counters meanwhile: hold the delay in the new
        // one, so that a leader waiting for the old one is not held up.
        qrts_thr_progress_unmanaged_continue__(ix);
        ix = now;
    }
}

void qrts_thr_progress_unmanaged_continue__(QrtsThrPrgrDelayHandle handle)
{
    QRTS_ASSERT(handle == 0 || handle == 1);
    // Release: the thread's reads end before the count drops; the full
    // barrier orders the drop before the flag read below.
    if (qthr_atomic_dec_read_mb(&intrnl->umrefc[handle].value) != 0)
        return;
    // Acquire: the leader's flags and the callbacks behind them are seen.
    Sint32 lflgs = qthr_atomic32_read_acqb(&intrnl->misc.lflgs);
    if ((lflgs & ~LFLG_BLOCK) == (LFLG_NO_LEADER | LFLG_WAITING_UM) && wakeups_pending())
        wake_managed(hand_off_id());
}

// ---------------------------------------------------------------------------
// Blocking

// Another thread blocks: a managed thread stops as any blocked thread; any
// other thread, which has no callbacks to sleep through, polls until that
// block is over.
static void wait_for_other_blocker(QrtsThrPrgrData* tpd)
{
    if (tpd->is_managed) {
        block_thread(tpd);
        return;
    }
    // Acquire: pairs with the unblocker's release of the flag.
    while (qthr_atomic32_read_acqb(&intrnl->misc.lflgs) & LFLG_BLOCK)
        qrts_milli_sleep(1);
}

// Returns the number of managed threads still running (0 after a wait).
static int thr_progress_block(QrtsThrPrgrData* tpd, int wait)
{
    if (tpd->is_blocking++)
        return 0;
    for (;;) {
        // Acquire: the work of a previous blocker is seen.
        Sint32 lflgs = qthr_atomic32_read_bor_acqb(&intrnl->misc.lflgs, LFLG_BLOCK);
        if (!(lflgs & LFLG_BLOCK))
            break;
        wait_for_other_blocker(tpd);
    }

    qthr_ts_event* tse = nullptr;
    if (wait) {
        tse = qthr_get_ts_event();
        qthr_event_reset(&tse->event);
        // Release: the record is complete before a thread that brings the
        // count to zero reads it.
        qthr_atomic_set_relb(&intrnl->misc.blocker_event, (Sint)tse);
    }
    if (tpd->is_managed)
        qthr_atomic32_dec(&intrnl->misc.block_count);  // bit 31 still set: no zero yet
    // Acquire and release with a full barrier: from here on every thread
    // that leaves the count may be the last.
    Sint32 bc = qthr_atomic32_read_band_mb(&intrnl->misc.block_count, ~BC_UNBLOCKED);
    int running = bc & ~BC_UNBLOCKED;
    if (!wait)
        return running;
    // Acquire: the stopped threads' work is seen.
    int prev = qrts_thr_prgr_hooks.msacc_sleep();
    while (qthr_atomic32_read_acqb(&intrnl->misc.block_count) != 0) {
        qthr_event_wait(&tse->event);
        qthr_event_reset(&tse->event);
    }
    qrts_thr_prgr_hooks.msacc_restore(prev);
    return 0;
}

void qrts_thr_progress_block(void)
{
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    if (!tpd)
        tpd = make_temp_record();
    thr_progress_block(tpd, 1);
}

void qrts_thr_progress_unblock(void)
{
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    QRTS_ASSERT(tpd && tpd->is_blocking > 0);
    if (--tpd->is_blocking)
        return;

    int managed_no = intrnl->fixed.managed_no;
    int start = 0;
    int to_wake = managed_no;
    if (tpd->is_managed) {
        start = tpd->id + 1 >= managed_no ? 0 : tpd->id + 1;
        to_wake = managed_no - 1;
        qthr_atomic32_inc(&intrnl->misc.block_count);  // the blocker re-enters
    } else if (!tpd->is_temporary && managed_no > 0) {
        start = tpd->id % managed_no;
    }
    qthr_ts_event* tse = (qthr_ts_event*)qthr_atomic_read(&intrnl->misc.blocker_event);
    qthr_atomic_set(&intrnl->misc.blocker_event, 0);
    // Release on both: the blocker's work is seen by the threads it frees.
    qthr_atomic32_read_bor_relb(&intrnl->misc.block_count, BC_UNBLOCKED);
    qthr_atomic32_read_band_relb(&intrnl->misc.lflgs, ~LFLG_BLOCK);
    qthr_full_barrier();

    // Wake the stopped threads; those waiting in thread progress sleep for
    // their own reasons and stay asleep.
    for (int k = 0, ix = start; k < to_wake; k++, ix = ix + 1 >= managed_no ? 0 : ix + 1) {
        if ((QrtsThrPrgrVal)qthr_atomic_read(&intrnl->fixed.thr[ix].value) != QRTS_THR_PRGR_WAITING)
            wake_managed(ix);
    }

    if (tpd->is_temporary)
        drop_temp_record(tpd);
    if (tse)
        qthr_leave_ts_event(tse);
}

int qrts_thr_progress_is_blocking(void)
{
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    return tpd && tpd->is_blocking;
}

int qrts_thr_progress_fatal_error_block(QrtsThrPrgrData* tmp)
{
    if (!intrnl)
        return 0;
    QrtsThrPrgrData* tpd = qrts_thr_progress_data();
    if (!tpd) {
        set_identity(tmp, -1, 0, 0, 1);
        // Without the record under the key the block still takes effect; a
        // failure here must not start another fatal report.
        (void)qthr_tsd_set(qrts_thr_prgr_data_key__, tmp);
        qrts_thr_prgr_data_fast__ = tmp;
        tpd = tmp;
    }
    return thr_progress_block(tpd, 0);
}

void qrts_thr_progress_fatal_error_wait(Sint64 timeout_ms)
{
    if (!intrnl)
        return;
    Sint64 start = qrts_os_monotonic_time();
    Sint64 left = timeout_ms;
    for (;;) {
        if (qrts_milli_sleep(100) == 0)
            left -= 100;
        // Acquire: the stopped threads' work is seen.
        if (qthr_atomic32_read_acqb(&intrnl->misc.block_count) == 0)
            break;
        if (left <= 0)
            break;
        if (qrts_os_monotonic_time() - start >= timeout_ms * 1000000)
            break;
    }
}

void qrts_thr_progress_dbg_print_state(void)
{
    if (!intrnl)
        return;
    qrts_fprintf(stderr, "--- thread progress ---\n");
    qrts_fprintf(stderr, "current=%b64u\n", (Uint64)qrts_thr_progress_current());
    for (int id = 0; id < intrnl->fixed.managed_no; id++) {
        QrtsThrPrgrVal val = (QrtsThrPrgrVal)qthr_atomic_read(&intrnl->fixed.thr[id].value);
        if (val == QRTS_THR_PRGR_WAITING)
            qrts_fprintf(stderr, "  id=%d, current=WAITING\n", id);
        else
            qrts_fprintf(stderr, "  id=%d, current=%b64u\n", id, (Uint64)val);
    }
    qrts_fprintf(stderr, "-----------------------\n");
}
