// Fuzz target (libFuzzer): binary_to_term's slices over the compressed
// path. The target compresses the fuzzed bytes itself (a mutated stream
// mostly fails zlib's checksum; this way the inflated term varies freely)
// and decodes them the way the built-in function does, in slices of a few
// reductions. The first byte picks the slice size, safe mode and the used
// option; the second whether the declared size is the true one or off by
// one. Every input must be refused or decoded, never crash, trip a
// sanitizer, or leak.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_yield.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/scheduler_support.h"

// Non-safe decoding adds atoms; past this many the target decodes in safe
// mode so that the atom table never fills up during a run.
#define FUZZ_ATOM_HEADROOM 200000

namespace {

// 131, 80, the declared size and the zlib stream of body.
std::vector<byte> compressed_form(const byte* body, size_t size, long skew)
{
    uLongf room = compressBound((uLong)size);
    std::vector<byte> out(6 + room);
    const Uint declared = (Uint)((long)size + skew);
    out[0] = EXT_VERSION;
    out[1] = EXT_COMPRESSED;
    for (int i = 0; i < 4; i++)
        out[2 + i] = (byte)(declared >> (24 - 8 * i));
    if (compress2(out.data() + 6, &room, body, (uLong)size, Z_DEFAULT_COMPRESSION) != Z_OK)
        __builtin_trap();
    out.resize(6 + room);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    test_boot_code_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    TestScheduler sched(1);
    const bool atoms_left = atom_table_size() + FUZZ_ATOM_HEADROOM < qrts_get_atom_limit();
    const Uint32 flags = (data[0] & 0x40) || !atoms_left ? QRTS_EXT_DEC_SAFE : 0;
    const bool used = (data[0] & 0x80) != 0;
    const Sint32 reds = 1 + (data[0] & 0x3F);
    const long skew = data[1] % 8 == 0 ? 1 : data[1] % 8 == 1 ? -1 : 0;
    const std::vector<byte> packed = compressed_form(data + 2, size - 2, skew);

    std::vector<Term> heap(4096);
    process p{};
    p.fvalue = NIL;
    p.heap = p.htop = heap.data();
    p.stop = p.hend = heap.data() + heap.size();
    byte* bytes;
    const Term bin = qrts_new_binary(&p, packed.size(), &bytes);
    memcpy(bytes, packed.data(), packed.size());

    const QrtsExtCaller caller = {0, bin, NIL};
    QrtsExtSlice how;
    p.reds_left = reds;
    Term r = qrts_b2t_start(&p, &caller, flags, used, &how);
    while (how == QRTS_EXT_YIELD) {
        p.reds_left = reds;
        QrtsExtCaller c;
        r = qrts_b2t_continue(&p, r, &how, &c);
        if (c.arg0 != bin)
            __builtin_trap();
    }
    if ((how == QRTS_EXT_DONE) != is_value(r) || (skew != 0 && how == QRTS_EXT_DONE))
        __builtin_trap();
    qrts_cleanup_offheap(&p.off_heap);
    free_message_buffer(p.heap_frags);
    return 0;
}
