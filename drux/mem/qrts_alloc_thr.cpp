// Binding threads to allocator instances, and the delayed-dealloc aux work.
#include "drux/mem/qrts_alloc_thr.h"

#include "drux/mem/qrts_alloc_aux_work.h"

#include "drux/mem/qrts_alloc_util.h"
#include "drux/thr/qrts_sched_counts.h"
#include "sys/posix/qrts_exit.h"

// Gives a thread its allocator instances and lets it do their housekeeping. Binding fills a record
// supplied by the caller and publishes it under the key and in two thread-local variables; the
// other functions work from that record, the thread's index or an index passed in. The key must be
// created before a thread is bound.
QRTS_LOW_WRITE qthr_tsd_key qrts_thr_alloc_data_key;
constinit thread_local QrtsThrAllocData* qrts_thr_alloc_data_fast = nullptr;
constinit thread_local int qrts_thr_alloc_ix_fast = 0;
QrtsAllocAuxWorkHooks qrts_alloc_aux_work_hooks QRTS_LOW_WRITE;

void qrts_alloc_thr_init(void)
{
    int res = qthr_tsd_key_create(&qrts_thr_alloc_data_key, "qrts_alc_data_key");
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread specific data key");
}

void qrts_alloc_bind_thread(QrtsThrAllocData* tad, int ix, int handler, int own_instances)
{
    tad->delayed_dealloc_handler = handler;
    tad->pref_ix = ix;
    tad->pref_allctr[0] = nullptr;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        const QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[a];
        // An entry needs an index inside the kind's array: with size 4, index 4 gets null. Null
        // entries are skipped when delayed deallocations are handled.
        tad->pref_allctr[a] =
            own_instances && tspec->enabled && tspec->thr_pref && ix < tspec->size ? tspec->allctr[ix] : nullptr;
    }
    int res = qthr_tsd_set(qrts_thr_alloc_data_key, tad);
    if (res != 0)
        qrts_thr_fatal_error(res, "set thread specific data");
    // The pointer is kept, not a copy, so the record must live as long as the thread uses its
    // allocators.
    qrts_thr_alloc_data_fast = tad;
    qrts_thr_alloc_ix_fast = ix;
}

void qrts_alloc_register_delayed_dealloc_handler_thread(QrtsThrAllocData* tad, int ix)
{
    qrts_alloc_bind_thread(tad, ix, 1, 1);
}

int qrts_alloc_handle_delayed_dealloc(QrtsThrAllocData* tad, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                      int* more_work)
{
    // Results are or-ed, so an instance that had work does not keep the later ones from their
    // turn.
    int done = 0;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++)
        if (QrtsAllctr* allctr = tad->pref_allctr[a])
            done |= qrts_alcu_check_delayed_dealloc(allctr, 1, need_thr_prgr, thr_prgr_p, more_work);
    return done;
}

unsigned qrts_alloc_fix_alloc_shrink(int ix, unsigned flags)
{
    const QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[QRTS_ALC_A_FIX_ALLOC];
    if (tspec->enabled)
        return ix < tspec->size ? qrts_alcu_fix_alloc_shrink(tspec->allctr[ix], flags) : 0;
    const QrtsAllctrInfo* info = &qrts_allctrs_info[QRTS_ALC_A_FIX_ALLOC];
    // Without an instance per thread there is one shared instance, kept in extra; only index 0
    // shrinks it, so the work is not repeated for other indexes.
    if (ix == 0 && info->alloc_util && info->extra)
        return qrts_alcu_fix_alloc_shrink((QrtsAllctr*)info->extra, flags);
    return 0;
}

static void verify_nothing(QrtsAllctr*) {}

QrtsAlcuVerifyUnusedFn qrts_alloc_get_verify_unused_temp_alloc(QrtsAllctr** allctr)
{
    const QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[QRTS_ALC_A_TEMP_ALLOC];
    const int ix = qrts_thr_alloc_ix();
    if (qrts_allctrs_info[QRTS_ALC_A_TEMP_ALLOC].alloc_util && tspec->enabled && ix < tspec->size) {
        *allctr = tspec->allctr[ix];
        return qrts_alcu_verify_unused;
    }
    *allctr = nullptr;
    return verify_nothing;
}
