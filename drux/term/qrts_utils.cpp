// Small shared routines.
#include "drux/term/qrts_utils.h"

#include <cstdlib>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utf8.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_os_clocks.h"
#include "threads/include/internal/qthread.h"

// ---------------------------------------------------------------------------
// Lists and byte buffers

QRTS_FORCE_INLINE static bool qrts_is_byte(Term t) { return is_small(t) && unsigned_val(t) <= 255; }

Sint intlist_to_buf(Term list, byte* buf, Sint len)
{
    Sint n = 0;
    while (is_list(list)) {
        Term* cell = list_val(list);
        if (!qrts_is_byte(CAR(cell)))
            return -1;
        if (n >= len)
            return -2;
        buf[n++] = (byte)unsigned_val(CAR(cell));
        list = CDR(cell);
    }
    return is_nil(list) ? n : -1;
}

// The UTF-8 length of a code point term, or 0 when it is not one.
static int qrts_utf8_length(Term t)
{
    return is_small(t) ? qrts_utf8_char_length(signed_val(t)) : 0;
}

int qrts_unicode_list_to_buf(Term list, byte* buf, Sint len, Sint max_characters, Sint* written)
{
    Sint n = 0;
    int res;
    for (;;) {
        if (!is_list(list)) {
            res = is_nil(list) ? 0 : -1;
            break;
        }
        if (max_characters-- <= 0) {
            res = -2;
            break;
        }
        Term* cell = list_val(list);
        int bytes = qrts_utf8_length(CAR(cell));
        if (!bytes) {
            res = -1;
            break;
        }
        if (len - n < bytes) {
            res = -2;
            break;
        }
        qrts_utf8_encode((Uint32)unsigned_val(CAR(cell)), buf + n);
        n += bytes;
        list = CDR(cell);
    }
    if (written)
        *written = n;
    return res;
}

Sint qrts_unicode_list_to_buf_len(Term list)
{
    Sint n = 0;
    for (; is_list(list); list = CDR(list_val(list))) {
        int bytes = qrts_utf8_length(CAR(list_val(list)));
        if (!bytes)
            return -1;
        n += bytes;
    }
    return is_nil(list) ? n : -1;
}

int Sint_to_buf(Sint value, int base, char** buf_p, size_t buf_size)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QRTS_ASSERT(base >= 2 && base <= 36);
    char* end = *buf_p + buf_size;
    char* p = end;
    // The magnitude as unsigned, so the most negative value has one too.
    Uint64 n = value < 0 ? (Uint64)0 - (Uint64)value : (Uint64)value;
    do {
        *--p = digits[n % (Uint64)base];
        n /= (Uint64)base;
    } while (n);
    if (value < 0)
        *--p = '-';
    QRTS_ASSERT(p >= *buf_p);
    *buf_p = p;
    return (int)(end - p);
}

Term buf_to_intlist(Term** hpp, const byte* buf, size_t len, Term tail)
{
    Term* hp = *hpp;
    for (size_t i = len; i-- > 0;) {
        tail = CONS(hp, make_small(buf[i]), tail);
        hp += 2;
    }
    *hpp = hp;
    return tail;
}

Sint is_string(Term list)
{
    Sint n = 0;
    for (; is_list(list); list = CDR(list_val(list))) {
        if (!qrts_is_byte(CAR(list_val(list))))
            return 0;
        n++;
    }
    return is_nil(list) ? n : 0;
}

// ---------------------------------------------------------------------------
// The emulator's command line: one block of (length, text) records followed
// by the NUL-terminated texts. Written once at start-up, only read after.

struct QrtsSavedArg {
    Uint len;
    char* text;
};

static QrtsSavedArg* qrts_saved_args;
static int qrts_saved_argc;
static Uint qrts_saved_args_total_len;

void qrts_save_emu_args(int argc, char** argv)
{
    Uint total = 0;
    for (int i = 0; i < argc; i++)
        total += strlen(argv[i]);
    // The allocators do not exist yet: the block comes from the C library.
    QrtsSavedArg* args = (QrtsSavedArg*)malloc(argc * sizeof(QrtsSavedArg) + total + argc);
    if (!args)
        QRTS_INTERNAL_ERROR("malloc failed to allocate memory!");
    char* text = (char*)(args + argc);
    for (int i = 0; i < argc; i++) {
        Uint len = strlen(argv[i]);
        memcpy(text, argv[i], len + 1);
        args[i] = QrtsSavedArg{len, text};
        text += len + 1;
    }
    qrts_saved_args = args;
    qrts_saved_argc = argc;
    qrts_saved_args_total_len = total;
}

Term qrts_get_emu_args(process* p)
{
    Term* hp = qrts_halloc(p, 2 * (qrts_saved_args_total_len + (Uint)qrts_saved_argc), 0);
    Term list = NIL;
    for (int i = qrts_saved_argc; i-- > 0;) {
        Term arg = buf_to_intlist(&hp, (const byte*)qrts_saved_args[i].text, qrts_saved_args[i].len, NIL);
        list = CONS(hp, arg, list);
        hp += 2;
    }
    return list;
}

// ---------------------------------------------------------------------------
// Interval counters

void qrts_interval_init(QrtsInterval* icp)
{
    // Set before the counter is shared.
    icp->counter.store(0, std::memory_order_relaxed);
}

Uint64 qrts_current_interval_nob(QrtsInterval* icp)
{
    // No barrier: only the value matters.
    return icp->counter.load(std::memory_order_relaxed);
}

Uint64 qrts_step_interval_nob(QrtsInterval* icp)
{
    // No barrier: the caller orders nothing by the counter.
    return icp->counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Uint64 qrts_step_interval_relb(QrtsInterval* icp)
{
    // Release: what the caller wrote before stepping is visible to whoever
    // reads the new value with acquire.
    return icp->counter.fetch_add(1, std::memory_order_release) + 1;
}

Uint64 qrts_ensure_later_interval_nob(QrtsInterval* icp, Uint64 ic)
{
    // No barrier: only the value matters.
    Uint64 current = icp->counter.load(std::memory_order_relaxed);
    if (current > ic)
        return current;
    return icp->counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Uint64 qrts_ensure_later_interval_acqb(QrtsInterval* icp, Uint64 ic)
{
    // Acquire on both paths: the caller then sees what was written before the
    // step that produced the value it gets (paired with the release step).
    Uint64 current = icp->counter.load(std::memory_order_acquire);
    if (current > ic)
        return current;
    return icp->counter.fetch_add(1, std::memory_order_acquire) + 1;
}


// ---------------------------------------------------------------------------

Sint64 qrts_timestamp_millis(void)
{
    return qrts_os_monotonic_time() / 1000000;
}

// ---------------------------------------------------------------------------
// Machine stacks and addresses

char* qrts_get_stacklimit(void)
{
    return (char*)qthr_get_stacklimit();
}

// The margin the probes keep from the stack limit.
#define STACK_PROBE_MARGIN 1024

QRTS_NOINLINE Uint qrts_check_stack_recursion_downwards(char* start, char* previous)
{
    char c;
    char* here = &c;
    char* limit = qrts_get_stacklimit();
    if (here == previous || !limit)
        return 0;
    if ((UWord)here < (UWord)limit + STACK_PROBE_MARGIN)
        return (Uint)(start - here);
    // Not a tail call: each level must keep its frame.
    Uint depth = qrts_check_stack_recursion_downwards(start, here);
    __asm__ volatile("" ::: "memory");
    return depth;
}

QRTS_NOINLINE Uint qrts_check_stack_recursion_upwards(char* start, char* previous)
{
    char c;
    char* here = &c;
    char* limit = qrts_get_stacklimit();
    if (here == previous || !limit)
        return 0;
    if ((UWord)here > (UWord)limit - STACK_PROBE_MARGIN)
        return (Uint)(here - start);
    Uint depth = qrts_check_stack_recursion_upwards(start, here);
    __asm__ volatile("" ::: "memory");
    return depth;
}

int qrts_is_above_stack_limit(char* ptr) { return (UWord)qrts_get_stacklimit() < (UWord)ptr; }

int qrts_check_below_limit(char* ptr, char* limit) { return ptr < limit; }

int qrts_check_above_limit(char* ptr, char* limit) { return ptr > limit; }

QRTS_NOINLINE int qrts_check_if_stack_grows_downwards(char* ptr)
{
    char c;
    // Compared as addresses, not as pointers into one object.
    return (UWord)&c < (UWord)ptr;
}

Uint qrts_ptr_id(void* ptr) { return (Uint)(UWord)ptr; }

long qrts_silence_warn_unused_result(long value) { return value; }

// ---------------------------------------------------------------------------
// Stack traces

Term* qrts_build_mfa_item(const FunctionInfo* fi, Term* hp, Term args, Term* mfa_p, Term loc_tail)
{
    Term loc = loc_tail;
    if (fi->loc != QRTS_LOC_NONE) {
        Term line = qrts_bld_tuple(&hp, nullptr, 2, am_line, make_small(qrts_loc_line(fi->loc)));
        loc = CONS(hp, line, loc);
        hp += 2;
        Term file = qrts_bld_tuple(&hp, nullptr, 2, am_file, fi->fname_ptr[qrts_loc_file(fi->loc)]);
        loc = CONS(hp, file, loc);
        hp += 2;
    }
    Term aa = (is_list(args) || is_nil(args)) ? args : make_small((Sint)fi->mfa->arity);
    *mfa_p = qrts_bld_tuple(&hp, nullptr, 4, fi->mfa->module, fi->mfa->function, aa, loc);
    return hp;
}

// ---------------------------------------------------------------------------

void qrts_init_utils(void) {}

void qrts_utils_sched_spec_data_init(void) {}

