// Emitters of the heap test, stack frames, fresh Y slots and process exit,
// and the module side of raising an exception.
#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/gc/qrts_gc.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// The words the heap test keeps free beyond the need.
static constexpr Sint64 HEAP_TEST_HEADROOM = 4;


const void* DruxModuleAssembler::fragment(DruxGlobalLabel label) const { return ga->get(label); }

void DruxModuleAssembler::emit_fragment_call(const void* target)
{
    fragmentBranches.push_back({offset(), target, true});
    a.bl(resolve_fragment(target, disp128MB));
}

void DruxModuleAssembler::emit_fragment_jump(const void* target)
{
    fragmentBranches.push_back({offset(), target, false});
    a.b(resolve_fragment(target, disp128MB));
}

// The bytes of n words. Counts come from the module: one too large for any
// heap or stack, which only a corrupt module holds, wraps rather than
// overflows.
static Sint64 word_bytes(Uint64 n) { return (Sint64)(n * sizeof(Term)); }

// ---------------------------------------------------------------------------
// The heap test

void DruxModuleAssembler::emit_heap_room_test(Uint need, const Label& ok)
{
    // CARG3: the heap top wanted, which the collection reads as its need.
    const Sint64 bytes = word_bytes(need + HEAP_TEST_HEADROOM);
    add_imm(CARG3, HTOP, bytes);
    // The torture configuration of tests collects at every test: the code
    // then always falls through to the collection.
    if (qrts_test_gc_torture)
        return;
    if ((UWord)bytes < (UWord)1 << 62) {
        // The heap top wanted and the stack top are both below 2^63, so the
        // sign of their difference compares them, and no flags are set (an
        // emulator pays for every flag an instruction sets).
        a.sub(ADDR_SCRATCH, STOP, CARG3);
        a.tbz(ADDR_SCRATCH, 63, ok);
    } else {
        // A need no heap can meet (a corrupt module) may wrap the address.
        a.cmp(CARG3, STOP);
        a.b_ls(ok);
    }
}

void DruxModuleAssembler::mark_heap_stored()
{
    a.ldr(ADDR_SCRATCH.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
    a.orr(ADDR_SCRATCH.w(), ADDR_SCRATCH.w(), imm(F_HEAP_STORED));
    a.str(ADDR_SCRATCH.w(), getProcRef(DRUX_PROC_FLAGS_OFFSET));
}

// Behind the pad's push, the count less one (its sign in bit 31, the upper
// half clear after a 32-bit write) shifted into the sign of the heap test's
// difference: one branch when both pass, where two would end two
// translation blocks under an emulator. A failure yields first, as the
// pad's own yield test would; else the label's own heap test, which the
// label's other ways in take, collects.
void DruxModuleAssembler::emit_pad_with_heap_test(Uint need, const Label& ok)
{
    const int label = heldPad;
    heldPad = -1;
    const Sint64 bytes = word_bytes(need + HEAP_TEST_HEADROOM);
    // The torture configuration has no heap test to share.
    if (qrts_test_gc_torture || (UWord)bytes >= (UWord)1 << 62) {
        bind_label(label);
        return;
    }
    const Label exit = open_leaf_pad(label);
    cache.forget(SCRATCH1);
    a.sub(SCRATCH1.w(), REDS_LEFT, imm(1));
    add_imm(CARG3, HTOP, bytes);
    a.sub(ADDR_SCRATCH, STOP, CARG3);
    a.orr(ADDR_SCRATCH, ADDR_SCRATCH, SCRATCH1, arm::lsl(32));
    a.tbz(ADDR_SCRATCH, 63, ok);
    a.tbnz(SCRATCH1.w(), 31, resolve_label(exit, disp32K, nullptr));
    bind_label(label);
}

void DruxModuleAssembler::emit_gc_test(const ArgWord& stack_need, const ArgWord& heap_need, const ArgWord& live)
{
    Label ok = a.newLabel();
    if (heldPad >= 0)
        emit_pad_with_heap_test(stack_need.value + heap_need.value, ok);
    emit_heap_room_test(stack_need.value + heap_need.value, ok);
    mov_small_imm(CARG4, live.value);
    emit_fragment_call(fragment(DruxGlobalLabel::garbage_collect));
    a.bind(ok);
}

void DruxModuleAssembler::emit_gc_test_preserve(const ArgWord& need, const ArgWord& live, const ArgSource& preserve,
                                                const Gp& reg)
{
    Label ok = a.newLabel();
    emit_heap_room_test(need.value, ok);
    if (preserve.isXRegister() && (UWord)preserve.regNumber() >= live.value) {
        // A dead register: made live for the collection, as the next one.
        ArgXRegister slot(ArgVal(ArgValKind::XReg, live.value));
        store_to_register(slot, reg);
        mov_small_imm(CARG4, live.value + 1);
        emit_fragment_call(fragment(DruxGlobalLabel::garbage_collect));
        FetchedArg back = fetch_arg_into(slot, reg);
        if (back.reg != reg)
            mov_and_forget(reg, back.reg);
    } else {
        mov_small_imm(CARG4, live.value);
        emit_fragment_call(fragment(DruxGlobalLabel::garbage_collect));
        FetchedArg back = fetch_arg_into(preserve, reg);
        if (back.reg != reg)
            mov_and_forget(reg, back.reg);
    }
    a.bind(ok);
}

void DruxModuleAssembler::emit_validate(const ArgWord& live) {}
void DruxModuleAssembler::emit_i_validate(const ArgWord& live) { emit_validate(live); }

// ---------------------------------------------------------------------------
// Frames

void DruxModuleAssembler::emit_allocate(const ArgWord& stack_need, const ArgWord& live)
{
    emit_allocate_heap(stack_need, ArgWord(ArgVal(ArgValKind::Word, 0)), live);
}

void DruxModuleAssembler::emit_allocate_heap(const ArgWord& stack_need, const ArgWord& heap_need,
                                             const ArgWord& live)
{
    // The stack grows towards the heap: the heap test covers the frame.
    emit_gc_test(stack_need, heap_need, live);
    if (!stack_need.value)
        return;
    // A pre-indexed store reaches 256 bytes down (str; stp reaches further).
    const Sint64 bytes = word_bytes(stack_need.value);
    if (deferFrame && bytes <= 256)
        pendingFrameBytes = bytes;
    else
        sub_imm(STOP, STOP, bytes);
}

void DruxModuleAssembler::finish_pending_frame()
{
    sub_imm(STOP, STOP, pendingFrameBytes);
    pendingFrameBytes = 0;
}

void DruxModuleAssembler::open_frame_with(const Gp& y0, const Gp* y1)
{
    const Sint64 bytes = pendingFrameBytes;
    pendingFrameBytes = 0;
    cache_check();
    cache.forget(y0);
    if (y1) {
        cache.forget(*y1);
        a.stp(y0, *y1, arm::ptr_pre(STOP, -bytes));
    } else {
        a.str(y0, arm::ptr_pre(STOP, -bytes));
    }
    cache.rebase(STOP, -bytes);
    slot_cache_remember(getYRef(0), y0);
    if (y1)
        slot_cache_remember(getYRef(1), *y1);
    cache.consolidate(offset());
}

void DruxModuleAssembler::emit_test_heap(const ArgWord& heap_need, const ArgWord& live)
{
    emit_gc_test(ArgWord(ArgVal(ArgValKind::Word, 0)), heap_need, live);
}

void DruxModuleAssembler::emit_deallocate(const ArgWord& n)
{
    if (n.value)
        add_imm(STOP, STOP, word_bytes(n.value));
}

void DruxModuleAssembler::trim_stack(Uint n)
{
    if (n == 0)
        return;
    bool valid = cache.validAt(offset());
    add_imm(STOP, STOP, word_bytes(n));
    if (valid) {
        cache.rebase(STOP, word_bytes(n));
        cache.consolidate(offset());
    }
}

void DruxModuleAssembler::emit_trim(const ArgWord& n, const ArgWord& remaining) { trim_stack(n.value); }

// Runs of consecutive slots are written four at a time with a pair of
// 128-bit stores of all ones, two at a time with one, or as pairs of NIL;
// the addressing forms limit each to its slots.
void DruxModuleAssembler::emit_init_yregs(const ArgWord& size, std::span<const ArgVal> args)
{
    const auto Q0 = a64::q0;
    bool vector_set = false, nil_loaded = false;
    auto load_nil = [&] {
        if (!nil_loaded) {
            a.mov(SCRATCH1, imm(NIL));
            nil_loaded = true;
        }
    };

    size_t count = size.value;
    for (size_t i = 0; i < count;) {
        Sint64 s = args[i].regNumber(), n = 1;
        while (i + n < count && args[i + n].regNumber() == s + n)
            n++;
        i += n;

        if (n >= 4 && s <= 126 && s % 2 == 0) {
            if (!vector_set) {
                // Every bit of both lanes: the small integer -1.
                a.movi(a64::v0.d2(), imm(~(Uint64)0));
                vector_set = true;
            }
            for (; n >= 4 && s <= 126; s += 4, n -= 4)
                a.stp(Q0, Q0, arm::ptr(STOP, 8 * s));
        }
        if (n >= 2 && vector_set) {
            for (; n >= 2 && !(s >= 32 && s % 2 == 1); s += 2, n -= 2)
                a.str(Q0, arm::ptr(STOP, 8 * s));
        }
        if (n >= 2) {
            load_nil();
            while (n >= 2) {
                if (s <= 63) {
                    a.stp(SCRATCH1, SCRATCH1, arm::ptr(STOP, 8 * s));
                    s += 2, n -= 2;
                } else {
                    a.str(SCRATCH1, arm::ptr(STOP, 8 * s));
                    s += 1, n -= 1;
                }
            }
        }
        if (n == 1) {
            if (vector_set) {
                a.str(a64::d0, arm::ptr(STOP, 8 * s));
            } else {
                load_nil();
                a.str(SCRATCH1, arm::ptr(STOP, 8 * s));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Exits and errors

void DruxModuleAssembler::emit_normal_exit()
{
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(SCRATCH1, imm(QRTS_FREASON_NORMAL));
    a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.strb(ZERO.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2, imm(am_normal));
    emit_fragment_call((const void*)qrts_do_exit_process);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    emit_fragment_jump(fragment(DruxGlobalLabel::do_schedule));
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_continue_exit()
{
    spill_for_runtime_call_with_reductions(0);
    a.mov(CARG1, CUR_PROC);
    emit_fragment_call((const void*)qrts_continue_exit_process);
    reload_after_runtime_call_with_reductions(0);
    emit_fragment_jump(fragment(DruxGlobalLabel::do_schedule));
    lastNoFallthroughOffset = offset();
}

void DruxModuleAssembler::emit_raise_exception()
{
    emit_fragment_call(fragment(DruxGlobalLabel::raise_exception_null_exp));
    lastErrorOffset = offset();
}

void DruxModuleAssembler::emit_error(int reason)
{
    mov_small_imm(SCRATCH1, (UWord)reason);
    a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    emit_raise_exception();
}

void DruxModuleAssembler::emit_error(int reason, const ArgSource& value)
{
    FetchedArg v = fetch_arg_into(value, SCRATCH2);
    mov_small_imm(SCRATCH1, (UWord)reason);
    a.stp(SCRATCH1, v.reg, getProcRef(DRUX_PROC_FREASON_OFFSET));
    emit_raise_exception();
}
