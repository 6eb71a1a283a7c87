/* The thread API of drivers and native libraries: named mutexes, condition
 * variables and read/write locks, thread-specific data keys, thread options,
 * thread creation, join and exit, and running a function on the process's
 * main thread.
 *
 * Misuse (a null object, an invalid key, a thread operation from the wrong
 * kind of thread, destroying a lock in use) is not returned as an error: it
 * ends the runtime with "Fatal error in <function>(): <error text> [<errno>]",
 * so that a faulty extension cannot go on with broken synchronisation.
 * Creating an object returns null, and creating a thread an error number,
 * when memory or the platform fails.
 *
 * This header is what drivers include: it uses no type of the runtime. Every
 * entry point but the start-up one is exported (QMB_EXPORT). */
#pragma once

#include "drux/include/qmb_export.h"

#ifdef __cplusplus
#define QMB_DRV_NORETURN [[noreturn]]
extern "C" {
#else
#define QMB_DRV_NORETURN _Noreturn
#endif

typedef struct QmbDrvMutex QmbDrvMutex;
typedef struct QmbDrvCond QmbDrvCond;
typedef struct QmbDrvRWLock QmbDrvRWLock;
/* A thread's handle: one per thread, made by qmb_drv_thread_create or, for
 * any other thread, by its first qmb_drv_thread_self. */
typedef struct QmbDrvTid QmbDrvTid;
/* A thread-specific data key: an index into every thread's data array. */
typedef int QmbDrvTSDKey;

typedef struct {
    int suggested_stack_size; /* kilowords; -1: the default */
} QmbDrvThreadOpts;

/* Names are copied; without one an object is named "unknown". */
QMB_EXPORT QmbDrvMutex* qmb_drv_mutex_create(const char* name);
QMB_EXPORT void qmb_drv_mutex_destroy(QmbDrvMutex* mtx);
QMB_EXPORT const char* qmb_drv_mutex_name(QmbDrvMutex* mtx); /* null for null */
QMB_EXPORT int qmb_drv_mutex_trylock(QmbDrvMutex* mtx);      /* 0 or EBUSY */
QMB_EXPORT void qmb_drv_mutex_lock(QmbDrvMutex* mtx);
QMB_EXPORT void qmb_drv_mutex_unlock(QmbDrvMutex* mtx);

QMB_EXPORT QmbDrvCond* qmb_drv_cond_create(const char* name);
QMB_EXPORT void qmb_drv_cond_destroy(QmbDrvCond* cnd);
QMB_EXPORT const char* qmb_drv_cond_name(QmbDrvCond* cnd);
QMB_EXPORT void qmb_drv_cond_signal(QmbDrvCond* cnd);
QMB_EXPORT void qmb_drv_cond_broadcast(QmbDrvCond* cnd);
/* Returns after a signal, a broadcast or a spurious wake-up, never because
 * of an interruption. */
QMB_EXPORT void qmb_drv_cond_wait(QmbDrvCond* cnd, QmbDrvMutex* mtx);

QMB_EXPORT QmbDrvRWLock* qmb_drv_rwlock_create(const char* name);
QMB_EXPORT void qmb_drv_rwlock_destroy(QmbDrvRWLock* rwlck);
QMB_EXPORT const char* qmb_drv_rwlock_name(QmbDrvRWLock* rwlck);
QMB_EXPORT int qmb_drv_rwlock_tryrlock(QmbDrvRWLock* rwlck); /* 0 or EBUSY */
QMB_EXPORT void qmb_drv_rwlock_rlock(QmbDrvRWLock* rwlck);
QMB_EXPORT void qmb_drv_rwlock_runlock(QmbDrvRWLock* rwlck);
QMB_EXPORT int qmb_drv_rwlock_tryrwlock(QmbDrvRWLock* rwlck); /* 0 or EBUSY */
QMB_EXPORT void qmb_drv_rwlock_rwlock(QmbDrvRWLock* rwlck);
QMB_EXPORT void qmb_drv_rwlock_rwunlock(QmbDrvRWLock* rwlck);

/* 0, or ENOMEM with *key set to -1. A destroyed key is given again. */
QMB_EXPORT int qmb_drv_tsd_key_create(const char* name, QmbDrvTSDKey* key);
QMB_EXPORT void qmb_drv_tsd_key_destroy(QmbDrvTSDKey key);
QMB_EXPORT void qmb_drv_tsd_set(QmbDrvTSDKey key, void* data);
QMB_EXPORT void* qmb_drv_tsd_get(QmbDrvTSDKey key); /* null when never set */

/* The name is not used. */
QMB_EXPORT QmbDrvThreadOpts* qmb_drv_thread_opts_create(const char* name);
QMB_EXPORT void qmb_drv_thread_opts_destroy(QmbDrvThreadOpts* opts);

/* Starts func(arg) on a new joinable thread, whose system name is the first
 * 15 characters of `name`; 0 or an error number. */
QMB_EXPORT int qmb_drv_thread_create(const char* name, QmbDrvTid** tid, void* (*func)(void*), void* arg,
                          QmbDrvThreadOpts* opts);
QMB_EXPORT QmbDrvTid* qmb_drv_thread_self(void);
QMB_EXPORT const char* qmb_drv_thread_name(QmbDrvTid* tid); /* the full name */
QMB_EXPORT int qmb_drv_equal_tids(QmbDrvTid* tid1, QmbDrvTid* tid2);
/* Only on a thread made by qmb_drv_thread_create. */
QMB_DRV_NORETURN QMB_EXPORT void qmb_drv_thread_exit(void* resp);
/* 0, EINVAL for a thread qmb_drv_thread_create did not make, or the
 * platform's error; on success the handle is gone. */
QMB_EXPORT int qmb_drv_thread_join(QmbDrvTid* tid, void** respp);

/* Runs func(arg) on the process's main thread; *tid receives a handle for
 * qmb_drv_stolen_main_thread_join, which waits for that call's result (into
 * *respp unless respp is null) and frees the handle. Both return 0. */
QMB_EXPORT int qmb_drv_steal_main_thread(const char* name, QmbDrvTid** tid, void* (*func)(void*), void* arg,
                              QmbDrvThreadOpts* opts);
QMB_EXPORT int qmb_drv_stolen_main_thread_join(QmbDrvTid* tid, void** respp);

/* Start-up, once, before the async threads start: the handle key, the
 * thread exit handler and the key table. */
void qmb_drv_thr_init(void);

#ifdef __cplusplus
}
#endif
