// Processor topology: the machine's logical processors as detected from the
// system (sys/unix/qrts_cpu_topology_read.h), or as given by the user with
// -sct, and the processor counts that size the scheduler pools at start-up.
//
// The detected topology is read at start-up and again when the processor
// information changes (qrts_update_cpu_info); both are read under the
// topology's read lock and changed under its write lock.
#pragma once

#include "base/qrts_base.h"
#include "drux/proc/qrts_process.h"
#include "threads/include/internal/qrts_cpu_info.h"

// Result codes of the topology string, with their texts (code 1 … 9).
#define QRTS_CPU_TOPOLOGY_ERROR_LIST(X)                        \
    X(INVALID_ID, "invalid identifier")                         \
    X(INVALID_ID_RANGE, "invalid identifier range")             \
    X(INVALID_HIERARCHY, "invalid hierarchy")                   \
    X(INVALID_ID_TYPE, "invalid identifier type")               \
    X(INVALID_NODES, "invalid nodes declaration")               \
    X(MISSING_LID, "missing logical identifier")                \
    X(NOT_UNIQUE_LIDS, "not unique logical identifiers")        \
    X(NOT_UNIQUE_ENTITIES, "not unique entities")               \
    X(MISSING, "missing cpu topology")

enum QrtsCpuTopologyResult {
    QRTS_INIT_CPU_TOPOLOGY_OK = 0,
#define QRTS_CPU_TOPOLOGY_X(name, text) QRTS_INIT_CPU_TOPOLOGY_##name,
    QRTS_CPU_TOPOLOGY_ERROR_LIST(QRTS_CPU_TOPOLOGY_X)
#undef QRTS_CPU_TOPOLOGY_X
};

// The text of a result code; "undefined error" for any other value.
const char* qrts_cpu_topology_error_text(int code);

// First step of start-up: creates the processor information and reports the
// default limits of decentralized counter groups (256) and reader groups
// (64) and the processor counts (each as the processor-information queries
// answer: a count, or a negative error number when not known; a quota of 0
// answers -ENOTSUP).
void qrts_pre_early_init_cpu_topology(int* max_dcg, int* max_reader_groups, int* configured,
                                      int* online, int* available, int* quota);

// Refreshes the processor information, reads the detected topology (unless
// skip_read_topology; dropped when it fails validation) and fixes the number
// of main threads, reader groups and decentralized counter groups; returns
// the configured processor count.
int qrts_early_init_cpu_topology(int wanted_main_threads, int* main_threads,
                                 int max_reader_groups, int* reader_groups, int max_dcg,
                                 int* dcg, int skip_read_topology);

// Parses a -sct topology string into the user-defined topology; on an error
// the user-defined topology is dropped. Returns a result code.
int qrts_init_cpu_topology_string(const char* text);

// The user-defined topology (validated, in sorted order); null and 0 when
// none was given.
const QrtsCpuTopology* qrts_user_cpu_topology(int* size);

// The processor information made by qrts_pre_early_init_cpu_topology.
QrtsCpuInfo* qrts_cpu_topology_info(void);

// The topology as a term on p's heap for which (used: the user-defined one
// when there is one, else the detected one; detected; defined): a list of
// {cpu, Node, Processor, ProcessorNode, Core, Thread, Logical}, or
// undefined when there is none. 0 for any other which.
Term qrts_get_cpu_topology_term(process* p, Term which);

// system_flag(cpu_topology, Term): Term is undefined (the user-defined
// topology is dropped) or a topology list as above with identifiers -1 or
// 0 ... 65535 that passes the validation of -sct topologies, which becomes
// the user-defined topology. Returns the previous user-defined topology as a
// term on p's heap, or 0 (nothing changed) for any other term.
Term qrts_set_cpu_topology(process* p, Term term);

// The processor counts as the processor information answers them (a count,
// or a negative error number when not known); a null output is skipped.
void qrts_get_logical_processors(int* configured, int* online, int* available, int* quota);

// Whether normal scheduler no is one of the thread library's main threads
// (the first min(schedulers, configured processors)).
bool qrts_cpu_topology_main_thread(int no);

// Puts the calling thread, normal scheduler no, into its groups of the
// reader-groups map (the reader group of the read/write mutexes, for a main
// thread while reader groups exist) and of the decentralized-counter-groups
// map (its counter slot, through qrts_cpu_groups_dcg_slot_hook); suspended:
// group 0 of both, while the scheduler is parked.
void qrts_cpu_groups_set_scheduler(int no, int suspended);
// Upward hook into the term tables (drux/db/qrts_flxctr.h,
// qrts_flxctr_set_slot), filled by start-up (sys/start/qrts_layers.cpp,
// the tables' step): sets the calling scheduler's counter slot. Null
// before: no slot is set.
extern void (*qrts_cpu_groups_dcg_slot_hook)(int slot);

// Refreshes the processor information; when anything changed the detected
// topology is read again. Non-zero when the information changed.
int qrts_update_cpu_info(void);

// A copy (memory type tmp) of the user-defined topology, else of the
// detected one, in its validated order; returns its size, 0 (and a null
// copy) when there is none.
int qrts_cpu_topology_copy(QrtsCpuTopology** copy);

// The reader-groups and decentralized-counter-groups maps as lists of
// {LogicalId, Group}, groups numbered from 1; [] when there is no map.
Term qrts_get_reader_groups_map(process* p);
Term qrts_get_decentralized_counter_groups_map(process* p);
// The map that `groups` reader groups would give over every processor of
// the topology, whether the runtime may use it or not; [] without one.
Term qrts_debug_reader_groups_map(process* p, int groups);
