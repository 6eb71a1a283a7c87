// The global assembler: the shared code fragments that module code calls
// instead of emitting the same code in every module, built once at start-up
// into one block of executable memory, and the lookup of a fragment's (or an
// inner label's) code address by its number.
//
// Built on the main thread before any scheduler runs; its tables are only
// read afterwards, by any thread, without locks.
#pragma once

#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/arm/drux_global_labels.h"

class DruxGlobalAssembler : public DruxAssembler {
public:
    // Assembles every fragment into JIT memory (the calling thread's JIT
    // memory write-protected afterwards); with -JDdump the listing is
    // "drux_asm_global.asm".
    DruxGlobalAssembler();

    // The code address of a fragment or inner label.
    const void* get(DruxGlobalLabel label) const { return addresses[(int)label]; }
    static const char* labelName(DruxGlobalLabel label);

    // Whether address is a line-breakpoint site (a switch word followed by a
    // call of the line-breakpoint fragment, directly or through a branch or
    // a far jump): 2 in its off state, 1 switched on, 0 when it is none.
    int is_line_breakpoint_trampoline(const void* address) const;

private:
    using Emitter = void (DruxGlobalAssembler::*)();
    // Fragment number to the member that emits it at the current position.
    static const Emitter emitPtrs[DRUX_GLOBAL_FRAGMENTS];

    // A call of a runtime routine by its absolute address; the call itself
    // becomes a direct bl once the code lies within its reach.
    void runtime_call(const void* routine);
    // The body fragment of an arithmetic operation: calls routine, returns
    // its result, or raises its failure naming mfa with the operands.
    void emit_arith_body_shared(const void* routine, const QrtsCodeMFA_* mfa);
    // The integer division fragments (a failure raised in the body form,
    // the flags EQ in the guard form) and the not fragments.
    void emit_int_div_rem_common(bool body);
    void emit_i_bnot_shared(bool body);
    // Around the native call of a guard BIF: the call with the reductions
    // and X4, X5 saved, and the return with them reloaded.
    void emit_ubif_call();
    void emit_ubif_return();
    // The call that call emits, of a runtime routine that neither
    // allocates nor collects, inside a frame record with X4 and X5 kept;
    // the flags tell the sign of its result.
    void emit_light_call(const std::function<void()>& call);
    // The call of the term comparison of CARG1 with CARG2, numbers by
    // value, with its listing comment.
    void cmp_compound_call(const char* text);
    // The raising tail of an error fragment: reason (and value) stored,
    // the MFA (or none) in CARG4, on to raise_exception.
    void emit_raise_tail(UWord reason, const QrtsCodeMFA_* mfa, const Gp* value = nullptr);
    // The exact (in)equality fragments: true or false in CARG1.
    void emit_bif_eq_exact_shared(bool equal);
    // The checks of the body and guard fragments, jumping to fail.
    void emit_tuple_size_check(asmjit::Label fail);
    void emit_element_check(asmjit::Label fail);
    void emit_bit_size_check(asmjit::Label fail, bool bytes);
    // CODE_IX = the active code index again after a call that may have
    // changed it, unless it holds the save-calls index.
    void refresh_code_index();
    // The count of length/1 with state_regs state registers (2 in a guard,
    // 3 in a body); a failure goes to fail with the native frame still up.
    void emit_i_length_common(asmjit::Label fail, int state_regs);
    void reload_length_state();
    // reg = the active code index (SCRATCH1 is used).
    void load_active_code_index(const GpX& reg);
    // A map fragment around routine(c_p, X array, CARG3, CARG4, CARG5),
    // which may collect: the whole state saved and reloaded; a process
    // that the collection made exit goes to the scheduler. With raises, a
    // null result raises the failure the routine stored.
    void emit_map_gc_call(const void* routine, bool raises);
    // A map fragment around the call that call emits, with c_p in CARG1 and
    // the operands in CARG2 to CARG4 (CARG5 free), of routines that allocate
    // without collecting; a null result raises.
    void emit_map_light_call(const std::function<void()>& call);
    // The tail that raises badarith at the caller of a float fragment.
    void emit_badarith_tail();

#define DRUX_GLOBAL_EMITTER(n, name) void emit_##name();
#define DRUX_GLOBAL_INNER(n, name, owner)
    DRUX_GLOBAL_LABELS(DRUX_GLOBAL_EMITTER, DRUX_GLOBAL_INNER)
#undef DRUX_GLOBAL_EMITTER
#undef DRUX_GLOBAL_INNER

    asmjit::Label labels[DRUX_GLOBAL_LABEL_COUNT];
    const void* addresses[DRUX_GLOBAL_LABEL_COUNT] = {};
    // The bl of every runtime call and the routine it calls; the far jump
    // to each routine called, its veneer.
    std::vector<std::pair<asmjit::Label, const void*>> runtimeCalls;
    std::vector<std::pair<const void*, asmjit::Label>> runtimeVeneers;
};
