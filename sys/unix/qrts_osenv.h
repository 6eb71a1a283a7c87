// The runtime's own copy of the operating-system environment.
//
// A QrtsOsEnv maps variable names to values, both raw byte strings in the
// native file-name encoding, without terminating zeros. It is a red-black
// tree ordered by name bytes (memcmp over the common prefix; on a tie the
// shorter name first). One node per variable holds the name and the value
// right after its header, in one allocation of memory type environment.
//
// The functions that take a QrtsOsEnv do no locking: the global environment
// (qrts_sys_*_global_osenv) is guarded by its own rwmutex, and a port's
// environment is private to the port being opened.
#pragma once

#include "base/qrts_base.h"

// A byte string: length and bytes. As a value buffer of
// qrts_osenv_get_native, length is the capacity on the way in and the value
// length on the way out.
struct QrtsOsEnvBytes {
    Uint length;
    byte* data;
};

struct QrtsOsEnvNode;

struct QrtsOsEnv {
    QrtsOsEnvNode* root;  // none when empty
    Uint32 variable_count;
    // Sum of name and value lengths over all variables; 64 bits so that a
    // very large environment cannot wrap the count.
    Uint64 content_size;
};

typedef void (*QrtsOsEnvForeachFn)(void* state, const QrtsOsEnvBytes* name,
                                   const QrtsOsEnvBytes* value);

void qrts_osenv_init(QrtsOsEnv* env);
void qrts_osenv_clear(QrtsOsEnv* env);

// Puts a copy of name and value; replaces the value of an existing name.
// Returns 1.
int qrts_osenv_put_native(QrtsOsEnv* env, const QrtsOsEnvBytes* name, const QrtsOsEnvBytes* value);
// Removes the variable: 1, or 0 when the name is absent.
int qrts_osenv_unset_native(QrtsOsEnv* env, const QrtsOsEnvBytes* name);
// 0 when absent. Found: 1 when value is null; otherwise -1 when the value is
// longer than value->length (which is left alone), else the value is copied
// (no terminating zero), value->length becomes its length and 1 is returned.
int qrts_osenv_get_native(const QrtsOsEnv* env, const QrtsOsEnvBytes* name, QrtsOsEnvBytes* value);
// Calls fn once per variable, each node after its children (not name order).
void qrts_osenv_foreach_native(const QrtsOsEnv* env, void* state, QrtsOsEnvForeachFn fn);
// Puts every variable of source into destination, except names that exist
// there already when overwrite is 0.
void qrts_osenv_merge(QrtsOsEnv* destination, const QrtsOsEnv* source, int overwrite);

// Tree shape check for tests: returns the black height, or -1 when a
// red-black or ordering rule is broken or the counters disagree.
int qrts_osenv_check(const QrtsOsEnv* env);
