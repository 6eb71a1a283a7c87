// The environment maps (sys/unix/qrts_osenv.h) with names and values as
// terms, for the built-in functions: each is converted with the native
// file-name encoding (qrts_get_native_filename_encoding). A name or value
// is refused when it is an atom or cannot be encoded, and a name when it
// holds "=".
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "sys/unix/qrts_osenv.h"

// -1 for a refused name; 0 when the variable is not set; 1 with its value
// as a term on the process's heap in *value.
int qrts_osenv_get_term(const QrtsOsEnv* env, process* p, Term name, Term* value);
// -1 when the name or the value is refused, else 1.
int qrts_osenv_put_term(QrtsOsEnv* env, Term name, Term value);
// -1 for a refused name, else what qrts_osenv_unset_native answers.
int qrts_osenv_unset_term(QrtsOsEnv* env, Term name);

// Calls fn(p, state, name, value) once per variable (in the map's visiting
// order), the terms built on the process's heap.
typedef void (*QrtsOsEnvTermFn)(process* p, void* state, Term name, Term value);
void qrts_osenv_foreach_term(const QrtsOsEnv* env, process* p, void* state, QrtsOsEnvTermFn fn);
