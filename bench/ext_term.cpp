// Encoding and decoding a mixed term of about 1 MB in the external term
// format, against msgpack-c (its C API) on equivalent data: integers, floats,
// atoms as strings, binaries, byte lists as arrays, small maps and nested
// tuples as arrays. The unit is the whole term. At compression levels 0 and
// 6 the runtime's one-shot paths (the encoder then zlib through the
// runtime's glue; prepare, which inflates and sizes, then create) run
// against msgpack-c followed by zlib's compress2 and uncompress at the same
// level.
//
// The decoders differ: the term's decoder copies every binary into the heap
// or a reference-counted binary and interns every atom, where msgpack's
// objects point into their input. A second decode row has msgpack copy every
// string and binary body too.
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
#include "drux/dist/qrts_ext_compress.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/start/qrts_layers.h"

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

// The generator has a fixed seed, so repeated runs work on the same data and their timings can be
// compared. The fields are drawn from one random stream in the order of the statements below;
// adding, dropping or moving a draw changes the values that follow it.
static std::vector<Record> make_records(size_t n)
{
    std::mt19937_64 rng(42);
    static const char* const tags[] = {"ok", "error", "pending", "timeout", "undefined", "normal"};
    std::vector<Record> rs(n);
    for (Record& r : rs) {
        r.id = (Sint)(rng() % 1000000000);
        r.score = (double)(rng() % 100000) / 7.0;
        r.tag = tags[rng() % 6];
        // Between 100 and 399 bytes: a draw of 0 gives 100 and one of 299 gives 399.
        r.payload.resize(100 + rng() % 300);
        for (byte& b : r.payload)
            b = (byte)rng();
        r.samples.resize(10 + rng() % 40);
        for (byte& b : r.samples)
            b = (byte)(rng() % 256);
        r.count = (Sint)(rng() % 100);
        // There are at most 1000 different names, so with 3000 records names must recur, and
        // decoding meets atoms it has already interned.
        r.name = "name_" + std::to_string(rng() % 1000);
        r.ratio = (double)(rng() % 1000) / 1000.0;
    }
    return rs;
}

// ---------------------------------------------------------------------------
// The term

struct Heap {
    // The storage must not be resized after construction: hp and the boxed and list terms built
    // here point straight into it.
    std::vector<Term> words;
    Term* hp;
    // Heads the list of binaries that live outside words but are referenced from it. The
    // destructor body releases them before words is destroyed, so the heap cells that refer to
    // them still exist at that moment.
    OffHeap off_heap{};
    explicit Heap(size_t n) : words(n) { hp = words.data(); }
    ~Heap() { qrts_cleanup_offheap(&off_heap); }
    // Hands out the next n words by moving hp. The end is not checked, so the size given to the
    // constructor has to cover whatever will be built.
    Term* take(size_t n)
    {
        Term* p = hp;
        hp += n;
        return p;
    }
};

// Builds the list of records from the last one to the first, because a cons cell needs its tail to
// exist already; the finished list has the order of rs. An empty rs gives NIL. The result points
// into h and is valid only as long as h is.
static Term build_term(Heap& h, const std::vector<Record>& rs)
{
    const Term k_count = am_atom_put("count", 5), k_name = am_atom_put("name", 4), k_ratio = am_atom_put("ratio", 5);
    Term list = NIL;
    // The test reads i before the decrement, so the unsigned index stops after 0 and the body is
    // skipped when there are no records.
    for (size_t i = rs.size(); i-- > 0;) {
        const Record& r = rs[i];
        Term samples = NIL;
        // Two words per byte, again from the back so that the list reads forwards: 49 samples take
        // 98 words.
        for (size_t j = r.samples.size(); j-- > 0;)
            samples = CONS(h.take(2), make_small(r.samples[j]), samples);
        Term payload;
        // A payload up to the limit is stored inside the heap; a longer one goes to a separately
        // allocated binary, with just a reference to it on the heap.
        if (r.payload.size() <= QRTS_HEAP_BITS_LIMIT_BYTES) {
            // Sizes of heap bitstrings are in bits, hence the factor 8: a 100-byte payload is
            // passed as 800.
            HeapBits* hb = (HeapBits*)h.take(heap_bits_size(8 * r.payload.size()));
            hb->thing_word = header_heap_bits(8 * r.payload.size());
            hb->size = 8 * r.payload.size();
            memcpy(hb->data, r.payload.data(), r.payload.size());
            payload = make_boxed((Term*)hb);
        } else {
            Binary* bin = qrts_bin_nrml_alloc(r.payload.size());
            memcpy(bin->orig_bytes, r.payload.data(), r.payload.size());
            // p is a local copy of the address. take has already moved h.hp past these words, so a
            // change the call makes to p does not affect the heap's own pointer.
            Term* p = h.take(QRTS_REFC_BITS_SIZE);
            payload = qrts_wrap_refc_bitstring(&h.off_heap.first, &h.off_heap.overhead, &p, bin, bin->orig_bytes, 0,
                                               8 * r.payload.size());
        }
        // Keys and values are matched by position: ks[i] belongs to vs[i].
        const Term ks[3] = {k_count, k_name, k_ratio};
        // The float's two words are taken here, before the factory is given h.hp; taking them
        // later would hand out words the factory may be writing.
        const Term vs[3] = {make_small(r.count), am_atom_put(r.name.data(), (Sint)r.name.size()),
                            make_float(h.take(2), r.ratio)};
        QrtsHeapFactory f;
        // Lends the factory up to 64 words from the current top of the heap. Nothing may call
        // h.take until h.hp is set from f.hp below, which keeps the words the map used and gives
        // back the rest.
        qrts_factory_static_init(&f, h.hp, 64, &h.off_heap);
        const Term map = qrts_map_from_ks_and_vs(&f, ks, vs, 3);
        h.hp = f.hp;
        // One header word and six elements. The score's float is taken while the tuple is being
        // filled and lies after these seven words.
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
        // The six elements are in the order of the term's tuple, so both sides encode the same
        // record.
        msgpack_pack_array(pk, 6);
        msgpack_pack_int64(pk, r.id);
        msgpack_pack_double(pk, r.score);
        msgpack_pack_str(pk, r.tag.size());
        msgpack_pack_str_body(pk, r.tag.data(), r.tag.size());
        msgpack_pack_bin(pk, r.payload.size());
        msgpack_pack_bin_body(pk, r.payload.data(), r.payload.size());
        // The element count must be followed by exactly that many values. A byte below 128 packs
        // into one byte and a larger one into two: 100 is the byte 100, while 200 needs a marker
        // byte first.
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

// Copies every string and binary body of o into the zone and points o at the
// copy, as a decoder that does not point into its input would.
static void copy_bodies(msgpack_object* o, msgpack_zone* zone)
{
    // Walks the object tree recursively. Numbers are held in the object itself and need no copy,
    // so they take the default branch.
    switch (o->type) {
    case MSGPACK_OBJECT_STR: {
        char* copy = (char*)msgpack_zone_malloc(zone, o->via.str.size);
        memcpy(copy, o->via.str.ptr, o->via.str.size);
        o->via.str.ptr = copy;
        break;
    }
    case MSGPACK_OBJECT_BIN: {
        char* copy = (char*)msgpack_zone_malloc(zone, o->via.bin.size);
        memcpy(copy, o->via.bin.ptr, o->via.bin.size);
        o->via.bin.ptr = copy;
        break;
    }
    case MSGPACK_OBJECT_ARRAY:
        for (uint32_t i = 0; i < o->via.array.size; i++)
            copy_bodies(&o->via.array.ptr[i], zone);
        break;
    case MSGPACK_OBJECT_MAP:
        // Keys are strings too and point into the input just as values do.
        for (uint32_t i = 0; i < o->via.map.size; i++) {
            copy_bodies(&o->via.map.ptr[i].key, zone);
            copy_bodies(&o->via.map.ptr[i].val, zone);
        }
        break;
    default:
        break;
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

    // Both encodings, once, for their sizes and the decoders' input.
    Uint size;
    if (qrts_encode_ext_size(term, &size) != QRTS_EXT_SIZE_OK)
        return 1;
    std::vector<byte> buf(size);
    byte* end = buf.data();
    qrts_encode_ext(term, &end);
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    pack_records(&pk, rs);
    // A copy, because the encode runs clear and refill sbuf while the decoders need input that
    // stays put.
    std::vector<char> packed(sbuf.data, sbuf.data + sbuf.size);
    printf("# ext_term: %zu records, external term format %zu bytes, msgpack %zu bytes\n", rs.size(), buf.size(),
           packed.size());

    bench_compare(
        "encode 1 MB term", "msgpack-c", nullptr,
        [&] {
            // The sizing pass is part of the measured work, since a caller needs it to allocate
            // the output buffer.
            Uint sz;
            qrts_encode_ext_size(term, &sz);
            byte* ep = buf.data();
            qrts_encode_ext(term, &ep);
            return ep;
        },
        [&] {
            // Clearing resets the length and keeps the allocation, so later runs do not pay for
            // growing the buffer again.
            msgpack_sbuffer_clear(&sbuf);
            pack_records(&pk, rs);
            return sbuf.data;
        });

    // Each decode goes to one heap, emptied after it; msgpack's objects go
    // to one zone, emptied after every decode.
    std::vector<Term> dec_heap((size_t)qrts_decode_ext_size(buf.data(), buf.size()));
    // Sizing is repeated in each run and so counted. The input never changes, so the size matches
    // the one dec_heap was allocated with.
    auto decode_term = [&] {
        const Sint w = qrts_decode_ext_size(buf.data(), buf.size());
        OffHeap oh{};
        QrtsHeapFactory f;
        qrts_factory_static_init(&f, dec_heap.data(), (Uint)w, &oh);
        const byte* ep = buf.data();
        Term t = qrts_decode_ext(&f, &ep, 0);
        if (is_non_value(t))
            abort();
        bench_keep(t);
        qrts_cleanup_offheap(&oh);
    };
    msgpack_zone zone;
    msgpack_zone_init(&zone, 1 << 20);
    auto decode_msgpack = [&](bool copy) {
        size_t off = 0;
        msgpack_object obj;
        if (msgpack_unpack(packed.data(), packed.size(), &off, &zone, &obj) != MSGPACK_UNPACK_SUCCESS)
            abort();
        if (copy)
            copy_bodies(&obj, &zone);
        // The object's arrays and maps live in the zone, so it has to be used before the zone is
        // cleared.
        bench_keep(obj);
        msgpack_zone_clear(&zone);
    };
    bench_compare("decode 1 MB term", "msgpack-c", "drux copies binaries and interns atoms, msgpack points into its input",
                  decode_term, [&] { decode_msgpack(false); });
    bench_compare("decode 1 MB term", "msgpack-c + copy", "both copy binaries and strings; drux also interns atoms",
                  decode_term, [&] { decode_msgpack(true); });

    // Compression levels: the same encodings, each with the version byte or
    // the compressed head, and msgpack's bytes behind zlib.
    for (int level : {0, 6}) {
        std::vector<byte> ext(size + 64);
        // compressBound gives the largest output zlib can need for this input, so compress2 has
        // room even for data that does not shrink.
        std::vector<byte> mp(compressBound(packed.size()) + 16);
        auto ttb = [&] {
            Uint sz;
            qrts_encode_ext_size(term, &sz);
            byte* ep = buf.data();
            qrts_encode_ext(term, &ep);
            const Uint len = (Uint)(ep - buf.data());
            if (level == 0)
                return len;
            // On entry out is the room allowed for the compressed data, on return its length. With
            // len = 1000000 the room is 999995, so with the 6-byte head the result is at most
            // 1000001 bytes, which fits in ext.
            Uint out = len - 5;
            ext[0] = 131;
            ext[1] = EXT_COMPRESSED;
            // Skips the first byte of buf, the version byte, because ext[0] already carries it.
            // The output starts after the six bytes of head; bytes 2 to 5 are left alone here and
            // filled in once below.
            if (qmb_zlib_compress2(ext.data() + 6, &out, buf.data() + 1, len - 1, level) != Z_OK)
                abort();
            return out + 6;
        };
        auto pack = [&] {
            msgpack_sbuffer_clear(&sbuf);
            pack_records(&pk, rs);
            if (level == 0)
                return (Uint)sbuf.size;
            uLongf out = mp.size();
            if (compress2(mp.data(), &out, (const Bytef*)sbuf.data, sbuf.size, level) != Z_OK)
                abort();
            return (Uint)out;
        };
        const Uint ext_len = ttb();
        if (level) {
            // The uncompressed length without the version byte, stored big-endian: 1000000 is
            // 0x000F4240 and becomes 00 0F 42 40. Later runs of ttb do not touch these four bytes.
            // The value stands for the len - 1 bytes that ttb compresses, so it relies on the
            // encoder filling buf to its end.
            const Uint plain = (Uint)buf.size() - 1;
            ext[2] = (byte)(plain >> 24);
            ext[3] = (byte)(plain >> 16);
            ext[4] = (byte)(plain >> 8);
            ext[5] = (byte)plain;
        }
        const std::vector<byte> ext_in = level ? std::vector<byte>(ext.begin(), ext.begin() + ext_len) : buf;
        const Uint mp_len = pack();
        // At level 0 pack leaves mp untouched, so this copy holds zeros; unpack then reads packed
        // and never looks at it.
        const std::vector<byte> mp_in(mp.begin(), mp.begin() + mp_len);
        printf("# ext_term level %d: external term format %u bytes, msgpack + zlib %u bytes\n", level,
               (unsigned)ext_in.size(), (unsigned)(level ? mp_len : packed.size()));
        char what[64];
        snprintf(what, sizeof what, "term_to_binary level %d", level);
        bench_compare(what, "msgpack-c + zlib", nullptr, ttb, pack);

        // Exactly the size of the packed records, which is what uncompress must produce.
        std::vector<byte> inflated(packed.size());
        auto b2t = [&] {
            QrtsBinary2TermState st;
            // Returns the heap words needed, or a negative number on failure. What it learns is
            // kept in st, which create needs, so the two calls go together and in this order.
            const Sint w = qrts_binary2term_prepare(&st, ext_in.data(), ext_in.size());
            if (w < 0)
                abort();
            OffHeap oh{};
            QrtsHeapFactory f;
            qrts_factory_static_init(&f, dec_heap.data(), (Uint)w, &oh);
            const Term t = qrts_binary2term_create(&st, &f);
            if (is_non_value(t))
                abort();
            bench_keep(t);
            qrts_cleanup_offheap(&oh);
        };
        auto unpack = [&] {
            const char* data = packed.data();
            size_t len = packed.size();
            if (level) {
                // Set anew in each run, because uncompress takes the capacity in out and replaces
                // it with the length produced.
                uLongf out = inflated.size();
                if (uncompress(inflated.data(), &out, mp_in.data(), mp_in.size()) != Z_OK)
                    abort();
                data = (const char*)inflated.data();
                len = out;
            }
            size_t off = 0;
            msgpack_object obj;
            if (msgpack_unpack(data, len, &off, &zone, &obj) != MSGPACK_UNPACK_SUCCESS)
                abort();
            copy_bodies(&obj, &zone);
            bench_keep(obj);
            msgpack_zone_clear(&zone);
        };
        snprintf(what, sizeof what, "binary_to_term level %d", level);
        bench_compare(what, "msgpack-c + zlib + copy", "both copy binaries and strings; drux also interns atoms", b2t,
                      unpack);
    }
    msgpack_zone_destroy(&zone);
    msgpack_sbuffer_destroy(&sbuf);
    return 0;
}
