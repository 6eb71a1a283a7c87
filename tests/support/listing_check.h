// Whether a listing's code could let a collection see a stale word where it
// looks for roots, as a compiler's code never does; the collector would
// follow the word as a term and copy it, wherever it points. A host-side
// read of the listing, for the tests that run listings as programs.
//
// Y slots: the collector reads every slot of every frame, and allocate
// leaves new slots as the memory held them, so every slot is written before
// anything that can collect. Checked by a forward flow over each function,
// where paths join at labels with only what every one of them wrote.
//
// X registers: an instruction that can collect keeps x0..x(N-1) for its live
// count N, and the code a call or a return goes to reads its arguments or
// result the same way, so those registers must be written on every path
// into the instruction. Checked by a forward flow over each function.
#pragma once

#include <algorithm>
#include <bitset>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drux/code/drux_ops.h"
#include "drux/code/qrts_bif_list.h"
#include "tools/qasm/qasm_listing.h"

namespace listing_check {

using qasm::Instruction;
using qasm::Operand;

// The Y register an operand names (also a typed one), or -1.
inline long yreg(const Operand& op)
{
    if (op.kind == Operand::TYPED)
        return yreg(op.elems[0]);
    return op.kind == Operand::YREG ? (long)op.num : -1;
}

inline bool collects(int opcode)
{
    switch (opcode) {
    case DRUX_GENOP_call_2:
    case DRUX_GENOP_call_ext_2:
    case DRUX_GENOP_apply_1:
    case DRUX_GENOP_call_fun_1:
    case DRUX_GENOP_call_fun2_3:
    case DRUX_GENOP_test_heap_2:
    case DRUX_GENOP_gc_bif1_5:
    case DRUX_GENOP_gc_bif2_6:
    case DRUX_GENOP_gc_bif3_7:
    case DRUX_GENOP_make_fun3_3:
    case DRUX_GENOP_bs_create_bin_6:
    case DRUX_GENOP_put_map_assoc_5:
    case DRUX_GENOP_put_map_exact_5:
    case DRUX_GENOP_wait_1:
    case DRUX_GENOP_wait_timeout_2:
        return true;
    default:
        return false;
    }
}

// The Y slots an instruction writes: its last operand (the destination of
// moves, gets, builds and guard functions), both registers of a swap,
// every register of init_yregs, the slot of catch and try, both
// destinations of get_list.
inline std::vector<long> written(const Instruction& ins)
{
    std::vector<long> ys;
    const std::vector<Operand>& ops = ins.operands;
    if (ops.empty())
        return ys;
    switch (ins.opcode) {
    case DRUX_GENOP_init_yregs_1:
        for (const Operand& e : ops[0].elems)
            ys.push_back(yreg(e));
        break;
    case DRUX_GENOP_catch_2:
    case DRUX_GENOP_try_2:
        ys.push_back(yreg(ops[0]));
        break;
    case DRUX_GENOP_swap_2:
    case DRUX_GENOP_get_list_3:
        ys.push_back(yreg(ops[ops.size() - 2]));
        ys.push_back(yreg(ops.back()));
        break;
    default:
        ys.push_back(yreg(ops.back()));
    }
    return ys;
}

// The frame along a path: its size and the slots written so far.
struct YState {
    long size = 0;
    std::bitset<DRUX_MAX_REG> done;
    bool operator==(const YState&) const = default;
};

// Paths join with the slots every one of them wrote.
inline YState y_join(const YState& a, const YState& b) { return {std::max(a.size, b.size), a.done & b.done}; }

// The frame after an instruction: allocate makes one with no slot written
// (the zeroing forms write them all), deallocate ends it, trim drops its
// first N slots and renumbers the rest.
inline YState y_after(const Instruction& ins, YState st)
{
    const std::vector<Operand>& ops = ins.operands;
    switch (ins.opcode) {
    case DRUX_GENOP_allocate_2:
    case DRUX_GENOP_allocate_heap_3:
    case DRUX_GENOP_allocate_zero_2:
    case DRUX_GENOP_allocate_heap_zero_3: {
        const bool zero = ins.opcode == DRUX_GENOP_allocate_zero_2 || ins.opcode == DRUX_GENOP_allocate_heap_zero_3;
        st.size = (long)ops[0].num;
        st.done.reset();
        for (long y = 0; zero && y < st.size; y++)
            st.done.set(y);
        return st;
    }
    case DRUX_GENOP_deallocate_1:
        return {};
    case DRUX_GENOP_trim_2:
        st.done >>= ops[0].num;
        st.size -= (long)ops[0].num;
        return st;
    default:
        for (long y : written(ins))
            if (y >= 0 && y < (long)st.done.size())
                st.done.set(y);
        return st;
    }
}

// ---------------------------------------------------------------------------
// X registers

using XRegs = std::bitset<DRUX_MAX_REG>;

// The X register an operand names (also a typed one), or -1.
inline long xreg(const Operand& op)
{
    if (op.kind == Operand::TYPED)
        return xreg(op.elems[0]);
    return op.kind == Operand::XREG ? (long)op.num : -1;
}

inline bool is_atom(const Operand& op, const char* name) { return op.kind == Operand::ATOM && op.term.text == name; }

// A call of a built-in function that always raises: the loader marks what
// follows it unreachable.
inline bool always_raises(const Operand& import)
{
    if (import.kind != Operand::IMPORT || import.module != "quimbo")
        return false;
    const std::string& f = import.fun;
    const uint64_t n = import.arity;
    return ((f == "throw" || f == "exit") && n == 1) || (f == "error" && n >= 1 && n <= 3) ||
           (f == "nif_error" && (n == 1 || n == 2));
}

// The functions that are built-in functions, as "module:name/arity": the
// loader gives each the built-in function's code in place of the listing's
// body, which never runs.
inline bool is_bif(const std::string& module, const qasm::Function& f)
{
    static const std::set<std::string> names = {
#define BIF_NAME(id, module, name, arity, kind, function) #module ":" #name "/" #arity,
        QRTS_BIF_LIST(BIF_NAME)
#undef BIF_NAME
    };
    return names.count(module + ":" + f.name + "/" + std::to_string(f.arity)) > 0;
}

// One step of an instruction: x0..x(live-1) must be written before it, and
// it writes its destinations.
struct XStep {
    long live = 0;
    std::vector<long> writes;
};

// What a branch to one of an instruction's labels finds written.
enum class XEdge {
    BEFORE,   // what was written before the instruction: a failed test, a jump
    HANDLER,  // a catch or try handler: the raise leaves x0 (the non-value), x1
              // the value, x2 the raw trace and x3 the class, nothing else
    NOTHING,  // the loop head after a wait: the process was scheduled out
              // with no live registers
};

struct XEffect {
    std::vector<XStep> steps;
    bool call = false;        // leaves only x0, the callee's result, written
    bool falls = true;        // the next instruction can follow
    bool after_wait = false;  // what follows may run after a wait: nothing written
    XEdge edge = XEdge::BEFORE;
};

// What an instruction reads as live and writes. An instruction not named
// here writes its last operand when that is an X register: the destination
// of moves, gets, builds and guard functions; for a test the register it
// tested, which was written already when the listing is sound. Counting a
// register as written never reports a fault that is not there.
inline XEffect x_effect(const Instruction& ins)
{
    const std::vector<Operand>& ops = ins.operands;
    auto num = [&](size_t k) { return (long)ops[k].num; };
    auto x = [&](size_t k) { return xreg(ops[k]); };
    XEffect e;
    switch (ins.opcode) {
    // Calls: the callee reads its arguments, and only its result survives.
    case DRUX_GENOP_call_2:
    case DRUX_GENOP_call_ext_2:
        e.steps = {{num(0), {}}};
        e.call = true;
        e.falls = !always_raises(ops[1]);
        break;
    case DRUX_GENOP_call_last_3:
    case DRUX_GENOP_call_only_2:
    case DRUX_GENOP_call_ext_last_3:
    case DRUX_GENOP_call_ext_only_2:
        e.steps = {{num(0), {}}};
        e.falls = false;
        break;
    case DRUX_GENOP_apply_1:  // the arguments, the module and the function
        e.steps = {{num(0) + 2, {}}};
        e.call = true;
        break;
    case DRUX_GENOP_apply_last_2:
        e.steps = {{num(0) + 2, {}}};
        e.falls = false;
        break;
    case DRUX_GENOP_call_fun_1:  // the arguments and the fun
        e.steps = {{num(0) + 1, {}}};
        e.call = true;
        break;
    case DRUX_GENOP_call_fun2_3:
        e.steps = {{num(1), {}}};
        e.call = true;
        break;
    case DRUX_GENOP_send_0:  // a call of send/2
        e.steps = {{2, {}}};
        e.call = true;
        break;
    case DRUX_GENOP_return_0:
        e.steps = {{1, {}}};
        e.falls = false;
        break;
    // Heap and stack tests, and the instructions that test the heap with a
    // live count of their own.
    case DRUX_GENOP_allocate_2:
    case DRUX_GENOP_allocate_zero_2:
    case DRUX_GENOP_test_heap_2:
        e.steps = {{num(1), {}}};
        break;
    case DRUX_GENOP_allocate_heap_3:
    case DRUX_GENOP_allocate_heap_zero_3:
        e.steps = {{num(2), {}}};
        break;
    case DRUX_GENOP_gc_bif1_5:
    case DRUX_GENOP_gc_bif2_6:
    case DRUX_GENOP_gc_bif3_7:
        e.steps = {{num(1), {x(ops.size() - 1)}}};
        break;
    case DRUX_GENOP_bs_start_match2_5:
    case DRUX_GENOP_bs_start_match3_4:
    case DRUX_GENOP_bs_get_integer2_7:
    case DRUX_GENOP_bs_get_binary2_7:
    case DRUX_GENOP_bs_get_float2_7:
        e.steps = {{num(2), {x(ops.size() - 1)}}};
        break;
    case DRUX_GENOP_bs_start_match4_4:  // resume: a move, no new context
        e.steps = {{is_atom(ops[0], "resume") ? 0 : num(1), {x(3)}}};
        break;
    case DRUX_GENOP_bs_get_tail_3:
        e.steps = {{num(2), {x(1)}}};
        break;
    case DRUX_GENOP_bs_init2_6:
    case DRUX_GENOP_bs_init_bits_6:
        e.steps = {{num(3), {x(5)}}};
        break;
    case DRUX_GENOP_bs_append_8:
        e.steps = {{num(3), {x(7)}}};
        break;
    case DRUX_GENOP_bs_create_bin_6:
        e.steps = {{num(2), {x(4)}}};
        break;
    case DRUX_GENOP_put_map_assoc_5:
    case DRUX_GENOP_put_map_exact_5:
        e.steps = {{num(3), {x(2)}}};
        break;
    case DRUX_GENOP_bs_match_3: {
        // Commands in order; those that extract test the heap first. A list
        // cut short is the loader's to refuse.
        const std::vector<Operand>& cmds = ops[2].elems;
        for (size_t i = 0; i < cmds.size();) {
            const bool extract = is_atom(cmds[i], "integer") || is_atom(cmds[i], "binary");
            const bool tail = is_atom(cmds[i], "get_tail");
            const size_t size = extract ? 6 : tail ? 4 : is_atom(cmds[i], "=:=") ? 4
                                                  : is_atom(cmds[i], "ensure_at_least") ? 3 : 2;
            if (i + size > cmds.size())
                break;
            if (extract || tail)
                e.steps.push_back({(long)cmds[i + 1].num, {xreg(cmds[i + size - 1])}});
            i += size;
        }
        break;
    }
    // Instructions that work on x0 without naming it.
    case DRUX_GENOP_build_stacktrace_0:
    case DRUX_GENOP_bs_init_writable_0:
        e.steps = {{1, {0}}};
        break;
    case DRUX_GENOP_raw_raise_0:  // a bad class goes on with badarg in x0
        e.steps = {{3, {0}}};
        break;
    case DRUX_GENOP_catch_end_1:
    case DRUX_GENOP_try_case_1:
        e.steps = {{0, {0}}};
        break;
    // Destinations that are not the last operand.
    case DRUX_GENOP_get_list_3:
        e.steps = {{0, {x(1), x(2)}}};
        break;
    case DRUX_GENOP_put_tuple2_2:
        e.steps = {{0, {x(0)}}};
        break;
    case DRUX_GENOP_make_fun3_3:
    case DRUX_GENOP_bs_get_position_3:
        e.steps = {{0, {x(1)}}};
        break;
    case DRUX_GENOP_update_record_5:
        e.steps = {{0, {x(3)}}};
        break;
    case DRUX_GENOP_get_map_elements_3: {
        XStep s;
        for (size_t i = 1; i < ops[2].elems.size(); i += 2)
            s.writes.push_back(xreg(ops[2].elems[i]));
        e.steps = {s};
        break;
    }
    case DRUX_GENOP_move_2:
    case DRUX_GENOP_swap_2:
        break;  // see x_after
    // Branches.
    case DRUX_GENOP_catch_2:
    case DRUX_GENOP_try_2:
        e.edge = XEdge::HANDLER;
        break;
    case DRUX_GENOP_wait_1:
        e.edge = XEdge::NOTHING;
        e.falls = false;
        break;
    case DRUX_GENOP_wait_timeout_2:
        e.edge = XEdge::NOTHING;
        e.after_wait = true;
        break;
    case DRUX_GENOP_jump_1:
    case DRUX_GENOP_loop_rec_end_1:
    case DRUX_GENOP_select_val_3:
    case DRUX_GENOP_select_tuple_arity_3:
    case DRUX_GENOP_badmatch_1:
    case DRUX_GENOP_case_end_1:
    case DRUX_GENOP_if_end_0:
    case DRUX_GENOP_try_case_end_1:
    case DRUX_GENOP_badrecord_1:
    case DRUX_GENOP_raise_2:
        e.falls = false;
        break;
    default:
        if (!ops.empty())
            e.steps = {{0, {xreg(ops.back())}}};
    }
    return e;
}

// The registers written after an instruction that found `in` written. A
// move or a swap carries a register's state with its value: a copy of an
// unwritten register is as stale as the register.
inline XRegs x_after(const Instruction& ins, const XEffect& e, XRegs in)
{
    if (e.call)
        return XRegs().set(0);
    if (e.after_wait)
        return XRegs();
    if (ins.opcode == DRUX_GENOP_move_2 || ins.opcode == DRUX_GENOP_swap_2) {
        const long a = xreg(ins.operands[0]), b = xreg(ins.operands[1]);
        const bool a_written = a < 0 || in[a], b_written = b < 0 || in[b];
        if (b >= 0)
            in[b] = a_written;
        if (a >= 0 && ins.opcode == DRUX_GENOP_swap_2)
            in[a] = b_written;
        return in;
    }
    for (const XStep& s : e.steps)
        for (long r : s.writes)
            if (r >= 0)
                in.set(r);
    return in;
}

// The local labels an instruction can branch to (@entry: the function's
// first instruction), as indexes into the body. A select's list holds every
// target, so its branches are followed exactly. @info raises and returns
// nowhere; a function's entry label names other code.
inline void x_targets(const Operand& op, const std::map<std::string, size_t>& labels, std::vector<size_t>& out)
{
    if (op.kind == Operand::LIST) {
        for (const Operand& e : op.elems)
            x_targets(e, labels, out);
    } else if (op.kind == Operand::LABEL && !op.fun_ref) {
        if (op.name == "entry")
            out.push_back(0);
        else if (auto it = labels.find(op.name); it != labels.end())
            out.push_back(it->second);
    }
}

inline std::string x_list(const XRegs& missing)
{
    std::string text;
    for (size_t r = 0; r < missing.size(); r++)
        if (missing[r])
            text += (text.empty() ? "x" : " x") + std::to_string(r);
    return text;
}

// A forward flow over a function's body: what holds before each
// instruction, or nothing where no path reaches it. The first instruction
// starts with `entry`; `branch` gives what an instruction passes to the
// labels it can branch to, `after` what it passes to the next one when it
// can fall through; where paths join, `meet` keeps what holds on all of
// them, until nothing changes.
template <class State, class Meet, class Branch, class After>
std::vector<std::optional<State>> forward_flow(const std::vector<Instruction>& body, const State& entry, Meet meet,
                                               Branch branch, After after)
{
    std::map<std::string, size_t> labels;
    for (size_t i = 0; i < body.size(); i++)
        if (body[i].opcode == 0)
            labels[body[i].label] = i;
    std::vector<std::optional<State>> in(body.size());
    std::vector<size_t> work;
    auto join = [&](size_t to, const State& st) {
        const State joined = in[to] ? meet(*in[to], st) : st;
        if (in[to] && joined == *in[to])
            return;
        in[to] = joined;
        work.push_back(to);
    };
    if (!body.empty())
        join(0, entry);
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        const XEffect e = x_effect(body[i]);
        std::vector<size_t> targets;
        for (const Operand& op : body[i].operands)
            x_targets(op, labels, targets);
        for (size_t t : targets)
            join(t, branch(body[i], e, *in[i]));
        if (e.falls && i + 1 < body.size())
            join(i + 1, after(body[i], e, *in[i]));
    }
    return in;
}

// "LINE: function: what" for each instruction that can find a register of
// its live count unwritten on some path into it. Paths join at labels, where
// only what every path wrote counts as written.
inline std::vector<std::string> unwritten_xregs(const qasm::Listing& listing)
{
    std::vector<std::string> found;
    for (const qasm::Function& f : listing.functions) {
        if (is_bif(listing.module, f))
            continue;
        const std::vector<Instruction>& body = f.body;
        XRegs args;
        for (uint64_t r = 0; r < f.arity && r < args.size(); r++)
            args.set(r);
        const std::vector<std::optional<XRegs>> in = forward_flow(
            body, args, [](const XRegs& a, const XRegs& b) { return a & b; },
            [](const Instruction&, const XEffect& e, const XRegs& regs) {
                return e.edge == XEdge::HANDLER   ? XRegs().set(0).set(1).set(2).set(3)
                       : e.edge == XEdge::NOTHING ? XRegs()
                                                  : regs;
            },
            [](const Instruction& ins, const XEffect& e, const XRegs& regs) { return x_after(ins, e, regs); });
        for (size_t i = 0; i < body.size(); i++) {
            if (!in[i])
                continue;  // no path reaches it
            XRegs regs = *in[i];
            for (const XStep& s : x_effect(body[i]).steps) {
                XRegs missing;
                for (long r = 0; r < s.live && r < (long)missing.size(); r++)
                    missing[r] = !regs[r];
                if (missing.any())
                    found.push_back(std::to_string(body[i].line) + ": " + f.name + "/" + std::to_string(f.arity) +
                                    ": " + gen_opc[body[i].opcode].name + " (live " + std::to_string(s.live) +
                                    ") with " + x_list(missing) + " unwritten");
                for (long r : s.writes)
                    if (r >= 0)
                        regs.set(r);
            }
        }
    }
    return found;
}

// "function line: yN" for each slot an instruction that can collect could
// find unwritten on some path into it: a forward flow over each function
// like the one for X registers, where a catch or try handler finds what was
// written when its slot was set, and a slot reported once counts as written
// from there on.
inline std::vector<std::string> unwritten_slots(const qasm::Listing& listing)
{
    std::vector<std::string> found;
    for (const qasm::Function& f : listing.functions) {
        if (is_bif(listing.module, f))
            continue;
        const std::vector<Instruction>& body = f.body;
        const std::vector<std::optional<YState>> in = forward_flow(
            body, YState{}, y_join,
            [](const Instruction& ins, const XEffect& e, const YState& st) {
                return e.edge == XEdge::HANDLER ? y_after(ins, st) : st;
            },
            [](const Instruction& ins, const XEffect&, const YState& st) { return y_after(ins, st); });
        std::bitset<DRUX_MAX_REG> reported;
        for (size_t i = 0; i < body.size(); i++) {
            if (!in[i] || !collects(body[i].opcode))
                continue;
            for (long y = 0; y < in[i]->size && y < (long)reported.size(); y++)
                if (!in[i]->done[y] && !reported[y]) {
                    reported.set(y);
                    found.push_back(f.name + "/" + std::to_string(f.arity) + " line " +
                                    std::to_string(body[i].line) + ": y" + std::to_string(y));
                }
        }
    }
    return found;
}

// Both checks' findings as "file:line: ..." lines; empty when there are none.
inline std::string stale_roots(const qasm::Listing& listing, const std::string& file)
{
    std::string report;
    for (const std::string& fault : unwritten_slots(listing))
        report += file + ": " + fault + " unwritten\n";
    for (const std::string& fault : unwritten_xregs(listing))
        report += file + ":" + fault + "\n";
    return report;
}

}  // namespace listing_check
