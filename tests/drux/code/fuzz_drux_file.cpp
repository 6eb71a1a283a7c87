// Fuzz target (libFuzzer): the module file reader and the instruction reader
// over arbitrary bytes. Every input must give a result code or a stream of
// instructions, never a crash, a sanitizer report or a runaway allocation.
#include "drux/code/drux_ops_reader.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/dist/qrts_ext.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/dist/qrts_node_tables.h"
#include "drux/proc/qrts_process_init.h"
#include "drux/term/qrts_ref.h"
#include "threads/include/internal/qthread.h"
// Literals may be funs: their entries come from working code tables.
#include "tests/drux/dist/test_ext_fakes.h"

// The atom table never frees an atom: every new atom text a run meets stays.
// A bounded run meets far fewer than this limit.
static const Uint FUZZ_ATOM_TABLE_SIZE = Uint(1) << 22;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qthr_init(nullptr);
    // The scheduler-data key: references made for node entries read it.
    qrts_pre_init_process();
    qrts_alloc_init_malloc_layer();
    qthr_late_init(nullptr);
    init_global_literals();
    qrts_bif_unique_init();
    qrts_atom_table_size = FUZZ_ATOM_TABLE_SIZE;
    init_atom_table();
    // Literals may name this node; without timers unreferenced node entries
    // are kept.
    qrts_init_node_tables(QRTS_NODE_TAB_DELAY_GC_INFINITY);
    qrts_late_init_external();
    druxfile_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DruxFile file;
    if (druxfile_read(data, size, &file) != DRUXFILE_READ_SUCCESS)
        return 0;
    DruxOpAllocator alloc;
    druxopallocator_init(&alloc);
    DruxCodeReader* reader = druxfile_get_code(&file, &alloc);
    DruxOp* op;
    while (druxcodereader_next(reader, &op)) {
        bool end = op->op == DRUX_GENOP_int_code_end_0;
        druxopallocator_free_op(&alloc, op);
        if (end)
            break;
    }
    druxcodereader_close(reader);
    druxopallocator_dtor(&alloc);
    druxfile_free(&file);
    return 0;
}
