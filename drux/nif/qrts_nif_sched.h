// Rescheduled and dirty NIF calls: a NIF that continues later instead of
// returning (qnif_schedule_nif), the wrappers through which functions
// declared dirty in their library move to a dirty scheduler, and the dirty
// scheduler's call of a NIF with the hand-back of its outcome. All of them
// go through the process's native-function record (drux/proc/qrts_nfunc.h),
// which holds one code reference of the library it calls into.
#pragma once

#include "drux/include/qmb_nif.h"
#include "drux/nif/qrts_nif_dirty.h"
#include "drux/proc/qrts_nfunc.h"

struct qmb_module_nif;

typedef QmbNifTerm (*QrtsNifFunction)(qnif_environment_t* env, int argc, const QmbNifTerm argv[]);

// The wrappers installed by loading for functions with the dirty CPU and
// dirty I/O flags: called like the NIF, they move the call, with the real
// NIF taken from the function's stub, to a dirty scheduler.
QmbNifTerm qrts_nif_dirty_cpu_wrapper(qnif_environment_t* env, int argc, const QmbNifTerm argv[]);
QmbNifTerm qrts_nif_dirty_io_wrapper(qnif_environment_t* env, int argc, const QmbNifTerm argv[]);
// A record without a library reference takes one of the env's library.
void qrts_nfunc_hold_env_lib(QrtsNativeFunc* nep, qnif_environment_t* env);

// The record's native function holds either kind of function: BIF-shaped
// for rescheduled BIFs, NIF-shaped for NIF calls (its instruction word
// tells which).
QRTS_FORCE_INLINE QrtsBifFunction qrts_nfunc_fn(QrtsNifFunction f) { return (QrtsBifFunction)(void (*)(void))f; }
QRTS_FORCE_INLINE QrtsNifFunction qrts_nfunc_nif(QrtsBifFunction f) { return (QrtsNifFunction)(void (*)(void))f; }

// The words of a NIF call sequence (call_nif, written by
// drux/jit/arm/drux_asm_nif.cpp) seen from its function's entry I, the
// address right behind the function's MFA: the native function, the
// library record, and the real NIF behind a dirty wrapper.
#define QRTS_NIF_STUB_FUNC 16
#define QRTS_NIF_STUB_LIB 24
#define QRTS_NIF_STUB_DIRTY 32
