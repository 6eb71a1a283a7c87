// Wall-time and system-check requests on the running scheduler engine,
// with utilisation balancing and scheduling statistics on: every normal
// scheduler answers each request once, the requester's own answer lists the
// dirty schedulers, no working time exceeds its total, and the loop counted
// the requester's runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <sched.h>
#include <string>
#include <vector>

#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int normal_schedulers = 3;
const int dirty_cpu_schedulers = 2;

std::atomic<int> outcome{0};  // 1 every answer was right; -1 one was not
std::string failure;          // what was wrong, written before outcome
int step = 0;                 // the requester's, on its scheduler only
// A copy of the pending request's reference outside the requester's heap,
// which collections move.
Term request_ref_words[8];
Term request_ref;

void expect_answers_to(Term ref)
{
    Uint sz = size_object(ref);
    EXPECT_LE(sz, std::size(request_ref_words));
    Term* hp = request_ref_words;
    request_ref = copy_struct(ref, sz, &hp, nullptr);
}

// The messages of p, its in-queue fetched.
std::vector<Term> messages(process* p)
{
    qrts_proc_sig_fetch(p);
    std::vector<Term> out;
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
        out.push_back(qrts_msg_term(m));
    return out;
}

// {Id, Working, Total} with small integers and Working <= Total; the id.
Sint wall_time_id(Term t, std::string* why)
{
    if (!is_tuple_arity(t, 3) || !is_small(tuple_val(t)[1]) || !is_small(tuple_val(t)[2]) ||
        !is_small(tuple_val(t)[3])) {
        *why = "not {Id, Working, Total}";
        return -1;
    }
    if (signed_val(tuple_val(t)[2]) > signed_val(tuple_val(t)[3]))
        *why = "working above total";
    return signed_val(tuple_val(t)[1]);
}

// Checks the answers to one request: the bare reference from each
// scheduler (`bare`), or wall times, the requester's own with the dirty CPU
// schedulers' ids (4, 5) after it.
std::string check(const std::vector<Term>& msgs, bool bare)
{
    std::string why;
    std::vector<Sint> ids;
    for (Term msg : msgs) {
        if (bare) {
            if (!qrts_eq(msg, request_ref))
                return "not the bare reference";
            continue;
        }
        if (!is_tuple_arity(msg, 2) || !qrts_eq(tuple_val(msg)[1], request_ref))
            return "not {Ref, Value}";
        Term v = tuple_val(msg)[2];
        if (is_list(v)) {
            std::vector<Sint> listed;
            for (; is_list(v); v = CDR(list_val(v)))
                listed.push_back(wall_time_id(CAR(list_val(v)), &why));
            // The requester may have moved to another scheduler.
            if (listed.size() != 3 || listed[1] != 4 || listed[2] != 5)
                return "the requester's answer lists other ids";
            ids.push_back(listed[0]);
        } else {
            ids.push_back(wall_time_id(v, &why));
        }
    }
    if (!why.empty())
        return why;
    std::sort(ids.begin(), ids.end());
    if (!bare && ids != std::vector<Sint>{1, 2, 3})
        return "not one answer per scheduler";
    return "";
}

// The scheduling statistics, switched on before p first ran, counted each
// of its runs at normal priority (at least one per request and the last),
// no more migrations than runs, and nothing at the other priorities.
std::string check_counted(process* p)
{
    Term t = qrts_sched_stat_term(p, 1);
    for (int prio = 0; prio < QRTS_SCHED_STAT_RECORDS; prio++, t = CDR(list_val(t))) {
        Term* rec = tuple_val(CAR(list_val(t)));
        Sint executed = signed_val(rec[2]), migrated = signed_val(rec[3]);
        if (prio == QRTS_PRIORITY_NORMAL ? executed < 4 || migrated > executed : executed || migrated)
            return "scheduling statistics miscounted";
    }
    return "";
}

void drop_messages(process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    qrts_cleanup_messages(q->msgq_first);
    q->msgq_first = nullptr;
    q->msgq_last = q->save = &q->msgq_first;
    q->msgq_len = 0;
}

// The requester: switches wall time on, reads it with the dirty CPU
// schedulers, then asks for a system check, each time once every normal
// scheduler answered the last request.
int requester_body(process* p)
{
    if (step > 0) {
        std::vector<Term> msgs = messages(p);
        if ((int)msgs.size() < normal_schedulers)
            return 10;
        std::string why = (int)msgs.size() > normal_schedulers ? "too many answers" : check(msgs, step != 2);
        drop_messages(p);
        if (why.empty() && step == 3)
            why = check_counted(p);
        if (!why.empty() || step == 3) {
            failure = why;
            outcome = why.empty() ? 1 : -1;
            qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
            return 10;
        }
    }
    step++;
    if (step == 1)
        expect_answers_to(qrts_sched_wall_time_request(p, 1, 1, 0, 0));
    else if (step == 2)
        expect_answers_to(qrts_sched_wall_time_request(p, 0, 0, 1, 0));
    else
        expect_answers_to(qrts_system_check_request(p));
    return 10;
}

TEST(SchedWallTimeEngine, EverySchedulerAnswersEachRequestOnce)
{
    drux_test_in_own_process([] {
        qrts_sched_balance_util = 1;
        drux_sched_runner_body = requester_body;
        drux_sched_runner_start(normal_schedulers, dirty_cpu_schedulers, 1);
        // No barrier: scheduling p below publishes it.
        qthr_atomic32_set(&qrts_sched_stat.enabled, 1);
        process* p = sched_test_spawn_with_heap(qrts_schedid2runq(1), 233);
        p->priv_queues.sigq_flags = QRTS_SIGQ_ON_HEAP;
        qrts_schedule_process(p, qrts_proc_read_state(p), 0);
        for (long i = 0; i < 100000000 && outcome == 0; i++)
            sched_yield();
        EXPECT_EQ(outcome.load(), 1) << failure;
    });
}

}  // namespace
