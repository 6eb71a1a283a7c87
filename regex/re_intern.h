// The layouts of the engine's interface objects (contexts and match data)
// and the memory-control record they all begin with. Only the engine's own
// files include this; callers see the objects through re_api.h.
#pragma once

#include <cstddef>

#include "base/qrts_base.h"
#include "regex/re_api.h"

// Memory control: how an object was allocated and is to be freed. Every
// engine object (contexts, match data, compiled patterns, substring copies
// and lists) starts with a copy of the record of the
// context it was made from and is freed through that copy; a saved match
// state is freed through its match data's record.
struct ReMemctl {
    pcre2_malloc_fn malloc;
    pcre2_free_fn free;
    void* memory_data;
};

// The system's allocator as memory functions (the default record).
void* re_default_malloc(size_t size, void* memory_data);
void re_default_free(void* block, void* memory_data);

// Allocates size bytes (at least sizeof(ReMemctl)) through memctl, or the
// system's allocator when memctl is null, and copies the record (the
// default record for null) into the block's first bytes. Null on failure.
void* re_memctl_malloc(size_t size, const ReMemctl* memctl);

struct pcre2_general_context {
    ReMemctl memctl;
};

// Defaults of a compile context; the default limits of a match context.
#define RE_DEFAULT_PARENS_NEST_LIMIT 10000u
#define RE_DEFAULT_MAX_VARLOOKBEHIND 255u
#define RE_DEFAULT_HEAP_LIMIT 20000000u  // KiB
#define RE_DEFAULT_MATCH_LIMIT 10000000u
#define RE_DEFAULT_DEPTH_LIMIT 10000000u
// Optimisation flags: bit 0 auto-possessification, bit 1 dot-star anchoring,
// bit 2 start-of-match optimisations (the header's optimization flags).
#define RE_OPTIMIZATION_AUTO_POSSESS 0x1u
#define RE_OPTIMIZATION_DOTSTAR_ANCHOR 0x2u
#define RE_OPTIMIZATION_START_OPTIMIZE 0x4u
#define RE_OPTIMIZATION_ALL 0x7u

struct pcre2_compile_context {
    ReMemctl memctl;
    pcre2_recursion_guard_fn stack_guard;
    void* stack_guard_data;
    const uint8_t* tables;          // null: the built-in default tables
    PCRE2_SIZE max_pattern_length;  // PCRE2_UNSET: no limit
    PCRE2_SIZE max_pattern_compiled_length;
    uint16_t bsr_convention;
    uint16_t newline_convention;
    uint32_t parens_nest_limit;
    uint32_t extra_options;
    uint32_t max_varlookbehind;
    uint32_t optimization_flags;
};

struct pcre2_match_context {
    ReMemctl memctl;
    pcre2_callout_fn callout;
    void* callout_data;
    pcre2_substitute_callout_fn substitute_callout;
    void* substitute_callout_data;
    pcre2_substitute_case_callout_fn substitute_case_callout;
    void* substitute_case_callout_data;
    PCRE2_SIZE offset_limit;  // PCRE2_UNSET: none
    uint32_t heap_limit;      // KiB
    uint32_t match_limit;
    uint32_t depth_limit;
};

struct pcre2_convert_context {
    ReMemctl memctl;
    uint32_t glob_separator;
    uint32_t glob_escape;
};

// A compile context with the defaults and the system's memory functions
// (pcre2_compile uses it when none is given).
extern const pcre2_compile_context re_default_compile_context;

// A match context with the defaults and the system's memory functions (the
// match entry uses it when none is given, with the pattern's memory
// functions put in).
extern const pcre2_match_context re_default_match_context;

// Bytes of a backtracking frame of the matcher before its offset vector,
// which holds one pair of offsets per capture group: a pattern's frame size
// is RE_FRAME_FIXED_SIZE + 16 x its highest group number (the matcher's
// frame layout must keep to it; pattern information reports it).
#define RE_FRAME_FIXED_SIZE 144

// Match data flags.
#define RE_MD_COPIED_SUBJECT 0x01u  // subject is the match data's own copy
// Matcher kinds (the only one: the backtracking interpreter).
#define RE_MATCHEDBY_INTERPRETER 0

// The match data: the results of the last match, the matcher's frame vector
// and the resumable-match additions. The caller sets work_budget before every
// pcre2_match call and saved_state_slot before the first; pcre2_match
// decrements the budget and leaves what is left, and keeps its suspended
// state in *saved_state_slot (null while no match is suspended).
struct pcre2_match_data {
    ReMemctl memctl;
    const pcre2_code* code;       // the pattern last matched
    PCRE2_SPTR subject;           // the subject last matched (maybe the own copy)
    PCRE2_SPTR mark;              // the last (*MARK) name, or null
    void* heapframes;             // the backtracking frame vector
    PCRE2_SIZE heapframes_size;   // its recorded size (one spare frame beyond)
    PCRE2_SIZE subject_length;
    PCRE2_SIZE start_offset;
    PCRE2_SIZE leftchar;          // offsets of the leftmost and rightmost code
    PCRE2_SIZE rightchar;         // units inspected, and of the match start
    PCRE2_SIZE startchar;
    uint8_t matchedby;
    uint8_t flags;                // RE_MD_...
    uint16_t oveccount;           // offset pairs, 1..65535
    uint32_t options;             // match options of the last call
    int rc;                       // result of the last match
    int work_budget;
    void** saved_state_slot;
    // Bytes allocated beyond heapframes_size: the spare frame slot where a
    // suspended matcher keeps its locals (one frame of the pattern that
    // allocated the vector, so a pattern with larger frames reallocates).
    PCRE2_SIZE heapframes_spare;
    PCRE2_SIZE ovector[];         // oveccount pairs (start, end); unset: PCRE2_UNSET
};
#define RE_MATCH_DATA_HEADER_SIZE 136
static_assert(offsetof(pcre2_match_data, ovector) == RE_MATCH_DATA_HEADER_SIZE,
              "the match data header is 136 bytes, the offset vector follows it");
