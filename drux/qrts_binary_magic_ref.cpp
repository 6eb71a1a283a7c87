// STAND-IN until the reference module (magic-reference tables) exists.
//
// Only that module enters MagicBinaries into the magic-reference tables
// (qrts_magic_ref_save_bin__), so until it exists no table entry can exist
// and there is nothing to remove. The reference module defines the real
// qrts_magic_ref_remove_bin; this file goes when it lands.
#include "drux/qrts_binary.h"

void qrts_magic_ref_remove_bin(Uint32 refn[QRTS_REF_NUMBERS]) {}
