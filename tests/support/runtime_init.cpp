#include "tests/support/runtime_init.h"

#include "drux/qrts_alloc.h"
#include "drux/qrts_atom.h"
#include "drux/qrts_global_literals.h"
#include "drux/qrts_node_tables.h"
#include "sys/posix/qrts_sys_malloc.h"

void drux_test_init_runtime(void)
{
    // The system layer knows its page sizes before the allocators start.
    qrts_sys_init_page_sizes();
    char program[] = "drux_test";
    char* argv[] = {program, nullptr};
    int argc = 1;
    qrts_alloc_init(&argc, argv);
    init_global_literals();
    init_atom_table();
    // Tests run without timers, so unreferenced node entries are kept (the
    // delay infinity); the node-table tests choose their own delays.
    qrts_init_node_tables(QRTS_NODE_TAB_DELAY_GC_INFINITY);
}
