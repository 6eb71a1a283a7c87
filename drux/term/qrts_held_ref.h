// A reference kept outside every heap by a request that answers with a
// message later: an ordinary reference by its words, a magic reference by
// its binary, whose count the holder raises.
#pragma once

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/qmb_term.h"

struct QrtsHeldRef {
    int magic;
    union {
        Term words[PID_REF_THING_SIZE];
        MagicBinary* mb;
    } u;
};

// Takes ref; 0 (nothing held) when it is not a local reference.
QRTS_FORCE_INLINE int qrts_held_ref_init(QrtsHeldRef* h, Term ref)
{
    if (!is_internal_ref(ref))
        return 0;
    h->magic = is_internal_magic_ref(ref);
    if (h->magic) {
        h->u.mb = qrts_magic_ref_binary(ref);
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(h->u.mb));
    } else {
        const Term* rp = boxed_val(ref);
        memcpy(h->u.words, rp, (header_arity(rp[0]) + 1) * sizeof(Term));
    }
    return 1;
}

QRTS_FORCE_INLINE Uint qrts_held_ref_words(const QrtsHeldRef* h)
{
    return h->magic ? MAGIC_REF_THING_SIZE : header_arity(h->u.words[0]) + 1;
}

// The reference at *hpp (advanced past it); a magic reference is linked
// into oh and counted.
QRTS_FORCE_INLINE Term qrts_held_ref_build(const QrtsHeldRef* h, Term** hpp, OffHeap* oh)
{
    if (h->magic)
        return qrts_mk_magic_ref(hpp, oh, h->u.mb);
    Term* hp = *hpp;
    Uint n = qrts_held_ref_words(h);
    memcpy(hp, h->u.words, n * sizeof(Term));
    *hpp = hp + n;
    return make_boxed(hp);
}

QRTS_FORCE_INLINE void qrts_held_ref_release(QrtsHeldRef* h)
{
    if (h->magic)
        qrts_bin_release(qrts_magic_binary_as_binary(h->u.mb));
}
