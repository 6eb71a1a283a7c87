// The built-in functions of module qts that the term tables offer: table
// creation, the operations on the objects of one key, finding and renaming
// tables, and list inserts. Each is a row of the built-in function table
// (drux/code/qrts_bif_list.h).
//
// A function that fails because of one argument stores a cause atom (id,
// type, access, already_exists, keypos, position, default, badkey,
// table_type) in the process's failure value and fails with badarg carrying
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
