// The platform-independent part of the thread library core: the common
// steps of both initialisations, the pool of per-thread event records, exit
// handlers, main-thread status, the monotonic-clock check, and the fatal
// error and assertion reports.
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "threads/include/internal/qrts_cpu_info.h"
#include "threads/include/internal/qthr_aux.h"
#include "threads/include/internal/qthr_mutex.h"
#include "threads/include/internal/qthread.h"

int qthr_not_inited__ = 1;
int qthr_not_completely_inited__ = 1;
QthrMemHooks qthr_mem__ QRTS_LOW_WRITE;
QrtsCpuInfo* qthr_cpu_info__ QRTS_LOW_WRITE;
UWord qthr_pagesize__ QRTS_LOW_WRITE;
UWord qthr_min_stack_size__ QRTS_LOW_WRITE;
UWord qthr_max_stack_size__ QRTS_LOW_WRITE;

QthrThrCreateFuncs qthr_thr_create_funcs__ QRTS_LOW_WRITE;

// Threads that may take main-thread status (late init).
static int qthr_main_threads QRTS_LOW_WRITE;

// ---------------------------------------------------------------------------
// Fatal errors

const char* qthr_error_text__(int err)
{
    if (err == ENOTSUP)
        return "Operation not supported";
    const char* text = strerrordesc_np(err);
    return text ? text : "Unknown error";
}

void qthr_abort__(void)
{
    abort();
}

// Writes the report with one write() from a stack buffer: no allocation, and
// no interleaving with what other threads print.
QRTS_NORETURN static void qthr_report_and_abort(const char* text, int len)
{
    if (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, (size_t)len);
        (void)n;
    }
    qthr_abort__();
}

void qthr_fatal_error__(const char* file, int line, const char* func, int err)
{
    char buf[512];
    int len = snprintf(buf, sizeof(buf), "%s:%d: Fatal error in %s(): %s (%d)\n", file, line, func,
                       qthr_error_text__(err), err);
    qthr_report_and_abort(buf, len < (int)sizeof(buf) ? len : (int)sizeof(buf) - 1);
}

void qthr_assert_failed(const char* file, int line, const char* func, const char* expr)
{
    char buf[512];
    int len = snprintf(buf, sizeof(buf), "%s:%d: %s(): Assertion failed: %s\n", file, line, func, expr);
    qthr_report_and_abort(buf, len < (int)sizeof(buf) ? len : (int)sizeof(buf) - 1);
}

// ---------------------------------------------------------------------------
// Monotonic-clock check

// Reads up to three decimal parts of a release text such as "2.6.32-5-amd64".
// Each part ends at its first non-digit, which is skipped; a part that does
// not start with a digit counts as 0, and so does every part after it.
static void qthr_parse_release(const char* release, int version[3])
{
    const char* p = release;
    for (int i = 0; i < 3; i++)
        version[i] = 0;
    for (int i = 0; i < 3; i++) {
        if (!isdigit((unsigned char)*p))
            return;
        int v = 0;
        while (isdigit((unsigned char)*p)) {
            if (v < 100000)
                v = v * 10 + (*p - '0');
            p++;
        }
        version[i] = v;
        if (*p == '\0')
            return;
        p++;
    }
}

int qthr_monotonic_clock_broken__(const char* sysname, const char* release)
{
    char name[32];
    size_t i = 0;
    for (; sysname[i] != '\0' && i < sizeof(name) - 1; i++)
        name[i] = (char)tolower((unsigned char)sysname[i]);
    if (sysname[i] != '\0')
        return 0;  // longer than any name we know
    name[i] = '\0';

    int v[3];
    qthr_parse_release(release, v);
    if (strcmp(name, "linux") == 0) {
        // The monotonic clock stops during suspend only since 2.6.33.
        return v[0] <= 1 || (v[0] == 2 && (v[1] < 6 || (v[1] == 6 && v[2] <= 32)));
    }
    if (strcmp(name, "sunos") == 0)
        return v[0] <= 4 || (v[0] == 5 && v[1] <= 7);
    return 0;
}

// ---------------------------------------------------------------------------
// Initialisation steps shared by the platform code

int qthr_init_common__(const qthr_init_data* data)
{
    if (data) {
        qthr_thr_create_funcs__.prepare = data->thread_create_prepare_func;
        qthr_thr_create_funcs__.parent = data->thread_create_parent_func;
        qthr_thr_create_funcs__.child = data->thread_create_child_func;
    }

    qthr_cpu_info__ = qrts_cpu_info_create();
    if (!qthr_cpu_info__)
        return ENOMEM;

    long page = sysconf(_SC_PAGESIZE);
    qthr_pagesize__ = page > 0 ? (UWord)page : 4096;
    UWord p = qthr_pagesize__;
    qthr_min_stack_size__ = (143360 + p - 1) / p * p + p;
    qthr_max_stack_size__ = (((UWord)1 << 26) + p - 1) / p * p;

    int res = qthr_init_atomics();
    if (res != 0)
        return res;
    res = qthr_init_event__();
    if (res != 0)
        return res;
    qthr_mutex_lib_init(qrts_get_cpu_configured(qthr_cpu_info__));

    res = qthr_init_stacklimit_key__();
    if (res != 0)
        return res;
    qthr_init_exit_handlers__();
    return 0;
}

// ---------------------------------------------------------------------------
// Pool of per-thread event records
//
// Records come in blocks that are never freed; free records are chained
// through next. The free list and the used count are guarded by the pool
// mutex.
//
// A record's event is initialised once, when its block is made, and is
// never destroyed: a waker clears a sleeper's wait_state before it sets the
// sleeper's event, so the sleeper may already have moved on, ended its
// thread and returned its record when the set arrives. The late set then
// finds a live event (at worst it wakes the record's next owner spuriously,
// which every wait tolerates) instead of a destroyed mutex or a closed pipe
// whose descriptor number may already belong to another file.

static qthr_mutex qthr_tse_pool_mtx;
static qthr_ts_event* qthr_tse_free_list;
static Sint qthr_tse_used;

#define QTHR_TSE_FIRST_BLOCK 2048
#define QTHR_TSE_REFILL_BLOCK 32

// n records, 64-byte aligned, chained in address order, events initialised.
// Null with *err set when memory runs out or an event cannot be made.
static qthr_ts_event* qthr_alloc_ts_event_block(int n, int* err)
{
    char* mem = (char*)qthr_mem__.standard.alloc(sizeof(qthr_ts_event) * n + (QRTS_CACHE_LINE_SIZE - 1));
    if (!mem) {
        *err = ENOMEM;
        return nullptr;
    }
    qthr_ts_event* block = (qthr_ts_event*)(((UWord)mem + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
    for (int i = 0; i < n; i++) {
        int res = qthr_event_init(&block[i].event);
        if (res != 0) {
            while (i-- > 0)
                qthr_event_destroy(&block[i].event);
            qthr_mem__.standard.free(mem);
            *err = res;
            return nullptr;
        }
        block[i].next = i + 1 < n ? &block[i + 1] : nullptr;
        qthr_atomic32_init(&block[i].wait_state, 0);
        block[i].flags = 0;
    }
    return block;
}

static void qthr_tse_pool_push(qthr_ts_event* tse)
{
    qthr_mutex_lock(&qthr_tse_pool_mtx);
    tse->next = qthr_tse_free_list;
    qthr_tse_free_list = tse;
    qthr_tse_used--;
    qthr_mutex_unlock(&qthr_tse_pool_mtx);
}

static int qthr_init_ts_event_pool__(void)
{
    int err = 0;
    qthr_tse_used = 0;
    qthr_tse_free_list = qthr_alloc_ts_event_block(QTHR_TSE_FIRST_BLOCK, &err);
    if (!qthr_tse_free_list)
        return err;
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_THR_TSE_POOL};
    return qthr_mutex_init_opt(&qthr_tse_pool_mtx, &opt);
}

Sint qthr_no_used_tse(void)
{
    qthr_mutex_lock(&qthr_tse_pool_mtx);
    Sint used = qthr_tse_used;
    qthr_mutex_unlock(&qthr_tse_pool_mtx);
    return used;
}

int qthr_make_ts_event__(qthr_ts_event** tsep, int temporary)
{
    qthr_mutex_lock(&qthr_tse_pool_mtx);
    if (!qthr_tse_free_list) {
        qthr_mutex_unlock(&qthr_tse_pool_mtx);
        int err = 0;
        qthr_ts_event* block = qthr_alloc_ts_event_block(QTHR_TSE_REFILL_BLOCK, &err);
        if (!block)
            return err;
        qthr_mutex_lock(&qthr_tse_pool_mtx);
        block[QTHR_TSE_REFILL_BLOCK - 1].next = qthr_tse_free_list;
        qthr_tse_free_list = block;
    }
    qthr_ts_event* tse = qthr_tse_free_list;
    qthr_tse_free_list = tse->next;
    qthr_tse_used++;
    qthr_mutex_unlock(&qthr_tse_pool_mtx);

    qthr_ts_event* orig = *tsep;
    if (orig) {
        // A temporary copy for an owner whose record is busy: it keeps the
        // owner's reader group, main-thread number and flags. Nobody has
        // taken the copy in use or peeked at it yet, so those flags are off
        // (a copy left marked peeked would never be freed).
        tse->next = orig->next;
        tse->prev = orig->prev;
        tse->user_data = orig->user_data;
        qthr_atomic32_init(&tse->wait_state, qthr_atomic32_read(&orig->wait_state));
        tse->wait_type = orig->wait_type;
        tse->flags = (orig->flags & ~(QTHR_TS_EV_BUSY | QTHR_TS_EV_PEEK)) | QTHR_TS_EV_TMP;
        tse->reader_group = orig->reader_group;
        tse->main_thread_no = orig->main_thread_no;
    } else {
        tse->next = tse->prev = nullptr;
        tse->user_data = nullptr;
        qthr_atomic32_init(&tse->wait_state, 0);
        tse->wait_type = 0;
        tse->flags = temporary ? QTHR_TS_EV_TMP : 0;
        tse->reader_group = 0;
        tse->main_thread_no = 0;
        if (!temporary) {
            int res = qthr_set_tse__(tse);
            if (res != 0) {
                qthr_tse_pool_push(tse);
                return res;
            }
        }
    }
    qthr_event_reset(&tse->event);
    *tsep = tse;
    return 0;
}

qthr_ts_event* qthr_lookup_ts_event_slow__(qthr_ts_event* tse)
{
    int res = qthr_make_ts_event__(&tse, 0);
    if (res != 0)
        qthr_fatal_error__("common/qthr_aux", __LINE__, __func__, res);
    return tse;
}

int qthr_free_ts_event__(qthr_ts_event* tse)
{
    qthr_tse_pool_push(tse);
    return 0;
}

void qthr_ts_event_destructor__(void* vtse)
{
    qthr_tse_pool_push((qthr_ts_event*)vtse);
    qthr_set_tse__(nullptr);
}

// ---------------------------------------------------------------------------
// Exit handlers
//
// A list that only grows: entries are pushed at the front under the write
// lock and never removed, so a reader needs the lock only to read the head.

typedef struct QthrXhndl {
    struct QthrXhndl* next;
    void (*func)(void);
} QthrXhndl;

static QthrXhndl* qthr_xhndl_list;
static qthr_rwmutex qthr_xhndl_rwmtx;

void qthr_init_exit_handlers__(void)
{
    qthr_xhndl_list = nullptr;
}

static int qthr_late_init_exit_handlers__(void)
{
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.rank = QTHR_LOCK_RANK_THR_EXIT_HANDLERS;
    return qthr_rwmutex_init_opt(&qthr_xhndl_rwmtx, &opt);
}

int qthr_install_exit_handler(void (*func)(void))
{
    QTHR_ASSERT(!qthr_not_completely_inited__);
    if (!func)
        return EINVAL;
    QthrXhndl* xhp = (QthrXhndl*)qthr_mem__.standard.alloc(sizeof(QthrXhndl));
    if (!xhp)
        return ENOMEM;
    xhp->func = func;
    qthr_rwmutex_rwlock(&qthr_xhndl_rwmtx);
    xhp->next = qthr_xhndl_list;
    qthr_xhndl_list = xhp;
    qthr_rwmutex_rwunlock(&qthr_xhndl_rwmtx);
    return 0;
}

void qthr_run_exit_handlers__(void)
{
    qthr_rwmutex_rlock(&qthr_xhndl_rwmtx);
    QthrXhndl* xhp = qthr_xhndl_list;
    qthr_rwmutex_runlock(&qthr_xhndl_rwmtx);
    for (; xhp; xhp = xhp->next)
        xhp->func();
}

// ---------------------------------------------------------------------------
// Second initialisation

int qthr_late_init_common__(const qthr_late_init_data* data)
{
    if (data)
        qthr_mem__ = {data->mem_standard, data->mem_short_lived, data->mem_long_lived};

    qthr_memory* std = &qthr_mem__.standard;
    if (!std->alloc || !std->realloc || !std->free)
        *std = {malloc, realloc, free};
    qthr_memory* sets[] = {&qthr_mem__.short_lived, &qthr_mem__.long_lived};
    for (qthr_memory* m : sets) {
        if (!m->alloc || !m->realloc || !m->free)
            *m = *std;
    }

    int res = qthr_init_ts_event_pool__();
    if (res != 0)
        return res;

    // The thread that completes the initialisation counts as a library
    // thread. Failing to make its record here is not an error: it then gets
    // one on first use, as any other thread.
    qthr_ts_event* tse = nullptr;
    if (qthr_make_ts_event__(&tse, 0) == 0)
        tse->flags |= QTHR_TS_EV_QTHREAD;

    int reader_groups = 0;
    if (data) {
        // Main-thread numbers are 16 bits wide.
        if (data->main_threads < 0 || data->main_threads > 0xffff || data->reader_groups < 0 ||
            data->reader_groups > 0xffff)
            return EINVAL;
        qthr_main_threads = data->main_threads;
        reader_groups = data->reader_groups;
    }

    res = qthr_mutex_lib_late_init(reader_groups, qthr_main_threads);
    if (res != 0)
        return res;
    return qthr_late_init_exit_handlers__();
}

// ---------------------------------------------------------------------------
// Main-thread status

int qthr_set_main_thr_status(int on, int no)
{
    qthr_ts_event* tse = qthr_get_tse__();
    if (!tse)
        return EINVAL;
    if (on) {
        if (no < 1 || no > qthr_main_threads)
            return EINVAL;
        tse->main_thread_no = (Uint16)no;
        tse->flags |= QTHR_TS_EV_MAIN_THR;
    } else {
        tse->main_thread_no = 0;
        tse->flags &= ~QTHR_TS_EV_MAIN_THR;
    }
    return 0;
}

int qthr_get_main_thr_status(int* on)
{
    qthr_ts_event* tse = qthr_get_tse__();
    *on = tse && (tse->flags & QTHR_TS_EV_MAIN_THR);
    return 0;
}
