// The few thread operations the system layer needs before the runtime's
// thread library is available to it: starting a named detached thread, a
// read/write lock and thread-specific keys. Kept in this one place so that
// moving them onto the thread library changes nothing but this module.
#pragma once

#include <pthread.h>

#include "drux/qrts_base.h"

typedef void* (*QrtsSysThreadFn)(void* argument);

// Starts a detached thread with the default stack, named (at most 15
// characters) as /proc shows it. Returns 0 or an error number.
int qrts_sys_thread_create(const char* name, QrtsSysThreadFn fn, void* argument);

struct QrtsSysRwLock {
    pthread_rwlock_t rwlock;
};

int qrts_sys_rwlock_init(QrtsSysRwLock* lock);
void qrts_sys_rwlock_rlock(QrtsSysRwLock* lock);
void qrts_sys_rwlock_runlock(QrtsSysRwLock* lock);
void qrts_sys_rwlock_rwlock(QrtsSysRwLock* lock);
void qrts_sys_rwlock_rwunlock(QrtsSysRwLock* lock);

typedef pthread_key_t QrtsSysTsdKey;

// Creates a thread-specific key; the name is only a label. Returns 0 or an
// error number.
int qrts_sys_tsd_key_create(QrtsSysTsdKey* key, const char* name);
