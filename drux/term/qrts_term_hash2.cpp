// The portable hash (make_hash2) and its yielding form.
//
// One walk serves both: hash2_walk<false> runs to the end; hash2_walk<true>
// spends a budget at fixed yield points and, when it is used up, saves the
// walk (its location, the loop variables of that location, the running
// hashes and the work stack) in a magic binary and returns, to be resumed at
// the same location later.
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big.h"
#include "drux/term/qrts_block_hash.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "drux/term/qrts_term_hash_util.h"
#include "drux/term/qrts_yield.h"
#include "sys/posix/qrts_exit.h"

namespace {

// Multiples of lookup2's golden-ratio constant, modulo 2^32.
constexpr Uint32 G(Uint32 k) { return BLOCK_HASH_GOLDEN * k; }
static_assert(G(2) == 0x3C6EF372 && G(3) == 0xDAA66D2B && G(4) == 0x78DDE6E4 && G(5) == 0x1715609D &&
              G(6) == 0xB54CDA56 && G(7) == 0x5384540F && G(9) == 0x8FF34781 && G(10) == 0x2E2AC13A &&
              G(11) == 0xCC623AF3 && G(12) == 0x6A99B4AC && G(13) == 0x08D12E65 && G(14) == 0xA708A81E &&
              G(15) == 0x454021D7 && G(16) == 0xE3779B90 && G(19) == 0xBE1E08BB);

// The pair step: the running hash is c of one lookup2 mix.
QRTS_FORCE_INLINE Uint32 hash2_pair(Uint32 h, Uint32 x, Uint32 y, Uint32 k)
{
    Uint32 a = k + x, b = k + y, c = h;
    BLOCK_HASH_MIX(a, b, c);
    return c;
}
QRTS_FORCE_INLINE Uint32 hash2_single(Uint32 h, Uint32 x, Uint32 k) { return hash2_pair(h, x, 0, k); }

// Two header words that no term can be, pushed among the pending terms of a
// map: the end of one key-value pair, and the end of the map (below which lie
// the running hash after the map's size step and the enclosing map's XOR).
const Term HASH2_MAP_PAIR = 0x90;
const Term HASH2_MAP_END = 0x50;

// Budget: one reduction pays for this many steps.
#define HASH2_STEPS_PER_REDUCTION 64
// Unaligned bitstrings in slices are copied this many bytes at a time (256
// lookup2 blocks).
#define HASH2_SLICE_BYTES 3072

// Where a yielded walk resumes.
enum Hash2Location : Sint32 {
    H2_NEXT_TERM,       // take up the saved term
    H2_COMMON,          // take the next entry from the stack
    H2_LIST,            // in a run of byte heads
    H2_TUPLE,           // pushing a tuple's elements
    H2_FLATMAP,         // pushing a flatmap's pairs
    H2_HASHMAP_NODE,    // pushing a hashmap node's slots
    H2_FUN_ENV,         // pushing a fun's environment
    H2_BIGNUM,          // digits of a bignum
    H2_BITS_ALIGNED,    // slices of a byte-aligned bitstring
    H2_BITS_UNALIGNED,  // slices of a bitstring copied to a buffer
};

// The loop variables of each location.
struct Hash2Bits {
    const byte* base;
    Uint offset;  // bit offset of the first byte
    Uint bytes;
    Uint trailing;       // number of trailing bits, 0 to 7
    Uint32 trailing_val; // their value, right-aligned
    BlockHashRun run;
    byte* buf;  // the slice buffer of an unaligned bitstring
};

union Hash2Context {
    struct {
        Uint32 count;   // bytes packed so far
        Uint32 packed;  // the packed bytes
        const Term* cell;
    } list;
    struct {
        Uint i;  // next element to push (pushed from the last down to the 2nd)
        const Term* elements;  // element 1 is elements[0]
    } tuple;
    struct {
        const Term* keys;
        const Term* values;
        Uint i;
        Uint size;
    } flatmap;
    struct {
        const Term* slots;
        Uint left;  // slots still to push, the last first
    } node;
    struct {
        Uint left;  // environment terms still to push, the last first
        const Term* env;
    } env;
    struct {
        Uint i;
        Uint n;
        const BigDigit* digits;
        Uint32 k;
    } big;
    Hash2Bits bits;
};

}  // namespace

// The payload of the magic binary of a yielded walk.
struct Hash2TrapState {
    Sint32 location;
    Hash2Context context;
    Term term;
    Uint32 hash;
    Uint32 hash_xor_pairs;
    // The work stack while the walk waits (its start null otherwise); it never
    // lives in a default array then.
    QStack stack;
    // The process that may resume the walk: the one that yielded, until it
    // resumes (then null again until the next yield), so that neither another
    // process nor a second resume of one yield can run the walk on words it
    // does not own.
    process* owner;
    Term trap_ref;  // the state's magic reference on the owner's heap
};

static int hash2_trap_state_dtor(Binary* bin)
{
    Hash2TrapState* st = (Hash2TrapState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (st->stack.start)
        qrts_free(st->stack.alloc_type, st->stack.start);
    if (st->location == H2_BITS_UNALIGNED && st->context.bits.buf)
        qrts_free(QRTS_ALC_T_PHASH2_TRAP_STATE, st->context.bits.buf);
    return 1;
}

// The state of term when it is a walk that p may resume now; the state is
// then taken (it forgets its stack and owner).
static Hash2TrapState* hash2_take_state(Term term, process* p)
{
    Hash2TrapState* st = (Hash2TrapState*)qrts_magic_ref_data_of(term, hash2_trap_state_dtor);
    if (!st || st->owner != p || !st->stack.start)
        return nullptr;
    st->owner = nullptr;
    return st;
}

// Saves a walk at a yield point. The walk's stack moves into the state (out
// of its default array into a block of its own if need be).
static Term hash2_store_trap_state(Hash2TrapState* st, process* p, Hash2Location loc, const Hash2Context& ctx,
                                   Term term, Uint32 hash, Uint32 hash_xor, QStack* s)
{
    if (!st) {
        MagicBinary* mb = qrts_create_magic_binary(sizeof(Hash2TrapState), hash2_trap_state_dtor);
        st = (Hash2TrapState*)qrts_magic_bin_data(mb);
        Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
        st->trap_ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
        p->off_heap.overhead += mb->orig_size / sizeof(Uint);
    }
    st->location = loc;
    st->context = ctx;
    st->term = term;
    st->hash = hash;
    st->hash_xor_pairs = hash_xor;
    st->stack = *s;
    if (s->start == s->default_stack) {
        Uint n = qstack_count(s);
        Term* block = (Term*)qrts_alloc(s->alloc_type, QSTACK_DEFAULT_SIZE * sizeof(Term));
        memcpy(block, s->start, n * sizeof(Term));
        st->stack.start = block;
        st->stack.sp = block + n;
        st->stack.end = block + QSTACK_DEFAULT_SIZE;
    }
    st->stack.default_stack = nullptr;
    st->owner = p;
    qrts_vyl_gc_state_hook(p, 0);
    p->reds_left = 0;
    return st->trap_ref;
}

#define H2_PAIR(x, y, k) hash = hash2_pair(hash, (Uint32)(x), (Uint32)(y), (k))
#define H2_SINGLE(x, k) hash = hash2_single(hash, (Uint32)(x), (k))

// Spends n steps at a yield point; with the budget used up, the walk yields
// and resumes here (at location loc) later.
#define H2_SPEND(n, loc)                     \
    do {                                     \
        if (Yield) {                         \
            budget -= (Sint)(n);             \
            if (budget <= 0) {               \
                location = (loc);            \
                goto yield;                  \
            }                                \
        }                                    \
    } while (0)

template <bool Yield>
static Uint32 hash2_walk(Term term, Term* state_out, process* p)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array, QRTS_ALC_T_SAVED_QSTACK);
    Uint32 hash = 0;
    Uint32 hash_xor = 0;
    Hash2Context c;
    memset(&c, 0, sizeof c);
    Hash2Location location = H2_NEXT_TERM;
    Hash2TrapState* st = nullptr;
    Sint budget = 0, start_budget = 0;
    Uint32 result;
    Term x;

    if (Yield) {
        start_budget = budget = (Sint)p->reds_left * HASH2_STEPS_PER_REDUCTION;
        st = hash2_take_state(term, p);
        if (st) {
            qrts_vyl_gc_state_hook(p, 1);
            term = st->term;
            hash = st->hash;
            hash_xor = st->hash_xor_pairs;
            c = st->context;
            s = st->stack;
            s.default_stack = stack_array;
            st->stack.start = nullptr;
            location = (Hash2Location)st->location;
            st->location = H2_NEXT_TERM;  // the slice buffer is the walk's again
            switch (location) {
            case H2_NEXT_TERM:
                goto tail_recur;
            case H2_COMMON:
                goto common;
            case H2_LIST:
                goto list_loop;
            case H2_TUPLE:
                goto tuple_loop;
            case H2_FLATMAP:
                goto flatmap_loop;
            case H2_HASHMAP_NODE:
                goto node_loop;
            case H2_FUN_ENV:
                goto env_loop;
            case H2_BIGNUM:
                goto big_loop;
            case H2_BITS_ALIGNED:
                goto bits_aligned_loop;
            case H2_BITS_UNALIGNED:
                goto bits_unaligned_loop;
            }
        }
    } else if (is_atom(term)) {
        return qrts_atom_hash_value(term);
    }

tail_recur:
    switch (tag_val_def(term)) {
    case NIL_DEF:
        H2_SINGLE(2, G(2));
        goto common;
    case ATOM_DEF:
        if (hash == 0)
            hash = qrts_atom_hash_value(term);
        else
            H2_SINGLE(qrts_atom_hash_value(term), G(3));
        goto common;
    case SMALL_DEF: {
        Sint v = signed_val(term);
        if (v >= -(Sint(1) << 27) && v < (Sint(1) << 27)) {
            Sint32 y = (Sint32)v;
            if (y < 0)
                H2_SINGLE(-y, G(1));
            H2_SINGLE(y, G(1));
        } else {
            Uint64 u = v < 0 ? (Uint64)0 - (Uint64)v : (Uint64)v;
            H2_PAIR(u, u >> 32, v < 0 ? G(10) : G(11));
        }
        goto common;
    }
    case BIG_DEF:
        c.big.i = 0;
        c.big.n = big_arity(term);
        c.big.digits = big_digits(term);
        c.big.k = big_sign(term) ? G(10) : G(11);
    big_loop:
        while (c.big.i < c.big.n) {
            BigDigit d = c.big.digits[c.big.i++];
            H2_PAIR(d, d >> 32, c.big.k);
            H2_SPEND(1, H2_BIGNUM);
        }
        goto common;
    case FLOAT_DEF: {
        Uint64 bits = qrts_hash_float_bits(float_val(term));
        H2_PAIR(bits >> 32, bits, G(12));
        goto common;
    }
    case PID_DEF:
        H2_SINGLE(internal_pid_number(term), G(5));
        goto common;
    case EXTERNAL_PID_DEF:
        H2_SINGLE(external_pid_number(term), G(5));
        goto common;
    case PORT_DEF: {
        Uint num = internal_port_number(term);
        H2_PAIR(num, (num >> 32) & 0xFFFFFFF, G(6));
        goto common;
    }
    case EXTERNAL_PORT_DEF: {
        Uint64 num = external_port_number(term);
        H2_PAIR(num, num >> 32, G(6));
        goto common;
    }
    case REF_DEF:
    case EXTERNAL_REF_DEF:
        H2_SINGLE(ref_numbers(term).num[0], G(7));
        goto common;
    case TUPLE_DEF: {
        const Term* t = tuple_val(term);
        Uint arity = arityval(t[0]);
        H2_SINGLE(arity, G(9));
        if (arity == 0)
            goto common;
        c.tuple.i = arity;
        c.tuple.elements = t + 1;
    }
    tuple_loop:
        while (c.tuple.i >= 2) {
            qstack_push(&s, c.tuple.elements[c.tuple.i - 1]);
            c.tuple.i--;
            H2_SPEND(1, H2_TUPLE);
        }
        term = c.tuple.elements[0];
        H2_SPEND(1, H2_NEXT_TERM);
        goto tail_recur;
    case FUN_DEF: {
        const FunThing* f = fun_val(term);
        if (!is_local_fun_header(f->thing_word)) {
            const QrtsCodeMFA_& mfa = f->entry.ep->info;
            H2_PAIR(mfa.arity, qrts_atom_hash_value(mfa.module), G(1));
            H2_SINGLE(qrts_atom_hash_value(mfa.function), G(14));
            goto common;
        }
        Uint num_free = fun_header_env_size(f->thing_word);
        H2_PAIR(num_free, qrts_atom_hash_value(f->entry.fe->module), G(1));
        H2_PAIR(f->entry.fe->index, f->entry.fe->old_uniq, G(1));
        if (num_free == 0)
            goto common;
        c.env.left = num_free;
        c.env.env = f->env;
    }
    env_loop:
        while (c.env.left >= 2) {
            qstack_push(&s, c.env.env[c.env.left - 1]);
            c.env.left--;
            H2_SPEND(1, H2_FUN_ENV);
        }
        term = c.env.env[0];
        H2_SPEND(1, H2_NEXT_TERM);
        goto tail_recur;
    case BINARY_DEF: {
        QrtsHashBits b = qrts_hash_bits_of(term);
        if (b.bytes == 0 && b.trailing == 0) {
            hash += G(13);
            goto common;
        }
        c.bits.base = b.base;
        c.bits.offset = b.offset;
        c.bits.bytes = b.bytes;
        c.bits.trailing = b.trailing;
        c.bits.trailing_val = b.trailing ? qrts_hash_bits_trailing(&b) : 0;
        c.bits.buf = nullptr;
        Uint blocks = b.bytes / 12 ? b.bytes / 12 : 1;
        if (!Yield || budget > (Sint)blocks || b.bytes == 0) {
            byte* copy;
            const byte* data = qrts_hash_bits_aligned(&b, &copy, QRTS_ALC_T_TMP);
            hash = block_hash_bytes(data, b.bytes, hash + G(13));
            if (copy)
                qrts_free(QRTS_ALC_T_TMP, copy);
            if (Yield)
                budget -= (Sint)blocks;
            goto bits_trailing;
        }
        if (b.offset % 8 == 0) {
            qrts_block_hash_init(&c.bits.run, b.base + b.offset / 8, b.bytes, hash + G(13));
            goto bits_aligned_loop;
        }
        qrts_block_hash_init(&c.bits.run, nullptr, b.bytes, hash + G(13));
        c.bits.buf = (byte*)qrts_alloc(QRTS_ALC_T_PHASH2_TRAP_STATE,
                                       b.bytes < HASH2_SLICE_BYTES ? b.bytes : HASH2_SLICE_BYTES);
        goto bits_unaligned_loop;
    }
    bits_aligned_loop:
        for (;;) {
            // Whole blocks, as many as the budget pays for (one at least).
            Uint bytes = (Uint)(budget > 0 ? budget : 1) * 12 - 12;
            if (qrts_block_hash(&result, &bytes, &c.bits.run)) {
                hash = result;
                goto bits_trailing;
            }
            H2_SPEND(bytes / 12, H2_BITS_ALIGNED);
        }
    bits_unaligned_loop:
        for (;;) {
            Uint left = c.bits.run.left;
            Uint chunk = left < HASH2_SLICE_BYTES ? left : HASH2_SLICE_BYTES;
            Uint done = c.bits.bytes - left;
            qrts_copy_bits_fwd(c.bits.base, c.bits.offset + 8 * done, c.bits.buf, 0, 8 * chunk);
            c.bits.run.position = c.bits.buf;
            // The last copy is hashed to its end; any other as whole blocks.
            Uint bytes = left <= HASH2_SLICE_BYTES ? left : HASH2_SLICE_BYTES - 12;
            if (qrts_block_hash(&result, &bytes, &c.bits.run)) {
                qrts_free(QRTS_ALC_T_PHASH2_TRAP_STATE, c.bits.buf);
                c.bits.buf = nullptr;
                hash = result;
                goto bits_trailing;
            }
            H2_SPEND(bytes / 12, H2_BITS_UNALIGNED);
        }
    bits_trailing:
        if (c.bits.trailing)
            H2_PAIR(c.bits.trailing, c.bits.trailing_val, G(15));
        goto common;
    case LIST_DEF:
        c.list.count = 0;
        c.list.packed = 0;
        c.list.cell = list_val(term);
    list_loop:
        for (;;) {
            x = c.list.cell[0];
            if (!qrts_hash_is_byte(x)) {
                // The run ends: the head is hashed as a term, the tail after it.
                if (c.list.count)
                    H2_SINGLE(c.list.packed, G(4));
                qstack_push(&s, c.list.cell[1]);
                term = x;
                H2_SPEND(1, H2_NEXT_TERM);
                goto tail_recur;
            }
            c.list.packed = (c.list.packed << 8) + (Uint32)unsigned_val(x);
            if (++c.list.count == 4) {
                H2_SINGLE(c.list.packed, G(4));
                c.list.packed = 0;
                c.list.count = 0;
            }
            x = c.list.cell[1];
            if (!is_list(x)) {
                if (c.list.count)
                    H2_SINGLE(c.list.packed, G(4));
                term = x;
                H2_SPEND(1, H2_NEXT_TERM);
                goto tail_recur;
            }
            c.list.cell = list_val(x);
            H2_SPEND(1, H2_LIST);
        }
    case MAP_DEF: {
        Term* obj = boxed_val(term);
        Term hdr = obj[0];
        Uint size;
        switch (map_header_kind_subtag(hdr)) {
        case HAMT_SUBTAG_HEAD_FLATMAP: {
            Flatmap* mp = (Flatmap*)obj;
            size = mp->size;
            H2_SINGLE(size, G(16));
            if (size == 0)
                goto common;
            c.flatmap.keys = flatmap_get_keys(mp);
            c.flatmap.values = mp->values;
            c.flatmap.i = 0;
            c.flatmap.size = size;
            break;
        }
        case HAMT_SUBTAG_HEAD_ARRAY:
        case HAMT_SUBTAG_HEAD_BITMAP:
            size = obj[1];
            H2_SINGLE(size, G(16));
            if (size == 0)
                goto common;
            break;
        case HAMT_SUBTAG_NODE_BITMAP:
            // An inner node only supplies its slots.
            c.node.slots = hashmap_node_children(obj);
            c.node.left = hashmap_node_child_count(hdr);
            goto node_loop;
        default:
            qrts_exit(QRTS_EXIT_ERROR, "bad header");
        }
        // Each pair is hashed on its own from 0 and the pair hashes combined
        // by XOR, so the order of the pairs does not matter.
        qstack_reserve(&s, 3);
        qstack_fast_push(&s, hash_xor);
        qstack_fast_push(&s, hash);
        qstack_fast_push(&s, HASH2_MAP_END);
        hash = 0;
        hash_xor = 0;
        if (is_flatmap_header(hdr))
            goto flatmap_loop;
        c.node.slots = hashmap_node_children(obj);
        c.node.left = hashmap_node_child_count(hdr);
        goto node_loop;
    }
    flatmap_loop:
        while (c.flatmap.i < c.flatmap.size) {
            qstack_reserve(&s, 3);
            qstack_fast_push(&s, HASH2_MAP_PAIR);
            qstack_fast_push(&s, c.flatmap.values[c.flatmap.i]);
            qstack_fast_push(&s, c.flatmap.keys[c.flatmap.i]);
            c.flatmap.i++;
            H2_SPEND(1, H2_FLATMAP);
        }
        goto common;
    node_loop:
        while (c.node.left) {
            Term child = c.node.slots[--c.node.left];
            if (is_list(child)) {
                qstack_reserve(&s, 3);
                qstack_fast_push(&s, HASH2_MAP_PAIR);
                qstack_fast_push(&s, CDR(list_val(child)));
                qstack_fast_push(&s, CAR(list_val(child)));
            } else if (is_tuple(child)) {
                // A collision node: each leaf is a pair of its own.
                const Term* leaves = tuple_val(child);
                Uint n = arityval(leaves[0]);
                qstack_reserve(&s, 3 * n);
                for (Uint i = 1; i <= n; i++) {
                    qstack_fast_push(&s, HASH2_MAP_PAIR);
                    qstack_fast_push(&s, CDR(list_val(leaves[i])));
                    qstack_fast_push(&s, CAR(list_val(leaves[i])));
                }
            } else {
                qstack_push(&s, child);
            }
            H2_SPEND(1, H2_HASHMAP_NODE);
        }
        goto common;
    default:
        qrts_exit(QRTS_EXIT_ERROR, "Invalid tag in make_hash2(0x%X)\n", (unsigned)term);
    }

common:
    while (!qstack_is_empty(&s)) {
        term = qstack_pop(&s);
        if (term == HASH2_MAP_PAIR) {
            hash_xor ^= hash;
            hash = 0;
            H2_SPEND(1, H2_COMMON);
        } else if (term == HASH2_MAP_END) {
            hash = (Uint32)qstack_pop(&s);
            H2_SINGLE(hash_xor, G(19));
            hash_xor = (Uint32)qstack_pop(&s);
            H2_SPEND(1, H2_COMMON);
        } else {
            H2_SPEND(1, H2_NEXT_TERM);
            goto tail_recur;
        }
    }
    qstack_destroy(&s);
    if (Yield)
        qrts_charge_reds(p, (Uint)((start_budget - budget) / HASH2_STEPS_PER_REDUCTION));
    return hash;

yield:
    if (Yield)
        *state_out = hash2_store_trap_state(st, p, location, c, term, hash, hash_xor, &s);
    return 0;
}

Uint32 make_hash2(Term term) { return hash2_walk<false>(term, nullptr, nullptr); }

Uint32 trapping_make_hash2(Term term, Term* state, process* p) { return hash2_walk<true>(term, state, p); }
