// The caller and the tables (self/0, qrts_internal:garbage_collect/1,
// processes/0, ports/0, qrts_internal:processes_next/1, bump_reductions/1,
// group leaders), printing (display/1, display_string/2,
// qrts_internal:term_to_string/2), code queries (function_exported/3,
// is_builtin/3) and the dynamic-trace tag functions.
//
// No connection to another node exists in this runtime yet: a group leader
// on another node cannot be told of its new process, which the call
// answers as it does for a node that cannot be reached.
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/bits/qrts_bits.h"
#include "drux/print/qrts_logger.h"
#include "base/qrts_printf.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_ptab_list.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_signal_requests.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_exit.h"

// A full time slice: what bump_reductions/1 takes at most.
#define BUMP_REDS_MAX 4000

// ---------------------------------------------------------------------------
// The caller and the tables

Term self_0(process* p, Term* args, QrtsCodePtr I) { return p->id; }

// A full BIF: it may collect. minor collects the young generation, major
// the whole heap; a collection that ended the process (its maximum heap
// size was exceeded) leaves the failure the collector stored.
Term qrts_internal_garbage_collect_1(process* p, Term* args, QrtsCodePtr I)
{
    if (args[0] != am_minor && args[0] != am_major)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (args[0] == am_major)
        p->flags |= F_FULLSWEEP_NEEDED;
    qrts_garbage_collect(p, 0, args, 1);
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
        return THE_NON_VALUE;
    return am_true;
}

Term processes_0(process* p, Term* args, QrtsCodePtr I) { return qrts_ptab_list(p, &qrts_proc); }
Term ports_0(process* p, Term* args, QrtsCodePtr I) { return qrts_ptab_list(p, &qrts_port); }

Term qrts_internal_processes_next_1(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_ptab_processes_next(p, &qrts_proc, args[0]);
}

Term bump_reductions_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_small(args[0]) || signed_val(args[0]) < 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint n = signed_val(args[0]);
    qrts_charge_reds(p, (Uint)(n < BUMP_REDS_MAX ? n : BUMP_REDS_MAX));
    return am_true;
}

// ---------------------------------------------------------------------------
// Group leaders

Term group_leader_0(process* p, Term* args, QrtsCodePtr I) { return p->group_leader; }

// group_leader(GroupLeader, Pid) of the library: true, false when the change
// must go by signal (group_leader/3), or the atom badarg. It never waits
// for another process's lock.
Term qrts_internal_group_leader_2(process* p, Term* args, QrtsCodePtr I)
{
    Term gl = args[0], pid = args[1];
    if (!is_pid(gl))
        return am_badarg;
    if (pid == p->id)
        return qrts_set_group_leader(p, gl) ? am_true : am_badarg;
    if (is_internal_pid(pid)) {
        process* rp = qrts_try_lock_sig_free_proc(pid, QRTS_PROC_LOCK_MAIN, nullptr);
        if (!rp)
            return am_badarg;
        if (rp == &qrts_invalid_process)
            return am_false;
        int ok = qrts_set_group_leader(rp, gl);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        return ok ? am_true : am_badarg;
    }
    if (is_external_pid(pid)) {
        // An earlier incarnation of this node has no processes left.
        if (external_node(pid)->dist_entry == qrts_this_dist_entry)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // Another node is never connected: the change goes nowhere.
        return am_true;
    }
    return am_badarg;
}

// group_leader(GroupLeader, Pid, Ref): the change by signal; Pid answers
// {Ref, Result}.
Term qrts_internal_group_leader_3(process* p, Term* args, QrtsCodePtr I)
{
    Term gl = args[0], pid = args[1], ref = args[2];
    if (!is_pid(gl) || !is_internal_pid(pid) || !is_internal_ref(ref))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    (void)qrts_proc_sig_send_group_leader(p, pid, gl, ref);
    return am_ok;
}

// ---------------------------------------------------------------------------
// Printing

Term display_1(process* p, Term* args, QrtsCodePtr I)
{
    qrts_printf("%.*T\n", INT_MAX, args[0]);
    return am_true;
}

// Fails display_string/2 with badarg and the error number's name as cause.
static Term errno_cause(process* p, int error)
{
    return qrts_bif_badarg_cause(p, am_atom_put(qmb_errno_id(error), (Sint)strlen(qmb_errno_id(error))));
}

// The bytes of a string argument: a bitstring of whole bytes, or a list of
// code points as UTF-8, in a buffer (memory type tmp) the caller frees;
// null for anything else.
static byte* string_bytes(Term s, Uint* len)
{
    if (is_bitstring(s)) {
        byte* base;
        Uint offset, size;
        qrts_get_bitstring(s, &base, &offset, &size);
        if (size % 8)
            return nullptr;
        byte* buf = (byte*)qrts_alloc(QRTS_ALC_T_TMP, size / 8 + 1);
        qrts_copy_bits_fwd(base, offset, buf, 0, size);
        *len = size / 8;
        return buf;
    }
    if (!is_list(s) && !is_nil(s))
        return nullptr;
    Sint need = qrts_unicode_list_to_buf_len(s);
    if (need < 0)
        return nullptr;
    byte* buf = (byte*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)need + 1);
    Sint written;
    int res = qrts_unicode_list_to_buf(s, buf, need, need, &written);
    if (res != 0 || written != need)
        qrts_exit(QRTS_EXIT_ERROR, "%s:%d: Internal error (%d)\n", __FILE__, __LINE__, res);
    *len = (Uint)need;
    return buf;
}

// Pushes the bytes into the terminal's input queue, one at a time.
static int push_to_terminal(int fd, const byte* bytes, Uint len)
{
    for (Uint i = 0; i < len; i++)
        if (ioctl(fd, TIOCSTI, &bytes[i]) < 0)
            return errno;
    return 0;
}

// Writes all the bytes, retrying after EAGAIN and EINTR.
static int write_all(int fd, const byte* bytes, Uint len)
{
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return errno;
        }
        bytes += n;
        len -= (Uint)n;
    }
    return 0;
}

Term display_string_2(process* p, Term* args, QrtsCodePtr I)
{
    static const char TTY[] = "/dev/tty";
    Term device = args[0];
    int fd;
    if (device == qrts_am_stdout) {
        fd = STDOUT_FILENO;
    } else if (device == qrts_am_stderr) {
        fd = STDERR_FILENO;
    } else if (device == qrts_am_stdin) {
        fd = open(TTY, O_RDONLY);
        if (fd < 0) {
            int error = errno;
            qrts_fdprintf(STDERR_FILENO, "failed to open %s (%s)\r\n", TTY, strerror(error));
            return errno_cause(p, error);
        }
    } else {
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }

    Uint len;
    byte* bytes = string_bytes(args[1], &len);
    if (!bytes) {
        if (device == qrts_am_stdin)
            close(fd);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    int error;
    if (device == qrts_am_stdin) {
        error = push_to_terminal(fd, bytes, len);
        if (error)
            qrts_fdprintf(STDERR_FILENO,
                          "failed to write to %s (%s)\r\nto solve this you may need to enable legacy tiocsti\r\n"
                          "  sudo sysctl -w dev.tty.legacy_tiocsti=1\r\n",
                          "/proc/self/fd/0", strerror(error));
        close(fd);
    } else {
        error = write_all(fd, bytes, len);
    }
    qrts_free(QRTS_ALC_T_TMP, bytes);
    return error ? errno_cause(p, error) : am_true;
}

Term qrts_internal_term_to_string_2(process* p, Term* args, QrtsCodePtr I)
{
    Term limit = args[1];
    int depth;
    if (limit == am_undefined)
        depth = INT_MAX;
    else if (is_small(limit) && signed_val(limit) >= 2 && signed_val(limit) < INT_MAX)
        depth = (int)signed_val(limit);
    else
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    DsBuf* ds = qrts_create_tmp_dsbuf(64);
    int res = qrts_dsprintf(ds, "%.*T", depth, args[0]);
    if (res < 0)
        qrts_exit(QRTS_EXIT_ERROR, "Failed to convert term to string: %d (%s)\n", -res, strerror(-res));
    Term* hp = qrts_halloc(p, 2 * ds->str_len, 0);
    Term list = buf_to_intlist(&hp, (const byte*)ds->str, ds->str_len, NIL);
    qrts_destroy_tmp_dsbuf(ds);
    return list;
}

// ---------------------------------------------------------------------------
// Code

// Module, Function and Arity of the code queries, when they are atoms and a
// small integer.
static bool mfa_args(const Term* args)
{
    return is_atom(args[0]) && is_atom(args[1]) && is_small(args[2]);
}

Term function_exported_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!mfa_args(args))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint arity = signed_val(args[2]);
    if (arity >= 0 && qrts_find_function(args[0], args[1], (Uint)arity, qrts_active_code_ix()))
        return am_true;
    return qrts_is_builtin(args[0], args[1], (int)arity) ? am_true : am_false;
}

Term is_builtin_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!mfa_args(args))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return qrts_is_builtin(args[0], args[1], (int)signed_val(args[2])) ? am_true : am_false;
}

Term pre_loaded_0(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_preloaded(p);
}

// ---------------------------------------------------------------------------
// Dynamic-trace tags: none is kept.

Term dt_put_tag_1(process* p, Term* args, QrtsCodePtr I) { return am_undefined; }
Term dt_get_tag_0(process* p, Term* args, QrtsCodePtr I) { return am_undefined; }
Term dt_get_tag_data_0(process* p, Term* args, QrtsCodePtr I) { return am_undefined; }
Term dt_prepend_vm_tag_data_1(process* p, Term* args, QrtsCodePtr I) { return args[0]; }
Term dt_append_vm_tag_data_1(process* p, Term* args, QrtsCodePtr I) { return args[0]; }

Term dt_spread_tag_1(process* p, Term* args, QrtsCodePtr I)
{
    if (args[0] != am_true && args[0] != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return am_true;
}

Term dt_restore_tag_1(process* p, Term* args, QrtsCodePtr I)
{
    if (args[0] != am_true)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return am_true;
}
