// The operations that set a process record (drux/qmb_process.h) up or tear
// it down outside the normal life cycle, end it, switch its collector off
// and on, and read its dictionary.
#pragma once

#include "drux/qmb_process.h"

// enable 0: sets F_DISABLE_GC and returns 0; enable 1: clears it and
// requeues the system tasks held back meanwhile; returns 1 when there were
// any (the process then has system work to run).
int qrts_set_gc_state(process* p, int enable);

// Ending a process (main lock held, on a normal scheduler): begins its exit
// with the reason; continues an exit that had to yield (the process resumes
// at continue_exit until it is done). The second returns 1 when the exit is
// complete, 0 when it yielded.
void qrts_do_exit_process(process* p, Term reason);
int qrts_continue_exit_process(process* p);
// Makes the running process exit with the reason as soon as it is scheduled
// out (the collector's max_heap_size kill).
void qrts_set_self_exiting(process* p, Term reason);

// The value of key in the process dictionary; undefined when absent. The
// second form takes the key's dictionary hash.
Term qrts_pd_hash_get(process* p, Term key);
Term qrts_pd_hash_get_with_hx(process* p, Uint hx, Term key);

// Prepares a record that is not in the process table and never runs code
// (a dirty scheduler's placeholder, a scratch process): pointers null,
// counters 0, id and group leader the invalid pid, fvalue, ftrace and
// seq_token NIL, parent undefined, virtual-heap blocks BIN_VH_MIN_SIZE,
// queues empty, state active at normal priority, locks free, run queue the
// first one.
void qrts_init_empty_process(process* p);
// Releases what an empty process collected: its off-heap and writable-binary
// lists and its heap fragments; finishes its locks.
void qrts_cleanup_empty_process(process* p);
// Runs when the last reference goes: finishes the locks, runs the final
// clean-up of a process that exited while running dirty, frees the record.
void qrts_free_proc(process* p);
// The final clean-up of an exited process (its queues, data, heaps and
// dictionaries).
void qrts_proc_final_cleanup(process* p);

// The process table's set-up of a new process, run when the table hands
// out its slot (arg: a QrtsProcTabInit): the pid from the data, ext_state 0,
// no dirty system tasks, no in-queue buffers, the run queue (bit 0 when
// bound), the initial state, and every lock held.
struct QrtsProcTabInit {
    process* proc;
    Uint32 state;
    QrtsRunQueue* run_queue;
    int bound;
};
void qrts_proc_ptab_init_element(void* arg, Uint64 data);
