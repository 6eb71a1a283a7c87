// The heap checker run after collections in the torture configuration and
// by the collector's tests; the torture configuration adds the consistency
// checks of qrts_heap_checks.h.
#include "drux/gc/qrts_gc.h"

#include <cstdlib>

#include "drux/gc/qrts_gc_deps.h"
#include "drux/gc/qrts_heap_checks.h"
#include "drux/mem/qrts_literal_range.h"
#include "drux/proc/qrts_proc_dict.h"
#include "sys/posix/qrts_exit.h"

bool qrts_test_gc_torture = false;

void qrts_test_gc_torture_from_env(void)
{
    const char* torture = getenv("DRUX_TEST_GC_TORTURE");
    qrts_test_gc_torture = torture && *torture;
}

static bool check_in_frags(const HeapFragment* hf, const Term* ptr)
{
    for (; hf; hf = hf->next)
        if (ptr >= hf->mem && ptr < hf->mem + hf->used_size)
            return true;
    return false;
}

bool qrts_gc_points_home(const process* p, Term t)
{
    if (!is_list(t) && !is_boxed(t))
        return true;
    const Term* ptr = ptr_val(t);
    return (ptr >= p->heap && ptr < p->htop) || (p->old_heap && ptr >= p->old_heap && ptr < p->old_top) ||
           qrts_is_literal_ptr(ptr) || check_in_frags(p->heap_frags, ptr);
}

// Whether the base of a view whose original is a heap bitstring at home lies
// in that bitstring (its data, up to just past its end).
static bool check_view_base(const process* p, const SubBits* sb)
{
    if ((sb->base_flags & QRTS_SUB_BITS_VOLATILE) || !is_boxed(sb->orig) || !qrts_gc_points_home(p, sb->orig))
        return true;
    const Term* orig = boxed_val(sb->orig);
    if (header_kind(orig[0]) != HEAP_BITS_SUBTAG)
        return true;
    const Term* base = (const Term*)(sb->base_flags & ~(Uint)QRTS_SUB_BITS_FLAGS_MASK);
    return base >= orig && base <= orig + 1 + header_arity(orig[0]);
}

// Walks the words of an area as a heap (headers skip their words that are
// no terms; a SubBits's last word, its original, is a term, and its base
// must lie in a heap original) or as a stack or array of roots (headers are
// return addresses and catch marks). Returns the index of the first word
// that points away (*view: a view's base), or -1.
static Sint check_area(const process* p, const Term* from, const Term* to, bool stack, bool* view)
{
    for (const Term* q = from; q < to; q++) {
        Term w = *q;
        if (is_header(w)) {
            if (stack || is_arity_value(w))
                continue;
            if (header_kind(w) == SUB_BITS_SUBTAG && !check_view_base(p, (const SubBits*)q)) {
                *view = true;
                return q - from;
            }
            q = qrts_gc_skip_object(q) - 1;
            continue;
        }
        if (!qrts_gc_points_home(p, w))
            return q - from;
    }
    return -1;
}

const Term* qrts_gc_find_wild_word(const process* p, const Term* from, const Term* to, bool stack)
{
    bool view = false;
    Sint at = check_area(p, from, to, stack, &view);
    return at >= 0 ? from + at : nullptr;
}

const Term* qrts_gc_skip_object(const Term* q)
{
    Term w = *q;
    if (is_arity_value(w))
        return q + 1;
    if (header_kind(w) == SUB_BITS_SUBTAG)
        return q + SUB_BITS_SIZE - 1;  // the original, the last word, is a term
    return q + 1 + header_arity(w);
}

struct CheckedRoots {
    const process* p;
    QrtsHeapFault* fault;
    bool ok;
};

static void check_roots(void* arg, Term* v, Uint n)
{
    CheckedRoots* c = (CheckedRoots*)arg;
    bool view = false;
    Sint at = c->ok ? check_area(c->p, v, v + n, true, &view) : -1;
    if (at >= 0) {
        *c->fault = {"native-function arguments", (Uint)at};
        c->ok = false;
    }
}

bool qrts_gc_heap_check(const process* p, const Term* roots, int n, QrtsHeapFault* fault)
{
    struct Area {
        const char* name;
        const char* view_name;
        const Term* from;
        const Term* to;
        bool stack;
    };
    const QrtsProcDict* pd = p->dictionary;
    const Area areas[] = {
        {"young heap", "young heap view base", p->heap, p->htop, false},
        {"stack", nullptr, p->stop, p->hend, true},
        {"old heap", "old heap view base", p->old_heap, p->old_top, false},
        {"dictionary", nullptr, pd ? pd->data : nullptr, pd ? pd->data + pd->array_size : nullptr, true},
        {"root", nullptr, roots, roots + n, true},
    };
    if (p->stop < p->htop) {
        *fault = {"stack and heap overlap", 0};
        return false;
    }
    for (const Area& a : areas) {
        bool view = false;
        Sint at = a.from ? check_area(p, a.from, a.to, a.stack, &view) : -1;
        if (at >= 0) {
            *fault = {view ? a.view_name : a.name, (Uint)at};
            return false;
        }
    }
    CheckedRoots nfunc = {p, fault, true};
    qrts_gc_nfunc_roots((process*)p, check_roots, &nfunc);
    return nfunc.ok;
}

void qrts_gc_torture_check(const process* p, const Term* roots, int n)
{
    QrtsHeapFault fault;
    if (!qrts_gc_heap_check(p, roots, n, &fault))
        QRTS_INTERNAL_ERROR("heap check after a collection: %s word %lu points away", fault.area,
                            (unsigned long)fault.index);
    // The consistency checks of what the walk above does not cover: the
    // message queue, the dictionary and the process's own root words.
    verify_process_roots(const_cast<process*>(p));
}
