#include "tests/support/gc_support.h"

#include "drux/bits/qrts_binary.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/term/qrts_copy.h"
#include "tests/support/proc_support.h"

GcTestProcess::GcTestProcess(Uint heap_words, Uint fullsweep_after)
{
    drux_test_init_process_table();
    p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    p->heap = p->htop = p->high_mark = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, heap_words * sizeof(Term));
    p->hend = p->stop = p->heap + heap_words;
    p->heap_size = heap_words;
    // The start-up defaults (test programs read no flags).
    p->min_heap_size = 233;
    p->min_bin_vheap_size = p->bin_vheap_block = p->bin_old_vheap_block = 32768;
    p->fullsweep_after = (Uint16)fullsweep_after;
    p->reds_left = 4000;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = 6;
}

GcTestProcess::~GcTestProcess()
{
    // The off-heap objects live in the heaps: released first.
    qrts_erase_dicts(p);
    qrts_cleanup_empty_process(p);
    qrts_deallocate_young_generation(p);
    if (p->old_heap)
        qrts_free(QRTS_ALC_T_OLD_HEAP, p->old_heap);
    qrts_free(QRTS_ALC_T_PROC, p);
}

Term* GcTestProcess::take(Uint words)
{
    EXPECT_LE(words, free_words());
    Term* hp = p->htop;
    p->htop += words;
    return hp;
}

Term GcTestProcess::put(Term t)
{
    SharedCopyInfo info;
    copy_shared_init_info(&info, nullptr, false);
    Uint sz = copy_shared_calculate(t, &info);
    Term* hp = take(sz);
    Term c = copy_shared_perform_x(t, sz, &info, &hp, &p->off_heap);
    copy_shared_destroy_info(&info);
    return c;
}

Term GcTestProcess::bin_ref(Binary* bin)
{
    Term* hp = take(BIN_REF_SIZE);
    BinRef* br = (BinRef*)hp;
    br->thing_word = HEADER_BIN_REF;
    br->val = bin;
    qrts_bin_inc_refc(bin);
    qrts_offheap_link(&p->off_heap, hp);
    p->off_heap.overhead += bin->orig_size / sizeof(Uint);
    return make_boxed(hp);
}

static bool gc_points_home(process* p, Term t)
{
    if (!is_list(t) && !is_boxed(t))
        return true;
    Term* ptr = ptr_val(t);
    return (ptr >= p->heap && ptr < p->htop) || (p->old_heap && ptr >= p->old_heap && ptr < p->old_top) ||
           qrts_is_literal_ptr(ptr);
}

// Walks the words of an area as a heap: headers skip their non-term words.
static bool gc_area_ok(process* p, Term* from, Term* to, bool stack, const char** where, Term** at)
{
    for (Term* q = from; q < to; q++) {
        Term w = *q;
        if (is_header(w)) {
            if (stack || is_arity_value(w))
                continue;
            q += header_kind(w) == SUB_BITS_SUBTAG ? SUB_BITS_SIZE - 2 : header_arity(w);
            continue;
        }
        if (!gc_points_home(p, w)) {
            *at = q;
            return false;
        }
    }
    (void)where;
    return true;
}

::testing::AssertionResult gc_heap_ok(process* p, const Term* roots, int n)
{
    const char* where = "";
    Term* at = nullptr;
    if (p->heap_frags || p->parked_heap)
        return ::testing::AssertionFailure() << "fragments or a parked heap remain";
    if (!gc_area_ok(p, p->heap, p->htop, false, &where, &at))
        return ::testing::AssertionFailure() << "young heap word " << (at - p->heap) << " points away";
    if (!gc_area_ok(p, p->stop, p->hend, true, &where, &at))
        return ::testing::AssertionFailure() << "stack word " << (at - p->stop) << " points away";
    if (p->old_heap && !gc_area_ok(p, p->old_heap, p->old_top, false, &where, &at))
        return ::testing::AssertionFailure() << "old heap word " << (at - p->old_heap) << " points away";
    for (int i = 0; i < n; i++)
        if (!gc_points_home(p, roots[i]))
            return ::testing::AssertionFailure() << "root " << i << " points away";
    if (p->stop < p->htop)
        return ::testing::AssertionFailure() << "stack and heap overlap";
    return ::testing::AssertionSuccess();
}
