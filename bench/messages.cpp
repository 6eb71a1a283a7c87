// Small messages between two native process bodies through the scheduler
// engine and the message layer, against two goroutines passing a message
// over unbuffered channels (bench/peers/msg_channels.go, built for arm64 by
// the build when it finds Go, run on the same emulator). The unit is one
// round trip: ping sends {ok, Seq} to pong, which waits for it, and pong
// sends it back, while ping waits. Each message is copied into its
// receiver's heap (or a fragment when the receiver is running), queued,
// makes the waiting receiver runnable, and is taken out by the receiver's
// body. With 1 and 2 schedulers (GOMAXPROCS); on 2 the processes start on
// different schedulers.
//
//   bench_messages            both counts
//   bench_messages --child K  one count (what the parent runs)
#include <condition_variable>
#include <mutex>

#include "bench/bench_engine.h"
#include "bench/bench_timing.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"

#ifndef DRUX_BENCH_GO_PEER
#define DRUX_BENCH_GO_PEER ""
#endif

namespace {

const Uint HEAP_WORDS = 4096;

process* ping;
process* pong;

// Ping's round trips: set by the parent thread while ping waits, then only
// ping's body (on whichever scheduler runs it) reads and writes them.
Uint rounds_wanted;
Uint rounds_done;
bool starting;

std::mutex done_mtx;
std::condition_variable done_cnd;
bool done;

void give_heap(process* p)
{
    p->heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, HEAP_WORDS * sizeof(Term));
    p->heap_size = HEAP_WORDS;
    p->htop = p->heap;
    p->hend = p->stop = p->heap + HEAP_WORDS;
}

// Sends {ok, seq} from the running process `from` to `to`.
void send_small(process* from, process* to, Uint seq)
{
    Term tuple[3] = {make_arityval(2), am_ok, make_small(seq)};
    Uint32 to_locks = 0;
    qrts_send_message(from, to, &to_locks, make_boxed(tuple));
    if (to_locks)
        qrts_proc_unlock(to, to_locks);
}

// Takes and frees the messages that reached p (running, its main lock held)
// and returns how many there were; with none, leaves p waiting, as a receive
// does, under the same hold of the message-queue lock as the fetch: a sender
// has either queued its message before the fetch, or it queues after p is
// inactive and then makes p runnable. The bodies keep nothing, so what the
// messages left on the heap goes with them.
Uint take_or_wait(process* p)
{
    qrts_proc_sig_fetch_locked(p);
    QrtsSigPrivQueues* q = &p->priv_queues;
    if (!q->msgq_first) {
        // Acquire and release, no full fence: as every change of the state
        // word (drux/proc/qrts_proc_state.cpp, change_process_state).
        qthr_atomic32_read_band_acqrelb(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        return 0;
    }
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
    Uint n = 0;
    for (qmb_mesg* m = q->msgq_first; m;) {
        qmb_mesg* next = m->next;
        qrts_free_message(m);
        m = next;
        n++;
    }
    q->msgq_first = nullptr;
    q->msgq_last = &q->msgq_first;
    q->save = &q->msgq_first;
    q->msgq_len = 0;
    p->htop = p->heap;
    return n;
}

int ping_body(process* p)
{
    if (starting) {
        starting = false;
        send_small(p, pong, rounds_done);
    }
    for (;;) {
        Uint got = take_or_wait(p);
        if (!got)
            return 1;
        rounds_done += got;
        if (rounds_done == rounds_wanted) {
            take_or_wait(p);  // pong answers nothing more: ping waits
            std::lock_guard<std::mutex> g(done_mtx);
            done = true;
            done_cnd.notify_all();
            return 1;
        }
        send_small(p, pong, rounds_done);
    }
}

int pong_body(process* p)
{
    for (;;) {
        Uint got = take_or_wait(p);
        if (!got)
            return 1;
        for (Uint i = 0; i < got; i++)
            send_small(p, ping, i);
    }
}

// n round trips through the engine; the nanoseconds they took.
double engine_side(Uint n)
{
    rounds_wanted = n;
    rounds_done = 0;
    starting = true;
    done = false;
    double start = bench_wall_ns();
    qrts_schedule_process(ping, qrts_proc_read_state(ping), 0);
    std::unique_lock<std::mutex> g(done_mtx);
    done_cnd.wait(g, [] { return done; });
    return bench_wall_ns() - start;
}

double channels_side(int schedulers, Uint n)
{
    std::string cmd =
        std::string(DRUX_BENCH_GO_PEER) + " " + std::to_string(schedulers) + " " + std::to_string(n);
    return bench_engine_run_peer("messages", cmd);
}

int run_child(int schedulers)
{
    bench_engine_start(schedulers, [](process* p) { return p == ping ? ping_body(p) : pong_body(p); });
    ping = bench_engine_new_process(qrts_schedid2runq(1));
    pong = bench_engine_new_process(qrts_schedid2runq(schedulers));
    give_heap(ping);
    give_heap(pong);
    char what[64];
    snprintf(what, sizeof what, "round trips, %d scheduler%s", schedulers, schedulers > 1 ? "s" : "");
    bench_compare(what, "Go channels", "{ok, Seq} copied, queued and taken, both ways",
                  [&](Uint n) { return engine_side(n); }, [&](Uint n) { return channels_side(schedulers, n); });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!*DRUX_BENCH_GO_PEER) {
        printf("# messages: Go was not found when the benchmarks were built; no peer to compare with\n");
        return 0;
    }
    if (argc == 1)
        printf("# messages: round trips per round as calibrated; one child process per scheduler count\n");
    return bench_engine_main("messages", argc, argv, {1, 2}, run_child);
}
