// The terminal of standard input: its modes at start-up and at exit, the
// interrupt character, one key for the break menu.
#include "sys/posix/qrts_tty.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

Uint32 using_oldshell = 1;
struct termios qmb_sys_initial_tty_mode;
int qmb_sys_initial_tty_mode_saved = 0;

// Set by qrts_replace_intr when the terminal's interrupt character was
// cleared; read at exit and around the break menu on the same thread order.
static byte interrupt_char_replaced = 0;

void qrts_replace_intr(void)
{
    struct termios mode;
    if (isatty(0) && tcgetattr(0, &mode) == 0) {
        mode.c_cc[VINTR] = _POSIX_VDISABLE;
        tcsetattr(0, TCSANOW, &mode);
        interrupt_char_replaced = 1;
    }
}

static void set_nonblocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void sys_tty_reset(int exit_code)
{
    if (using_oldshell && !interrupt_char_replaced)
        set_nonblocking(0, false);
    else if (qmb_sys_initial_tty_mode_saved && isatty(0) && isatty(1))
        tcsetattr(0, TCSANOW, &qmb_sys_initial_tty_mode);
}

int sys_get_key(int fd)
{
    fflush(stdout);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (select(fd + 1, &readable, nullptr, nullptr, nullptr) <= 0)
        return 0;
    byte buffer[64];
    ssize_t res;
    while ((res = read(fd, buffer, sizeof(buffer))) < 0 && errno == EAGAIN)
        ;
    if (res <= 0)
        return (int)res;
    return buffer[0];
}
