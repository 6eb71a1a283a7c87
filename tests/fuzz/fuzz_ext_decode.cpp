// Fuzz target (libFuzzer): the decoder of the external term format over
// arbitrary bytes. The first byte picks how the rest is read:
//   0  binary_to_term's path: prepare (version byte, compressed form), size,
//      build
//   1  the same in safe mode
//   2  a distribution message with a header and three translated atoms
//   3  both passes in slices of a small budget (the second byte)
//   4  the rest is a term's encoding after the version byte, which the
//      target compresses and decodes as binary_to_term would (a compressed
//      input that was mutated mostly fails zlib's checksum; this way the
//      inflated content varies as freely as the plain one)
// Every input must be refused or decoded, never crash, trip a sanitizer,
// leak, or allocate far beyond its size. A decoded term must encode, and the
// encoding must decode to a term that encodes to the same bytes.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_compress.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/dist/test_ext_env.h"

// Non-safe decoding adds atoms; past this many the target decodes in safe
// mode so that the atom table never fills up during a run.
#define FUZZ_ATOM_HEADROOM 200000

namespace {

struct Heap {
    std::vector<Term> words;
    OffHeap off_heap{};
    QrtsHeapFactory factory;
    explicit Heap(Sint n) : words((size_t)n + 1) { qrts_factory_static_init(&factory, words.data(), (Uint)n, &off_heap); }
    ~Heap() { qrts_cleanup_offheap(&off_heap); }
};

std::vector<byte> encode(Term t)
{
    Uint size = 0;
    if (qrts_encode_ext_size(t, &size) != QRTS_EXT_SIZE_OK)
        __builtin_trap();
    std::vector<byte> b(size);
    byte* ep = b.data();
    qrts_encode_ext(t, &ep);
    if ((Uint)(ep - b.data()) != size)
        __builtin_trap();
    return b;
}

// A decoded term re-encodes; its encoding decodes and encodes the same.
void check_round_trip(Term t)
{
    const std::vector<byte> first = encode(t);
    const Sint words = qrts_decode_ext_size(first.data(), first.size());
    if (words < 0)
        __builtin_trap();
    Heap heap(words);
    const byte* ep = first.data();
    const Term again = qrts_decode_ext(&heap.factory, &ep, 0);
    if (is_non_value(again) || ep != first.data() + first.size() || encode(again) != first)
        __builtin_trap();
}

void decode_binary(const byte* data, size_t size, Uint32 flags)
{
    if (flags) {
        // Safe mode: the standalone decoder.
        const Sint words = qrts_decode_ext_size(data, size);
        if (words < 0)
            return;
        Heap heap(words);
        const byte* ep = data;
        const Term t = qrts_decode_ext(&heap.factory, &ep, flags);
        if (is_value(t))
            check_round_trip(t);
        return;
    }
    QrtsBinary2TermState st;
    const Sint words = qrts_binary2term_prepare(&st, data, size);
    if (words < 0)
        return;
    Heap heap(words);
    const Term t = qrts_binary2term_create(&st, &heap.factory);
    if (is_value(t))
        check_round_trip(t);
}

void decode_dist(const byte* data, size_t size)
{
    QrtsDistExternalData frag{0, 1, data, data + size, nullptr};
    QrtsDistExternal ede{};
    ede.data = &frag;
    ede.flags = QRTS_DIST_EXT_DFLAG_HDR | QRTS_DIST_EXT_ATOM_TRANS;
    ede.attab_size = 3;
    ede.attab[0] = am_ok;
    ede.attab[1] = am_error;
    ede.attab[2] = am_nonode_at_nohost;
    // A control message and a payload, as long as terms follow.
    for (int i = 0; i < 2 && frag.extp < frag.ext_endp; i++) {
        const Sint words = qrts_decode_dist_ext_size(&ede, 0, 0);
        if (words < 0)
            return;
        Heap heap(words);
        const Term t = qrts_decode_dist_ext(&heap.factory, &ede, 0);
        if (is_non_value(t))
            return;
        check_round_trip(t);
    }
}

// 131, 80, the inflated size and the zlib stream of body, as the encoder
// writes a compressed term.
std::vector<byte> compressed_form(const byte* body, size_t size)
{
    uLongf room = compressBound((uLong)size);
    std::vector<byte> out(6 + room);
    out[0] = EXT_VERSION;
    out[1] = EXT_COMPRESSED;
    for (int i = 0; i < 4; i++)
        out[2 + i] = (byte)(size >> (24 - 8 * i));
    if (compress2(out.data() + 6, &room, body, (uLong)size, Z_DEFAULT_COMPRESSION) != Z_OK)
        __builtin_trap();
    out.resize(6 + room);
    return out;
}

void decode_sliced(const byte* data, size_t size, Sint budget)
{
    if (size < 1 || data[0] != EXT_VERSION)
        return;
    B2tContext ctx{};
    ctx.state = B2T_SIZE_INIT;
    Sint words;
    do {
        ctx.budget = budget;
        words = ext_decoded_size(data + 1, data + size, 0, &ctx);
    } while (ctx.state == B2T_SIZE);
    if (ctx.state != B2T_DECODE_INIT)
        return;
    Heap heap(words);
    Term t = THE_NON_VALUE;
    do {
        ctx.budget = budget;
        dec_term(nullptr, &heap.factory, data + 1, &t, &ctx, 0);
    } while (ctx.state != B2T_DONE && ctx.state != B2T_DECODE_FAIL);
    if (ctx.state == B2T_DONE)
        check_round_trip(t);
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
    if (size < 1)
        return 0;
    const bool atoms_left = atom_table_size() + FUZZ_ATOM_HEADROOM < qrts_get_atom_limit();
    const Uint32 safe = atoms_left ? 0 : QRTS_EXT_DEC_SAFE;
    switch (data[0] % 5) {
    case 0:
        decode_binary(data + 1, size - 1, safe);
        break;
    case 1:
        decode_binary(data + 1, size - 1, QRTS_EXT_DEC_SAFE);
        break;
    case 2:
        if (atoms_left)
            decode_dist(data + 1, size - 1);
        break;
    case 3:
        if (size >= 2 && atoms_left)
            decode_sliced(data + 2, size - 2, 1 + data[1] % 16);
        break;
    case 4:
        // binary_to_term's path (the only one that inflates) adds atoms.
        if (atoms_left) {
            const std::vector<byte> packed = compressed_form(data + 1, size - 1);
            decode_binary(packed.data(), packed.size(), 0);
        }
        break;
    }
    return 0;
}
