// The native-function record: a small per-process trampoline through which a
// native function continues later instead of returning. The process traps to
// the record (its next instruction is the record's instruction word), and
// the trampoline's run calls the native function the record names.
//
// The record is process-specific data of the process; rescheduled and dirty
// BIFs and NIFs arm it, and the NIF libraries (drux/nif/) keep their code
// loaded through it while a call is armed.
#pragma once

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

struct QrtsNativeFunc {
    // The code the process runs while the record is armed: pc points
    // at op. The three words before op are the MFA of the function the
    // trampoline calls (stack traces and the current function show it).
    struct {
        UWord code_info[2];
        QrtsCodeMFA_ mfa;
        UWord op;        // the specific instruction number (call_bif)
        UWord spare;
        QrtsBifFunction dfunc;  // the native function the trampoline calls
        void* module_nif;       // the NIF library record kept loaded, or null
        const void* ifunc;      // an extra word for dfunc
    } trampoline;
    // The call that was rescheduled, saved when the record was first armed:
    // restored when it ends or fails. saved_argc is -1 while the record is
    // free.
    const QrtsCodeMFA_* saved_current;
    QrtsCodePtr saved_pc;
    const QrtsCodeMFA_* saved_mfa;
    Sint32 saved_argc;
    Uint32 argv_capacity;
    Term argv[];
};

// The process's record, or null.
QRTS_FORCE_INLINE QrtsNativeFunc* qrts_proc_nfunc(const process* p)
{
    return (QrtsNativeFunc*)qrts_psd_get(p, QRTS_PSD_NFUNC_TRAP_WRAPPER);
}

// Arms p's record so that the process (shadow when not null: the dirty
// scheduler's stand-in for p) next runs dfunc as module:function/argc with
// argv as its arguments, and returns it. mfa (null: a later reschedule) and
// pc name the original call; its arguments are saved while the record is
// free. On a normal scheduler (no shadow) the rest of the time slice goes to
// the scheduler, so the process yields first.
QrtsNativeFunc* qrts_nfunc_schedule(process* p, process* shadow, const QrtsCodeMFA_* mfa, QrtsCodePtr pc,
                                    UWord instr, QrtsBifFunction dfunc, const void* ifunc, Term module,
                                    Term function, int argc, const Term* argv);

// A new free record with room for argc saved arguments, replacing p's.
QrtsNativeFunc* qrts_new_proc_nfunc(process* p, int argc);
// Frees p's record, if any.
void qrts_destroy_nfunc(process* p);

// Drops the record's library code reference, if any, and clears it.
void qrts_nfunc_cleanup_nif_mod(QrtsNativeFunc* nep);

// Upward hook into the NIF libraries (drux/nif/qrts_nif_module.h,
// qrts_nif_lib_code_release), filled by start-up (sys/start/qrts_layers.cpp,
// the processes' step): drops the hold on the NIF library (a
// qmb_module_nif) that an armed record kept loaded.
extern void (*qrts_nfunc_lib_release_hook)(void* module_nif);
