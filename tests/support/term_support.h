// Helpers for tests that build and inspect terms.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_node_tables.h"

// A process record with just the term layer's fields, optionally with a heap
// of the given size (stack top at its end). Releases its off-heap list and
// frees its heap fragments when it goes.
struct TestProcess {
    process p{};
    std::vector<Term> heap_words;

    explicit TestProcess(Uint heap_size = 0);
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;
};

// A heap of fixed size on which tests build terms of every kind. Objects that
// hold counts (BinRefs, ExternalThings, MagicRefThings) are linked into its
// off-heap list, which it releases when it goes. With literal set, the words
// come from literal memory, so the terms are literals.
struct TestHeap {
    Term* start;
    Term* hp;
    Term* end;
    OffHeap off_heap{};
    bool literal;

    explicit TestHeap(Uint words, bool literal = false);
    ~TestHeap();
    TestHeap(const TestHeap&) = delete;
    TestHeap& operator=(const TestHeap&) = delete;

    Term* take(Uint words);
    Term tuple(std::initializer_list<Term> elements);
    Term tuplev(const std::vector<Term>& elements);
    Term cons(Term head, Term tail);
    Term list(std::initializer_list<Term> elements, Term tail = NIL);
    Term flt(double d);
    Term bignum(Uint digit, bool negative = false);
    // A HeapBits of bits bits taken from data.
    Term heap_bits(const byte* data, Uint bits);
    // A BinRef of bin; takes a count of it.
    Term bin_ref(Binary* bin);
    // A SubBits over size bits at bit offset of a HeapBits or BinRef term.
    Term sub_bits(Term orig, Uint offset, Uint size);
    Term fun(Uint arity, std::initializer_list<Term> env, bool is_export = false);
    Term flatmap(Term keys, std::initializer_list<Term> values);
    // A hashmap inner node with the children at the set bits of bitmap.
    Term hashmap_node(Uint bitmap, std::initializer_list<Term> children);
    Term hashmap_head(Uint bitmap, Uint size, std::initializer_list<Term> children);
    // An external pid of node; takes a count of it.
    Term external_pid(NodeEntry* node, Uint32 number, Uint32 serial);
    Term ref_thing(Uint32 n0, Uint32 n1, Uint32 n2);
    // A MagicRefThing of mb; takes a count of it.
    Term magic_ref(MagicBinary* mb);
};

// A NodeEntry and a MagicBinary with a count held by the test, so that
// releasing copies never frees them.
struct TestNode {
    NodeEntry ne{};
    TestNode();
    Sint64 refc() const { return ne.refc.load(); }
};

// A MagicBinary of payload bytes and a count of 1, not in the magic-reference
// tables; its destructor by default lets it be freed.
MagicBinary* test_new_magic_binary(Uint payload, QrtsMagicBinDestructor destructor = nullptr);
Sint64 test_refc(const Binary* bin);

// The elements of a proper list.
std::vector<Term> test_list_to_vector(Term list);

// Structural equality of two terms wherever they live (test-only; recursive,
// with memoisation so shared subterms are compared once).
bool test_terms_equal(Term a, Term b);
// Distinct objects (boxed objects and cells, counting a SubBits' BinRef)
// reachable from the term, literals excluded.
Uint test_count_objects(Term t);
// The number of objects on an off-heap list.
Uint test_offheap_length(const OffHeap* oh);
