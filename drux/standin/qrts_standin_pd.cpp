// STAND-IN for the process dictionary; this file goes when processes exist.
//
// No process has a dictionary before the process subsystem exists, and a
// process without one has no key: every read answers undefined.
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_atom_list.h"

Term qrts_pd_hash_get(process* p, Term key) { return am_undefined; }
Term qrts_pd_hash_get_with_hx(process* p, Uint hx, Term key) { return am_undefined; }
