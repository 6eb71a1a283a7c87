// The thread API of drivers and native libraries, over the thread library.
//
// The key table. Keys index every thread's data array; the table records
// which keys are in use, their names and generations, and grows by 10
// entries when the highest key in use reaches its end. Creating and
// destroying keys change it under the write lock of its read/write mutex.
// Setting and getting data check the key under the read lock: the table may
// be reallocated by a concurrent create, so it is never read without the
// lock.
//
// A destroyed key is given again by a later create. Each creation gives the
// key a new generation, and a thread's entry remembers the generation it
// was set under, so that a new key reads as unset in every thread rather
// than returning what was stored under the key it reuses.
#include "drux/include/qrts_drv_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_main_thread.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

struct QmbDrvMutex {
    qthr_mutex lock;
    const char* name;  // the copy behind the object, or "unknown"
};

struct QmbDrvCond {
    qthr_cond lock;
    const char* name;
};

struct QmbDrvRWLock {
    qthr_rwmutex lock;
    const char* name;
};

// What made a handle.
enum QmbDrvTidKind {
    QMB_DRV_TID_OTHER = 0,        // made by qmb_drv_thread_self for another thread
    QMB_DRV_TID_CREATED = 1,      // made by qmb_drv_thread_create
    QMB_DRV_TID_STOLEN_MAIN = 2,  // a call running on the main thread
};

// A thread's value for one key, valid while the key has that generation.
struct QmbDrvTsdEntry {
    void* value;
    Uint generation;
};

struct QmbDrvTid {
    qthr_tid tid;
    void* (*func)(void*);
    void* arg;  // of func; for a stolen main thread the pending request
    int kind;   // QmbDrvTidKind
    // The thread's data, one entry per key, null until the first set; only
    // the thread itself and its exit handler touch it.
    Uint tsd_len;
    QmbDrvTsdEntry* tsd;
    const char* name;
};

static const char unknown_name[] = "unknown";

// The key under which each thread finds its handle.
static qthr_tsd_key tid_key QRTS_LOW_WRITE;

// Per key.
struct QmbDrvTsdKeyInfo {
    const char* name;  // null when the key is free
    Uint generation;   // counts the key's creations
};

static struct {
    qthr_rwmutex rwmtx;
    int next;      // next key to give; -1: none can be given
    int max_used;  // highest key in use, -1 none
    int len;
    QmbDrvTsdKeyInfo* keys;
} tsd_table;

// Keys of at most this many entries: growing stays below INT_MAX.
#define TSD_TABLE_MAX_LEN 2147483637
#define TSD_TABLE_GROWTH 10
#define TSD_THREAD_EXTRA 10

// Ends the runtime for misuse by an extension. Allocates nothing.
QRTS_NORETURN static void drv_fatal(int err, const char* func)
{
    char name[64];
    snprintf(name, sizeof(name), "%s()", func);
    const char* text = strerrordesc_np(err);
    qrts_exit(QRTS_EXIT_ABORT, "Fatal error in %s: %s [%d]\n", name, text ? text : "Unknown error", err);
}

#define DRV_CHECK(cond, err)                  \
    do {                                      \
        if (QRTS_UNLIKELY(!(cond)))           \
            drv_fatal((err), __func__);       \
    } while (0)

// Copies `name` right behind the object of `size` bytes that `obj` starts;
// the allocation has room for it when a name is given.
static const char* place_name(void* obj, size_t size, const char* name)
{
    if (!name)
        return unknown_name;
    char* copy = (char*)obj + size;
    memcpy(copy, name, strlen(name) + 1);
    return copy;
}

static size_t name_room(const char* name)
{
    return name ? strlen(name) + 1 : 0;
}

// A named lock: the object, then its name, in one allocation; null when
// memory or the lock's initialisation fails.
template <typename Obj, typename Lock>
static Obj* create_named(QrtsAlcType type, const char* name, int (*init)(Lock*))
{
    Obj* obj = (Obj*)qrts_try_alloc(type, sizeof(Obj) + name_room(name));
    if (!obj)
        return nullptr;
    if (init(&obj->lock) != 0) {
        qrts_free(type, obj);
        return nullptr;
    }
    obj->name = place_name(obj, sizeof(Obj), name);
    return obj;
}

template <typename Obj, typename Lock>
static void destroy_named(QrtsAlcType type, Obj* obj, int (*destroy)(Lock*), const char* func)
{
    if (!obj)
        drv_fatal(EINVAL, func);
    int res = destroy(&obj->lock);
    if (res != 0)
        drv_fatal(res, func);
    qrts_free(type, obj);
}

// ---------------------------------------------------------------------------
// Mutexes

QmbDrvMutex* qmb_drv_mutex_create(const char* name)
{
    return create_named<QmbDrvMutex>(QRTS_ALC_T_DRIVER_MUTEX, name, qthr_mutex_init);
}

void qmb_drv_mutex_destroy(QmbDrvMutex* mtx)
{
    destroy_named(QRTS_ALC_T_DRIVER_MUTEX, mtx, qthr_mutex_destroy, __func__);
}

const char* qmb_drv_mutex_name(QmbDrvMutex* mtx)
{
    return mtx ? mtx->name : nullptr;
}

int qmb_drv_mutex_trylock(QmbDrvMutex* mtx)
{
    DRV_CHECK(mtx, EINVAL);
    return qthr_mutex_trylock(&mtx->lock);
}

void qmb_drv_mutex_lock(QmbDrvMutex* mtx)
{
    DRV_CHECK(mtx, EINVAL);
    qthr_mutex_lock(&mtx->lock);
}

void qmb_drv_mutex_unlock(QmbDrvMutex* mtx)
{
    DRV_CHECK(mtx, EINVAL);
    qthr_mutex_unlock(&mtx->lock);
}

// ---------------------------------------------------------------------------
// Condition variables

QmbDrvCond* qmb_drv_cond_create(const char* name)
{
    return create_named<QmbDrvCond>(QRTS_ALC_T_DRIVER_COND, name, qthr_cond_init);
}

void qmb_drv_cond_destroy(QmbDrvCond* cnd)
{
    destroy_named(QRTS_ALC_T_DRIVER_COND, cnd, qthr_cond_destroy, __func__);
}

const char* qmb_drv_cond_name(QmbDrvCond* cnd)
{
    return cnd ? cnd->name : nullptr;
}

void qmb_drv_cond_signal(QmbDrvCond* cnd)
{
    DRV_CHECK(cnd, EINVAL);
    qthr_cond_signal(&cnd->lock);
}

void qmb_drv_cond_broadcast(QmbDrvCond* cnd)
{
    DRV_CHECK(cnd, EINVAL);
    qthr_cond_broadcast(&cnd->lock);
}

void qmb_drv_cond_wait(QmbDrvCond* cnd, QmbDrvMutex* mtx)
{
    DRV_CHECK(cnd && mtx, EINVAL);
    qthr_cond_wait(&cnd->lock, &mtx->lock);
}

// ---------------------------------------------------------------------------
// Read/write locks

QmbDrvRWLock* qmb_drv_rwlock_create(const char* name)
{
    return create_named<QmbDrvRWLock>(QRTS_ALC_T_DRIVER_RWLOCK, name, qthr_rwmutex_init);
}

void qmb_drv_rwlock_destroy(QmbDrvRWLock* rwlck)
{
    destroy_named(QRTS_ALC_T_DRIVER_RWLOCK, rwlck, qthr_rwmutex_destroy, __func__);
}

const char* qmb_drv_rwlock_name(QmbDrvRWLock* rwlck)
{
    return rwlck ? rwlck->name : nullptr;
}

int qmb_drv_rwlock_tryrlock(QmbDrvRWLock* rwlck)
{
    DRV_CHECK(rwlck, EINVAL);
    return qthr_rwmutex_tryrlock(&rwlck->lock);
}

void qmb_drv_rwlock_rlock(QmbDrvRWLock* rwlck)
{
    DRV_CHECK(rwlck, EINVAL);
    qthr_rwmutex_rlock(&rwlck->lock);
}

void qmb_drv_rwlock_runlock(QmbDrvRWLock* rwlck)
{
    DRV_CHECK(rwlck, EINVAL);
    qthr_rwmutex_runlock(&rwlck->lock);
}

int qmb_drv_rwlock_tryrwlock(QmbDrvRWLock* rwlck)
{
    DRV_CHECK(rwlck, EINVAL);
    return qthr_rwmutex_tryrwlock(&rwlck->lock);
}

void qmb_drv_rwlock_rwlock(QmbDrvRWLock* rwlck)
{
    DRV_CHECK(rwlck, EINVAL);
    qthr_rwmutex_rwlock(&rwlck->lock);
}

void qmb_drv_rwlock_rwunlock(QmbDrvRWLock* rwlck)
{
    DRV_CHECK(rwlck, EINVAL);
    qthr_rwmutex_rwunlock(&rwlck->lock);
}

// ---------------------------------------------------------------------------
// Thread-specific data

int qmb_drv_tsd_key_create(const char* name, QmbDrvTSDKey* key)
{
    DRV_CHECK(key, EINVAL);
    const char* name_copy = unknown_name;
    if (name) {
        char* copy = (char*)qrts_try_alloc(QRTS_ALC_T_DRIVER_TSD, strlen(name) + 1);
        if (!copy) {
            *key = -1;
            return ENOMEM;
        }
        memcpy(copy, name, strlen(name) + 1);
        name_copy = copy;
    }

    qthr_rwmutex_rwlock(&tsd_table.rwmtx);
    int k = tsd_table.next;
    if (k >= 0) {
        tsd_table.keys[k].name = name_copy;
        tsd_table.keys[k].generation++;
        if (k > tsd_table.max_used)
            tsd_table.max_used = k;
        if (tsd_table.max_used + 1 >= tsd_table.len) {
            QmbDrvTsdKeyInfo* grown = nullptr;
            if (tsd_table.len < TSD_TABLE_MAX_LEN)
                grown = (QmbDrvTsdKeyInfo*)qrts_try_realloc(
                    QRTS_ALC_T_DRIVER_TSD, tsd_table.keys,
                    (Uint)(tsd_table.len + TSD_TABLE_GROWTH) * sizeof(QmbDrvTsdKeyInfo));
            if (grown) {
                for (int i = tsd_table.len; i < tsd_table.len + TSD_TABLE_GROWTH; i++)
                    grown[i] = {nullptr, 0};
                tsd_table.keys = grown;
                tsd_table.len += TSD_TABLE_GROWTH;
            } else {
                // The table keeps its length and entries; no more keys
                // until one is destroyed.
                tsd_table.next = -1;
            }
        }
        if (tsd_table.next >= 0) {
            int i = k + 1;
            while (tsd_table.keys[i].name)
                i++;  // an entry above the highest in use is free
            tsd_table.next = i;
        }
    }
    qthr_rwmutex_rwunlock(&tsd_table.rwmtx);

    if (k < 0) {
        if (name_copy != unknown_name)
            qrts_free(QRTS_ALC_T_DRIVER_TSD, (void*)name_copy);
        *key = -1;
        return ENOMEM;
    }
    *key = k;
    return 0;
}

void qmb_drv_tsd_key_destroy(QmbDrvTSDKey key)
{
    qthr_rwmutex_rwlock(&tsd_table.rwmtx);
    const char* name = nullptr;
    if (key >= 0 && key <= tsd_table.max_used) {
        name = tsd_table.keys[key].name;
        tsd_table.keys[key].name = nullptr;
        if (name && (tsd_table.next < 0 || key < tsd_table.next))
            tsd_table.next = key;
    }
    qthr_rwmutex_rwunlock(&tsd_table.rwmtx);
    DRV_CHECK(name, EINVAL);
    if (name != unknown_name)
        qrts_free(QRTS_ALC_T_DRIVER_TSD, (void*)name);
}

// The key's generation while it is in use, 0 when it is not. Read under
// the table's read lock: a concurrent create may move the table.
static Uint tsd_key_generation(QmbDrvTSDKey key)
{
    Uint generation = 0;
    qthr_rwmutex_rlock(&tsd_table.rwmtx);
    if (key >= 0 && key <= tsd_table.max_used && tsd_table.keys[key].name)
        generation = tsd_table.keys[key].generation;
    qthr_rwmutex_runlock(&tsd_table.rwmtx);
    return generation;
}

void qmb_drv_tsd_set(QmbDrvTSDKey key, void* data)
{
    Uint generation = tsd_key_generation(key);
    DRV_CHECK(generation != 0, EINVAL);
    QmbDrvTid* dtid = qmb_drv_thread_self();
    if ((Uint)key >= dtid->tsd_len) {
        Uint len = (Uint)key + TSD_THREAD_EXTRA;
        Uint bytes = len * sizeof(QmbDrvTsdEntry);
        QmbDrvTsdEntry* tsd = dtid->tsd ? (QmbDrvTsdEntry*)qrts_realloc(QRTS_ALC_T_DRIVER_TSD, dtid->tsd, bytes)
                                        : (QmbDrvTsdEntry*)qrts_alloc(QRTS_ALC_T_DRIVER_TSD, bytes);
        for (Uint i = dtid->tsd_len; i < len; i++)
            tsd[i] = {nullptr, 0};
        dtid->tsd = tsd;
        dtid->tsd_len = len;
    }
    dtid->tsd[key] = {data, generation};
}

void* qmb_drv_tsd_get(QmbDrvTSDKey key)
{
    Uint generation = tsd_key_generation(key);
    DRV_CHECK(generation != 0, EINVAL);
    QmbDrvTid* dtid = (QmbDrvTid*)qthr_tsd_get(tid_key);
    if (!dtid || (Uint)key >= dtid->tsd_len || dtid->tsd[key].generation != generation)
        return nullptr;
    return dtid->tsd[key].value;
}

// ---------------------------------------------------------------------------
// Threads

QmbDrvThreadOpts* qmb_drv_thread_opts_create(const char* name)
{
    QmbDrvThreadOpts* opts = (QmbDrvThreadOpts*)qrts_try_alloc(QRTS_ALC_T_DRIVER_THREAD_OPTS, sizeof(QmbDrvThreadOpts));
    if (!opts)
        return nullptr;
    opts->suggested_stack_size = -1;
    return opts;
}

void qmb_drv_thread_opts_destroy(QmbDrvThreadOpts* opts)
{
    DRV_CHECK(opts, EINVAL);
    qrts_free(QRTS_ALC_T_DRIVER_THREAD_OPTS, opts);
}

static void* thread_wrapper(void* vdtid)
{
    QmbDrvTid* dtid = (QmbDrvTid*)vdtid;
    int res = qthr_tsd_set(tid_key, dtid);
    if (res != 0)
        drv_fatal(res, "qmb_drv_thread_wrapper");
    return dtid->func(dtid->arg);
}

int qmb_drv_thread_create(const char* name, QmbDrvTid** tid, void* (*func)(void*), void* arg,
                          QmbDrvThreadOpts* opts)
{
    qthr_thr_opts thr_opts = QTHR_THR_OPTS_DEFAULT_INITER;
    char thr_name[QTHR_THR_NAME_MAX + 1];
    const qthr_thr_opts* use_opts = nullptr;
    if (name || opts) {
        thr_opts.detached = 0;
        thr_opts.suggested_stack_size = opts ? opts->suggested_stack_size : -1;
        if (name) {
            snprintf(thr_name, sizeof(thr_name), "%s", name);
            thr_opts.name = thr_name;
        }
        use_opts = &thr_opts;
    }

    QmbDrvTid* dtid = (QmbDrvTid*)qrts_try_alloc(QRTS_ALC_T_DRIVER_TID, sizeof(QmbDrvTid) + name_room(name));
    if (!dtid)
        return ENOMEM;
    dtid->func = func;
    dtid->arg = arg;
    dtid->kind = QMB_DRV_TID_CREATED;
    dtid->tsd_len = 0;
    dtid->tsd = nullptr;
    dtid->name = place_name(dtid, sizeof(QmbDrvTid), name);

    int res = qthr_thr_create(&dtid->tid, thread_wrapper, dtid, use_opts);
    if (res != 0) {
        qrts_free(QRTS_ALC_T_DRIVER_TID, dtid);
        return res;
    }
    *tid = dtid;
    return 0;
}

QmbDrvTid* qmb_drv_thread_self(void)
{
    QmbDrvTid* dtid = (QmbDrvTid*)qthr_tsd_get(tid_key);
    if (dtid)
        return dtid;
    dtid = (QmbDrvTid*)qrts_alloc(QRTS_ALC_T_DRIVER_TID, sizeof(QmbDrvTid));
    dtid->tid = qthr_self();
    dtid->func = nullptr;
    dtid->arg = nullptr;
    dtid->kind = QMB_DRV_TID_OTHER;
    dtid->tsd_len = 0;
    dtid->tsd = nullptr;
    dtid->name = unknown_name;
    int res = qthr_tsd_set(tid_key, dtid);
    if (res != 0)
        drv_fatal(res, "qmb_drv_thread_self");
    return dtid;
}

const char* qmb_drv_thread_name(QmbDrvTid* tid)
{
    return tid ? tid->name : nullptr;
}

int qmb_drv_equal_tids(QmbDrvTid* tid1, QmbDrvTid* tid2)
{
    DRV_CHECK(tid1 && tid2, EINVAL);
    return tid1 == tid2;
}

void qmb_drv_thread_exit(void* resp)
{
    QmbDrvTid* dtid = (QmbDrvTid*)qthr_tsd_get(tid_key);
    DRV_CHECK(dtid && dtid->kind == QMB_DRV_TID_CREATED, EACCES);
    qthr_thr_exit(resp);
}

int qmb_drv_thread_join(QmbDrvTid* tid, void** respp)
{
    if (!tid || tid->kind != QMB_DRV_TID_CREATED)
        return EINVAL;
    int res = qthr_thr_join(tid->tid, respp);
    if (res == 0)
        qrts_free(QRTS_ALC_T_DRIVER_TID, tid);
    return res;
}

// Runs when a library thread ends: its data array goes, and a handle made
// for a thread the API did not create goes with it (the handle of an API
// thread lives until it is joined).
static void thread_exit_handler(void)
{
    QmbDrvTid* dtid = (QmbDrvTid*)qthr_tsd_get(tid_key);
    if (!dtid)
        return;
    if (dtid->tsd) {
        qrts_free(QRTS_ALC_T_DRIVER_TSD, dtid->tsd);
        dtid->tsd = nullptr;
        dtid->tsd_len = 0;
    }
    if (dtid->kind != QMB_DRV_TID_CREATED)
        qrts_free(QRTS_ALC_T_DRIVER_TID, dtid);
    qthr_tsd_set(tid_key, nullptr);
}

// ---------------------------------------------------------------------------
// The main thread
//
// The handle carries the request to the main-thread service, so that each
// join receives the result of its own call even when several threads steal
// the main thread at once.

int qmb_drv_steal_main_thread(const char* name, QmbDrvTid** tid, void* (*func)(void*), void* arg,
                              QmbDrvThreadOpts* opts)
{
    (void)opts;
    QmbDrvTid* dtid = (QmbDrvTid*)qrts_alloc(QRTS_ALC_T_DRIVER_TID, sizeof(QmbDrvTid) + name_room(name));
    dtid->tid = 0;
    dtid->func = func;
    dtid->kind = QMB_DRV_TID_STOLEN_MAIN;
    dtid->tsd_len = 0;
    dtid->tsd = nullptr;
    dtid->name = place_name(dtid, sizeof(QmbDrvTid), name);
    dtid->arg = qrts_sys_main_thread_submit(func, arg);
    *tid = dtid;
    return 0;
}

int qmb_drv_stolen_main_thread_join(QmbDrvTid* tid, void** respp)
{
    DRV_CHECK(tid && tid->kind == QMB_DRV_TID_STOLEN_MAIN, EINVAL);
    void* res = qrts_sys_main_thread_join((QrtsMainThreadRequest*)tid->arg);
    if (respp)
        *respp = res;
    qrts_free(QRTS_ALC_T_DRIVER_TID, tid);
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up

void qmb_drv_thr_init(void)
{
    int res = qthr_tsd_key_create(&tid_key, "qrts_tid_key");
    if (res == 0)
        res = qthr_install_exit_handler(thread_exit_handler);
    if (res != 0)
        drv_fatal(res, "qmb_drv_thr_init");

    tsd_table.next = 0;
    tsd_table.max_used = -1;
    tsd_table.len = TSD_TABLE_GROWTH;
    tsd_table.keys =
        (QmbDrvTsdKeyInfo*)qrts_alloc(QRTS_ALC_T_DRIVER_TSD, (Uint)tsd_table.len * sizeof(QmbDrvTsdKeyInfo));
    for (int i = 0; i < tsd_table.len; i++)
        tsd_table.keys[i] = {nullptr, 0};
    // Readers check keys on every set and get: the frequent-read kind.
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.type = QTHR_RWMUTEX_TYPE_FREQUENT_READ;
    opt.lived = QTHR_RWMUTEX_LONG_LIVED;
    opt.rank = QTHR_LOCK_RANK_DRV_TSD_TABLE;
    res = qthr_rwmutex_init_opt(&tsd_table.rwmtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize rwmutex");
}
