// STAND-IN for the magic-reference table of the reference module (see
// drux/qrts_ext_deps.h); this file goes when that module exists.
//
// Registering a binary needs the table, so it ends the runtime. A lookup
// answers truthfully that nothing is registered: nothing can have been.
#include "drux/qrts_ext_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_magic_ref_save_bin__(Term ref)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "the magic-reference table is not implemented");
}

MagicBinary* qrts_magic_ref_lookup_bin__(const Uint32 refn[QRTS_REF_NUMBERS]) { return nullptr; }
