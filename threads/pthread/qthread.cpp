// The POSIX-threads part of the thread library core: both initialisations,
// thread creation with its start handshake, names, stack limits,
// thread-specific data, signals and the monotonic clock.
#include <pthread.h>
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "threads/include/internal/qrts_cpu_info.h"
#include "threads/include/internal/qthr_aux.h"
#include "threads/include/internal/qthread.h"

static const char QTHR_SITE[] = "pthread/qthread";

pthread_key_t qthr_ts_event_key__;
constinit thread_local qthr_ts_event* qthr_ts_event_fast__ = nullptr;
static pthread_key_t qthr_stacklimit_key;

// Spin while a new thread starts, unless there is only one processor.
static int qthr_thr_create_spin QRTS_LOW_WRITE;
static int qthr_clock_broken QRTS_LOW_WRITE;

// The clock the library measures time with: it does not advance while the
// machine sleeps.
#define QTHR_MONOTONIC_CLOCK CLOCK_MONOTONIC

#define QTHR_THR_CREATE_SPINCOUNT 4000

// ---------------------------------------------------------------------------
// Initialisation

int qthr_init(const qthr_init_data* data)
{
    if (!qthr_not_inited__)
        return EINVAL;
    qthr_not_inited__ = 0;

    struct utsname uts;
    if (uname(&uts) == 0)
        qthr_clock_broken = qthr_monotonic_clock_broken__(uts.sysname, uts.release);

    int res = qthr_init_common__(data);
    if (res == 0) {
        qthr_thr_create_spin = qrts_get_cpu_configured(qthr_cpu_info__) != 1;
        res = pthread_key_create(&qthr_ts_event_key__, qthr_ts_event_destructor__);
    }
    if (res != 0)
        qthr_not_inited__ = 1;
    return res;
}

int qthr_late_init(const qthr_late_init_data* data)
{
    if (qthr_not_inited__ || !qthr_not_completely_inited__)
        return EINVAL;
    int res = qthr_late_init_common__(data);
    if (res == 0)
        qthr_not_completely_inited__ = 0;
    return res;
}

// ---------------------------------------------------------------------------
// Thread creation
//
// The creator fills a start record on its own stack and sleeps on its own
// event until the child has made its event record and stored the result.
// From then on the child does not touch the start record again.

typedef struct {
    qthr_atomic32 result;  // -1 while the child starts, then 0 or an error
    qthr_ts_event* creator_tse;
    void* (*func)(void*);
    void* arg;
    void* prep_res;
    size_t stacksize;  // usable stack for the stack limit; 0 when unknown
    const char* name;  // null or name_buf
    char name_buf[QTHR_THR_NAME_MAX + 1];
} QthrThrStart;

static void* qthr_thread_start(void* vstart)
{
    QthrThrStart* start = (QthrThrStart*)vstart;
    void* (*func)(void*) = start->func;
    void* arg = start->arg;
    char here;

    qthr_set_stacklimit__(&here, start->stacksize);

    qthr_ts_event* tse = nullptr;
    int res = qthr_make_ts_event__(&tse, 0);
    if (res == 0) {
        tse->flags |= QTHR_TS_EV_QTHREAD;
        if (qthr_thr_create_funcs__.child)
            qthr_thr_create_funcs__.child(start->prep_res);
    }

    qthr_ts_event* creator_tse = start->creator_tse;
    if (start->name)
        qthr_setname(start->name);

    // Release: the creator reads the result and then everything this thread
    // did before, such as making its record.
    qthr_atomic32_set_relb(&start->result, res);
    qthr_event_set(&creator_tse->event);

    if (res != 0) {
        qthr_run_exit_handlers__();
        return nullptr;
    }
    void* ret = func(arg);
    qthr_run_exit_handlers__();
    return ret;
}

int qthr_thr_create(qthr_tid* tid, void* (*func)(void*), void* arg, const qthr_thr_opts* opts)
{
    QTHR_ASSERT(!qthr_not_completely_inited__);
    int suggested = opts && opts->suggested_stack_size >= 0 ? opts->suggested_stack_size : -1;

    QthrThrStart start;
    qthr_atomic32_init(&start.result, -1);
    start.func = func;
    start.arg = arg;
    start.stacksize = 0;
    start.name = nullptr;
    if (opts && opts->name) {
        size_t len = strnlen(opts->name, QTHR_THR_NAME_MAX + 1);
        if (len > QTHR_THR_NAME_MAX)
            return EINVAL;
        memcpy(start.name_buf, opts->name, len);
        start.name_buf[len] = '\0';
        start.name = start.name_buf;
    }

    pthread_attr_t attr;
    int res = pthread_attr_init(&attr);
    if (res != 0)
        return res;

    qthr_ts_event* tse = qthr_get_ts_event();
    start.creator_tse = tse;
    start.prep_res = nullptr;

    res = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    if (res == ENOTSUP)
        res = 0;
    if (res != 0)
        goto done;

    if (suggested >= 0) {
        UWord p = qthr_pagesize__;
        UWord size = (((UWord)suggested * 8192 + p - 1) / p + 2) * p;
        if (size < qthr_min_stack_size__)
            size = qthr_min_stack_size__;
        else if (size > qthr_max_stack_size__)
            size = qthr_max_stack_size__;
        res = pthread_attr_setstacksize(&attr, size);
        if (res != 0)
            goto done;
        start.stacksize = size - 2 * p;
    }

    res = pthread_attr_setguardsize(&attr, qthr_pagesize__);
    if (res != 0)
        goto done;

    res = pthread_attr_setdetachstate(&attr, opts && opts->detached ? PTHREAD_CREATE_DETACHED
                                                                    : PTHREAD_CREATE_JOINABLE);
    if (res != 0)
        goto done;

    if (qthr_thr_create_funcs__.prepare)
        start.prep_res = qthr_thr_create_funcs__.prepare();

    res = pthread_create(tid, &attr, qthr_thread_start, &start);
    if (res == 0) {
        int spincount = qthr_thr_create_spin ? QTHR_THR_CREATE_SPINCOUNT : 0;
        qthr_event_reset(&tse->event);
        for (;;) {
            // Acquire: pairs with the child's release of its result.
            Sint32 result = qthr_atomic32_read_acqb(&start.result);
            if (result >= 0) {
                res = result;
                break;
            }
            int wres = qthr_event_swait(&tse->event, spincount);
            if (wres != 0 && wres != EINTR) {
                res = wres;
                break;
            }
            spincount = 0;
            qthr_event_reset(&tse->event);
        }
    }

done:
    qthr_leave_ts_event(tse);
    int dres = pthread_attr_destroy(&attr);
    if (res == 0)
        res = dres;
    // Also after a creation that failed (then possibly before the prepare
    // function ran: its result is null).
    if (qthr_thr_create_funcs__.parent)
        qthr_thr_create_funcs__.parent(start.prep_res);
    return res;
}

int qthr_thr_join(qthr_tid tid, void** res)
{
    return pthread_join(tid, res);
}

int qthr_thr_detach(qthr_tid tid)
{
    return pthread_detach(tid);
}

void qthr_thr_exit(void* res)
{
    qthr_run_exit_handlers__();
    pthread_exit(res);
}

qthr_tid qthr_self(void)
{
    return pthread_self();
}

int qthr_equal_tids(qthr_tid a, qthr_tid b)
{
    return pthread_equal(a, b);
}

// ---------------------------------------------------------------------------
// Names

int qthr_getname(qthr_tid tid, char* buf, size_t size)
{
    return pthread_getname_np(tid, buf, size);
}

void qthr_setname(const char* name)
{
    if (strnlen(name, QTHR_THR_NAME_MAX + 1) > QTHR_THR_NAME_MAX)
        return;
    // Linux names any thread through its handle; we only ever name ourselves.
    pthread_setname_np(pthread_self(), name);
}

// ---------------------------------------------------------------------------
// Stack limits

int qthr_init_stacklimit_key__(void)
{
    return pthread_key_create(&qthr_stacklimit_key, nullptr);
}

void qthr_set_stacklimit__(char* start, size_t size)
{
    char here;
    char* limit = nullptr;
    UWord p = qthr_pagesize__;
    if (size != 0) {
        if (start >= &here)  // the stack grows downward
            limit = (char*)(((UWord)start + p - 1) & ~(p - 1)) - size;
        else
            limit = (char*)((UWord)start & ~(p - 1)) + size;
    }
    if (pthread_setspecific(qthr_stacklimit_key, limit) != 0)
        qthr_abort__();
}

void* qthr_get_stacklimit(void)
{
    return pthread_getspecific(qthr_stacklimit_key);
}

int qthr_set_stacklimit(void* limit)
{
    if (!limit)
        return EINVAL;
    if (pthread_getspecific(qthr_stacklimit_key))
        return EACCES;
    return pthread_setspecific(qthr_stacklimit_key, limit);
}

// ---------------------------------------------------------------------------
// Thread-specific data and signals

int qthr_tsd_key_create(qthr_tsd_key* key, const char* name)
{
    (void)name;
    return pthread_key_create(key, nullptr);
}

int qthr_tsd_key_delete(qthr_tsd_key key)
{
    return pthread_key_delete(key);
}

int qthr_tsd_set(qthr_tsd_key key, void* value)
{
    return pthread_setspecific(key, value);
}

void* qthr_tsd_get(qthr_tsd_key key)
{
    return pthread_getspecific(key);
}

int qthr_sigmask(int how, const sigset_t* set, sigset_t* oset)
{
    return pthread_sigmask(how, set, oset);
}

int qthr_sigwait(const sigset_t* set, int* sig)
{
    return sigwait(set, sig);
}

int qthr_kill(qthr_tid tid, int sig)
{
    return pthread_kill(tid, sig);
}

// ---------------------------------------------------------------------------
// Monotonic clock

Sint64 qthr_get_monotonic_time(void)
{
    if (qthr_clock_broken)
        return 0;
    struct timespec ts;
    if (clock_gettime(QTHR_MONOTONIC_CLOCK, &ts) != 0)
        qthr_fatal_error__(QTHR_SITE, __LINE__, __func__, errno);
    return (Sint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int qthr_get_monotonic_time_is_broken(void)
{
    return qthr_clock_broken;
}
