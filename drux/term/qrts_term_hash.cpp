// The old portable hash (make_hash) and the internal hash.
#include "drux/term/qrts_term_hash.h"

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_stacks.h"
#include "drux/term/qrts_term_hash_util.h"
#include "sys/posix/qrts_exit.h"

// Computes two hashes of a term without recursion: a 32-bit one that multiplies and adds, and a
// salted 64-bit one that mixes words into a two-part state. Both go down into one subterm at a
// time and park the others on a work stack that is released at the end. The first has arithmetic
// left to do after a subterm, so it parks operation words above their operands. The second feeds a
// container's kind and size before its contents and parks little more than terms. In both, the
// order of the steps is part of the result, so reordering them changes the hashes.
Uint64 (*qrts_map_hash_test_hook)(Term key) = nullptr;

// ---------------------------------------------------------------------------
// make_hash: h = h * multiplier + value, modulo 2^32, with one multiplier per
// kind of data.

namespace {

// These values, and the points at which they are applied, decide the result of make_hash; changing
// one changes the hash of all terms of that kind and of the terms that contain them.
enum : Uint32 {
    MH_P1 = 0x10001263,   // atoms, bitstring bytes, module and function of funs
    MH_P2 = 0x10000E79,   // bytes of integers, byte elements of lists, fun index and uniq
    MH_P3 = 0x10000003,   // NIL, end of a non-negative integer
    MH_P4 = 0x100002AD,   // end of a negative integer, bitstring byte count
    MH_P5 = 0x10000C69,   // pid number bytes
    MH_P6 = 0x10000619,   // end of a pid, floats
    MH_P7 = 0x10000807,   // end of a list
    MH_P8 = 0x1000104B,   // tuple arity, low port number bytes, reference number bytes
    MH_P9 = 0x1000139F,   // end of a port or reference, fun environment size
    MH_P10 = 0x10001401,  // high port number bytes, export fun arity
    MH_P11 = 0x10001405,  // trailing bits of a bitstring
    MH_P12 = 0x10001411,  // maps (multiplier)
    MH_P13 = 0x10001423,  // maps (addend)
};

// Work-stack entries of make_hash: an operation word on top of its operands.
enum MakeHashOp : Uint {
    MH_OP_TAIL,      // operand: the tail of a list cell whose head was not a byte
    MH_OP_END_LIST,  // h = h * p7
    MH_OP_ELEMENTS,  // operands: address and count of terms still to hash
    MH_OP_ARITY,     // operand: arity; h = h * p8 + arity
};

// The bytes b[from .. to) of a word, each as h = h * mul + byte.
QRTS_FORCE_INLINE Uint32 mh_bytes(Uint32 h, Uint64 w, int from, int to, Uint32 mul)
{
    // Shifts take the low byte first, so the result does not depend on the machine's byte order.
    // Zero bytes count too: 0x0102 over four bytes folds 2, 1, 0, 0.
    for (int i = from; i < to; i++)
        h = h * mul + (Uint32)((w >> (8 * i)) & 0xFF);
    return h;
}

}  // namespace

// hash_term folds one term, or its fixed part, into h. The loop below it then pops the next
// operation, which either finishes a container or jumps back with another term, and list_cells
// walks along a list. An empty stack ends the walk.
Uint32 make_hash(Term term)
{
    Term stack_array[WSTACK_DEFAULT_SIZE];
    WStack s = qstack_on(stack_array);
    Uint32 h = 0;

hash_term:
    switch (tag_val_def(term)) {
    case NIL_DEF:
        // The added 1 makes NIL change h even when h is 0.
        h = h * MH_P3 + 1;
        break;
    case ATOM_DEF:
        h = h * MH_P1 + qrts_atom_hash_value(term);
        break;
    case SMALL_DEF: {
        Sint v = signed_val(term);
        // The magnitude, negated as unsigned so that no signed overflow can occur. Only the
        // closing multiplier carries the sign: 5 and -5 both fold the bytes 5, 0, 0, 0 and then
        // multiply by p3 or p4.
        Uint64 u = v < 0 ? (Uint64)0 - (Uint64)v : (Uint64)v;
        h = mh_bytes(h, u, 0, 4, MH_P2);
        // The upper four bytes enter only when one of them is set. The top digit of a bignum
        // follows the same rule.
        if (u >> 32)
            h = mh_bytes(h, u, 4, 8, MH_P2);
        h *= v < 0 ? MH_P4 : MH_P3;
        break;
    }
    case BIG_DEF: {
        const BigDigit* d = big_digits(term);
        Uint n = big_arity(term);
        // Digits below the top one enter with all eight bytes, even when they are zero. 2^64 has
        // the digits 0 and 1, so eight zero bytes are followed by 1, 0, 0, 0. There must be at
        // least one digit, since the top one is read without a test.
        for (Uint i = 0; i + 1 < n; i++)
            h = mh_bytes(h, d[i], 0, 8, MH_P2);
        h = mh_bytes(h, d[n - 1], 0, (d[n - 1] >> 32) ? 8 : 4, MH_P2);
        h *= big_sign(term) ? MH_P4 : MH_P3;
        break;
    }
    case FLOAT_DEF: {
        Uint64 bits = qrts_hash_float_bits(float_val(term));
        h = h * MH_P6 + ((Uint32)bits ^ (Uint32)(bits >> 32));
        break;
    }
    case PID_DEF:
    case EXTERNAL_PID_DEF: {
        // The node is left out, so pids with the same number on different nodes hash alike.
        Uint32 num = is_internal_pid(term) ? internal_pid_number(term) : external_pid_number(term);
        h = mh_bytes(h, num, 0, 4, MH_P5) * MH_P6;
        break;
    }
    case PORT_DEF:
    case EXTERNAL_PORT_DEF: {
        Uint64 num = is_internal_port(term) ? internal_port_number(term) : external_port_number(term);
        // The high half goes first and with its own multiplier, but only when it is not zero.
        if (num >> 32)
            h = mh_bytes(h, num, 4, 8, MH_P10);
        h = mh_bytes(h, num, 0, 4, MH_P8) * MH_P9;
        break;
    }
    case REF_DEF:
    case EXTERNAL_REF_DEF:
        // Only the first number counts; references that differ only in the others collide.
        h = mh_bytes(h, ref_numbers(term).num[0], 0, 4, MH_P8) * MH_P9;
        break;
    case BINARY_DEF: {
        QrtsHashBits bits = qrts_hash_bits_of(term);
        for (Uint i = 0; i < bits.bytes; i++)
            h = h * MH_P1 + qrts_hash_bits_byte(&bits, i);
        // Both the value of the loose bits and their number enter, so one bit 1 and two bits 01
        // give different steps.
        if (bits.trailing)
            h = (h * MH_P1 + qrts_hash_bits_trailing(&bits)) * MH_P11 + (Uint32)bits.trailing;
        h = h * MH_P4 + (Uint32)bits.bytes;
        break;
    }
    case FUN_DEF: {
        const FunThing* f = fun_val(term);
        // The header decides which member of entry may be read: ep for an export, fe for a local
        // fun.
        if (!is_local_fun_header(f->thing_word)) {
            const QrtsCodeMFA_& mfa = f->entry.ep->info;
            h = h * MH_P10 + (Uint32)mfa.arity;
            h = h * MH_P1 + qrts_atom_hash_value(mfa.module);
            h = h * MH_P1 + qrts_atom_hash_value(mfa.function);
            break;
        }
        const qmb_fun_entry* fe = f->entry.fe;
        Uint num_free = fun_header_env_size(f->thing_word);
        h = h * MH_P9 + (Uint32)num_free;
        h = h * MH_P1 + qrts_atom_hash_value(fe->module);
        h = h * MH_P2 + fe->index;
        h = h * MH_P2 + fe->old_uniq;
        // An empty environment must not be pushed, because MH_OP_ELEMENTS reads the first element
        // without checking the count.
        if (num_free) {
            qstack_reserve(&s, 3);
            qstack_fast_push(&s, (Term)f->env);
            qstack_fast_push(&s, num_free);
            qstack_fast_push(&s, MH_OP_ELEMENTS);
        }
        break;
    }
    case TUPLE_DEF: {
        const Term* t = tuple_val(term);
        Uint arity = arityval(t[0]);
        // The arity lies below the elements and is thus folded after them: {a, b} folds a, then b,
        // then h * p8 + 2. The five words reserved cover two for the arity and three for the
        // elements.
        qstack_reserve(&s, 5);
        qstack_fast_push(&s, arity);
        qstack_fast_push(&s, MH_OP_ARITY);
        if (arity) {
            qstack_fast_push(&s, (Term)(t + 1));
            qstack_fast_push(&s, arity);
            qstack_fast_push(&s, MH_OP_ELEMENTS);
        }
        break;
    }
    case MAP_DEF:
        // The map is hashed to the end by make_hash2 and enters as one number, so nothing is
        // pushed for its keys and values.
        h = h * MH_P12 + make_hash2(term) + MH_P13;
        break;
    case LIST_DEF:
        // Pushed once per list and below whatever its cells push, so it comes off only after the
        // final tail.
        qstack_push(&s, MH_OP_END_LIST);
        goto list_cells;
    default:
        qrts_exit(QRTS_EXIT_ERROR, "Invalid tag in make_hash(0x%X,0x%X)\n", (unsigned)term,
                  (unsigned)tag_val_def(term));
    }

    while (!qstack_is_empty(&s)) {
        switch ((MakeHashOp)qstack_pop(&s)) {
        case MH_OP_TAIL:
            term = qstack_pop(&s);
            // A tail that is a cell goes on with the same list. Going through hash_term would push
            // a second end marker and multiply by p7 twice.
            if (is_list(term))
                goto list_cells;
            goto hash_term;
        case MH_OP_END_LIST:
            h *= MH_P7;
            break;
        case MH_OP_ELEMENTS: {
            Uint n = qstack_pop(&s);
            const Term* e = (const Term*)qstack_pop(&s);
            term = e[0];
            // The rest goes back on the stack before the first element is visited, so a wide tuple
            // holds three words at a time and not one per element.
            if (n > 1) {
                qstack_reserve(&s, 3);
                qstack_fast_push(&s, (Term)(e + 1));
                qstack_fast_push(&s, n - 1);
                qstack_fast_push(&s, MH_OP_ELEMENTS);
            }
            goto hash_term;
        }
        case MH_OP_ARITY:
            h = h * MH_P8 + (Uint32)qstack_pop(&s);
            break;
        }
    }
    qstack_destroy(&s);
    return h;

list_cells:
    // Byte heads are folded in place; any other head is hashed as a term
    // with the walk continuing at its tail; the final tail is hashed as a
    // term, and the list's end marker then multiplies by p7.
    for (;;) {
        const Term* cell = list_val(term);
        if (!qrts_hash_is_byte(cell[0])) {
            qstack_reserve(&s, 2);
            qstack_fast_push(&s, cell[1]);
            qstack_fast_push(&s, MH_OP_TAIL);
            term = cell[0];
            goto hash_term;
        }
        // For [1, 2] from h = 0 this gives 1, then p2 + 2 = 0x10000E7B; NIL and the end marker
        // follow.
        h = h * MH_P2 + (Uint32)unsigned_val(cell[0]);
        term = cell[1];
        if (!is_list(term))
            goto hash_term;
    }
}

// ---------------------------------------------------------------------------
// The internal hash: a sequence of 64-bit words fed into the two halves of a
// MurmurHash3 x64-128 state. Small tag words (1 to 0x14) tell the kinds apart.

namespace {

const Uint64 IH_C1 = 0x87C37B91114253D5ull;
const Uint64 IH_C2 = 0x4CF5AD432745937Full;

// r must lie between 1 and 63, since a shift by 64 is undefined.
QRTS_FORCE_INLINE Uint64 rotl64(Uint64 x, int r) { return (x << r) | (x >> (64 - r)); }

// The two halves of the state and the number of words fed.
struct IHash {
    // n takes the place that the byte length has in MurmurHash3 and is mixed into both halves at
    // the end.
    Uint64 h1, h2, n;
};

// A word into the first half (A) or the second (B).
QRTS_FORCE_INLINE void ih_a(IHash* st, Uint64 k)
{
    // Each half adds in the other, so a word depends on all words before it, and swapping two
    // calls gives another state.
    st->h1 ^= rotl64(k * IH_C1, 31) * IH_C2;
    st->h1 = rotl64(st->h1, 27) + st->h2;
    st->h1 = st->h1 * 5 + 0x52DCE729;
    st->n++;
}
QRTS_FORCE_INLINE void ih_b(IHash* st, Uint64 k)
{
    st->h2 ^= rotl64(k * IH_C2, 33) * IH_C1;
    st->h2 = rotl64(st->h2, 31) + st->h1;
    st->h2 = st->h2 * 5 + 0x38495AB5;
    st->n++;
}

// The kind tags.
enum : Uint64 {
    // The tag sits in the low byte, which leaves the bits above it free for a count or number in
    // the same word. The values must stay distinct, or two kinds could feed the same words.
    IH_IMMEDIATE = 1,
    IH_DEFERRED = 2,
    IH_LIST_HEAD = 3,
    IH_IMPROPER_TAIL = 4,
    IH_BYTES = 5,
    IH_TUPLE = 6,
    IH_FLATMAP = 7,
    IH_HEAD_ARRAY = 8,
    IH_HEAD_BITMAP = 9,
    IH_MAP_NODE = 0xA,
    IH_BITSTRING = 0xB,
    IH_LOCAL_FUN = 0xC,
    IH_EXPORT_FUN = 0xD,
    IH_NEG_BIG = 0xE,
    IH_POS_BIG = 0xF,
    IH_REF = 0x10,
    IH_EXTERNAL_REF = 0x11,
    IH_EXTERNAL_PID = 0x12,
    IH_EXTERNAL_PORT = 0x13,
    IH_FLOAT = 0x14,
};

// Pushed after a non-list tail whose cell's head was deferred: no term is
// this header word.
const Term IH_IMPROPER_TAIL_MARKER = 0x90;

// An immediate is fed at once. Anything else leaves a mark in its place and waits on the stack, so
// its position among its neighbours still counts although its contents come later, last pushed
// first.
QRTS_FORCE_INLINE void ih_inline_or_defer(IHash* st, QStack* s, Term x)
{
    if (is_immed(x)) {
        ih_a(st, IH_IMMEDIATE);
        ih_b(st, x);
    } else {
        ih_a(st, IH_DEFERRED);
        qstack_push(s, x);
    }
}

// The whole bytes of a bitstring through MurmurHash3's body and tail, then
// the trailing bits.
void ih_bitstring(IHash* st, Term term)
{
    QrtsHashBits bits = qrts_hash_bits_of(term);
    // In bits: 3 bytes and 5 bits give 29. Feeding the size first separates one zero byte from
    // two, whose tail words are both 0.
    Uint size = bits.bytes * 8 + bits.trailing;
    ih_a(st, IH_BITSTRING);
    ih_b(st, size);
    if (size == 0)
        return;
    byte* tmp = nullptr;
    const byte* data = qrts_hash_bits_aligned(&bits, &tmp, QRTS_ALC_T_TMP);
    Uint nblocks = bits.bytes / 16;
    for (Uint i = 0; i < nblocks; i++) {
        Uint64 k1, k2;
        // Copied because data need not be aligned for a word read; the bytes keep the machine's
        // order.
        memcpy(&k1, data + 16 * i, 8);
        memcpy(&k2, data + 16 * i + 8, 8);
        ih_a(st, k1);
        ih_b(st, k2);
    }
    const byte* tail = data + 16 * nblocks;
    Uint rest = bits.bytes & 15;
    Uint64 k1 = 0, k2 = 0;
    // Bytes from offset 8 on go into k2 with the lowest offset in the lowest byte: for rest = 10,
    // k2 = tail[9] << 8 | tail[8]. The loop below does the same for the first eight in k1.
    for (Uint i = rest; i > 8; i--)
        k2 = (k2 << 8) | tail[i - 1];
    // The tail is only xored in, without the rotation, and does not count in n; the size fed above
    // stands for it.
    if (rest > 8)
        st->h2 ^= rotl64(k2 * IH_C2, 33) * IH_C1;
    for (Uint i = rest < 8 ? rest : 8; i > 0; i--)
        k1 = (k1 << 8) | tail[i - 1];
    if (rest > 0)
        st->h1 ^= rotl64(k1 * IH_C1, 31) * IH_C2;
    if (tmp)
        qrts_free(QRTS_ALC_T_TMP, tmp);
    if (bits.trailing)
        ih_a(st, qrts_hash_bits_trailing(&bits));
}

}  // namespace

// The salt starts both halves, so the same term gives unrelated streams under different salts.
// visit feeds a term and goes straight on to one of its parts; next takes a parked one. Some kinds
// feed addresses or table-bound words, so a result is meaningful only inside the running system.
Uint64 make_internal_hash(Term term, Uint64 salt)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array);
    IHash st{salt, salt, 0};

visit:
    switch (primary_tag(term)) {
    case TAG_PRIMARY_IMMED1:
        ih_a(&st, IH_IMMEDIATE);
        ih_b(&st, term);
        break;
    case TAG_PRIMARY_LIST:
        for (;;) {
            // A run of byte heads, packed four to a word.
            const Term* cell = list_val(term);
            Uint64 packed = 0;
            Uint count = 0;
            while (qrts_hash_is_byte(cell[0])) {
                packed = (packed << 8) | unsigned_val(cell[0]);
                if (++count == 4) {
                    // [1, 2, 3, 4, 5] feeds 0x0102030400000405 and then, for the rest, 5 << 32 | 1
                    // << 8 | 5. The count in the word tells [0] from [0, 0].
                    ih_a(&st, (packed << 32) | (4 << 8) | IH_BYTES);
                    packed = 0;
                    count = 0;
                }
                term = cell[1];
                // The run ended with the list: the incomplete group must go in before the tail is
                // hashed.
                if (!is_list(term)) {
                    if (count)
                        ih_a(&st, (packed << 32) | (count << 8) | IH_BYTES);
                    goto visit;
                }
                cell = list_val(term);
            }
            if (count)
                ih_a(&st, (packed << 32) | (count << 8) | IH_BYTES);
            Term head = cell[0], tail = cell[1];
            if (is_immed(head)) {
                // The 3 in the upper half sets an immediate head apart from an immediate met
                // elsewhere.
                ih_a(&st, (Uint64(3) << 32) | IH_IMMEDIATE);
                ih_b(&st, head);
                term = tail;
                if (is_list(term))
                    continue;
                // Fed for any tail that is not a cell, NIL included.
                ih_a(&st, IH_IMPROPER_TAIL);
                goto visit;
            }
            qstack_reserve(&s, 2);
            qstack_fast_push(&s, tail);
            // The marker lies on top of the tail, so next meets it first and knows what the
            // following entry is.
            if (!is_list(tail))
                qstack_fast_push(&s, IH_IMPROPER_TAIL_MARKER);
            ih_a(&st, IH_LIST_HEAD);
            term = head;
            goto visit;
        }
    case TAG_PRIMARY_BOXED: {
        Term* obj = boxed_val(term);
        Term hdr = obj[0];
        switch (header_kind(hdr)) {
        case ARITYVAL_SUBTAG: {
            Uint n = arityval(hdr);
            ih_a(&st, IH_TUPLE);
            ih_b(&st, n);
            // Without this exit obj[n] would be the header itself.
            if (n == 0)
                break;
            // All but the last element are fed or parked, and the walk goes on with the last. {1,
            // {2}, 3} feeds 1, a deferred mark and 3, and only then the contents of {2}.
            for (Uint i = 1; i < n; i++)
                ih_inline_or_defer(&st, &s, obj[i]);
            term = obj[n];
            goto visit;
        }
        case POS_BIG_SUBTAG:
        case NEG_BIG_SUBTAG: {
            Uint d = header_arity_bits(hdr);
            const BigDigit* digits = (const BigDigit*)(obj + 1);
            ih_a(&st, (d << 32) | (big_header_is_negative(hdr) ? IH_NEG_BIG : IH_POS_BIG));
            Uint i = 0;
            for (; i + 1 < d; i += 2) {
                ih_a(&st, digits[i]);
                ih_b(&st, digits[i + 1]);
            }
            // An odd last digit goes to the second half: three digits feed A, B, B.
            if (i < d)
                ih_b(&st, digits[i]);
            break;
        }
        case FLOAT_SUBTAG:
            ih_a(&st, IH_FLOAT);
            // The stored bits as they are, so 0.0 and -0.0 feed different words.
            ih_b(&st, obj[1]);
            break;
        case REF_SUBTAG: {
            QrtsRefNumbers r = internal_ref_numbers(term);
            ih_a(&st, ((Uint64)r.num[0] << 32) | IH_REF);
            // The cast must come before the shift, since shifting a 32-bit number by 32 is
            // undefined.
            ih_b(&st, r.num[1] | ((Uint64)r.num[2] << 32));
            if (is_pid_ref_thing_header(hdr))
                ih_a(&st, r.num[3] | ((Uint64)r.num[4] << 32));
            break;
        }
        case FUN_SUBTAG: {
            const FunThing* f = (const FunThing*)obj;
            if (!is_local_fun_header(hdr)) {
                ih_a(&st, IH_EXPORT_FUN);
                // The entry's address stands for the function, so the result depends on where that
                // entry lies.
                ih_b(&st, (Uint64)f->entry.ep);
                break;
            }
            Uint num_free = fun_header_env_size(hdr);
            ih_a(&st, ((Uint64)num_free << 32) | IH_LOCAL_FUN);
            ih_b(&st, f->entry.fe->index | ((Uint64)f->entry.fe->old_uniq << 32));
            ih_a(&st, IH_IMMEDIATE);
            ih_b(&st, f->entry.fe->module);
            // Leaves before env[num_free - 1], which would lie outside an empty environment.
            if (num_free == 0)
                break;
            for (Uint i = 0; i + 1 < num_free; i++)
                ih_inline_or_defer(&st, &s, f->env[i]);
            term = f->env[num_free - 1];
            goto visit;
        }
        case HEAP_BITS_SUBTAG:
        case SUB_BITS_SUBTAG:
            ih_bitstring(&st, term);
            break;
        case MAP_SUBTAG: {
            Term* children;
            Uint count;
            switch (map_header_kind_subtag(hdr)) {
            case HAMT_SUBTAG_HEAD_FLATMAP: {
                Flatmap* mp = (Flatmap*)obj;
                Uint m = mp->size;
                ih_a(&st, IH_FLATMAP);
                ih_b(&st, m);
                // A break would only leave the inner switch and run into the node code below,
                // which a flatmap must not reach.
                if (m == 0)
                    goto next;
                const Term* ks = flatmap_get_keys(mp);
                for (Uint i = 0; i + 1 < m; i++) {
                    // The value goes before its key, in the same order as for the pairs of a
                    // hashmap node.
                    ih_inline_or_defer(&st, &s, mp->values[i]);
                    ih_inline_or_defer(&st, &s, ks[i]);
                }
                ih_inline_or_defer(&st, &s, mp->values[m - 1]);
                term = ks[m - 1];
                goto visit;
            }
            case HAMT_SUBTAG_HEAD_ARRAY:
            case HAMT_SUBTAG_HEAD_BITMAP:
                ih_a(&st, map_header_kind_subtag(hdr) == HAMT_SUBTAG_HEAD_ARRAY ? IH_HEAD_ARRAY : IH_HEAD_BITMAP);
                ih_b(&st, obj[1]);
                if (obj[1] == 0)
                    goto next;
                break;
            case HAMT_SUBTAG_NODE_BITMAP:
                ih_a(&st, IH_MAP_NODE);
                break;
            default:
                qrts_exit(QRTS_EXIT_ERROR, "bad header");
            }
            children = hashmap_node_children(obj);
            count = hashmap_node_child_count(hdr);
            for (Uint i = 0; i < count; i++) {
                Term child = children[i];
                // A cell is a pair with the key as its head and is fed here directly; any other
                // child is a lower node, which feeds its own tag when it is popped.
                if (is_list(child)) {
                    ih_inline_or_defer(&st, &s, CDR(list_val(child)));
                    ih_inline_or_defer(&st, &s, CAR(list_val(child)));
                } else {
                    qstack_push(&s, child);
                }
            }
            break;
        }
        case EXTERNAL_PID_SUBTAG:
        case EXTERNAL_PORT_SUBTAG: {
            const ExternalThing* et = (const ExternalThing*)obj;
            ih_a(&st, header_kind(hdr) == EXTERNAL_PID_SUBTAG ? IH_EXTERNAL_PID : IH_EXTERNAL_PORT);
            ih_b(&st, (Uint64)et->node);
            ih_a(&st, et->data[0]);
            break;
        }
        case EXTERNAL_REF_SUBTAG: {
            QrtsRefNumbers r = external_ref_numbers(term);
            ih_a(&st, ((Uint64)r.count << 32) | IH_EXTERNAL_REF);
            Uint i = 0;
            // Two numbers to a word: a count of 3 feeds numbers 0 and 1 together and then 2 alone.
            for (; i + 1 < r.count; i += 2)
                ih_b(&st, r.num[i] | ((Uint64)r.num[i + 1] << 32));
            if (i < r.count)
                ih_b(&st, r.num[i]);
            ih_a(&st, (Uint64)external_node(term));
            break;
        }
        default:
            qrts_exit(QRTS_EXIT_ERROR, "Invalid tag in make_internal_hash(0x%X, _, %i)\n", (unsigned)term, 0);
        }
        break;
    }
    default:
        qrts_exit(QRTS_EXIT_ERROR, "Invalid tag in make_internal_hash(0x%X, _, %i)\n", (unsigned)term, 0);
    }

next:
    if (!qstack_is_empty(&s)) {
        term = qstack_pop(&s);
        // The marker has to be taken off here, because visit would end the runtime on a header
        // word.
        if (term == IH_IMPROPER_TAIL_MARKER) {
            ih_b(&st, IH_IMPROPER_TAIL);
            term = qstack_pop(&s);
        }
        goto visit;
    }
    qstack_destroy(&s);

    // The closing steps of MurmurHash3: the count goes into both halves, and the crosswise sums
    // around fmix64 let each half depend on the other.
    st.h1 ^= st.n;
    st.h2 ^= st.n;
    st.h1 += st.h2;
    st.h2 += st.h1;
    st.h1 = qrts_fmix64(st.h1);
    st.h2 = qrts_fmix64(st.h2);
    st.h1 += st.h2;
    st.h2 += st.h1;
    // The xor folds the 128-bit state into the 64 bits returned.
    return st.h1 ^ st.h2;
}
