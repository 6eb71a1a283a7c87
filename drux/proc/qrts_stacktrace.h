// Stack traces taken from a process's stack: the raw record an exception
// carries, the walk that fills it, and the {Module, Function, Arity,
// Location} list built from the stack of a process that is not raising.
#pragma once

#include "drux/code/drux_shared_code.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

struct QrtsHeapFactory;

// The frames a stack trace keeps: 8 (start-up's default).
extern int qrts_backtrace_depth;

// The stack-trace record of a raised exception: a block on the process heap
// whose header says "positive bignum", so that the collector copies it as
// opaque words. It holds the reason word, the faulting code address (null
// when the trace starts at current), the failing function, and up to
// max_depth return addresses taken from the stack, each moved back by one
// byte so that it lies inside its call instruction. A header with the sign
// bit set marks a trace already built as a list (it is then the Args
// element of the raw trace).
struct QrtsStackTrace {
    Term header;
    Uint freason;
    QrtsCodePtr pc;
    const QrtsCodeMFA_* current;
    Sint32 depth;
    Sint32 max_depth;
    QrtsCodePtr trace[];
};
static_assert(sizeof(QrtsStackTrace) == 5 * sizeof(Term));

// The trace frames that tracing pushes under a return address of its own:
// how many words each occupies, or 0 for any other word.
inline int qrts_trace_frame_words(Term word)
{
    QrtsCodePtr address = (QrtsCodePtr)word;
    if (address == drux_shared_code.return_trace || address == drux_shared_code.exception_trace || address == drux_shared_code.call_trace_return)
        return 4;
    if (address == drux_shared_code.return_to_trace)
        return 2;
    return 0;
}

inline bool qrts_is_return_address(Term word) { return (word & 3) == 0; }

// The innermost return address on the stack at or above ptr that is not a
// trace frame's.
QrtsCodePtr qrts_printable_return_address(process* c_p, const Term* ptr);

// Fills the record's return addresses from the process's stack, up to its
// maximum depth.
void qrts_save_stacktrace(process* c_p, QrtsStackTrace* s);

// The stack trace of rp, innermost frame first, at most depth entries,
// built through hfact: a list of {Module, Function, Arity, Location}. With
// include_current the address where rp continues is the first entry.
// Addresses outside any function are left out; [] when none is found.
Term qrts_build_stacktrace(QrtsHeapFactory* hfact, process* rp, int depth, bool include_current);
