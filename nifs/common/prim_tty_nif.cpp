// prim_tty: terminal handling on the standard streams. It tells whether a
// stream is a terminal, switches the terminal between canonical and raw
// input and puts back the modes it found, reads keys, writes output,
// reports the window size, answers character-width questions and offers
// the terminal-capability functions. The system calls are the terminal
// layer's (prim_tty_nif.h).
//
// Reading never blocks a scheduler: tty_select arms a read select on
// standard input through check-I/O, whose message tells the reader that
// input is waiting; read_nif then reads what is there and arms the select
// again. A tty monitors the process that set its input mode (its owner)
// and the one reading (its reader): the owner's death puts back the modes
// the terminal had when the tty was created, the reader's stops the select.
#include "nifs/common/prim_tty_nif.h"

#include "nifs/common/builtin_nif_entry.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_tty.h"

#define PRIM_TTY_ATOM_LIST(X)                                                                                          \
    X(ok) X(error) X(true) X(false) X(undefined) X(stdin) X(stdout) X(stderr) X(input) X(raw) X(enotsup) X(ebadf)  \
        X(closed) X(read) X(tcsetattr) X(tty_is_open) X(tgetent) X(tgoto) X(not_printable) X(utf8)
#define PRIM_TTY_ATOM_DECL(name) static QmbNifTerm am_##name;
PRIM_TTY_ATOM_LIST(PRIM_TTY_ATOM_DECL)
#undef PRIM_TTY_ATOM_DECL

// Written at load, read by every call.
static QmbNifResourceType* tty_type;

// The most bytes one read_nif reads.
#define READ_MAX 1024
// The elements of an I/O list one writev takes.
#define WRITE_ELEMENTS 1024
// Room for a capability string or an expanded cursor movement.
#define CAPABILITY_MAX 1024

enum TtyMode { TTY_NO_TERMINAL = 0, TTY_CANONICAL = 1, TTY_RAW = 2 };

struct PrimTty {
    int out_fd;  // standard output or error, as tty_create was given
    int in_fd;   // standard input
    // The lock guards the fields below: tty_init and tty_select write them
    // on the caller's scheduler while a down callback may read them on
    // another.
    QmbNifMutex* lock;
    QmbNifPid owner;   // last set the input mode; undefined at creation
    QmbNifPid reader;  // last armed reading; undefined at creation
    int mode;          // TtyMode
    struct termios working;  // the modes last requested
    struct termios saved;    // the modes found at creation
};

static QmbNifTerm errno_atom(qnif_environment_t* env, int error)
{
    return qnif_make_atom(env, qmb_errno_id(error));
}

// {error, {Call, Errno}}.
static QmbNifTerm call_error(qnif_environment_t* env, QmbNifTerm call, int error)
{
    return qnif_make_tuple(env, 2, am_error, qnif_make_tuple(env, 2, call, errno_atom(env, error)));
}

static QmbNifTerm boolean(bool value)
{
    return value ? am_true : am_false;
}

// The descriptor a stream atom names, or -1.
static int stream_fd(QmbNifTerm atom)
{
    if (atom == am_stdin)
        return qtty_stream_fd(QTTY_STDIN);
    if (atom == am_stdout)
        return qtty_stream_fd(QTTY_STDOUT);
    if (atom == am_stderr)
        return qtty_stream_fd(QTTY_STDERR);
    return -1;
}

static bool get_tty(qnif_environment_t* env, QmbNifTerm term, PrimTty** tty)
{
    return qnif_get_resource(env, term, tty_type, reinterpret_cast<void**>(tty));
}

// ---------------------------------------------------------------------------
// Streams and modes

static QmbNifTerm isatty_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int fd = stream_fd(argv[0]);
    if (fd < 0)
        return qnif_make_badarg(env);
    int answer = qtty_isatty(fd);
    if (answer < 0)
        return am_ebadf;
    return boolean(answer == 1);
}

static QmbNifTerm tty_create_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int fd = stream_fd(argv[0]);
    if (fd < 0 || argv[0] == am_stdin)
        return qnif_make_badarg(env);
    PrimTty* tty = static_cast<PrimTty*>(qnif_alloc_resource(tty_type, sizeof(PrimTty)));
    memset(tty, 0, sizeof *tty);
    tty->out_fd = fd;
    tty->in_fd = qtty_stream_fd(QTTY_STDIN);
    tty->lock = qnif_mutex_create(const_cast<char*>("prim_tty"));
    tty->mode = qtty_get_modes(fd, &tty->saved) == 0 ? TTY_CANONICAL : TTY_NO_TERMINAL;
    tty->working = tty->saved;
    qnif_set_pid_undefined(&tty->owner);
    qnif_set_pid_undefined(&tty->reader);
    QmbNifTerm result = qnif_make_tuple(env, 2, am_ok, qnif_make_resource(env, tty));
    qnif_release_resource(tty);
    return result;
}

static QmbNifTerm tty_init_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimTty* tty;
    QmbNifTerm input;
    if (!get_tty(env, argv[0], &tty) || !qnif_get_map_value(env, argv[1], am_input, &input))
        return qnif_make_badarg(env);
    bool raw = input == am_raw;
    QmbNifPid self;
    qnif_self(env, &self);
    qnif_mutex_lock(tty->lock);
    if (tty->mode == TTY_NO_TERMINAL) {
        qnif_mutex_unlock(tty->lock);
        return raw ? qnif_make_tuple(env, 2, am_error, am_enotsup) : am_ok;
    }
    tty->mode = raw ? TTY_RAW : TTY_CANONICAL;
    bool apply = true;
    if (raw) {
        tty->working = tty->saved;
        qtty_make_raw(&tty->working);
    } else if (memcmp(&tty->working, &tty->saved, sizeof tty->saved) == 0) {
        apply = false;
    } else {
        tty->working = tty->saved;
    }
    int error = apply ? qtty_set_modes(tty->out_fd, &tty->working) : 0;
    if (error == 0)
        tty->owner = self;
    qnif_mutex_unlock(tty->lock);
    if (error)
        return call_error(env, am_tcsetattr, -error);
    qnif_monitor_process(env, tty, &self, nullptr);
    return am_ok;
}

static QmbNifTerm setlocale_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return boolean(qtty_setlocale_utf8());
}

static QmbNifTerm tty_is_open_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimTty* tty;
    int fd = stream_fd(argv[1]);
    if (!get_tty(env, argv[0], &tty) || fd < 0)
        return qnif_make_badarg(env);
    int answer = qtty_poll_hangup(fd);
    if (answer < 0)
        return call_error(env, am_tty_is_open, -answer);
    if (answer == 0)
        return am_true;
    if (answer == 1)
        return am_false;
    return qnif_make_badarg(env);
}

static QmbNifTerm tty_window_size_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimTty* tty;
    if (!get_tty(env, argv[0], &tty))
        return qnif_make_badarg(env);
    int columns = 0, rows = 0;
    qtty_window_size(tty->in_fd, tty->out_fd, &columns, &rows);
    if (columns == 0)
        columns = -1;
    if (rows == 0)
        rows = -1;
    if (columns == -1 && rows == -1)
        return qnif_make_tuple(env, 2, am_error, am_enotsup);
    return qnif_make_tuple(env, 2, am_ok, qnif_make_tuple(env, 2, qnif_make_int(env, columns), qnif_make_int(env, rows)));
}

static QmbNifTerm tty_encoding_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return am_utf8;
}

// ---------------------------------------------------------------------------
// Reading and writing

static QmbNifTerm tty_select_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimTty* tty;
    if (!get_tty(env, argv[0], &tty))
        return qnif_make_badarg(env);
    // The terminal is ours from here on: the exit path restores its saved
    // modes instead of the old shell's settings.
    using_oldshell = 0;
    qnif_select(env, tty->in_fd, QMB_NIF_SELECT_READ, tty, nullptr, argv[1]);
    QmbNifPid self;
    qnif_self(env, &self);
    qnif_mutex_lock(tty->lock);
    tty->reader = self;
    qnif_mutex_unlock(tty->lock);
    qnif_monitor_process(env, tty, &self, nullptr);
    return am_ok;
}

static QmbNifTerm read_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimTty* tty;
    unsigned long size;
    if (!get_tty(env, argv[0], &tty) || !qnif_get_ulong(env, argv[2], &size))
        return qnif_make_badarg(env);
    size_t n = size < READ_MAX ? size : READ_MAX;
    QmbNifBinary bin;
    if (!qnif_alloc_binary(n, &bin))
        return qnif_make_badarg(env);
    long got = qtty_read(tty->in_fd, bin.data, n);
    if (got == -EAGAIN || got == -EINTR)
        got = 0;
    else if (got < 0) {
        qnif_release_binary(&bin);
        return call_error(env, am_read, static_cast<int>(-got));
    } else if (got == 0 && n > 0) {
        qnif_release_binary(&bin);
        return qnif_make_tuple(env, 2, am_error, am_closed);
    }
    qnif_select(env, tty->in_fd, QMB_NIF_SELECT_READ, tty, nullptr, argv[1]);
    QmbNifTerm data;
    if (static_cast<size_t>(got) == n) {
        data = qnif_make_binary(env, &bin);
    } else if (static_cast<size_t>(got) < n / 2) {
        memcpy(qnif_make_new_binary(env, got, &data), bin.data, got);
        qnif_release_binary(&bin);
    } else {
        qnif_realloc_binary(&bin, got);
        data = qnif_make_binary(env, &bin);
    }
    return qnif_make_tuple(env, 2, am_ok, data);
}

// Writes all the bytes of vec to fd: 0, or the errno of the failure.
static int write_all(int fd, QmbNifIOVec* vec)
{
    long written;
    do
        written = qtty_writev(fd, vec->iov, vec->iovcnt);
    while (written == -EINTR || written == -EAGAIN);
    if (written < 0)
        return static_cast<int>(-written);
    if (static_cast<size_t>(written) == vec->size)
        return 0;
    // A part was written: the rest goes out from a queue's head.
    QmbNifIOQueue* queue = qnif_ioq_create(QMB_NIF_IOQ_NORMAL);
    int error = 0;
    if (!qnif_ioq_enqv(queue, vec, 0))
        error = ENOMEM;
    size_t left = vec->size - written;
    while (error == 0 && qnif_ioq_deq(queue, written, &left) && left > 0) {
        int count;
        SysIOVec* iov = qnif_ioq_peek(queue, &count);
        written = qtty_writev(fd, iov, count);
        if (written == -EINTR || written == -EAGAIN)
            written = 0;
        else if (written < 0)
            error = static_cast<int>(-written);
    }
    qnif_ioq_destroy(queue);
    return error;
}

static QmbNifTerm write_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    PrimTty* tty;
    if (!get_tty(env, argv[0], &tty))
        return qnif_make_badarg(env);
    QmbNifTerm rest = argv[1];
    while (!qnif_is_empty_list(env, rest)) {
        QmbNifIOVec storage, *vec = &storage;
        if (!qnif_inspect_iovec(env, WRITE_ELEMENTS, rest, &rest, &vec))
            return qnif_make_badarg(env);
        if (int error = write_all(tty->out_fd, vec))
            return qnif_make_tuple(env, 2, am_error, errno_atom(env, error));
    }
    return am_ok;
}

// ---------------------------------------------------------------------------
// Characters

static QmbNifTerm isprint_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int c;
    if (!qnif_get_int(env, argv[0], &c))
        return qnif_make_badarg(env);
    return boolean(qtty_isprint(static_cast<signed char>(c & 0xff)));
}

static QmbNifTerm wcwidth_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int c;
    if (!qnif_get_int(env, argv[0], &c))
        return qnif_make_badarg(env);
    int width = qtty_wcwidth(c);
    if (width == -1)
        return qnif_make_tuple(env, 2, am_error, am_not_printable);
    return qnif_make_int(env, width);
}

static QmbNifTerm wcswidth_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifBinary bytes;
    if (!qnif_inspect_iolist_as_binary(env, argv[0], &bytes))
        return qnif_make_badarg(env);
    // The bytes need not be aligned for wide characters: copied first.
    std::vector<wchar_t> characters(bytes.size / sizeof(wchar_t) + 1);
    size_t count = bytes.size / sizeof(wchar_t);
    memcpy(characters.data(), bytes.data, count * sizeof(wchar_t));
    int width = qtty_wcswidth(characters.data(), count);
    if (width == -1)
        return qnif_make_tuple(env, 2, am_error, am_not_printable);
    return qnif_make_tuple(env, 2, am_ok, qnif_make_int(env, width));
}

static QmbNifTerm sizeof_wchar_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return qnif_make_int(env, sizeof(wchar_t));
}

// ---------------------------------------------------------------------------
// Terminal capabilities

// The flattened bytes of an I/O list that ends with a NUL byte, as the
// capability library reads its strings; false for anything else, which the
// library would read past.
static bool c_string(qnif_environment_t* env, QmbNifTerm term, const char** text)
{
    QmbNifBinary bytes;
    if (!qnif_inspect_iolist_as_binary(env, term, &bytes) || bytes.size == 0 || bytes.data[bytes.size - 1] != 0)
        return false;
    *text = reinterpret_cast<const char*>(bytes.data);
    return true;
}

static QmbNifTerm tgetent_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    const char* name;
    if (!c_string(env, argv[0], &name))
        return qnif_make_badarg(env);
    errno = 0;
    if (qtty_tgetent(name) > 0)
        return am_ok;
    return call_error(env, am_tgetent, errno);
}

static QmbNifTerm tgetnum_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    const char* capability;
    if (!c_string(env, argv[0], &capability))
        return qnif_make_badarg(env);
    return qnif_make_int(env, qtty_tgetnum(capability));
}

static QmbNifTerm tgetflag_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    const char* capability;
    if (!c_string(env, argv[0], &capability))
        return qnif_make_badarg(env);
    return boolean(qtty_tgetflag(capability) != 0);
}

static QmbNifTerm tgetstr_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    const char* capability;
    if (!c_string(env, argv[0], &capability))
        return qnif_make_badarg(env);
    char value[CAPABILITY_MAX] = {};
    if (!qtty_tgetstr(capability, value, sizeof value))
        return am_false;
    QmbNifTerm text;
    size_t length = strlen(value);
    memcpy(qnif_make_new_binary(env, length, &text), value, length);
    return qnif_make_tuple(env, 2, am_ok, text);
}

static QmbNifTerm tgoto_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    const char* capability;
    int column = 0, row = 0;
    if (!c_string(env, argv[0], &capability) || (argc > 1 && !qnif_get_int(env, argv[1], &column)) ||
        (argc > 2 && !qnif_get_int(env, argv[2], &row)))
        return qnif_make_badarg(env);
    char expanded[CAPABILITY_MAX];
    errno = 0;
    long length = qtty_tgoto(capability, column, row, expanded, sizeof expanded);
    if (length < 0)
        return call_error(env, am_tgoto, errno);
    QmbNifTerm text;
    memcpy(qnif_make_new_binary(env, length, &text), expanded, length);
    return qnif_make_tuple(env, 2, am_ok, text);
}

// ---------------------------------------------------------------------------
// Callbacks and the library

static void tty_dtor(qnif_environment_t* env, void* object)
{
    qnif_mutex_destroy(static_cast<PrimTty*>(object)->lock);
}

static void tty_stop(qnif_environment_t* env, void* object, int event, int is_direct_call)
{
    // Standard input is never closed.
    if (event != 0)
        qtty_close(event);
}

static void tty_down(qnif_environment_t* env, void* object, QmbNifPid* pid, QmbNifMonitor* monitor)
{
    PrimTty* tty = static_cast<PrimTty*>(object);
    qnif_mutex_lock(tty->lock);
    bool owner = qnif_compare(pid->pid, tty->owner.pid) == 0;
    bool reader = qnif_compare(pid->pid, tty->reader.pid) == 0;
    // The modes are put back on the descriptor they were taken from and
    // changed on.
    if (owner)
        qtty_set_modes(tty->out_fd, &tty->saved);
    qnif_mutex_unlock(tty->lock);
    if (reader)
        qnif_select(env, tty->in_fd, QMB_NIF_SELECT_STOP, tty, nullptr, am_undefined);
}

static int open_type(qnif_environment_t* env, int flags)
{
    static const QmbNifResourceTypeInit init = {tty_dtor, tty_stop, tty_down, 3, nullptr};
    int tried;
    tty_type = qnif_open_resource_type_x(env, "tty", &init, flags, &tried);
    return tty_type ? 0 : 1;
}

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
#define PRIM_TTY_ATOM_MAKE(name) am_##name = qnif_make_atom(env, #name);
    PRIM_TTY_ATOM_LIST(PRIM_TTY_ATOM_MAKE)
#undef PRIM_TTY_ATOM_MAKE
    return open_type(env, QMB_NIF_RT_CREATE);
}

static int upgrade(qnif_environment_t* env, void** priv_data, void** old_priv_data, QmbNifTerm load_info)
{
    if (*priv_data || *old_priv_data)
        return -1;
    return open_type(env, QMB_NIF_RT_TAKEOVER);
}

static void unload(qnif_environment_t* env, void* priv_data)
{
}

static QmbNifFunc prim_tty_funcs[] = {
    {"isatty", 1, isatty_nif, 0},
    {"tty_create", 1, tty_create_nif, 0},
    {"tty_init", 2, tty_init_nif, 0},
    {"setlocale", 1, setlocale_nif, 0},
    {"tty_is_open", 2, tty_is_open_nif, 0},
    {"tty_select", 2, tty_select_nif, 0},
    {"tty_window_size", 1, tty_window_size_nif, 0},
    {"write_nif", 2, write_nif, QMB_NIF_DIRTY_JOB_IO_BOUND},
    {"tty_encoding", 1, tty_encoding_nif, 0},
    {"read_nif", 3, read_nif, QMB_NIF_DIRTY_JOB_IO_BOUND},
    {"isprint", 1, isprint_nif, 0},
    {"wcwidth", 1, wcwidth_nif, 0},
    {"wcswidth", 1, wcswidth_nif, 0},
    {"sizeof_wchar", 0, sizeof_wchar_nif, 0},
    {"tgetent_nif", 1, tgetent_nif, 0},
    {"tgetnum_nif", 1, tgetnum_nif, 0},
    {"tgetflag_nif", 1, tgetflag_nif, 0},
    {"tgetstr_nif", 1, tgetstr_nif, 0},
    {"tgoto_nif", 1, tgoto_nif, 0},
    {"tgoto_nif", 2, tgoto_nif, 0},
    {"tgoto_nif", 3, tgoto_nif, 0},
};

const QmbNifEntry* prim_tty_nif_entry(void)
{
    static QmbNifEntry entry = QRTS_BUILTIN_NIF_ENTRY("prim_tty", prim_tty_funcs, load, upgrade, unload);
    return &entry;
}
