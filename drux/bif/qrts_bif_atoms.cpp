// The BIFs' own atoms.
#include "drux/bif/qrts_bif_atoms.h"

#include "drux/term/qrts_atom.h"

// Defines one global Term for each list entry, unset until qrts_init_bif_atoms fills it with the
// atom of its text.
#define QRTS_BIF_ATOM_X(name, text) Term qrts_am_##name = THE_NON_VALUE;
QRTS_BIF_ATOM_LIST(QRTS_BIF_ATOM_X)
#undef QRTS_BIF_ATOM_X

void qrts_init_bif_atoms(void)
{
#define QRTS_BIF_ATOM_X(name, text) qrts_am_##name = am_atom_put(text, (Sint)sizeof(text) - 1);
    QRTS_BIF_ATOM_LIST(QRTS_BIF_ATOM_X)
#undef QRTS_BIF_ATOM_X
}
