// Conversions between binaries and byte lists, and integers as text in a
// binary: binary_to_list/1,3, bitstring_to_list/1, integer_to_binary/1,2 and
// split_binary/2. A byte list of a large binary is built over several time
// slices through the trap export qrts_internal:binary_to_list_continue/1.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Makes the trap export of the byte-list continuation. Once at start-up,
// before any process runs.
void qrts_init_binary(void);

Term binary_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term binary_to_list_3(process* p, Term* args, QrtsCodePtr I);
Term bitstring_to_list_1(process* p, Term* args, QrtsCodePtr I);
Term integer_to_binary_1(process* p, Term* args, QrtsCodePtr I);
Term integer_to_binary_2(process* p, Term* args, QrtsCodePtr I);
Term split_binary_2(process* p, Term* args, QrtsCodePtr I);
