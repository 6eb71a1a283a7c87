// The forker driver (see qrts_forker_drv.h).
#include "drivers/unix/qrts_forker_drv.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "base/qrts_printf.h"
#include "drivers/unix/qrts_child_setup_proto.h"
#include "drivers/unix/qrts_spawn_drv.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/term/qrts_atom.h"
#include "drux/port/qrts_port.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_tty.h"
#include "sys/posix/qrts_uds.h"
#include "sys/unix/qrts_sys_env.h"

extern char** environ;

// The one forker port of the runtime. Written once by its start (on the
// thread that starts the runtime, before any other thread looks); the rest
// only by the port's callbacks, under its driver's lock.
struct ForkerState {
    Term port_id;        // NIL until open; undefined for an invalid handle
    Port* port;
    int fd;              // the runtime's end of the socket
    bool reading;        // the socket is selected for input (from the first request on)
    int partial_out;     // bytes of the first queued request already sent
    char in[sizeof(ChildSetupMsg)];
    int in_len;          // bytes of an exit report read so far
};
static ForkerState forker = {NIL, nullptr, -1, false, 0, {}, 0};

Term qrts_forker_port_id(void) { return forker.port_id; }

bool qrts_is_forker_port(const Port* prt) { return forker.port && prt == forker.port; }

// ---------------------------------------------------------------------------
// Start: the child-setup program

// BINDIR/qmb_child_setup, or the runtime ends.
static char* child_setup_path(void)
{
    char bindir[1024];
    Uint size = sizeof(bindir);
    const int res = qrts_sys_explicit_8bit_getenv("BINDIR", bindir, &size);
    if (res == 0)
        qrts_exit(1, "Environment variable BINDIR is not set\n");
    if (res < 0)
        qrts_exit(1, "Value of environment variable BINDIR is too large\n");
    if (bindir[0] != '/')
        qrts_exit(1, "Environment variable BINDIR does not contain an absolute path\n");
    const size_t len = strlen(bindir) + 1 + sizeof(CHILD_SETUP_PROG_NAME);
    char* path = (char*)qrts_alloc(QRTS_ALC_T_CS_PROG_PATH, len);
    qrts_snprintf(path, len, "%s/%s", bindir, CHILD_SETUP_PROG_NAME);
    return path;
}

// Starts the program with its end of the socket as descriptor 3, in a new
// session. posix_spawn copies nothing of the runtime's memory, unlike a
// fork of the whole runtime, and is safe with the threads already running.
static void start_child_setup(const char* path, int child_end)
{
    char max_files[128];
    qrts_snprintf(max_files, sizeof(max_files), "%d", qrts_check_io_max_files());
    char* argv[] = {(char*)CHILD_SETUP_PROG_NAME, max_files, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) || posix_spawnattr_init(&attr))
        qrts_exit(QRTS_EXIT_DUMP, "Could not start %s: %d\n", path, errno);
    posix_spawn_file_actions_adddup2(&actions, child_end, 3);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    const int res = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (res != 0)
        qrts_exit(1, "Could not start %s: %s\n", path, strerror(res));
}

static QmbDrvData forker_start(QmbDrvPort port, char* name, QmbDrvOpenOpts* opts)
{
    forker.port = qrts_drvport2port_valid(port);
    forker.port_id = forker.port ? forker.port->id : am_undefined;
    char* path = child_setup_path();
    int sv[2];
    // The runtime's end never reaches a child; the child-setup end is made
    // descriptor 3 of the program, which a dup2 leaves open across exec.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        qrts_exit(QRTS_EXIT_ERROR, "Could not open unix domain socket in spawn_init: %d\n", errno);
    fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    if (sv[1] == 3) {
        // dup2 onto itself would leave nothing to do: move it away first.
        int moved = fcntl(sv[1], F_DUPFD, 4);
        close(sv[1]);
        sv[1] = moved;
    }
    start_child_setup(path, sv[1]);
    qrts_free(QRTS_ALC_T_CS_PROG_PATH, path);
    close(sv[1]);
    forker.fd = sv[0];
    if (isatty(0) && isatty(1)) {
        const char* mode = (const char*)&qmb_sys_initial_tty_mode;
        size_t left = sizeof(qmb_sys_initial_tty_mode);
        while (left > 0) {
            ssize_t n = write(forker.fd, mode, left);
            if (n == 0)
                qrts_exit(1, "qmb_child_setup closed\n");
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                qrts_exit(1, "Could not write tty mode to domain socket in spawn_init: %d\n", errno);
            }
            mode += n;
            left -= (size_t)n;
        }
    }
    fcntl(forker.fd, F_SETFL, fcntl(forker.fd, F_GETFL) | O_NONBLOCK);
    return (QmbDrvData)port;
}

void qrts_open_forker_port(void)
{
    QrtsOpenPortOpts opts;
    memset((void*)&opts, 0, sizeof(opts));
    opts.use_stdio = 1;
    opts.spawn_kind = 1;
    opts.busy_port_high = 8192;
    opts.busy_port_low = 4096;
    qrts_osenv_init(&opts.env);
    int error_kind, error_value;
    char name[] = "forker";
    Port* prt = qrts_open_driver(&forker_driver, NIL, name, &opts, &error_kind, &error_value);
    if (!prt)
        qrts_exit(QRTS_EXIT_ERROR, "Could not open the forker port\n");
    qrts_port_unlock(prt);
    qrts_osenv_clear(&opts.env);
}

// ---------------------------------------------------------------------------
// Start requests

// An exit status (or an errno standing for one) to the spawn port id names.
static void report_exit(Term id, int status)
{
    if (!is_internal_port(id))
        return;
    ChildSetupMsg* msg = (ChildSetupMsg*)driver_alloc(sizeof(ChildSetupMsg));
    if (!msg)
        qrts_exit(QRTS_EXIT_DUMP, "Failed to allocate an exit report of qmb_child_setup\n");
    memset((void*)msg, 0, sizeof(*msg));
    msg->kind = CHILD_SETUP_EXIT;
    msg->port_or_pid = (uint64_t)id;
    msg->fd_or_status = status;
    qmb_drv_port_control((QmbDrvTermData)id, SPAWN_CONTROL_EXIT, (char*)msg, sizeof(*msg));
}

// The first queued request, copied out of the port's queue.
static void first_request(ChildSetupMsg* msg)
{
    int vlen;
    SysIOVec* iov = driver_peekq((QmbDrvPort)forker.port, &vlen);
    size_t got = 0;
    for (int i = 0; i < vlen && got < sizeof(*msg); i++) {
        size_t n = iov[i].iov_len < sizeof(*msg) - got ? iov[i].iov_len : sizeof(*msg) - got;
        memcpy((char*)msg + got, iov[i].iov_base, n);
        got += n;
    }
}

// The runtime's copies of a request's descriptors, once they are passed on
// (or the request refused).
static void close_request_fds(const ChildSetupMsg* msg)
{
    close(msg->fd_or_status);
    close(msg->fd_out);
    if (msg->fd_err != msg->fd_out)
        close(msg->fd_err);
}

// Sends the first queued request: true when it left the queue, false when
// the socket is full (it is then selected for output).
static bool send_first_request(void)
{
    ChildSetupMsg msg;
    first_request(&msg);
    const int fds[3] = {msg.fd_or_status, msg.fd_out, msg.fd_err};
    // The descriptors travel with the first byte; the rest of a request cut
    // short by a full socket follows without them.
    const bool first_part = forker.partial_out == 0;
    ssize_t n = first_part ? sys_uds_write(forker.fd, (const char*)&msg, sizeof(msg), fds, 3, 0)
                           : write(forker.fd, (const char*)&msg + forker.partial_out, sizeof(msg) - forker.partial_out);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            driver_select((QmbDrvPort)forker.port, forker.fd, QMB_DRV_WRITE | QMB_DRV_USE, 1);
            return false;
        }
        if (errno != EMFILE || !first_part)
            qrts_exit(QRTS_EXIT_DUMP, "Failed to write to qmb_child_setup: %d\n", errno);
        // The program holds too many descriptors: this spawn fails alone.
        report_exit((Term)msg.port_or_pid, EMFILE);
        close_request_fds(&msg);
    } else {
        if (first_part)
            close_request_fds(&msg);
        forker.partial_out += (int)n;
        if (forker.partial_out < (int)sizeof(msg)) {
            driver_select((QmbDrvPort)forker.port, forker.fd, QMB_DRV_WRITE | QMB_DRV_USE, 1);
            return false;
        }
    }
    forker.partial_out = 0;
    driver_deq((QmbDrvPort)forker.port, sizeof(msg));
    return true;
}

static QmbDrvSSizeT forker_control(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                                   QmbDrvSizeT rlen)
{
    if (command != FORKER_CONTROL_START || len != (QmbDrvSizeT)sizeof(ChildSetupMsg))
        return -1;
    QmbDrvPort port = (QmbDrvPort)data;
    if (!forker.reading) {
        driver_select(port, forker.fd, QMB_DRV_READ | QMB_DRV_USE, 1);
        forker.reading = true;
    }
    driver_enq(port, buf, len);
    if (driver_sizeq(port) == len)
        send_first_request();
    return 0;
}

static void forker_ready_output(QmbDrvData data, QmbDrvEvent event)
{
    QmbDrvPort port = (QmbDrvPort)data;
    for (int round = 0; round < 10 && driver_sizeq(port) > 0; round++)
        if (!send_first_request())
            return;
    if (driver_sizeq(port) == 0)
        driver_select(port, forker.fd, QMB_DRV_WRITE, 0);
}

// Exit reports: each goes to the spawn port it names.
static void forker_ready_input(QmbDrvData data, QmbDrvEvent event)
{
    for (;;) {
        ssize_t n = read(forker.fd, forker.in + forker.in_len, sizeof(forker.in) - forker.in_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            qrts_exit(QRTS_EXIT_DUMP, "Failed to read from qmb_child_setup: %d\n", errno);
        }
        if (n == 0)
            qrts_exit(QRTS_EXIT_DUMP, "qmb_child_setup closed\n");
        forker.in_len += (int)n;
        if (forker.in_len < (int)sizeof(forker.in))
            continue;
        forker.in_len = 0;
        ChildSetupMsg msg;
        memcpy(&msg, forker.in, sizeof(msg));
        report_exit((Term)msg.port_or_pid, msg.fd_or_status);
    }
}

static void forker_stop(QmbDrvData data) {}

static void forker_stop_select(QmbDrvEvent event, void* reserved) { close((int)event); }

QrtsDriver forker_driver;

QmbDrvEntry forker_driver_entry = {
    .init = nullptr,
    .start = forker_start,
    .stop = forker_stop,
    .output = nullptr,
    .ready_input = forker_ready_input,
    .ready_output = forker_ready_output,
    .driver_name = "spawn_forker",
    .finish = nullptr,
    .handle = nullptr,
    .control = forker_control,
    .timeout = nullptr,
    .outputv = nullptr,
    .ready_async = nullptr,
    .flush = nullptr,
    .call = nullptr,
    .unused_event = nullptr,
    .extended_marker = (int)QMB_DRV_EXTENDED_MARKER,
    .major_version = QMB_DRV_EXTENDED_MAJOR_VERSION,
    .minor_version = QMB_DRV_EXTENDED_MINOR_VERSION,
    .driver_flags = 0,
    .handle2 = nullptr,
    .process_exit = nullptr,
    .stop_select = forker_stop_select,
    .emergency_close = nullptr,
};
