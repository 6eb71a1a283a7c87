// The term printer: a term as text close to the language's own syntax, for
// people (crash dumps, logger texts, error messages, debugging output). It is
// what the printf conversion %T calls; start-up installs it as
// qrts_printf_eterm_func.
//
// Not meant to be read back: floats print in %e style, funs, pids, ports and
// references in a bracketed form. The printer never recurses on the thread's
// stack and obeys a budget, so a huge term prints only a prefix followed by
// "... ".
//
// Budget: taking up any term costs one unit; an atom also costs its text's
// byte length, each character of a string and each byte of a bitstring one
// unit. Printing stops when a term is to be taken up with no unit left (and
// at once inside atoms, strings and bitstrings, see the .cpp), and "... " is
// appended whenever the budget ends at 0 or below.
#pragma once

#include "base/qrts_printf.h"
#include "drux/qmb_term.h"

struct QrtsCodeMFA_;

// Upward hook into the code tables (drux/code/qrts_ranges.h), filled by
// start-up (sys/start/qrts_layers.cpp, the terms' step): the function of
// loaded code that address pc lies in, or null.
extern const QrtsCodeMFA_* (*qrts_print_function_of_hook)(const void* pc);

// Writes term through fn with a budget of limit units. Returns the sum of
// fn's results, or the first negative result (after which nothing more is
// written). A limit below 1 prints nothing but "... ".
Sint64 qrts_printf_term(QrtsPrintfWriteFn fn, void* arg, Term term, Sint64 limit);
