// Fuzz target (libFuzzer): the module file reader, the instruction reader
// and the loader over arbitrary bytes. Every input must give a result code
// or a stream of instructions, and a module the reader accepts is prepared
// (transformed, its operands converted and its tables laid out by the
// loader back end) and dropped, never with a crash, a sanitizer report or a
// runaway allocation. Finishing is left out: a module name loaded a second
// time would need its old code purged.
//
// Two programs are built from this file, one per code generator under the
// back end: the fast one keeps only what the back end writes
// (fuzz_layout_codegen.cpp); the other runs the real one
// (fuzz_real_codegen.cpp), which assembles every instruction into arm64 code
// with its veneers and constant pool on any host; nothing generated runs.
//
// An input that starts as a module file ("FOR1") is read as it is. Any other
// starts with a mode byte, and the rest is a module file whose literal chunk
// holds its table uncompressed: the target compresses that table before
// reading, so that the reader inflates whatever the fuzzer made of it (a
// mutated compressed table mostly fails zlib's checksum).
#include <zlib.h>

#include <cstring>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/drux_ops_reader.h"
#include "drux/dist/qrts_ext.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process_init.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "sys/start/qrts_layers.h"
#include "threads/include/internal/qthread.h"
// Literals may be funs: their entries come from working code tables.
#include "tests/drux/dist/test_ext_env.h"
#include "tests/support/load_support.h"

// Starts the code generator under the back end.
void fuzz_codegen_init(void);

// The atom table never frees an atom: every new atom text a run meets stays.
// A bounded run meets far fewer than this limit.
static const Uint FUZZ_ATOM_TABLE_SIZE = Uint(1) << 22;

static Uint32 get_u32(const uint8_t* p)
{
    return ((Uint32)p[0] << 24) | ((Uint32)p[1] << 16) | ((Uint32)p[2] << 8) | p[3];
}

static void put_u32(std::vector<uint8_t>& out, Uint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((uint8_t)(v >> shift));
}

// The module with an uncompressed literal chunk (declared size 0) replaced
// by the compressed form; every other chunk copied. False when the chunks
// do not fit the form.
static bool compress_literals(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    if (size < 12 || memcmp(data, "FOR1", 4) != 0)
        return false;
    out.assign(data, data + 12);
    for (size_t p = 12; size - p >= 8;) {
        Uint32 len = get_u32(data + p + 4);
        size_t padded = ((size_t)len + 3) & ~(size_t)3;
        if (size - p - 8 < padded)
            return false;
        const uint8_t* body = data + p + 8;
        if (memcmp(data + p, "LitT", 4) == 0 && len >= 4 && get_u32(body) == 0) {
            uLongf room = compressBound(len - 4);
            std::vector<uint8_t> z(room);
            if (compress2(z.data(), &room, body + 4, len - 4, Z_DEFAULT_COMPRESSION) != Z_OK)
                return false;
            out.insert(out.end(), data + p, data + p + 4);
            put_u32(out, (Uint32)(4 + room));
            put_u32(out, len - 4);
            out.insert(out.end(), z.begin(), z.begin() + room);
            out.resize((out.size() + 3) & ~(size_t)3, 0);
        } else {
            out.insert(out.end(), data + p, data + p + 8 + padded);
        }
        p += 8 + padded;
    }
    Uint32 form = (Uint32)(out.size() - 8);
    for (int i = 0; i < 4; i++)
        out[4 + i] = (uint8_t)(form >> (24 - 8 * i));
    return true;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qrts_atom_table_size = FUZZ_ATOM_TABLE_SIZE;
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    fuzz_codegen_init();
    test_boot_code_tables();
    // Calls of built-in functions load as such.
    test_register_bif_exports();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> module;
    if (size > 0 && data[0] != 'F') {
        if (!compress_literals(data + 1, size - 1, module))
            return 0;
        data = module.data();
        size = module.size();
    }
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
    Term name = file.module;
    druxfile_free(&file);

    MagicBinary* state = qrts_alloc_loader_state();
    if (qrts_prepare_loading(state, nullptr, NIL, &name, data, size) == NIL)
        drux_load_prepared_free(state);
    return 0;
}
