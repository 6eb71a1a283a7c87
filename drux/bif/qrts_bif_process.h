// The native functions of the BIFs through which a process raises
// exceptions, sends messages and exit signals, changes its own settings,
// names itself and starts other processes: error/1,2,3, nif_error/1,2,
// exit/1, throw/1, raise/3; !/2, send/2,3; exit/2,3, exit_signal/2;
// process_flag/2 and qrts_internal:process_flag/3; register/2, unregister/1,
// whereis/1; spawn/3 and spawn_link/3.
//
// Each has the BIF signature of drux/bif/qrts_bif.h and runs on the
// caller's scheduler with the caller's main lock held.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"

// Raising (drux/bif/qrts_bif_raise.cpp). None returns a value, except
// raise/3, which answers the atom badarg for arguments it refuses.
Term error_1(process* p, Term* args, QrtsCodePtr I);
Term error_2(process* p, Term* args, QrtsCodePtr I);
Term error_3(process* p, Term* args, QrtsCodePtr I);
Term exit_1(process* p, Term* args, QrtsCodePtr I);
Term throw_1(process* p, Term* args, QrtsCodePtr I);
Term raise_3(process* p, Term* args, QrtsCodePtr I);

// Sending (drux/bif/qrts_bif_send.cpp): !/2 and send/2 answer the message,
// send/3 ok, noconnect or nosuspend.
Term send_2(process* p, Term* args, QrtsCodePtr I);
Term send_3(process* p, Term* args, QrtsCodePtr I);

// Exit signals (drux/bif/qrts_bif_exit.cpp): true, unless the caller sent
// itself a signal that ends it (it then waits in qrts_internal:await_exit/0
// until it does).
Term exit_2(process* p, Term* args, QrtsCodePtr I);
Term exit_3(process* p, Term* args, QrtsCodePtr I);
Term exit_signal_2(process* p, Term* args, QrtsCodePtr I);
// The body of qrts_internal:await_exit/0.
Term qrts_await_exit_trap(process* p, Term* args, QrtsCodePtr I);

// Process settings (drux/bif/qrts_bif_process_flag.cpp): the old value.
Term process_flag_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_process_flag_3(process* p, Term* args, QrtsCodePtr I);

// Registered names (drux/bif/qrts_bif_register.cpp).
Term register_2(process* p, Term* args, QrtsCodePtr I);
Term unregister_1(process* p, Term* args, QrtsCodePtr I);
Term whereis_1(process* p, Term* args, QrtsCodePtr I);

// Starting processes (drux/bif/qrts_bif_spawn.cpp): the new pid.
Term spawn_3(process* p, Term* args, QrtsCodePtr I);
Term spawn_link_3(process* p, Term* args, QrtsCodePtr I);
