// Microstate accounting on the scheduler engine: a process on a normal
// scheduler turns accounting on, off, resets and gathers it, and the test
// thread, registered as a shared (unmanaged) thread, switches its own state
// under a perf counter that only the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <sched.h>
#include <string>
#include <vector>

#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_map.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int normal_schedulers = 2;
const long max_yields = 100000000;

// The perf counter: moved only by the test.
std::atomic<Uint64> perf_now{1000};
Uint64 read_perf() { return perf_now.load(); }

// One request made by the process, as the test asks for it.
std::atomic<int> wanted_action{-1};  // set by the test, cleared by the process
std::atomic<bool> request_done{false};
bool request_refused;  // the request returned THE_NON_VALUE
Sint request_threads;  // the number of answers announced
Term request_ref_words[8];
Term request_ref;

// The requester: makes the request the test asked for, otherwise only stays
// runnable.
int requester_body(process* p)
{
    int action = wanted_action.load();
    if (action >= 0) {
        Term threads = THE_NON_VALUE;
        Term ref = qrts_msacc_request(p, action, &threads);
        request_refused = is_non_value(ref);
        if (!request_refused) {
            EXPECT_TRUE(is_small(threads));
            request_threads = signed_val(threads);
            Uint sz = size_object(ref);
            EXPECT_LE(sz, std::size(request_ref_words));
            Term* hp = request_ref_words;
            request_ref = copy_struct(ref, sz, &hp, nullptr);
        }
        wanted_action = -1;
        request_done = true;
    }
    return 10;
}

struct Answer {
    std::string type;
    Sint id;
    Uint64 counters[QRTS_MSACC_STATE_COUNT];
    Uint64 total() const
    {
        Uint64 sum = 0;
        for (Uint64 c : counters)
            sum += c;
        return sum;
    }
};

struct Outcome {
    bool refused;
    std::vector<Term> plain;     // the answers of on, off and reset
    std::vector<Answer> gather;  // the answers of a gather
};

class MsaccRun {
public:
    process* requester;

    // Makes the request and takes every answer it announced.
    Outcome request(int action)
    {
        request_done = false;
        wanted_action = action;
        for (long i = 0; i < max_yields && !request_done; i++)
            sched_yield();
        EXPECT_TRUE(request_done.load());
        Outcome out{request_refused, {}, {}};
        if (request_refused)
            return out;
        std::vector<qmb_mesg*> got;
        for (long i = 0; i < max_yields && (Sint)got.size() < request_threads; i++) {
            for (qmb_mesg* m : drux_test_take_received(requester))
                got.push_back(m);
            if ((Sint)got.size() < request_threads)
                sched_yield();
        }
        EXPECT_EQ((Sint)got.size(), request_threads);
        for (qmb_mesg* m : got) {
            Term msg = qrts_msg_term(m);
            if (action == QRTS_MSACC_GATHER)
                out.gather.push_back(parse_gather(msg));
            else
                out.plain.push_back(msg);
            if (action != QRTS_MSACC_GATHER) {
                EXPECT_TRUE(qrts_eq(msg, request_ref));
            }
            qrts_free_message(m);
        }
        return out;
    }

    // A gather's answers by "type/id".
    std::map<std::string, Answer> gather()
    {
        std::map<std::string, Answer> by_thread;
        for (const Answer& a : request(QRTS_MSACC_GATHER).gather) {
            std::string key = a.type + "/" + std::to_string(a.id);
            EXPECT_EQ(by_thread.count(key), 0u) << key;
            by_thread[key] = a;
        }
        return by_thread;
    }

private:
    static Answer parse_gather(Term msg)
    {
        Answer a{};
        if (!is_tuple_arity(msg, 2)) {
            ADD_FAILURE() << "not a pair";
            return a;
        }
        EXPECT_TRUE(qrts_eq(tuple_val(msg)[1], request_ref));
        Term info = tuple_val(msg)[2];
        EXPECT_EQ(qrts_map_size(info), 3);
        const Term* counters = qrts_maps_get(am_counters, info);
        const Term* id = qrts_maps_get(am_id, info);
        const Term* type = qrts_maps_get(am_type, info);
        if (!counters || !id || !type || !is_small(*id) || !is_atom(*type)) {
            ADD_FAILURE() << "counters, id and type expected";
            return a;
        }
        a.id = signed_val(*id);
        const char* names[] = {"scheduler", "aux", "dirty_cpu_scheduler", "dirty_io_scheduler", "poll", "async"};
        for (const char* name : names)
            if (*type == am_atom_put(name, (Sint)strlen(name)))
                a.type = name;
        EXPECT_FALSE(a.type.empty()) << "unknown thread type";
        EXPECT_EQ(qrts_map_size(*counters), QRTS_MSACC_STATE_COUNT);
        for (int s = 0; s < QRTS_MSACC_STATE_COUNT; s++) {
            const char* name = qrts_msacc_state_names[s];
            const Term* v = qrts_maps_get(am_atom_put(name, (Sint)strlen(name)), *counters);
            Sint64 n = -1;
            EXPECT_TRUE(v && term_to_Sint64(*v, &n) && n >= 0) << name;
            a.counters[s] = (Uint64)n;
        }
        return a;
    }
};

const std::string own = "poll/7";  // the test thread's record

// Expects the counters of a, by state.
void expect_counters(const Answer& a, std::map<QrtsMsaccState, Uint64> want)
{
    for (int s = 0; s < QRTS_MSACC_STATE_COUNT; s++)
        EXPECT_EQ(a.counters[s], want.count((QrtsMsaccState)s) ? want[(QrtsMsaccState)s] : 0)
            << qrts_msacc_state_names[s];
}

TEST(Msacc, OnOffResetAndGatherOverEveryThread)
{
    drux_test_in_own_process([] {
        drux_sched_runner_body = requester_body;
        drux_sched_runner_start(normal_schedulers, 1, 1);
        // Start-up chose the OS clock; nothing reads it for accounting
        // before the first request, which the process makes after this.
        qrts_sys_time_data__ = read_perf;
        qrts_msacc_init_thread("poll", 7, 0);
        MsaccRun run;
        run.requester = drux_test_spawn_receiver(sched_test_prios(QRTS_PRIORITY_NORMAL), 1024,
                                                 QRTS_SIGQ_OFF_HEAP, qrts_schedid2runq(1));
        qrts_schedule_process(run.requester, qrts_proc_read_state(run.requester), 0);

        // Off: switching costs nothing and records nothing.
        QrtsMsacc* cache = nullptr;
        qrts_msacc_update_cache(&cache);
        EXPECT_EQ(cache, nullptr);
        EXPECT_EQ(qrts_msacc_set_state(QRTS_MSACC_STATE_GC), QRTS_MSACC_STATE_NONE);
        EXPECT_TRUE(run.request(QRTS_MSACC_OFF).refused);

        // On: one answer from every aux-work thread, each the request's
        // reference (the requester changes the shared threads' records
        // itself); a second on is refused.
        Outcome on = run.request(QRTS_MSACC_ON);
        ASSERT_FALSE(on.refused);
        EXPECT_EQ(request_threads, qrts_no_aux_work_threads);
        EXPECT_EQ((Sint)on.plain.size(), qrts_no_aux_work_threads);
        EXPECT_TRUE(run.request(QRTS_MSACC_ON).refused);
        qrts_msacc_update_cache(&cache);
        EXPECT_NE(cache, nullptr);

        // The test thread sleeps from the moment accounting went on; each
        // switch charges the time since the last one to the state left.
        EXPECT_EQ(qrts_msacc_set_state(QRTS_MSACC_STATE_GC), QRTS_MSACC_STATE_SLEEP);
        perf_now += 100;
        EXPECT_EQ(qrts_msacc_set_state(QRTS_MSACC_STATE_PORT), QRTS_MSACC_STATE_GC);
        perf_now += 30;
        EXPECT_EQ(qrts_msacc_set_state(QRTS_MSACC_STATE_PORT), QRTS_MSACC_STATE_PORT);
        perf_now += 20;
        EXPECT_EQ(qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER), QRTS_MSACC_STATE_PORT);
        perf_now += 5;  // still running in other when gathered

        // Gather: one answer per aux-work thread and per shared thread (two
        // dirty schedulers, the poll threads, the test thread), with the
        // thread types and numbers; the shared thread's counters to the
        // unit, no thread with more time than has passed.
        std::map<std::string, Answer> g = run.gather();
        EXPECT_EQ(request_threads, qrts_no_aux_work_threads + 2 + qrts_no_poll_threads + 1);
        EXPECT_EQ((Sint)g.size(), request_threads);
        for (int no = 1; no <= normal_schedulers; no++)
            EXPECT_EQ(g.count("scheduler/" + std::to_string(no)), 1u) << no;
        EXPECT_EQ(g.count("aux/1"), 1u);
        EXPECT_EQ(g.count("dirty_cpu_scheduler/1"), 1u);
        EXPECT_EQ(g.count("dirty_io_scheduler/1"), 1u);
        expect_counters(g[own], {{QRTS_MSACC_STATE_GC, 100}, {QRTS_MSACC_STATE_PORT, 50}, {QRTS_MSACC_STATE_OTHER, 5}});
        for (const auto& [name, a] : g)
            EXPECT_LE(a.total(), 155u) << name;

        // Reset: every counter starts again from 0, and accounting goes on.
        EXPECT_FALSE(run.request(QRTS_MSACC_RESET).refused);
        perf_now += 7;
        g = run.gather();
        expect_counters(g[own], {{QRTS_MSACC_STATE_OTHER, 7}});
        for (const auto& [name, a] : g)
            EXPECT_LE(a.total(), 162u) << name;

        // Off: the shared thread's time up to now is kept, later switches
        // record nothing, and a second off is refused.
        perf_now += 3;
        EXPECT_FALSE(run.request(QRTS_MSACC_OFF).refused);
        EXPECT_TRUE(run.request(QRTS_MSACC_OFF).refused);
        qrts_msacc_update_cache(&cache);
        EXPECT_EQ(cache, nullptr);
        EXPECT_EQ(qrts_msacc_set_state(QRTS_MSACC_STATE_GC), QRTS_MSACC_STATE_NONE);
        perf_now += 1000;
        std::map<std::string, Answer> off = run.gather();
        expect_counters(off[own], {{QRTS_MSACC_STATE_OTHER, 10}});
        for (const auto& [name, a] : off)
            EXPECT_LE(a.total(), 165u) << name;
        std::map<std::string, Answer> again = run.gather();
        for (const auto& [name, a] : off)
            EXPECT_EQ(std::memcmp(a.counters, again[name].counters, sizeof(a.counters)), 0) << name;

        // Reset while off: every thread's counters are 0 and stay there.
        EXPECT_FALSE(run.request(QRTS_MSACC_RESET).refused);
        perf_now += 50;
        std::map<std::string, Answer> cleared = run.gather();
        EXPECT_EQ(cleared.size(), off.size());
        for (const auto& [name, a] : cleared)
            EXPECT_EQ(a.total(), 0u) << name;
    });
}

}  // namespace
