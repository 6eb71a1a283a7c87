// STAND-IN for the active code index (see drux/dist/qrts_ext_deps.h); this
// file goes when the code index exists.
//
// Nothing runs code before modules are loaded into a code index, which
// needs the code tables: asking for the active index ends the runtime there.
#include "drux/dist/qrts_ext_deps.h"
#include "sys/posix/qrts_exit.h"

unsigned qrts_active_code_ix(void) { QRTS_INTERNAL_ERROR("the code index is not implemented"); }
