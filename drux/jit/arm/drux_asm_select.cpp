// Multi-way branches: the dispatch of a case on atoms, small integers and
// tuple sizes by linear search, binary search or a jump table.
//
// A select table is 2n operands, the n values, then the n labels (label i
// for value i). Dense groups of values are untagged (and rebased) first, so
// that the comparisons take 12-bit immediates instead of loading each
// value; runs of consecutive values with one target become a single range
// test, pairs with one target a single compare-and-branch.
#include <algorithm>
#include <bit>
#include <numeric>

#include "drux/jit/arm/drux_asm.h"

using namespace asmjit;

// A small integer is n << 4 | 0xF, an atom index << 6 | 0xB, a tuple
// header arity << 6 with subtag 0.
static_assert(TAG_IMMED1_SMALL == 0xF && TAG_IMMED2_MASK == 0x3F && TAG_IMMED2_ATOM == 0xB);

// Values within this distance of the middle of a run compare as 12-bit
// immediates; at least this many of them make untagging pay.
static constexpr Uint64 IMMEDIATE_REACH = 4095;
static constexpr size_t MIN_UNTAG_RUN = 8;
// Binary search gives way to linear search at this many entries.
static constexpr size_t LINEAR_ENTRIES = 10;
// Jump tables of up to this many entries stay in the code.
static constexpr size_t INLINE_JUMP_TABLE = 6;

static bool within_immediate(Uint64 x, Uint64 mid) { return x - mid + IMMEDIATE_REACH <= 2 * IMMEDIATE_REACH; }

SelectUntag select_untag_decision(std::span<const ArgVal> values)
{
    // Only values known at load time can be untagged.
    for (const ArgVal& v : values)
        if (!v.isImmed())
            return {0, 0};
    const size_t n = values.size();
    const int shift = values[0].isSmall() ? TAG_IMMED1_SIZE : TAG_IMMED2_SIZE;
    auto shifted = [&](size_t i) { return values[i].value >> shift; };

    // The longest run whose ends lie within reach of its middle.
    size_t lo = 0, hi = 0, best_lo = 0, best_hi = 0;
    while (hi < n) {
        Uint64 mid = shifted(lo + (hi - lo) / 2);
        if (!within_immediate(shifted(lo), mid) || !within_immediate(shifted(hi), mid)) {
            lo++;
        } else {
            if (hi - lo > best_hi - best_lo) {
                best_lo = lo;
                best_hi = hi;
            }
            hi++;
        }
    }
    if (best_hi - best_lo < MIN_UNTAG_RUN - 1)
        return {0, 0};
    // Tagged words that are immediates already need no untagging.
    if (within_immediate(values[best_lo].value, 0) && within_immediate(values[best_hi].value, 0))
        return {0, 0};
    if (shifted(best_lo) > IMMEDIATE_REACH || shifted(best_hi) > IMMEDIATE_REACH)
        return {values[best_lo + (best_hi - best_lo) / 2].value, shift};
    return {0, shift};
}

// ---------------------------------------------------------------------------
// Building blocks

Label DruxModuleAssembler::select_fail_label(const SelectFail& fail, Displacement disp)
{
    return resolve_label(fail.target, disp);
}

DruxModuleAssembler::SelectFail DruxModuleAssembler::select_fail(const ArgVal& fail)
{
    if (fail.isLabel())
        return {rawLabels.at((int)fail.value), false};
    return {a.newLabel(), true};
}

std::vector<ArgVal> DruxModuleAssembler::emit_select_untag(const ArgVal& src, std::span<const ArgVal> table,
                                                           const Gp& reg, const SelectFail& fail, UWord base,
                                                           int shift)
{
    const size_t n = table.size() / 2;
    comment("(comparing untagged+rebased values)");
    const bool smalls = table[0].isSmall();
    const Uint32 type = getTypeUnion(src);
    if ((smalls && always_small(src)) || (!smalls && type == DRUX_TYPE_ATOM)) {
        comment("(skipped type test)");
    } else {
        if (smalls) {
            a.and_(SCRATCH1, reg, imm(TAG_IMMED1_MASK));
            a.cmp(SCRATCH1, imm(TAG_IMMED1_SMALL));
        } else {
            a.and_(SCRATCH1, reg, imm(TAG_IMMED2_MASK));
            a.cmp(SCRATCH1, imm(TAG_IMMED2_ATOM));
        }
        a.b_ne(select_fail_label(fail, disp1MB));
    }

    a.lsr(CARG1, reg, imm(shift));
    base >>= shift;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto raw = [&](size_t i) { return (table[i].value >> shift) - base; };
    if (base != 0) {
        sub_imm(CARG1, CARG1, (Sint64)base);
        // Values below the base wrap to the top, as the unsigned compares
        // of the search see them.
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return raw(x) < raw(y); });
    }
    std::vector<ArgVal> out;
    out.reserve(2 * n);
    for (size_t i : order)
        out.push_back(ArgVal(ArgValKind::Word, raw(i)));
    for (size_t i : order)
        out.push_back(table[n + i]);
    return out;
}

// Flags for comparand - value, whatever the value's kind.
void DruxModuleAssembler::cmp_select_value(const Gp& comparand, const ArgVal& value)
{
    if (value.isWord() || value.isImmed()) {
        cmp_imm(comparand, (Sint64)value.value);
    } else {
        FetchedArg v = fetch_arg_into(value, ADDR_SCRATCH);
        a.cmp(comparand, v.reg);
    }
}

void DruxModuleAssembler::emit_optimized_two_way_select(const Gp& comparand, UWord x, UWord y, const ArgVal& label)
{
    Label target = resolve_drux_label(label, disp1MB);
    if (y == x + 1) {
        comment("(Src == %ld || Src == %ld) <=> (Src - %ld) < 2", (long)x, (long)y, (long)x);
        Gp r = comparand;
        if (x != 0) {
            sub_imm(SCRATCH6, comparand, (Sint64)x);
            r = SCRATCH6;
        }
        a.cmp(r, imm(2));
        a.b_lo(target);
    } else if (std::popcount(x ^ y) == 1) {
        comment("(Src == 0x%lx || Src == 0x%lx) <=> (Src | 0x%lx) == 0x%lx", (unsigned long)x, (unsigned long)y,
                (unsigned long)(x ^ y), (unsigned long)(x | y));
        a.orr(SCRATCH6, comparand, imm(x ^ y));
        cmp_imm(SCRATCH6, (Sint64)(x | y));
        a.b_eq(target);
    } else {
        // The second compare runs only when the first did not match; a
        // match of the first leaves Z set (flags value 4).
        if (x >= 32) {
            cmp_imm(comparand, (Sint64)x);
            Sint64 sy = (Sint64)y;
            if (sy >= -31 && sy <= 0) {
                a.ccmn(comparand, imm(-sy), imm(4), imm((int)arm::CondCode::kNE));
            } else {
                mov_small_imm(SCRATCH6, y);
                a.ccmp(comparand, SCRATCH6, imm(4), imm((int)arm::CondCode::kNE));
            }
        } else {
            cmp_imm(comparand, (Sint64)y);
            a.ccmp(comparand, imm(x), imm(4), imm((int)arm::CondCode::kNE));
        }
        a.b_eq(target);
    }
}

void DruxModuleAssembler::emit_linear_search(const Gp& comparand, const SelectFail* fail,
                                             std::span<const ArgVal> table)
{
    const size_t n = table.size() / 2;
    auto value = [&](size_t i) { return table[i]; };
    auto label = [&](size_t i) { return table[n + i]; };
    auto known = [&](size_t i) { return value(i).isWord() || value(i).isImmed(); };

    check_pending_stubs();
    for (size_t i = 0; i < n;) {
        size_t same = 1;
        while (i + same < n && label(i + same) == label(i))
            same++;
        if (same > 1 && value(i).isWord()) {
            size_t run = 1;
            while (run < same && value(i + run).isWord() && value(i).value + run == value(i + run).value)
                run++;
            if (run > 2) {
                Gp r = comparand;
                if (value(i).value != 0) {
                    sub_imm(SCRATCH6, comparand, (Sint64)value(i).value);
                    r = SCRATCH6;
                }
                cmp_imm(r, (Sint64)run);
                a.b_lo(resolve_drux_label(label(i), disp1MB));
                i += run;
                continue;
            }
        }
        if (same > 1 && known(i) && known(i + 1)) {
            emit_optimized_two_way_select(comparand, value(i).value, value(i + 1).value, label(i));
            i += 2;
            continue;
        }
        cmp_select_value(comparand, value(i));
        a.b_eq(resolve_drux_label(label(i), disp1MB));
        i++;
    }
    if (fail) {
        a.b(select_fail_label(*fail, disp128MB));
        lastNoFallthroughOffset = offset();
        check_pending_stubs();
    }
}

void DruxModuleAssembler::emit_binsearch_nodes(const Gp& comparand, size_t first, size_t last,
                                               const SelectFail& fail, std::span<const ArgVal> table)
{
    const size_t n = table.size() / 2;
    const size_t count = last - first + 1;
    if (count > LINEAR_ENTRIES) {
        size_t pivot = (first + last) / 2;
        comment("Subtree [%lu..%lu], pivot %lu", (unsigned long)first, (unsigned long)last, (unsigned long)pivot);
        check_pending_stubs();
        cmp_select_value(comparand, table[pivot]);
        a.b_eq(resolve_drux_label(table[n + pivot], disp1MB));
        Label upper = a.newLabel();
        a.b_hs(resolve_label(upper, disp1MB));
        emit_binsearch_nodes(comparand, first, pivot - 1, fail, table);
        bind_veneer_target(upper);
        emit_binsearch_nodes(comparand, pivot + 1, last, fail, table);
        return;
    }
    comment("Linear search in [%lu..%lu], %lu elements", (unsigned long)first, (unsigned long)last,
            (unsigned long)count);
    std::vector<ArgVal> sub;
    sub.reserve(2 * count);
    for (size_t i = first; i <= last; i++)
        sub.push_back(table[i]);
    for (size_t i = first; i <= last; i++)
        sub.push_back(table[n + i]);
    emit_linear_search(comparand, &fail, sub);
}

// ---------------------------------------------------------------------------
// The instructions

void DruxModuleAssembler::emit_select_val(const ArgSource& src, const ArgVal& fail_arg, std::span<const ArgVal> table,
                                          bool binary)
{
    const size_t n = table.size() / 2;
    SelectFail fail = select_fail(fail_arg);
    FetchedArg s = fetch_arg_into(src, CARG1);
    Gp comparand = s.reg;
    auto [base, shift] = select_untag_decision(table.first(n));
    std::vector<ArgVal> untagged;
    if (base != 0 || shift != 0) {
        untagged = emit_select_untag(src, table, s.reg, fail, base, shift);
        table = untagged;
        comparand = CARG1;
    }
    // Literals are compared by their words: their order says nothing.
    bool literals = std::any_of(table.begin(), table.begin() + (Sint)n, [](const ArgVal& v) { return v.isLiteral(); });
    if (binary && !literals) {
        comment("Binary search in table of %lu elements", (unsigned long)n);
        emit_binsearch_nodes(comparand, 0, n - 1, fail, table);
    } else {
        // Without a fail label the search falls through to what follows.
        emit_linear_search(comparand, fail.local ? nullptr : &fail, table);
    }
    if (fail.local)
        bind_veneer_target(fail.target);
}

void DruxModuleAssembler::emit_i_select_val_lins(const ArgSource& src, const ArgVal& fail, const ArgWord& size,
                                                 std::span<const ArgVal> table)
{
    emit_select_val(src, fail, table.first(size.value), false);
}

void DruxModuleAssembler::emit_i_select_val_bins(const ArgSource& src, const ArgVal& fail, const ArgWord& size,
                                                 std::span<const ArgVal> table)
{
    emit_select_val(src, fail, table.first(size.value), true);
}

void DruxModuleAssembler::emit_i_select_tuple_arity(const ArgRegister& src, const ArgLabel& fail,
                                                    const ArgWord& size, std::span<const ArgVal> table)
{
    table = table.first(size.value);
    const size_t n = table.size() / 2;
    SelectFail f = select_fail(fail);
    FetchedArg s = fetch_arg(src);
    const Uint32 type = getTypeUnion(src);
    if (union_inside(type, DRUX_ALWAYS_BOXED))
        comment("skipped box test since argument is always boxed");
    else
        branch_if_not_boxed(select_fail_label(f, dispMin), s.reg);
    a.ldur(SCRATCH1, arm::ptr(s.reg, -(int)TAG_PRIMARY_BOXED));
    if (boxed_part(type) == DRUX_TYPE_TUPLE) {
        comment("simplified tuple test since the source is always a tuple when boxed");
    } else {
        a.tst(SCRATCH1, imm(_TAG_HEADER_MASK));
        a.b_ne(select_fail_label(f, disp1MB));
    }
    emit_binsearch_nodes(SCRATCH1, 0, n - 1, f, table);
}

void DruxModuleAssembler::emit_i_jump_on_val(const ArgSource& src, const ArgVal& fail_arg, const ArgWord& base,
                                             const ArgWord& size, std::span<const ArgVal> table)
{
    const size_t n = size.value;
    table = table.first(n);
    SelectFail fail = select_fail(fail_arg);
    FetchedArg s = fetch_arg_into(src, SCRATCH1);
    if (always_small(src)) {
        comment("(skipped type test)");
    } else {
        a.and_(SCRATCH3, s.reg, imm(TAG_IMMED1_MASK));
        a.cmp(SCRATCH3, imm(TAG_IMMED1_SMALL));
        a.b_ne(select_fail_label(fail, disp1MB));
    }
    a.asr(SCRATCH1, s.reg, imm(TAG_IMMED1_SIZE));
    if (base.value != 0)
        sub_imm(SCRATCH1, SCRATCH1, (Sint64)base.value);
    // Unsigned: indexes below the base fail too.
    cmp_imm(SCRATCH1, (Sint64)n);
    a.b_hs(select_fail_label(fail, disp1MB));

    Label data = a.newLabel();
    const bool inline_table = n <= INLINE_JUMP_TABLE;
    if (inline_table)
        a.adr(SCRATCH2, data);
    else
        a.ldr(SCRATCH2, embed_label(data, disp32K));
    a.ldr(SCRATCH3, arm::ptr(SCRATCH2, SCRATCH1, arm::lsl(3)));
    a.br(SCRATCH3);
    lastNoFallthroughOffset = offset();
    check_pending_stubs();

    if (!inline_table)
        a.section(rodata);
    a.align(AlignMode::kData, 8);
    a.bind(data);
    // The gaps of a table without a fail label hold the empty operand; they
    // lead to the end, as a failed match does.
    for (const ArgVal& target : table)
        a.embedLabel(target.isLabel() ? rawLabels.at((int)target.value) : fail.target);
    if (!inline_table)
        a.section(code.textSection());
    if (fail.local)
        bind_veneer_target(fail.target);
}
