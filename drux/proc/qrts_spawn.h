// Process creation and spawn options. Every process is born in
// qmb_create_process: it takes a table slot, sizes and allocates the heap,
// copies the arguments, sets up the requested link and monitor, answers a
// spawn request and makes the new process runnable (its first run is the
// process entry of generated code).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct DistEntry;
struct QrtsMonLinkDist;

// The defaults of spawn options, settings start-up writes before any process
// exists.
extern Uint H_MIN_SIZE;                // 233 words, -hms, -h
extern Uint BIN_VH_MIN_SIZE;           // 32768 words (46422 once rounded at start-up), -hmbs
extern Uint32 qrts_max_gen_gcs;        // 65535, QMB_FULLSWEEP_AFTER
extern Uint32 qrts_default_spo_flags;  // message_queue_data on_heap, -hmqd, -pad

#define QRTS_SPO_OFF_HEAP_MSGQ 0x8
#define QRTS_SPO_ON_HEAP_MSGQ 0x10
#define QRTS_SPO_ASYNC_DIST 0x4000

// SPAWN_ bits of QrtsSpawnOpts.flags.
#define SPAWN_LINK 0x1
#define SPAWN_MONITOR 0x2
#define SPAWN_SYSTEM_PROC 0x4
#define SPAWN_MQ_OFF_HEAP 0x8
#define SPAWN_MQ_ON_HEAP 0x10
#define SPAWN_MIN_HEAP 0x20
#define SPAWN_MIN_VHEAP 0x40
#define SPAWN_PRIORITY 0x80
#define SPAWN_FULLSWEEP 0x100
#define SPAWN_MAX_HEAP 0x200
#define SPAWN_SCHEDULER 0x400
#define SPAWN_REQUEST 0x800
#define SPAWN_NO_OK_REPLY 0x1000
#define SPAWN_NO_ERROR_REPLY 0x2000
#define SPAWN_ASYNC_DIST 0x4000
// The options that make the process take its sizes from the options rather
// than the globals.
#define SPAWN_SIZE_OPTS \
    (SPAWN_MIN_HEAP | SPAWN_MIN_VHEAP | SPAWN_PRIORITY | SPAWN_FULLSWEEP | SPAWN_MAX_HEAP | SPAWN_SCHEDULER)

// Filled by the caller and qrts_parse_spawn_opts; qmb_create_process reads
// it and writes back error_code and mref.
struct QrtsSpawnOpts {
    Uint32 flags;       // SPAWN_*
    Uint32 error_code;  // on failure: the atom index of badarg or system_limit
    Term mref;          // the monitor or spawn-request reference
    Uint32 multi_set;   // an option was given that was already in force
    Term tag;           // of the spawn reply message
    Term mon_tag;       // 0 when none
    Uint32 mon_flags;   // from the monitor options
    Uint32 link_flags;  // from the link options
    Term opts;          // the option list as passed
    Term remote_parent;
    Term remote_group_leader;
    Term mfa;  // {Module, Function, Arity} of a spawn request
    DistEntry* dist_entry;
    Uint32 conn_id;
    QrtsMonLinkDist* mon_link_dist;
    Term dist_args_msg[2];
    Term remote_token;
    Uint min_heap_size;
    Uint min_bin_vheap_size;
    byte priority;
    Uint16 fullsweep_after;
    Uint max_heap_size;
    Uint max_heap_flags;
    Uint32 scheduler;  // 0: not bound; N: bound to scheduler N's run queue
};

// Fills so from the option list: 0 accepted, -1 a bad option, 1 not a
// proper list. tag_out (may be null) receives the reply tag; allow_reply
// accepts the reply option.
int qrts_parse_spawn_opts(QrtsSpawnOpts* so, Term options, Term* tag_out, int allow_reply);

// Spawns Module:Function(Args) as a system process for start-up, parent
// (main lock held) its parent; a function that is not loaded ends the
// runtime. The pid, or THE_NON_VALUE with so->error_code set.
Term qrts_spawn_boot_process(process* parent, Term module, Term function, Term args, QrtsSpawnOpts* so);
// The built-in function qrts_internal:spawn_system_process/3: the same for a
// program, which gets badarg for a function that is not loaded.
Term qrts_internal_spawn_system_process_3(process* c_p, Term* args, QrtsCodePtr I);
// The names of the boot modules as atoms, built on p's heap, the last
// module of the boot-module table first.
Term qrts_preloaded(process* p);

// Set at start-up by the distribution: finishes the new process of a spawn
// request from another node (so->dist_entry set) before it first runs:
// links and monitors it for the requester and sends the reply. Called
// without locks on the child.
extern void (*qrts_dist_spawn_child_hook)(process* child, QrtsSpawnOpts* so);

// The new process's pid, or THE_NON_VALUE with so->error_code set. parent
// (null for a request from another node) is the caller's process, whose
// main lock the caller holds.
Term qmb_create_process(process* parent, Term module, Term function, Term args, QrtsSpawnOpts* so);

// Delivers {Tag, Ref, ok, ChildPid} (child given, sent as from the child)
// or {Tag, Ref, error, Result} (child null, from this node) to the parent;
// parent_locks: what the caller holds on the parent.
void qrts_send_local_spawn_reply(process* parent, Uint32 parent_locks, process* child, Term tag, Term ref,
                                 Term result, Term token);
