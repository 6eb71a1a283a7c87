// Thread operations of the system layer, over POSIX threads. A failing lock
// or unlock is a broken invariant and ends the runtime.
#include "sys/posix/qrts_sys_thread.h"

#include <cstring>

#include "sys/posix/qrts_exit.h"

// Wraps POSIX threads in two styles of error handling. Creating a thread, a lock or a key returns
// the error number to the caller, while the lock and unlock calls pass their result through
// rwlock_check, which reports any failure as fatal. A lock must be initialised before its first
// use.
int qrts_sys_thread_create(const char* name, QrtsSysThreadFn fn, void* argument)
{
    pthread_attr_t attr;
    int res = pthread_attr_init(&attr);
    if (res != 0)
        return res;
    res = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    if (res == 0)
        res = pthread_create(&tid, &attr, fn, argument);
    pthread_attr_destroy(&attr);
    // Linux limits a thread name to 16 bytes with its terminating null, so a longer name is
    // skipped and the thread runs without it; naming never affects the result.
    if (res == 0 && name && strlen(name) <= 15)
        pthread_setname_np(tid, name);
    return res;
}

int qrts_sys_rwlock_init(QrtsSysRwLock* lock)
{
    return pthread_rwlock_init(&lock->rwlock, nullptr);
}

static void rwlock_check(int res, const char* what)
{
    if (QRTS_UNLIKELY(res != 0))
        qrts_thr_fatal_error(res, what);
}

void qrts_sys_rwlock_rlock(QrtsSysRwLock* lock)
{
    rwlock_check(pthread_rwlock_rdlock(&lock->rwlock), "read lock rwmutex");
}

void qrts_sys_rwlock_runlock(QrtsSysRwLock* lock)
{
    rwlock_check(pthread_rwlock_unlock(&lock->rwlock), "read unlock rwmutex");
}

void qrts_sys_rwlock_rwlock(QrtsSysRwLock* lock)
{
    rwlock_check(pthread_rwlock_wrlock(&lock->rwlock), "write lock rwmutex");
}

void qrts_sys_rwlock_rwunlock(QrtsSysRwLock* lock)
{
    rwlock_check(pthread_rwlock_unlock(&lock->rwlock), "write unlock rwmutex");
}

int qrts_sys_tsd_key_create(QrtsSysTsdKey* key, const char* name)
{
    // With no destructor, a value still stored under the key when its thread ends is not released
    // by the key.
    return pthread_key_create(key, nullptr);
}
