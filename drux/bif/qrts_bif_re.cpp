// The re built-in functions' start-up and the parts every one of them uses:
// the engine's contexts over the runtime's allocators, compiled patterns as
// terms, the bytes of patterns and subjects, compiling; and the functions
// version/0, compile/1,2 and inspect/2.
#include "drux/bif/qrts_bif_re.h"

#include <cstdio>
#include <cstring>

#include "drux/bif/qrts_bif_re_internal.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/qrts_export.h"
#include "drux/term/qrts_iolist.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthread.h"

// Prepares the regular-expression engine for the runtime and carries patterns between terms and
// compiled code. Start-up fills these contexts, the thread key and the export entries, and setting
// re_started is its last step, because the allocation functions behave differently from then on. A
// compile call parses its options, then either traps to the language-level function, goes to the
// export path, or reads the pattern's bytes, compiles them and wraps the code in a tuple that owns
// it. The byte-reading and compiling helpers keep no state between calls; whoever calls them
// releases what they return.
QrtsReContexts qrts_re_contexts;

// Set once start-up is done. Before, the contexts themselves are being made
// (memory type re_init, never freed); after, every allocation of a context
// serves a call.
static bool re_started;

// The key of the thread-specific slot "re_binary_malloc": the Binary that
// general context 2's allocation made last on the thread.
static qthr_tsd_key re_binary_key;

// ---------------------------------------------------------------------------
// Memory functions of the three general contexts

static void* shortlived_malloc(size_t size, void*)
{
    return qrts_alloc(re_started ? QRTS_ALC_T_RE_SHORTLIVED : QRTS_ALC_T_RE_INIT, size);
}

// Naming one type is enough, because blocks of the start-up type are never freed.
static void shortlived_free(void* block, void*) { qrts_free(QRTS_ALC_T_RE_SHORTLIVED, block); }

// Does not look at re_started, so general[1] and compile[1] themselves are counted under the
// pattern type too.
static void* precompile_malloc(size_t size, void*) { return qrts_alloc(QRTS_ALC_T_RE_PRECOMPILE, size); }

static void precompile_free(void* block, void*) { qrts_free(QRTS_ALC_T_RE_PRECOMPILE, block); }

// A serialized export is written straight into an off-heap Binary, which the
// term that wraps it then owns: the free function has nothing to do.
static void* export_malloc(size_t size, void*)
{
    // Creating general[2] allocates that context through this same function. No term will ever
    // wrap that block, so it is plain memory and the thread's slot stays untouched.
    if (!re_started)
        return qrts_alloc(QRTS_ALC_T_RE_INIT, size);
    Binary* bin = qrts_bin_nrml_alloc(size);
    // The engine gets only the address of the bytes and cannot hand the Binary back, so the slot
    // carries it to qrts_re_take_export_binary on the same thread.
    int err = qthr_tsd_set(re_binary_key, bin);
    if (err != 0)
        qrts_thr_fatal_error(err, "set thread specific data");
    return bin->orig_bytes;
}

static void export_free(void*, void*) {}

Binary* qrts_re_take_export_binary(void)
{
    Binary* bin = (Binary*)qthr_tsd_get(re_binary_key);
    // Clearing the slot hands the Binary over once; a second take without a new allocation finds
    // null.
    int err = qthr_tsd_set(re_binary_key, nullptr);
    if (err != 0)
        qrts_thr_fatal_error(err, "set thread specific data");
    return bin;
}

// ---------------------------------------------------------------------------
// The compile recursion guard: a compilation stops (compile error 133) when
// fewer than this many bytes of the thread's stack are left.

#define RE_STACK_RESERVE 10240

// Written once during start-up, before the guard that reads it is installed.
static int stack_grows_downwards;

// PCRE2 calls this as it descends into nested groups, and a nonzero answer ends the compilation.
// The address of a local variable stands for the current stack depth. With a stack growing
// downwards and its limit at 0x10000, the threshold is 0x10000 + 10240 = 0x12800.
static int compile_stack_guard(uint32_t, void*)
{
    char here;
    char* limit = qrts_get_stacklimit();
    // A thread without a recorded limit compiles with no stack check.
    if (limit == nullptr)
        return 0;
    return stack_grows_downwards ? qrts_check_below_limit(&here, limit + RE_STACK_RESERVE)
                                 : qrts_check_above_limit(&here, limit - RE_STACK_RESERVE);
}

// ---------------------------------------------------------------------------
// Start-up and the loop limit

// Relaxed: the limit is a setting with no data behind it; a run that reads
// the old value a little longer does no harm.
static std::atomic<Sint> re_loop_limit{QRTS_RE_DEFAULT_LOOP_LIMIT};

Sint qrts_re_set_loop_limit(Sint limit)
{
    // Both 0 and -5 store 64000, so a stored limit is always positive.
    if (limit <= 0)
        limit = QRTS_RE_DEFAULT_LOOP_LIMIT;
    // Storing and reading the old value are one atomic step, so of two threads setting the limit
    // at once, the later one gets the other's value back.
    return re_loop_limit.exchange(limit, std::memory_order_relaxed);
}

Sint qrts_re_loop_limit(void) { return re_loop_limit.load(std::memory_order_relaxed); }

export_ qrts_re_run_trap_export;
const export_* qrts_re_grun_export;
const export_* qrts_re_urun_export;
const export_* qrts_re_ucompile_export;

void qrts_init_bif_re(void)
{
    QrtsReContexts* c = &qrts_re_contexts;
    c->general[0] = pcre2_general_context_create(shortlived_malloc, shortlived_free, nullptr);
    // A compile context takes its memory functions from the general context it is made from, and
    // code compiled under it keeps them. The general context therefore has to come first.
    c->compile[0] = pcre2_compile_context_create(c->general[0]);
    c->general[1] = pcre2_general_context_create(precompile_malloc, precompile_free, nullptr);
    c->compile[1] = pcre2_compile_context_create(c->general[1]);
    char local;
    stack_grows_downwards = qrts_check_if_stack_grows_downwards(&local);
    // Both contexts get the guard here, and the private copies that qrts_re_compile makes inherit
    // it.
    for (pcre2_compile_context* cc : c->compile)
        pcre2_set_compile_recursion_guard(cc, compile_stack_guard, nullptr);
    int err = qthr_tsd_key_create(&re_binary_key, "re_binary_malloc");
    if (err != 0)
        qrts_thr_fatal_error(err, "create thread specific data key");
    // Must happen while re_started is still false, or export_malloc would put the context itself
    // into a Binary and leave that in the slot.
    c->general[2] = pcre2_general_context_create(export_malloc, export_free, nullptr);
    qrts_re_set_loop_limit(0);
    qrts_init_trap_export(&qrts_re_run_trap_export, am_quimbo, am_re_run_trap, 3, qrts_re_run_trap);
    qrts_re_grun_export = qrts_export_put(am_re, am_grun, 3);
    qrts_re_urun_export = qrts_export_put(am_re, am_urun, 3);
    qrts_re_ucompile_export = qrts_export_put(am_re, am_ucompile, 2);
    // Comes last: from here on shortlived_malloc switches its memory type and export_malloc starts
    // producing Binaries, which needs the key created above.
    re_started = true;
}

// ---------------------------------------------------------------------------
// Compiled patterns as terms

static int pattern_destructor(Binary* bin)
{
    // The binary holds only a pointer, so the engine's code has to be released separately, through
    // the memory functions it was compiled with.
    pcre2_code_free(*(pcre2_code**)qrts_magic_bin_data(qrts_binary_as_magic(bin)));
    return 1;
}

Term qrts_re_make_pattern(process* p, pcre2_code* code, bool unicode)
{
    uint32_t groups, newline;
    // The count leaves out the whole match: (a)(b) gives 2.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline);
    // True for the conventions under which CR LF together can end a line; a pattern compiled for
    // LF alone gets 0 in this element.
    bool crlf = newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY || newline == PCRE2_NEWLINE_ANYCRLF;
    MagicBinary* mb = qrts_create_magic_binary(sizeof(pcre2_code*), pattern_destructor);
    *(pcre2_code**)qrts_magic_bin_data(mb) = code;
    // The 6 words beyond the reference are the tuple's header and its five elements.
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE + 6, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    return qrts_bld_tuple(&hp, nullptr, 5, am_re_pattern, make_small(groups), make_small(unicode),
                          make_small(crlf), ref);
}

// The answer is borrowed: the magic binary still owns the code, so the pointer is good only while
// something keeps that binary alive.
const pcre2_code* qrts_re_pattern_code(Term pattern, bool* unicode)
{
    if (!is_tuple_arity(pattern, 5))
        return nullptr;
    const Term* e = tuple_val(pattern);
    // Passing pattern_destructor ties the lookup to binaries made by qrts_re_make_pattern; a null
    // answer rejects the term, as does a wrong tag.
    pcre2_code** code = (pcre2_code**)qrts_magic_ref_data_of(e[5], pattern_destructor);
    if (e[1] != am_re_pattern || code == nullptr)
        return nullptr;
    *unicode = e[3] == make_small(1);
    return *code;
}

// ---------------------------------------------------------------------------
// Bytes

// Reads the bytes of a binary of more than 64 bytes over an off-heap Binary
// in place, pinning a writable one; false for any other.
static bool lasting_in_place(Term t, QrtsReBytes* out)
{
    // Relies on the caller having filled in out->size already.
    if (!is_sub_bits(t) || out->size <= QRTS_HEAP_BITS_LIMIT_BYTES)
        return false;
    SubBits* sb = (SubBits*)boxed_val(t);
    if (!is_bin_ref(sb->orig))
        return false;
    // Pinning comes before the address is fetched, so that out->data is the address of the pinned
    // bytes.
    qrts_pin_writable_binary(sb, bin_ref_val(sb->orig));
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(t, &base, &offset, &bits);
    // The offset counts bits and the caller has checked that it is a multiple of 8: 24 bits become
    // 3 bytes.
    out->data = base + offset / 8;
    return true;
}

bool qrts_re_get_bytes(Term t, QrtsAlcType type, bool lasting, QrtsReBytes* out)
{
    *out = QrtsReBytes{nullptr, 0, nullptr, type};
    if (is_bitstring(t)) {
        byte* base;
        Uint offset, bits;
        qrts_get_bitstring(t, &base, &offset, &bits);
        // A bitstring of 12 bits leaves 4 over and is refused.
        if (bits % 8 != 0)
            return false;
        out->size = bits / 8;
        // At bit offset 16 the bytes are read at base + 2, while at offset 3 they are copied. For
        // a lasting read lasting_in_place sets out->data itself, and its refusal also leads to the
        // copy.
        if (offset % 8 == 0 && (!lasting || lasting_in_place(t, out))) {
            if (!lasting)
                out->data = base + offset / 8;
            return true;
        }
        // The extra byte keeps the request above zero when the input is empty.
        out->own = (byte*)qrts_alloc(type, out->size + 1);
        // Works in bits, so a source starting in the middle of a byte arrives aligned at the start
        // of the copy.
        qrts_copy_bits_fwd(base, offset, out->own, 0, bits);
        out->data = out->own;
        return true;
    }
    if (!is_list(t) && !is_nil(t))
        return false;
    Uint size;
    if (qrts_iolist_size(t, &size) != 0)
        return false;
    out->own = (byte*)qrts_alloc(type, size + 1);
    qrts_iolist_to_buf(t, out->own, (Sint)size);
    out->data = out->own;
    out->size = size;
    return true;
}

void qrts_re_free_bytes(QrtsReBytes* bytes)
{
    // Bytes read in place have no copy to free. Since own is cleared below, a second call on the
    // same record does nothing, and a zeroed record may be passed too.
    if (bytes->own != nullptr)
        qrts_free(bytes->type, bytes->own);
    bytes->own = nullptr;
    bytes->data = nullptr;
}

// ---------------------------------------------------------------------------
// Compiling

pcre2_code* qrts_re_compile(const QrtsReBytes* pattern, const QrtsReOptions* opts, pcre2_compile_context* context,
                            int* error, PCRE2_SIZE* offset)
{
    // Gives PCRE2 a valid address when the record's data pointer is null.
    static const byte empty = 0;
    pcre2_compile_context* own = nullptr;
    // The shared contexts are only read after start-up and serve all threads, so a newline or \R
    // convention goes into a private copy. A convention that was not given keeps the context's own
    // setting.
    if (opts->newline != 0 || opts->bsr != 0) {
        own = pcre2_compile_context_copy(context);
        if (opts->newline != 0)
            pcre2_set_newline(own, opts->newline);
        if (opts->bsr != 0)
            pcre2_set_bsr(own, opts->bsr);
        context = own;
    }
    pcre2_code* code = pcre2_compile(pattern->data ? pattern->data : &empty, pattern->size, opts->compile_options,
                                     error, offset, context);
    // The finished code does not refer to the context, and PCRE2 accepts null here when no copy
    // was made.
    pcre2_compile_context_free(own);
    return code;
}

// Error texts fit this buffer.
#define RE_ERROR_TEXT_SIZE 120

Term qrts_re_compile_error(process* p, int error, PCRE2_SIZE offset)
{
    char text[RE_ERROR_TEXT_SIZE];
    // PCRE2 answers BADDATA for an error number it has no text for.
    if (pcre2_get_error_message(error, (PCRE2_UCHAR*)text, sizeof text) == PCRE2_ERROR_BADDATA)
        snprintf(text, sizeof text, "Unknown error (%d)", error);
    size_t length = strlen(text);
    // Each character takes a two-word list cell and the pair takes 3 words, so a text of 18
    // characters needs 39.
    Term* hp = qrts_halloc(p, 2 * length + 3, 0);
    Term list = buf_to_intlist(&hp, (const byte*)text, length, NIL);
    return qrts_bld_tuple(&hp, nullptr, 2, list, make_small((Sint)offset));
}

Term qrts_re_badopt(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
    p->fvalue = am_badopt;
    return THE_NON_VALUE;
}

static Term badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

static Term ok_tuple(process* p, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, am_ok, value);
}

// ---------------------------------------------------------------------------
// version/0, compile/1,2, inspect/2

Term re_version_0(process* p, Term*, QrtsCodePtr)
{
    char text[32];
    // The size PCRE2 reports includes the terminating zero, so 17 yields a binary of 16 bytes.
    int size = pcre2_config(PCRE2_CONFIG_VERSION, text);
    return qrts_new_binary_from_data(p, (Uint)size - 1, (const byte*)text);
}

static Term compile(process* p, Term re, Term options)
{
    QrtsReOptions opts;
    // Options that only a run takes are refused here, before the pattern is looked at, so bad
    // options win over a bad pattern.
    if (!qrts_re_parse_options(options, &opts) || (opts.seen & QRTS_RE_SEEN_RUN) != 0)
        return qrts_re_badopt(p);
    bool unicode = (opts.seen & QRTS_RE_SEEN_UNICODE) != 0;
    // A unicode pattern given as a list may hold characters beyond one byte, so the same arguments
    // are passed on to re:ucompile/2. A binary is compiled as it stands.
    if (unicode && !qrts_re_is_binary(re)) {
        const Term args[2] = {re, options};
        return qrts_bif_trap(p, qrts_re_ucompile_export, args, 2);
    }
    if ((opts.seen & QRTS_RE_SEEN_EXPORT) != 0)
        return qrts_re_export(p, re, options, &opts);
    QrtsReBytes bytes;
    // The bytes are needed only until the compiler returns, so a read in place need not be
    // lasting.
    if (!qrts_re_get_bytes(re, QRTS_ALC_T_RE_TMP_BUF, false, &bytes))
        return badarg(p);
    int error;
    PCRE2_SIZE offset;
    pcre2_code* code = qrts_re_compile(&bytes, &opts, qrts_re_contexts.compile[1], &error, &offset);
    // Freed before the result is tested, so success and failure both release a copy.
    qrts_re_free_bytes(&bytes);
    if (code == nullptr) {
        Term reason = qrts_re_compile_error(p, error, offset);
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_error, reason);
    }
    // From here the term owns the code, and its destructor frees it.
    return ok_tuple(p, qrts_re_make_pattern(p, code, unicode));
}

Term re_compile_1(process* p, Term* args, QrtsCodePtr) { return compile(p, args[0], NIL); }

Term re_compile_2(process* p, Term* args, QrtsCodePtr) { return compile(p, args[0], args[1]); }

Term re_inspect_2(process* p, Term* args, QrtsCodePtr)
{
    bool unicode;
    const pcre2_code* code = qrts_re_pattern_code(args[0], &unicode);
    if (code == nullptr || args[1] != am_namelist)
        return badarg(p);
    Term list = NIL;
    Term* tail = &list;
    // The list grows at its end: tail points at the place where the next cell goes, first the list
    // variable, then the last cell's tail. This keeps name-table order without reversing. A
    // pattern without names gives {namelist, []}.
    qrts_re_each_name(code, [&](const char* name) {
        Term* cell = qrts_halloc(p, 2, 0);
        *tail = CONS(cell, qrts_new_binary_from_data(p, strlen(name), (const byte*)name), NIL);
        tail = &cell[1];
    });
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, am_namelist, list);
}
