// Starting processes: spawn/3 and spawn_link/3, with the default spawn
// options (spawn_link/3 those of the option list [link]).
//
// Modified timing (-T), under which a spawn returns only after a delay,
// needs the delay trap of the boot modules, which do not exist yet: the
// call then returns at once.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/term/qrts_term_build.h"

static Term spawn(process* p, Term* args, Term options)
{
    QrtsSpawnOpts so = {};
    // The options are the ones spawn_opt/4 would be given: always valid.
    (void)qrts_parse_spawn_opts(&so, options, nullptr, 0);
    so.opts = options;
    Term pid = qmb_create_process(p, args[0], args[1], args[2], &so);
    if (is_non_value(pid))
        p->fail_reason = so.error_code == atom_val(am_system_limit) ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG;
    return pid;
}

Term spawn_3(process* p, Term* args, QrtsCodePtr I) { return spawn(p, args, NIL); }

Term spawn_link_3(process* p, Term* args, QrtsCodePtr I)
{
    Term* hp = qrts_halloc(p, 2, 0);
    return spawn(p, args, CONS(hp, am_link, NIL));
}
