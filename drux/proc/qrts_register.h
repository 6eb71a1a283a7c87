// Registered names: the one table of names that processes and ports are
// registered under, as far as the rest of the runtime looks names up.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// The pid or port id registered under name, or the atom undefined. c_p: the
// calling process, or null outside a process.
Term qrts_whereis_name_to_id(process* c_p, Term name);

struct Port;

// Removes the name that c_p (c_p_locks held), or port, is registered
// under; name THE_NON_VALUE: whatever name it has. Returns 1 when a name
// was removed.
int qrts_unregister_name(process* c_p, Uint32 c_p_locks, Port* port, Term name);
