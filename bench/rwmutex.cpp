// Reader-heavy load on the read/write mutex against pthread_rwlock_t: every
// thread mostly read-locks, reads a little shared data and unlocks, and now
// and then write-locks to change it. Both locks do the same operations, split
// evenly over the threads; the unit is one lock operation, and a thread that
// is starved shows in the time.
//
//   bench_rwmutex [threads] [writes per 100000 operations] [spin count]
//
// The spin count (default: the library's) is given to both qthr_rwmutex
// kinds; 0 makes every contended operation queue at once. Run it pinned to
// fewer processors than threads (taskset) to see the locks oversubscribed.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_threads.h"
#include "bench/bench_timing.h"
#include "sys/start/qrts_layers.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

namespace {

struct Lock {
    void (*rlock)(void*);
    void (*runlock)(void*);
    void (*wlock)(void*);
    void (*wunlock)(void*);
    void* lock;
};

struct Shared {
    long data[4] = {0, 0, 0, 0};
};

// n lock operations over threads threads, about writes_per_100k of every
// 100000 of them writes; the nanoseconds they took.
double run_ops(const Lock& lock, int threads, unsigned writes_per_100k, Uint n)
{
    Shared shared;
    const Uint per_thread = (n + (Uint)threads - 1) / (Uint)threads;
    auto prepare = [](int no) {
        // Main threads each have a reader slot of their own.
        qthr_set_main_thr_status(1, no);
    };
    auto body = [&](int no) {
        unsigned seed = 1234567u * (unsigned)no;
        long sum = 0;
        for (Uint i = 0; i < per_thread; i++) {
            seed = seed * 1103515245 + 12345;
            if ((seed >> 8) % 100000 < writes_per_100k) {
                lock.wlock(lock.lock);
                for (long& d : shared.data)
                    d++;
                lock.wunlock(lock.lock);
            } else {
                lock.rlock(lock.lock);
                for (long d : shared.data)
                    sum += d;
                lock.runlock(lock.lock);
            }
        }
        bench_keep(sum);
    };
    return bench_run_threads(threads, prepare, body) * (double)n / (double)(per_thread * (Uint)threads);
}

void q_rlock(void* l) { qthr_rwmutex_rlock((qthr_rwmutex*)l); }
void q_runlock(void* l) { qthr_rwmutex_runlock((qthr_rwmutex*)l); }
void q_wlock(void* l) { qthr_rwmutex_rwlock((qthr_rwmutex*)l); }
void q_wunlock(void* l) { qthr_rwmutex_rwunlock((qthr_rwmutex*)l); }
void p_rlock(void* l) { pthread_rwlock_rdlock((pthread_rwlock_t*)l); }
void p_unlock(void* l) { pthread_rwlock_unlock((pthread_rwlock_t*)l); }
void p_wlock(void* l) { pthread_rwlock_wrlock((pthread_rwlock_t*)l); }

}  // namespace

int main(int argc, char** argv)
{
    int threads = argc > 1 ? atoi(argv[1]) : bench_default_threads();
    unsigned writes = argc > 2 ? (unsigned)atoi(argv[2]) : 10;
    int spin = argc > 3 ? atoi(argv[3]) : -1;
    if (threads < 1 || threads > 64 || writes > 100000) {
        fprintf(stderr, "usage: %s [threads 1..64] [writes per 100000 operations] [spin count]\n", argv[0]);
        return 2;
    }

    // One reader group and one main-thread slot per benchmark thread.
    const qthr_late_init_data late = qrts_thread_late_init_data(threads, threads);
    const QrtsLayersInit init = {nullptr, &late, nullptr, nullptr};
    qrts_init_layers(&init);

    qthr_rwmutex freq, normal;
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.main_spincount = spin;
    opt.aux_spincount = spin;
    qthr_rwmutex_init_opt(&normal, &opt);
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    qthr_rwmutex_init_opt(&freq, &opt);
    pthread_rwlock_t prw;
    pthread_rwlock_init(&prw, nullptr);
    const Lock q_freq = {q_rlock, q_runlock, q_wlock, q_wunlock, &freq};
    const Lock q_normal = {q_rlock, q_runlock, q_wlock, q_wunlock, &normal};
    const Lock posix = {p_rlock, p_unlock, p_wlock, p_unlock, &prw};

    printf("# rwmutex: %d threads, %u writes per 100000 lock operations, spin count %d, time per operation\n",
           threads, writes, spin);
    auto side = [&](const Lock& lock) { return [&, lock](Uint n) { return run_ops(lock, threads, writes, n); }; };
    bench_compare("frequent-read lock op", "pthread_rwlock_t", nullptr, side(q_freq), side(posix));
    bench_compare("normal lock op", "pthread_rwlock_t", nullptr, side(q_normal), side(posix));
    return 0;
}
