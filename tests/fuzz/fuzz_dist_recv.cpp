// Fuzz target (libFuzzer): the receive side of a distribution connection
// over arbitrary packets. The first byte picks the connection's capability
// word (the atom cache and fragments, fragments only, neither); the rest is
// a sequence of packets, each a 2-byte big-endian length and its bytes,
// handed to qrts_net_message one after the other on one connection, so that
// headers, atom-cache references, fragments in and out of order and control
// messages of every shape are met. Every packet must be taken or refused
// (the connection killed), never crash, trip a sanitizer or leak; a killed
// connection is torn down and made again for the next packet.
#include <cstring>

#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_dist_internal.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/dist/test_ext_env.h"

// No schedulers run here: what waits for thread progress (the freeing of a
// connection's container) and other aux work runs at once, in place of the
// runtime's aux-work requests.
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*, UWord)
{
    func(arg);
}
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp*) { func(arg); }
void qrts_schedule_misc_aux_work(int, void (*func)(void*), void* arg) { func(arg); }
void qrts_schedule_multi_misc_aux_work(int, int, int, void (*func)(void*), void* arg) { func(arg); }

namespace {

const Uint64 words[3] = {
    QRTS_DFLAGS_DEFAULT | QRTS_DFLAG_VISIBLE,
    (QRTS_DFLAGS_DEFAULT & ~QRTS_DFLAG_ATOM_CACHE) | QRTS_DFLAG_VISIBLE,
    QRTS_DFLAGS_DEFAULT & ~(QRTS_DFLAG_ATOM_CACHE | QRTS_DFLAG_FRAGMENTS),
};

DistEntry* peer;

// The peer's connection, made again when the last one was killed. Its
// controller is a port number that no port has: nothing is told of a kill.
void connect(Uint64 dflags)
{
    qrts_dist_teardown(peer, am_normal);
    qthr_rwmutex_rwlock(&peer->rwmtx);
    qrts_set_dist_entry_pending(peer);
    qrts_set_dist_entry_connected(peer, make_internal_port_data(1), dflags);
    qthr_rwmutex_rwunlock(&peer->rwmtx);
}

void nothing(void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    test_boot_code_tables();
    // Thread progress with this thread as its one managed thread, and the
    // process table, so that pids in the packets are looked up.
    qrts_thr_progress_init(0, 1, 0);
    QrtsThrPrgrCallbacks cb = {nullptr, nothing, nothing, nothing, nothing};
    qrts_thr_progress_register_managed_thread(nullptr, &cb, 1, 0);
    const QrtsSchedulerCounts counts = {1, 1, 1, 1, 1};
    qrts_early_init_scheduling(counts.normal + counts.dirty_cpu + 1);
    qrts_init_processes(1, 1024, 0, &counts);
    qrts_is_alive = 1;
    peer = qrts_find_or_insert_dist_entry(am_atom_put("peer@fuzz", 9));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    connect(words[data[0] % 3]);
    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = ((size_t)data[at] << 8) | data[at + 1];
        at += 2;
        if (len > size - at)
            len = size - at;
        if (peer->state != QRTS_DE_STATE_CONNECTED)
            connect(peer->dflags ? peer->dflags : words[0]);
        (void)qrts_net_message(nullptr, peer, peer->connection_id, nullptr, data + at, len);
        at += len;
    }
    return 0;
}
