// Stack traces from a process's stack.
#include "drux/proc/qrts_stacktrace.h"

#include "drux/code/qrts_ranges.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_utils.h"

// Walks a process's stack from its top towards hend and turns the return addresses found there
// into a stack trace. qrts_build_stacktrace sets up a temporary record, lets qrts_save_stacktrace
// fill it, then resolves each address and builds the list through the heap factory. Both stack
// walks step over the multi-word frames of tracing.
int qrts_backtrace_depth QRTS_LOW_WRITE;

QrtsCodePtr qrts_printable_return_address(process* c_p, const Term* ptr)
{
    // The first word that is not a trace frame's is returned without a tag check, so ptr must
    // point at a return-address slot.
    while (ptr < c_p->hend) {
        if (int words = qrts_trace_frame_words(*ptr)) {
            ptr += words;
            continue;
        }
        return (QrtsCodePtr)*ptr;
    }
    qmb_assert_error("!\"No continuation pointer on stack\"", "qrts_printable_return_address", __FILE__, __LINE__);
}

void qrts_save_stacktrace(process* c_p, QrtsStackTrace* s)
{
    QrtsCodePtr prev = s->depth > 0 ? s->trace[s->depth - 1] : s->pc;
    const Term* ptr = c_p->stop;
    while (ptr < c_p->hend && s->depth < s->max_depth) {
        if (int words = qrts_trace_frame_words(*ptr)) {
            ptr += words;
            continue;
        }
        if (qrts_is_return_address(*ptr)) {
            QrtsCodePtr address = (QrtsCodePtr)*ptr;
            // One call seen twice (the raise pushes the faulting address,
            // which may also be the BIF's saved caller) is recorded once.
            if (address != prev) {
                // prev keeps the unshifted address, so consecutive frames with the same return
                // address, as in body recursion, give one entry.
                prev = address;
                s->trace[s->depth++] = (const char*)address - 1;
            }
        }
        ptr++;
    }
}

Term qrts_build_stacktrace(QrtsHeapFactory* hfact, process* rp, int depth, bool include_current)
{
    if (depth <= 0)
        return NIL;
    const Uint record_size = sizeof(QrtsStackTrace) + (Uint)depth * sizeof(QrtsCodePtr);
    QrtsStackTrace* s = (QrtsStackTrace*)qrts_alloc(QRTS_ALC_T_TMP, record_size);
    // The walk takes pc as the previous address while depth is 0, so it must be set.
    s->pc = nullptr;
    s->current = nullptr;
    s->depth = 0;
    s->max_depth = depth;
    if (include_current && rp->pc)
        s->trace[s->depth++] = rp->pc;
    qrts_save_stacktrace(rp, s);

    // Entries outside any function take no room: they are marked by a null
    // mfa and skipped when the list is built.
    FunctionInfo* fis = (FunctionInfo*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)depth * sizeof(FunctionInfo));
    Uint need = 0;
    for (Sint32 i = 0; i < s->depth; i++) {
        qrts_lookup_function_info(&fis[i], s->trace[i], 1);
        // Two words more than the item itself, for its list cell.
        if (fis[i].mfa)
            need += fis[i].needed + 2;
    }

    Term list = NIL;
    if (need) {
        Term* hp = qrts_reserve_heap(hfact, need);
        // Going from the outermost entry back to the first leaves the innermost at the head of the
        // list.
        for (Sint32 i = s->depth; i-- > 0;) {
            if (!fis[i].mfa)
                continue;
            Term item;
            hp = qrts_build_mfa_item(&fis[i], hp, am_true, &item, NIL);
            list = CONS(hp, item, list);
            hp += 2;
        }
        hfact->hp = hp;
    }
    qrts_free(QRTS_ALC_T_TMP, fis);
    qrts_free(QRTS_ALC_T_TMP, s);
    return list;
}
