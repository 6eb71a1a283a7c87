// Thread-preferred test instances: one per thread index, in the test
// allocator's instance table, with the carrier pool of the test allocator.
#pragma once

#include "drux/mem/qrts_alloc_thr.h"
#include "tests/drux/mem/alloc_test_support.h"
#include "tests/support/leak_check.h"

// Instance 0 (shared, locked) and instances 1..n (one thread each).
struct AlcThrPrefSet {
    // The instance table, which the test allocator's thread-preference spec
    // points at: like start-up's, the table and its instances live as long
    // as the process.
    QrtsAllctr** allctr;

    // The start parameters of instance ix of a pooled, thread-preferred kind.
    static QrtsAllctrInit init_of(int ix, int n)
    {
        QrtsAllctrInit in = alc_test_init();
        in.ix = ix;
        in.ts = ix == 0;
        in.tpref = n + 1;
        in.acul = 60;
        in.acful = 0;
        in.acnl = 1000;
        in.cp = QRTS_ALC_A_TEST_ALLOC;
        return in;
    }

    // n thread-preferred instances plus instance 0; `adjust` may change each
    // instance's parameters. Installs them as the test allocator's table.
    explicit AlcThrPrefSet(int n, void (*adjust)(QrtsAllctrInit*) = nullptr) : allctr(new QrtsAllctr*[n + 1])
    {
        drux_test_keep(allctr);
        for (int ix = 0; ix <= n; ix++) {
            QrtsAllctrInit in = init_of(ix, n);
            if (adjust)
                adjust(&in);
            allctr[ix] = alc_test_start(alc_test_strategies[6] /* aoffcbf */, in);
        }
        QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[QRTS_ALC_A_TEST_ALLOC];
        ts->enabled = 1;
        ts->thr_pref = 1;
        ts->aix = QRTS_ALC_A_TEST_ALLOC;
        ts->size = n + 1;
        ts->allctr = allctr;
    }

    void* extra() { return &qrts_allctr_thr_spec[QRTS_ALC_A_TEST_ALLOC]; }

    void* alloc(Uint size) { return qrts_alcu_alloc_thr_pref(QRTS_ALC_T_TESTING, extra(), size); }
    void* realloc(void* p, Uint size) { return qrts_alcu_realloc_thr_pref(QRTS_ALC_T_TESTING, extra(), p, size); }
    void free(void* p) { qrts_alcu_free_thr_pref(QRTS_ALC_T_TESTING, extra(), p); }

    // Carriers an instance still holds anywhere: its lists, its carriers in
    // the pool, its carriers waiting for thread progress.
    static UWord carriers_held(QrtsAllctr* a)
    {
        UWord n = alc_test_carriers(a) + (UWord)qthr_atomic_read(&a->cpool.stat.no_carriers);
        for (QrtsCarrier* c = a->cpool.dc_list.first; c; c = c->next)
            n++;
        return n;
    }
};

// Binds the calling thread to instance ix (its own record, kept for good).
inline QrtsThrAllocData* alc_test_bind_thread(int ix)
{
    QrtsThrAllocData* tad = new QrtsThrAllocData();
    drux_test_keep(tad);
    qrts_alloc_register_delayed_dealloc_handler_thread(tad, ix);
    return tad;
}

// The owner's delayed-dealloc aux work, as its scheduler will run it.
inline int alc_test_handle_dd(QrtsThrAllocData* tad)
{
    int need = 0, more = 0;
    QrtsThrPrgrVal val = QRTS_THR_PRGR_WAITING;
    return qrts_alloc_handle_delayed_dealloc(tad, &need, &val, &more);
}
