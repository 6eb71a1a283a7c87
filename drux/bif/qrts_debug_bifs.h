// qrts_debug built-in functions for inspecting terms and exercising the
// schedulers (rows of drux/code/qrts_bif_list.h).
#pragma once

#include "drux/proc/qrts_process.h"

// same(A, B): whether A and B are the same term word (identity).
Term qrts_debug_same_2(process* p, Term* args, QrtsCodePtr I);
// flat_size(Term): heap words of a flat copy, each shared subterm counted
// every time; size_shared(Term): each counted once.
Term qrts_debug_flat_size_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_size_shared_1(process* p, Term* args, QrtsCodePtr I);
// copy_shared(Term, CopyLiterals): a copy that keeps shared subterms
// shared; with true, literals are copied too.
Term qrts_debug_copy_shared_2(process* p, Term* args, QrtsCodePtr I);
// disassemble(_): false; interpreter_size(): 0 (all code is generated).
Term qrts_debug_disassemble_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_interpreter_size_0(process* p, Term* args, QrtsCodePtr I);
// instructions(): the specific instruction names in instruction order.
Term qrts_debug_instructions_0(process* p, Term* args, QrtsCodePtr I);
// unaligned_bitstring(Bits, Offset): a bitstring equal to Bits whose data
// starts Offset (1..7) bits into an off-heap binary.
Term qrts_debug_unaligned_bitstring_2(process* p, Term* args, QrtsCodePtr I);
// The test commands (Command, Arg): error, copy, scheduler, send, wait,
// reschedule, ready_wait6_done, alive_waitexiting and
// alive_waitexitingonly; dirty_cpu/2 and dirty_io/2 run on their
// dirty scheduler kind, dirty/3 runs them at once (Kind normal) or moves
// them to dirty_cpu/2 or dirty_io/2.
Term qrts_debug_dirty_cpu_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_dirty_io_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_debug_dirty_3(process* p, Term* args, QrtsCodePtr I);
