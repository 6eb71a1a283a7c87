// Starting processes: spawn/3 and spawn_link/3, with the default spawn
// options (spawn_link/3 adds the link).
//
// Modified timing (-T), under which a spawn returns only after a delay,
// needs the delay trap of the boot modules, which do not exist yet: the
// call then returns at once.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/term/qrts_term_build.h"

static Term spawn(process* p, Term* args, Uint32 flags, Term options)
{
    QrtsSpawnOpts so = {};
    so.flags = qrts_default_spo_flags | flags;
    so.opts = options;
    so.tag = am_spawn_reply;
    Term pid = qmb_create_process(p, args[0], args[1], args[2], &so);
    if (is_non_value(pid))
        p->fail_reason = so.error_code == atom_val(am_system_limit) ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG;
    return pid;
}

Term spawn_3(process* p, Term* args, QrtsCodePtr I) { return spawn(p, args, 0, NIL); }

Term spawn_link_3(process* p, Term* args, QrtsCodePtr I)
{
    // The options as spawn_opt/4 would have them: [link].
    Term* hp = qrts_halloc(p, 2, 0);
    return spawn(p, args, SPAWN_LINK, CONS(hp, am_link, NIL));
}
