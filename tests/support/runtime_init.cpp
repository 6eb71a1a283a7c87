#include "tests/support/runtime_init.h"

#include "drux/qrts_alloc.h"
#include "drux/qrts_atom.h"

void drux_test_init_runtime(void)
{
    qrts_alloc_init_malloc_layer();
    init_atom_table();
}
