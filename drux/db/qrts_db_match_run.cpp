// The match-program interpreter, the guard function table and the per-thread
// match pseudo process.
//
// A run matches each clause's head against the object (or the arguments),
// evaluates its guards and body on a value stack in the work area, and ends
// at the first clause whose guards all gave true. Terms are built on the
// thread's pseudo process, or on the run's process in a body (catch mode)
// under MS_RUN_COPY_RESULT. In catch mode a failing call or a non-boolean
// gives the atom 'EXIT' instead of failing the clause.
#include <algorithm>
#include <cstring>

#include "drux/code/qrts_bif_table.h"
#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_match_internal.h"
#include "drux/db/qrts_db_match_trace.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthread.h"

// ---------------------------------------------------------------------------
// The guard function table

static Term dmc_node_0(process* p, Term* args, QrtsCodePtr I) { return qrts_this_node->sysname; }

// A negative length means args[0] has no list length, so the call fails with badarg. The
// interpreter sees THE_NON_VALUE and either fails the clause or, in catch mode, pushes 'EXIT'.
Term dmc_length_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint n = qrts_list_length(args[0]);
    if (n < 0) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    return make_small(n);
}

// Rows: a built-in function's row, or (BIF -1) the name, arity and
// function given here.
struct DmcGuardRow {
    // A value of 0 or more indexes bif_table. The marker for rows given in full has to be
    // negative, since db_initialize_util tests only r.bif >= 0.
    int bif;
    Term name;
    int arity;
    DmcGuardFn fn;
    Uint32 contexts;
};

// Name, arity and function are placeholders here. db_initialize_util takes the real ones from
// bif_table, so a row of this kind must not be read for them directly.
#define DMC_BIF(id) {BIF_##id, 0, 0, nullptr, DMC_CTX_ALL}
static const DmcGuardRow dmc_guard_rows[] = {
    DMC_BIF(quimbo_is_atom_1), DMC_BIF(quimbo_is_float_1), DMC_BIF(quimbo_is_integer_1), DMC_BIF(quimbo_is_list_1),
    DMC_BIF(quimbo_is_number_1), DMC_BIF(quimbo_is_pid_1), DMC_BIF(quimbo_is_port_1),
    DMC_BIF(quimbo_is_reference_1), DMC_BIF(quimbo_is_tuple_1), DMC_BIF(quimbo_is_map_1),
    DMC_BIF(quimbo_is_binary_1), DMC_BIF(quimbo_is_bitstring_1), DMC_BIF(quimbo_is_boolean_1),
    DMC_BIF(quimbo_is_function_1), DMC_BIF(quimbo_is_function_2), DMC_BIF(quimbo_is_record_3),
    DMC_BIF(quimbo_abs_1), DMC_BIF(quimbo_element_2), DMC_BIF(quimbo_hd_1),
    {-1, am_length, 1, dmc_length_1, DMC_CTX_ALL}, DMC_BIF(quimbo_max_2), DMC_BIF(quimbo_min_2),
    DMC_BIF(quimbo_node_1), {-1, am_node, 0, dmc_node_0, DMC_CTX_ALL}, DMC_BIF(quimbo_round_1),
    DMC_BIF(quimbo_size_1), DMC_BIF(quimbo_map_size_1), DMC_BIF(quimbo_map_get_2), DMC_BIF(quimbo_is_map_key_2),
    DMC_BIF(quimbo_bit_size_1), DMC_BIF(quimbo_byte_size_1), DMC_BIF(quimbo_tuple_size_1),
    DMC_BIF(quimbo_binary_part_2), DMC_BIF(quimbo_binary_part_3), DMC_BIF(quimbo_tl_1), DMC_BIF(quimbo_trunc_1),
    DMC_BIF(quimbo_float_1), DMC_BIF(quimbo_ceil_1), DMC_BIF(quimbo_floor_1), DMC_BIF(quimbo_plus_1),
    DMC_BIF(quimbo_minus_1), DMC_BIF(quimbo_plus_2), DMC_BIF(quimbo_minus_2), DMC_BIF(quimbo_times_2),
    DMC_BIF(quimbo_slash_2), DMC_BIF(quimbo_div_2), DMC_BIF(quimbo_rem_2), DMC_BIF(quimbo_band_2),
    DMC_BIF(quimbo_bor_2), DMC_BIF(quimbo_bxor_2), DMC_BIF(quimbo_bnot_1), DMC_BIF(quimbo_bsl_2),
    DMC_BIF(quimbo_bsr_2), DMC_BIF(quimbo_gt_2), DMC_BIF(quimbo_ge_2), DMC_BIF(quimbo_lt_2), DMC_BIF(quimbo_le_2),
    DMC_BIF(quimbo_eq_exact_2), DMC_BIF(quimbo_eq_2), DMC_BIF(quimbo_ne_exact_2), DMC_BIF(quimbo_ne_2),
    DMC_BIF(quimbo_not_1), DMC_BIF(quimbo_xor_2),
    {-1, am_get_tcw, 0, db_get_trace_control_word_0, DMC_CTX_TRACE_BODY | DMC_CTX_TRACE_GUARD},
    {-1, am_set_tcw, 1, db_set_trace_control_word_1, DMC_CTX_TRACE_BODY},
    {-1, am_set_tcw_fake, 1, db_set_trace_control_word_fake_1, DMC_CTX_TRACE_BODY},
};
#undef DMC_BIF

#define DMC_GUARD_COUNT (sizeof(dmc_guard_rows) / sizeof(dmc_guard_rows[0]))
// A row added to or taken from dmc_guard_rows must change this number too. The sorted table takes
// its size from the same count.
static_assert(DMC_GUARD_COUNT == 66, "66 guard functions");

// Sorted by atom index, then arity, at start-up.
static DmcGuardBif dmc_guard_table[DMC_GUARD_COUNT];

// The start-up sort and the binary search in dmc_lookup_bif must share this order. Atom indexes
// are compared, not spellings, so the table is not alphabetical.
static bool dmc_guard_less(const DmcGuardBif& a, const DmcGuardBif& b)
{
    return atom_val(a.name) != atom_val(b.name) ? atom_val(a.name) < atom_val(b.name) : a.arity < b.arity;
}

// Relies on db_initialize_util having filled and sorted the table; before that the rows are all
// zero and the search finds nothing useful.
const DmcGuardBif* dmc_lookup_bif(Term name, int arity)
{
    DmcGuardBif key{name, nullptr, arity, 0};
    const DmcGuardBif* begin = dmc_guard_table;
    const DmcGuardBif* end = begin + DMC_GUARD_COUNT;
    const DmcGuardBif* it = std::lower_bound(begin, end, key, dmc_guard_less);
    // lower_bound gives the first row not less than the key, which may be another function. With
    // rows for arities 2 and 3 of a name, asking for arity 4 lands on the next name or on end, so
    // name and arity are both checked again.
    return it != end && it->name == name && it->arity == arity ? it : nullptr;
}

// ---------------------------------------------------------------------------
// The stack check of the compiler

static bool dmc_stack_downwards;

bool dmc_stack_exhausted(const char* base)
{
    // The address of a local stands in for the current stack depth.
    char here;
    // Compared as addresses: base and here lie in different frames.
    const UWord at = (UWord)&here;
    // With a known limit, base plays no part. On a downward stack the answer becomes true once
    // this frame lies less than 8192 bytes above the limit; on an upward stack, less than 8192
    // bytes below it.
    if (char* limit = qrts_get_stacklimit())
        return dmc_stack_downwards ? at < (UWord)limit + 8192 : at > (UWord)limit - 8192;
    // Without a limit, the distance from base measures what the compile has used: 262144 bytes are
    // still accepted, 262145 are not. The subtraction follows the growth direction so that the
    // unsigned difference stays positive for frames deeper than base.
    return dmc_stack_downwards ? (UWord)base - at > DMC_UNKNOWN_STACK_BYTES
                               : at - (UWord)base > DMC_UNKNOWN_STACK_BYTES;
}

// ---------------------------------------------------------------------------
// The pseudo process

#define MATCH_INLINE_WORK 1024

// The process that guards build on, together with the memory a run uses for variables and value
// stack. It is kept between runs, so a small program needs no allocation for its work area after
// the first run on a thread.
struct MatchPseudoProcess {
    process proc;
    Term* work;  // the inline area or a separate block (memory type db_match_spec_run_heap)
    Term inline_work[MATCH_INLINE_WORK / sizeof(Term)];
};

// Null until the thread's first run. Being per thread it needs no lock, but a second run on the
// same thread reuses it and drops the terms of the one before.
static thread_local MatchPseudoProcess* match_pseudo_process;

// Drops what the last run built.
static void match_pseudo_clean(MatchPseudoProcess* mpp)
{
    // A run that built nothing leaves both fields empty, and the cleanup and new set-up are
    // skipped. Otherwise the process is made empty again, and terms built on it must not be used
    // any longer.
    if (mpp->proc.heap_frags || mpp->proc.off_heap.first) {
        qrts_cleanup_empty_process(&mpp->proc);
        qrts_init_empty_process(&mpp->proc);
    }
}

// Hands out the thread's pseudo process, emptied, with a work area of at least the given number of
// bytes. Every call ends the life of the terms and of any separate work block from the run before.
static MatchPseudoProcess* get_match_pseudo_process(Uint bytes)
{
    MatchPseudoProcess* mpp = match_pseudo_process;
    if (!mpp) {
        mpp = (MatchPseudoProcess*)qrts_alloc(QRTS_ALC_T_DB_MATCH_PSEUDO_PROC, sizeof(MatchPseudoProcess));
        // The whole struct is zeroed before qrts_init_empty_process sets up the process part.
        memset((void*)mpp, 0, sizeof(*mpp));
        qrts_init_empty_process(&mpp->proc);
        mpp->work = mpp->inline_work;
        match_pseudo_process = mpp;
    } else {
        match_pseudo_clean(mpp);
        // A separate block is given back even if the next run needs one just as large, so a large
        // block does not outlive the next call. After this, work points at the inline area again.
        if (mpp->work != mpp->inline_work) {
            qrts_free(QRTS_ALC_T_DB_MATCH_SPEC_RUN_HEAP, mpp->work);
            mpp->work = mpp->inline_work;
        }
    }
    // The limit is in bytes: 1024 still fits the inline area, 1025 takes a separate block. The
    // block is not cleared, so a program must set a variable before reading it.
    if (bytes > MATCH_INLINE_WORK)
        mpp->work = (Term*)qrts_alloc(QRTS_ALC_T_DB_MATCH_SPEC_RUN_HEAP, bytes);
    return mpp;
}

// Asking for 0 bytes empties the pseudo process and frees a separate work block, while the struct
// itself stays for the next run. Call it only when a result left on the pseudo process is no
// longer needed. A thread that has run no program gets no pseudo process from this.
void qrts_match_set_release_result(process* p)
{
    if (match_pseudo_process)
        get_match_pseudo_process(0);
}

// Runs as the thread exit handler installed by db_initialize_util.
static void free_match_pseudo_process(void)
{
    MatchPseudoProcess* mpp = match_pseudo_process;
    if (!mpp)
        return;
    // Frees a separate work block first, as freeing the struct would lose the pointer to it. The
    // process is initialised again by the cleaning, so it still needs its own cleanup after this.
    get_match_pseudo_process(0);
    qrts_cleanup_empty_process(&mpp->proc);
    qrts_free(QRTS_ALC_T_DB_MATCH_PSEUDO_PROC, mpp);
    match_pseudo_process = nullptr;
}

// Must run before the first dmc_lookup_bif and before the compiler's stack check, since it fills
// the sorted table and finds the stack direction.
void db_initialize_util(void)
{
    for (Uint i = 0; i < DMC_GUARD_COUNT; i++) {
        const DmcGuardRow& r = dmc_guard_rows[i];
        dmc_guard_table[i] = r.bif >= 0 ? DmcGuardBif{bif_table[r.bif].name, bif_table[r.bif].impl,
                                                     (int)bif_table[r.bif].arity, r.contexts}
                                        : DmcGuardBif{r.name, r.fn, r.arity, r.contexts};
    }
    std::sort(dmc_guard_table, dmc_guard_table + DMC_GUARD_COUNT, dmc_guard_less);
    int res = qthr_install_exit_handler(free_match_pseudo_process);
    if (res != 0)
        qrts_thr_fatal_error(res, "install thread exit handler");
    // The address of this local is compared with that of a deeper frame to learn which way the
    // stack grows.
    char here;
    dmc_stack_downwards = qrts_check_if_stack_grows_downwards(&here) != 0;
}

// ---------------------------------------------------------------------------
// Building

static Term match_build_arg_list(process* build, const Term* args, Uint n)
{
    if (n == 0)
        return NIL;
    // Two words for each cons cell, taken in one allocation.
    Term* hp = qrts_halloc(build, 2 * n, 0);
    Term list = NIL;
    // Goes from the last argument to the first so that each cell can point at the finished tail.
    // For arguments a and b, the cell for b gets NIL as its tail, then the cell for a gets the
    // cell for b.
    for (Uint i = n; i > 0; i--) {
        list = CONS(hp, args[i - 1], list);
        hp += 2;
    }
    return list;
}

// A map of the n keys and values (equal keys: the later one wins).
static Term match_build_map(process* build, const Term* ks, const Term* vs, Uint n)
{
    // Keys fill the first half and values the second, so a key at index m has its value at
    // MAP_SMALL_MAP_LIMIT + m.
    Term kbuf[2 * MAP_SMALL_MAP_LIMIT];
    Uint m = 0;
    if (n <= MAP_SMALL_MAP_LIMIT) {
        // Keep the last of equal keys.
        for (Uint i = 0; i < n; i++) {
            bool later = false;
            for (Uint j = i + 1; j < n && !later; j++)
                later = qrts_eq(ks[i], ks[j]);
            // A pair is kept only if no later pair has an equal key. Keys x, y, x with values 1,
            // 2, 3 leave y with 2 and x with 3, so m ends at 2.
            if (!later) {
                kbuf[m] = ks[i];
                kbuf[MAP_SMALL_MAP_LIMIT + m] = vs[i];
                m++;
            }
        }
        ks = kbuf;
        vs = kbuf + MAP_SMALL_MAP_LIMIT;
        n = m;
    }
    // The factory allocates on build, and must be closed once the map is finished.
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, build);
    // After duplicates are dropped n can only have shrunk, so a small input stays on the small-map
    // path. A larger n goes to the hash map builder with its pairs as given.
    Term map = n <= MAP_SMALL_MAP_LIMIT ? qrts_map_from_ks_and_vs(&factory, ks, vs, n)
                                        : qrts_hashmap_from_ks_and_vs_extra(&factory, ks, vs, n, nullptr, NIL);
    qrts_factory_close(&factory);
    return map;
}

// A copy of a compound term on p's heap.
static Term match_copy(Term t, process* p) { return is_immed(t) ? t : copy_object_x(t, p, 0); }

// ---------------------------------------------------------------------------
// The run

Term db_prog_match(process* p, process* self, MagicBinary* mb, Term term, const DbTerm* flat, const Term* args,
                   Uint nargs, Uint32 run_flags, Uint32* return_flags)
{
    // The run is a loop over the program's words: pc is the next word, ep the next term of the
    // object to test, and sp the first free slot of a stack that grows upwards. Head instructions
    // move ep and save positions on that same stack; guard and body instructions push and pop
    // terms on it.
    MatchProg* prog = db_match_prog(mb);
    MatchPseudoProcess* mpp = get_match_pseudo_process(prog->work_size);
    process* pseudo = &mpp->proc;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    process* saved_current = esdp ? esdp->current_process : nullptr;
    // Variables come first in the work area and the stack starts stack_offset bytes in. Variables
    // are not cleared when a clause fails, and may then refer to terms already dropped, so each
    // clause has to bind a variable before it reads it.
    Term* vars = mpp->work;
    Term* stack_base = (Term*)((byte*)mpp->work + prog->stack_offset);
    // Without a process there is nowhere to copy to, so the flag alone is not enough.
    const bool copy = (run_flags & MS_RUN_COPY_RESULT) && p;
    void* session = prog->trace_session;
    Uint32 rflags = 0;
    const UWord* text = prog->text;

    const UWord* pc;
    const Term* ep;
    Term* sp;
    Sint next_clause;
    bool catching;
    process* build;
    Term result;

    // Inputs to clause (re)start.
    auto start_clause = [&](Sint at) {
        // Functions called from guards find the pseudo process as the scheduler's current one,
        // matching where they build. A thread without scheduler data has no such field to set.
        if (esdp)
            esdp->current_process = pseudo;
        catching = false;
        ep = &term;
        // Cleared for each clause: unless ms_try_me_else sets it again, a failure in this clause
        // ends the run.
        next_clause = -1;
        build = pseudo;
        // The answer of a clause that halts without ms_return_value.
        result = am_true;
        sp = stack_base;
        pc = text + at;
    };
    start_clause(0);

    // A failed test: the next clause, or the end.
#define MS_FAIL                                   \
    do {                                          \
        rflags = 0;                               \
        if (next_clause < 0)                      \
            goto no_match;                        \
        match_pseudo_clean(mpp);                  \
        start_clause(next_clause);                \
        goto dispatch;                            \
    } while (0)
    // A value that is no answer: 'EXIT' in catch mode, else a failed test.
#define MS_EXIT_OR_FAIL(slot) \
    do {                      \
        if (!catching)        \
            MS_FAIL;          \
        (slot) = am_EXIT;     \
    } while (0)

// A failed test comes back here after the state is reset, which leaves whatever instruction was in
// progress.
dispatch:
    for (;;) {
        UWord op = *pc++;
        switch (op) {
        case ms_match_args:
            if ((Uint32)nargs != (Uint32)*pc++)
                MS_FAIL;
            // From here ep walks the argument array; without this instruction it points at the
            // single term of the run.
            ep = args;
            break;
        case ms_match_args_bind:
            // Built on the pseudo process, even for a copying run; ms_push_args builds the list
            // afresh on the current build process.
            vars[*pc++] = match_build_arg_list(pseudo, args, nargs);
            break;
        case ms_match_tuple: {
            Uint arity = *pc++;
            if (!is_tuple(*ep) || arityval(*tuple_val(*ep)) != arity)
                MS_FAIL;
            // Moves into the tuple without saving the old position, unlike ms_push_tuple, which
            // saves the elements for a later ms_pop and steps past the tuple.
            ep = tuple_val(*ep) + 1;
            break;
        }
        case ms_push_tuple: {
            Uint arity = *pc++;
            if (!is_tuple(*ep) || arityval(*tuple_val(*ep)) != arity)
                MS_FAIL;
            *sp++ = (Term)(tuple_val(*ep) + 1);
            ep++;
            break;
        }
        // The stack holds a raw pointer to the cell, cast to a term. It is good only for ms_pop,
        // which casts it back.
        case ms_push_list:
            if (!is_list(*ep))
                MS_FAIL;
            *sp++ = (Term)list_val(*ep);
            ep++;
            break;
        case ms_push_map: {
            Uint keys = *pc++;
            if (!is_map(*ep) || (Uint)qrts_map_size(*ep) < keys)
                MS_FAIL;
            *sp++ = (Term)boxed_val(*ep);
            ep++;
            break;
        }
        case ms_pop:
            // Continues at a position saved earlier. The saves and pops of a head have to balance,
            // since guard values use the same stack afterwards.
            ep = (const Term*)*--sp;
            break;
        case ms_swap:
            // Lets the next ms_pop take the position that was saved before the newest one.
            std::swap(sp[-1], sp[-2]);
            break;
        case ms_bind:
            // Stores the term itself, not a copy, so a compound one still lies in the matched
            // object.
            vars[*pc++] = *ep++;
            break;
        case ms_cmp_var: {
            Term v = vars[*pc++];
            if (!qrts_eq(v, *ep))
                MS_FAIL;
            ep++;
            break;
        }
        case ms_eq_term:
            if (!qrts_eq((Term)*pc++, *ep))
                MS_FAIL;
            ep++;
            break;
        case ms_eq_float: {
            UWord bits = *pc++;
            // Compares the bit pattern, so 0.0 does not match -0.0 although the two are
            // numerically equal.
            if (!is_float(*ep) || boxed_val(*ep)[1] != bits)
                MS_FAIL;
            ep++;
            break;
        }
        case ms_eq_bignum:
        case ms_eq_ref: {
            UWord hdr = *pc;
            // The operand is a whole boxed term laid out in the program text: the header, then
            // header_arity words. A header with arity 2 makes the operand 3 words long, and pc
            // must pass all of them to reach the next instruction.
            Uint words = header_arity(hdr) + 1;
            bool same;
            if (op == ms_eq_bignum)
                same = is_big(*ep) && memcmp(boxed_val(*ep), pc, words * sizeof(UWord)) == 0;
            else
                same = is_ref(*ep) && qrts_eq(make_boxed((Term*)pc), *ep);
            pc += words;
            if (!same)
                MS_FAIL;
            ep++;
            break;
        }
        case ms_eq_immed:
            if (*ep != (Term)*pc++)
                MS_FAIL;
            ep++;
            break;
        case ms_match_list:
            if (!is_list(*ep))
                MS_FAIL;
            ep = list_val(*ep);
            break;
        case ms_match_map: {
            Uint keys = *pc++;
            // A map pattern names some of the keys, so a larger map may still match; a map with
            // fewer keys than the pattern cannot.
            if (!is_map(*ep) || (Uint)qrts_map_size(*ep) < keys)
                MS_FAIL;
            ep = boxed_val(*ep);
            break;
        }
        case ms_map_key: {
            // Here ep is the start of the map's boxed data, as left by ms_match_map or by popping
            // what ms_push_map saved. Tagging it again gives the map for the lookup.
            const Term* v = qrts_maps_get((Term)*pc++, make_boxed((Term*)ep));
            if (!v)
                MS_FAIL;
            *sp++ = (Term)ep;
            // Goes on with the value while the map's position waits on the stack, so an ms_pop can
            // return to it for the next key.
            ep = v;
            break;
        }
        case ms_skip:
            ep++;
            break;
        case ms_push_const: {
            // Guards use the program's own constant. A body that copies its result takes a
            // compound constant onto p's heap, so that the result does not refer to the program.
            Term c = (Term)*pc++;
            *sp++ = catching && copy ? match_copy(c, p) : c;
            break;
        }
        case ms_make_cons:
        case ms_make_cons_rev: {
            Term top = *--sp;
            Term second = sp[-1];
            Term* hp = qrts_halloc(build, 2, 0);
            // The two forms differ only in stack order: ms_make_cons expects the tail on top and
            // the head below it, ms_make_cons_rev the head on top.
            sp[-1] = op == ms_make_cons ? CONS(hp, second, top) : CONS(hp, top, second);
            break;
        }
        case ms_make_tuple: {
            Uint n = *pc++;
            if (n == 0) {
                *sp++ = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
                break;
            }
            Term* hp = qrts_halloc(build, n + 1, 0);
            hp[0] = make_arityval(n);
            // The first element is popped first, so elements have to be pushed last to first:
            // pushing b, then a gives {a, b}.
            for (Uint i = 1; i <= n; i++)
                hp[i] = *--sp;
            *sp++ = make_boxed(hp);
            break;
        }
        case ms_make_flatmap: {
            Uint n = *pc++;
            // The tuple of keys is on top, and below it the values with the first key's value
            // uppermost. n must not exceed MAP_SMALL_MAP_LIMIT, the size of vs.
            Term keys = *--sp;
            Term vs[MAP_SMALL_MAP_LIMIT];
            for (Uint i = 0; i < n; i++)
                vs[i] = *--sp;
            *sp++ = match_build_map(build, tuple_val(keys) + 1, vs, n);
            break;
        }
        case ms_make_hashmap: {
            Uint n = *pc++;
            Term* ks = (Term*)qrts_alloc(QRTS_ALC_T_DB_TMP, 2 * n * sizeof(Term));
            // Pairs lie in pushing order, each key below its value. For two pairs, slots k1 v1 k2
            // v2 become k1 k2 v1 v2, keys and values each in one run as match_build_map wants
            // them.
            sp -= 2 * n;
            for (Uint i = 0; i < n; i++) {
                ks[i] = sp[2 * i];
                ks[n + i] = sp[2 * i + 1];
            }
            *sp++ = match_build_map(build, ks, ks + n, n);
            qrts_free(QRTS_ALC_T_DB_TMP, ks);
            break;
        }
        case ms_call_bif0:
        case ms_call_bif1:
        case ms_call_bif2:
        case ms_call_bif3: {
            // The four opcodes must stay next to each other in MS_OPCODES, as the argument count
            // is their distance from ms_call_bif0.
            Uint n = op - ms_call_bif0;
            DmcGuardFn fn = (DmcGuardFn)*pc++;
            Term argv[3];
            // The first argument is on top of the stack, so arguments are pushed last to first.
            for (Uint i = 0; i < n; i++)
                argv[i] = sp[-1 - (Sint)i];
            sp -= n;
            // Whatever the function builds goes to the pseudo process in guards, and to p in a
            // copying body.
            Term r = fn(build, argv, nullptr);
            if (is_non_value(r))
                MS_EXIT_OR_FAIL(r);
            *sp++ = r;
            break;
        }
        case ms_push_var:
            *sp++ = vars[*pc++];
            break;
        // The copy is stored back into the variable, so a later ms_push_var shares it instead of
        // pointing into the matched object.
        case ms_push_var_copy: {
            UWord v = *pc++;
            if (copy)
                vars[v] = match_copy(vars[v], p);
            *sp++ = vars[v];
            break;
        }
        case ms_push_match:
            if (!copy || is_immed(term)) {
                *sp++ = term;
            } else if ((run_flags & MS_RUN_FLAT_OBJECT) && flat) {
                // The size of a flat object is already known, so it is copied as one block without
                // walking the term to measure it.
                Term* hp = qrts_halloc(build, flat->size, 0);
                Term* tpl = copy_shallow_x((Term*)flat->tpl, flat->size, &hp, &build->off_heap);
                *sp++ = make_boxed(tpl);
            } else {
                Uint sz = size_object_x(term, nullptr);
                Term* hp = qrts_halloc(build, sz, 0);
                *sp++ = copy_struct_x(term, sz, &hp, &build->off_heap, nullptr, nullptr);
            }
            break;
        case ms_push_args:
        case ms_push_args_whole:
            *sp++ = match_build_arg_list(build, args, nargs);
            break;
        case ms_test_true:
            if (*--sp != am_true)
                MS_FAIL;
            break;
        case ms_or_n:
        case ms_and_n: {
            Uint n = *pc++;
            bool any_true = false, any_false = false, bad = false;
            // All n operands are popped before any verdict. One operand that is not a boolean
            // spoils the whole result, even if another has already decided it. With n of 0, or
            // gives false and and gives true.
            for (Uint i = 0; i < n; i++) {
                Term v = *--sp;
                any_true |= v == am_true;
                any_false |= v == am_false;
                bad |= v != am_true && v != am_false;
            }
            Term r = op == ms_or_n ? (any_true ? am_true : am_false) : (any_false ? am_false : am_true);
            if (bad)
                MS_EXIT_OR_FAIL(r);
            *sp++ = r;
            break;
        }
        case ms_orelse:
        case ms_andalso: {
            Sint offset = (Sint)*pc++;
            Term pass = op == ms_andalso ? am_true : am_false;
            Term stop = op == ms_andalso ? am_false : am_true;
            // The deciding value stays on the stack as the result and the rest is jumped over; the
            // other value is dropped and the next operand evaluated. For andalso, true is dropped,
            // false stays and jumps.
            if (sp[-1] == pass) {
                sp--;
            } else if (sp[-1] == stop) {
                pc += offset;
            } else {
                // In catch mode the slot becomes 'EXIT' and the remaining operands are skipped, as
                // for a deciding value.
                MS_EXIT_OR_FAIL(sp[-1]);
                pc += offset;
            }
            break;
        }
        case ms_jump: {
            Sint offset = (Sint)*pc++;
            pc += offset;
            break;
        }
        // Uses the separate self argument, not p, so the two may differ.
        case ms_self:
            *sp++ = self ? self->id : am_undefined;
            break;
        case ms_waste:
            sp--;
            break;
        case ms_return_value:
            result = *--sp;
            break;
        case ms_display:
            qrts_printf("%T\n", sp[-1]);
            sp[-1] = am_true;
            break;
        case ms_return_trace:
            // Only collected here. The caller gets the flags if the clause matches; a failed
            // clause clears them again.
            rflags |= MS_RETURN_TRACE;
            *sp++ = am_true;
            break;
        case ms_exception_trace:
            rflags |= MS_EXCEPTION_TRACE;
            *sp++ = am_true;
            break;
        case ms_catch_mode:
            // Ends the guard part: from here failing calls give 'EXIT', and with copying on, terms
            // are built on p, which also becomes the current process.
            catching = true;
            if (copy) {
                build = p;
                if (esdp)
                    esdp->current_process = p;
            }
            break;
        case ms_try_me_else:
            // An absolute index into the text, unlike the relative offsets of the jumps.
            next_clause = (Sint)*pc++;
            break;
        case ms_halt:
            goto matched;
        // The forms that act on tracing (drux/db/qrts_db_match_trace.h).
        case ms_process_dump:
        case ms_is_seq_trace:
        case ms_get_seq_token:
        case ms_caller:
        case ms_caller_line: {
            // Stays a non-value when there is no process, so these forms then fail the clause or
            // give 'EXIT'.
            Term r = THE_NON_VALUE;
            if (p) {
                if ((op == ms_caller || op == ms_caller_line) && (p->stop >= p->hend || (*p->stop & 3) != 0))
                    r = am_undefined;  // no return address on top: no caller
                else if (op == ms_caller || op == ms_caller_line)
                    r = qrts_ms_trace_caller(p, op == ms_caller_line, build);
                else if (op == ms_process_dump)
                    r = qrts_ms_trace_process_dump(p, build);
                else if (op == ms_is_seq_trace)
                    r = qrts_ms_trace_is_seq_trace(p);
                else
                    r = qrts_ms_trace_get_seq_token(p, build);
            }
            if (is_non_value(r))
                MS_EXIT_OR_FAIL(r);
            *sp++ = r;
            break;
        }
        case ms_current_stacktrace: {
            // The depth on top of the stack is unpacked without a test, so it must already be a
            // small integer. The result takes its slot.
            Term r = p ? qrts_ms_trace_current_stacktrace(p, signed_val(sp[-1]), build) : THE_NON_VALUE;
            if (is_non_value(r))
                MS_EXIT_OR_FAIL(r);
            sp[-1] = r;
            break;
        }
        case ms_set_seq_token:
        case ms_set_seq_token_dryrun: {
            // The field is on top and the value below. Both opcodes use up the two slots and leave
            // one result; the dry run passes NIL in place of the value.
            Term field = sp[-1];
            Term value = op == ms_set_seq_token ? sp[-2] : NIL;
            sp--;
            Term r = p ? qrts_ms_trace_set_seq_token(p, field, value, op == ms_set_seq_token_dryrun, build)
                       : THE_NON_VALUE;
            if (is_non_value(r))
                MS_EXIT_OR_FAIL(r);
            sp[-1] = r;
            break;
        }
        case ms_enable_trace1:
        case ms_disable_trace1: {
            // A failure here gives 'EXIT' in every mode, so the trace enabling, disabling and flag
            // forms do not fail a clause.
            Term r = p ? qrts_ms_trace_enable(p, session, THE_NON_VALUE, sp[-1], op == ms_enable_trace1)
                       : THE_NON_VALUE;
            sp[-1] = is_value(r) ? r : am_EXIT;
            break;
        }
        case ms_enable_trace2:
        case ms_disable_trace2: {
            // The target is on top of the stack with the flag below it; the result replaces the
            // flag.
            Term target = *--sp;
            Term r = p ? qrts_ms_trace_enable(p, session, target, sp[-1], op == ms_enable_trace2) : THE_NON_VALUE;
            sp[-1] = is_value(r) ? r : am_EXIT;
            break;
        }
        case ms_trace2: {
            // The list to disable is on top and the one to enable below it.
            Term disable = *--sp;
            Term r = p ? qrts_ms_trace_flags(p, session, THE_NON_VALUE, disable, sp[-1]) : THE_NON_VALUE;
            sp[-1] = is_value(r) ? r : am_EXIT;
            break;
        }
        case ms_trace3: {
            // Popped in the order target, disable, enable; the result takes the slot of the last.
            Term target = *--sp;
            Term disable = *--sp;
            Term r = p ? qrts_ms_trace_flags(p, session, target, disable, sp[-1]) : THE_NON_VALUE;
            sp[-1] = is_value(r) ? r : am_EXIT;
            break;
        }
        case ms_silent: {
            // Takes its operand and leaves nothing on the stack. A value that is not a boolean is
            // ignored.
            Term on = *--sp;
            if (p && !(run_flags & MS_RUN_NO_SILENT) && (on == am_true || on == am_false))
                qrts_ms_trace_silent(p, session, on);
            break;
        }
        default:
            // Reached only by a word that is no opcode, for instance if an operand was read with
            // the wrong length, so the runtime stops.
            qrts_exit(-4, "Internal error: unexpected opcode in match program.");
        }
    }
matched:
    // A result built on the pseudo process stays there after the return, and is lost at the next
    // run or release on this thread.
    if (esdp)
        esdp->current_process = saved_current;
    if (return_flags)
        *return_flags = rflags;
    return result;
no_match:
    if (esdp)
        esdp->current_process = saved_current;
    if (return_flags)
        *return_flags = 0;
    return THE_NON_VALUE;
#undef MS_FAIL
#undef MS_EXIT_OR_FAIL
}

Term db_match_dbterm(DbTable* tb, process* p, MagicBinary* prog, DbTerm* obj, Uint32 run_flags)
{
    // p serves both as the run's process and as self, and the return flags are not asked for. The
    // object's template is a flat block, which lets ms_push_match copy it by its stored size.
    if (!tb->compressed)
        return db_prog_match(p, p, prog, make_boxed(obj->tpl), obj, nullptr, 0, run_flags | MS_RUN_FLAT_OBJECT,
                             nullptr);
    // A program walks the object through term pointers, so a compressed object is first expanded
    // into a temporary one.
    DbTerm* tmp = db_alloc_tmp_uncompressed(tb, obj);
    Term r = db_prog_match(p, p, prog, make_boxed(tmp->tpl), tmp, nullptr, 0, run_flags | MS_RUN_FLAT_OBJECT, nullptr);
    db_free_tmp_uncompressed(tmp);
    return r;
}
