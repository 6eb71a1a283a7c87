// zstd: Zstandard compression and decompression over the zstd library.
//
// Compression and decompression contexts are resources that belong to the
// process that created them. A streaming call takes one binary, runs the
// library over it as far as one output chunk allows, charges the caller's
// time slice by the input it consumed and tells the caller whether to call
// again with the rest, so a large input is worked through in many short
// calls. Dictionaries are resources of their own, immutable once built
// (on a dirty CPU scheduler, as are dictionary loads into a context), and
// shared by any number of contexts: a context that references one keeps a
// copy of its term in the context's own environment, so the dictionary
// lives while it is used.
#include "nifs/common/zstd_nif.h"

#include "nifs/common/builtin_nif_entry.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>

// The entry points are thin wrappers: each pair for compression and decompression calls one shared
// body with a ZstdKind, a table of library calls that hides the differing context types. A context
// starts in an init function, takes parameters or a dictionary, goes through repeated stream
// calls, and ends by close or by its destructor. The static atoms and resource types that the
// bodies rely on are filled in by load, so load must succeed before anything else runs. A failed
// stream call resets the context, so the next call begins a new frame.
#define ZSTD_ATOM_LIST(X)                                                                                              \
    X(ok) X(error) X(true) X(false) X(undefined) X(badarg) X(zstd_error) X(not_on_controlling_process)             \
        X(invalid_key) X(invalid_value) X(invalid_compress_dict) X(invalid_decompress_dict) X(continue) X(flush)   \
            X(done) X(frameContentSize) X(windowSize) X(blockSizeMax) X(frameType) X(headerSize) X(dictID) \
                X(ZSTD_frame) X(ZSTD_skippableFrame) X(windowLogMax)
// An atom used below as am_x must be in this list or in the parameter list further down. A name
// may stand in one of the two, since both declare am_ variables and a second declaration would not
// compile.
#define ZSTD_ATOM_DECL(name) static QmbNifTerm am_##name;
ZSTD_ATOM_LIST(ZSTD_ATOM_DECL)
#undef ZSTD_ATOM_DECL

// Written once at load, read by every call.
static QmbNifResourceType* cctx_type;
static QmbNifResourceType* dctx_type;
static QmbNifResourceType* cdict_type;
static QmbNifResourceType* ddict_type;

// The opaque pointer is the third member of zstd_memory, null here, so the size alone decides the
// allocation.
static void* zstd_alloc(void* opaque, size_t size)
{
    return qnif_alloc(size);
}

static void zstd_free(void* opaque, void* address)
{
    qnif_free(address);
}

// The library keeps these two functions inside each object it creates with them and frees that
// object through them, so they must stay a matching pair.
static const ZSTD_customMem zstd_memory = {zstd_alloc, zstd_free, nullptr};

// A compression or decompression context. Only its controller calls in, so
// one process at a time touches it and no lock is taken.
struct ZstdContext {
    void* ctx;                     // ZSTD_CCtx or ZSTD_DCtx; null once closed
    qnif_environment_t* dict_env;  // holds the referenced dictionary's term, or null
    QmbNifPid controller;
    int first_call;  // decompression: 0 until the first streaming call of a frame
    int mid_frame;   // decompression: the last step left a frame unfinished
};

// A prepared dictionary: the library's over a private copy of the bytes.
struct ZstdDict {
    void* dict;  // ZSTD_CDict or ZSTD_DDict
    // Owns the copied bytes that dict points into, because the library dictionary is built by
    // reference. It must outlive dict.
    qnif_environment_t* env;
};

// What differs between compression and decompression contexts.
struct ZstdKind {
    // A pointer to the static handle rather than its value: the tables are constant, while the
    // handle gets its value in load. The same holds for dict_type.
    QmbNifResourceType** type;
    QmbNifResourceType** dict_type;
    size_t (*free_ctx)(void* ctx);
    // Ends the current frame but keeps parameters and dictionary, which is why reset and
    // abort_frame leave dict_env alone.
    size_t (*reset)(void* ctx);
    size_t (*load_dictionary)(void* ctx, const void* dict, size_t size);
    // Stores a reference and copies nothing, so the caller must keep the dictionary alive for as
    // long as the context may use it.
    size_t (*ref_dictionary)(void* ctx, const void* dict);
    // Advances the positions in both buffers. The result is an error code, 0 when the frame is
    // complete and flushed, or a nonzero hint that more work is left. Decompression ignores end,
    // so stream checks for cut-off input itself.
    size_t (*step)(void* ctx, ZSTD_outBuffer* out, ZSTD_inBuffer* in, bool end);
    // The output chunk of one streaming call, as recommended by the library.
    size_t (*out_size)(void);
};

static size_t cctx_free(void* ctx)
{
    return ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx));
}
static size_t cctx_reset(void* ctx)
{
    return ZSTD_CCtx_reset(static_cast<ZSTD_CCtx*>(ctx), ZSTD_reset_session_only);
}
static size_t cctx_load(void* ctx, const void* dict, size_t size)
{
    // The library copies the bytes into the context, so the caller's binary need not outlive the
    // call. A size of 0 takes the context back to using no dictionary.
    return ZSTD_CCtx_loadDictionary(static_cast<ZSTD_CCtx*>(ctx), dict, size);
}
static size_t cctx_ref(void* ctx, const void* dict)
{
    return ZSTD_CCtx_refCDict(static_cast<ZSTD_CCtx*>(ctx), static_cast<const ZSTD_CDict*>(dict));
}
static size_t cctx_step(void* ctx, ZSTD_outBuffer* out, ZSTD_inBuffer* in, bool end)
{
    // ZSTD_e_continue lets the library hold input back for better compression, so a step may take
    // input and write nothing. ZSTD_e_end closes the frame and has to be repeated until the result
    // is 0.
    return ZSTD_compressStream2(static_cast<ZSTD_CCtx*>(ctx), out, in, end ? ZSTD_e_end : ZSTD_e_continue);
}
static size_t dctx_free(void* ctx)
{
    return ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx));
}
static size_t dctx_reset(void* ctx)
{
    return ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(ctx), ZSTD_reset_session_only);
}
static size_t dctx_load(void* ctx, const void* dict, size_t size)
{
    return ZSTD_DCtx_loadDictionary(static_cast<ZSTD_DCtx*>(ctx), dict, size);
}
static size_t dctx_ref(void* ctx, const void* dict)
{
    return ZSTD_DCtx_refDDict(static_cast<ZSTD_DCtx*>(ctx), static_cast<const ZSTD_DDict*>(dict));
}
static size_t dctx_step(void* ctx, ZSTD_outBuffer* out, ZSTD_inBuffer* in, bool end)
{
    return ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(ctx), out, in);
}

// The rows are positional and the functions cast from void*, so a function of the other kind put
// here would compile and then treat the context as the wrong type.
static const ZstdKind compression = {&cctx_type, &cdict_type, cctx_free, cctx_reset, cctx_load,
                                     cctx_ref,   cctx_step,   ZSTD_CStreamOutSize};
static const ZstdKind decompression = {&dctx_type, &ddict_type, dctx_free, dctx_reset, dctx_load,
                                       dctx_ref,   dctx_step,   ZSTD_DStreamOutSize};

// ---------------------------------------------------------------------------
// Errors

// Raises {zstd_error, Name} for a library error code.
static QmbNifTerm zstd_error(qnif_environment_t* env, size_t code)
{
    // The name is a constant string inside the library, so there is nothing to free. It is copied
    // below without its terminating zero, as the binary carries its own length.
    const char* name = ZSTD_getErrorName(code);
    QmbNifTerm text;
    size_t length = strlen(name);
    memcpy(qnif_make_new_binary(env, length, &text), name, length);
    return qnif_raise_exception(env, qnif_make_tuple(env, 2, am_zstd_error, text));
}

// Raises {badarg, {What, Term}}.
static QmbNifTerm badarg_of(qnif_environment_t* env, QmbNifTerm what, QmbNifTerm term)
{
    // An unknown parameter key foo, for example, comes out as {badarg, {invalid_key, foo}}.
    return qnif_raise_exception(env, qnif_make_tuple(env, 2, am_badarg, qnif_make_tuple(env, 2, what, term)));
}

// The exception for a wrong argument after the first: the one already
// raised, else badarg.
static QmbNifTerm wrong_argument(qnif_environment_t* env)
{
    QmbNifTerm reason;
    // The failed argument check may have raised a reason of its own. Raising that same reason
    // again keeps it from being replaced by a plain badarg.
    if (qnif_has_pending_exception(env, &reason))
        return qnif_raise_exception(env, reason);
    return qnif_make_badarg(env);
}

// ---------------------------------------------------------------------------
// Contexts

static void drop_dictionary(ZstdContext* c)
{
    if (c->dict_env) {
        qnif_free_env(c->dict_env);
        c->dict_env = nullptr;
    }
}

// Can run twice on one context, first from close and later from the destructor: both pointers are
// set to null once freed, so the second run does nothing. The library context goes first because
// it may still refer to the dictionary that dict_env keeps alive.
static void close_context(const ZstdKind* kind, ZstdContext* c)
{
    if (c->ctx) {
        kind->free_ctx(c->ctx);
        c->ctx = nullptr;
    }
    drop_dictionary(c);
}

// Covers contexts that were dropped without a close. The controller is not checked here, since no
// caller is involved.
static void cctx_dtor(qnif_environment_t* env, void* object)
{
    close_context(&compression, static_cast<ZstdContext*>(object));
}

static void dctx_dtor(qnif_environment_t* env, void* object)
{
    close_context(&decompression, static_cast<ZstdContext*>(object));
}

// The library dictionary is freed before the environment, because it points into the bytes that
// the environment owns. Both fields are set before the resource gets a term, so neither needs a
// null check.
static void dict_dtor(qnif_environment_t* env, void* object, bool compress)
{
    ZstdDict* d = static_cast<ZstdDict*>(object);
    if (compress)
        ZSTD_freeCDict(static_cast<ZSTD_CDict*>(d->dict));
    else
        ZSTD_freeDDict(static_cast<ZSTD_DDict*>(d->dict));
    qnif_free_env(d->env);
}

static void cdict_dtor(qnif_environment_t* env, void* object)
{
    dict_dtor(env, object, true);
}

static void ddict_dtor(qnif_environment_t* env, void* object)
{
    dict_dtor(env, object, false);
}

// The open context of argv[0] when the caller is its controller; else false
// and the exception to answer in *failure.
static bool context_arg(qnif_environment_t* env, const QmbNifTerm argv[], const ZstdKind* kind, ZstdContext** c,
                        QmbNifTerm* failure)
{
    void* object;
    // A closed context still is a valid resource, so the null ctx is what marks it. Using it
    // again, a second close included, answers badarg.
    if (!qnif_get_resource(env, argv[0], *kind->type, &object) || !static_cast<ZstdContext*>(object)->ctx) {
        *failure = qnif_make_badarg(env);
        return false;
    }
    *c = static_cast<ZstdContext*>(object);
    QmbNifPid self;
    // Compares the process identifiers as terms. This check is what lets the rest of the code
    // change the context without a lock.
    if (!qnif_self(env, &self) || qnif_compare(self.pid, (*c)->controller.pid) != 0) {
        *failure = qnif_raise_exception(env, am_not_on_controlling_process);
        return false;
    }
    return true;
}

// Declares c and failure in the calling function and returns from it on failure, so it stands
// first in the body and relies on variables named env and argv. It ends in a complete statement,
// hence no semicolon at its uses.
#define ZSTD_CONTEXT_ARG(kind)                                                                                         \
    ZstdContext* c;                                                                                                    \
    QmbNifTerm failure;                                                                                                \
    if (!context_arg(env, argv, kind, &c, &failure))                                                                   \
        return failure;

// Takes over ctx, which is null when the library could not create it. The calling process becomes
// the controller, and nothing here changes that later.
static QmbNifTerm new_context(qnif_environment_t* env, const ZstdKind* kind, void* ctx)
{
    // The library encodes an error as its negated number cast to size_t, so this builds the code
    // that ZSTD_getErrorName reads as an allocation failure.
    if (!ctx)
        return zstd_error(env, static_cast<size_t>(-ZSTD_error_memory_allocation));
    ZstdContext* c = static_cast<ZstdContext*>(qnif_alloc_resource(*kind->type, sizeof(ZstdContext)));
    // Zeroes dict_env and both decompression flags, so the context starts with no dictionary and
    // at the start of a frame.
    memset(c, 0, sizeof *c);
    c->ctx = ctx;
    qnif_self(env, &c->controller);
    QmbNifTerm result = qnif_make_resource(env, c);
    // Gives up the reference from the allocation. The term made above now holds the resource, and
    // the destructor runs once the last reference is gone.
    qnif_release_resource(c);
    return result;
}

static QmbNifTerm init_compress_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return new_context(env, &compression, ZSTD_createCCtx_advanced(zstd_memory));
}

static QmbNifTerm init_decompress_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return new_context(env, &decompression, ZSTD_createDCtx_advanced(zstd_memory));
}

// Drops an unfinished frame together with output the library still holds, while parameters and
// dictionary stay. Clearing first_call makes the next decompression call look for a known content
// size again.
static QmbNifTerm reset(qnif_environment_t* env, const QmbNifTerm argv[], const ZstdKind* kind)
{
    ZSTD_CONTEXT_ARG(kind)
    kind->reset(c->ctx);
    c->first_call = 0;
    c->mid_frame = 0;
    return am_ok;
}

static QmbNifTerm compress_reset_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return reset(env, argv, &compression);
}

static QmbNifTerm decompress_reset_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return reset(env, argv, &decompression);
}

// Frees the library's memory at once instead of waiting for the garbage collector to find the
// resource unused. The resource itself lives on as a closed shell until its terms are gone.
static QmbNifTerm close(qnif_environment_t* env, const QmbNifTerm argv[], const ZstdKind* kind)
{
    ZSTD_CONTEXT_ARG(kind)
    close_context(kind, c);
    return am_ok;
}

static QmbNifTerm compress_close_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return close(env, argv, &compression);
}

static QmbNifTerm decompress_close_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return close(env, argv, &decompression);
}

// ---------------------------------------------------------------------------
// Dictionaries of a context

static QmbNifTerm load_dictionary(qnif_environment_t* env, const QmbNifTerm argv[], const ZstdKind* kind)
{
    ZSTD_CONTEXT_ARG(kind)
    QmbNifBinary dict;
    // Accepts nested lists of bytes as well as a binary and yields one contiguous block, which the
    // library needs.
    if (!qnif_inspect_iolist_as_binary(env, argv[1], &dict))
        return wrong_argument(env);
    drop_dictionary(c);
    size_t code = kind->load_dictionary(c->ctx, dict.data, dict.size);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    return am_ok;
}

static QmbNifTerm load_compress_dictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return load_dictionary(env, argv, &compression);
}

static QmbNifTerm load_decompress_dictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return load_dictionary(env, argv, &decompression);
}

// Points the context at a prepared dictionary, which saves digesting the bytes again for each
// context. The type check against dict_type keeps a decompression dictionary out of a compression
// context and the reverse.
static QmbNifTerm ref_dictionary(qnif_environment_t* env, const QmbNifTerm argv[], const ZstdKind* kind)
{
    ZSTD_CONTEXT_ARG(kind)
    void* object;
    if (!qnif_get_resource(env, argv[1], *kind->dict_type, &object))
        return wrong_argument(env);
    // Runs before dict_env is touched: if the library refuses, the context still uses its former
    // dictionary, and the term that keeps that one alive must still be there.
    size_t code = kind->ref_dictionary(c->ctx, static_cast<ZstdDict*>(object)->dict);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    // The old dictionary can be let go now that the context refers to the new one. Referencing the
    // same dictionary twice works too, since argv[1] holds it between the clear and the copy.
    if (c->dict_env)
        qnif_clear_env(c->dict_env);
    else
        c->dict_env = qnif_alloc_env();
    qnif_make_copy(c->dict_env, argv[1]);
    return am_ok;
}

static QmbNifTerm ref_compress_dictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return ref_dictionary(env, argv, &compression);
}

static QmbNifTerm ref_decompress_dictionary_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return ref_dictionary(env, argv, &decompression);
}

// ---------------------------------------------------------------------------
// Parameters

enum ZstdValueForm { FORM_INT, FORM_BOOL, FORM_STRATEGY };

// Each row gives the atom's name, the library's parameter and the form its value takes in terms.
// The list expands into the atom variables, the cparams table and the atom creation in load, so a
// new parameter needs one row here.
#define ZSTD_CPARAM_LIST(X)                                                                                            \
    X(compressionLevel, ZSTD_c_compressionLevel, FORM_INT)                                                           \
    X(windowLog, ZSTD_c_windowLog, FORM_INT)                                                                         \
    X(hashLog, ZSTD_c_hashLog, FORM_INT)                                                                             \
    X(chainLog, ZSTD_c_chainLog, FORM_INT)                                                                           \
    X(searchLog, ZSTD_c_searchLog, FORM_INT)                                                                         \
    X(minMatch, ZSTD_c_minMatch, FORM_INT)                                                                           \
    X(targetLength, ZSTD_c_targetLength, FORM_INT)                                                                   \
    X(strategy, ZSTD_c_strategy, FORM_STRATEGY)                                                                      \
    X(targetCBlockSize, ZSTD_c_targetCBlockSize, FORM_INT)                                                           \
    X(enableLongDistanceMatching, ZSTD_c_enableLongDistanceMatching, FORM_BOOL)                                      \
    X(ldmHashLog, ZSTD_c_ldmHashLog, FORM_INT)                                                                       \
    X(ldmMinMatch, ZSTD_c_ldmMinMatch, FORM_INT)                                                                     \
    X(ldmBucketSizeLog, ZSTD_c_ldmBucketSizeLog, FORM_INT)                                                           \
    X(ldmHashRateLog, ZSTD_c_ldmHashRateLog, FORM_INT)                                                               \
    X(contentSizeFlag, ZSTD_c_contentSizeFlag, FORM_BOOL)                                                            \
    X(checksumFlag, ZSTD_c_checksumFlag, FORM_BOOL)                                                                  \
    X(dictIDFlag, ZSTD_c_dictIDFlag, FORM_BOOL)

// The strategies by number, 0 (the library's default) to 9.
#define ZSTD_STRATEGY_LIST(X)                                                                                          \
    X(default) X(fast) X(dfast) X(greedy) X(lazy) X(lazy2) X(btlazy2) X(btopt) X(btultra) X(btultra2)

// Declares the parameter atoms. The strategy atoms below get a prefix in their variable names,
// while their text stays the bare word such as fast.
#define ZSTD_PARAM_ATOM_DECL(name, param, form) static QmbNifTerm am_##name;
ZSTD_CPARAM_LIST(ZSTD_PARAM_ATOM_DECL)
#undef ZSTD_PARAM_ATOM_DECL
#define ZSTD_STRATEGY_DECL(name) static QmbNifTerm am_strategy_##name;
ZSTD_STRATEGY_LIST(ZSTD_STRATEGY_DECL)
#undef ZSTD_STRATEGY_DECL

static const struct {
    // The address of the atom variable, because the atom itself does not exist until load has run.
    QmbNifTerm* atom;
    ZSTD_cParameter param;
    ZstdValueForm form;
} cparams[] = {
#define ZSTD_CPARAM_ROW(name, param, form) {&am_##name, param, form},
    ZSTD_CPARAM_LIST(ZSTD_CPARAM_ROW)
#undef ZSTD_CPARAM_ROW
};

// The index is the library's strategy number, so the order of the list must not change: lazy2
// stands at index 5 and is passed on as 5.
static QmbNifTerm* const strategies[] = {
#define ZSTD_STRATEGY_ROW(name) &am_strategy_##name,
    ZSTD_STRATEGY_LIST(ZSTD_STRATEGY_ROW)
#undef ZSTD_STRATEGY_ROW
};
#define ZSTD_STRATEGIES (sizeof strategies / sizeof strategies[0])

// The row of a compression parameter's atom, or -1.
static int cparam_row(QmbNifTerm key)
{
    // Atoms compare as plain words, so a linear search over this short table is enough. The key
    // windowLog gives row 1.
    for (size_t i = 0; i < sizeof cparams / sizeof cparams[0]; i++)
        if (*cparams[i].atom == key)
            return static_cast<int>(i);
    return -1;
}

// A parameter value in its form as the library's int; false when it is not
// one.
static bool value_of(qnif_environment_t* env, ZstdValueForm form, QmbNifTerm term, int* value)
{
    // Checks the form alone. Whether a number lies in the range of the parameter is left to the
    // library, whose refusal comes back as a zstd_error.
    switch (form) {
    case FORM_INT:
        return qnif_get_int(env, term, value);
    case FORM_BOOL:
        // The integers 0 and 1 are refused here, so a flag has one spelling in terms.
        if (term != am_true && term != am_false)
            return false;
        *value = term == am_true;
        return true;
    case FORM_STRATEGY:
        for (size_t i = 0; i < ZSTD_STRATEGIES; i++)
            if (*strategies[i] == term) {
                *value = static_cast<int>(i);
                return true;
            }
        return false;
    }
    return false;
}

// Looks up the key first, because its row decides how the value is read. With both wrong, the
// caller hears about the key.
static QmbNifTerm set_compress_parameter_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZSTD_CONTEXT_ARG(&compression)
    int row = cparam_row(argv[1]);
    if (row < 0)
        return badarg_of(env, am_invalid_key, argv[1]);
    int value;
    if (!value_of(env, cparams[row].form, argv[2], &value))
        return badarg_of(env, am_invalid_value, argv[2]);
    size_t code = ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(c->ctx), cparams[row].param, value);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    return am_ok;
}

// The inverse of the setter: the same row turns the library's int back into the form the setter
// accepts, so a value read can be written back.
static QmbNifTerm get_compress_parameter_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZSTD_CONTEXT_ARG(&compression)
    int row = cparam_row(argv[1]);
    if (row < 0)
        return badarg_of(env, am_invalid_key, argv[1]);
    int value;
    size_t code = ZSTD_CCtx_getParameter(static_cast<ZSTD_CCtx*>(c->ctx), cparams[row].param, &value);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    switch (cparams[row].form) {
    case FORM_BOOL:
        return value ? am_true : am_false;
    case FORM_STRATEGY:
        // The number comes from the library and is about to be an index, so one outside the
        // strategy table is answered with badarg instead of being read out of bounds.
        if (value < 0 || static_cast<size_t>(value) >= ZSTD_STRATEGIES)
            return qnif_make_badarg(env);
        return *strategies[value];
    case FORM_INT:
        break;
    }
    return qnif_make_int(env, value);
}

// Announces the total input size of the next frame, which lets the library write it into the frame
// header. The promise holds for one frame, and ending that frame with a different amount of input
// is an error.
static QmbNifTerm set_pledged_src_size_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZSTD_CONTEXT_ARG(&compression)
    unsigned long size;
    if (!qnif_get_ulong(env, argv[1], &size))
        return wrong_argument(env);
    size_t code = ZSTD_CCtx_setPledgedSrcSize(static_cast<ZSTD_CCtx*>(c->ctx), size);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    return am_ok;
}

// Checks the value before the key, unlike its compression counterpart: with both wrong, the caller
// gets the answer for the value.
static QmbNifTerm set_decompress_parameter_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZSTD_CONTEXT_ARG(&decompression)
    int value;
    if (!qnif_get_int(env, argv[2], &value))
        return wrong_argument(env);
    // The one decompression parameter offered. It caps the window a frame may demand, and with it
    // the memory that a streaming decoder has to allocate.
    if (argv[1] != am_windowLogMax)
        return badarg_of(env, am_invalid_key, argv[1]);
    size_t code = ZSTD_DCtx_setParameter(static_cast<ZSTD_DCtx*>(c->ctx), ZSTD_d_windowLogMax, value);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    return am_ok;
}

static QmbNifTerm get_decompress_parameter_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    ZSTD_CONTEXT_ARG(&decompression)
    if (argv[1] != am_windowLogMax)
        return badarg_of(env, am_invalid_key, argv[1]);
    int value;
    size_t code = ZSTD_DCtx_getParameter(static_cast<ZSTD_DCtx*>(c->ctx), ZSTD_d_windowLogMax, &value);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    return qnif_make_int(env, value);
}

// ---------------------------------------------------------------------------
// Streaming

// The percent of a time slice that consuming `consumed` bytes costs: one
// percent per KiB, at least 1 and at most 100.
static int slice_cost(size_t consumed)
{
    // Integer division rounds down: 5000 bytes give 4 percent, 100 bytes give 0 and are raised to
    // 1, and 300000 bytes give 292 and are cut to 100.
    size_t percent = consumed / 1024;
    if (percent < 1)
        return 1;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

// Aborts the frame after a failed call, so that the context starts a new
// one (parameters and dictionary kept), and answers the exception.
static QmbNifTerm abort_frame(qnif_environment_t* env, const ZstdKind* kind, ZstdContext* c, QmbNifTerm exception)
{
    // Callers build the exception before this runs, as it is an argument, so the reset cannot
    // disturb the error they report. Without it, later input would be taken as part of the broken
    // frame.
    kind->reset(c->ctx);
    c->first_call = 0;
    c->mid_frame = 0;
    return exception;
}

// Answers {continue, Rest, Output} when input is left, {continue, Output} when it wants new input,
// {flush, Output} when the input has ended but output is still waiting, and {done, Output} at the
// end. Rest has to be sent again with the same end flag, and flush asks for another call with
// empty input and the end flag.
static QmbNifTerm stream(qnif_environment_t* env, const QmbNifTerm argv[], const ZstdKind* kind)
{
    ZSTD_CONTEXT_ARG(kind)
    bool end = argv[2] == am_true;
    QmbNifBinary data;
    if (!qnif_inspect_binary(env, argv[1], &data))
        return abort_frame(env, kind, c, wrong_argument(env));
    size_t out_size = kind->out_size();
    if (kind == &decompression && !c->first_call) {
        // No input came and none will follow, so the empty input itself serves as the output. The
        // library is not called and first_call stays 0.
        if (data.size == 0 && end)
            return qnif_make_tuple(env, 2, am_done, argv[1]);
        // A frame that says its size and is smaller than a chunk gets an
        // output binary of just that size.
        unsigned long long known = ZSTD_findDecompressedSize(data.data, data.size);
        // The search succeeds when the data consists of whole frames that state their sizes. A
        // complete frame of 300 bytes of content then gets a 300-byte binary, while a partial
        // frame yields an error value and keeps the full chunk.
        if (known != ZSTD_CONTENTSIZE_UNKNOWN && known != ZSTD_CONTENTSIZE_ERROR && known < out_size)
            out_size = known;
        // Later calls skip the search and use full chunks, until a reset or an aborted frame
        // clears this again.
        c->first_call = 1;
    }
    QmbNifBinary out;
    if (!qnif_alloc_binary(out_size, &out))
        return abort_frame(env, kind, c, qnif_make_badarg(env));
    ZSTD_inBuffer in_buffer = {data.data, data.size, 0};
    ZSTD_outBuffer out_buffer = {out.data, out_size, 0};
    size_t code;
    // One step may stop early, for instance at the end of a frame, so it repeats until the input
    // or the room runs out. Frames that follow each other thus decode into the same output. The
    // test comes last because a call with empty input still needs one step, to flush or to end the
    // frame.
    do {
        code = kind->step(c->ctx, &out_buffer, &in_buffer, end);
        if (ZSTD_isError(code)) {
            // No term holds the buffer yet, so each failure path up to qnif_make_binary has to
            // release it.
            qnif_release_binary(&out);
            return abort_frame(env, kind, c, zstd_error(env, code));
        }
        // A step that moved no bytes says nothing new about the frame. Called with empty input
        // after a finished frame, the library returns a nonzero hint for the next header, and
        // recording that would make a complete stream look cut short.
        if (in_buffer.pos > 0 || out_buffer.pos > 0)
            c->mid_frame = code != 0;
    } while (in_buffer.pos < in_buffer.size && out_buffer.pos < out_buffer.size);

    // A full buffer may mean that the library holds more output. That is why the check for a
    // cut-off frame below waits for a call that leaves room to spare.
    bool full = out_buffer.pos == out_buffer.size;
    bool consumed_all = in_buffer.pos == in_buffer.size;
    // Decompression told that the input ends while the library still waits
    // for the rest of a frame: the frame was cut short, and answering done
    // would pass a truncated frame off as complete.
    if (kind == &decompression && end && consumed_all && !full && c->mid_frame) {
        qnif_release_binary(&out);
        return abort_frame(env, kind, c, zstd_error(env, static_cast<size_t>(-ZSTD_error_srcSize_wrong)));
    }
    // Shrinks the binary to what was written: a chunk of 131072 bytes holding 9000 keeps 9000,
    // instead of carrying the unused rest around with the term.
    if (!qnif_realloc_binary(&out, out_buffer.pos)) {
        qnif_release_binary(&out);
        return abort_frame(env, kind, c, qnif_raise_exception(env, am_error));
    }
    QmbNifTerm output = qnif_make_binary(env, &out);
    // The charge follows the input, so a call that merely flushes costs the minimum of 1 percent.
    qnif_consume_timeslice(env, slice_cost(in_buffer.pos));
    // A full buffer alone does not mean flush: when the output fits exactly, code is 0 and the
    // answer is done.
    if (end && consumed_all)
        return qnif_make_tuple(env, 2, full && code != 0 ? am_flush : am_done, output);
    if (!consumed_all) {
        // The rest refers to the caller's binary and copies nothing. With 131072 of 300000 bytes
        // consumed, it starts at 131072 and is 168928 bytes long.
        QmbNifTerm rest = qnif_make_sub_binary(env, argv[1], in_buffer.pos, in_buffer.size - in_buffer.pos);
        return qnif_make_tuple(env, 3, am_continue, rest, output);
    }
    // The input was consumed but has not ended. The output may well be empty, as the library can
    // hold data back until more arrives.
    return qnif_make_tuple(env, 2, am_continue, output);
}

static QmbNifTerm compress_stream_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return stream(env, argv, &compression);
}

static QmbNifTerm decompress_stream_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return stream(env, argv, &decompression);
}

// ---------------------------------------------------------------------------
// Prepared dictionaries

// A dictionary resource over a private copy of the bytes of argv[0], built
// by make; none when make fails (the copy is freed).
static QmbNifTerm new_dictionary(qnif_environment_t* env, QmbNifTerm bytes, QmbNifResourceType* type,
                                 void* (*make)(const void* data, size_t size, int level), int level,
                                 QmbNifTerm invalid)
{
    // The bytes are copied into an environment of their own because the library dictionary refers
    // to them for its whole life, long after the caller's term may be gone.
    qnif_environment_t* copy_env = qnif_alloc_env();
    QmbNifBinary copy;
    // Inspects the copy and not the original, so that the data pointer leads into copy_env. The
    // result is not checked, as both callers have tested that the term is a binary.
    qnif_inspect_binary(copy_env, qnif_make_copy(copy_env, bytes), &copy);
    void* dict = make(copy.data, copy.size, level);
    // The library answers null without a reason, so the caller gets {error, Invalid} as a return
    // value, not an exception.
    if (!dict) {
        qnif_free_env(copy_env);
        return qnif_make_tuple(env, 2, am_error, invalid);
    }
    // Allocated after the dictionary exists, so the destructor does not meet a half-built one.
    ZstdDict* d = static_cast<ZstdDict*>(qnif_alloc_resource(type, sizeof(ZstdDict)));
    d->dict = dict;
    d->env = copy_env;
    QmbNifTerm result = qnif_make_resource(env, d);
    qnif_release_resource(d);
    return result;
}

static void* make_cdict(const void* data, size_t size, int level)
{
    // By reference saves a second copy, as new_dictionary already owns one. The compression
    // parameters are fixed here from the level and the dictionary size, with 0 standing for an
    // unknown input size.
    return ZSTD_createCDict_advanced(data, size, ZSTD_dlm_byRef, ZSTD_dct_auto, ZSTD_getCParams(level, 0, size),
                                     zstd_memory);
}

// The level is there to fit the signature that new_dictionary expects. Decompression has no
// levels, and create_ddict_nif passes 0.
static void* make_ddict(const void* data, size_t size, int level)
{
    return ZSTD_createDDict_advanced(data, size, ZSTD_dlm_byRef, ZSTD_dct_auto, zstd_memory);
}

// Runs on a dirty scheduler, since digesting a large dictionary can take far longer than a normal
// call may.
static QmbNifTerm create_cdict_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int level;
    if (!qnif_is_binary(env, argv[0]) || !qnif_get_int(env, argv[1], &level))
        return qnif_make_badarg(env);
    return new_dictionary(env, argv[0], cdict_type, make_cdict, level, am_invalid_compress_dict);
}

static QmbNifTerm create_ddict_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (!qnif_is_binary(env, argv[0]))
        return qnif_make_badarg(env);
    return new_dictionary(env, argv[0], ddict_type, make_ddict, 0, am_invalid_decompress_dict);
}

static QmbNifTerm getDictId_fromCDict_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    void* object;
    if (!qnif_get_resource(env, argv[0], cdict_type, &object))
        return qnif_make_badarg(env);
    // The identifier is 0 for a dictionary of raw content, which has no header to carry one.
    return qnif_make_uint(env, ZSTD_getDictID_fromCDict(static_cast<ZSTD_CDict*>(static_cast<ZstdDict*>(object)->dict)));
}

static QmbNifTerm getDictId_fromDDict_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    void* object;
    if (!qnif_get_resource(env, argv[0], ddict_type, &object))
        return qnif_make_badarg(env);
    return qnif_make_uint(env, ZSTD_getDictID_fromDDict(static_cast<ZSTD_DDict*>(static_cast<ZstdDict*>(object)->dict)));
}

static QmbNifTerm getDictId_fromDict_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifBinary bytes;
    if (!qnif_inspect_iolist_as_binary(env, argv[0], &bytes))
        return qnif_make_badarg(env);
    return qnif_make_uint(env, ZSTD_getDictID_fromDict(bytes.data, bytes.size));
}

// Answers 0 when the frame names no dictionary, and also when the bytes are too few or not a
// frame, so 0 does not prove that none is needed.
static QmbNifTerm getDictId_fromFrame_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifBinary bytes;
    if (!qnif_inspect_iolist_as_binary(env, argv[0], &bytes))
        return qnif_make_badarg(env);
    return qnif_make_uint(env, ZSTD_getDictID_fromFrame(bytes.data, bytes.size));
}

// Reads the header at the start of the bytes without decompressing anything, so the first part of
// a frame is enough. Success is {ok, Map}.
static QmbNifTerm get_frame_header_nif(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifBinary bytes;
    if (!qnif_inspect_iolist_as_binary(env, argv[0], &bytes))
        return qnif_make_badarg(env);
    ZSTD_frameHeader header;
    size_t code = ZSTD_getFrameHeader(&header, bytes.data, bytes.size);
    if (ZSTD_isError(code))
        return zstd_error(env, code);
    // Fewer bytes than a header: the library asks for more instead of
    // filling the record.
    if (code > 0)
        return zstd_error(env, static_cast<size_t>(-ZSTD_error_srcSize_wrong));
    // Keys and values pair up by position, so both arrays must change together. The checksumFlag
    // atom comes from the compression parameter list.
    QmbNifTerm keys[] = {am_frameContentSize, am_windowSize, am_blockSizeMax, am_frameType,
                         am_headerSize,       am_dictID,     am_checksumFlag};
    // A frame may leave out its content size. The library marks that with a special value, which
    // becomes undefined here so that it is not mistaken for a huge size.
    QmbNifTerm values[] = {
        header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? am_undefined
                                                            : qnif_make_ulong(env, header.frameContentSize),
        qnif_make_ulong(env, header.windowSize),
        qnif_make_uint(env, header.blockSizeMax),
        header.frameType == ZSTD_frame ? am_ZSTD_frame : am_ZSTD_skippableFrame,
        qnif_make_uint(env, header.headerSize),
        qnif_make_uint(env, header.dictID),
        header.checksumFlag ? am_true : am_false,
    };
    QmbNifTerm map;
    if (!qnif_make_map_from_arrays(env, keys, values, sizeof keys / sizeof keys[0], &map))
        return qnif_make_badarg(env);
    return qnif_make_tuple(env, 2, am_ok, map);
}

// ---------------------------------------------------------------------------
// The library

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
// Atoms take their text from the same names as their variables. They are made before anything can
// be called, because the lookup tables read them through pointers.
#define ZSTD_ATOM_MAKE(name) am_##name = qnif_make_atom(env, #name);
    ZSTD_ATOM_LIST(ZSTD_ATOM_MAKE)
#undef ZSTD_ATOM_MAKE
#define ZSTD_PARAM_ATOM_MAKE(name, param, form) am_##name = qnif_make_atom(env, #name);
    ZSTD_CPARAM_LIST(ZSTD_PARAM_ATOM_MAKE)
#undef ZSTD_PARAM_ATOM_MAKE
#define ZSTD_STRATEGY_MAKE(name) am_strategy_##name = qnif_make_atom(env, #name);
    ZSTD_STRATEGY_LIST(ZSTD_STRATEGY_MAKE)
#undef ZSTD_STRATEGY_MAKE
    static const QmbNifResourceTypeInit cctx_init = {cctx_dtor, nullptr, nullptr, 3, nullptr};
    static const QmbNifResourceTypeInit dctx_init = {dctx_dtor, nullptr, nullptr, 3, nullptr};
    static const QmbNifResourceTypeInit cdict_init = {cdict_dtor, nullptr, nullptr, 3, nullptr};
    static const QmbNifResourceTypeInit ddict_init = {ddict_dtor, nullptr, nullptr, 3, nullptr};
    int tried;
    // Each type is tied to its destructor, which is how an abandoned context or dictionary gives
    // back the library's memory.
    cctx_type = qnif_init_resource_type(env, "ZstdCompressContext", &cctx_init, QMB_NIF_RT_CREATE, &tried);
    dctx_type = qnif_init_resource_type(env, "ZstdDecompressContext", &dctx_init, QMB_NIF_RT_CREATE, &tried);
    cdict_type = qnif_init_resource_type(env, "ZstdCompressDict", &cdict_init, QMB_NIF_RT_CREATE, &tried);
    // The decompression dictionaries' type carries the same name as the
    // compression ones' (the two are told apart by their handles), so it is
    // opened under a name of its own in the library's type table.
    ddict_type = qnif_init_resource_type(env, "ZstdDecompressDict", &ddict_init, QMB_NIF_RT_CREATE, &tried);
    // One missing type fails the whole load with a nonzero result, so the calls can use the
    // handles without checking them.
    return cctx_type && dctx_type && cdict_type && ddict_type ? 0 : 1;
}

// Returns success and changes nothing: the state lives in the statics that load fills, not in
// priv_data.
static int upgrade(qnif_environment_t* env, void** priv_data, void** old_priv_data, QmbNifTerm load_info)
{
    return 0;
}

static void unload(qnif_environment_t* env, void* priv_data)
{
}

// The arity in each row must cover the argv entries its function reads. Calls that digest a whole
// dictionary are marked as dirty CPU jobs, while referencing a prepared one stores a pointer and
// runs on a normal scheduler. The streaming calls stay there too, because they bound their work by
// the output chunk.
static QmbNifFunc zstd_funcs[] = {
    {"init_compress_nif", 0, init_compress_nif, 0},
    {"init_decompress_nif", 0, init_decompress_nif, 0},
    {"load_compress_dictionary_nif", 2, load_compress_dictionary_nif, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"ref_compress_dictionary_nif", 2, ref_compress_dictionary_nif, 0},
    {"set_compress_parameter_nif", 3, set_compress_parameter_nif, 0},
    {"get_compress_parameter_nif", 2, get_compress_parameter_nif, 0},
    {"set_pledged_src_size_nif", 2, set_pledged_src_size_nif, 0},
    {"load_decompress_dictionary_nif", 2, load_decompress_dictionary_nif, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"ref_decompress_dictionary_nif", 2, ref_decompress_dictionary_nif, 0},
    {"set_decompress_parameter_nif", 3, set_decompress_parameter_nif, 0},
    {"get_decompress_parameter_nif", 2, get_decompress_parameter_nif, 0},
    {"compress_stream_nif", 3, compress_stream_nif, 0},
    {"decompress_stream_nif", 3, decompress_stream_nif, 0},
    {"compress_reset_nif", 1, compress_reset_nif, 0},
    {"decompress_reset_nif", 1, decompress_reset_nif, 0},
    {"compress_close_nif", 1, compress_close_nif, 0},
    {"decompress_close_nif", 1, decompress_close_nif, 0},
    {"create_cdict_nif", 2, create_cdict_nif, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"create_ddict_nif", 1, create_ddict_nif, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"getDictId_fromCDict_nif", 1, getDictId_fromCDict_nif, 0},
    {"getDictId_fromDDict_nif", 1, getDictId_fromDDict_nif, 0},
    {"getDictId_fromDict_nif", 1, getDictId_fromDict_nif, 0},
    {"getDictId_fromFrame_nif", 1, getDictId_fromFrame_nif, 0},
    {"get_frame_header_nif", 1, get_frame_header_nif, 0},
};

const QmbNifEntry* zstd_nif_entry(void)
{
    // Static, so the returned pointer stays valid after the call and is the same each time.
    static QmbNifEntry entry = QRTS_BUILTIN_NIF_ENTRY("zstd", zstd_funcs, load, upgrade, unload);
    return &entry;
}
