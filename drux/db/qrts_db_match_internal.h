// What the compiler and the interpreter of match programs share: the
// instruction set, the guard function table and the compile-time stack
// check.
#pragma once

#include "drux/db/qrts_db_match.h"

// The instructions, in opcode order (0 .. 63), with their operand words
// (one word unless said otherwise):
//   match_args arity; match_args_bind var; match_tuple arity; push_tuple
//   arity; push_list; push_map keys; pop; swap; bind var; cmp_var var;
//   eq_term literal; eq_float bits; eq_bignum header + digits; eq_ref
//   header + words; eq_immed term; match_list; match_map keys; map_key key;
//   skip; push_const term; make_cons; make_cons_rev; make_tuple arity;
//   make_flatmap size; make_hashmap pairs; call_bif0..3 function; push_var
//   var; push_var_copy var; push_match; push_args; push_args_whole;
//   test_true; or_n count; and_n count; orelse offset; andalso offset; jump
//   offset (offsets count words from the word after the operand); self;
//   waste; return_value; process_dump; display; is_seq_trace;
//   set_seq_token; get_seq_token; return_trace; exception_trace;
//   catch_mode; enable_trace1; disable_trace1; enable_trace2;
//   disable_trace2; try_me_else index (absolute, of the next clause);
//   caller; halt; silent; set_seq_token_dryrun; trace2; trace3;
//   caller_line; current_stacktrace.
#define MS_OPCODES(X) \
    X(match_args) X(match_args_bind) X(match_tuple) X(push_tuple) X(push_list) X(push_map) X(pop) X(swap) \
    X(bind) X(cmp_var) X(eq_term) X(eq_float) X(eq_bignum) X(eq_ref) X(eq_immed) X(match_list) X(match_map) \
    X(map_key) X(skip) X(push_const) X(make_cons) X(make_cons_rev) X(make_tuple) X(make_flatmap) \
    X(make_hashmap) X(call_bif0) X(call_bif1) X(call_bif2) X(call_bif3) X(push_var) X(push_var_copy) \
    X(push_match) X(push_args) X(push_args_whole) X(test_true) X(or_n) X(and_n) X(orelse) X(andalso) X(jump) \
    X(self) X(waste) X(return_value) X(process_dump) X(display) X(is_seq_trace) X(set_seq_token) \
    X(get_seq_token) X(return_trace) X(exception_trace) X(catch_mode) X(enable_trace1) X(disable_trace1) \
    X(enable_trace2) X(disable_trace2) X(try_me_else) X(caller) X(halt) X(silent) X(set_seq_token_dryrun) \
    X(trace2) X(trace3) X(caller_line) X(current_stacktrace)

enum MsOpcode : UWord {
#define MS_OPCODE_ENUM(name) ms_##name,
    MS_OPCODES(MS_OPCODE_ENUM)
#undef MS_OPCODE_ENUM
        MS_OPCODE_COUNT
};
static_assert(MS_OPCODE_COUNT == 64, "64 opcodes");

extern const char* const ms_opcode_names[MS_OPCODE_COUNT];

// A function of guards and bodies, called with the build process and its
// arguments (the first argument at args[0]).
typedef Term (*DmcGuardFn)(process* p, Term* args, QrtsCodePtr I);

// Where a guard-table function may be called: bit (dialect + 1 when in a
// guard).
#define DMC_CTX_TABLE_BODY 0x2
#define DMC_CTX_TABLE_GUARD 0x4
#define DMC_CTX_TRACE_BODY 0x10
#define DMC_CTX_TRACE_GUARD 0x20
#define DMC_CTX_ALL 0x36

struct DmcGuardBif {
    Term name;
    DmcGuardFn fn;
    int arity;
    Uint32 contexts;
};

// The row of (name, arity), or null (the table is sorted at start-up).
const DmcGuardBif* dmc_lookup_bif(Term name, int arity);

// Whether fewer than 8192 bytes of the calling thread's stack are left. On
// a thread whose stack limit is unknown (not one of the runtime's own) the
// compile may use DMC_UNKNOWN_STACK_BYTES from base, an address in the frame
// that started it.
#define DMC_UNKNOWN_STACK_BYTES (256 * 1024)
bool dmc_stack_exhausted(const char* base);
