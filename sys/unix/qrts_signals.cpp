// Signals, break handling and the signal dispatcher.
#include "sys/unix/qrts_signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/trace/qrts_break_menu.h"
#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthread.h"

std::atomic<Uint32> qrts_break_requested{0};
// The signal pipe: handlers write 4-byte signal numbers into [1], the
// dispatcher alone reads [0]. The suspend pipe: one 4-byte word resumes one
// thread suspended by SIGUSR2. Both are created before any handler that
// writes them is installed, and never closed.
static int sig_notify_fds[2] = {-1, -1};
static int sig_suspend_fds[2] = {-1, -1};

struct QrtsSignalEntry {
    const char* name;
    Term atom;
    int number;
};

static const QrtsSignalEntry signal_table[] = {
#define QRTS_SIGNAL_X(name, sig) {#name, am_##name, sig},
    QRTS_SIGNAL_LIST(QRTS_SIGNAL_X)
#undef QRTS_SIGNAL_X
};

const char* qrts_signal_name(int sig)
{
    for (const QrtsSignalEntry& e : signal_table)
        if (e.number == sig)
            return e.name;
    return nullptr;
}

static int install_handler(int sig, QrtsSigFunc handler, QrtsSigFunc* previous)
{
    struct sigaction act, oact;
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = handler;
    if (sigaction(sig, &act, &oact) != 0)
        return -1;
    if (previous)
        *previous = oact.sa_handler;
    return 0;
}

QrtsSigFunc sys_signal(int sig, QrtsSigFunc handler)
{
    QrtsSigFunc previous = SIG_ERR;
    if (install_handler(sig, handler, &previous) != 0)
        return SIG_ERR;
    return previous;
}

// Runs inside signal handlers: only write() and abort().
void qrts_signal_notify(int sig)
{
    Sint32 number = sig;
    ssize_t res;
    do {
        res = write(sig_notify_fds[1], &number, sizeof(number));
    } while (res < 0 && errno == EINTR);
    if (res != (ssize_t)sizeof(number)) {
        static const char message[] =
            "smp_sig_notify(): Failed to notify signal-dispatcher thread about received signal";
        // The message with its terminating zero byte.
        ssize_t ignored = write(2, message, sizeof(message));
        (void)ignored;
        abort();
    }
}

static void signal_notify_handler(int sig)
{
    int saved_errno = errno;
    qrts_signal_notify(sig);
    errno = saved_errno;
}

// A second handler entry for SIGQUIT and SIGINT, so that the two can be told
// apart in a debugger; both only write the number.
static void break_notify_handler(int sig)
{
    int saved_errno = errno;
    qrts_signal_notify(sig);
    errno = saved_errno;
}

int qrts_set_signal(Term signal, Term how)
{
    const QrtsSignalEntry* entry = nullptr;
    for (const QrtsSignalEntry& e : signal_table)
        if (e.atom == signal)
            entry = &e;
    if (!entry)
        return 0;
    QrtsSigFunc handler = how == am_default  ? SIG_DFL
                          : how == am_ignore ? SIG_IGN
                                             : signal_notify_handler;
    return install_handler(entry->number, handler, nullptr) == 0 ? 1 : 0;
}

bool (*qrts_signal_server_hook)(Term signal) QRTS_LOW_WRITE;

// Signals that arrived while no process was registered as qmb_signal_server
// (during boot, before init registers it), in arrival order, each at most
// once. Only the dispatcher thread reads or writes them: it keeps a signal
// here when the delivery finds no server and tries again on every no-op
// notification, which registering the server writes. So a signal is never
// lost between its delivery failing and the server being registered: the
// registration's notification comes after it in the pipe.
static int kept_signals[sizeof signal_table / sizeof signal_table[0]];
static size_t kept_count;

static void keep_signal(int sig)
{
    for (size_t i = 0; i < kept_count; i++)
        if (kept_signals[i] == sig)
            return;
    kept_signals[kept_count++] = sig;
}

// Delivers {notify, Signal} to the process registered as qmb_signal_server;
// false when none is registered. Without processes a handled signal cannot
// be delivered: say so and end instead of dropping it.
static bool deliver_to_signal_server(int sig)
{
    if (!qrts_signal_server_hook)
        qrts_exit(QRTS_EXIT_ABORT,
                  "signal-dispatcher thread: cannot deliver {notify, %s} to qmb_signal_server: "
                  "processes are not available in this build\n",
                  qrts_signal_name(sig));
    for (const QrtsSignalEntry& e : signal_table)
        if (e.number == sig)
            return qrts_signal_server_hook(e.atom);
    return false;
}

// Delivers the kept signals, in order, as far as a server takes them.
static void deliver_kept_signals(void)
{
    size_t delivered = 0;
    while (delivered < kept_count && deliver_to_signal_server(kept_signals[delivered]))
        delivered++;
    memmove(kept_signals, kept_signals + delivered, (kept_count - delivered) * sizeof kept_signals[0]);
    kept_count -= delivered;
}

void qrts_signal_server_registered(void)
{
    if (sig_notify_fds[1] >= 0)
        qrts_signal_notify(0);
}

void qrts_signal_dispatch(int sig)
{
    if (sig == 0) {
        deliver_kept_signals();
        return;
    }
    if (sig == SIGINT) {
        // Only this thread sets the flag to 1; the break handling clears it.
        // Acquire/release pair with that clearing so that a break that has
        // finished is seen as finished here.
        if (qrts_break_requested.load(std::memory_order_acquire) == 1)
            qrts_exit(QRTS_EXIT_INTERRUPT, nullptr);
        qrts_break_requested.store(1, std::memory_order_release);
        qrts_break_menu_request();
        return;
    }
    if (qrts_signal_name(sig)) {
        // Behind signals kept before it, a signal waits its turn.
        deliver_kept_signals();
        if (kept_count > 0 || !deliver_to_signal_server(sig))
            keep_signal(sig);
        return;
    }
    qrts_exit(QRTS_EXIT_ABORT, "signal-dispatcher thread received unknown signal notification: '%d'\n",
              sig);
}

static void* signal_dispatcher_thread(void* argument)
{
    for (;;) {
        Sint32 number;
        byte* buffer = (byte*)&number;
        size_t have = 0;
        while (have < sizeof(number)) {
            ssize_t res = read(sig_notify_fds[0], buffer + have, sizeof(number) - have);
            if (res < 0) {
                if (errno == EINTR)
                    continue;
                int err = errno;
                qrts_exit(QRTS_EXIT_ABORT, "signal-dispatcher thread got unexpected error: %s (%d)\n",
                          qmb_errno_id(err), err);
            }
            if (res == 0)
                qrts_exit(QRTS_EXIT_ABORT,
                          "signal-dispatcher thread got unexpected error: %s (%d)\n", "eof", 0);
            have += (size_t)res;
        }
        qrts_signal_dispatch(number);
    }
    return nullptr;
}

void qrts_sys_init_signal_dispatcher(void)
{
    if (pipe(sig_notify_fds) < 0) {
        int err = errno;
        qrts_exit(QRTS_EXIT_ABORT, "Failed to create signal-dispatcher pipe: %s (%d)\n",
                  qmb_errno_id(err), err);
    }
    qthr_tid tid;
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.detached = 1;
    opts.name = "qrts_ssig_disp";
    int res = qthr_thr_create(&tid, signal_dispatcher_thread, nullptr, &opts);
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread");
    if (pipe(sig_suspend_fds) < 0) {
        int err = errno;
        qrts_exit(QRTS_EXIT_ABORT, "Failed to create sig_suspend pipe: %s (%d)\n", qmb_errno_id(err),
                  err);
    }
}

void init_break_handler(void)
{
    sys_signal(SIGINT, break_notify_handler);
    sys_signal(SIGQUIT, signal_notify_handler);
}

// Set once on the main thread at start-up, before any reader runs.
static bool break_ignored QRTS_LOW_WRITE;

bool qrts_break_ignored(void) { return break_ignored; }

void qrts_set_ignore_break(void)
{
    break_ignored = true;
    sys_signal(SIGINT, SIG_IGN);
    sys_signal(SIGQUIT, SIG_IGN);
    sys_signal(SIGTSTP, SIG_IGN);
}

void qrts_sys_unix_later_init(void)
{
    sys_signal(SIGTERM, signal_notify_handler);
    sys_signal(SIGUSR1, signal_notify_handler);
    sys_signal(SIGCHLD, SIG_IGN);
}

static void change_sigmask(int how, int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    int res = qthr_sigmask(how, &set, nullptr);
    if (res != 0)
        qrts_thr_fatal_error(res, "get or set signal mask");
}

void sys_sigblock(int sig)
{
    change_sigmask(SIG_BLOCK, sig);
}

void sys_sigrelease(int sig)
{
    change_sigmask(SIG_UNBLOCK, sig);
}

QrtsThrCreateBindHooks qrts_thr_create_bind_hooks QRTS_LOW_WRITE;

// Thread creation. The creator blocks the creation signal set around the
// creation, so that the new thread starts with those signals blocked, and
// gets its own mask back afterwards. No signal needs blocking at creation on
// this system: the set is empty. The record lives from prepare to parent.
struct QrtsThrCreatePrep {
    sigset_t saved_mask;
    int sched_bind_data;
};

void* qrts_sys_thr_create_prepare(void)
{
    QrtsThrCreatePrep* prep = (QrtsThrCreatePrep*)qrts_alloc(QRTS_ALC_T_TMP, sizeof(QrtsThrCreatePrep));
    sigset_t creation_set;
    sigemptyset(&creation_set);
    int res = qthr_sigmask(SIG_BLOCK, &creation_set, &prep->saved_mask);
    if (res != 0)
        qrts_thr_fatal_error(res, "get or set signal mask");
    prep->sched_bind_data = qrts_thr_create_bind_hooks.prepare();
    return prep;
}

void qrts_sys_thr_create_parent(void* vprep)
{
    QrtsThrCreatePrep* prep = (QrtsThrCreatePrep*)vprep;
    qrts_thr_create_bind_hooks.parent(prep->sched_bind_data);
    int res = qthr_sigmask(SIG_SETMASK, &prep->saved_mask, nullptr);
    if (res != 0)
        qrts_thr_fatal_error(res, "get or set signal mask");
    qrts_free(QRTS_ALC_T_TMP, prep);
}

void qrts_sys_thr_create_child(void* vprep)
{
    qrts_thr_create_bind_hooks.child(((QrtsThrCreatePrep*)vprep)->sched_bind_data);
}

const qthr_init_data qrts_sys_thread_callbacks = {qrts_sys_thr_create_prepare, qrts_sys_thr_create_parent,
                                                  qrts_sys_thr_create_child};

// A thread that gets SIGUSR2 sleeps in here until one word arrives through
// the suspend pipe.
static void suspend_handler(int sig)
{
    int saved_errno = errno;
    Sint32 word;
    while (read(sig_suspend_fds[0], &word, sizeof(word)) < 0 && errno == EINTR)
        ;
    errno = saved_errno;
}

void sys_init_suspend_handler(void)
{
    sys_signal(SIGUSR2, suspend_handler);
}

void sys_thr_suspend(qthr_tid thread)
{
    int res = qthr_kill(thread, SIGUSR2);
    if (res != 0)
        qrts_thr_fatal_error(res, "killing thread");
}

void sys_thr_resume(void)
{
    Sint32 word = 0;
    while (write(sig_suspend_fds[1], &word, sizeof(word)) < 0 && (errno == EAGAIN || errno == EINTR))
        ;
}

void sys_init_signal_stack(void)
{
}

void sys_thread_init_signal_stack(void)
{
}

void qrts_sys_scheduler_init(void)
{
    sys_thread_init_signal_stack();
}
