// The GC information request on the scheduler engine: every normal
// scheduler answers the requester once, with its number and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <sched.h>
#include <set>

#include "drux/gc/qrts_gc.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_compare.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int normal_schedulers = 3;

std::atomic<bool> requested{false};
std::atomic<int> outcome{0};  // 1 the answers are right, -1 they are not
// A copy of the request's reference outside the requester's heap, which
// collections move.
Term request_ref_words[8];
Term request_ref;

// Counts the messages p has, its in-queue fetched.
int messages(process* p)
{
    qrts_proc_sig_fetch(p);
    int n = 0;
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
        n++;
    for (qmb_mesg* m = p->priv_queues.middle_first; m; m = m->next)
        n += !qrts_proc_sig_is_non_msg(m);
    return n;
}

// The requester: asks once, then looks at its queue each time it runs until
// every scheduler answered.
int requester_body(process* p)
{
    if (!requested) {
        Term ref = qrts_gc_info_request(p);
        Uint sz = size_object(ref);
        EXPECT_LE(sz, std::size(request_ref_words));
        Term* hp = request_ref_words;
        request_ref = copy_struct(ref, sz, &hp, nullptr);
        requested = true;
    }
    if (messages(p) < normal_schedulers)
        return 10;
    std::set<Sint> numbers;
    bool right = true;
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next) {
        Term msg = qrts_msg_term(m);
        right = right && is_tuple_arity(msg, 2) && qrts_eq(tuple_val(msg)[1], request_ref);
        Term info = tuple_val(msg)[2];
        right = right && is_tuple_arity(info, 3) && is_small(tuple_val(info)[1]) && is_small(tuple_val(info)[2]) &&
                is_small(tuple_val(info)[3]);
        if (right)
            numbers.insert(signed_val(tuple_val(info)[1]));
    }
    right = right && numbers == std::set<Sint>{1, 2, 3};
    outcome = right ? 1 : -1;
    qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
    return 10;
}

TEST(GcInfoRequest, EverySchedulerAnswersOnce)
{
    drux_test_in_own_process([] {
        drux_sched_runner_body = requester_body;
        drux_sched_runner_start(normal_schedulers, 1, 1);
        process* p = sched_test_spawn_with_heap(qrts_schedid2runq(1), 233);
        p->priv_queues.sigq_flags = QRTS_SIGQ_ON_HEAP;
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        for (long i = 0; i < 100000000 && outcome == 0; i++)
            sched_yield();
        EXPECT_EQ(outcome.load(), 1);
    });
}

}  // namespace
