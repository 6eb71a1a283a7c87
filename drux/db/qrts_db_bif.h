// The built-in functions of module qts that the term tables offer: table
// creation, the operations on the objects of one key, finding and renaming
// tables, list inserts, owners and fixations, walks of whole tables (select
// and match with their trap functions), table information and match
// specifications. Each is a row of the built-in function table
// (drux/code/qrts_bif_list.h).
//
// A function that fails because of one argument stores a cause atom (id,
// type, access, already_exists, keypos, position, default, badkey,
// table_type, not_owner, owner) in the process's failure value and fails with badarg carrying
// extended error information; a table that was busy with a pending
// operation makes the call repeat itself (trap to its own row) after the
// caller helped finish that operation.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term qts_new_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_insert_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_insert_new_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_lookup_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_member_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_lookup_element_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_lookup_element_4(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_take_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_delete_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_delete_object_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_update_element_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_update_element_4(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_update_counter_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_update_counter_4(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_rename_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_whereis_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// Owners and lifetime (drux/db/qrts_db_owner.cpp).
Term qts_safe_fixtable_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_give_away_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_setopts_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_delete_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_delete_trap_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// Walks of whole tables (drux/db/qrts_db_select_bifs.cpp).
Term qts_select_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_reverse_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_reverse_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_reverse_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_object_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_object_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_object_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_count_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_internal_select_delete_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_replace_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_internal_delete_all_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_trap_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_count_trap_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_select_delete_trap_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_replace_trap_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_first_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_last_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_next_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_prev_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_first_lookup_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_last_lookup_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_next_lookup_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_prev_lookup_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_slot_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_qts_raw_first_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_qts_raw_next_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_qts_lookup_binary_info_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_qts_super_user_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// Information (drux/db/qrts_db_info.cpp).
Term qts_info_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_info_2(process* p, Term* args, QrtsCodePtr I = nullptr);

// Match specifications (drux/db/qrts_db_match_test.cpp).
Term qts_match_spec_compile_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_is_compiled_ms_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qts_match_spec_run_r_3(process* p, Term* args, QrtsCodePtr I = nullptr);
Term match_spec_test_3(process* p, Term* args, QrtsCodePtr I = nullptr);
