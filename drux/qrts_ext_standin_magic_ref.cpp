// STAND-IN for the lookup in the magic-reference tables of the reference
// module (see drux/qrts_ext_deps.h); this file goes when that module exists.
//
// Nothing can be registered before the tables exist (registering ends the
// runtime until then), so a lookup answers truthfully that nothing is.
#include "drux/qrts_ext_deps.h"

MagicBinary* qrts_magic_ref_lookup_bin__(const Uint32 refn[QRTS_REF_NUMBERS]) { return nullptr; }
