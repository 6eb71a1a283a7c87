// Binary conversion BIFs.
#include "drux/bif/qrts_bif_binary.h"

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_dirty.h"
#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"

// ---------------------------------------------------------------------------
// Byte lists

// Bytes converted per reduction.
#define BYTES_PER_RED 256
// Binaries from this size on are converted in slices when the time slice
// does not cover them; smaller ones are converted at once or retried after a
// yield.
#define SLICED_LIST_BYTES 256000

// The continuation state of a byte list built in slices. The list is built
// from the last byte backwards into heap words reserved for the whole list at
// the start; until it is complete those words are not terms, so the
// process's garbage collection is off from the first trap to the end.
struct BinToListState {
    Term tail;           // the list built so far
    Term* heap_next;     // the next unused word of the reserved area
    const byte* data;    // the first source byte
    Uint remaining;      // source bytes not yet converted
    Uint shift;          // bit offset (0-7) of the source bytes in their first byte
};

// Lets the block be freed; it also tells the state's magic binaries apart.
static int bin_to_list_state_destructor(Binary* bin) { return 1; }

static export_ binary_to_list_continue_export;

// Converts the last min(remaining, 256 * (R + 1)) bytes onto the list, R the
// reductions left, and charges them.
static void bin_to_list_slice(process* p, BinToListState* st)
{
    Uint n = BYTES_PER_RED * ((Uint)p->reds_left + 1);
    if (n > st->remaining)
        n = st->remaining;
    st->remaining -= n;
    st->tail = qrts_bin_bytes_to_list(st->tail, &st->heap_next, st->data + st->remaining, n, st->shift);
    qrts_charge_reds(p, (n + BYTES_PER_RED - 1) / BYTES_PER_RED);
}

// The end of a list built over several slices: collection goes on again;
// when that brought back delayed work, the process yields first.
static Term bin_to_list_done_after_traps(process* p, Term list)
{
    if (!qrts_set_gc_state(p, 1))
        return list;
    const Term args[2] = {list, am_undefined};
    return qrts_bif_yield_trap(p, &bif_return_trap_export, args, 2);
}

static Term binary_to_list_continue(process* p, Term* args, QrtsCodePtr I)
{
    auto* st = (BinToListState*)qrts_magic_ref_data_of(args[0], bin_to_list_state_destructor);
    if (!st || !st->remaining)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    bin_to_list_slice(p, st);
    if (st->remaining)
        return qrts_bif_trap(p, &binary_to_list_continue_export, args, 1);
    return bin_to_list_done_after_traps(p, st->tail);
}

// The list of count bytes from data (at bit shift) in front of tail, for the
// BIF of row called with args. measured is the byte count that decides
// between converting at once, retrying after a yield and converting in
// slices; extra_words the heap words of the tail, built at the start of the
// area by make_tail.
template <typename MakeTail>
static Term bytes_to_list(process* p, Term* args, QrtsBifIndex row, const byte* data, Uint shift, Uint count,
                          Uint measured, Uint extra_words, MakeTail make_tail)
{
    const Uint reds = (Uint)p->reds_left;
    const bool at_once = measured < BYTES_PER_RED * reds || (measured < SLICED_LIST_BYTES && reds > 100);
    if (!at_once && measured < SLICED_LIST_BYTES)
        return qrts_bif_yield_trap(p, &bif_trap_exports__[row], args, bif_table[row].arity);

    Term* hp = qrts_halloc(p, 2 * count + extra_words, 0);
    BinToListState st = {make_tail(&hp), hp, data, count, shift};
    if (at_once) {
        st.tail = qrts_bin_bytes_to_list(st.tail, &st.heap_next, data, count, shift);
        qrts_charge_reds(p, (count + BYTES_PER_RED - 1) / BYTES_PER_RED);
        return st.tail;
    }
    bin_to_list_slice(p, &st);
    if (!st.remaining)
        return st.tail;
    MagicBinary* mb = qrts_create_magic_binary(sizeof(BinToListState), bin_to_list_state_destructor);
    *(BinToListState*)qrts_magic_bin_data(mb) = st;
    Term ref = qrts_proc_magic_ref(p, mb);
    qrts_set_gc_state(p, 0);
    return qrts_bif_trap(p, &binary_to_list_continue_export, &ref, 1);
}

static Term no_tail(Term** hpp) { return NIL; }

// The whole bytes of a binary from byte start on.
static Term binary_bytes_to_list(process* p, Term* args, QrtsBifIndex row, Term bin, Uint start, Uint count)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    offset += 8 * start;
    return bytes_to_list(p, args, row, base + offset / 8, offset % 8, count, bits / 8, 0, no_tail);
}

Term binary_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    if (!qrts_is_binary(bin))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint bytes = qrts_bitstring_size(bin) / 8;
    if (bytes == 0)
        return NIL;
    return binary_bytes_to_list(p, args, BIF_quimbo_binary_to_list_1, bin, 0, bytes);
}

Term binary_to_list_3(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    Uint start, stop;
    if (!qrts_is_binary(bin) || !term_to_Uint(args[1], &start) || !term_to_Uint(args[2], &stop))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint bytes = qrts_bitstring_size(bin) / 8;
    if (start < 1 || start > stop || stop > bytes)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return binary_bytes_to_list(p, args, BIF_quimbo_binary_to_list_3, bin, start - 1, stop - start + 1);
}

Term bitstring_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bs = args[0];
    if (!is_bitstring(bs))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bs, &base, &offset, &bits);
    if (bits == 0)
        return NIL;
    const Uint whole = bits / 8, trailing = bits % 8;
    const Uint measured = whole + (trailing != 0);
    const byte* data = base + offset / 8;
    if (!trailing)
        return bytes_to_list(p, args, BIF_quimbo_bitstring_to_list_1, data, offset % 8, whole, measured, 0,
                             no_tail);
    // The last bits as a bitstring of their own, in a cell in front of [].
    Term orig = qrts_bitstring_orig(bs);
    auto trailing_tail = [&](Term** hpp) {
        Term* hp = *hpp;
        *hpp += 2;
        Term rest = qrts_build_sub_bitstring(hpp, primary_tag(orig), ptr_val(orig), base, offset + 8 * whole,
                                             trailing);
        return CONS(hp, rest, NIL);
    };
    return bytes_to_list(p, args, BIF_quimbo_bitstring_to_list_1, data, offset % 8, whole, measured,
                         2 + heap_bits_size(trailing), trailing_tail);
}

// ---------------------------------------------------------------------------
// Integers as text

static Term integer_to_binary_text(process* p, Term* args, QrtsCodePtr I, QrtsBifIndex row, Term x, Term base_term)
{
    if (!is_small(base_term) || signed_val(base_term) < 2 || signed_val(base_term) > 36)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const int base = (int)signed_val(base_term);
    if (is_small(x)) {
        char buffer[128];
        char* text = buffer;
        int len = Sint_to_buf(signed_val(x), base, &text, sizeof(buffer));
        return qrts_new_binary_from_data(p, (Uint)len, (const byte*)text);
    }
    if (!is_big(x))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Uint estimate = big_integer_estimate(x, base);
    if (qrts_proc_sched_data(p)->type == QRTS_SCHED_TYPE_NORMAL) {
        // One reduction per 16 digits; a text the time slice does not cover is
        // written on a dirty scheduler.
        if ((Uint)p->reds_left < estimate / 16)
            return qrts_schedule_bif(p, args, I, &bif_trap_exports__[row].info, bif_table[row].impl,
                                     QRTS_SCHED_TYPE_DIRTY_CPU, am_quimbo, am_integer_to_binary,
                                     (int)bif_table[row].arity);
        qrts_charge_reds(p, estimate / 16);
    }
    char* buffer = (char*)qrts_alloc(QRTS_ALC_T_TMP, estimate);
    Uint len = qrts_big_to_binary_bytes(x, base, buffer, estimate);
    Term result = qrts_new_binary_from_data(p, len, (const byte*)buffer + estimate - len);
    qrts_free(QRTS_ALC_T_TMP, buffer);
    return result;
}

Term integer_to_binary_1(process* p, Term* args, QrtsCodePtr I)
{
    return integer_to_binary_text(p, args, I, BIF_quimbo_integer_to_binary_1, args[0], make_small(10));
}

Term integer_to_binary_2(process* p, Term* args, QrtsCodePtr I)
{
    return integer_to_binary_text(p, args, I, BIF_quimbo_integer_to_binary_2, args[0], args[1]);
}

// ---------------------------------------------------------------------------
// split_binary/2

Term split_binary_2(process* p, Term* args, QrtsCodePtr I)
{
    Term bs = args[0];
    Uint pos;
    if (!is_bitstring(bs) || !term_to_Uint(args[1], &pos))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bs, &base, &offset, &bits);
    if (pos > bits / 8)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Uint head_bits = 8 * pos, rest_bits = bits - head_bits;
    Term* hp = qrts_halloc(p, qrts_sub_bitstring_words(head_bits) + qrts_sub_bitstring_words(rest_bits) + 3, 0);
    Term orig = qrts_bitstring_orig(bs);
    Term head = qrts_build_sub_bitstring(&hp, primary_tag(orig), ptr_val(orig), base, offset, head_bits);
    Term rest = qrts_build_sub_bitstring(&hp, primary_tag(orig), ptr_val(orig), base, offset + head_bits, rest_bits);
    return qrts_tuple2(hp, head, rest);
}

void qrts_init_binary(void)
{
    qrts_init_trap_export(&binary_to_list_continue_export, am_qrts_internal, am_binary_to_list_continue, 1,
                          binary_to_list_continue);
}
