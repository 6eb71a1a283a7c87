// STAND-IN for the process dictionary; this file goes when processes exist.
//
// No process has a dictionary before the process subsystem exists, and a
// process without one has no key: every read answers undefined.
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_hash.h"

Term qrts_pd_hash_get(process* p, Term key) { return am_undefined; }
Term qrts_pd_hash_get_with_hx(process* p, Uint hx, Term key) { return am_undefined; }

// The hash depends on the key alone, so it is what the dictionary will use.
Uint qrts_pd_make_hx(Term key)
{
    if (is_small(key))
        return (Uint)signed_val(key);
    if (is_atom(key))
        return atom_val(key);
    return (Uint)qrts_internal_hash(key);
}
