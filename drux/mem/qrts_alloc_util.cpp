// The allocator framework: framework-wide state, instance start and stop,
// the default carrier hooks and carrier growth, and statistics helpers.
#include <cstring>
#include <sys/mman.h>

#include "drux/mem/qrts_alloc_internal.h"
#include "drux/mem/qrts_leak_checker.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "sys/posix/qrts_exit.h"

// Holds the settings shared by the allocator instances and takes an instance from start to stop.
// qrts_alcu_init must run first, since qrts_alcu_start refuses to work before it. The strategy
// fills its slots, then start copies the configuration, chooses the carrier hooks and may create a
// main carrier. The hooks fetch and return carrier memory, from segments or from the system
// allocator, and the growth function sizes the next multi-block carrier. Stop destroys the
// carriers that are left.
QRTS_LOW_WRITE QrtsAlcuInit qrts_alcu_settings;
QRTS_LOW_WRITE int qrts_madvise_discard_advice;
static QRTS_LOW_WRITE int alcu_initialized;

// Sizes of more than this percentage product are computed the other way.
#define QRTS_ALCU_OVERFLOW_DIVISOR ((UWord)100)

void qrts_alcu_init(const QrtsAlcuInit* init)
{
    qrts_alcu_pool_init();
    qrts_alcu_settings = *init;
    // Rounds up to a whole number of carrier alignments, which works because the alignment is a
    // power of two: one byte more than the alignment becomes twice the alignment, and 0 stays 0.
    qrts_alcu_settings.ycs = (init->ycs + QRTS_ALCU_CARRIER_ALIGN - 1) & ~(QRTS_ALCU_CARRIER_ALIGN - 1);
    // Linux: MADV_FREE lets the kernel take the pages lazily; MADV_DONTNEED
    // (the other advice) drops them at once.
    qrts_madvise_discard_advice = init->madtn ? MADV_DONTNEED : MADV_FREE;
    alcu_initialized = 1;
}

UWord qrts_alcu_percent(UWord size, UWord pct)
{
    // Dividing first avoids a wrapped product but drops the remainder, so it is kept for huge
    // sizes: 50 percent of 250 is 125 below, but would be 100 this way. Testing pct first avoids a
    // division by zero. For pct up to 100 the result fits.
    if (pct && size > ~(UWord)0 / pct)
        return pct * (size / 100);
    return pct * size / 100;
}

void qrts_alcu_set_abandon_limit(QrtsAllctr* a)
{
    QrtsAlcuCountSize t = qrts_alcu_crr_totals(&a->mbcs);
    // A snapshot of the current multi-block carrier total, so it has to be computed again when
    // that total changes. With 1000 bytes of carriers and a util_limit of 40 the limit is 400.
    a->cpool.abandon_limit = qrts_alcu_percent(t.size, a->cpool.util_limit);
}

void qrts_alcu_stat_crr_add(QrtsCarriersStats* cs, int mseg, UWord sz)
{
    QrtsAlcuCountSize* o = mseg ? &cs->mseg : &cs->sys_alloc;
    o->no++;
    o->size += sz;
    // The maximum is raised from the total of both sources after the update, so it records the
    // peak of the sum and not the sum of two separate peaks.
    QrtsAlcuCountSize t = qrts_alcu_crr_totals(cs);
    qrts_alcu_raise_max(&cs->max, &t);
}

void qrts_alcu_stat_crr_remove(QrtsCarriersStats* cs, int mseg, UWord sz)
{
    // The maximum is left alone, as it must keep the earlier peak. The mseg argument must match
    // the one given when the carrier was added, or the two counts drift apart.
    QrtsAlcuCountSize* o = mseg ? &cs->mseg : &cs->sys_alloc;
    o->no--;
    o->size -= sz;
}

// ---------------------------------------------------------------------------
// Default carrier hooks

// Carriers from segments hold the only pointers to many blocks of the C
// library: the leak checker scans them while they are carriers.
static void* default_mseg_alloc(QrtsAllctr* a, Uint* size, Uint flags)
{
    a->calls.mseg_alloc++;
    // The size goes in by pointer and may come back changed, so the root below is registered with
    // the value read after the call.
    void* seg = qrts_mseg_alloc_opt(QRTS_ALC_T_UNDEFINED, size, flags, &a->mseg_opt);
    if (seg)
        qrts_leak_checker_add_root(seg, *size);
    return seg;
}

static void* default_mseg_realloc(QrtsAllctr* a, void* seg, Uint old_size, Uint* new_size)
{
    a->calls.mseg_realloc++;
    void* nseg = qrts_mseg_realloc_opt(QRTS_ALC_T_UNDEFINED, seg, old_size, new_size, 0, &a->mseg_opt);
    // On failure the old segment is still in use, so its root must stay registered.
    if (nseg) {
        qrts_leak_checker_remove_root(seg, old_size);
        qrts_leak_checker_add_root(nseg, *new_size);
    }
    return nseg;
}

static void default_mseg_dealloc(QrtsAllctr* a, void* seg, Uint size, Uint flags)
{
    a->calls.mseg_dealloc++;
    // The root goes before the segment does, so that the leak checker does not scan memory already
    // given back.
    qrts_leak_checker_remove_root(seg, size);
    qrts_mseg_dealloc_opt(QRTS_ALC_T_UNDEFINED, seg, size, flags, &a->mseg_opt);
}

static void* default_sys_alloc(QrtsAllctr* a, Uint* size, int superaligned)
{
    a->calls.sys_alloc++;
    // Superaligned memory has its own allocation, reallocation and free functions, so the later
    // calls for this memory must get the same superaligned value.
    if (superaligned)
        return qrts_sys_aligned_alloc(QRTS_ALCU_CARRIER_ALIGN, *size);
    return qrts_sys_alloc(QRTS_ALC_T_UNDEFINED, nullptr, *size);
}

static void* default_sys_realloc(QrtsAllctr* a, void* ptr, Uint* size, Uint old_size, int superaligned)
{
    a->calls.sys_realloc++;
    if (superaligned)
        return qrts_sys_aligned_realloc(QRTS_ALCU_CARRIER_ALIGN, ptr, *size, old_size);
    return qrts_sys_realloc(QRTS_ALC_T_UNDEFINED, nullptr, ptr, *size);
}

static void default_sys_dealloc(QrtsAllctr* a, void* ptr, Uint, int superaligned)
{
    a->calls.sys_free++;
    if (superaligned)
        qrts_sys_aligned_free(QRTS_ALCU_CARRIER_ALIGN, ptr);
    else
        qrts_sys_free(QRTS_ALC_T_UNDEFINED, nullptr, ptr);
}

void* qrts_alcu_mmapper_mseg_alloc(QrtsAllctr* a, Uint* size, Uint flags)
{
    // Takes memory only from the supercarrier of mseg_mmapper, superaligned when a power-of-two
    // segment is asked for. The dealloc hook derives its flags the same way, so it must be given
    // the same QRTS_MSEG_FLG_2POW flag.
    int mflags = QRTS_MMAPFLG_SUPERCARRIER_ONLY | (flags & QRTS_MSEG_FLG_2POW ? QRTS_MMAPFLG_SUPERALIGNED : 0);
    a->calls.mseg_alloc++;
    return qrts_mmap(a->mseg_mmapper, mflags, size);
}

void* qrts_alcu_mmapper_mseg_realloc(QrtsAllctr* a, void* seg, Uint old_size, Uint* new_size)
{
    a->calls.mseg_realloc++;
    return qrts_mremap(a->mseg_mmapper, QRTS_MMAPFLG_SUPERCARRIER_ONLY, seg, old_size, new_size);
}

void qrts_alcu_mmapper_mseg_dealloc(QrtsAllctr* a, void* seg, Uint size, Uint flags)
{
    int mflags = QRTS_MMAPFLG_SUPERCARRIER_ONLY | (flags & QRTS_MSEG_FLG_2POW ? QRTS_MMAPFLG_SUPERALIGNED : 0);
    a->calls.mseg_dealloc++;
    qrts_munmap(a->mseg_mmapper, mflags, seg, size);
}

UWord qrts_alcu_default_next_mbc_size(QrtsAllctr* a)
{
    // The main carrier is left out of the count, so growth starts with the first carrier after it.
    // With smbcs 100, lmbcs 500 and mbcgs 4 the step is 100: n = 0 gives 100, n = 3 gives 400, and
    // from n = 4 on the size is 500.
    UWord n = a->mbcs.mseg.no + a->mbcs.sys_alloc.no;
    if (a->main_carrier && n > 0)
        n--;
    UWord size;
    if (n >= a->mbcgs)
        size = a->lmbcs;
    else
        size = a->smbcs + n * ((a->lmbcs - a->smbcs) / a->mbcgs);
    return size < a->min_mbc_size ? a->min_mbc_size : size;
}

int qrts_alcu_try_set_dyn_param(QrtsAllctr* a, QrtsAlcuDynParam param, UWord value)
{
    // Only the single-block-carrier threshold can be changed at run time, and values below 4000
    // are refused with 0 and no change.
    if (param != QRTS_ALCU_DYN_SBCT || value < 4000)
        return 0;
    qrts_alcu_set_sbct(a, value);
    return 1;
}

void qrts_alcu_set_sbct(QrtsAllctr* a, UWord sbct)
{
    a->sbct = sbct;
    // The limit stays 0 for an instance with a mutex, fixed-size lists or allocation tags.
    UWord limit = 0;
    if (!a->thread_safe && !a->fix && !a->atags) {
        // The largest request whose block (header, rounded to 8 bytes) fits
        // a multi-block carrier, plus one.
        UWord fits = ((QRTS_MBC_MAX_SIZE - a->mbc_header_size) & ~(UWord)7) - QRTS_ALCU_BLK_HDR_SZ + 1;
        limit = sbct < fits ? sbct : fits;
        // The field has 32 bits: without the cap, a limit of 0x100000000 would be cut to 0.
        if (limit > 0xffffffff)
            limit = 0xffffffff;
    }
    a->short_path_limit = (Uint32)limit;
}

// ---------------------------------------------------------------------------
// Start and stop

static void alignment_error(void)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:qrts_alcu_start: Alignment error\n", __FILE__, __LINE__);
}

int qrts_alcu_start(QrtsAllctr* a, const QrtsAllctrInit* init)
{
    if ((UWord)a & 7)
        alignment_error();
    // Nothing has been written yet, so a refusal here leaves the instance as the strategy prepared
    // it.
    if (!alcu_initialized || !init->name_prefix || !a->vsn_str || a->min_block_size < 8 || !a->get_free_block ||
        !a->link_free_block || !a->unlink_free_block || !a->strategy_options || a->mbc_header_size < sizeof(QrtsCarrier))
        return 0;

    a->mseg_opt = qrts_mseg_default_opt;
    a->mseg_opt.abs_shrink_th = init->asbcst;
    a->mseg_opt.rel_shrink_th = init->rsbcst;
    a->mseg_opt.sched_spec = init->tspec || init->tpref;

    a->name_prefix = init->name_prefix;
    a->ix = init->ix;
    a->alloc_no = init->alloc_no >= 1 && init->alloc_no <= QRTS_ALCU_NO_ALLOCATORS ? init->alloc_no : 0;
    // Allocator numbers start at 1 and the statistics array at 0: number 3 uses entry 2. A number
    // out of range has become 0 above and uses entry 0.
    a->stat_ix = a->alloc_no > 0 ? a->alloc_no - 1 : 0;
    a->mbc_stats = &a->mbcs.blocks[a->stat_ix];
    a->alloc_strat = init->alloc_strat;
    a->t = init->tspec ? init->tspec : init->tpref;
    a->ramv = init->ramv;
    a->atags = init->atags;
    a->mmbcs = init->mmbcs;
    a->rsbcmt = init->rsbcmt;
    a->rmbcmt = init->rmbcmt;
    a->mmsbc = init->mmsbc;
    a->mmmbc = init->mmmbc;
    a->smbcs = init->smbcs;
    // These two bounds protect the growth step in qrts_alcu_default_next_mbc_size: the difference
    // of the sizes cannot wrap, and the divisor is at least 1.
    a->lmbcs = init->lmbcs < init->smbcs ? init->smbcs : init->lmbcs;
    a->mbcgs = init->mbcgs < 1 ? 1 : init->mbcgs;

    // Adds the 8-byte block header and rounds up to a multiple of 8: 8 becomes 16 and 20 becomes
    // 32. A thread-preferred instance then raises 16 to 24.
    a->min_block_size = ((a->min_block_size + 8) + 7) & ~(UWord)7;
    if (init->tpref && a->min_block_size < 24)
        a->min_block_size = 24;  // a header and a delayed-dealloc element

    a->cpool.cp = -1;
    int test_alloc = a->alloc_no == QRTS_ALC_A_TEST_ALLOC;
    // Carrier migration needs an instance without a mutex, non-zero acul and acnl, and a pool
    // number; otherwise cp stays -1.
    if (!init->ts && init->acul && init->acnl && init->cp >= 0) {
        a->cpool.util_limit = init->acul;
        a->cpool.in_pool_limit = init->acful;
        a->cpool.carrier_limit = init->acnl;
        a->cpool.fblk_min_limit = init->acfml;
        a->cpool.cp = init->cp;
        if (a->alloc_strat != QRTS_ALC_STRAT_AOFF && !test_alloc)
            QRTS_INTERNAL_ERROR("Impossible carrier migration config.");
        // Pooled carriers are kept in the creator's pooled tree of address-order first fit.
        if (a->alloc_strat != QRTS_ALC_STRAT_AOFF)
            return 0;
        a->cpool.sentinel = &qrts_alcu_pool_sentinels[test_alloc ? 0 : init->cp];
    }

    // The segment allocator's thresholds are kept as given, the absolute one
    // small enough that a percentage of it cannot overflow.
    if (a->mseg_opt.abs_shrink_th > ~(UWord)0 / 100)
        a->mseg_opt.abs_shrink_th = ~(UWord)0 / 100;

    if (init->ts) {
        a->thread_safe = 1;
        const qthr_mutex_opt opt = {QTHR_LOCK_RANK_ALLOC_INSTANCE};
        int res = qthr_mutex_init_opt(&a->mutex, &opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
    }

    // A strategy may have set its own growth function before the start, and that one is kept.
    if (!a->next_mbc_size)
        a->next_mbc_size = qrts_alcu_default_next_mbc_size;

    qrts_alc_dd_queue_init(&a->dd_queue);
    a->dd_use = 0;
    if (init->tpref) {
        a->dd_use = 1;
        a->dd_ix = init->ix;
    }

    // Rounds the header up to a multiple of 8, for example 436 to 440, so that the first block and
    // its payload after the 8-byte block header are aligned.
    a->mbc_header_size = ((a->mbc_header_size + 8 + 7) & ~(UWord)7) - 8;

    a->sys_alloc = init->sys_alloc ? init->sys_alloc : default_sys_alloc;
    a->sys_realloc = init->sys_realloc ? init->sys_realloc : default_sys_realloc;
    a->sys_dealloc = init->sys_dealloc ? init->sys_dealloc : default_sys_dealloc;
    a->try_set_dyn_param = qrts_alcu_try_set_dyn_param;
    a->mseg_alloc = init->mseg_alloc ? init->mseg_alloc : default_mseg_alloc;
    a->mseg_realloc = init->mseg_realloc ? init->mseg_realloc : default_mseg_realloc;
    a->mseg_dealloc = init->mseg_dealloc ? init->mseg_dealloc : default_mseg_dealloc;
    a->mseg_mmapper = init->mseg_mmapper;
    // When only one source has a custom hook, carriers are forced to that source; otherwise some
    // could come from the default hook of the other. With both or neither given, no force flag is
    // set here.
    if (init->mseg_alloc && !init->sys_alloc) {
        a->crr_set_flgs = QRTS_CFLG_FORCE_MSEG;
        a->crr_clr_flgs = QRTS_CFLG_FORCE_SYS_ALLOC;
    } else if (init->sys_alloc && !init->mseg_alloc) {
        a->crr_set_flgs = QRTS_CFLG_FORCE_SYS_ALLOC;
        a->crr_clr_flgs = QRTS_CFLG_FORCE_MSEG;
    }

    // Index 0 gets a main carrier only when init asks for one, the other indexes whenever mmbcs is
    // set. The creation depends on the hooks, header size and growth function set above.
    if (a->mmbcs && (init->ix != 0 || init->main_carrier)) {
        QrtsBlock* blk = qrts_alcu_create_carrier(
            a, 0, QRTS_CFLG_MBC | QRTS_CFLG_FORCE_SIZE | QRTS_CFLG_FORCE_SYS_ALLOC | QRTS_CFLG_MAIN_CARRIER |
                      QRTS_CFLG_NO_CPOOL);
        if (!blk) {
            if (a->thread_safe)
                qthr_mutex_destroy(&a->mutex);
            qrts_exit(QRTS_EXIT_ABORT, "Failed to create main carrier for %salloc\n", a->name_prefix);
        }
        a->link_free_block(a, blk);
    }

    // The array belongs to whoever filled init; it is only reset here. Entry i serves the type i
    // places after QRTS_ALC_FIX_TYPE_FIRST.
    if (init->fix) {
        a->fix = init->fix;
        a->fix_shrink_scheduled = 0;
        for (int i = 0; i < QRTS_ALC_NO_FIXED_SIZES; i++) {
            QrtsAlcFixList* f = &a->fix[i];
            memset(f, 0, sizeof(*f));
            f->type_size = init->fix_type_size[i];
            f->type = qrts_alc_n2t[QRTS_ALC_FIX_TYPE_FIRST + i];
        }
    }
    // Comes after thread_safe, atags and fix are set, because the short-path limit depends on
    // them: called earlier, it would give an instance with fixed-size lists a non-zero limit.
    qrts_alcu_set_sbct(a, init->sbct);
    return 1;
}

void qrts_alcu_stop(QrtsAllctr* a)
{
    a->stopped = 1;
    // The cached blocks go with the main carrier.
    if (a->cache)
        *a->cache = QrtsAlcuCache{};
    // Both loops always take the first carrier again, so they end only because destroying a
    // carrier takes it off its list.
    while (a->sbc_list.first)
        qrts_alcu_destroy_carrier(a, qrts_sbc2blk(a->sbc_list.first), nullptr);
    while (QrtsCarrier* c = a->mbc_list.first) {
        if (c == a->main_carrier)
            a->main_carrier = nullptr;  // released with the rest
        qrts_alcu_destroy_carrier(a, qrts_mbc2first_blk(a, c), nullptr);
    }
    // Nobody uses the instance any more: carriers that waited for thread
    // progress go too.
    while (QrtsCarrier* c = a->cpool.dc_list.first) {
        // Replaces the progress value the carrier was waiting for, so that the call below can
        // release it now; the loop relies on the list getting shorter each time.
        c->cpool.thr_prgr = QRTS_THR_PRGR_WAITING;
        qrts_alcu_check_pending_dealloc_carrier(a, nullptr, nullptr, nullptr);
    }
    if (a->thread_safe) {
        int res = qthr_mutex_destroy(&a->mutex);
        if (res != 0)
            qrts_thr_fatal_error(res, "destroy mutex");
    }
}

// ---------------------------------------------------------------------------
// The unused check

static void verify_unused(QrtsAllctr* a)
{
    const int ix = qrts_alcu_stat_ix(a);
    const QrtsAlcuCountSize s = a->sbcs.blocks[ix].curr, m = a->mbcs.blocks[ix].curr;
    // Single-block use is judged by carriers, multi-block use by allocated blocks, because an
    // unused instance may still hold an empty multi-block carrier such as the main one.
    if (a->sbcs.sys_alloc.no + a->sbcs.mseg.no || m.no)
        qrts_exit(QRTS_EXIT_ABORT,
                  "%salloc() used when expected to be unused!\nTotal amount of blocks allocated: %bpu\n"
                  "Total amount of bytes allocated: %bpu\n",
                  a->name_prefix, s.no + m.no, s.size + m.size);
}

void qrts_alcu_verify_unused(QrtsAllctr* a)
{
    verify_unused(a);
}

void qrts_alcu_verify_unused_ts(QrtsAllctr* a)
{
    // The counters are read under the mutex, which exists only in instances started with ts; the
    // others need the variant without a lock.
    qthr_mutex_lock(&a->mutex);
    verify_unused(a);
    qthr_mutex_unlock(&a->mutex);
}
