// Portable hashes of terms (phash/2, phash2/1,2) and the exact term order
// (qrts_internal:cmp_term/2).
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_hash.h"

// The range of a hash: 2^32 (0 here), or an integer 1..2^32-1; false for
// anything else.
static bool hash_range(Term range, Uint64* out)
{
    if (term_equals_2pow32(range)) {
        *out = 0;
        return true;
    }
    if (!is_small(range) || signed_val(range) < 1 || signed_val(range) > (Sint)UINT32_MAX)
        return false;
    *out = (Uint64)signed_val(range);
    return true;
}

Term phash_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint64 range;
    if (!hash_range(args[1], &range))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint64 hash = make_hash(args[0]);
    return make_small((Sint)(range ? hash % range + 1 : hash + 1));
}

// The portable hash of args[0], which continues a saved walk when it is one;
// *done false when the process was set up to trap to row with the state in
// place of the term (and the other arguments kept).
static Uint32 hash2(process* p, Term* args, Uint arity, QrtsBifIndex row, bool* done)
{
    Term state = THE_NON_VALUE;
    Uint32 hash = trapping_make_hash2(args[0], &state, p);
    *done = is_non_value(state);
    if (!*done) {
        Term trap_args[2] = {state, arity > 1 ? args[1] : NIL};
        (void)qrts_bif_trap(p, &bif_trap_exports__[row], trap_args, arity);
    }
    return hash;
}

Term phash2_1(process* p, Term* args, QrtsCodePtr I)
{
    bool done;
    Uint32 hash = hash2(p, args, 1, BIF_quimbo_phash2_1, &done);
    return done ? make_small(hash & ((1 << 27) - 1)) : THE_NON_VALUE;
}

Term phash2_2(process* p, Term* args, QrtsCodePtr I)
{
    Uint64 range;
    if (!hash_range(args[1], &range))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    bool done;
    Uint32 hash = hash2(p, args, 2, BIF_quimbo_phash2_2, &done);
    return done ? make_small((Sint)(range ? hash % range : hash)) : THE_NON_VALUE;
}

Term qrts_internal_cmp_term_2(process* p, Term* args, QrtsCodePtr I)
{
    Sint c = qrts_cmp_term_exact(args[0], args[1]);
    return make_small(c < 0 ? -1 : c > 0);
}
