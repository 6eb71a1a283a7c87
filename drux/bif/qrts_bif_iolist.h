// The BIFs that convert I/O lists: list_to_binary/1, iolist_to_binary/1,
// binary:list_to_bin/1, list_to_bitstring/1, iolist_size/1 and
// iolist_to_iovec/1. Each runs in slices of reductions and parks its state
// between calls in a magic binary, continuing through a trap export of
// module qrts_internal (list_to_bitstring_continue/1, iolist_size_continue/1,
// iolist_to_iovec_continue/1); while a call is parked the process's garbage
// collection is off, because the state holds addresses into the argument
// and the result. A failure found after a trap is reported against the BIF
// called and its argument.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Makes the three trap exports. Once at start-up.
void qrts_init_iolist(void);

Term list_to_binary_1(process* p, Term* args, QrtsCodePtr I);
Term iolist_to_binary_1(process* p, Term* args, QrtsCodePtr I);
Term binary_list_to_bin_1(process* p, Term* args, QrtsCodePtr I);
Term list_to_bitstring_1(process* p, Term* args, QrtsCodePtr I);
Term iolist_size_1(process* p, Term* args, QrtsCodePtr I);
Term iolist_to_iovec_1(process* p, Term* args, QrtsCodePtr I);
