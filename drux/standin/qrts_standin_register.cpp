// STAND-IN for the registered-name table (drux/proc/qrts_register.h); this
// file goes when the table lands.
//
// No name can be registered before the table exists, so every name is
// unregistered.
#include "drux/proc/qrts_register.h"
#include "drux/term/qrts_atom_list.h"

Term qrts_whereis_name_to_id(process* c_p, Term name) { return am_undefined; }

int qrts_unregister_name(process* c_p, Uint32 c_p_locks, Port* port, Term name) { return 0; }
