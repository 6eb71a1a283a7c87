// Funs: creating them on the heap, the code of a fun entry (unpacking the
// environment behind the explicit arguments), calling them by their entry's
// code address with the arity and type checks, apply/2 with a fun, and the
// shared fragments behind these: the argument list of apply/2, the badfun
// and badarity errors, the entry of a fun whose code is gone, and the fun
// calls made while a process records its calls.
//
// A fun call reaches the code address of the fun (or export) entry with
//   CARG1  the fun entry or export entry
//   CARG3  A << 8 | FUN_SUBTAG for the A arguments of the call
//   CARG4  the fun term
//   CARG5  the address of the call, the faulting address of its errors
//   X0 ..  the arguments, LR the return address (the caller's own in a tail
//          call)
// so that one comparison of CARG3 with the low half of the fun's header
// checks both that the term is a fun and that it takes A arguments.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

static constexpr Uint FREASON_BADFUN = (10 << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR;
static constexpr Uint FREASON_BADARITY = (11 << QRTS_FREASON_INDEX_SHIFT) | QRTS_FREASON_ERROR;
static_assert(FREASON_BADFUN == 10320 && FREASON_BADARITY == 11344);
static_assert(QRTS_FREASON_BADARG == 3152 && QRTS_FREASON_SYSTEM_LIMIT == 15440);

// The fun-call convention's arity word, and where the environment of a
// tagged fun term begins.
static constexpr UWord fun_call_word(UWord arity) { return arity << _HEADER_FUN_ARITY_OFFS | FUN_SUBTAG; }
static constexpr int FUN_ENV_OFFSET = offsetof(FunThing, env) - TAG_PRIMARY_BOXED;
static_assert(fun_call_word(2) == 532 && FUN_ENV_OFFSET == 14);
// Read by the code below: the header word, the entry pointer, the
// environment; the entry's code addresses by code index.
static_assert(offsetof(FunThing, entry) == 8 && offsetof(FunThing, env) == 16);
static_assert(offsetof(qmb_fun_entry, addresses) == 0 && offsetof(export_, addresses) == 0);

// The most arguments apply/2 passes: one X register stays the
// transformations' scratch register.
static constexpr int MAX_APPLY_ARGS = DRUX_MAX_REG - 1;

static const QrtsCodeMFA_ apply2_mfa = {am_quimbo, am_apply, 2};

// ---------------------------------------------------------------------------
// Creating funs

void DruxModuleAssembler::emit_i_make_fun3(const ArgLambda& lambda, const ArgRegister& dst, const ArgWord& arity,
                                           const ArgWord& num_free, std::span<const ArgVal> env)
{
    // The heap words were tested for by an earlier instruction.
    fetch_arg_into(lambda, SCRATCH2);
    comment("Create fun thing");
    mov_small_imm(SCRATCH1, num_free.value << _HEADER_FUN_ENV_SIZE_OFFS | fun_call_word(arity.value));
    a.stp(SCRATCH1, SCRATCH2, arm::ptr(HTOP));

    comment("Move fun environment");
    size_t i = 0;
    for (; i + 1 < env.size(); i += 2) {
        if (i % 128 == 0)
            check_pending_stubs();
        auto [v1, v2] = fetch_two_args(env[i], SCRATCH1, env[i + 1], SCRATCH2);
        store_pair(v1.reg, v2.reg, arm::Mem(HTOP, 16 + 8 * (Sint64)i));
    }
    if (i < env.size())
        fetch_into_home(arm::Mem(HTOP, 16 + 8 * (Sint64)i), env[i]);

    comment("Create boxed ptr");
    FetchedArg fun = value_register(dst, SCRATCH1);
    a.orr(fun.reg, HTOP, imm(TAG_PRIMARY_BOXED));
    add_imm(HTOP, HTOP, 8 * (Sint64)num_free.value + 16);
    flush_one(fun);
}

// The code of a fun entry whose lambda has free variables: they become the
// arguments behind the explicit ones, X[A - F] .. X[A - 1], then the body
// runs.
void DruxModuleAssembler::emit_i_lambda_trampoline(const ArgLambda& lambda, const ArgLabel& body,
                                                   const ArgWord& arity, const ArgWord& num_free)
{
    bind_veneer_target(lambdas.at((int)lambda.value).trampoline);
    cache.reset(-1);
    const int first = (int)arity.value - (int)num_free.value, end = (int)arity.value;
    // Where environment word x lands: its own machine register, or scratch
    // and then its home.
    auto target = [&](int x, const Gp& scratch) -> FetchedArg {
        return value_register(ArgVal(ArgValKind::XReg, (UWord)x), scratch);
    };

    if (num_free.value == 1) {
        FetchedArg v = target(first, SCRATCH1);
        a.ldur(v.reg, arm::ptr(CARG4, FUN_ENV_OFFSET));
        flush_one(v);
    } else if (num_free.value > 1) {
        a.add(CARG4, CARG4, imm(FUN_ENV_OFFSET));
        int x = first;
        for (; x + 1 < end; x += 2) {
            FetchedArg v1 = target(x, SCRATCH1), v2 = target(x + 1, SCRATCH2);
            a.ldp(v1.reg, v2.reg, arm::ptr_post(CARG4, 16));
            flush_two(v1, v2);
        }
        if (x < end) {
            FetchedArg v = target(x, SCRATCH1);
            a.ldr(v.reg, arm::ptr(CARG4));
            flush_one(v);
        }
    }
    a.b(resolve_drux_label(body, disp128MB));
    lastNoFallthroughOffset = offset();
}

// A fun creation the loader could not bind to a lambda of the module.
void DruxModuleAssembler::emit_i_lambda_error(const ArgWord& arity) { emit_nyi("emit_i_lambda_error"); }

// ---------------------------------------------------------------------------
// Calling funs

// With CARG4 = the fun term and CARG3 = the expected header half: the code
// address to branch to, in SCRATCH1. A term that is no fun of that arity
// branches to handle_call_fun_error instead, the call site in CARG5.
const asmjit::a64::Gp& DruxModuleAssembler::emit_call_fun(bool known_boxed, bool known_fun)
{
    Label next = a.newLabel();
    a.and_(SCRATCH2, CARG4, imm(-8));
    if (!known_boxed || !known_fun)
        a.adr(SCRATCH1, resolve_fragment(fragment(DruxGlobalLabel::handle_call_fun_error), disp1MB));
    a.adr(CARG5, next);
    if (known_boxed) {
        comment("skipped box test since source is always boxed");
    } else {
        // Lists and immediates have bit 0 set.
        a.tst(CARG4, imm(1));
        a.b_ne(next);
    }
    if (known_fun) {
        comment("skipped fun/arity test since source is always a fun of the right arity when boxed");
        a.ldr(CARG1, arm::ptr(SCRATCH2, 8));
    } else {
        a.ldp(SCRATCH2, CARG1, arm::ptr(SCRATCH2));
        // CARG3 is below 2^16: a 32-bit compare with the header's low half.
        a.cmp(CARG3.w(), SCRATCH2.w(), arm::uxth(0));
        a.b_ne(next);
    }
    a.ldr(SCRATCH1, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.bind(next);
    return SCRATCH1;
}

// The fun into CARG4; for a tag atom the arity word into CARG3 and the
// checked code address into SCRATCH1. False when the tag names a lambda of
// this module, which is called directly.
bool DruxModuleAssembler::prepare_fun_call(const ArgVal& tag, const ArgWord& arity, const ArgRegister& func)
{
    FetchedArg f = fetch_arg_into(func, CARG4);
    if (f.reg != CARG4)
        mov_and_forget(CARG4, f.reg);
    if (tag.isLambda())
        return false;
    mov_small_imm(CARG3, fun_call_word(arity.value % 256));
    bool known_boxed = union_inside(getTypeUnion(func), DRUX_ALWAYS_BOXED);
    emit_call_fun(known_boxed, tag.value == am_safe);
    return true;
}

void DruxModuleAssembler::emit_i_call_fun2(const ArgVal& tag, const ArgWord& arity, const ArgRegister& func)
{
    if (prepare_fun_call(tag, arity, func))
        a.blr(SCRATCH1);
    else
        a.bl(resolve_label(lambdas.at((int)tag.value).trampoline, disp128MB));
}

void DruxModuleAssembler::emit_i_call_fun2_last(const ArgVal& tag, const ArgWord& arity, const ArgRegister& func,
                                                const ArgWord& deallocate)
{
    bool dynamic = prepare_fun_call(tag, arity, func);
    emit_deallocate(deallocate);
    pop_return_address();
    if (dynamic)
        a.br(SCRATCH1);
    else
        a.b(resolve_label(lambdas.at((int)tag.value).trampoline, disp128MB));
    lastNoFallthroughOffset = offset();
}

// The fun in X[A], unchecked.
static ArgVal fun_register(const ArgWord& arity) { return ArgVal(ArgValKind::XReg, arity.value); }

void DruxModuleAssembler::emit_i_call_fun(const ArgWord& arity)
{
    emit_i_call_fun2(ArgVal(ArgValKind::Immediate, am_unsafe), arity, fun_register(arity));
}

void DruxModuleAssembler::emit_i_call_fun_last(const ArgWord& arity, const ArgWord& deallocate)
{
    emit_i_call_fun2_last(ArgVal(ArgValKind::Immediate, am_unsafe), arity, fun_register(arity), deallocate);
}

// ---------------------------------------------------------------------------
// apply/2 with a fun: the fragment spreads the list into the X registers and
// gives the arity word; the call checks the fun as any fun call does.

void DruxModuleAssembler::emit_i_apply_fun()
{
    emit_fragment_call(fragment(DruxGlobalLabel::apply_fun_shared));
    a.blr(emit_call_fun(false, false));
}

void DruxModuleAssembler::emit_i_apply_fun_last(const ArgWord& deallocate)
{
    emit_deallocate(deallocate);
    emit_i_apply_fun_only();
}

void DruxModuleAssembler::emit_i_apply_fun_only()
{
    emit_fragment_call(fragment(DruxGlobalLabel::apply_fun_shared));
    pop_return_address();
    a.br(emit_call_fun(false, false));
    lastNoFallthroughOffset = offset();
}

// X0 = the fun, X1 = the argument list; entered by bl. Returns with the
// arguments in X0 onwards, CARG3 = their arity word and CARG4 = the fun, or
// raises badarg (an improper list) or system_limit (too many arguments)
// from apply/2 with its two arguments.
void DruxGlobalAssembler::emit_apply_fun_shared()
{
    Label loop = a.newLabel(), done = a.newLabel(), bad_list = a.newLabel(), error = a.newLabel();
    a.mov(CARG3, ZERO);
    a.mov(CARG4, XREG0);
    a.mov(CARG5, XREG1);
    a.mov(SCRATCH1, XREG1);
    add_imm(SCRATCH2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);

    a.bind(loop);
    a.cmp(SCRATCH1, imm(NIL));
    a.b_eq(done);
    // A list cell has primary tag 1: bit 1 clear.
    a.tbnz(SCRATCH1, 1, bad_list);
    a.sub(SCRATCH1, SCRATCH1, imm(TAG_PRIMARY_LIST));
    a.ldp(SCRATCH3, SCRATCH1, arm::ptr(SCRATCH1));
    a.str(SCRATCH3, arm::ptr_post(SCRATCH2, 8));
    a.add(CARG3, CARG3, imm(1));
    a.cmp(CARG3, imm(MAX_APPLY_ARGS));
    a.b_lo(loop);
    // As many elements stored as there are registers for them: too long.
    a.mov(SCRATCH1, imm(QRTS_FREASON_SYSTEM_LIMIT));
    a.b(error);

    a.bind(bad_list);
    a.mov(SCRATCH1, imm(QRTS_FREASON_BADARG));
    a.bind(error);
    a.mov(XREG0, CARG4);
    a.mov(XREG1, CARG5);
    a.str(SCRATCH1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.mov(CARG4, imm((UWord)&apply2_mfa));
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);

    a.bind(done);
    a.lsl(CARG3, CARG3, imm(_HEADER_FUN_ARITY_OFFS));
    a.add(CARG3, CARG3, imm(FUN_SUBTAG));
    for (int x = 0; x < DRUX_X_REGS_IN_MACHINE; x += 2)
        a.ldp(XREG[x], XREG[x + 1], getXRef(x));
    a.ret(a64::x30);
}

// Reached instead of the callee when the called term is no fun of the
// call's arity (fun-call convention): badfun for a term that is no fun,
// else badarity with the fun and the list of the arguments.
void DruxGlobalAssembler::emit_handle_call_fun_error()
{
    Label badarity = a.newLabel(), heap_ok = a.newLabel();
    Label badfun = a.newLabel();
    a.tbnz(CARG4, 0, badfun);
    a.ldurb(SCRATCH1.w(), arm::ptr(CARG4, -TAG_PRIMARY_BOXED));
    a.cmp(SCRATCH1, imm(FUN_SUBTAG));
    a.b_eq(badarity);

    a.bind(badfun);
    a.mov(SCRATCH1, imm(FREASON_BADFUN));
    a.stp(SCRATCH1, CARG4, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.mov(CARG2, CARG5);
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);

    a.bind(badarity);
    a.stp(CARG4, CARG5, TMP_MEM1);
    spill_for_runtime_call(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.lsr(CARG3, CARG3, imm(_HEADER_FUN_ARITY_OFFS));
    runtime_call((const void*)make_arg_list);
    reload_after_runtime_call(DRUX_X_REGS_IN_MACHINE);
    a.ldr(XREG0, TMP_MEM1);
    a.mov(XREG1, CARG1);

    // {Fun, Args}: three words, with the headroom of every heap test; a
    // collection keeps X0 and X1.
    a.add(CARG3, HTOP, imm(8 * (3 + 4)));
    a.cmp(CARG3, STOP);
    a.b_ls(heap_ok);
    a.mov(CARG4, imm(2));
    a.bl(labels[(int)DruxGlobalLabel::garbage_collect]);
    a.bind(heap_ok);
    a.add(CARG1, HTOP, imm(TAG_PRIMARY_BOXED));
    a.mov(SCRATCH1, imm(make_arityval(2)));
    a.str(SCRATCH1, arm::ptr_post(HTOP, 8));
    a.stp(XREG0, XREG1, arm::ptr_post(HTOP, 16));
    a.mov(SCRATCH1, imm(FREASON_BADARITY));
    a.stp(SCRATCH1, CARG1, getProcRef(DRUX_PROC_FREASON_OFFSET));
    a.ldr(CARG2, TMP_MEM2);
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

// The code address of a fun entry whose code is gone (fun-call
// convention): the runtime finds what the call becomes, an export entry
// to continue at with the caller's return address, or raises.
void DruxGlobalAssembler::emit_unloaded_fun()
{
    Label raise = a.newLabel();
    a.str(CARG5, TMP_MEM1);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    a.lsr(CARG3, CARG3, imm(_HEADER_FUN_ARITY_OFFS));
    a.mov(CARG5, CODE_IX);
    runtime_call((const void*)drux_jit_handle_unloaded_fun);
    // The routine may have rewritten X0 .. X3, used up the reductions (the
    // process waits for a purge) and seen a newer code index.
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(a64::sp, a64::x29);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.cbz(CARG1, raise);
    refresh_code_index();
    a.ldr(SCRATCH1, arm::ptr(CARG1, CODE_IX, arm::lsl(3)));
    a.br(SCRATCH1);

    a.bind(raise);
    a.ldr(CARG2, TMP_MEM1);
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception_shared]);
}

// The save-calls address of every fun entry: fun calls are not recorded,
// they go on at the entry's code for the active code index.
void DruxGlobalAssembler::emit_dispatch_save_calls_fun()
{
    load_active_code_index(SCRATCH1);
    a.ldr(ADDR_SCRATCH, arm::ptr(CARG1, SCRATCH1, arm::lsl(3)));
    a.br(ADDR_SCRATCH);
}
