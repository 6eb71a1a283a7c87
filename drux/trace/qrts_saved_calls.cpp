// The ring of a process's latest calls.
#include "drux/trace/qrts_saved_calls.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_trace.h"

// Markers are recognised by address alone, so save_calls must be given these very objects, not
// copies.
export_ qrts_exp_receive;
export_ qrts_exp_timeout;

// The ring: entries filled of len, the next one written at cur (the oldest
// once the ring is full).
struct SavedCalls {
    Uint32 len;
    Uint32 n;
    Uint32 cur;
    const export_* ct[];
};

static SavedCalls* ring(const process* p) { return (SavedCalls*)qrts_psd_get(p, QRTS_PSD_SAVED_CALLS_BUF); }

// The new ring is installed before the old one is freed, so the slot never refers to freed memory.
// The entries start unset; n at 0 keeps them from being read.
Uint qrts_set_saved_calls(process* p, Uint n)
{
    SavedCalls* fresh = nullptr;
    if (n) {
        fresh = (SavedCalls*)qrts_alloc(QRTS_ALC_T_CALLS_BUF, sizeof(SavedCalls) + n * sizeof(const export_*));
        fresh->len = (Uint32)n;
        fresh->n = fresh->cur = 0;
    }
    SavedCalls* old = (SavedCalls*)qrts_psd_set(p, QRTS_PSD_SAVED_CALLS_BUF, fresh);
    Uint old_len = old ? old->len : 0;
    if (old)
        qrts_free(QRTS_ALC_T_CALLS_BUF, old);
    return old_len;
}

// Does nothing without a ring or for a sensitive process. With len 3, a fourth call overwrites
// slot 0 and leaves cur at 1.
void save_calls(process* p, const export_* e)
{
    SavedCalls* r = ring(p);
    if (!r || (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE))
        return;
    r->ct[r->cur] = e;
    r->cur = r->cur + 1 == r->len ? 0 : r->cur + 1;
    if (r->n < r->len)
        r->n++;
}

Term qrts_saved_calls_list(const process* p, QrtsHeapFactory* hf)
{
    const SavedCalls* r = ring(p);
    if (!r)
        return am_false;
    // Worst case per entry: 2 words for the list cell and 4 for the tuple. Markers need no tuple,
    // so the final hp may stop short of the reservation.
    Term* hp = qrts_reserve_heap(hf, r->n * (2 + 4));
    Term list = NIL;
    // Built from the latest back, so that the oldest comes first.
    Uint32 i = r->cur;
    for (Uint32 k = 0; k < r->n; k++) {
        // After calls A, B, C, D with len 3, the slots hold D, B, C and cur is 1. The walk visits
        // 0, 2, 1, and prepending gives [B, C, D].
        i = i == 0 ? r->len - 1 : i - 1;
        const export_* e = r->ct[i];
        Term item;
        if (e == &qrts_exp_receive) {
            item = am_receive;
        } else if (e == &qrts_exp_timeout) {
            item = am_timeout;
        } else {
            item = qrts_tuple3(hp, e->info.module, e->info.function, make_small((Sint)e->info.arity));
            hp += 4;
        }
        list = CONS(hp, item, list);
        hp += 2;
    }
    hf->hp = hp;
    return list;
}
