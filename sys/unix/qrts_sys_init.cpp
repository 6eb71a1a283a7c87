// System initialisation and small system services.
#include "sys/unix/qrts_sys_init.h"

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/qrts_printf.h"
#include "sys/common/qrts_check_io_info.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_signals.h"
#include "sys/unix/qrts_sys_env.h"
#include "threads/include/internal/qthread.h"

std::atomic<Uint64> sys_misc_mem_sz{0};
int qrts_sys_reserve_fd = -1;
int qrts_compat_rel QRTS_LOW_WRITE;

// Makes sure descriptors 0, 1 and 2 are open, so that nothing the runtime
// opens later lands on a standard descriptor.
static void ensure_standard_descriptors(void)
{
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0)
        return;
    if (fd > 2) {
        close(fd);
        return;
    }
    if (fd != 0)
        close(fd);
    // Fill the remaining holes below 3 with /dev/null opened for writing.
    for (;;) {
        fd = open("/dev/null", O_WRONLY);
        if (fd < 0)
            return;
        if (fd > 2) {
            close(fd);
            return;
        }
    }
}

void qrts_sys_init_descriptors(void)
{
    ensure_standard_descriptors();
    qrts_sys_reserve_fd = open("/dev/null", O_RDONLY);
}

void qrts_sys_pre_init(void)
{
    qrts_printf_add_cr_to_stdout = 1;
    qrts_printf_add_cr_to_stderr = 1;
    qrts_break_requested.store(0, std::memory_order_relaxed);
    sys_misc_mem_sz.store(0, std::memory_order_relaxed);
    qrts_sys_init_descriptors();
}

void qmb_sys_args(int* argc, char** argv)
{
    qrts_sys_init_signal_dispatcher();
    qrts_sys_env_init();
}

void qmb_sys_init(void)
{
    static char stdout_buffer[1024];
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof(stdout_buffer));
    qrts_sys_init_float();
    if (isatty(0) && tcgetattr(0, &qmb_sys_initial_tty_mode) == 0)
        qmb_sys_initial_tty_mode_saved = 1;
}

void qmb_sys_late_init(void)
{
    sys_signal(SIGPIPE, SIG_IGN);
    qrts_sys_unix_later_init();
}

void sys_get_pid(char* buffer, Uint size)
{
    qrts_snprintf(buffer, size, "%lu", (unsigned long)getpid());
}

int sys_get_hostname(char* buffer, Uint size)
{
    return gethostname(buffer, size);
}

void os_flavor(char* buffer, Uint size)
{
    struct utsname names;
    if (size == 0)
        return;
    if (uname(&names) != 0)
        names.sysname[0] = '\0';
    Uint i = 0;
    for (; i + 1 < size && names.sysname[i]; i++)
        buffer[i] = (char)tolower((byte)names.sysname[i]);
    buffer[i] = '\0';
}

// Reads one number of the release text: 0 and no move when the text does not
// begin with a digit; otherwise the number up to the next "." and past it.
static int parse_version_part(const char** text)
{
    const char* s = *text;
    if (!isdigit((byte)*s))
        return 0;
    int value = atoi(s);
    const char* dot = strchr(s, '.');
    *text = dot ? dot + 1 : s + strlen(s);
    return value;
}

void qrts_sys_parse_os_version(const char* release, int* major, int* minor, int* build)
{
    const char* s = release;
    *major = parse_version_part(&s);
    *minor = parse_version_part(&s);
    *build = parse_version_part(&s);
}

void os_version(int* major, int* minor, int* build)
{
    struct utsname names;
    if (uname(&names) != 0)
        names.release[0] = '\0';
    qrts_sys_parse_os_version(names.release, major, minor, build);
}

// The bytes are written into a fresh pipe, a chunk at a time, and each chunk
// is read back out before the next, so the pipe never fills up and nothing
// blocks however long the range is. A write from memory that cannot be read
// fails with EFAULT.
int qrts_sys_is_area_readable(const char* start, const char* end)
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0)
        return 0;
    const Uint chunk_max = 4096;
    char sink[4096];
    int readable = 1;
    const char* p = start;
    while (p < end) {
        Uint chunk = (Uint)(end - p) < chunk_max ? (Uint)(end - p) : chunk_max;
        ssize_t written = write(fds[1], p, chunk);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            readable = 0;
            break;
        }
        if (written == 0) {
            readable = 0;
            break;
        }
        ssize_t drained = 0;
        while (drained < written) {
            ssize_t got = read(fds[0], sink, (size_t)(written - drained));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            drained += got;
        }
        p += written;
    }
    close(fds[0]);
    close(fds[1]);
    return readable;
}

// The layer's own count and check-I/O's poll sets and table.
Uint qrts_sys_misc_mem_sz(void)
{
    // Acquire: pairs with the release updates of the counters' writers.
    return (Uint)sys_misc_mem_sz.load(std::memory_order_acquire) + qrts_check_io_size();
}
