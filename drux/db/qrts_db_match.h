// Match specifications: the compiler that turns a specification (a list of
// {Head, Guards, Body} clauses) into a match program, and the interpreter
// that runs a program on a stored object (the table dialect) or on the
// arguments of a trace event (the trace dialect).
//
// A program is a MatchProg in the payload of a magic binary (memory type
// binary, destructor qrts_db_match_prog_destructor), so that terms can hold
// it: compiled specifications, select continuations, trace patterns. It never
// changes after compilation and any number of threads run it at once.
//
// Runs build their terms on a per-thread "match pseudo process", an empty
// process record whose heap fragments receive every term a program builds,
// so that matching never touches the caller's heap unless the run asks for
// results there (MS_RUN_COPY_RESULT). Its terms live until the thread's next
// run or qrts_match_set_release_result. Programs charge no reductions: their
// callers count per object or per event.
//
// The trace dialect's special forms that act on tracing itself go through
// drux/db/qrts_db_match_trace.h.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/db/qrts_db_term.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"

struct DbTable;

// Compile flags. The dialect part (flags & 7) is 1 or 4.
#define DMC_DIALECT_TABLE 0x1
#define DMC_DIALECT_TRACE 0x4
#define DMC_DIALECT_MASK 0x7
#define DMC_NO_SIDE_EFFECTS 0x8  // set_seq_token only reads, set_tcw becomes set_tcw_fake
#define DMC_ALLOW_TRACE_OPS 0x10  // forms that inspect or change processes
#define DMC_CALL_TRACE 0x20       // caller, caller_line, current_stacktrace

// Run flags.
#define MS_RUN_TMP_RESULT 0x1    // results may stay on the pseudo process
#define MS_RUN_COPY_RESULT 0x2   // results are built on the process's heap
#define MS_RUN_FLAT_OBJECT 0x4   // the term is a flat stored object (copied as one block)
#define MS_RUN_NO_SILENT 0x8     // silent has no effect

// Return flags.
#define MS_RETURN_TRACE 0x1
#define MS_EXCEPTION_TRACE 0x4

// A compiled program. The instruction stream: each instruction one word
// holding its opcode, its operands inline after it (drux/db/qrts_db_match_internal.h).
struct MatchProg {
    HeapFragment* literals;  // the compound constants; freed with the program
    Sint32 num_vars;         // variable slots: 1 + the highest variable number bound
    HeapFragment* source_frag;  // the copy of the specification (trace patterns only)
    Term source;                // the specification, [] unless compiled for tracing
    UWord work_size;            // bytes a run needs: 8 * (maximum stack depth + num_vars)
    UWord stack_offset;         // where the value stack starts in the work area: 8 * num_vars
    void* trace_session;        // the session a trace pattern was compiled for
    UWord text_words;
    UWord text[];
};

QRTS_FORCE_INLINE MatchProg* db_match_prog(MagicBinary* mb) { return (MatchProg*)qrts_magic_bin_data(mb); }

int qrts_db_match_prog_destructor(Binary* bin);

// The program a term refers to (a magic reference to a compiled program), or
// null.
MagicBinary* db_match_prog_of(Term t);

// ---------------------------------------------------------------------------
// Compiling (drux/db/qrts_db_match_compile.cpp)

// The number of a match variable ('$' and decimal digits without a leading
// zero, or '$0'), else -1.
Sint db_is_variable(Term t);

// The messages a compile reports when asked (match_spec_test).
struct DmcErrInfo;
DmcErrInfo* db_new_dmc_err_info(void);
// The messages as a list of {error, Text} (Text a character list) on p's
// heap, in the order they were found.
Term db_format_dmc_err_info(process* p, DmcErrInfo* info);
void db_free_dmc_err_info(DmcErrInfo* info);

// Compiles a specification: a binary holding one reference (the caller's),
// or null with *freason badarg, or system_limit for nesting too deep. In the
// trace dialect list heads become tuples on p's heap.
MagicBinary* db_match_set_compile(process* p, Term spec, Uint flags, Uint* freason);
// Compiles n clauses; with err the messages are collected there.
MagicBinary* db_match_compile(Term* heads, Term* guards, Term* bodies, int n, Uint flags, DmcErrInfo* err,
                              Uint* freason);
// The messages of a specification as a list of {error, Text}.
Term db_match_set_lint(process* p, Term spec, Uint flags);

// A new magic reference to the program on p's heap (one more reference).
Term db_make_match_prog_ref(process* p, MagicBinary* prog);

// Whether every object the clause returns keeps the key it matched with
// (select_replace), and the comparison it rests on.
bool db_match_keeps_key(int keypos, Term head, Term guards, Term body);
bool db_compare(Term head_part, Term expr, bool constant_mode);

// ---------------------------------------------------------------------------
// Running (drux/db/qrts_db_match_run.cpp)

// Runs the program for p (null for receive trace events; self gives
// ms_self's pid) on term (table dialect; [] for the trace dialect) or on the
// argument array. flat: the stored object term is, for MS_RUN_FLAT_OBJECT.
// The result, or THE_NON_VALUE when no clause matched.
Term db_prog_match(process* p, process* self, MagicBinary* prog, Term term, const DbTerm* flat, const Term* args,
                   Uint nargs, Uint32 run_flags, Uint32* return_flags);
// The program run on a stored object of tb (expanded first when compressed).
Term db_match_dbterm(DbTable* tb, process* p, MagicBinary* prog, DbTerm* obj, Uint32 run_flags);
// Releases what the thread's last run left on its pseudo process.
void qrts_match_set_release_result(process* p);
// length/1 of guards: never yields.
Term dmc_length_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// Start-up, once, by the tables' initialisation.
void db_initialize_util(void);

// ---------------------------------------------------------------------------
// Tracing and testing (drux/db/qrts_db_match_test.cpp)

// The guard functions get_tcw/0, set_tcw/1 (the value replaced) and
// set_tcw_fake/1 (the value, unchanged) over the trace control word of
// qrts_db.h; badarg for a term not in 0 .. 2^32 - 1.
Term db_get_trace_control_word_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term db_set_trace_control_word_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term db_set_trace_control_word_fake_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// A trace pattern for the session and the event kind (the atoms receive,
// send, or any other for calls): the program, or null with *freason.
MagicBinary* qrts_match_set_compile_trace(process* p, Term spec, void* session, Term event, Uint* freason);
// Runs a trace pattern: false when no clause matched. A compound result lies
// on the pseudo process until qrts_match_set_release_result.
Term qrts_match_set_run_trace(process* p, process* self, MagicBinary* prog, const Term* args, Uint nargs,
                              Uint32 run_flags, Uint32* return_flags);
Term qrts_match_set_get_source(MagicBinary* prog);
