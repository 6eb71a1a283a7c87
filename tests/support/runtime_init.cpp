#include "tests/support/runtime_init.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/include/qrts_drv_thread.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/dist/qrts_node_tables.h"
#include "drux/print/qrts_printf.h"
#include "drux/proc/qrts_process_init.h"
#include "drux/term/qrts_ref.h"
#include "drux/print/qrts_term_print.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/posix/qrts_sys_malloc.h"
#include "tests/support/thread_init.h"

void drux_test_init_runtime(void)
{
    // Start-up installs the term printer behind %T before anything else.
    qrts_printf_eterm_func = qrts_printf_term;
    // The thread library starts first, before any allocator exists.
    drux_test_init_threads_early();
    // Thread progress's key; tests that use thread progress size it for
    // the threads they run.
    qrts_thr_progress_pre_init();
    // The scheduler-data key, before a test makes a thread a scheduler.
    qrts_pre_init_process();
    // The system layer knows its page sizes before the allocators start.
    qrts_sys_init_page_sizes();
    char program[] = "drux_test";
    char* argv[] = {program, nullptr};
    int argc = 1;
    qrts_alloc_init(&argc, argv);
    // Then the thread library gets its memory hooks.
    drux_test_init_threads_late();
    init_global_literals();
    qrts_bif_unique_init();
    init_atom_table();
    // Tests run without timers, so unreferenced node entries are kept (the
    // delay infinity); the node-table tests choose their own delays.
    qrts_init_node_tables(QRTS_NODE_TAB_DELAY_GC_INFINITY);
    qmb_drv_thr_init();
}
