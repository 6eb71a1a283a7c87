/* A NIF library of the module nif_services (tests/exe/nif_services.qasm)
 * that calls the services the NIF API passes on to other layers, one
 * function per group, so that loading it into the real executable shows
 * that each is exported:
 *   threads/0   a thread, a mutex, a condition variable, a read/write lock
 *               and thread-specific data: {Value, Tsd, Names}
 *   time/0      monotonic time, time offset, unit conversion
 *   print/1     the runtime's printf with %T, into a buffer and to stderr
 *   library/1   qnif_dlopen and qnif_dlsym of this library (its path
 *               without ".so" given), and of one that does not exist
 *   send/1      from a dirty scheduler, qnif_send without a message
 *               environment to the pid given and to the caller itself */
#include <string.h>

#include "drux/include/qmb_nif.h"

/* What the worker thread and the calling one share; value is written under
 * the read/write lock, ready under the mutex. */
struct shared {
    QmbNifMutex* mtx;
    QmbNifCond* cnd;
    QmbNifRWLock* rw;
    QmbNifTSDKey key;
    int ready;
    int value;
};

/* Marks its thread-specific data, writes the value, tells the caller and
 * ends with whether its data was its own. */
static void* worker(void* arg)
{
    struct shared* s = arg;
    qnif_tsd_set(s->key, &s->value);
    void* own = qnif_tsd_get(s->key);
    qnif_rwlock_rwlock(s->rw);
    s->value = 42;
    qnif_rwlock_rwunlock(s->rw);
    qnif_mutex_lock(s->mtx);
    s->ready = 1;
    qnif_cond_broadcast(s->cnd);
    qnif_mutex_unlock(s->mtx);
    qnif_thread_exit(own == &s->value ? "own" : "other");
    return NULL;
}

static QmbNifTerm thread_services(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    struct shared s = {qnif_mutex_create("nif_services mutex"), qnif_cond_create("nif_services cond"),
                       qnif_rwlock_create("nif_services rwlock"), 0, 0, 0};
    if (!s.mtx || !s.cnd || !s.rw || qnif_tsd_key_create("nif_services key", &s.key) != 0)
        return qnif_make_badarg(env);
    QmbNifThreadOpts* opts = qnif_thread_opts_create("nif_services opts");
    QmbNifTid tid;
    /* The lock held while the thread starts: it waits for it to write. */
    qnif_rwlock_rlock(s.rw);
    int busy = qnif_mutex_trylock(s.mtx);
    if (busy == 0)
        qnif_mutex_unlock(s.mtx);
    if (qnif_thread_create("nif_services", &tid, worker, &s, opts) != 0)
        return qnif_make_badarg(env);
    qnif_thread_opts_destroy(opts);
    qnif_rwlock_runlock(s.rw);
    qnif_mutex_lock(s.mtx);
    while (!s.ready)
        qnif_cond_wait(s.cnd, s.mtx);
    qnif_mutex_unlock(s.mtx);
    qnif_cond_signal(s.cnd);
    int same = qnif_equal_tids(tid, qnif_thread_self());
    char name[64];
    qnif_snprintf(name, sizeof name, "%s", qnif_thread_name(tid));
    void* result = NULL;
    int joined = qnif_thread_join(tid, &result);
    int value = -1;
    if (qnif_rwlock_tryrwlock(s.rw) == 0) {
        qnif_rwlock_rwunlock(s.rw);
        if (qnif_rwlock_tryrlock(s.rw) == 0) {
            value = s.value;
            qnif_rwlock_runlock(s.rw);
        }
    }
    /* This thread set no data of its own. */
    int mine_unset = qnif_tsd_get(s.key) == NULL;
    QmbNifTerm names = qnif_make_list(env, 4, qnif_make_string(env, name, QMB_NIF_LATIN1),
                                      qnif_make_string(env, qnif_mutex_name(s.mtx), QMB_NIF_LATIN1),
                                      qnif_make_string(env, qnif_cond_name(s.cnd), QMB_NIF_LATIN1),
                                      qnif_make_string(env, qnif_rwlock_name(s.rw), QMB_NIF_LATIN1));
    qnif_tsd_key_destroy(s.key);
    qnif_rwlock_destroy(s.rw);
    qnif_cond_destroy(s.cnd);
    qnif_mutex_destroy(s.mtx);
    if (busy != 0 || same || joined != 0 || !mine_unset)
        return qnif_make_badarg(env);
    return qnif_make_tuple(env, 3, qnif_make_int(env, value), qnif_make_atom(env, (const char*)result), names);
}

static QmbNifTerm time_services(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifTime before = qnif_monotonic_time(QMB_NIF_NSEC);
    QmbNifTime after = qnif_monotonic_time(QMB_NIF_NSEC);
    QmbNifTime offset = qnif_time_offset(QMB_NIF_SEC);
    return qnif_make_tuple(env, 3, qnif_make_long(env, qnif_convert_time_unit(3, QMB_NIF_SEC, QMB_NIF_MSEC)),
                           qnif_make_atom(env, after >= before ? "monotonic" : "backwards"),
                           qnif_make_atom(env, offset != QMB_NIF_TIME_ERROR ? "offset" : "no_offset"));
}

static QmbNifTerm print_services(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    char buffer[256];
    qnif_snprintf(buffer, sizeof buffer, "printed %T", argv[0]);
    qnif_fprintf(stderr, "nif_services: %T\n", argv[0]);
    return qnif_make_string(env, buffer, QMB_NIF_LATIN1);
}

/* A marker that qnif_dlsym finds. */
QMB_EXPORT int nif_services_marker = 7;

static void no_library(void* arg, const char* message) { *(int*)arg = message != NULL && message[0] != 0; }

static QmbNifTerm library_services(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    char path[1024];
    if (qnif_get_string(env, argv[0], path, sizeof path, QMB_NIF_LATIN1) <= 0)
        return qnif_make_badarg(env);
    void* handle = qnif_dlopen(path, NULL, NULL);
    int* marker = handle ? qnif_dlsym(handle, "nif_services_marker", NULL, NULL) : NULL;
    int reported = 0;
    void* none = qnif_dlopen("/nonexistent/nif_services", no_library, &reported);
    return qnif_make_tuple(env, 3, qnif_make_atom(env, marker == &nif_services_marker ? "found" : "not_found"),
                           qnif_make_int(env, marker ? *marker : 0),
                           qnif_make_atom(env, !none && reported ? "reported" : "not_reported"));
}

/* Runs on a dirty processor scheduler: the messages are copied out of the
 * call's own environment, as a library without an environment of its own
 * sends. */
static QmbNifTerm send_services(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifPid to, self;
    if (!qnif_get_local_pid(env, argv[0], &to) || !qnif_self(env, &self))
        return qnif_make_badarg(env);
    QmbNifTerm first = qnif_make_tuple(env, 2, qnif_make_atom(env, "dirty"), qnif_make_int(env, 1));
    QmbNifTerm second = qnif_make_tuple(env, 2, qnif_make_atom(env, "dirty_self"),
                                        qnif_make_list(env, 2, qnif_make_int(env, 2), qnif_make_int(env, 3)));
    int sent = qnif_send(env, &to, NULL, first) + qnif_send(env, &self, NULL, second);
    return qnif_make_int(env, sent);
}

static QmbNifFunc funcs[] = {
    {"threads", 0, thread_services, 0},
    {"time", 0, time_services, 0},
    {"print", 1, print_services, 0},
    {"library", 1, library_services, 0},
    {"send", 1, send_services, QMB_NIF_DIRTY_JOB_CPU_BOUND},
};

static QmbNifEntry entry = {
    QMB_NIF_MAJOR_VERSION, QMB_NIF_MINOR_VERSION, "nif_services", 5, funcs, NULL, NULL, NULL, NULL,
    QMB_NIF_VM_VARIANT, 1, sizeof(QmbNifResourceTypeInit), QMB_NIF_MIN_QRTS_VERSION,
};

QMB_EXPORT const QmbNifEntry* nif_init(void) { return &entry; }
