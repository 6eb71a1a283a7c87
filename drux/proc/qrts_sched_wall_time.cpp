// Requests answered by every normal scheduler: switching and reading the
// schedulers' wall time, and the system check.
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_sched_request.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_os_clocks.h"
#define REQUESTS_PER_SCHEDULER 5

struct WallTimeRequest {
    // Must stay the first member: the pointer qrts_sched_request_make returns for it is cast to
    // the whole WallTimeRequest.
    QrtsSchedRequest r;
    int set;  // 1 switch on or off, 0 read
    int enable;
    int dirty_cpu;  // a read includes the dirty CPU schedulers
    int dirty_io;   // ... and the dirty I/O schedulers
};

struct SystemCheckRequest {
    // Nothing is added to the base, as the check has no parameters; the type gives the size for
    // its own pool.
    QrtsSchedRequest r;
};

static QrtsSspa* wall_time_request_sspa;
static QrtsSspa* system_check_request_sspa;
// The last setting asked of qrts_internal:scheduler_wall_time/1.
static qthr_atomic32 wall_time_flag;
static Term am_schedulers;

void qrts_init_sched_requests(void)
{
    wall_time_request_sspa = qrts_sspa_create(sizeof(WallTimeRequest), REQUESTS_PER_SCHEDULER, 0, nullptr);
    system_check_request_sspa = qrts_sspa_create(sizeof(SystemCheckRequest), REQUESTS_PER_SCHEDULER, 0, nullptr);
    // No barrier: start-up runs before every scheduler thread.
    qthr_atomic32_init(&wall_time_flag, 0);
    // The second argument is the length of the text and has to change with it.
    am_schedulers = am_atom_put("schedulers", 10);
}

// ---------------------------------------------------------------------------
// Wall time

struct WallTime {
    Uint id;
    Uint64 working;
    Uint64 total;
};

struct WallTimeAnswer {
    WallTime own;
    int enabled;
    // Null or not picks the shape of the answer, so it stays non-null even when ndirty is 0.
    WallTime* dirty;  // null: {Id, Working, Total}; else a list with the dirty ones
    int ndirty;
};

static Term build_wall_time(Term** hpp, Uint* szp, const WallTime* wt)
{
    return qrts_bld_tuple(hpp, szp, 3, make_small(wt->id), qrts_bld_uint64(hpp, szp, wt->working),
                          qrts_bld_uint64(hpp, szp, wt->total));
}

// The answer's value; sizes with szp, builds with hpp.
static Term build_wall_time_answer(Term** hpp, Uint* szp, const WallTimeAnswer* a)
{
    // An atom takes no heap, so the sizing pass leaves the size at 0 here.
    if (!a->enabled)
        return am_undefined;
    if (!a->dirty)
        return build_wall_time(hpp, szp, &a->own);
    Term list = NIL;
    // Consing from the last entry backwards leaves the list in index order: with two dirty CPU and
    // one dirty I/O scheduler it reads own, cpu 0, cpu 1, io 0.
    for (int i = a->ndirty - 1; i >= 0; i--)
        list = qrts_bld_cons(hpp, szp, build_wall_time(hpp, szp, &a->dirty[i]), list);
    return qrts_bld_cons(hpp, szp, build_wall_time(hpp, szp, &a->own), list);
}

static Term build_wall_time_value(Term** hpp, void* arg)
{
    // The building pass: it must take the same branches as the sizing pass in answer_wall_time, so
    // the answer may not change between the two.
    return build_wall_time_answer(hpp, nullptr, (const WallTimeAnswer*)arg);
}

// Runs on each normal scheduler.
static void answer_wall_time(void* vreq)
{
    WallTimeRequest* req = (WallTimeRequest*)vreq;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    auto* wt = &esdp->sched_wall_time;
    // One time for all records read here, so that own and dirty totals end at the same instant.
    const Uint64 now = (Uint64)qrts_os_monotonic_time();
    // No barriers on this scheduler's own record: only its thread reads it.
    if (req->set) {
        // Only a real change acts: switching on twice keeps the start time and the sums gathered
        // so far.
        if (!req->enable && wt->enabled) {
            // Run-queue balancing by utilisation also depends on record_sched_activity, which
            // returns at once when need is 0; so need falls back to that setting instead of to 0.
            qthr_atomic32_set(&wt->need, qrts_sched_balance_util);
            wt->enabled = 0;
        } else if (req->enable && !wt->enabled) {
            qthr_atomic32_set(&wt->need, 1);
            wt->enabled = 1;
            wt->start = now;
            qthr_atomic_set(&wt->working_total, 0);
            // The scheduler is working while it runs this, so its working period opens at offset 0
            // from start. If it goes idle 3 ms later, add_working adds 3 ms - 0 to the total.
            qthr_atomic_set(&wt->working_start, 0);
        }
    }

    bool free_it;
    if (req->set) {
        free_it = qrts_sched_request_answer(&req->r, 0, nullptr, nullptr);
    } else {
        WallTimeAnswer a = {{esdp->no, 0, 0}, (int)wt->enabled, nullptr, 0};
        qrts_sched_wall_time_values(esdp, now, &a.own.working, &a.own.total);
        // Only the requester's scheduler reports the dirty ones; otherwise each would appear once
        // per normal scheduler.
        const bool with_dirty = (int)esdp->no == req->r.req_sched && (req->dirty_cpu || req->dirty_io);
        if (a.enabled && with_dirty) {
            const int c = req->dirty_cpu ? qrts_no_dirty_cpu_schedulers : 0;
            const int io = req->dirty_io ? qrts_no_dirty_io_schedulers : 0;
            a.ndirty = c + io;
            // At least one element, so that a request for a kind with no schedulers still gets a
            // list, holding just the own tuple.
            a.dirty = (WallTime*)qrts_alloc(QRTS_ALC_T_TMP, (a.ndirty ? a.ndirty : 1) * sizeof(WallTime));
            for (int i = 0; i < a.ndirty; i++) {
                // Dirty CPU ids follow the normal ones, dirty I/O ids all
                // dirty CPU ones, whether those are included or not.
                QrtsSchedulerData* dsdp = i < c ? &qrts_aligned_dirty_cpu_scheduler_data[i]
                                                : &qrts_aligned_dirty_io_scheduler_data[i - c];
                // With 4 normal and 4 dirty CPU schedulers the first dirty I/O id is 9 either way:
                // 4+4+1+0-0 when only I/O is asked for (c is 0), 4+4+1+4-4 when both are.
                a.dirty[i].id = (Uint)(i < c ? qrts_no_schedulers + 1 + i
                                             : qrts_no_schedulers + qrts_no_dirty_cpu_schedulers + 1 + i - c);
                qrts_sched_wall_time_values(dsdp, now, &a.dirty[i].working, &a.dirty[i].total);
            }
        }
        Uint sz = 0;
        build_wall_time_answer(nullptr, &sz, &a);
        // The builder reads a from this stack frame and a.dirty, which is freed right after, so
        // the value has to be built within this call.
        free_it = qrts_sched_request_answer(&req->r, sz, build_wall_time_value, &a);
        if (a.dirty)
            qrts_free(QRTS_ALC_T_TMP, a.dirty);
    }
    // Once it has answered, a scheduler may touch req only if it was told to free it; another one
    // may have released it already.
    if (free_it)
        qrts_sspa_free(wall_time_request_sspa, qrts_sched_sspa_ix(), req, QRTS_ALC_T_SCHED_WALL_TIME_REQUEST);
}

Term qrts_sched_wall_time_request(process* c_p, int set, int enable, int dirty_cpu, int dirty_io)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // Checked before a request is made, so nothing has to be released on this path.
    if (!set && !esdp->sched_wall_time.enabled)
        return THE_NON_VALUE;
    Term ref;
    WallTimeRequest* req = (WallTimeRequest*)qrts_sched_request_make(
        c_p, wall_time_request_sspa, QRTS_ALC_T_SCHED_WALL_TIME_REQUEST, sizeof(WallTimeRequest), &ref);
    req->set = set;
    req->enable = enable;
    req->dirty_cpu = dirty_cpu;
    req->dirty_io = dirty_io;
    // The fields must be set before this, and req not used after it: the schedulers may answer and
    // free it at any time from here on.
    qrts_sched_request_post(&req->r, answer_wall_time);
    return ref;
}

Term qrts_internal_scheduler_wall_time_1(process* c_p, Term* args, QrtsCodePtr I)
{
    if (args[0] != am_true && args[0] != am_false) {
        c_p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    const int enable = args[0] == am_true;
    // No barrier: the requests carry the setting to the schedulers.
    const int previous = qthr_atomic32_xchg(&wall_time_flag, enable);
    // The old value is the setting last asked for, which some schedulers may not have carried out
    // yet.
    Term trap_args[2] = {qrts_sched_wall_time_request(c_p, 1, enable, 0, 0), previous ? am_true : am_false};
    const export_* ep = qrts_export_get_or_make_stub(am_qrts_internal, am_await_sched_wall_time_modifications, 2);
    // The caller gets its result from the trapped-to function, which receives the reference of the
    // request and the previous setting.
    return qrts_bif_trap(c_p, ep, trap_args, 2);
}

// ---------------------------------------------------------------------------
// System check

// Runs on each normal scheduler: it got to the request.
static void answer_system_check(void* vreq)
{
    SystemCheckRequest* req = (SystemCheckRequest*)vreq;
    // The answer carries no value; that it arrives is the result of the check.
    if (qrts_sched_request_answer(&req->r, 0, nullptr, nullptr))
        qrts_sspa_free(system_check_request_sspa, qrts_sched_sspa_ix(), req, QRTS_ALC_T_SYSTEM_CHECK_REQUEST);
}

Term qrts_system_check_request(process* c_p)
{
    Term ref;
    QrtsSchedRequest* req = qrts_sched_request_make(c_p, system_check_request_sspa, QRTS_ALC_T_SYSTEM_CHECK_REQUEST,
                                     sizeof(SystemCheckRequest), &ref);
    // Nothing to fill in first, so the base pointer is posted as it came.
    qrts_sched_request_post(req, answer_system_check);
    return ref;
}

Term qrts_internal_system_check_1(process* c_p, Term* args, QrtsCodePtr I)
{
    if (args[0] != am_schedulers) {
        c_p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    Term ref = qrts_system_check_request(c_p);
    const export_* ep = qrts_export_get_or_make_stub(am_qrts_internal, am_gather_system_check_result, 1);
    return qrts_bif_trap(c_p, ep, &ref, 1);
}
