// The load-time transformation engine: the rule list of
// drux/code/drux_transform_rules.h, read once into match tables indexed by
// the head's generic opcode, and the matcher, predicates and generators that
// apply them to the loader's window.
#include "drux/code/drux_transform.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "drux/code/drux_transform_rules.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/qmb_process.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_hash.h"
#include "sys/posix/qrts_exit.h"

namespace {

// ---------------------------------------------------------------------------
// The match tables

constexpr int MAX_VARS = 16;
// An instruction pattern has MAX_ARGS + 2 operand slots, so ten, a list counting as one;
// parse_instr refuses a rule that writes more.
constexpr int MAX_ARGS = 8;
// Sixteen set bits, one per tag number from 0 to 15. match_instr tests KIND_BIT(type) against such
// a mask.
constexpr Uint ANY_KIND = 0xFFFF;
constexpr Uint KIND_BIT(Uint k) { return Uint(1) << k; }
// The kinds written as the letter c in the rule list; kind_mask expands it.
constexpr Uint CONSTANT_KINDS = KIND_BIT(DRUX_TAG_i) | KIND_BIT(DRUX_TAG_a) | KIND_BIT(DRUX_TAG_n) | KIND_BIT(DRUX_TAG_q);
// The kinds written as the letter s: the constants plus both register kinds.
constexpr Uint SOURCE_KINDS = CONSTANT_KINDS | KIND_BIT(DRUX_TAG_x) | KIND_BIT(DRUX_TAG_y);

// A function an import may name, by atoms and its row in bif_table.
struct ImportSpec {
    // Built by import_spec while the rules are parsed. The atoms serve the comparison by name, bif
    // the comparison by row; which one is used depends on the instruction the import stands in.
    Term module, function;
    Uint arity;
    const BifEntry* bif;  // null when no row names it
};

// How match_instr and build_template treat an operand. The kind mask and an import are checked
// apart from this, so an OPND_ANY operand can still be restricted.
enum OperandWhat : int {
    OPND_ANY,    // kinds only
    OPND_VAR,    // bound to or compared with a variable
    OPND_FIXED,  // a fixed kind and value
    OPND_LIST,   // the remaining operands
};

// One operand as written in a rule, on either side of the arrow. In a pattern, kinds, import and
// what are successive tests that must all pass; in a replacement, what selects whether a bound
// list, a fixed operand or a bound variable is copied out.
struct OperandPat {
    OperandWhat what;
    Uint kinds;   // accepted kinds (patterns)
    int var;      // variable index, or -1
    Uint kind;    // OPND_FIXED: the kind
    Uint value;   // OPND_FIXED: the value
    int import;   // index in the import specs, or -1
    bool by_bif;  // an import compared by BIF row rather than by name
};

// One instruction of a rule, used both for patterns and for replacements. The number of operands a
// record must have is count, less one when list is set, because a list may take up any number of
// places, none included.
struct InstrPat {
    int op;
    int count;  // operands written, a list counting as one
    bool list;  // the last written operand is a list
    OperandPat opnd[MAX_ARGS + 2];
};

// Var and Var+1 are two variables with the same base and different offsets. They are bound
// separately, and bind checks that the register numbers lie as far apart as the offsets.
struct Variable {
    std::string base;
    int offset;  // Var+1: 1
};

// One predicate call of a rule. fn is the position in the predicates table, found by name and
// argument count when the rule is parsed.
struct Guard {
    int fn;
    int nargs;
    int var[4];     // variable index, or -1 for a number
    Sint value[4];  // the number
};

// A parsed rule: up to three consecutive instructions to match, the guards that must hold, and
// either a generator or a template of up to eight instructions. With no generator and nrepl 0 the
// matched instructions are simply removed. Variables are referred to by their index in vars, which
// is also the index into the bindings of a Ctx.
struct Rule {
    int npat;
    InstrPat pat[3];
    int nguard;
    Guard guard[4];
    int generator;  // -1: the template below
    int gen_nargs;
    int gen_var[8];
    int nrepl;
    InstrPat repl[8];
    int nvars;
    Variable vars[MAX_VARS];
};

// In the order of the rule list, which is the order of trial: for one head the first rule that
// matches wins. Filled once by drux_transform_init.
std::vector<Rule> rules;
std::vector<ImportSpec> imports;
// Per generic opcode, the first rule of that head and the number of rules.
int first_rule[DRUX_NUM_GENERIC_OPS];
// Zero for a head without rules, so that qrts_transform_engine never reaches the -1 that
// first_rule holds for it.
int rule_count[DRUX_NUM_GENERIC_OPS];

// ---------------------------------------------------------------------------
// Bindings while a rule is tried

struct Binding {
    // Cleared for each rule tried. For a plain variable arg is a copy of the operand; for a list
    // variable list points into the operands of the matched record itself, so it is valid until
    // try_rule frees that record, and a write through it changes the record.
    bool bound;
    DruxOpArg arg;
    DruxOpArg* list;  // a list variable: its operands
    int count;
};

// The state of one attempt at one rule, passed to its guards and its generator.
struct Ctx {
    DruxPreparedCode* stp;
    const Rule* rule;
    Binding b[MAX_VARS];

    // Does not test bound. Guard and generator arguments are looked up without creating variables,
    // so each one stems from the patterns, and those are matched in full before a guard runs.
    const DruxOpArg& op(int v) const { return b[v].arg; }
};

// Drops whatever a register operand carries above its number, so that two mentions of the same
// register compare equal. The mask works because DRUX_MAX_REG is a power of two. Other kinds keep
// their whole value.
Uint reg_number(const DruxOpArg& a)
{
    return (a.type == DRUX_TAG_x || a.type == DRUX_TAG_y) ? (a.val & (DRUX_MAX_REG - 1)) : a.val;
}

// Two operands are the same: equal kinds, and registers by number, every
// empty list alike, anything else by value.
bool same_operand(const DruxOpArg& a, const DruxOpArg& b)
{
    // A kind is part of the identity: x register 1 and the small integer 1 have equal values but
    // are different operands.
    if (a.type != b.type)
        return false;
    if (a.type == DRUX_TAG_n)
        return true;
    return reg_number(a) == reg_number(b);
}

// ---------------------------------------------------------------------------
// Records

DruxOp* new_op(DruxPreparedCode* stp, int op, int arity)
{
    // The caller must fill in all arity operands. More than DRUX_OP_INLINE_ARGS of them need an
    // array of their own, and r->a is pointed at it.
    DruxOp* r = druxopallocator_new_op(&stp->op_allocator);
    r->op = op;
    r->arity = arity;
    if (arity > DRUX_OP_INLINE_ARGS)
        r->a = (DruxOpArg*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, (Uint)arity * sizeof(DruxOpArg));
    return r;
}

// Appends records to a chain under construction.
struct Chain {
    // add does not clear the next link of what it appends: it relies on fresh records having a
    // null one, as does try_rule when it looks for the tail of a replacement. An empty chain has a
    // null head, which a generator must not return for a match.
    DruxOp* head = nullptr;
    DruxOp* tail = nullptr;
    void add(DruxOp* r)
    {
        if (tail)
            tail->next = r;
        else
            head = r;
        tail = r;
    }
};

// The next link is read before the record goes back to the allocator. The chain must end in null,
// so a caller that frees part of the window has to cut it off first.
void free_chain(DruxPreparedCode* stp, DruxOp* r)
{
    while (r) {
        DruxOp* next = r->next;
        druxopallocator_free_op(&stp->op_allocator, r);
        r = next;
    }
}

DruxOpArg arg(Uint kind, Uint value) { return DruxOpArg{kind, value}; }

// ---------------------------------------------------------------------------
// Imports

const DruxFileImport* import_of(DruxPreparedCode* stp, const DruxOpArg& a)
{
    // An import operand is an index of kind u. The index is unsigned, so the one comparison covers
    // every value outside the table.
    if (a.type != DRUX_TAG_u || a.val >= (Uint)stp->file.imports.count)
        return nullptr;
    return &stp->file.imports.entries[a.val];
}

// import_of has to come first: it proves that the index is in range for bif_imports too. Null
// means that the operand is no import, that the import has no BIF, or that no BIF table was set
// up.
const BifEntry* bif_of(DruxPreparedCode* stp, const DruxOpArg& a)
{
    if (!import_of(stp, a) || !stp->bif_imports)
        return nullptr;
    return stp->bif_imports[a.val];
}

// Compares atoms word by word, which is enough since equal atoms are equal terms.
bool import_names(DruxPreparedCode* stp, const DruxOpArg& a, Term module, Term function, Uint arity)
{
    const DruxFileImport* imp = import_of(stp, a);
    return imp && imp->module == module && imp->function == function && (Uint)imp->arity == arity;
}

// Compared by row, an import without a BIF fails even when the rule's own import has none: two
// nulls do not count as a match.
bool import_matches(DruxPreparedCode* stp, const OperandPat& p, const DruxOpArg& a)
{
    const ImportSpec& spec = imports[p.import];
    if (p.by_bif) {
        const BifEntry* bif = bif_of(stp, a);
        return bif && bif == spec.bif;
    }
    return import_names(stp, a, spec.module, spec.function, spec.arity);
}

// ---------------------------------------------------------------------------
// Predicates

bool is_bif(Ctx& c, const Guard& g) { return bif_of(c.stp, c.op(g.var[0])) != nullptr; }

// Needs both the module's own resolution to a BIF and an export entry in the active code whose
// bif_number is set. The row's kind then decides, and BIF_KIND_FULL is the one that counts as
// heavy here.
bool bif_is_heavy(Ctx& c, const Guard& g)
{
    const DruxFileImport* imp = import_of(c.stp, c.op(g.var[0]));
    if (!imp || !bif_of(c.stp, c.op(g.var[0])))
        return false;
    export_* ep = qrts_find_export_entry(imp->module, imp->function, imp->arity, qrts_active_code_ix());
    return ep && ep->bif_number >= 0 && bif_table[ep->bif_number].kind == BIF_KIND_FULL;
}

// True for throw/1, exit/1, error/1 to error/3 and nif_error/1 and nif_error/2 of the quimbo
// module. The arity matters: exit/2, for example, answers false.
bool bif_always_raises(Ctx& c, const Guard& g)
{
    const DruxFileImport* imp = import_of(c.stp, c.op(g.var[0]));
    if (!imp || imp->module != am_quimbo)
        return false;
    Term f = imp->function;
    int n = imp->arity;
    return ((f == am_throw || f == am_exit) && n == 1) || (f == am_error && n >= 1 && n <= 3) ||
           (f == am_nif_error && (n == 1 || n == 2));
}

// Listed functions are matched by name alone, whatever the arity. is_function is handled apart
// because it counts with one argument only; with two it falls through to false.
bool bif_never_fails(Ctx& c, const Guard& g)
{
    static const Term names[] = {am_ne, am_lt, am_ne_exact, am_eq_exact, am_le, am_eq, am_gt, am_ge,
                                 am_is_atom, am_is_boolean, am_is_binary, am_is_bitstring, am_is_float,
                                 am_is_integer, am_is_list, am_is_map, am_is_number, am_is_pid, am_is_port,
                                 am_is_reference, am_is_tuple};
    const DruxFileImport* imp = import_of(c.stp, c.op(g.var[0]));
    if (!imp || imp->module != am_quimbo)
        return false;
    if (imp->function == am_is_function && imp->arity == 1)
        return true;
    for (Term name : names)
        if (imp->function == name)
            return true;
    return false;
}

// A call that neither runs a BIF nor applies.
bool plain_call(Ctx& c, const Guard& g)
{
    // An operand that is not a valid import answers false as well, so a rule guarded by this
    // cannot fire on a malformed call.
    const DruxOpArg& f = c.op(g.var[0]);
    if (!import_of(c.stp, f) || bif_of(c.stp, f))
        return false;
    return !import_names(c.stp, f, am_quimbo, am_apply, 2) && !import_names(c.stp, f, am_quimbo, am_apply, 3);
}

bool not_equal(Ctx& c, const Guard& g) { return !same_operand(c.op(g.var[0]), c.op(g.var[1])); }

// Reads value[1] directly, so the second argument in the rule must be a number; parse_rule stores
// a zero there for a variable. Example: with a limit of 16, x register 15 answers false and 16
// true.
bool reg_at_least(Ctx& c, const Guard& g) { return (Sint)reg_number(c.op(g.var[0])) >= g.value[1]; }

// Reads the mark that build_loop_rec puts on a label. The answer therefore depends on order: the
// loop_rec that names the label must have been transformed before the label itself is offered to
// the rules.
bool loop_rec_target(Ctx& c, const Guard& g)
{
    const DruxOpArg& l = c.op(g.var[0]);
    return l.type == DRUX_TAG_u && c.stp->labels && l.val < (Uint)c.stp->file.code.label_count &&
           c.stp->labels[l.val].loop_rec_target;
}

// Size (the number of list operands) and the list of a list variable.
struct PairList {
    Uint size;
    DruxOpArg* list;
};

// Takes the list from the guard's second argument. The first, the size operand of the instruction,
// is not looked at: the size is the number of operands the record really has.
PairList pairs(Ctx& c, const Guard& g)
{
    const Binding& l = c.b[g.var[1]];
    return {(Uint)l.count, l.list};
}

// Asks for at least six value and label pairs, all small integers, that lie close together.
// build_jump_table relies on this check for the size of its table.
bool fits_jump_table(Ctx& c, const Guard& g)
{
    PairList p = pairs(c, g);
    if (p.size < 12 || p.size % 2)
        return false;
    // Starts with the range inside out, so the first value sets both ends. Values are compared as
    // unsigned words: a select over -1 and 0 spans nearly the whole word range and is refused,
    // while one over -6 to -1 is fine.
    Uint lo = ~(Uint)0, hi = 0;
    for (Uint i = 0; i < p.size; i += 2) {
        if (p.list[i].type != DRUX_TAG_i || p.list[i + 1].type != DRUX_TAG_f)
            return false;
        lo = std::min(lo, p.list[i].val);
        hi = std::max(hi, p.list[i].val);
    }
    // The table gets hi - lo + 1 slots, so at most one more than the number of list operands.
    // Example with six pairs, size 12: values from 1 to 13 give 12 and pass, values from 1 to 14
    // give 13 and do not.
    return hi - lo <= p.size;
}

// True when the values are of more than one kind. Comparing with the first value is enough, since
// any mixture must differ from it somewhere.
bool select_split(Ctx& c, const Guard& g)
{
    PairList p = pairs(c, g);
    if (p.size < 2 || p.size % 2)
        return false;
    for (Uint i = 2; i < p.size; i += 2)
        if (p.list[i].type != p.list[0].type)
            return true;
    return false;
}

// Each value must be a literal and each target a label; an empty list answers false.
bool select_all_literals(Ctx& c, const Guard& g)
{
    PairList p = pairs(c, g);
    if (p.size < 2 || p.size % 2)
        return false;
    for (Uint i = 0; i < p.size; i += 2)
        if (p.list[i].type != DRUX_TAG_q || p.list[i + 1].type != DRUX_TAG_f)
            return false;
    return true;
}

// Accepts values that can be searched as single words. Among literals only floats qualify, so one
// bignum or compound literal in the list makes the whole select unsuitable.
bool select_searchable(Ctx& c, const Guard& g)
{
    PairList p = pairs(c, g);
    if (p.size < 2 || p.size % 2)
        return false;
    for (Uint i = 0; i < p.size; i += 2) {
        const DruxOpArg& v = p.list[i];
        if (p.list[i + 1].type != DRUX_TAG_f)
            return false;
        bool ok = v.type == DRUX_TAG_i || v.type == DRUX_TAG_a || v.type == DRUX_TAG_v ||
                  (v.type == DRUX_TAG_q && is_float(druxfile_get_literal(&c.stp->file, (Sint)v.val)));
        if (!ok)
            return false;
    }
    return true;
}

// The kind is tested first, because for any other kind the value is not an index into the
// literals.
bool is_empty_map_literal(Ctx& c, const Guard& g)
{
    const DruxOpArg& src = c.op(g.var[0]);
    if (src.type != DRUX_TAG_q)
        return false;
    Term t = druxfile_get_literal(&c.stp->file, (Sint)src.val);
    return is_map(t) && qrts_map_size(t) == 0;
}

// Tests the keys, which stand at the even places; the values may be of any kind. With the test for
// an even size the largest list accepted has 64 operands, 32 pairs, and an empty one passes too.
bool small_map_literal(Ctx& c, const Guard& g)
{
    PairList p = pairs(c, g);
    if (p.size > 65 || p.size % 2)
        return false;
    for (Uint i = 0; i < p.size; i += 2)
        if (!(KIND_BIT(p.list[i].type) & CONSTANT_KINDS))
            return false;
    return true;
}

// Asks the active export entries rather than the module's imports, since the function is given as
// three operands. Module and function must be atoms and the arity a plain number.
bool mfa_is_bif(Ctx& c, const Guard& g)
{
    const DruxOpArg &m = c.op(g.var[0]), &f = c.op(g.var[1]), &a = c.op(g.var[2]);
    if (m.type != DRUX_TAG_a || f.type != DRUX_TAG_a || a.type != DRUX_TAG_u)
        return false;
    export_* ep = qrts_find_export_entry(m.val, f.val, a.val, qrts_active_code_ix());
    return ep && ep->bif_number >= 0;
}

// A guard with an effect: it sorts the list of the matched record in place, and the new order
// stays even if the rule fails later. That does no harm to the instruction because keys and their
// partners move together. The generator that follows sees the sorted list.
bool map_key_sort(Ctx& c, const Guard& g)
{
    PairList p = pairs(c, g);
    return drux_load_map_key_sort(c.stp, p.size, p.list) != 0;
}

// Both low bits of the debugger flags must be set, hence the comparison with 3 instead of a plain
// test for non-zero. Without a load header the answer is false.
bool line_breakpoints(Ctx& c, const Guard&)
{
    return c.stp->load_hdr && (c.stp->load_hdr->debugger_flags & 3) == 3;
}

// name and nargs are what a rule's guard is looked up by, so an entry can be renamed only together
// with the rules that use it.
struct Predicate {
    const char* name;
    int nargs;
    bool (*fn)(Ctx&, const Guard&);
};

// Guard::fn is a position in this table, worked out at start-up, so entries may be added or moved
// freely.
const Predicate predicates[] = {
    {"xform_is_bif", 1, is_bif},
    {"xform_bif_is_heavy", 1, bif_is_heavy},
    {"xform_bif_always_raises", 1, bif_always_raises},
    {"xform_bif_never_fails", 1, bif_never_fails},
    {"xform_plain_call", 1, plain_call},
    {"ne", 2, not_equal},
    {"xform_reg_at_least", 2, reg_at_least},
    {"xform_loop_rec_target", 1, loop_rec_target},
    {"xform_fits_jump_table", 2, fits_jump_table},
    {"xform_select_split", 2, select_split},
    {"xform_select_all_literals", 2, select_all_literals},
    {"xform_select_searchable", 2, select_searchable},
    {"xform_is_empty_map_literal", 1, is_empty_map_literal},
    {"xform_small_map_literal", 2, small_map_literal},
    {"xform_mfa_is_bif", 3, mfa_is_bif},
    {"drux_load_map_key_sort", 2, map_key_sort},
    {"xform_line_breakpoints", 0, line_breakpoints},
};

// ---------------------------------------------------------------------------
// Generators. Each answers the chain it built, or null to make the rule
// not match (it then has built nothing).

// The native-endian flag resolved for this little-endian machine.
Uint resolve_flags(Uint f)
{
    // Replaces the native bit by the little bit and leaves the others alone. Example: 16 becomes
    // 2, 20 becomes 6, and 4 stays 4.
    constexpr Uint LITTLE = 2, NATIVE = 16;
    return (f & NATIVE) ? ((f & ~NATIVE) | LITTLE) : f;
}

// For instructions with a fixed number of operands. The arguments are copied, so they may refer to
// operands of records about to be freed.
DruxOp* op_of(DruxPreparedCode* stp, int opcode, std::initializer_list<DruxOpArg> args)
{
    DruxOp* r = new_op(stp, opcode, (int)args.size());
    int i = 0;
    for (const DruxOpArg& a : args)
        r->a[i++] = a;
    return r;
}

// v is the generator's argument list from the rule, holding variable indices, and i a position in
// it. The numbers used in the generators below therefore follow the order of arguments written in
// the rule list.
const DruxOpArg& gen_arg(Ctx& c, const int* v, int i) { return c.op(v[i]); }
const Binding& gen_list(Ctx& c, const int* v, int i) { return c.b[v[i]]; }

// Besides building the instruction this marks the fail label, which the xform_loop_rec_target
// guard tests when that label comes up. A fail operand that is no label, or is out of range, is
// passed on without a mark.
DruxOp* build_loop_rec(Ctx& c, const int* v)
{
    const DruxOpArg& fail = gen_arg(c, v, 0);
    if (fail.type == DRUX_TAG_f && c.stp->labels && fail.val < (Uint)c.stp->file.code.label_count)
        c.stp->labels[fail.val].loop_rec_target = 1;
    return op_of(c.stp, DRUX_GENOP_i_loop_rec_1, {fail});
}

// With a constant key the hash is computed once at load time and stored in the instruction.
// drux_load_get_term answers 0 for a key in a register, which selects the form without a hash.
DruxOp* build_get(Ctx& c, const int* v)
{
    const DruxOpArg &src = gen_arg(c, v, 0), &dst = gen_arg(c, v, 1);
    Term t = drux_load_get_term(c.stp, src.type, src.val);
    if (t)
        return op_of(c.stp, DRUX_GENOP_i_get_hash_3, {src, arg(DRUX_TAG_u, qrts_pd_make_hx(t)), dst});
    return op_of(c.stp, DRUX_GENOP_i_get_2, {src, dst});
}

// Packs two arguments into one word, the flags in the low three bits and argument 4 above them.
// Resolving the flags first matters, as the native bit, 16, would land among the shifted bits.
// Example: flags 16 and argument 4 equal to 1 give 2 | 8 = 10. The first two arguments also change
// places.
DruxOp* build_bs_get_float2(Ctx& c, const int* v)
{
    Uint flags = resolve_flags(gen_arg(c, v, 5).val) | (gen_arg(c, v, 4).val << 3);
    return op_of(c.stp, DRUX_GENOP_i_bs_get_float2_6,
                 {gen_arg(c, v, 1), gen_arg(c, v, 0), gen_arg(c, v, 2), gen_arg(c, v, 3), arg(DRUX_TAG_u, flags),
                  gen_arg(c, v, 6)});
}

DruxOp* build_bs_get_utf16(Ctx& c, const int* v)
{
    return op_of(c.stp, DRUX_GENOP_i_bs_get_utf16_4,
                 {gen_arg(c, v, 1), gen_arg(c, v, 0), arg(DRUX_TAG_u, resolve_flags(gen_arg(c, v, 2).val)),
                  gen_arg(c, v, 3)});
}

DruxOp* build_bs_skip_utf16(Ctx& c, const int* v)
{
    return op_of(c.stp, DRUX_GENOP_i_bs_skip_utf16_3,
                 {gen_arg(c, v, 1), gen_arg(c, v, 0), arg(DRUX_TAG_u, resolve_flags(gen_arg(c, v, 2).val))});
}

// The same choice as in build_get: a constant key gets its hash stored in front of the
// destination, any other key takes the form without one.
DruxOp* build_get_map_element(Ctx& c, const int* v)
{
    const DruxOpArg &fail = gen_arg(c, v, 0), &src = gen_arg(c, v, 1), &key = gen_arg(c, v, 2),
                    &dst = gen_arg(c, v, 3);
    Term t = drux_load_get_term(c.stp, key.type, key.val);
    if (t)
        return op_of(c.stp, DRUX_GENOP_i_get_map_element_hash_5,
                     {fail, src, key, arg(DRUX_TAG_u, (Uint)qrts_map_hash(t)), dst});
    return op_of(c.stp, DRUX_GENOP_i_get_map_element_4, {fail, src, key, dst});
}

// Turns key and destination pairs into triples with the key's hash, so nothing is hashed at run
// time. Example: two pairs give the size operand 6 and a record of 9 operands. The keys have to be
// constants, because drux_load_get_term yields 0 instead of a term for a register.
DruxOp* build_get_map_elements(Ctx& c, const int* v)
{
    const Binding& l = gen_list(c, v, 3);
    Uint npairs = (Uint)l.count / 2;
    DruxOp* r = new_op(c.stp, DRUX_GENOP_i_get_map_elements_3, 3 + (int)(3 * npairs));
    r->a[0] = gen_arg(c, v, 0);
    r->a[1] = gen_arg(c, v, 1);
    r->a[2] = arg(DRUX_TAG_u, 3 * npairs);
    for (Uint k = 0; k < npairs; k++) {
        const DruxOpArg& key = l.list[2 * k];
        r->a[3 + 3 * k] = key;
        r->a[4 + 3 * k] = l.list[2 * k + 1];
        r->a[5 + 3 * k] = arg(DRUX_TAG_u, (Uint)qrts_map_hash(drux_load_get_term(c.stp, key.type, key.val)));
    }
    return r;
}

// Rewrites a test for keys as a fetch of their values. The values are not wanted, so all of them
// get the same destination, the highest x register. Example: two keys become two pairs, size
// operand 4 and arity 7.
DruxOp* build_has_map_fields(Ctx& c, const int* v)
{
    const Binding& l = gen_list(c, v, 3);
    DruxOp* r = new_op(c.stp, DRUX_GENOP_get_map_elements_3, 3 + 2 * l.count);
    r->a[0] = gen_arg(c, v, 0);
    r->a[1] = gen_arg(c, v, 1);
    r->a[2] = arg(DRUX_TAG_u, 2 * (Uint)l.count);
    for (int k = 0; k < l.count; k++) {
        r->a[3 + 2 * k] = l.list[k];
        r->a[4 + 2 * k] = arg(DRUX_TAG_x, DRUX_MAX_REG - 1);
    }
    return r;
}

// Operands Src Fail u=Size V1..VP L1..LP of a sorted select.
DruxOp* sorted_select(Ctx& c, int opcode, const DruxOpArg& src, const DruxOpArg& fail, const Binding& l)
{
    Uint npairs = (Uint)l.count / 2;
    // Sorts a copy, so the matched record keeps its order. The extra byte keeps the request from
    // being zero bytes for an empty list.
    DruxOpArg* sorted = (DruxOpArg*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)l.count * sizeof(DruxOpArg) + 1);
    memcpy(sorted, l.list, (Uint)l.count * sizeof(DruxOpArg));
    drux_load_sort_select_vals(sorted, npairs);
    DruxOp* r = new_op(c.stp, opcode, 3 + l.count);
    r->a[0] = src;
    r->a[1] = fail;
    r->a[2] = arg(DRUX_TAG_u, (Uint)l.count);
    // Values and labels go into separate halves at the same position, all values first. Example:
    // the pairs 5 L1 and 2 L2 are sorted and stored as 2 5 L2 L1, with the size operand 4.
    for (Uint k = 0; k < npairs; k++) {
        r->a[3 + k] = sorted[2 * k];
        r->a[3 + npairs + k] = sorted[2 * k + 1];
    }
    qrts_free(QRTS_ALC_T_TMP, sorted);
    return r;
}

// Up to ten pairs take the lins instruction, eleven or more the bins one. Both have the same
// operands, so only the opcode differs.
DruxOp* build_select_search(Ctx& c, const int* v)
{
    const Binding& l = gen_list(c, v, 3);
    int opcode = l.count / 2 < 11 ? DRUX_GENOP_i_select_val_lins_3 : DRUX_GENOP_i_select_val_bins_3;
    return sorted_select(c, opcode, gen_arg(c, v, 0), gen_arg(c, v, 1), l);
}

// Builds a table with one label for each integer from the lowest value to the highest. Example:
// values 3 and 5 give lo 3 and n 3, and the slots hold the label of 3, the fail label and the
// label of 5. The rule must have checked fits_jump_table, which keeps n small and proves the
// kinds.
DruxOp* build_jump_table(Ctx& c, const int* v)
{
    const DruxOpArg &src = gen_arg(c, v, 0), &fail = gen_arg(c, v, 1);
    const Binding& l = gen_list(c, v, 3);
    Uint lo = ~(Uint)0, hi = 0;
    for (int i = 0; i < l.count; i += 2) {
        lo = std::min(lo, l.list[i].val);
        hi = std::max(hi, l.list[i].val);
    }
    Uint n = hi - lo + 1;
    DruxOp* r = new_op(c.stp, DRUX_GENOP_i_jump_on_val_4, 4 + (int)n);
    r->a[0] = src;
    r->a[1] = fail;
    r->a[2] = arg(DRUX_TAG_u, lo);
    r->a[3] = arg(DRUX_TAG_u, n);
    // All slots get the fail label before the real targets are written over it; this is what makes
    // a value in a gap fail. If a value occurs twice, the later pair determines the slot.
    for (Uint k = 0; k < n; k++)
        r->a[4 + k] = fail;
    for (int i = 0; i < l.count; i += 2)
        r->a[4 + (l.list[i].val - lo)] = l.list[i + 1];
    return r;
}

// Copies the pairs whose value is a literal, or those whose value is not, in their old order. They
// are counted first because the record has to be allocated at its full size.
DruxOp* select_of(Ctx& c, const DruxOpArg& src, const DruxOpArg& fail, const Binding& l, bool literals)
{
    int n = 0;
    for (int i = 0; i < l.count; i += 2)
        n += (l.list[i].type == DRUX_TAG_q) == literals;
    DruxOp* r = new_op(c.stp, DRUX_GENOP_select_val_3, 3 + 2 * n);
    r->a[0] = src;
    r->a[1] = fail;
    r->a[2] = arg(DRUX_TAG_u, 2 * (Uint)n);
    int k = 3;
    for (int i = 0; i < l.count; i += 2)
        if ((l.list[i].type == DRUX_TAG_q) == literals) {
            r->a[k++] = l.list[i];
            r->a[k++] = l.list[i + 1];
        }
    return r;
}

// Splits a select into one over the values that are not literals (falling
// through when none matches) and one over the literals. Only a select that
// has both kinds is split: splitting one without literals would give the
// same select again, and the rules would never stop.
DruxOp* build_split_select(Ctx& c, const int* v)
{
    const DruxOpArg &src = gen_arg(c, v, 0), &type_fail = gen_arg(c, v, 1), &fail = gen_arg(c, v, 2);
    const Binding& l = gen_list(c, v, 4);
    int literals = 0;
    for (int i = 0; i < l.count; i += 2)
        literals += l.list[i].type == DRUX_TAG_q;
    // Tests for no literal at all and for nothing but literals. Example: a count of 8 with 4
    // literals is all literals, 2 * 4 == 8. Nothing has been built yet, so null is a plain
    // mismatch.
    if (literals == 0 || 2 * literals == l.count)
        return nullptr;
    // Only an integer can equal a literal integer (a bignum): when every
    // literal is one, the others skip their compares. A float literal is
    // compared whatever the other values are.
    bool integer_literals = true;
    for (int i = 0; i < l.count; i += 2)
        if (l.list[i].type == DRUX_TAG_q)
            integer_literals &= is_integer(druxfile_get_literal(&c.stp->file, (Sint)l.list[i].val));
    // An empty list in the place of the fail label means there is none: when no value matches,
    // control falls through to the instructions behind it.
    DruxOp* plain = select_of(c, src, arg(DRUX_TAG_n, NIL), l, false);
    DruxOp* lits = select_of(c, src, fail, l, true);
    Chain chain;
    // When both labels are the same, a source of the wrong type ends up at the same place either
    // way, so the cheap compares can go first. With different labels the type test must lead, or a
    // source that is no integer could leave through fail instead of type_fail.
    if (type_fail.val == fail.val) {
        chain.add(plain);
        if (integer_literals)
            chain.add(op_of(c.stp, DRUX_GENOP_is_integer_2, {type_fail, src}));
    } else {
        chain.add(op_of(c.stp, DRUX_GENOP_is_integer_2, {type_fail, src}));
        chain.add(plain);
    }
    chain.add(lits);
    return chain.head;
}

// The kinds are checked before sorted_select allocates anything, so a mismatch leaves nothing
// behind. The sort works on the plain arities; afterwards each is replaced by the header word of a
// tuple of that arity, which the generated code can compare directly.
DruxOp* build_select_tuple_arity(Ctx& c, const int* v)
{
    const Binding& l = gen_list(c, v, 3);
    if (l.count % 2)
        return nullptr;
    for (int i = 0; i < l.count; i += 2)
        if (l.list[i].type != DRUX_TAG_u || l.list[i + 1].type != DRUX_TAG_f)
            return nullptr;
    DruxOp* r = sorted_select(c, DRUX_GENOP_i_select_tuple_arity_3, gen_arg(c, v, 0), gen_arg(c, v, 1), l);
    Uint npairs = (Uint)l.count / 2;
    for (Uint k = 0; k < npairs; k++)
        r->a[3 + k] = arg(DRUX_TAG_v, make_arityval(r->a[3 + k].val));
    return r;
}

// is_ne_exact jumps to its label when the two are equal, so each pair becomes one test leading to
// its target. Example: values A and B with labels L1 and L2 give a test of A to L1, a test of B to
// L2 and a jump to the fail label. The order of the list is the order of the tests.
DruxOp* build_literal_compare_chain(Ctx& c, const int* v)
{
    const DruxOpArg &src = gen_arg(c, v, 0), &fail = gen_arg(c, v, 1);
    const Binding& l = gen_list(c, v, 3);
    Chain chain;
    for (int i = 0; i < l.count; i += 2)
        chain.add(op_of(c.stp, DRUX_GENOP_is_ne_exact_3, {l.list[i + 1], src, l.list[i]}));
    // A select without a fail label goes on with the next instruction.
    if (fail.type == DRUX_TAG_f)
        chain.add(op_of(c.stp, DRUX_GENOP_jump_1, {fail}));
    return chain.head;
}

// Stores the keys once as a tuple literal of the module and leaves just the values as operands. A
// value belongs to the key at the same position, so both loops must walk the list in the same
// order. Example: two pairs give the operand 2 for the count and a record of 6 operands.
DruxOp* build_small_map_literal(Ctx& c, const int* v)
{
    const Binding& l = gen_list(c, v, 3);
    Uint npairs = (Uint)l.count / 2;
    Term keys = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    if (npairs) {
        Term* tuple = (Term*)qrts_alloc(QRTS_ALC_T_TMP, (npairs + 1) * sizeof(Term));
        tuple[0] = make_arityval(npairs);
        for (Uint k = 0; k < npairs; k++)
            tuple[k + 1] = drux_load_get_term(c.stp, l.list[2 * k].type, l.list[2 * k].val);
        // keys changes its meaning here: up to this point it is a term, from now on the index of
        // that term among the file's literals, as the operand of kind q needs. The temporary tuple
        // is freed in between, so nothing below may use the old term.
        keys = make_boxed(tuple);
        Sint index = druxfile_add_literal(&c.stp->file, keys, 1);
        qrts_free(QRTS_ALC_T_TMP, tuple);
        keys = (Term)index;
    } else {
        keys = (Term)druxfile_add_literal(&c.stp->file, keys, 1);
    }
    DruxOp* r = new_op(c.stp, DRUX_GENOP_i_new_small_map_lit_4, 4 + (int)npairs);
    r->a[0] = gen_arg(c, v, 0);
    r->a[1] = gen_arg(c, v, 1);
    r->a[2] = arg(DRUX_TAG_q, keys);
    r->a[3] = arg(DRUX_TAG_u, npairs);
    for (Uint k = 0; k < npairs; k++)
        r->a[4 + k] = l.list[2 * k + 1];
    return r;
}

// A fun creation naming a lambda the module does not have cannot be given
// code: the rule does not match and the load fails.
DruxOp* build_make_fun3(Ctx& c, const int* v)
{
    const DruxOpArg &fun = gen_arg(c, v, 0), &dst = gen_arg(c, v, 1), &num_free = gen_arg(c, v, 2);
    const Binding& env = gen_list(c, v, 3);
    // Protects both tables indexed by fun.val below, the lambdas and their literals.
    if (fun.val >= (Uint)c.stp->file.lambdas.count)
        return nullptr;
    const DruxFileLambda& lambda = c.stp->file.lambdas.entries[fun.val];
    // The instruction and the lambda table disagree about the environment, so an error instruction
    // is loaded in place of the fun creation. This must precede the uses of num_free below, which
    // take the two numbers as equal.
    if (num_free.val != (Uint)lambda.num_free)
        return op_of(c.stp, DRUX_GENOP_i_lambda_error_1, {arg(DRUX_TAG_o, 0)});
    // A fun with an environment has to be created at run time. The lambda's arity includes the
    // free variables, so the operand is the difference: arity 3 with one free variable gives 2.
    if (num_free.val > 0) {
        DruxOp* r = new_op(c.stp, DRUX_GENOP_i_make_fun3_4, 4 + env.count);
        r->a[0] = arg(DRUX_TAG_u, fun.val);
        r->a[1] = dst;
        r->a[2] = arg(DRUX_TAG_u, (Uint)(lambda.arity - lambda.num_free));
        r->a[3] = num_free;
        for (int k = 0; k < env.count; k++)
            r->a[4 + k] = env.list[k];
        return r;
    }
    // Without free variables every creation gives the same fun, so one literal per lambda is made
    // at its first use, remembered here and reused by the later ones. The instruction shrinks to a
    // move of that literal.
    Sint* literal = &c.stp->lambda_literals[fun.val];
    if (*literal == DRUX_NO_LAMBDA_LITERAL) {
        // The back end fills in the fun entry when it registers the lambdas.
        Term fun_obj[FUN_HEADER_SIZE] = {make_fun_header((Uint)lambda.arity, 0, FUN_KIND_LOCAL), 0};
        *literal = druxfile_add_literal(&c.stp->file, make_boxed(fun_obj), 0);
    }
    return op_of(c.stp, DRUX_GENOP_move_2, {arg(DRUX_TAG_q, (Uint)*literal), dst});
}

// Collects what must follow the body of a function: padding for a possible native implementation,
// then a trampoline if the function is the body of a fun with an environment.
DruxOp* build_func_end(Ctx& c, const int* v)
{
    DruxPreparedCode* stp = c.stp;
    const DruxOpArg& entry = gen_arg(c, v, 0);
    Chain chain;
    if (stp->may_load_nif) {
        // Without a table saying which functions are native, each function of a module that may
        // load them gets the padding. With one, its entry decides; function_number counts from 1
        // and the table from 0, so the test for a positive number also keeps the index from going
        // below zero.
        const byte* nifs = stp->load_hdr ? stp->load_hdr->are_nifs : nullptr;
        if (!nifs || (stp->function_number > 0 && nifs[stp->function_number - 1]))
            chain.add(op_of(stp, DRUX_GENOP_i_nif_padding_0, {}));
    }
    // The entry label leads back to a lambda, if there is one. A lambda without free variables
    // needs no trampoline, as nothing has to be unpacked for it.
    if (entry.type == DRUX_TAG_f && stp->labels && entry.val < (Uint)stp->file.code.label_count) {
        Sint32 lambda = stp->labels[entry.val].lambda;
        if (lambda >= 0 && lambda < stp->file.lambdas.count && stp->file.lambdas.entries[lambda].num_free > 0) {
            const DruxFileLambda& l = stp->file.lambdas.entries[lambda];
            chain.add(op_of(stp, DRUX_GENOP_i_lambda_trampoline_4,
                            {arg(DRUX_TAG_u, (Uint)lambda), entry, arg(DRUX_TAG_u, (Uint)l.arity),
                             arg(DRUX_TAG_u, (Uint)l.num_free)}));
        }
    }
    // A null chain would say that the rule does not match. A placeholder instruction keeps an
    // empty result apart from a mismatch.
    if (!chain.head)
        chain.add(op_of(stp, DRUX_GENOP_delete_me_0, {}));
    return chain.head;
}

// The operands each bs_match command takes, its name included.
int bs_match_command_size(const DruxOpArg& cmd)
{
    // Size 0 stands for an unknown command, which is why an operand that is no atom answers it
    // too. build_bs_match must test for it, as a step of 0 would keep its loop from advancing.
    if (cmd.type != DRUX_TAG_a)
        return 0;
    static const struct {
        Term name;
        int size;
    } commands[] = {{am_ensure_at_least, 3}, {am_ensure_exactly, 2}, {am_binary, 6}, {am_integer, 6},
                    {am_eq_exact, 4},            {am_get_tail, 4},       {am_skip, 2}};
    for (const auto& c : commands)
        if (c.name == cmd.val)
            return c.size;
    return 0;
}

// Whether a command's operands are what the code generator reads: sizes,
// units and compared values as words (or non-negative integers; a value too
// large for a word makes the list one that never matches, below),
// destinations as registers, and a compare of at most 64 bits.
static bool bs_match_operands_ok(const DruxOpArg* cmd)
{
    // Kind o, a value too large for a word, passes here on purpose: build_bs_match deals with it
    // after the whole list has been checked.
    auto word = [&](int k) {
        return cmd[k].type == DRUX_TAG_u || cmd[k].type == DRUX_TAG_o ||
               (cmd[k].type == DRUX_TAG_i && (Sint)cmd[k].val >= 0);
    };
    auto reg = [&](int k) { return cmd[k].type == DRUX_TAG_x || cmd[k].type == DRUX_TAG_y; };
    const Term name = cmd[0].val;
    // What remains after these tests is a compare, since the caller has already looked the name up
    // in the command table. A new command there needs its own test here.
    if (name == am_ensure_at_least)
        return word(1) && word(2);
    if (name == am_ensure_exactly || name == am_skip)
        return word(1);
    if (name == am_integer || name == am_binary)
        return word(3) && word(4) && reg(5);
    if (name == am_get_tail)
        return reg(3);
    return word(2) && (cmd[2].type == DRUX_TAG_o || cmd[2].val <= 64) && word(3);  // =:=
}

// Checks the command list and passes it on. An unknown command, or a
// command cut short by the end of the list or with operands of the wrong
// kind, becomes bad_bs_match, which the load then refuses.
DruxOp* build_bs_match(Ctx& c, const int* v)
{
    const DruxOpArg &fail = gen_arg(c, v, 0), &ctx = gen_arg(c, v, 1);
    const Binding& l = gen_list(c, v, 3);
    bool never = false;
    // The step is the size of the command just checked, so the loop visits command names only and
    // not their operands.
    for (int i = 0; i < l.count;) {
        int size = bs_match_command_size(l.list[i]);
        if (size == 0)
            return op_of(c.stp, DRUX_GENOP_bad_bs_match_1, {l.list[i]});
        // The length is tested first, so that the operand check does not read beyond the list.
        // Example: a binary command takes 6 places; if it starts with 4 left, it is refused
        // without looking at its operands.
        if (i + size > l.count || !bs_match_operands_ok(&l.list[i]))
            return op_of(c.stp, DRUX_GENOP_bad_bs_match_1, {arg(DRUX_TAG_u, (Uint)size)});
        i += size;
    }
    // Runs after the check of the complete list, so a malformed list is refused even if it also
    // holds an oversized value.
    for (int i = 0; i < l.count; i++)
        never |= l.list[i].type == DRUX_TAG_o;
    // No binary can satisfy a size or value that large, so the whole match is replaced by a jump
    // to its fail label.
    if (never)
        return op_of(c.stp, DRUX_GENOP_jump_1, {fail});
    DruxOp* r = new_op(c.stp, DRUX_GENOP_i_bs_match_2, 2 + l.count);
    r->a[0] = fail;
    r->a[1] = ctx;
    memcpy(r->a + 2, l.list, (Uint)l.count * sizeof(DruxOpArg));
    return r;
}

// The flags of a construction segment from its literal list of atoms.
Uint segment_flags(DruxPreparedCode* stp, const DruxOpArg& flags)
{
    // Anything but a literal list sets no flags. Within the list, little and native count and
    // other atoms are passed over. Example: a list of native gives 16, which resolve_flags turns
    // into 2.
    if (flags.type != DRUX_TAG_q)
        return 0;
    Term list = druxfile_get_literal(&stp->file, (Sint)flags.val);
    if (!is_list(list))
        return 0;
    Uint f = 0;
    for (; is_list(list); list = CDR(list_val(list))) {
        Term atom = CAR(list_val(list));
        f |= atom == am_little ? 2 : atom == am_native ? 16 : 0;
    }
    return resolve_flags(f);
}

// Segments come in groups of six operands: type, a passed-on operand, unit,
// flags, value, size. An empty or ragged segment list, and a short string
// segment outside the string table, cannot be built: the rule does not match
// and the load fails.
// Whether the six operands of a construction segment are what the code
// generator reads: a known type, words for the number and the unit (1 to
// 256 but for the UTF types, which have none), flags
// as a word, a list or an atom (no flags), a value that is a source (for a string, bytes inside the
// string table: the size counts them) and a size that is a word, a source
// or an atom (all, or anything for the UTF types).
static bool bs_segment_ok(const DruxPreparedCode* stp, const DruxOpArg* seg)
{
    static const Term types[] = {am_integer, am_float, am_binary, am_utf8, am_utf16,
                                 am_utf32, am_string, am_append, am_private_append};
    // Whether operand k of the segment has one of the given kinds.
    auto is = [&](int k, std::initializer_list<Uint> tags) {
        for (Uint t : tags)
            if (seg[k].type == t)
                return true;
        return false;
    };
    const DruxOpArg &type = seg[0], &value = seg[4], &size = seg[5];
    if (type.type != DRUX_TAG_a || std::find(std::begin(types), std::end(types), type.val) == std::end(types))
        return false;
    if (!is(1, {DRUX_TAG_u}) || !is(2, {DRUX_TAG_u}) || !is(3, {DRUX_TAG_u, DRUX_TAG_q, DRUX_TAG_n, DRUX_TAG_a}))
        return false;
    const bool utf = type.val == am_utf8 || type.val == am_utf16 || type.val == am_utf32;
    if (!utf && (seg[2].val < 1 || seg[2].val > 256))
        return false;
    // The size is compared with what is left behind the offset, because the sum of the two could
    // wrap around. Example: in a table of 10 bytes a string at offset 8 may have 2 bytes but not
    // 3. build_bs_create_bin reads the bytes relying on this.
    if (type.val == am_string)
        return value.type == DRUX_TAG_u && size.type == DRUX_TAG_u && value.val <= stp->file.strings.size &&
               size.val <= stp->file.strings.size - value.val;
    return is(4, {DRUX_TAG_x, DRUX_TAG_y, DRUX_TAG_i, DRUX_TAG_a, DRUX_TAG_n, DRUX_TAG_q}) &&
           is(5, {DRUX_TAG_u, DRUX_TAG_x, DRUX_TAG_y, DRUX_TAG_i, DRUX_TAG_a, DRUX_TAG_q});
}

DruxOp* build_bs_create_bin(Ctx& c, const int* v)
{
    constexpr int SEG = 6;
    DruxPreparedCode* stp = c.stp;
    const DruxOpArg &fail = gen_arg(c, v, 0), &live = gen_arg(c, v, 2), &dst = gen_arg(c, v, 3);
    Uint alloc = gen_arg(c, v, 1).val;
    const Binding& segs = gen_list(c, v, 5);
    // Both this and the check of every segment come before the first record is built, as a
    // generator that answers null must have built nothing.
    if (segs.count == 0 || segs.count % SEG)
        return nullptr;
    for (int s = 0; s < segs.count; s += SEG)
        if (!bs_segment_ok(stp, segs.list + s))
            return nullptr;
    Chain chain;
    // For a private append the heap space is reserved by an instruction of its own in front, and
    // the construction then asks for none. Setting alloc to 0 is what keeps the space from being
    // requested twice.
    if (segs.list[0].type == DRUX_TAG_a && segs.list[0].val == am_private_append && alloc != 0) {
        chain.add(op_of(stp, DRUX_GENOP_test_heap_2, {arg(DRUX_TAG_u, alloc), live}));
        alloc = 0;
    }
    DruxOp* r = new_op(stp, DRUX_GENOP_i_bs_create_bin_4, 4 + segs.count);
    r->a[0] = fail;
    r->a[1] = arg(DRUX_TAG_u, alloc);
    r->a[2] = live;
    r->a[3] = dst;
    for (int s = 0; s < segs.count; s += SEG) {
        DruxOpArg* out = r->a + 4 + s;
        memcpy(out, segs.list + s, SEG * sizeof(DruxOpArg));
        // The flags are read from the original segment, and the list of atoms becomes one word
        // here.
        out[3] = arg(DRUX_TAG_u, segment_flags(stp, segs.list[s + 3]));
        // Up to four bytes are packed into an integer segment, first byte highest, so the string
        // table is not needed for them. Example: the bytes 65 and 66 give 65 * 256 + 66 = 16706
        // with unit 8 and the size still 2, so 16 bits. An empty string becomes the value 0 with
        // size 0.
        if (out[0].type == DRUX_TAG_a && out[0].val == am_string && out[5].type == DRUX_TAG_u && out[5].val <= 4) {
            Uint bytes = 0;
            const byte* p = stp->file.strings.data + out[4].val;
            for (Uint k = 0; k < out[5].val; k++)
                bytes = (bytes << 8) | p[k];
            out[0] = arg(DRUX_TAG_a, am_integer);
            out[2] = arg(DRUX_TAG_u, 8);
            out[4] = arg(DRUX_TAG_i, bytes);
        }
    }
    chain.add(r);
    return chain.head;
}

// Looked up by name and argument count like a predicate. fn gets the context and the variable
// indices of its arguments.
struct Generator {
    const char* name;
    int nargs;
    DruxOp* (*fn)(Ctx&, const int*);
};

// Rule::generator is a position in this table. The count must agree with the argument positions
// the function reads, since gen_arg does not check them.
const Generator generators[] = {
    {"xform_build_loop_rec", 1, build_loop_rec},
    {"xform_build_get", 2, build_get},
    {"xform_build_bs_get_float2", 7, build_bs_get_float2},
    {"xform_build_bs_get_utf16", 4, build_bs_get_utf16},
    {"xform_build_bs_skip_utf16", 3, build_bs_skip_utf16},
    {"xform_build_get_map_element", 4, build_get_map_element},
    {"xform_build_get_map_elements", 4, build_get_map_elements},
    {"xform_build_has_map_fields", 4, build_has_map_fields},
    {"xform_build_select_search", 4, build_select_search},
    {"xform_build_jump_table", 4, build_jump_table},
    {"xform_build_split_select", 5, build_split_select},
    {"xform_build_select_tuple_arity", 4, build_select_tuple_arity},
    {"xform_build_literal_compare_chain", 4, build_literal_compare_chain},
    {"xform_build_small_map_literal", 4, build_small_map_literal},
    {"xform_build_make_fun3", 4, build_make_fun3},
    {"xform_build_func_end", 1, build_func_end},
    {"xform_build_bs_match", 4, build_bs_match},
    {"xform_build_bs_create_bin", 6, build_bs_create_bin},
};

// ---------------------------------------------------------------------------
// Reading the rule list

[[noreturn]] void bad_rule(const char* rule, const std::string& why)
{
    // Rules are part of the program, so an error in one stops start-up instead of being reported
    // to a caller. Since this does not return, the parsers go on without an error path.
    QRTS_INTERNAL_ERROR("transformation rule \"%s\": %s", rule, why.c_str());
}

// Cuts at sep except inside single quotes, so that a quoted atom may contain the separator. Quotes
// stay in the pieces, and empty pieces are dropped, so that repeated blanks do no harm.
std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    bool quoted = false;
    // Goes one step past the last character so that the final piece is emitted by the same code as
    // the others.
    for (size_t i = 0; i <= s.size(); i++) {
        if (i < s.size() && s[i] == '\'')
            quoted = !quoted;
        if (i == s.size() || (s[i] == sep && !quoted)) {
            if (i > start)
                out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The quotes serve the rule syntax and are not part of the atom.
Term atom_of(std::string text)
{
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
        text = text.substr(1, text.size() - 2);
    return am_atom_put(text.c_str(), (Sint)text.size());
}

// A name may be written with its arity, as in name/2, which is required when several rows share
// the name: without it the second hit is an error. Opcode 0 is left out of the search.
int generic_opcode(const char* rule, const std::string& name)
{
    std::string base = name;
    int arity = -1;
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        base = name.substr(0, slash);
        arity = atoi(name.c_str() + slash + 1);
    }
    int found = -1;
    for (int op = 1; op < DRUX_NUM_GENERIC_OPS; op++)
        if (base == gen_opc[op].name && (arity < 0 || arity == gen_opc[op].arity)) {
            if (found >= 0)
                bad_rule(rule, "ambiguous instruction " + name);
            found = op;
        }
    if (found < 0)
        bad_rule(rule, "unknown instruction " + name);
    return found;
}

// Each letter adds its kinds to the mask, so xy accepts either register kind. A letter's position
// in DRUX_TAG_LETTERS is its tag number.
Uint kind_mask(const char* rule, const std::string& letters)
{
    Uint mask = 0;
    for (char ch : letters) {
        if (ch == 'c')
            mask |= CONSTANT_KINDS;
        else if (ch == 's')
            mask |= SOURCE_KINDS;
        else if (const char* p = strchr(DRUX_TAG_LETTERS, ch))
            mask |= KIND_BIT((Uint)(p - DRUX_TAG_LETTERS));
        else
            bad_rule(rule, "unknown kind letter in " + letters);
    }
    return mask;
}

// Turns a single letter into its tag number. The mask cannot be zero, which __builtin_ctzl would
// not allow, because kind_mask does not return for an unknown letter.
Uint kind_of(const char* rule, char letter) { return (Uint)__builtin_ctzl(kind_mask(rule, std::string(1, letter))); }

int import_spec(const char* rule, const std::string& text)
{
    // The first colon and the last slash are the separators, so a function whose quoted name
    // contains a slash is still read correctly, as in quimbo:'/'/2.
    size_t colon = text.find(':'), slash = text.rfind('/');
    if (colon == std::string::npos || slash == std::string::npos || slash < colon)
        bad_rule(rule, "bad import " + text);
    ImportSpec spec{atom_of(text.substr(0, colon)), atom_of(text.substr(colon + 1, slash - colon - 1)),
                    (Uint)atoi(text.c_str() + slash + 1), nullptr};
    // bif stays null for a function that is no BIF. Such an import can be matched by name but not
    // by row.
    for (const BifEntry& row : bif_table)
        if (row.module == spec.module && row.name == spec.function && row.arity == spec.arity)
            spec.bif = &row;
    // Operands keep the index and not a pointer, as the vector may move its elements while further
    // rules are read.
    imports.push_back(spec);
    return (int)imports.size() - 1;
}

// The underscore counts as a variable name here; parse_operand sorts out the anonymous one.
bool is_var_name(const std::string& t) { return !t.empty() && (isupper((unsigned char)t[0]) || t[0] == '_'); }

// Finds a variable by base and offset together, so A and A+1 get two entries. Patterns pass
// create; guards, generators and replacements do not, and so a name that no pattern binds is
// caught at start-up.
int variable(Rule& r, const char* rule, const std::string& base, int offset, bool create)
{
    for (int v = 0; v < r.nvars; v++)
        if (r.vars[v].base == base && r.vars[v].offset == offset)
            return v;
    if (!create)
        bad_rule(rule, "unbound variable " + base);
    if (r.nvars == MAX_VARS)
        bad_rule(rule, "too many variables");
    r.vars[r.nvars] = {base, offset};
    return r.nvars++;
}

// A variable operand: Var, Var+1, x(Var), y(Var+1).
bool parse_var(Rule& r, const char* rule, std::string t, OperandPat& o, bool create)
{
    // A form such as x(A+1) is taken apart from the outside in: the letter restricts the kinds to
    // x registers, what is left gives the base A and the offset 1. Answers false, without touching
    // the operand, if the text is no variable.
    Uint kinds = ANY_KIND;
    if (t.size() > 3 && (t[0] == 'x' || t[0] == 'y') && t[1] == '(' && t.back() == ')') {
        kinds = KIND_BIT(kind_of(rule, t[0]));
        t = t.substr(2, t.size() - 3);
    }
    if (!is_var_name(t))
        return false;
    int offset = 0;
    size_t plus = t.find('+');
    if (plus != std::string::npos) {
        offset = atoi(t.c_str() + plus + 1);
        t = t.substr(0, plus);
    }
    o.what = OPND_VAR;
    o.kinds = kinds;
    o.var = variable(r, rule, t, offset, create);
    return true;
}

// Reads one operand. The order of the tests decides between forms that look alike: list, import,
// underscore, a form with an equals sign, variable, single letter. Forms that only make sense for
// matching are refused in a replacement.
void parse_operand(Rule& r, const char* rule, const std::string& t, OperandPat& o, bool pattern, bool by_bif)
{
    o = OperandPat{OPND_ANY, ANY_KIND, -1, 0, 0, -1, by_bif};
    std::string text = t;
    if (text.size() > 3 && text.compare(text.size() - 3, 3, "...") == 0) {
        if (!parse_var(r, rule, text.substr(0, text.size() - 3), o, pattern))
            bad_rule(rule, "bad list " + t);
        o.what = OPND_LIST;
        return;
    }
    size_t eq = text.find('=');
    // The colon counts as the mark of an import if it comes before any equals sign. In
    // quimbo:'=:='/2 the first colon does, so this is an import; in a restriction of the form
    // Var=module:function/arity it does not, and the branch below handles it.
    if (text.find(':') != std::string::npos && (eq == std::string::npos || text.find(':') < eq || text[0] == '\'')) {
        if (!pattern)
            bad_rule(rule, "an import in a replacement");
        o.import = import_spec(rule, text);
        o.kinds = KIND_BIT(DRUX_TAG_u);
        return;
    }
    if (text == "_")
        return;
    if (eq != std::string::npos) {
        std::string left = text.substr(0, eq), right = text.substr(eq + 1);
        if (is_var_name(left)) {
            if (!pattern)
                bad_rule(rule, "a restriction in a replacement");
            // The kinds assigned below replace those parse_var has set, so the right-hand side has
            // the last word. The anonymous name restricts the operand without binding anything.
            if (left != "_")
                parse_var(r, rule, left, o, true);
            if (right.find(':') != std::string::npos) {
                o.import = import_spec(rule, right);
                o.kinds = KIND_BIT(DRUX_TAG_u);
            } else {
                o.kinds = kind_mask(rule, right);
            }
            return;
        }
        if (left.size() != 1)
            bad_rule(rule, "bad operand " + t);
        // A kind with a value, such as u=2: in a pattern it must be found, in a replacement it is
        // produced. For kind a the right side is an atom, otherwise a decimal number.
        o.what = OPND_FIXED;
        o.kind = kind_of(rule, left[0]);
        o.kinds = KIND_BIT(o.kind);
        if (o.kind == DRUX_TAG_a)
            o.value = atom_of(right);
        else
            o.value = (Uint)strtoll(right.c_str(), nullptr, 10);
        return;
    }
    if (parse_var(r, rule, text, o, pattern))
        return;
    if (text.size() == 1) {
        Uint kind = kind_of(rule, text[0]);
        // A lone letter accepts any value of its kind in a pattern. A replacement needs a definite
        // operand, so there it stands for value 0, or for NIL with kind n.
        if (pattern) {
            o.kinds = KIND_BIT(kind);
        } else {
            o.what = OPND_FIXED;
            o.kind = kind;
            o.value = kind == DRUX_TAG_n ? NIL : 0;
        }
        return;
    }
    bad_rule(rule, "bad operand " + t);
}

// An instruction of a pattern or a replacement, checked against its
// generic row: as many operands as declared, a list only in last place.
void parse_instr(Rule& r, const char* rule, const std::string& text, InstrPat& ip, bool pattern)
{
    // The first word is the instruction, the others its operands.
    std::vector<std::string> toks = split(text, ' ');
    if (toks.empty())
        bad_rule(rule, "empty instruction");
    ip.op = generic_opcode(rule, toks[0]);
    ip.count = (int)toks.size() - 1;
    if (ip.count > MAX_ARGS + 2)
        bad_rule(rule, "too many operands");
    // The three external calls compare an import by module, function and arity, which also works
    // for functions that are no BIFs. In the other instructions it is compared by its BIF row.
    bool by_bif = ip.op != DRUX_GENOP_call_ext_2 && ip.op != DRUX_GENOP_call_ext_last_3 &&
                  ip.op != DRUX_GENOP_call_ext_only_2;
    ip.list = false;
    for (int i = 0; i < ip.count; i++) {
        parse_operand(r, rule, toks[i + 1], ip.opnd[i], pattern, by_bif);
        if (ip.opnd[i].what == OPND_LIST) {
            if (i != ip.count - 1)
                bad_rule(rule, "a list must come last");
            ip.list = true;
        }
    }
    // Operands beyond the declared ones are the elements of an extended list.
    if (ip.count - (ip.list ? 1 : 0) < gen_opc[ip.op].arity)
        bad_rule(rule, "too few operands for " + toks[0]);
}

// NAME(Arg,...)
std::string parse_call(const char* rule, const std::string& text, std::vector<std::string>& args)
{
    // Arguments are split at commas outside quotes; a call without arguments gives an empty list.
    size_t open = text.find('(');
    if (open == std::string::npos || text.back() != ')')
        bad_rule(rule, "bad call " + text);
    args = split(text.substr(open + 1, text.size() - open - 2), ',');
    return text.substr(0, open);
}

void parse_rule(const char* rule)
{
    // The form is patterns separated by bars, optional guards in braces, an arrow, and the
    // replacement. All counts start at zero. The parts must be read from left to right, since the
    // patterns create the variables that the rest refers to.
    Rule r{};
    std::string_view s(rule);
    size_t arrow = s.find(" => ");
    if (arrow == std::string_view::npos)
        bad_rule(rule, "no =>");
    std::string lhs(s.substr(0, arrow)), rhs(s.substr(arrow + 4));
    std::string guards;
    size_t brace = lhs.find(" {");
    if (brace != std::string::npos) {
        // Takes off the blank and the opening brace in front and one character at the end, so the
        // closing brace must stand directly before the arrow.
        guards = lhs.substr(brace + 2, lhs.size() - brace - 3);
        lhs = lhs.substr(0, brace);
    }
    std::vector<std::string> pats = split(lhs, '|');
    if (pats.empty() || pats.size() > 3)
        bad_rule(rule, "one to three instructions");
    r.npat = (int)pats.size();
    for (int i = 0; i < r.npat; i++)
        parse_instr(r, rule, pats[i], r.pat[i], true);
    for (const std::string& g : split(guards, ' ')) {
        std::vector<std::string> args;
        std::string name = parse_call(rule, g, args);
        Guard& gd = r.guard[r.nguard++];
        gd.fn = -1;
        for (int p = 0; p < (int)(sizeof predicates / sizeof predicates[0]); p++)
            if (name == predicates[p].name && (int)args.size() == predicates[p].nargs)
                gd.fn = p;
        if (gd.fn < 0)
            bad_rule(rule, "unknown predicate " + g);
        gd.nargs = (int)args.size();
        for (int a = 0; a < gd.nargs; a++) {
            // A number goes into value with var set to -1, anything else must name a bound
            // variable. Predicates that take a number, such as reg_at_least, know which argument
            // it is.
            if (isdigit((unsigned char)args[a][0])) {
                gd.var[a] = -1;
                gd.value[a] = atoi(args[a].c_str());
            } else {
                gd.var[a] = variable(r, rule, args[a], 0, false);
            }
        }
    }
    r.generator = -1;
    std::string trimmed = rhs;
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.pop_back();
    // An empty template: try_rule then takes the matched instructions out of the window without
    // putting anything in their place.
    if (trimmed == "(deleted)") {
        r.nrepl = 0;
    } else if (trimmed.find('(') != std::string::npos && trimmed.find(' ') == std::string::npos) {
        std::vector<std::string> args;
        std::string name = parse_call(rule, trimmed, args);
        // A replacement with a parenthesis but no blank is a generator call. A template
        // instruction with an operand such as x(A) contains a blank and so takes the branch below.
        for (int g = 0; g < (int)(sizeof generators / sizeof generators[0]); g++)
            if (name == generators[g].name && (int)args.size() == generators[g].nargs)
                r.generator = g;
        if (r.generator < 0)
            bad_rule(rule, "unknown generator " + trimmed);
        r.gen_nargs = (int)args.size();
        for (int a = 0; a < r.gen_nargs; a++)
            r.gen_var[a] = variable(r, rule, args[a], 0, false);
    } else {
        std::vector<std::string> repl = split(rhs, '|');
        if (repl.size() > 8)
            bad_rule(rule, "too many replacement instructions");
        r.nrepl = (int)repl.size();
        for (int i = 0; i < r.nrepl; i++)
            parse_instr(r, rule, repl[i], r.repl[i], false);
    }
    // The loader's table marks the instructions it offers. A rule with any other head would be
    // dead, so it is refused at start-up.
    if (!gen_opc[r.pat[0].op].transform)
        bad_rule(rule, "the head is never offered to the rules");
    rules.push_back(r);
}

// ---------------------------------------------------------------------------
// Matching

// Binds or compares variable v with operand a; checks the relation with
// the other offsets of the same base (x(A) and x(A+1)).
bool bind(Ctx& c, int v, const DruxOpArg& a)
{
    Binding& b = c.b[v];
    // A second mention of a variable demands the same operand again, which is how a rule says that
    // two registers are equal.
    if (b.bound)
        return same_operand(b.arg, a);
    const Variable& var = c.rule->vars[v];
    for (int w = 0; w < c.rule->nvars; w++) {
        const Variable& other = c.rule->vars[w];
        if (w == v || !c.b[w].bound || other.base != var.base)
            continue;
        const DruxOpArg& o = c.b[w].arg;
        // Both operands, less their offsets, must give the same base register. Example: with A
        // bound to x register 3, A+1 accepts 4, as 4 - 1 = 3 - 0, and rejects 5. The subtraction
        // is signed so that an offset larger than the number does not wrap. It works whichever of
        // the two is met first.
        if (o.type != a.type || (Sint)reg_number(a) - var.offset != (Sint)reg_number(o) - other.offset)
            return false;
    }
    b.bound = true;
    b.arg = a;
    return true;
}

// Tries one pattern on one record and binds as it goes. A failure halfway leaves bindings behind,
// which is harmless because try_rule then drops the whole context.
bool match_instr(Ctx& c, const InstrPat& ip, DruxOp* op)
{
    if (op->op != ip.op)
        return false;
    // A pattern with a list takes any record with at least the declared operands, and the list may
    // be empty. Without one the number must agree exactly.
    int declared = ip.count - (ip.list ? 1 : 0);
    if (ip.list ? op->arity < declared : op->arity != declared)
        return false;
    for (int i = 0; i < ip.count; i++) {
        const OperandPat& p = ip.opnd[i];
        if (p.what == OPND_LIST) {
            Binding& b = c.b[p.var];
            b.bound = true;
            // Refers to the record instead of copying, which lets the map_key_sort guard reorder
            // the operands.
            b.list = op->a + i;
            b.count = op->arity - i;
            continue;
        }
        const DruxOpArg& a = op->a[i];
        // The cheap kind test comes first and also means that an import is looked up only for
        // operands of kind u.
        if (!(KIND_BIT(a.type) & p.kinds))
            return false;
        if (p.import >= 0 && !import_matches(c.stp, p, a))
            return false;
        if (p.what == OPND_FIXED && !same_operand(a, arg(p.kind, p.value)))
            return false;
        if (p.what == OPND_VAR && !bind(c, p.var, a))
            return false;
    }
    return true;
}

// Builds the replacement from the bindings, copying operands and list elements, so that the
// matched records can be freed afterwards. Null when the template is empty.
DruxOp* build_template(Ctx& c)
{
    Chain chain;
    for (int i = 0; i < c.rule->nrepl; i++) {
        const InstrPat& ip = c.rule->repl[i];
        // The size of the record must be known before it is allocated, so bound lists are measured
        // first.
        int arity = 0;
        for (int k = 0; k < ip.count; k++)
            arity += ip.opnd[k].what == OPND_LIST ? c.b[ip.opnd[k].var].count : 1;
        DruxOp* r = new_op(c.stp, ip.op, arity);
        int n = 0;
        for (int k = 0; k < ip.count; k++) {
            const OperandPat& p = ip.opnd[k];
            if (p.what == OPND_LIST) {
                const Binding& b = c.b[p.var];
                memcpy(r->a + n, b.list, (Uint)b.count * sizeof(DruxOpArg));
                n += b.count;
            } else if (p.what == OPND_FIXED) {
                r->a[n++] = arg(p.kind, p.value);
            } else {
                r->a[n++] = c.b[p.var].arg;
            }
        }
        chain.add(r);
    }
    return chain.head;
}

// 0 applied, -1 not matching, -2 a third instruction is needed.
int try_rule(DruxPreparedCode* stp, const Rule& rule)
{
    Ctx c;
    c.stp = stp;
    c.rule = &rule;
    memset(c.b, 0, sizeof c.b);
    DruxOp* matched[3];
    DruxOp* op = stp->window;
    for (int i = 0; i < rule.npat; i++) {
        // Two instructions that fit so far and then the end of the window call for one more to be
        // read. If the window ends sooner, the rule just does not match.
        if (!op)
            return i == 2 ? -2 : -1;
        if (!match_instr(c, rule.pat[i], op))
            return -1;
        matched[i] = op;
        op = op->next;
    }
    // Guards run in the order written and stop at the first false one, so a guard with an effect,
    // such as the sort of map keys, belongs behind those that only test.
    for (int g = 0; g < rule.nguard; g++)
        if (!predicates[rule.guard[g].fn].fn(c, rule.guard[g]))
            return -1;
    DruxOp* repl;
    if (rule.generator >= 0) {
        repl = generators[rule.generator].fn(c, rule.gen_var);
        if (!repl)
            return -1;
    } else {
        repl = build_template(c);
    }
    // The rest of the window is remembered and the matched part cut off before anything is linked,
    // otherwise free_chain would run on into instructions still to be loaded.
    DruxOp* after = matched[rule.npat - 1]->next;
    matched[rule.npat - 1]->next = nullptr;
    if (repl) {
        DruxOp* tail = repl;
        // A replacement can have several instructions, and the rest of the window goes behind the
        // last. The window then begins with the replacement, so that can be the head of another
        // rule.
        while (tail->next)
            tail = tail->next;
        tail->next = after;
        stp->window = repl;
    } else {
        stp->window = after;
    }
    // Last, because bindings of lists point into these records and the replacement has been copied
    // from them by now.
    free_chain(stp, matched[0]);
    return 0;
}

// ---------------------------------------------------------------------------
// Map keys

struct KeyPair {
    // The key as a term is kept beside the operands it came from, so that the comparison need not
    // look up literals again and the pair moves as a whole.
    Term key;
    DruxOpArg pair[2];
};

// Floats compare by a total order on their bit patterns.
Uint64 float_order(Term t)
{
    Uint64 bits;
    double d = float_val(t);
    memcpy(&bits, &d, sizeof bits);
    // Negative numbers are inverted, so a larger magnitude comes earlier, and the others get the
    // top bit and follow them. Example: -0.0 gives 0x7FFFFFFFFFFFFFFF and 0.0 gives
    // 0x8000000000000000, so the two are neighbours but distinct keys.
    return (bits >> 63) ? ~bits : bits | (Uint64(1) << 63);
}

// Atoms compare by their term words, small integers by value and floats by float_order. All other
// pairs, mixed kinds included, go to qrts_cmp_compound.
int compare_map_keys(const void* pa, const void* pb)
{
    Term a = ((const KeyPair*)pa)->key, b = ((const KeyPair*)pb)->key;
    if (is_atom(a) && is_atom(b))
        return a < b ? -1 : a > b;
    if (is_small(a) && is_small(b))
        return signed_val(a) < signed_val(b) ? -1 : signed_val(a) > signed_val(b);
    if (is_float(a) && is_float(b)) {
        Uint64 x = float_order(a), y = float_order(b);
        return x < y ? -1 : x > y;
    }
    Sint r = qrts_cmp_compound(a, b, 1, 0);
    // Reduced to a sign, because a Sint result cut down to int could lose its value.
    return r < 0 ? -1 : r > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

void drux_transform_init(void)
{
    // A second call does nothing; without this the rules would be entered twice.
    if (!rules.empty())
        return;
    static const char* const list[] = {
#define DRUX_RULE(text) text,
        DRUX_TRANSFORM_RULES(DRUX_RULE)
#undef DRUX_RULE
    };
    for (const char* rule : list)
        parse_rule(rule);
    // Index 0 is a real rule, so -1 has to mark a head without any.
    for (int op = 0; op < DRUX_NUM_GENERIC_OPS; op++)
        first_rule[op] = -1;
    for (int i = 0; i < (int)rules.size(); i++) {
        int op = rules[i].pat[0].op;
        // The engine finds the rules of a head as one run of first and count, so they must be
        // adjacent in the list. Example: if a run starts at 10 and has 3 rules so far, the next
        // one must be number 13.
        if (first_rule[op] < 0)
            first_rule[op] = i;
        else if (first_rule[op] + rule_count[op] != i)
            QRTS_INTERNAL_ERROR("the rules of %s are not together", gen_opc[op].name);
        rule_count[op]++;
    }
}

// Tries the rules of the first instruction in the window, which must not be empty, and returns
// what try_rule answers. One call applies at most one rule, since after a success the window has a
// new head.
int qrts_transform_engine(DruxPreparedCode* stp)
{
    int op = stp->window->op;
    for (int i = 0; i < rule_count[op]; i++) {
        int r = try_rule(stp, rules[first_rule[op] + i]);
        // Stops on -2 as well as on 0: an earlier rule that might still match once a third
        // instruction is there takes precedence over the later ones.
        if (r != -1)
            return r;
    }
    return -1;
}

// Turns a constant operand into its term. The answer 0 is no term and tells callers that the
// operand is not a constant, as for registers and labels.
Term drux_load_get_term(DruxPreparedCode* stp, Uint kind, Uint value)
{
    switch (kind) {
    case DRUX_TAG_i:
        return make_small((Sint)value);
    case DRUX_TAG_a:
        // The value of an atom operand is already the term.
        return value;
    case DRUX_TAG_n:
        return NIL;
    case DRUX_TAG_q:
        return druxfile_get_literal(&stp->file, (Sint)value);
    default:
        return 0;
    }
}

int drux_load_map_key_sort(DruxPreparedCode* stp, Uint size, DruxOpArg* list)
{
    // A single pair is in order as it stands. Its key is not looked at, so a result of 1 does not
    // prove in this case that the key is a constant.
    if (size == 2)
        return 1;
    Uint n = size / 2;
    KeyPair* tmp = (KeyPair*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(KeyPair) + 1);
    for (Uint i = 0; i < n; i++) {
        Term key = drux_load_get_term(stp, list[2 * i].type, list[2 * i].val);
        // Without a constant key there is no order at load time. The list has not been written to
        // yet, so it is unchanged when this answers 0.
        if (!key) {
            qrts_free(QRTS_ALC_T_TMP, tmp);
            return 0;
        }
        tmp[i] = {key, {list[2 * i], list[2 * i + 1]}};
    }
    // The copy is sorted and then written back pair by pair, so what belongs to a key stays behind
    // it.
    qsort(tmp, n, sizeof(KeyPair), compare_map_keys);
    for (Uint i = 0; i < n; i++) {
        list[2 * i] = tmp[i].pair[0];
        list[2 * i + 1] = tmp[i].pair[1];
    }
    qrts_free(QRTS_ALC_T_TMP, tmp);
    return 1;
}

void drux_load_sort_select_vals(DruxOpArg* pairs, Uint count)
{
    // An element is two operands, so a label travels with its value. The order is that of the raw
    // unsigned words: among small integers -1 comes after every non-negative one.
    qsort(pairs, count, 2 * sizeof(DruxOpArg), [](const void* a, const void* b) {
        Uint x = ((const DruxOpArg*)a)->val, y = ((const DruxOpArg*)b)->val;
        return x < y ? -1 : x > y;
    });
}

// False when the product does not fit a word; out must not be used as the product then.
bool drux_load_safe_mul(UWord a, UWord b, UWord* out) { return !__builtin_mul_overflow(a, b, out); }
