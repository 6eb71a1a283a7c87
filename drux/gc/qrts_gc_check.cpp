// The heap checker run after collections in the torture configuration and
// by the collector's tests.
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/proc/qrts_proc_dict.h"
#include "sys/posix/qrts_exit.h"

bool qrts_test_gc_torture = false;

static bool check_in_frags(const HeapFragment* hf, const Term* ptr)
{
    for (; hf; hf = hf->next)
        if (ptr >= hf->mem && ptr < hf->mem + hf->used_size)
            return true;
    return false;
}

static bool check_points_home(const process* p, Term t)
{
    if (!is_list(t) && !is_boxed(t))
        return true;
    const Term* ptr = ptr_val(t);
    return (ptr >= p->heap && ptr < p->htop) || (p->old_heap && ptr >= p->old_heap && ptr < p->old_top) ||
           qrts_is_literal_ptr(ptr) || check_in_frags(p->heap_frags, ptr);
}

// Walks the words of an area as a heap (headers skip their words that are
// no terms; a SubBits's last word, its original, is a term) or as a stack
// (headers are return addresses and catch marks). Returns the index of the
// first word that points away, or -1.
static Sint check_area(const process* p, const Term* from, const Term* to, bool stack)
{
    for (const Term* q = from; q < to; q++) {
        Term w = *q;
        if (is_header(w)) {
            if (stack || is_arity_value(w))
                continue;
            q += header_kind(w) == SUB_BITS_SUBTAG ? SUB_BITS_SIZE - 2 : header_arity(w);
            continue;
        }
        if (!check_points_home(p, w))
            return q - from;
    }
    return -1;
}

bool qrts_gc_heap_check(const process* p, const Term* roots, int n, QrtsHeapFault* fault)
{
    struct Area {
        const char* name;
        const Term* from;
        const Term* to;
        bool stack;
    };
    const QrtsProcDict* pd = p->dictionary;
    const Area areas[] = {
        {"young heap", p->heap, p->htop, false},
        {"stack", p->stop, p->hend, true},
        {"old heap", p->old_heap, p->old_top, false},
        {"dictionary", pd ? pd->data : nullptr, pd ? pd->data + pd->array_size : nullptr, true},
        {"root", roots, roots + n, true},
    };
    if (p->stop < p->htop) {
        *fault = {"stack and heap overlap", 0};
        return false;
    }
    for (const Area& a : areas) {
        Sint at = a.from ? check_area(p, a.from, a.to, a.stack) : -1;
        if (at >= 0) {
            *fault = {a.name, (Uint)at};
            return false;
        }
    }
    return true;
}

void qrts_gc_torture_check(const process* p, const Term* roots, int n)
{
    QrtsHeapFault fault;
    if (!qrts_gc_heap_check(p, roots, n, &fault))
        QRTS_INTERNAL_ERROR("heap check after a collection: %s word %lu points away", fault.area,
                            (unsigned long)fault.index);
}
