/*
 * Builds terms word by word on fixed heaps, and compares and counts terms by walking their words.
 * The builders get their words from TestHeap::take, fill in the header and fields and return a
 * tagged pointer. Those whose object holds a count of something off the heap also raise that count
 * and link the object into off_heap, and the destructor gives the counts back before it frees the
 * words. The comparison and the count both keep a set of what they have met, so that shared
 * subterms are handled once.
 */
#include "tests/support/term_support.h"

#include <cstring>
#include <set>
#include <utility>

#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_term_offheap.h"


TestProcess::TestProcess(Uint heap_size) : heap_words(heap_size)
{
    p.fvalue = NIL;
    if (heap_size) {
        // The pointers lead into the vector's storage, so heap_words must not be resized after
        // this.
        p.heap = heap_words.data();
        p.htop = p.heap;
        p.stop = p.heap + heap_size;
    }
}

TestProcess::~TestProcess()
{
    // Listed objects may lie in the fragments or in heap_words, so the list is released first. The
    // vector goes only after this body has run.
    qrts_cleanup_offheap(&p.off_heap);
    free_message_buffer(p.heap_frags);
}

TestHeap::TestHeap(Uint words, bool literal) : literal(literal)
{
    // The allocation type decides whether the words count as literals, and the destructor must
    // free with the same type.
    start = (Term*)qrts_alloc(literal ? QRTS_ALC_T_LITERAL : QRTS_ALC_T_TEMP_TERM, words * sizeof(Term));
    hp = start;
    end = start + words;
}

TestHeap::~TestHeap()
{
    // The list links run through the words of this heap, so they are followed before the words are
    // freed.
    qrts_cleanup_offheap(&off_heap);
    qrts_free(literal ? QRTS_ALC_T_LITERAL : QRTS_ALC_T_TEMP_TERM, start);
}

// Bumps hp and aborts when the heap is too small. An exact fit is allowed: with 3 words, take(2)
// leaves 1, and another take(2) ends the program.
Term* TestHeap::take(Uint words)
{
    Term* p = hp;
    hp += words;
    if (hp > end)
        abort();
    return p;
}

// An empty vector gives a one-word tuple on this heap, not the shared empty tuple literal.
Term TestHeap::tuplev(const std::vector<Term>& elements)
{
    Term* p = take(elements.size() + 1);
    p[0] = make_arityval(elements.size());
    for (size_t i = 0; i < elements.size(); i++)
        p[1 + i] = elements[i];
    return make_boxed(p);
}

Term TestHeap::tuple(std::initializer_list<Term> elements) { return tuplev(std::vector<Term>(elements)); }

Term TestHeap::cons(Term head, Term tail) { return CONS(take(2), head, tail); }

Term TestHeap::list(std::initializer_list<Term> elements, Term tail)
{
    std::vector<Term> v(elements);
    // Built from the back, since a cell needs its tail first. The last element therefore has the
    // lowest address of the cells.
    for (size_t i = v.size(); i-- > 0;)
        tail = cons(v[i], tail);
    return tail;
}

Term TestHeap::flt(double d) { return make_float(take(2), d); }

// The value is not normalised: bignum(5) is a bignum object although 5 would fit a small. The sign
// is kept in the header only.
Term TestHeap::bignum(Uint digit, bool negative)
{
    Term* p = take(2);
    p[0] = negative ? make_neg_bignum_header(1) : make_pos_bignum_header(1);
    p[1] = digit;
    return make_boxed(p);
}

Term TestHeap::heap_bits(const byte* data, Uint bits)
{
    Term* p = take(heap_bits_size(bits));
    HeapBits* hb = (HeapBits*)p;
    hb->thing_word = header_heap_bits(bits);
    hb->size = bits;
    // Only whole bytes that hold wanted bits are copied, 2 for 12 bits; clearing first gives the
    // rest of the data words a known value.
    memset(hb->data, 0, heap_bits_data_words(bits) * sizeof(Uint));
    memcpy(hb->data, data, (bits + 7) / 8);
    return make_boxed(p);
}

Term TestHeap::bin_ref(Binary* bin)
{
    Term* p = take(BIN_REF_SIZE);
    BinRef* br = (BinRef*)p;
    br->thing_word = HEADER_BIN_REF;
    br->val = bin;
    // The count taken here is the one that releasing the off-heap list drops, so the two steps
    // belong together.
    qrts_bin_inc_refc(bin);
    qrts_offheap_link(&off_heap, p);
    // The overhead is kept in words, so a binary of 800 bytes adds 100.
    off_heap.overhead += bin->orig_size / 8;
    return make_boxed(p);
}

Term TestHeap::sub_bits(Term orig, Uint offset, Uint size)
{
    // The SubBits gets a direct pointer to the bytes as well as orig. orig must be a HeapBits or a
    // BinRef itself, because whatever is not a HeapBits is read as a BinRef.
    const byte* data = is_heap_bits(orig) ? (const byte*)heap_bits_val(orig)->data : bin_ref_val(orig)->val->orig_bytes;
    Term* p = take(SUB_BITS_SIZE);
    qrts_init_sub_bits((SubBits*)p, QRTS_SUB_BITS_PLAIN, data, offset, size, orig);
    return make_boxed(p);
}

Term TestHeap::fun(Uint arity, std::initializer_list<Term> env, bool is_export)
{
    Term* p = take(FUN_HEADER_SIZE + env.size());
    p[0] = make_fun_header(arity, env.size(), is_export ? FUN_KIND_EXPORT : FUN_KIND_LOCAL);
    p[1] = 0x1000;  // an entry address the tests never follow
    size_t i = 2;
    for (Term t : env)
        p[i++] = t;
    return make_boxed(p);
}

Term TestHeap::flatmap(Term keys, std::initializer_list<Term> values)
{
    // Nothing checks that keys is a tuple with as many elements as there are values, in the order
    // maps need; the caller sees to that.
    Term* p = take(FLATMAP_HEAD_SIZE + values.size());
    p[0] = MAP_HEADER_FLATMAP;
    p[1] = values.size();
    p[2] = keys;
    size_t i = 3;
    for (Term t : values)
        p[i++] = t;
    return make_boxed(p);
}

Term TestHeap::hashmap_node(Uint bitmap, std::initializer_list<Term> children)
{
    // The caller must give one child for each set bit, in bit order: bitmap 0b101 takes two
    // children.
    Term* p = take(1 + children.size());
    p[0] = make_hashmap_node_header(bitmap);
    size_t i = 1;
    for (Term t : children)
        p[i++] = t;
    return make_boxed(p);
}

Term TestHeap::hashmap_head(Uint bitmap, Uint size, std::initializer_list<Term> children)
{
    Term* p = take(2 + children.size());
    // With all sixteen bits set the head has a header of its own that carries no bitmap. size is
    // stored as given and not checked against the children.
    p[0] = bitmap == 0xFFFF ? MAP_HEADER_HAMT_HEAD_ARRAY : make_hashmap_head_bitmap_header(bitmap);
    p[1] = size;
    size_t i = 2;
    for (Term t : children)
        p[i++] = t;
    return make_boxed(p);
}

Term TestHeap::external_pid(NodeEntry* node, Uint32 number, Uint32 serial)
{
    Term* p = take(EXTERNAL_PID_SIZE);
    ExternalThing* et = (ExternalThing*)p;
    et->header = EXTERNAL_PID_HEADER;
    et->node = node;
    // The number takes the low 32 bits and the serial the high ones: number 5 with serial 1 gives
    // 0x100000005.
    et->data[0] = ((Uint)serial << 32) | number;
    qrts_ref_node_entry(node);
    qrts_offheap_link(&off_heap, p);
    return make_boxed(p);
}

Term TestHeap::ref_thing(Uint32 n0, Uint32 n1, Uint32 n2)
{
    RefThing* r = (RefThing*)take(REF_THING_SIZE);
    r->header = REF_THING_HEADER;
    r->marker = QRTS_REF_MARKER;
    r->num[0] = n0;
    r->num[1] = n1;
    r->num[2] = n2;
    return make_boxed((Term*)r);
}

Term TestHeap::magic_ref(MagicBinary* mb)
{
    MagicRefThing* m = (MagicRefThing*)take(MAGIC_REF_THING_SIZE);
    m->header = MAGIC_REF_THING_HEADER;
    m->mb = mb;
    qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
    qrts_offheap_link(&off_heap, (Term*)m);
    return make_boxed((Term*)m);
}

TestNode::TestNode() { ne.refc.store(1); }

static int test_magic_destructor(Binary*) { return 1; }

// The memory comes uninitialised, so the fields are set one by one. The count of 1 belongs to the
// caller.
MagicBinary* test_new_magic_binary(Uint payload, QrtsMagicBinDestructor destructor)
{
    MagicBinary* mb = (MagicBinary*)qrts_alloc(QRTS_ALC_T_BINARY, sizeof(MagicBinary) + payload);
    mb->flags = QRTS_BIN_MAGIC;
    mb->apparent_size = payload;
    mb->refc.store(1);
    mb->orig_size = payload + QRTS_MAGIC_BIN_EXTRA;
    mb->destructor = destructor ? destructor : test_magic_destructor;
    mb->refn[0] = mb->refn[1] = mb->refn[2] = 0;
    // Has to match the type used in the allocation above, since the binary is freed by it.
    mb->alloc_type = QRTS_ALC_T_BINARY;
    return mb;
}

Sint64 test_refc(const Binary* bin) { return bin->refc.load(); }

std::vector<Term> test_list_to_vector(Term list)
{
    std::vector<Term> v;
    // Stops at the first tail that is not a cell, so the end of an improper list is left out, and
    // NIL gives an empty vector.
    for (; is_list(list); list = CDR(list_val(list)))
        v.push_back(CAR(list_val(list)));
    return v;
}

namespace {

// Whether two bitstrings hold the same bits, compared in place: tests
// compare bitstrings of hundreds of megabytes. Whole bytes at once where
// both start on a byte boundary, bit by bit elsewhere.
bool same_bits(Term a, Term b)
{
    byte *base_a, *base_b;
    Uint offset_a, offset_b, size_a, size_b;
    qrts_get_bitstring(a, &base_a, &offset_a, &size_a);
    qrts_get_bitstring(b, &base_b, &offset_b, &size_b);
    if (size_a != size_b)
        return false;
    Uint i = 0;
    if (offset_a % 8 == 0 && offset_b % 8 == 0) {
        if (memcmp(base_a + offset_a / 8, base_b + offset_b / 8, size_a / 8) != 0)
            return false;
        // For 20 bits the first 2 bytes were compared whole, and the loop goes on with bits 16 to
        // 19.
        i = size_a / 8 * 8;
    }
    // Bit 0 is the highest bit of the first byte; bit 10 is found in byte 1 after a shift by 5.
    auto bit = [](const byte* base, Uint k) { return (base[k / 8] >> (7 - k % 8)) & 1; };
    for (; i < size_a; i++)
        if (bit(base_a, offset_a + i) != bit(base_b, offset_b + i))
            return false;
    return true;
}

bool equal(Term a, Term b, std::set<std::pair<Term, Term>>& seen)
{
    if (a == b)
        return true;
    // Immediates are equal only as identical words, which the line above has dealt with.
    if (primary_tag(a) != primary_tag(b) || is_immed(a))
        return false;
    // A pair met before has either compared equal or is still being compared further up. Had it
    // differed, the false would already have ended the whole comparison.
    if (!seen.insert({a, b}).second)
        return true;
    if (is_list(a))
        return equal(CAR(list_val(a)), CAR(list_val(b)), seen) && equal(CDR(list_val(a)), CDR(list_val(b)), seen);
    // Comes before the header check because equal bits may be stored as different kinds of object
    // with different headers.
    if (is_bitstring(a) && is_bitstring(b))
        return same_bits(a, b);
    Term* pa = boxed_val(a);
    Term* pb = boxed_val(b);
    Term h = pa[0];
    if (h != pb[0])
        return false;
    switch (header_kind(h)) {
    case ARITYVAL_SUBTAG:
        for (Uint i = 1; i <= arityval(h); i++)
            if (!equal(pa[i], pb[i], seen))
                return false;
        return true;
    case FUN_SUBTAG:
        if (pa[1] != pb[1])
            return false;
        for (Uint i = 0; i < fun_header_env_size(h); i++)
            if (!equal(pa[2 + i], pb[2 + i], seen))
                return false;
        return true;
    case MAP_SUBTAG: {
        Uint skip = 1 + header_arity(h);
        // A flatmap has its keys tuple in front of the values, hence the 1 added to the size. The
        // words skipped, size included, must match first, so n holds for both maps.
        Uint n = is_flatmap_header(h) ? ((Flatmap*)pa)->size + 1 : hashmap_header_children(h);
        if (memcmp(pa, pb, skip * sizeof(Term)) != 0)
            return false;
        for (Uint i = 0; i < n; i++)
            if (!equal(pa[skip + i], pb[skip + i], seen))
                return false;
        return true;
    }
    // Plain data must match word for word. Objects on an off-heap list also hold a link that
    // differs between copies, so they match on what they refer to; externals compare their data
    // too, leaving out word 2.
    default:
        return memcmp(pa, pb, (header_arity(h) + 1) * sizeof(Term)) == 0 ||
               (is_external_header(h) && pa[1] == pb[1] &&
                memcmp(pa + 3, pb + 3, (header_arity(h) - 2) * sizeof(Term)) == 0) ||
               (header_kind(h) == REF_SUBTAG && is_magic_ref_thing(pa) && pa[1] == pb[1]) ||
               (header_kind(h) == BIN_REF_SUBTAG && pa[1] == pb[1]);
    }
}

void count(Term t, std::set<const Term*>& seen)
{
    // An explicit stack instead of recursion, so a long list cannot exhaust the call stack.
    std::vector<Term> todo{t};
    while (!todo.empty()) {
        Term x = todo.back();
        todo.pop_back();
        // Literals are not entered either. The set holds addresses, so an object reached along two
        // paths counts once.
        if (is_immed(x) || qrts_is_literal(x) || !seen.insert(ptr_val(x)).second)
            continue;
        if (is_list(x)) {
            todo.push_back(CAR(list_val(x)));
            todo.push_back(CDR(list_val(x)));
            continue;
        }
        Term* p = boxed_val(x);
        Term h = p[0];
        switch (header_kind(h)) {
        case ARITYVAL_SUBTAG:
            for (Uint i = 1; i <= arityval(h); i++)
                todo.push_back(p[i]);
            break;
        case FUN_SUBTAG:
            for (Uint i = 0; i < fun_header_env_size(h); i++)
                todo.push_back(p[2 + i]);
            break;
        case MAP_SUBTAG: {
            Uint skip = 1 + header_arity(h);
            Uint n = is_flatmap_header(h) ? ((Flatmap*)p)->size + 1 : hashmap_header_children(h);
            for (Uint i = 0; i < n; i++)
                todo.push_back(p[skip + i]);
            break;
        }
        case SUB_BITS_SUBTAG:
            // A SubBits over a BinRef counts as two objects, while one over a HeapBits counts as
            // one, because the HeapBits is not followed.
            if (boxed_header(((SubBits*)p)->orig) == HEADER_BIN_REF)
                todo.push_back(((SubBits*)p)->orig);
            break;
        }
    }
}

}  // namespace

bool test_terms_equal(Term a, Term b)
{
    std::set<std::pair<Term, Term>> seen;
    return equal(a, b, seen);
}

Uint test_count_objects(Term t)
{
    std::set<const Term*> seen;
    count(t, seen);
    return seen.size();
}

Uint test_offheap_length(const OffHeap* oh)
{
    Uint n = 0;
    for (QrtsOffHeapHeader* u = oh->first; u; u = u->next)
        n++;
    return n;
}
