// The pattern compiler's shared state and passes. pcre2_compile (re_compile.cpp)
// runs them in this order over one compile block:
//   1. the parser (re_parse.cpp, with the item readers of re_parse_items.cpp)
//      turns the pattern text into the parsed pattern, an array of 32-bit
//      words, counting capture groups and names on the way;
//   2. the lookbehind pass (re_lookbehind.cpp), only when the parser saw a
//      lookbehind, writes each lookbehind's lengths into the parsed pattern;
//   3. the code generator (re_codegen.cpp, classes in re_class.cpp and
//      re_eclass.cpp) runs twice over the parsed pattern: a length pass that
//      holds one item at a time in the workspace, and the code pass into the
//      allocated block;
//   4. auto-possessification (re_auto_possess.cpp) and study (re_study.cpp)
//      over the finished code.
// Only the passes read the parsed pattern; none of them reads the pattern
// text again except for names and callout strings, which the parsed
// pattern refers to by offset.
#pragma once

#include "regex/re_format.h"
#include "regex/re_intern.h"

// ---------------------------------------------------------------- the parsed pattern

// A word below RXP_END is a literal code point. A META code is 0x80000000
// plus its number << 16; its low 16 bits may carry a small argument, and
// extra operand words may follow it. X(name, extra words). ORDER MATTERS:
// the numbers are positions; each _ARG verb follows its plain form, and the
// quantifiers come in groups of three (greedy, possessive, lazy).
#define RE_META_LIST(X) \
    X(RXP_END, 0)              /* 0: end of the parsed pattern */ \
    X(RXP_ALT, 0)              /* | */ \
    X(RXP_ATOMIC, 0)           /* (?> or (*atomic: */ \
    X(RXP_BACKREF, 0)          /* group in the low bits; +2 offset words from group 10 */ \
    X(RXP_BACKREF_BYNAME, 3)   /* name length, offset */ \
    X(RXP_BIGVALUE, 1)         /* 5: a literal above 0x7FFFFFFF (never with 8-bit units) */ \
    X(RXP_CALLOUT_NUMBER, 3)   /* next item's offset, its length, the number */ \
    X(RXP_CALLOUT_STRING, 5)   /* next offset, next length, string length, string offset */ \
    X(RXP_CAPTURE, 0)          /* group number in the low bits */ \
    X(RXP_CIRCUMFLEX, 0) \
    X(RXP_CLASS, 0)            /* 10: low bit set for a class with set operators */ \
    X(RXP_CLASS_EMPTY, 0) \
    X(RXP_CLASS_EMPTY_NOT, 0) \
    X(RXP_CLASS_END, 0) \
    X(RXP_CLASS_NOT, 0)        /* low bit as RXP_CLASS */ \
    X(RXP_COND_ASSERT, 0)      /* 15: an assertion follows */ \
    X(RXP_COND_DEFINE, 2)      /* offset */ \
    X(RXP_COND_NAME, 3)        /* name length, offset */ \
    X(RXP_COND_NUMBER, 3)      /* offset, group number */ \
    X(RXP_COND_RNAME, 3)       /* name length, offset */ \
    X(RXP_COND_RNUMBER, 3)     /* 20: name length, offset of "R" or "Rdigits" */ \
    X(RXP_COND_VERSION, 3)     /* >= flag, major, minor */ \
    X(RXP_OFFSET, 2)           /* base offset of the capture-list items that follow */ \
    X(RXP_SCS, 0)              /* (*scan_substring: */ \
    X(RXP_CAPTURE_NAME, 1)     /* name length; low bits: offset delta from the base */ \
    X(RXP_CAPTURE_NUMBER, 1)   /* 25: group number; low bits: offset delta */ \
    X(RXP_DOLLAR, 0) \
    X(RXP_DOT, 0) \
    X(RXP_ESCAPE, 0)           /* escape code in the low bits; \p, \P: +1 word type << 16 | value */ \
    X(RXP_KET, 0) \
    X(RXP_NOCAPTURE, 0)        /* 30 */ \
    X(RXP_OPTIONS, 2)          /* options, extra options */ \
    X(RXP_POSIX, 1)            /* class index */ \
    X(RXP_POSIX_NEG, 1) \
    X(RXP_RANGE_ESCAPED, 0)    /* hyphen of a range with an escape at either end */ \
    X(RXP_RANGE_LITERAL, 0)    /* 35 */ \
    X(RXP_RECURSE, 2)          /* group number in the low bits; offset */ \
    X(RXP_RECURSE_BYNAME, 3)   /* name length, offset */ \
    X(RXP_SCRIPT_RUN, 0) \
    X(RXP_LOOKAHEAD, 0) \
    X(RXP_LOOKAHEADNOT, 0)     /* 40 */ \
    X(RXP_LOOKBEHIND, 2)       /* offset; later the lengths (see re_lookbehind.cpp) */ \
    X(RXP_LOOKBEHINDNOT, 2) \
    X(RXP_LOOKAHEAD_NA, 0) \
    X(RXP_LOOKBEHIND_NA, 2) \
    X(RXP_MARK, 1)             /* 45: name length, then one word per character */ \
    X(RXP_ACCEPT, 0) \
    X(RXP_FAIL, 0) \
    X(RXP_COMMIT, 0) \
    X(RXP_COMMIT_ARG, 1)       /* as RXP_MARK */ \
    X(RXP_PRUNE, 0)            /* 50 */ \
    X(RXP_PRUNE_ARG, 1) \
    X(RXP_SKIP, 0) \
    X(RXP_SKIP_ARG, 1) \
    X(RXP_THEN, 0) \
    X(RXP_THEN_ARG, 1)         /* 55 */ \
    X(RXP_ASTERISK, 0) \
    X(RXP_ASTERISK_PLUS, 0) \
    X(RXP_ASTERISK_QUERY, 0) \
    X(RXP_PLUS, 0) \
    X(RXP_PLUS_PLUS, 0)        /* 60 */ \
    X(RXP_PLUS_QUERY, 0) \
    X(RXP_QUERY, 0) \
    X(RXP_QUERY_PLUS, 0) \
    X(RXP_QUERY_QUERY, 0) \
    X(RXP_MINMAX, 2)           /* 65: minimum, maximum (RE_REPEAT_UNLIMITED) */ \
    X(RXP_MINMAX_PLUS, 2) \
    X(RXP_MINMAX_QUERY, 2) \
    X(RXP_ECLASS_AND, 0) \
    X(RXP_ECLASS_OR, 0) \
    X(RXP_ECLASS_SUB, 0)       /* 70 */ \
    X(RXP_ECLASS_XOR, 0) \
    X(RXP_ECLASS_NOT, 0)

#define RE_META(ix) (0x80000000u | ((uint32_t)(ix) << 16))
#define RE_META_IX(name, extra) name##_IX,
enum ReMetaIndex { RE_META_LIST(RE_META_IX) RE_META_COUNT };
#undef RE_META_IX
#define RE_META_VALUE(name, extra) inline constexpr uint32_t name = RE_META(name##_IX);
RE_META_LIST(RE_META_VALUE)
#undef RE_META_VALUE
static_assert(RE_META_COUNT == 73 && RXP_ESCAPE_IX == 28 && RXP_ASTERISK_IX == 56 && RXP_ECLASS_NOT_IX == 72,
              "the META numbers are fixed");
// The number of extra words of each META code (the skips over the parsed
// pattern add the name length of RXP_MARK and the _ARG verbs, 2 for a
// back reference to group 10 or more, 1 for \p and \P).
extern const uint8_t re_meta_extra[RE_META_COUNT];
// Within the parser only: (*atomic_script_run: and (*asr:.
#define RXP_ATOMIC_SCRIPT_RUN 0x8FFF0000u

inline uint32_t re_meta_code(uint32_t word) { return word & 0xFFFF0000u; }
inline uint32_t re_meta_data(uint32_t word) { return word & 0x0000FFFFu; }
inline unsigned re_meta_index(uint32_t word) { return (word >> 16) & 0x7FFFu; }
// Whether a word is one of the quantifiers.
inline bool re_meta_is_quantifier(uint32_t meta)
{
    return meta >= RXP_ASTERISK && meta <= RXP_MINMAX_QUERY;
}

// The unlimited maximum of RXP_MINMAX.
#define RE_REPEAT_UNLIMITED 0x10000u
// The largest repeat count.
#define RE_MAX_REPEAT_COUNT 65535u
// The largest group number and the most names.
#define RE_MAX_GROUP_NUMBER 65535u
#define RE_MAX_NAME_COUNT 10000u
// The longest group name and verb name in code units.
#define RE_MAX_NAME_SIZE 128u
#define RE_MAX_MARK 255u
// A lookbehind whose alternatives all have fixed lengths (the first extra
// word of its META code after the lookbehind pass).
#define RE_LOOKBEHIND_MAX 0xFFFFu
// Offsets into the pattern take two words, high half first.
#define RE_SIZEOFFSET 2

inline void re_put_offset(uint32_t*& p, PCRE2_SIZE offset)
{
    *p++ = (uint32_t)(offset >> 32);
    *p++ = (uint32_t)offset;
}

inline PCRE2_SIZE re_get_offset(const uint32_t* p)
{
    return ((PCRE2_SIZE)p[0] << 32) | p[1];
}

// Escape codes: the low bits of RXP_ESCAPE and the positive results of the
// escape reader. A type escape's code is also the number of its opcode.
enum ReEscape : uint32_t {
    RE_ESC_A = 1, RE_ESC_G, RE_ESC_K, RE_ESC_B, RE_ESC_b, RE_ESC_D, RE_ESC_d, RE_ESC_S, RE_ESC_s,
    RE_ESC_W, RE_ESC_w, RE_ESC_N, RE_ESC_unused, RE_ESC_C, RE_ESC_P, RE_ESC_p, RE_ESC_R, RE_ESC_H,
    RE_ESC_h, RE_ESC_V, RE_ESC_v, RE_ESC_X, RE_ESC_Z, RE_ESC_z, RE_ESC_E, RE_ESC_Q, RE_ESC_g, RE_ESC_k,
    // Only between the escape reader and the parser: "\u{" that is not a
    // braced hexadecimal number stands for the two characters "u{".
    RE_ESC_ub
};
static_assert((int)RE_ESC_D == RX_NOT_DIGIT && (int)RE_ESC_w == RX_WORDCHAR && (int)RE_ESC_N == RX_ANY &&
                  (int)RE_ESC_C == RX_ANYBYTE && (int)RE_ESC_R == RX_ANYNL && (int)RE_ESC_X == RX_EXTUNI &&
                  (int)RE_ESC_z == RX_EOD && (int)RE_ESC_A == RX_SOD && (int)RE_ESC_b == RX_WORD_BOUNDARY,
              "type escapes share their opcode's number");

// The POSIX class names in index order.
enum RePosixClass {
    RE_PC_ALPHA, RE_PC_LOWER, RE_PC_UPPER, RE_PC_ALNUM, RE_PC_ASCII, RE_PC_BLANK, RE_PC_CNTRL,
    RE_PC_DIGIT, RE_PC_GRAPH, RE_PC_PRINT, RE_PC_PUNCT, RE_PC_SPACE, RE_PC_WORD, RE_PC_XDIGIT,
    RE_POSIX_CLASS_COUNT
};

// ---------------------------------------------------------------- first and required code units

// Tracking values of the code generator: a code unit plus these flags.
#define RXREQ_UNSET 0xFFFFFFFFu  // nothing seen yet
#define RXREQ_NONE 0xFFFFFFFEu   // no fixed unit
#define RXREQ_CASELESS 0x1u      // the unit may match in either case
#define RXREQ_VARY 0x2u          // the unit follows a variable-length item

// ---------------------------------------------------------------- the compile block

// A named group as the parser records it: the name (in the pattern), its
// group number, its length and a hash, whose bit 15 says that the name is
// borne by more than one group.
struct ReNamedGroup {
    PCRE2_SPTR name;
    uint32_t number;
    uint16_t length;
    uint16_t hash;
};
#define RE_NAME_DUP_BIT 0x8000u
#define RE_NAMED_GROUPS_ON_STACK 20
// The compile workspace: the length pass holds one item at a time in it;
// the parser keeps its nesting records at its top end.
#define RE_COMPILE_WORK_SIZE 6000
#define RE_WORK_SIZE_SAFETY_MARGIN 100
// Parsed-pattern words kept on the stack of pcre2_compile.
#define RE_PARSED_PATTERN_ON_STACK 1024
// Groups whose lookbehind lengths fit the stack array.
#define RE_GROUPINFO_ON_STACK 128

// Bits of a group-information entry (word 0; word 1 holds the minimum).
#define RE_GI_SET_LENGTH 0x80000000u       // the lengths are known
#define RE_GI_NOT_FIXED_LENGTH 0x40000000u // the length is not bounded
#define RE_GI_MAX_LENGTH_MASK 0x0000FFFFu

// Blocks allocated during a compilation and freed at its end.
struct ReCompileAlloc {
    ReCompileAlloc* next;
};

// One per pcre2_compile call, on its stack. Fields written by the parser,
// then read by the later passes, come first; the code generator's state
// follows.
struct ReCompileBlock {
    const pcre2_compile_context* cx;
    const uint8_t* lcc;     // lower-case map
    const uint8_t* fcc;     // case-flip map
    const uint8_t* cbits;   // class bitmaps
    const uint8_t* ctypes;  // character types
    PCRE2_SPTR start_pattern;
    PCRE2_SPTR end_pattern;
    PCRE2_SIZE erroroffset;
    uint32_t* parsed_pattern;
    uint32_t* parsed_pattern_end;  // one past the last usable word
    uint8_t* start_workspace;
    size_t workspace_size;
    // Parser results.
    uint32_t external_options;  // the options after the pattern-start items
    uint32_t external_flags;    // RXF_ flags for the header
    uint32_t bracount;          // capture groups
    ReNamedGroup* named_groups;
    uint32_t named_group_list_size;
    uint32_t names_found;
    uint16_t name_entry_size;
    bool dupnames;              // some name is borne by several groups
    PCRE2_SIZE small_ref_offset[10];  // offsets of the first \1..\9
    // Newlines and \R.
    uint32_t nltype;            // RE_NLTYPE_...
    uint32_t nllen;
    uint8_t nl[4];
    uint16_t bsr_convention;
    // Lookbehind pass.
    uint32_t* groupinfo;        // two words per group (see RE_GI_...)
    uint32_t** group_spans;     // per group: its RXP_CAPTURE and closing RXP_KET (built on first use)
    uint32_t max_lookbehind;
    uint32_t max_varlookbehind;
    // Code generator.
    uint8_t* name_table;        // in the block (code pass)
    uint8_t* start_code;        // the byte code's start (code pass)
    uint16_t parens_depth;
    uint16_t assert_depth;
    uint32_t top_backref;
    uint32_t backref_map;       // bit n for group n < 32, bit 0 for higher groups
    uint32_t req_varyopt;       // RXREQ_VARY once a variable repeat was compiled
    bool had_accept;
    bool had_pruneorskip;
    bool had_recurse;
    size_t char_lists_size;     // bytes of character-list data (length pass total)
    size_t char_lists_placed;   // bytes placed below the code so far (code pass)
    ReCompileAlloc* allocations;
};

// Blocks through the compile context's memory functions, chained into the
// compile block and freed by re_compile_free_all (or earlier by
// re_compile_release). Null when the allocation fails.
void* re_compile_alloc(ReCompileBlock* cb, size_t size);
void re_compile_release(ReCompileBlock* cb, void* block);
void re_compile_free_all(ReCompileBlock* cb);

// ---------------------------------------------------------------- the passes

// Parses the pattern from ptr (after the pattern-start items) to its end
// into cb->parsed_pattern: 0, or a compile error number with
// cb->erroroffset set. *has_lookbehind tells whether a lookbehind appeared.
int re_parse(ReCompileBlock* cb, PCRE2_SPTR ptr, uint32_t options, uint32_t xoptions,
             bool* has_lookbehind);

// The item readers of the parser (re_parse_items.cpp). Each answers with
// *errorcodeptr 0 on success; the cursor *ptrptr moves past what was read.
//
// An escape after a backslash (the cursor after it): 0 with *chptr the
// character, a positive RE_ESC_ code, or the negation of a back-reference
// group number.
int re_read_escape(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, uint32_t* chptr, int* errorcodeptr,
                   uint32_t options, uint32_t xoptions, uint32_t bracount, bool isclass,
                   ReCompileBlock* cb);
// A decimal number: with allow_sign >= 0 a leading + adds allow_sign (the
// group count) and - counts back from it. false without digits (cursor
// unmoved) or with an error.
bool re_read_number(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, int32_t allow_sign, uint32_t max_value,
                    int max_error, int* intptr, int* errorcodeptr);
// {n}, {n,}, {n,m} or {,m} after the brace (the cursor at the brace):
// true for a quantifier (with minp null only the syntax is checked).
bool re_read_repeat_counts(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, uint32_t* minp, uint32_t* maxp,
                           int* errorcodeptr);
// A group, verb or assertion name, the cursor at the character before it
// (a delimiter or '*'); for group names the terminator must follow.
bool re_read_name(PCRE2_SPTR* ptrptr, PCRE2_SPTR ptrend, bool utf, uint32_t terminator,
                  PCRE2_SIZE* offsetptr, PCRE2_SPTR* nameptr, uint32_t* namelenptr, int* errorcodeptr,
                  ReCompileBlock* cb);
// The property of \p or \P, the cursor after the letter p.
bool re_read_property(PCRE2_SPTR* ptrptr, bool* negptr, uint16_t* ptypeptr, uint16_t* pdataptr,
                      int* errorcodeptr, ReCompileBlock* cb);
// Whether [: .. :] (or [. .], [= =]) follows; *endptr at its terminator.
bool re_check_posix_syntax(PCRE2_SPTR ptr, PCRE2_SPTR ptrend, PCRE2_SPTR* endptr);
// The index of a POSIX class name, or -1.
int re_posix_class_index(PCRE2_SPTR ptr, int len);
// The 15-bit hash of a group name.
uint16_t re_name_hash(PCRE2_SPTR name, uint32_t length);
// Decodes the character at ptr (UTF-8 in UTF mode, never past ptrend);
// answers its length.
unsigned re_pattern_char(PCRE2_SPTR ptr, PCRE2_SPTR ptrend, bool utf, uint32_t* c);

// The lookbehind pass: 0 or an error number (with cb->erroroffset).
int re_check_lookbehinds(ReCompileBlock* cb);
// Skips over the parsed pattern from pptr to the end of the current
// alternative (RXP_ALT or the closing RXP_KET), to the closing RXP_KET of
// the current group, or to the end of the current class; null when the
// parsed pattern ends first or holds an unknown code.
enum ReParsedSkip { RE_PSKIP_ALT, RE_PSKIP_CLASS, RE_PSKIP_KET };
uint32_t* re_parsed_skip(uint32_t* pptr, ReParsedSkip skiptype);

// The code generator: compiles the group whose opening opcode is at
// *codeptr (the caller wrote it) from the parsed pattern at *pptrptr (its
// first item), writing skipunits bytes after the LINK first (a capture's
// number, a condition item); in the length pass (lengthptr not null) adds
// its length instead of keeping the code. Answers 1, -1 when the group can
// match an empty string, or 0 on error.
int re_compile_group(uint32_t options, uint32_t xoptions, uint8_t** codeptr, uint32_t** pptrptr,
                     int* errorcodeptr, uint32_t skipunits, uint32_t* firstcuptr, uint32_t* firstcuflagsptr,
                     uint32_t* reqcuptr, uint32_t* reqcuflagsptr, struct ReOpenCapture* open_caps,
                     ReCompileBlock* cb, PCRE2_SIZE* lengthptr);

// Character classes (re_class.cpp). Compiles the plain class whose items
// start at pptr (after RXP_CLASS or RXP_CLASS_NOT) and answers the position
// of its RXP_CLASS_END, or null on error. In the length pass (lengthptr not
// null) only *lengthptr grows; the code written is a placeholder. The
// special forms (a single character, a caseless pair) are the caller's.
uint32_t* re_compile_class(uint32_t options, uint32_t xoptions, uint32_t* pptr, uint8_t** pcode, bool negated,
                           int* errorcodeptr, ReCompileBlock* cb, PCRE2_SIZE* lengthptr);
// A class with set operators (re_eclass.cpp), from its first item after the
// RXP_CLASS word; answers the position of the closing RXP_CLASS_END or null.
uint32_t* re_compile_eclass(uint32_t options, uint32_t xoptions, uint32_t* pptr, uint8_t** pcode, bool negated,
                            int* errorcodeptr, ReCompileBlock* cb, PCRE2_SIZE* lengthptr);

// The pieces of a class that the general path and the class expressions
// share (re_class.cpp).
// Without XCLASS items the class is decided by its bitmap below 256 and
// by above_all above 255.
struct ReClassResult {
    uint8_t bitmap[32];     // the whole class below 256, negation included
    bool above_all;         // every character above 255 is in the class
    uint8_t* xclass;        // else null, or an RX_XCLASS item without bitmap
    size_t xclass_length;
    bool needs_map;         // the bitmap must decide the characters below 256
};
// Compiles the plain class at pptr into result (result->xclass allocated
// through the compile block when set); answers the RXP_CLASS_END position.
uint32_t* re_class_analyse(uint32_t options, uint32_t xoptions, uint32_t* pptr, bool negated,
                           ReClassResult* result, int* errorcodeptr, ReCompileBlock* cb, bool code_pass);

// Writes a class item: the opcode, its LINK, the flags byte, the bitmap
// (when not null) and body; in the length pass (lengthptr not null) only a
// placeholder whose LINK spans itself, the rest counted. False (error 120)
// for an item longer than a LINK can say.
bool re_write_class_item(uint8_t** pcode, uint8_t opcode, uint8_t flags, const uint8_t* bitmap, const uint8_t* body,
                         size_t body_length, int* errorcodeptr, PCRE2_SIZE* lengthptr);

// Case handling shared by literals and classes (re_class.cpp): the index of
// the case-equivalence set the compiler uses for c under the options (0
// when c is matched by its other case alone).
unsigned re_caseset_of(uint32_t c, uint32_t xoptions);
// The single other case of c (c itself when it has none usable).
uint32_t re_othercase_of(uint32_t c, bool utf_or_ucp, uint32_t xoptions, const uint8_t* fcc);

// Helpers over the finished code (re_compile.cpp).
const uint8_t* re_first_significant_code(const uint8_t* code, bool skipassert);

// Auto-possessification: 0, or -1 for an unknown opcode.
int re_auto_possessify(uint8_t* code, const ReCompileBlock* cb);
// Study: 0, or non-zero for an internal error.
int re_study(pcre2_code* re);
