// What system tasks and signal handling run in a process for code loading:
// the check whether it still uses a module's old code, and the check and
// the copy of the literals it uses in the literal area being released.
// These functions make one group on their own, so that a test of signal
// handling can supply the group itself.
#include "drux/proc/qrts_code_sys_task.h"

#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_module.h"
#include "drux/gc/qrts_gc.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_recv_marker.h"
#include "drux/term/qrts_atom_list.h"

// A range of memory, and whether an address lies in it.
struct MemRange {
    const char* start;
    Uint size;

    bool holds(const void* p) const { return (Uint)((const char*)p - start) < size; }
    // A list or boxed term word that points into the range.
    bool referred_by(Term w) const
    {
        Uint tag = primary_tag(w);
        return (tag == TAG_PRIMARY_LIST || tag == TAG_PRIMARY_BOXED) && holds(ptr_val(w));
    }
};

// The process no longer holds on to the exception it raised last.
static void clear_exception_state(process* p)
{
    p->fail_reason = 0;
    p->fvalue = NIL;
    p->ftrace = NIL;
}

// ---------------------------------------------------------------------------
// Old code

// The stack-trace record of the raw trace of p's last exception, or null.
static const QrtsStackTrace* raw_trace_record(const process* p)
{
    if (!is_tuple_arity(p->ftrace, 3))
        return nullptr;
    Term record = tuple_val(p->ftrace)[1];
    if (!is_boxed(record) || !boxed_val(record))
        return nullptr;
    Term header = *boxed_val(record);
    if (!is_big_header(header) || big_header_is_negative(header))
        return nullptr;
    return (const QrtsStackTrace*)boxed_val(record);
}

static bool trace_refers(const QrtsStackTrace* s, MemRange code)
{
    if (code.holds(s->pc) || code.holds(s->current))
        return true;
    for (Sint32 i = 0; i < s->depth; i++)
        if (code.holds(s->trace[i]))
            return true;
    return false;
}

static Term check_old_code(process* p, const QrtsModuleInstance* old, int* reds)
{
    if (!old->code_hdr)
        return am_false;
    *reds += 1;
    const MemRange code = {(const char*)old->code_hdr, old->code_length};
    if (code.holds(p->pc))
        return am_true;
    *reds += 1;
    if (const QrtsNativeFunc* nf = qrts_proc_nfunc(p)) {
        if (nf->saved_argc >= 0 &&
            (code.holds(nf->saved_current) || code.holds(nf->saved_pc) || code.holds(nf->saved_mfa)))
            return am_true;
    }
    *reds += (int)((p->hend - p->stop) / 32);
    for (const Term* sp = p->stop; sp < p->hend; sp++)
        if (qrts_is_return_address(*sp) && code.holds((const void*)*sp))
            return am_true;
    // A raw stack trace keeps nothing running in the code: it is dropped
    // so that it does not keep the code from being purged.
    const QrtsStackTrace* s = raw_trace_record(p);
    if (s && trace_refers(s, code))
        clear_exception_state(p);
    return am_false;
}

Term qrts_check_process_code(process* p, Term module, int* reds, int budget)
{
    *reds += 1;
    const unsigned code_ix = qrts_active_code_ix();
    const QrtsModule* modp = qrts_get_module(module, code_ix);
    if (!modp)
        return am_false;
    qrts_rlock_old_code(code_ix);
    Term result = check_old_code(p, &modp->old, reds);
    qrts_runlock_old_code(code_ix);
    return result;
}

// ---------------------------------------------------------------------------
// Literals of the area being released

QrtsLiteralArea* qrts_copy_literals_area(void)
{
    // Acquire: the area's words were written before the collector published
    // it (thread progress orders the rest).
    return qrts_copy_literal_area__.load(std::memory_order_acquire);
}

// Word by word: whether a term of [p, end) refers into the area.
static bool words_refer(const Term* p, const Term* end, MemRange area)
{
    for (; p < end; p++)
        if (area.referred_by(*p))
            return true;
    return false;
}

// Object by object: whether a heap area [p, end) refers into the area. A
// header skips the words of its object that hold no terms (a tuple's
// elements are terms); a sub-bitstring refers through the bitstring it
// views.
static bool heap_range_refers_to_area(const Term* p, const Term* end, MemRange area)
{
    while (p < end) {
        Term w = *p;
        if (!is_header(w)) {
            if (area.referred_by(w))
                return true;
            p++;
        } else if (is_arity_value(w)) {
            p++;
        } else if (header_subtag(w) == SUB_BITS_SUBTAG) {
            if (area.holds(ptr_val(((const SubBits*)p)->orig)))
                return true;
            p += SUB_BITS_SIZE;
        } else {
            p += 1 + header_arity(w);
        }
    }
    return false;
}

// The young block a postponed collection set aside, as far as it is used.
static Uint parked_words(const process* p)
{
    if (!p->parked_heap)
        return 0;
    return (p->flags & F_PARKED_HEAP_USED) ? p->parked_heap[p->heap_size - 1] : p->heap_size;
}

int qrts_check_copy_literals_gc_need(process* p, int* reds, char* start, Uint size)
{
    const MemRange area = {start, size};
    Uint scanned = 0;
    bool found = false;
    // Stops at the first area that refers; scanned counts every area
    // reached, that one included.
    auto scan = [&](bool (*walk)(const Term*, const Term*, MemRange), const Term* from, Uint words) {
        if (found)
            return;
        scanned += words;
        found = words > 0 && walk(from, from + words, area);
    };

    if (!(p->flags & F_DISABLE_GC)) {
        if (area.referred_by(p->fvalue))
            clear_exception_state(p);
        scan(words_refer, p->stop, (Uint)(p->hend - p->stop));
        scanned++;
        scan(heap_range_refers_to_area, p->heap, (Uint)(p->htop - p->heap));
        scan(heap_range_refers_to_area, p->parked_heap, parked_words(p));
        scan(heap_range_refers_to_area, p->old_heap, (Uint)(p->old_top - p->old_heap));
        Uint buckets;
        const Term* dict = qrts_pd_buckets(p, &buckets);
        scan(words_refer, dict, buckets);
        for (const HeapFragment* hf = p->heap_frags; hf; hf = hf->next)
            scan(heap_range_refers_to_area, hf->mem, hf->used_size);
        for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next) {
            if (qrts_is_recv_marker(m))
                continue;
            for (const HeapFragment* hf = qrts_msg_data_frags(m); hf; hf = hf->next)
                scan(heap_range_refers_to_area, hf->mem, hf->used_size);
        }
        scan(words_refer, p->arg_regs, p->live_args);
    } else {
        // Nothing is looked at: the process must collect once it may.
        found = true;
    }
    // One reduction per 512 words, at most 4000; nothing scanned (S = 0)
    // wraps to the most.
    Uint charge = (scanned - 1) / 512;
    *reds += (int)(charge < 3999 ? charge : 3999) + 1;
    return found;
}

int qrts_check_copy_literals_gc_need_max_reds(process* p)
{
    Uint buckets;
    (void)qrts_pd_buckets(p, &buckets);
    Uint words = (Uint)(p->hend - p->stop) + (Uint)(p->htop - p->heap) + 1 + parked_words(p) +
                 (Uint)(p->old_top - p->old_heap) + buckets + p->heap_frag_words;
    Uint b = words - 1;
    return b < 2048000 ? (int)(b / 512 + 1) : 4001;
}

Term qrts_copy_literals_gc(process* p, int* reds, int budget)
{
    QrtsLiteralArea* la = qrts_copy_literals_area();
    if (!la)
        return am_ok;
    if (p->flags & F_DISABLE_GC)
        return THE_NON_VALUE;
    *reds += (int)qrts_garbage_collect_literals(p, la->start, (Uint)((char*)la->end - (char*)la->start),
                                                la->off_heap, budget);
    return (p->flags & F_DIRTY_COPY_LITERALS) ? THE_NON_VALUE : am_ok;
}
