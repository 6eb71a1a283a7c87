// The native-function record: a small per-process trampoline through which a
// native function continues later instead of returning. The process traps to
// the record (its next instruction is the record's instruction word), and
// the trampoline's run calls the native function the record names.
//
// The NIF subsystem owns the record and completes it (the module record of a
// NIF library and its code reference, the NIF-side scheduling); this holds
// what rescheduled and dirty BIFs need, in the record's final layout.
#pragma once

#include "drux/term/qrts_code_info.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/qmb_process.h"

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
