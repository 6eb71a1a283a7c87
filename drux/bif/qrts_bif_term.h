// The native functions of the BIFs that take terms apart, build them and
// convert them: hd/1, tl/1, element/2 and tuple_size/1 (which generated
// code mostly compiles inline; calls through exports land here, with the
// same results and failures), tuple construction (drux/bif/qrts_bif_tuple.cpp),
// conversions between atoms, integers, floats and text and export funs
// (drux/bif/qrts_bif_convert.cpp), and the printed forms of pids, ports,
// references and funs (drux/bif/qrts_bif_printed.cpp).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term hd_1(process* p, Term* args, QrtsCodePtr I);
Term tl_1(process* p, Term* args, QrtsCodePtr I);
Term element_2(process* p, Term* args, QrtsCodePtr I);
Term tuple_size_1(process* p, Term* args, QrtsCodePtr I);

// Tuples.
Term setelement_3(process* p, Term* args, QrtsCodePtr I);
Term make_tuple_2(process* p, Term* args, QrtsCodePtr I);
Term make_tuple_3(process* p, Term* args, QrtsCodePtr I);
Term append_element_2(process* p, Term* args, QrtsCodePtr I);
Term insert_element_3(process* p, Term* args, QrtsCodePtr I);
Term delete_element_2(process* p, Term* args, QrtsCodePtr I);
Term tuple_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_tuple_1(process* p, Term* args, QrtsCodePtr I);

// Conversions. list_to_atom/1 fails with system_limit for more than 255
// characters; integer_to_list of a large bignum moves to a dirty CPU
// scheduler when the caller's time slice would not cover it.
Term atom_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_atom_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_existing_atom_1(process* p, Term* args, QrtsCodePtr I);
Term integer_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term integer_to_list_2(process* p, Term* args, QrtsCodePtr I);
Term float_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term float_to_list_2(process* p, Term* args, QrtsCodePtr I);
Term float_to_binary_1(process* p, Term* args, QrtsCodePtr I);
Term float_to_binary_2(process* p, Term* args, QrtsCodePtr I);
Term list_to_float_1(process* p, Term* args, QrtsCodePtr I);
Term binary_to_float_1(process* p, Term* args, QrtsCodePtr I);
Term string_list_to_float_1(process* p, Term* args, QrtsCodePtr I);
Term make_fun_3(process* p, Term* args, QrtsCodePtr I);

// Printed forms.
Term pid_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term port_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term ref_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term fun_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_pid_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_port_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_ref_1(process* p, Term* args, QrtsCodePtr I);
