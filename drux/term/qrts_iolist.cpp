// I/O list sizes and bytes.
#include "drux/term/qrts_iolist.h"

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"

// Units that never run out.
#define IOL_UNLIMITED ((Sint)(~(Uint)0 >> 1))

// Gets the size and the bytes of an I/O list, and rebuilds what a stopped walk left over. Sizing
// and copying are each a visitor on qrts_iol_walk, run with element cost 0 so that the walk never
// yields; the visitor stops at the first element it can't take, and the walk's result is then
// turned into a return code. The two rest functions serve resumable walks instead: they pop the
// pending tails off the walk's stack and cons them around the current term.
int qrts_iolist_size(Term term, Uint* size)
{
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array);
    Sint units = IOL_UNLIMITED;
    Uint64 bits = 0;
    QrtsIolWalk r = qrts_iol_walk(&s, &term, &units, 0, [&](Term e) {
        Uint n;
        // The cast turns a negative small into a huge number, so the one comparison checks both
        // ends of 0..255.
        if (is_small(e) && (Uint)signed_val(e) <= 255)
            n = 8;
        else if (is_bitstring(e) && (n = qrts_bitstring_size(e)) % 8 == 0)
            ;
        else
            return QRTS_IOL_STOP_AT;
        // Compared by subtraction because bits + n could wrap around; on a stop, bits holds the
        // elements before this one.
        if (n > ~(Uint64)0 - bits)
            return QRTS_IOL_STOP_AT;
        bits += n;
        return QRTS_IOL_NEXT;
    });
    qstack_destroy(&s);
    *size = bits / 8;
    return r == QRTS_IOL_DONE ? 0 : 1;
}

Sint qrts_iolist_to_buf(Term term, byte* buf, Sint len)
{
    if (len == 0)
        return 0;
    Term stack_array[QSTACK_DEFAULT_SIZE];
    QStack s = qstack_on(stack_array);
    Sint units = IOL_UNLIMITED;
    byte* p = buf;
    Sint left = len;
    bool full = false;
    QrtsIolWalk r = qrts_iol_walk(&s, &term, &units, 0, [&](Term e) {
        if (is_small(e) && (Uint)signed_val(e) <= 255) {
            if (left < 1) {
                full = true;
                return QRTS_IOL_STOP_AT;
            }
            *p++ = (byte)signed_val(e);
            left--;
            return QRTS_IOL_NEXT;
        }
        if (!is_bitstring(e))
            return QRTS_IOL_STOP_AT;
        byte* base;
        Uint offset, bits;
        qrts_get_bitstring(e, &base, &offset, &bits);
        if (bits % 8)
            return QRTS_IOL_STOP_AT;
        Uint bytes = bits / 8;
        // Checked before anything is copied, so only whole elements are written: with 3 bytes
        // left, a 5-byte bitstring adds nothing and the result is -1.
        if ((Uint)left < bytes) {
            full = true;
            return QRTS_IOL_STOP_AT;
        }
        if (offset % 8 == 0)
            memcpy(p, base + offset / 8, bytes);
        else
            qrts_copy_bits_fwd(base, offset, p, 0, bits);
        p += bytes;
        left -= (Sint)bytes;
        return QRTS_IOL_NEXT;
    });
    qstack_destroy(&s);
    if (r == QRTS_IOL_DONE)
        return left;
    // A bad tail or element leaves full false and so gives -2.
    return full ? -1 : -2;
}

Term qrts_iol_rest(QStack* stack, Term rest, Term* hp)
{
    while (!qstack_is_empty(stack)) {
        // The innermost tail was pushed last and comes off first: with T1 above T2 the result is
        // [[rest | T1] | T2].
        rest = CONS(hp, rest, qstack_pop(stack));
        hp += 2;
    }
    return rest;
}

Term qrts_iol_rest_of(process* p, QStack* stack, Term current, Term partial)
{
    const bool part = partial != THE_NON_VALUE;
    // The words must be counted before qrts_iol_rest empties the stack; partial needs one more
    // cell.
    Term* hp = qrts_halloc(p, qrts_iol_rest_words(stack) + (part ? 2 : 0), 0);
    if (part) {
        current = CONS(hp, partial, current);
        hp += 2;
    }
    return qrts_iol_rest(stack, current, hp);
}
