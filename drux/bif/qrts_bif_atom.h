// The atom text BIFs: atom_to_binary/2, binary_to_atom/2 and
// binary_to_existing_atom/2, with the encodings latin1, unicode and utf8.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term atom_to_binary_2(process* p, Term* args, QrtsCodePtr I);
Term binary_to_atom_2(process* p, Term* args, QrtsCodePtr I);
Term binary_to_existing_atom_2(process* p, Term* args, QrtsCodePtr I);
