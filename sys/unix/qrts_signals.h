// Operating-system signals, break handling and the signal dispatcher.
//
// Signal handlers do nothing but write the signal number into the signal
// pipe. One thread, the signal dispatcher "qrts_ssig_disp", reads the pipe
// and turns each number into runtime work: SIGINT requests break handling (a
// second SIGINT while a break is pending ends the runtime with status 0);
// every signal of the signal table becomes the message {notify, Signal} to
// the process registered as qmb_signal_server, or waits for one to be
// registered (a signal that arrives during boot is not lost).
//
// This module also keeps thread suspension by SIGUSR2 (for the crash-dump
// writer) and the per-thread signal-stack hooks; the terminal modes around
// break handling and at exit are sys/posix/qrts_tty.h.
#pragma once

#include <atomic>
#include <signal.h>

#include "base/qrts_base.h"
#include "drux/qmb_term.h"
#include "sys/posix/qrts_tty.h"
#include "threads/include/internal/qthread.h"

// The signals that can be handled, ignored or reset by name, with the names
// (and atoms) the language uses. The table order is the lookup order only.
#define QRTS_SIGNAL_LIST(X) \
    X(sighup, SIGHUP)       \
    X(sigquit, SIGQUIT)     \
    X(sigabrt, SIGABRT)     \
    X(sigalrm, SIGALRM)     \
    X(sigterm, SIGTERM)     \
    X(sigstop, SIGSTOP)     \
    X(sigtstp, SIGTSTP)     \
    X(sigcont, SIGCONT)     \
    X(sigchld, SIGCHLD)     \
    X(sigwinch, SIGWINCH)   \
    X(sigusr1, SIGUSR1)     \
    X(sigusr2, SIGUSR2)

// 1 while a break is pending: set by the dispatcher, cleared after the break
// menu. The dispatcher is its only writer of 1.
extern std::atomic<Uint32> qrts_break_requested;
typedef void (*QrtsSigFunc)(int);

// Installs a plain handler (no flags, empty mask); returns the previous
// handler, or SIG_ERR when the system refuses.
QrtsSigFunc sys_signal(int sig, QrtsSigFunc handler);

// The delivery of a handled signal to qmb_signal_server as {notify, Signal},
// filled by start-up once processes exist: false when no process is
// registered under that name, and the dispatcher then keeps the signal until
// one is. Null before processes exist, when the dispatcher cannot deliver
// and ends the runtime instead.
extern bool (*qrts_signal_server_hook)(Term signal);

// A process was registered as qmb_signal_server: the signals kept while
// there was none go to it. Does nothing before the dispatcher exists.
void qrts_signal_server_registered(void);

// The name of a table signal ("sigterm"), or null for any other number.
const char* qrts_signal_name(int sig);

// The back end of os:set_signal(Signal, How): how = default restores the
// default action, ignore ignores the signal, any other atom has it delivered
// to qmb_signal_server. Returns 1 when set; 0 for an atom outside the table
// (sigint, sigsegv and sigill among them) and 0 as well when the system
// refuses the change (as for sigstop), so that the caller reports failure.
int qrts_set_signal(Term signal, Term how);

// Creates the signal pipe, starts the dispatcher thread and creates the
// suspend pipe (called by qmb_sys_args). Failures end the runtime.
void qrts_sys_init_signal_dispatcher(void);

// What the dispatcher does with one notification; exposed so that the
// routing can be driven directly. The no-op notification 0 delivers the
// signals kept for want of a server.
void qrts_signal_dispatch(int sig);

// Writes a notification into the signal pipe as a handler would (0 is the
// no-op notification).
void qrts_signal_notify(int sig);

void init_break_handler(void);      // SIGINT and SIGQUIT to the dispatcher
void qrts_set_ignore_break(void);   // -Bi: SIGINT, SIGQUIT, SIGTSTP ignored
// Whether qrts_set_ignore_break switched break handling off.
bool qrts_break_ignored(void);
void qrts_sys_unix_later_init(void);  // SIGTERM, SIGUSR1 handled; SIGCHLD ignored

// Block or unblock one signal in the calling thread's mask.
void sys_sigblock(int sig);
void sys_sigrelease(int sig);

// The thread library's thread-creation callbacks, which start-up gives to the
// thread library (qrts_sys_thread_callbacks): prepare runs on the creator before a creation and
// returns a record, parent runs on the creator afterwards (also after a
// failed creation) and frees it, child runs first on the new thread. The
// creator's signal mask is kept across the creation, and the new thread does
// not inherit its creator's processor binding.
void* qrts_sys_thr_create_prepare(void);
void qrts_sys_thr_create_parent(void* prep);
void qrts_sys_thr_create_child(void* prep);
extern const qthr_init_data qrts_sys_thread_callbacks;

// Upward hooks into scheduler binding (drux/proc/qrts_sched_bind.h), which
// start-up fills before it gives the callbacks above to the thread library:
// prepare on the creator says whether the creator is bound to a processor,
// parent runs on the creator after the creation, child on the new thread.
struct QrtsThrCreateBindHooks {
    int (*prepare)(void);
    void (*parent)(int creator_bound);
    void (*child)(int creator_bound);
};
extern QrtsThrCreateBindHooks qrts_thr_create_bind_hooks;

// Thread suspension for the crash-dump writer.
void sys_init_suspend_handler(void);
void sys_thr_suspend(qthr_tid thread);
void sys_thr_resume(void);

// Alternate signal stacks: not used on this system.
void sys_init_signal_stack(void);
void sys_thread_init_signal_stack(void);
void qrts_sys_scheduler_init(void);
