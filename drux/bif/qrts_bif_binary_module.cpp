// The binary module's BIFs.
#include "drux/bif/qrts_bif_binary_module.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bin_search.h"
#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"

// Searches, splits, cuts, compares, copies and converts binaries for the binary module. Searches,
// common prefix and suffix runs and copies work against a budget; when it is spent they save their
// progress in terms and trap to one of these four exports, whose continuation checks the terms and
// enters the same loop again. The match, matches and split functions share search_common and
// differ in their flags and result builders. A search keeps its progress in a SearchState, which
// can move from the C stack into a magic binary, while the other two pass plain numbers.
// qrts_init_bif_binary must fill the exports before the first trap.
static export_ binary_find_trap_export;
static export_ binary_longest_prefix_trap_export;
static export_ binary_longest_suffix_trap_export;
static export_ binary_copy_trap_export;

static Term badarg(process* p) { return qrts_bif_fail(p, QRTS_FREASON_BADARG); }

// ---------------------------------------------------------------------------
// Options

// The byte range of Len bytes from Pos, a negative Len taking the -Len bytes
// before Pos, within size bytes: [*start, *end).
static bool byte_range(Term pos_term, Term len_term, Uint size, Uint* start, Uint* end)
{
    Uint pos;
    Sint len;
    if (!term_to_Uint(pos_term, &pos) || !term_to_Sint(len_term, &len))
        return false;
    Uint n;
    if (len < 0) {
        // The smallest Sint has no positive counterpart, so negating it below would overflow; it
        // is refused first.
        if (len == (Sint)((Uint)1 << 63))
            return false;
        n = (Uint)-len;
        // With pos 8 and len -3, n is 3 and the range becomes [5, 8). A length reaching back past
        // byte 0 is refused before the subtraction can wrap.
        if (n > pos)
            return false;
        pos -= n;
    } else {
        n = (Uint)len;
        // pos can be any Uint, so the sum can wrap to a small number that would pass the size
        // check below.
        if (pos + n < pos)
            return false;
    }
    if (pos > size || pos + n > size)
        return false;
    *start = pos;
    *end = pos + n;
    return true;
}

// {scope, {Start, Length}} over a subject of size bytes.
static bool parse_scope(Term option, Uint size, Uint* start, Uint* end)
{
    // Element 0 of a tuple is its arity word, so the tag is element 1 and the range element 2. The
    // arity checks come first because the elements are read without further tests.
    if (!is_tuple_arity(option, 2) || tuple_val(option)[1] != am_scope || !is_tuple_arity(tuple_val(option)[2], 2))
        return false;
    Term* range = tuple_val(tuple_val(option)[2]);
    return byte_range(range[1], range[2], size, start, end);
}

// The flags of a split option atom, 0 for none.
static Uint split_flag(Term option)
{
    return option == am_global ? SEARCH_GLOBAL : option == am_trim ? SEARCH_TRIM : option == am_trim_all ? SEARCH_TRIM_ALL : 0;
}

// Walks an option list to its last cell (the tail after it is not looked
// at): scope options, and the split options when split is set.
static bool parse_search_options(Term options, bool split, Uint size, Uint* flags, Uint* start, Uint* end)
{
    if (!is_list(options) && !is_nil(options))
        return false;
    for (Term t = options; is_list(t); t = CDR(list_val(t))) {
        Term o = CAR(list_val(t));
        // Without split the flag stays 0, so global, trim and trim_all fall through to parse_scope
        // and end as badarg. If several scope options are given, the last one wins, since each
        // overwrites start and end.
        Uint f = split ? split_flag(o) : 0;
        if (f)
            *flags |= f;
        else if (!parse_scope(o, size, start, end))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Result builders

// The builders of an all-matches result run one loop per element and stop
// before an element once the loops are spent, after at least one element.
static bool builder_out_of_loops(SearchState* st, bool did_one) { return did_one && st->loops_left <= 0; }

// Starts the result of an all-matches search: the state goes into its magic
// binary first unless the loops are sure to last, then a heap factory of
// words words takes the result.
static SearchState* start_global_result(process* p, SearchState** stp, Uint loops_per_match, Uint words_per_match)
{
    SearchState* st = *stp;
    const Uint count = st->u.global.count;
    // A builder spends one loop per step, so a state left on the stack has more loops than steps
    // and is never interrupted. For matches, 1000 results need 2000 loops, and the state moves
    // unless more than 2000 are left. The move has to come before the factory is set up, so that
    // the factory is opened in the state that survives a trap.
    if (!st->in_magic && (Sint)(loops_per_match * count) >= st->loops_left)
        *stp = st = search_state_to_magic(p, st);
    SearchResultArea* a = &st->u.global.area;
    a->count = count;
    a->matches = st->u.global.matches;
    a->list = NIL;
    a->index = 0;
    a->sub_phase = 0;
    qrts_factory_proc_prealloc_init(&a->factory, p, words_per_match * count + words_per_match);
    // A non-zero phase tells the builder, when it is called again, that the area and the factory
    // exist and must not be set up twice.
    st->phase = 1;
    return st;
}

static Term match_not_found(process* p, SearchState** stp, Term subject) { return am_nomatch; }
static Term matches_not_found(process* p, SearchState** stp, Term subject) { return NIL; }

static Term match_found(process* p, SearchState** stp, Term subject)
{
    SearchState* st = *stp;
    // Both integers are made before the tuple's three words are taken, as the tuple has to hold
    // finished terms.
    Term pos = qrts_make_integer(st->result_pos, p);
    Term len = qrts_make_integer(st->result_len, p);
    return qrts_tuple2(qrts_halloc(p, 3, 0), pos, len);
}

// [{Pos, Len}, ...]: the integers of every match first, then the list from
// the last match backwards.
static Term matches_build_result(process* p, SearchState** stp, Term subject)
{
    SearchState* st = *stp;
    if (st->phase == 0)
        st = start_global_result(p, stp, 2, 5);
    SearchResultArea* a = &st->u.global.area;
    bool did_one = false;
    if (a->sub_phase == 0) {
        // The index climbs to count here and the second loop walks it back down, so it needs no
        // reset between them. Leaving early keeps the factory open, and index and sub_phase mark
        // the place to go on from.
        for (; a->index < a->count; a->index++, did_one = true) {
            if (builder_out_of_loops(st, did_one))
                return THE_NON_VALUE;
            FoundMatch* m = &a->matches[a->index];
            m->pos_term = qrts_make_integer_fact(m->pos, &a->factory);
            m->len_term = qrts_make_integer_fact(m->len, &a->factory);
            st->loops_left--;
        }
        a->sub_phase = 1;
    }
    for (; a->index > 0; a->index--, did_one = true) {
        if (builder_out_of_loops(st, did_one))
            return THE_NON_VALUE;
        FoundMatch* m = &a->matches[a->index - 1];
        // Five words per match: the tuple takes the first three (arity word, position, length) and
        // the list cell the last two, at hp + 3. The words count as used only once factory.hp
        // moves past them.
        Term* hp = qrts_reserve_heap(&a->factory, 5);
        a->list = CONS(hp + 3, qrts_tuple2(hp, m->pos_term, m->len_term), a->list);
        a->factory.hp = hp + 5;
        st->loops_left--;
    }
    qrts_factory_close(&a->factory);
    return a->list;
}

// The bytes [from, to) of the subject as a binary at *hpp.
static Term subject_part(Term** hpp, Term subject, Uint from, Uint to)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(subject, &base, &offset, &bits);
    Term orig = qrts_bitstring_orig(subject);
    // Offsets are in bits because the subject may itself begin inside a byte; from and to are byte
    // positions relative to the subject.
    return qrts_build_sub_bitstring(hpp, primary_tag(orig), ptr_val(orig), base, offset + 8 * from, 8 * (to - from));
}

// The words subject_part takes for len bytes.
static Uint subject_part_words(Uint len) { return qrts_sub_bitstring_words(8 * len); }

static Term split_not_found(process* p, SearchState** stp, Term subject)
{
    SearchState* st = *stp;
    // An empty subject is a single empty part, which both trim options remove, giving []. Without
    // them the result is a list holding the subject itself.
    if ((st->flags & (SEARCH_TRIM | SEARCH_TRIM_ALL)) && qrts_bitstring_size(subject) == 0)
        return NIL;
    return CONS(qrts_halloc(p, 2, 0), subject, NIL);
}

static Term split_found_single(process* p, SearchState** stp, Term subject)
{
    SearchState* st = *stp;
    const Uint pos = st->result_pos, end = pos + st->result_len;
    const Uint size = qrts_bitstring_size(subject) / 8;
    const Uint words = 2 * (subject_part_words(pos) + 2) + 2;
    Term* area = qrts_halloc(p, words, 0);
    Term* hp = area;
    Term list = NIL;
    // The match reaches the end of the subject, so the part after it is empty and is dropped. If
    // the match also starts at 0, both parts are empty and the result is [].
    if ((st->flags & (SEARCH_TRIM | SEARCH_TRIM_ALL)) && end == size) {
        if (pos > 0) {
            Term before = subject_part(&hp, subject, 0, pos);
            list = CONS(hp, before, NIL);
            hp += 2;
        }
    } else {
        Term after = subject_part(&hp, subject, end, size);
        list = CONS(hp, after, NIL);
        hp += 2;
        // An empty part in front of the match is dropped by trim_all only; trim removes empty
        // parts at the end and keeps this one.
        if (!(pos == 0 && (st->flags & SEARCH_TRIM_ALL))) {
            Term before = subject_part(&hp, subject, 0, pos);
            list = CONS(hp, before, list);
            hp += 2;
        }
    }
    qrts_hrelease(p, area + words, hp);
    return list;
}

// Puts the part [from, to) in front of the list in the factory.
static void split_cons_part(SearchResultArea* a, Term subject, Uint from, Uint to)
{
    Term* hp = qrts_reserve_heap(&a->factory, subject_part_words(to - from) + 2);
    Term part = subject_part(&hp, subject, from, to);
    a->list = CONS(hp, part, a->list);
    a->factory.hp = hp + 2;
}

// The parts around every match, built from the end: trim leaves out the
// empty parts at the end, trim_all every empty part.
static Term split_build_result(process* p, SearchState** stp, Term subject)
{
    SearchState* st = *stp;
    if (st->phase == 0) {
        // The walk goes from the last match to the first, so index starts at count and part_end at
        // the subject's size. Each step then builds the part between a match and the part_end left
        // by the step before.
        st = start_global_result(p, stp, 1, 12);
        SearchResultArea* a = &st->u.global.area;
        a->index = a->count;
        a->part_end = qrts_bitstring_size(subject) / 8;
    }
    SearchResultArea* a = &st->u.global.area;
    const bool trim_all = st->flags & SEARCH_TRIM_ALL;
    // sub_phase: 1 once a part was built, after which trim no longer applies.
    auto trims = [&]() { return trim_all || ((st->flags & SEARCH_TRIM) && a->sub_phase == 0); };
    bool did_one = false;
    for (; a->index > 0; a->index--, did_one = true) {
        if (builder_out_of_loops(st, did_one))
            return THE_NON_VALUE;
        const FoundMatch* m = &a->matches[a->index - 1];
        const Uint from = m->pos + m->len;
        // Splitting "a,,b,," on "," has matches at 1, 2, 4 and 5. With trim, the two empty parts
        // at the end are skipped, "b" is built, and from then on empty parts are kept: "a", "",
        // "b". With trim_all the result is "a", "b".
        if (from != a->part_end || !trims()) {
            split_cons_part(a, subject, from, a->part_end);
            a->sub_phase = 1;
        }
        a->part_end = m->pos;
        st->loops_left--;
    }
    // The part before the first match has no match of its own in the loop. If it is empty, the
    // same trim rule decides, so a subject made only of separators gives [] with either option.
    if (a->part_end != 0 || !trims())
        split_cons_part(a, subject, 0, a->part_end);
    qrts_factory_close(&a->factory);
    return a->list;
}

// ---------------------------------------------------------------------------
// Searches

static Term search_result(process* p, SearchState* st, int r, Term result, MagicBinary* compiled, Term subject)
{
    // The search ran out of budget. Setting reds_left to 0 gives up the rest of the time slice,
    // and the state and pattern terms travel as trap arguments, which keeps them alive until the
    // continuation runs.
    if (r == -3) {
        p->reds_left = 0;
        const Term trap_args[3] = {subject, st->own_term, st->pattern_term};
        return qrts_bif_trap(p, &binary_find_trap_export, trap_args, 3);
    }
    // While the pattern term is still the non-value, no term holds the compiled pattern, so it is
    // released here, after a result and after a failure alike.
    if (st->pattern_term == THE_NON_VALUE)
        free_unreferenced_pattern(compiled);
    return r == 0 ? result : badarg(p);
}

static Term search_common(process* p, Term subject, Term pattern, Term options, Uint flags, bool split,
                          SearchResultFn not_found, SearchResultFn found_single, SearchResultFn found_global)
{
    if (!qrts_is_binary(subject))
        return badarg(p);
    // The default scope is the whole subject; a scope option narrows it.
    const Uint size = qrts_bitstring_size(subject) / 8;
    Uint start = 0, end = size;
    if (!parse_search_options(options, split, size, &flags, &start, &end))
        return badarg(p);
    Term kind, pattern_term;
    MagicBinary* compiled;
    // The pattern comes last among the checks, so that the earlier badarg returns have no compiled
    // pattern to release.
    if (get_search_pattern(pattern, &kind, &pattern_term, &compiled) < 0)
        return badarg(p);
    SearchState state;
    SearchState* st = &state;
    search_state_init(st, kind, compiled, pattern_term, flags, start, end, not_found, found_single, found_global);
    Term result;
    // run_search gets the address of st because it may replace the stack state by the one in a
    // magic binary. Afterwards only st may be used, not state.
    int r = run_search(p, subject, &st, compiled, THE_NON_VALUE, &result);
    return search_result(p, st, r, result, compiled, subject);
}

// quimbo:binary_find_trap/3 (Subject, State, Pattern).
static Term find_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    SearchState* st = search_state_of(args[1]);
    // The pattern has to be of the kind the state was started with; a wrong state or pattern term
    // leaves compiled null and fails with badarg.
    MagicBinary* compiled = st ? search_pattern_of(args[2], st->kind) : nullptr;
    if (!compiled)
        return badarg(p);
    Term result;
    int r = run_search(p, args[0], &st, compiled, args[1], &result);
    if (r == -3) {
        p->reds_left = 0;
        // The state is updated in place inside its magic binary, so the same three arguments serve
        // for the next round.
        return qrts_bif_trap(p, &binary_find_trap_export, args, 3);
    }
    return r == 0 ? result : badarg(p);
}

Term binary_compile_pattern_1(process* p, Term* args, QrtsCodePtr I)
{
    Term kind;
    MagicBinary* compiled;
    if (compile_search_pattern(args[0], &kind, &compiled) < 0)
        return badarg(p);
    Term ref = qrts_proc_magic_ref(p, compiled);
    return qrts_tuple2(qrts_halloc(p, 3, 0), kind, ref);
}

// No builder for all matches is passed: the flags start at 0 and, with split false, no option can
// set SEARCH_GLOBAL.
Term binary_match_2(process* p, Term* args, QrtsCodePtr I)
{
    return search_common(p, args[0], args[1], NIL, 0, false, match_not_found, match_found, nullptr);
}

Term binary_match_3(process* p, Term* args, QrtsCodePtr I)
{
    return search_common(p, args[0], args[1], args[2], 0, false, match_not_found, match_found, nullptr);
}

// SEARCH_GLOBAL is set from the start, so the builder for a single match is not needed and is
// null.
Term binary_matches_2(process* p, Term* args, QrtsCodePtr I)
{
    return search_common(p, args[0], args[1], NIL, SEARCH_GLOBAL, false, matches_not_found, nullptr,
                         matches_build_result);
}

Term binary_matches_3(process* p, Term* args, QrtsCodePtr I)
{
    return search_common(p, args[0], args[1], args[2], SEARCH_GLOBAL, false, matches_not_found, nullptr,
                         matches_build_result);
}

Term binary_split_2(process* p, Term* args, QrtsCodePtr I)
{
    return search_common(p, args[0], args[1], NIL, 0, true, split_not_found, split_found_single,
                         split_build_result);
}

// Both builders are passed, because the global option decides at run time whether one match or all
// of them are used.
Term binary_split_3(process* p, Term* args, QrtsCodePtr I)
{
    return search_common(p, args[0], args[1], args[2], 0, true, split_not_found, split_found_single,
                         split_build_result);
}

// ---------------------------------------------------------------------------
// Parts

Term qrts_binary_part(process* p, Term subject, Term pos_term, Term len_term)
{
    Uint start, end;
    // The size is read only after the type check has passed, which the order of the two conditions
    // ensures.
    if (!qrts_is_binary(subject) || !byte_range(pos_term, len_term, qrts_bitstring_size(subject) / 8, &start, &end))
        return badarg(p);
    const Uint words = qrts_sub_bitstring_words(8 * (end - start));
    Term* area = qrts_heap_alloc(p, words, 512);
    Term* hp = area;
    Term part = subject_part(&hp, subject, start, end);
    // words was reserved before the part was built; whatever lies beyond hp goes back to the heap.
    qrts_hrelease(p, area + words, hp);
    return part;
}

Term binary_part_3(process* p, Term* args, QrtsCodePtr I) { return qrts_binary_part(p, args[0], args[1], args[2]); }

Term binary_part_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_tuple_arity(args[1], 2))
        return badarg(p);
    Term* tp = tuple_val(args[1]);
    return qrts_binary_part(p, args[0], tp[1], tp[2]);
}

Term binary_part_guard_2(process* p, Term* args, QrtsCodePtr I) { return binary_part_2(p, args, I); }
Term binary_part_guard_3(process* p, Term* args, QrtsCodePtr I) { return binary_part_3(p, args, I); }

// ---------------------------------------------------------------------------
// Longest common prefix and suffix

// Compared bits per reduction.
#define COMMON_LOOP_FACTOR 10
// The bits of one comparison chunk.
#define COMMON_CHUNK_BITS 512

// The chunk of bits bits of a binary: from bit from of its start (prefix),
// or ending from bits before its end (suffix). Copied into buffer when it
// does not start on a byte.
static const byte* common_chunk(Term bin, Uint from, Uint bits, bool suffix, byte* buffer)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(bin, &base, &offset, &size);
    // A suffix chunk is counted from the end: with size 80, from 16 and bits 24 it starts at bit
    // 40 and ends at bit 64. Its start therefore depends on the chunk's length, unlike that of a
    // prefix chunk.
    Uint at = offset + (suffix ? size - from - bits : from);
    if (at % 8 == 0)
        return base + at / 8;
    // The buffer receives at most COMMON_CHUNK_BITS / 8 bytes. The caller keeps two buffers, so
    // that a copied chunk of element 1 is not overwritten by that of the element compared with it.
    qrts_copy_bits_fwd(base, at, buffer, 0, bits);
    return buffer;
}

// Compares element k on of the tuple with element 1, chunk by chunk, from
// d bits done up to the limit c. Returns the common length in bytes, or
// traps to trap with the tuple, k, c and d when the budget runs out.
static Term longest_common_run(process* p, Term tuple, Uint k, Uint c, Uint d, bool suffix, export_* trap)
{
    const Term* elems = tuple_val(tuple);
    const Uint count = arityval(elems[0]);
    const Sint budget = binary_loop_budget(p, COMMON_LOOP_FACTOR);
    Sint left = budget;
    byte first_buf[COMMON_CHUNK_BITS / 8], other_buf[COMMON_CHUNK_BITS / 8];
    // Up to d bits all elements are known to agree, and beyond c they are known not to, or one of
    // them has ended. The loop ends when the two meet.
    while (d < c) {
        Uint chunk = c - d < COMMON_CHUNK_BITS ? c - d : COMMON_CHUNK_BITS;
        const byte* a = common_chunk(elems[1], d, chunk, suffix, first_buf);
        for (; k <= count; k++) {
            // The check comes before element k is compared, so the saved k is the next one to do.
            // The chunk need not be saved: c already carries any shortening, and c - d gives the
            // same chunk on return.
            if (left < 0) {
                p->reds_left = 0;
                const Term args[4] = {tuple, make_small((Sint)k), qrts_make_integer(c, p), qrts_make_integer(d, p)};
                return qrts_bif_trap(p, trap, args, 4);
            }
            // Element 1's chunk moves with the limit only in the suffix case.
            if (suffix)
                a = common_chunk(elems[1], d, chunk, suffix, first_buf);
            const byte* b = common_chunk(elems[k], d, chunk, suffix, other_buf);
            const Uint n = chunk / 8;
            Uint equal = 0;
            if (suffix)
                while (equal < n && a[n - 1 - equal] == b[n - 1 - equal])
                    equal++;
            else
                while (equal < n && a[equal] == b[equal])
                    equal++;
            // A difference lowers the limit for all later elements too. For "abcd", "abxy" and
            // "abcz" the chunk starts at 32 bits; element 2 agrees in 2 bytes, so chunk and c
            // become 16, element 3 is compared over those 2 bytes only, and the result is 2.
            if (equal < n) {
                chunk = 8 * equal;
                c = d + chunk;
            }
            left -= (Sint)(8 * equal);
        }
        d += chunk;
        // The next chunk starts over with element 2, even if this one was resumed at a later
        // element.
        k = 2;
    }
    qrts_charge_reds(p, (Uint)(budget - left > 0 ? budget - left : 0) / COMMON_LOOP_FACTOR);
    return qrts_make_integer(d / 8, p);
}

static Term longest_common_start(process* p, Term list, bool suffix, export_* trap)
{
    Uint count = 0;
    Uint shortest = ~(Uint)0;
    Term t = list;
    for (; is_list(t); t = CDR(list_val(t))) {
        Term b = CAR(list_val(t));
        if (!qrts_is_binary(b))
            return badarg(p);
        Uint bits = qrts_bitstring_size(b);
        if (bits < shortest)
            shortest = bits;
        count++;
    }
    // An improper list and an empty one both fail; without an element, shortest would still be the
    // largest Uint.
    if (!is_nil(t) || count == 0)
        return badarg(p);
    if (count >= 16777215)
        return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    // A single binary is its own common prefix and suffix, and an empty one leaves nothing in
    // common, so no tuple is built.
    if (count == 1 || shortest == 0)
        return qrts_make_integer(shortest / 8, p);
    // The elements go into a tuple so that a run can address them by index and resume at any k.
    // Element 1 is the reference, so comparison starts at 2.
    Term* hp = qrts_halloc(p, count + 1, 0);
    hp[0] = make_arityval(count);
    Uint i = 1;
    for (t = list; is_list(t); t = CDR(list_val(t)))
        hp[i++] = CAR(list_val(t));
    return longest_common_run(p, make_boxed(hp), 2, shortest, 0, suffix, trap);
}

// The continuation of both: (Tuple, K, Limit, Done).
static Term longest_common_resume(process* p, Term* args, bool suffix, export_* trap)
{
    Uint c, d;
    if (!is_tuple(args[0]) || !is_small(args[1]) || !term_to_Uint(args[2], &c) || !term_to_Uint(args[3], &d))
        return badarg(p);
    return longest_common_run(p, args[0], (Uint)signed_val(args[1]), c, d, suffix, trap);
}

static Term longest_prefix_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    return longest_common_resume(p, args, false, &binary_longest_prefix_trap_export);
}

static Term longest_suffix_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    return longest_common_resume(p, args, true, &binary_longest_suffix_trap_export);
}

Term binary_longest_common_prefix_1(process* p, Term* args, QrtsCodePtr I)
{
    return longest_common_start(p, args[0], false, &binary_longest_prefix_trap_export);
}

Term binary_longest_common_suffix_1(process* p, Term* args, QrtsCodePtr I)
{
    return longest_common_start(p, args[0], true, &binary_longest_suffix_trap_export);
}

// ---------------------------------------------------------------------------
// Single bytes

// Byte index of a binary, or -1 when it is not a binary with that byte.
static Sint binary_byte(Term bin, Uint index)
{
    if (!qrts_is_binary(bin) || index >= qrts_bitstring_size(bin) / 8)
        return -1;
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    byte b;
    // The byte may straddle two bytes of memory when the binary starts inside a byte, so its 8
    // bits are copied out instead of being read directly.
    qrts_copy_bits_fwd(base, offset + 8 * index, &b, 0, 8);
    return b;
}

static Term byte_result(process* p, Sint b) { return b < 0 ? badarg(p) : make_small(b); }

Term binary_first_1(process* p, Term* args, QrtsCodePtr I) { return byte_result(p, binary_byte(args[0], 0)); }

Term binary_last_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    // The type check protects the size read, and the empty case is refused because its last index,
    // 0 - 1, would wrap.
    if (!qrts_is_binary(bin) || qrts_bitstring_size(bin) == 0)
        return badarg(p);
    return byte_result(p, binary_byte(bin, qrts_bitstring_size(bin) / 8 - 1));
}

Term binary_at_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint pos;
    // Below this bound, 8 times the position still fits in a Uint, so the bit offset cannot wrap.
    if (!term_to_Uint(args[1], &pos) || pos >= ((Uint)1 << 61) - 1)
        return badarg(p);
    return byte_result(p, binary_byte(args[0], pos));
}

// ---------------------------------------------------------------------------
// Copies

// Bits copied per reduction.
#define COPY_BITS_PER_RED 512

// Fills the result's bits [from, to) with the subject repeated.
static void copy_repeat(Term subject, Term result, Uint from, Uint to)
{
    byte *sbase, *dbase;
    Uint soff, sbits, doff, dbits;
    qrts_get_bitstring(subject, &sbase, &soff, &sbits);
    qrts_get_bitstring(result, &dbase, &doff, &dbits);
    Uint pos = from;
    while (pos < to) {
        // The place in the subject follows from the position alone, so a copy can resume anywhere.
        // With a 24-bit subject, from 40 and to 72, the first step copies its last 8 bits and the
        // second all 24. sbits must not be 0; binary_copy_common answers empty subjects before
        // coming here.
        const Uint in_src = pos % sbits;
        Uint n = sbits - in_src;
        if (n > to - pos)
            n = to - pos;
        const Uint s = soff + in_src, d = doff + pos;
        // memcpy works only when source, destination and length all fall on whole bytes; one low
        // bit set in any of them selects the bit copy.
        if (((s | d | n) & 7) == 0)
            memcpy(dbase + d / 8, sbase + s / 8, n / 8);
        else
            qrts_copy_bits_fwd(sbase, s, dbase, d, n);
        pos += n;
    }
}

// The copy budget in bits: 512 per reduction left, capped by the loop limit.
static Uint copy_budget(process* p) { return (Uint)binary_loop_budget(p, COPY_BITS_PER_RED); }

// Copies what the budget allows from done bits on; the result when
// complete, else a yield and trap to binary_copy_trap/3.
static Term copy_run(process* p, Term subject, Term result, Uint done)
{
    const Uint total = qrts_bitstring_size(result);
    const Uint budget = copy_budget(p);
    // The first comparison catches a sum that wraps; in that case, as when the budget reaches past
    // the end, the rest is copied in one go.
    const Uint to = done + budget < done || done + budget > total ? total : done + budget;
    copy_repeat(subject, result, done, to);
    qrts_charge_reds(p, (to - done) / COPY_BITS_PER_RED);
    if (to == total)
        return result;
    // The half-filled result travels as an argument, which keeps it alive, and to becomes the next
    // done. It must not reach the caller before the last slice.
    const Term args[3] = {subject, result, qrts_make_integer(to, p)};
    return qrts_bif_yield_trap(p, &binary_copy_trap_export, args, 3);
}

static Term binary_copy_common(process* p, Term subject, Term count)
{
    Uint n;
    if (!term_to_Uint(count, &n) || !is_bitstring(subject))
        return badarg(p);
    const Uint bits = qrts_bitstring_size(subject);
    if (bits % 8)
        return badarg(p);
    byte* data;
    if (bits == 0 || n == 0)
        return qrts_new_binary(p, 0, &data);
    // Dividing instead of multiplying finds an oversized result without computing n * bits, which
    // could wrap. bits is not 0 here.
    if (n >= ~(Uint)0 / bits)
        return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    Term result = qrts_new_bitstring(p, n * bits, &data);
    return copy_run(p, subject, result, 0);
}

static Term copy_trap_continue(process* p, Term* args, QrtsCodePtr I)
{
    Uint done;
    if (!qrts_is_binary(args[0]) || !is_bitstring(args[1]) || !term_to_Uint(args[2], &done))
        return badarg(p);
    return copy_run(p, args[0], args[1], done);
}

Term binary_copy_1(process* p, Term* args, QrtsCodePtr I) { return binary_copy_common(p, args[0], make_small(1)); }
Term binary_copy_2(process* p, Term* args, QrtsCodePtr I) { return binary_copy_common(p, args[0], args[1]); }

Term binary_referenced_byte_size_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    if (!is_bitstring(bin))
        return badarg(p);
    Term orig = qrts_bitstring_orig(bin);
    // When the bytes live in a referenced binary, its whole size is answered: a 10-byte part of a
    // 1000-byte binary gives 1000.
    if (is_bin_ref(orig))
        return qrts_make_integer(bin_ref_val(orig)->val->orig_size, p);
    return qrts_make_integer(qrts_bitstring_size(bin) / 8, p);
}

// ---------------------------------------------------------------------------
// Unsigned integers as bytes

static bool endianness(Term e, bool* big)
{
    *big = e == am_big;
    return e == am_big || e == am_little;
}

static Term encode_unsigned(process* p, Term value, Term order)
{
    bool big;
    // Accepts a small integer from 0 up or a positive big one; negative numbers and other terms
    // fail.
    if (!endianness(order, &big) || !(is_small(value) ? signed_val(value) >= 0 : is_big(value) && !big_sign(value)))
        return badarg(p);
    byte small[8];
    Uint n;
    byte* bytes;
    if (is_small(value)) {
        Uint v = (Uint)signed_val(value);
        n = 0;
        // The loop runs at least once, so 0 becomes one zero byte. A small integer fits the 8
        // bytes of the buffer.
        do {
            small[n++] = (byte)v;
            v >>= 8;
        } while (v);
        bytes = small;
    } else {
        n = big_bytes(value);
        bytes = (byte*)qrts_alloc(QRTS_ALC_T_TMP, n);
        big_to_bytes(value, bytes);
    }
    byte* data;
    Term result = qrts_new_binary(p, n, &data);
    // bytes holds the least significant byte first, so big order reads it backwards: 258 is stored
    // as 2, 1 and written as 1, 2.
    for (Uint i = 0; i < n; i++)
        data[i] = big ? bytes[n - 1 - i] : bytes[i];
    if (bytes != small)
        qrts_free(QRTS_ALC_T_TMP, bytes);
    return result;
}

static Term decode_unsigned(process* p, Term bin, Term order)
{
    bool big;
    if (!endianness(order, &big) || !qrts_is_binary(bin))
        return badarg(p);
    Uint size;
    byte* tmp;
    const byte* bytes = qrts_get_aligned_binary_bytes(bin, &size, &tmp);
    // The significant bytes, least significant first.
    Uint lead = 0;
    // Zero bytes at the most significant end add nothing: big order skips them at the front
    // through lead, little order cuts them off the end by lowering size.
    if (big)
        while (lead < size && bytes[lead] == 0)
            lead++;
    else
        while (size > 0 && bytes[size - 1] == 0)
            size--;
    const Uint n = size - lead;
    Term result;
    // An empty binary and one of zero bytes only both decode to 0.
    if (n == 0) {
        result = make_small(0);
    } else {
        byte* le = (byte*)qrts_alloc(QRTS_ALC_T_TMP, n);
        // For the big-endian bytes 0, 1, 2, lead is 1 and n is 2, so le becomes 2, 1 and the value
        // is 258.
        for (Uint i = 0; i < n; i++)
            le[i] = big ? bytes[size - 1 - i] : bytes[i];
        // One header word and one word for every 8 bytes begun, so 9 bytes take 3 words.
        const Uint words = (n + 7) / 8 + 1;
        Term* hp = qrts_halloc(p, words, 0);
        result = bytes_to_big(le, n, 0, hp);
        // A result that is not boxed uses none of the reserved words, so the whole area goes back;
        // a big number keeps just its own size.
        qrts_hrelease(p, hp + words, is_boxed(result) ? hp + big_size(result) : hp);
        qrts_free(QRTS_ALC_T_TMP, le);
    }
    // bytes may point into tmp, so it is freed only after the last read, and before the check for
    // a failed conversion so that both ways out release it.
    qrts_free_aligned_binary_bytes(tmp);
    if (is_nil(result))
        return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    return result;
}

Term binary_encode_unsigned_1(process* p, Term* args, QrtsCodePtr I) { return encode_unsigned(p, args[0], am_big); }
Term binary_encode_unsigned_2(process* p, Term* args, QrtsCodePtr I) { return encode_unsigned(p, args[0], args[1]); }
Term binary_decode_unsigned_1(process* p, Term* args, QrtsCodePtr I) { return decode_unsigned(p, args[0], am_big); }
Term binary_decode_unsigned_2(process* p, Term* args, QrtsCodePtr I) { return decode_unsigned(p, args[0], args[1]); }

void qrts_init_bif_binary(void)
{
    // Each arity has to equal the number of arguments passed where the trap is made: 3 for a
    // search, 4 for the two common runs and 3 for a copy.
    qrts_init_trap_export(&binary_find_trap_export, am_quimbo, am_binary_find_trap, 3, find_trap_continue);
    qrts_init_trap_export(&binary_longest_prefix_trap_export, am_quimbo, am_binary_longest_prefix_trap, 4,
                          longest_prefix_trap_continue);
    qrts_init_trap_export(&binary_longest_suffix_trap_export, am_quimbo, am_binary_longest_suffix_trap, 4,
                          longest_suffix_trap_continue);
    qrts_init_trap_export(&binary_copy_trap_export, am_quimbo, am_binary_copy_trap, 3, copy_trap_continue);
    qrts_binary_set_loop_limit(0);
}
