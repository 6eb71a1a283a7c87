// The native functions of the BIFs that take lists and tuples apart: hd/1,
// tl/1, element/2 and tuple_size/1. Generated code compiles most calls of
// them inline; calls through exports (apply, funs) land here, with the same
// results and the same badarg failures.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"

Term hd_1(process* p, Term* args, QrtsCodePtr I);
Term tl_1(process* p, Term* args, QrtsCodePtr I);
Term element_2(process* p, Term* args, QrtsCodePtr I);
Term tuple_size_1(process* p, Term* args, QrtsCodePtr I);
