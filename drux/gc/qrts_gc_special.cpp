// Collections built from the collector: copying the terms of a literal area
// that is going away into a process, and hibernation.
#include <climits>
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/gc/qrts_gc_internal.h"
#include "drux/gc/qrts_gc_offset.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/posix/qrts_exit.h"

static Uint gc_cap_cost(Uint64 cost) { return (Uint)(cost < 1 ? 1 : cost > INT_MAX ? INT_MAX : cost); }

static bool gc_on_normal_sched(QrtsSchedulerData* esdp) { return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL; }

// ---------------------------------------------------------------------------
// Hibernation

static Uint gc_hibernate(process* p, bool check_long_gc)
{
    if (p->flags & F_DISABLE_GC)
        QRTS_INTERNAL_ERROR("!(p->flags & F_DISABLE_GC)");
    p->flags |= F_IS_HIBERNATED;
    qrts_gc_fetch_signals(p);
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    if (esdp && esdp->type != QRTS_SCHED_TYPE_NORMAL) {
        p->flags &= ~(Uint32)(F_DIRTY_HIBERNATE | F_DIRTY_MAJOR | F_DIRTY_MINOR);
    } else if (check_long_gc && gc_on_normal_sched(esdp)) {
        const Uint32 entry_flags = p->flags;
        Uint size = p->heap_frag_words + (Uint)(p->htop - p->heap) + qrts_stack_words(p) + qrts_old_heap_used(p) +
                    QRTS_GC_NEED_RESERVE;
        if (!(qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ) && size < QRTS_GC_POTENTIALLY_LONG)
            size += qrts_gc_msgq_count(p, QRTS_GC_POTENTIALLY_LONG - size);
        if (size >= QRTS_GC_POTENTIALLY_LONG) {
            p->flags |= F_DIRTY_MAJOR;
            qrts_set_dirty_active_sys(p);
        }
        if (p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR)) {
            p->flags = entry_flags | F_DIRTY_HIBERNATE;
            return 1;
        }
    }
    const Uint set_aside = qrts_gc_set_aside_words(p);
    qrts_gc_adopt_frag_off_heap(p);
    qrts_gc_state_set(p, true);
    QRTS_GC_OVERRUN_CHECK(p);

    // Everything live into a temporary block, as a full sweep.
    const Uint tmp_sz = qrts_gc_young_gen_size(p) + qrts_stack_words(p) + qrts_old_heap_used(p);
    Term* tmp = (Term*)qrts_alloc(QRTS_ALC_T_TMP_HEAP, (tmp_sz ? tmp_sz : 1) * sizeof(Term));
    QrtsGcCopy c = {};
    c.htop = tmp;
    QrtsGcRootSet rs;
    qrts_gc_setup_rootset(&rs, p, p->arg_regs, p->live_args);
    qrts_gc_move_roots(&c, &rs);
    qrts_gc_cleanup_rootset(&rs);
    qrts_gc_scan(&c, tmp, &c.htop);
    qrts_gc_sweep_off_heap(p, true, QrtsGcArea{});
    if (p->old_heap)
        qrts_free(QRTS_ALC_T_OLD_HEAP, p->old_heap);
    p->old_heap = p->old_top = p->old_end = nullptr;

    // Then into a heap of exactly the live data, 4 free words and the stack.
    const Uint live = (Uint)(c.htop - tmp);
    const Uint stack = qrts_stack_words(p);
    const Uint size = live + stack + QRTS_GC_NEED_RESERVE;
    Term* heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, size * sizeof(Term));
    memcpy(heap, tmp, live * sizeof(Term));
    qrts_gc_move_stack(p, heap, size);
    Term* const new_stop = p->stop;
    Term* const new_hend = p->hend;
    p->hend = p->stop = nullptr;  // the young block goes; its stack was moved
    qrts_deallocate_young_generation(p);
    p->heap = heap;
    p->htop = p->high_mark = heap + live;
    p->stop = new_stop;
    p->hend = new_hend;
    p->heap_size = size;
    p->flags &= ~(Uint32)F_GC_PENDING;
    p->live_frag_end = QRTS_INVALID_HFRAG_PTR;
    qrts_gc_offset_process(p, p->arg_regs, p->live_args, (Sint)((byte*)heap - (byte*)tmp), tmp, tmp + tmp_sz);
    qrts_free(QRTS_ALC_T_TMP_HEAP, tmp);
    qrts_trace_gc_set_aside(p, set_aside);
    QRTS_GC_OVERRUN_CHECK(p);
    if (QRTS_UNLIKELY(qrts_test_gc_torture))
        qrts_gc_torture_check(p, p->arg_regs, p->live_args);
    qrts_gc_state_set(p, false);
    return gc_cap_cost((Uint64)size / 100 + size / 10);
}

Uint qrts_garbage_collect_hibernate(process* p)
{
    Uint cost = gc_hibernate(p, true);
    qrts_charge_reds(p, cost);
    return cost;
}

// ---------------------------------------------------------------------------
// Literal collection

// One more count of what a copied off-heap object points at.
static void gc_ref_off_heap_target(QrtsOffHeapHeader* u)
{
    switch (header_kind(u->thing_word)) {
    case BIN_REF_SUBTAG:
        qrts_bin_inc_refc(((BinRef*)u)->val);
        break;
    case REF_SUBTAG:
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(((MagicRefThing*)u)->mb));
        break;
    default:
        qrts_ref_node_entry(((ExternalThing*)u)->node);
        break;
    }
}

Uint qrts_garbage_collect_literals(process* p, Term* literals, Uint byte_size, QrtsOffHeapHeader* area_off_heap,
                                   Sint budget)
{
    if (p->flags & (F_DISABLE_GC | F_GC_POSTPONED))
        QRTS_INTERNAL_ERROR("GC disabled");
    const Uint area_words = byte_size / sizeof(Term);
    const bool hibernated = (p->flags & F_IS_HIBERNATED) != 0;
    p->flags |= F_FULLSWEEP_NEEDED;
    qrts_gc_fetch_signals(p);
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    Uint young = 0;
    if (esdp && esdp->type != QRTS_SCHED_TYPE_NORMAL) {
        p->flags &= ~(Uint32)F_DIRTY_COPY_LITERALS;
    } else if (gc_on_normal_sched(esdp)) {
        young = qrts_gc_young_gen_size(p);
        Uint estimate = hibernated ? 3 * young + 2 * area_words : area_words + 2 * young;
        estimate += qrts_stack_words(p) + qrts_old_heap_used(p);
        if (!(qrts_proc_read_state(p) & QRTS_PSFLG_OFF_HEAP_MSGQ) && estimate < QRTS_GC_POTENTIALLY_LONG)
            estimate += qrts_gc_msgq_count(p, QRTS_GC_POTENTIALLY_LONG - estimate);
        if (estimate >= QRTS_GC_POTENTIALLY_LONG) {
            p->flags |= F_DIRTY_MAJOR | F_DIRTY_COPY_LITERALS;
            qrts_set_dirty_active_sys(p);
            return 10;
        }
    }
    Uint64 cost = qrts_gc_collect(p, QRTS_INVALID_HFRAG_PTR, 0, p->arg_regs, p->live_args, budget, young);
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
        return 0;
    if (p->old_heap) {
        // The major collection did not run: it went to a dirty scheduler
        // (a dirty collection was pending, or the queue made it long). The
        // copy goes with it, into the old heap that collection leaves
        // empty; a new old heap now would lose this one and its terms.
        if (p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR))
            p->flags |= F_DIRTY_COPY_LITERALS;
        return gc_cap_cost(cost);
    }

    const Uint old_sz = qrts_next_heap_size(area_words, 0);
    if (p->max_heap_size >> 3) {
        Uint total = old_sz + (Uint)(p->hend - p->heap);
        if (p->max_heap_size & QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS)
            total += (Uint)(p->bin_old_vheap + p->off_heap.overhead);
        if (total > (p->max_heap_size >> 3)) {
            if ((p->max_heap_size & QRTS_H_MAX_FLAG_ERROR_LOGGER) || qrts_gc_is_traced(p))
                qrts_gc_report_max_heap_size(p, total, 0, old_sz);
            if (p->max_heap_size & QRTS_H_MAX_FLAG_KILL) {
                qrts_set_self_exiting(p, am_killed);
                return 0;
            }
        }
    }
    qrts_gc_state_set(p, true);
    // The major collection left no old heap: the area's terms make one.
    p->old_heap = p->old_top = (Term*)qrts_alloc(QRTS_ALC_T_OLD_HEAP, old_sz * sizeof(Term));
    p->old_end = p->old_heap + old_sz;

    // Work on a temporary copy of the area, so that what was copied out of it
    // can be told by forwarding marks without writing to the area.
    Term* tmp = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (area_words ? area_words : 1) * sizeof(Term));
    memcpy(tmp, literals, area_words * sizeof(Term));
    const Sint offs = (Sint)((byte*)tmp - (byte*)literals);
    qrts_offset_heap(tmp, area_words, offs, literals, literals + area_words);
    qrts_gc_offset_process(p, p->arg_regs, p->live_args, offs, literals, literals + area_words);

    QrtsGcCopy c = {};
    c.old_top = p->old_top;
    c.only = {tmp, tmp + area_words};
    c.promote_all = true;
    QrtsGcRootSet rs;
    qrts_gc_setup_rootset(&rs, p, p->arg_regs, p->live_args);
    qrts_gc_move_roots(&c, &rs);
    qrts_gc_cleanup_rootset(&rs);
    Term* young_top = p->htop;
    qrts_gc_scan(&c, p->heap, &young_top);
    qrts_gc_scan(&c, p->old_heap, &c.old_top);
    p->old_top = c.old_top;

    // The copied off-heap objects take a count each and join the end of the
    // process's list, with the old objects.
    QrtsOffHeapHeader** tail = &p->off_heap.first;
    while (*tail)
        tail = &(*tail)->next;
    if (area_off_heap) {
        for (QrtsOffHeapHeader* u = (QrtsOffHeapHeader*)((byte*)area_off_heap + offs); u; u = u->next) {
            if (!is_boxed(u->thing_word))
                continue;
            QrtsOffHeapHeader* copy = (QrtsOffHeapHeader*)boxed_val(u->thing_word);
            gc_ref_off_heap_target(copy);
            *tail = copy;
            tail = &copy->next;
        }
    }
    *tail = nullptr;
    qrts_free(QRTS_ALC_T_TMP, tmp);
    // Nothing may still point into the temporary copy of the area.
    if (QRTS_UNLIKELY(qrts_test_gc_torture))
        qrts_gc_torture_check(p, p->arg_regs, p->live_args);
    qrts_gc_state_set(p, false);

    cost += gc_cap_cost(((Uint64)area_words + (Uint)(p->htop - p->heap)) / 10);
    if (hibernated)
        cost += gc_hibernate(p, false);
    return (Uint)(cost > INT_MAX ? INT_MAX : cost);
}
