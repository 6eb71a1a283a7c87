// The atoms the BIFs take or answer that are not among the built-in atoms
// (whose number and order are fixed): made once at start-up by
// qrts_init_bif, before any process runs.
//
//   X(name, text): qrts_am_<name> is the atom of the text.
#pragma once

#include "drux/qmb_term.h"

#define QRTS_BIF_ATOM_LIST(X)                           \
    X(stdin, "stdin")                                   \
    X(stdout, "stdout")                                 \
    X(stderr, "stderr")                                 \
    X(disable, "disable")                               \
    X(enable, "enable")                                 \
    X(finalize, "finalize")                             \
    X(preliminary, "preliminary")                       \
    X(final, "final")                                   \
    X(volatile_, "volatile")                            \
    X(scheduling_statistics, "scheduling_statistics")   \
    X(internal_cpu_topology, "internal_cpu_topology")   \
    X(cpu_topology, "cpu_topology")                     \
    X(scheduler_bind_type, "scheduler_bind_type")       \
    X(qrts_alloc, "qrts_alloc")                         \
    X(system_logger, "system_logger")

#define QRTS_BIF_ATOM_X(name, text) extern Term qrts_am_##name;
QRTS_BIF_ATOM_LIST(QRTS_BIF_ATOM_X)
#undef QRTS_BIF_ATOM_X

void qrts_init_bif_atoms(void);
