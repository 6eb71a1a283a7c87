// The language's interface to code loading: the built-in functions that
// prepare module files (without any lock) and install them together in one
// code change, delete a module's current code, answer which modules are
// loaded, finish a load whose module has an on_load function, look into
// module files, and report a loaded module's debug information.
//
// Every function that changes code follows one protocol: seize the code
// load permission (busy: the process waits suspended and the call runs
// again), start staging, change the staging tables, end staging, commit
// (at once while thread progress is blocked, else after a code barrier with
// the caller suspended), release the permission, answer. A change that
// loads nothing is aborted instead. A failure never leaves the permission
// held or staging open.
#pragma once

#include "drux/code/qrts_module.h"
#include "drux/qmb_process.h"

// qrts_internal:prepare_loading/2, quimbo:has_prepared_code_on_load/1,
// finish_loading/1, delete_module/1, module_loaded/1, loaded/0,
// call_on_load_function/1, finish_after_on_load/2,
// qrts_internal:druxfile_chunk/2, druxfile_module_md5/1 and
// code:get_debug_info/1.
Term qrts_internal_prepare_loading_2(process* c_p, Term* args, QrtsCodePtr I);
Term has_prepared_code_on_load_1(process* c_p, Term* args, QrtsCodePtr I);
Term finish_loading_1(process* c_p, Term* args, QrtsCodePtr I);
Term delete_module_1(process* c_p, Term* args, QrtsCodePtr I);
Term module_loaded_1(process* c_p, Term* args, QrtsCodePtr I);
Term loaded_0(process* c_p, Term* args, QrtsCodePtr I);
Term call_on_load_function_1(process* c_p, Term* args, QrtsCodePtr I);
Term finish_after_on_load_2(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_internal_druxfile_chunk_2(process* c_p, Term* args, QrtsCodePtr I);
Term qrts_internal_druxfile_module_md5_1(process* c_p, Term* args, QrtsCodePtr I);
Term code_get_debug_info_1(process* c_p, Term* args, QrtsCodePtr I);

// Start-up, once the export table exists: the outstanding system requests
// limit (1 .. 134,217,727, else the runtime ends), the purge state and the
// export entries the purge and the literal-area release continue in.
void qrts_drux_bif_load_init(Uint limit);

// The limit on requests the system processes keep in flight: set answers
// the previous value, or 0 without a change for a value outside
// 1 .. 134,217,727.
Uint qrts_set_outstanding_system_requests_limit(Uint value);
Uint qrts_get_outstanding_system_requests_limit(void);

// The ends of a code-loading built-in function of row bif that must wait
// with its process suspended (by a busy code permission, a code barrier or
// thread progress): the first runs the function again with the same
// arguments once the process is resumed, using up its time slice; the
// second answers answer once it is resumed.
Term qrts_code_bif_retry(process* c_p, int bif, const Term* args);
Term qrts_code_bif_answer_when_resumed(process* c_p, Term answer);
