/*
 * Builds a process record by hand, fills its young heap with terms and checks the heap after a
 * collection. The heap grows up from the start of one block while the empty stack sits at its end,
 * so the words between htop and stop are what the builders can use. Terms are placed by moving
 * htop forward.
 */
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
    // The size pass comes first because its result fixes how many words to take; the copying pass
    // then works from the same info, which must stay alive until it is done.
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
    // Overhead is counted in words: with 8-byte words, a 4096-byte binary adds 512.
    p->off_heap.overhead += bin->orig_size / sizeof(Uint);
    return make_boxed(hp);
}

::testing::AssertionResult gc_heap_ok(process* p, const Term* roots, int n)
{
    if (p->heap_frags || p->parked_heap)
        return ::testing::AssertionFailure() << "fragments or a parked heap remain";
    QrtsHeapFault fault;
    if (!qrts_gc_heap_check(p, roots, n, &fault))
        return ::testing::AssertionFailure() << fault.area << " word " << fault.index << " points away";
    return ::testing::AssertionSuccess();
}

Term gc_test_list_among_garbage(process* p, int n)
{
    Term list = NIL;
    for (int i = 0; i < n; i++) {
        // This cell is never linked into the list, so nothing refers to it. With n = 3 the result
        // is 2, 1, 0 in 12 words, 6 of them dead. The caller must have made sure of the room, as
        // htop moves without a check.
        CONS(p->htop, make_small(0), NIL);
        p->htop += 2;
        list = CONS(p->htop, make_small(i), list);
        p->htop += 2;
    }
    return list;
}
