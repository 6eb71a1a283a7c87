// Services of other layers that the module reader calls and that are not in
// the tree yet. Each declaration is the interface its layer publishes; this
// header goes away, replaced by the layers' own headers, as they arrive:
//   atom table and UTF-8 scanning  drux/qrts_atom.h, drux/qrts_utf8.h
//   term size, copy and equality   the terms layer
//   heap fragments, global literals the terms layer
//   bignum conversion              drux/qrts_big_conv.h
// Nothing here is defined by the module reader: a program that reads module
// files links the layer that defines it (the tests link stand-ins).
#pragma once

#include "drux/qmb_term.h"

enum QrtsAtomEncoding {
    QRTS_ATOM_ENC_7BIT_ASCII = 0,
    QRTS_ATOM_ENC_LATIN1 = 1,
    QRTS_ATOM_ENC_UTF8 = 2,
};
Term qrts_atom_put(const byte* text, Sint len, QrtsAtomEncoding enc, int truncate);
Term am_atom_put(const char* text, Sint len);
Term qrts_atom_to_string(Term** hpp, Term atom, Term tail);
Uint qrts_atom_to_string_length(Term atom);

#define QRTS_UTF8_OK 0
int qrts_analyze_utf8(const byte* source, Uint size, const byte** end, Uint* num_chars, Sint* left);
Term qrts_make_list_from_utf8_buf(Term** hpp, Uint n, const byte* bytes, Uint size, Uint* num_built,
                                  Uint* num_eaten, Term tail);

Uint size_object(Term term);
Term copy_struct(Term term, Uint size, Term** hpp, OffHeap* off_heap);
int eq(Term a, Term b);
void qrts_move_multi_frags(Term** hpp, OffHeap* off_heap, HeapFragment* first, Term* refs, int nrefs);

HeapFragment* new_message_buffer(Uint words);
void free_message_buffer(HeapFragment* fragment);

Term* qrts_global_literal_allocate(Uint words, QrtsOffHeapHeader*** ohp);
void qrts_global_literal_register(Term* variable);

Term bytes_to_big(const byte* bytes, Uint count, int negative, Term* hp);

// Assembly listings requested (the JIT's -JDdump flag) and -L (no line
// information): flags of the JIT and of start-up.
extern int qrts_jit_asm_dump;
extern int qrts_no_line_info;
