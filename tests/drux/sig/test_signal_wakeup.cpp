// Signals to processes that real schedulers run: every signal a sender
// queues gets its receiver scheduled for it, however the sender's enqueue
// meets the receiver's schedule-out. Each test starts the engine in a
// process of its own (tests/support/sched_runner.h).
#include <gtest/gtest.h>

#include <sched.h>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

const Uint32 SYS_WORK = QRTS_PSFLG_SYS_TASKS | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q;

// A waiting process gets exit(P, normal) from a thread outside the
// schedulers, which sends the next one as soon as the last was handled:
// the send meets the receiver's scheduler while it schedules the process
// out after handling the previous one. Once a send has returned, the
// process has signals to handle and must be scheduled for them (ACTIVE_SYS)
// until they are handled; a state with the signal flags and no ACTIVE_SYS
// is a process that will never run again.
TEST(SignalWakeup, EverySignalSentToAWaitingProcessIsHandled)
{
    drux_test_in_own_process([] {
        drux_sched_runner_body = [](process*) { return 0; };  // never reached: the process only waits
        drux_sched_runner_start(2, 1, 1);
        static process* p;  // where the leak checker sees it
        p = drux_test_spawn_collectable(sched_test_prios(QRTS_PRIORITY_NORMAL), 256, QRTS_SIGQ_ON_HEAP,
                                        qrts_schedid2runq(1));
        const Term from = make_internal_pid_data(1);  // a sender that does not exist
        const long rounds = 200000;
        long stranded = -1;
        Uint32 state = 0;
        for (long i = 0; i < rounds && stranded < 0; i++) {
            qrts_proc_sig_send_exit(nullptr, from, p->id, am_normal, NIL, 0, 0);
            // Bounded: a handled signal takes a few thousand yields at most.
            // The first checks spin, so that the next send comes while the
            // scheduler is still scheduling the process out.
            for (long spin = 0;; spin++) {
                state = qrts_proc_read_state(p);
                if (!(state & SYS_WORK))
                    break;
                if (!(state & QRTS_PSFLG_ACTIVE_SYS) || spin == 100000000) {
                    stranded = i;
                    break;
                }
                if (spin > 1000)
                    sched_yield();
            }
        }
        EXPECT_EQ(stranded, -1) << std::hex << "state 0x" << state << " in round " << std::dec << stranded;
    });
}

}  // namespace
