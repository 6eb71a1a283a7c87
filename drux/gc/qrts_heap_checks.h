// Consistency checks and memory printers for one process, for use by hand
// from a native debugger attached to the runtime, and by the collector's
// torture configuration (qrts_gc_torture_check runs verify_process_roots).
//
// A pointer word (a list or boxed term) is valid when it points into the
// process's young heap, old heap or heap fragments, or into a literal area;
// a message's term and token may also point into the message's own data.
// Immediates and other words are always valid. A check that finds an
// invalid pointer ends the runtime with QRTS_EXIT_ERROR and its message;
// the printers write to standard output.
#pragma once

#include "drux/proc/qrts_process.h"

// The stack from its top to its end: "Stack underflow" when the end lies
// below the top, "Stack overflow" when the top lies below the heap top,
// "Wild stack pointer" for an invalid word (each after "<0.N.S>: ").
void qrts_check_stack(process* p);
// qrts_check_memory over the used part of the young heap, of the old heap
// and of every heap fragment.
void qrts_check_heap(process* p);
// Walks the words of [start, end) as a heap: headers skip the words of
// their object that are not terms. "Wild pointer found @ 0x...!".
void qrts_check_memory(process* p, const Term* start, const Term* end);
// Every queued message and its token, the stack, the heap, the dictionary,
// the sequential-trace token, the group leader, the exception value and
// its stack trace.
void verify_process(process* p);
// The part of verify_process outside the stack and the heaps: the messages,
// the dictionary and the root words (the collector's torture checks run it
// after their own walk of the stack and heaps).
void verify_process_roots(process* p);

// The words of [start, end) in a table of raw words, four to a row; and one
// word to a row with what it reads as.
void print_untagged_memory(const Term* start, const Term* end);
void print_tagged_memory(const Term* start, const Term* end);
// The process's message queue, dictionary, registers and roots, then its
// stack, heaps and heap fragments as raw words.
void print_memory(process* p);
// The bounds of the process's young and old heap (nothing else without a
// process).
void print_memory_info(process* p);
