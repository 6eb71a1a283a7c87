// The crash-dump writer (see qrts_crash_dump_writer.h).
#include "drux/tracing/qrts_crash_dump_writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "drux/bif/qrts_bif_info.h"
#include "drux/code/qrts_fun.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/nif/qrts_nif_taint.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/thr/qrts_sched_counts.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_crash_dump.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_signals.h"
#include "sys/unix/qrts_sys_env.h"

// Writes a text report of the whole runtime as it dies, straight through the printing functions of
// the other subsystems. The entry point first marks the dump as begun, then reads its limits from
// the environment and opens the file. From there all output takes one path: a print call reaches
// dump_write, which counts the bytes against the limit held in a DumpOutput on the entry point's
// stack, and write_raw puts them in the stream or the descriptor. The header is written with the
// other schedulers suspended; the longer sections follow once they have been resumed and waited
// for.
#define DUMP_BUFFER_SIZE (64 * 1024)
#define SIZE_LIMIT_LINE "\n=abort:CRASH DUMP SIZE LIMIT REACHED\n"

// The dump's output: a buffered stream on the file, or its descriptor when
// no stream could be made; the size limit and the bytes written so far.
struct DumpOutput {
    int fd;
    FILE* stream;
    Sint64 limit;
    Sint64 written;
};

static char* dump_buffer;

static void write_raw(DumpOutput* out, const char* buf, size_t len)
{
    if (out->stream) {
        fwrite(buf, 1, len, out->stream);
        return;
    }
    while (len > 0) {
        ssize_t res = write(out->fd, buf, len);
        // A signal that interrupts the call before any byte went out only means trying again; a
        // short write advances buf and goes round for the rest.
        if (res < 0 && errno == EINTR)
            continue;
        // Other errors drop the rest of this piece without telling the caller, so the dump goes on
        // with its next piece.
        if (res <= 0)
            return;
        buf += res;
        len -= (size_t)res;
    }
}

// Every write of the dump: the one that crosses the size limit is cut to
// what still fits, the abort line follows and the runtime ends at once with
// the status of the exit that asked for the dump.
static int dump_write(void* arg, const char* buf, size_t len)
{
    DumpOutput* out = (DumpOutput*)arg;
    // With limit 100 and 90 bytes written, a piece of 10 still fits whole, while one of 30 is cut
    // to 10 and ends the dump.
    if (out->written + (Sint64)len <= out->limit) {
        out->written += (Sint64)len;
        write_raw(out, buf, len);
        return (int)len;
    }
    // The difference can't be negative, as written grows only in the branch above, where the sum
    // stays within the limit. The abort line is not counted, so the file ends up longer than the
    // limit by that line.
    write_raw(out, buf, (size_t)(out->limit - out->written));
    write_raw(out, SIZE_LIMIT_LINE, sizeof SIZE_LIMIT_LINE - 1);
    if (out->stream)
        fclose(out->stream);
    else
        close(out->fd);
    qrts_exit_epilogue(0);
}

// An environment variable into buf; false when unset or too long.
static bool dump_getenv(const char* name, char* buf, Uint size)
{
    // Goes in as the room in buf; a value that doesn't fit counts as unset, so callers fall back
    // to their defaults.
    Uint len = size;
    return qrts_sys_explicit_8bit_getenv(name, buf, &len) == 1;
}

// QMB_CRASH_DUMP_BYTES: the limit, -1 for none, 0 for no dump.
static Sint64 dump_size_limit(void)
{
    char buf[21];
    if (!dump_getenv("QMB_CRASH_DUMP_BYTES", buf, sizeof buf))
        return -1;
    char* end;
    // strtoll reports overflow through errno, which it leaves alone on success, so an old value
    // has to be cleared first. "5000" gives 5000; "5000k", an empty value and "-5" all give -1, no
    // limit.
    errno = 0;
    long long value = strtoll(buf, &end, 10);
    if (errno != 0 || end == buf || *end != '\0' || value < 0)
        return -1;
    return value;
}

static void print_calling_thread(PrintTarget to, void* arg)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // Normal schedulers are known by number; other threads, with or without scheduler data, go by
    // thread name, or by handle when the name can't be read.
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        qrts_print(to, arg, "Calling Thread: scheduler:%d\n", (int)esdp->no);
        return;
    }
    char name[1024];
    if (qthr_getname(qthr_self(), name, sizeof name) == 0)
        qrts_print(to, arg, "Calling Thread: %s\n", name);
    else
        qrts_print(to, arg, "Calling Thread: %p\n", (void*)qthr_self());
}

void qrts_distribution_info(PrintTarget to, void* arg)
{
    if (qrts_this_node->sysname == am_nonode_at_nohost)
        qrts_print(to, arg, "=no_distribution\n");
    else
        qrts_print(to, arg, "=node:%T\n", qrts_this_node->sysname);
}

void qmb_crash_dump_v(const char* file, int line, const char* format, va_list args)
{
    QrtsThrPrgrData tpd_buf;
    (void)qrts_thr_progress_fatal_error_block(&tpd_buf);
    // Release and a full barrier: other threads that look see the dump begun.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    __atomic_store_n(&qrts_writing_qmb_crash_dump, 1, __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (qthr_tsd_set(qrts_is_crash_dumping_key, (void*)1) != 0)
        qrts_exit(QRTS_EXIT_ABORT, "Failed to set thread specific data\n");

    char seconds[21];
    if (dump_getenv("QMB_CRASH_DUMP_SECONDS", seconds, sizeof seconds)) {
        // atoi gives 0 for text that doesn't start with a number, which means no dump; a negative
        // value dumps without an alarm.
        int secs = atoi(seconds);
        if (secs == 0)
            return;
        // Set before the file is opened and the other threads are waited for, so that time counts
        // too.
        if (secs > 0)
            alarm((unsigned)secs);
    }
    Sint64 limit = dump_size_limit();
    if (limit == 0)
        return;

    char path[1024];
    if (!dump_getenv("QMB_CRASH_DUMP", path, sizeof path))
        strcpy(path, "qmb_crash.dump");
    qrts_fprintf(stderr, "\nCrash dump is being written to: %s...", path);
    fflush(stderr);

    // No limit becomes the largest Sint64, which lets dump_write do with a single comparison.
    DumpOutput out = {-1, nullptr, limit < 0 ? INT64_MAX : limit, 0};
    // An earlier dump at the same path is overwritten.
    out.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (out.fd < 0)
        return;
    // The dump can do without this buffer: if it is null, or fdopen fails, out.stream stays null
    // and each piece goes directly to the descriptor. The stream uses the buffer until fclose, so
    // it must not be released before that.
    dump_buffer = (char*)qrts_try_alloc(QRTS_ALC_T_TMP, DUMP_BUFFER_SIZE);
    if (dump_buffer) {
        out.stream = fdopen(out.fd, "w");
        if (out.stream)
            setvbuf(out.stream, dump_buffer, _IOFBF, DUMP_BUFFER_SIZE);
    }
    const PrintTarget to = qrts_print_callback(dump_write);
    void* const arg = &out;

    time_t now = time(nullptr);
    char stamp[64];
    // ctime_r ends its text with a newline, so the format adds none.
    qrts_print(to, arg, "=qmb_crash_dump:0.5\n%s", ctime_r(&now, stamp));

    // The other schedulers stay still while the header is written.
    sys_init_suspend_handler();
    // The dying thread must skip itself, or it would stop here and never reach the resume below.
    QrtsSchedulerData* self = qrts_get_scheduler_data();
    for (int i = 0; i < qrts_no_schedulers; i++) {
        QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[i];
        if (esdp != self && esdp->tid)
            sys_thr_suspend(esdp->tid);
    }
    if (file)
        qrts_print(to, arg, "The error occurred in file %s, line %d\n", file, line);
    // Nothing adds a newline after the slogan, so the format has to end with its own.
    if (format && *format) {
        qrts_print(to, arg, "Slogan: ");
        qrts_vprint(to, arg, format, args);
    }
    qrts_print(to, arg, "System version: ");
    qrts_print_system_version(to, arg);
    qrts_print(to, arg, "Taints: ");
    // Takes the callback itself instead of a print target; with the same arg its bytes still count
    // against the limit.
    qrts_print_nif_taints(dump_write, arg);
    qrts_print(to, arg, "Atoms: %d\n", atom_table_size());
    print_calling_thread(to, arg);
    // Resuming comes before the wait, since a suspended thread could make no progress towards the
    // block requested at the start.
    sys_thr_resume();
    qrts_thr_progress_fatal_error_wait(60000);

    for (int i = 0; i < qrts_no_schedulers; i++)
        qrts_print_scheduler_info(to, arg, &qrts_aligned_scheduler_data[i]);
    info(to, arg);
    qrts_list_processes(to, arg);
    qrts_list_ports(to, arg);
    db_info(to, arg, 0);
    qrts_print_bif_timer_info(to, arg);
    qrts_distribution_info(to, arg);
    qrts_print(to, arg, "=loaded_modules\n");
    loaded(to, arg);
    qrts_dump_fun_entries(to, arg);
    // Comes after the process list and the other system-wide sections because it leaves marks
    // inside the heaps.
    qrts_deep_process_dump(to, arg);
    qrts_print(to, arg, "=atoms\n");
    dump_atoms(to, arg);
    // Printed last, so a file without this tag was cut short.
    qrts_print(to, arg, "=end\n");

    if (out.stream)
        fclose(out.stream);
    else
        close(out.fd);
    qrts_fprintf(stderr, "done\n");
    fflush(stderr);
}
