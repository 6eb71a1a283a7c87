// Small-block allocation: the allocator framework (thread-preferred
// instances of address-order first fit with best-fit blocks and the carrier
// pool, as the runtime's kinds run by default) against glibc malloc,
// jemalloc and mimalloc (each when the build found it).
//
//   same thread   batches of 64 blocks of 16-256 bytes allocated, then freed
//   cross thread  one thread allocates the batches, another frees them (the
//                 framework's frees travel back through the delayed-dealloc
//                 queue after thread progress)
//   mixed trace   a recorded sequence of allocations, reallocations and
//                 frees of 8 bytes to 64 KB around a live set of 20000 blocks
//
// The unit is a batch of 64 blocks for the first two and one pass over the
// trace for the third.
//
// `bench_alloc_framework trace PASSES [PEER]` runs PASSES passes of the mixed
// trace alone, untimed, through the framework or the allocator named PEER
// ("glibc malloc", ...): what the guest-instruction counter measures. The
// passes cost the difference between a run of PASSES and one of 0.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/mem/qrts_alloc_strategies.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/start/qrts_layers.h"
#include "threads/include/internal/qthread.h"

#ifdef DRUX_BENCH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif
#ifdef DRUX_BENCH_MIMALLOC
#include <mimalloc.h>
#endif

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {

struct Allocator {
    const char* name;
    void* (*alloc)(size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
};

// The framework's instances, as the dispatch table reaches them.
QrtsAllctrThrSpec* fw_spec;
void* fw_alloc(size_t n) { return qrts_alcu_alloc_thr_pref(QRTS_ALC_T_TESTING, fw_spec, n); }
void* fw_realloc(void* p, size_t n) { return qrts_alcu_realloc_thr_pref(QRTS_ALC_T_TESTING, fw_spec, p, n); }
void fw_free(void* p) { qrts_alcu_free_thr_pref(QRTS_ALC_T_TESTING, fw_spec, p); }

#ifdef DRUX_BENCH_JEMALLOC
void* je_alloc(size_t n) { return mallocx(n, 0); }
void* je_realloc(void* p, size_t n) { return p ? rallocx(p, n, 0) : mallocx(n, 0); }
void je_free(void* p) { dallocx(p, 0); }
#endif

const Allocator allocators[] = {
    {"framework", fw_alloc, fw_realloc, fw_free},
    {"glibc malloc", __libc_malloc, __libc_realloc, __libc_free},
#ifdef DRUX_BENCH_JEMALLOC
    {"jemalloc", je_alloc, je_realloc, je_free},
#endif
#ifdef DRUX_BENCH_MIMALLOC
    {"mimalloc", mi_malloc, mi_realloc, mi_free},
#endif
};
const int N_ALLOCATORS = sizeof(allocators) / sizeof(allocators[0]);

// Keeps the compiler from dropping the blocks.
inline void touch(void* p)
{
    *(volatile byte*)p = 1;
}

void noop(void*) {}

// Thread progress and the framework's thread binding of a bench thread.
struct BenchThread {
    QrtsThrPrgrData* tpd = nullptr;
    QrtsThrAllocData tad{};
    void bind(int ix, bool managed)
    {
        qrts_alloc_register_delayed_dealloc_handler_thread(&tad, ix);
        if (managed) {
            QrtsThrPrgrCallbacks cb = {nullptr, noop, noop, noop, noop};
            tpd = qrts_thr_progress_register_managed_thread(nullptr, &cb, ix == 1, 0);
        }
    }
    // A safe point: confirm thread progress, and take back what others freed.
    void safe_point()
    {
        if (qrts_thr_progress_update(tpd))
            qrts_thr_progress_leader_update(tpd);
        int need = 0, more = 0;
        QrtsThrPrgrVal val = QRTS_THR_PRGR_WAITING;
        qrts_alloc_handle_delayed_dealloc(&tad, &need, &val, &more);
    }
};

BenchThread main_thread, other_thread;

// ---------------------------------------------------------------------------
// Workloads: each does n units and returns the nanoseconds they took.

const int BATCH = 64;

inline size_t small_size(int i) { return 16 + (size_t)(i * 37) % 241; }

double same_thread(const Allocator& a, Uint batches)
{
    void* blocks[BATCH];
    double start = bench_cpu_ns();
    for (Uint b = 0; b < batches; b++) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = a.alloc(small_size(i + (int)b));
            touch(blocks[i]);
        }
        for (int i = 0; i < BATCH; i++)
            a.free(blocks[i]);
    }
    return bench_cpu_ns() - start;
}

// A ring of batches from the allocating thread to the freeing one.
struct Ring {
    static const int SLOTS = 64;
    void* batch[SLOTS][BATCH];
    std::atomic<long> head{0}, tail{0};
};
Ring ring;
std::atomic<int> cross_go{0};
const Allocator* cross_allocator;
Uint cross_batches;

void* freeing_thread(void*)
{
    other_thread.bind(2, true);
    for (;;) {
        while (cross_go.load(std::memory_order_acquire) == 0)
            other_thread.safe_point();
        if (cross_go.load() < 0)
            break;
        const Allocator& a = *cross_allocator;
        for (long b = 0; b < (long)cross_batches; b++) {
            while (ring.tail.load(std::memory_order_acquire) == b)
                other_thread.safe_point();
            void** blocks = ring.batch[b % Ring::SLOTS];
            for (int i = 0; i < BATCH; i++)
                a.free(blocks[i]);
            ring.head.store(b + 1, std::memory_order_release);
            if (b % 16 == 0)
                other_thread.safe_point();
        }
        cross_go.store(0, std::memory_order_release);
    }
    return nullptr;
}

double cross_thread(const Allocator& a, Uint batches)
{
    cross_allocator = &a;
    cross_batches = batches;
    ring.head = 0;
    ring.tail = 0;
    double start = bench_wall_ns();
    cross_go.store(1, std::memory_order_release);
    for (long b = 0; b < (long)batches; b++) {
        while (b - ring.head.load(std::memory_order_acquire) >= Ring::SLOTS)
            main_thread.safe_point();
        void** blocks = ring.batch[b % Ring::SLOTS];
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = a.alloc(small_size(i + (int)b));
            touch(blocks[i]);
        }
        ring.tail.store(b + 1, std::memory_order_release);
        if (b % 16 == 0)
            main_thread.safe_point();
    }
    while (cross_go.load(std::memory_order_acquire) != 0)
        main_thread.safe_point();
    return bench_wall_ns() - start;
}

// A recorded trace: slot k gets a block, is resized or freed.
struct TraceOp {
    int kind;  // 0 alloc, 1 realloc, 2 free
    int slot;
    size_t size;
};
std::vector<TraceOp> trace;
const int TRACE_SLOTS = 40000;

size_t trace_size(std::mt19937_64& rng)
{
    int r = (int)(rng() % 100);
    if (r < 55)
        return 8 + rng() % 57;  // 8-64: small terms and records
    if (r < 85)
        return 64 + rng() % 449;  // up to 512
    if (r < 98)
        return 512 + rng() % 3585;  // up to 4 KB
    return 4096 + rng() % 61441;  // up to 64 KB
}

void record_trace(long ops)
{
    std::mt19937_64 rng(12345);
    std::vector<int> live, free_slots;
    for (int s = TRACE_SLOTS - 1; s >= 0; s--)
        free_slots.push_back(s);
    for (long n = 0; n < ops; n++) {
        int r = (int)(rng() % 100);
        if ((live.size() < 20000 && r < 60) || live.empty()) {
            int s = free_slots.back();
            free_slots.pop_back();
            live.push_back(s);
            trace.push_back({0, s, trace_size(rng)});
        } else {
            size_t k = rng() % live.size();
            if (r < 90) {
                trace.push_back({2, live[k], 0});
                free_slots.push_back(live[k]);
                live[k] = live.back();
                live.pop_back();
            } else {
                trace.push_back({1, live[k], trace_size(rng)});
            }
        }
    }
    for (int s : live)
        trace.push_back({2, s, 0});
}

double mixed_trace(const Allocator& a, Uint passes)
{
    static void* slots[TRACE_SLOTS];
    double start = bench_cpu_ns();
    for (Uint pass = 0; pass < passes; pass++) {
        for (const TraceOp& op : trace) {
            switch (op.kind) {
            case 0:
                slots[op.slot] = a.alloc(op.size);
                touch(slots[op.slot]);
                break;
            case 1:
                slots[op.slot] = a.realloc(slots[op.slot], op.size);
                touch(slots[op.slot]);
                break;
            default:
                a.free(slots[op.slot]);
            }
        }
    }
    return bench_cpu_ns() - start;
}

// ---------------------------------------------------------------------------

void start_framework(void)
{
    static std::vector<QrtsAllctr*> instances;
    for (int ix = 0; ix <= 2; ix++) {
        QrtsAllctrInit in{};
        in.name_prefix = "test_";
        in.alloc_no = QRTS_ALC_A_TEST_ALLOC;
        in.alloc_strat = QRTS_ALC_STRAT_AOFF;
        in.ix = ix;
        in.ts = ix == 0;
        in.tpref = 3;
        in.cp = QRTS_ALC_A_TEST_ALLOC;
        in.main_carrier = 1;
        in.sbct = 524288;
        in.rsbcst = 20;
        in.rsbcmt = 80;
        in.rmbcmt = 50;
        in.mmbcs = 65536;
        in.mmsbc = 256;
        in.mmmbc = ~(Uint)0;
        in.lmbcs = 5242880;
        in.smbcs = 524288;
        in.mbcgs = 10;
        in.acul = 60;
        in.acnl = 1000;
        void* area = aligned_alloc(64, QRTS_ALLCTR_AREA_SIZE);
        int orders[2] = {QRTS_ALC_ORDER_BF, QRTS_ALC_ORDER_ADDRESS};
        QrtsAllctr* a = qrts_aoffalc_start((QrtsAoffAllctr*)area, orders, &in);
        if (!a) {
            fprintf(stderr, "cannot start the framework's instances\n");
            exit(1);
        }
        instances.push_back(a);
    }
    fw_spec = &qrts_allctr_thr_spec[QRTS_ALC_A_TEST_ALLOC];
    *fw_spec = QrtsAllctrThrSpec{1, 1, QRTS_ALC_A_TEST_ALLOC, 3, instances.data()};
}

struct Workload {
    const char* name;
    double (*run)(const Allocator&, Uint);
};

// The trace alone through the allocator named name.
int trace_only(Uint passes, const char* name)
{
    for (const Allocator& a : allocators)
        if (!strcmp(a.name, name)) {
            mixed_trace(a, passes);
            return 0;
        }
    fprintf(stderr, "no allocator %s\n", name);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const qthr_late_init_data late = qrts_thread_late_init_data(1, 2);
    const QrtsLayersInit layers = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&layers);
    qrts_thr_progress_init(0, 2, 0);
    start_framework();
    record_trace(2000000);
    if (argc >= 3 && !strcmp(argv[1], "trace")) {
        main_thread.bind(1, false);  // alone: no thread progress to wait for
        return trace_only(strtoul(argv[2], nullptr, 10), argc >= 4 ? argv[3] : "framework");
    }

    qthr_tid tid;
    if (qthr_thr_create(&tid, freeing_thread, nullptr, nullptr) != 0)
        return 1;
    main_thread.bind(1, true);

    const Workload workloads[] = {
        {"same thread, 64 blocks of 16-256 B", same_thread},
        {"cross thread, 64 blocks of 16-256 B", cross_thread},
        {"mixed-size trace", mixed_trace},
    };
    for (const Workload& w : workloads)
        for (int p = 1; p < N_ALLOCATORS; p++)
            bench_compare(
                w.name, allocators[p].name, nullptr, [&](Uint n) { return w.run(allocators[0], n); },
                [&](Uint n) { return w.run(allocators[p], n); });
#ifndef DRUX_BENCH_JEMALLOC
    printf("# alloc_framework: jemalloc not found at build time\n");
#endif
#ifndef DRUX_BENCH_MIMALLOC
    printf("# alloc_framework: mimalloc not found at build time\n");
#endif
    cross_go.store(-1, std::memory_order_release);
    qthr_thr_join(tid, nullptr);
    return 0;
}
