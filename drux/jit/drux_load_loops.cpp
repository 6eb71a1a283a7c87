// Loop clones. A loop that appends to a binary held in an X register and
// passes the result back to itself through a self tail call, as in
//
//     entry: (tests, moves, arithmetic, labels, returns)   the head
//            bs_create_bin ... X (append ... X ...)        the append
//            (tests, moves, arithmetic)                     the tail
//            call_only @entry
//
// pays on every pass for the append's proof that nothing but X refers to
// the old view. On the way from the append through the tail and the head
// back to the append that proof is known: the append made the view (a
// fresh one is referred to by X alone, a reused one was proved to be; an
// append that may add nothing answers its source, so the emitter keeps
// the proof for those), the tail has no label (every way to the tail call
// passes the append), and nothing on the way copies X (an instruction that
// names X is allowed only on a straight way of moves out of the loop to a
// return). A collection moves X's view and adds no reference; exceptions
// leave the loop.
//
// So the loader keeps the function's instructions from its entry to the
// tail call and, at the tail call, emits a copy of them behind it: a second
// entry (drux_asm_loops.cpp) that takes the function's entry while its
// breakpoint switch is on (tracing, breakpoints) and yields through the
// function's normal yield exit (resuming at the normal entry), the head
// with its labels renamed, the append without the proof, the tail and a
// jump back to the second entry. The original tail call jumps to the
// second entry too. Every other way into the function, and every branch
// out of the copy, runs the normal code. A counted loop (find_counter)
// whose pass is only the counter's step and an append of whole bytes of
// fields of the counter and small integers gets an append run at the start
// of the clone's pass (append_run_bits): as many passes as the reductions,
// the counter and the Binary's room allow, in a loop of their own that
// keeps the data address in a register; the clone's own pass follows when
// the Binary has no room.
//
// A match loop, as in
//
//     entry: bs_match @fail X (ensure_at_least, then skips, comparisons
//                              and small integers of a fixed size)
//            (an addition or subtraction of a field in place)
//            call_only @entry
//
// in a function of at most three arguments, the context in one of them,
// gets a clone whose entry loads the context's position, end and data
// address into X3 .. X5 once, tests the breakpoint switch once (why that
// suffices: drux_asm_loops.cpp) and puts in X4, for the end, a limit that
// also stops the pass that is to yield; the clone's bs_match keeps them
// there and checks against the limit, and each pass ends in the next
// one's check and a branch back. No pass counts its reduction or stores
// the position: the clone's ways out (a failed check or comparison, an
// overflow, the entry's tests) work them out from the position register,
// the position at the entry still being the context's, and store them.
// Nothing in the loop collects, raises or calls (the commands build
// nothing; the accumulation adds smalls, and a sum leaving the small
// range undoes its pass for the function's normal code to do again), so
// the data stays where it is; nothing but the bs_match names the context,
// X3, X4 or X5, and no argument lives there, so the registers stay the
// loop's.
#include "drux/jit/drux_load_loops.h"

#include <cstring>
#include <map>
#include <vector>

#include "drux/jit/drux_jit_main.h"
#include "drux/term/qrts_atom_list.h"

namespace {

// An instruction kept for the copy, its operands converted.
struct KeptOp {
    int specific;
    int op;
    std::vector<DruxOpArg> args;
};

// Where the watch is in the current function.
enum class Phase {
    Idle,        // no clone for this function
    EntryLabel,  // after the information block: the entry label next
    Prologue,    // after the entry label: the breakpoint switch, the yield test
    Head,        // up to the append
    Tail,        // after the append, up to the self tail call
};

// Instructions, by the start of their specific names, that may be emitted
// twice and that keep no reference of their own to a register's term.
const char* const COPYABLE[] = {
    "is_", "i_is_", "i_move_sd", "i_plus", "i_minus", "line_", "executable_line", "test_heap",
};
// The most instructions a loop copies: the code a clone adds stays small,
// and the second entry's read of the function's switch in reach.
constexpr size_t MAX_KEPT = 64;
// A move between registers (or a line record) on a way out of the loop.
const char* const MOVES[] = {"i_move_sd", "line_"};
// Kept instructions that only read the registers they name (tests, line
// records, a heap test).
const char* const READERS[] = {"is_", "i_is_", "line_", "executable_line", "test_heap"};

template <size_t N>
bool starts_with_any(int specific, const char* const (&prefixes)[N])
{
    const char* name = opc[specific].name;
    for (const char* p : prefixes)
        if (strncmp(name, p, strlen(p)) == 0)
            return true;
    return false;
}

bool is_return(int specific) { return specific == DRUX_OP_return; }

bool is_append(int specific) { return specific == DRUX_OP_i_bs_create_bin_jItd; }

// The X register of an operand (a typed one has its type's index above its
// number), else -1.
Sint64 x_register(const DruxOpArg& arg)
{
    return arg.type == DRUX_TAG_x ? (Sint64)(arg.val & (DRUX_MAX_REG - 1)) : -1;
}

bool names(const KeptOp& k, Uint xreg)
{
    for (const DruxOpArg& arg : k.args)
        if (x_register(arg) == (Sint64)xreg)
            return true;
    return false;
}

// A match loop's registers: X3 .. X5, the last of the X registers in
// machine registers.
constexpr Uint MATCH_LOOP_FIRST = 3;
// What a match loop does after its bs_match: line records and its
// accumulation (match_accumulation).
const char* const MATCH_TAIL[] = {"i_plus", "i_minus", "line_"};
// The most bits a match loop's check, unit or step may be: the limit its
// entry works out, a position plus a reduction count (below 2^31) times
// the step plus the check, stays far from 2^63.
constexpr Uint MATCH_LOOP_MAX_BITS = (Uint)1 << 24;
// The kind of converted immediates (atoms, small integers) in the back end.
constexpr Uint IMMEDIATE = 'I';

bool is_atom(const DruxOpArg& arg, Term atom) { return arg.type == IMMEDIATE && arg.val == atom; }

// A plain-word command operand (a word or a small), else all ones.
Uint command_word(const DruxOpArg& arg)
{
    if (arg.type == DRUX_TAG_u)
        return arg.val;
    return arg.type == IMMEDIATE && is_small(arg.val) ? (Uint)signed_val(arg.val) : ~(Uint)0;
}

// Names an X register from the context's on, but for the context itself
// as operand `allowed`.
bool names_loop_register(const KeptOp& k, Uint ctx, size_t allowed)
{
    for (size_t i = 0; i < k.args.size(); i++) {
        const DruxOpArg& arg = k.args[i];
        const Uint reg = arg.val & (DRUX_MAX_REG - 1);
        if (arg.type == DRUX_TAG_x && (reg >= MATCH_LOOP_FIRST || reg == ctx) && i != allowed)
            return true;
    }
    return false;
}

}  // namespace

struct DruxLoopClone {
    Phase phase = Phase::Idle;
    Uint entry_label = 0;
    Sint64 view = -1;     // the append's X register, once met
    Sint64 context = -1;  // a match loop's context register, once met
    bool whole_bytes = false;  // its fields and skips are whole bytes
    // A match loop's check (its bs_match's one ensure_at_least) and the
    // bits a pass moves the position by.
    Uint check = 0, unit = 0, step = 0;
    // A match loop's accumulation (match_accumulation), else -1.
    Sint64 accumulation = -1;
    std::vector<KeptOp> ops;
    Uint next_spare = 0, end_spare = 0;  // spare label numbers left
};

void drux_loop_clone_start(DruxPreparedCode* stp)
{
    if (stp->load_hdr->coverage_mode != DRUX_COVERAGE_NONE)
        return;
    stp->loop_clone = new DruxLoopClone;
    stp->loop_clone->next_spare = (Uint)stp->file.code.label_count;
    stp->loop_clone->end_spare = stp->loop_clone->next_spare + DRUX_LOOP_SPARE_LABELS;
}

void drux_loop_clone_free(DruxPreparedCode* stp)
{
    delete stp->loop_clone;
    stp->loop_clone = nullptr;
}

static KeptOp keep(int specific, const DruxOp* op)
{
    return {specific, op->op, std::vector<DruxOpArg>(op->a, op->a + op->arity)};
}

// An append over its source X register, below the function's arity, as
// the first segment: its register, else -1.
static Sint64 append_register(const DruxPreparedCode* stp, int specific, const DruxOp* op)
{
    if (!is_append(specific) || op->arity < 10)
        return -1;
    const DruxOpArg &dst = op->a[3], &type = op->a[4], &src = op->a[8];
    if (type.val != am_append || src.type != DRUX_TAG_x || dst.type != DRUX_TAG_x || src.val != dst.val ||
        src.val >= (Uint)stp->arity)
        return -1;
    return (Sint64)src.val;
}

// A bs_match that starts a match loop: its context's register, else -1.
// Its commands neither call nor build: one ensure_at_least first, then
// skips, comparisons and integers of up to 59 bits that move the position
// by a fixed number of bits, a multiple of the check's unit. Sets the
// loop's whole_bytes (every field and skip is), check, unit and step.
static Sint64 match_context(const DruxPreparedCode* stp, int specific, const DruxOp* op, DruxLoopClone* lc)
{
    bool* whole_bytes = &lc->whole_bytes;
    *whole_bytes = true;
    lc->step = 0;
    if (specific != DRUX_OP_i_bs_match_fS || op->a[1].type != DRUX_TAG_x || op->arity < 5 ||
        !is_atom(op->a[2], am_ensure_at_least))
        return -1;
    lc->check = (Uint)command_word(op->a[3]);
    lc->unit = (Uint)command_word(op->a[4]);
    if (lc->check == 0 || lc->check >= MATCH_LOOP_MAX_BITS || lc->unit >= MATCH_LOOP_MAX_BITS)
        return -1;
    // The loop's registers must be free: a function of more arguments
    // holds one in X3 even where its loop never names it.
    const Uint ctx = op->a[1].val & (DRUX_MAX_REG - 1);
    if (ctx >= (Uint)stp->arity || (Uint)stp->arity > MATCH_LOOP_FIRST)
        return -1;
    for (int i = 5; i < op->arity;) {
        const DruxOpArg& name = op->a[i];
        Uint bits = 0;
        if (is_atom(name, am_skip) && i + 1 < op->arity) {
            bits = command_word(op->a[i + 1]);
            i += 2;
        } else if (is_atom(name, am_eq_exact) && i + 2 < op->arity) {
            bits = command_word(op->a[i + 2]);
            i += 4;
        } else if (is_atom(name, am_integer) && i + 5 < op->arity) {
            const Uint size = command_word(op->a[i + 3]), unit = command_word(op->a[i + 4]);
            if (size > 59 || unit > 59 || size * unit > 59)
                return -1;
            bits = size * unit;
            i += 6;
        } else {
            return -1;
        }
        if (bits >= MATCH_LOOP_MAX_BITS)
            return -1;
        *whole_bytes &= bits % 8 == 0;
        lc->step += bits;
    }
    if (lc->step == 0 || lc->step >= MATCH_LOOP_MAX_BITS || (lc->unit > 1 && lc->step % lc->unit != 0))
        return -1;
    return (Sint64)ctx;
}

// A counted loop: the head is
//
//     entry: is_eq_exact @body X #Stop      (X an X register, Stop a small)
//            (moves) return
//     body:  ...                             (no label, no branch to body)
//
// and behind body X changes only as X = X - 1 (or X + 1), at one place;
// everything else there reads X at most (tests, arithmetic into other
// registers, the append's fields). A pass that starts at body with X a
// small integer above Stop (below, counting up) ends with X still small
// and at least Stop (at most). So the clone starts its pass at body, its
// entry sends other counters to the function's own code, and the end of
// the pass leaves at Stop for the function's entry, whose compare takes
// the way to the return; in between X is proven small and within bounds,
// which spares the arithmetic and the fields their tests.
struct Counter {
    Sint64 reg = -1;  // X, or -1: no counted loop
    Sint64 stop = 0;
    int step = 0;       // -1 or 1
    size_t body = 0;    // the body's label among the kept instructions
    size_t change = 0;  // the instruction that steps X
};

// X = X - 1 (-1) or X + 1 (1) of a kept instruction, else 0.
static int counter_step(const KeptOp& k, Uint x)
{
    const bool minus = k.specific == DRUX_OP_i_minus_jIssd, plus = k.specific == DRUX_OP_i_plus_jIssd;
    if (!minus && !plus)
        return 0;
    const DruxOpArg &lhs = k.args[2], &rhs = k.args[3], &dst = k.args[4];
    if (x_register(lhs) != (Sint64)x || x_register(dst) != (Sint64)x ||
        rhs.type != IMMEDIATE || rhs.val != make_small(1))
        return 0;
    return minus ? -1 : 1;
}

// Reads X at most: tests, arithmetic into another register, an append
// writing another one.
static bool only_reads(const KeptOp& k, Uint x)
{
    if (starts_with_any(k.specific, READERS))
        return true;
    if (k.specific == DRUX_OP_i_minus_jIssd || k.specific == DRUX_OP_i_plus_jIssd)
        return x_register(k.args[4]) != (Sint64)x;
    return is_append(k.specific) && x_register(k.args[3]) != (Sint64)x;
}

static Counter find_counter(const DruxLoopClone* lc)
{
    const std::vector<KeptOp>& ops = lc->ops;
    if (ops.empty() || ops[0].specific != DRUX_OP_is_eq_exact_fss)
        return {};
    const DruxOpArg &body_label = ops[0].args[0], &reg = ops[0].args[1], &stop = ops[0].args[2];
    if (body_label.type != DRUX_TAG_f || reg.type != DRUX_TAG_x || stop.type != IMMEDIATE || !is_small(stop.val))
        return {};
    Counter c;
    c.reg = x_register(reg);
    c.stop = signed_val(stop.val);
    size_t i = 1;
    while (i < ops.size() && starts_with_any(ops[i].specific, MOVES))
        i++;
    if (i + 1 >= ops.size() || !is_return(ops[i].specific) || ops[i + 1].specific != DRUX_OP_label_L ||
        ops[i + 1].args[0].val != body_label.val)
        return {};
    c.body = i + 1;
    for (i = c.body + 1; i < ops.size(); i++) {
        const KeptOp& k = ops[i];
        if (k.specific == DRUX_OP_label_L)
            return {};
        for (const DruxOpArg& arg : k.args)
            if (arg.type == DRUX_TAG_f && arg.val == body_label.val)
                return {};
        if (!names(k, (Uint)c.reg))
            continue;
        const int step = counter_step(k, (Uint)c.reg);
        if (step != 0 && c.step == 0) {
            c.step = step;
            c.change = i;
        } else if (step != 0 || !only_reads(k, (Uint)c.reg)) {
            return {};
        }
    }
    // The bounds of X in the body must be smalls: Stop is one, and the
    // first value beyond it too.
    if (c.step == 0 || (c.step < 0 && c.stop == MAX_SMALL) || (c.step > 0 && c.stop == MIN_SMALL))
        return {};
    return c;
}

// The bits a counted loop's pass appends when it can run as an append run
// (druxasm_emit_append_run): behind the body's label only line records,
// the counter's step and the append, which promises no heap words and
// appends to the view, at a unit that divides by 8 and divides the bits,
// integer fields of static sizes (up to 64 bits each, whole bytes in all)
// of the counter or small integers in the instruction. Else 0.
static Uint append_run_bits(const DruxLoopClone* lc, const Counter& c)
{
    Uint bits = 0, unit = 0;
    for (size_t i = c.body + 1; i < lc->ops.size(); i++) {
        const KeptOp& k = lc->ops[i];
        if (k.specific == DRUX_OP_line_I || i == c.change)
            continue;
        if (!is_append(k.specific) || unit != 0)
            return 0;
        // fail, heap words, live, destination, then six operands a field:
        // type, index, unit, flags, value, size.
        const std::vector<DruxOpArg>& a = k.args;
        if (a.size() < 16)
            return 0;
        unit = command_word(a[6]);
        if (!is_atom(a[4], am_append) || x_register(a[8]) != lc->view ||
            x_register(a[3]) != lc->view || command_word(a[1]) != 0 || unit == 0 || unit % 8 != 0)
            return 0;
        for (size_t f = 10; f + 6 <= a.size(); f += 6) {
            const Uint size = command_word(a[f + 5]), field_unit = command_word(a[f + 2]);
            const DruxOpArg& value = a[f + 4];
            if (!is_atom(a[f], am_integer) || size == 0 || size > 64 || field_unit == 0 ||
                size * field_unit > 64 ||
                !(x_register(value) == c.reg || (value.type == IMMEDIATE && is_small(value.val))))
                return 0;
            bits += size * field_unit;
        }
    }
    return unit != 0 && c.reg != lc->view && bits % 8 == 0 && bits % unit == 0 ? bits : 0;
}

// Whether the match loop's bs_match, ops.front(), writes integer field
// X register reg (a small: match_context takes no wider integer).
static bool is_match_field(const DruxLoopClone* lc, Sint64 reg)
{
    const std::vector<DruxOpArg>& a = lc->ops.front().args;
    // The commands after the check, as match_context took them.
    for (size_t i = 5; i < a.size();) {
        if (is_atom(a[i], am_integer) && x_register(a[i + 5]) == reg)
            return true;
        i += is_atom(a[i], am_integer) ? 6 : is_atom(a[i], am_skip) ? 2 : 4;
    }
    return false;
}

// The index in ops of a match loop's accumulation: the first instruction
// after the bs_match but line records, an addition or subtraction of one
// of its integer fields to or from an X register in place, that register
// named by no other instruction of the loop (nor a field, nor the
// context). While that register holds a small at the clone's entry, the
// loop keeps it small: a pass whose sum would leave the small range is
// undone and done again by the function's normal code. Else -1.
static Sint64 match_accumulation(const DruxLoopClone* lc)
{
    size_t i = 1;
    while (i < lc->ops.size() && lc->ops[i].specific == DRUX_OP_line_I)
        i++;
    if (i == lc->ops.size())
        return -1;
    const KeptOp& k = lc->ops[i];
    if (k.specific != DRUX_OP_i_plus_jIssd && k.specific != DRUX_OP_i_minus_jIssd)
        return -1;
    const Sint64 acc = x_register(k.args[2]), field = x_register(k.args[3]);
    if (acc < 0 || acc != x_register(k.args[4]) || field < 0 || field == acc || acc == lc->context ||
        !is_match_field(lc, field) || is_match_field(lc, acc))
        return -1;
    for (size_t j = 0; j < lc->ops.size(); j++)
        for (const DruxOpArg& arg : lc->ops[j].args)
            if (j != i && x_register(arg) == acc)
                return -1;
    return (Sint64)i;
}

// The head names the view's register only on straight ways of moves to a
// return; the tail does not name it.
static bool view_stays_alone(const DruxLoopClone* lc)
{
    const Uint view = (Uint)lc->view;
    const size_t n = lc->ops.size();
    bool in_head = true;
    for (size_t i = 0; i < n; i++) {
        const KeptOp& k = lc->ops[i];
        if (in_head && is_append(k.specific)) {
            in_head = false;
            continue;
        }
        if (!names(k, view))
            continue;
        if (!in_head)
            return false;
        size_t j = i;
        while (j < n && !is_return(lc->ops[j].specific) && starts_with_any(lc->ops[j].specific, MOVES))
            j++;
        if (j == n || !is_return(lc->ops[j].specific))
            return false;
    }
    return true;
}

static bool emit_jump(DruxPreparedCode* stp, Uint label)
{
    DruxOp jump = {};
    jump.arity = 1;
    jump.a = jump.def_args;
    jump.a[0] = {DRUX_TAG_f, label};
    return drux_load_emit_again(stp, DRUX_OP_jump_f, &jump);
}

// One copy of a match loop, entered at label clone.
static bool emit_match_body(DruxPreparedCode* stp, DruxLoopClone* lc, Uint clone, bool aligned)
{
    druxasm_emit_match_pass(stp->assembler, clone);
    for (KeptOp& k : lc->ops) {
        if (lc->accumulation >= 0 && &k == &lc->ops[(size_t)lc->accumulation]) {
            druxasm_emit_match_loop_accumulate(stp->assembler, (Uint)x_register(k.args[2]),
                                               (Uint)x_register(k.args[3]), k.specific == DRUX_OP_i_minus_jIssd);
            continue;
        }
        DruxOp op = {};
        op.op = k.op;
        op.arity = (int)k.args.size();
        op.a = k.args.data();
        const bool the_match = &k == &lc->ops.front();
        druxasm_set_match_loop(stp->assembler, the_match ? lc->context : -1, aligned);
        const bool ok = drux_load_emit_again(stp, k.specific, &op);
        druxasm_set_match_loop(stp->assembler, -1, false);
        if (!ok)
            return false;
    }
    druxasm_emit_match_loop_back(stp->assembler, lc->entry_label);
    return true;
}

// A match loop's clone, in place of the self tail call. A loop of whole
// bytes gets a second copy for positions off the byte boundary, where the
// first reads without looking at the position's bit offset.
static bool emit_match_clone(DruxPreparedCode* stp, DruxLoopClone* lc)
{
    const Uint clone = lc->next_spare++;
    const Uint unaligned = lc->whole_bytes ? lc->next_spare++ : clone;
    const Sint64 accumulator = lc->accumulation < 0 ? -1 : x_register(lc->ops[(size_t)lc->accumulation].args[2]);
    const DruxMatchLoop loop = {(Uint)lc->context, accumulator, lc->check, lc->unit, lc->step};
    druxasm_emit_match_loop_entry(stp->assembler, clone, lc->entry_label, unaligned, &loop);
    if (!emit_match_body(stp, lc, clone, lc->whole_bytes))
        return false;
    return unaligned == clone || emit_match_body(stp, lc, unaligned, false);
}

// The clone, in place of the self tail call.
static bool emit_clone(DruxPreparedCode* stp, DruxLoopClone* lc)
{
    std::map<Uint, Uint> renamed;
    for (const KeptOp& k : lc->ops)
        if (k.specific == DRUX_OP_label_L)
            renamed[k.args[0].val] = 0;
    const Uint clone = lc->next_spare++;
    for (auto& [label, spare] : renamed)
        spare = lc->next_spare++;

    if (!emit_jump(stp, clone))
        return false;
    const Counter counter = find_counter(lc);
    druxasm_emit_loop_entry(stp->assembler, clone, lc->entry_label, counter.reg, counter.stop, counter.step);
    const size_t first = counter.reg >= 0 ? counter.body : 0;
    for (size_t i = first; i < lc->ops.size(); i++)
        for (DruxOpArg& arg : lc->ops[i].args)
            if (arg.type == DRUX_TAG_f && renamed.count(arg.val))
                arg.val = renamed[arg.val];
    // One pass, its append in an append run (without the body's label,
    // which nothing names: find_counter) or trusting its view.
    auto emit_pass = [&](bool run) {
        bool append_met = false;
        for (size_t i = first; i < lc->ops.size(); i++) {
            KeptOp& k = lc->ops[i];
            if (run && k.specific == DRUX_OP_label_L)
                continue;
            DruxOp op = {};
            op.op = k.op;
            op.arity = (int)k.args.size();
            op.a = k.args.data();
            const bool the_append = !append_met && is_append(k.specific);
            append_met |= the_append;
            // The counter's bounds: beyond Stop up to its step, then up to Stop.
            if (counter.reg >= 0) {
                const bool stepped = i > counter.change;
                const Sint64 near = counter.step < 0 ? counter.stop + !stepped : counter.stop - !stepped;
                druxasm_set_proven_range(stp->assembler, (Uint)counter.reg, counter.step < 0 ? near : MIN_SMALL,
                                         counter.step < 0 ? MAX_SMALL : near);
            }
            druxasm_set_append_alone(stp->assembler, the_append && !run);
            druxasm_set_append_run(stp->assembler, the_append && run);
            const bool ok = drux_load_emit_again(stp, k.specific, &op);
            druxasm_set_append_alone(stp->assembler, false);
            druxasm_set_append_run(stp->assembler, false);
            if (counter.reg >= 0)
                druxasm_drop_proven_range(stp->assembler, (Uint)counter.reg);
            if (!ok)
                return false;
        }
        return true;
    };
    const Uint run_bits = counter.reg >= 0 ? append_run_bits(lc, counter) : 0;
    if (run_bits > 0) {
        druxasm_emit_append_run(stp->assembler, (Uint)lc->view, run_bits);
        if (!emit_pass(true))
            return false;
        druxasm_emit_append_run_back(stp->assembler);
    }
    if (!emit_pass(false))
        return false;
    druxasm_emit_loop_back(stp->assembler);
    return true;
}

bool drux_loop_clone_watch(DruxPreparedCode* stp, DruxOp* op, bool* taken)
{
    *taken = false;
    DruxLoopClone* lc = stp->loop_clone;
    if (!lc)
        return true;
    const int specific = stp->specific;
    if (specific == DRUX_OP_i_func_info_IaaI) {
        lc->phase = Phase::EntryLabel;
        lc->ops.clear();
        lc->view = -1;
        lc->context = -1;
        return true;
    }
    switch (lc->phase) {
    case Phase::Idle:
        return true;
    case Phase::EntryLabel:
        lc->phase = Phase::Idle;
        if (specific == DRUX_OP_label_L || specific == DRUX_OP_aligned_label_Lt) {
            lc->entry_label = op->a[0].val;
            lc->phase = Phase::Prologue;
        }
        return true;
    case Phase::Prologue:
        if (specific == DRUX_OP_i_test_yield)
            lc->phase = Phase::Head;
        else if (specific != DRUX_OP_i_breakpoint_trampoline)
            lc->phase = Phase::Idle;
        return true;
    case Phase::Head:
        if (lc->ops.empty() && (lc->context = match_context(stp, specific, op, lc)) >= 0)
            lc->phase = Phase::Tail;
        else if (lc->ops.size() == MAX_KEPT)
            lc->phase = Phase::Idle;
        else if ((lc->view = append_register(stp, specific, op)) >= 0)
            lc->phase = Phase::Tail;
        else if (specific != DRUX_OP_label_L && !is_return(specific) && !starts_with_any(specific, COPYABLE))
            lc->phase = Phase::Idle;
        if (lc->phase != Phase::Idle)
            lc->ops.push_back(keep(specific, op));
        return true;
    case Phase::Tail:
        if (specific == DRUX_OP_i_call_only_f && op->a[0].val == lc->entry_label && lc->context >= 0) {
            lc->phase = Phase::Idle;
            if (lc->next_spare + 2 > lc->end_spare || names_loop_register(lc->ops.front(), (Uint)lc->context, 1))
                return true;
            lc->accumulation = match_accumulation(lc);
            for (size_t i = 1; i < lc->ops.size(); i++)
                if (names_loop_register(lc->ops[i], (Uint)lc->context, SIZE_MAX) ||
                    ((Sint64)i != lc->accumulation && lc->ops[i].specific != DRUX_OP_line_I))
                    return true;
            *taken = true;
            return emit_match_clone(stp, lc);
        }
        if (specific == DRUX_OP_i_call_only_f && op->a[0].val == lc->entry_label) {
            lc->phase = Phase::Idle;
            Uint labels = 1;
            for (const KeptOp& k : lc->ops)
                labels += k.specific == DRUX_OP_label_L;
            if (lc->next_spare + labels > lc->end_spare || !view_stays_alone(lc))
                return true;
            *taken = true;
            return emit_clone(stp, lc);
        }
        if (lc->ops.size() == MAX_KEPT || is_return(specific) ||
            !(lc->context >= 0 ? starts_with_any(specific, MATCH_TAIL) : starts_with_any(specific, COPYABLE)))
            lc->phase = Phase::Idle;
        else
            lc->ops.push_back(keep(specific, op));
        return true;
    }
    return true;
}
