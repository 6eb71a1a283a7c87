// Starting processes the way start-up does: as system processes, with the
// default spawn flags and the plain reply tag; the names of the boot modules.
#include <cstring>

#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_preload.h"
static bool function_loaded(Term module, Term function, Sint arity)
{
    return qrts_find_function(module, function, (Uint)arity, qrts_active_code_ix()) != nullptr;
}

static Term spawn_system_process(process* parent, Term module, Term function, Term args, QrtsSpawnOpts* so)
{
    so->flags |= SPAWN_SYSTEM_PROC;
    return qmb_create_process(parent, module, function, args, so);
}

Term qrts_spawn_boot_process(process* parent, Term module, Term function, Term args, QrtsSpawnOpts* so)
{
    Sint arity = qrts_list_length(args);
    if (!function_loaded(module, function, arity))
        qrts_exit(QRTS_EXIT_ERROR, "No function %T:%T/%i\n", module, function, (int)arity);
    return spawn_system_process(parent, module, function, args, so);
}

Term qrts_internal_spawn_system_process_3(process* c_p, Term* args, QrtsCodePtr)
{
    // A program asking for a function that does not exist is refused; only
    // start-up's own spawns end the runtime for it.
    Term module = args[0], function = args[1], list = args[2];
    Sint arity = qrts_list_length(list);
    if (!is_atom(module) || !is_atom(function) || arity < 0 || !function_loaded(module, function, arity)) {
        c_p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    QrtsSpawnOpts so = {};
    so.flags = qrts_default_spo_flags;
    so.tag = am_spawn_reply;
    so.priority = QRTS_PRIORITY_NORMAL;
    Term pid = spawn_system_process(c_p, module, function, list, &so);
    if (is_non_value(pid))
        c_p->fail_reason = so.error_code == atom_val(am_system_limit) ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG;
    return pid;
}

Term qrts_preloaded(process* p)
{
    const QrtsPreloaded* table = sys_preloaded();
    Uint n = 0;
    while (table[n].name)
        n++;
    // Consed in table order: the last module comes first.
    Term* hp = qrts_halloc(p, 2 * n, 0);
    Term list = NIL;
    for (Uint i = 0; i < n; i++) {
        list = CONS(hp, am_atom_put(table[i].name, (Sint)strlen(table[i].name)), list);
        hp += 2;
    }
    return list;
}
