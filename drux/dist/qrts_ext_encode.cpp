// The encoder of the external term format: the sizing pass, the writing pass,
// atoms, the I/O vector and the node-local hash.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/dist/qrts_ext_internal.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_utf8.h"
#include "drux/term/qrts_ysort.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_sys_init.h"

// Seed of the hash that follows EXT_LOCAL. qrts_late_init_external sets it and encode_term_struct
// reads it, so it must be set before the first encode with QRTS_DFLAG_LOCAL and stay unchanged
// afterwards: the same bytes hash differently under another seed.
Uint32 qrts_ext_local_seed;

// ---------------------------------------------------------------------------
// Contexts

void qrts_ttb_size_context_init(TtbSizeContext* ctx, Uint64 dflags, int level, int iovec, Uint fragment_size)
{
    *ctx = TtbSizeContext{};
    ctx->dflags = dflags;
    ctx->level = level;
    ctx->iovec = iovec;
    // A vlen of -1 switches the counting of I/O-vector entries off; encode_size_struct_int counts
    // them when vlen starts at 0 or above.
    ctx->vlen = iovec ? 0 : -1;
    // A fragment size of 0 means no splitting: qrts_encode_dist_ext_size then reports one
    // fragment.
    ctx->fragment_size = fragment_size;
    ctx->obj = THE_NON_VALUE;
}

void qrts_ttb_encode_context_init(TtbEncodeContext* ctx, Uint64 dflags, int level)
{
    *ctx = TtbEncodeContext{};
    ctx->dflags = dflags;
    ctx->level = level;
    ctx->obj = THE_NON_VALUE;
    // store_in_iovec takes a negative index as "no fragment open" and increments before use, so
    // the first stored byte opens fragment 0.
    ctx->frag_ix = -1;
    ctx->fragment_size = QRTS_TTB_FRAGMENT_UNLIMITED;
}

// A work stack saved between slices lives in memory of type saved_qstack and
// has no default array of its own.
static void save_wstack(WStack* saved, WStack* s)
{
    // The stack can be empty at a yield, when the pending term is the last one. One word is
    // allocated even then, because a non-null start is what marks a context as suspended.
    const Uint used = qstack_count(s);
    const Uint cap = used ? used : 1;
    Term* block = (Term*)qrts_alloc(QRTS_ALC_T_SAVED_QSTACK, cap * sizeof(Term));
    // The entries may still lie in the caller's default_stack array, which ends with the call, so
    // they are copied out instead of keeping the pointer.
    memcpy(block, s->start, used * sizeof(Term));
    qstack_destroy(s);
    *saved = WStack{block, block + used, block + cap, nullptr, QRTS_ALC_T_SAVED_QSTACK};
}

// Moves ownership of the saved block to the running stack. Clearing the saved copy matters twice:
// the context no longer looks suspended, and a later destroy of the context does not free the
// block again.
static void restore_wstack(WStack* s, WStack* saved)
{
    *s = *saved;
    *saved = WStack{};
}

void qrts_ttb_size_context_destroy(TtbSizeContext* ctx)
{
    qstack_destroy(&ctx->wstack);
    // Without this a reused context would look like a suspended pass and resume from freed memory.
    ctx->wstack = WStack{};
}

void qrts_ttb_encode_context_destroy(TtbEncodeContext* ctx)
{
    if (ctx->wstack.start)
        qstack_destroy(&ctx->wstack);
    ctx->wstack = WStack{};
    // A sort that stopped midway still works on the map_items array, so its state is released
    // before the array is.
    if (ctx->sort_state)
        qrts_qsort_vyl_gen_destroy(ctx->sort_state);
    ctx->sort_state = nullptr;
    if (ctx->map_items)
        qrts_free(QRTS_ALC_T_TERM_TO_BINARY_DETERMINISTIC, ctx->map_items);
    ctx->map_items = ctx->map_next = nullptr;
    // With hashing cleared, the next encode_term_struct call on this context starts from a term
    // instead of jumping to resume_hash.
    ctx->hashing = 0;
}

// ---------------------------------------------------------------------------
// Atoms

void qrts_atom_cache_map_init(QrtsAtomCacheMap* acmp)
{
    // A slot with cix -1 is free. The test in encode_atom_size relies on this mark, so the whole
    // table has to be filled once before the map is used.
    for (auto& e : acmp->cache) {
        e.atom = THE_NON_VALUE;
        e.cix = -1;
    }
    acmp->sz = 0;
    acmp->hdr_sz = -1;
    acmp->long_atoms = 0;
}

// Clears just the slots recorded in cix[0..sz-1], so the cost follows the number of cached atoms
// and not the size of the table. It relies on qrts_atom_cache_map_init having run once before.
void qrts_atom_cache_map_reset(QrtsAtomCacheMap* acmp)
{
    for (int i = 0; i < acmp->sz; i++) {
        acmp->cache[acmp->cix[i]].atom = THE_NON_VALUE;
        acmp->cache[acmp->cix[i]].cix = -1;
    }
    acmp->sz = 0;
    acmp->hdr_sz = -1;
    acmp->long_atoms = 0;
}

static bool latin1_atom(const AtomEntry* ae, Uint64 dflags)
{
    // A negative latin1_chars marks an atom with no Latin-1 form; it goes out as UTF-8 even when
    // the flag is off. Sizing and writing both ask here, so they pick the same form.
    return !(dflags & QRTS_DFLAG_UTF8_ATOMS) && ae->latin1_chars >= 0;
}

// Returns the bytes to reserve for an atom and, as a side effect, enters the atom in the cache
// map. encode_atom looks atoms up but adds none, so sizing has to run first with the same map. A
// cached atom is still counted at its full text size although it is written as a two-byte
// reference; the result is then an upper bound.
Uint encode_atom_size(QrtsAtomCacheMap* acmp, Term atom, Uint64 dflags)
{
    const Uint ix = atom_val(atom);
    // The tag plus a 16-bit or 24-bit table index: index 65535 takes 3 bytes, 65536 takes 4. No
    // text is stored, and the cache is bypassed.
    if (dflags & QRTS_DFLAG_INTERNAL_TAGS)
        return ix < 65536 ? 3 : 4;
    const AtomEntry* ae = atom_tab(ix);
    if (acmp && acmp->sz < QRTS_MAX_INTERNAL_ATOM_CACHE_ENTRIES) {
        const Uint slot = ix % QRTS_ATOM_CACHE_SLOTS;
        // The first atom to reach a slot keeps it. Two atoms whose indexes differ by
        // QRTS_ATOM_CACHE_SLOTS share a slot, and the later one is written out in full. An atom
        // seen a second time finds its slot taken and is not entered again.
        if (acmp->cache[slot].cix < 0) {
            acmp->cache[slot].atom = atom;
            acmp->cache[slot].cix = acmp->sz;
            acmp->cix[acmp->sz++] = (int)slot;
            // Set when the text of a cached atom is too long for a one-byte length.
            if ((Uint16)ae->len > 255)
                acmp->long_atoms = 1;
        }
    }
    if (latin1_atom(ae, dflags)) {
        const Uint n = (Uint)ae->latin1_chars;
        // Tag, length and text. The length takes one byte if small atoms are allowed and the text
        // is short enough, else two: a 5-character atom needs 7 bytes with QRTS_DFLAG_SMALL_ATOMS
        // and 8 without.
        return n + 2 + ((dflags & QRTS_DFLAG_SMALL_ATOMS) && n < 256 ? 0 : 1);
    }
    const Uint n = (Uint16)ae->len;
    // The UTF-8 form picks the short length by size alone, without looking at
    // QRTS_DFLAG_SMALL_ATOMS: 255 bytes of text need 257, 256 bytes need 259.
    return n + 2 + (n >= 256 ? 1 : 0);
}

// Writes an atom in the first form that applies: internal table index, cache reference, Latin-1
// text, UTF-8 text. Returns the position after it. The flags must be those given to
// encode_atom_size, or the reserved space may not fit.
byte* encode_atom(QrtsAtomCacheMap* acmp, Term atom, byte* ep, Uint64 dflags)
{
    const Uint ix = atom_val(atom);
    if (dflags & QRTS_DFLAG_INTERNAL_TAGS) {
        if (ix < 65536) {
            *ep++ = EXT_INTERNAL_ATOM16;
            return ext_put16(ep, ix);
        }
        *ep++ = EXT_INTERNAL_ATOM24;
        return ext_put24(ep, ix);
    }
    if (acmp) {
        const Uint slot = ix % QRTS_ATOM_CACHE_SLOTS;
        // The atom itself is compared, not just the slot, because the slot may belong to another
        // atom with the same remainder.
        if (acmp->cache[slot].atom == atom && acmp->cache[slot].cix >= 0) {
            *ep++ = ATOM_CACHE_REF;
            *ep++ = (byte)acmp->cache[slot].cix;
            return ep;
        }
    }
    const AtomEntry* ae = atom_tab(ix);
    const byte* text = qrts_atom_get_name(ae);
    const Sint len = (Uint16)ae->len;
    if (latin1_atom(ae, dflags)) {
        const Sint n = ae->latin1_chars;
        if ((dflags & QRTS_DFLAG_SMALL_ATOMS) && n < 256) {
            *ep++ = EXT_ATOM8_LATIN1;
            *ep++ = (byte)n;
        } else {
            *ep++ = EXT_ATOM_LATIN1;
            ep = ext_put16(ep, (Uint)n);
        }
        // Equal counts of characters and bytes mean that each character is one byte in UTF-8, so
        // the text is the same in both encodings. With one two-byte character, 4 bytes of UTF-8
        // become 3 bytes of Latin-1 and need the conversion.
        if (n == len)
            memcpy(ep, text, (size_t)len);
        else
            qrts_utf8_to_latin1(ep, text, len);
        return ep + n;
    }
    if (len < 256) {
        *ep++ = EXT_ATOM8_UTF8;
        *ep++ = (byte)len;
    } else {
        *ep++ = EXT_ATOM_UTF8;
        ep = ext_put16(ep, (Uint)len);
    }
    memcpy(ep, text, (size_t)len);
    return ep + len;
}

// ---------------------------------------------------------------------------
// Integers

// Bytes of the magnitude of v.
static Uint magnitude_bytes(Uint64 mag)
{
    // Starts at 1 so that zero still takes one byte. For 0x1FF the first shift leaves 1 and n
    // becomes 2, the second leaves 0 and ends the loop.
    Uint n = 1;
    while (mag >>= 8)
        n++;
    return n;
}

// The negation is done in unsigned arithmetic, where the most negative value does not overflow; -5
// gives 5.
static Uint64 small_magnitude(Sint v) { return v < 0 ? (Uint64)0 - (Uint64)v : (Uint64)v; }

// The bytes write_small produces, with the same range tests in the same order: 200 takes 2, -1
// takes 5, and 2147483648 takes 3 + 4 = 7. A change to one function must be made in the other.
Uint encode_small_size(Term small)
{
    const Sint v = signed_val(small);
    if (v >= 0 && v <= 255)
        return 2;
    if (v >= INT32_MIN && v <= INT32_MAX)
        return 5;
    return 3 + magnitude_bytes(small_magnitude(v));
}

static byte* write_small(byte* ep, Sint v)
{
    if (v >= 0 && v <= 255) {
        *ep++ = EXT_UINT8;
        *ep++ = (byte)v;
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        *ep++ = EXT_INT32;
        ep = ext_put32(ep, (Uint32)(Sint32)v);
    } else {
        Uint64 mag = small_magnitude(v);
        const Uint n = magnitude_bytes(mag);
        *ep++ = EXT_BIGNUM8;
        *ep++ = (byte)n;
        *ep++ = v < 0;
        // The magnitude goes out lowest byte first, after the length and a sign byte of 0 or 1.
        // For -2147483649 the length is 4, the sign 1 and the bytes are 01 00 00 80.
        for (Uint i = 0; i < n; i++, mag >>= 8)
            *ep++ = (byte)mag;
    }
    return ep;
}

static Uint big_encoded_size(Term big)
{
    const Uint n = big_bytes(big);
    // Tag, length and sign around the magnitude: 3 bytes with a one-byte length, 6 with a
    // four-byte one. write_big switches at the same 256.
    return n < 256 ? n + 3 : n + 6;
}

static byte* write_big(byte* ep, Term big)
{
    const Uint n = big_bytes(big);
    if (n < 256) {
        *ep++ = EXT_BIGNUM8;
        *ep++ = (byte)n;
    } else {
        *ep++ = EXT_BIGNUM32;
        ep = ext_put32(ep, (Uint32)n);
    }
    *ep++ = big_sign(big);
    return big_to_bytes(big, ep);
}

// ---------------------------------------------------------------------------
// Floats

#define EXT_FLOAT_TEXT_BYTES 31

static byte* write_float(byte* ep, double d, Uint64 dflags)
{
    if (dflags & QRTS_DFLAG_NEW_FLOATS) {
        Uint64 bits;
        // Copies the bit pattern, so negative zero and other special values keep their exact bits.
        memcpy(&bits, &d, sizeof bits);
        *ep++ = EXT_FLOAT64;
        return ext_put64(ep, bits);
    }
    // The text has 20 digits after the point in exponent form; the point is
    // always '.', whatever the locale.
    *ep++ = EXT_FLOAT_TEXT;
    char text[64];
    const int n = snprintf(text, sizeof text, "%.20e", d);
    // The longest finite value has a sign, one digit, the point, 20 digits and an exponent such as
    // e-308, 28 characters in total, which leaves at least one zero byte after the text.
    QRTS_ASSERT(n > 0 && n < EXT_FLOAT_TEXT_BYTES);
    // The field has a fixed width; clearing it keeps old buffer contents out of the encoding, so
    // equal values give equal bytes.
    memset(ep, 0, EXT_FLOAT_TEXT_BYTES);
    for (int i = 0; i < n; i++)
        ep[i] = text[i] == ',' ? '.' : (byte)text[i];
    return ep + EXT_FLOAT_TEXT_BYTES;
}

// ---------------------------------------------------------------------------
// Pids, ports and references

// The node-name field of this node's identifiers: EXT_NIL in the internal
// variant and the node-local form.
static bool own_node_as_nil(Uint64 dflags) { return dflags & (QRTS_DFLAG_INTERNAL_TAGS | QRTS_DFLAG_LOCAL); }

static Uint own_node_size(QrtsAtomCacheMap* acmp, Uint64 dflags)
{
    // Must follow the same choice as write_own_node. In the named case this call also enters the
    // node name in the atom cache map.
    return own_node_as_nil(dflags) ? 1 : encode_atom_size(acmp, qrts_this_node->sysname, dflags);
}

// Writes the node name of an identifier of this node; *creation gets the
// creation to write.
static byte* write_own_node(QrtsAtomCacheMap* acmp, byte* ep, Uint64 dflags, Uint32* creation)
{
    if (own_node_as_nil(dflags)) {
        *creation = 0;
        *ep++ = EXT_NIL;
        return ep;
    }
    *creation = qrts_this_node->creation;
    return encode_atom(acmp, qrts_this_node->sysname, ep, dflags);
}

// Writes the tag, the node name, then number, serial and creation as 32-bit fields. Without the
// name that is 1 + 3 * 4 = 13 bytes, the constant in pid_size. Internal and external pids differ
// just in where the values come from.
static byte* write_pid(QrtsAtomCacheMap* acmp, byte* ep, Term pid, Uint64 dflags)
{
    Uint32 number, serial, creation;
    *ep++ = EXT_PID;
    if (is_internal_pid(pid)) {
        number = internal_pid_number(pid);
        serial = internal_pid_serial(pid);
        ep = write_own_node(acmp, ep, dflags, &creation);
    } else {
        number = external_pid_number(pid);
        serial = external_pid_serial(pid);
        creation = external_node(pid)->creation;
        ep = encode_atom(acmp, external_node(pid)->sysname, ep, dflags);
    }
    ep = ext_put32(ep, number);
    ep = ext_put32(ep, serial);
    return ext_put32(ep, creation);
}

static Uint pid_size(QrtsAtomCacheMap* acmp, Term pid, Uint64 dflags)
{
    if (is_internal_pid(pid))
        return 13 + own_node_size(acmp, dflags);
    return 13 + encode_atom_size(acmp, external_node(pid)->sysname, dflags);
}

// The number of a port is 64 bits wide and there is no serial, so the part outside the node name
// is 1 + 8 + 4 = 13 bytes, the constant in port_size.
static byte* write_port(QrtsAtomCacheMap* acmp, byte* ep, Term port, Uint64 dflags)
{
    Uint32 creation;
    Uint64 number;
    *ep++ = EXT_PORT_V4;
    if (is_internal_port(port)) {
        number = internal_port_number(port);
        ep = write_own_node(acmp, ep, dflags, &creation);
    } else {
        number = external_port_number(port);
        creation = external_node(port)->creation;
        ep = encode_atom(acmp, external_node(port)->sysname, ep, dflags);
    }
    ep = ext_put64(ep, number);
    return ext_put32(ep, creation);
}

static Uint port_size(QrtsAtomCacheMap* acmp, Term port, Uint64 dflags)
{
    if (is_internal_port(port))
        return 13 + own_node_size(acmp, dflags);
    return 13 + encode_atom_size(acmp, external_node(port)->sysname, dflags);
}

// Declared early because write_ref needs it before its definition among the bitstring helpers.
static byte* copy_object(byte* ep, const void* obj, size_t bytes);

static byte* write_ref(QrtsAtomCacheMap* acmp, byte* ep, Term ref, Uint64 dflags, OffHeap* off_heap)
{
    const Term* obj = boxed_val(ref);
    if (is_internal_ref(ref) && is_magic_ref_thing_with_hdr(obj)) {
        if (dflags & QRTS_DFLAG_INTERNAL_TAGS) {
            // The stored object owns one count of the binary through the copy.
            *ep++ = EXT_INTERNAL_MAGIC_REF;
            // The object behind the tag is accessed in place as a MagicRefThing, so it has to
            // start at a suitable address. The number of filler bytes depends on ep, which is why
            // ref_size reserves the maximum.
            ep = ext_internal_pad(ep);
            MagicRefThing* copy = (MagicRefThing*)ep;
            ep = copy_object(ep, obj, sizeof(MagicRefThing));
            // The raw copy duplicated the pointer without a count, so the count is taken here.
            // Linking the copy into off_heap then lets the owner of that list find it and give the
            // count back.
            qrts_bin_inc_refc(qrts_magic_binary_as_binary(copy->mb));
            qrts_offheap_link(off_heap, (Term*)copy);
            return ep;
        }
        // A later decode on this node finds the same binary by its numbers.
        qrts_magic_ref_save_bin__(ref);
    }
    // Ordinary and magic references have 3 numbers, pid references 5 (the
    // pid's halves), external ones what they keep.
    const QrtsRefNumbers nums = ref_numbers(ref);
    Uint32 creation;
    *ep++ = EXT_REF;
    // The count precedes the node name, and the creation comes before the numbers, unlike in a
    // pid, where the creation is last.
    ep = ext_put16(ep, nums.count);
    if (is_internal_ref(ref)) {
        ep = write_own_node(acmp, ep, dflags, &creation);
    } else {
        creation = external_node(ref)->creation;
        ep = encode_atom(acmp, external_node(ref)->sysname, ep, dflags);
    }
    ep = ext_put32(ep, creation);
    for (Uint i = 0; i < nums.count; i++)
        ep = ext_put32(ep, nums.num[i]);
    return ep;
}

static Uint ref_size(QrtsAtomCacheMap* acmp, Term ref, Uint64 dflags)
{
    const Term* obj = boxed_val(ref);
    if (is_internal_ref(ref)) {
        // An upper bound: the padding depends on the write address, which is not known while
        // sizing.
        if (is_magic_ref_thing_with_hdr(obj) && (dflags & QRTS_DFLAG_INTERNAL_TAGS))
            return 1 + EXT_INTERNAL_PAD_MAX + sizeof(MagicRefThing);
        // Tag, 16-bit count and 32-bit creation make 7 bytes, plus 4 for each number. An ordinary
        // reference with three numbers and the node written as nil takes 7 + 1 + 12 = 20.
        return 7 + own_node_size(acmp, dflags) + 4 * internal_ref_numbers(ref).count;
    }
    return 7 + encode_atom_size(acmp, external_node(ref)->sysname, dflags) + 4 * external_ref_numbers(ref).count;
}

// ---------------------------------------------------------------------------
// Bitstrings

// The binary handle of a bitstring over an off-heap binary, or null.
static BinRef* bitstring_bin_ref(Term bs)
{
    // A bitstring that is not a sub-bitstring has no separate binary behind it to refer to, so
    // callers copy its bytes.
    if (!is_sub_bits(bs))
        return nullptr;
    Term orig = sub_bits_val(bs)->orig;
    return is_bin_ref(orig) ? bin_ref_val(orig) : nullptr;
}

// Whether a bitstring over an off-heap binary is exactly the whole binary.
static bool bitstring_is_whole_binary(Term bs, const Binary* bin)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bs, &base, &offset, &bits);
    // Both ends must match. For a 10-byte binary, offset 0 with 80 bits is the whole; offset 8
    // with 72 bits ends at the same place but is not.
    return offset % 8 == 0 && base + offset / 8 == bin->orig_bytes && bits % 8 == 0 && bits / 8 == bin->orig_size;
}

static byte* copy_object(byte* ep, const void* obj, size_t bytes)
{
    memcpy(ep, obj, bytes);
    return ep + bytes;
}

// ---------------------------------------------------------------------------
// Lists

// The length of a proper list of at most 65535 integers 0..255, or -1; in
// *scanned the elements looked at.
static Sint byte_list_length(Term list, Uint* scanned)
{
    // Both passes call this function, which keeps their choice between EXT_BYTE_LIST and EXT_LIST
    // the same. [1, 2, 300] returns -1 with 3 scanned; the improper list [1, 2 | 3] returns -1
    // with 2 scanned. Callers charge the scan to their budget.
    Uint n = 0;
    while (is_list(list)) {
        const Term h = CAR(list_val(list));
        // The length field of EXT_BYTE_LIST has 16 bits, so a 65536th element sends the list to
        // the general form.
        if (!is_small(h) || unsigned_val(h) > 255 || n == 65535) {
            *scanned = n + 1;
            return -1;
        }
        n++;
        list = CDR(list_val(list));
    }
    *scanned = n;
    return is_nil(list) ? (Sint)n : -1;
}

// ---------------------------------------------------------------------------
// Maps

// The children of a hashmap node or head, and their count.
static const Term* hashmap_children(const Term* node, Uint* n)
{
    // The header decides both the count and where the children begin. A head carries the size of
    // the map in its second word, so its children start one word later than those of other nodes.
    const Term h = node[0];
    if (is_arity_value(h)) {  // a collision node: its leaves
        *n = arityval(h);
        return node + 1;
    }
    // A head holds either a full array of 16 children or as many as its header says.
    if (is_hashmap_head_header(h)) {
        *n = map_header_kind_subtag(h) == HAMT_SUBTAG_HEAD_ARRAY ? 16 : hashmap_header_children(h);
        return node + 2;
    }
    if (!is_hashmap_node_header(h))
        qrts_exit(QRTS_EXIT_ERROR, "bad header\r\n");
    *n = hashmap_header_children(h);
    return node + 1;
}

static Uint map_size(const Term* obj)
{
    // Works on the map's top object, not on inner nodes, whose second word is already a child.
    if (is_flatmap_header(obj[0]))
        return ((const Flatmap*)obj)->size;
    return obj[1];
}

// The exact term order decides small integers, atoms (by text) and floats
// (by bit pattern) at once.
int map_key_compare(const Term* a, const Term* b)
{
    // Reads one word from each side, the key, so it can be given pointers to (key, value) pairs.
    // The result is folded to -1, 0 or 1 because cutting a Sint down to int could lose its sign.
    const Sint c = qrts_cmp_term_exact(a[0], b[0]);
    return c < 0 ? -1 : c > 0;
}

// ---------------------------------------------------------------------------
// The sizing pass
//
// Work-stack entries are two words, the kind in the low two bits of the one
// pushed last: count terms at a pointer (count << 2), the rest of a list
// after a cell's head, or a child of a hashmap node.

#define SZ_RANGE 0
#define SZ_LIST_REST 1
#define SZ_HAMT_CHILD 2
// A range of 3 terms is stored as 3 << 2 = 12, whose low bits are 0; the other two kinds carry no
// count.
#define SZ_KIND_MASK 3

static void sz_push(WStack* s, const Term* ptr, Uint word)
{
    // Space for both words is reserved at once because the fast pushes do not grow the stack.
    qstack_reserve(s, 2);
    qstack_fast_push(s, (Term)ptr);
    qstack_fast_push(s, word);
}

static void sz_push_range(WStack* s, const Term* ptr, Uint count)
{
    // An empty range must not be pushed: sz_pop would read a term that is not there and wrap the
    // count around when subtracting 1.
    if (count)
        sz_push(s, ptr, (count << 2) | SZ_RANGE);
}

// Pushed in slot order, so the last slot comes out first.
static void sz_push_hamt_children(WStack* s, const Term* node)
{
    Uint n;
    const Term* children = hashmap_children(node, &n);
    for (Uint i = 0; i < n; i++)
        sz_push(s, &children[i], SZ_HAMT_CHILD);
}

// The next term to size, or THE_NON_VALUE when the stack is empty.
static Term sz_pop(WStack* s)
{
    // The loop is needed because an inner hashmap node yields no term itself; it is replaced by
    // its children and the search goes on.
    while (!qstack_is_empty(s)) {
        const Term word = s->sp[-1];
        Term* ptr = (Term*)s->sp[-2];
        switch (word & SZ_KIND_MASK) {
        case SZ_LIST_REST: {
            // The entry names a cell whose head was already handed out. If another cell follows,
            // that cell replaces the entry and its head is returned; otherwise the tail is
            // returned and sized like an element. For [a, b] the successive results after a are b
            // and the empty list, and the stack does not grow with the length.
            s->sp -= 2;
            const Term tail = CDR(ptr);
            if (!is_list(tail))
                return tail;
            sz_push(s, list_val(tail), SZ_LIST_REST);
            return CAR(list_val(tail));
        }
        case SZ_HAMT_CHILD: {
            s->sp -= 2;
            const Term child = *ptr;
            if (is_list(child)) {  // a leaf: its key, then its value
                sz_push_range(s, &CDR(list_val(child)), 1);
                return CAR(list_val(child));
            }
            sz_push_hamt_children(s, boxed_val(child));
            break;
        }
        default: {
            const Uint count = word >> 2;
            // The last term removes the entry; before that it is advanced in place. A word of 12
            // becomes 8 and then 4, with the pointer moving one term each time.
            if (count == 1) {
                s->sp -= 2;
            } else {
                s->sp[-2] = (Term)(ptr + 1);
                s->sp[-1] = ((count - 1) << 2) | SZ_RANGE;
            }
            return *ptr;
        }
        }
    }
    return THE_NON_VALUE;
}

// Walks the term with an explicit stack instead of recursion and adds its encoded size to *size. A
// null ctx gives one uninterrupted run. With ctx and reds, a spent budget returns
// QRTS_EXT_SIZE_YIELD, keeps the sum in ctx->result and leaves *size alone; the next call with the
// same context goes on from there. The result may exceed the bytes written, because of cached
// atoms and padding, but referenced binary bytes are counted apart in ctx->extra_size.
int encode_size_struct_int(TtbSizeContext* ctx, QrtsAtomCacheMap* acmp, Term obj, Uint64 dflags, Sint* reds,
                           Uint* size)
{
    Term default_stack[WSTACK_DEFAULT_SIZE];
    WStack s = qstack_on(default_stack);
    const bool internal = dflags & QRTS_DFLAG_INTERNAL_TAGS;
    // A context with a budget yields; without a budget it only keeps the
    // I/O-vector counts.
    const bool sliced = ctx && reds;
    Sint r = sliced ? *reds : 0;
    Uint result = *size;
    Sint vlen = ctx ? ctx->vlen : -1;
    // The internal variant stores handles of off-heap binaries inside the encoding, so it has no
    // use for separate I/O-vector entries.
    const bool iov = vlen >= 0 && !internal;

    // A resumed call ignores the obj and *size it was given and takes both from the context. The
    // local prefix was counted in the first slice and must not be added again.
    if (ctx && ctx->wstack.start) {
        restore_wstack(&s, &ctx->wstack);
        obj = ctx->obj;
        result = ctx->result;
    } else if (dflags & QRTS_DFLAG_LOCAL) {
        result += 5;  // EXT_LOCAL and the hash
        // The encoder flushes the prefix on its own so that the hashed part begins at an entry
        // boundary; that costs one entry.
        if (iov)
            vlen++;
    }

    // Every call sizes at least one term, so that any budget makes progress.
    bool first = true;
    while (is_value(obj)) {
        if (sliced) {
            // The budget is tested before the term is sized, so the term saved in ctx->obj has not
            // been counted yet and is done first on resumption.
            if (r <= 0 && !first) {
                ctx->result = result;
                ctx->obj = obj;
                ctx->vlen = vlen;
                save_wstack(&ctx->wstack, &s);
                *reds = 0;
                return QRTS_EXT_SIZE_YIELD;
            }
            r--;
            first = false;
        }
        switch (primary_tag(obj)) {
        case TAG_PRIMARY_IMMED1:
            if (is_atom(obj))
                result += encode_atom_size(acmp, obj, dflags);
            else if (is_nil(obj))
                result += 1;
            else if (is_small(obj))
                result += encode_small_size(obj);
            else if (is_internal_pid(obj))
                result += pid_size(acmp, obj, dflags);
            else if (is_internal_port(obj))
                result += port_size(acmp, obj, dflags);
            else
                qrts_tag_val_def_error();
            break;
        case TAG_PRIMARY_LIST: {
            Uint scanned;
            const Sint n = byte_list_length(obj, &scanned);
            // The scan costs one unit per two elements, even if the list turns out not to be a
            // byte list. This may take r below zero; the test at the top of the loop then yields.
            r -= (Sint)scanned / 2;
            if (n >= 0) {
                // Tag, 16-bit length and one byte per element, with no tail: [1, 2, 3] takes 6
                // bytes.
                result += 3 + (Uint)n;
            } else {
                result += 5;
                // The head is sized next and the stack entry stands for what follows it. The
                // continue skips sz_pop, which would replace the head with another term.
                sz_push(&s, list_val(obj), SZ_LIST_REST);
                obj = CAR(list_val(obj));
                continue;
            }
            break;
        }
        case TAG_PRIMARY_BOXED: {
            const Term* ptr = boxed_val(obj);
            const Term hdr = ptr[0];
            switch (header_kind(hdr)) {
            case ARITYVAL_SUBTAG: {
                const Uint arity = arityval(hdr);
                // Tag plus a one-byte or four-byte arity; the elements are counted as they come
                // off the stack.
                result += arity < 256 ? 2 : 5;
                sz_push_range(&s, ptr + 1, arity);
                break;
            }
            case POS_BIG_SUBTAG:
            case NEG_BIG_SUBTAG:
                result += big_encoded_size(obj);
                break;
            case FLOAT_SUBTAG:
                result += (dflags & QRTS_DFLAG_NEW_FLOATS) ? 9 : 1 + EXT_FLOAT_TEXT_BYTES;
                break;
            case HEAP_BITS_SUBTAG:
            case SUB_BITS_SUBTAG: {
                const BinRef* br = bitstring_bin_ref(obj);
                // Here the handle of the binary is stored instead of its bytes. A part of a binary
                // also needs the SubBits object that gives its position and length.
                if (internal && br) {
                    const Uint copies = bitstring_is_whole_binary(obj, br->val) ? sizeof(BinRef)
                                                                                 : sizeof(SubBits) + sizeof(BinRef);
                    result += 1 + EXT_INTERNAL_PAD_MAX + copies;
                    break;
                }
                byte* base;
                Uint offset, bits;
                qrts_get_bitstring(obj, &base, &offset, &bits);
                // True as soon as the length in bytes, rounded up, exceeds EXT_BINARY_MAX_BYTES.
                // If that limit were 10, 80 bits would pass (87 < 88) and 81 bits would not (88 >=
                // 88).
                if (bits + 7 >= (Uint)EXT_BINARY_MAX_BYTES * 8 + 8) {
                    qstack_destroy(&s);
                    return QRTS_EXT_SIZE_SYSTEM_LIMIT;
                }
                const Uint partial = bits % 8 ? 1 : 0;
                // encode_term_struct repeats this test to choose between referencing and copying.
                // If the two drift apart, the reserved buffer or the entry count no longer fits
                // what is written.
                if (iov && bits > QRTS_HEAP_BITS_LIMIT && offset % 8 == 0) {
                    // Referenced from the I/O vector, not copied: the bytes
                    // before it, and the binary itself.
                    vlen += 2 + (Sint)((result - ctx->last_result) >> 63);
                    // These bytes take no room in the output buffer, so they stay out of result;
                    // qrts_encode_dist_ext_size adds them back to work out the number of
                    // fragments.
                    ctx->extra_size += bits / 8;
                    result += 5 + partial;
                    // Marks how far the buffer bytes are covered by entries. The partial byte
                    // added afterwards lies beyond the mark and makes the test at the end count
                    // one more entry.
                    ctx->last_result = result;
                    result += partial;  // the final partial byte is copied
                } else {
                    // Tag, 32-bit length, a bit count if the last byte is partial, and the bytes
                    // themselves: 12 bits take 5 + 1 + 2 = 8.
                    result += 5 + partial + (bits + 7) / 8;
                }
                break;
            }
            case MAP_SUBTAG:
                if (is_flatmap_header(hdr)) {
                    const Flatmap* mp = (const Flatmap*)ptr;
                    result += 5;
                    // All keys before all values.
                    sz_push_range(&s, mp->values, mp->size);
                    sz_push_range(&s, tuple_val(mp->keys) + 1, mp->size);
                } else {
                    // Tag and 32-bit pair count; the children bring in the keys and values.
                    result += 5;
                    sz_push_hamt_children(&s, ptr);
                }
                break;
            case EXTERNAL_PID_SUBTAG:
                result += pid_size(acmp, obj, dflags);
                break;
            case EXTERNAL_PORT_SUBTAG:
                result += port_size(acmp, obj, dflags);
                break;
            case REF_SUBTAG:
            case EXTERNAL_REF_SUBTAG:
                result += ref_size(acmp, obj, dflags);
                break;
            case FUN_SUBTAG: {
                const FunThing* fun = (const FunThing*)ptr;
                // A fun that is not local is encoded by name as module, function and arity, with
                // no environment.
                if (!is_local_fun_header(hdr)) {
                    const QrtsCodeMFA_* mfa = &fun->entry.ep->info;
                    result += 1 + encode_atom_size(acmp, mfa->module, dflags) +
                              encode_atom_size(acmp, mfa->function, dflags) +
                              encode_small_size(make_small((Sint)mfa->arity));
                } else {
                    const qmb_fun_entry* fe = fun->entry.fe;
                    // The fixed part has to cover what the encoder writes with constant width:
                    // Size 4, arity 1, uniq 16, index 4 and the number of free variables 4. The
                    // signed casts match those of the encoder, since the sign changes the size of
                    // the integer.
                    result += 1 + EXT_FUN_FIXED_BYTES + encode_atom_size(acmp, fe->module, dflags) +
                              encode_small_size(make_small((Sint32)fe->old_index)) +
                              encode_small_size(make_small((Sint32)fe->old_uniq)) +
                              pid_size(acmp, qrts_init_process_id, dflags);
                    sz_push_range(&s, fun->env, fun_header_env_size(hdr));
                }
                break;
            }
            case BIN_REF_SUBTAG:
                // A BinRef is expected just as the object behind a sub-bitstring; meeting one as a
                // term of its own means a broken heap, so the process stops.
                qrts_exit(QRTS_EXIT_ERROR, "Internal data structure error (in encode_size_struct_int) %lx\n",
                          (unsigned long)obj);
            default:
                qrts_tag_val_def_error();
            }
            break;
        }
        default:
            qrts_tag_val_def_error();
        }
        obj = sz_pop(&s);
    }

    // Without this entry the flush at the end of the encode would have no room in the vector when
    // bytes follow the last binary.
    if (iov && result > ctx->last_result)
        vlen++;  // bytes follow the last referenced binary
    if (ctx) {
        ctx->vlen = vlen;
        ctx->obj = THE_NON_VALUE;
    }
    // The scan of a long list can overdraw the budget, and callers get 0 instead of a negative
    // rest.
    if (sliced)
        *reds = r < 0 ? 0 : r;
    qstack_destroy(&s);
    *size = result;
    return QRTS_EXT_SIZE_OK;
}

// Must be called with the flags that the matching qrts_encode_ext_2 call will use. If the limit is
// hit, *size stays at 1 and just the return value tells the caller.
int qrts_encode_ext_size_2(Term term, Uint64 dflags, Uint* size)
{
    *size = 1;  // the version byte
    return encode_size_struct_int(nullptr, nullptr, term, dflags, nullptr, size);
}

int qrts_encode_ext_size(Term term, Uint* size) { return qrts_encode_ext_size_2(term, QRTS_DFLAGS_TTB, size); }

// No version byte is counted, since qrts_encode_ext_qts writes none. The size includes the largest
// possible padding, so the encoder's returned end may lie before it.
Uint qrts_encode_ext_size_qts(Term term)
{
    Uint size = 0;
    // The internal variant references bitstrings: it never reaches the limit.
    encode_size_struct_int(nullptr, nullptr, term, QRTS_DFLAGS_INTERNAL, nullptr, &size);
    return size;
}

int qrts_encode_dist_ext_size(Term term, QrtsAtomCacheMap* acmp, TtbSizeContext* ctx, Uint* size, Sint* reds,
                              Sint* vlen_out, Uint* fragments)
{
    const Uint64 dflags = ctx->dflags;
    // The set-up belongs to the first slice. Later slices find a saved stack and skip it, while
    // the sum goes on from the context.
    if (!ctx->wstack.start) {
        if (ctx->vlen < 0)
            ctx->vlen = 0;
        if (dflags & QRTS_DFLAG_FRAGMENTS)
            ctx->fragment_size = QRTS_DIST_FRAGMENT_SIZE;
        if (!(dflags & (QRTS_DFLAG_ATOM_CACHE | QRTS_DFLAG_FRAGMENTS)))
            ++*size;  // the version byte
    }
    const int res = encode_size_struct_int(ctx, acmp, term, dflags, reds, size);
    if (res == QRTS_EXT_SIZE_OK) {
        // The bytes in the buffer and the referenced bytes are split together. With a fragment
        // size of 64, a total of 128 gives 127 / 64 + 1 = 2 fragments and 130 gives 3; a total of
        // 0 still gives one. The three extra entries per fragment allow for the two empty ones at
        // its start and for one entry cut in two at a fragment boundary.
        const Uint total = *size + ctx->extra_size;
        *fragments = ctx->fragment_size ? (total ? (total - 1) / ctx->fragment_size : 0) + 1 : 1;
        *vlen_out = ctx->vlen + 3 * (Sint)*fragments;
    }
    return res;
}

// ---------------------------------------------------------------------------
// The I/O vector

#define IOV_ENTRY_MAX (Uint(1) << 63)

// Appends len bytes at ptr, splitting them where a fragment is full or an entry reaches
// IOV_ENTRY_MAX. It does not check the arrays for room: they must have been sized from the counts
// of the sizing pass for the same term and flags.
void store_in_iovec(TtbEncodeContext* ctx, Binary* bin, Term term, byte* ptr, Uint len)
{
    for (;;) {
        Uint c;
        QrtsTtbFragment* frag = ctx->frag_ix >= 0 ? &ctx->fragments[ctx->frag_ix] : nullptr;
        if (frag && frag->size < ctx->fragment_size) {
            // Takes what still fits. With 70 of 100 bytes used and len 50, 30 bytes go here and
            // the next round opens a new fragment for the other 20.
            c = std::min(ctx->fragment_size - frag->size, len);
        } else {
            // Nothing left to store, so no empty fragment is opened.
            if (len == 0)
                break;
            // A new fragment begins with two empty entries for the header and
            // the control message of the distribution send side.
            frag = &ctx->fragments[++ctx->frag_ix];
            frag->vsize = 2;
            frag->size = 0;
            // The fragment gets no arrays of its own; it points into the shared ones, where its
            // entries lie in one run.
            frag->iov = &ctx->iov[ctx->vlen];
            frag->binv = &ctx->binv[ctx->vlen];
            frag->termv = ctx->termv ? &ctx->termv[ctx->vlen] : nullptr;
            for (int i = 0; i < 2; i++) {
                ctx->iov[ctx->vlen] = iovec{nullptr, 0};
                ctx->binv[ctx->vlen] = nullptr;
                if (ctx->termv)
                    ctx->termv[ctx->vlen] = THE_NON_VALUE;
                ctx->vlen++;
            }
            c = std::min(len, ctx->fragment_size);
        }
        while (c > 0) {
            const Uint n = std::min(c, IOV_ENTRY_MAX);
            ctx->iov[ctx->vlen] = iovec{ptr, n};
            ctx->binv[ctx->vlen] = bin;
            // With a term vector the entry records the term and takes no count. Without one, each
            // entry takes its own count of the binary, so a binary split over two entries is
            // counted twice and has to be released per entry.
            if (ctx->termv)
                ctx->termv[ctx->vlen] = term;
            else
                qrts_bin_inc_refc(bin);
            ctx->size += n;
            frag->size += n;
            frag->vsize++;
            ctx->vlen++;
            ptr += n;
            len -= n;
            c -= n;
        }
        if (len == 0)
            break;
    }
}

// One block holds all the arrays. The arguments must equal those given to qrts_ttb_iov_init, which
// cuts up the block without checking its size.
Uint qrts_ttb_iov_size(int use_termv, Sint vlen, Uint fragments)
{
    const Uint per_entry = sizeof(struct iovec) + sizeof(Binary*) + (use_termv ? sizeof(Term) : 0);
    return (Uint)vlen * per_entry + fragments * sizeof(QrtsTtbFragment);
}

void qrts_ttb_iov_init(TtbEncodeContext* ctx, int use_termv, byte* block, Sint vlen, Uint fragments,
                       Uint fragment_size)
{
    // The arrays follow one another with no gaps: iovecs, binary pointers, terms if wanted, then
    // fragments. The start of the block therefore has to be aligned for the most demanding of
    // these types.
    ctx->iov = (struct iovec*)block;
    block += (Uint)vlen * sizeof(struct iovec);
    ctx->binv = (Binary**)block;
    block += (Uint)vlen * sizeof(Binary*);
    if (use_termv) {
        ctx->termv = (Term*)block;
        block += (Uint)vlen * sizeof(Term);
    } else {
        ctx->termv = nullptr;
    }
    ctx->fragments = (QrtsTtbFragment*)block;
    // From here on vlen is the number of entries in use, not the number reserved.
    ctx->vlen = 0;
    ctx->size = 0;
    ctx->frag_ix = -1;
    ctx->fragment_size = fragment_size;
}

// Flushes the bytes written since cptr into the I/O vector.
static void flush_to_iovec(TtbEncodeContext* ctx, byte* ep)
{
    // The new entries point into the output buffer and do not copy it. Flushed bytes can therefore
    // still be changed in place, which is how list lengths, fun sizes and the hash are filled in
    // later.
    store_in_iovec(ctx, ctx->result_bin, THE_NON_VALUE, ctx->cptr, (Uint)(ep - ctx->cptr));
    ctx->cptr = ep;
}

// The Size of EXT_FUN in I/O-vector mode, when the Size field may already lie
// in flushed entries: the bytes after it in those entries and in the buffer.
static Uint calc_iovec_fun_size(TtbEncodeContext* ctx, byte* size_p, byte* ep)
{
    // The Size field is still in the unflushed part, so plain subtraction works. In both branches
    // the result includes the four bytes of the field itself.
    if (size_p >= ctx->cptr)
        return (Uint)(ep - size_p);
    Uint size = (Uint)(ep - ctx->cptr);
    Sint ix;
    // Walks back over the entries, adding up whole ones until it finds the entry that holds the
    // field. With 6 unflushed bytes, a 100-byte binary before them and the field 10 bytes from the
    // end of the entry before that, the size is 6 + 100 + 10 = 116. The empty entries at a
    // fragment start add nothing.
    for (ix = ctx->vlen - 1; ix >= 0; ix--) {
        const byte* base = (const byte*)ctx->iov[ix].iov_base;
        const Uint len = ctx->iov[ix].iov_len;
        if (base && size_p >= base && size_p < base + len) {
            size += (Uint)(base + len - size_p);
            break;
        }
        size += len;
    }
    // The walk has to end at the entry with the field; running off the front means that the
    // entries do not match the buffer.
    QRTS_ASSERT_ALWAYS(ix >= 0);
    return size;
}

// ---------------------------------------------------------------------------
// The writing pass
//
// Work-stack entries: the operands, then the operation code (popped first).

enum WsOp : Uint {
    WS_TERM = 0,           // term
    WS_LIST_NEXT = 1,      // cons cell, count so far, length field position
    WS_FUN_SIZE = 2,       // position of the Size field
    WS_BIN_CHUNK = 3,      // destination, source, source bit offset, destination bit offset, bits left
    WS_FLATMAP_PAIR = 4,   // keys pointer, values pointer, pairs left
    WS_HAMT_CHILD = 5,     // a child of a trie node
    // The sort operations belong to the deterministic encoding. They run in the order start,
    // continue as often as needed, push.
    WS_SORT_START = 7,     // sort map_items
    WS_SORT_CONTINUE = 8,  // resume a yielded sort of map_items
    WS_SORTED_PUSH = 9,    // push the sorted pairs for writing
    WS_LAST_ELEMENT = 10,  // element pointer
    // 11 + k: element pointer; write it, then push 10 + k with the next one.
};

static void ws_push1(WStack* s, Uint a, Uint op)
{
    qstack_reserve(s, 2);
    qstack_fast_push(s, a);
    qstack_fast_push(s, op);
}

// The operands come off in reverse, last one first, and each case in encode_term_struct pops them
// that way.
static void ws_push3(WStack* s, Uint a, Uint b, Uint c, Uint op)
{
    qstack_reserve(s, 4);
    qstack_fast_push(s, a);
    qstack_fast_push(s, b);
    qstack_fast_push(s, c);
    qstack_fast_push(s, op);
}

static void ws_push5(WStack* s, Uint a, Uint b, Uint c, Uint d, Uint e, Uint op)
{
    qstack_reserve(s, 6);
    qstack_fast_push(s, a);
    qstack_fast_push(s, b);
    qstack_fast_push(s, c);
    qstack_fast_push(s, d);
    qstack_fast_push(s, e);
    qstack_fast_push(s, op);
}

// Copies n bits and clears the unused low bits of a final partial byte.
static void copy_bits_zero_tail(byte* dst, Uint dst_offset, const byte* src, Uint src_offset, Uint n)
{
    // With nothing to copy, the masking below must not run, as it could clear bits of a byte this
    // call did not write.
    if (n == 0)
        return;
    if (src_offset % 8 == 0 && dst_offset % 8 == 0)
        memcpy(dst + dst_offset / 8, src + src_offset / 8, (n + 7) / 8);
    else
        qrts_copy_bits_fwd(src, src_offset, dst, dst_offset, n);
    // If the copy ends at bit 12, the mask is 0xFF << 4: the upper four bits of the second byte
    // stay and the lower four become zero. This keeps bits that lie past the end of the source out
    // of the encoding.
    const Uint end = dst_offset + n;
    if (end % 8)
        dst[end / 8] &= (byte)(0xFF << (8 - end % 8));
}

// The deterministic order of (key, value) pairs, for the sorts.
static int sort_pair_compare(const void* a, const void* b) { return map_key_compare((const Term*)a, (const Term*)b); }

static void* sort_alloc(size_t size, void* ctx) { return qrts_alloc(QRTS_ALC_T_TERM_TO_BINARY_DETERMINISTIC, size); }
static void sort_free(void* p, void* ctx) { qrts_free(QRTS_ALC_T_TERM_TO_BINARY_DETERMINISTIC, p); }

// Writes obj at ep, which must have the room found by the sizing pass for the same flags. The loop
// alternates: obj holds a term to write, or THE_NON_VALUE, and then the next stack operation
// supplies work. It returns 0 with the end in *res, or -1 when the budget of this slice is spent;
// the caller then calls again with the same context. Without ctx and reds it runs to the end in
// one go.
int encode_term_struct(TtbEncodeContext* ctx, QrtsAtomCacheMap* acmp, Term obj, byte* ep, Uint64 dflags,
                       OffHeap* off_heap, Sint* reds, byte** res)
{
    Term default_stack[WSTACK_DEFAULT_SIZE];
    WStack s = qstack_on(default_stack);
    const bool sliced = ctx && reds;
    Sint r = sliced ? *reds : 0;
    const bool internal = dflags & QRTS_DFLAG_INTERNAL_TAGS;
    const bool deterministic = dflags & QRTS_DFLAG_DETERMINISTIC;
    // The key and value pairs of one map under deterministic sorting. One array is enough, because
    // it is freed before any of its values, which may be maps themselves, is written.
    Term* map_items = nullptr;
    Term* map_next = nullptr;
    byte* hash_pos = nullptr;
    void* sort_state = nullptr;
    bool first = true;

    // The term is already written in full and just the hash is left, so the whole walk is skipped.
    if (ctx && ctx->hashing)
        goto resume_hash;
    if (ctx && ctx->wstack.start) {
        // As in the sizing pass, a resumed call ignores the obj and ep arguments and continues
        // from the saved ones.
        restore_wstack(&s, &ctx->wstack);
        obj = ctx->obj;
        ep = ctx->ep;
        map_items = ctx->map_items;
        map_next = ctx->map_next;
        sort_state = ctx->sort_state;
        hash_pos = ctx->hash_pos;
    } else if (dflags & QRTS_DFLAG_LOCAL) {
        *ep++ = EXT_LOCAL;
        // Four bytes are left open here, because the hash covers everything after them and is
        // known at the end.
        hash_pos = ep;
        ep += 4;
        if (ctx) {
            ctx->hash_pos = hash_pos;
            if (ctx->iovec) {
                // The prefix is flushed now so that the hashed bytes begin with the entry at
                // hash_start_ix. Otherwise the open hash field would share an entry with them and
                // be hashed too.
                flush_to_iovec(ctx, ep);
                ctx->hash_start_ix = ctx->vlen;
            }
        }
    }

    for (;;) {
        if (is_non_value(obj)) {
            if (qstack_is_empty(&s))
                break;
            const Uint op = qstack_pop(&s);
            switch (op) {
            case WS_TERM:
                obj = qstack_pop(&s);
                break;
            // count is the number of elements before this cell. For [a, b] the first cell pushes
            // the second with count 1, and the second, whose tail is no cell, writes 1 + 1 = 2
            // into the length field.
            case WS_LIST_NEXT: {
                byte* len_pos = (byte*)qstack_pop(&s);
                const Uint count = qstack_pop(&s);
                Term* cell = (Term*)qstack_pop(&s);
                const Term tail = CDR(cell);
                if (is_list(tail)) {
                    ws_push3(&s, (Uint)list_val(tail), count + 1, (Uint)len_pos, WS_LIST_NEXT);
                } else {
                    // The length is known just now, at the last cell. The tail is pushed below the
                    // head in turn, so it is written after it; an improper tail goes out the same
                    // way as the empty list.
                    ext_put32(len_pos, (Uint32)(count + 1));
                    ws_push1(&s, tail, WS_TERM);
                }
                obj = CAR(cell);
                break;
            }
            case WS_FUN_SIZE: {
                byte* size_p = (byte*)qstack_pop(&s);
                // Referenced binaries lie outside the buffer, so in I/O-vector mode the distance
                // between two buffer positions would leave them out.
                const Uint size = ctx && ctx->iovec ? calc_iovec_fun_size(ctx, size_p, ep) : (Uint)(ep - size_p);
                ext_put32(size_p, (Uint32)size);
                break;
            }
            case WS_BIN_CHUNK: {
                Uint bits = qstack_pop(&s);
                Uint dst_off = qstack_pop(&s);
                Uint src_off = qstack_pop(&s);
                const byte* src = (const byte*)qstack_pop(&s);
                byte* dst = (byte*)qstack_pop(&s);
                // With a budget of 100 the slice copies 800 bits, that is 100 bytes, and both bit
                // offsets move on by 800 while the base pointers stay. Whole bytes are copied, so
                // the clearing of a partial tail takes effect in the last chunk.
                if (sliced && bits > 8 * (Uint)(r > 1 ? r : 1)) {
                    // budget bytes in this slice (at least one); the rest in
                    // the next.
                    const Uint chunk = 8 * (Uint)(r > 1 ? r : 1);
                    copy_bits_zero_tail(dst, dst_off, src, src_off, chunk);
                    ws_push5(&s, (Uint)dst, (Uint)src, src_off + chunk, dst_off + chunk, bits - chunk, WS_BIN_CHUNK);
                    r = 0;
                    goto yield;
                }
                copy_bits_zero_tail(dst, dst_off, src, src_off, bits);
                // Copied bytes are charged one unit each; an overdrawn budget makes the next term
                // yield.
                r -= (Sint)((bits + 7) / 8);
                break;
            }
            case WS_FLATMAP_PAIR: {
                const Uint left = qstack_pop(&s);
                Term* vals = (Term*)qstack_pop(&s);
                Term* keys = (Term*)qstack_pop(&s);
                // The next pair is pushed below the current value, and the key is written at once,
                // which gives key, value, next key, next value.
                if (left > 1)
                    ws_push3(&s, (Uint)(keys + 1), (Uint)(vals + 1), left - 1, WS_FLATMAP_PAIR);
                ws_push1(&s, *vals, WS_TERM);
                obj = *keys;
                break;
            }
            case WS_HAMT_CHILD: {
                const Term child = qstack_pop(&s);
                if (is_list(child)) {
                    Term* leaf = list_val(child);
                    // In the deterministic mode the leaves are merely collected here; they are
                    // written after the sort.
                    if (deterministic) {
                        *map_next++ = CAR(leaf);
                        *map_next++ = CDR(leaf);
                    } else {
                        ws_push1(&s, CDR(leaf), WS_TERM);
                        obj = CAR(leaf);
                    }
                } else {
                    Uint n;
                    const Term* children = hashmap_children(boxed_val(child), &n);
                    for (Uint i = 0; i < n; i++)
                        ws_push1(&s, children[i], WS_HAMT_CHILD);
                }
                break;
            }
            case WS_SORT_START: {
                // Each pair takes two words, so six collected words are three pairs.
                const size_t n = (size_t)(map_next - map_items) / 2;
                if (!sliced) {
                    qrts_qsort(map_items, n, 2 * sizeof(Term), sort_pair_compare);
                    qstack_push(&s, WS_SORTED_PUSH);
                    break;
                }
                // On the budget: it may stop and go on in a later slice.
                qrts_qsort_vyl_gen_yielding(&r, &sort_state, nullptr, sort_alloc, sort_free, nullptr, 0, nullptr,
                                            map_items, n, 2 * sizeof(Term), sort_pair_compare);
                // A non-null sort_state means that the sort ran out of budget; the operation left
                // on the stack decides how the next slice goes on.
                qstack_push(&s, sort_state ? WS_SORT_CONTINUE : WS_SORTED_PUSH);
                if (sort_state)
                    goto yield;
                break;
            }
            case WS_SORT_CONTINUE:
                qrts_qsort_vyl_gen_continue(&r, &sort_state, nullptr);
                qstack_push(&s, sort_state ? WS_SORT_CONTINUE : WS_SORTED_PUSH);
                if (sort_state)
                    goto yield;
                break;
            case WS_SORTED_PUSH: {
                const Uint n = (Uint)(map_next - map_items) / 2;
                qstack_reserve(&s, 4 * n);
                // Pushed from the last pair to the first, with each value below its key, so the
                // smallest key comes off first.
                for (Uint i = n; i-- > 0;) {
                    qstack_fast_push(&s, map_items[2 * i + 1]);
                    qstack_fast_push(&s, WS_TERM);
                    qstack_fast_push(&s, map_items[2 * i]);
                    qstack_fast_push(&s, WS_TERM);
                }
                qrts_free(QRTS_ALC_T_TERM_TO_BINARY_DETERMINISTIC, map_items);
                // Cleared before the first pair is written: a map inside one of the values checks
                // that the array is free and then allocates its own.
                map_items = map_next = nullptr;
                break;
            }
            default: {
                // An array element: WS_LAST_ELEMENT, or 11 + k with k more after it.
                Term* ptr = (Term*)qstack_pop(&s);
                QRTS_ASSERT(op >= WS_LAST_ELEMENT);
                // The entry turns into one for the following element before the current one is
                // written, so an array takes up a single entry however long it is.
                if (op > WS_LAST_ELEMENT)
                    ws_push1(&s, (Uint)(ptr + 1), op - 1);
                obj = *ptr;
                break;
            }
            }
            continue;
        }

        if (sliced) {
            // Every call writes at least one term, so that any budget makes
            // progress.
            if (r < 2 && !first)
                goto yield;
            r--;
            first = false;
        }

        switch (primary_tag(obj)) {
        case TAG_PRIMARY_IMMED1:
            if (is_atom(obj))
                ep = encode_atom(acmp, obj, ep, dflags);
            else if (is_nil(obj))
                *ep++ = EXT_NIL;
            else if (is_small(obj))
                ep = write_small(ep, signed_val(obj));
            else if (is_internal_pid(obj))
                ep = write_pid(acmp, ep, obj, dflags);
            else if (is_internal_port(obj))
                ep = write_port(acmp, ep, obj, dflags);
            else
                qrts_tag_val_def_error();
            break;
        case TAG_PRIMARY_LIST: {
            Uint scanned;
            const Sint n = byte_list_length(obj, &scanned);
            if (n >= 0) {
                *ep++ = EXT_BYTE_LIST;
                ep = ext_put16(ep, (Uint)n);
                for (Term l = obj; is_list(l); l = CDR(list_val(l)))
                    *ep++ = (byte)unsigned_val(CAR(list_val(l)));
                // The copying of a byte list is charged after the fact, one unit per element; a
                // list is not cut in the middle because it has at most 65535 bytes.
                r -= n;
            } else {
                *ep++ = EXT_LIST;
                byte* len_pos = ep;
                // Leaves room for the element count, which WS_LIST_NEXT fills in at the last cell.
                ep += 4;
                r -= (Sint)scanned / 2;
                ws_push3(&s, (Uint)list_val(obj), 0, (Uint)len_pos, WS_LIST_NEXT);
            }
            break;
        }
        case TAG_PRIMARY_BOXED: {
            Term* ptr = boxed_val(obj);
            const Term hdr = ptr[0];
            switch (header_kind(hdr)) {
            case ARITYVAL_SUBTAG: {
                const Uint arity = arityval(hdr);
                if (arity < 256) {
                    *ep++ = EXT_TUPLE8;
                    *ep++ = (byte)arity;
                } else {
                    *ep++ = EXT_TUPLE32;
                    ep = ext_put32(ep, (Uint32)arity);
                }
                // An arity of 1 gives operation 10, the last element; an arity of 3 gives 12, then
                // 11, then 10. An empty tuple must push nothing, as 0 + 9 is the code of
                // WS_SORTED_PUSH.
                if (arity)
                    ws_push1(&s, (Uint)(ptr + 1), arity + 9);
                break;
            }
            case POS_BIG_SUBTAG:
            case NEG_BIG_SUBTAG:
                ep = write_big(ep, obj);
                break;
            case FLOAT_SUBTAG:
                ep = write_float(ep, float_val(obj), dflags);
                break;
            case HEAP_BITS_SUBTAG:
            case SUB_BITS_SUBTAG: {
                BinRef* br = bitstring_bin_ref(obj);
                if (internal && br) {
                    SubBits* sb = sub_bits_val(obj);
                    if (sb->base_flags & QRTS_SUB_BITS_VOLATILE)
                        qrts_pin_writable_binary(sb, br);
                    const bool whole = bitstring_is_whole_binary(obj, br->val);
                    *ep++ = whole ? EXT_INTERNAL_BINARY_REF : EXT_INTERNAL_BITSTRING_REF;
                    ep = ext_internal_pad(ep);
                    if (!whole)
                        ep = copy_object(ep, sb, sizeof(SubBits));
                    BinRef* copy = (BinRef*)ep;
                    // The order and the sizes of the copied objects match those counted in the
                    // sizing pass: SubBits first if it is needed, then BinRef.
                    ep = copy_object(ep, br, sizeof(BinRef));
                    // The stored object owns one count of the binary.
                    qrts_bin_inc_refc(copy->val);
                    qrts_offheap_link(off_heap, (Term*)copy);
                    break;
                }
                byte* base;
                Uint offset, bits;
                qrts_get_bitstring(obj, &base, &offset, &bits);
                // A 12-bit string has bytes = 2 and rest = 4; the extra count after the length
                // tells the reader how many bits of the last byte are used.
                const Uint rest = bits % 8;
                const Uint bytes = (bits + 7) / 8;
                if (rest) {
                    *ep++ = EXT_BITSTRING;
                    ep = ext_put32(ep, (Uint32)bytes);
                    *ep++ = (byte)rest;
                } else {
                    *ep++ = EXT_BINARY;
                    ep = ext_put32(ep, (Uint32)bytes);
                }
                if (ctx && ctx->iovec && bits > QRTS_HEAP_BITS_LIMIT && offset % 8 == 0) {
                    // The whole bytes are referenced from the I/O vector;
                    // only a final partial byte is copied.
                    flush_to_iovec(ctx, ep);
                    store_in_iovec(ctx, br->val, obj, base + offset / 8, bits / 8);
                    if (rest) {
                        *ep = 0;
                        // The last bits start at the end of the referenced whole bytes. With
                        // offset 0 and 1004 bits, 125 bytes are referenced and the 4 bits from bit
                        // 1000 on are copied; that byte goes out with the next flush.
                        copy_bits_zero_tail(ep, 0, base, offset + bits - rest, rest);
                        ep++;
                    }
                } else if (!sliced || bytes <= 8 * (Uint)r) {
                    copy_bits_zero_tail(ep, 0, base, offset, bits);
                    ep += bytes;
                } else {
                    ws_push5(&s, (Uint)ep, (Uint)base, offset, 0, bits, WS_BIN_CHUNK);
                    // ep moves past the bytes before they are copied. The stack entry carries the
                    // destination, so the copy can take several slices without affecting ep.
                    ep += bytes;
                }
                break;
            }
            case MAP_SUBTAG: {
                const Uint n = map_size(ptr);
                *ep++ = EXT_MAP;
                ep = ext_put32(ep, (Uint32)n);
                if (n == 0)
                    break;
                if (deterministic) {
                    QRTS_ASSERT(!map_items);
                    map_items = (Term*)qrts_alloc(QRTS_ALC_T_TERM_TO_BINARY_DETERMINISTIC, 2 * n * sizeof(Term));
                    map_next = map_items;
                    // Pushed before the hashmap children, so it comes off after the last of them,
                    // when all pairs of the map have been collected.
                    qstack_push(&s, WS_SORT_START);
                    if (is_flatmap_header(hdr)) {
                        const Flatmap* mp = (const Flatmap*)ptr;
                        const Term* keys = tuple_val(mp->keys) + 1;
                        for (Uint i = 0; i < n; i++) {
                            *map_next++ = keys[i];
                            *map_next++ = mp->values[i];
                        }
                        break;
                    }
                } else if (is_flatmap_header(hdr)) {
                    Flatmap* mp = (Flatmap*)ptr;
                    ws_push3(&s, (Uint)(tuple_val(mp->keys) + 1), (Uint)mp->values, n, WS_FLATMAP_PAIR);
                    break;
                }
                Uint nc;
                const Term* children = hashmap_children(ptr, &nc);
                // Reached by hashmaps in both modes. The operation at the leaves then either
                // writes the pair or collects it.
                for (Uint i = 0; i < nc; i++)
                    ws_push1(&s, children[i], WS_HAMT_CHILD);
                break;
            }
            case EXTERNAL_PID_SUBTAG:
                ep = write_pid(acmp, ep, obj, dflags);
                break;
            case EXTERNAL_PORT_SUBTAG:
                ep = write_port(acmp, ep, obj, dflags);
                break;
            case REF_SUBTAG:
            case EXTERNAL_REF_SUBTAG:
                ep = write_ref(acmp, ep, obj, dflags, off_heap);
                break;
            case FUN_SUBTAG: {
                FunThing* fun = (FunThing*)ptr;
                // As in the sizing pass, such a fun is written as three plain values and carries
                // no Size field.
                if (!is_local_fun_header(hdr)) {
                    const QrtsCodeMFA_* mfa = &fun->entry.ep->info;
                    *ep++ = EXT_EXPORT;
                    ep = encode_atom(acmp, mfa->module, ep, dflags);
                    ep = encode_atom(acmp, mfa->function, ep, dflags);
                    ep = write_small(ep, (Sint)mfa->arity);
                    break;
                }
                const qmb_fun_entry* fe = fun->entry.fe;
                const Uint num_free = fun_header_env_size(hdr);
                *ep++ = EXT_FUN;
                // Size is known once everything of the fun is written.
                ws_push1(&s, (Uint)ep, WS_FUN_SIZE);
                // The WS_FUN_SIZE entry remembers this position. The free variables are pushed
                // above it further down, so it comes off after they and their contents are
                // written.
                ep += 4;
                *ep++ = (byte)fun_header_arity(hdr);
                memcpy(ep, fe->uniq, 16);
                ep += 16;
                ep = ext_put32(ep, fe->index);
                ep = ext_put32(ep, (Uint32)num_free);
                ep = encode_atom(acmp, fe->module, ep, dflags);
                ep = write_small(ep, (Sint32)fe->old_index);
                ep = write_small(ep, (Sint32)fe->old_uniq);
                // The pid becomes part of the encoding, so the first process must exist before a
                // local fun is encoded.
                QRTS_ASSERT(is_pid(qrts_init_process_id));
                ep = write_pid(acmp, ep, qrts_init_process_id, dflags);
                if (num_free)
                    ws_push1(&s, (Uint)fun->env, num_free + 9);
                break;
            }
            default:
                qrts_tag_val_def_error();
            }
            break;
        }
        default:
            qrts_tag_val_def_error();
        }
        // The term is done; the next round takes its work from the stack.
        obj = THE_NON_VALUE;
    }

    qstack_destroy(&s);
    // The last bytes have to be in the vector before the hash below runs over its entries.
    if (ctx && ctx->iovec)
        flush_to_iovec(ctx, ep);

    if (dflags & QRTS_DFLAG_LOCAL) {
        // Without a budget or an I/O vector the bytes lie in one piece and are hashed at once,
        // starting after the hash field itself.
        if (!sliced && !(ctx && ctx->iovec)) {
            ext_put32(hash_pos, block_hash_bytes(hash_pos + 4, (Uint64)(ep - hash_pos - 4), qrts_ext_local_seed));
        } else {
            // A later slice jumps in at resume_hash with none of the local values set, so the end
            // position and the hash state live in the context.
            ctx->ep = ep;
            ctx->hashing = 1;
            if (ctx->iovec)
                qrts_iov_block_hash_init(&ctx->hash_state.iov_run, &ctx->iov[ctx->hash_start_ix],
                                         (Uint64)(ctx->vlen - ctx->hash_start_ix), qrts_ext_local_seed);
            else
                qrts_block_hash_init(&ctx->hash_state.run, hash_pos + 4, (Uint64)(ep - hash_pos - 4),
                                     qrts_ext_local_seed);
        // A budget of 10 units allows 1280 bytes. The value left in budget is taken as the bytes
        // used and rounded up to units: 130 bytes cost 2.
        resume_hash:
            // 128 bytes per unit.
            Uint budget = sliced ? (Uint)(r > 0 ? r : 0) * 128 : ~(Uint)0;
            Uint32 hash;
            const int done = ctx->iovec ? qrts_iov_block_hash(&hash, &budget, &ctx->hash_state.iov_run)
                                        : qrts_block_hash(&hash, &budget, &ctx->hash_state.run);
            if (!done) {
                *reds = 0;
                // hashing stays set, so the next call comes straight back here.
                return -1;
            }
            r -= (Sint)((budget + 127) / 128);
            ctx->hashing = 0;
            ep = ctx->ep;
            ext_put32(ctx->hash_pos, hash);
        }
    }

    if (ctx) {
        ctx->obj = THE_NON_VALUE;
        ctx->map_items = ctx->map_next = nullptr;
        ctx->sort_state = nullptr;
    }
    if (sliced)
        *reds = r < 0 ? 0 : r;
    *res = ep;
    return 0;

yield:
    // Reached on a budgeted run, so ctx is not null. The local state moves to the context as a
    // whole: a variable added to the loop that must outlive a slice has to be saved here and
    // restored at the top. *res is not written.
    ctx->ep = ep;
    ctx->obj = obj;
    ctx->map_items = map_items;
    ctx->map_next = map_next;
    ctx->sort_state = sort_state;
    ctx->hash_pos = hash_pos;
    save_wstack(&ctx->wstack, &s);
    *reds = 0;
    return -1;
}

void qrts_encode_ext_2(Term term, Uint64 dflags, byte** ext)
{
    byte* ep = *ext;
    *ep++ = EXT_VERSION;
    // With neither a context nor a budget the encoder has no reason to yield, so a result other
    // than 0 is treated as fatal. On return *ext points after the last byte.
    if (encode_term_struct(nullptr, nullptr, term, ep, dflags, nullptr, nullptr, &ep) != 0)
        qrts_exit(QRTS_EXIT_ERROR, "%s:%d:qrts_encode_ext(): Internal data structure error\n", __FILE__, __LINE__);
    *ext = ep;
}

void qrts_encode_ext(Term term, byte** ext) { qrts_encode_ext_2(term, QRTS_DFLAGS_TTB, ext); }

// Writes without a version byte. Off-heap objects stored in the encoding are linked into off_heap
// and hold counts, so the encoding must not be dropped without releasing what that list holds.
byte* qrts_encode_ext_qts(Term term, byte* ext, OffHeap* off_heap)
{
    byte* end;
    if (encode_term_struct(nullptr, nullptr, term, ext, QRTS_DFLAGS_INTERNAL, off_heap, nullptr, &end) != 0)
        qrts_exit(QRTS_EXIT_ERROR, "%s:%d:qrts_encode_ext_qts(): Internal data structure error\n", __FILE__,
                  __LINE__);
    return end;
}

int qrts_encode_dist_ext(Term term, byte** ext, Uint64 dflags, QrtsAtomCacheMap* acmp, TtbEncodeContext* ctx,
                         Uint* fragments, Sint* reds)
{
    // Runs at the start of an encode but not when resuming, or the version byte would be written
    // once per slice. cptr is set first, so that the version byte is part of the first flush.
    if (!ctx->wstack.start && !ctx->hashing) {
        ctx->cptr = *ext;
        if (!(dflags & (QRTS_DFLAG_ATOM_CACHE | QRTS_DFLAG_PENDING | QRTS_DFLAG_FRAGMENTS)))
            *(*ext)++ = EXT_VERSION;
        // Entries already in the vector mean that an earlier message was encoded with this context
        // and that the payload follows. The index of its first entry is stored at payload_ix_pos.
        if ((dflags & QRTS_DFLAG_PENDING) && ctx->vlen) {
            // The payload: room for a version byte that the pending header's
            // finalisation may need, outside the I/O vector.
            ++*ext;
            ctx->cptr = *ext;
            ext_put32(ctx->payload_ix_pos, (Uint32)ctx->vlen);
        }
    }
    const int res = encode_term_struct(ctx, acmp, term, *ext, dflags, nullptr, reds, ext);
    // While the encode is unfinished, the current fragment may still grow and is not counted: with
    // frag_ix 2 the caller gets 2 before the end and 3 after it.
    if (fragments)
        *fragments = (Uint)(res == 0 ? ctx->frag_ix + 1 : ctx->frag_ix);
    // Stored after each call, yielded or finished, so the header holds the current flags.
    if (dflags & QRTS_DFLAG_PENDING)
        ext_put64(ctx->pending_flags_pos, ctx->pending_flags);
    return res;
}

// ---------------------------------------------------------------------------
// The node-instance seed

void qrts_late_init_external(void)
{
    // STAND-IN: reads the platform's clocks until the time layer
    // (qrts_get_time_offset, qrts_get_monotonic_time) is in the tree.
    struct timespec mono, real;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    const Sint64 mono_ns = (Sint64)mono.tv_sec * 1000000000 + mono.tv_nsec;
    // The wall-clock time at which the monotonic clock would have read zero; it is part of the
    // hashed data, while the monotonic time itself enters as the initial value of the hash.
    const Sint64 offset = (Sint64)real.tv_sec * 1000000000 + real.tv_nsec - mono_ns;

    const size_t host_max = 256;
    // Sized for the three parts that follow: the clock offset, the host name and up to 32 bytes of
    // process id text.
    byte* buf = (byte*)qrts_alloc(QRTS_ALC_T_TMP, sizeof offset + host_max + 32);
    size_t len = 0;
    memcpy(buf, &offset, sizeof offset);
    len += sizeof offset;
    char host[host_max];
    // If the host name cannot be read it is left out, and the seed rests on the clocks and the
    // process id.
    if (sys_get_hostname(host, host_max) == 0) {
        // A name that fills the buffer may come back without a terminator, and strlen would then
        // run past the array.
        host[host_max - 1] = '\0';
        const size_t n = strlen(host);
        memcpy(buf + len, host, n);
        len += n;
    }
    // Written over the end of the host name without its terminator. It sets apart two instances
    // that start on the same host.
    sys_get_pid((char*)buf + len, 32);
    len += strlen((char*)buf + len);
    // Just the low 32 bits of the monotonic time are used as the initial value. A second call
    // would give another seed, and hashes made earlier would no longer match.
    qrts_ext_local_seed = block_hash_bytes(buf, len, (Uint32)mono_ns);
    qrts_free(QRTS_ALC_T_TMP, buf);
}
