// The runtime's global environment: a copy of the process environment made
// at start-up, read and changed only through these functions (os:getenv and
// friends, and the runtime's own settings). The process environment itself
// is never changed.
#pragma once

#include "sys/unix/qrts_osenv.h"

// Creates the lock and copies the process environment: each entry is split
// at its first "="; entries without "=" are skipped; a later duplicate
// replaces an earlier one. Called once by qmb_sys_args.
void qrts_sys_env_init(void);

// Read and write locking; the lock functions return the global map.
const QrtsOsEnv* qrts_sys_rlock_global_osenv(void);
void qrts_sys_runlock_global_osenv(void);
QrtsOsEnv* qrts_sys_rwlock_global_osenv(void);
void qrts_sys_rwunlock_global_osenv(void);

// Zero-terminated name and value; puts under the write lock. Returns 1.
int qrts_sys_explicit_8bit_putenv(const char* name, const char* value);

// *size is the buffer's capacity including room for a terminating zero.
// Found and fitting: the value and a zero are copied, *size becomes the value
// length, result 1. Absent: 0. Too long: -1 and *size becomes capacity - 1.
int qrts_sys_explicit_8bit_getenv(const char* name, char* buffer, Uint* size);

// The same contract on the process environment, for use before the global
// map exists; too long: -1 and *size becomes the value length + 1.
int qrts_sys_explicit_host_getenv(const char* name, char* buffer, Uint* size);

// A copy of the variable's value (memory type tmp, zero-terminated), or null
// when the variable is not set. Free it with qrts_free_read_env.
char* qrts_read_env(const char* name);
// Frees a value of qrts_read_env; null is allowed.
void qrts_free_read_env(char* value);
