// Signals and the signal dispatcher: routing of each kind of notification,
// break handling by SIGINT, -Bi, setting signals by name, and the
// dispatcher's thread name.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "drux/term/qrts_atom.h"
#include "drux/trace/qrts_break_menu.h"
#include "sys/unix/qrts_signals.h"

// The break menu needs a running system; this test of the dispatcher takes
// its place (a link-time stand-in) and says that it ran. The flag stays set,
// as while a menu is open, so a second interrupt ends the runtime.
void qrts_break_menu_request(void) { fputs("break menu opened\n", stderr); }

QRTS_NORETURN static void wait_forever()
{
    for (;;)
        pause();
}

TEST(SignalsDeathTest, HandledSignalsAreRoutedToTheSignalServer)
{
    // Until processes exist the delivery point says that it cannot deliver.
    for (int sig : {SIGTERM, SIGUSR1, SIGQUIT}) {
        std::string name = qrts_signal_name(sig);
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                qrts_sys_init_signal_dispatcher();
                init_break_handler();
                qrts_sys_unix_later_init();
                raise(sig);
                wait_forever();
            },
            testing::KilledBySignal(SIGABRT), "cannot deliver \\{notify, " + name + "\\} to qmb_signal_server");
    }
}

// The first interrupt opens the break menu; a second while it is open ends
// the runtime.
TEST(SignalsDeathTest, SecondInterruptEndsWithStatusZero)
{
    EXPECT_EXIT(
        {
            qrts_sys_init_signal_dispatcher();
            init_break_handler();
            raise(SIGINT);
            while (qrts_break_requested.load() == 0)
                usleep(1000);
            raise(SIGINT);
            wait_forever();
        },
        testing::ExitedWithCode(0), "break menu opened");
}

TEST(SignalsDeathTest, IgnoredBreakKeepsRunning)
{
    EXPECT_EXIT(
        {
            qrts_sys_init_signal_dispatcher();
            qrts_set_ignore_break();
            raise(SIGINT);
            raise(SIGINT);
            raise(SIGQUIT);
            raise(SIGTSTP);
            // Ignored where they arrive: no handler runs, now or later.
            for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) {
                struct sigaction sa;
                if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN)
                    _exit(9);
            }
            if (qrts_break_requested.load() == 0)
                _exit(7);
            _exit(8);
        },
        testing::ExitedWithCode(7), "");
}

TEST(SignalsDeathTest, DispatcherRouting)
{
    EXPECT_EXIT({ qrts_signal_dispatch(99); }, testing::KilledBySignal(SIGABRT),
                "signal-dispatcher thread received unknown signal notification: '99'");
    EXPECT_EXIT(
        {
            qrts_signal_dispatch(0);  // no-op
            qrts_signal_dispatch(SIGINT);
            if (qrts_break_requested.load() != 1)
                _exit(3);
            qrts_signal_dispatch(SIGINT);
            _exit(4);
        },
        testing::ExitedWithCode(0), "");
}

// The signal server as start-up fills its hook: none registered until the
// test says so; what it was given, in order.
static bool server_registered;
static std::vector<Term> server_got;
static bool test_signal_server(Term signal)
{
    if (server_registered)
        server_got.push_back(signal);
    return server_registered;
}

// A signal that finds no signal server (during boot) is kept, each at most
// once and in arrival order, until the no-op notification that registering
// a server writes; then it goes to the server, and so do later ones at once.
TEST(SignalsDeathTest, SignalsWaitForTheSignalServer)
{
    EXPECT_EXIT(
        {
            qrts_signal_server_hook = test_signal_server;
            qrts_signal_dispatch(SIGTERM);
            qrts_signal_dispatch(SIGUSR1);
            qrts_signal_dispatch(SIGTERM);
            qrts_signal_dispatch(0);
            if (!server_got.empty())
                _exit(3);
            server_registered = true;
            qrts_signal_dispatch(0);
            if (server_got != std::vector<Term>{am_sigterm, am_sigusr1})
                _exit(4);
            qrts_signal_dispatch(SIGQUIT);
            qrts_signal_dispatch(0);
            if (server_got != std::vector<Term>{am_sigterm, am_sigusr1, am_sigquit})
                _exit(5);
            _exit(6);
        },
        testing::ExitedWithCode(6), "");
}

TEST(Signals, SetSignal)
{
    EXPECT_EQ(qrts_set_signal(am_sigint, am_ignore), 0);
    EXPECT_EQ(qrts_set_signal(am_sigsegv, am_default), 0);
    EXPECT_EQ(qrts_set_signal(am_sigill, am_handle), 0);
    EXPECT_EQ(qrts_set_signal(am_siginfo, am_handle), 0);  // no such signal here
    // The system refuses to change SIGSTOP: reported, not claimed as done.
    EXPECT_EQ(qrts_set_signal(am_sigstop, am_ignore), 0);
    EXPECT_EQ(qrts_set_signal(am_sigwinch, am_ignore), 1);
    EXPECT_EQ(sys_signal(SIGWINCH, SIG_DFL), SIG_IGN);
    EXPECT_EQ(qrts_set_signal(am_sigwinch, am_handle), 1);
    EXPECT_NE(sys_signal(SIGWINCH, SIG_DFL), SIG_IGN);
    EXPECT_EQ(qrts_set_signal(am_sighup, am_default), 1);
    EXPECT_STREQ(qrts_signal_name(SIGUSR2), "sigusr2");
    EXPECT_EQ(qrts_signal_name(SIGINT), nullptr);
}

// The names of the threads started so far, as the system shows them.
static std::string thread_names()
{
    std::string names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names += name + "\n";
    }
    closedir(dir);
    return names;
}

TEST(Signals, DispatcherThreadIsNamed)
{
    // The thread library names a thread before its creation returns.
    qrts_sys_init_signal_dispatcher();
    std::string names = thread_names();
    EXPECT_NE(names.find("qrts_ssig_disp\n"), std::string::npos) << names;
}

static bool is_blocked(int sig)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig);
}

// Binding hooks that record what the callbacks hand them.
static int bind_calls[3];
static int bind_seen[2];

TEST(Signals, ThreadCreationKeepsTheCreatorsMask)
{
    // The creator's binding, as prepare reports it, reaches parent and child.
    qrts_thr_create_bind_hooks = {[] { return ++bind_calls[0], 7; },
                                  [](int bound) { bind_calls[1]++, bind_seen[0] = bound; },
                                  [](int bound) { bind_calls[2]++, bind_seen[1] = bound; }};
    sys_sigrelease(SIGUSR1);
    sys_sigblock(SIGWINCH);
    void* prep = qrts_sys_thr_create_prepare();
    // Whatever happens to the mask while the thread is made, the creator
    // gets the mask it had back.
    sys_sigblock(SIGUSR1);
    sys_sigrelease(SIGWINCH);
    qrts_sys_thr_create_child(prep);
    qrts_sys_thr_create_parent(prep);
    EXPECT_FALSE(is_blocked(SIGUSR1));
    EXPECT_TRUE(is_blocked(SIGWINCH));
    sys_sigrelease(SIGWINCH);
    EXPECT_EQ(bind_calls[0], 1);
    EXPECT_EQ(bind_calls[1], 1);
    EXPECT_EQ(bind_calls[2], 1);
    EXPECT_EQ(bind_seen[0], 7);
    EXPECT_EQ(bind_seen[1], 7);
    qrts_thr_create_bind_hooks = {};
}
