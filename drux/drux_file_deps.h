// Services of other layers that the module reader calls and that are not in
// the tree yet. Each declaration is the interface its layer publishes; this
// header goes away, replaced by the layers' own headers, as they arrive:
//   term size, copy and equality, moving fragments  the terms layer
//   new heap fragments                              the message layer
//   the global literal area                         the terms layer
//   the -JDdump and -L flags                        the JIT and start-up
// Nothing here is defined by the module reader: a program that reads module
// files links the layer that defines it (the tests link stand-ins).
#pragma once

#include "drux/qmb_term.h"

Uint size_object(Term term);
Term copy_struct(Term term, Uint size, Term** hpp, OffHeap* off_heap);
int eq(Term a, Term b);
void qrts_move_multi_frags(Term** hpp, OffHeap* off_heap, HeapFragment* first, Term* refs, int nrefs);

HeapFragment* new_message_buffer(Uint words);

Term* qrts_global_literal_allocate(Uint words, QrtsOffHeapHeader*** ohp);
void qrts_global_literal_register(Term* variable);

// Assembly listings requested (the JIT's -JDdump flag) and -L (no line
// information).
extern int qrts_jit_asm_dump;
extern int qrts_no_line_info;
