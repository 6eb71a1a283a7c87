// The spawn and fd drivers (see qrts_spawn_drv.h).
#include "drivers/unix/qrts_spawn_drv.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "drivers/unix/qrts_child_setup_proto.h"
#include "drivers/unix/qrts_forker_drv.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_driver_output.h"
#include "drux/term/qrts_atom.h"
#include "sys/common/qrts_check_io.h"
#include "sys/unix/qrts_sys_init.h"

enum {
    READ_CHUNK = 65536,  // bytes one ready_input reads at most
    WRITEV_PARTS = 16,   // queue parts one writev from a scheduler takes
    ASYNC_PARTS = 1024,  // queue parts one write job takes
};

// One descriptor of a port and the input packet being assembled on it.
struct SpawnFdState {
    int fd;  // negative: kept only until the start handshake is done (direction not asked for)
    unsigned char header[4];
    int header_pos;  // header bytes assembled so far
    char* buffer;    // the packet being filled (fd_entry_buf), or null
    char* cpos;      // where the next bytes go in buffer
    int buffer_size;
    int remain;  // bytes still missing from the packet; 0: none being filled
};

// A write job of an fd port on the async pool. The queue is shared with
// the job's thread, so every access to it takes data_lock.
struct SpawnBlockingWrite {
    QmbDrvPDL data_lock;
    ssize_t result;  // bytes written, -1 on error
    int error;
    unsigned int key;  // keeps the port's writes on one thread, in order
};

struct SpawnPortData {
    QmbDrvPort port;
    SpawnFdState* out;  // the input record itself when both use one descriptor
    SpawnFdState* in;
    int packet_header_bytes;  // 0, 1, 2 or 4
    int os_pid;               // spawn: 0 until the pid report; fd: -1
    int exit_status_state;    // 0 not asked for, 1 asked and awaited, -1 received
    int exit_status;          // the wait status received (or an errno standing for one)
    int terminating;  // 0; 1 close normal, 2 close as eof, -errno fail, once the queue is empty
    SpawnBlockingWrite* blocking;
    int busy;
    Uint high_watermark, low_watermark;
};

// Memory the drivers hold, counted with the system layer's miscellaneous memory.
static void* misc_alloc(QrtsAlcType type, size_t size)
{
    void* p = qrts_try_alloc(type, size);
    if (p)
        sys_misc_mem_sz.fetch_add(size, std::memory_order_relaxed);  // a count
    return p;
}

static void misc_free(QrtsAlcType type, void* p, size_t size)
{
    if (!p)
        return;
    sys_misc_mem_sz.fetch_sub(size, std::memory_order_relaxed);  // a count
    qrts_free(type, p);
}

static int abs_fd(const SpawnFdState* s) { return s->fd < 0 ? -s->fd - 1 : s->fd; }

// A descriptor not asked for: negated, kept apart from 0 by one.
static void mark_unasked(SpawnFdState* s) { s->fd = -s->fd - 1; }

static SpawnFdState* new_fd_state(int fd)
{
    SpawnFdState* s = (SpawnFdState*)misc_alloc(QRTS_ALC_T_DRV_TAB, sizeof(SpawnFdState));
    if (s) {
        memset((void*)s, 0, sizeof(*s));
        s->fd = fd;
    }
    return s;
}

static void drop_packet(SpawnFdState* s)
{
    misc_free(QRTS_ALC_T_FD_ENTRY_BUF, s->buffer, (size_t)s->buffer_size);
    s->buffer = s->cpos = nullptr;
    s->buffer_size = s->remain = 0;
    s->header_pos = 0;
}

static void free_fd_state(SpawnFdState* s)
{
    drop_packet(s);
    misc_free(QRTS_ALC_T_DRV_TAB, s, sizeof(*s));
}

static SpawnPortData* new_port_data(QmbDrvPort port, const QrtsOpenPortOpts* opts)
{
    SpawnPortData* dp = (SpawnPortData*)misc_alloc(QRTS_ALC_T_DRV_TAB, sizeof(SpawnPortData));
    if (!dp)
        return nullptr;
    memset((void*)dp, 0, sizeof(*dp));
    dp->port = port;
    dp->packet_header_bytes = opts->packet_header_bytes;
    dp->high_watermark = opts->busy_port_high;
    dp->low_watermark = opts->busy_port_low;
    return dp;
}

static void free_port_data(SpawnPortData* dp)
{
    if (dp->blocking) {
        driver_pdl_dec_refc(dp->blocking->data_lock);
        misc_free(QRTS_ALC_T_SYS_BLOCKING, dp->blocking, sizeof(SpawnBlockingWrite));
    }
    misc_free(QRTS_ALC_T_DRV_TAB, dp, sizeof(*dp));
}

// ---------------------------------------------------------------------------
// The output queue: under the data lock when a write job may touch it.

static void lock_queue(SpawnPortData* dp)
{
    if (dp->blocking)
        driver_pdl_lock(dp->blocking->data_lock);
}

static void unlock_queue(SpawnPortData* dp)
{
    if (dp->blocking)
        driver_pdl_unlock(dp->blocking->data_lock);
}

static void check_busy(SpawnPortData* dp, QmbDrvSizeT queued)
{
    if (!dp->busy && (Uint)queued >= dp->high_watermark) {
        dp->busy = 1;
        set_busy_port(dp->port, 1);
    }
}

static void check_not_busy(SpawnPortData* dp, QmbDrvSizeT queued)
{
    if (dp->busy && (Uint)queued < dp->low_watermark) {
        dp->busy = 0;
        set_busy_port(dp->port, 0);
    }
}

// The length header of a packet in *header; false when len does not fit it.
static bool packet_header(const SpawnPortData* dp, QmbDrvSizeT len, unsigned char* header)
{
    const int h = dp->packet_header_bytes;
    if ((h == 1 && len >= 256) || (h == 2 && len >= 65536) || (h == 4 && len > 0xffffffffu))
        return false;
    for (int i = 0; i < h; i++)
        header[i] = (unsigned char)(len >> (8 * (h - 1 - i)));
    return true;
}

// Writes what the vector holds (its first parts, as one writev takes
// them) and queues the rest: false when the port failed.
static bool write_or_queue(SpawnPortData* dp, QmbIOVec* ev)
{
    const int fd = abs_fd(dp->out);
    ssize_t n = writev(fd, ev->iov, ev->vsize < WRITEV_PARTS ? ev->vsize : WRITEV_PARTS);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            driver_failure_posix(dp->port, errno);
            return false;
        }
        n = 0;
    }
    if ((size_t)n == ev->size)
        return true;
    driver_enqv(dp->port, ev, (QmbDrvSizeT)n);
    driver_select(dp->port, fd, QMB_DRV_WRITE | QMB_DRV_USE, 1);
    return true;
}

// ---------------------------------------------------------------------------
// Spawn start

// The start command in one buffer (layout in qrts_child_setup_proto.h).
struct CommandBuf {
    char* data;
    size_t len, size;
};

static void put(CommandBuf* b, const void* bytes, size_t len)
{
    if (b->len + len > b->size) {
        size_t size = b->size ? b->size : 1024;
        while (size < b->len + len)
            size *= 2;
        b->data = (char*)qrts_realloc(QRTS_ALC_T_TMP, b->data, size);
        b->size = size;
    }
    memcpy(b->data + b->len, bytes, len);
    b->len += len;
}

static void put_string(CommandBuf* b, const char* s) { put(b, s, strlen(s) + 1); }

static void put_big_u32(CommandBuf* b, uint32_t v)
{
    const unsigned char bytes[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                                    (unsigned char)v};
    put(b, bytes, 4);
}

static void put_env_var(void* state, const QrtsOsEnvBytes* name, const QrtsOsEnvBytes* value)
{
    CommandBuf* b = (CommandBuf*)state;
    put(b, name->data, name->length);
    put(b, "=", 1);
    put(b, value->data, value->length);
    put(b, "", 1);
}

static void build_start_command(CommandBuf* b, const char* command, const char* cwd, const QrtsOpenPortOpts* opts)
{
    uint32_t size = 0;
    put(b, &size, 4);  // filled in at the end
    uint32_t flags = 0;
    if (opts->use_stdio)
        flags |= CHILD_SETUP_FLAG_USE_STDIO;
    if (opts->exit_status)
        flags |= CHILD_SETUP_FLAG_EXIT_STATUS;
    if (opts->direction & 1)
        flags |= CHILD_SETUP_FLAG_IN;
    if (opts->direction & 2)
        flags |= CHILD_SETUP_FLAG_OUT;
    put_big_u32(b, flags);
    if (opts->spawn_kind == 2) {
        put_string(b, command);
    } else {
        put(b, "exec ", 5);
        put_string(b, command);
    }
    put_string(b, cwd);
    if (opts->cd)
        put_string(b, opts->cd);
    put(b, "", 1);
    put_big_u32(b, opts->env.variable_count);
    qrts_osenv_foreach_native(&opts->env, b, put_env_var);
    if (opts->spawn_kind == 2) {
        uint32_t argc = 0;
        if (opts->args)
            while (opts->args[argc])
                argc++;
        put_big_u32(b, argc ? argc : 1);
        if (!argc)
            put_string(b, command);
        for (uint32_t i = 0; i < argc; i++)
            put_string(b, opts->args[i] == qrts_default_arg0 ? command : opts->args[i]);
    }
    size = (uint32_t)(b->len - 4);
    memcpy(b->data, &size, 4);
}

static void close_fds(const int* fds, int count)
{
    for (int i = 0; i < count; i++)
        if (fds[i] >= 0)
            close(fds[i]);
}

static QmbDrvData errno_result(int err)
{
    errno = err;
    return QMB_DRV_ERROR_ERRNO;
}

static QmbDrvData spawn_start(QmbDrvPort port, char* name, QmbDrvOpenOpts* opts)
{
    const int max_files = qrts_check_io_max_files();
    // a: the child's stdout (the runtime reads a[0]); b: its stdin (the
    // runtime writes b[1]); err: its stderr.
    int fds[5] = {-1, -1, -1, -1, -1};
    int* a = fds;
    int* b = fds + 2;
    if (pipe2(a, O_CLOEXEC) < 0)
        return QMB_DRV_ERROR_ERRNO;
    if (pipe2(b, O_CLOEXEC) < 0) {
        const int err = errno;
        close_fds(fds, 5);
        return errno_result(err);
    }
    if (a[0] >= max_files || b[1] >= max_files) {
        close_fds(fds, 5);
        return errno_result(EMFILE);
    }
    fcntl(a[0], F_SETFL, fcntl(a[0], F_GETFL) | O_NONBLOCK);
    fcntl(b[1], F_SETFL, fcntl(b[1], F_GETFL) | O_NONBLOCK);
    int err_fd = opts->stderr_to_stdout ? a[1] : (fds[4] = fcntl(2, F_DUPFD_CLOEXEC, 0));
    if (err_fd < 0 || err_fd >= max_files) {
        close_fds(fds, 5);
        return errno_result(err_fd < 0 ? EBADF : EMFILE);
    }
    if (opts->spawn_kind == 2 && access(name, X_OK) < 0) {
        const int err = errno;
        close_fds(fds, 5);
        return errno_result(err);
    }
    char cwd[1025];
    if (!getcwd(cwd, sizeof(cwd))) {
        const int err = errno;
        close_fds(fds, 5);
        return errno_result(err);
    }

    CommandBuf cmd = {nullptr, 0, 0};
    build_start_command(&cmd, name, cwd, opts);
    ssize_t written = write(b[1], cmd.data, cmd.len);
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
        const int err = errno;
        qrts_free(QRTS_ALC_T_TMP, cmd.data);
        close_fds(fds, 5);
        return errno_result(err);
    }
    if (written < 0)
        written = 0;
    SpawnPortData* dp = new_port_data(port, opts);
    SpawnFdState* in = new_fd_state(a[0]);
    SpawnFdState* out = new_fd_state(b[1]);
    if (!dp || !in || !out) {
        qrts_free(QRTS_ALC_T_TMP, cmd.data);
        if (in)
            free_fd_state(in);
        if (out)
            free_fd_state(out);
        if (dp)
            free_port_data(dp);
        close_fds(fds, 5);
        return errno_result(ENOMEM);
    }
    if ((size_t)written < cmd.len) {
        driver_enq(port, cmd.data + written, cmd.len - (size_t)written);
        driver_select(port, b[1], QMB_DRV_WRITE | QMB_DRV_USE, 1);
    }
    qrts_free(QRTS_ALC_T_TMP, cmd.data);
    dp->in = in;
    dp->out = out;
    dp->exit_status_state = opts->exit_status ? 1 : 0;
    driver_select(port, a[0], QMB_DRV_READ | QMB_DRV_USE, 1);

    // The start request; the forker port closes the three child ends once
    // it has passed them on.
    ChildSetupMsg* req = (ChildSetupMsg*)driver_alloc(sizeof(ChildSetupMsg));
    memset((void*)req, 0, sizeof(*req));
    req->kind = CHILD_SETUP_START;
    if (opts->exit_status) {
        const Term id = driver_mk_port(port);
        req->port_or_pid = (uint64_t)(id ? id : am_undefined);
    }
    req->fd_or_status = b[0];
    req->fd_out = a[1];
    req->fd_err = err_fd;
    if (qmb_drv_port_control(qrts_forker_port_id(), FORKER_CONTROL_START, (char*)req, sizeof(*req)) != 0) {
        close(b[0]);
        close(a[1]);
        if (fds[4] >= 0)
            close(fds[4]);
    }
    if (!(opts->direction & 1))
        mark_unasked(in);
    if (!(opts->direction & 2))
        mark_unasked(out);
    return (QmbDrvData)dp;
}

// ---------------------------------------------------------------------------
// Input

static void deliver(SpawnPortData* dp, char* buf, QmbDrvSizeT len)
{
    driver_output(dp->port, buf, len);
}

// The status a program ended with, as {exit_status, Code} shows it.
static int exit_code(int status)
{
    if ((status & 0x7f) != 0 && (status & 0x7f) != 0x7f)
        return 128 + (status & 0x7f);
    return (status >> 8) & 0xff;
}

// {exit_status, Code}, after every byte of output: a last line without
// its newline goes first.
static void report_exit(SpawnPortData* dp)
{
    if (get_port_flags(dp->port) & PORT_FLAG_LINE)
        qrts_port_flush_linebuf(dp->port);
    driver_report_exit(dp->port, exit_code(dp->exit_status));
}

// The end of input: eof 0 for end of file, -1 for an error (in errno).
static void input_end(SpawnPortData* dp, int eof)
{
    int err = errno;
    SpawnFdState* in = dp->in;
    if (in) {
        driver_select(dp->port, abs_fd(in), QMB_DRV_READ | QMB_DRV_WRITE, 0);
        drop_packet(in);
    }
    if (dp->blocking) {
        driver_pdl_lock(dp->blocking->data_lock);
        const bool queued = driver_sizeq(dp->port) > 0;
        if (queued)
            dp->terminating = eof == 0 ? 2 : -err;
        driver_pdl_unlock(dp->blocking->data_lock);
        if (queued)
            return;
    }
    if (eof < 0) {
        if (!in) {
            driver_failure_posix(dp->port, err);
            return;
        }
        if (dp->exit_status_state == -1)
            err = dp->exit_status;
        errno = err;
        qmb_drv_init_ack(dp->port, QMB_DRV_ERROR_ERRNO);
        return;
    }
    if (dp->exit_status_state == 1)
        return;  // the exit report selects the descriptor again
    if (dp->exit_status_state == -1)
        report_exit(dp);
    driver_failure_eof(dp->port);
}

// The pid report on the child's stdout, then the go message back.
static void start_handshake(SpawnPortData* dp)
{
    ChildSetupMsg report;
    const ssize_t n = read(abs_fd(dp->in), &report, sizeof(report));
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            input_end(dp, -1);
        return;
    }
    if (n < (ssize_t)sizeof(report)) {
        // The report is written in one piece: anything shorter is a
        // child-setup that went away.
        errno = EPIPE;
        input_end(dp, -1);
        return;
    }
    const int pid = child_setup_pid(&report);
    if (pid == -1) {
        errno = child_setup_errno(&report);
        input_end(dp, -1);
        return;
    }
    dp->os_pid = pid;
    ChildSetupMsg go = report;
    go.kind = CHILD_SETUP_GO;
    const int out_fd = abs_fd(dp->out);
    if (driver_sizeq(dp->port) > 0) {
        driver_enq(dp->port, (char*)&go, sizeof(go));
    } else {
        ssize_t w = write(out_fd, &go, sizeof(go));
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            w = 0;
        if (w >= 0 && w < (ssize_t)sizeof(go))
            driver_enq(dp->port, (char*)&go + w, sizeof(go) - (size_t)w);
    }
    if (dp->in->fd < 0) {
        driver_select(dp->port, abs_fd(dp->in), QMB_DRV_READ | QMB_DRV_USE, 0);
        free_fd_state(dp->in);
        dp->in = nullptr;
    }
    if (dp->out->fd < 0 || driver_sizeq(dp->port) > 0)
        driver_select(dp->port, out_fd, QMB_DRV_WRITE | QMB_DRV_USE, 1);
    qmb_drv_set_os_pid(dp->port, pid);
    qmb_drv_init_ack(dp->port, (QmbDrvData)dp);
}

static uint32_t header_length(const SpawnFdState* s, int bytes)
{
    uint32_t len = 0;
    for (int i = 0; i < bytes; i++)
        len = len << 8 | s->header[i];
    return len;
}

// Splits a chunk read in packet mode into packets; false when the port ended.
static bool walk_packets(SpawnPortData* dp, char* p, size_t n)
{
    SpawnFdState* s = dp->in;
    const int h = dp->packet_header_bytes;
    while (n > 0) {
        while (s->header_pos < h && n > 0) {
            s->header[s->header_pos++] = (unsigned char)*p++;
            n--;
        }
        if (s->header_pos < h)
            return true;
        const uint32_t len = header_length(s, h);
        if (n >= len) {
            deliver(dp, p, len);
            p += len;
            n -= len;
            s->header_pos = 0;
            continue;
        }
        s->buffer = (char*)misc_alloc(QRTS_ALC_T_FD_ENTRY_BUF, len);
        if (!s->buffer) {
            errno = ENOMEM;
            input_end(dp, -1);
            return false;
        }
        s->buffer_size = (int)len;
        memcpy(s->buffer, p, n);
        s->cpos = s->buffer + n;
        s->remain = (int)(len - n);
        return true;
    }
    // A header of length 0 at the very end of the chunk.
    if (s->header_pos == h && h > 0 && header_length(s, h) == 0) {
        deliver(dp, p, 0);
        s->header_pos = 0;
    }
    return true;
}

// Whether a read of fd would not block now. An fd port reads the
// descriptor it was given in the mode it has, often blocking, and a report
// of input can be stale by the time its task runs: the schedulers' shared
// poll set is level-triggered, so a scheduler can report data that an
// input task of the port has read meanwhile. A blocking read of an empty
// pipe or terminal would then hold the scheduler, and the port, for good.
static bool input_waiting(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;  // POLLHUP, POLLERR, POLLNVAL: the read reports them
}

static void spawn_ready_input(QmbDrvData data, QmbDrvEvent event)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    if (dp->os_pid == 0) {
        start_handshake(dp);
        return;
    }
    SpawnFdState* s = dp->in;
    if (!s)
        return;
    // A spawn port's own pipe ends are non-blocking; an fd port's may not be.
    if (dp->os_pid < 0 && !input_waiting(abs_fd(s)))
        return;
    if (s->remain > 0) {
        const ssize_t n = read(abs_fd(s), s->cpos, (size_t)s->remain);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                input_end(dp, -1);
            return;
        }
        if (n == 0) {
            input_end(dp, 0);
            return;
        }
        s->cpos += n;
        s->remain -= (int)n;
        if (s->remain == 0) {
            deliver(dp, s->buffer, (QmbDrvSizeT)s->buffer_size);
            drop_packet(s);
        }
        return;
    }
    char* buf = (char*)qrts_alloc(QRTS_ALC_T_SYS_READ_BUF, READ_CHUNK);
    const ssize_t n = read(abs_fd(s), buf, READ_CHUNK);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            input_end(dp, -1);
    } else if (n == 0) {
        input_end(dp, 0);
    } else if (dp->packet_header_bytes == 0) {
        deliver(dp, buf, (QmbDrvSizeT)n);
    } else {
        walk_packets(dp, buf, (size_t)n);
    }
    qrts_free(QRTS_ALC_T_SYS_READ_BUF, buf);
}

// ---------------------------------------------------------------------------
// Output

static void spawn_output(QmbDrvData data, char* buf, QmbDrvSizeT len)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    unsigned char header[4];
    if (!packet_header(dp, len, header) || dp->os_pid == 0 || !dp->out) {
        driver_failure_posix(dp->port, EINVAL);
        return;
    }
    SysIOVec parts[2] = {{header, (size_t)dp->packet_header_bytes}, {buf, (size_t)len}};
    QmbIOVec ev = {2, (size_t)len + (size_t)dp->packet_header_bytes, parts, nullptr};
    const QmbDrvSizeT queued = driver_sizeq(dp->port);
    if (queued == (QmbDrvSizeT)-1) {
        driver_failure_posix(dp->port, EINVAL);
        return;
    }
    if (queued > 0) {
        driver_enqv(dp->port, &ev, 0);
    } else if (!write_or_queue(dp, &ev)) {
        return;
    }
    check_busy(dp, driver_sizeq(dp->port));
}

static void spawn_ready_output(QmbDrvData data, QmbDrvEvent event)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    if (!dp->out)
        return;
    const int fd = abs_fd(dp->out);
    int vlen;
    SysIOVec* iov = driver_peekq(dp->port, &vlen);
    if (iov && vlen > 0) {
        const ssize_t n = writev(fd, iov, vlen < WRITEV_PARTS ? vlen : WRITEV_PARTS);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            driver_select(dp->port, fd, QMB_DRV_WRITE, 0);
            driver_failure_posix(dp->port, errno);
            return;
        }
        if (n == 0)
            return;
        const QmbDrvSizeT left = driver_deq(dp->port, (QmbDrvSizeT)n);
        if (left == (QmbDrvSizeT)-1) {
            driver_failure_posix(dp->port, EINVAL);
            return;
        }
        check_not_busy(dp, left);
        if (left > 0)
            return;
    }
    check_not_busy(dp, 0);
    driver_select(dp->port, fd, QMB_DRV_WRITE, 0);
    if (dp->os_pid > 0 && dp->out->fd < 0) {
        driver_select(dp->port, fd, QMB_DRV_WRITE | QMB_DRV_USE, 0);
        if (dp->out != dp->in)
            free_fd_state(dp->out);
        dp->out = nullptr;
    }
    if (dp->terminating)
        driver_failure_atom(dp->port, (char*)"normal");
}

// ---------------------------------------------------------------------------
// Spawn control and stop

static QmbDrvSSizeT spawn_control(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                                  QmbDrvSizeT rlen)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    if (command != SPAWN_CONTROL_EXIT || len != (QmbDrvSizeT)sizeof(ChildSetupMsg))
        return -1;
    ChildSetupMsg msg;
    memcpy(&msg, buf, sizeof(msg));
    dp->exit_status_state = -1;
    dp->exit_status = msg.fd_or_status;
    if (dp->in) {
        driver_select(dp->port, abs_fd(dp->in), QMB_DRV_READ | QMB_DRV_USE, 1);
    } else if (dp->os_pid > 0) {
        // Nothing to read: the exit is all there is to wait for.
        report_exit(dp);
        driver_failure_eof(dp->port);
        return 0;
    }
    if (dp->out)
        driver_select(dp->port, abs_fd(dp->out), QMB_DRV_WRITE | QMB_DRV_USE, 1);
    return 0;
}

// Gives a descriptor back to blocking mode and lets the poller close it.
static void release_fd(SpawnPortData* dp, SpawnFdState* s, int mode)
{
    const int fd = abs_fd(s);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    driver_select(dp->port, fd, mode, 0);
}

static void spawn_stop(QmbDrvData data)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    if (dp->in)
        release_fd(dp, dp->in, QMB_DRV_READ | QMB_DRV_WRITE | QMB_DRV_USE);
    if (dp->out && dp->out != dp->in) {
        release_fd(dp, dp->out, QMB_DRV_WRITE | QMB_DRV_USE);
        free_fd_state(dp->out);
    }
    if (dp->in)
        free_fd_state(dp->in);
    free_port_data(dp);
}

static void spawn_stop_select(QmbDrvEvent event, void* reserved) { close((int)event); }

// ---------------------------------------------------------------------------
// fd ports

static bool fd_valid(Sint fd, int max_files) { return fd >= 0 && fd < max_files; }

static QmbDrvData fd_start(QmbDrvPort port, char* name, QmbDrvOpenOpts* opts)
{
    const int max_files = qrts_check_io_max_files();
    const bool reads = opts->direction & 1, writes = opts->direction & 2;
    if ((reads && !fd_valid(opts->in_fd, max_files)) || (writes && !fd_valid(opts->out_fd, max_files)))
        return QMB_DRV_ERROR_GENERAL;
    const int in_fd = (int)opts->in_fd, out_fd = (int)opts->out_fd;
    bool pool_writes = writes;
    if (reads && writes && isatty(out_fd)) {
        if (isatty(in_fd)) {
            pool_writes = false;
        } else if (const char* tty = ttyname(out_fd)) {
            // The terminal opened again, so that non-blocking writes do not
            // change the mode of the descriptor others share.
            const int fd = open(tty, O_WRONLY | O_CLOEXEC);
            if (fd >= 0 && dup2(fd, out_fd) >= 0)
                pool_writes = false;
            if (fd >= 0)
                close(fd);
        }
        if (!pool_writes)
            fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
    }
    SpawnPortData* dp = new_port_data(port, opts);
    if (!dp)
        return errno_result(ENOMEM);
    dp->os_pid = -1;
    if (reads) {
        dp->in = new_fd_state(in_fd);
        driver_select(port, in_fd, QMB_DRV_READ | QMB_DRV_USE, 1);
    }
    if (writes)
        dp->out = reads && in_fd == out_fd ? dp->in : new_fd_state(out_fd);
    if (pool_writes) {
        dp->blocking = (SpawnBlockingWrite*)misc_alloc(QRTS_ALC_T_SYS_BLOCKING, sizeof(SpawnBlockingWrite));
        dp->blocking->data_lock = driver_pdl_create(port);
        driver_pdl_inc_refc(dp->blocking->data_lock);
        dp->blocking->result = 0;
        dp->blocking->error = 0;
        dp->blocking->key = driver_async_port_key(port);
    }
    return (QmbDrvData)dp;
}

// On an async thread: writes what is queued, under the data lock only
// while the queue's parts are copied out.
static void fd_blocking_write(void* data)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    SpawnBlockingWrite* bw = dp->blocking;
    driver_pdl_lock(bw->data_lock);
    int vlen;
    SysIOVec* iov = driver_peekq(dp->port, &vlen);
    if (vlen > ASYNC_PARTS)
        vlen = ASYNC_PARTS;
    const size_t bytes = sizeof(SysIOVec) * (size_t)(vlen > 0 ? vlen : 1);
    // driver_alloc: memory any thread may take (the temporary allocators
    // are the schedulers' own).
    SysIOVec* copy = (SysIOVec*)driver_alloc(bytes);
    if (copy && vlen > 0)
        memcpy((void*)copy, iov, sizeof(SysIOVec) * (size_t)vlen);
    driver_pdl_unlock(bw->data_lock);
    if (!copy) {
        bw->result = -1;
        bw->error = ENOMEM;
        return;
    }
    ssize_t n;
    do
        n = vlen > 0 ? writev(abs_fd(dp->out), copy, vlen) : 0;
    while (n < 0 && errno == EINTR);
    bw->result = n;
    bw->error = n < 0 ? errno : 0;
    driver_free(copy);
}

static void start_write_job(SpawnPortData* dp)
{
    driver_async(dp->port, &dp->blocking->key, fd_blocking_write, dp, nullptr);
}

static void fd_outputv(QmbDrvData data, QmbIOVec* ev)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    const QmbDrvSizeT len = ev->size;
    unsigned char header[4];
    if (!dp->out || !packet_header(dp, len, header)) {
        driver_failure_posix(dp->port, EINVAL);
        return;
    }
    ev->iov[0].iov_base = header;
    ev->iov[0].iov_len = (size_t)dp->packet_header_bytes;
    ev->size += (size_t)dp->packet_header_bytes;
    lock_queue(dp);
    const QmbDrvSizeT queued = driver_sizeq(dp->port);
    if (queued == (QmbDrvSizeT)-1) {
        unlock_queue(dp);
        driver_failure_posix(dp->port, EINVAL);
        return;
    }
    if (queued > 0 || dp->blocking) {
        if (ev->size > 0)
            driver_enqv(dp->port, ev, 0);
        const QmbDrvSizeT now = driver_sizeq(dp->port);
        unlock_queue(dp);
        check_busy(dp, now);
        // A write job is running when something was queued already.
        if (queued == 0 && dp->blocking && now > 0)
            start_write_job(dp);
        return;
    }
    unlock_queue(dp);
    if (write_or_queue(dp, ev))
        check_busy(dp, driver_sizeq(dp->port));
}

static void fd_output(QmbDrvData data, char* buf, QmbDrvSizeT len)
{
    // Reached only by drivers that call output directly: the vector form
    // carries it.
    SysIOVec iov[2] = {{nullptr, 0}, {buf, (size_t)len}};
    QmbIOVec ev = {2, (size_t)len, iov, nullptr};
    fd_outputv(data, &ev);
}

static void fd_ready_async(QmbDrvData data, void* thread_data)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    SpawnBlockingWrite* bw = dp->blocking;
    if (bw->result == 0)
        return;
    if (bw->result < 0) {
        if (bw->error == EAGAIN)
            start_write_job(dp);
        else
            driver_failure_posix(dp->port, bw->error);
        return;
    }
    driver_pdl_lock(bw->data_lock);
    const QmbDrvSizeT left = driver_deq(dp->port, (QmbDrvSizeT)bw->result);
    driver_pdl_unlock(bw->data_lock);
    if (left == (QmbDrvSizeT)-1) {
        driver_failure_posix(dp->port, EINVAL);
        return;
    }
    check_not_busy(dp, left);
    if (left > 0) {
        start_write_job(dp);
        return;
    }
    if (dp->terminating == 2)
        driver_failure_eof(dp->port);
    else if (dp->terminating == 1)
        driver_failure_atom(dp->port, (char*)"normal");
    else if (dp->terminating < 0)
        driver_failure_posix(dp->port, -dp->terminating);
}

static void fd_flush(QmbDrvData data)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    if (!dp->terminating)
        dp->terminating = 1;
}

static QmbDrvSSizeT fd_control(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                               QmbDrvSizeT rlen)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    if (command != FD_CONTROL_WINSIZE)
        return -1;
    struct winsize ws;
    const bool got = (dp->out && ioctl(abs_fd(dp->out), TIOCGWINSZ, &ws) == 0) ||
                     (dp->in && ioctl(abs_fd(dp->in), TIOCGWINSZ, &ws) == 0);
    if (!got)
        return -1;
    if (rlen < 8)
        *rbuf = (char*)driver_alloc(8);
    const uint32_t size[2] = {ws.ws_col, ws.ws_row};
    memcpy(*rbuf, size, 8);
    return 8;
}

static void fd_stop(QmbDrvData data)
{
    SpawnPortData* dp = (SpawnPortData*)data;
    // The descriptors were given to the port: never closed by it.
    if (dp->in)
        driver_select(dp->port, dp->in->fd, QMB_DRV_READ | QMB_DRV_WRITE | QMB_DRV_USE_NO_CALLBACK, 0);
    if (dp->out && dp->out != dp->in) {
        driver_select(dp->port, dp->out->fd, QMB_DRV_WRITE | QMB_DRV_USE_NO_CALLBACK, 0);
        free_fd_state(dp->out);
    }
    if (dp->in)
        free_fd_state(dp->in);
    free_port_data(dp);
}

QmbDrvEntry spawn_driver_entry = {
    .init = nullptr,
    .start = spawn_start,
    .stop = spawn_stop,
    .output = spawn_output,
    .ready_input = spawn_ready_input,
    .ready_output = spawn_ready_output,
    .driver_name = "spawn",
    .finish = nullptr,
    .handle = nullptr,
    .control = spawn_control,
    .timeout = nullptr,
    .outputv = nullptr,
    .ready_async = nullptr,
    .flush = nullptr,
    .call = nullptr,
    .unused_event = nullptr,
    .extended_marker = (int)QMB_DRV_EXTENDED_MARKER,
    .major_version = QMB_DRV_EXTENDED_MAJOR_VERSION,
    .minor_version = QMB_DRV_EXTENDED_MINOR_VERSION,
    .driver_flags = QMB_DRV_FLAG_PORT_LOCKING | QMB_DRV_FLAG_INIT_ACK,
    .handle2 = nullptr,
    .process_exit = nullptr,
    .stop_select = spawn_stop_select,
    .emergency_close = nullptr,
};

QmbDrvEntry fd_driver_entry = {
    .init = nullptr,
    .start = fd_start,
    .stop = fd_stop,
    .output = fd_output,
    .ready_input = spawn_ready_input,
    .ready_output = spawn_ready_output,
    .driver_name = "fd",
    .finish = nullptr,
    .handle = nullptr,
    .control = fd_control,
    .timeout = nullptr,
    .outputv = fd_outputv,
    .ready_async = fd_ready_async,
    .flush = fd_flush,
    .call = nullptr,
    .unused_event = nullptr,
    .extended_marker = (int)QMB_DRV_EXTENDED_MARKER,
    .major_version = QMB_DRV_EXTENDED_MAJOR_VERSION,
    .minor_version = QMB_DRV_EXTENDED_MINOR_VERSION,
    .driver_flags = 0,
    .handle2 = nullptr,
    .process_exit = nullptr,
    .stop_select = spawn_stop_select,
    .emergency_close = nullptr,
};

QrtsDriver spawn_driver;
QrtsDriver fd_driver;

void qrts_init_spawn_drivers(void)
{
    qrts_setup_driver(&spawn_driver, &spawn_driver_entry, nullptr);
    qrts_setup_driver(&fd_driver, &fd_driver_entry, nullptr);
    qrts_setup_driver(&forker_driver, &forker_driver_entry, nullptr);
}
