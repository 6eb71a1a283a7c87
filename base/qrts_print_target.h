// Printing to a print target: one call that reaches standard error, standard
// output, a stream, a character buffer, a sized buffer, a DsBuf, a file
// descriptor or the caller's own write callback, in the printf language of
// base/qrts_printf.h.
#pragma once

#include <cstddef>

#include "base/qrts_base.h"
#include "base/qrts_printf.h"

// The first argument of qrts_print: one of the values below, or the address
// of a write callback (a QrtsPrintfWriteFn cast to PrintTarget), which then
// receives the second argument and the text.
typedef void* PrintTarget;

enum QrtsPrintTargetKind : UWord {
    QRTS_PRINT_TARGET_STDERR,  // argument unused
    QRTS_PRINT_TARGET_STDOUT,  // argument unused
    QRTS_PRINT_TARGET_FILE,    // argument: the FILE*
    QRTS_PRINT_TARGET_SBUF,    // argument: a char buffer with room for the whole text
    QRTS_PRINT_TARGET_SNBUF,   // argument: a QrtsPrintSnBuf*
    QRTS_PRINT_TARGET_DSBUF,   // argument: a DsBuf*
    QRTS_PRINT_TARGET_FD,      // argument: the descriptor, as intptr_t
};

#define QRTS_PRINT_STDERR ((PrintTarget)QRTS_PRINT_TARGET_STDERR)
#define QRTS_PRINT_STDOUT ((PrintTarget)QRTS_PRINT_TARGET_STDOUT)
#define QRTS_PRINT_FILE ((PrintTarget)QRTS_PRINT_TARGET_FILE)
#define QRTS_PRINT_SBUF ((PrintTarget)QRTS_PRINT_TARGET_SBUF)
#define QRTS_PRINT_SNBUF ((PrintTarget)QRTS_PRINT_TARGET_SNBUF)
#define QRTS_PRINT_DSBUF ((PrintTarget)QRTS_PRINT_TARGET_DSBUF)
#define QRTS_PRINT_FD ((PrintTarget)QRTS_PRINT_TARGET_FD)

struct QrtsPrintSnBuf {
    char* buf;
    size_t size;
};

QRTS_FORCE_INLINE PrintTarget qrts_print_callback(QrtsPrintfWriteFn fn) { return (PrintTarget)fn; }

// Characters written, or the negative error of the printf engine.
int qrts_print(PrintTarget to, void* arg, const char* format, ...);
int qrts_vprint(PrintTarget to, void* arg, const char* format, va_list ap);
// One character, as "%c".
int qrts_putc(PrintTarget to, void* arg, char c);
// Every byte followed by a comma, as a character when it is printable
// (bit 5 or 6 set, not a digit, not 127) and as its number otherwise, then a
// newline.
void bin_write(PrintTarget to, void* arg, const byte* buf, size_t len);
