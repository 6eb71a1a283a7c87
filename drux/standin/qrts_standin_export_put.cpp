// STAND-IN for making export entries (drux/code/qrts_export.h); this file
// goes when the code tables exist.
//
// Entries can be made only in the export table: asking for one ends the
// runtime there.
#include "drux/code/qrts_export.h"
#include "sys/posix/qrts_exit.h"

export_* qrts_export_put(Term module, Term function, Uint arity)
{
    QRTS_INTERNAL_ERROR("the export table is not implemented");
}
