// Encoding and decoding a mixed term of about 1 MB in the external term
// format, against msgpack-c (its C API) on equivalent data: integers, floats,
// atoms as strings, binaries, byte lists as arrays, small maps and nested
// tuples as arrays. Prints the throughput of each and the ratios (drux /
// msgpack; above 1 means drux is faster).
#include <malloc.h>
#include <msgpack.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/common/qrts_layers.h"

// One record of the data, in both worlds: {Id, Score, Tag, Payload, Samples,
// #{count, name, ratio}}.
struct Record {
    Sint id;
    double score;
    std::string tag;
    std::vector<byte> payload;
    std::vector<byte> samples;
    Sint count;
    std::string name;
    double ratio;
};

static std::vector<Record> make_records(size_t n)
{
    std::mt19937_64 rng(42);
    static const char* const tags[] = {"ok", "error", "pending", "timeout", "undefined", "normal"};
    std::vector<Record> rs(n);
    for (Record& r : rs) {
        r.id = (Sint)(rng() % 1000000000);
        r.score = (double)(rng() % 100000) / 7.0;
        r.tag = tags[rng() % 6];
        r.payload.resize(100 + rng() % 300);
        for (byte& b : r.payload)
            b = (byte)rng();
        r.samples.resize(10 + rng() % 40);
        for (byte& b : r.samples)
            b = (byte)(rng() % 256);
        r.count = (Sint)(rng() % 100);
        r.name = "name_" + std::to_string(rng() % 1000);
        r.ratio = (double)(rng() % 1000) / 1000.0;
    }
    return rs;
}

// ---------------------------------------------------------------------------
// The term

struct Heap {
    std::vector<Term> words;
    Term* hp;
    OffHeap off_heap{};
    explicit Heap(size_t n) : words(n) { hp = words.data(); }
    ~Heap() { qrts_cleanup_offheap(&off_heap); }
    Term* take(size_t n)
    {
        Term* p = hp;
        hp += n;
        return p;
    }
};

static Term build_term(Heap& h, const std::vector<Record>& rs)
{
    const Term k_count = am_atom_put("count", 5), k_name = am_atom_put("name", 4), k_ratio = am_atom_put("ratio", 5);
    Term list = NIL;
    for (size_t i = rs.size(); i-- > 0;) {
        const Record& r = rs[i];
        Term samples = NIL;
        for (size_t j = r.samples.size(); j-- > 0;)
            samples = CONS(h.take(2), make_small(r.samples[j]), samples);
        Term payload;
        if (r.payload.size() <= QRTS_HEAP_BITS_LIMIT_BYTES) {
            HeapBits* hb = (HeapBits*)h.take(heap_bits_size(8 * r.payload.size()));
            hb->thing_word = header_heap_bits(8 * r.payload.size());
            hb->size = 8 * r.payload.size();
            memcpy(hb->data, r.payload.data(), r.payload.size());
            payload = make_boxed((Term*)hb);
        } else {
            Binary* bin = qrts_bin_nrml_alloc(r.payload.size());
            memcpy(bin->orig_bytes, r.payload.data(), r.payload.size());
            Term* p = h.take(QRTS_REFC_BITS_SIZE);
            payload = qrts_wrap_refc_bitstring(&h.off_heap.first, &h.off_heap.overhead, &p, bin, bin->orig_bytes, 0,
                                               8 * r.payload.size());
        }
        const Term ks[3] = {k_count, k_name, k_ratio};
        const Term vs[3] = {make_small(r.count), am_atom_put(r.name.data(), (Sint)r.name.size()),
                            make_float(h.take(2), r.ratio)};
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, h.hp, 64, &h.off_heap);
        const Term map = qrts_map_from_ks_and_vs(&f, ks, vs, 3);
        h.hp = f.hp;
        Term* t = h.take(7);
        t[0] = make_arityval(6);
        t[1] = make_small(r.id);
        t[2] = make_float(h.take(2), r.score);
        t[3] = am_atom_put(r.tag.data(), (Sint)r.tag.size());
        t[4] = payload;
        t[5] = samples;
        t[6] = map;
        list = CONS(h.take(2), make_boxed(t), list);
    }
    return list;
}

// ---------------------------------------------------------------------------
// msgpack

static void pack_records(msgpack_packer* pk, const std::vector<Record>& rs)
{
    msgpack_pack_array(pk, rs.size());
    for (const Record& r : rs) {
        msgpack_pack_array(pk, 6);
        msgpack_pack_int64(pk, r.id);
        msgpack_pack_double(pk, r.score);
        msgpack_pack_str(pk, r.tag.size());
        msgpack_pack_str_body(pk, r.tag.data(), r.tag.size());
        msgpack_pack_bin(pk, r.payload.size());
        msgpack_pack_bin_body(pk, r.payload.data(), r.payload.size());
        msgpack_pack_array(pk, r.samples.size());
        for (byte b : r.samples)
            msgpack_pack_uint8(pk, b);
        msgpack_pack_map(pk, 3);
        msgpack_pack_str(pk, 5);
        msgpack_pack_str_body(pk, "count", 5);
        msgpack_pack_int64(pk, r.count);
        msgpack_pack_str(pk, 4);
        msgpack_pack_str_body(pk, "name", 4);
        msgpack_pack_str(pk, r.name.size());
        msgpack_pack_str_body(pk, r.name.data(), r.name.size());
        msgpack_pack_str(pk, 5);
        msgpack_pack_str_body(pk, "ratio", 5);
        msgpack_pack_double(pk, r.ratio);
    }
}

// ---------------------------------------------------------------------------

int main()
{
    // Neither side gives memory back to the system between runs.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);

    const std::vector<Record> rs = make_records(3000);
    Heap h(4 << 20);
    const Term term = build_term(h, rs);

    // The external term format.
    Uint size;
    if (qrts_encode_ext_size(term, &size) != QRTS_EXT_SIZE_OK)
        return 1;
    std::vector<byte> buf(size);
    const double enc_ns = bench_time_per_op(2e8, [&] {
        Uint sz;
        qrts_encode_ext_size(term, &sz);
        byte* ep = buf.data();
        qrts_encode_ext(term, &ep);
    });
    const Sint words = qrts_decode_ext_size(buf.data(), buf.size());
    std::vector<Term> dec_heap((size_t)words);
    const double dec_ns = bench_time_per_op(2e8, [&] {
        const Sint w = qrts_decode_ext_size(buf.data(), buf.size());
        OffHeap oh{};
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, dec_heap.data(), (Uint)w, &oh);
        const byte* ep = buf.data();
        if (is_non_value(qrts_decode_ext(&f, &ep, 0)))
            abort();
        qrts_cleanup_offheap(&oh);
    });

    // msgpack on the same records.
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    pack_records(&pk, rs);
    const size_t mp_size = sbuf.size;
    const double mp_enc_ns = bench_time_per_op(2e8, [&] {
        msgpack_sbuffer_clear(&sbuf);
        pack_records(&pk, rs);
    });
    // The objects go to one zone, emptied after every decode, as the term
    // goes to one heap.
    msgpack_zone zone;
    msgpack_zone_init(&zone, 1 << 20);
    const double mp_dec_ns = bench_time_per_op(2e8, [&] {
        size_t off = 0;
        msgpack_object obj;
        if (msgpack_unpack(sbuf.data, sbuf.size, &off, &zone, &obj) != MSGPACK_UNPACK_SUCCESS)
            abort();
        msgpack_zone_clear(&zone);
    });
    msgpack_zone_destroy(&zone);
    msgpack_sbuffer_destroy(&sbuf);

    auto mbps = [](size_t bytes, double ns) { return (double)bytes / ns * 1e3; };
    printf("external term format: %zu bytes, msgpack: %zu bytes\n", buf.size(), mp_size);
    printf("encode  drux %8.1f MB/s  msgpack %8.1f MB/s  (records/s ratio drux/msgpack %.2f)\n",
           mbps(buf.size(), enc_ns), mbps(mp_size, mp_enc_ns), mp_enc_ns / enc_ns);
    printf("decode  drux %8.1f MB/s  msgpack %8.1f MB/s  (records/s ratio drux/msgpack %.2f)\n",
           mbps(buf.size(), dec_ns), mbps(mp_size, mp_dec_ns), mp_dec_ns / dec_ns);
    return 0;
}
