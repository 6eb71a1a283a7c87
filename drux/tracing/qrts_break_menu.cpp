// The break menu: an interrupt from the terminal stops the system and
// offers listings and ways to end or continue, one key at a time.
#include "drux/trace/qrts_break_menu.h"

#include <atomic>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "base/qrts_printf.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/tracing/qrts_crash_dump_writer.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_tty.h"
#include "sys/unix/qrts_signals.h"

static const char menu_text[] =
    "BREAK: (a)bort (A)bort with dump (c)ontinue (p)roc info (i)nfo\n"
    "       (l)oaded (v)ersion (k)ill (D)b-tables (d)istribution\n";

// One key from standard input; end of input or an error ends the runtime.
static int break_key(void)
{
    int key = sys_get_key(0);
    if (key < 1)
        qrts_exit(0, "");
    return key;
}

// Walks the processes from the highest slot down, each with a choice to
// kill it, go on, or return.
static void process_browser(void)
{
    qrts_printf("\n\nProcess Information\n\n");
    qrts_printf("--------------------------------------------------\n");
    for (Uint ix = qrts_listing_ptab_slots(&qrts_proc); ix-- > 0;) {
        process* p = qrts_listing_proc(ix);
        if (!p || !p->pc)
            continue;
        print_process_info(QRTS_PRINT_STDOUT, nullptr, p, 0);
        qrts_printf("(k)ill (n)ext (r)eturn:\n");
        int key = break_key();
        if (key == 'k') {
            Term from = qrts_init_process_id;
            process* init = (process*)qrts_ptab_lookup(&qrts_proc, from);
            if (!init)
                from = NIL;
            qrts_proc_sig_send_exit(nullptr, from, p->id, am_kill, NIL, 0, 0);
        } else if (key != 'n') {
            return;
        }
    }
}

static void do_break(void)
{
    qrts_printf("\n");
    if (isatty(0) && isatty(1))
        qrts_printf("\033[J");
    qrts_printf("%s", menu_text);
    for (;;) {
        int key = break_key();
        switch (key) {
        case '\n':
            continue;
        case 'a':
        case 'q':
        case '*':
            qrts_exit(0, "");
        case 'A':
            qrts_exit(QRTS_EXIT_ERROR, "Crash dump requested by user\n");
        case 'c':
        case 'm':
            return;
        case 'p':
            qrts_list_processes(QRTS_PRINT_STDOUT, nullptr);
            qrts_list_ports(QRTS_PRINT_STDOUT, nullptr);
            return;
        case 'i':
            info(QRTS_PRINT_STDOUT, nullptr);
            return;
        case 'l':
            loaded(QRTS_PRINT_STDOUT, nullptr);
            return;
        case 'o':
            qrts_list_ports(QRTS_PRINT_STDOUT, nullptr);
            return;
        case 'D':
            db_info(QRTS_PRINT_STDOUT, nullptr, 1);
            return;
        case 'd':
            qrts_distribution_info(QRTS_PRINT_STDOUT, nullptr);
            return;
        case 'v':
            qrts_printf("Quimbo (%s) emulator version 16.3.1\n", "DRUX");
            return;
        case 'k':
            process_browser();
            return;
        default:
            qrts_printf("Invalid option '%c'. Please enter one of the following:\n%s", key, menu_text);
            continue;
        }
    }
}

void qrts_break_menu_request(void)
{
    // The system stands still and the terminal is as it was before the
    // runtime changed it while the menu runs.
    qrts_thr_progress_block();
    struct termios runtime_mode;
    const bool tty = isatty(0) && tcgetattr(0, &runtime_mode) == 0;
    if (tty && qmb_sys_initial_tty_mode_saved)
        tcsetattr(0, TCSANOW, &qmb_sys_initial_tty_mode);
    do_break();
    fflush(stdout);
    if (tty)
        tcsetattr(0, TCSANOW, &runtime_mode);
    qrts_thr_progress_unblock();
    // Release: pairs with the dispatcher's acquire load, which then sees
    // this break as finished.
    qrts_break_requested.store(0, std::memory_order_release);
}
