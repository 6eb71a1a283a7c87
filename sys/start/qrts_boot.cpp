// Booting: the boot modules, the boot process and the system processes.
#include "sys/start/qrts_boot.h"

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/load/qrts_purge.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_preload.h"

// Takes start-up from preloaded code to the first processes. The boot modules are loaded and
// committed first, then the boot process is created and its pid kept in qrts_init_process_id, and
// that pid is handed back in to start the system processes as its children. A failed load or spawn
// ends the runtime through qrts_exit, so callers have no error result to check.
process* qrts_trace_cleaner;


static Term atom_of(const char* text)
{
    return am_atom_put(text, (Sint)strlen(text));
}

void qrts_load_boot_modules(void)
{
    // The table ends at the entry whose name is null.
    for (const QrtsPreloaded* entry = sys_preloaded(); entry->name; entry++) {
        Term module = atom_of(entry->name);
        const byte* bytes = sys_preload_begin(entry);
        if (!bytes)
            qrts_exit(QRTS_EXIT_ERROR, "Failed to find preloaded code for module %s\n", entry->name);
        // NIL means success; any other term is the reason and goes into the exit text.
        // sys_preload_end follows the load because the load still reads bytes.
        Term result = qrts_preload_module(nullptr, 0, NIL, &module, bytes, entry->size);
        if (result != NIL)
            qrts_exit(QRTS_EXIT_ERROR, "Failed loading preloaded module %s (%T)\n", entry->name, result);
        sys_preload_end(entry);
    }
    // All modules are staged first and become active together in this one commit, and
    // qrts_initialized is set only after it.
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    qrts_initialized = 1;
}

Term qrts_spawn_first_process(const char* boot_module, int argc, char** argv)
{
    // The parent is a record on this stack: process creation expects a
    // parent holding its main lock.
    process parent;
    qrts_init_empty_process(&parent);
    qrts_proc_lock(&parent, QRTS_PROC_LOCK_MAIN);

    Term args = NIL;
    // Walks backwards because each cell goes in front of the list: for the words a and b, b is
    // added first and the result is [a, b]. With argc 0 the list stays NIL.
    for (int i = argc - 1; i >= 0; i--) {
        Term bin = qrts_new_binary_from_data(&parent, (Uint)strlen(argv[i]), (const byte*)argv[i]);
        Term* hp = qrts_halloc(&parent, 2, 0);
        args = CONS(hp, bin, args);
    }
    Term* hp = qrts_halloc(&parent, 4, 0);
    // The four words hold two cells of two words each, giving the argument list [BootModule,
    // Args].
    Term start_args = CONS(hp, atom_of(boot_module), CONS(hp + 2, args, NIL));

    QrtsSpawnOpts so = {};
    so.flags = qrts_default_spo_flags;
    so.tag = am_spawn_reply;
    so.priority = QRTS_PRIORITY_NORMAL;
    Term pid = qrts_spawn_boot_process(&parent, am_qmb_init, am_start, start_args, &so);
    if (is_non_value(pid))
        qrts_exit(QRTS_EXIT_ERROR, "Failed to start the boot process (%T)\n", make_atom(so.error_code));

    qrts_proc_unlock(&parent, QRTS_PROC_LOCK_MAIN);
    qrts_cleanup_empty_process(&parent);
    qrts_init_process_id = pid;
    return pid;
}

// Module:start() as a system process at priority prio, its parent the boot
// process: the new process, with one reference counted for the caller.
static process* spawn_system_process(Term boot_pid, Term module, byte prio)
{
    QrtsSpawnOpts so = {};
    // The on-heap mark is cleared before the off-heap one is set, so the two never stand together
    // whatever the defaults hold.
    so.flags = (qrts_default_spo_flags & ~(Uint32)SPAWN_MQ_ON_HEAP) | SPAWN_MQ_OFF_HEAP | SPAWN_PRIORITY |
               SPAWN_MIN_HEAP | SPAWN_MIN_VHEAP | SPAWN_FULLSWEEP | SPAWN_MAX_HEAP;
    so.priority = prio;
    so.min_heap_size = H_MIN_SIZE;
    so.min_bin_vheap_size = BIN_VH_MIN_SIZE;
    so.fullsweep_after = (Uint16)qrts_max_gen_gcs;
    so.max_heap_size = H_MAX_SIZE;
    so.max_heap_flags = H_MAX_FLAGS;
    so.tag = am_spawn_reply;

    // The parent comes back with its main lock held, which the spawn needs; the lock is released
    // right after it, before the result is checked.
    process* parent = qrts_pid2proc_opt(nullptr, 0, boot_pid, QRTS_PROC_LOCK_MAIN, 0);
    if (!parent)
        qrts_exit(QRTS_EXIT_ERROR, "The boot process ended before the system processes started\n");
    Term pid = qrts_spawn_boot_process(parent, module, am_start, NIL, &so);
    qrts_proc_unlock(parent, QRTS_PROC_LOCK_MAIN);
    if (is_non_value(pid))
        qrts_exit(QRTS_EXIT_ERROR, "Failed to start system process %T (%T)\n", module, make_atom(so.error_code));
    process* p = qrts_proc_lookup_raw(pid);
    // The pointer outlives this call in a global, so a reference is counted for it here.
    qrts_proc_inc_refc(p);
    return p;
}

// The system processes in the order they start.
static const struct {
    const char* module;
    byte priority;
    process** global;
} system_processes[] = {
    {"qrts_code_purger", QRTS_PRIORITY_HIGH, &qrts_code_purger},
    {"qrts_literal_area_collector", QRTS_PRIORITY_HIGH, &qrts_literal_area_collector},
    {"qrts_dirty_process_signal_handler", QRTS_PRIORITY_NORMAL, &qrts_dirty_process_signal_handler},
    {"qrts_dirty_process_signal_handler", QRTS_PRIORITY_HIGH, &qrts_dirty_process_signal_handler_high},
    {"qrts_dirty_process_signal_handler", QRTS_PRIORITY_MAX, &qrts_dirty_process_signal_handler_max},
    {"qrts_trace_cleaner", QRTS_PRIORITY_NORMAL, &qrts_trace_cleaner},
};

void qrts_spawn_system_processes(Term boot_pid)
{
    // Three rows share one module and differ in priority, each with its own global. Atoms are made
    // here, at run time, so the table itself needs no atom table.
    for (const auto& sp : system_processes)
        *sp.global = spawn_system_process(boot_pid, atom_of(sp.module), sp.priority);
}
