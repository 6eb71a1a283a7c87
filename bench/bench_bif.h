// Calling built-in functions in the benchmarks as generated code calls
// them, on a ScratchProcess that holds the results: the BIF table's exports
// and traps set up, and each call continued through its traps with a fresh
// slice of reductions until it answers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_shared_code.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/scratch_process.h"

// The reductions of each slice.
#define BENCH_BIF_REDS 4000

// Starts the runtime's layers and the BIF table's exports and traps.
inline void bench_bif_init(int* argc, char** argv)
{
    const QrtsLayersInit init = {nullptr, nullptr, argc, argv};
    qrts_init_layers(&init);
    static const byte export_trap[4] = {};
    drux_shared_code.bif_export_trap = export_trap;
    qrts_init_bif_exports(bif_table, QRTS_BIF_SIZE, bif_trap_exports__);
    qrts_init_bif();
}

// Calls the BIF with the arguments (x: the scheduler's X registers) and
// continues it through its traps, each slice with BENCH_BIF_REDS reductions.
// The number of calls goes to *calls. A failure ends the program.
inline Term bench_call_bif(process* p, Term* x, QrtsBifIndex row, std::initializer_list<Term> args, int* calls)
{
    int n = 0;
    for (Term a : args)
        x[n++] = a;
    p->reds_left = BENCH_BIF_REDS;
    Term r = bif_table[row].f(p, x, nullptr);
    *calls = 1;
    while (r == THE_NON_VALUE && p->fail_reason == QRTS_FREASON_TRAP) {
        p->reds_left = BENCH_BIF_REDS;
        const export_* ep = (const export_*)((const char*)p->current_mfa - offsetof(export_, info));
        r = ep->trampoline.bif(p, x, nullptr);
        ++*calls;
    }
    if (r == THE_NON_VALUE) {
        fprintf(stderr, "BIF number %d failed (reason %#lx)\n", (int)row, (unsigned long)p->fail_reason);
        exit(1);
    }
    return r;
}
