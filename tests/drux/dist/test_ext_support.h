// Shared helpers of the external-format tests: encoding to byte vectors,
// decoding into a fixed heap, and building identifiers of other nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drux/dist/qrts_ext.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/term_support.h"

typedef std::vector<byte> Bytes;

inline Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }
inline Term utf8_atom(const std::string& text)
{
    return qrts_atom_put((const byte*)text.data(), (Sint)text.size(), QRTS_ATOM_ENC_UTF8, 0);
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The term as the writer puts it after the version byte (none in the
// internal variant), checked against the sizing pass's bound.
inline Bytes encode_with(Term t, Uint64 dflags, OffHeap* off_heap = nullptr)
{
    Uint size = 0;
    EXPECT_EQ(encode_size_struct_int(nullptr, nullptr, t, dflags, nullptr, &size), QRTS_EXT_SIZE_OK);
    Bytes buf(size + 16, 0xAA);
    byte* end;
    EXPECT_EQ(encode_term_struct(nullptr, nullptr, t, buf.data(), dflags, off_heap, nullptr, &end), 0);
    const Uint used = (Uint)(end - buf.data());
    EXPECT_LE(used, size) << "the sizing pass is an upper bound";
    if (!(dflags & QRTS_DFLAG_INTERNAL_TAGS) && !(dflags & QRTS_DFLAG_DETERMINISTIC) && used <= size) {
        EXPECT_EQ(used, size) << "the size is exact outside the internal variant";
    }
    buf.resize(used);
    return buf;
}

// 131 and the term (term_to_binary's default flag word), through the
// public sizing and writing pair, which must agree to the byte.
inline Bytes ttb(Term t, Uint64 dflags = QRTS_DFLAGS_TTB)
{
    Uint size = 0;
    EXPECT_EQ(qrts_encode_ext_size_2(t, dflags, &size), QRTS_EXT_SIZE_OK);
    Bytes buf(size + 16, 0xAA);
    byte* end = buf.data();
    qrts_encode_ext_2(t, dflags, &end);
    EXPECT_EQ((Uint)(end - buf.data()), size) << "sized and written with the same flag word";
    buf.resize((size_t)(end - buf.data()));
    EXPECT_EQ(buf, cat({Bytes{EXT_VERSION}, encode_with(t, dflags)}));
    if (dflags == QRTS_DFLAGS_TTB) {
        Uint default_size = 0;
        EXPECT_EQ(qrts_encode_ext_size(t, &default_size), QRTS_EXT_SIZE_OK);
        Bytes default_buf(default_size);
        byte* ep = default_buf.data();
        qrts_encode_ext(t, &ep);
        EXPECT_EQ(default_buf, buf) << "the default pair is the flagged pair with the default word";
    }
    return buf;
}

// A heap for decoded terms, released with its off-heap list.
struct DecodeHeap {
    std::vector<Term> words;
    OffHeap off_heap{};
    QrtsHeapFactory factory;

    explicit DecodeHeap(Uint n) : words(n + 1)
    {
        qrts_factory_static_init(&factory, words.data(), n, &off_heap);
    }
    ~DecodeHeap() { qrts_cleanup_offheap(&off_heap); }
    Uint used() const { return (Uint)(factory.hp - factory.hp_start); }
};

// A decoded standalone encoding: the size pass's words, the term (on its
// own heap) and the end of the bytes it used. THE_NON_VALUE when refused by
// either pass.
struct Decoded {
    Sint words = -1;
    Term term = THE_NON_VALUE;
    const byte* end = nullptr;
    std::unique_ptr<DecodeHeap> heap;
};

inline Decoded decode(const Bytes& b, Uint32 flags = 0)
{
    Decoded d;
    d.words = qrts_decode_ext_size(b.data(), b.size());
    if (d.words < 0)
        return d;
    d.heap = std::make_unique<DecodeHeap>((Uint)d.words);
    const byte* ep = b.data();
    d.term = qrts_decode_ext(&d.heap->factory, &ep, flags);
    d.end = ep;
    if (is_value(d.term)) {
        EXPECT_LE(d.heap->used(), (Uint)d.words);
    } else {
        EXPECT_EQ(d.heap->used(), 0u) << "a refused build is undone";
    }
    return d;
}

// Identifiers of other nodes, with their node entries from the node table.
struct ExtIds {
    TestHeap heap;
    explicit ExtIds(Uint words = 256) : heap(words) {}

    Term pid(Term node, Uint32 creation, Uint32 number, Uint32 serial)
    {
        NodeEntry* ne = qrts_find_or_insert_node(node, creation);
        Term* p = heap.take(EXTERNAL_PID_SIZE);
        ExternalThing* et = (ExternalThing*)p;
        et->header = EXTERNAL_PID_HEADER;
        et->node = ne;  // the reference taken by the lookup
        et->data[0] = ((Uint)serial << 32) | number;
        qrts_offheap_link(&heap.off_heap, p);
        return make_boxed(p);
    }

    Term port(Term node, Uint32 creation, Uint64 number)
    {
        NodeEntry* ne = qrts_find_or_insert_node(node, creation);
        Term* p = heap.take(EXTERNAL_PORT_SIZE);
        ExternalThing* et = (ExternalThing*)p;
        et->header = EXTERNAL_PORT_HEADER;
        et->node = ne;
        et->data[0] = number;
        qrts_offheap_link(&heap.off_heap, p);
        return make_boxed(p);
    }

    Term ref(Term node, Uint32 creation, std::vector<Uint32> numbers)
    {
        NodeEntry* ne = qrts_find_or_insert_node(node, creation);
        const Uint n = numbers.size();
        const Uint data_words = external_ref_data_words(n);
        Term* p = heap.take(EXTERNAL_THING_HEAD_SIZE + data_words);
        ExternalThing* et = (ExternalThing*)p;
        et->header = make_external_ref_header(data_words);
        et->node = ne;
        Uint32* w = (Uint32*)et->data;
        w[0] = (Uint32)n;
        for (Uint i = 0; i < n; i++)
            w[1 + i] = numbers[i];
        if (n % 2 == 0)
            w[n + 1] = 0;
        qrts_offheap_link(&heap.off_heap, p);
        return make_boxed(p);
    }
};

// A local pid of number and serial.
inline Term local_pid(Uint32 number, Uint32 serial) { return make_internal_pid_data(((Uint)serial << 28) | number); }

inline Bytes be32(Uint32 v) { return Bytes{(byte)(v >> 24), (byte)(v >> 16), (byte)(v >> 8), (byte)v}; }
inline Bytes be16(Uint v) { return Bytes{(byte)(v >> 8), (byte)v}; }
inline Bytes be64(Uint64 v) { return cat({be32((Uint32)(v >> 32)), be32((Uint32)v)}); }

// The encoding of an atom with the default flag word.
inline Bytes atom_bytes(const std::string& text)
{
    return cat({Bytes{EXT_ATOM8_UTF8, (byte)text.size()}, text_bytes(text)});
}

// A connected entry of a peer with the given word (the atom cache block is
// allocated when the word has QRTS_DFLAG_ATOM_CACHE).
inline DistEntry* connect_peer(const char* name, Uint64 dflags)
{
    DistEntry* dep = qrts_find_or_insert_dist_entry(atom(name));
    qthr_rwmutex_rwlock(&dep->rwmtx);
    qrts_set_dist_entry_pending(dep);
    qrts_set_dist_entry_connected(dep, make_internal_port_data(1), dflags);
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    return dep;
}
