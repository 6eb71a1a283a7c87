// Registered names: register/2, unregister/1 and whereis/1 over the name
// table of drux/proc/qrts_register.h.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "sys/unix/qrts_signals.h"

static Term badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

// The table leaves the cause in fvalue: none, registered_name or notalive.
Term register_2(process* p, Term* args, QrtsCodePtr I)
{
    if (qrts_register_name(p, args[0], args[1])) {
        // Signals that arrived while no signal server existed go to it now.
        if (args[0] == am_qmb_signal_server)
            qrts_signal_server_registered();
        return am_true;
    }
    p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
    return THE_NON_VALUE;
}

Term unregister_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[0]) || !qrts_unregister_name(p, QRTS_PROC_LOCK_MAIN, nullptr, args[0]))
        return badarg(p);
    return am_true;
}

Term whereis_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[0]))
        return badarg(p);
    return qrts_whereis_name_to_id(p, args[0]);
}
