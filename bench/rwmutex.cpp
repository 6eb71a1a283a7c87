// Reader-heavy load on the frequent-read read/write mutex against
// pthread_rwlock_t: every thread mostly read-locks, reads a little shared
// data and unlocks, and now and then write-locks to change it.
//
//   bench_rwmutex [threads] [milliseconds per run] [writes per 100000 ops]
//                 [spin count] [operations per thread]
//
// Prints the lock operations per second of each lock and their ratio. The
// spin count (default: the library's) is given to both qthr_rwmutex kinds;
// 0 makes every contended operation queue at once. With a number of
// operations per thread, each run lasts until every thread has done that
// many (the time limit is ignored), so a thread that is starved shows in the
// rate. Run it pinned to fewer cores than threads (taskset) to see the locks
// oversubscribed.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "sys/common/qrts_layers.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

namespace {

struct Shared {
    long data[4] = {0, 0, 0, 0};
};

struct Lock {
    const char* name;
    void (*rlock)(void*);
    void (*runlock)(void*);
    void (*wlock)(void*);
    void (*wunlock)(void*);
    void* lock;
};

struct Run {
    const Lock* lock;
    Shared* shared;
    long ms;
    long quota;  // operations per thread, 0 for a timed run
    unsigned writes_per_100k;
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
    std::atomic<int> stop{0};
    std::atomic<long> ops{0};
    std::atomic<long> sink{0};
};

struct Worker {
    Run* run;
    int no;
};

void* worker(void* arg)
{
    Worker* w = (Worker*)arg;
    Run* run = w->run;
    // Main threads each have a reader slot of their own.
    qthr_set_main_thr_status(1, w->no);
    run->ready++;
    while (!run->go.load(std::memory_order_acquire))
        ;
    unsigned seed = 1234567u * (unsigned)w->no;
    long ops = 0, sum = 0;
    while (!run->stop.load(std::memory_order_relaxed) && (run->quota == 0 || ops < run->quota)) {
        for (int i = 0; i < 256; i++) {
            seed = seed * 1103515245 + 12345;
            if ((seed >> 8) % 100000 < run->writes_per_100k) {
                run->lock->wlock(run->lock->lock);
                for (long& d : run->shared->data)
                    d++;
                run->lock->wunlock(run->lock->lock);
            } else {
                run->lock->rlock(run->lock->lock);
                for (long d : run->shared->data)
                    sum += d;
                run->lock->runlock(run->lock->lock);
            }
        }
        ops += 256;
    }
    run->ops += ops;
    run->sink += sum;
    return nullptr;
}

double measure(const Lock* lock, int threads, long ms, long quota, unsigned writes_per_100k)
{
    Shared shared;
    Run run;
    run.lock = lock;
    run.shared = &shared;
    run.ms = ms;
    run.quota = quota;
    run.writes_per_100k = writes_per_100k;
    qthr_tid tids[64];
    Worker workers[64];
    for (int t = 0; t < threads; t++) {
        workers[t] = {&run, t + 1};
        if (qthr_thr_create(&tids[t], worker, &workers[t], nullptr) != 0) {
            fprintf(stderr, "cannot create threads\n");
            exit(1);
        }
    }
    while (run.ready.load() != threads)
        ;
    Sint64 t0 = qthr_get_monotonic_time();
    run.go.store(1, std::memory_order_release);
    if (!quota) {
        usleep((useconds_t)(ms * 1000));
        run.stop = 1;
    }
    for (int t = 0; t < threads; t++)
        qthr_thr_join(tids[t], nullptr);
    Sint64 t1 = qthr_get_monotonic_time();
    return (double)run.ops.load() / ((double)(t1 - t0) / 1e9);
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
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = argc > 1 ? atoi(argv[1]) : (int)(online < 8 ? online : 8);
    long ms = argc > 2 ? atol(argv[2]) : 1000;
    unsigned writes = argc > 3 ? (unsigned)atoi(argv[3]) : 10;
    int spin = argc > 4 ? atoi(argv[4]) : -1;
    long quota = argc > 5 ? atol(argv[5]) : 0;
    if (threads < 1 || threads > 64 || ms < 1) {
        fprintf(stderr, "usage: %s [threads 1..64] [milliseconds] [writes per 100000 ops] [spin count] [ops per thread]\n",
                argv[0]);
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

    const Lock locks[] = {
        {"qthr_rwmutex frequent read", q_rlock, q_runlock, q_wlock, q_wunlock, &freq},
        {"qthr_rwmutex normal", q_rlock, q_runlock, q_wlock, q_wunlock, &normal},
        {"pthread_rwlock_t", p_rlock, p_unlock, p_wlock, p_unlock, &prw},
    };
    if (quota)
        printf("%d threads, %ld operations each, %u writes per 100000 operations, spin count %d\n", threads, quota,
               writes, spin);
    else
        printf("%d threads, %ld ms per run, %u writes per 100000 operations, spin count %d\n", threads, ms, writes,
               spin);
    double rate[3];
    for (int i = 0; i < 3; i++) {
        rate[i] = measure(&locks[i], threads, ms, quota, writes);
        printf("%-28s %14.0f ops/s\n", locks[i].name, rate[i]);
    }
    printf("frequent read / pthread_rwlock_t: %.2f\n", rate[0] / rate[2]);
    return 0;
}
