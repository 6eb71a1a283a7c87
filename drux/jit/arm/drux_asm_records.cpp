// Emitters of the record updates: a copy of a tuple of known size with some
// elements replaced, and the update in place of a tuple that no older term
// can refer to. Both trust the compiler for the tuple's size and rely on the
// heap test before them for the words of a copy.
#include "drux/jit/arm/drux_asm.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// The young heap's high-water mark: terms from it up to the heap top were
// built since the last collection, so nothing older points at them.
inline constexpr int DRUX_PROC_HIGH_MARK_OFFSET = offsetof(process, high_mark);

// The types whose values may be immediates: atoms, integers, nil, pids and
// ports.
static constexpr Uint32 MAYBE_IMMEDIATE =
    DRUX_TYPE_ATOM | DRUX_TYPE_INTEGER | DRUX_TYPE_NIL | DRUX_TYPE_PID | DRUX_TYPE_PORT;

// A position of an update list: a plain number, or a small integer.
static Uint position(const ArgVal& arg) { return arg.isImmed() ? (Uint)signed_val(arg.value) : arg.value; }

void DruxModuleAssembler::store_tuple_word(const Gp& reg, const Gp& base, Sint64 offset)
{
    if (offset <= 32760) {
        a.str(reg, arm::ptr(base, offset));
    } else {
        add_imm(ADDR_SCRATCH, base, offset);
        a.str(reg, arm::ptr(ADDR_SCRATCH));
    }
}

void DruxModuleAssembler::emit_copy_words_increment(const Gp& from, const Gp& to, Uint n)
{
    // No stub may land inside the copy.
    check_pending_stubs();
    const auto Q30 = a64::q30, Q31 = a64::q31;
    if (n > 16) {
        Label loop = a.newLabel();
        a.mov(ADDR_SCRATCH, imm(n / 4));
        a.bind(loop);
        a.ldp(Q30, Q31, arm::ptr_post(from, 32));
        a.stp(Q30, Q31, arm::ptr_post(to, 32));
        a.subs(ADDR_SCRATCH, ADDR_SCRATCH, imm(1));
        a.b_ne(loop);
        n %= 4;
    }
    for (; n >= 4; n -= 4) {
        a.ldp(Q30, Q31, arm::ptr_post(from, 32));
        a.stp(Q30, Q31, arm::ptr_post(to, 32));
    }
    if (n >= 2) {
        a.ldr(Q30, arm::ptr_post(from, 16));
        a.str(Q30, arm::ptr_post(to, 16));
        n -= 2;
    }
    if (n == 1) {
        a.ldr(ADDR_SCRATCH, arm::ptr_post(from, 8));
        a.str(ADDR_SCRATCH, arm::ptr_post(to, 8));
    }
}

void DruxModuleAssembler::emit_update_record(const ArgAtom& hint, const ArgWord& size, const ArgSource& src,
                                             const ArgRegister& dst, const ArgWord& n, std::span<const ArgVal> list)
{
    Label done = a.newLabel();
    FetchedArg result = value_register(dst, CARG1);
    FetchedArg tuple = fetch_arg_into(src, CARG2);
    a.and_(CARG3, tuple.reg, imm(~(Uint64)7));

    // One field that may be unchanged: the tuple itself then, nothing
    // allocated.
    if (hint.value == am_reuse && list.size() == 2) {
        const ArgVal& v = list[1];
        load_tuple_word(SCRATCH1, CARG3, 8 * (Sint64)position(list[0]));
        if (v.isImmed() || v.isWord()) {
            cmp_imm(SCRATCH1, (Sint64)v.value);
        } else {
            FetchedArg value = fetch_arg_into(v, ADDR_SCRATCH);
            a.cmp(SCRATCH1, value.reg);
        }
        if (result.reg != tuple.reg)
            a.csel(result.reg, tuple.reg, result.reg, arm::CondCode::kEQ);
        a.b_eq(done);
    }

    // c: the words of the tuple consumed so far, its header being word 0.
    // CARG3 and HTOP advance together.
    Uint c = 0;
    for (size_t i = 0; i < list.size(); i += 2) {
        Uint p = position(list[i]);
        Uint gap = p - c;
        emit_copy_words_increment(CARG3, HTOP, gap & ~(Uint)1);
        bool odd = gap & 1;
        if (i + 2 < list.size() && position(list[i + 2]) == p + 1) {
            auto [v1, v2] = fetch_two_args(list[i + 1], SCRATCH1, list[i + 3], SCRATCH2);
            if (odd) {
                a.ldr(SCRATCH3, arm::ptr_post(CARG3, 24));
                a.stp(SCRATCH3, v1.reg, arm::ptr_post(HTOP, 16));
                a.str(v2.reg, arm::ptr_post(HTOP, 8));
            } else {
                a.add(CARG3, CARG3, imm(16));
                a.stp(v1.reg, v2.reg, arm::ptr_post(HTOP, 16));
            }
            c = p + 2;
            i += 2;
        } else {
            FetchedArg v = fetch_arg_into(list[i + 1], SCRATCH1);
            if (odd) {
                a.ldr(SCRATCH2, arm::ptr_post(CARG3, 16));
                a.stp(SCRATCH2, v.reg, arm::ptr_post(HTOP, 16));
            } else {
                a.add(CARG3, CARG3, imm(8));
                a.str(v.reg, arm::ptr_post(HTOP, 8));
            }
            c = p + 1;
        }
    }
    emit_copy_words_increment(CARG3, HTOP, size.value + 1 - c);
    sub_imm(result.reg, HTOP, 8 * (Sint64)(size.value + 1) - TAG_PRIMARY_BOXED);

    a.bind(done);
    cache.reset(-1);
    flush_one(result);
}

void DruxModuleAssembler::emit_update_record_in_place(const ArgWord& size, const ArgSource& src,
                                                      const ArgRegister& dst, const ArgWord& n,
                                                      std::span<const ArgVal> list)
{
    Label done = a.newLabel();
    FetchedArg result = value_register(dst, CARG1);
    FetchedArg tuple = fetch_arg_into(src, CARG2);
    a.and_(CARG3, tuple.reg, imm(~(Uint64)7));

    // A value is safe to store into an older tuple when it can refer to no
    // young term: an atom or nil, a small integer, a literal.
    std::vector<ArgVal> unsafe;
    for (size_t i = 1; i < list.size(); i += 2) {
        const ArgVal& v = list[i];
        Uint32 u = getTypeUnion(v);
        bool safe;
        if (union_inside(u, DRUX_TYPE_ATOM | DRUX_TYPE_NIL) || v.isSmall())
            safe = true;
        else if (u & ~(Uint32)DRUX_TYPE_INTEGER)
            safe = v.isLiteral();
        else
            safe = always_small(v) || v.isLiteral();
        if (!safe)
            unsafe.push_back(v);
    }

    if (unsafe.empty()) {
        comment("skipped copy fallback because all new values are safe");
    } else {
        if (unsafe.size() == 1 && union_inside(getTypeUnion(unsafe[0]), MAYBE_IMMEDIATE)) {
            // An immediate needs no copy.
            FetchedArg u = fetch_arg_into(unsafe[0], CARG5);
            a.tbnz(u.reg, 0, done);
        }
        a.ldr(CARG4, getProcRef(DRUX_PROC_HIGH_MARK_OFFSET));
        // In place exactly when high-water mark <= tuple < heap top.
        a.cmp(CARG3, HTOP);
        a.ccmp(CARG3, CARG4, imm(0), imm((int)arm::CondCode::kLO));
        a.b_hs(done);
        emit_copy_words_increment(CARG3, HTOP, size.value + 1);
        sub_imm(CARG3, HTOP, 8 * (Sint64)(size.value + 1));
    }

    a.bind(done);
    if (!unsafe.empty())
        mark_heap_stored();
    for (size_t i = 0; i < list.size(); i += 2) {
        Sint64 offset = 8 * (Sint64)position(list[i]);
        if (i + 2 < list.size() && position(list[i + 2]) == position(list[i]) + 1) {
            auto [v1, v2] = fetch_two_args(list[i + 1], SCRATCH1, list[i + 3], SCRATCH2);
            store_pair(v1.reg, v2.reg, arm::ptr(CARG3, offset));
            i += 2;
        } else {
            FetchedArg v = fetch_arg_into(list[i + 1], SCRATCH1);
            store_tuple_word(v.reg, CARG3, offset);
        }
    }
    preserve_cache([&] { a.add(result.reg, CARG3, imm(TAG_PRIMARY_BOXED)); }, result.reg, result.reg);
    flush_one(result);
}
