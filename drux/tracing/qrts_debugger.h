// The debugger interface: one process registers as the debugger, hears of
// every line-breakpoint hit, switches line breakpoints by module and line,
// and reads the stack frames and argument registers of suspended
// processes. The built-in functions of qmb_debugger (rows of
// drux/code/qrts_bif_list.h); every one but supported/0 fails with undef
// while the debugger support (QRTS_DEBUGGER_ENABLED) is off.
#pragma once

#include "drux/proc/qrts_process.h"

// Start-up: the debugger lock.
void qrts_init_debugger(void);
// Whether the code word at address is a line-breakpoint site: 0 no, 1
// enabled, 2 disabled. The code generator answers (filled at start-up;
// without it there are no sites).
extern int (*qrts_line_breakpoint_site_hook)(const void* address);

// Sends {debugger_event, SessionId, Event} to the registered debugger when
// it is a live process that is not exiting; whether it was sent.
bool qrts_send_debugger_event(process* sender, Term event);

// supported(): whether the support is on. instrumentations():
// #{line_breakpoint => Bool}. toggle_instrumentations(#{line_breakpoint
// => Bool}): for code loaded later; ok.
Term qmb_debugger_supported_0(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_instrumentations_0(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_toggle_instrumentations_1(process* p, Term* args, QrtsCodePtr I);
// register(Pid): {ok, SessionId}, or {error, already_exists} while another
// debugger lives. unregister(Pid, SessionId): ok. whereis(): the
// debugger's pid or undefined.
Term qmb_debugger_register_1(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_unregister_2(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_whereis_0(process* p, Term* args, QrtsCodePtr I);
// breakpoint(Module, Line, Enable): switches every line-breakpoint site of
// Line in Module's current code; ok or {error, {badkey | unsupported, _}}.
// A full BIF: thread progress is blocked while the sites are rewritten.
Term qmb_debugger_breakpoint_3(process* p, Term* args, QrtsCodePtr I);
// breakpoints(Module): {ok, #{{F, A} => #{Line => Enabled}}};
// breakpoints(Module, F, A): {ok, #{Line => Enabled}}.
Term qmb_debugger_breakpoints_1(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_breakpoints_3(process* p, Term* args, QrtsCodePtr I);
// The readers of a suspended process (running when it is not suspended):
// its stack frames, one slot of one frame, the number of its saved
// argument registers, one of them. Values larger than MaxSize words come
// as {too_large, Size}, others as {value, Copy}.
Term qmb_debugger_stack_frames_2(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_peek_stack_frame_slot_4(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_xregs_count_1(process* p, Term* args, QrtsCodePtr I);
Term qmb_debugger_peek_xreg_3(process* p, Term* args, QrtsCodePtr I);
// qrts_internal:notify_breakpoint_hit({M, F, A}, Line, Resume): tells the
// debugger of the hit; ok, noproc without a debugger, abort when the
// caller is the debugger itself.
Term qrts_internal_notify_breakpoint_hit_3(process* p, Term* args, QrtsCodePtr I);
