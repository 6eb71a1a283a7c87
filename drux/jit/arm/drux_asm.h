// The arm64 assemblers: the register map of generated code, the operand
// operations every emitter uses, and the module assembler with its labels,
// veneers, constant pool, stub sections, code header and patching.
//
// Reach. An arm64 instruction that names a code address reaches only so far
// (b and bl 128 MiB; conditional branches, cbz, cbnz, adr and literal loads
// 1 MiB; tbz and tbnz 32 KiB), a module can be larger, and most references
// point forward. So an emitter never places a PC-relative reference itself:
// it asks the module assembler for a label or a constant, giving the reach
// of the instruction that will use it, and always gets one that will be
// placed within that reach. What that takes (veneers that jump on, 8-byte
// constant slots, absolute-address slots) goes into stub sections that the
// assembler interleaves with the code at least every ~4 KiB, preferably
// behind code that does not fall through, and sooner when so many stubs are
// pending that they would not all fit before their deadlines. Shared fragments and runtime
// routines are reached through one far jump per target at the end of the
// module, which starts with a direct branch instead once the module's code
// lies within a branch's reach of the target; the calls and jumps of the
// fragment emitters are then aimed at the target itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>

#include <asmjit/arm.h>
#include <asmjit/arm/a64assembler.h>

#include "drux/jit/arm/drux_global_labels.h"
#include "drux/jit/drux_jit_common.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/term/qrts_node_tables.h"

// ---------------------------------------------------------------------------
// Process fields that generated code reads and writes

// The heap top and the stack top are saved and restored as one pair.
inline constexpr int DRUX_PROC_HTOP_OFFSET = offsetof(process, htop);
inline constexpr int DRUX_PROC_REDS_LEFT_OFFSET = offsetof(process, reds_left);
static_assert(offsetof(process, stop) == offsetof(process, htop) + 8, "moved with one load-pair/store-pair");
static_assert(DRUX_PROC_HTOP_OFFSET % 8 == 0 && DRUX_PROC_HTOP_OFFSET <= 504, "within reach of one store-pair");
static_assert(sizeof(process::reds_left) == 4, "saved from and loaded into a 32-bit register");
inline constexpr int DRUX_PROC_FREASON_OFFSET = offsetof(process, fail_reason);
static_assert(offsetof(process, fvalue) == offsetof(process, fail_reason) + 8, "stored as one pair");
static_assert(offsetof(process, fail_reason) % 8 == 0 && offsetof(process, fail_reason) <= 504,
              "within reach of one store-pair");
// The live argument registers at the resume point (one byte), where the
// process continues, and the function it is in.
inline constexpr int DRUX_PROC_ARITY_OFFSET = offsetof(process, live_args);
inline constexpr int DRUX_PROC_PC_OFFSET = offsetof(process, pc);
inline constexpr int DRUX_PROC_CURRENT_OFFSET = offsetof(process, current_mfa);
static_assert(sizeof(process::live_args) == 1);
// The state word, read as 32 bits.
inline constexpr int DRUX_PROC_STATE_OFFSET = offsetof(process, state);
static_assert(sizeof(process::state) == 4);
// The count of active catch and try handlers, and the raw stack trace of
// the exception being raised.
inline constexpr int DRUX_PROC_CATCHES_OFFSET = offsetof(process, catch_count);
inline constexpr int DRUX_PROC_FVALUE_OFFSET = offsetof(process, fvalue);
inline constexpr int DRUX_PROC_FTRACE_OFFSET = offsetof(process, ftrace);
static_assert(sizeof(process::catch_count) == 8);
// The flags word (32 bits), the heap fragments and their words, the
// off-heap overhead and the binary virtual-heap limit: read after BIF calls.
inline constexpr int DRUX_PROC_FLAGS_OFFSET = offsetof(process, flags);
inline constexpr int DRUX_PROC_MBUF_OFFSET = offsetof(process, heap_frags);
inline constexpr int DRUX_PROC_MBUF_WORDS_OFFSET = offsetof(process, heap_frag_words);
inline constexpr int DRUX_PROC_OVERHEAD_OFFSET = offsetof(process, off_heap) + offsetof(OffHeap, overhead);
inline constexpr int DRUX_PROC_VHEAP_LIMIT_OFFSET = offsetof(process, bin_vheap_block);
static_assert(sizeof(process::flags) == 4 && sizeof(process::bin_vheap_block) == 8);
// The process-specific data (a pointer, null until first used): a process
// without it does not record its calls.
inline constexpr int DRUX_PROC_PSD_OFFSET = offsetof(process, proc_data);
static_assert(sizeof(process::proc_data) == 8);
// While the process runs, the last default argument-register word holds
// the reductions its time slice started with (32 bits, low half).
inline constexpr int DRUX_PROC_SLICE_START_OFFSET = offsetof(process, default_arg_regs) + 5 * sizeof(Term);

// The function information block in front of every function's entry: a
// call of the function_clause fragment, a 32-bit word whose last byte is the
// breakpoint flag byte, the breakpoint record pointer, the MFA.
inline constexpr int DRUX_FUNC_INFO_FLAGS_BYTE = 7;
inline constexpr int DRUX_FUNC_INFO_BP_RECORD = 8;
inline constexpr int DRUX_FUNC_INFO_MFA = 16;
inline constexpr int DRUX_FUNC_INFO_SIZE = DRUX_FUNC_INFO_MFA + sizeof(QrtsCodeMFA_);
static_assert(DRUX_FUNC_INFO_SIZE == 40);
// The function prologue behind it: the breakpoint switch, a nop while off
// and, switched on, a branch to the breakpoint pad that lies right in front
// of the information block (two words that never change: a push of the
// return address and a call of the breakpoint fragment). A function enters
// with its return address in LR; it pushes it only where it leaves its
// leaf path (see raInLR).
inline constexpr int DRUX_FUNC_PROLOGUE_SIZE = 4;
inline constexpr int DRUX_FUNC_BP_PAD_SIZE = 8;
inline constexpr Uint32 DRUX_BP_SWITCH_OFF = 0xD503201F;  // nop
inline constexpr Uint32 DRUX_BP_SWITCH_ON = 0x17FFFFF4;   // b -48
// A function whose body begins with its entry's reduction count has that
// instruction as its switch while off, in place of the nop, and 1 in this
// byte of its information block; the breakpoint fragment counts the
// reduction for it while the switch is on.
inline constexpr int DRUX_FUNC_INFO_COUNTING_BYTE = 6;
inline constexpr Uint32 DRUX_BP_SWITCH_OFF_COUNTING = 0x510006D6;  // sub w22, w22, #1
static_assert((Sint32)(DRUX_BP_SWITCH_ON << 6) / 64 * 4 == -(DRUX_FUNC_INFO_SIZE + DRUX_FUNC_BP_PAD_SIZE));

// ---------------------------------------------------------------------------
// Term facts that the type tests and guard BIFs of generated code rely on

// Types whose terms are always boxed, every type a boxed term can have
// (bignums, external pids and ports besides), and the types that are a
// small integer or boxed, never another immediate.
inline constexpr Uint32 DRUX_ALWAYS_BOXED = DRUX_TYPE_BITSTRING | DRUX_TYPE_FLOAT | DRUX_TYPE_FUN | DRUX_TYPE_MAP |
                                           DRUX_TYPE_REFERENCE | DRUX_TYPE_TUPLE;
inline constexpr Uint32 DRUX_MAYBE_BOXED = DRUX_ALWAYS_BOXED | DRUX_TYPE_INTEGER | DRUX_TYPE_PID | DRUX_TYPE_PORT;
inline constexpr Uint32 DRUX_INTEGER_OR_BOXED = DRUX_ALWAYS_BOXED | DRUX_TYPE_INTEGER;
static_assert(DRUX_ALWAYS_BOXED == 0xC5A && DRUX_MAYBE_BOXED == 0xF7A);
// Header bits that tell bignums (either sign) and bitstrings (either kind)
// from every other boxed term.
inline constexpr UWord DRUX_HEADER_KIND_BITS = 0x38;
static_assert((_TAG_HEADER_NEG_BIG & DRUX_HEADER_KIND_BITS) == _TAG_HEADER_POS_BIG);
static_assert((_TAG_HEADER_SUB_BITS & DRUX_HEADER_KIND_BITS) == _TAG_HEADER_HEAP_BITS);
// A sub-bitstring's header word; its start and end offsets in bits are its
// words 2 and 3, where a heap bitstring has its size in bits in word 1.
inline constexpr UWord DRUX_SUB_BITS_HEADER = HEADER_SUB_BITS;
static_assert(DRUX_SUB_BITS_HEADER == 0x124);
static_assert(offsetof(HeapBits, size) == 8 && offsetof(SubBits, start) == 16 && offsetof(SubBits, end) == 24);
// The word behind a boxed term's header, from the tagged pointer: a float's
// double, a map's pair count, an external identifier's node entry.
inline constexpr int DRUX_BOXED_WORD1 = 8 - TAG_PRIMARY_BOXED;
static_assert(offsetof(ExternalThing, node) == 8);

// A node entry's name atom.
inline constexpr int DRUX_NODE_SYSNAME_OFFSET = offsetof(NodeEntry, sysname);

class DruxGlobalAssembler;

// How a select compares (drux_asm_select.cpp): shift 0, the tagged words
// as they are; otherwise source and values shifted right by shift and,
// when base is not 0, the (shifted) base subtracted from both.
struct SelectUntag {
    UWord base;
    int shift;
};
// The decision for the values of a select table: untagging pays when at
// least 8 consecutive values lie within a 12-bit immediate of their
// middle, and rebasing too when they lie beyond 4095 once untagged.
SelectUntag select_untag_decision(std::span<const ArgVal> values);

// ---------------------------------------------------------------------------
// The arm64 layer of every assembler

class DruxAssembler : public DruxAssemblerCommon {
protected:
    using Gp = asmjit::a64::Gp;
    using GpX = asmjit::a64::GpX;
    using VecD = asmjit::a64::VecD;
    using Mem = asmjit::arm::Mem;

    // The register map of generated code. x19 .. x28 and d8 .. d15 survive
    // calls into the runtime (callee-saved in the platform's convention),
    // XREG4, XREG5 and the argument and scratch registers do not.
    static constexpr GpX SCHED_REGS = asmjit::a64::x19;  // this scheduler's QrtsSchedulerRegisters
    static constexpr GpX STOP = asmjit::a64::x20;        // stack top; Y register n at STOP + 8n
    static constexpr GpX CUR_PROC = asmjit::a64::x21;    // the current process; 0 between processes
    static constexpr asmjit::a64::GpW REDS_LEFT = asmjit::a64::w22;
    static constexpr GpX HTOP = asmjit::a64::x23;     // heap top
    static constexpr GpX CODE_IX = asmjit::a64::x24;  // active code index, or SAVE_CALLS_CODE_IX

    // X registers 0 .. 5.
    static constexpr GpX XREG0 = asmjit::a64::x25;
    static constexpr GpX XREG1 = asmjit::a64::x26;
    static constexpr GpX XREG2 = asmjit::a64::x27;
    static constexpr GpX XREG3 = asmjit::a64::x28;
    static constexpr GpX XREG4 = asmjit::a64::x15;
    static constexpr GpX XREG5 = asmjit::a64::x16;
    static constexpr GpX XREG[DRUX_X_REGS_IN_MACHINE] = {XREG0, XREG1, XREG2, XREG3, XREG4, XREG5};

    // F-register slot values 0 .. 7.
    static constexpr int FREGS_IN_MACHINE = 8;
    static constexpr VecD FREG[FREGS_IN_MACHINE] = {asmjit::a64::d8,  asmjit::a64::d9,  asmjit::a64::d10,
                                                    asmjit::a64::d11, asmjit::a64::d12, asmjit::a64::d13,
                                                    asmjit::a64::d14, asmjit::a64::d15};

    // Arguments and results of calls into the runtime and into fragments.
    static constexpr GpX CARG1 = asmjit::a64::x0;
    static constexpr GpX CARG2 = asmjit::a64::x1;
    static constexpr GpX CARG3 = asmjit::a64::x2;
    static constexpr GpX CARG4 = asmjit::a64::x3;
    static constexpr GpX CARG5 = asmjit::a64::x4;
    static constexpr GpX CARG6 = asmjit::a64::x5;
    static constexpr GpX CARG7 = asmjit::a64::x6;
    static constexpr GpX CARG8 = asmjit::a64::x7;

    // Scratch registers of the emitters; SCRATCH1 is where fetch_arg loads.
    static constexpr GpX SCRATCH1 = asmjit::a64::x8;
    static constexpr GpX SCRATCH2 = asmjit::a64::x9;
    static constexpr GpX SCRATCH3 = asmjit::a64::x10;
    static constexpr GpX SCRATCH4 = asmjit::a64::x11;
    static constexpr GpX SCRATCH5 = asmjit::a64::x12;
    static constexpr GpX SCRATCH6 = asmjit::a64::x13;

    // For out-of-range immediates and offsets, values passing between two
    // memory homes, far-jump and veneer targets. Never holds a value from
    // one operand operation to the next (so the slot cache never records it).
    static constexpr GpX ADDR_SCRATCH = asmjit::a64::x14;

    static constexpr GpX ZERO = asmjit::a64::xzr;

    // The scratch slots of the register block, for values kept across a
    // runtime call.
    static constexpr Mem TMP_MEM1 = Mem(SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 0);
    static constexpr Mem TMP_MEM2 = Mem(SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 8);
    static constexpr Mem TMP_MEM3 = Mem(SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 16);
    static constexpr Mem TMP_MEM4 = Mem(SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 24);
    static constexpr Mem TMP_MEM5 = Mem(SCHED_REGS, QRTS_SCHED_REGS_TMP_MEM_OFFSET + 32);

    // Memory homes: X register n >= 6 (and the spill slots of 0 .. 5), Y
    // register n, and F-register slot value v >= 8.
    static constexpr Mem getXRef(int n) { return Mem(SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET + 8 * n); }
    static constexpr Mem getYRef(int n) { return Mem(STOP, 8 * n); }
    static constexpr Mem getFRef(int v) { return Mem(SCHED_REGS, QRTS_SCHED_REGS_F_REG_OFFSET + 8 * v); }
    static constexpr Mem getProcRef(int offset) { return Mem(CUR_PROC, offset); }
    // The home of a memory-homed X or Y register.
    static Mem getHome(const ArgVal& reg)
    {
        return reg.isXRegister() ? getXRef(reg.regNumber()) : getYRef(reg.regNumber());
    }
    // An F register with a machine register of its own, and that register.
    static bool isFRegisterInMachine(const ArgFRegister& reg) { return reg.regNumber() < FREGS_IN_MACHINE; }
    static VecD getFRegister(const ArgFRegister& reg) { return FREG[reg.regNumber()]; }

    DruxAssembler();
    // With -JDdump, writes a listing named after listing_name.
    explicit DruxAssembler(std::string_view listing_name);

    // dst = src + imm and dst = src - imm for any imm, on 64-bit or 32-bit
    // registers (dst and src of one width).
    void add_imm(const Gp& dst, const Gp& src, Sint64 imm);
    void sub_imm(const Gp& dst, const Gp& src, Sint64 imm);

    // Around calls into the runtime: the heap and stack tops go to the
    // process (and the reductions, in the variants), the first min(live, 6)
    // X registers to their spill slots; the reloads are the mirror image.
    void spill_for_runtime_call(int live);
    void reload_after_runtime_call(int live);
    void spill_for_runtime_call_with_reductions(int live);
    void reload_after_runtime_call_with_reductions(int live);
    // For routines that cannot collect garbage: only the heap top and the
    // X registers the call does not preserve (4 and 5).
    void spill_volatile_for_runtime_call(int live);
    void reload_volatile_after_runtime_call(int live);

    // The pieces of the map lookups (drux_asm_maps.cpp), in the lookup
    // fragment of literal keys and inline in module code, for an immediate
    // key in key (CARG2, or the home of an X register), in the untagged map
    // in CARG1 whose first two words are in CARG4 and CARG5. The value
    // ends in CARG1. With found and absent null a piece returns, with CARG1
    // 0 (THE_NON_VALUE) when the map lacks the key; else it jumps to *found
    // or *absent, but for the hashmap walk, which falls through to *found
    // (bound right after it) and jumps to miss where a leaf or slot lacks
    // the key, whose piece, placed out of the way, answers whether a
    // collision node holds it. No piece sets the flags, whose computation
    // emulators pay for on every instruction that sets them. CARG1, CARG3
    // to CARG5 and SCRATCH1 to SCRATCH6 change.
    //
    // To hashmap for a hashmap (CARG1 = the untagged map in map, its first
    // two words in CARG4 and CARG5); a flatmap falls through.
    void branch_to_hashmap(const Gp& map, const asmjit::Label& hashmap);
    void emit_flatmap_get_element(const Gp& key, const asmjit::Label* found, const asmjit::Label* absent);
    // The key's map hash in CARG3; bit_counts holds the address of
    // qrts_hashmap_bit_counts.
    void emit_hashmap_get_element(const Gp& key, const asmjit::Label& miss, const asmjit::Label* found,
                                  const Mem& bit_counts);
    void emit_hashmap_miss(const Gp& key, const asmjit::Label& miss, const asmjit::Label* found,
                           const asmjit::Label* absent);
    // dst = the map hash of the immediate in key, with the finaliser's two
    // multipliers in SCRATCH1 and SCRATCH2 (dst and key differ).
    void emit_internal_hash_mix(const Gp& dst, const Gp& key);

    // reg = address, as one movz and a movk for each further non-zero 16-bit
    // part, lowest part first: the form in which far jumps are recognised.
    void mov_address(const GpX& reg, UWord address);

    // Once the code is at executable (writable: its other view): writes at
    // offset at a direct branch to target, with link when link (bl, else
    // b), if target lies within a branch's reach (128 MiB) of it; false,
    // with nothing written, when it does not.
    static bool patch_direct_branch(const void* executable, void* writable, size_t at, const void* target,
                                    bool link);

    // For the bitstring at the untagged address base: SCRATCH1 = its
    // header, SCRATCH2 = its size in bits, either kind (SCRATCH3 changed).
    void load_bitstring_size(const Gp& base);

    // Lets go of the current process's message-queue lock, which this
    // thread holds, as qrts_proc_unlock does without the lock-order check:
    // with its waiter flag set the lock stays taken and the code continues
    // at handoff, where the runtime hands it over. The four registers
    // change.
    void emit_release_receive_lock(const GpX& addr, const GpX& word, const GpX& status, const GpX& want,
                                   const asmjit::Label& handoff);

    asmjit::a64::Assembler a;

private:
    void add_sub_imm(const Gp& dst, const Gp& src, Uint64 imm, bool add);
    // Stores (or loads) the heap and stack tops, the reductions when asked,
    // and the first min(live, 6) X registers.
    void move_state(int live, bool reductions, bool store);
};

// ---------------------------------------------------------------------------
// The slot register cache

// Which machine registers hold the values of which memory slots (the homes
// of X and Y registers), at one point of the code: valid exactly while the
// assembler's code offset equals the recorded offset, so any instruction
// emitted by code that does not maintain the cache silently empties it.
class SlotRegisterCache {
public:
    static constexpr int CAPACITY = 16;

    SlotRegisterCache(const asmjit::a64::Gp& base1, const asmjit::a64::Gp& base2) : bases{base1, base2} {}

    bool validAt(Sint64 offset) const { return recorded == offset; }
    // Empty, valid at offset (-1: valid nowhere).
    void reset(Sint64 offset)
    {
        count = 0;
        recorded = offset;
    }
    void consolidate(Sint64 offset) { recorded = offset; }
    int size() const { return count; }

    // The register holding the slot's value, or null.
    const asmjit::a64::Gp* find(const asmjit::arm::Mem& slot) const;
    // Records that reg holds the slot's value. Slots based on other
    // registers are not recorded; with every entry in use, entry 0 goes.
    void remember(const asmjit::arm::Mem& slot, const asmjit::a64::Gp& reg);
    // Drops the entries naming reg, or the entry of slot.
    void forget(const asmjit::a64::Gp& reg);
    void forget(const asmjit::arm::Mem& slot);
    // The base register moved by delta bytes: the entries of slots based on
    // it name the same words at their offsets minus delta (those that fall
    // below the new base are dropped).
    void rebase(const asmjit::a64::Gp& base, Sint64 delta);

private:
    struct Entry {
        asmjit::arm::Mem slot;
        asmjit::a64::Gp reg;
    };

    void remove(int i) { entries[i] = entries[--count]; }

    Entry entries[CAPACITY];
    int count = 0;
    Sint64 recorded = -1;
    asmjit::a64::Gp bases[2];
};

// A fetched operand: the register that holds its value and its memory home
// (none for constants and register-backed X registers).
struct FetchedArg {
    asmjit::a64::Gp reg;
    asmjit::arm::Mem home;

    bool hasHome() const { return home.hasBaseReg(); }
};

// ---------------------------------------------------------------------------
// The module assembler

class DruxModuleAssembler : public DruxAssembler, public DruxModuleAssemblerCommon {
public:
    // The reach that a use of a label or constant needs, in bytes.
    enum Displacement : Sint64 {
        // tbz/tbnz/cbz to a label reached after further code: 32 KiB with a
        // 4 KiB margin for that code.
        dispMin = 0x6ffc,
        disp32K = 0x7ffc,     // tbz, tbnz; constant-pool loads; long operand lists
        disp1MB = 0xffffc,    // conditional branches, cbz, cbnz, adr
        disp128MB = 0x7fffffc,  // b, bl
    };

    // A code module (every loaded module and the internal one): places the
    // code header. file is null for the internal module.
    DruxModuleAssembler(const DruxGlobalAssembler* ga, Term module, int num_labels, int num_functions,
                        const DruxFile* file);
    // A native-function stub: no code header.
    DruxModuleAssembler(const DruxGlobalAssembler* ga, Term module, int num_labels, const DruxFile* file);
    virtual ~DruxModuleAssembler() = default;

    // After code generation: a label number's and a lambda's code.
    using DruxAssemblerCommon::getCode;
    const void* getCode(int label);
    const void* getLambda(int index);

    // Generates the module into JIT memory and fills its code header from
    // the template; write access stays open for the calling thread. False,
    // with nothing allocated, when the module's code cannot be generated
    // (error() says why).
    bool codegen(const void** executable, void** writable, const drux_code_header* in_header,
                 const drux_code_header** out_exec_header, drux_code_header** out_rw_header);
    // Generates the code directly into buf (a native-function stub written
    // over a function's code); code larger than len stops the runtime.
    void codegen(void* buf, size_t len);

    const drux_code_header* getCodeHeader();
    // The on_load function's information block, or null.
    const void* getOnLoad();

    // Patching through the writable view, between codegen and sealing.
    // patchCatches enters every catch into the staging catch table and
    // answers the start of the module's catch chain, or -1 without catches.
    int patchCatches(char* rw_base);
    void patchImport(char* rw_base, int index, const void* export_entry);
    void patchLambda(char* rw_base, int index, const void* fun_entry);
    void patchLiteral(char* rw_base, Sint index, Term literal);
    void patchStrings(char* rw_base, const byte* string_table);

    // The module's code ranges for external tools, and their registration.
    std::vector<AsmRange> metadata_ranges(const drux_code_header* header);
    void register_metadata(const drux_code_header* header);

    // Emits one specific instruction: its number in opc and its operands in
    // instruction order (the signature's, then any operand list). Always
    // true; a number outside opc stops the runtime.
    bool emit(unsigned specific_op, std::span<const ArgVal> args);

    // Framing (drux_asm_dispatch.cpp). A label instruction binds its label
    // here and makes it the current label.
    void emit_label(const ArgLabel& label);
    void emit_aligned_label(const ArgLabel& label, const ArgWord& alignment);
    void emit_i_func_label(const ArgLabel& label);
    // The 40-byte function information block: a call that raises
    // function_clause, the breakpoint flag word, the breakpoint record
    // pointer, module, function, arity. label is the block's own.
    void emit_i_func_info(const ArgWord& label, const ArgAtom& module, const ArgAtom& function,
                          const ArgWord& arity);
    void emit_line(const ArgWord& location);
    void emit_executable_line(const ArgWord& location, const ArgWord& index);
    void emit_empty_func_line();
    void emit_func_line(const ArgWord& location);
    void emit_on_load();
    void emit_i_flush_stubs();
    void emit_call_error_handler();
    void emit_i_debug_breakpoint();
    void emit_i_generic_breakpoint();
    void emit_trace_jump(const ArgWord& target);

    // Breakpoint switches (drux_asm_breakpoints.cpp): the 4-byte function
    // prologue and the 8-byte line-breakpoint site, both emitted off; the
    // prologue's target, the pad in front of an information block.
    void emit_i_breakpoint_trampoline();
    void emit_i_line_breakpoint_trampoline();
    void emit_breakpoint_pad();

    // Funs (drux_asm_funs.cpp): a fun built on the heap; the code of a fun
    // entry whose lambda has free variables (they go to the X registers
    // behind the explicit arguments); calls of a fun in a register, the tag
    // an atom (safe: known to be a fun of the right arity) or a lambda of
    // this module (called directly); apply/2 with a fun; a fun creation the
    // loader could not bind.
    void emit_i_make_fun3(const ArgLambda& lambda, const ArgRegister& dst, const ArgWord& arity,
                          const ArgWord& num_free, std::span<const ArgVal> env);
    void emit_i_lambda_trampoline(const ArgLambda& lambda, const ArgLabel& body, const ArgWord& arity,
                                  const ArgWord& num_free);
    void emit_i_call_fun2(const ArgVal& tag, const ArgWord& arity, const ArgRegister& func);
    void emit_i_call_fun2_last(const ArgVal& tag, const ArgWord& arity, const ArgRegister& func,
                               const ArgWord& deallocate);
    void emit_i_call_fun(const ArgWord& arity);
    void emit_i_call_fun_last(const ArgWord& arity, const ArgWord& deallocate);
    void emit_i_apply_fun();
    void emit_i_apply_fun_last(const ArgWord& deallocate);
    void emit_i_apply_fun_only();
    void emit_i_lambda_error(const ArgWord& arity);

    // Ends the module's code: stops the runtime if control runs past the
    // last function, places the far jumps and every pending stub.
    void emit_int_code_end();
    // Pads the last function to 240 bytes, room for a native-function stub.
    void emit_i_nif_padding();
    // A call that stops the runtime with "NYI: <message>".
    void emit_nyi(const char* message = "<unspecified>");
    // Counts an execution in coverage counter `index` of `size` bytes (1: a
    // covered flag, 8: an atomic 64-bit count; other sizes emit nothing).
    void emit_coverage(void* counters, Uint index, Uint size);

    // Heap, stack frames and exits (drux_asm_heap.cpp). Counts are in words.
    void emit_allocate(const ArgWord& stack_need, const ArgWord& live);
    void emit_allocate_heap(const ArgWord& stack_need, const ArgWord& heap_need, const ArgWord& live);
    void emit_test_heap(const ArgWord& heap_need, const ArgWord& live);
    void emit_deallocate(const ArgWord& n);
    void emit_trim(const ArgWord& n, const ArgWord& remaining);
    void emit_init_yregs(const ArgWord& size, std::span<const ArgVal> args);
    void emit_i_validate(const ArgWord& live);
    void emit_normal_exit();
    void emit_continue_exit();
    // Branches to ok when need words and the headroom are free at the heap
    // top.
    void emit_heap_room_test(Uint need, const asmjit::Label& ok);
    // Sets F_HEAP_STORED: the instruction stores a term into a tuple already
    // on the heap (ADDR_SCRATCH changed).
    void mark_heap_stored();
    // The heap test of every allocating instruction: room for stack_need +
    // heap_need words and 4 more at the heap top, else a collection with
    // the first live X registers as roots.
    void emit_gc_test(const ArgWord& stack_need, const ArgWord& heap_need, const ArgWord& live);
    // The heap test of an emitter that holds preserve's value in reg and
    // needs it after a collection.
    void emit_gc_test_preserve(const ArgWord& need, const ArgWord& live, const ArgSource& preserve, const Gp& reg);
    void emit_validate(const ArgWord& live);
    // Raises the exception of a reason word (and its value).
    void emit_error(int reason);
    void emit_error(int reason, const ArgSource& value);
    // A call of the raise fragment without an MFA; with one (null: none),
    // which the exception names as the failing function; and a jump to the
    // shared raise code that reports the exception at label instead of here.
    void emit_raise_exception();
    void emit_raise_exception(const QrtsCodeMFA_* mfa);
    void emit_raise_exception(asmjit::Label label, const QrtsCodeMFA_* mfa);
    // Hooks for process-lock assertions around inline code: nothing in this build.
    void emit_proc_lc_require() {}
    void emit_proc_lc_unrequire() {}

    // Errors, catches and tries, raising again, yields and markers
    // (drux_asm_exceptions.cpp).
    void emit_badmatch(const ArgSource& value);
    void emit_case_end(const ArgSource& value);
    void emit_if_end();
    void emit_try_case_end(const ArgSource& value);
    void emit_system_limit_body();
    void emit_badrecord(const ArgSource& value);
    void emit_catch(const ArgYRegister& y, const ArgCatch& handler);
    void emit_catch_end(const ArgYRegister& y);
    void emit_try_end(const ArgYRegister& y);
    void emit_try_end_deallocate(const ArgWord& deallocate);
    void emit_try_end_move_deallocate(const ArgSource& src, const ArgRegister& dst, const ArgWord& deallocate);
    void emit_try_case(const ArgYRegister& y);
    void emit_raise(const ArgSource& trace, const ArgSource& value);
    void emit_raw_raise();
    void emit_build_stacktrace();
    void emit_yield_exit(const asmjit::Label& info);
    void emit_i_test_yield();
    // The entry's yield test less its reduction: yields through exit when
    // the count has dropped to 0 or below.
    void emit_yield_check(const asmjit::Label& exit);
    void emit_i_yield();
    void emit_i_perf_counter();
    void emit_mark_unreachable();
    void emit_i_debug_line(const ArgWord& location, const ArgWord& index, const ArgWord& live);

    // Tracing and hibernation (drux_asm_trace.cpp): the bodies of the
    // functions that consume the frames call tracing pushes below a traced
    // call's return address, and hibernate/0 compiled inline.
    void emit_return_trace();
    void emit_i_call_trace_return();
    void emit_i_return_to_trace();
    void emit_i_hibernate();

    // Receive (drux_asm_receive.cpp): markers, the loop head, the step past
    // a message, taking the matched one, waits and the after clause.
    void emit_recv_marker_reserve(const ArgRegister& dst);
    void emit_recv_marker_bind(const ArgSource& marker, const ArgSource& reference);
    void emit_recv_marker_clear(const ArgSource& reference);
    void emit_recv_marker_use(const ArgSource& reference);
    void emit_i_loop_rec(const ArgLabel& fail);
    void emit_loop_rec_end(const ArgLabel& loop);
    void emit_remove_message();
    void emit_wait_unlocked(const ArgLabel& loop);
    void emit_wait_locked(const ArgLabel& loop);
    void emit_wait_timeout_unlocked(const ArgSource& timeout, const ArgLabel& loop);
    void emit_wait_timeout_locked(const ArgSource& timeout, const ArgLabel& loop);
    void emit_timeout();
    void emit_timeout_locked();

    // Multi-way branches (drux_asm_select.cpp). The fail operand is a label,
    // or the empty operand: a failed match then goes on with the next
    // instruction. The table: the values, then their labels.
    void emit_i_select_val_lins(const ArgSource& src, const ArgVal& fail, const ArgWord& size,
                                std::span<const ArgVal> table);
    void emit_i_select_val_bins(const ArgSource& src, const ArgVal& fail, const ArgWord& size,
                                std::span<const ArgVal> table);
    void emit_i_select_tuple_arity(const ArgRegister& src, const ArgLabel& fail, const ArgWord& size,
                                   std::span<const ArgVal> table);
    void emit_i_jump_on_val(const ArgSource& src, const ArgVal& fail, const ArgWord& base, const ArgWord& size,
                            std::span<const ArgVal> table);

    // Apply (drux_asm_calls.cpp): an argument list in X2, or arity
    // arguments followed by the module and the function.
    void emit_i_apply();
    void emit_i_apply_last(const ArgWord& deallocate);
    void emit_i_apply_only();
    void emit_apply(const ArgWord& arity);
    void emit_apply_last(const ArgWord& arity, const ArgWord& deallocate);

    // Register moves and swaps (drux_asm_moves.cpp).
    void emit_i_move(const ArgSource& src, const ArgRegister& dst);
    void emit_move_trim(const ArgSource& src, const ArgRegister& dst, const ArgWord& n);
    void emit_move_two_trim(const ArgYRegister& y1, const ArgRegister& dst1, const ArgYRegister& y2,
                            const ArgRegister& dst2, const ArgWord& n);
    void emit_store_two_values(const ArgSource& src1, const ArgRegister& dst1, const ArgSource& src2,
                               const ArgRegister& dst2);
    void emit_load_two_xregs(const ArgRegister& src1, const ArgXRegister& x1, const ArgRegister& src2,
                             const ArgXRegister& x2);
    void emit_swap(const ArgRegister& r1, const ArgRegister& r2);
    void emit_swap2(const ArgRegister& r1, const ArgRegister& r2, const ArgRegister& r3);
    void emit_swap3(const ArgRegister& r1, const ArgRegister& r2, const ArgRegister& r3, const ArgRegister& r4);
    void emit_swap4(const ArgRegister& r1, const ArgRegister& r2, const ArgRegister& r3, const ArgRegister& r4,
                    const ArgRegister& r5);

    // Lists, tuples, the dictionary, self and node (drux_asm_lists.cpp).
    void emit_get_list(const ArgRegister& src, const ArgRegister& hd, const ArgRegister& tl);
    void emit_get_hd(const ArgRegister& src, const ArgRegister& hd);
    void emit_get_tl(const ArgRegister& src, const ArgRegister& tl);
    void emit_is_nonempty_list(const ArgLabel& fail, const ArgRegister& src);
    void emit_put_list(const ArgSource& hd, const ArgSource& tl, const ArgRegister& dst);
    void emit_put_list2(const ArgSource& hd1, const ArgSource& hd2, const ArgSource& tl, const ArgRegister& dst);
    void emit_put_list_deallocate(const ArgSource& hd, const ArgSource& tl, const ArgRegister& dst,
                                  const ArgWord& n);
    void emit_load_tuple_ptr(const ArgSource& src);
    void emit_i_get_tuple_element(const ArgSource& src, const ArgWord& position, const ArgRegister& dst);
    void emit_get_tuple_element_swap(const ArgSource& src, const ArgWord& position, const ArgRegister& dst,
                                     const ArgRegister& other);
    void emit_get_two_tuple_elements(const ArgSource& src, const ArgWord& position, const ArgRegister& dst1,
                                     const ArgRegister& dst2);
    void emit_put_tuple2(const ArgRegister& dst, const ArgWord& header, std::span<const ArgVal> elements);
    void emit_set_tuple_element(const ArgSource& value, const ArgRegister& tuple, const ArgWord& position);
    void emit_i_get(const ArgSource& key, const ArgRegister& dst);
    void emit_i_get_hash(const ArgConstant& key, const ArgWord& hash, const ArgRegister& dst);
    void emit_self(const ArgRegister& dst);
    void emit_node(const ArgRegister& dst);
    void emit_jump(const ArgLabel& fail);

    // Calls and returns (drux_asm_calls.cpp). A return pops the return
    // address and counts a reduction, switching the process out when none
    // is left; with store_resume the resume address goes to the process.
    void emit_return();
    void emit_return_do(bool store_resume);
    void emit_move_deallocate_return();
    void emit_i_call(const ArgLabel& target);
    // A leaf function: its entry counts its reduction in its switch and
    // then, with nothing between, returns at once when an X register (reg)
    // holds a small integer below a natural literal (literal, the tagged
    // word): an is_lt and a return. A local call of one emitted earlier
    // does that inline when its switch is off (emit_leaf_call; entry: the
    // function's entry, where its switch word lies).
    struct LeafEntry {
        ArgVal reg;
        UWord literal;
    };
    void emit_leaf_call(const ArgLabel& target, asmjit::Label entry, const LeafEntry& leaf);
    // bl to a local function's entry; a call of the current function
    // records its return point (selfReturns).
    void call_local(const ArgLabel& target, asmjit::Label entry);
    void emit_i_call_last(const ArgLabel& target, const ArgWord& deallocate);
    void emit_i_call_only(const ArgLabel& target);
    void emit_move_call_last(const ArgYRegister& src, const ArgRegister& dst, const ArgLabel& target,
                             const ArgWord& deallocate);
    void emit_i_call_ext(const ArgExport& exp);
    void emit_i_call_ext_last(const ArgExport& exp, const ArgWord& deallocate);
    void emit_i_call_ext_only(const ArgExport& exp);
    void emit_move_call_ext_last(const ArgYRegister& src, const ArgRegister& dst, const ArgExport& exp,
                                 const ArgWord& deallocate);

    // Calls of BIFs by number from guards and operators (drux_asm_bif.cpp).
    // A Fail label of 0 raises; any other is jumped to.
    void emit_i_bif1(const ArgSource& src, const ArgLabel& fail, const ArgWord& bif, const ArgRegister& dst);
    void emit_i_bif2(const ArgSource& src1, const ArgSource& src2, const ArgLabel& fail, const ArgWord& bif,
                     const ArgRegister& dst);
    void emit_i_bif3(const ArgSource& src1, const ArgSource& src2, const ArgSource& src3, const ArgLabel& fail,
                     const ArgWord& bif, const ArgRegister& dst);
    void emit_nofail_bif1(const ArgSource& src, const ArgWord& bif, const ArgRegister& dst);
    void emit_nofail_bif2(const ArgSource& src1, const ArgSource& src2, const ArgWord& bif, const ArgRegister& dst);
    // The loader never produces call_bif: reaching it stops the runtime.
    void emit_call_bif(const ArgWord& bif);
    // A light BIF called from the call site (send/2 for send), and the
    // export stub of a full BIF.
    void emit_call_light_bif(const ArgWord& bif, const ArgExport& exp);
    void emit_send();
    void emit_call_bif_mfa(const ArgAtom& mod, const ArgAtom& fun, const ArgWord& arity);

    // NIF calls (drux_asm_nif.cpp): the stub of a NIF function, the marker
    // of a function declared as a NIF (nothing to emit), and the call of a
    // module's on_load function.
    void emit_call_nif(const ArgWord& func, const ArgWord& nif_mod, const ArgWord& dirty);
    void emit_nif_start();
    void emit_i_call_on_load_function();
    // load_nif/2 (drux_asm_load_nif.cpp).
    void emit_i_load_nif();
    // length/1 as a resumable count: the state in X[live] (the rest of the
    // list), X[live + 1] (the count so far) and, in a body, X[live + 2] (the
    // list as given, for the error).
    void emit_i_length_setup(const ArgLabel& fail, const ArgWord& live, const ArgSource& src);
    void emit_i_length(const ArgLabel& fail, const ArgWord& live, const ArgRegister& dst);

    // Integer addition, subtraction and negation (drux_asm_arith.cpp). A Fail
    // label of 0 raises (a body); any other is jumped to (a guard).
    void emit_i_plus(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                     const ArgRegister& dst);
    void emit_i_minus(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                      const ArgRegister& dst);
    void emit_i_unary_minus(const ArgLabel& fail, const ArgWord& live, const ArgSource& src, const ArgRegister& dst);

    // Multiplication, division and remainder (drux_asm_muldiv.cpp): Dst :=
    // Src1 x Src2 + Src4 (Src3 only bounds the product's range); quotient,
    // remainder, or both; float division.
    void emit_i_mul_add(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2, const ArgSource& src3,
                        const ArgSource& src4, const ArgRegister& dst);
    void emit_i_int_div(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                        const ArgRegister& dst);
    void emit_i_rem(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                    const ArgRegister& dst);
    void emit_i_div_rem(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                        const ArgRegister& quotient, const ArgRegister& remainder);
    void emit_i_rem_div(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                        const ArgRegister& remainder, const ArgRegister& quotient);
    void emit_i_m_div(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                      const ArgRegister& dst);

    // Bitwise operations and shifts (drux_asm_bitwise.cpp).
    void emit_i_band(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                     const ArgRegister& dst);
    void emit_i_bor(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                    const ArgRegister& dst);
    void emit_i_bxor(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                     const ArgRegister& dst);
    void emit_i_bnot(const ArgLabel& fail, const ArgWord& live, const ArgSource& src, const ArgRegister& dst);
    void emit_i_bsr(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                    const ArgRegister& dst);
    void emit_i_bsl(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                    const ArgRegister& dst);

    // Type tests (drux_asm_type_tests.cpp): fall through when the operand
    // has the type, else jump to fail; no register changes.
    void emit_is_atom(const ArgLabel& fail, const ArgSource& src);
    void emit_is_boolean(const ArgLabel& fail, const ArgSource& src);
    void emit_is_bitstring(const ArgLabel& fail, const ArgSource& src);
    void emit_is_binary(const ArgLabel& fail, const ArgSource& src);
    void emit_is_float(const ArgLabel& fail, const ArgSource& src);
    void emit_is_function(const ArgLabel& fail, const ArgRegister& src);
    void emit_is_function2(const ArgLabel& fail, const ArgSource& fun, const ArgSource& arity);
    void emit_is_integer(const ArgLabel& fail, const ArgSource& src);
    void emit_is_list(const ArgLabel& fail, const ArgSource& src);
    void emit_is_map(const ArgLabel& fail, const ArgSource& src);
    void emit_is_nil(const ArgLabel& fail, const ArgRegister& src);
    void emit_is_number(const ArgLabel& fail, const ArgSource& src);
    void emit_is_pid(const ArgLabel& fail, const ArgSource& src);
    void emit_is_port(const ArgLabel& fail, const ArgSource& src);
    void emit_is_reference(const ArgLabel& fail, const ArgSource& src);
    void emit_i_is_tuple(const ArgLabel& fail, const ArgSource& src);
    void emit_i_is_tuple_of_arity(const ArgLabel& fail, const ArgSource& src, const ArgWord& arity);
    void emit_i_is_tuple_of_arity_ff(const ArgLabel& not_tuple, const ArgLabel& bad_arity, const ArgSource& src,
                                     const ArgWord& arity);
    void emit_i_is_tagged_tuple(const ArgLabel& fail, const ArgSource& src, const ArgWord& arity, const ArgAtom& tag);
    void emit_i_is_tagged_tuple_ff(const ArgLabel& not_tuple, const ArgLabel& bad_arity, const ArgSource& src,
                                   const ArgWord& arity, const ArgAtom& tag);
    void emit_i_test_arity(const ArgLabel& fail, const ArgSource& src, const ArgWord& arity);

    // Equality and ordering tests (drux_asm_compare.cpp): fall through when
    // the comparison holds, else jump to fail.
    void emit_is_eq_exact(const ArgLabel& fail, const ArgSource& x, const ArgSource& y);
    void emit_is_ne_exact(const ArgLabel& fail, const ArgSource& x, const ArgSource& y);
    void emit_is_eq(const ArgLabel& fail, const ArgSource& x, const ArgSource& y);
    void emit_is_ne(const ArgLabel& fail, const ArgSource& x, const ArgSource& y);
    void emit_is_lt(const ArgLabel& fail, const ArgSource& x, const ArgSource& y);
    void emit_is_ge(const ArgLabel& fail, const ArgSource& x, const ArgSource& y);

    // Range tests against small-integer constants (drux_asm_compare.cpp).
    void emit_is_in_range(const ArgLabel& fail_low, const ArgLabel& fail_high, const ArgRegister& src,
                          const ArgConstant& low, const ArgConstant& high);
    void emit_is_ge_lt(const ArgLabel& fail1, const ArgLabel& fail2, const ArgRegister& src, const ArgConstant& a,
                       const ArgConstant& b);
    void emit_is_ge_ge(const ArgLabel& fail1, const ArgLabel& fail2, const ArgRegister& src, const ArgConstant& a,
                       const ArgConstant& b);
    void emit_is_int_in_range(const ArgLabel& fail, const ArgRegister& src, const ArgConstant& low,
                              const ArgConstant& high);
    void emit_is_int_ge(const ArgLabel& fail, const ArgRegister& src, const ArgConstant& low);

    // Guard BIFs compiled inline (drux_asm_guard_bifs.cpp). A Fail label of
    // 0 raises the BIF's own exception (a body); any other is jumped to.
    void emit_bif_is_eq_exact(const ArgRegister& src1, const ArgSource& src2, const ArgRegister& dst);
    void emit_bif_is_ne_exact(const ArgRegister& src1, const ArgSource& src2, const ArgRegister& dst);
    void emit_bif_is_ge(const ArgSource& lhs, const ArgSource& rhs, const ArgRegister& dst);
    void emit_bif_is_lt(const ArgSource& lhs, const ArgSource& rhs, const ArgRegister& dst);
    void emit_bif_and(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst);
    void emit_bif_or(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst);
    void emit_bif_not(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& dst);
    void emit_bif_min(const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst);
    void emit_bif_max(const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst);
    void emit_bif_tuple_size(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& dst);
    void emit_bif_element(const ArgLabel& fail, const ArgSource& pos, const ArgSource& tuple, const ArgRegister& dst);
    void emit_bif_hd(const ArgSource& src, const ArgRegister& dst);
    void emit_bif_tl(const ArgSource& src, const ArgRegister& dst);
    void emit_bif_bit_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst);
    void emit_bif_byte_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst);
    void emit_bif_map_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst);
    void emit_bif_map_get(const ArgLabel& fail, const ArgSource& key, const ArgSource& map, const ArgRegister& dst);
    void emit_bif_is_map_key(const ArgWord& bif, const ArgLabel& fail, const ArgSource& key, const ArgSource& map,
                             const ArgRegister& dst);
    void emit_bif_node(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& dst);

    // Map lookups, construction and updates (drux_asm_maps.cpp). A lookup
    // of a key the map lacks goes to fail; X register 1023 as a destination
    // takes no value. The operand lists hold keys, values or (key,
    // destination, hash) triples, the keys sorted by the loader.
    void emit_i_get_map_element(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& key,
                                const ArgRegister& dst);
    void emit_i_get_map_element_hash(const ArgLabel& fail, const ArgRegister& src, const ArgConstant& key,
                                     const ArgWord& hash, const ArgRegister& dst);
    // CARG3 = the map hash of the immediate in key (SCRATCH1 and SCRATCH2
    // change).
    void emit_internal_hash_helper(const Gp& key);
    void emit_i_get_map_elements(const ArgLabel& fail, const ArgSource& src, const ArgWord& size,
                                 std::span<const ArgVal> list);
    void emit_new_map(const ArgRegister& dst, const ArgWord& live, const ArgWord& size, std::span<const ArgVal> list);
    void emit_i_new_small_map_lit(const ArgRegister& dst, const ArgWord& live, const ArgLiteral& keys,
                                  const ArgWord& size, std::span<const ArgVal> values);
    void emit_update_map_assoc(const ArgSource& src, const ArgRegister& dst, const ArgWord& live, const ArgWord& size,
                               std::span<const ArgVal> list);
    // A fail label of 0: a body, where a failure raises.
    void emit_update_map_exact(const ArgSource& src, const ArgLabel& fail, const ArgRegister& dst,
                               const ArgWord& live, const ArgWord& size, std::span<const ArgVal> list);

    // Floats on F registers (drux_asm_floats.cpp). An arithmetic result
    // that is not finite raises badarith and leaves the destination as it
    // was.
    void emit_fconv(const ArgSource& src, const ArgFRegister& dst);
    void emit_fload(const ArgSource& src, const ArgFRegister& dst);
    void emit_fstore(const ArgFRegister& src, const ArgRegister& dst);
    void emit_i_fadd(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst);
    void emit_i_fsub(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst);
    void emit_i_fmul(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst);
    void emit_i_fdiv(const ArgFRegister& lhs, const ArgFRegister& rhs, const ArgFRegister& dst);
    void emit_i_fnegate(const ArgFRegister& src, const ArgFRegister& dst);

    // Record updates (drux_asm_records.cpp): a tuple of size elements with
    // the (position, value) pairs of list replaced, positions ascending and
    // counted from the header (element 1 at 1). update_record copies it to
    // the heap top (with the hint reuse, an unchanged single field gives the
    // tuple itself); the in-place form writes into the tuple when it was
    // built since the last collection or every value is safe to store into
    // an older one.
    void emit_update_record(const ArgAtom& hint, const ArgWord& size, const ArgSource& src, const ArgRegister& dst,
                            const ArgWord& n, std::span<const ArgVal> list);
    void emit_update_record_in_place(const ArgWord& size, const ArgSource& src, const ArgRegister& dst,
                                     const ArgWord& n, std::span<const ArgVal> list);

    // Binary matching (drux_asm_bs_match.cpp): a bs_match command list as
    // one straight sequence, and the instructions that are command lists.
    void emit_i_bs_match(const ArgLabel& fail, const ArgRegister& ctx, std::span<const ArgVal> commands);
    void emit_i_bs_match_test_heap(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& need,
                                   const ArgWord& live, std::span<const ArgVal> commands);
    void emit_bs_test_tail2(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& bits);
    void emit_i_bs_get_binary_all2(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                                   const ArgWord& unit, const ArgRegister& dst);

    // Match contexts and single segments (drux_asm_bs_single.cpp). A fail
    // label of 0 for start_match: the source is known to be a bitstring.
    void emit_i_bs_start_match3(const ArgRegister& src, const ArgWord& live, const ArgLabel& fail,
                                const ArgRegister& dst);
    void emit_i_bs_match_string(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& bits,
                                const ArgBytePtr& string);
    void emit_i_bs_get_position(const ArgRegister& ctx, const ArgRegister& dst);
    void emit_bs_set_position(const ArgRegister& ctx, const ArgRegister& position);
    void emit_bs_get_integer2(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& live,
                              const ArgSource& size, const ArgWord& unit, const ArgWord& flags,
                              const ArgRegister& dst);
    void emit_i_bs_get_binary2(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                               const ArgSource& size, const ArgWord& unit, const ArgRegister& dst);
    void emit_i_bs_get_bin_and_tail(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                                    const ArgRegister& size, const ArgWord& unit, const ArgRegister& dst,
                                    const ArgRegister& tail);
    void emit_bs_get_tail(const ArgRegister& ctx, const ArgRegister& dst, const ArgWord& live);
    // flags carries the unit above its three low bits.
    void emit_i_bs_get_float2(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                              const ArgSource& size, const ArgWord& flags, const ArgRegister& dst);
    void emit_i_bs_skip_bits2(const ArgRegister& ctx, const ArgSource& size, const ArgLabel& fail,
                              const ArgWord& unit);
    void emit_bs_test_unit(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& unit);

    // UTF segments (drux_asm_bs_utf.cpp).
    void emit_i_bs_get_utf8(const ArgRegister& ctx, const ArgLabel& fail, const ArgRegister& dst);
    void emit_i_bs_skip_utf8(const ArgRegister& ctx, const ArgLabel& fail);
    void emit_i_bs_get_utf16(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& flags,
                             const ArgRegister& dst);
    void emit_i_bs_skip_utf16(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& flags);
    void emit_i_bs_validate_unicode_retract(const ArgLabel& fail, const ArgSource& src, const ArgRegister& ctx);

    // Construction (drux_asm_bs_create.cpp): a bitstring from a segment
    // list (six operands a segment); a fail label of 0 raises.
    void emit_i_bs_create_bin(const ArgLabel& fail, const ArgWord& alloc, const ArgWord& live,
                              const ArgRegister& dst, std::span<const ArgVal> segments);
    void emit_bs_init_writable();

    // Second loop entries (drux_asm_loops.cpp): the entry clone of the
    // current function that its self tail call jumps to with the return
    // address still pushed; to the function's entry while its breakpoint
    // switch is on. While appendSourceAlone is set, an append over its
    // source register takes the old view as referred to by that register
    // alone (the loader proves it). A counted clone (counter not -1) is
    // left as well where X register counter is not a small integer on the
    // side of stop that step moves it from, or is stop (its pass is the
    // function's to run).
    void emit_loop_entry(const ArgLabel& clone, const ArgLabel& entry, Sint64 counter, Sint64 stop, int step);
    // The jump back to the last entry clone's pass, its test at the bottom.
    void emit_loop_back();
    void emit_loop_test();
    // The last entry clone's: the function's entry, the way out of the
    // clone and its pass behind the test.
    asmjit::Label loopEntry, loopExit, loopBody;
    Sint64 loopCounter = -1, loopStop = 0;
    bool appendSourceAlone = false;
    // The runtime's append and the error path of the last append of static
    // size over its source register outside a clone, which a loop clone's
    // copy of that append takes for its own (drux_asm_bs_create.cpp).
    asmjit::Label loopAppendSlow, loopAppendError;
    // An append run, at the start of a counted clone's pass that is the
    // counter's step and an append to the view in X register view of
    // bits, whole bytes of fields of the counter and small integers: the
    // passes that the reductions left, the counter and the Binary's room
    // allow run in a loop of their own between emit_append_run and
    // emit_append_run_back, the data address in CARG7 and the counter's
    // value after the last of them in APPEND_RUN_LIMIT. Nothing in a run
    // can leave it (no failure, call, collection or yield), so the view's
    // end, the Binary's size and flags, the growth and the reductions are
    // set to what the run leaves before it starts, and a run is left only
    // when done, for the clone's test at the end of a pass. No room for a
    // pass runs the clone's own pass instead. While appendRun is set, the
    // append writes its fields at CARG7 and moves CARG7 past them
    // (drux_asm_bs_create.cpp).
    void emit_append_run(const ArgRegister& view, Uint bits);
    void emit_append_run_back();
    asmjit::Label loopBack, appendRunTop, appendRunNormal;
    int loopStep = 0;
    bool appendRun = false;
    static constexpr GpX APPEND_RUN_LIMIT = CARG6;
    // Adds the words a writable Binary grew by to the binaries of the heap
    // its BinRef (tagged, in binref) is on: the old heap's, else the
    // process's overhead. minus_words holds minus the words, or is ZERO for
    // one word. Changes CARG1 and CARG2.
    void count_binary_growth(const Gp& binref, const Gp& minus_words);
    // Match loops (drux_asm_loops.cpp): the clone of a function whose
    // bs_match over context register ctx starts a loop of its own, which
    // its self tail call enters with the return address still pushed. The
    // context's position and data address stay in MATCH_LOOP_POS and
    // MATCH_LOOP_DATA (X3 and X5, which the loop leaves unused) across
    // passes, and MATCH_LOOP_END (X4) holds the loop's limit: the lower of
    // the context's end and the highest end of a check that the reductions
    // left at the clone's entry let a pass reach. So no pass counts its
    // reduction or stores the position: the ways out of a copy work both
    // out from the position register and the position at the entry, still
    // the context's, and store them. While matchLoopContext names the
    // context, a bs_match over it uses those registers, checks against the
    // limit (binding matchLoopChecked behind the check, the target of the
    // next pass's check at the bottom) and fails through a way out
    // (matchLoopFails), and while matchLoopAligned is set too it reads at
    // whole bytes without looking (the loop's fields are whole bytes, and
    // the entry takes the second copy, at label unaligned, for a position
    // off its byte boundary). With an accumulator the entry leaves unless
    // it holds a small, and emit_match_loop_accumulate adds a field to it
    // in place, undoing the pass on overflow for the function's normal
    // code to do again. Each copy starts at emit_match_pass and ends at
    // emit_match_loop_back.
    // The loop's context register, its accumulator's (else -1), its
    // check's bits and unit and its step are the loader's (drux_jit_main.h).
    void emit_match_loop_entry(const ArgLabel& clone, const ArgLabel& entry, const ArgLabel& unaligned);
    void emit_match_pass(const ArgLabel& clone);
    void emit_match_loop_accumulate(const ArgRegister& acc, const ArgRegister& field, bool subtract);
    void emit_match_loop_back(const ArgLabel& entry);
    // A way out of a copy at a failed comparison: the position register is
    // lag bits past the position, which is advanced bits past the pass's.
    struct MatchLoopFail {
        asmjit::Label label;
        Uint lag, advanced;
    };
    std::vector<MatchLoopFail> matchLoopFails;
    asmjit::Label matchLoopChecked, matchLoopCheckFail, matchLoopLeave, matchLoopOverflow;
    Uint matchLoopCtx = 0, matchLoopCheck = 0, matchLoopUnit = 0, matchLoopStep = 0;
    Sint64 matchLoopAccumulator = -1;
    bool matchLoopSubtract = false;
    Uint matchLoopFailLabel = 0;  // the bs_match's own fail label
    static constexpr GpX MATCH_LOOP_POS = XREG3;
    static constexpr GpX MATCH_LOOP_END = XREG4;
    static constexpr GpX MATCH_LOOP_DATA = XREG5;
    Sint64 matchLoopContext = -1;
    bool matchLoopAligned = false;

protected:
    struct Veneer {
        Sint64 deadline;  // the highest offset at which it may be placed
        asmjit::Label anchor;  // what the branch names
        asmjit::Label target;
    };
    struct Constant {
        Sint64 deadline;
        asmjit::Label anchor;  // the 8-byte slot
        ArgVal value;
    };
    struct PendingLabel {
        Sint64 deadline;
        asmjit::Label anchor;  // the 8-byte slot
        asmjit::Label target;  // whose absolute address the slot holds
    };
    // Earliest deadline first.
    template <typename T>
    using DeadlineQueue = std::multimap<Sint64, T*>;

    Sint64 offset() const { return (Sint64)a.offset(); }

    // A label of the module, or a veneer for it, reachable from here.
    asmjit::Label resolve_drux_label(const ArgLabel& label, Displacement disp);
    asmjit::Label resolve_label(asmjit::Label target, Displacement disp, const char* name = nullptr);
    // A module-local label that ends in a far jump to a shared fragment or a
    // runtime routine.
    asmjit::Label resolve_fragment(const void* target, Displacement disp);
    // Turns the far jumps within a branch's reach of their targets into
    // branches, and points each fragment call or jump within reach of its
    // target straight at it, once the code is at executable (writable: its
    // other view).
    void relax_far_jumps(const void* executable, void* writable);
    // Binds a label here together with the veneers waiting for it.
    void bind_veneer_target(asmjit::Label target);

    // An 8-byte pool slot holding the operand's value, and one holding a
    // label's absolute address, as memory operands for a PC-relative ldr.
    Mem embed_constant(const ArgVal& value, Displacement disp);
    Mem embed_label(asmjit::Label label, Displacement disp);
    // Puts an operand list in memory and its address in reg.
    void embed_vararg_rodata(std::span<const ArgVal> args, const Gp& reg);

    // Places a stub section when one is due; called before every
    // instruction and inside long emitters, so that little more than 4 KiB
    // pass between checks.
    void check_pending_stubs();
    // Places every pending label literal and every veneer and constant due
    // within margin bytes, and, earliest deadline first, as many more as it
    // takes for the rest to stay placeable in time until the next check.
    void flush_pending_stubs(Sint64 margin);
    // The least room left, over the pending veneers, constants and label
    // literals, between each one's deadline and where it would lie if a
    // stub section began here: for each, its deadline less the bytes of the
    // section's branch and of everything placed before it and itself,
    // earliest deadline first. With behind given, behind[k] is the least of
    // that over the veneers and constants from the k-th on (the label
    // literals are placed first).
    Sint64 stub_room(std::vector<Sint64>* behind = nullptr) const;
    // Notes a new pending stub of at most size bytes due at deadline.
    void note_pending_stub(Sint64 deadline, Sint64 size);
    void flush_pending_labels();
    void emit_veneer(Veneer& veneer);
    void emit_constant(Constant& constant);
    // A no-operation when nothing was emitted since the last call of an
    // exception-raising fragment, so that its return address stays inside
    // the instruction that raised.
    void flush_last_error();

    // Operand access, keeping the slot cache coherent. A value to load may
    // be any operand but an F register: an X or Y register, an immediate or
    // literal, or an untagged word, label, import, lambda, catch or string
    // position (the last ones from the constant pool).
    FetchedArg fetch_arg(const ArgVal& src);
    FetchedArg fetch_arg_into(const ArgVal& src, const Gp& reg);
    std::pair<FetchedArg, FetchedArg> fetch_two_args(const ArgVal& a, const Gp& ra, const ArgVal& b, const Gp& rb);
    void store_to_register(const ArgRegister& dst, const Gp& reg);
    void copy_to_register(const ArgRegister& dst, const ArgVal& src);
    void load_memory_to_register(const ArgRegister& dst, const Mem& address);
    void flush_one(const FetchedArg& arg);
    void flush_two(const FetchedArg& a, const FetchedArg& b);
    void flush_three(const FetchedArg& a, const FetchedArg& b, const FetchedArg& c);
    void load_pair(const Gp& r1, const Gp& r2, const Mem& address);
    void store_pair(const Gp& r1, const Gp& r2, const Mem& address);
    void store_pair_and_remember(const Gp& r1, const Gp& r2, const Mem& address);
    void mov_and_forget(const Gp& dst, const Gp& src);
    void mov_small_imm(const Gp& reg, UWord imm);
    void load_pooled_word(const Gp& reg, const Mem& slot);
    void load_literal(const Gp& reg, const Mem& slot);
    void load_slot_cached(const Gp& reg, const Mem& slot);
    void store_and_remember(const Gp& reg, const Mem& slot);
    void slot_cache_remember(const Mem& slot, const Gp& reg);
    void slot_cache_forget_pair(const Gp& r1, const Gp& r2);
    // Flags for reg - imm.
    void cmp_imm(const Gp& reg, Sint64 imm);

    // The code address of a shared fragment or inner label.
    virtual const void* fragment(DruxGlobalLabel label) const;
    // A call (bl) or a jump (b) of a fragment or runtime routine: through its
    // module-local far jump, or straight to it once loading finds it in reach.
    void emit_fragment_call(const void* target);
    void emit_fragment_jump(const void* target);
    // Drops the n lowest Y slots, keeping the slot cache valid across.
    void trim_stack(Uint n);
    // Moves the stack top over the frame an allocate left pending.
    void finish_pending_frame();
    // Stores Y0 (and Y1, when y1 is not null) of the pending frame while
    // moving the stack top over it: one pre-indexed store.
    void open_frame_with(const Gp& y0, const Gp* y1);
    // dst = src with the tag bits cleared.
    void untag_pointer(const Gp& dst, const Gp& src);
    // reg = the word at base + offset.
    void load_tuple_word(const Gp& reg, const Gp& base, Sint64 offset);
    // Jumps to label unless the term in reg is a list cell.
    void branch_if_not_list(const Gp& reg, asmjit::Label label);
    // Writes src's value to home, a register or a memory operand.
    void fetch_into_home(const asmjit::Operand& home, const ArgVal& src);
    // The machine register that receives a destination's value (its own for
    // a register-backed X register, else scratch) and its home, a Y
    // register's taken in the frame trimmed by trimmed slots.
    FetchedArg value_register(const ArgRegister& dst, const Gp& scratch, UWord trimmed = 0);
    // Calls a runtime routine that cannot collect, with X registers 4 and 5
    // saved around it.
    void call_light_runtime(const void* routine);
    // Jumps to label when the term in reg is not boxed.
    void branch_if_not_boxed(asmjit::Label label, const Gp& reg);

    // The call of a BIF with its arguments in the X array, and the "UBIF"
    // listing comment.
    void emit_i_bif(const ArgLabel& fail, const ArgWord& bif, const ArgRegister& dst);
    void ubif_comment(const ArgWord& bif);

    // Bit syntax (drux_asm_bs_*.cpp). A segment-flags operand as a word:
    // the word itself, or for a literal list of atoms little and native 2
    // and signed 4; 0 for anything else.
    UWord bs_get_flags(const ArgVal& flags) const;
    // out = the bits bits (1 .. 64) at bit position of the data at data +
    // skew bytes, left-aligned (the first in bit 63; the bits below
    // unspecified). Reads no byte the field does not touch but, for 7
    // bytes, the one before it. aligned: the position is known to be on a
    // byte boundary.
    void emit_read_bits(Uint bits, const Gp& data, const Gp& position, const Gp& out, Sint64 skew = 0,
                        bool aligned = false);
    // dst = the integer of size bits at bits shift .. shift + size - 1 of
    // bits (c15 holding 15), built on the heap when it is no small.
    void emit_extract_integer(const Gp& bits, const Gp& c15, UWord flags, int shift, Uint size, const Gp& dst);
    // dst = a heap bitstring of the size bits that end at bit end of bits.
    void emit_extract_bitstring(const Gp& bits, int end, Uint size, const Gp& dst);
    // out = a segment's size in bits from its size operand and unit: -1
    // when a literal size can never be valid (a jump to fail was emitted and
    // the caller emits nothing more), 0 without a failure branch, 1 with one.
    int emit_bs_get_field_size(const ArgVal& size, UWord unit, asmjit::Label fail, const Gp& out);
    // The integer segment by the runtime routine, the term in CARG1:
    // known small results, and any.
    void emit_bs_get_small(asmjit::Label fail, const ArgRegister& ctx, const ArgWord& live, const ArgVal& size,
                           UWord unit, UWord flags);
    void emit_bs_get_any_int(asmjit::Label fail, const ArgRegister& ctx, const ArgWord& live, const ArgVal& size,
                             UWord unit, UWord flags);
    void emit_bs_get_binary(Uint words, const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& live,
                            const ArgVal& size, UWord unit, const ArgRegister& dst);
    // Skips the CARG1 bits.
    void emit_bs_skip_bits(asmjit::Label fail, const ArgRegister& ctx);
    // A UTF segment into CARG1 (branching to fail without one).
    void emit_bs_get_utf8(const ArgRegister& ctx, const ArgLabel& fail);
    void emit_bs_get_utf16(const ArgRegister& ctx, const ArgLabel& fail, const ArgWord& flags);
    // To ok when value is a small code point (no surrogate), else to fail.
    void emit_validate_unicode(asmjit::Label ok, asmjit::Label fail, const Gp& value);
    // A UTF-8 segment of a construction; position is the segment's bit
    // position when known at load time, else -1.
    void emit_construct_utf8(const ArgVal& src, Sint64 position, bool aligned);
    // SCRATCH1 = the address of the byte where a segment of size bits (-1:
    // the size is in size_reg) starts, the construction state advanced past
    // it; position is its bit position when known, else -1, and then reg
    // gets the old bit offset.
    void update_bin_state(const Gp& reg, Sint64 position, Sint64 size, const Gp& size_reg);
    // Zeroes a byte-aligned segment of size bits (-1: the size is in CARG3).
    void set_zero(Sint64 size);
    // Around the routines that copy bitstrings (and charge reductions): the
    // reductions and X registers 4 and 5 when live.
    void spill_for_segment_copy(const ArgWord& live);
    void reload_after_segment_copy(const ArgWord& live);
    // reg = the value of the operand (a copy when it lives in a register).
    void load_into(const Gp& reg, const ArgVal& src);

    // The tail of every return, with LR holding the return address.
    void emit_dispatch_return(bool store_resume);
    // In a return tail, behind the count's decrement: direct branches to
    // the selfReturns that LR holds while reductions are left.
    void return_to_self_calls();
    // ldr LR, [STOP], #8 (nothing on a leaf path, where LR holds it).
    void pop_return_address();
    // str LR, [STOP, #-8]!.
    void push_return_address();
    // Leaf paths (see raInLR): whether an instruction keeps the return
    // address in LR; the end of the path, with the push and the entry's
    // deferred yield test where code falls through; the label a leaf path
    // branches to for label (its push pad, bound in front of it by
    // emit_label); and that pad.
    bool keeps_leaf_path(unsigned specific_op, std::span<const ArgVal> args);
    void leave_leaf_path(bool push);
    asmjit::Label leaf_target(const ArgLabel& label);
    void emit_leaf_pad(int label);
    asmjit::Label open_leaf_pad(int label);
    // Binds label, behind its leaf pad when it has one.
    void bind_label(int label);
    // The held pad of a label that a heap test follows, the entry's yield
    // test taken into that heap test; ok is the heap test's way on.
    void emit_pad_with_heap_test(Uint need, const asmjit::Label& ok);
    // CARG1 = the export entry; the jump through its code address for the
    // current code index.
    void load_export_entry(const ArgExport& exp);
    void branch_through_export();
    // A call (blr) through the export entry in CARG1.
    void call_through_export();
    // The call of an apply routine with live X registers, after arguments
    // (given the apply's entry label) has loaded its operands; leaves the
    // export entry in CARG1 or raises.
    void emit_apply_call(const void* routine, int live, const std::function<void(asmjit::Label)>& arguments);
    void emit_variable_apply(bool with_return_address);
    void emit_fixed_apply(const ArgWord& arity, bool with_return_address);
    // The checks of a fun call (CARG4 the fun, CARG3 its arity word) that
    // leave the code address to branch to in the register returned; and
    // the loading of a fun call's operands, false for a direct call of a
    // lambda of this module.
    const asmjit::a64::Gp& emit_call_fun(bool known_boxed, bool known_fun);
    bool prepare_fun_call(const ArgVal& tag, const ArgWord& arity, const ArgRegister& func);
    void move_and_drop_frame(const ArgYRegister& src, const ArgRegister& dst, const ArgWord& deallocate,
                             const std::function<void()>& prepare, const std::function<void()>& jump);

    // What the types of arithmetic operands prove at emit time. A small
    // constant is a small immediate 0 .. 255; an integer-or-boxed operand is
    // never an immediate other than a small integer; an always-small one is
    // a small immediate or an integer register with both bounds in the small
    // range. The range predicates take exact sums of the operands' bounds.
    static bool is_small_constant(const ArgVal& arg);
    bool is_integer_or_boxed(const ArgVal& arg) const;
    bool always_small(const ArgVal& arg) const;
    bool sum_always_small(const ArgVal& lhs, const ArgVal& rhs) const;
    bool difference_always_small(const ArgVal& lhs, const ArgVal& rhs) const;
    // Branches to next when both operands (in lreg and rreg) are small.
    void emit_are_both_small(const ArgVal& lhs, const Gp& lreg, const ArgVal& rhs, const Gp& rreg,
                             asmjit::Label next);
    // out = lhs + or - a small constant (its tag cleared): branches to next
    // when lhs is small and the result is, without setting flags.
    void add_sub_constant_tested(const Gp& out, const Gp& lhs, UWord constant, bool subtract, asmjit::Label next);
    // The product of the operands' ranges is proven small (a product equal
    // to MIN_SMALL is not); a left shift of LHS by RHS is proven small; the
    // operand is an integer or a float.
    bool product_always_small(const ArgVal& a, const ArgVal& b) const;
    bool shift_left_always_small(const ArgVal& lhs, const ArgVal& rhs) const;
    bool number_only(const ArgVal& arg) const;
    // and, or and exclusive or, which share their emitter.
    enum class LogicalOp { And, Or, Xor };
    void emit_logical_op(LogicalOp op, const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs,
                         const ArgSource& rhs, const ArgRegister& dst);
    // X registers 4 and 5, when live, around a call.
    void save_x45(const ArgWord& live);
    void reload_x45(const ArgWord& live);
    // Division by a constant (not 0 nor -1) of the dividend in src into
    // quotient and remainder registers; not_small (null when the dividend
    // is known small) is where a dividend that is not small goes.
    void emit_div_rem_literal(Sint64 divisor, const ArgVal& lhs, Gp src, const Gp& quotient, const Gp& remainder,
                              const asmjit::Label* not_small, bool need_quotient, bool need_remainder);
    // The four integer divisions: the quotient to quotient and the
    // remainder to remainder, as needed; mfa names the failing function.
    void emit_div_rem(const ArgLabel& fail, const ArgSource& lhs, const ArgSource& rhs, const QrtsCodeMFA_* mfa,
                      const ArgVal& quotient, const ArgVal& remainder, bool need_quotient, bool need_remainder);
    // Key into CARG2, value into CARG3 and map into CARG4, pairing loads of
    // adjacent memory homes.
    void load_map_update_operands(const ArgVal& key, const ArgVal& value, const ArgVal& map);
    // The machine register of an F register operand, or its home; a value
    // into a register (FRn, or scratch loaded from the home), and d0's
    // value into the F register (through scratch to a home).
    static int fRegNumber(const ArgFRegister& reg) { return (int)(reg.value >> 3); }
    VecD fetch_float(const ArgFRegister& src, const VecD& scratch);
    void store_float(const ArgFRegister& dst, const VecD& value);
    void emit_float_instr(asmjit::InstId op, const ArgFRegister& lhs, const ArgFRegister& rhs,
                          const ArgFRegister& dst);
    // Copies n words from the address in from to the address in to,
    // advancing both past them; reg = the word at base + offset.
    void emit_copy_words_increment(const Gp& from, const Gp& to, Uint n);
    void store_tuple_word(const Gp& reg, const Gp& base, Sint64 offset);
    // Jumps to generic unless the operand in reg is small, with the
    // comments of the shortened forms; tag_wanted: SCRATCH1 = 0xF after.
    void emit_small_operand_test(const ArgVal& lhs, const Gp& reg, asmjit::Label generic, bool tag_wanted);
    // The slow path of an arithmetic instruction with its operands in CARG2
    // (and CARG3): the routine in a guard (jumping to fail when it fails),
    // the body fragment in a body; the result in CARG1.
    void emit_arith_slow_path(const ArgLabel& fail, const ArgWord& live, const void* routine, DruxGlobalLabel body);

    // What the types of tested operands prove. A union lies inside a set
    // when it has no bit outside it; the boxed part of a union is the types
    // it shares with those a boxed term can have.
    static bool union_inside(Uint32 type_union, Uint32 set) { return (type_union & ~set) == 0; }
    static Uint32 boxed_part(Uint32 type_union);
    // An immediate at run time: an atom or nil, or always small.
    bool always_immediate(const ArgVal& arg) const;
    // An integer register whose type entry has a lower (upper) bound.
    bool known_integer(const ArgVal& arg) const;
    bool has_lower_bound(const ArgVal& arg) const;
    bool has_upper_bound(const ArgVal& arg) const;
    // Jumps to target unless reg holds a boxed term; nothing but a comment
    // when arg's types are all boxed.
    void emit_box_test(const Gp& reg, const ArgVal& arg, asmjit::Label target);
    // A test for a type that is an immediate with its own tag or a boxed
    // term (integers, pids, ports): type is its union bit; the immediate
    // test is simplified (with that comment) when every other type is
    // boxed; the header test, which leaves the flags NE for a wrong header,
    // is left out (with that comment) when the boxed part of the union is
    // exactly boxed_types.
    void emit_immediate_or_boxed(const ArgLabel& fail, const ArgSource& src, Uint32 type, UWord tag,
                                 const char* simplified, Uint32 boxed_types, const char* skipped,
                                 const std::function<void(const Gp&)>& header_test);
    // Moves two values into CARG1 and CARG2, whichever registers they are in.
    void move_to_cargs(const Gp& r1, const Gp& r2) { move_pair(CARG1, CARG2, r1, r2); }
    // d1 = r1 and d2 = r2, whichever of them overlap.
    void move_pair(const Gp& d1, const Gp& d2, const Gp& r1, const Gp& r2);
    // Leaves the flags of comparing x with y in term order (numbers by
    // value), deciding two small integers inline; identical: check
    // identical words first.
    void emit_compare_terms(const ArgVal& x, const Gp& xr, const ArgVal& y, const Gp& yr, bool identical);
    void emit_ordering_test(const ArgLabel& fail, const ArgSource& x, const ArgSource& y, bool ge);
    // The ordering test of a register holding any term against a small
    // integer literal of at least 0.
    void emit_register_against_natural(const ArgLabel& fail, const ArgSource& x, UWord literal, bool ge);
    // Whether an ordering test of x with y takes emit_register_against_natural.
    bool against_natural(const ArgSource& x, const ArgSource& y);
    // The general comparison of belowNatural's register with its literal,
    // going to its failure when the register is not below.
    void compare_below_natural();
    // The rest of a pending is_lt against a natural literal, when the next
    // instruction is no return.
    void finish_below_natural();
    // A return right behind a pending is_lt against a natural literal.
    void emit_return_below_natural();
    // An instruction of a fast region (smallRegion).
    struct SmallOp {
        unsigned op;
        std::vector<ArgVal> args;
    };
    // Fast regions (smallRegion): whether an instruction stays in the
    // region, and the proofs after it; the start behind the label's pad
    // (true: started), the end at the join, the slow entry's copy and where
    // it goes (placed at once, behind a branch, when force is set and
    // control falls through here).
    bool keeps_small_region(unsigned specific_op, std::span<const ArgVal> args) const;
    void note_small_facts(unsigned specific_op, std::span<const ArgVal> args);
    bool start_small_region(int label);
    void end_small_region();
    void place_small_copy(bool force);
    // Before an instruction: the candidate dropped unless it binds its
    // label; the copy placed where control does not fall through, or where
    // it must go before the instruction.
    void small_region_before(unsigned specific_op, std::span<const ArgVal> args);
    void emit_exact_equality(const ArgLabel& fail, const ArgSource& x, const ArgSource& y, bool equal);
    void emit_arith_equality(const ArgLabel& fail, const ArgSource& x, const ArgSource& y, bool equal);
    // true or false in dst from the condition flags (cc: true).
    void emit_cond_to_bool(asmjit::arm::CondCode cc, const ArgRegister& dst);
    void emit_cmp_immed_to_bool(asmjit::arm::CondCode cc, const ArgSource& lhs, const ArgSource& rhs,
                                const ArgRegister& dst);
    void emit_bif_is_ge_lt(asmjit::arm::CondCode cc, const ArgSource& lhs, const ArgSource& rhs,
                           const ArgRegister& dst);
    void emit_bif_min_max(asmjit::arm::CondCode cc, const ArgSource& src1, const ArgSource& src2,
                          const ArgRegister& dst);
    void emit_bif_and_or(const ArgLabel& fail, const ArgSource& src1, const ArgSource& src2, const ArgRegister& dst,
                         bool is_and);
    void emit_bif_size(const ArgLabel& fail, const ArgSource& src, const ArgRegister& dst, bool bytes);
    // Where a select goes when nothing matches: the instruction's fail label,
    // or a label of its own bound behind its code.
    struct SelectFail {
        asmjit::Label target;
        bool local;
    };
    SelectFail select_fail(const ArgVal& fail);
    asmjit::Label select_fail_label(const SelectFail& fail, Displacement disp);
    // The type test and the shift (and rebase) of the comparand into CARG1,
    // and the table of the values as they are then compared (raw words,
    // sorted as the unsigned compares see them when rebased).
    std::vector<ArgVal> emit_select_untag(const ArgVal& src, std::span<const ArgVal> table, const Gp& reg,
                                          const SelectFail& fail, UWord base, int shift);
    void cmp_select_value(const Gp& comparand, const ArgVal& value);
    // Branches to label when the comparand is x or y.
    void emit_optimized_two_way_select(const Gp& comparand, UWord x, UWord y, const ArgVal& label);
    // The search, ending in a branch to fail unless it is null (the code
    // then falls through).
    void emit_linear_search(const Gp& comparand, const SelectFail* fail, std::span<const ArgVal> table);
    void emit_binsearch_nodes(const Gp& comparand, size_t first, size_t last, const SelectFail& fail,
                              std::span<const ArgVal> table);
    void emit_select_val(const ArgSource& src, const ArgVal& fail, std::span<const ArgVal> table, bool binary);
    // A call of a receive-marker routine with the process and one or two
    // terms; a wait through a wait routine, then out to the scheduler.
    void emit_marker_call(const void* routine, const ArgSource& first, const ArgSource* second);
    void emit_wait(const void* routine, const ArgLabel& loop);
    // Branches to marker when the queue element at elem is a receive
    // marker (tag: the markers' tag word; tmp changed).
    void branch_if_recv_marker(const GpX& elem, const GpX& tag, const GpX& tmp, const asmjit::Label& marker);
    // The receive loop head's fetch of the in-queue when that is all a
    // fetch has to do, and the runtime's hand-over of the message-queue
    // lock to a thread waiting for it.
    void emit_inline_fetch(const asmjit::Label& slow, const asmjit::Label& fetched, const asmjit::Label& none,
                           const GpX& first);
    void emit_receive_lock_hand_over();

    asmjit::Label currLabel;   // bound last by a label instruction
    // An is_lt of a register against a natural literal has branched away
    // the smalls at or above the literal, with SCRATCH1 = the register less
    // the literal; its test that lets the smalls below through waits for
    // the next instruction, so that a return there shares one branch with
    // the return's reduction test. Set only between two instructions.
    // arg is the register as the instruction names it; soleLabel the
    // failure label on a leaf path when no other instruction branches to
    // its pad, else -1.
    struct {
        bool pending = false;
        Gp reg;
        UWord literal;
        asmjit::Label fails;
        ArgVal arg = ArgVal(ArgValKind::Word, 0);
        int soleLabel = -1;
    } belowNatural;
    // A fast region: an is_lt of an X register against a natural literal,
    // on a leaf path, followed by a return and then by its failure label,
    // proves on its fast path, the only way into the label's pad, that the
    // register holds a small integer at or above the literal. The code
    // behind that pad up to the first instruction that is neither a frame
    // or heap test, a store into a register, a local call nor an addition
    // or subtraction (keeps_small_region) uses the proof: the subtraction
    // of a natural constant from such a register needs no test. That code
    // runs on the fast path only. Every other way to the label (the
    // general comparison's failure, the pad's yield test resuming, branches
    // to the label from elsewhere) enters a copy of the same instructions
    // emitted without the proof, placed later where control does not fall
    // through, which jumps back to the join, the end of the region.
    // The proofs are proven ranges (setProvenRange) of X and Y registers
    // holding small integers at or above a minimum, made when the region
    // starts and ended with it; an X register's ends at a write of the
    // register or a call, a Y register's at a write of the slot (a frame's
    // slots outlive calls, and a collection leaves small integers as they
    // are).
    // The copy holds no line records: it is placed only where the line in
    // force is the region's (lineItem), as a return address or the place
    // of an error in it belongs to the region's line.
    struct {
        // The return behind the is_lt has been emitted; the next
        // instruction must bind label for the region to start.
        bool candidate = false;
        bool active = false;       // emitting the region
        bool copyPending = false;  // the region ended, its copy not placed
        int label = -1;
        bool yieldTest = false;  // the leaf path deferred the entry's yield test
        asmjit::Label slowEntry, join;
        Sint64 lineItem = -1;
        // The tested register and its minimum, proven from the start on.
        ArgVal reg = ArgVal(ArgValKind::Word, 0);
        Sint64 min = 0;
        std::vector<SmallOp> ops;
    } smallRegion;
    // The item of the latest line record made (-1: none yet).
    Sint64 lineItem = -1;
    bool deferBelowNatural = false;  // emit() emits an is_lt
    // The bytes of the frame that an allocate has tested room for but not
    // yet taken (0: none): the next instruction, when it stores the
    // frame's Y0 (and Y1) from no Y register, takes the frame with that
    // store; any other instruction takes it first. Set only between two
    // instructions, and only up to the reach of a pre-indexed store.
    Sint64 pendingFrameBytes = 0;
    bool deferFrame = false;  // emit() emits an allocate
    // The current function's yield exits in front of its information block
    // (invalid in a stub assembler): yieldExit resumes at yieldResume, the
    // point behind the push where the entry's own path leaves its leaf path
    // (bound there, else at the function's end, unused); yieldExitAt
    // resumes at the address in CARG3.
    asmjit::Label yieldExit, yieldExitAt, yieldResume;
    // The return address is in LR, not on the stack: from a function's
    // entry along its leaf path, the instructions that neither call out nor
    // touch the stack (keeps_leaf_path), up to a return (ret straight
    // through LR) or to the first other instruction, in front of which it
    // is pushed. A branch away from the path goes to the push pad of its
    // target (leafPads); every label is reached with the address pushed.
    // A slow path that calls out pushes it and pops it back around the call.
    bool raInLR = false;
    // The offset of the current function's switch, right behind its
    // information block (-1: none).
    Sint64 switchOffset = -1;
    // The entry's yield test has counted its reduction but left its test to
    // the push where a leaf path is left: a path ending in a return is
    // switched out there, when no reductions are left.
    bool yieldDeferred = false;
    std::unordered_map<int, asmjit::Label> leafPads;
    // Leaf functions (LeafEntry) by the offset of their entry.
    // isLtAtEntry: during an is_lt that is such an entry's first code, the
    // entry's offset, else -1.
    std::unordered_map<Sint64, LeafEntry> leafEntries;
    Sint64 isLtAtEntry = -1;
    // The return points of the current function's calls of itself emitted
    // so far, in order, at most SELF_RETURNS of them: its returns emitted
    // later compare LR with them and branch there directly.
    static constexpr size_t SELF_RETURNS = 2;
    std::vector<asmjit::Label> selfReturns;
    // A label whose pad holds the entry's deferred yield test, not bound
    // yet (-1: none): when the next instruction tests the heap, the pad
    // tests both at once (emit_pad_with_heap_test); any other instruction
    // binds it with its pad first.
    int heldPad = -1;
    asmjit::Label codeHeader;  // invalid in a stub assembler
    asmjit::Label onLoad;
    asmjit::Label codeEnd;
    const DruxGlobalAssembler* ga;

    int veneerCounter = 0;  // names veneers in the listing
    // Offsets just behind the latest call of an exception-raising fragment,
    // of the latest stub check, and of the latest instruction after which
    // control does not fall through; -1 before any.
    Sint64 lastErrorOffset = -1;
    Sint64 lastStubCheckOffset = 0;
    Sint64 lastNoFallthroughOffset = -1;
    // A lower bound of stub_room() and the bytes that the pending stubs may
    // take, kept as stubs are made and placed (exact after each
    // computation of stub_room()).
    Sint64 stubRoom = INT64_MAX;
    Sint64 pendingStubBytes = 0;

    // Every constant, veneer and pending label literal made, kept for reuse
    // within reach after it is placed; the queues hold those not yet placed.
    std::unordered_multimap<ArgVal, Constant, ArgVal::Hash> constants;
    std::unordered_multimap<uint32_t, Veneer> veneers;  // by target label id
    std::unordered_multimap<uint32_t, PendingLabel> pendingLabels;  // by target label id
    DeadlineQueue<Constant> pendingConstants;
    DeadlineQueue<Veneer> pendingVeneers;
    DeadlineQueue<PendingLabel> pendingLabelQueue;

    // Target address to its far-jump label.
    std::unordered_map<const void*, asmjit::Label> fragmentLabels;
    // Each b or bl of a fragment or runtime routine emitted through its far
    // jump: its offset in the text, and the target loading may aim it at.
    struct FragmentBranch {
        Sint64 at;
        const void* target;
        bool link;
    };
    std::vector<FragmentBranch> fragmentBranches;

    SlotRegisterCache cache;

private:
    // Calls emitter with the operands converted to its parameter types, a
    // trailing span parameter taking the rest of them.
    template <typename... Params>
    void dispatch(void (DruxModuleAssembler::*emitter)(Params...), std::span<const ArgVal> args);

    void initLabels(int num_labels);
    void emit_add_sub(const ArgLabel& fail, const ArgWord& live, const ArgSource& lhs, const ArgSource& rhs,
                      const ArgRegister& dst, bool subtract);
    // SCRATCH1 = the tag bits that show whether both operands are small.
    void tag_of_both(const ArgVal& lhs, const Gp& lreg, const ArgVal& rhs, const Gp& rreg);
    // tbnz on bit 0 of reg, the slot cache kept valid across.
    void tbnz_keeping_cache(const Gp& reg, asmjit::Label label);
    // Writes an 8-byte slot through the writable view.
    void patchSlot(char* rw_base, asmjit::Label slot, UWord value);
    // A slot of kind T among those recorded for key that lies within reach
    // of here: placed within reach, or not placed yet with a deadline that
    // keeps it within reach.
    template <typename Map>
    typename Map::mapped_type* reusable(Map& map, const typename Map::key_type& key, Sint64 reach);
    // Rule 1 of the cache: an invalid cache is emptied, valid from here.
    void cache_check();
    // A load-pair (load) or store-pair in the form the address's offset
    // allows: one instruction, two single accesses, or one through an
    // address computed in ADDR_SCRATCH.
    void access_pair(bool load, const Gp& r1, const Gp& r2, const Mem& address);
    // After a write of the given registers by an instruction that keeps the
    // cache valid if it was.
    template <typename Emit>
    void preserve_cache(Emit emit, const Gp& written1, const Gp& written2);
};

template <typename Emit>
void DruxModuleAssembler::preserve_cache(Emit emit, const Gp& written1, const Gp& written2)
{
    bool valid = cache.validAt(offset());
    emit();
    if (valid) {
        cache.forget(written1);
        cache.forget(written2);
        cache.consolidate(offset());
    }
}
