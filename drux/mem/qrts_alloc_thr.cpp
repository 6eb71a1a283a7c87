// Binding threads to allocator instances, and the delayed-dealloc aux work.
#include "drux/mem/qrts_alloc_thr.h"

#include "drux/mem/qrts_alloc_util.h"
#include "sys/posix/qrts_exit.h"

QRTS_LOW_WRITE qthr_tsd_key qrts_thr_alloc_data_key;

void qrts_alloc_thr_init(void)
{
    int res = qthr_tsd_key_create(&qrts_thr_alloc_data_key, "qrts_alc_data_key");
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread specific data key");
}

void qrts_alloc_register_delayed_dealloc_handler_thread(QrtsThrAllocData* tad, int ix)
{
    tad->delayed_dealloc_handler = 1;
    tad->pref_ix = ix;
    tad->pref_allctr[0] = nullptr;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        const QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[a];
        tad->pref_allctr[a] = tspec->enabled && tspec->thr_pref && ix < tspec->size ? tspec->allctr[ix] : nullptr;
    }
    int res = qthr_tsd_set(qrts_thr_alloc_data_key, tad);
    if (res != 0)
        qrts_thr_fatal_error(res, "set thread specific data");
}

int qrts_alloc_handle_delayed_dealloc(QrtsThrAllocData* tad, int* need_thr_prgr, QrtsThrPrgrVal* thr_prgr_p,
                                      int* more_work)
{
    int done = 0;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++)
        if (QrtsAllctr* allctr = tad->pref_allctr[a])
            done |= qrts_alcu_check_delayed_dealloc(allctr, 1, need_thr_prgr, thr_prgr_p, more_work);
    return done;
}

unsigned qrts_alloc_fix_alloc_shrink(int ix, unsigned flags)
{
    unsigned res = 0;
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        const QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[a];
        if (tspec->enabled && tspec->thr_pref && ix < tspec->size && tspec->allctr[ix]->fix)
            res |= qrts_alcu_fix_alloc_shrink(tspec->allctr[ix], flags);
    }
    return res;
}
