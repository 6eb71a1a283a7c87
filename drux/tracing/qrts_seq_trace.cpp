// Sequential tracing: the token a process carries ({Flags, Label, Serial,
// From, LastCnt}, or [] for none) and passes with every message it sends,
// the built-in functions that set and read it, and the events of a traced
// chain, reported to the one system seq tracer as
// {seq_trace, Label, {Kind, {LastCnt, Serial}, From, To, Msg}}.
#include "drux/bif/qrts_bif.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_trace.h"
#include "drux/tracing/qrts_seq_trace.h"
#include "drux/tracing/qrts_tracing.h"
#include "drux/tracing/qrts_tracing_internal.h"
#include "sys/posix/qrts_exit.h"

// Token flags: which events a chain reports, and their timestamp.
#define SEQ_FLAG_LIST(X)                                                                                  \
    X(0x1, send) X(0x2, receive) X(0x4, print) X(0x8, timestamp) X(0x10, strict_monotonic_timestamp) \
        X(0x20, monotonic_timestamp)

// Element positions start at 1 because word 0 of the tuple is its arity header, so these index
// tuple_val() directly and a token takes 6 words.
enum { TOKEN_FLAGS = 1, TOKEN_LABEL, TOKEN_SERIAL, TOKEN_FROM, TOKEN_LASTCNT };

// The bit of a flag key, through one comparison for each row of SEQ_FLAG_LIST: print gives 0x4.
// Callers take 0 to mean that the key is no flag.
static Uint32 seq_flag_bit(Term key)
{
#define SEQ_FLAG_BIT(bit, name) \
    if (key == am_##name)       \
        return bit;
    SEQ_FLAG_LIST(SEQ_FLAG_BIT)
#undef SEQ_FLAG_BIT
    return 0;
}

// The system seq tracer, under qrts_sys_trace_lock; NIL when none.
static QrtsTracer system_seq_tracer = NIL;

// The enabled test runs without the lock held. A tracer that fails it is removed here, so a reader
// may end up changing the setting.
static QrtsTracer get_system_seq_tracer(void)
{
    qthr_rwmutex_rlock(&qrts_sys_trace_lock);
    QrtsTracer tracer = system_seq_tracer;
    qthr_rwmutex_runlock(&qrts_sys_trace_lock);
    if (tracer == NIL || qrts_is_tracer_enabled(tracer, am_undefined))
        return tracer;
    // Its module asks for it to go.
    qthr_rwmutex_rwlock(&qrts_sys_trace_lock);
    // Between the two locks another thread may have installed a different tracer, so just the one
    // found disabled is cleared.
    if (system_seq_tracer == tracer)
        qrts_tracer_update(&system_seq_tracer, NIL);
    qthr_rwmutex_rwunlock(&qrts_sys_trace_lock);
    return NIL;
}

Term qrts_system_seq_tracer_term(process* p) { return qrts_tracer_to_term(p, get_system_seq_tracer()); }

// The new value is converted and tested before anything is stored, so a rejected one is never
// installed. The value false skips both checks and leaves tracer NIL, which clears the setting.
Term qrts_set_system_seq_tracer(process* p, Term value)
{
    Term cell[2];
    QrtsTracer tracer = NIL;
    if (value != am_false && (!qrts_term_to_tracer(NIL, value, cell, &tracer) ||
                              !qrts_is_tracer_enabled(tracer, am_undefined)))
        return THE_NON_VALUE;
    // Read before the write lock is taken, since the getter takes the same lock itself.
    Term old = qrts_system_seq_tracer_term(p);
    qthr_rwmutex_rwlock(&qrts_sys_trace_lock);
    qrts_tracer_update(&system_seq_tracer, tracer);
    qthr_rwmutex_rwunlock(&qrts_sys_trace_lock);
    return old;
}

// ---------------------------------------------------------------------------
// Events

void seq_trace_update_serial(process* p)
{
    Term token = p->seq_token;
    if (token == NIL)
        return;
    QrtsTracer tracer = get_system_seq_tracer();
    // With no system tracer the token is still stamped. An installed tracer that declines this
    // process's events leaves both token and clock unchanged.
    if (tracer != NIL && !qrts_tracer_wants(tracer, am_seq_trace, p->id))
        return;
    // The token is the process's own to stamp: a copy of it travels.
    Term* hp = qrts_halloc(p, 6, 0);
    Term* t = tuple_val(token);
    // Counted up before it is stored: with a clock of 4 and a last count of 2 the new token has
    // Serial 5 and LastCnt 2.
    p->seq_serial_clock++;
    Term stamped = make_boxed(hp);
    hp[0] = make_arityval(5);
    hp[TOKEN_FLAGS] = t[TOKEN_FLAGS];
    hp[TOKEN_LABEL] = t[TOKEN_LABEL];
    hp[TOKEN_SERIAL] = make_small((Sint)p->seq_serial_clock);
    hp[TOKEN_FROM] = p->id;
    hp[TOKEN_LASTCNT] = make_small((Sint)p->seq_last_count);
    p->seq_token = stamped;
}

// An event has to pass several gates in turn: a token, a sender that is not sensitive, a tracer
// that wants it, and the token's flag for this kind. The sender may be null, in which case the
// tracer is asked about undefined.
void seq_trace_output_generic(Term token, Term message, Uint kind, Term receiver, process* sender, Term exit_from)
{
    if (token == NIL || token == am_undefined || (sender && (sender->trace_flags & QRTS_TRACE_FLAG_SENSITIVE)))
        return;
    QrtsTracer tracer = get_system_seq_tracer();
    if (tracer == NIL || !qrts_tracer_wants(tracer, am_seq_trace, sender ? sender->id : am_undefined))
        return;
    const Term* t = tuple_val(token);
    Uint32 flags = (Uint32)unsigned_val(t[TOKEN_FLAGS]);
    Term what;
    switch (kind) {
    case QRTS_SEQ_TRACE_SEND:
        what = am_send;
        break;
    case QRTS_SEQ_TRACE_RECEIVE:
        what = am_receive;
        break;
    case QRTS_SEQ_TRACE_PRINT:
        what = am_print;
        break;
    default:
        qrts_exit(QRTS_EXIT_ERROR, "invalid type in seq_trace_output_generic: %d:\n", (int)kind);
    }
    // kind is used as a bit mask here, so the QRTS_SEQ_TRACE_ constants must equal the matching
    // bits in SEQ_FLAG_LIST.
    if (!(flags & kind))
        return;
    // Words 0-3 hold the optional EXIT tuple, 4-6 the serial pair and 7-12 the event. They are on
    // the C stack, so these terms are valid only until this function returns.
    Term hp[3 + 4 + 6];
    Term msg = exit_from != NIL ? qrts_tuple3(hp, am_EXIT, exit_from, message) : message;
    Term serials = qrts_tuple2(hp + 4, t[TOKEN_LASTCNT], t[TOKEN_SERIAL]);
    Term* ev = hp + 7;
    ev[0] = make_arityval(5);
    ev[1] = what;
    ev[2] = serials;
    // From is read from the token, not from sender, so a process reporting its own event stamps
    // the token first, as seq_print does.
    ev[3] = t[TOKEN_FROM];
    ev[4] = receiver;
    ev[5] = msg;
    // The token's timestamp flags, as the trace flags that ask for them.
    Uint32 trace_flags = (flags & 0x8   ? QRTS_TRACE_FLAG_TIMESTAMP
                          : flags & 0x10 ? QRTS_TRACE_FLAG_STRICT_MONOTONIC_TIMESTAMP
                          : flags & 0x20 ? QRTS_TRACE_FLAG_MONOTONIC_TIMESTAMP
                                         : 0);
    // At most one timestamp kind is passed on, the lowest bit winning: flags 0x18 ask for the
    // plain timestamp.
    qrts_send_to_tracer(sender, tracer, trace_flags, 0, am_seq_trace, t[TOKEN_LABEL], make_boxed(ev), THE_NON_VALUE);
}

// ---------------------------------------------------------------------------
// The built-in functions

// p's token, made when it has none: {0, 0, 0, Self, LastCnt}; the words of
// a new copy at *hp (6 words) whose elements the caller changes.
static Term* token_copy(process* p)
{
    Term* hp = qrts_halloc(p, 6, 0);
    hp[0] = make_arityval(5);
    if (p->seq_token == NIL) {
        hp[TOKEN_FLAGS] = make_small(0);
        hp[TOKEN_LABEL] = make_small(0);
        hp[TOKEN_SERIAL] = make_small(0);
        hp[TOKEN_FROM] = p->id;
        hp[TOKEN_LASTCNT] = make_small((Sint)p->seq_last_count);
    } else {
        for (int i = 1; i <= 5; i++)
            hp[i] = tuple_val(p->seq_token)[i];
    }
    // The copy becomes p's token at once, even where there was none, so callers validate their
    // arguments before calling. The old tuple is left as it was for terms that still refer to it.
    p->seq_token = make_boxed(hp);
    return hp;
}

Term seq_trace_2(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0], value = args[1];
    if (Uint32 bit = seq_flag_bit(key)) {
        if (value != am_true && value != am_false)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Term* t = token_copy(p);
        Uint32 flags = (Uint32)unsigned_val(t[TOKEN_FLAGS]);
        // The old flags decide the result: with 0x5 set, receive = true stores 0x7 and returns
        // false.
        t[TOKEN_FLAGS] = make_small((Sint)(value == am_true ? flags | bit : flags & ~bit));
        return (flags & bit) ? am_true : am_false;
    }
    if (key == am_label) {
        Term* t = token_copy(p);
        Term old = t[TOKEN_LABEL];
        t[TOKEN_LABEL] = value;
        return old;
    }
    if (key == am_serial) {
        if (!is_tuple_arity(value, 2) || !is_small(tuple_val(value)[1]) || !is_small(tuple_val(value)[2]))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Term* t = token_copy(p);
        Term* hp = qrts_halloc(p, 3, 0);
        Term old = qrts_tuple2(hp, t[TOKEN_LASTCNT], t[TOKEN_SERIAL]);
        t[TOKEN_LASTCNT] = tuple_val(value)[1];
        t[TOKEN_SERIAL] = tuple_val(value)[2];
        // The process's counters follow the token, so that the next stamp continues from the given
        // values: after {3, 7} it writes LastCnt 3 and Serial 8.
        p->seq_last_count = (Uint)signed_val(tuple_val(value)[1]);
        p->seq_serial_clock = (Uint)signed_val(tuple_val(value)[2]);
        return old;
    }
    if (key == am_sequential_trace_token && value == NIL) {
        Term old = p->seq_token;
        // Only the token goes; the process's counters stay. A token made later starts with Serial
        // 0, but its next stamp counts on from the old clock.
        p->seq_token = NIL;
        return old;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term seq_trace_info_1(process* p, Term* args, QrtsCodePtr I)
{
    Term item = args[0];
    if (!is_atom(item))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term token = p->seq_token;
    Term value;
    if (item == am_label || item == am_serial) {
        // These two items return a bare [] without a token, whereas a flag item still gives {Item,
        // false}.
        if (token == NIL)
            return NIL;
        const Term* t = tuple_val(token);
        if (item == am_label) {
            value = t[TOKEN_LABEL];
        } else {
            Term* hp = qrts_halloc(p, 3, 0);
            // The same {LastCnt, Serial} order that seq_trace_2 accepts for serial, so the pair
            // can be passed back unchanged.
            value = qrts_tuple2(hp, t[TOKEN_LASTCNT], t[TOKEN_SERIAL]);
        }
    } else if (Uint32 bit = seq_flag_bit(item)) {
        value = token != NIL && (unsigned_val(tuple_val(token)[TOKEN_FLAGS]) & bit) ? am_true : am_false;
    } else if (item == am_spawn) {
        // spawn is accepted as an item but has no bit in SEQ_FLAG_LIST, so it reads as false
        // whatever the token holds.
        value = am_false;
    } else {
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, item, value);
}

// Reports msg as a print event of p's chain; false without a token.
static Term seq_print(process* p, Term msg)
{
    if (p->seq_token == NIL)
        return am_false;
    // Stamping replaces p->seq_token, so the token is read again for the event, which then carries
    // the new serial and p as From.
    seq_trace_update_serial(p);
    seq_trace_output_generic(p->seq_token, msg, QRTS_SEQ_TRACE_PRINT, NIL, p, NIL);
    // True says that p has a token, not that an event went out: the print flag or the tracer may
    // have suppressed it.
    return am_true;
}

Term seq_trace_print_1(process* p, Term* args, QrtsCodePtr I) { return seq_print(p, args[0]); }

Term seq_trace_print_2(process* p, Term* args, QrtsCodePtr I)
{
    // The NIL test must come first, as tuple_val needs a tuple. Labels can be any term, hence
    // qrts_eq instead of comparing words.
    if (p->seq_token == NIL || !qrts_eq(args[0], tuple_val(p->seq_token)[TOKEN_LABEL]))
        return am_false;
    return seq_print(p, args[1]);
}
