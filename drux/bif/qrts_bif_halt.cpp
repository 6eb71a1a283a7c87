// halt(Status, Options): ends the runtime with an exit status, at once or
// after ports had their time to flush; abort ends it without a crash dump,
// and a string ends it with a crash dump whose slogan is the string.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_exit.h"

// The crash-dump slogan: at most this many characters as UTF-8.
#define HALT_SLOGAN_CHARS 1023
#define HALT_SLOGAN_BYTES 4092

// Options: a proper list of {flush, Boolean} and {flush_timeout, T} with T
// an unsigned 32-bit integer.
static bool halt_options(Term options, bool* flush, Sint64* flush_timeout)
{
    *flush = true;
    *flush_timeout = -1;
    for (; is_list(options); options = CDR(list_val(options))) {
        Term opt = CAR(list_val(options));
        if (!is_tuple_arity(opt, 2))
            return false;
        Term key = tuple_val(opt)[1], value = tuple_val(opt)[2];
        if (key == am_flush && (value == am_true || value == am_false))
            *flush = value == am_true;
        else if (key == am_flush_timeout && is_small(value) && signed_val(value) >= 0 &&
                 signed_val(value) <= (Sint)UINT32_MAX)
            *flush_timeout = signed_val(value);
        else
            return false;
    }
    return is_nil(options);
}

Term halt_2(process* p, Term* args, QrtsCodePtr I)
{
    Term status = args[0];
    bool flush;
    Sint64 flush_timeout;
    if (!halt_options(args[1], &flush, &flush_timeout))
        return qrts_bif_badarg_cause(p, am_badopt);

    Uint code;
    if ((is_small(status) && signed_val(status) >= 0) || (is_big(status) && !big_sign(status))) {
        (void)term_to_Uint_mask(status, &code);
        code &= 0x7FFFFFFF;
        if (!flush) {
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            qrts_exit((int)code, "%s", "");
        }
        // The halt ends the runtime once the ports have flushed; the caller
        // waits suspended meanwhile and never runs again.
        qrts_halt((int)code, flush_timeout);
        qrts_suspend(p, QRTS_PROC_LOCK_MAIN, nullptr);
        qrts_bif_yield_reds(p);
        const Term trap_args[2] = {am_undefined, am_undefined};
        return qrts_bif_trap(p, &bif_trap_exports__[BIF_quimbo_halt_2], trap_args, 2);
    }
    if (status == am_abort) {
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_exit(QRTS_EXIT_ABORT, "%s", "");
    }
    if (is_list(status) || is_nil(status)) {
        char slogan[HALT_SLOGAN_BYTES];
        Sint written;
        if (qrts_unicode_list_to_buf(status, (byte*)slogan, sizeof slogan - 1, HALT_SLOGAN_CHARS, &written) == -1)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        slogan[written] = '\0';
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_exit(QRTS_EXIT_DUMP, "%s\n", slogan);
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}
