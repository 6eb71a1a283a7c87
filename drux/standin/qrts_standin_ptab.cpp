// STAND-IN for the inverse identifier coding of the process and port tables
// (see drux/dist/qrts_ext_deps.h); this file goes when the tables exist.
//
// Until a table is created its coding is the identity, which is its own
// inverse; any other coding needs the table's own inverse.
#include "drux/dist/qrts_ext_deps.h"
#include "sys/posix/qrts_exit.h"

Uint qrts_ptab_num2data(const QrtsPTab* t, Uint num)
{
    const QrtsPTabIdCoding* c = &t->id;
    if (c->mask1 || c->mask2 || c->mask3 || c->shift1 || c->shift2)
        QRTS_INTERNAL_ERROR("the inverse identifier coding of the process tables is not implemented");
    return num;
}
