// The decoder of the external term format: the size pass, which checks the
// bytes and counts heap words, and the build pass.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/dist/qrts_ext.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/dist/qrts_ext_internal.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_logger.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "sys/posix/qrts_exit.h"

// A budget that never runs out, for passes without a context.
#define UNLIMITED_BUDGET ((Sint)1 << 62)

// The largest magnitude of EXT_BIGNUM32 in bytes: the largest bignum.
#define EXT_BIGNUM_MAX_BYTES 524280
static_assert(EXT_BIGNUM_MAX_BYTES == BIG_MAX_DIGITS * 8);

// Identifiers of this node as other nodes see them.
#define QRTS_MAX_PID_NUMBER (Uint(1) << QRTS_PID_NUMBER_BITS)
#define QRTS_MAX_PORT_NUMBER (Uint(1) << 60)
#define QRTS_MAX_REF_FIRST_WORD (Uint32(1) << 18)
#define QRTS_REF_PID_BIT (Uint32(1) << 16)    // in the second word: a pid reference
#define QRTS_REF_MAGIC_BIT (Uint32(1) << 17)  // in the second word: a magic reference
#define EXT_MAX_V1_CREATION 3

// ---------------------------------------------------------------------------
// The size pass

static bool is_atom_tag(byte tag)
{
    switch (tag) {
    case EXT_INTERNAL_ATOM16:
    case EXT_INTERNAL_ATOM24:
    case ATOM_CACHE_REF:
    case EXT_ATOM_LATIN1:
    case EXT_ATOM8_LATIN1:
    case EXT_ATOM_UTF8:
    case EXT_ATOM8_UTF8:
        return true;
    default:
        return false;
    }
}

// Bytes after the node atom of an identifier of this form: its numbers and
// creation.
static Uint32 identifier_tail_bytes(byte tag)
{
    switch (tag) {
    case EXT_PID:
    case EXT_PORT_V4:
        return 12;
    case EXT_PID_V1:
        return 9;
    case EXT_PORT:
        return 8;
    default:  // EXT_PORT_V1, EXT_REF_V1
        return 5;
    }
}

// Heap words of a bitstring of len bytes: on the heap up to 64 bytes, else a
// binary handle and a bit range.
static Sint bitstring_heap_words(Uint len) { return len <= QRTS_HEAP_BITS_LIMIT_BYTES ? (Sint)(len + 7) / 8 + 2 : 8; }

// Heap words of a decoded map of more than 32 pairs: its n (key, value)
// cells, then the trie built over them. The trie's words are bounded, not
// estimated, so that the build never needs more than the size pass counted:
// below the head, a node of level 1 to 15 exists for each prefix of hash
// nibbles that two or more keys share (at most n / 2 per level), and a
// collision node for each full hash that two or more keys share (at most
// n / 2); each node takes one header word and one word per child, the head
// two header words, and every node but the head and every leaf is one
// child. So 2 + 2 * 16 * (n / 2) + n words at most.
static Sint hashmap_decode_words(Uint n) { return (Sint)(2 * n + 2 + 16 * (n / 2) * 2 + n); }

// The internal copies of handles and bit ranges start on an 8-byte boundary;
// the bytes before them are zero.
static bool skip_internal_pad(const byte** epp, const byte* end, Uint copy_bytes)
{
    const byte* ep = *epp;
    const Uint pad = ext_internal_pad_len(ep);
    if ((Uint)(end - ep) < pad + copy_bytes)
        return false;
    for (Uint i = 0; i < pad; i++)
        if (ep[i])
            return false;
    *epp = ep + pad;
    return true;
}

Sint ext_decoded_size(const byte* ext, const byte* end, int internal_tags, B2tContext* ctx)
{
    B2tSizeState st;
    Sint budget = ctx ? ctx->budget : UNLIMITED_BUDGET;
    if (ctx && ctx->state == B2T_SIZE) {
        st = ctx->u.sc;
    } else {
        st = B2tSizeState{};
        st.ep = ext;
        st.terms = 1;
    }
    // The position and the counts live in locals during the loop, stored
    // back on a yield: the block hash takes st's address, which would keep
    // its fields in memory.
    const byte* ep = st.ep;
    Uint32 terms = st.terms;
    Sint heap_size = st.heap_size;

#define NEED(n)                             \
    do {                                    \
        if ((Uint)(end - ep) < (Uint)(n))   \
            goto fail;                      \
    } while (0)
#define ADD_TERMS(n)                                   \
    do {                                               \
        if ((Uint64)terms + (Uint64)(n) > 0xFFFFFFFFu) \
            goto fail;                                 \
        terms += (Uint32)(n);                          \
    } while (0)

    for (;;) {
        if (st.lext_hashing) {
            // The node-local term is complete: check its hash, 1 unit per byte.
            Uint hash_budget = (Uint)(budget > 0 ? budget : 0);
            Uint32 hash;
            if (!qrts_block_hash(&hash, &hash_budget, &st.lext_state)) {
                budget = 0;
                goto yield;
            }
            budget -= (Sint)hash_budget;
            if (hash != ext_get32(st.lext_hash))
                goto fail;
            st.lext_hashing = 0;
            st.lext_hash = nullptr;
        }
        if (terms == 0)
            break;
        if (budget <= 0)
            goto yield;
        budget--;

        NEED(1);
        const byte tag = *ep++;
        // The node name of a pid, port or reference: an atom, or EXT_NIL for
        // this node in the internal variant and inside EXT_LOCAL.
        const bool is_node_atom = st.node_atom;
        if (is_node_atom) {
            if (!is_atom_tag(tag) && !(tag == EXT_NIL && (internal_tags || st.lext_hash)))
                goto fail;
            st.node_atom = 0;
        }
        Uint32 follow = 0;     // terms that follow this tag
        bool consumes = true;  // the tag fills one term
        switch (tag) {
        case EXT_FLOAT64:
            NEED(8);
            ep += 8;
            heap_size += FLOAT_SIZE_OBJECT;
            break;
        case EXT_INTERNAL_ATOM16:
            NEED(2);
            ep += 2;
            break;
        case EXT_INTERNAL_ATOM24:
            NEED(3);
            ep += 3;
            break;
        case EXT_INTERNAL_BINARY_REF:
            if (!internal_tags || !skip_internal_pad(&ep, end, sizeof(BinRef)))
                goto fail;
            ep += sizeof(BinRef);
            heap_size += QRTS_REFC_BITS_SIZE;
            break;
        case EXT_INTERNAL_BITSTRING_REF:
            if (!internal_tags || !skip_internal_pad(&ep, end, sizeof(SubBits) + sizeof(BinRef)))
                goto fail;
            ep += sizeof(SubBits) + sizeof(BinRef);
            heap_size += QRTS_REFC_BITS_SIZE;
            break;
        case EXT_INTERNAL_MAGIC_REF:
            if (!internal_tags || !skip_internal_pad(&ep, end, sizeof(MagicRefThing)))
                goto fail;
            ep += sizeof(MagicRefThing);
            heap_size += MAGIC_REF_THING_SIZE;
            break;
        case EXT_BITSTRING: {
            NEED(5);
            const Uint len = ext_get32(ep);
            const Uint bits = ep[4];
            ep += 5;
            if (len ? (bits < 1 || bits > 8) : bits != 0)
                goto fail;
            NEED(len);
            ep += len;
            heap_size += bitstring_heap_words(len);
            break;
        }
        case ATOM_CACHE_REF:
            NEED(1);
            ep += 1;
            break;
        case EXT_PID:
        case EXT_PID_V1:
        case EXT_PORT:
        case EXT_PORT_V1:
        case EXT_PORT_V4:
        case EXT_REF_V1:
            // A node atom, then fixed-size numbers and creation.
            follow = 1;
            st.node_atom = 1;
            st.atom_extra_skip = identifier_tail_bytes(tag);
            heap_size += 4;
            break;
        case EXT_REF:
        case EXT_REF_V2: {
            NEED(2);
            const Uint len = ext_get16(ep);
            ep += 2;
            if (len > QRTS_PID_REF_NUMBERS)
                goto fail;
            follow = 1;
            st.node_atom = 1;
            st.atom_extra_skip = (Uint32)((tag == EXT_REF ? 4 : 1) + 4 * len);
            heap_size += (Sint)(len / 2 + 4);
            break;
        }
        case EXT_UINT8:
            NEED(1);
            ep += 1;
            break;
        case EXT_INT32:
            NEED(4);
            ep += 4;
            break;
        case EXT_FLOAT_TEXT:
            NEED(31);
            ep += 31;
            heap_size += FLOAT_SIZE_OBJECT;
            break;
        case EXT_ATOM_LATIN1:
        case EXT_ATOM_UTF8: {
            NEED(2);
            const Uint len = ext_get16(ep);
            if (len > (tag == EXT_ATOM_LATIN1 ? MAX_ATOM_CHARACTERS : MAX_ATOM_SZ_LIMIT))
                goto fail;
            ep += 2;
            NEED(len);
            ep += len;
            break;
        }
        case EXT_ATOM8_LATIN1:
        case EXT_ATOM8_UTF8: {
            NEED(1);
            const Uint len = *ep++;
            NEED(len);
            ep += len;
            break;
        }
        case EXT_TUPLE8:
        case EXT_TUPLE32: {
            // Every element takes at least a byte.
            const Uint width = tag == EXT_TUPLE8 ? 1 : 4;
            NEED(width);
            const Uint arity = width == 1 ? *ep : ext_get32(ep);
            ep += width;
            if (arity > (Uint)(end - ep))
                goto fail;
            ADD_TERMS(arity);
            if (arity)
                heap_size += (Sint)arity + 1;
            break;
        }
        case EXT_NIL:
            break;
        case EXT_BYTE_LIST: {
            NEED(2);
            const Uint len = ext_get16(ep);
            ep += 2;
            NEED(len);
            ep += len;
            heap_size += 2 * (Sint)len;
            break;
        }
        case EXT_LIST: {
            NEED(4);
            const Uint len = ext_get32(ep);
            ep += 4;
            if (len > (Uint)(end - ep))
                goto fail;
            ADD_TERMS(len + 1);
            heap_size += 2 * (Sint)len;
            break;
        }
        case EXT_BINARY: {
            NEED(4);
            const Uint len = ext_get32(ep);
            ep += 4;
            NEED(len);
            ep += len;
            heap_size += bitstring_heap_words(len);
            break;
        }
        case EXT_BIGNUM8: {
            NEED(2);
            const Uint n = ep[0];
            ep += 2;
            NEED(n);
            ep += n;
            heap_size += (Sint)(n + 7) / 8 + 1;
            break;
        }
        case EXT_BIGNUM32: {
            NEED(5);
            const Uint n = ext_get32(ep);
            ep += 5;
            if (n > EXT_BIGNUM_MAX_BYTES)
                goto fail;
            NEED(n);
            ep += n;
            heap_size += (Sint)(n + 7) / 8 + 2;
            break;
        }
        case EXT_FUN: {
            NEED(EXT_FUN_FIXED_BYTES);
            const Uint num_free = ext_get32(ep + 25);
            ep += EXT_FUN_FIXED_BYTES;
            if (num_free > 255)
                goto fail;
            // Module, OldIndex, OldUniq, Pid, then the free variables.
            ADD_TERMS(num_free + 4);
            heap_size += (Sint)num_free + FUN_HEADER_SIZE;
            break;
        }
        case EXT_EXPORT:
            follow = 3;
            break;
        case EXT_MAP: {
            NEED(4);
            const Uint arity = ext_get32(ep);
            ep += 4;
            if (arity > MAP_SMALL_MAP_LIMIT && (arity >= (Uint(1) << 31) || 2 * arity > (Uint)(end - ep)))
                goto fail;
            ADD_TERMS(2 * arity);
            if (arity == 0)
                heap_size += FLATMAP_HEAD_SIZE;
            else if (arity <= MAP_SMALL_MAP_LIMIT)
                heap_size += 2 * (Sint)arity + 4;
            else
                heap_size += hashmap_decode_words(arity);
            break;
        }
        case EXT_LOCAL:
            // The local term fills this term's place; only one at a time is
            // checked, and never as a node name.
            if (st.lext_hash || st.node_atom)
                goto fail;
            NEED(4);
            st.lext_hash = ep;
            ep += 4;
            consumes = false;
            st.lext_depth = terms - 1;
            break;
        default:
            goto fail;
        }

        if (is_node_atom) {
            // The fixed bytes of the identifier follow its node name.
            NEED(st.atom_extra_skip);
            ep += st.atom_extra_skip;
            st.atom_extra_skip = 0;
        }
        if (consumes)
            terms--;
        ADD_TERMS(follow);
        if (st.lext_hash && consumes && terms == st.lext_depth) {
            const byte* start = st.lext_hash + 4;
            qrts_block_hash_init(&st.lext_state, start, (Uint64)(ep - start), qrts_ext_local_seed);
            st.lext_hashing = 1;
        }
    }
#undef NEED
#undef ADD_TERMS

    if (ctx) {
        ctx->budget = budget < 0 ? 0 : budget;
        ctx->heap_size = heap_size;
        ctx->state = B2T_DECODE_INIT;
    }
    return heap_size;

yield:
    st.ep = ep;
    st.terms = terms;
    st.heap_size = heap_size;
    ctx->u.sc = st;
    ctx->budget = 0;
    ctx->state = B2T_SIZE;
    return 0;

fail:
    if (ctx) {
        ctx->budget = budget < 0 ? 0 : budget;
        ctx->state = B2T_BADARG;
    }
    return -1;
}

Sint qrts_decode_ext_size(const byte* ext, Uint size)
{
    if (size == 0 || ext[0] != EXT_VERSION)
        return -1;
    return ext_decoded_size(ext + 1, ext + size, 0, nullptr);
}

Sint qrts_decode_ext_size_qts(const byte* ext, Uint size) { return ext_decoded_size(ext, ext + size, 1, nullptr); }

// ---------------------------------------------------------------------------
// The build pass

// A map recorded during the build, checked or built once the whole term is
// there: a flatmap (leafs null) to validate and sort, or the (key, value)
// cells of a larger map to turn into a hashmap stored at place.
struct DecodedMap {
    Term* place;  // the flatmap object, or where the hashmap goes
    Term* leafs;
    Uint size;
};
static_assert(sizeof(DecodedMap) == 24);

#define DEC_MAPS_DEFAULT 10

static bool safe_mode(const QrtsDistExternal* edep) { return edep && (edep->flags & QRTS_DIST_EXT_BTT_SAFE); }

// Atoms one build pass has already looked up, by their encoded bytes (tag,
// length, text). A term tends to repeat a few atom texts many times (record
// tags, map keys, node names), and a lookup by text hashes the text and takes
// the atom table lock; a hit here compares the bytes and nothing else. Atoms
// are never removed, so a remembered atom stays the one the table gives. The
// keys point into the input, which outlives the pass; a cache lives for one
// call of dec_term only.
#define DEC_ATOM_CACHE_SLOTS 64  // direct mapped: one bit of `filled` each
struct DecAtomCache {
    Uint64 filled;  // bit i: slot i holds an atom
    struct {
        const byte* key;
        Uint key_len;
        Term atom;
    } slot[DEC_ATOM_CACHE_SLOTS];
};

static unsigned atom_cache_index(const byte* text, Uint len)
{
    Uint64 h = 0xcbf29ce484222325u ^ len;  // FNV-1a
    for (Uint i = 0; i < len; i++)
        h = (h ^ text[i]) * 0x100000001b3u;
    return (unsigned)(h >> 58);
}
static_assert(DEC_ATOM_CACHE_SLOTS == 64, "atom_cache_index gives 6 bits");

// Whether two short byte ranges are equal: a word at a time, then the tail,
// without the call a memcmp of a length known only at run time costs.
static bool same_bytes(const byte* a, const byte* b, Uint n)
{
    for (; n >= 8; n -= 8, a += 8, b += 8) {
        Uint64 x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        if (x != y)
            return false;
    }
    for (; n > 0; n--)
        if (*a++ != *b++)
            return false;
    return true;
}

// An atom by text, its encoding starting at key: only an existing one in safe
// mode. Refusals are not remembered.
static bool dec_atom_text(const QrtsDistExternal* edep, DecAtomCache* cache, const byte* key, const byte* text,
                          Uint len, QrtsAtomEncoding enc, Term* atom)
{
    const Uint key_len = (Uint)(text + len - key);
    const unsigned ix = atom_cache_index(text, len);
    auto* s = &cache->slot[ix];
    if ((cache->filled >> ix & 1) && s->key_len == key_len && same_bytes(s->key, key, key_len)) {
        *atom = s->atom;
        return true;
    }
    if (safe_mode(edep)) {
        if (!qrts_atom_get(text, (Sint)len, atom, enc))
            return false;
    } else if (is_non_value(*atom = qrts_atom_put(text, (Sint)len, enc, 0))) {
        return false;
    }
    cache->filled |= Uint64(1) << ix;
    s->key = key;
    s->key_len = key_len;
    s->atom = *atom;
    return true;
}

// The atom of an atom tag at ep (after the tag); null when refused.
static const byte* dec_atom(const QrtsDistExternal* edep, DecAtomCache* cache, byte tag, const byte* ep, Term* atom,
                            int internal_tags)
{
    switch (tag) {
    case EXT_INTERNAL_ATOM16:
    case EXT_INTERNAL_ATOM24: {
        const Uint ix = tag == EXT_INTERNAL_ATOM16 ? ext_get16(ep) : ext_get24(ep);
        if (!internal_tags && ix >= (Uint)atom_table_size())
            return nullptr;
        *atom = make_atom(ix);
        return ep + (tag == EXT_INTERNAL_ATOM16 ? 2 : 3);
    }
    case ATOM_CACHE_REF:
        if (!edep || !(edep->flags & QRTS_DIST_EXT_ATOM_TRANS) || *ep >= edep->attab_size)
            return nullptr;
        *atom = edep->attab[*ep];
        return ep + 1;
    case EXT_ATOM_LATIN1:
    case EXT_ATOM8_LATIN1:
    case EXT_ATOM_UTF8:
    case EXT_ATOM8_UTF8: {
        const bool len16 = tag == EXT_ATOM_LATIN1 || tag == EXT_ATOM_UTF8;
        const Uint n = len16 ? ext_get16(ep) : *ep;
        const byte* text = ep + (len16 ? 2 : 1);
        const QrtsAtomEncoding enc =
            tag == EXT_ATOM_LATIN1 || tag == EXT_ATOM8_LATIN1 ? QRTS_ATOM_ENC_LATIN1 : QRTS_ATOM_ENC_UTF8;
        return dec_atom_text(edep, cache, ep - 1, text, n, enc, atom) ? text + n : nullptr;
    }
    default:
        return nullptr;
    }
}

// dec_term_atom with the pass's atom cache.
static const byte* dec_term_atom_cached(QrtsDistExternal* edep, DecAtomCache* cache, const byte* ep, Term* atom,
                                        int internal_nil)
{
    const byte tag = *ep++;
    const byte* res;
    if (tag == EXT_NIL && internal_nil) {
        *atom = NIL;
        return ep;
    }
    if (!(res = dec_atom(edep, cache, tag, ep, atom, 0)))
        *atom = NIL;
    return res;
}

const byte* dec_term_atom(QrtsDistExternal* edep, const byte* ep, Term* atom, int internal_nil)
{
    DecAtomCache cache;
    cache.filled = 0;
    return dec_term_atom_cached(edep, &cache, ep, atom, internal_nil);
}

// An integer field of a fun or export that must be a small integer (any
// integer encoding of it).
static const byte* dec_small(const byte* ep, Sint* value)
{
    const byte tag = *ep++;
    switch (tag) {
    case EXT_UINT8:
        *value = *ep;
        return ep + 1;
    case EXT_INT32:
        *value = (Sint32)ext_get32(ep);
        return ep + 4;
    case EXT_BIGNUM8:
    case EXT_BIGNUM32: {
        const Uint n = tag == EXT_BIGNUM8 ? ep[0] : ext_get32(ep);
        ep += tag == EXT_BIGNUM8 ? 1 : 4;
        const bool neg = *ep++;
        Uint64 mag = 0;
        for (Uint i = n; i-- > 0;) {
            if (ep[i] && i >= 8)
                return nullptr;
            if (i < 8)
                mag |= (Uint64)ep[i] << (8 * i);
        }
        if (mag > (Uint64)MAX_SMALL + (neg ? 1 : 0))
            return nullptr;
        *value = neg ? (Sint)(0 - mag) : (Sint)mag;
        return ep + n;
    }
    default:
        return nullptr;
    }
}

// Floats: finite values only.
static bool dec_float64(const byte* ep, double* d)
{
    const Uint64 bits = ext_get64(ep);
    if (((bits >> 52) & 0x7FF) == 0x7FF)
        return false;
    memcpy(d, &bits, sizeof *d);
    return true;
}

static bool is_digit(byte c) { return c >= '0' && c <= '9'; }

// The text form: optional sign, digits, '.' (or ','), digits, an optional
// exponent, then only zero bytes; a value that overflows, or a non-zero text
// that underflows to zero, is refused.
static bool dec_float_text(const byte* ep, double* d)
{
    char text[32];
    Uint i = 0;
    bool nonzero = false;
    memcpy(text, ep, 31);
    text[31] = 0;
    if (text[i] == '+' || text[i] == '-')
        i++;
    const Uint start = text[0] == '+' ? 1 : 0;
    Uint digits = 0;
    for (; is_digit(text[i]); i++, digits++)
        nonzero |= text[i] != '0';
    if (!digits || (text[i] != '.' && text[i] != ','))
        return false;
    text[i++] = '.';
    digits = 0;
    for (; is_digit(text[i]); i++, digits++)
        nonzero |= text[i] != '0';
    if (!digits)
        return false;
    if (text[i] == 'e' || text[i] == 'E') {
        i++;
        if (text[i] == '+' || text[i] == '-')
            i++;
        digits = 0;
        for (; is_digit(text[i]); i++)
            digits++;
        if (!digits)
            return false;
    }
    const Uint len = i;
    for (; i < 31; i++)
        if (text[i])
            return false;
    double v = 0;
    const std::from_chars_result r = std::from_chars(text + start, text + len, v);
    if (r.ec != std::errc() || r.ptr != text + len || !std::isfinite(v) || (v == 0 && nonzero))
        return false;
    *d = v;
    return true;
}

// The node of an identifier, checked: *local set when it is this node (its
// name and creation, or EXT_NIL where that stands for it).
static NodeEntry* dec_node(Term sysname, Uint32 creation, bool* local)
{
    const NodeEntry* self = qrts_this_node;
    if (is_nil(sysname) || (sysname == self->sysname && creation == self->creation)) {
        *local = true;
        return nullptr;
    }
    NodeEntry* ne = qrts_find_or_insert_node(sysname, creation);
    *local = ne == qrts_this_node;
    return *local ? nullptr : ne;
}

// A pid, port or reference of another node: header, node entry (its
// reference handed over), off-heap link; the data words follow.
static ExternalThing* build_external(Term* hp, Term header, NodeEntry* ne, OffHeap* oh)
{
    ExternalThing* et = (ExternalThing*)hp;
    et->header = header;
    et->node = ne;
    qrts_offheap_link(oh, (Term*)et);
    return et;
}

// Validates an encoded pid without building it (the creator pid of a fun).
static const byte* dec_pid_check(QrtsDistExternal* edep, DecAtomCache* cache, const byte* ep, bool nil_node)
{
    const byte tag = *ep++;
    if (tag != EXT_PID && tag != EXT_PID_V1)
        return nullptr;
    Term sysname;
    if (!(ep = dec_term_atom_cached(edep, cache, ep, &sysname, nil_node)))
        return nullptr;
    const Uint32 number = ext_get32(ep);
    const Uint32 creation = tag == EXT_PID ? ext_get32(ep + 8) : ep[8];
    ep += tag == EXT_PID ? 12 : 9;
    if (tag == EXT_PID_V1 && creation > EXT_MAX_V1_CREATION)
        return nullptr;
    const NodeEntry* self = qrts_this_node;
    const bool local = is_nil(sysname) || (sysname == self->sysname && creation == self->creation);
    if (local && number >= QRTS_MAX_PID_NUMBER)
        return nullptr;
    return ep;
}

// Links n places into the chain of places to fill, so that the first of them
// is filled next: places at base, base + stride, ...
static void link_places(Term** next, Term* base, Uint n, Uint stride)
{
    for (Uint i = n; i-- > 0;) {
        Term* place = base + i * stride;
        *place = (Term)*next;
        *next = place;
    }
}

// Saves the map stack between slices in memory of type saved_qstack.
static void save_maps(PStack* maps, DecodedMap* default_array)
{
    if (maps->start != (byte*)default_array)
        return;  // grown: already in saved_qstack memory
    if (maps->alloc_type != QRTS_ALC_T_SAVED_QSTACK)
        QRTS_INTERNAL_ERROR("trying to change allocator type of active pstack");
    byte* block = (byte*)qrts_alloc(QRTS_ALC_T_SAVED_QSTACK, maps->size);
    memcpy(block, maps->start, maps->size);
    maps->start = block;
}

// Heap words for an object. The size pass counted them all: running out is a
// fault of this decoder, never of the data.
static Term* dec_reserve(Term** hp, const Term* hp_end, Uint n)
{
    Term* p = *hp;
    if (QRTS_UNLIKELY((Uint)(hp_end - p) < n))
        QRTS_INTERNAL_ERROR("decoded term larger than its size");
    *hp = p + n;
    return p;
}

const byte* dec_term(QrtsDistExternal* edep, QrtsHeapFactory* factory, const byte* ep, Term* objp, B2tContext* ctx,
                     int internal_tags)
{
    // binary_to_term's decoding flags travel in its context: a stand-alone
    // record of the distribution kind carries them.
    QrtsDistExternal flags_only{};
    if (!edep && ctx && ctx->flags) {
        flags_only.flags = ctx->flags;
        edep = &flags_only;
    }
    DecAtomCache atom_cache;
    atom_cache.filled = 0;
    DecodedMap maps_default[DEC_MAPS_DEFAULT];
    DecodedMap* maps_array = maps_default;  // the default array, or null once saved
    PStack maps;
    Term* next = nullptr;
    int local = 0;
    Sint budget = ctx ? ctx->budget : UNLIMITED_BUDGET;
    Term* hp = factory->hp;
    Term* const hp_end = factory->hp_end;
    OffHeap* const oh = factory->off_heap;
    const bool safe = safe_mode(edep);
    Binary* const msg_bin = edep && edep->data ? edep->data[0].binp : nullptr;
    B2tState state = B2T_DECODE;
    // A long compound being finished: see B2tDecodeState.
    Uint remaining = 0;
    Term* cells = nullptr;
    byte* bin_dst = nullptr;
    const byte* bin_src = nullptr;

    if (ctx && ctx->state != B2T_DECODE_INIT) {
        B2tDecodeState* dc = &ctx->u.dc;
        ep = dc->ep;
        objp = dc->objp;
        next = dc->next;
        maps = dc->maps;
        maps_array = nullptr;
        local = dc->local;
        remaining = dc->remaining;
        cells = dc->cells;
        bin_dst = dc->bin_dst;
        bin_src = dc->bin_src;
        state = ctx->state;
    } else {
        maps = pstack_on(maps_default, ctx ? QRTS_ALC_T_SAVED_QSTACK : QRTS_ALC_T_QSTACK);
    }

    auto reserve = [&hp, hp_end](Uint n) -> Term* { return dec_reserve(&hp, hp_end, n); };

    if (state != B2T_DECODE)
        goto finish_compound;

    while (objp) {
        if (budget <= 0)
            goto yield;
        budget--;
        {
            const byte tag = *ep++;
            switch (tag) {
            case EXT_UINT8:
                *objp = make_small(*ep++);
                break;
            case EXT_INT32:
                *objp = make_small((Sint32)ext_get32(ep));
                ep += 4;
                break;
            case EXT_BIGNUM8:
            case EXT_BIGNUM32: {
                Uint n = tag == EXT_BIGNUM8 ? ep[0] : ext_get32(ep);
                ep += tag == EXT_BIGNUM8 ? 1 : 4;
                const bool neg = *ep++;
                const byte* mag = ep;
                ep += n;
                while (n > 0 && mag[n - 1] == 0)
                    n--;
                if (n == 0) {
                    *objp = make_small(0);
                    break;
                }
                Term* big_hp = reserve(0);
                const Term t = bytes_to_big(mag, n, neg, big_hp);
                if (is_nil(t))
                    goto fail;
                if (is_boxed(t))
                    (void)reserve(big_size(t));
                *objp = t;
                break;
            }
            case EXT_FLOAT64:
            case EXT_FLOAT_TEXT: {
                double d;
                if (!(tag == EXT_FLOAT64 ? dec_float64(ep, &d) : dec_float_text(ep, &d)))
                    goto fail;
                ep += tag == EXT_FLOAT64 ? 8 : 31;
                *objp = make_float(reserve(FLOAT_SIZE_OBJECT), d);
                break;
            }
            case EXT_NIL:
                *objp = NIL;
                break;
            case EXT_TUPLE8:
            case EXT_TUPLE32: {
                const Uint arity = tag == EXT_TUPLE8 ? *ep : ext_get32(ep);
                ep += tag == EXT_TUPLE8 ? 1 : 4;
                if (arity == 0) {
                    *objp = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
                    break;
                }
                Term* tp = reserve(arity + 1);
                tp[0] = make_arityval(arity);
                *objp = make_boxed(tp);
                cells = tp + 1;
                remaining = arity;
                state = B2T_DECODE_TUPLE;
                goto finish_compound;
            }
            case EXT_LIST: {
                const Uint n = ext_get32(ep);
                ep += 4;
                if (n == 0)
                    continue;  // the list is just its tail: decode it into this place
                cells = reserve(2 * n);
                *objp = make_list(cells);
                // The tail of the last cell is filled after every head.
                link_places(&next, cells + 2 * n - 1, 1, 0);
                remaining = n;
                state = B2T_DECODE_LIST;
                goto finish_compound;
            }
            case EXT_BYTE_LIST: {
                const Uint n = ext_get16(ep);
                ep += 2;
                if (n == 0) {
                    *objp = NIL;
                    break;
                }
                cells = reserve(2 * n);
                *objp = make_list(cells);
                bin_src = ep;
                ep += n;
                remaining = n;
                state = B2T_DECODE_STRING;
                goto finish_compound;
            }
            case EXT_BINARY:
            case EXT_BITSTRING: {
                Uint len = ext_get32(ep);
                Uint bits = 8 * len;
                ep += 4;
                if (tag == EXT_BITSTRING) {
                    if (len)
                        bits = 8 * (len - 1) + *ep;
                    ep++;
                }
                const byte* data = ep;
                ep += len;
                if (bits > QRTS_HEAP_BITS_LIMIT && msg_bin && len > msg_bin->orig_size / 4) {
                    // Most of the message: refer into its Binary.
                    QRTS_ASSERT_ALWAYS(data >= msg_bin->orig_bytes &&
                                       data + len <= msg_bin->orig_bytes + msg_bin->orig_size);
                    qrts_bin_inc_refc(msg_bin);
                    Term* bp = reserve(QRTS_REFC_BITS_SIZE);
                    *objp = qrts_wrap_refc_bitstring(&oh->first, &oh->overhead, &bp, msg_bin, (byte*)data, 0, bits);
                    break;
                }
                if (bits > QRTS_HEAP_BITS_LIMIT) {
                    Binary* bin = qrts_bin_nrml_alloc(len);
                    Term* bp = reserve(QRTS_REFC_BITS_SIZE);
                    *objp = qrts_wrap_refc_bitstring(&oh->first, &oh->overhead, &bp, bin, bin->orig_bytes, 0, bits);
                    bin_dst = bin->orig_bytes;
                } else {
                    HeapBits* hb = (HeapBits*)reserve(heap_bits_size(bits));
                    hb->thing_word = header_heap_bits(bits);
                    hb->size = bits;
                    if (bits)
                        hb->data[heap_bits_data_words(bits) - 1] = 0;
                    *objp = make_boxed((Term*)hb);
                    bin_dst = qrts_heap_bits_data(hb);
                }
                bin_src = data;
                remaining = len;
                state = B2T_DECODE_BINARY;
                goto finish_compound;
            }
            case EXT_PID:
            case EXT_PID_V1: {
                Term sysname;
                if (!(ep = dec_term_atom_cached(edep, &atom_cache, ep, &sysname, internal_tags || local)))
                    goto fail;
                const Uint32 number = ext_get32(ep);
                const Uint32 serial = ext_get32(ep + 4);
                const Uint32 creation = tag == EXT_PID ? ext_get32(ep + 8) : ep[8];
                ep += tag == EXT_PID ? 12 : 9;
                if (tag == EXT_PID_V1 && creation > EXT_MAX_V1_CREATION)
                    goto fail;
                bool is_local;
                NodeEntry* ne = dec_node(sysname, creation, &is_local);
                if (is_local) {
                    if (number >= QRTS_MAX_PID_NUMBER)
                        goto fail;
                    *objp = make_internal_pid_data(
                        qrts_ptab_data2number(&qrts_proc, ((Uint)serial << QRTS_PID_NUMBER_BITS) | number));
                } else {
                    ExternalThing* et = build_external(reserve(EXTERNAL_PID_SIZE), EXTERNAL_PID_HEADER, ne, oh);
                    et->data[0] = (Uint)number | ((Uint)serial << 32);
                    *objp = make_boxed((Term*)et);
                }
                break;
            }
            case EXT_PORT:
            case EXT_PORT_V1:
            case EXT_PORT_V4: {
                Term sysname;
                if (!(ep = dec_term_atom_cached(edep, &atom_cache, ep, &sysname, internal_tags || local)))
                    goto fail;
                Uint64 number;
                Uint32 creation;
                if (tag == EXT_PORT_V4) {
                    number = ext_get64(ep);
                    creation = ext_get32(ep + 8);
                    ep += 12;
                } else if (tag == EXT_PORT) {
                    number = ext_get32(ep);
                    creation = ext_get32(ep + 4);
                    ep += 8;
                } else {
                    number = ext_get32(ep);
                    creation = ep[4];
                    ep += 5;
                    if (creation > EXT_MAX_V1_CREATION)
                        goto fail;
                }
                bool is_local;
                NodeEntry* ne = dec_node(sysname, creation, &is_local);
                if (is_local) {
                    if (number >= QRTS_MAX_PORT_NUMBER)
                        goto fail;
                    *objp = make_internal_port_data(qrts_ptab_data2number(&qrts_port, number));
                } else {
                    ExternalThing* et = build_external(reserve(EXTERNAL_PORT_SIZE), EXTERNAL_PORT_HEADER, ne, oh);
                    et->data[0] = number;
                    *objp = make_boxed((Term*)et);
                }
                break;
            }
            case EXT_REF:
            case EXT_REF_V1:
            case EXT_REF_V2: {
                Uint len = 1;
                if (tag != EXT_REF_V1) {
                    len = ext_get16(ep);
                    ep += 2;
                }
                Term sysname;
                if (!(ep = dec_term_atom_cached(edep, &atom_cache, ep, &sysname, internal_tags || local)))
                    goto fail;
                Uint32 creation;
                Uint32 words[QRTS_PID_REF_NUMBERS] = {0, 0, 0, 0, 0};
                if (tag == EXT_REF_V1) {
                    words[0] = ext_get32(ep);
                    creation = ep[4];
                    ep += 5;
                } else {
                    if (tag == EXT_REF) {
                        creation = ext_get32(ep);
                        ep += 4;
                    } else {
                        creation = *ep++;
                        if (creation > EXT_MAX_V1_CREATION)
                            goto fail;
                    }
                    for (Uint i = 0; i < len; i++, ep += 4)
                        words[i] = ext_get32(ep);
                }
                if (tag != EXT_REF && words[0] >= QRTS_MAX_REF_FIRST_WORD)
                    goto fail;
                bool is_local;
                NodeEntry* ne = dec_node(sysname, creation, &is_local);
                if (!is_local) {
                    const Uint data_words = external_ref_data_words(len);
                    ExternalThing* et = build_external(reserve(EXTERNAL_THING_HEAD_SIZE + data_words),
                                                       make_external_ref_header(data_words), ne, oh);
                    Uint32* w = (Uint32*)et->data;
                    w[0] = (Uint32)len;
                    memcpy(w + 1, words, 4 * len);
                    if (len % 2 == 0)
                        w[len + 1] = 0;
                    *objp = make_boxed((Term*)et);
                    break;
                }
                if (words[0] >= QRTS_MAX_REF_FIRST_WORD)
                    goto fail;
                if ((words[1] & QRTS_REF_PID_BIT) && len == QRTS_PID_REF_NUMBERS) {
                    const Term pid = (Term)words[3] | ((Term)words[4] << 32);
                    if (!is_internal_pid(pid))
                        goto fail;
                    PidRefThing* prt = (PidRefThing*)reserve(PID_REF_THING_SIZE);
                    prt->header = PID_REF_THING_HEADER;
                    prt->marker = QRTS_REF_MARKER;
                    memcpy(prt->num, words, sizeof prt->num);
                    prt->pid[0] = words[3];
                    prt->pid[1] = words[4];
                    *objp = make_boxed((Term*)prt);
                    break;
                }
                if (words[1] & QRTS_REF_MAGIC_BIT) {
                    MagicBinary* mb = qrts_magic_ref_lookup_bin__(words);
                    if (mb) {
                        MagicRefThing* mrt = (MagicRefThing*)reserve(MAGIC_REF_THING_SIZE);
                        mrt->header = MAGIC_REF_THING_HEADER;
                        mrt->mb = mb;  // the lookup's count goes to the reference
                        qrts_offheap_link(oh, (Term*)mrt);
                        oh->overhead += mb->orig_size / sizeof(Uint);
                        *objp = make_boxed((Term*)mrt);
                        break;
                    }
                }
                RefThing* rt = (RefThing*)reserve(REF_THING_SIZE);
                rt->header = REF_THING_HEADER;
                rt->marker = QRTS_REF_MARKER;
                memcpy(rt->num, words, sizeof rt->num);
                *objp = make_boxed((Term*)rt);
                break;
            }
            case EXT_INTERNAL_BINARY_REF:
            case EXT_INTERNAL_BITSTRING_REF:
            case EXT_INTERNAL_MAGIC_REF: {
                // Copies of heap objects: never from outside the node.
                if (!internal_tags)
                    goto fail;
                ep += ext_internal_pad_len(ep);
                if (tag == EXT_INTERNAL_MAGIC_REF) {
                    MagicRefThing* mrt = (MagicRefThing*)reserve(MAGIC_REF_THING_SIZE);
                    memcpy(mrt, ep, sizeof *mrt);
                    ep += sizeof *mrt;
                    Binary* bin = qrts_magic_binary_as_binary(mrt->mb);
                    qrts_bin_inc_refc(bin);
                    qrts_offheap_link(oh, (Term*)mrt);
                    oh->overhead += bin->orig_size / sizeof(Uint);
                    *objp = make_boxed((Term*)mrt);
                    break;
                }
                Term* p = reserve(QRTS_REFC_BITS_SIZE);
                if (tag == EXT_INTERNAL_BINARY_REF) {
                    BinRef br;
                    memcpy(&br, ep, sizeof br);
                    ep += sizeof br;
                    Binary* bin = br.val;
                    qrts_bin_inc_refc(bin);
                    *objp = qrts_wrap_refc_bitstring(&oh->first, &oh->overhead, &p, bin, bin->orig_bytes, 0,
                                                     8 * bin->orig_size);
                    break;
                }
                BinRef* br = (BinRef*)p;
                SubBits* sb = (SubBits*)(p + BIN_REF_SIZE);
                memcpy(sb, ep, sizeof *sb);
                memcpy(br, ep + sizeof *sb, sizeof *br);
                ep += sizeof *sb + sizeof *br;
                qrts_bin_inc_refc(br->val);
                qrts_offheap_link(oh, (Term*)br);
                oh->overhead += br->val->orig_size / sizeof(Uint);
                sb->orig = make_boxed((Term*)br);
                *objp = make_boxed((Term*)sb);
                break;
            }
            case EXT_MAP: {
                const Uint n = ext_get32(ep);
                ep += 4;
                // A flatmap of one key is sorted and has no duplicates.
                DecodedMap* rec = n > 1 ? pstack_push<DecodedMap>(&maps, maps_array) : nullptr;
                if (n <= MAP_SMALL_MAP_LIMIT) {
                    Term keys = QRTS_GLOBAL_LIT_EMPTY_TUPLE;
                    Term* kp = nullptr;
                    if (n) {
                        kp = reserve(n + 1);
                        kp[0] = make_arityval(n);
                        keys = make_boxed(kp);
                    }
                    Flatmap* mp = (Flatmap*)reserve(FLATMAP_HEAD_SIZE + n);
                    mp->thing_word = MAP_HEADER_FLATMAP;
                    mp->size = n;
                    mp->keys = keys;
                    // Key, value, key, value, ...
                    for (Uint i = n; i-- > 0;) {
                        link_places(&next, &mp->values[i], 1, 0);
                        link_places(&next, &kp[1 + i], 1, 0);
                    }
                    *objp = make_boxed((Term*)mp);
                    if (rec)
                        *rec = DecodedMap{(Term*)mp, nullptr, n};
                } else {
                    Term* leafs = reserve(2 * n);
                    link_places(&next, leafs, 2 * n, 1);
                    *objp = THE_NON_VALUE;  // the hashmap, once its pairs are there
                    *rec = DecodedMap{objp, leafs, n};
                }
                break;
            }
            case EXT_FUN: {
                const byte arity = ep[4];
                const byte* uniq = ep + 5;
                const Uint32 index = ext_get32(ep + 21);
                const Uint num_free = ext_get32(ep + 25);
                ep += EXT_FUN_FIXED_BYTES;
                Term module;
                Sint old_index, old_uniq;
                if (!(ep = dec_term_atom_cached(edep, &atom_cache, ep, &module, 0)) ||
                    !(ep = dec_small(ep, &old_index)) || !(ep = dec_small(ep, &old_uniq)) ||
                    !(ep = dec_pid_check(edep, &atom_cache, ep, internal_tags || local)))
                    goto fail;
                if (old_index < INT32_MIN || old_index > INT32_MAX || old_uniq < INT32_MIN || old_uniq > INT32_MAX)
                    goto fail;
                qmb_fun_entry* fe =
                    qrts_fun_entry_get_or_make_stub(module, (Sint32)old_uniq, (Sint32)old_index, uniq, index, arity);
                FunThing* fun = (FunThing*)reserve(FUN_HEADER_SIZE + num_free);
                fun->thing_word = make_fun_header(arity, num_free, FUN_KIND_LOCAL);
                fun->entry.fe = fe;
                link_places(&next, fun->env, num_free, 1);
                *objp = make_boxed((Term*)fun);
                break;
            }
            case EXT_EXPORT: {
                Term module, function;
                Sint arity;
                if (!(ep = dec_term_atom_cached(edep, &atom_cache, ep, &module, 0)) ||
                    !(ep = dec_term_atom_cached(edep, &atom_cache, ep, &function, 0)) ||
                    !(ep = dec_small(ep, &arity)) || arity < 0)
                    goto fail;
                if (safe && !qrts_find_export_entry(module, function, (Uint)arity, qrts_active_code_ix()))
                    goto fail;
                *objp = qrts_export_fun(qrts_export_get_or_make_stub(module, function, (Uint)arity));
                break;
            }
            case EXT_LOCAL:
                // Checked by the size pass; from here on EXT_NIL may name this node.
                local = 1;
                ep += 4;
                continue;
            default:
                // The atom tags; dec_atom refuses any other.
                if (!(ep = dec_atom(edep, &atom_cache, tag, ep, objp, internal_tags)))
                    goto fail;
                break;
            }
        }
        goto next_place;

    finish_compound:
        // The rest of a long compound term, in slices of the budget.
        while (remaining > 0) {
            if (budget <= 0)
                goto yield;
            switch (state) {
            case B2T_DECODE_TUPLE: {
                // The element places, linked from the last.
                const Uint k = std::min(remaining, (Uint)budget);
                link_places(&next, cells + remaining - k, k, 1);
                remaining -= k;
                budget -= (Sint)k;
                break;
            }
            case B2T_DECODE_LIST: {
                // The heads, linked from the last cell; each cell's tail is
                // the cell after it.
                for (Uint k = std::min(remaining, (Uint)budget); k > 0; k--) {
                    Term* cell = cells + 2 * --remaining;
                    link_places(&next, cell, 1, 0);
                    if (remaining > 0)
                        CDR(cell - 2) = make_list(cell);
                    budget--;
                }
                break;
            }
            case B2T_DECODE_STRING: {
                Uint k = std::min(remaining, (Uint)budget);
                budget -= (Sint)k;
                remaining -= k;
                for (; k > 0; k--, cells += 2) {
                    CAR(cells) = make_small(*bin_src++);
                    CDR(cells) = make_list(cells + 2);
                }
                if (remaining == 0)
                    CDR(cells - 2) = NIL;  // the last cell ends the list
                break;
            }
            case B2T_DECODE_BINARY: {
                // 1 unit per 8 bytes; at most 8 x budget bytes in a slice.
                const Uint k = std::min(remaining, 8 * (Uint)budget);
                memcpy(bin_dst, bin_src, k);
                bin_dst += k;
                bin_src += k;
                remaining -= k;
                budget -= (Sint)((k + 7) / 8);
                break;
            }
            default:
                QRTS_ASSERT(!"a compound state");
            }
        }
        state = B2T_DECODE;

    next_place:
        objp = next;
        if (next)
            next = (Term*)*next;
    }

    // Maps, the inner ones (recorded later) first.
    factory->hp = hp;
    while (!pstack_is_empty(&maps)) {
        DecodedMap* rec = pstack_pop<DecodedMap>(&maps);
        if (!rec->leafs) {
            if (!qrts_validate_and_sort_flatmap((Flatmap*)rec->place))
                goto fail;
        } else {
            const Term hm = qrts_hashmap_from_array(factory, rec->leafs, rec->size, 1);
            if (is_non_value(hm))
                goto fail;
            *rec->place = hm;
        }
    }
    hp = factory->hp;
    pstack_destroy(&maps, maps_array);
    factory->hp = hp;
    if (ctx) {
        ctx->budget = budget < 0 ? 0 : budget;
        ctx->state = B2T_DONE;
    }
    return ep;

yield: {
    save_maps(&maps, maps_array);
    B2tDecodeState* dc = &ctx->u.dc;
    dc->ep = ep;
    dc->objp = objp;
    dc->next = next;
    dc->maps = maps;
    dc->local = local;
    dc->remaining = remaining;
    dc->cells = cells;
    dc->bin_dst = bin_dst;
    dc->bin_src = bin_src;
    factory->hp = hp;
    ctx->budget = 0;
    ctx->state = state;
    return ep;
}

fail:
    pstack_destroy(&maps, maps_array);
    qrts_factory_undo(factory);
    if (ctx)
        ctx->state = B2T_DECODE_FAIL;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Entry points

Term qrts_decode_ext(QrtsHeapFactory* factory, const byte** ext, Uint32 flags)
{
    const byte* ep = *ext;
    if (*ep != EXT_VERSION) {
        qrts_factory_undo(factory);
        return THE_NON_VALUE;
    }
    // Decoding flags travel in a stand-alone record of the distribution kind.
    QrtsDistExternal ede{};
    ede.flags = flags;
    Term obj;
    ep = dec_term(flags ? &ede : nullptr, factory, ep + 1, &obj, nullptr, 0);
    if (!ep)
        return THE_NON_VALUE;
    *ext = ep;
    return obj;
}

Term qrts_decode_ext_qts(QrtsHeapFactory* factory, const byte* ext)
{
    Term obj;
    if (!dec_term(nullptr, factory, ext, &obj, nullptr, 1))
        return THE_NON_VALUE;
    return obj;
}

// Joins the fragments of a message into one Binary, dropping theirs.
static void join_fragments(QrtsDistExternal* edep)
{
    const Uint64 nfrags = edep->data[0].frag_id;
    Uint total = 0;
    for (Uint64 i = 0; i < nfrags; i++)
        total += (Uint)(edep->data[i].ext_endp - edep->data[i].extp);
    Binary* bin = qrts_bin_nrml_alloc(total);
    byte* p = bin->orig_bytes;
    for (Uint64 i = 0; i < nfrags; i++) {
        const Uint n = (Uint)(edep->data[i].ext_endp - edep->data[i].extp);
        memcpy(p, edep->data[i].extp, n);
        p += n;
        if (edep->data[i].binp)
            qrts_bin_release(edep->data[i].binp);
    }
    edep->data[0].frag_id = 1;
    edep->data[0].extp = bin->orig_bytes;
    edep->data[0].ext_endp = bin->orig_bytes + total;
    edep->data[0].binp = bin;
}

// The start of the next term: after a version byte when the message has no
// distribution header, which it must then have; null when the rule is broken.
static const byte* dist_ext_start(const QrtsDistExternal* edep)
{
    const byte* ep = edep->data[0].extp;
    if (ep >= edep->data[0].ext_endp)
        return nullptr;
    if (edep->flags & QRTS_DIST_EXT_DFLAG_HDR)
        return *ep == EXT_VERSION ? nullptr : ep;
    return *ep == EXT_VERSION ? ep + 1 : nullptr;
}

Sint qrts_decode_dist_ext_size(QrtsDistExternal* edep, int report, int join)
{
    if (join && edep->data[0].frag_id > 1)
        join_fragments(edep);
    const byte* ep = dist_ext_start(edep);
    const Sint res = ep ? ext_decoded_size(ep, edep->data[0].ext_endp, 0, nullptr) : -1;
    if (res < 0 && report)
        report_bad_dist_ext(edep);
    return res;
}

Term qrts_decode_dist_ext(QrtsHeapFactory* factory, QrtsDistExternal* edep, int report)
{
    const byte* ep = dist_ext_start(edep);
    Term obj;
    if (ep)
        ep = dec_term(edep, factory, ep, &obj, nullptr, 0);
    else
        qrts_factory_undo(factory);
    if (!ep) {
        if (report)
            report_bad_dist_ext(edep);
        return THE_NON_VALUE;
    }
    edep->data[0].extp = ep;
    return obj;
}

void report_bad_dist_ext(QrtsDistExternal* edep)
{
    if (!edep->dep)
        return;  // not a connection's message: nothing to report or kill
    DistEntry* dep = edep->dep;
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "%T got a corrupted external term from %T on distribution channel %d\n",
                  qrts_this_node->sysname, dep->sysname,
                  dep == qrts_this_dist_entry ? 0 : (int)atom_val(dep->sysname));
    qrts_send_error_to_logger_nogl(ds);
    qrts_kill_dist_connection(dep, edep->connection_id);
}
