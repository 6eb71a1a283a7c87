// Process-info requests: the target builds the answer about itself, in its
// own context, and sends it to the requester.
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_offheap.h"

// The words of {Ref, Result} around the result.
#define ANSWER_WORDS (3 + REF_THING_SIZE)
static_assert(ANSWER_WORDS == 6);

void qrts_proc_sig_handle_process_info(process* c_p, QrtsProcessInfoRequest* req)
{
    process* rp = qrts_proc_lookup_inc_refc(req->requester);
    if (rp) {
        // A fresh message whose fragment holds what the request expects the
        // answer to need; the factory continues in further fragments when
        // it needs more.
        qmb_mesg* m = qrts_alloc_message_ref();
        HeapFragment* hf = new_message_buffer(req->reserve_size + ANSWER_WORDS);
        m->data = (UWord)hf;
        QrtsHeapFactory hfact;
        qrts_factory_selfcontained_message_init(&hfact, m, hf->mem);
        Uint reds = 0;
        Term result = qrts_process_info(c_p, &hfact, c_p, QRTS_PROC_LOCK_MAIN, req->item_ix, req->args,
                                        (int)req->len, req->flags, req->reserve_size, &reds);
        Term* hp = qrts_reserve_heap(&hfact, ANSWER_WORDS);
        Term ref = copy_struct(make_boxed(req->ref), REF_THING_SIZE, &hp, hfact.off_heap);
        hp[0] = make_arityval(2);
        hp[1] = ref;
        hp[2] = result;
        Term msg = make_boxed(hp);
        hfact.hp = hp + 3;
        qrts_factory_close(&hfact);
        qrts_msg_token(m) = am_undefined;
        qrts_queue_proc_message(c_p, rp, rp == c_p ? QRTS_PROC_LOCK_MAIN : 0, m, msg);
        qrts_proc_dec_refc(rp);
    }
    qrts_proc_sig_destroy_process_info_request(req);
}
