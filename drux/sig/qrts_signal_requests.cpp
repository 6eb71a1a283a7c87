// Request signals carried out by the signal handling itself: procedure
// calls run in the receiving process's context; trace-state changes go to
// their handler.
#include "drux/sig/qrts_signal_requests.h"

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/trace/qrts_trace_change_state.h"
#include "sys/posix/qrts_exit.h"

// Runs the call with max(1, units_left / 4) reductions and answers the
// requester {Ref, Result}, the result's fragment chained behind the answer.
static int handle_rpc(process* c_p, QrtsRpcSignal* sig, int units_left, int* yield)
{
    int reds = units_left / 4 > 1 ? units_left / 4 : 1;
    HeapFragment* bp = nullptr;
    Term result = sig->func(c_p, sig->arg, &reds, &bp);
    if (reds < 0) {
        *yield = 1;
        reds = -reds;
    }
    process* rp = is_internal_pid(sig->requester) ? qrts_proc_lookup_inc_refc(sig->requester) : nullptr;
    if (rp && !(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING)) {
        Term* hp;
        qmb_mesg* m = qrts_alloc_message(3 + REF_THING_SIZE, &hp);
        HeapFragment* hf = qrts_msg_inline_frag(m);
        Term ref = copy_struct(sig->ref, REF_THING_SIZE, &hp, &hf->off_heap);
        hp[0] = make_arityval(2);
        hp[1] = ref;
        hp[2] = result;
        hf->next = bp;
        qrts_queue_message(rp, 0, m, make_boxed(hp), c_p->id);
    } else if (bp) {
        free_message_buffer(bp);
    }
    if (rp)
        qrts_proc_dec_refc(rp);
    qrts_free(QRTS_ALC_T_SIGNAL_DATA, sig);
    return 4 * reds;
}

int qrts_proc_sig_handle_request(process* c_p, qmb_mesg* sig, int units_left, int* yield)
{
    switch (qrts_proc_sig_op(qrts_proc_sig(sig)->tag)) {
    case QRTS_SIG_OP_RPC:
        return handle_rpc(c_p, (QrtsRpcSignal*)sig, units_left, yield);
    case QRTS_SIG_OP_TRACE_CHANGE_STATE:
        return qrts_trace_change_state_handle(c_p, sig);
    }
    QRTS_INTERNAL_ERROR("request signal of an unknown kind");
}
