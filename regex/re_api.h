// The regular-expression engine's programming interface: the published
// interface of a PCRE2 10.47 library for 8-bit code units, under its names,
// without JIT, DFA matching, substitution or pattern conversion, and with
// the resumable-match additions: a work budget and a saved-state slot in the
// match data.
//
// Resumable matching, in short: the caller stores a budget of work units in
// the match data before every pcre2_match call and a slot (the address of a
// pointer-sized word it owns, null before a new match) before the first.
// When the budget is spent pcre2_match keeps its state in a block whose
// address it puts in the word and answers PCRE2_ERROR_YIELD; the caller
// repeats the call with a fresh budget (null code and subject) until another
// result comes, which equals the result of the same match made in one call.
// pcre2_free_saved_state releases the block and clears the word; the caller
// calls it after the final result of a match that yielded, or to give up.
//
// Objects are owned by their creator and freed with the matching _free
// function; every engine object is allocated and freed through the memory
// functions of the context it was made from (the system's malloc and free
// without one). Contexts are read-only once set up and may be shared by
// threads; a match data belongs to one match at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regex/re_error_list.h"

typedef uint8_t PCRE2_UCHAR;
typedef const PCRE2_UCHAR* PCRE2_SPTR;
typedef size_t PCRE2_SIZE;

// A subject or pattern length that means "up to the terminating zero".
#define PCRE2_ZERO_TERMINATED (~(PCRE2_SIZE)0)
// An offset-vector entry of a group that did not take part in the match, and
// an unset offset limit.
#define PCRE2_UNSET (~(PCRE2_SIZE)0)

// ---------------------------------------------------------------- options

// Compile options (pcre2_compile); the last three also match options.
#define PCRE2_ANCHORED 0x80000000u
#define PCRE2_NO_UTF_CHECK 0x40000000u
#define PCRE2_ENDANCHORED 0x20000000u
#define PCRE2_ALLOW_EMPTY_CLASS 0x00000001u
#define PCRE2_ALT_BSUX 0x00000002u
#define PCRE2_AUTO_CALLOUT 0x00000004u
#define PCRE2_CASELESS 0x00000008u
#define PCRE2_DOLLAR_ENDONLY 0x00000010u
#define PCRE2_DOTALL 0x00000020u
#define PCRE2_DUPNAMES 0x00000040u
#define PCRE2_EXTENDED 0x00000080u
#define PCRE2_FIRSTLINE 0x00000100u
#define PCRE2_MATCH_UNSET_BACKREF 0x00000200u
#define PCRE2_MULTILINE 0x00000400u
#define PCRE2_NEVER_UCP 0x00000800u
#define PCRE2_NEVER_UTF 0x00001000u
#define PCRE2_NO_AUTO_CAPTURE 0x00002000u
#define PCRE2_NO_AUTO_POSSESS 0x00004000u
#define PCRE2_NO_DOTSTAR_ANCHOR 0x00008000u
#define PCRE2_NO_START_OPTIMIZE 0x00010000u
#define PCRE2_UCP 0x00020000u
#define PCRE2_UNGREEDY 0x00040000u
#define PCRE2_UTF 0x00080000u
#define PCRE2_NEVER_BACKSLASH_C 0x00100000u
#define PCRE2_ALT_CIRCUMFLEX 0x00200000u
#define PCRE2_ALT_VERBNAMES 0x00400000u
#define PCRE2_USE_OFFSET_LIMIT 0x00800000u
#define PCRE2_EXTENDED_MORE 0x01000000u
#define PCRE2_LITERAL 0x02000000u
#define PCRE2_MATCH_INVALID_UTF 0x04000000u
#define PCRE2_ALT_EXTENDED_CLASS 0x08000000u

// Extra compile options (pcre2_set_compile_extra_options).
#define PCRE2_EXTRA_ALLOW_SURROGATE_ESCAPES 0x00000001u
#define PCRE2_EXTRA_BAD_ESCAPE_IS_LITERAL 0x00000002u
#define PCRE2_EXTRA_MATCH_WORD 0x00000004u
#define PCRE2_EXTRA_MATCH_LINE 0x00000008u
#define PCRE2_EXTRA_ESCAPED_CR_IS_LF 0x00000010u
#define PCRE2_EXTRA_ALT_BSUX 0x00000020u
#define PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK 0x00000040u
#define PCRE2_EXTRA_CASELESS_RESTRICT 0x00000080u
#define PCRE2_EXTRA_ASCII_BSD 0x00000100u
#define PCRE2_EXTRA_ASCII_BSS 0x00000200u
#define PCRE2_EXTRA_ASCII_BSW 0x00000400u
#define PCRE2_EXTRA_ASCII_POSIX 0x00000800u
#define PCRE2_EXTRA_ASCII_DIGIT 0x00001000u
#define PCRE2_EXTRA_PYTHON_OCTAL 0x00002000u
#define PCRE2_EXTRA_NO_BS0 0x00004000u
#define PCRE2_EXTRA_NEVER_CALLOUT 0x00008000u
#define PCRE2_EXTRA_TURKISH_CASING 0x00010000u

// Match options (pcre2_match), besides PCRE2_ANCHORED, PCRE2_ENDANCHORED and
// PCRE2_NO_UTF_CHECK.
#define PCRE2_NOTBOL 0x00000001u
#define PCRE2_NOTEOL 0x00000002u
#define PCRE2_NOTEMPTY 0x00000004u
#define PCRE2_NOTEMPTY_ATSTART 0x00000008u
#define PCRE2_PARTIAL_SOFT 0x00000010u
#define PCRE2_PARTIAL_HARD 0x00000020u
#define PCRE2_NO_JIT 0x00002000u
#define PCRE2_COPY_MATCHED_SUBJECT 0x00004000u
#define PCRE2_DISABLE_RECURSELOOP_CHECK 0x00040000u

// Newline conventions and what \R matches.
#define PCRE2_NEWLINE_CR 1
#define PCRE2_NEWLINE_LF 2
#define PCRE2_NEWLINE_CRLF 3
#define PCRE2_NEWLINE_ANY 4
#define PCRE2_NEWLINE_ANYCRLF 5
#define PCRE2_NEWLINE_NUL 6
#define PCRE2_BSR_UNICODE 1
#define PCRE2_BSR_ANYCRLF 2

// pcre2_set_optimize directives: all on, all off, or one optimisation on
// (even) or off (odd).
#define PCRE2_OPTIMIZATION_NONE 0
#define PCRE2_OPTIMIZATION_FULL 1
#define PCRE2_AUTO_POSSESS 64
#define PCRE2_AUTO_POSSESS_OFF 65
#define PCRE2_DOTSTAR_ANCHOR 66
#define PCRE2_DOTSTAR_ANCHOR_OFF 67
#define PCRE2_START_OPTIMIZE 68
#define PCRE2_START_OPTIMIZE_OFF 69

// Flags of a callout block.
#define PCRE2_CALLOUT_STARTMATCH 0x00000001u
#define PCRE2_CALLOUT_BACKTRACK 0x00000002u

// ---------------------------------------------------------------- errors

// Compile errors (100 means none), and match and interface errors (0 means
// none); texts from pcre2_get_error_message. The list is re_error_list.h.
#define RE_COMPILE_ERROR_ENUM(name, text) name,
#define RE_MATCH_ERROR_ENUM(name, text) re_match_error_ix_##name,
enum { RE_COMPILE_ERROR_BASE = 100, RE_COMPILE_ERROR_LIST(RE_COMPILE_ERROR_ENUM) RE_COMPILE_ERROR_END };
enum { re_match_error_ix_none = 0, RE_MATCH_ERROR_LIST(RE_MATCH_ERROR_ENUM) RE_MATCH_ERROR_END };
#undef RE_COMPILE_ERROR_ENUM
#undef RE_MATCH_ERROR_ENUM
#define RE_MATCH_ERROR_VALUE(name, text) static constexpr int name = -re_match_error_ix_##name;
RE_MATCH_ERROR_LIST(RE_MATCH_ERROR_VALUE)
#undef RE_MATCH_ERROR_VALUE
// The older name of the depth limit error.
static constexpr int PCRE2_ERROR_RECURSIONLIMIT = PCRE2_ERROR_DEPTHLIMIT;
// The work budget is spent: repeat the pcre2_match call (no text).
static constexpr int PCRE2_ERROR_YIELD = -76;
// The budgeted UTF-8 check stopped; never leaves pcre2_match.
static constexpr int PCRE2_ERROR_UTF_YIELD = -77;
static_assert(PCRE2_ERROR_BAD_BACKSLASH_K == -75 && PCRE2_ERROR_NULL_ERROROFFSET == 220,
              "the error lists end where the published numbering does");

// ---------------------------------------------------------------- information

// pcre2_config items.
#define PCRE2_CONFIG_BSR 0
#define PCRE2_CONFIG_JIT 1
#define PCRE2_CONFIG_JITTARGET 2
#define PCRE2_CONFIG_LINKSIZE 3
#define PCRE2_CONFIG_MATCHLIMIT 4
#define PCRE2_CONFIG_NEWLINE 5
#define PCRE2_CONFIG_PARENSLIMIT 6
#define PCRE2_CONFIG_DEPTHLIMIT 7
#define PCRE2_CONFIG_RECURSIONLIMIT 7
#define PCRE2_CONFIG_STACKRECURSE 8
#define PCRE2_CONFIG_UNICODE 9
#define PCRE2_CONFIG_UNICODE_VERSION 10
#define PCRE2_CONFIG_VERSION 11
#define PCRE2_CONFIG_HEAPLIMIT 12
#define PCRE2_CONFIG_NEVER_BACKSLASH_C 13
#define PCRE2_CONFIG_COMPILED_WIDTHS 14
#define PCRE2_CONFIG_TABLES_LENGTH 15
#define PCRE2_CONFIG_EFFECTIVE_LINKSIZE 16

// pcre2_pattern_info items.
#define PCRE2_INFO_ALLOPTIONS 0
#define PCRE2_INFO_ARGOPTIONS 1
#define PCRE2_INFO_BACKREFMAX 2
#define PCRE2_INFO_BSR 3
#define PCRE2_INFO_CAPTURECOUNT 4
#define PCRE2_INFO_FIRSTCODEUNIT 5
#define PCRE2_INFO_FIRSTCODETYPE 6
#define PCRE2_INFO_FIRSTBITMAP 7
#define PCRE2_INFO_HASCRORLF 8
#define PCRE2_INFO_JCHANGED 9
#define PCRE2_INFO_JITSIZE 10
#define PCRE2_INFO_LASTCODEUNIT 11
#define PCRE2_INFO_LASTCODETYPE 12
#define PCRE2_INFO_MATCHEMPTY 13
#define PCRE2_INFO_MATCHLIMIT 14
#define PCRE2_INFO_MAXLOOKBEHIND 15
#define PCRE2_INFO_MINLENGTH 16
#define PCRE2_INFO_NAMECOUNT 17
#define PCRE2_INFO_NAMEENTRYSIZE 18
#define PCRE2_INFO_NAMETABLE 19
#define PCRE2_INFO_NEWLINE 20
#define PCRE2_INFO_DEPTHLIMIT 21
#define PCRE2_INFO_RECURSIONLIMIT 21
#define PCRE2_INFO_SIZE 22
#define PCRE2_INFO_HASBACKSLASHC 23
#define PCRE2_INFO_FRAMESIZE 24
#define PCRE2_INFO_HEAPLIMIT 25
#define PCRE2_INFO_EXTRAOPTIONS 26

// ---------------------------------------------------------------- types

// The objects; their layouts are the engine's own (re_intern.h, re_format.h).
struct pcre2_general_context;
struct pcre2_compile_context;
struct pcre2_match_context;
struct pcre2_convert_context;
struct pcre2_match_data;
struct pcre2_code;
// Never made by this engine (there is no substitution); named by the type of
// the substitute callout.
struct pcre2_substitute_callout_block;

// What a callout function sees (version 2 of the published block).
struct pcre2_callout_block {
    uint32_t version;
    uint32_t callout_number;         // 0 for a string callout
    uint32_t capture_top;            // one more than the highest group set
    uint32_t capture_last;           // the group set most recently
    PCRE2_SIZE* offset_vector;       // pairs from group 0 (whose pair is not set yet)
    PCRE2_SPTR mark;                 // the most recent (*MARK) name, or null
    PCRE2_SPTR subject;
    PCRE2_SIZE subject_length;
    PCRE2_SIZE start_match;          // start of the current match attempt
    PCRE2_SIZE current_position;
    PCRE2_SIZE pattern_position;     // offset of the next pattern item
    PCRE2_SIZE next_item_length;
    PCRE2_SIZE callout_string_offset;
    PCRE2_SIZE callout_string_length;
    PCRE2_SPTR callout_string;       // null for a numbered callout
    uint32_t callout_flags;          // PCRE2_CALLOUT_STARTMATCH, PCRE2_CALLOUT_BACKTRACK
};

// What a callout enumeration function sees for each callout of a pattern.
struct pcre2_callout_enumerate_block {
    uint32_t version;
    PCRE2_SIZE pattern_position;
    PCRE2_SIZE next_item_length;
    uint32_t callout_number;
    PCRE2_SIZE callout_string_offset;
    PCRE2_SIZE callout_string_length;
    PCRE2_SPTR callout_string;
};

typedef void* (*pcre2_malloc_fn)(size_t size, void* memory_data);
typedef void (*pcre2_free_fn)(void* block, void* memory_data);
typedef int (*pcre2_callout_fn)(pcre2_callout_block* block, void* data);
typedef int (*pcre2_callout_enumerate_fn)(pcre2_callout_enumerate_block* block, void* data);
typedef int (*pcre2_substitute_callout_fn)(pcre2_substitute_callout_block* block, void* data);
typedef PCRE2_SIZE (*pcre2_substitute_case_callout_fn)(PCRE2_SPTR input, PCRE2_SIZE input_length,
                                                      PCRE2_UCHAR* output, PCRE2_SIZE output_cap,
                                                      int to_case, void* data);
// The compile-time stack guard: called with the parenthesis depth; a
// non-zero answer stops the compilation.
typedef int (*pcre2_recursion_guard_fn)(uint32_t depth, void* data);

// ---------------------------------------------------------------- contexts

// A null malloc or free stands for the system's. The general context itself
// is allocated with the given malloc.
pcre2_general_context* pcre2_general_context_create(pcre2_malloc_fn private_malloc,
                                                    pcre2_free_fn private_free, void* memory_data);
// Contexts with the default settings, allocated through the general context
// (or the system's malloc when it is null), which also gives their memory
// functions. Null when the allocation fails.
pcre2_compile_context* pcre2_compile_context_create(pcre2_general_context* gcontext);
pcre2_match_context* pcre2_match_context_create(pcre2_general_context* gcontext);
pcre2_convert_context* pcre2_convert_context_create(pcre2_general_context* gcontext);
// Bytewise copies, allocated through the copied context's memory functions.
pcre2_general_context* pcre2_general_context_copy(pcre2_general_context* gcontext);
pcre2_compile_context* pcre2_compile_context_copy(pcre2_compile_context* ccontext);
pcre2_match_context* pcre2_match_context_copy(pcre2_match_context* mcontext);
pcre2_convert_context* pcre2_convert_context_copy(pcre2_convert_context* cvcontext);
// Null is ignored.
void pcre2_general_context_free(pcre2_general_context* gcontext);
void pcre2_compile_context_free(pcre2_compile_context* ccontext);
void pcre2_match_context_free(pcre2_match_context* mcontext);
void pcre2_convert_context_free(pcre2_convert_context* cvcontext);

// Compile context settings; each answers 0, or PCRE2_ERROR_BADDATA for a
// value out of range (nothing is changed then).
int pcre2_set_character_tables(pcre2_compile_context* ccontext, const uint8_t* tables);
int pcre2_set_max_pattern_length(pcre2_compile_context* ccontext, PCRE2_SIZE length);
int pcre2_set_max_pattern_compiled_length(pcre2_compile_context* ccontext, PCRE2_SIZE length);
int pcre2_set_max_varlookbehind(pcre2_compile_context* ccontext, uint32_t max);
int pcre2_set_parens_nest_limit(pcre2_compile_context* ccontext, uint32_t limit);
int pcre2_set_compile_extra_options(pcre2_compile_context* ccontext, uint32_t extra_options);
int pcre2_set_compile_recursion_guard(pcre2_compile_context* ccontext, pcre2_recursion_guard_fn guard,
                                      void* user_data);
int pcre2_set_bsr(pcre2_compile_context* ccontext, uint32_t value);      // 1 or 2
int pcre2_set_newline(pcre2_compile_context* ccontext, uint32_t value);  // 1 to 6
// A directive above; PCRE2_ERROR_NULL for a null context, PCRE2_ERROR_BADOPTION
// for an unknown directive.
int pcre2_set_optimize(pcre2_compile_context* ccontext, uint32_t directive);

// Match context settings; each answers 0.
int pcre2_set_callout(pcre2_match_context* mcontext, pcre2_callout_fn callout, void* callout_data);
int pcre2_set_substitute_callout(pcre2_match_context* mcontext, pcre2_substitute_callout_fn callout,
                                 void* callout_data);
int pcre2_set_substitute_case_callout(pcre2_match_context* mcontext,
                                      pcre2_substitute_case_callout_fn callout, void* callout_data);
int pcre2_set_heap_limit(pcre2_match_context* mcontext, uint32_t limit);  // in KiB
int pcre2_set_match_limit(pcre2_match_context* mcontext, uint32_t limit);
int pcre2_set_depth_limit(pcre2_match_context* mcontext, uint32_t limit);
int pcre2_set_recursion_limit(pcre2_match_context* mcontext, uint32_t limit);  // = depth limit
int pcre2_set_offset_limit(pcre2_match_context* mcontext, PCRE2_SIZE limit);
// Accepted for compatibility and ignored.
int pcre2_set_recursion_memory_management(pcre2_match_context* mcontext,
                                          void* (*private_malloc)(size_t, void*),
                                          void (*private_free)(void*, void*), void* memory_data);

// Conversion context settings: the separator is '/', '\\' or '.'; the escape
// 0 or an ASCII punctuation character; else PCRE2_ERROR_BADDATA.
int pcre2_set_glob_separator(pcre2_convert_context* cvcontext, uint32_t separator);
int pcre2_set_glob_escape(pcre2_convert_context* cvcontext, uint32_t escape);

// ---------------------------------------------------------------- match data

// A match data with room for pairs offset pairs (clamped to 1..65535), or
// for the pattern's highest group + 1; allocated through the general
// context, or for the second without one through the pattern's memory
// functions. Null when the allocation fails.
pcre2_match_data* pcre2_match_data_create(uint32_t pairs, pcre2_general_context* gcontext);
pcre2_match_data* pcre2_match_data_create_from_pattern(const pcre2_code* code,
                                                       pcre2_general_context* gcontext);
// Frees the frame vector, a copied subject and the match data; null is
// ignored. A suspended match's saved state is the slot's, not freed here.
void pcre2_match_data_free(pcre2_match_data* match_data);

PCRE2_SPTR pcre2_get_mark(pcre2_match_data* match_data);
PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data* match_data);
uint32_t pcre2_get_ovector_count(pcre2_match_data* match_data);
PCRE2_SIZE pcre2_get_startchar(pcre2_match_data* match_data);
PCRE2_SIZE pcre2_get_match_data_size(pcre2_match_data* match_data);
PCRE2_SIZE pcre2_get_match_data_heapframes_size(pcre2_match_data* match_data);

// The resumable-match additions (see the top of this file).
void pcre2_set_work_budget(pcre2_match_data* match_data, int units);
int pcre2_get_work_budget(pcre2_match_data* match_data);
void pcre2_set_saved_state_slot(pcre2_match_data* match_data, void** slot);
void pcre2_free_saved_state(pcre2_match_data* match_data);

// ---------------------------------------------------------------- matching

// Matches a compiled pattern against length code units of subject (null
// with length 0 for an empty one; PCRE2_ZERO_TERMINATED: up to its zero)
// from start_offset, with the match options (PCRE2_ANCHORED,
// PCRE2_ENDANCHORED, PCRE2_NOTBOL, PCRE2_NOTEOL, PCRE2_NOTEMPTY,
// PCRE2_NOTEMPTY_ATSTART, PCRE2_NO_UTF_CHECK, PCRE2_PARTIAL_SOFT,
// PCRE2_PARTIAL_HARD, PCRE2_NO_JIT, PCRE2_COPY_MATCHED_SUBJECT,
// PCRE2_DISABLE_RECURSELOOP_CHECK) and the match context's limits and
// callout (defaults without one). Answers the number of pairs set plus one
// (0 when the offset vector is too small), PCRE2_ERROR_NOMATCH,
// PCRE2_ERROR_PARTIAL, PCRE2_ERROR_YIELD (see the top of this file) or
// another negative error. The match data's saved-state slot must be set;
// while it holds a suspended match every other argument is ignored.
int pcre2_match(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start_offset,
                uint32_t options, pcre2_match_data* match_data, pcre2_match_context* mcontext);

// ---------------------------------------------------------------- compiled patterns

// Compiles a pattern of length code units (PCRE2_ZERO_TERMINATED: up to its
// terminating zero) with compile options, through the compile context (the
// defaults when null). Answers the compiled pattern, allocated with the
// context's memory functions and freed with pcre2_code_free, or null with
// *errorcode the error number (a compile error from 101 up, or the negative
// UTF-8 error of an invalid pattern in UTF mode) and *erroroffset its
// offset in code units from the pattern's start. A null errorcode answers
// null at once; a null erroroffset is PCRE2_ERROR_NULL_ERROROFFSET.
pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE length, uint32_t options, int* errorcode,
                          PCRE2_SIZE* erroroffset, pcre2_compile_context* ccontext);

// Frees a compiled pattern (null is ignored), dropping its reference to a
// copied table set.
void pcre2_code_free(pcre2_code* code);
// A byte copy through the pattern's own memory functions, sharing its table
// set; null for null or when the allocation fails.
pcre2_code* pcre2_code_copy(const pcre2_code* code);
// As pcre2_code_copy, with a private copy of the character tables.
pcre2_code* pcre2_code_copy_with_tables(const pcre2_code* code);

// Writes the value of a pattern information item (PCRE2_INFO_...) to where,
// or with a null where answers the size of the value; 0 on success,
// PCRE2_ERROR_NULL, _BADMAGIC, _BADMODE, _BADOPTION or, for limits the
// pattern does not set, _UNSET.
int pcre2_pattern_info(const pcre2_code* code, uint32_t what, void* where);
// Calls callback for each callout of the pattern in order; stops at a
// non-zero answer and returns it; 0 after the last.
int pcre2_callout_enumerate(const pcre2_code* code, pcre2_callout_enumerate_fn callback,
                            void* user_data);

// ---------------------------------------------------------------- serialization

// Serialized patterns: a 16-byte header (magic, engine version, build
// configuration, number of patterns, in the machine's byte order), the
// character tables the patterns share, then each pattern's block whole with
// its first 40 bytes (memory functions, tables and JIT pointers) zero.
#define RE_SERIALIZED_MAGIC 0x50523253u
#define RE_SERIALIZED_HEADER_SIZE 16
// The header and the tables: where the first block starts.
#define RE_SERIALIZED_BLOCKS_OFFSET 1104

// Writes number_of_codes patterns, which must share one table set, into a
// new block allocated through gcontext (the system's allocator when null):
// the block begins with a copy of the memory functions, *serialized_bytes
// points just past them and *serialized_size is the size from there.
// Answers the number of patterns, or PCRE2_ERROR_NULL, PCRE2_ERROR_BADDATA
// (fewer than one), PCRE2_ERROR_BADMAGIC, PCRE2_ERROR_MIXEDTABLES or
// PCRE2_ERROR_NOMEMORY. Free the block with pcre2_serialize_free.
int32_t pcre2_serialize_encode(const pcre2_code** codes, int32_t number_of_codes, uint8_t** serialized_bytes,
                               PCRE2_SIZE* serialized_size, pcre2_general_context* gcontext);
// Decodes at most number_of_codes patterns of bytes into codes[], allocated
// through gcontext; they share one new copy of the tables, freed with the
// last of them. Answers the number decoded, or PCRE2_ERROR_NULL,
// PCRE2_ERROR_BADDATA (fewer than one requested),
// PCRE2_ERROR_BADSERIALIZEDDATA (no patterns stored, or a block that is no
// pattern of this engine), PCRE2_ERROR_BADMAGIC, PCRE2_ERROR_BADMODE
// (another engine version or configuration) or PCRE2_ERROR_NOMEMORY;
// nothing is left allocated on failure. The bytes are trusted to be as
// long as their header and blocks say.
int32_t pcre2_serialize_decode(pcre2_code** codes, int32_t number_of_codes, const uint8_t* bytes,
                               pcre2_general_context* gcontext);
// The number of patterns stored, or PCRE2_ERROR_NULL, _BADMAGIC, _BADMODE.
int32_t pcre2_serialize_get_number_of_codes(const uint8_t* bytes);
// Frees a block of pcre2_serialize_encode (bytes as it gave them); null is
// ignored.
void pcre2_serialize_free(uint8_t* bytes);

// ---------------------------------------------------------------- configuration, texts

// Writes the value of a build configuration item (PCRE2_CONFIG_...) to where
// and answers its size in bytes (texts: with the NUL); with a null where
// answers the size needed. PCRE2_ERROR_BADOPTION for an unknown item.
int pcre2_config(uint32_t what, void* where);
// Copies the text of an error number (compile errors from 100, match errors
// below 0) into buffer and answers its length; PCRE2_ERROR_BADDATA for a
// number without a text, PCRE2_ERROR_NOMEMORY when the buffer is too small
// (after storing as much as fits, and a NUL, unless size is 0).
int pcre2_get_error_message(int errorcode, PCRE2_UCHAR* buffer, PCRE2_SIZE size);

// ---------------------------------------------------------------- substrings

// After a match: the length of a group's substring, a copy of it (with a
// NUL; *size in: the buffer size, out: the length), or a new copy freed with
// pcre2_substring_free. The by-name forms use the first set group of those
// bearing the name. Errors: the match's own negative result,
// PCRE2_ERROR_NOSUBSTRING (no such group), _UNAVAILABLE (beyond the offset
// vector), _UNSET (the group did not take part), _INVALIDOFFSET (offsets
// beyond the subject), _NOMEMORY (buffer too small or allocation failed).
int pcre2_substring_length_bynumber(pcre2_match_data* match_data, uint32_t number, PCRE2_SIZE* size);
int pcre2_substring_length_byname(pcre2_match_data* match_data, PCRE2_SPTR name, PCRE2_SIZE* size);
int pcre2_substring_copy_bynumber(pcre2_match_data* match_data, uint32_t number, PCRE2_UCHAR* buffer,
                                  PCRE2_SIZE* size);
int pcre2_substring_copy_byname(pcre2_match_data* match_data, PCRE2_SPTR name, PCRE2_UCHAR* buffer,
                                PCRE2_SIZE* size);
int pcre2_substring_get_bynumber(pcre2_match_data* match_data, uint32_t number, PCRE2_UCHAR** buffer,
                                 PCRE2_SIZE* size);
int pcre2_substring_get_byname(pcre2_match_data* match_data, PCRE2_SPTR name, PCRE2_UCHAR** buffer,
                               PCRE2_SIZE* size);
void pcre2_substring_free(PCRE2_UCHAR* string);
// Every captured substring (as many as the match set, or the whole offset
// vector when it was too small) in one block: a null-terminated list of
// NUL-terminated copies, and their lengths when lengths is not null.
int pcre2_substring_list_get(pcre2_match_data* match_data, PCRE2_UCHAR*** list, PCRE2_SIZE** lengths);
void pcre2_substring_list_free(PCRE2_UCHAR** list);
// Finds a name in the pattern's name table: with first and last, answers the
// entry size and the first and last entries bearing the name; without, the
// group number, or PCRE2_ERROR_NOUNIQUESUBSTRING when several groups bear
// it. PCRE2_ERROR_NOSUBSTRING when the name is not in the table.
int pcre2_substring_nametable_scan(const pcre2_code* code, PCRE2_SPTR name, PCRE2_SPTR* first,
                                   PCRE2_SPTR* last);
int pcre2_substring_number_from_name(const pcre2_code* code, PCRE2_SPTR name);
