// I/O-list BIFs.
#include "drux/bif/qrts_bif_iolist.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_term_build.h"

static export_ list_to_bitstring_continue_export;
static export_ iolist_size_continue_export;
static export_ iolist_to_iovec_continue_export;

// Work units per reduction; bits copied per unit.
#define IOL_UNITS_PER_RED 8
#define IOL_BITS_PER_UNIT 256
// Bitstrings from this size on that start on a byte are handed on by
// iolist_to_iovec as they are; smaller ones are copied.
#define IOVEC_COPY_LIMIT_BITS 4096

enum IolPhase : Uint32 { IOL_SIZE, IOL_COPY };

// The state of one call of the I/O-list BIFs. It lives in the BIF's frame
// until the first park, then in a magic binary (its work stack moved into
// memory of its own, qstack_save).
struct IolState {
    QStack stack;
    Term current;  // the walk's position (qrts_iol_walk)
    Term arg;
    QrtsBifIndex row;  // the BIF called
    IolPhase phase;
    Uint unit;     // list_to_bitstring 1, else 8
    Uint64 bits;   // the size counted (since the last carry, iolist_size)
    Sint units;    // work units left in this call
    bool parked;   // the state is in its magic binary
    Term own_ref;  // then its magic reference
    // The copy phase.
    Term result;   // the bitstring filled, or iolist_to_iovec's copy binary (its BinRef)
    byte* dst;
    Uint64 written;
    const byte* pend_data;  // a bitstring copied in slices: its data, bit offset, bits left
    Uint64 pend_offset;
    Uint64 pend_left;
    // iolist_to_iovec: the list so far, its last cell, and the copied bits
    // already handed on.
    Term list;
    Term last_cell;
    Uint64 flushed;
    // iolist_size: the bytes carried out of bits.
    Term acc;
};

// One destructor per kind of state (they tell the kinds apart); each frees
// the saved work stack.
template <int Kind>
static int iol_state_destructor(Binary* bin)
{
    IolState* st = (IolState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    qstack_destroy(&st->stack);
    return 1;
}
static constexpr QrtsMagicBinDestructor l2b_destructor = iol_state_destructor<0>;
static constexpr QrtsMagicBinDestructor size_destructor = iol_state_destructor<1>;
static constexpr QrtsMagicBinDestructor iovec_destructor = iol_state_destructor<2>;

static void iol_state_init(IolState* st, Term* stack_array, Term arg, QrtsBifIndex row, Uint unit)
{
    *st = IolState{};
    st->stack = QStack{stack_array, stack_array, stack_array + QSTACK_DEFAULT_SIZE, stack_array, QRTS_ALC_T_QSTACK};
    st->current = arg;
    st->arg = arg;
    st->row = row;
    st->phase = IOL_SIZE;
    st->unit = unit;
    st->result = st->list = st->last_cell = NIL;
    st->acc = make_small(0);
}

// Ends a parked or unparked call: the work stack goes, collection comes
// back on after a park.
static void iol_done(process* p, IolState* st, bool failed)
{
    qstack_destroy(&st->stack);
    st->stack.start = st->stack.sp = st->stack.end = st->stack.default_stack = nullptr;
    if (st->parked && qrts_set_gc_state(p, 1) && failed)
        qrts_bif_yield_reds(p);
}

static Term iol_fail(process* p, IolState* st, Uint reason)
{
    iol_done(p, st, true);
    p->fail_reason = reason;
    return st->parked ? qrts_bif_fail_as(p, st->row, &st->arg) : THE_NON_VALUE;
}

// Saves the state (the first time: into a new magic binary, collection
// off) and traps to the continuation with its magic reference.
static Term iol_park(process* p, IolState* st, QrtsMagicBinDestructor destructor, const export_* trap)
{
    if (!st->parked) {
        qstack_save(&st->stack);
        MagicBinary* mb = qrts_create_magic_binary(sizeof(IolState), destructor);
        IolState* saved = (IolState*)qrts_magic_bin_data(mb);
        *saved = *st;
        saved->parked = true;
        saved->own_ref = qrts_proc_magic_ref(p, mb);
        st = saved;
        qrts_set_gc_state(p, 0);
    }
    p->reds_left = 0;
    return qrts_bif_trap(p, trap, &st->own_ref, 1);
}

// The parked state of a continuation's argument, or null.
static IolState* iol_parked(Term ref, QrtsMagicBinDestructor destructor)
{
    return (IolState*)qrts_magic_ref_data_of(ref, destructor);
}

// Charges a phase call: the units used / 8 + 1 reductions, from the
// process's reductions left and from the budget.
static void iol_charge(process* p, Sint* budget, Sint units_start, Sint units_left)
{
    Sint reds = (units_start - units_left) / IOL_UNITS_PER_RED + 1;
    qrts_charge_reds(p, (Uint)reds);
    *budget -= reds;
}

// ---------------------------------------------------------------------------
// Copying

// Writes a byte at the state's bit position.
static void copy_byte(IolState* st, byte b)
{
    if (st->written % 8 == 0)
        st->dst[st->written / 8] = b;
    else
        qrts_copy_bits_fwd(&b, 0, st->dst, st->written, 8);
    st->written += 8;
}

// Copies the pending bitstring, at most (units + 1) * 256 bits of it; true
// when it is done.
static bool copy_pending(IolState* st)
{
    Uint64 chunk = (Uint64)(st->units > 0 ? st->units + 1 : 1) * IOL_BITS_PER_UNIT;
    if (chunk > st->pend_left)
        chunk = st->pend_left;
    if (chunk == 0)
        return true;
    if (((st->pend_offset | st->written | chunk) & 7) == 0)
        memcpy(st->dst + st->written / 8, st->pend_data + st->pend_offset / 8, chunk / 8);
    else
        qrts_copy_bits_fwd(st->pend_data, st->pend_offset, st->dst, st->written, chunk);
    st->units -= (Sint)(chunk / IOL_BITS_PER_UNIT);
    st->written += chunk;
    st->pend_offset += chunk;
    st->pend_left -= chunk;
    return st->pend_left == 0;
}

// Starts copying a bitstring element; STOP_AFTER when it is left in part.
static QrtsIolVisit copy_bitstring(IolState* st, Term bs)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bs, &base, &offset, &bits);
    st->pend_data = base;
    st->pend_offset = offset;
    st->pend_left = bits;
    return copy_pending(st) ? QRTS_IOL_NEXT : QRTS_IOL_STOP_AFTER;
}

// ---------------------------------------------------------------------------
// list_to_binary/1, iolist_to_binary/1, binary:list_to_bin/1,
// list_to_bitstring/1

static Term l2b_run(process* p, IolState* st, Sint budget);

static Term l2b_park(process* p, IolState* st)
{
    return iol_park(p, st, l2b_destructor, &list_to_bitstring_continue_export);
}

// The size of the I/O list in bits, in slices.
static QrtsIolWalk l2b_size(IolState* st, bool* overflow)
{
    return qrts_iol_walk(&st->stack, &st->current, &st->units, 1, [&](Term e) {
        Uint n;
        if (is_small(e) && (Uint)signed_val(e) <= 255)
            n = 8;
        else if (!is_bitstring(e) || (n = qrts_bitstring_size(e)) % st->unit)
            return QRTS_IOL_STOP_AT;
        if (n > ~(Uint64)0 - st->bits) {
            *overflow = true;
            return QRTS_IOL_STOP_AT;
        }
        st->bits += n;
        return QRTS_IOL_NEXT;
    });
}

static QrtsIolWalk l2b_copy(IolState* st)
{
    return qrts_iol_walk(&st->stack, &st->current, &st->units, 1, [&](Term e) {
        if (is_small(e)) {
            copy_byte(st, (byte)signed_val(e));
            return QRTS_IOL_NEXT;
        }
        return copy_bitstring(st, e);
    });
}

static Term l2b_run(process* p, IolState* st, Sint budget)
{
    if (st->phase == IOL_SIZE) {
        st->units = budget * IOL_UNITS_PER_RED;
        const Sint start = st->units;
        bool overflow = false;
        QrtsIolWalk r = l2b_size(st, &overflow);
        iol_charge(p, &budget, start, st->units);
        if (r == QRTS_IOL_YIELD)
            return l2b_park(p, st);
        if (r != QRTS_IOL_DONE)
            return iol_fail(p, st, overflow ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG);
        st->result = qrts_new_bitstring(p, st->bits, &st->dst);
        if (st->bits == 0) {
            iol_done(p, st, false);
            return st->result;
        }
        st->phase = IOL_COPY;
        st->current = st->arg;
        if (budget <= 0)
            return l2b_park(p, st);
    } else {
        // Located again: the result may be a heap bitstring.
        byte* base;
        Uint offset, bits;
        qrts_get_bitstring(st->result, &base, &offset, &bits);
        st->dst = base;
    }
    st->units = budget * IOL_UNITS_PER_RED;
    const Sint start = st->units;
    if (st->pend_left && !copy_pending(st)) {
        iol_charge(p, &budget, start, st->units);
        return l2b_park(p, st);
    }
    QrtsIolWalk r = l2b_copy(st);
    iol_charge(p, &budget, start, st->units);
    if (r != QRTS_IOL_DONE)
        return l2b_park(p, st);
    iol_done(p, st, false);
    return st->result;
}

// The continuation of a parked call: the state of its magic reference, of
// the kind the destructor tells, run again.
template <const QrtsMagicBinDestructor* destructor, Term (*run)(process*, IolState*)>
static Term iol_continue(process* p, Term* args, QrtsCodePtr I)
{
    IolState* st = iol_parked(args[0], *destructor);
    if (!st || !st->stack.start)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return run(p, st);
}

static Term l2b_resume(process* p, IolState* st) { return l2b_run(p, st, p->reds_left); }

static Term l2b_common(process* p, Term* args, QrtsBifIndex row, Uint unit, bool bitstring_arg)
{
    const Term arg = args[0];
    const Sint reds = p->reds_left;
    if (reds <= 100)
        return qrts_bif_yield_trap(p, &bif_trap_exports__[row], args, 1);
    if (bitstring_arg && is_bitstring(arg))
        return qrts_is_binary(arg) ? arg : qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (is_nil(arg)) {
        byte* data;
        return qrts_new_binary(p, 0, &data);
    }
    if (!is_list(arg))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term head = CAR(list_val(arg));
    if (is_nil(CDR(list_val(arg))) && is_bitstring(head) && qrts_bitstring_size(head) % unit == 0)
        return head;
    Term stack_array[QSTACK_DEFAULT_SIZE];
    IolState st;
    iol_state_init(&st, stack_array, arg, row, unit);
    return l2b_run(p, &st, reds > 999 ? reds : 1000);
}

Term list_to_binary_1(process* p, Term* args, QrtsCodePtr I)
{
    return l2b_common(p, args, BIF_quimbo_list_to_binary_1, 8, false);
}

Term iolist_to_binary_1(process* p, Term* args, QrtsCodePtr I)
{
    return l2b_common(p, args, BIF_quimbo_iolist_to_binary_1, 8, true);
}

Term binary_list_to_bin_1(process* p, Term* args, QrtsCodePtr I)
{
    return l2b_common(p, args, BIF_binary_list_to_bin_1, 8, false);
}

Term list_to_bitstring_1(process* p, Term* args, QrtsCodePtr I)
{
    return l2b_common(p, args, BIF_quimbo_list_to_bitstring_1, 1, false);
}

// ---------------------------------------------------------------------------
// iolist_size/1

// acc + bytes.
static Term acc_add(process* p, Term acc, Uint64 bytes)
{
    if (is_small(acc) && bytes <= (Uint64)MAX_SMALL && signed_val(acc) <= MAX_SMALL - (Sint)bytes)
        return make_small(signed_val(acc) + (Sint)bytes);
    Term buf[2 * BIG_UINT_HEAP_SIZE];
    Term x = is_small(acc) ? small_to_big(signed_val(acc), buf) : acc;
    Term y = uint_to_big(bytes, buf + BIG_UINT_HEAP_SIZE);
    const Uint need = big_plus_need(big_arity(x), big_arity(y));
    Term* hp = qrts_halloc(p, need, 0);
    Term sum = big_plus(x, y, hp);
    qrts_hrelease(p, hp + need, is_boxed(sum) ? hp + big_size(sum) : hp);
    return sum;
}

// The most digits of the total.
#define IOLIST_SIZE_MAX_DIGITS 62

static Term iolist_size_run(process* p, IolState* st)
{
    st->units = (p->reds_left > 0 ? p->reds_left : 1) * IOL_UNITS_PER_RED;
    const Sint start = st->units;
    bool too_big = false;
    QrtsIolWalk r = qrts_iol_walk(&st->stack, &st->current, &st->units, 1, [&](Term e) {
        Uint n;
        if (is_small(e) && (Uint)signed_val(e) <= 255)
            n = 8;
        else if (!is_bitstring(e) || (n = qrts_bitstring_size(e)) % 8)
            return QRTS_IOL_STOP_AT;
        if (n > ~(Uint64)0 - st->bits) {
            st->acc = acc_add(p, st->acc, st->bits / 8);
            st->bits = 0;
            if (is_big(st->acc) && big_arity(st->acc) > IOLIST_SIZE_MAX_DIGITS) {
                too_big = true;
                return QRTS_IOL_STOP_AT;
            }
        }
        st->bits += n;
        return QRTS_IOL_NEXT;
    });
    Sint budget = 0;
    iol_charge(p, &budget, start, st->units);
    if (r == QRTS_IOL_YIELD)
        return iol_park(p, st, size_destructor, &iolist_size_continue_export);
    if (r != QRTS_IOL_DONE)
        return iol_fail(p, st, too_big ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG);
    iol_done(p, st, false);
    return acc_add(p, st->acc, st->bits / 8);
}

Term iolist_size_1(process* p, Term* args, QrtsCodePtr I)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    IolState st;
    iol_state_init(&st, stack_array, args[0], BIF_quimbo_iolist_size_1, 8);
    if (!is_list(args[0]) && !is_nil(args[0]) && !is_bitstring(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return iolist_size_run(p, &st);
}

// ---------------------------------------------------------------------------
// iolist_to_iovec/1

// A bitstring iolist_to_iovec hands on as it is.
static bool iovec_keeps(Uint offset, Uint bits) { return bits > IOVEC_COPY_LIMIT_BITS && offset % 8 == 0; }

// Appends an element to the result list.
static void iovec_append(process* p, IolState* st, Term element)
{
    Term cell = CONS(qrts_halloc(p, 2, 0), element, NIL);
    if (is_nil(st->last_cell))
        st->list = cell;
    else
        CDR(list_val(st->last_cell)) = cell;
    st->last_cell = cell;
}

// Appends the bytes copied since the last flush as one binary over the copy
// binary.
static void iovec_flush(process* p, IolState* st)
{
    if (st->written == st->flushed)
        return;
    SubBits* sb = (SubBits*)qrts_halloc(p, SUB_BITS_SIZE, 0);
    qrts_init_sub_bits(sb, QRTS_SUB_BITS_PLAIN, st->dst, st->flushed, st->written - st->flushed, st->result);
    st->flushed = st->written;
    iovec_append(p, st, make_boxed((Term*)sb));
}

static Term iovec_run(process* p, IolState* st)
{
    st->units = (p->reds_left > 0 ? p->reds_left : 1) * IOL_UNITS_PER_RED;
    const Sint start = st->units;
    Sint budget = 0;
    if (st->phase == IOL_SIZE) {
        bool overflow = false;
        QrtsIolWalk r = qrts_iol_walk(&st->stack, &st->current, &st->units, 1, [&](Term e) {
            Uint n = 8;
            if (!(is_small(e) && (Uint)signed_val(e) <= 255)) {
                byte* base;
                Uint offset;
                if (!is_bitstring(e))
                    return QRTS_IOL_STOP_AT;
                qrts_get_bitstring(e, &base, &offset, &n);
                if (n % 8)
                    return QRTS_IOL_STOP_AT;
                if (iovec_keeps(offset, n))
                    return QRTS_IOL_NEXT;
            }
            if (n > ~(Uint64)0 - st->bits) {
                overflow = true;
                return QRTS_IOL_STOP_AT;
            }
            st->bits += n;
            return QRTS_IOL_NEXT;
        });
        if (r == QRTS_IOL_YIELD) {
            iol_charge(p, &budget, start, st->units);
            return iol_park(p, st, iovec_destructor, &iolist_to_iovec_continue_export);
        }
        if (r != QRTS_IOL_DONE) {
            iol_charge(p, &budget, start, st->units);
            return iol_fail(p, st, overflow ? QRTS_FREASON_SYSTEM_LIMIT : QRTS_FREASON_BADARG);
        }
        if (st->bits) {
            Binary* bin = qrts_bin_nrml_alloc((st->bits + 7) / 8);
            BinRef* br = (BinRef*)qrts_halloc(p, BIN_REF_SIZE, 0);
            br->thing_word = HEADER_BIN_REF;
            br->val = bin;
            qrts_offheap_link(&p->off_heap, (Term*)br);
            p->off_heap.overhead += bin->orig_size / sizeof(Uint);
            st->result = make_boxed((Term*)br);
            st->dst = bin->orig_bytes;
        }
        st->phase = IOL_COPY;
        st->current = st->arg;
    }
    if (!st->pend_left || copy_pending(st)) {
        QrtsIolWalk r = qrts_iol_walk(&st->stack, &st->current, &st->units, 1, [&](Term e) {
            if (is_small(e)) {
                copy_byte(st, (byte)signed_val(e));
                return QRTS_IOL_NEXT;
            }
            byte* base;
            Uint offset, bits;
            qrts_get_bitstring(e, &base, &offset, &bits);
            if (!iovec_keeps(offset, bits))
                return copy_bitstring(st, e);
            iovec_flush(p, st);
            iovec_append(p, st, e);
            return QRTS_IOL_NEXT;
        });
        if (r == QRTS_IOL_DONE) {
            iol_charge(p, &budget, start, st->units);
            iovec_flush(p, st);
            iol_done(p, st, false);
            return st->list;
        }
    }
    iol_charge(p, &budget, start, st->units);
    return iol_park(p, st, iovec_destructor, &iolist_to_iovec_continue_export);
}

Term iolist_to_iovec_1(process* p, Term* args, QrtsCodePtr I)
{
    Term arg = args[0];
    Term single = is_bitstring(arg) ? arg : THE_NON_VALUE;
    if (is_nil(arg))
        return NIL;
    if (is_list(arg) && is_nil(CDR(list_val(arg))) && is_bitstring(CAR(list_val(arg))))
        single = CAR(list_val(arg));
    if (single != THE_NON_VALUE) {
        const Uint bits = qrts_bitstring_size(single);
        if (bits % 8)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (bits == 0)
            return NIL;
        return single == arg ? CONS(qrts_halloc(p, 2, 0), arg, NIL) : arg;
    }
    if (!is_list(arg))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term stack_array[QSTACK_DEFAULT_SIZE];
    IolState st;
    iol_state_init(&st, stack_array, arg, BIF_quimbo_iolist_to_iovec_1, 8);
    return iovec_run(p, &st);
}

void qrts_init_iolist(void)
{
    qrts_init_trap_export(&list_to_bitstring_continue_export, am_qrts_internal, am_list_to_bitstring_continue, 1,
                          iol_continue<&l2b_destructor, l2b_resume>);
    qrts_init_trap_export(&iolist_size_continue_export, am_qrts_internal, am_iolist_size_continue, 1,
                          iol_continue<&size_destructor, iolist_size_run>);
    qrts_init_trap_export(&iolist_to_iovec_continue_export, am_qrts_internal, am_iolist_to_iovec_continue, 1,
                          iol_continue<&iovec_destructor, iovec_run>);
}
