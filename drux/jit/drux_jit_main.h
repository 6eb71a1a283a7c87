// Starting the JIT, the entry of the normal scheduler threads into generated
// code, and the plain functions through which the loader and the rest of the
// runtime drive the assemblers.
//
// druxasm_init and init_emulator run once on the main thread during
// start-up, before any scheduler thread exists; what they set is only read
// afterwards, by any thread, without locks.
#pragma once

#include <cstddef>

#include "drux/code/drux_code_header.h"
#include "drux/code/drux_file.h"
#include "drux/code/drux_ops.h"
#include "drux/code/drux_shared_code.h"
#include "drux/proc/qrts_scheduler.h"

class DruxModuleAssembler;
class DruxGlobalAssembler;

// The one global assembler; null before druxasm_init.
extern const DruxGlobalAssembler* drux_global_assembler;

// Starts the JIT: executable memory, the processor's features, the shared
// fragments, the internal module. Ends the runtime when no memory is both
// writable and executable.
void druxasm_init(void);

// Gives every built-in function its export entry (running its code through
// the export trampoline in every code index) and its trap export.
void init_emulator(void);

// Entered by each normal scheduler thread once its data is set up: runs the
// scheduler loop of generated code, which never returns.
QRTS_NORETURN void process_main(QrtsSchedulerData* esdp);

// ---------------------------------------------------------------------------
// The assemblers as the loader drives them

DruxModuleAssembler* druxasm_new_assembler(Term module, int num_labels, int num_functions, const DruxFile* file);
bool druxasm_emit(DruxModuleAssembler* ma, unsigned specific_op, const DruxOp* op);
// A coverage counter update at the current position (1 or 8 bytes a counter).
void druxasm_emit_coverage(DruxModuleAssembler* ma, void* counters, Uint index, Uint size);
// The entry of a loop clone of the current function (drux_load_loops.cpp):
// label clone_label, reached from the function's self tail calls with the
// return address pushed; the function's entry is entry_label. A counted
// loop's clone (counter, an X register, not -1) runs only while the counter
// is a small integer that step (1 or -1) moves towards stop, and not stop:
// the entry and the end of each pass test it.
void druxasm_emit_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label, Sint64 counter,
                             Sint64 stop, int step);
// The end of a pass of the last such clone: back to its pass, or out of
// the clone, as its entry decides.
void druxasm_emit_loop_back(DruxModuleAssembler* ma);
// An append run at the start of the last counted clone's pass, whose pass
// is the counter's step and an append of bits (whole bytes) to the view in
// X register view, of fields of the counter and small integers: the passes
// the reductions, the counter and the Binary's room allow, in registers.
// The pass is emitted between the run and its back, the append while the
// run is set; a run that has no room goes on to the code behind its back.
void druxasm_emit_append_run(DruxModuleAssembler* ma, Uint view, Uint bits);
void druxasm_emit_append_run_back(DruxModuleAssembler* ma);
void druxasm_set_append_run(DruxModuleAssembler* ma, bool on);
// While set, appends over their source register are emitted as the only
// reference to the old view being that register.
void druxasm_set_append_alone(DruxModuleAssembler* ma, bool alone);
// X register xreg is read as a small integer of min .. max (the loader
// proves it), until the proof is dropped.
void druxasm_set_proven_range(DruxModuleAssembler* ma, Uint xreg, Sint64 min, Sint64 max);
void druxasm_drop_proven_range(DruxModuleAssembler* ma, Uint xreg);
// A match loop (drux_load_loops.cpp): its context's X register, the X
// register of its accumulation, else -1, and its bs_match's check (an
// ensure_at_least of check bits and unit) and step, the bits each pass
// moves the position by (a multiple of unit when unit > 1).
struct DruxMatchLoop {
    Uint ctx;
    Sint64 accumulator;
    Uint check, unit, step;
};
// The entry of a match loop's clone, reached from the function's self tail
// call with the return address pushed: loads the loop's registers, takes
// the function's entry while its breakpoint switch is on, the accumulator
// holds no small or the unit does not divide the bits left, and goes on
// to the copy at clone_label, or at unaligned_label for a position off
// its byte boundary.
void druxasm_emit_match_loop_entry(DruxModuleAssembler* ma, Uint clone_label, Uint entry_label,
                                   Uint unaligned_label, const DruxMatchLoop* loop);
// The start of one copy of the match loop, at clone_label, and its end: the
// next pass's check and the branch back to the copy's body, the copy's ways
// out behind it.
void druxasm_emit_match_pass(DruxModuleAssembler* ma, Uint clone_label);
void druxasm_emit_match_loop_back(DruxModuleAssembler* ma, Uint entry_label);
// The loop's accumulation in a copy: X register acc plus (minus) the small
// in X register field, in place; a sum out of the small range undoes the
// pass and leaves for the function's entry.
void druxasm_emit_match_loop_accumulate(DruxModuleAssembler* ma, Uint acc, Uint field, bool subtract);
// While ctx is not -1, bs_match over X register ctx reads and keeps the
// context's position, end and data address in the match loop's registers;
// aligned: the position is on a byte boundary.
void druxasm_set_match_loop(DruxModuleAssembler* ma, Sint64 ctx, bool aligned);
// A stand-alone stub that calls a native function in place of a module's
// function, generated into buf (a function's code, at least its size).
void druxasm_emit_call_nif(const QrtsCodeMFA_* mfa, const void* normal_fptr, const void* lib,
                           const void* dirty_fptr, char* buf, size_t buf_size);
void druxasm_delete_assembler(DruxModuleAssembler* ma);

// Null, or why the module's code cannot be generated (nothing is allocated
// then; the text lives as long as the assembler).
const char* druxasm_codegen(DruxModuleAssembler* ma, const void** executable, void** writable,
                            const drux_code_header* in_header, const drux_code_header** out_exec_header,
                            drux_code_header** out_rw_header);
void druxasm_register_metadata(DruxModuleAssembler* ma, const drux_code_header* header);
// The generated header; the answer is the code size.
size_t druxasm_get_header(DruxModuleAssembler* ma, const drux_code_header** header);
const void* druxasm_get_base(DruxModuleAssembler* ma);
size_t druxasm_get_offset(DruxModuleAssembler* ma);
const void* druxasm_get_code(DruxModuleAssembler* ma, int label);
const void* druxasm_get_lambda(DruxModuleAssembler* ma, int index);
const void* druxasm_get_on_load(DruxModuleAssembler* ma);
const void* druxasm_get_rodata(DruxModuleAssembler* ma, const char* name);
void druxasm_embed_rodata(DruxModuleAssembler* ma, const char* name, const char* data, size_t size);
void druxasm_embed_bss(DruxModuleAssembler* ma, const char* name, size_t size);

int druxasm_patch_catches(DruxModuleAssembler* ma, char* rw_base);
void druxasm_patch_import(DruxModuleAssembler* ma, char* rw_base, int index, const export_* import);
void druxasm_patch_literal(DruxModuleAssembler* ma, char* rw_base, Sint index, Term literal);
void druxasm_patch_lambda(DruxModuleAssembler* ma, char* rw_base, int index, const void* fun_entry);
void druxasm_patch_strings(DruxModuleAssembler* ma, char* rw_base, const byte* string_table);

// Write access to a module's code for the calling thread, and back.
void druxasm_unseal_module(const void* executable, void* writable, size_t size);
void druxasm_seal_module(const void* executable, void* writable, size_t size);
void druxasm_flush_icache(const void* address, size_t size);
// Gives a purged module's block back to the allocator of executable memory.
void druxasm_purge_module(const void* executable);

// 2: a line-breakpoint site switched off, 1: switched on, 0: none.
int druxasm_is_line_breakpoint_trampoline(const void* address);
