// The native functions of the BIFs through which a process raises
// exceptions, sends messages and exit signals, changes its own settings,
// names itself and starts other processes: error/1,2,3, nif_error/1,2,
// exit/1, throw/1, raise/3; !/2, send/2,3; exit/2,3, exit_signal/2;
// process_flag/2 and qrts_internal:process_flag/3; register/2, unregister/1,
// whereis/1; spawning (spawn/3, spawn_link/3, spawn_opt/4 and
// qrts_internal:spawn_request/4, spawn_request_abandon/1); links, monitors
// and aliases (link/1,2, unlink/1, monitor/2,3, demonitor/1,2, alias/1,
// unalias/1).
//
// Each has the BIF signature of drux/bif/qrts_bif.h and runs on the
// caller's scheduler with the caller's main lock held.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_node_tables.h"

// Whether this node takes part in distribution (it has a name).
QRTS_FORCE_INLINE bool qrts_bif_node_alive(void) { return qrts_this_node->sysname != am_nonode_at_nohost; }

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
// The send instruction's own path for a local pid (to), untraced: sends
// (or drops, when the process is gone) and charges the send as send/2
// does, from p->reds_left; non-zero when the sender must yield right after
// it, with the message as the send's value.
int qrts_send_to_local_pid(process* p, Term to, Term msg);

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
// A minimum heap size setting (process_flag/2, system_flag/2): value a
// small integer >= 0; below smallest it is smallest, else the next heap size
// that holds it. False for any other value, and for one beyond the largest
// heap size.
bool qrts_bif_min_heap_size(Term value, Uint smallest, Uint* size);

// Registered names (drux/bif/qrts_bif_register.cpp).
Term register_2(process* p, Term* args, QrtsCodePtr I);
Term unregister_1(process* p, Term* args, QrtsCodePtr I);
Term whereis_1(process* p, Term* args, QrtsCodePtr I);

// Starting processes (drux/bif/qrts_bif_spawn.cpp): the new pid (and
// monitor reference), or the reference of a spawn request.
Term spawn_3(process* p, Term* args, QrtsCodePtr I);
Term spawn_link_3(process* p, Term* args, QrtsCodePtr I);
Term spawn_opt_4(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_spawn_request_4(process* p, Term* args, QrtsCodePtr I);
Term spawn_request_abandon_1(process* p, Term* args, QrtsCodePtr I);

// Links, monitors and aliases (drux/bif/qrts_bif_link_monitor.cpp). A link
// to a process that does not exist fails with noproc unless the caller
// traps exits, which gets {'EXIT', To, noproc} instead; a monitor of one
// gets its 'DOWN' message with reason noproc.
Term link_1(process* p, Term* args, QrtsCodePtr I);
Term link_2(process* p, Term* args, QrtsCodePtr I);
Term unlink_1(process* p, Term* args, QrtsCodePtr I);
Term monitor_2(process* p, Term* args, QrtsCodePtr I);
Term monitor_3(process* p, Term* args, QrtsCodePtr I);
Term demonitor_1(process* p, Term* args, QrtsCodePtr I);
Term demonitor_2(process* p, Term* args, QrtsCodePtr I);
Term alias_1(process* p, Term* args, QrtsCodePtr I);
Term unalias_1(process* p, Term* args, QrtsCodePtr I);
