// References, as far as the term layer outside the reference module uses
// them.
//
// The reference module owns the magic-reference tables and completes this
// header (making references, unique integers, the tables and their lookups).
#pragma once

#include "drux/qmb_term.h"

// Enters a magic reference's MagicBinary in its magic-reference table (unless
// it is there already), so that the reference, once printed or encoded, can
// be turned back into the binary while the binary lives.
void qrts_magic_ref_save_bin__(Term ref);
