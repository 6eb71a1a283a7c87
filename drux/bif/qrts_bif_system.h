// The native functions of the BIFs that read the clock and convert calendar
// times (drux/bif/qrts_bif_time.cpp), act on the caller or list processes and
// ports, print, query code and answer the dynamic-trace tag functions
// (drux/bif/qrts_bif_system.cpp), stop the runtime (drux/bif/qrts_bif_halt.cpp),
// change system settings (drux/bif/qrts_bif_system_flag.cpp), and hash and
// compare terms (drux/bif/qrts_bif_hash.cpp).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Clock and calendar: {H, Mi, S}, {Y, M, D}, {{Y, M, D}, {H, Mi, S}};
// now/0 is {MegaSecs, Secs, MicroSecs}, strictly increasing.
Term time_0(process* p, Term* args, QrtsCodePtr I);
Term date_0(process* p, Term* args, QrtsCodePtr I);
Term universaltime_0(process* p, Term* args, QrtsCodePtr I);
Term localtime_0(process* p, Term* args, QrtsCodePtr I);
Term localtime_to_universaltime_2(process* p, Term* args, QrtsCodePtr I);
Term universaltime_to_localtime_1(process* p, Term* args, QrtsCodePtr I);
Term universaltime_to_posixtime_1(process* p, Term* args, QrtsCodePtr I);
Term posixtime_to_universaltime_1(process* p, Term* args, QrtsCodePtr I);
Term now_0(process* p, Term* args, QrtsCodePtr I);

// The caller and the tables.
Term self_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_garbage_collect_1(process* p, Term* args, QrtsCodePtr I);
Term processes_0(process* p, Term* args, QrtsCodePtr I);
Term ports_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_processes_next_1(process* p, Term* args, QrtsCodePtr I);
Term bump_reductions_1(process* p, Term* args, QrtsCodePtr I);
Term group_leader_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_group_leader_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_group_leader_3(process* p, Term* args, QrtsCodePtr I);

// Printing: display/1 to standard output; display_string/2 (run on a dirty
// CPU scheduler) writes the text to stdout or stderr, or pushes it into the
// terminal's input for stdin.
Term display_1(process* p, Term* args, QrtsCodePtr I);
Term display_string_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_term_to_string_2(process* p, Term* args, QrtsCodePtr I);

// Code.
Term function_exported_3(process* p, Term* args, QrtsCodePtr I);
Term is_builtin_3(process* p, Term* args, QrtsCodePtr I);
Term pre_loaded_0(process* p, Term* args, QrtsCodePtr I);

// The dynamic-trace tags, which this build does not keep: fixed answers.
Term dt_put_tag_1(process* p, Term* args, QrtsCodePtr I);
Term dt_get_tag_0(process* p, Term* args, QrtsCodePtr I);
Term dt_get_tag_data_0(process* p, Term* args, QrtsCodePtr I);
Term dt_spread_tag_1(process* p, Term* args, QrtsCodePtr I);
Term dt_restore_tag_1(process* p, Term* args, QrtsCodePtr I);
Term dt_prepend_vm_tag_data_1(process* p, Term* args, QrtsCodePtr I);
Term dt_append_vm_tag_data_1(process* p, Term* args, QrtsCodePtr I);

// halt(Status, Options): does not return.
Term halt_2(process* p, Term* args, QrtsCodePtr I);

// system_flag(Flag, Value): the old value, by flag. The start-up step
// (called by qrts_init_bif) takes the microstate-accounting state that
// system_flag answers as old from the start-up setting.
Term system_flag_2(process* p, Term* args, QrtsCodePtr I);
void qrts_init_system_flag(void);
// The atom of a time-offset state (0 preliminary, 1 final, 2 volatile); any
// other state ends the runtime.
Term qrts_time_offset_state_atom(int state);

// Hashing and the exact term order.
Term phash_2(process* p, Term* args, QrtsCodePtr I);
Term phash2_1(process* p, Term* args, QrtsCodePtr I);
Term phash2_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_cmp_term_2(process* p, Term* args, QrtsCodePtr I);
