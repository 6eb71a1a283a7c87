// The two passes over the emulator flags.
//
// The early pass, before the allocators and the thread library exist, picks
// out the scheduler and async-thread counts and the group limits. The main
// pass, after the allocators and check-I/O have removed their own flags,
// reads every remaining flag. A refused flag or value prints one line to
// standard error followed by the usage text, and the runtime ends with status 1.
//
// Both passes are tables of the option reader (sys/posix/qrts_opt.h), so a
// flag's number follows its one policy: the whole word, in decimal, within
// the flag's range, else the flag's own refusal text. The environment
// variables are read as numbers from the start of their value, checked for
// overflow and range; an empty value counts as unset.
#pragma once

#include "base/qrts_base.h"
#include "sys/common/qrts_check_io.h"

// What the early pass decides. The caller fills the defaults.
struct QrtsEarlyArgs {
    // Defaults the scheduler counts are relative to.
    int default_schedulers;
    int default_schedulers_online;
    // Results.
    int schedulers;
    int schedulers_online;
    int dirty_cpu_schedulers;
    int dirty_cpu_schedulers_online;
    int dirty_io_schedulers;
    int max_dcg;            // limit of decentralized counter groups (-dcg)
    int max_reader_groups;  // limit of reader groups (-rg)
    int skip_read_topology;  // -ssrct, -sct
};

// Reads the early flags; afterwards async threads below 1 become 1 and the
// percentages are applied.
void qrts_early_args(int argc, char** argv, QrtsEarlyArgs* early);

// Start-up values the main pass decides and start-up hands on.
struct QrtsMainArgs {
    Uint process_table_size;       // -P, default 1048576
    int process_table_legacy;      // -P legacy
    Uint port_table_size;          // QMB_MAX_PORTS, -Q; default 65536
    int port_table_size_given;     // set by QMB_MAX_PORTS or -Q
    int port_table_legacy;         // -Q legacy
    int time_correction;           // -c
    int time_warp_mode;            // -C
    Sint64 node_tab_delete_delay;  // -zdntgc, seconds; 100000001 = infinity
    int db_spin_count;             // -zebwt, busy-wait level 0 … 6
    Uint outstanding_requests_limit;  // -zosrl
    int have_break_handler;        // cleared by -Bd
    const char* boot_module;       // -i, default "init"
    int boot_argc;                 // words after "--"
    char** boot_argv;
};

// Reads every flag up to "--" and stores where the boot arguments begin.
void qrts_main_args(int argc, char** argv, QrtsMainArgs* values);

// Reads the environment variables of start-up. QMB_THREAD_POOL_SIZE comes
// from the process environment before the early pass; the others from the
// runtime's environment once it exists.
void qrts_read_thread_pool_size_env(void);
void qrts_read_runtime_env(QrtsMainArgs* values);

// Reads and removes the check-I/O flags (-IOt, -IOp, -IOPt, -IOPp, -IOs and
// the ignored -K) up to "--", compacting the vector and updating *argc.
// `schedulers` is the number of normal schedulers -IOPt is relative to.
void qrts_check_io_args(int* argc, char** argv, int schedulers, QrtsCheckIoSettings* settings);
