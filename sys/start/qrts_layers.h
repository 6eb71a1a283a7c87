// The runtime's layers, brought up one at a time in the order they stand on
// one another: threads, memory, the threads' memory, terms, distribution,
// the driver API, code, the JIT. Each layer has one initialisation here and
// no other place in the tree repeats what it does.
//
// The executable's start-up (qmb_start) calls them one by one, reading its
// flags in between: the early flags before memory, the main flags before
// terms. Every test, fuzz and benchmark program, which reads no flags, calls
// qrts_init_layers, which calls them all in the same order.
//
// A layer calls only the layers below it. What a lower layer needs of a
// higher one goes through a named hook of the lower layer, which the step
// that brings the lower layer up fills here; a hook of the processes, whose
// step qrts_init_layers leaves out, is filled by the step that brings its
// provider up.
//
// Each runs once, on the main thread, before any thread of the runtime starts.
#pragma once

#include "threads/include/internal/qthread.h"

// Threads, first step: the hooks of the option reader (the usage text) and
// of thread progress (code barriers, microstate accounting, the schedulers'
// records), the thread library (with the thread-creation callbacks given,
// null for none; a failure ends the runtime), thread progress's key, the
// crash-dump key and the scheduler-data key.
void qrts_init_threads(const qthr_init_data* callbacks);

// Memory: its hooks (the schedulers' aux work, the origin of allocation
// tags), the allocators, configured from the -M flags of argv (read and
// removed from it) when argc and argv are given, and the mutex under which
// the allocator information makes its atoms.
void qrts_init_memory(int* argc, char** argv);

// Threads, second step, once the allocators are up: the thread library's
// memory hooks and its reader-group and main-thread counts (a failure ends
// the runtime).
void qrts_init_threads_late(const qthr_late_init_data* data);

// The thread library's late-init record of the runtime: its memory through
// the allocators, one hook set per memory type.
qthr_late_init_data qrts_thread_late_init_data(int reader_groups, int main_threads);

// Terms: the term printer behind %T, the hooks of the term layers (their
// scheduler data, the collector's heap room for bit syntax, traps of
// yielding built-in functions and their collector switch, the logger's
// sender and queue, the function of a code address for the printer), the
// global literal area, unique integers and references, the atom table.
void qrts_init_terms(void);

// Distribution: the node tables with their hooks (the timers of delayed
// deletions, the monitor and link containers of connections; unreferenced
// node entries are removed node_tab_delete_delay seconds later;
// QRTS_NODE_TAB_DELAY_GC_INFINITY keeps them) and the external term format.
void qrts_init_dist(Sint64 node_tab_delete_delay);

// The thread API of drivers and native libraries, and what check-I/O needs
// of the NIF layer.
void qrts_init_driver_api(void);

// Code: the module-file reader with its hooks into the external term
// format, the code tables (module, export and fun tables, catches, ranges)
// with their three code indices, the code barriers and permissions, the
// table of registered names, and the loader with its load-time
// transformation rules; the code tables and the registered names become
// memory reporters.
void qrts_init_code(void);

// The scheduler counts start-up settled on.
struct QrtsSchedulerCounts {
    int normal;
    int normal_online;
    int dirty_cpu;
    int dirty_cpu_online;
    int dirty_io;
};

// Processes and scheduling: the run queues and the records of every
// scheduler for `counts`, then the process locks for `cpus` processors (0 or
// less: unknown), the process-list pools and the process table
// "process_table" for max_processes processes (legacy: counter mode). Runs
// after terms, with thread progress up and the scheduler keywords set
// (qrts_early_init_scheduling). Not part of qrts_init_layers: a program that
// runs processes sets thread progress up first.
void qrts_init_processes(int cpus, int max_processes, int legacy, const QrtsSchedulerCounts* counts);

// The JIT, in the build that has the code generator: executable memory, the
// shared code fragments, the internal module, then an export entry and a
// trap export for every built-in function, the core trap exports that
// built-in functions share and the re functions' contexts and exports
// (nothing elsewhere); then the NIF libraries compiled into the runtime, the
// NIF halt hook and the hooks through which the processes reach dirty calls,
// resource monitors and NIF libraries. Runs after code: the export entries
// go into the code layer's export table.
void qrts_init_jit(void);

// Term storage tables, once the scheduler count is settled (after
// qrts_init_processes; not part of qrts_init_layers): the flexible counters
// for `counter_groups` decentralized counter groups, then the tables with
// the busy-wait level of their locks (none 0 .. extremely_long 6), and the
// memory statistics' hook into their own bytes.
void qrts_init_tables(int busy_wait_level, int counter_groups);

// Ports, once the processes are up (after qrts_init_processes and
// qrts_init_code; not part of qrts_init_layers): the driver list, the port
// table "port_table" of table_size slots (unless size_given, at least the
// open-files limit; at least 1024; legacy: counter mode), port tasks; the -n
// settings: message-form signals answered (sync_signals), every signal
// scheduled (schedule_all).
void qrts_init_ports(Uint table_size, int size_given, int legacy, int sync_signals, int schedule_all);

// What a test, fuzz or benchmark program chooses.
struct QrtsLayersInit {
    const qthr_init_data* thread_callbacks;  // null: none
    const qthr_late_init_data* thread_late;  // null: qrts_thread_late_init_data(0, 0)
    int* argc;                               // with argv: a command line whose -M flags
    char** argv;                             // configure the allocators; null: none
};

// Every layer above, in order, without the emulator flags; unreferenced
// node entries are kept (a program without timers cannot remove them).
void qrts_init_layers(const QrtsLayersInit* init);
