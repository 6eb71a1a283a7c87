// Runtime routines of the bit syntax in generated code.
#include "drux/jit/drux_jit_bits.h"

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_match.h"
#include "drux/gc/qrts_gc.h"
#include "drux/num/qrts_big.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"

// Words free between the heap top and the stack top.
static Uint heap_room(const process* p) { return (Uint)(p->stop - p->htop); }

// Collects garbage for need words with the first live registers as roots,
// charging the collection's cost to the process's reductions.
static void collect(process* p, Uint need, Term* reg, Uint live)
{
    // The collector is given the remaining reductions and returns its cost, which is charged as a
    // separate step.
    Uint cost = qrts_garbage_collect_nobump(p, need, reg, (int)live, p->reds_left);
    qrts_charge_reds(p, cost);
}

static bool exiting(process* p)
{
    return (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING) != 0;
}

Term drux_jit_bs_get_integer(process* p, Term* reg, Term ctx, Uint flags, Uint size, Uint live)
{
    SubBits* sb = (SubBits*)boxed_val(ctx);
    if (size < 60)
        return qrts_bs_get_integer_2(p, size, flags, sb);
    // Tested before heap is requested, so a huge size that the context cannot supply fails here
    // and never drives a collection.
    if (sb->end - sb->start < size)
        return THE_NON_VALUE;
    // The context becomes one more root, hence live + 1. A collection may move it and leave sb
    // stale, so the extraction reads it again from reg[live]; the caller must not need that
    // register.
    reg[live] = ctx;
    // A size of 100 gives 2 digits, so 3 words are requested; the test keeps a margin of 4 more.
    Uint digits = (size + 63) / 64;
    if (qrts_gc_needed(heap_room(p), digits + 5))
        collect(p, digits + 1, reg, live + 1);
    if (exiting(p))
        return 1;
    return qrts_bs_get_integer_2(p, size, flags, (SubBits*)boxed_val(reg[live]));
}

int match_string_compare(const byte* a, Uint a_off, const byte* b, Uint b_off, Uint n)
{
    if (n == 0)
        return 0;
    a += a_off / 8;
    b += b_off / 8;
    // Whole bytes on both sides allow memcmp. Otherwise only the bit remainders are passed on,
    // since the pointers have already moved: offset 13 is one byte and 5 bits.
    if (((a_off | b_off | n) & 7) == 0)
        return memcmp(a, b, n / 8);
    return qrts_cmp_bits__(a, a_off & 7, b, b_off & 7, n);
}

Term drux_jit_bs_init_bits(process* p, Term* reg, qmb_bits_state* state, Uint bits, Uint alloc, Uint live)
{
    state->offset = 0;
    Uint bytes = (bits + 7) / 8;
    if (bits <= QRTS_HEAP_BITS_LIMIT) {
        Uint words = (bytes + 7) / 8;
        // The alloc words are reserved but not taken, as htop moves only past the bitstring
        // itself. For 100 bits that is 13 bytes, so 2 data words, and 4 words with the header and
        // size.
        if (qrts_gc_needed(heap_room(p), alloc + words + 2 + 4))
            collect(p, alloc + words + 2, reg, live);
        HeapBits* hb = (HeapBits*)p->htop;
        hb->thing_word = header_heap_bits(bits);
        hb->size = bits;
        p->htop += words + 2;
        state->data = qrts_heap_bits_data(hb);
        return make_boxed((Term*)hb);
    }
    // The data lives outside the heap here, so its volume in words can force a collection even
    // when the heap has room. Collecting comes first, so that the reference can then be built in
    // the reserved words.
    if (qrts_gc_needed(heap_room(p), alloc + QRTS_REFC_BITS_SIZE + 4) ||
        p->off_heap.overhead + (bits + 7) / 64 >= p->bin_vheap_block)
        collect(p, alloc + QRTS_REFC_BITS_SIZE, reg, live);
    // Whole words: the 4-byte stores of UTF-8 segments at 32-bit positions
    // may reach past the last byte in use.
    Binary* bin = qrts_bin_nrml_alloc((bytes + 7) & ~(Uint)7);
    state->data = bin->orig_bytes;
    return qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &p->htop, bin, bin->orig_bytes, 0,
                                    bits);
}

void drux_jit_bs_put_binary_all(qmb_bits_state* state, process* p, Term bin)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(bin, &base, &offset, &size);
    if (size == 0)
        return;
    if (((state->offset | offset | size) & 7) == 0)
        memcpy(state->data + state->offset / 8, base + offset / 8, size / 8);
    else
        qrts_copy_bits_fwd(base, offset, state->data, state->offset, size);
    state->offset += size;
    // One reduction for each 8192 bits, or 1024 bytes; a shorter copy costs nothing.
    qrts_charge_reds(p, size >> 13);
}

// A small that is not negative, or a positive bignum.
static bool non_negative_integer(Term t)
{
    return is_small(t) ? signed_val(t) >= 0 : is_big(t) && !big_sign(t);
}

Term* drux_jit_bs_construct_fail_info(process* p, Uint word, Term third, Term fourth)
{
    static const Term types[] = {am_binary, am_float, am_integer, am_utf8, am_utf16, am_utf32};
    static const Term kinds[] = {am_none, am_type, am_size, am_unit, am_short};

    const Uint type = (word >> DRUX_BS_ERR_TYPE_SHIFT) & 7;
    const Uint kind = (word >> DRUX_BS_ERR_KIND_SHIFT) & 7;
    Term value;
    switch ((word >> DRUX_BS_ERR_VALUE_SHIFT) & 3) {
    case DRUX_BS_VALUE_FOURTH:
        value = fourth;
        break;
    case DRUX_BS_VALUE_THIRD:
        value = third;
        break;
    case DRUX_BS_VALUE_FVALUE:
        value = p->fvalue;
        break;
    default:
        value = am_undefined;
        break;
    }
    Uint reason = QRTS_FREASON_BADARG;
    switch (word & 3) {
    case DRUX_BS_REASON_SYSTEM_LIMIT:
        reason = QRTS_FREASON_SYSTEM_LIMIT;
        break;
    // A size that is a non-negative integer had the right type and was too large, so it gives
    // system_limit; -1 or an atom stays badarg.
    case DRUX_BS_REASON_BY_VALUE:
        if (non_negative_integer(value))
            reason = QRTS_FREASON_SYSTEM_LIMIT;
        break;
    }
    Term kind_atom = am_none;
    // The old fvalue is read here and in the value switch, before the map replaces it at the end.
    if (kind == DRUX_BS_KIND_FVALUE)
        kind_atom = p->fvalue;
    else if (kind == DRUX_BS_KIND_SHORT)
        kind_atom = is_bitstring(value) ? am_short : am_type;
    else if (kind < sizeof kinds / sizeof kinds[0])
        kind_atom = kinds[kind];

    // {Seg, Type, Kind, Value}, the flat map, its keys.
    Term* hp = qrts_halloc(p, 5 + 6 + 4, 0);
    // The 15 words are split into the tuple at 0 (header and 4 elements), the map at 5 (header,
    // size, keys pointer and 3 values) and the key tuple at 11 (header and 3 keys).
    Term* tuple = hp;
    tuple[0] = make_arityval(4);
    tuple[1] = make_small((Sint)(word >> DRUX_BS_ERR_SEG_SHIFT));
    tuple[2] = type < sizeof types / sizeof types[0] ? types[type] : am_none;
    tuple[3] = kind_atom;
    tuple[4] = value;
    Term* map = hp + 5;
    Term* keys = hp + 11;
    // Flat maps keep their keys in term order, and each value stands at its key's position: cause
    // pairs with map[3], function with map[4], module with map[5].
    keys[0] = make_arityval(3);
    keys[1] = am_cause;
    keys[2] = am_function;
    keys[3] = am_module;
    map[0] = MAP_HEADER_FLATMAP;
    map[1] = 3;
    map[2] = make_boxed(keys);
    map[3] = make_boxed(tuple);
    map[4] = am_format_bs_fail;
    map[5] = am_qmb_qrts_errors;
    p->fail_reason = reason | QRTS_FREASON_F_CAUSE;
    p->fvalue = make_boxed(map);
    return map;
}

// Sets only the reason, by the same rule as a reason chosen by value above, and leaves fvalue
// untouched.
void drux_jit_bs_field_size_argument_error(process* p, Term size)
{
    p->fail_reason = non_negative_integer(size) ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG;
}
