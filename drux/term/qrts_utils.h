// Small shared routines: conversions between lists and byte buffers,
// integer-to-text, the saved emulator command line, environment variables,
// interval counters, a millisecond timestamp, machine-stack tests and the
// system allocator's option queries.
#pragma once

#include <atomic>
#include <cstddef>

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"

// ---------------------------------------------------------------------------
// Lists and byte buffers

// Copies a proper list of integers 0..255 into buf. Returns the bytes
// written; -1 when the list is no such list; -2 when it has more elements
// than len (a negative len counts as 0).
Sint intlist_to_buf(Term list, byte* buf, Sint len);

// Encodes a list of code points as UTF-8 into buf (len bytes), at most
// max_characters of them. Returns 0 on success; -1 for an element that is no
// small integer, a code point above 0x10FFFF or in 0xD800..0xDFFF, or an
// improper tail; -2 when the buffer or the character budget runs out (a
// character that does not fit whole is not written). The bytes written so far
// are stored in *written (when given) in every case.
int qrts_unicode_list_to_buf(Term list, byte* buf, Sint len, Sint max_characters, Sint* written);
// The UTF-8 length of such a list, or -1 under the same rules.
Sint qrts_unicode_list_to_buf_len(Term list);

// Writes the value in base 2..36 (digits 0-9 then A-Z, '-' in front when
// negative) backwards so that it ends at the last byte of the buffer, moves
// *buf_p to its first character and returns the number of characters. No NUL
// is written.
int Sint_to_buf(Sint value, int base, char** buf_p, size_t buf_size);

// The list of the bytes (small integers 0..255), in order, in front of tail;
// 2 words per byte at *hpp.
Term buf_to_intlist(Term** hpp, const byte* buf, size_t len, Term tail);

// The length of a non-empty proper list of integers 0..255, else 0.
Sint is_string(Term list);

// ---------------------------------------------------------------------------
// The emulator's command line, kept at start-up and only read afterwards.

// Called at start-up, before the allocators exist.
void qrts_save_emu_args(int argc, char** argv);
// The saved arguments as a list of byte lists, built for the process.
Term qrts_get_emu_args(process* p);

// ---------------------------------------------------------------------------
// Interval counters: unsigned 64-bit counters that only grow, shared between
// threads. nob: no barrier; relb: release; acqb: acquire.

struct QrtsInterval {
    std::atomic<Uint64> counter;
};

void qrts_interval_init(QrtsInterval* icp);
Uint64 qrts_current_interval_nob(QrtsInterval* icp);
Uint64 qrts_step_interval_nob(QrtsInterval* icp);
Uint64 qrts_step_interval_relb(QrtsInterval* icp);
// The counter when it is already above ic; otherwise steps it and returns the
// new value.
Uint64 qrts_ensure_later_interval_nob(QrtsInterval* icp, Uint64 ic);
Uint64 qrts_ensure_later_interval_acqb(QrtsInterval* icp, Uint64 ic);

// The monotonic clock in milliseconds (rounded toward zero).
Sint64 qrts_timestamp_millis(void);

// ---------------------------------------------------------------------------
// Machine stacks and addresses

// The calling thread's stack limit (its lowest usable address), or null when
// it is not known (a thread the thread library did not create).
char* qrts_get_stacklimit(void);

// Stack-depth probes: each call of the recursion takes the address of a
// local of its own (previous is the last one's, null at first). Downwards:
// 0 when the recursion did not move, start - address once the address is
// within 1024 bytes of the stack limit, else one call deeper. Upwards the
// mirror. How much of the thread's stack a recursion can use; 0 on a thread
// whose stack limit is not known.
Uint qrts_check_stack_recursion_downwards(char* start, char* previous);
Uint qrts_check_stack_recursion_upwards(char* start, char* previous);
// Whether the thread's stack limit lies below ptr (the stack grows down).
int qrts_is_above_stack_limit(char* ptr);

int qrts_check_below_limit(char* ptr, char* limit);
int qrts_check_above_limit(char* ptr, char* limit);
// Whether a variable of the callee's frame lies below ptr, a variable of the
// caller's frame.
int qrts_check_if_stack_grows_downwards(char* ptr);
Uint qrts_ptr_id(void* ptr);
long qrts_silence_warn_unused_result(long value);

// ---------------------------------------------------------------------------
// Stack traces

// Builds the stack-trace item {Module, Function, ArgsOrArity, Location} at hp
// and stores it in *mfa_p. Location is [{file, File}, {line, Line} | tail]
// when the location is known, else tail; ArgsOrArity is args when it is a
// list (or NIL), else the arity. Returns the next free heap address (at most
// 15 words are used).
Term* qrts_build_mfa_item(const FunctionInfo* fi, Term* hp, Term args, Term* mfa_p, Term loc_tail);

// ---------------------------------------------------------------------------
// Start-up hooks (nothing to set up).

void qrts_init_utils(void);
void qrts_utils_sched_spec_data_init(void);

