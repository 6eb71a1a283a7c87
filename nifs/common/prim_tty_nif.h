// The terminal layer under prim_tty: the qtty_ functions, which every
// platform's layer implements (nifs/unix/unix_prim_tty.cpp here). The layer
// is the only code of prim_tty that calls the operating system's terminal,
// descriptor, locale and character functions and the terminal-capability
// library. Each function reports failure as a negative errno value (or
// says how it reports it) and builds no terms.
//
// None of them waits: reading happens only after check-I/O has said that
// standard input is readable, and the descriptors' readiness is polled with
// no wait. Writes go to the standard output or error stream and may wait
// for the terminal to take them: the NIF module calls qtty_writev and
// qtty_read on dirty I/O schedulers.
#pragma once

#include <sys/uio.h>
#include <termios.h>

#include <cstddef>

#include "drux/include/qmb_nif.h"

// The descriptor of a standard stream: 0 input, 1 output, 2 error.
enum QTtyStream { QTTY_STDIN = 0, QTTY_STDOUT = 1, QTTY_STDERR = 2 };
int qtty_stream_fd(QTtyStream stream);

// 1 when fd is a terminal, 0 when it is not (EINVAL, ENOTTY), else the
// negative errno.
int qtty_isatty(int fd);

// The terminal modes of fd: 0, or the negative errno.
int qtty_get_modes(int fd, struct termios* modes);
// Applies modes to fd at once: 0, or the negative errno.
int qtty_set_modes(int fd, const struct termios* modes);
// Turns modes into raw input: no line editing, no echo, no input or output
// translation, reads that return each key as it comes.
void qtty_make_raw(struct termios* modes);

// Whether fd has hung up, polled with no wait: 0 no, 1 yes, 2 an event
// other than a hang-up, or the negative errno.
int qtty_poll_hangup(int fd);

// One read of at most size bytes from fd: the bytes read (0 at end of
// input), or the negative errno.
long qtty_read(int fd, void* buffer, size_t size);
// Closes fd.
void qtty_close(int fd);
// One writev to fd: the bytes written, or the negative errno.
long qtty_writev(int fd, const struct iovec* iov, int count);

// The window's columns and rows from the first of the descriptors that
// answers, each 0 when unknown; false when neither answers.
bool qtty_window_size(int in_fd, int out_fd, int* columns, int* rows);

// Sets the character type from the environment's locale: true when that
// works and its character set is UTF-8.
bool qtty_setlocale_utf8(void);
// The character functions: isprint of a byte value (-128..255), the width
// of a wide character and of a string of them (-1: not printable).
bool qtty_isprint(int byte);
int qtty_wcwidth(int character);
int qtty_wcswidth(const wchar_t* characters, size_t count);

// The terminal-capability functions. tgetent: above 0 when the terminal's
// entry was found. tgetstr: the capability's string copied into buffer
// (size bytes, NUL-ended), false when it has none or it does not fit.
// tgoto: the cursor-movement string expanded with its padding into buffer
// (size bytes), its length, or -1 when the capability cannot be expanded.
int qtty_tgetent(const char* name);
int qtty_tgetnum(const char* capability);
int qtty_tgetflag(const char* capability);
bool qtty_tgetstr(const char* capability, char* buffer, size_t size);
long qtty_tgoto(const char* capability, int column, int row, char* buffer, size_t size);

// The library entry of prim_tty, a row of the built-in NIF libraries.
const QmbNifEntry* prim_tty_nif_entry(void);
