// The runtime's printf: one format language for every piece of diagnostic
// text, written through a write callback to streams, descriptors, growable and
// fixed buffers or the caller's own sink.
//
// The language is C's printf format language with these differences:
//   %T         prints a term through qrts_printf_eterm_func; the precision is
//              the printer's character budget (100000 when unset, unbounded
//              for .2147483647); with no printer installed it is an error;
//   b8 b16 b32 b64   exact-width size letters; b32 is an int;
//   be bp      a term word and a pointer (64 bits, as l);
//   j t L      read 64-bit integers (intmax_t, ptrdiff_t, long long);
//   %n         is refused as a bad directive: format strings never write to
//              memory;
//   %s         of a null pointer is a bad argument;
//   %#x, %#X   always print the prefix (0x0); %#o always adds a leading 0;
//   %g, %G     choose e or f style from the exponent but keep trailing zeros;
//   %p         prints "0x" and 16 hexadecimal digits;
//   a negative width from * means no width;
//   the flags ' and I are accepted and ignored; %a and any other unknown
//   letter end the directive without output and print as ordinary text.
//
// Every function returns the number of characters produced or a negative
// error number: -EINVAL (-22) for a bad directive or argument, -ENOMEM (-12)
// when memory runs out, -errno (or -EIO, -5) when a write fails, -EOVERFLOW
// when the count no longer fits an int. Text written before a failure stays
// written. Every function clears errno before it starts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "base/qrts_base.h"

// A sink: takes len bytes and returns the number it took (zero or more) or a
// negative error number. The engine counts a successful chunk in full,
// whatever non-negative number the sink returned.
typedef int (*QrtsPrintfWriteFn)(void* arg, const char* buf, size_t len);

// The term printer behind %T: writes the term word through fn with a budget
// of limit units and returns the sum of fn's results, or the first negative
// result. The engine knows terms only as words (a term word is a Uint); the
// printer comes from the term layer (drux/print/qrts_term_print.h).
typedef Sint64 (*QrtsPrintfTermFn)(QrtsPrintfWriteFn fn, void* arg, Uint term, Sint64 limit);

// A growable text buffer. The text is str[0 .. str_len); size bytes are
// allocated. grow makes room for at least `need` more bytes, possibly moving
// str, and returns the same DsBuf (never another one), or null when it cannot.
// The creator picks the memory, the initial size and the grow function; the
// DsBuf itself never moves, so callers read str through it after every call.
struct DsBuf {
    char* str;
    size_t str_len;
    size_t size;
    DsBuf* (*grow)(DsBuf* ds, size_t need);
};

// Settings read by the stream back ends. Non-zero: output to standard output
// (standard error) writes a carriage return before every line feed. Both start
// at 0; the system layer sets them at start-up, before other threads exist.
extern int qrts_printf_add_cr_to_stdout;
extern int qrts_printf_add_cr_to_stderr;
// The term printer for %T; null until start-up installs it.
extern QrtsPrintfTermFn qrts_printf_eterm_func;

// The engine: formats through fn. Returns characters produced or a negative error.
int qrts_printf_format(QrtsPrintfWriteFn fn, void* arg, const char* format, va_list ap);

// The families. The stream forms hold the stream's lock for the whole call.
// They carry no format attribute: the compiler's printf checks would reject
// %T and the b size letters.
int qrts_printf(const char* format, ...);
int qrts_vprintf(const char* format, va_list ap);
int qrts_fprintf(FILE* stream, const char* format, ...);
int qrts_vfprintf(FILE* stream, const char* format, va_list ap);
int qrts_fdprintf(int fd, const char* format, ...);
int qrts_vfdprintf(int fd, const char* format, va_list ap);
// Unbounded: the caller guarantees room for the whole text and its NUL.
// Prefer qrts_snprintf wherever the length is not known in advance.
int qrts_sprintf(char* buf, const char* format, ...);
int qrts_vsprintf(char* buf, const char* format, va_list ap);
// At most size - 1 characters and a NUL. Returns the length the whole text
// would have, except that a %T counts only the characters the buffer took.
int qrts_snprintf(char* buf, size_t size, const char* format, ...);
int qrts_vsnprintf(char* buf, size_t size, const char* format, va_list ap);
// Appends to the DsBuf and leaves its text NUL-terminated (not counted in str_len).
int qrts_dsprintf(DsBuf* ds, const char* format, ...);
int qrts_vdsprintf(DsBuf* ds, const char* format, va_list ap);
int qrts_cbprintf(QrtsPrintfWriteFn fn, void* arg, const char* format, ...);
int qrts_vcbprintf(QrtsPrintfWriteFn fn, void* arg, const char* format, va_list ap);

// The sinks of the stream, descriptor and DsBuf back ends; arg is the FILE*,
// the descriptor (as intptr_t) and the DsBuf*.
int qrts_write_fp(void* arg, const char* buf, size_t len);
int qrts_write_fd(void* arg, const char* buf, size_t len);
int qrts_write_ds(void* arg, const char* buf, size_t len);

// Single values, for printers that build their text piece by piece (the term
// printer). Each returns fn's result or the characters written, or a negative
// error; a conversion letter a function does not take gives -EINVAL.
int qrts_printf_char(QrtsPrintfWriteFn fn, void* arg, char c);
int qrts_printf_string(QrtsPrintfWriteFn fn, void* arg, const char* str);
int qrts_printf_buf(QrtsPrintfWriteFn fn, void* arg, const char* buf, size_t len);
int qrts_printf_pointer(QrtsPrintfWriteFn fn, void* arg, const void* ptr);
// conv is one of X o u x (unsigned) or X d i o x (signed). With pad the value
// is zero-filled to width digits, else space-padded to width.
int qrts_printf_uword(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Uint value);
int qrts_printf_uword64(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Uint64 value);
int qrts_printf_sword(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Sint value);
int qrts_printf_sword64(QrtsPrintfWriteFn fn, void* arg, char conv, int pad, int width, Sint64 value);
// conv is one of E G e f g.
int qrts_printf_double(QrtsPrintfWriteFn fn, void* arg, char conv, int precision, int width, double value);
