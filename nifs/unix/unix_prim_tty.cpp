// The POSIX terminal layer under prim_tty (the contract:
// nifs/common/prim_tty_nif.h): termios modes, descriptor polls, reads and
// writes, the window size, the locale's character functions, and the
// terminal-capability functions of the ncurses library.
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termcap.h>
#include <unistd.h>
#include <wchar.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "nifs/common/prim_tty_nif.h"

int qtty_stream_fd(QTtyStream stream)
{
    switch (stream) {
    case QTTY_STDIN:
        return fileno(stdin);
    case QTTY_STDOUT:
        return fileno(stdout);
    case QTTY_STDERR:
        return fileno(stderr);
    }
    return -1;
}

int qtty_isatty(int fd)
{
    if (isatty(fd))
        return 1;
    return errno == EINVAL || errno == ENOTTY ? 0 : -errno;
}

int qtty_get_modes(int fd, struct termios* modes)
{
    return tcgetattr(fd, modes) == 0 ? 0 : -errno;
}

int qtty_set_modes(int fd, const struct termios* modes)
{
    return tcsetattr(fd, TCSANOW, modes) == 0 ? 0 : -errno;
}

void qtty_make_raw(struct termios* modes)
{
    modes->c_lflag &= ~(ICANON | ECHO);
    modes->c_iflag &= ~(ISTRIP | ICRNL);
    modes->c_oflag &= ~OPOST;
    modes->c_cc[VMIN] = 1;
    modes->c_cc[VTIME] = 0;
#ifdef VDSUSP
    modes->c_cc[VDSUSP] = 0;
#endif
}

int qtty_poll_hangup(int fd)
{
    struct pollfd p = {fd, POLLHUP, 0};
    int n = poll(&p, 1, 0);
    if (n < 0)
        return -errno;
    if (n == 0)
        return 0;
    return n == 1 && (p.revents & POLLHUP) ? 1 : 2;
}

long qtty_read(int fd, void* buffer, size_t size)
{
    ssize_t n = read(fd, buffer, size);
    return n < 0 ? -errno : n;
}

void qtty_close(int fd)
{
    close(fd);
}

long qtty_writev(int fd, const struct iovec* iov, int count)
{
    ssize_t n = writev(fd, iov, count);
    return n < 0 ? -errno : n;
}

bool qtty_window_size(int in_fd, int out_fd, int* columns, int* rows)
{
    struct winsize size;
    if (ioctl(in_fd, TIOCGWINSZ, &size) != 0 && ioctl(out_fd, TIOCGWINSZ, &size) != 0)
        return false;
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
}

bool qtty_setlocale_utf8(void)
{
    if (!setlocale(LC_CTYPE, ""))
        return false;
    return strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

bool qtty_isprint(int byte)
{
    // isprint takes EOF or an unsigned char's value.
    return isprint(static_cast<unsigned char>(byte)) != 0;
}

int qtty_wcwidth(int character)
{
    return wcwidth(static_cast<wchar_t>(character));
}

int qtty_wcswidth(const wchar_t* characters, size_t count)
{
    return wcswidth(characters, count);
}

int qtty_tgetent(const char* name)
{
    return tgetent(nullptr, name);
}

int qtty_tgetnum(const char* capability)
{
    return tgetnum(capability);
}

int qtty_tgetflag(const char* capability)
{
    return tgetflag(capability);
}

bool qtty_tgetstr(const char* capability, char* buffer, size_t size)
{
    // Without an area the library answers its own copy of the string.
    const char* value = tgetstr(capability, nullptr);
    if (!value || value == reinterpret_cast<const char*>(-1))
        return false;
    size_t length = strlen(value);
    if (length >= size)
        return false;
    memcpy(buffer, value, length + 1);
    return true;
}

// Where tputs' character callback of this thread appends: the callback
// takes no argument of its own, so each thread's expansion has its buffer
// here for the length of its qtty_tgoto call.
static thread_local struct {
    char* buffer;
    size_t size;
    size_t length;
    bool overflow;
} tgoto_output;

static int tgoto_append(int c)
{
    if (tgoto_output.length < tgoto_output.size)
        tgoto_output.buffer[tgoto_output.length++] = static_cast<char>(c);
    else
        tgoto_output.overflow = true;
    return c;
}

long qtty_tgoto(const char* capability, int column, int row, char* buffer, size_t size)
{
    const char* expanded = tgoto(capability, column, row);
    if (!expanded)
        return -1;
    tgoto_output.buffer = buffer;
    tgoto_output.size = size;
    tgoto_output.length = 0;
    tgoto_output.overflow = false;
    tputs(expanded, 1, tgoto_append);
    tgoto_output.buffer = nullptr;
    return tgoto_output.overflow ? -1 : static_cast<long>(tgoto_output.length);
}
