// Match specifications outside tables: the trace control word, trace
// patterns for the tracing subsystem, match_spec_test/3, and the built-in
// functions that compile specifications and run them over lists.
#include "drux/bif/qrts_bif.h"
#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/db/qrts_db_match.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"

// ---------------------------------------------------------------------------
// The trace control word in match programs: get_tcw, set_tcw and
// set_tcw_fake over the word tracing keeps (db_get_trace_control_word).

// The word a term asks for, or false when it is not in 0 .. 2^32 - 1.
static bool db_tcw_value(Term t, Uint32* w)
{
    Uint v;
    // Refuses both a term that does not convert to an unsigned word and a value with a bit set
    // above bit 31: 4294967295 >> 32 is 0 and passes, 4294967296 >> 32 is 1 and fails. On failure
    // *w is not written.
    if (!term_to_Uint(t, &v) || (v >> 32) != 0)
        return false;
    *w = (Uint32)v;
    return true;
}

Term db_get_trace_control_word_0(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_make_integer(db_get_trace_control_word(), p);
}

Term db_set_trace_control_word_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 w;
    if (!db_tcw_value(args[0], &w)) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    return qrts_make_integer(db_set_trace_control_word(w), p);
}

// Checks its argument just as the real setter does, then drops w and answers with the current
// word: bad input still fails with badarg, but nothing is stored.
Term db_set_trace_control_word_fake_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint32 w;
    if (!db_tcw_value(args[0], &w)) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    return qrts_make_integer(db_get_trace_control_word(), p);
}

// ---------------------------------------------------------------------------
// Trace patterns

MagicBinary* qrts_match_set_compile_trace(process* p, Term spec, void* session, Term event, Uint* freason)
{
    // Any event other than receive and send gets the call-trace flags; receive alone goes without
    // the trace operations.
    Uint flags = event == am_receive ? DMC_DIALECT_TRACE
                 : event == am_send  ? DMC_DIALECT_TRACE | DMC_ALLOW_TRACE_OPS
                                     : DMC_DIALECT_TRACE | DMC_ALLOW_TRACE_OPS | DMC_CALL_TRACE;
    MagicBinary* mb = db_match_set_compile(p, spec, flags, freason);
    if (!mb)
        return nullptr;
    MatchProg* prog = db_match_prog(mb);
    // The program keeps its own copy of the spec, since the original belongs to p and need not
    // live as long. An immediate such as [] has size 0: the fragment still gets one word, but the
    // term itself is stored.
    Uint sz = size_object_x(spec, nullptr);
    prog->source_frag = new_message_buffer(sz ? sz : 1);
    Term* hp = prog->source_frag->mem;
    prog->source = sz ? copy_struct_x(spec, sz, &hp, &prog->source_frag->off_heap, nullptr, nullptr) : spec;
    prog->trace_session = session;
    return mb;
}

Term qrts_match_set_run_trace(process* p, process* self, MagicBinary* prog, const Term* args, Uint nargs,
                              Uint32 run_flags, Uint32* return_flags)
{
    Term r = db_prog_match(p, self, prog, NIL, nullptr, args, nargs, run_flags, return_flags);
    if (is_non_value(r))
        r = am_false;
    // An immediate holds no pointers, so the run's result memory can go at once. For any other
    // result the release is left to the caller, as match_spec_test_3 does after building its
    // answer.
    if (r == am_false || is_immed(r))
        qrts_match_set_release_result(p);
    return r;
}

// Not a copy: after qrts_match_set_compile_trace a compound spec points into the program's
// source_frag.
Term qrts_match_set_get_source(MagicBinary* prog) { return db_match_prog(prog)->source; }

// ---------------------------------------------------------------------------
// match_spec_test/3

Term match_spec_test_3(process* p, Term* args, QrtsCodePtr I)
{
    Term term = args[0], spec = args[1], type = args[2];
    bool trace = type == am_trace;
    if ((!trace && type != am_table) || (trace && !is_list(term) && !is_nil(term))) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    Uint flags = trace ? DMC_DIALECT_TRACE | DMC_NO_SIDE_EFFECTS | DMC_ALLOW_TRACE_OPS | DMC_CALL_TRACE
                       : DMC_DIALECT_TABLE | DMC_NO_SIDE_EFFECTS;
    // Linted before compiling because both answers carry the messages: {error, Messages} when no
    // program comes out, {ok, Result, Flags, Messages} otherwise.
    Term messages = db_match_set_lint(p, spec, flags);
    Uint freason;
    MagicBinary* prog = db_match_set_compile(p, spec, flags, &freason);
    if (!prog) {
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_tuple2(hp, am_error, messages);
    }
    // Stays 0 for a table spec, whose run is given no place for return flags, so its flag list is
    // empty.
    Uint32 rflags = 0;
    Term result;
    if (trace) {
        Sint n = qrts_list_length(term);
        Term* argv = (Term*)qrts_alloc(QRTS_ALC_T_DB_TMP, (n ? n : 1) * sizeof(Term));
        Sint i = 0;
        for (Term l = term; is_list(l); l = CDR(list_val(l)))
            argv[i++] = CAR(list_val(l));
        // No caller: the word on top of the stack (if any) is no return
        // address.
        const bool stacked = p->stop < p->hend;
        Term saved = stacked ? *p->stop : NIL;
        if (stacked)
            *p->stop = NIL;
        result = qrts_match_set_run_trace(p, p, prog, argv, (Uint)n, MS_RUN_COPY_RESULT | MS_RUN_NO_SILENT, &rflags);
        // The word belongs to p's live stack and is hidden only for the run.
        if (stacked)
            *p->stop = saved;
        qrts_free(QRTS_ALC_T_DB_TMP, argv);
    } else {
        result = db_prog_match(p, p, prog, term, nullptr, nullptr, 0, MS_RUN_COPY_RESULT, nullptr);
        if (is_non_value(result))
            result = am_false;
    }
    // Room for the largest answer: 5 words for the 4-tuple with its header, 2 for each of two
    // possible flag cells. hp moves past each cell built, so the tuple follows them. With both
    // flags set the list reads [return_trace, exception_trace], as the later cell goes in front.
    Term* hp = qrts_halloc(p, 5 + 4, 0);
    Term flag_list = NIL;
    if (rflags & MS_EXCEPTION_TRACE) {
        flag_list = CONS(hp, am_exception_trace, flag_list);
        hp += 2;
    }
    if (rflags & MS_RETURN_TRACE) {
        flag_list = CONS(hp, am_return_trace, flag_list);
        hp += 2;
    }
    hp[0] = make_arityval(4);
    hp[1] = am_ok;
    hp[2] = result;
    hp[3] = flag_list;
    hp[4] = messages;
    qrts_match_set_release_result(p);
    qrts_bin_release(qrts_magic_binary_as_binary(prog));
    return make_boxed(hp);
}

// ---------------------------------------------------------------------------
// Compiled specifications

Term qts_match_spec_compile_1(process* p, Term* args, QrtsCodePtr I)
{
    Uint freason;
    MagicBinary* prog = db_match_set_compile(p, args[0], DMC_DIALECT_TABLE, &freason);
    if (!prog) {
        p->fail_reason = freason;
        return THE_NON_VALUE;
    }
    Term ref = db_make_match_prog_ref(p, prog);
    // The reference from compiling is dropped only after the term has been made, so the program is
    // held throughout.
    qrts_bin_release(qrts_magic_binary_as_binary(prog));
    return ref;
}

Term qts_is_compiled_ms_1(process* p, Term* args, QrtsCodePtr I)
{
    return db_match_prog_of(args[0]) ? am_true : am_false;
}

#define MS_RUN_R_CHUNK 4000

// Matching elements put their results in front of acc, so the answer is in reverse order: a spec
// returning its element turns [1,2,3] with acc [] into [3,2,1]. Elements that do not match add
// nothing.
Term qts_match_spec_run_r_3(process* p, Term* args, QrtsCodePtr I)
{
    Term list = args[0], acc = args[2];
    MagicBinary* prog = db_match_prog_of(args[1]);
    if ((!is_list(list) && !is_nil(list)) || !prog) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    Sint n = 0;
    for (; is_list(list); list = CDR(list_val(list))) {
        // Tested before the element is run, so a call handles at most 4000. A list of exactly 4000
        // ends without a trap; with 4001 the trap carries the last cell and the results so far,
        // and zeroed reductions give up the rest of the time slice.
        if (n == MS_RUN_R_CHUNK) {
            p->reds_left = 0;
            Term trap_args[3] = {list, args[1], acc};
            return qrts_bif_trap(p, &bif_trap_exports__[BIF_qts_match_spec_run_r_3], trap_args, 3);
        }
        Term r = db_prog_match(p, p, prog, CAR(list_val(list)), nullptr, nullptr, 0, MS_RUN_COPY_RESULT, nullptr);
        if (is_value(r)) {
            Term* hp = qrts_halloc(p, 2, 0);
            acc = CONS(hp, r, acc);
        }
        n++;
    }
    qrts_match_set_release_result(p);
    // An improper tail shows only when the walk reaches it, so the elements before it have already
    // been run.
    if (!is_nil(list)) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    qrts_charge_reds(p, (Uint)n);
    return acc;
}
