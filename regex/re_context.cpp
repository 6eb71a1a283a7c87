// Memory control and the four kinds of context: creation with the defaults,
// copies, freeing and the setters.
#include <cstdlib>
#include <cstring>

#include "regex/re_format.h"

// Creates, copies, frees and configures contexts, each of which carries its own allocator.
// re_memctl_malloc writes the ReMemctl into the start of a new block, and later copies and frees
// read it from there, so a block goes back to the allocator it came from. Creation fills the block
// from a constant default object and then restores that allocator. The setters work in place on
// one context; those that check their argument return an error code before writing anything.
void* re_default_malloc(size_t size, void* memory_data)
{
    (void)memory_data;
    return malloc(size);
}

void re_default_free(void* block, void* memory_data)
{
    (void)memory_data;
    free(block);
}

static const ReMemctl default_memctl = {re_default_malloc, re_default_free, nullptr};

// Writes the memory control over the first bytes of the new block, so size must be at least
// sizeof(ReMemctl) and the type placed there must have its ReMemctl as first member. The rest of
// the block is left uninitialised. Returns null when the allocator does.
void* re_memctl_malloc(size_t size, const ReMemctl* memctl)
{
    if (memctl == nullptr)
        memctl = &default_memctl;
    void* block = memctl->malloc(size, memctl->memory_data);
    if (block != nullptr)
        memcpy(block, memctl, sizeof(ReMemctl));
    return block;
}

// Initialised by position, so the entries must keep the field order of the struct. New compile
// contexts start as a copy of this object.
const pcre2_compile_context re_default_compile_context = {
    default_memctl,
    nullptr,                         // stack guard
    nullptr,                         // its data
    nullptr,                         // tables: the built-in ones
    PCRE2_UNSET,                     // maximum pattern length
    PCRE2_UNSET,                     // maximum compiled length
    PCRE2_BSR_UNICODE,
    PCRE2_NEWLINE_LF,
    RE_DEFAULT_PARENS_NEST_LIMIT,
    0,                               // extra options
    RE_DEFAULT_MAX_VARLOOKBEHIND,
    RE_OPTIMIZATION_ALL};

const pcre2_match_context re_default_match_context = {
    default_memctl,
    nullptr, nullptr,                // callout
    nullptr, nullptr,                // substitute callout
    nullptr, nullptr,                // substitute case callout
    PCRE2_UNSET,                     // offset limit
    RE_DEFAULT_HEAP_LIMIT,
    RE_DEFAULT_MATCH_LIMIT,
    RE_DEFAULT_DEPTH_LIMIT};

static const pcre2_convert_context default_convert_context = {default_memctl, '/', '\\'};

// A new context of type T: the defaults, with the general context's memory
// control when one is given.
template <typename T>
static T* create_context(const T& defaults, pcre2_general_context* gcontext)
{
    // A null pointer here makes re_memctl_malloc fall back to default_memctl.
    const ReMemctl* memctl = gcontext != nullptr ? &gcontext->memctl : nullptr;
    T* context = (T*)re_memctl_malloc(sizeof(T), memctl);
    if (context == nullptr)
        return nullptr;
    // Assigning the defaults overwrites the whole object, including the allocator just stored by
    // re_memctl_malloc. Without saving and restoring it, a block from a caller's allocator would
    // later be passed to free().
    ReMemctl own = context->memctl;
    *context = defaults;
    context->memctl = own;
    return context;
}

// Allocates with the source's own allocator and copies the whole struct, memory control included,
// so the copy is freed through the same functions. Pointers such as the tables or callout data are
// copied as pointers: both contexts share what they point to. The source must not be null; a
// failed allocation returns null.
template <typename T>
static T* copy_context(const T* context)
{
    T* copy = (T*)context->memctl.malloc(sizeof(T), context->memctl.memory_data);
    if (copy != nullptr)
        memcpy((void*)copy, (const void*)context, sizeof(T));
    return copy;
}

// Accepts null. The memory control lies inside the block being freed, so nothing may read the
// context after this call.
template <typename T>
static void free_context(T* context)
{
    if (context != nullptr)
        context->memctl.free(context, context->memctl.memory_data);
}

// Each null function is replaced on its own, so a caller who passes just one gets it paired with
// malloc or free and must make sure the two fit together.
pcre2_general_context* pcre2_general_context_create(pcre2_malloc_fn private_malloc,
                                                    pcre2_free_fn private_free, void* memory_data)
{
    ReMemctl memctl = {private_malloc != nullptr ? private_malloc : re_default_malloc,
                       private_free != nullptr ? private_free : re_default_free, memory_data};
    // The local memctl may go out of scope, as its contents are copied into the block; memory_data
    // itself is kept as a bare pointer.
    return (pcre2_general_context*)re_memctl_malloc(sizeof(pcre2_general_context), &memctl);
}

// Only the memory control is taken from gcontext, by value, so the general context may be freed
// before the new one. Whatever memory_data points to must live on.
pcre2_compile_context* pcre2_compile_context_create(pcre2_general_context* gcontext)
{
    return create_context(re_default_compile_context, gcontext);
}

pcre2_match_context* pcre2_match_context_create(pcre2_general_context* gcontext)
{
    return create_context(re_default_match_context, gcontext);
}

pcre2_convert_context* pcre2_convert_context_create(pcre2_general_context* gcontext)
{
    return create_context(default_convert_context, gcontext);
}

pcre2_general_context* pcre2_general_context_copy(pcre2_general_context* gcontext)
{
    return copy_context(gcontext);
}

pcre2_compile_context* pcre2_compile_context_copy(pcre2_compile_context* ccontext)
{
    return copy_context(ccontext);
}

pcre2_match_context* pcre2_match_context_copy(pcre2_match_context* mcontext)
{
    return copy_context(mcontext);
}

pcre2_convert_context* pcre2_convert_context_copy(pcre2_convert_context* cvcontext)
{
    return copy_context(cvcontext);
}

void pcre2_general_context_free(pcre2_general_context* gcontext)
{
    free_context(gcontext);
}

void pcre2_compile_context_free(pcre2_compile_context* ccontext)
{
    free_context(ccontext);
}

void pcre2_match_context_free(pcre2_match_context* mcontext)
{
    free_context(mcontext);
}

void pcre2_convert_context_free(pcre2_convert_context* cvcontext)
{
    free_context(cvcontext);
}

// ---------------------------------------------------------------- compile context

int pcre2_set_character_tables(pcre2_compile_context* ccontext, const uint8_t* tables)
{
    // Stores the pointer without copying the tables, so they must outlive their use through this
    // context. Null goes back to the built-in ones.
    ccontext->tables = tables;
    return 0;
}

int pcre2_set_max_pattern_length(pcre2_compile_context* ccontext, PCRE2_SIZE length)
{
    ccontext->max_pattern_length = length;
    return 0;
}

int pcre2_set_max_pattern_compiled_length(pcre2_compile_context* ccontext, PCRE2_SIZE length)
{
    ccontext->max_pattern_compiled_length = length;
    return 0;
}

int pcre2_set_max_varlookbehind(pcre2_compile_context* ccontext, uint32_t max)
{
    ccontext->max_varlookbehind = max;
    return 0;
}

int pcre2_set_parens_nest_limit(pcre2_compile_context* ccontext, uint32_t limit)
{
    ccontext->parens_nest_limit = limit;
    return 0;
}

int pcre2_set_compile_extra_options(pcre2_compile_context* ccontext, uint32_t extra_options)
{
    ccontext->extra_options = extra_options;
    return 0;
}

int pcre2_set_compile_recursion_guard(pcre2_compile_context* ccontext, pcre2_recursion_guard_fn guard,
                                      void* user_data)
{
    ccontext->stack_guard = guard;
    ccontext->stack_guard_data = user_data;
    return 0;
}

int pcre2_set_bsr(pcre2_compile_context* ccontext, uint32_t value)
{
    if (value != PCRE2_BSR_UNICODE && value != PCRE2_BSR_ANYCRLF)
        return PCRE2_ERROR_BADDATA;
    // The check has to precede this narrowing: 0x10001 would otherwise be cut to 1.
    ccontext->bsr_convention = (uint16_t)value;
    return 0;
}

int pcre2_set_newline(pcre2_compile_context* ccontext, uint32_t value)
{
    // A range test is enough because the PCRE2_NEWLINE_ values are consecutive from CR to NUL.
    if (value < PCRE2_NEWLINE_CR || value > PCRE2_NEWLINE_NUL)
        return PCRE2_ERROR_BADDATA;
    ccontext->newline_convention = (uint16_t)value;
    return 0;
}

// Two directives replace the whole flag set; the others switch a single bit and keep the rest, so
// the order of calls matters: NONE followed by one "on" directive leaves just that optimisation
// enabled.
int pcre2_set_optimize(pcre2_compile_context* ccontext, uint32_t directive)
{
    if (ccontext == nullptr)
        return PCRE2_ERROR_NULL;
    switch (directive) {
    case PCRE2_OPTIMIZATION_NONE:
        ccontext->optimization_flags = 0;
        return 0;
    case PCRE2_OPTIMIZATION_FULL:
        ccontext->optimization_flags = RE_OPTIMIZATION_ALL;
        return 0;
    default:
        break;
    }
    // Keeps the subtraction below from wrapping and the shift count small.
    if (directive < PCRE2_AUTO_POSSESS || directive > PCRE2_START_OPTIMIZE_OFF)
        return PCRE2_ERROR_BADOPTION;
    // Directives come in pairs from 64: on (even) and off (odd), one pair per
    // optimisation bit.
    uint32_t bit = 1u << ((directive - PCRE2_AUTO_POSSESS) / 2);
    // For example 67 gives (67 - 64) / 2 = 1, so bit is 2, and being odd it clears that bit; 66
    // sets the same one.
    if ((directive & 1) != 0)
        ccontext->optimization_flags &= ~bit;
    else
        ccontext->optimization_flags |= bit;
    return 0;
}

// ---------------------------------------------------------------- match context

int pcre2_set_callout(pcre2_match_context* mcontext, pcre2_callout_fn callout, void* callout_data)
{
    // The function and its data are replaced together; passing null for both restores the state of
    // a new context.
    mcontext->callout = callout;
    mcontext->callout_data = callout_data;
    return 0;
}

int pcre2_set_substitute_callout(pcre2_match_context* mcontext, pcre2_substitute_callout_fn callout,
                                 void* callout_data)
{
    mcontext->substitute_callout = callout;
    mcontext->substitute_callout_data = callout_data;
    return 0;
}

int pcre2_set_substitute_case_callout(pcre2_match_context* mcontext,
                                      pcre2_substitute_case_callout_fn callout, void* callout_data)
{
    mcontext->substitute_case_callout = callout;
    mcontext->substitute_case_callout_data = callout_data;
    return 0;
}

int pcre2_set_heap_limit(pcre2_match_context* mcontext, uint32_t limit)
{
    mcontext->heap_limit = limit;
    return 0;
}

int pcre2_set_match_limit(pcre2_match_context* mcontext, uint32_t limit)
{
    mcontext->match_limit = limit;
    return 0;
}

int pcre2_set_depth_limit(pcre2_match_context* mcontext, uint32_t limit)
{
    mcontext->depth_limit = limit;
    return 0;
}

// Writes the same field as pcre2_set_depth_limit, so whichever of the two is called last wins.
int pcre2_set_recursion_limit(pcre2_match_context* mcontext, uint32_t limit)
{
    return pcre2_set_depth_limit(mcontext, limit);
}

int pcre2_set_offset_limit(pcre2_match_context* mcontext, PCRE2_SIZE limit)
{
    mcontext->offset_limit = limit;
    return 0;
}

// Accepts and ignores its arguments: the context keeps the allocator it was created with, and the
// functions given here are not called.
int pcre2_set_recursion_memory_management(pcre2_match_context* mcontext,
                                          void* (*private_malloc)(size_t, void*),
                                          void (*private_free)(void*, void*), void* memory_data)
{
    (void)mcontext;
    (void)private_malloc;
    (void)private_free;
    (void)memory_data;
    return 0;
}

// ---------------------------------------------------------------- conversion context

int pcre2_set_glob_separator(pcre2_convert_context* cvcontext, uint32_t separator)
{
    if (separator != '/' && separator != '\\' && separator != '.')
        return PCRE2_ERROR_BADDATA;
    cvcontext->glob_separator = separator;
    return 0;
}

int pcre2_set_glob_escape(pcre2_convert_context* cvcontext, uint32_t escape)
{
    // Punctuation of the "C" locale.
    bool punct = escape < 256 &&
                 (re_default_tables[RE_CBITS_OFFSET + RE_CBIT_PUNCT + escape / 8] & (1u << (escape % 8))) != 0;
    // Zero is let through separately, since NUL is not punctuation. In the test above, the bound
    // of 256 comes first to keep the index inside the 32-byte bitmap; a backslash, 92, is then
    // looked up in byte 92 / 8 = 11, bit 92 % 8 = 4.
    if (escape != 0 && !punct)
        return PCRE2_ERROR_BADDATA;
    cvcontext->glob_escape = escape;
    return 0;
}
