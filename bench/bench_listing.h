// What the benchmarks of generated code share: a listing assembled by qasm
// and loaded through the real loader and JIT, and an entry from C that calls
// one of its exports on a process record of the caller's making, so that
// nothing but the program itself is timed. Included by one source file per
// benchmark.
#pragma once

#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/jit/drux_jit_memory.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/c_entry_frame.h"
#include "tools/qasm/qasm.h"

// The entry from C: (register block, process, export entry, code index) ->
// X0 after calling the export with the X registers of the block.
class BenchEntry : public DruxModuleAssembler {
public:
    using Fn = Term (*)(QrtsSchedulerRegisters*, process*, const export_*, UWord);

    BenchEntry() : DruxModuleAssembler(drux_global_assembler, am_atom_put("bench_entry", 11), 1, 0, nullptr) {}

    Fn build()
    {
        using namespace asmjit;
        Label entry = a.newLabel();
        a.bind(entry);
        drux_test_enter_c_frame(a);
        a.mov(SCHED_REGS, CARG1);
        a.mov(CUR_PROC, CARG2);
        a.mov(CODE_IX, CARG4);
        a.mov(CARG1, CARG3);
        reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
        a.ldr(SCRATCH1, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
        a.blr(SCRATCH1);
        spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
        a.mov(CARG1, XREG0);
        drux_test_leave_c_frame(a);
        emit_int_code_end();

        drux_code_header blank = {};
        const void* exec;
        void* rw;
        const drux_code_header* exec_header;
        drux_code_header* rw_header;
        if (!codegen(&exec, &rw, &blank, &exec_header, &rw_header)) {
            fprintf(stderr, "bench entry: %s\n", error().c_str());
            return nullptr;
        }
        drux_jit_flush_icache(exec, getCodeSize());
        drux_jit_write_access(false);
        return (Fn)getCode(entry);
    }
};

// Assembles listing (module `module`), loads it through the loader and the
// JIT and answers the export function/arity; exits with a message when any
// step fails. Once per program, after qrts_init_layers.
inline const export_* bench_load_listing(const char* listing, const char* module, const char* function,
                                         unsigned arity)
{
    // The code tables as start-up leaves them after the boot modules.
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();

    std::vector<uint8_t> bytes;
    std::string error;
    const std::string file = std::string(module) + ".qasm";
    if (!qasm::assemble(listing, file.c_str(), bytes, error)) {
        fprintf(stderr, "%s: %s\n", module, error.c_str());
        exit(1);
    }
    Term mod = am_atom_put(module, strlen(module));
    qrts_start_staging_code_ix(1);
    Term result = qrts_preload_module(nullptr, 0, NIL, &mod, bytes.data(), bytes.size());
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    const export_* ep =
        qrts_find_export_entry(mod, am_atom_put(function, strlen(function)), arity, qrts_active_code_ix());
    if (result != NIL || !ep) {
        fprintf(stderr, "%s: the module did not load\n", module);
        exit(1);
    }
    return ep;
}

// A loaded export and the entry that calls it.
struct BenchProgram {
    const export_* ep;
    BenchEntry::Fn run;
};

inline BenchProgram bench_program(const char* listing, const char* module, const char* function, unsigned arity)
{
    BenchProgram program = {bench_load_listing(listing, module, function, arity), BenchEntry().build()};
    if (!program.run)
        exit(1);
    return program;
}

// The export called with args in X0, X1, ... on a fresh process record whose
// heap and stack share 4096 words and whose reductions never run out: its
// X0 on return. Not reentrant (one record for all calls).
inline Term bench_call(const BenchProgram& program, std::initializer_list<Term> args)
{
    alignas(QRTS_SCHED_REGS_ALIGNMENT) static QrtsSchedulerRegisters regs;
    static process proc;
    static Term stack[4096];
    memset((void*)&regs, 0, sizeof regs);
    memset((void*)&proc, 0, sizeof proc);
    proc.htop = proc.heap = stack;
    proc.stop = proc.hend = stack + 4096;
    proc.reds_left = INT32_MAX;
    Uint i = 0;
    for (Term arg : args)
        regs.x_reg_array[i++] = arg;
    return program.run(&regs, &proc, program.ep, qrts_active_code_ix());
}
