// qmb_tracer: the tracer module that a plain pid stands for. Each trace
// event becomes a message tuple sent to the pid:
//
//   {trace, Tracee, Tag, Term}                  no options
//   {trace, Tracee, Tag, Term, Extra}           an extra element
//   {seq_trace, Label, Term}                    a sequential-trace event
//
// followed, each when the options map has it, by the match-specification
// result, the scheduler id and a timestamp (then the tag trace becomes
// trace_ts). A tracer never traces itself, and a tracer that no longer
// exists asks the runtime to drop it.
//
// The tracer may be a port too: it gets each message in the external term
// format as a port command.
#include "nifs/common/qmb_tracer_nif.h"

#define QMB_TRACER_ATOM_LIST(X)                                                                                   \
    X(cpu_timestamp) X(discard) X(extra) X(match_spec_result) X(monotonic) X(ok) X(remove) X(scheduler_id)        \
        X(seq_trace) X(strict_monotonic) X(timestamp) X(trace) X(trace_status) X(trace_ts)
#define QMB_TRACER_ATOM_DECL(name) static QmbNifTerm am_##name;
QMB_TRACER_ATOM_LIST(QMB_TRACER_ATOM_DECL)
#undef QMB_TRACER_ATOM_DECL

// enabled(Tag, TracerState, Tracee): trace, discard, or remove (for the
// trace_status question about a tracer that is gone).
static QmbNifTerm enabled_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifTerm unusable = qnif_is_identical(argv[0], am_trace_status) ? am_remove : am_discard;
    QmbNifPid pid;
    QmbNifPort port;
    const bool alive = qnif_get_local_pid(env, argv[1], &pid) ? qnif_is_process_alive(env, &pid)
                       : qnif_get_local_port(env, argv[1], &port) ? qnif_is_port_alive(env, &port)
                                                                   : false;
    if (!alive)
        return unusable;
    if (qnif_is_identical(argv[1], argv[2]))
        return am_discard;
    return am_trace;
}

// The timestamp of kind, or 0 for an unknown kind.
static QmbNifTerm make_timestamp(qnif_environment_t* env, QmbNifTerm kind)
{
    if (qnif_is_identical(kind, am_monotonic))
        return qnif_make_long(env, (long)qnif_monotonic_time(QMB_NIF_NSEC));
    if (qnif_is_identical(kind, am_strict_monotonic)) {
        QmbNifTerm now = qnif_make_long(env, (long)qnif_monotonic_time(QMB_NIF_NSEC));
        QmbNifTerm pair[2] = {now, qnif_make_unique_integer(env, QMB_NIF_UNIQUE_MONOTONIC)};
        return qnif_make_tuple_from_array(env, pair, 2);
    }
    if (qnif_is_identical(kind, am_timestamp))
        return qnif_now_time(env);
    if (qnif_is_identical(kind, am_cpu_timestamp))
        return qnif_cpu_time(env);
    return 0;
}

// trace(Tag, TracerState, Tracee, Term, Opts): sends the event's message.
static QmbNifTerm trace_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifPid pid;
    QmbNifPort port;
    const bool to_port = !qnif_get_local_pid(env, argv[1], &pid);
    if (to_port && !qnif_get_local_port(env, argv[1], &port))
        return am_ok;
    QmbNifTerm opts = argv[4], value;
    size_t n_opts = 0;
    if (!qnif_get_map_size(env, opts, &n_opts))
        n_opts = 0;

    QmbNifTerm msg[8];
    unsigned n = 0;
    bool seq_trace = qnif_is_identical(argv[0], am_seq_trace);
    bool has_extra = n_opts && qnif_get_map_value(env, opts, am_extra, &value);
    if (seq_trace && !has_extra) {
        msg[n++] = am_seq_trace;
        msg[n++] = argv[2];
        msg[n++] = argv[3];
    } else {
        msg[n++] = am_trace;
        msg[n++] = argv[2];
        msg[n++] = argv[0];
        msg[n++] = argv[3];
        if (has_extra)
            msg[n++] = value;
    }
    if (n_opts) {
        if (qnif_get_map_value(env, opts, am_match_spec_result, &value))
            msg[n++] = value;
        if (qnif_get_map_value(env, opts, am_scheduler_id, &value))
            msg[n++] = value;
        if (qnif_get_map_value(env, opts, am_timestamp, &value)) {
            QmbNifTerm ts = make_timestamp(env, value);
            if (!ts)
                return am_ok;
            msg[n++] = ts;
            if (qnif_is_identical(msg[0], am_trace))
                msg[0] = am_trace_ts;
        }
    }
    QmbNifTerm tuple = qnif_make_tuple_from_array(env, msg, n);
    if (!to_port) {
        qnif_send(env, &pid, nullptr, tuple);
        return am_ok;
    }
    QmbNifBinary bin;
    if (!qnif_term_to_binary(env, tuple, &bin))
        return am_ok;
    qnif_port_command(env, &port, nullptr, qnif_make_binary(env, &bin));
    return am_ok;
}

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
#define QMB_TRACER_ATOM_MAKE(name) am_##name = qnif_make_atom(env, #name);
    QMB_TRACER_ATOM_LIST(QMB_TRACER_ATOM_MAKE)
#undef QMB_TRACER_ATOM_MAKE
    *priv_data = nullptr;
    return 0;
}

static int upgrade(qnif_environment_t* env, void** priv_data, void** old_priv_data, QmbNifTerm load_info)
{
    if (*priv_data || *old_priv_data)
        return -1;
    return load(env, priv_data, load_info);
}

static void unload(qnif_environment_t* env, void* priv_data) {}

static QmbNifFunc qmb_tracer_funcs[] = {
    {"enabled", 3, enabled_nif, 0},
    {"trace", 5, trace_nif, 0},
};

const QmbNifEntry* qmb_tracer_nif_entry(void)
{
    static QmbNifEntry entry = {
        QMB_NIF_MAJOR_VERSION,
        QMB_NIF_MINOR_VERSION,
        "qmb_tracer",
        sizeof qmb_tracer_funcs / sizeof qmb_tracer_funcs[0],
        qmb_tracer_funcs,
        load,
        nullptr,
        upgrade,
        unload,
        QMB_NIF_VM_VARIANT,
        1,
        sizeof(QmbNifResourceTypeInit),
        QMB_NIF_MIN_QRTS_VERSION,
    };
    return &entry;
}
