// The match-specification compiler. Heads compile to a flat sequence of
// tests (nested structure through pushed positions, no recursion at run
// time); guards and bodies to code for a value stack; constants are folded
// (tuples, lists and maps of constants become one literal).
//
// Variables index a table of slots; a specification naming a variable at or
// beyond the table's size is renumbered ('$100' and '$7' become '$1' and
// '$0') and compiled again, so that sparse numbers cost no slots.
//
// Errors: without a DmcErrInfo the first one fails the compile; with one
// (the lint of match_spec_test) every message of the clause is collected and
// the compile fails at the clause's end.
#include <algorithm>
#include <cstring>

#include "drux/db/qrts_db_match_internal.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_exit.h"

// The names are expanded from MS_OPCODES, so they stand in the order of that list, and an entry
// foo gives the string "ms_foo".
const char* const ms_opcode_names[MS_OPCODE_COUNT] = {
#define MS_OPCODE_NAME(name) "ms_" #name,
    MS_OPCODES(MS_OPCODE_NAME)
#undef MS_OPCODE_NAME
};

// Also the size of DmcContext::vars_inline: '$0' to '$24' in a head compile directly, while '$25'
// or above makes dmc_one_term ask for renumbering.
#define DMC_INLINE 25

// A growable array: DMC_INLINE entries in place, then doubled in memory
// type db_mc_stack.
template <typename T>
struct DmcArray {
    // Points into the object itself as long as the entries fit, so a DmcArray must not be copied
    // or moved as bytes. The context that holds two of them stays at one address for the whole
    // compile.
    T* data;
    Uint size;
    Uint cap;
    T inline_[DMC_INLINE];

    void init()
    {
        data = inline_;
        size = 0;
        cap = DMC_INLINE;
    }
    // Frees only what reserve allocated. size and cap keep their old values, so init has to run
    // before the array is used again.
    void destroy()
    {
        if (data != inline_)
            qrts_free(QRTS_ALC_T_DB_MC_STACK, data);
        data = inline_;
    }
    // Makes room for n more entries but leaves size alone; dmc_array then copies a block in and
    // raises size itself. A call that grows the array makes earlier pointers into data stale.
    void reserve(Uint n)
    {
        if (size + n <= cap)
            return;
        // With 25 entries and n = 60 the need is 85: the first doubling gives 50, which is too
        // small, and the next gives 100.
        Uint ncap = cap * 2;
        while (ncap < size + n)
            ncap *= 2;
        T* nd = (T*)qrts_alloc(QRTS_ALC_T_DB_MC_STACK, ncap * sizeof(T));
        memcpy(nd, data, size * sizeof(T));
        if (data != inline_)
            qrts_free(QRTS_ALC_T_DB_MC_STACK, data);
        data = nd;
        cap = ncap;
    }
    void push(T v)
    {
        reserve(1);
        data[size++] = v;
    }
    // Does not check for an empty array. dmc_head keeps THE_NON_VALUE at the bottom of its stack
    // and stops when it pops that.
    T pop() { return data[--size]; }
};

// ---------------------------------------------------------------------------
// Error information

#define DMC_ERR_TEXT 100

struct DmcError {
    // When variable >= 0 this is still a format string with one %d, filled in by
    // db_format_dmc_err_info. When variable is -1 it is finished text and is not used as a format
    // again, so a % in it is kept as it stands.
    char text[DMC_ERR_TEXT];
    Sint variable;  // the variable the text names (formatted with %d), or -1
    DmcError* next;
};

struct DmcErrInfo {
    // Made by dmc_renumber and owned by this record once db_match_compile has stored it. For a
    // specification with '$7' and '$100' it holds 7 and 100, at the compiled numbers 0 and 1.
    Sint32* var_trans;  // the numbers as written, by compiled number; null unless renumbered
    Uint var_trans_len;
    // While messages are collected, most errors return DMC_OK so that the rest of the clause is
    // still examined. dmc_clauses tests this flag at the clause's end and fails the compile there.
    bool error_added;
    DmcError* first;  // newest first
};

DmcErrInfo* db_new_dmc_err_info(void)
{
    DmcErrInfo* info = (DmcErrInfo*)qrts_alloc(QRTS_ALC_T_DB_DMC_ERROR_INFO, sizeof(DmcErrInfo));
    *info = DmcErrInfo{nullptr, 0, false, nullptr};
    return info;
}

void db_free_dmc_err_info(DmcErrInfo* info)
{
    while (DmcError* e = info->first) {
        info->first = e->next;
        qrts_free(QRTS_ALC_T_DB_DMC_ERROR, e);
    }
    if (info->var_trans)
        qrts_free(QRTS_ALC_T_DB_TRANS_TAB, info->var_trans);
    qrts_free(QRTS_ALC_T_DB_DMC_ERROR_INFO, info);
}

static void dmc_add_message(DmcErrInfo* info, Sint variable, const char* text)
{
    DmcError* e = (DmcError*)qrts_alloc(QRTS_ALC_T_DB_DMC_ERROR, sizeof(DmcError));
    // Longer messages are cut to 99 characters. strncpy writes no terminator when the source fills
    // the space, hence the next line.
    strncpy(e->text, text, DMC_ERR_TEXT - 1);
    e->text[DMC_ERR_TEXT - 1] = '\0';
    e->variable = variable;
    e->next = info->first;
    info->first = e;
    info->error_added = true;
}

Term db_format_dmc_err_info(process* p, DmcErrInfo* info)
{
    Term list = NIL;
    // Goes from the newest message to the oldest and puts each in front of the list, so the oldest
    // ends up first: stored as C, B, A they come out as [A, B, C].
    for (DmcError* e = info->first; e; e = e->next) {
        // The 24 extra bytes leave room for the digits that replace %d in a message of full
        // length.
        char buf[DMC_ERR_TEXT + 24];
        const char* text = e->text;
        if (e->variable >= 0) {
            Sint v = e->variable;
            // Turns the compiled number back into the one the user wrote: after renumbering '$7'
            // and '$100', an error on variable 1 is reported as $100.
            if (info->var_trans && (Uint)v < info->var_trans_len)
                v = info->var_trans[v];
            qrts_snprintf(buf, sizeof(buf), e->text, (int)v);
            text = buf;
        }
        size_t len = strlen(text);
        // Two words for each character's list cell, three for the tuple {error, Text} and two for
        // the cell that links it into the result. buf_to_intlist moves hp past the text, so the
        // tuple follows it.
        Term* hp = qrts_halloc(p, 2 * len + 3 + 2, 0);
        Term msg = buf_to_intlist(&hp, (const byte*)text, len, NIL);
        Term tpl = qrts_tuple2(hp, am_error, msg);
        hp += 3;
        list = CONS(hp, tpl, list);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Variables

Sint db_is_variable(Term t)
{
    if (!is_atom(t))
        return -1;
    const AtomEntry* ae = atom_tab(atom_val(t));
    const byte* text = qrts_atom_get_name(ae);
    // At most nine digits are accepted, so a number is at most 999999999 and fits the Sint32 used
    // for num_vars and the renumbering table. A longer name such as '$1234567890' is an ordinary
    // atom.
    if (ae->len < 2 || ae->len > 10 || text[0] != '$')
        return -1;
    // A leading zero is allowed only in '$0' itself; '$00' and '$01' are ordinary atoms, so each
    // variable number has exactly one spelling.
    if (text[1] == '0')
        return ae->len == 2 ? 0 : -1;
    Sint n = 0;
    for (Sint16 i = 1; i < ae->len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// One slot per variable number. dmc_clauses clears both marks before each clause, so a binding
// made in one clause is unknown in the next.
struct DmcVar {
    bool bound;   // in the current head
    bool copied;  // already copied in the current body
};

// ---------------------------------------------------------------------------
// The compile state

enum DmcRet { DMC_OK, DMC_FAIL, DMC_RESTART };

struct DmcContext {
    DmcArray<UWord> text;
    DmcArray<Term> stack;  // pattern parts still to match
    // Points to vars_inline at first and to an allocated table of vars_size entries after
    // renumbering; only the allocated one is freed.
    DmcVar* vars;
    Uint vars_size;
    DmcVar vars_inline[DMC_INLINE];
    // One more than the highest number bound by the heads compiled so far in this pass. It is not
    // reset between clauses, because all clauses of a program share one area of variable slots.
    Sint num_vars;
    // The height of the run-time value stack at the current end of the code, kept by hand beside
    // the emitted instructions. Compiling an expression to code raises it by one in the end; an
    // expression reported as constant leaves it alone until dmc_push_constant runs.
    Sint depth;
    Sint max_depth;
    const char* stack_base;  // an address in the frame of the compile's start
    HeapFragment* literals;
    Uint flags;
    bool is_guard;
    // Set when the whole head is '_' or a single variable. In the trace dialect '$_' then compiles
    // to ms_push_args_whole instead of ms_push_args.
    bool special_head;
    DmcErrInfo* err;
    // Starts as badarg; dmc_expr changes it to system_limit when the compiler's own recursion runs
    // out of stack.
    Uint freason;
};

static void dmc_emit(DmcContext* c, UWord w) { c->text.push(w); }
// Used where the stack may reach a new height. Code that only lowers the height writes c->depth
// directly, since max_depth, from which work_size is computed, cannot change then.
static void dmc_depth(DmcContext* c, Sint delta)
{
    c->depth += delta;
    c->max_depth = std::max(c->max_depth, c->depth);
}

static Uint dmc_dialect(DmcContext* c) { return c->flags & DMC_DIALECT_MASK; }
static bool dmc_is_trace(DmcContext* c) { return dmc_dialect(c) == DMC_DIALECT_TRACE; }

// Reports an error: a message formatted with term for %T (and the variable
// number left as %d when variable >= 0). DMC_FAIL when the compile stops
// here, DMC_OK when it goes on collecting.
static DmcRet dmc_error(DmcContext* c, Sint variable, Term term, const char* fmt, ...)
{
    if (!c->err)
        return DMC_FAIL;
    char buf[DMC_ERR_TEXT];
    va_list ap;
    va_start(ap, fmt);
    // For a variable the format is copied unfilled, with its %d, so that the number can be
    // translated through var_trans when the messages are formatted.
    if (variable >= 0) {
        strncpy(buf, fmt, sizeof(buf) - 1);
        buf[sizeof(buf) - 1] = '\0';
    } else {
        qrts_vsnprintf(buf, sizeof(buf), fmt, ap);
    }
    va_end(ap);
    (void)term;
    dmc_add_message(c->err, variable, buf);
    return DMC_OK;
}

// An error that stops the compile with or without error information.
static DmcRet dmc_fatal(DmcContext* c, const char* text)
{
    if (c->err)
        dmc_add_message(c->err, -1, text);
    return DMC_FAIL;
}

// ---------------------------------------------------------------------------
// Literals

static Term* dmc_literal_words(DmcContext* c, Uint words)
{
    // The new fragment becomes the head of c->literals, and callers rely on that: they take
    // c->literals->off_heap right after this call and must get the fragment that holds the words.
    // The finished program takes over the list; a failed or restarted pass frees it.
    HeapFragment* hf = new_message_buffer(words);
    hf->next = c->literals;
    c->literals = hf;
    return hf->mem;
}

static Term dmc_copy_literal(DmcContext* c, Term t)
{
    // Other terms are copied because the program outlives the specification's own terms and the
    // fragment of renumbered clauses.
    if (is_immed(t))
        return t;
    Uint sz = size_object_x(t, nullptr);
    Term* hp = dmc_literal_words(c, sz);
    return copy_struct_x(t, sz, &hp, &c->literals->off_heap, nullptr, nullptr);
}

// The words a constant expression's value takes: {const, X} is X, {{...}}
// a tuple of the values, lists and small maps of values.
static Uint dmc_constant_size(Term t)
{
    if (is_immed(t))
        return 0;
    if (is_list(t)) {
        Uint sz = 0;
        for (; is_list(t); t = CDR(list_val(t)))
            sz += 2 + dmc_constant_size(CAR(list_val(t)));
        return sz + dmc_constant_size(t);
    }
    if (is_tuple(t)) {
        Term* tp = tuple_val(t);
        Uint arity = arityval(tp[0]);
        // Under {const, X} the size is that of X as it stands, since nothing inside it is
        // evaluated.
        if (arity == 2 && tp[1] == am_const)
            return size_object_x(tp[2], nullptr);
        if (arity == 1 && is_tuple(tp[1])) {
            Term* ip = tuple_val(tp[1]);
            Uint n = arityval(ip[0]);
            // The empty tuple needs no words because dmc_copy_constant returns the shared literal
            // for it. As an example, {{1, {const, [a]}, 2}} takes 4 words for the tuple and 2 for
            // the list cell, 6 in all.
            Uint sz = n ? n + 1 : 0;
            for (Uint i = 1; i <= n; i++)
                sz += dmc_constant_size(ip[i]);
            return sz;
        }
        qrts_exit(-4, "Internal error, sizing unrecognized object in (d)qts:match compilation.");
    }
    if (is_flatmap(t)) {
        Flatmap* mp = flatmap_val(t);
        Uint n = flatmap_get_size(mp);
        // Counts a key tuple of its own (n + 1 words) besides the map, because the result's keys
        // are the values of the key expressions and cannot share the pattern's tuple.
        Uint sz = flatmap_words(n) + n + 1;
        for (Uint i = 0; i < n; i++)
            sz += dmc_constant_size(flatmap_get_keys(mp)[i]) + dmc_constant_size(flatmap_get_values(mp)[i]);
        return sz;
    }
    return size_object_x(t, nullptr);
}

// Builds the value of a constant expression at *hpp and moves *hpp past it. It must handle each
// shape just as dmc_constant_size does, since that function decided how much room there is. t must
// be an expression that dmc_expr reported as constant; a tuple of another shape ends in qrts_exit.
static Term dmc_copy_constant(Term t, Term** hpp, OffHeap* oh)
{
    if (is_immed(t))
        return t;
    if (is_list(t)) {
        Term result = NIL;
        Term* tail = &result;
        // Follows the list's tail in a loop and recurses only into its elements, so a long list
        // needs no deep stack here. The cell is taken before its head is copied, because that copy
        // moves *hpp.
        for (; is_list(t); t = CDR(list_val(t))) {
            Term* cell = *hpp;
            *hpp += 2;
            *tail = make_list(cell);
            cell[0] = dmc_copy_constant(CAR(list_val(t)), hpp, oh);
            tail = &cell[1];
        }
        *tail = dmc_copy_constant(t, hpp, oh);
        return result;
    }
    if (is_tuple(t)) {
        Term* tp = tuple_val(t);
        Uint arity = arityval(tp[0]);
        if (arity == 2 && tp[1] == am_const) {
            // X is copied without evaluation, so '$1' or {{a}} inside a const form is plain data
            // in the result.
            Uint sz = size_object_x(tp[2], nullptr);
            return sz ? copy_struct_x(tp[2], sz, hpp, oh, nullptr, nullptr) : tp[2];
        }
        if (arity == 1 && is_tuple(tp[1])) {
            Term* ip = tuple_val(tp[1]);
            Uint n = arityval(ip[0]);
            if (n == 0)
                return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
            Term* hp = *hpp;
            *hpp += n + 1;
            hp[0] = make_arityval(n);
            for (Uint i = 1; i <= n; i++)
                hp[i] = dmc_copy_constant(ip[i], hpp, oh);
            return make_boxed(hp);
        }
        qrts_exit(-4, "Trying to constant-copy non constant expression 0x%bex in (d)qts:match compilation.", t);
    }
    if (is_flatmap(t)) {
        Flatmap* mp = flatmap_val(t);
        Uint n = flatmap_get_size(mp);
        Term* keys = *hpp;
        *hpp += n + 1;
        keys[0] = make_arityval(n);
        Flatmap* nm = (Flatmap*)*hpp;
        *hpp += flatmap_words(n);
        nm->thing_word = MAP_HEADER_FLATMAP;
        nm->size = n;
        nm->keys = make_boxed(keys);
        for (Uint i = 0; i < n; i++) {
            keys[i + 1] = dmc_copy_constant(flatmap_get_keys(mp)[i], hpp, oh);
            nm->values[i] = dmc_copy_constant(flatmap_get_values(mp)[i], hpp, oh);
        }
        // The pairs were copied in the order of the key expressions, which can differ from the
        // order of their values: {const, 1} sorts as a tuple but 1 sorts as a number.
        qrts_usort_flatmap(nm);
        return make_boxed((Term*)nm);
    }
    Uint sz = size_object_x(t, nullptr);
    return copy_struct_x(t, sz, hpp, oh, nullptr, nullptr);
}

static void dmc_push_constant(DmcContext* c, Term t)
{
    Term v = t;
    // The value of a form such as {const, 5} goes straight into the instruction's operand and
    // needs no literal fragment.
    if (is_tuple(t) && arityval(*tuple_val(t)) == 2 && tuple_val(t)[1] == am_const && is_immed(tuple_val(t)[2])) {
        v = tuple_val(t)[2];
    } else if (!is_immed(t)) {
        Uint sz = dmc_constant_size(t);
        // A compound expression can need no words at all: {{}} becomes the shared empty tuple.
        // Nothing is written through the null pointer in that case.
        if (sz == 0) {
            Term* none = nullptr;
            v = dmc_copy_constant(t, &none, nullptr);
        } else {
            Term* hp = dmc_literal_words(c, sz);
            Term* end = hp + sz;
            v = dmc_copy_constant(t, &hp, &c->literals->off_heap);
            // Takes any words the copy left over out of used_size, so that the fragment covers
            // only terms that were really built.
            c->literals->used_size = sz - (Uint)(end - hp);
        }
    }
    dmc_emit(c, ms_push_const);
    dmc_emit(c, v);
    dmc_depth(c, 1);
}

// ---------------------------------------------------------------------------
// Heads

static DmcRet dmc_one_term(DmcContext* c, Term t)
{
    // The wildcard still takes an instruction. A head that consists of nothing else is recognised
    // by it in dmc_clauses.
    if (t == am_underscore) {
        dmc_emit(c, ms_skip);
        return DMC_OK;
    }
    Sint v = db_is_variable(t);
    if (v >= 0) {
        // There is no slot in which to record the binding, so the whole compile starts again after
        // dmc_renumber has made the numbers dense.
        if ((Uint)v >= c->vars_size)
            return DMC_RESTART;
        // The first occurrence in a head binds and later ones compare: {'$1', '$1'} gives ms_bind
        // 1 followed by ms_cmp_var 1.
        if (c->vars[v].bound) {
            dmc_emit(c, ms_cmp_var);
        } else {
            dmc_emit(c, ms_bind);
            c->vars[v].bound = true;
            c->num_vars = std::max(c->num_vars, v + 1);
        }
        dmc_emit(c, (UWord)v);
        return DMC_OK;
    }
    if (is_immed(t)) {
        dmc_emit(c, ms_eq_immed);
        dmc_emit(c, t);
        return DMC_OK;
    }
    // A nested tuple, list or map is not compiled in place. The push instruction checks its type
    // (and size, for tuples and maps) and saves the position; the term itself waits on c->stack
    // until dmc_head has finished the current level.
    if (is_tuple(t)) {
        dmc_emit(c, ms_push_tuple);
        dmc_emit(c, arityval(*tuple_val(t)));
    } else if (is_list(t)) {
        dmc_emit(c, ms_push_list);
    } else if (is_map(t)) {
        dmc_emit(c, ms_push_map);
        dmc_emit(c, (UWord)qrts_map_size(t));
    } else {
        Term* bp = boxed_val(t);
        // Bignums and ordinary references are written into the code as their header and the words
        // after it, so a header arity of 2 gives the opcode and three operand words. Magic
        // references do not take this path and become literals below.
        if (is_big(t) || (is_internal_ref(t) && !is_internal_magic_ref(t))) {
            dmc_emit(c, is_big(t) ? ms_eq_bignum : ms_eq_ref);
            Uint n = header_arity(bp[0]);
            for (Uint i = 0; i <= n; i++)
                dmc_emit(c, bp[i]);
        } else if (is_float(t)) {
            dmc_emit(c, ms_eq_float);
            dmc_emit(c, bp[1]);
        } else {
            // The remaining boxed terms, such as binaries, are compared as whole terms with a
            // literal copy.
            dmc_emit(c, ms_eq_term);
            dmc_emit(c, dmc_copy_literal(c, t));
        }
        return DMC_OK;
    }
    dmc_depth(c, 1);
    c->stack.push(t);
    return DMC_OK;
}

// The keys of a map in key order (a flatmap's order, a hashmap's walk).
template <typename Each>
static DmcRet dmc_each_pair(Term map, Each each)
{
    if (is_flatmap(map)) {
        Flatmap* mp = flatmap_val(map);
        for (Uint i = 0; i < flatmap_get_size(mp); i++)
            if (DmcRet r = each(flatmap_get_keys(mp)[i], flatmap_get_values(mp)[i]); r != DMC_OK)
                return r;
        return DMC_OK;
    }
    QrtsHashmapCursor cur;
    qrts_hashmap_cursor_init(&cur, map);
    while (const Term* kv = qrts_hashmap_cursor_next(&cur))
        if (DmcRet r = each(kv[0], kv[1]); r != DMC_OK)
            return r;
    return DMC_OK;
}

// Compiles one level at a time. Nested parts are taken from c->stack last in, first out, in step
// with the positions saved at run time: in {{a}, {b}} the part {b} is matched before {a}.
static DmcRet dmc_head(DmcContext* c, Term head)
{
    // A head that ended in DMC_RESTART may have left parts here, so the stack is emptied before
    // the end marker is pushed.
    c->stack.size = 0;
    c->stack.push(THE_NON_VALUE);
    Term t = head;
    bool popped = false;
    for (;;) {
        DmcRet r = DMC_OK;
        if (is_list(t)) {
            for (;;) {
                // After a pop the push instruction has already tested this cell, so the test is
                // left out for it. Each later cell of the same list needs its own: a head [a, b]
                // at the top level gets two ms_match_list.
                if (!popped)
                    dmc_emit(c, ms_match_list);
                if ((r = dmc_one_term(c, CAR(list_val(t)))) != DMC_OK)
                    return r;
                t = CDR(list_val(t));
                popped = false;
                if (!is_list(t)) {
                    // The tail is matched like any other part: [] becomes ms_eq_immed, and a
                    // variable as in [a | '$1'] takes the rest of the list.
                    r = dmc_one_term(c, t);
                    break;
                }
            }
        } else if (is_map(t)) {
            if (!popped) {
                dmc_emit(c, ms_match_map);
                dmc_emit(c, (UWord)qrts_map_size(t));
            }
            r = dmc_each_pair(t, [c](Term key, Term value) {
                // Keys are looked up as constants, so a key that is itself a variable or '_' stops
                // the compile at once, even while messages are being collected.
                if (db_is_variable(key) >= 0)
                    return dmc_fatal(c, "Variable found in map key.");
                if (key == am_underscore)
                    return dmc_fatal(c, "Underscore found in map key.");
                dmc_emit(c, ms_map_key);
                dmc_emit(c, dmc_copy_literal(c, key));
                dmc_depth(c, 1);
                Sint before = c->depth;
                DmcRet vr = dmc_one_term(c, value);
                if (vr != DMC_OK)
                    return vr;
                // The value fetched by ms_map_key lies on the stack while it is tested. If it is
                // compound, its own position was pushed above it; the swap brings the fetched
                // value back to the top so that ms_pop removes it and the nested position stays
                // for later.
                if (c->depth != before)
                    dmc_emit(c, ms_swap);
                dmc_emit(c, ms_pop);
                c->depth--;
                return DMC_OK;
            });
        } else if (is_tuple(t)) {
            Term* tp = tuple_val(t);
            Uint arity = arityval(tp[0]);
            if (!popped) {
                dmc_emit(c, ms_match_tuple);
                dmc_emit(c, arity);
            }
            for (Uint i = 1; i <= arity && r == DMC_OK; i++)
                r = dmc_one_term(c, tp[i]);
        } else {
            r = dmc_one_term(c, t);
        }
        if (r != DMC_OK)
            return r;
        // The end marker comes up when no nested part is left. Otherwise ms_pop returns to the
        // position saved for this part, and popped records that its type was tested when it was
        // pushed.
        t = c->stack.pop();
        if (is_non_value(t))
            return DMC_OK;
        dmc_emit(c, ms_pop);
        c->depth--;
        popped = true;
    }
}

// ---------------------------------------------------------------------------
// Expressions

static DmcRet dmc_expr(DmcContext* c, Term t, bool* constant);

// Compiles t and pushes it when it is constant.
static DmcRet dmc_pushed_expr(DmcContext* c, Term t)
{
    bool constant;
    DmcRet r = dmc_expr(c, t, &constant);
    // dmc_expr leaves no code behind for a constant, so the value is pushed here, as one literal
    // however deep it is.
    if (r == DMC_OK && constant)
        dmc_push_constant(c, t);
    return r;
}

// Elements n-1 .. 0 of `elems` (tuple elements or map values): last at the
// bottom of the stack, first on top; nothing when all are constant.
static DmcRet dmc_array(DmcContext* c, const Term* elems, Uint n, bool* all_constant)
{
    // Constants are passed over until an element needs code, because a sequence of constants only
    // is reported as one constant and must leave no code. From the first element with code
    // onwards, constants are pushed as they come.
    bool all = true;
    for (Sint i = (Sint)n - 1; i >= 0; i--) {
        Uint before = c->text.size;
        bool constant;
        if (DmcRet r = dmc_expr(c, elems[i], &constant); r != DMC_OK)
            return r;
        if (constant) {
            if (!all)
                dmc_push_constant(c, elems[i]);
            continue;
        }
        if (all) {
            // The constants after this element go in front of its code.
            Uint code = c->text.size - before;
            // The element's code is set aside, the skipped constants are emitted, and the code is
            // put back after them. For ['$1', a, b] the result pushes b, then a, then the
            // variable. Moving the block is possible because the jumps of andalso and orelse
            // inside it hold relative distances.
            UWord saved_inline[64];
            UWord* saved = code <= 64 ? saved_inline : (UWord*)qrts_alloc(QRTS_ALC_T_DB_TMP, code * sizeof(UWord));
            memcpy(saved, c->text.data + before, code * sizeof(UWord));
            c->text.size = before;
            Sint depth = c->depth;
            c->depth -= 1;
            for (Uint j = n - 1; j > (Uint)i; j--)
                dmc_push_constant(c, elems[j]);
            c->text.reserve(code);
            memcpy(c->text.data + c->text.size, saved, code * sizeof(UWord));
            c->text.size += code;
            // The element's value now has the n - 1 - i constants beneath it: two for element 0 of
            // three.
            c->depth = depth + (Sint)(n - 1 - (Uint)i);
            c->max_depth = std::max(c->max_depth, c->depth);
            if (saved != saved_inline)
                qrts_free(QRTS_ALC_T_DB_TMP, saved);
            all = false;
        }
    }
    *all_constant = all;
    return DMC_OK;
}

// A variable used in an expression.
static DmcRet dmc_variable(DmcContext* c, Sint v, Term t)
{
    // The range test comes first and keeps v inside the table, since num_vars never exceeds
    // vars_size. While messages are collected an unbound variable emits nothing; the incomplete
    // code is dropped when the clause ends in failure.
    if (v >= c->num_vars || !c->vars[v].bound) {
        if (dmc_error(c, v, t, "Variable $%d is unbound.") == DMC_FAIL)
            return DMC_FAIL;
        return DMC_OK;
    }
    // Guards use the plain push. In a body the first use to be compiled gets ms_push_var_copy, and
    // the uses after it in the same body get ms_push_var.
    if (c->is_guard || c->vars[v].copied) {
        dmc_emit(c, ms_push_var);
    } else {
        c->vars[v].copied = true;
        dmc_emit(c, ms_push_var_copy);
    }
    dmc_emit(c, (UWord)v);
    dmc_depth(c, 1);
    return DMC_OK;
}

// The special forms and their rules.
enum DmcFormKind { DMC_ANYWHERE, DMC_TRACE_BODY, DMC_TRACE_OPS, DMC_TRACE_OPS_GUARD, DMC_CALL_OPS };

// A refused form returns DMC_OK while messages are collected, so callers have to test *ok as well
// as the result and emit nothing when it is false.
static DmcRet dmc_form_allowed(DmcContext* c, const char* name, DmcFormKind kind, bool* ok)
{
    *ok = false;
    if (kind == DMC_ANYWHERE) {
        *ok = true;
        return DMC_OK;
    }
    if (!dmc_is_trace(c))
        return dmc_error(c, -1, NIL, "Special form '%s' used in wrong dialect.", name);
    // DMC_TRACE_BODY needs no flag beyond the trace dialect, the two DMC_TRACE_OPS kinds need
    // DMC_ALLOW_TRACE_OPS, and DMC_CALL_OPS needs DMC_CALL_TRACE in addition.
    Uint need = kind == DMC_TRACE_BODY ? 0 : kind == DMC_CALL_OPS ? DMC_ALLOW_TRACE_OPS | DMC_CALL_TRACE : DMC_ALLOW_TRACE_OPS;
    if ((c->flags & need) != need)
        return dmc_error(c, -1, NIL, "Special form '%s' not allow for this trace event.", name);
    if (c->is_guard && kind != DMC_TRACE_OPS_GUARD)
        return dmc_error(c, -1, NIL, "Special form '%s' called in guard context.", name);
    *ok = true;
    return DMC_OK;
}

// Pushes arguments args[n-1] .. args[0] (the first on top).
static DmcRet dmc_push_args_reversed(DmcContext* c, const Term* args, Uint n)
{
    for (Sint i = (Sint)n - 1; i >= 0; i--)
        if (DmcRet r = dmc_pushed_expr(c, args[i]); r != DMC_OK)
            return r;
    return DMC_OK;
}

// A form of fixed argument counts (lo .. hi): its arguments pushed last
// first, then op. Depth: one value in the end.
static DmcRet dmc_simple_form(DmcContext* c, Term t, const char* name, DmcFormKind kind, Uint lo, Uint hi,
                              const MsOpcode* ops, const char* count_msg)
{
    Term* tp = tuple_val(t);
    Uint n = arityval(tp[0]) - 1;
    bool ok;
    if (DmcRet r = dmc_form_allowed(c, name, kind, &ok); r != DMC_OK || !ok)
        return r;
    if (n < lo || n > hi)
        return dmc_error(c, -1, t, count_msg, t);
    Sint before = c->depth;
    if (DmcRet r = dmc_push_args_reversed(c, tp + 2, n); r != DMC_OK)
        return r;
    // The table starts at the smallest argument count: enable_trace with lo = 1 uses ops[0] for
    // one argument and ops[1] for two.
    dmc_emit(c, ops[n - lo]);
    // The instruction replaces its arguments with one value, so the height is set back to where it
    // was before them and raised by one.
    c->depth = before;
    dmc_depth(c, 1);
    return DMC_OK;
}

// Handles a tuple whose first element is an atom that is not a variable; dmc_expr has checked
// that. Special forms are tried first, then the table of guard functions. Only const sets
// *constant.
static DmcRet dmc_fun(DmcContext* c, Term t, bool* constant)
{
    Term* tp = tuple_val(t);
    Term f = tp[1];
    Uint n = arityval(tp[0]) - 1;
    Term* args = tp + 2;
    *constant = false;
    Sint before = c->depth;
    bool ok;
    switch (f) {
    case am_and:
    case am_or: {
        if (n == 0)
            return dmc_error(c, -1, t,
                             f == am_and ? "Special form 'and' called without arguments in %T."
                                         : "Special form 'or' called without arguments in %T.",
                             t);
        // All arguments are pushed before the instruction runs, in contrast to andalso and orelse,
        // which can leave out later ones. The n values become one.
        if (DmcRet r = dmc_push_args_reversed(c, args, n); r != DMC_OK)
            return r;
        dmc_emit(c, f == am_and ? ms_and_n : ms_or_n);
        dmc_emit(c, n);
        c->depth = before + 1;
        return DMC_OK;
    }
    case am_andalso:
    case am_andthen:
    case am_orelse: {
        if (n == 0)
            return dmc_error(c, -1, t,
                             f == am_orelse ? "Special form 'orelse' called without arguments in %T."
                             : f == am_andalso ? "Special form 'andalso' called without arguments in %T."
                                               : "Special form 'andthen' called without arguments in %T.",
                             t);
        Uint patches_inline[16];
        Uint* patches = n <= 16 ? patches_inline : (Uint*)qrts_alloc(QRTS_ALC_T_DB_TMP, n * sizeof(Uint));
        DmcRet r = DMC_OK;
        // Each argument but the last is followed by a conditional jump to the end of the form. For
        // {'andalso', '$1', '$2'} from word 0: push at 0 and 1, ms_andalso at 2 with its distance
        // at 3, push at 4 and 5, ms_jump at 6 with its distance at 7, end at 8.
        for (Uint i = 0; i < n && r == DMC_OK; i++) {
            r = dmc_pushed_expr(c, args[i]);
            dmc_emit(c, i + 1 < n ? (f == am_orelse ? ms_orelse : ms_andalso) : ms_jump);
            patches[i] = c->text.size;
            dmc_emit(c, 0);
            // When the code goes on to the next argument, the value just tested is gone; only the
            // path that jumps keeps a value as the result.
            if (i + 1 < n)
                c->depth--;
        }
        // Distances count from the word after the operand. In the example the first is 8 - 4 = 4
        // and the last is 8 - 8 = 0, so the final jump simply goes on.
        for (Uint i = 0; i < n && r == DMC_OK; i++)
            c->text.data[patches[i]] = c->text.size - (patches[i] + 1);
        if (patches != patches_inline)
            qrts_free(QRTS_ALC_T_DB_TMP, patches);
        c->depth = before + 1;
        return r;
    }
    case am_self:
        if (n != 0)
            return dmc_error(c, -1, t, "Special form 'self' called with arguments in %T.", t);
        dmc_emit(c, ms_self);
        dmc_depth(c, 1);
        return DMC_OK;
    // Emits nothing: the caller either folds the form into a larger constant or pushes X through
    // dmc_push_constant.
    case am_const:
        if (n != 1)
            return dmc_error(c, -1, t, "Special form 'const' called with more than one argument in %T.", t);
        *constant = true;
        return DMC_OK;
    case am_message: {
        if (DmcRet r = dmc_form_allowed(c, "message", DMC_TRACE_BODY, &ok); r != DMC_OK || !ok)
            return r;
        if (n != 1)
            return dmc_error(c, -1, t, "Special form 'message' called with wrong number of arguments in %T.", t);
        if (DmcRet r = dmc_pushed_expr(c, args[0]); r != DMC_OK)
            return r;
        // The instruction takes the value as the run's result, so true is pushed as the value of
        // the form itself; the enclosing expression or the ms_waste after it expects one.
        dmc_emit(c, ms_return_value);
        dmc_emit(c, ms_push_const);
        dmc_emit(c, am_true);
        c->depth = before + 1;
        return DMC_OK;
    }
    case am_return_trace:
    case am_exception_trace: {
        const char* name = f == am_return_trace ? "return_trace" : "exception_trace";
        if (DmcRet r = dmc_form_allowed(c, name, DMC_TRACE_BODY, &ok); r != DMC_OK || !ok)
            return r;
        if (n != 0)
            return dmc_error(c, -1, t,
                             f == am_return_trace ? "Special form 'return_trace' called with arguments in %T."
                                                  : "Special form 'exception_trace' called with arguments in %T.",
                             t);
        dmc_emit(c, f == am_return_trace ? ms_return_trace : ms_exception_trace);
        dmc_depth(c, 1);
        return DMC_OK;
    }
    case am_display: {
        static const MsOpcode ops[] = {ms_display};
        return dmc_simple_form(c, t, "display", DMC_TRACE_BODY, 1, 1, ops,
                               "Special form 'display' called with wrong number of arguments in %T.");
    }
    case am_is_seq_trace: {
        static const MsOpcode ops[] = {ms_is_seq_trace};
        return dmc_simple_form(c, t, "is_seq_trace", DMC_TRACE_OPS_GUARD, 0, 0, ops,
                               "Special form 'is_seq_trace' called with arguments in %T.");
    }
    case am_get_seq_token: {
        static const MsOpcode ops[] = {ms_get_seq_token};
        return dmc_simple_form(c, t, "get_seq_token", DMC_TRACE_OPS, 0, 0, ops,
                               "Special form 'get_seq_token' called with arguments in %T.");
    }
    case am_set_seq_token: {
        static const MsOpcode ops[] = {ms_set_seq_token};
        static const MsOpcode dry[] = {ms_set_seq_token_dryrun};
        return dmc_simple_form(c, t, "set_seq_token", DMC_TRACE_OPS, 2, 2,
                               (c->flags & DMC_NO_SIDE_EFFECTS) ? dry : ops,
                               "Special form 'set_seq_token' called with wrong number of arguments in %T.");
    }
    case am_process_dump: {
        static const MsOpcode ops[] = {ms_process_dump};
        return dmc_simple_form(c, t, "process_dump", DMC_TRACE_OPS, 0, 0, ops,
                               "Special form 'process_dump' called with arguments in %T.");
    }
    case am_enable_trace: {
        static const MsOpcode ops[] = {ms_enable_trace1, ms_enable_trace2};
        return dmc_simple_form(c, t, "enable_trace", DMC_TRACE_OPS, 1, 2, ops,
                               "Special form 'enable_trace' called with wrong number of arguments in %T.");
    }
    case am_disable_trace: {
        static const MsOpcode ops[] = {ms_disable_trace1, ms_disable_trace2};
        return dmc_simple_form(c, t, "disable_trace", DMC_TRACE_OPS, 1, 2, ops,
                               "Special form 'disable_trace' called with wrong number of arguments in %T.");
    }
    case am_trace: {
        static const MsOpcode ops[] = {ms_trace2, ms_trace3};
        return dmc_simple_form(c, t, "trace", DMC_TRACE_OPS, 2, 3, ops,
                               "Special form 'trace' called with wrong number of arguments in %T.");
    }
    case am_silent: {
        static const MsOpcode ops[] = {ms_silent};
        // An unchanged depth with DMC_OK means that the form was refused while messages were
        // collected and nothing was emitted, so the push below must be left out too.
        if (DmcRet r = dmc_simple_form(c, t, "silent", DMC_TRACE_OPS, 1, 1, ops,
                                       "Special form 'silent' called with wrong number of arguments in %T.");
            r != DMC_OK || c->depth == before)
            return r;
        // ms_silent leaves no value, so true is pushed for it. dmc_simple_form has already counted
        // one value for the form, and the depth is not raised again.
        dmc_emit(c, ms_push_const);
        dmc_emit(c, am_true);
        return DMC_OK;
    }
    case am_caller: {
        static const MsOpcode ops[] = {ms_caller};
        return dmc_simple_form(c, t, "caller", DMC_CALL_OPS, 0, 0, ops,
                               "Special form 'caller' called with arguments in %T.");
    }
    case am_caller_line: {
        static const MsOpcode ops[] = {ms_caller_line};
        return dmc_simple_form(c, t, "caller_line", DMC_CALL_OPS, 0, 0, ops,
                               "Special form 'caller_line' called with arguments in %T.");
    }
    case am_current_stacktrace: {
        if (DmcRet r = dmc_form_allowed(c, "current_stacktrace", DMC_CALL_OPS, &ok); r != DMC_OK || !ok)
            return r;
        // The system's backtrace depth is the default and the upper limit: with a limit of 8, an
        // argument of 3 gives 3 and an argument of 20 gives 8.
        Sint depth = qrts_backtrace_depth;
        if (n == 1) {
            // The depth is fixed at compile time, so the argument has to be written as a small
            // integer; a variable or a call is refused.
            if (!is_small(args[0]))
                return dmc_error(c, -1, t, "Special form 'current_stacktrace' called with non small argument.");
            if (signed_val(args[0]) < 0)
                return dmc_error(c, -1, t,
                                 "Special form 'current_stacktrace' called with negative integer argument.");
            depth = std::min(depth, signed_val(args[0]));
        } else if (n > 1) {
            return dmc_error(c, -1, t,
                             "Special form 'current_stacktrace' called with wrong number of arguments in %T.", t);
        }
        dmc_emit(c, ms_push_const);
        dmc_emit(c, make_small(depth));
        dmc_emit(c, ms_current_stacktrace);
        // The instruction replaces the pushed depth with the trace, so the two together add one
        // value.
        dmc_depth(c, 1);
        return DMC_OK;
    }
    default:
        break;
    }
    // The name is exchanged before the lookup, so the context check and the messages below refer
    // to set_tcw_fake.
    if (f == am_set_tcw && (c->flags & DMC_NO_SIDE_EFFECTS))
        f = am_set_tcw_fake;
    // There are call instructions for zero to three arguments only; a longer call is reported as a
    // function that does not exist.
    const DmcGuardBif* row = n <= 3 ? dmc_lookup_bif(f, (int)n) : nullptr;
    if (!row)
        return dmc_error(c, -1, t, "Function %T/%d does_not_exist.", f, (int)n);
    // The bit's position is the dialect's number, plus one in a guard: bit 1 for a table body, 2
    // for a table guard, 4 for a trace body and 5 for a trace guard.
    Uint ctx_bit = 1u << (dmc_dialect(c) + (c->is_guard ? 1 : 0));
    if (!(row->contexts & ctx_bit))
        return dmc_error(c, -1, t, "Function %T/%d cannot be called in this context.", f, (int)n);
    if (DmcRet r = dmc_push_args_reversed(c, args, n); r != DMC_OK)
        return r;
    // Requires the call opcodes for 0, 1, 2 and 3 arguments to follow one another in MS_OPCODES.
    dmc_emit(c, ms_call_bif0 + n);
    dmc_emit(c, (UWord)row->fn);
    c->depth = before;
    dmc_depth(c, 1);
    return DMC_OK;
}

static DmcRet dmc_expr(DmcContext* c, Term t, bool* constant)
{
    *constant = false;
    // The compiler recurses for each nested expression and also along the tail of a list, so a
    // very long list can reach this limit as well as deep nesting.
    if (dmc_stack_exhausted(c->stack_base)) {
        c->freason = QRTS_FREASON_SYSTEM_LIMIT;
        if (c->err) {
            char buf[DMC_ERR_TEXT];
            qrts_snprintf(buf, sizeof(buf), "Excessive nesting; system limit reached near: %.40T", t);
            dmc_add_message(c->err, -1, buf);
        }
        return DMC_FAIL;
    }
    if (t == am_dollar_underscore) {
        dmc_emit(c, !dmc_is_trace(c) ? ms_push_match : c->special_head ? ms_push_args_whole : ms_push_args);
        dmc_depth(c, 1);
        return DMC_OK;
    }
    if (t == am_dollar_dollar) {
        dmc_emit(c, ms_push_const);
        dmc_emit(c, NIL);
        dmc_depth(c, 1);
        // Goes from the highest number to the lowest and puts each value in front, so the list is
        // in rising order: with '$0' and '$2' bound, [$2] is built first and then [$0, $2].
        // Numbers the current head did not bind are left out.
        for (Sint v = c->num_vars - 1; v >= 0; v--) {
            if (!c->vars[v].bound)
                continue;
            dmc_variable(c, v, t);
            dmc_emit(c, ms_make_cons_rev);
            c->depth--;
        }
        return DMC_OK;
    }
    if (is_immed(t)) {
        Sint v = db_is_variable(t);
        if (v >= 0)
            return dmc_variable(c, v, t);
        *constant = true;
        return DMC_OK;
    }
    if (is_list(t)) {
        bool hc, tc;
        Sint before = c->depth;
        // The head's code runs first and the tail's second, which leaves the tail on top, as
        // ms_make_cons expects.
        if (DmcRet r = dmc_expr(c, CAR(list_val(t)), &hc); r != DMC_OK)
            return r;
        if (DmcRet r = dmc_expr(c, CDR(list_val(t)), &tc); r != DMC_OK)
            return r;
        if (hc && tc) {
            *constant = true;
            return DMC_OK;
        }
        // With a constant head only the tail has code so far. The head is then pushed on top of
        // it, so the two values lie the other way round and ms_make_cons_rev is needed.
        if (hc) {
            dmc_push_constant(c, CAR(list_val(t)));
            dmc_emit(c, ms_make_cons_rev);
        } else {
            if (tc)
                dmc_push_constant(c, CDR(list_val(t)));
            dmc_emit(c, ms_make_cons);
        }
        c->depth = before;
        dmc_depth(c, 1);
        return DMC_OK;
    }
    if (is_tuple(t)) {
        Term* tp = tuple_val(t);
        Uint arity = arityval(tp[0]);
        // A one-element tuple around another tuple is how a specification writes a tuple value.
        // This test precedes the call test, since a tuple with an atom in front is a call.
        if (arity == 1 && is_tuple(tp[1])) {
            Term* ip = tuple_val(tp[1]);
            Uint n = arityval(ip[0]);
            Sint before = c->depth;
            bool all;
            if (DmcRet r = dmc_array(c, ip + 1, n, &all); r != DMC_OK)
                return r;
            if (all) {
                *constant = true;
                return DMC_OK;
            }
            dmc_emit(c, ms_make_tuple);
            dmc_emit(c, n);
            c->depth = before;
            dmc_depth(c, 1);
            return DMC_OK;
        }
        // A variable cannot name a function, so {'$1', a} is reported as an error, as is the bare
        // empty tuple.
        if (arity >= 1 && is_atom(tp[1]) && db_is_variable(tp[1]) < 0)
            return dmc_fun(c, t, constant);
        return dmc_error(c, -1, t, "%T is neither a function call, nor a tuple (tuples are written {{ ... }}).", t);
    }
    if (is_flatmap(t)) {
        Flatmap* mp = flatmap_val(t);
        Uint n = flatmap_get_size(mp);
        Sint before = c->depth;
        Uint start = c->text.size;
        bool vals_const, keys_const;
        // Values are compiled before keys, so the keys end up above the values on the stack, where
        // they are gathered into a single tuple.
        if (DmcRet r = dmc_array(c, flatmap_get_values(mp), n, &vals_const); r != DMC_OK)
            return r;
        if (DmcRet r = dmc_array(c, flatmap_get_keys(mp), n, &keys_const); r != DMC_OK)
            return r;
        if (vals_const && keys_const) {
            *constant = true;
            return DMC_OK;
        }
        if (vals_const) {
            // The values go under the keys' code.
            c->text.size = start;
            c->depth = before;
            for (Sint i = (Sint)n - 1; i >= 0; i--)
                dmc_push_constant(c, flatmap_get_values(mp)[i]);
            bool again;
            dmc_array(c, flatmap_get_keys(mp), n, &again);
        }
        if (keys_const) {
            // Constant keys become a literal key tuple, pushed as one word. The other branch
            // gathers the keys from the stack with ms_make_tuple, so ms_make_flatmap finds a key
            // tuple above the n values in both cases.
            Term* hp = dmc_literal_words(c, n + 1);
            hp[0] = make_arityval(n);
            Uint sz = 0;
            for (Uint i = 0; i < n; i++)
                sz += dmc_constant_size(flatmap_get_keys(mp)[i]);
            // No second fragment is needed when every key is an immediate.
            Term* kp = sz ? dmc_literal_words(c, sz) : nullptr;
            HeapFragment* kf = c->literals;
            for (Uint i = 0; i < n; i++)
                hp[i + 1] = dmc_copy_constant(flatmap_get_keys(mp)[i], &kp, &kf->off_heap);
            dmc_emit(c, ms_push_const);
            dmc_emit(c, make_boxed(hp));
            dmc_depth(c, 1);
        } else {
            dmc_emit(c, ms_make_tuple);
            dmc_emit(c, n);
        }
        dmc_emit(c, ms_make_flatmap);
        dmc_emit(c, n);
        c->depth = before;
        dmc_depth(c, 1);
        return DMC_OK;
    }
    if (is_hashmap(t)) {
        Sint before = c->depth;
        Uint start = c->text.size;
        bool all = true;
        DmcRet r = dmc_each_pair(t, [c, &all](Term k, Term v) {
            bool kc, vc;
            DmcRet rr = dmc_expr(c, k, &kc);
            if (rr == DMC_OK)
                rr = dmc_expr(c, v, &vc);
            all = all && kc && vc;
            return rr;
        });
        if (r != DMC_OK)
            return r;
        c->text.size = start;
        c->depth = before;
        if (all) {
            *constant = true;
            return DMC_OK;
        }
        Uint pairs = 0;
        // Each pair leaves its key with its value above it, so ms_make_hashmap is given the number
        // of pairs and finds twice as many words.
        r = dmc_each_pair(t, [c, &pairs](Term k, Term v) {
            pairs++;
            DmcRet rr = dmc_pushed_expr(c, k);
            return rr == DMC_OK ? dmc_pushed_expr(c, v) : rr;
        });
        if (r != DMC_OK)
            return r;
        dmc_emit(c, ms_make_hashmap);
        dmc_emit(c, pairs);
        c->depth = before;
        dmc_depth(c, 1);
        return DMC_OK;
    }
    *constant = true;
    return DMC_OK;
}

// A guard or body list.
static DmcRet dmc_exprs(DmcContext* c, Term list, bool body)
{
    if (is_nil(list))
        return DMC_OK;
    if (!is_list(list))
        return dmc_error(c, -1, list, "Match expression is not a list.");
    // Emitted once, before the first expression of a body; guards run without it.
    if (body)
        dmc_emit(c, ms_catch_mode);
    Term l = list;
    Uint last_waste = 0;
    for (; is_list(l); l = CDR(list_val(l))) {
        Term e = CAR(list_val(l));
        if (DmcRet r = dmc_pushed_expr(c, e); r != DMC_OK)
            return r;
        // Remembers where the last ms_waste goes. The list has at least one element here, so the
        // position is set before it is used.
        last_waste = c->text.size;
        // A guard expression's value is tested and a body expression's value is dropped; either
        // way the stack is as high after the expression as before it.
        dmc_emit(c, body ? ms_waste : ms_test_true);
        c->depth--;
    }
    if (!is_nil(l))
        return dmc_error(c, -1, list, "Match expression is not a proper list.");
    // In the table dialect the value of the last body expression is the result, so its ms_waste is
    // overwritten in place. In the trace dialect every value is dropped and a result comes from
    // the message form.
    if (body && !dmc_is_trace(c))
        c->text.data[last_waste] = ms_return_value;
    return DMC_OK;
}

// ---------------------------------------------------------------------------
// Renumbering

// Collects the variables of t (lists, tuples, map keys and values).
template <typename Each>
static void dmc_walk_atoms(Term t, Each each)
{
    Term array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(array);
    qstack_push(&s, t);
    while (!qstack_is_empty(&s)) {
        Term x = qstack_pop(&s);
        if (is_list(x)) {
            qstack_push(&s, CDR(list_val(x)));
            qstack_push(&s, CAR(list_val(x)));
        } else if (is_tuple(x)) {
            Term* tp = tuple_val(x);
            for (Uint i = 1; i <= arityval(tp[0]); i++)
                qstack_push(&s, tp[i]);
        } else if (is_flatmap(x)) {
            Flatmap* mp = flatmap_val(x);
            // The keys form a tuple term, so pushing that one term lets the tuple branch visit all
            // of them.
            qstack_push(&s, mp->keys);
            for (Uint i = 0; i < flatmap_get_size(mp); i++)
                qstack_push(&s, flatmap_get_values(mp)[i]);
        } else if (is_atom(x)) {
            each(x);
        }
    }
    qstack_destroy(&s);
}

// Copies every clause into one fragment with its variables renamed '$0' ..
// in the order of their numbers; the numbers as written in *trans.
static HeapFragment* dmc_renumber(Term* heads, Term* guards, Term* bodies, int n, Sint32** trans, Uint* count)
{
    Uint words = 0;
    Term* parts[3] = {heads, guards, bodies};
    for (Term* part : parts)
        for (int i = 0; i < n; i++)
            words += size_object_x(part[i], nullptr);
    // A fragment of at least one word is made even when all clause parts are immediates and need
    // no copying.
    HeapFragment* hf = new_message_buffer(words ? words : 1);
    Term* hp = hf->mem;
    // The caller's arrays are overwritten with the copies. db_match_compile frees the fragment
    // before it returns, so the entries must not be read after the compile.
    for (Term* part : parts)
        for (int i = 0; i < n; i++)
            part[i] = copy_struct_x(part[i], size_object_x(part[i], nullptr), &hp, &hf->off_heap, nullptr, nullptr);
    // The distinct numbers, sorted.
    Uint cap = 32, nv = 0;
    Sint32* nums = (Sint32*)qrts_alloc(QRTS_ALC_T_DB_TRANS_TAB, cap * sizeof(Sint32));
    auto collect = [&](Term a) {
        Sint v = db_is_variable(a);
        if (v < 0)
            return;
        for (Uint j = 0; j < nv; j++)
            if (nums[j] == v)
                return;
        if (nv == cap) {
            cap *= 2;
            nums = (Sint32*)qrts_realloc(QRTS_ALC_T_DB_TRANS_TAB, nums, cap * sizeof(Sint32));
        }
        nums[nv++] = (Sint32)v;
    };
    for (Term* part : parts)
        for (int i = 0; i < n; i++)
            dmc_walk_atoms(part[i], collect);
    // Sorting makes a number's position its new name and permits the binary search in rename: 7
    // and 100 give '$0' for '$7' and '$1' for '$100'.
    std::sort(nums, nums + nv);
    // Rename in place: the copies are ours.
    auto rename = [&](Term* where) {
        Sint v = db_is_variable(*where);
        if (v < 0)
            return;
        Uint idx = (Uint)(std::lower_bound(nums, nums + nv, (Sint32)v) - nums);
        char name[16];
        int len = qrts_snprintf(name, sizeof(name), "$%u", (unsigned)idx);
        *where = qrts_atom_put((const byte*)name, len, QRTS_ATOM_ENC_LATIN1, 0);
    };
    Term array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(array);
    for (Term* part : parts)
        for (int i = 0; i < n; i++) {
            // The part itself is renamed first, because a head can be a lone variable. After that
            // only the contents of lists, tuples and small maps have to be visited; an atom that
            // comes off the stack is ignored.
            rename(&part[i]);
            qstack_push(&s, part[i]);
        }
    while (!qstack_is_empty(&s)) {
        Term x = qstack_pop(&s);
        if (is_list(x)) {
            Term* cell = list_val(x);
            rename(&cell[0]);
            rename(&cell[1]);
            qstack_push(&s, cell[0]);
            qstack_push(&s, cell[1]);
        } else if (is_tuple(x)) {
            Term* tp = tuple_val(x);
            for (Uint i = 1; i <= arityval(tp[0]); i++) {
                rename(&tp[i]);
                qstack_push(&s, tp[i]);
            }
        } else if (is_flatmap(x)) {
            Flatmap* mp = flatmap_val(x);
            qstack_push(&s, mp->keys);
            for (Uint i = 0; i < flatmap_get_size(mp); i++) {
                rename(&flatmap_get_values(mp)[i]);
                qstack_push(&s, flatmap_get_values(mp)[i]);
            }
        }
    }
    qstack_destroy(&s);
    *trans = nums;
    *count = nv;
    return hf;
}

// ---------------------------------------------------------------------------
// Compiling

int qrts_db_match_prog_destructor(Binary* bin)
{
    MatchProg* prog = db_match_prog(qrts_binary_as_magic(bin));
    if (prog->literals)
        free_message_buffer(prog->literals);
    if (prog->source_frag)
        free_message_buffer(prog->source_frag);
    return 1;
}

MagicBinary* db_match_prog_of(Term t)
{
    // The destructor's address tells a compiled program from other magic references, so every
    // program has to be created with exactly this destructor.
    return qrts_magic_ref_data_of(t, qrts_db_match_prog_destructor) ? qrts_magic_ref_binary(t) : nullptr;
}

Term db_make_match_prog_ref(process* p, MagicBinary* prog)
{
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, prog);
    // Adds the program's size in words to the process's off-heap overhead, because the reference
    // on the heap is tiny compared with the memory it keeps alive.
    p->off_heap.overhead += prog->orig_size / sizeof(Uint);
    return ref;
}

static void dmc_free_literals(HeapFragment* hf)
{
    if (hf)
        free_message_buffer(hf);
}

// One pass over the clauses; DMC_RESTART asks for renumbering.
static DmcRet dmc_clauses(DmcContext* c, Term* heads, Term* guards, Term* bodies, int n)
{
    for (int k = 0; k < n; k++) {
        for (Uint v = 0; v < c->vars_size; v++)
            c->vars[v] = DmcVar{false, false};
        c->depth = 0;
        Uint try_pos = 0;
        // Every clause but the last starts with the address to continue at when it fails; after
        // the last there is nothing left to try.
        if (k < n - 1) {
            dmc_emit(c, ms_try_me_else);
            // The operand follows an opcode, so its index is at least 1 and try_pos = 0 can mean
            // that there is none.
            try_pos = c->text.size;
            dmc_emit(c, 0);
        }
        Uint head_start = c->text.size;
        if (DmcRet r = dmc_head(c, heads[k]); r != DMC_OK)
            return r;
        Uint head_words = c->text.size - head_start;
        // Points into the code array, so it holds only until the next word is emitted. All changes
        // through it are made before the guards are compiled.
        UWord* hc = c->text.data + head_start;
        c->special_head = false;
        // No variable is bound when a head begins, so a head made of one variable compiles to
        // exactly ms_bind and its number.
        if (head_words == 2 && hc[0] == ms_bind) {
            c->special_head = true;
            if (dmc_is_trace(c))
                hc[0] = ms_match_args_bind;
        } else if (head_words == 1 && hc[0] == ms_skip) {
            c->special_head = true;
        } else if (dmc_is_trace(c)) {
            // A trace head has to match the argument array, so it must be a tuple unless it is '_'
            // or a variable. The first opcode is exchanged and the arity after it stays as the
            // operand.
            if (head_words == 0 || hc[0] != ms_match_tuple)
                return dmc_fatal(c, "Match head is invalid in this context.");
            hc[0] = ms_match_args;
        }
        c->is_guard = true;
        if (DmcRet r = dmc_exprs(c, guards[k], false); r != DMC_OK)
            return r;
        c->is_guard = false;
        // is_list is false for [], so a table clause needs at least one body expression. A trace
        // clause may have an empty body.
        if (!dmc_is_trace(c) && !is_list(bodies[k]))
            return dmc_fatal(c, "Body clause does not return anything.");
        if (DmcRet r = dmc_exprs(c, bodies[k], true); r != DMC_OK)
            return r;
        if (c->err && c->err->error_added)
            return DMC_FAIL;
        dmc_emit(c, ms_halt);
        // Unlike the jumps inside expressions, this is an index from the start of the program: the
        // first word of the next clause.
        if (try_pos)
            c->text.data[try_pos] = c->text.size;
    }
    return DMC_OK;
}

MagicBinary* db_match_compile(Term* heads, Term* guards, Term* bodies, int n, Uint flags, DmcErrInfo* err,
                              Uint* freason)
{
    DmcContext* c = (DmcContext*)qrts_alloc(QRTS_ALC_T_DB_TMP, sizeof(DmcContext));
    c->text.init();
    c->stack.init();
    c->vars = c->vars_inline;
    c->vars_size = DMC_INLINE;
    c->flags = flags;
    c->err = err;
    c->freason = QRTS_FREASON_BADARG;
    char here;
    // Marks where the compile's stack use begins; dmc_expr measures its recursion from here.
    c->stack_base = &here;
    HeapFragment* renumbered = nullptr;
    DmcRet r;
    for (;;) {
        // Each pass starts with no code and no literals; those of an abandoned pass were freed
        // before coming back here.
        c->text.size = 0;
        c->num_vars = 0;
        c->max_depth = 0;
        c->literals = nullptr;
        c->is_guard = false;
        r = dmc_clauses(c, heads, guards, bodies, n);
        // Renumbering is done at most once. A second DMC_RESTART leaves the loop and the compile
        // fails like any other, with the reason in c->freason.
        if (r != DMC_RESTART || renumbered)
            break;
        dmc_free_literals(c->literals);
        Sint32* trans;
        Uint count;
        renumbered = dmc_renumber(heads, guards, bodies, n, &trans, &count);
        c->vars = (DmcVar*)qrts_alloc(QRTS_ALC_T_DB_MATCH_SPEC_CMPL_HEAP, std::max<Uint>(count, 1) * sizeof(DmcVar));
        c->vars_size = count;
        if (err) {
            if (err->var_trans)
                qrts_free(QRTS_ALC_T_DB_TRANS_TAB, err->var_trans);
            // The error record takes over the table of written numbers; without a record nobody
            // needs it and it is freed at once.
            err->var_trans = trans;
            err->var_trans_len = count;
        } else {
            qrts_free(QRTS_ALC_T_DB_TRANS_TAB, trans);
        }
    }
    MagicBinary* mb = nullptr;
    if (r == DMC_OK) {
        Uint bytes = sizeof(MatchProg) + c->text.size * sizeof(UWord);
        mb = qrts_create_magic_binary(bytes, qrts_db_match_prog_destructor);
        // This is the one reference that the caller receives and has to release.
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
        MatchProg* prog = db_match_prog(mb);
        // The program owns the literals from here on, and its destructor frees them.
        prog->literals = c->literals;
        prog->num_vars = (Sint32)c->num_vars;
        prog->source_frag = nullptr;
        prog->source = NIL;
        // The variable slots come first and the value stack after them: with 2 variables and a
        // maximum depth of 3 a run needs 40 bytes, and its stack starts at byte 16.
        prog->work_size = sizeof(Term) * (Uint)(c->max_depth + c->num_vars);
        prog->stack_offset = sizeof(Term) * (Uint)c->num_vars;
        prog->trace_session = nullptr;
        prog->text_words = c->text.size;
        memcpy(prog->text, c->text.data, c->text.size * sizeof(UWord));
    } else {
        dmc_free_literals(c->literals);
        *freason = c->freason;
    }
    if (renumbered) {
        // The renamed copies live in the fragment; nothing of them stays in
        // the program (its literals are copies of their own).
        free_message_buffer(renumbered);
        qrts_free(QRTS_ALC_T_DB_MATCH_SPEC_CMPL_HEAP, c->vars);
    }
    c->text.destroy();
    c->stack.destroy();
    qrts_free(QRTS_ALC_T_DB_TMP, c);
    return mb;
}

// The clauses of a specification into the three arrays (n entries each);
// trace-dialect list heads become tuples on p's heap. false when a clause
// is malformed.
static bool dmc_split_clauses(process* p, Term spec, Uint flags, Term* heads, Term* guards, Term* bodies,
                              DmcErrInfo* err)
{
    int i = 0;
    for (Term l = spec; is_list(l); l = CDR(list_val(l)), i++) {
        Term cl = CAR(list_val(l));
        if (!is_tuple_arity(cl, 3)) {
            if (err)
                dmc_add_message(err, -1, "Match program part is not a tuple of arity 3.");
            return false;
        }
        Term* tp = tuple_val(cl);
        Term head = tp[1];
        // The argument list [a, '$1'] becomes the tuple {a, '$1'} and [] becomes the empty tuple.
        // A head that is '_' or a variable is kept, for dmc_clauses to treat as a special head.
        if ((flags & DMC_DIALECT_MASK) == DMC_DIALECT_TRACE && (is_list(head) || is_nil(head))) {
            Sint len = qrts_list_length(head);
            if (len < 0) {
                if (err) {
                    char buf[DMC_ERR_TEXT];
                    qrts_snprintf(buf, sizeof(buf), "Match expression part %T is not a proper list.", head);
                    dmc_add_message(err, -1, buf);
                }
                return false;
            }
            if (len == 0) {
                head = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
            } else {
                Term* hp = qrts_halloc(p, (Uint)len + 1, 0);
                hp[0] = make_arityval((Uint)len);
                Sint j = 1;
                for (Term h = head; is_list(h); h = CDR(list_val(h)))
                    hp[j++] = CAR(list_val(h));
                head = make_boxed(hp);
            }
        }
        heads[i] = head;
        guards[i] = tp[2];
        bodies[i] = tp[3];
    }
    return true;
}

#define DMC_CLAUSES_ON_STACK 5

static MagicBinary* dmc_compile_set(process* p, Term spec, Uint flags, DmcErrInfo* err, Uint* freason)
{
    *freason = QRTS_FREASON_BADARG;
    // An empty specification, an improper list and a term that is no list all stop here with
    // badarg. db_match_set_lint makes the same distinctions first so that it can name the problem.
    Sint n = qrts_list_length(spec);
    if (n <= 0)
        return nullptr;
    Term stack_arrays[3 * DMC_CLAUSES_ON_STACK];
    // One block of 3 * n entries holds the heads, guards and bodies one after the other; up to
    // five clauses fit on the stack.
    Term* arrays = n <= DMC_CLAUSES_ON_STACK ? stack_arrays : (Term*)qrts_alloc(QRTS_ALC_T_DB_TMP, 3 * n * sizeof(Term));
    Term* heads = arrays;
    Term* guards = arrays + n;
    Term* bodies = arrays + 2 * n;
    MagicBinary* mb = nullptr;
    if (dmc_split_clauses(p, spec, flags, heads, guards, bodies, err))
        mb = db_match_compile(heads, guards, bodies, (int)n, flags, err, freason);
    if (arrays != stack_arrays)
        qrts_free(QRTS_ALC_T_DB_TMP, arrays);
    return mb;
}

MagicBinary* db_match_set_compile(process* p, Term spec, Uint flags, Uint* freason)
{
    return dmc_compile_set(p, spec, flags, nullptr, freason);
}

Term db_match_set_lint(process* p, Term spec, Uint flags)
{
    DmcErrInfo* err = db_new_dmc_err_info();
    Sint n = qrts_list_length(spec);
    // [] is not a list cell, so an empty specification gets this message too.
    if (!is_list(spec)) {
        dmc_add_message(err, -1, "Match programs are not in a list.");
    } else if (n < 0) {
        dmc_add_message(err, -1, "Match programs are not in a proper list.");
    } else {
        Uint freason;
        // Only the messages matter here, so a program that does compile is released at once.
        if (MagicBinary* mb = dmc_compile_set(p, spec, flags, err, &freason))
            qrts_bin_release(qrts_magic_binary_as_binary(mb));
    }
    Term messages = db_format_dmc_err_info(p, err);
    db_free_dmc_err_info(err);
    return messages;
}

// ---------------------------------------------------------------------------
// Key preservation

bool db_compare(Term head_part, Term expr, bool constant_mode)
{
    Term array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(array);
    // A pair is pushed as (expression, head part); a mode switch back to
    // expression mode as a lone THE_NON_VALUE.
    Term a = head_part, b = expr;
    bool cmode = constant_mode;
    bool result = true;
    for (;;) {
        if (is_list(b)) {
            if (!is_list(a)) {
                result = false;
                break;
            }
            // The expression's tail is pushed last and therefore popped first, which is the order
            // the loop at the bottom expects.
            qstack_push(&s, CDR(list_val(a)));
            qstack_push(&s, CDR(list_val(b)));
            a = CAR(list_val(a));
            b = CAR(list_val(b));
            continue;
        }
        if (is_immed(b)) {
            // Equal immediates count only if both sides mean the same thing. '_' matches anything
            // in a head but is an atom in an expression, and inside const '$1' is an atom too,
            // while the head's '$1' is a variable.
            if (b == am_underscore || b == am_dollar_dollar || b == am_dollar_underscore ||
                (cmode && db_is_variable(b) >= 0) || a != b) {
                result = false;
                break;
            }
        } else if (is_map(b)) {
            // Maps are never taken as equal, so an expression with a map in the compared part
            // yields false.
            result = false;
            break;
        } else if (!is_tuple(b)) {
            if (!qrts_eq(a, b)) {
                result = false;
                break;
            }
        } else {
            Term* bp = tuple_val(b);
            if (!cmode) {
                if (arityval(bp[0]) == 2 && bp[1] == am_const) {
                    // The marker lies beneath all parts of X, so it is popped when X is done and
                    // the elements after it are compared as expressions again.
                    qstack_push(&s, THE_NON_VALUE);
                    cmode = true;
                    b = bp[2];
                    continue;
                }
                // {{...}} stands for the inner tuple, which is compared with the head's tuple
                // directly. Any other tuple in expression mode is a call, whose value is unknown
                // here.
                if (arityval(bp[0]) == 1 && is_tuple(bp[1])) {
                    b = bp[1];
                    bp = tuple_val(b);
                } else {
                    result = false;
                    break;
                }
            }
            if (!is_tuple(a) || *tuple_val(a) != bp[0]) {
                result = false;
                break;
            }
            Term* ap = tuple_val(a);
            Uint n = arityval(bp[0]);
            if (n == 0) {
                // nothing inside
            } else {
                // Pushing from the last element down to the second makes the second come up next,
                // after the first, which is compared at once.
                for (Uint i = n; i >= 2; i--) {
                    qstack_push(&s, ap[i]);
                    qstack_push(&s, bp[i]);
                }
                a = ap[1];
                b = bp[1];
                continue;
            }
        }
        // The next pair.
        for (;;) {
            if (qstack_is_empty(&s))
                goto done;
            Term x = qstack_pop(&s);
            if (is_non_value(x)) {
                cmode = false;
                continue;
            }
            b = x;
            a = qstack_pop(&s);
            break;
        }
    }
done:
    qstack_destroy(&s);
    return result;
}

bool db_match_keeps_key(int keypos, Term head, Term guards, Term body)
{
    (void)guards;
    // The body must be exactly one expression; anything longer is answered with false, even if its
    // last expression would keep the key.
    if (!is_list(body) || !is_nil(CDR(list_val(body))))
        return false;
    // '$_' returns the object itself, key included, whatever the head looks like.
    Term e = CAR(list_val(body));
    if (e == am_dollar_underscore)
        return true;
    if (!is_tuple(head) || arityval(*tuple_val(head)) < (Uint)keypos)
        return false;
    // Compares the key's place in the head with the same place in the tuple the body builds. For
    // key position 1, head {'$1', '$2'} and body [{{'$1', 0}}] the two are both '$1' and the
    // answer is true.
    Term k = tuple_val(head)[keypos];
    if (!is_tuple(e))
        return false;
    Term* ep = tuple_val(e);
    bool cmode;
    Term tpl;
    if (arityval(ep[0]) == 1 && is_tuple(ep[1])) {
        cmode = false;
        tpl = ep[1];
    } else if (arityval(ep[0]) == 2 && ep[1] == am_const) {
        cmode = true;
        tpl = ep[2];
    } else {
        return false;
    }
    if (!is_tuple(tpl) || arityval(*tuple_val(tpl)) < (Uint)keypos)
        return false;
    Term x = tuple_val(tpl)[keypos];
    bool result = db_compare(k, x, cmode);
    // Inside const an {element, ...} tuple would be plain data, so the last rule applies only to a
    // tuple built with {{...}}.
    if (cmode || result)
        return result;
    // {element, KeyPos, '$_'}
    if (!is_tuple_arity(x, 3))
        return false;
    Term* xp = tuple_val(x);
    // Reading the key out of the matched object also keeps it, even if the head has '_' there:
    // {{{element, 1, '$_'}, 0}} is accepted for key position 1. Another position or another source
    // is not.
    return xp[1] == am_element && xp[2] == make_small(keypos) && xp[3] == am_dollar_underscore;
}
