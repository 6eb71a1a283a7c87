// Microstate accounting: per runtime thread, the time spent in each of a
// small set of states (aux work, check-I/O, running processes, collecting,
// other, port work, sleeping).
//
// Every accounted thread registers one record at its start. A thread
// switches its current state where its work changes; the time since the
// last switch goes to the counter of the state it leaves. Accounting is off
// by default; a request (on, off, reset, gather) is carried out by every
// thread that takes aux work, on itself, and by the requesting thread for
// the records of the other threads, and each answers the requesting process
// with a message.
//
// Two kinds of record:
//   - managed (schedulers, aux threads): touched only by the owner. The
//     thread accounts while its record sits under the thread-specific key,
//     which only the thread itself sets (on) and clears (off).
//   - unmanaged (dirty schedulers, poll threads, async threads): always
//     under the key, shared with requesting threads under the record's
//     mutex. The thread accounts while its perf counter is not 0.
// Records are never freed.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

// The states with their atoms. ORDER MATTERS: the index of a state is its
// place in the counters and in every answer.
#define QRTS_MSACC_STATE_LIST(X) \
    X(AUX, aux)                  \
    X(CHECK_IO, check_io)        \
    X(EMULATOR, emulator)        \
    X(GC, gc)                    \
    X(OTHER, other)              \
    X(PORT, port)                \
    X(SLEEP, sleep)

enum QrtsMsaccState : int {
    // What a switch returns when the thread does not account: switching to
    // it does nothing, so a restore after such a switch is harmless.
    QRTS_MSACC_STATE_NONE = -1,
#define QRTS_MSACC_STATE_ENUM(id, name) QRTS_MSACC_STATE_##id,
    QRTS_MSACC_STATE_LIST(QRTS_MSACC_STATE_ENUM)
#undef QRTS_MSACC_STATE_ENUM
        QRTS_MSACC_STATE_COUNT
};

// The state names, by index.
extern const char* const qrts_msacc_state_names[QRTS_MSACC_STATE_COUNT];

// The request actions of qrts_msacc_request.
enum QrtsMsaccAction : int {
    QRTS_MSACC_OFF = 0,
    QRTS_MSACC_ON = 1,
    QRTS_MSACC_RESET = 2,
    QRTS_MSACC_GATHER = 3,
};

// One thread's record.
struct QrtsMsacc {
    // Fixed at registration.
    int unmanaged;      // 1: shared under mutex (a thread outside managed thread progress)
    qthr_mutex mutex;   // guards the fields below for an unmanaged record
    QrtsMsacc* next;    // in the managed or the unmanaged list (under the lists' lock)
    qthr_tid thread;    // the owner
    Term id;            // a small integer
    char* type;         // the thread type's name, copied
    // The owner's alone (managed), or under mutex (unmanaged).
    Uint64 perf_counter;  // time of the last switch; unmanaged: 0 while not accounting
    Uint64 state;         // the current state's index
    Uint64 counters[QRTS_MSACC_STATE_COUNT];  // accumulated perf-counter units per state
};

// 1 while accounting is on. Read with no barrier by every switch: a thread
// that sees it late accounts a few more or fewer switches around the moment
// accounting changes, which is all the precision it promises.
extern qthr_atomic32 qrts_msacc_enabled;
// The calling thread's record while accounting applies to it.
extern qthr_tsd_key qrts_msacc_key;

// Start-up: the flag, the lists' lock and the key.
void qrts_msacc_early_init(void);
// Start-up, once atoms can be made: the state atoms.
void qrts_msacc_init(void);
// Called by each accounted thread at its start: its record of type (copied)
// and id; managed: 1 for a managed thread-progress thread.
void qrts_msacc_init_thread(const char* type, int id, int managed);
// *cache = the calling thread's keyed record while accounting is on, else
// null.
void qrts_msacc_update_cache(QrtsMsacc** cache);

// Carries out action (QrtsMsaccAction) for process c_p on every thread; run
// on a normal scheduler with c_p's main lock held. Returns the reference
// the answers carry, with *threads the number of answers as a small
// integer, or THE_NON_VALUE when nothing is to be done (on while on, off
// while off).
Term qrts_msacc_request(process* c_p, int action, Term* threads);

// The out-of-line part of qrts_msacc_set_state.
QrtsMsaccState qrts_msacc_set_state__(QrtsMsaccState state);

// Switches the calling thread to state and returns the state it was in, or
// QRTS_MSACC_STATE_NONE (and does nothing) when the thread does not account
// or state is QRTS_MSACC_STATE_NONE. While accounting is off it costs one
// read of the flag. Around a stretch of work:
//   QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_GC);
//   ...
//   qrts_msacc_set_state(prev);
QRTS_FORCE_INLINE QrtsMsaccState qrts_msacc_set_state(QrtsMsaccState state)
{
    // No barrier: see qrts_msacc_enabled.
    if (QRTS_LIKELY(!qthr_atomic32_read(&qrts_msacc_enabled)) || state == QRTS_MSACC_STATE_NONE)
        return QRTS_MSACC_STATE_NONE;
    return qrts_msacc_set_state__(state);
}
