// Booting: the last steps of start-up, once every layer is up. The boot
// modules are loaded and committed, the boot process starts
// qmb_init:start(BootModule, BootArgs), and the system processes start with
// the boot process as their parent. No process runs before the schedulers
// are started.
#pragma once

#include "drux/qmb_term.h"

// The system processes the runtime keeps (each holds one reference for the
// global); the others are declared by the layers that use them.
extern process* qrts_trace_cleaner;

// Loads every module of the boot-module table in table order and commits
// them; a module that fails to load ends the runtime. Then
// qrts_initialized is 1.
void qrts_load_boot_modules(void);

// Creates the boot process, qmb_init:start(BootModule, BootArgs) with the
// atom of boot_module and the argc words of argv as binaries: its pid.
Term qrts_spawn_first_process(const char* boot_module, int argc, char** argv);

// Spawns the system processes, children of the boot process boot_pid, and
// stores them in their globals.
void qrts_spawn_system_processes(Term boot_pid);
