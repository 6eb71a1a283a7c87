// Matching: re:run/2,3 and re:internal_run/4, and quimbo:re_run_trap/3, which
// continues a match that spent its budget.
//
// Each engine call may spend 16 work units per reduction the process has
// left, at most the loop limit; the units spent are charged as reductions.
// A match that runs out keeps the engine's saved state and everything the
// match uses in a ReRunTrapState inside a magic binary, gives up the rest
// of the time slice and traps to re_run_trap(Subject, RE, StateRef), whose
// arguments keep alive what the engine reads in place: a borrowed subject
// binary and the compiled pattern. The match ends in the trap as it would
// have in one call.
#include <climits>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_re_internal.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"

// Work units per reduction.
#define RE_UNITS_PER_REDUCTION 16
// Reductions charged for a recursion that loops at one subject position.
#define RE_RECURSE_LOOP_REDUCTIONS 4000

// Flags of a ReRunTrapState.
#define RE_RUN_SUBJECT_BORROWED 0x1  // the subject bytes are the caller's binary's
#define RE_RUN_REPORT_ERRORS 0x2

// The state of one run. It lives on the stack while the first engine call
// runs, and moves into a magic binary when the match yields; the engine's
// saved-state slot is then pointed at the copy's first field.
struct ReRunTrapState {
    void* saved_state;  // the engine's slot: its suspended match, or null
    int flags;          // RE_RUN_*
    const byte* subject;
    pcre2_code* own_code;  // a pattern compiled for this call, else null
    pcre2_match_data* match_data;
    pcre2_match_context* match_context;
    PCRE2_SIZE* ovector;
    int* capture;  // the capture specification, or null
};

// Frees what the state holds and clears its fields, so that a later call
// (the magic binary's destructor) finds nothing left.
static void cleanup(ReRunTrapState* st)
{
    if (st->saved_state != nullptr)
        pcre2_free_saved_state(st->match_data);
    pcre2_match_data_free(st->match_data);
    st->match_data = nullptr;
    st->ovector = nullptr;
    pcre2_match_context_free(st->match_context);
    st->match_context = nullptr;
    if ((st->flags & RE_RUN_SUBJECT_BORROWED) == 0 && st->subject != nullptr)
        qrts_free(QRTS_ALC_T_RE_SUBJECT, (void*)st->subject);
    st->subject = nullptr;
    pcre2_code_free(st->own_code);
    st->own_code = nullptr;
    qrts_re_free_capture(st->capture);
    st->capture = nullptr;
}

static int trap_state_destructor(Binary* bin)
{
    cleanup((ReRunTrapState*)qrts_magic_bin_data(qrts_binary_as_magic(bin)));
    return 1;
}

// The budget of the next engine call.
static int engine_budget(process* p)
{
    Sint limit = qrts_re_loop_limit();
    Sint units = RE_UNITS_PER_REDUCTION * (Sint)(p->reds_left > 0 ? p->reds_left : 0);
    Sint budget = units < limit ? units : limit;
    return budget < INT_MAX ? (int)budget : INT_MAX;
}

// Charges the reductions of the work the last engine call did.
static void charge_work(process* p, const ReRunTrapState* st, int budget)
{
    qrts_charge_reds(p, (Uint)(budget - pcre2_get_work_budget(st->match_data)) / RE_UNITS_PER_REDUCTION);
}

// ---------------------------------------------------------------------------
// Results

// The term of one group of a match with rc pairs set: {Start, Length}, its
// bytes as a binary or as a list; an unset group or one at rc or above
// gives {-1, 0}, <<>> or [].
static Term group_term(process* p, const ReRunTrapState* st, int type, int group, int rc, Term subject)
{
    bool set = group >= 0 && group < rc && st->ovector[2 * group] != PCRE2_UNSET;
    PCRE2_SIZE start = set ? st->ovector[2 * group] : 0;
    PCRE2_SIZE end = set ? st->ovector[2 * group + 1] : 0;
    Uint length = end > start ? end - start : 0;
    switch (type) {
    case QRTS_RE_CAPTURE_LIST: {
        Term* hp = qrts_halloc(p, 2 * length, 0);
        return buf_to_intlist(&hp, st->subject + start, length, NIL);
    }
    case QRTS_RE_CAPTURE_BINARY:
        if ((st->flags & RE_RUN_SUBJECT_BORROWED) != 0 && set)
            return qrts_make_sub_binary(p, subject, start, length);
        return qrts_new_binary_from_data(p, length, st->subject + start);
    default: {
        Term* hp = qrts_halloc(p, 3, 0);
        if (!set)
            return qrts_bld_tuple(&hp, nullptr, 2, make_small(-1), make_small(0));
        return qrts_bld_tuple(&hp, nullptr, 2, make_small((Sint)start), make_small((Sint)length));
    }
    }
}

// Appends a list cell holding element: *tail is the place of the list's end.
static Term* append(process* p, Term* tail, Term element)
{
    Term* cell = qrts_halloc(p, 2, 0);
    *tail = CONS(cell, element, NIL);
    return &cell[1];
}

static Term two_tuple(process* p, Term a, Term b)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, a, b);
}

// The answer for an engine result that is a match, no match or a limit.
static Term build_result(process* p, const ReRunTrapState* st, int rc, Term subject)
{
    if (rc <= 0) {
        if ((st->flags & RE_RUN_REPORT_ERRORS) != 0 && rc == PCRE2_ERROR_MATCHLIMIT)
            return two_tuple(p, am_error, am_match_limit);
        if ((st->flags & RE_RUN_REPORT_ERRORS) != 0 && rc == PCRE2_ERROR_DEPTHLIMIT)
            return two_tuple(p, am_error, am_match_limit_recursion);
        return am_nomatch;
    }
    const int* spec = st->capture;
    int type = spec != nullptr ? spec[0] : QRTS_RE_CAPTURE_INDEX;
    if (type == QRTS_RE_CAPTURE_NONE)
        return am_match;
    Term list = NIL;
    Term* tail = &list;
    int count = spec != nullptr ? spec[1] : 0;
    if (count <= 0) {
        // All groups up to the highest one set, from group 1 for
        // all_but_first.
        for (int group = count < 0 ? 1 : 0; group < rc; group++)
            tail = append(p, tail, group_term(p, st, type, group, rc, subject));
    } else {
        const int* entry = spec + 2;
        for (int i = 0; i < count; i++) {
            int group = *entry++;
            if (group < 0) {
                // A name of several groups: the first of them that is set.
                int shared = -group;
                group = -1;
                for (int k = 0; k < shared; k++, entry++) {
                    if (group < 0 && *entry < rc && st->ovector[2 * *entry] != PCRE2_UNSET)
                        group = *entry;
                }
            }
            tail = append(p, tail, group_term(p, st, type, group, rc, subject));
        }
    }
    return two_tuple(p, am_match, list);
}

// The outcome of an engine result other than a yield; the state is cleaned
// up.
static Term finish(process* p, ReRunTrapState* st, int rc, int budget, Term subject)
{
    Term result;
    switch (rc) {
    case PCRE2_ERROR_NOMATCH:
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
        charge_work(p, st, budget);
        result = build_result(p, st, rc, subject);
        break;
    case PCRE2_ERROR_RECURSELOOP:
        qrts_charge_reds(p, RE_RECURSE_LOOP_REDUCTIONS);
        result = build_result(p, st, rc, subject);
        break;
    case PCRE2_ERROR_BADUTFOFFSET:
        p->reds_left = 0;
        result = qrts_bif_fail(p, QRTS_FREASON_BADARG);
        break;
    case PCRE2_ERROR_BADMAGIC:
    case PCRE2_ERROR_BADMODE:
    case PCRE2_ERROR_BADOFFSET:
        result = qrts_bif_fail(p, QRTS_FREASON_BADARG);
        break;
    default:
        if (rc >= 0) {
            charge_work(p, st, budget);
            result = build_result(p, st, rc, subject);
        } else if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
            // Invalid UTF-8: the check took the rest of the time slice.
            p->reds_left = 0;
            result = qrts_bif_fail(p, QRTS_FREASON_BADARG);
        } else {
            result = qrts_bif_fail(p, QRTS_FREASON_INTERNAL_ERROR);
        }
        break;
    }
    cleanup(st);
    return result;
}

// The process gives up the rest of its time slice and continues the match
// in re_run_trap(Subject, RE, StateRef).
static Term yield(process* p, const ReRunTrapState* st, int budget, const Term args[3])
{
    charge_work(p, st, budget);
    qrts_bif_yield_reds(p);
    return qrts_bif_trap(p, &qrts_re_run_trap_export, args, 3);
}

// A match that yielded in its first call: the state moves into a magic
// binary, and the engine's slot with it.
static Term suspend(process* p, ReRunTrapState* st, int budget, Term subject, Term re)
{
    MagicBinary* mb = qrts_create_magic_binary(sizeof(ReRunTrapState), trap_state_destructor);
    ReRunTrapState* kept = (ReRunTrapState*)qrts_magic_bin_data(mb);
    *kept = *st;
    pcre2_set_saved_state_slot(kept->match_data, &kept->saved_state);
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
    const Term args[3] = {subject, re, qrts_mk_magic_ref(&hp, &p->off_heap, mb)};
    return yield(p, kept, budget, args);
}

Term qrts_re_run_trap(process* p, Term* args, QrtsCodePtr)
{
    ReRunTrapState* st = (ReRunTrapState*)qrts_magic_ref_data_of(args[2], trap_state_destructor);
    if (st == nullptr || st->match_data == nullptr)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    int budget = engine_budget(p);
    pcre2_set_work_budget(st->match_data, budget);
    int rc = pcre2_match(nullptr, nullptr, 0, 0, 0, st->match_data, nullptr);
    if (rc == PCRE2_ERROR_YIELD)
        return yield(p, st, budget, args);
    return finish(p, st, rc, budget, args[0]);
}

// ---------------------------------------------------------------------------
// The first engine call

// Whether no character of a subject that is not checked runs past its end
// (a lead byte whose sequence the subject cuts off): the matcher reads a
// character's bytes as its lead byte says, and the subject of a call that
// skips the check comes from any caller.
static bool utf8_ends_whole(const byte* s, Uint size)
{
    for (Uint i = size > 6 ? size - 6 : 0; i < size; i++) {
        unsigned b = s[i];
        Uint extra = b >= 0xFC ? 5 : b >= 0xF8 ? 4 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (i + extra >= size)
            return false;
    }
    return true;
}

// Matches code (the call's own when own_code) against subject.
static Term match(process* p, Term subject, Term re, const pcre2_code* code, pcre2_code* own_code,
                  const QrtsReOptions* opts, uint32_t match_options)
{
    ReRunTrapState st = {};
    st.own_code = own_code;
    st.flags = (opts->seen & QRTS_RE_SEEN_REPORT_ERRORS) != 0 ? RE_RUN_REPORT_ERRORS : 0;
    uint32_t groups;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    st.match_data = pcre2_match_data_create(groups + 1, qrts_re_contexts.general[0]);
    st.ovector = pcre2_get_ovector_pointer(st.match_data);
    if ((opts->seen & QRTS_RE_SEEN_CAPTURE) != 0 && !qrts_re_build_capture(code, opts, &st.capture)) {
        cleanup(&st);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if ((opts->seen & (QRTS_RE_SEEN_MATCH_LIMIT | QRTS_RE_SEEN_MATCH_LIMIT_RECURSION)) != 0) {
        st.match_context = pcre2_match_context_create(qrts_re_contexts.general[0]);
        if ((opts->seen & QRTS_RE_SEEN_MATCH_LIMIT) != 0)
            pcre2_set_match_limit(st.match_context, opts->match_limit);
        if ((opts->seen & QRTS_RE_SEEN_MATCH_LIMIT_RECURSION) != 0)
            pcre2_set_depth_limit(st.match_context, opts->depth_limit);
    }
    QrtsReBytes bytes;
    if (!qrts_re_get_bytes(subject, QRTS_ALC_T_RE_SUBJECT, true, &bytes)) {
        cleanup(&st);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    st.subject = bytes.data;
    if (bytes.own == nullptr)
        st.flags |= RE_RUN_SUBJECT_BORROWED;
    uint32_t all_options;
    pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all_options);
    if ((match_options & PCRE2_NO_UTF_CHECK) != 0 && (all_options & PCRE2_UTF) != 0 &&
        !utf8_ends_whole(bytes.data, bytes.size)) {
        cleanup(&st);
        p->reds_left = 0;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    int budget = engine_budget(p);
    pcre2_set_work_budget(st.match_data, budget);
    pcre2_set_saved_state_slot(st.match_data, &st.saved_state);
    int rc = pcre2_match(code, bytes.data, bytes.size, opts->offset, match_options, st.match_data, st.match_context);
    if (rc == PCRE2_ERROR_YIELD)
        return suspend(p, &st, budget, subject, re);
    return finish(p, &st, rc, budget, subject);
}

static Term trap_to(process* p, const export_* ep, Term a, Term b, Term c)
{
    const Term args[3] = {a, b, c};
    return qrts_bif_trap(p, ep, args, 3);
}

static Term run(process* p, Term subject, Term re, Term options, bool first_call)
{
    QrtsReOptions opts;
    if (!qrts_re_parse_options(options, &opts) || (opts.seen & QRTS_RE_SEEN_EXPORT) != 0)
        return qrts_re_badopt(p);
    uint32_t match_options = opts.match_options | (first_call ? 0 : PCRE2_NO_UTF_CHECK);
    bool global = (opts.seen & QRTS_RE_SEEN_GLOBAL) != 0;
    bool list_capture = (opts.seen & QRTS_RE_SEEN_CAPTURE) != 0 && opts.capture_type == QRTS_RE_CAPTURE_LIST &&
                        !global;

    if (is_tuple(re)) {
        bool unicode;
        const pcre2_code* code = qrts_re_pattern_code(re, &unicode);
        if (code == nullptr || (opts.seen & QRTS_RE_SEEN_COMPILE) != 0)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (unicode && (!qrts_re_is_binary(subject) || list_capture))
            return trap_to(p, qrts_re_urun_export, subject, re, options);
        if (global) {
            Term* hp = qrts_halloc(p, 3, 0);
            return trap_to(p, qrts_re_grun_export, subject, re, qrts_bld_tuple(&hp, nullptr, 2, options, am_false));
        }
        uint32_t newline, bsr;
        pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline);
        pcre2_pattern_info(code, PCRE2_INFO_BSR, &bsr);
        if ((opts.newline != 0 && opts.newline != newline) || (opts.bsr != 0 && opts.bsr != bsr))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        return match(p, subject, re, code, nullptr, &opts, match_options);
    }

    if (!is_bitstring(re) && !is_list(re) && !is_nil(re))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    bool unicode = (opts.seen & QRTS_RE_SEEN_UNICODE) != 0;
    if (unicode && (!qrts_re_is_binary(re) || !qrts_re_is_binary(subject) || list_capture))
        return trap_to(p, qrts_re_urun_export, subject, re, options);
    QrtsReBytes bytes;
    if (!qrts_re_get_bytes(re, QRTS_ALC_T_RE_TMP_BUF, false, &bytes))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    int error;
    PCRE2_SIZE offset;
    pcre2_code* code = qrts_re_compile(&bytes, &opts, qrts_re_contexts.compile[0], &error, &offset);
    qrts_re_free_bytes(&bytes);
    if (code == nullptr) {
        if ((opts.seen & QRTS_RE_SEEN_REPORT_ERRORS) == 0)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Term reason = two_tuple(p, am_compile, qrts_re_compile_error(p, error, offset));
        return two_tuple(p, am_error, reason);
    }
    if (global) {
        Term pattern = qrts_re_make_pattern(p, code, unicode);
        Term* hp = qrts_halloc(p, 4, 0);
        Term had_compile_options = (opts.seen & QRTS_RE_SEEN_COMPILE) != 0 ? am_true : am_false;
        return trap_to(p, qrts_re_grun_export, subject, pattern,
                       qrts_bld_tuple(&hp, nullptr, 3, options, had_compile_options, re));
    }
    return match(p, subject, re, code, code, &opts, match_options);
}

Term re_run_2(process* p, Term* args, QrtsCodePtr) { return run(p, args[0], args[1], NIL, true); }

Term re_run_3(process* p, Term* args, QrtsCodePtr) { return run(p, args[0], args[1], args[2], true); }

Term re_internal_run_4(process* p, Term* args, QrtsCodePtr)
{
    if (args[3] != am_true && args[3] != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return run(p, args[0], args[1], args[2], args[3] == am_true);
}
