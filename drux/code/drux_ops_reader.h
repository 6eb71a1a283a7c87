// The instruction reader: decodes the compact instruction stream of a module
// file into generic instruction records, one at a time, and turns every
// function head (label, optional line, func_info, label) into the synthetic
// int_func_start and, in front of the next head or the end of the code,
// int_func_end.
#pragma once

#include "drux/code/drux_file.h"
#include "drux/code/drux_ops.h"

// One compact term as it stands in the stream. A value that does not fit a
// word (size > 0) stays as its raw big-endian bytes.
struct DruxCompactTerm {
    int tag;          // the low three bits of the first byte
    Uint value;       // when size is 0; for tag i a signed small integer
    Uint size;        // bytes of a value that did not fit, else 0
    const byte* bytes;
};

// Reads one compact term at *p, advancing it; false when the bytes run out
// or the term is malformed.
bool drux_read_compact(const byte** p, const byte* end, DruxCompactTerm* term);

struct DruxCodeReader {
    const byte* pos;
    const byte* end;
    DruxOpAllocator* allocator;
    DruxFile* file;
    DruxOp* pending;  // decoded, not yet handed out
    Sint32 func_info_label;
    Sint32 entry_label;
    bool first_function;
};

// A reader over the file's instruction stream, or over other bytes in the
// same encoding (the debug table).
DruxCodeReader* druxfile_get_code(DruxFile* file, DruxOpAllocator* allocator);
DruxCodeReader* druxcodereader_new(DruxFile* file, DruxOpAllocator* allocator, const byte* data, Uint size);
// The next record, its next link cleared; false at a decoding error or the
// end of the stream. The caller owns the record and gives it back to the
// allocator.
bool druxcodereader_next(DruxCodeReader* reader, DruxOp** out);
// Frees the reader; records already handed out stay valid.
void druxcodereader_close(DruxCodeReader* reader);
