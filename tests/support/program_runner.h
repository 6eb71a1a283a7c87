// Programs run as processes by the schedulers through generated code, for
// the tests and benchmarks that run listings: the engine started with the
// JIT's scheduler loop, processes started from outside any process, and a
// collector, a process record that never runs and keeps what programs send
// it. Header only: benchmarks use it without the tests' support library.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io.h"
#include "sys/start/qrts_layers.h"
#include "sys/start/qrts_start.h"
#include "tests/support/listing_check.h"
#include "tools/qasm/qasm.h"
#include "tools/qasm/qasm_listing.h"

// Loads the module file in bytes as module, committed; false with the
// reason in error when it does not load.
inline bool program_load_file(const std::vector<uint8_t>& bytes, const char* module, std::string* error)
{
    Term mod = am_atom_put(module, (Sint)strlen(module));
    qrts_start_staging_code_ix(1);
    Term result = qrts_preload_module(nullptr, 0, NIL, &mod, bytes.data(), bytes.size());
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    if (result != NIL) {
        *error = std::string("the module ") + module + " did not load";
        return false;
    }
    return true;
}

// Assembles a listing and loads its module, committed (needs qasm_lib);
// false with the reason in error when either fails, or when a collection
// in its code could see a stale register (tests/support/listing_check.h),
// which would make the program pass or fail by chance of placement.
inline bool program_load(const char* listing, const char* module, std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!qasm::assemble(listing, "t.qasm", bytes, *error))
        return false;
    *error = listing_check::stale_roots(qasm::parse_listing(listing), "t.qasm");
    return error->empty() && program_load_file(bytes, module, error);
}

// Starts the engine once the runtime's layers, the JIT and the code tables
// are up and the programs are loaded: check-I/O, thread progress, the run
// queues of `schedulers` normal schedulers (one dirty CPU and one dirty I/O
// scheduler besides), the process table for max_processes processes, time
// keeping, and the scheduler threads, which enter the JIT's scheduler loop.
// Thread progress has room for the dirty schedulers' threads and for the
// async threads that qrts_init_ports starts afterwards, if it is called.
// The scheduling statistics count, so that a test can tell how often
// processes of a priority were scheduled.
inline void program_engine_start(int schedulers, int max_processes)
{
    const QrtsCheckIoSettings check_io;
    qrts_init_check_io(&check_io);
    qrts_thr_progress_init(schedulers, qrts_sched_managed_threads(schedulers), 2 + qrts_async_max_threads);
    // The thread queues' element pools are made one per normal scheduler.
    qrts_no_schedulers = schedulers;
    qrts_thr_q_init();
    qrts_early_init_scheduling(schedulers + 1 + 1);
    const QrtsSchedulerCounts counts = {schedulers, schedulers, 1, 1, 1};
    qrts_init_processes(4, max_processes, 0, &counts);
    qrts_init_sys_time_sup();
    qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
    // No scheduler runs yet: the switch needs no stop of the world.
    qthr_atomic32_set(&qrts_sched_stat.enabled, 1);
    qrts_start_schedulers();
}

// Module:Function(Args) as a new process at priority prio (QRTS_PRIORITY_*)
// with no parent; args is copied. Its pid.
inline Term program_spawn(Term module, Term function, Term args, int prio = QRTS_PRIORITY_NORMAL)
{
    QrtsSpawnOpts so = {};
    (void)qrts_parse_spawn_opts(&so, NIL, nullptr, 0);
    so.priority = (byte)prio;
    so.remote_parent = am_undefined;
    so.remote_group_leader = QRTS_INVALID_PID;
    so.remote_token = NIL;
    return qmb_create_process(nullptr, module, function, args, &so);
}

inline void program_pause(void)
{
    const struct timespec ts = {0, 50000};
    nanosleep(&ts, nullptr);
}

// Waits until the process of pid has left the process table, looking about
// every 50 microseconds; false when it is still there after max_polls looks.
inline bool program_wait_gone(Term pid, long max_polls = 20000000)
{
    // Only compared with null: never read, so it need not be kept alive.
    for (long i = 0; i < max_polls; i++) {
        if (!qrts_proc_lookup_raw(pid))
            return true;
        program_pause();
    }
    return false;
}

// How often processes of priority prio were scheduled in so far.
inline Uint64 program_scheduled(int prio)
{
    return __atomic_load_n(&qrts_sched_stat.prio[prio].total_executed, __ATOMIC_ACQUIRE);
}

inline std::string program_term_text(Term t)
{
    std::vector<char> text(1 << 16);
    qrts_snprintf(text.data(), text.size(), "%T", t);
    return text.data();
}

// A process record that never runs: it counts as running, so that a
// message to it never makes it runnable, and keeps its message data off any
// heap. Messages are read once the programs that send them are done.
class ProgramCollector {
public:
    ProgramCollector()
    {
        const Uint32 state = qrts_psflgs_all_prio(QRTS_PRIORITY_NORMAL) | QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING |
                             QRTS_PSFLG_OFF_HEAP_MSGQ;
        p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
        qrts_init_empty_process(p);
        QrtsProcTabInit init = {p, state, qrts_schedid2runq(1), 0};
        qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element);
        p->priv_queues.sigq_flags = QRTS_SIGQ_OFF_HEAP;
        qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    }

    Term pid() const { return p->id; }

    // The messages that arrived, in order, printed; each is freed.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        qrts_proc_sig_fetch(p);
        QrtsSigPrivQueues* q = &p->priv_queues;
        for (qmb_mesg* m = q->msgq_first; m;) {
            qmb_mesg* next = m->next;
            out.push_back(program_term_text(qrts_msg_term(m)));
            m->next = nullptr;
            qrts_free_message(m);
            m = next;
        }
        q->msgq_first = nullptr;
        q->msgq_last = q->save = &q->msgq_first;
        q->msgq_len = 0;
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        return out;
    }

private:
    process* p;
};
