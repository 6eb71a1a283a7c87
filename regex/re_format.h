// The compiled-pattern format: one contiguous block made by pcre2_compile and
// read by the matcher, the study pass, pattern information and
// serialization. This header fixes the block's layout, the byte code (every
// opcode with its number and operands), the character tables, the class
// items, and offers the walkers over code that every pass shares.
//
// The block, in address order:
//   1. the header (pcre2_code, 152 bytes);
//   2. the name table: name_count entries of name_entry_size bytes;
//   3. the character lists of large classes, only when some class needs
//      them: from the end of the name table rounded up to a multiple of 4
//      up to exactly the start of the code;
//   4. the byte code, from code_start to the end of the block, ending with
//      RX_END.
// blocksize counts the bytes up to the end of RX_END (the allocation may be
// larger). The block is never written after pcre2_compile returns, so any
// number of threads may match against it at once.
//
// Byte code conventions (8-bit code units, link size 2):
// - LINK: a 2-byte unsigned distance in bytes, most significant byte first.
//   IMM2: a 2-byte unsigned immediate, same order.
// - A character operand is one byte, or in UTF mode the UTF-8 form of the
//   character (1 to 4 bytes; the readers accept 5 and 6 bytes too).
// - Every bracket opcode is followed by a LINK to its first RX_ALT or to its
//   closing RX_KET; each RX_ALT has a LINK to the next RX_ALT or the RX_KET;
//   each opcode of the RX_KET family has a LINK back to the bracket's opening
//   opcode. The whole pattern is one RX_BRA ... RX_KET followed by RX_END.
// - A group: opening opcode, LINK, [IMM2 number for captures], the first
//   alternative, then RX_ALT LINK and code for each further alternative,
//   then RX_KET (or RX_KETRMAX/RX_KETRMIN/RX_KETRPOS) LINK. A lookbehind
//   alternative starts with RX_REVERSE or RX_VREVERSE. RX_COND LINK is
//   followed by its condition: RX_CREF, RX_DNCREF, RX_RREF, RX_DNRREF,
//   RX_FALSE, RX_TRUE, a callout followed by an assertion, or an assertion.
//   An RX_ASSERT_SCS opcode and LINK are followed by one RX_CREF or RX_DNCREF
//   per capture of its list, then by its first alternative. An RX_RECURSE
//   written with a capture list is followed by one RX_CREF per distinct
//   group of the list, ascending.
#pragma once

#include <cstring>

#include "base/qrts_base.h"
#include "regex/re_intern.h"

// ---------------------------------------------------------------- the header

#define RE_MAGIC_NUMBER 0x50435245u
#define RE_CODE_HEADER_SIZE 152
#define RE_LINK_SIZE 2
#define RE_IMM2_SIZE 2
// The largest code length a LINK can span.
#define RE_MAX_CODE_LENGTH 65536

// State flags of a compiled pattern (the header's flags).
#define RXF_MODE8 0x00000001u          // always: 8-bit code units
#define RXF_FIRSTSET 0x00000010u       // first_codeunit is valid
#define RXF_FIRSTCASELESS 0x00000020u  // ... and may match in either case
#define RXF_FIRSTMAPSET 0x00000040u    // start_bitmap is valid
#define RXF_LASTSET 0x00000080u        // last_codeunit is valid
#define RXF_LASTCASELESS 0x00000100u   // ... and may match in either case
#define RXF_STARTLINE 0x00000200u      // matches start at the subject start or after a newline
#define RXF_JCHANGED 0x00000400u       // (?J) appeared
#define RXF_HASCRORLF 0x00000800u      // an explicit CR or LF appeared
#define RXF_HASTHEN 0x00001000u        // (*THEN) appeared
#define RXF_MATCH_EMPTY 0x00002000u    // the pattern can match an empty string
#define RXF_BSR_SET 0x00004000u        // (*BSR_...) was used
#define RXF_NL_SET 0x00008000u         // a newline item such as (*CRLF) was used
#define RXF_NOTEMPTY_SET 0x00010000u   // (*NOTEMPTY)
#define RXF_NE_ATST_SET 0x00020000u    // (*NOTEMPTY_ATSTART)
#define RXF_DEREF_TABLES 0x00040000u   // owns a reference to a copied table set
#define RXF_NOJIT 0x00080000u          // (*NO_JIT)
#define RXF_HASBKPORX 0x00100000u      // \p, \P or \X appeared
#define RXF_DUPCAPUSED 0x00200000u     // (?| appeared
#define RXF_HASBKC 0x00400000u         // \C appeared
#define RXF_HASACCEPT 0x00800000u      // (*ACCEPT) appeared
#define RXF_HASBSK 0x01000000u         // \K appeared
// The bits of match options that (*NOTEMPTY) and (*NOTEMPTY_ATSTART) stand
// for: (flags & RXF_NOTEMPTY_BITS) >> RXF_NOTEMPTY_SHIFT gives PCRE2_NOTEMPTY
// and PCRE2_NOTEMPTY_ATSTART.
#define RXF_NOTEMPTY_BITS (RXF_NOTEMPTY_SET | RXF_NE_ATST_SET)
#define RXF_NOTEMPTY_SHIFT 14
static_assert((RXF_NOTEMPTY_BITS >> RXF_NOTEMPTY_SHIFT) == (PCRE2_NOTEMPTY | PCRE2_NOTEMPTY_ATSTART));

// A limit the pattern does not set.
#define RE_LIMIT_UNSET 0xFFFFFFFFu

// The header of a compiled pattern. Integers are in the machine's byte
// order; the header is copied byte for byte into the serialized form, so its
// layout, sizes and padding belong to that format too.
struct pcre2_code {
    ReMemctl memctl;               // from the compile context
    const uint8_t* tables;         // the character tables used
    void* executable_jit;          // always null: there is no JIT
    uint8_t start_bitmap[32];      // bit c%8 of byte c/8 for each unit c that can start a match (RXF_FIRSTMAPSET)
    PCRE2_SIZE blocksize;          // bytes up to the end of RX_END
    PCRE2_SIZE code_start;         // offset of the byte code in the block
    uint32_t magic_number;         // RE_MAGIC_NUMBER
    uint32_t compile_options;      // as passed, plus PCRE2_UTF for PCRE2_MATCH_INVALID_UTF
    uint32_t overall_options;      // in force after (*UTF), (*UCP); plus PCRE2_ANCHORED when anchored
    uint32_t extra_options;        // the context's, plus (*CASELESS_RESTRICT), (*TURKISH_CASING)
    uint32_t flags;                // RXF_...
    uint32_t limit_heap;           // (*LIMIT_HEAP=n), else RE_LIMIT_UNSET
    uint32_t limit_match;          // (*LIMIT_MATCH=n), else unset
    uint32_t limit_depth;          // (*LIMIT_DEPTH=n) or (*LIMIT_RECURSION=n), else unset
    uint32_t first_codeunit;       // RXF_FIRSTSET
    uint32_t last_codeunit;        // RXF_LASTSET
    uint16_t bsr_convention;       // PCRE2_BSR_UNICODE or PCRE2_BSR_ANYCRLF
    uint16_t newline_convention;   // PCRE2_NEWLINE_CR .. PCRE2_NEWLINE_NUL
    uint16_t max_lookbehind;       // in characters
    uint16_t minlength;            // of a matching subject, capped at 65535
    uint16_t top_bracket;          // highest capture group number
    uint16_t top_backref;          // highest group referenced by a back reference or condition
    uint16_t name_entry_size;      // bytes per name-table entry (longest name + 3)
    uint16_t name_count;
    uint32_t optimization_flags;   // RE_OPTIMIZATION_...
    uint32_t padding;
};
static_assert(sizeof(pcre2_code) == RE_CODE_HEADER_SIZE, "the header is 152 bytes");
static_assert(offsetof(pcre2_code, start_bitmap) == 40 && offsetof(pcre2_code, magic_number) == 88 &&
                  offsetof(pcre2_code, bsr_convention) == 128 && offsetof(pcre2_code, optimization_flags) == 144,
              "the header layout is part of the serialized format");

// The name table follows the header. An entry: the group number (IMM2), the
// name's code units, zero bytes up to name_entry_size. Entries are sorted by
// name bytewise (a prefix sorts first); the entries of a duplicated name are
// adjacent, in the order the groups appeared.
inline const uint8_t* re_name_table(const pcre2_code* code)
{
    return (const uint8_t*)code + RE_CODE_HEADER_SIZE;
}

inline const uint8_t* re_code_start(const pcre2_code* code)
{
    return (const uint8_t*)code + code->code_start;
}

// ---------------------------------------------------------------- links and immediates

inline unsigned re_get_link(const uint8_t* p)
{
    return ((unsigned)p[0] << 8) | p[1];
}

inline void re_put_link(uint8_t* p, unsigned value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

inline unsigned re_get_imm2(const uint8_t* p)
{
    return re_get_link(p);
}

inline void re_put_imm2(uint8_t* p, unsigned value)
{
    re_put_link(p, value);
}

// ---------------------------------------------------------------- the opcodes

// X(opcode, minimum length in bytes). ORDER MATTERS: the numbers are
// positions in this list, and the code relies on the groupings noted here:
// the type opcodes RX_NOT_DIGIT..RX_EXTUNI are also the type operands of
// the type repeats; each repeat family has the thirteen members in the order
// of RX_STAR..RX_POSUPTO, and the four single-character families follow one
// another; the class-repeat family lists the greedy form before the lazy one.
// Length 0: the item stores its own length (RX_XCLASS, RX_ECLASS,
// RX_CALLOUT_STR); see re_item_length for what a walk adds to the others.
#define RE_OPCODE_LIST(X) \
    X(RX_END, 1)                  /* 0: end of pattern */ \
    X(RX_SOD, 1)                  /* \A */ \
    X(RX_SOM, 1)                  /* \G */ \
    X(RX_SET_SOM, 1)              /* \K */ \
    X(RX_NOT_WORD_BOUNDARY, 1)    /* \B */ \
    X(RX_WORD_BOUNDARY, 1)        /* 5: \b */ \
    X(RX_NOT_DIGIT, 1)            /* \D */ \
    X(RX_DIGIT, 1)                /* \d */ \
    X(RX_NOT_WHITESPACE, 1)       /* \S */ \
    X(RX_WHITESPACE, 1)           /* \s */ \
    X(RX_NOT_WORDCHAR, 1)         /* 10: \W */ \
    X(RX_WORDCHAR, 1)             /* \w */ \
    X(RX_ANY, 1)                  /* . without dot-all */ \
    X(RX_ALLANY, 1)               /* any character (. with dot-all, \C outside UTF) */ \
    X(RX_ANYBYTE, 1)              /* one code unit (\C in UTF mode) */ \
    X(RX_NOTPROP, 3)              /* 15: \P: property type, value */ \
    X(RX_PROP, 3)                 /* \p: property type, value */ \
    X(RX_ANYNL, 1)                /* \R */ \
    X(RX_NOT_HSPACE, 1)           /* \H */ \
    X(RX_HSPACE, 1)               /* \h */ \
    X(RX_NOT_VSPACE, 1)           /* 20: \V */ \
    X(RX_VSPACE, 1)               /* \v */ \
    X(RX_EXTUNI, 1)               /* \X */ \
    X(RX_EODN, 1)                 /* \Z */ \
    X(RX_EOD, 1)                  /* \z */ \
    X(RX_DOLL, 1)                 /* 25: $ */ \
    X(RX_DOLLM, 1)                /* $ multiline */ \
    X(RX_CIRC, 1)                 /* ^ */ \
    X(RX_CIRCM, 1)                /* ^ multiline */ \
    X(RX_CHAR, 2)                 /* character */ \
    X(RX_CHARI, 2)                /* 30: character, caseless */ \
    X(RX_NOT, 2)                  /* any character but this one */ \
    X(RX_NOTI, 2)                 /* ... caseless */ \
    X(RX_STAR, 2)                 /* 33: repeats of a character */ \
    X(RX_MINSTAR, 2) \
    X(RX_PLUS, 2) \
    X(RX_MINPLUS, 2) \
    X(RX_QUERY, 2) \
    X(RX_MINQUERY, 2) \
    X(RX_UPTO, 4)                 /* IMM2 count, character */ \
    X(RX_MINUPTO, 4) \
    X(RX_EXACT, 4) \
    X(RX_POSSTAR, 2) \
    X(RX_POSPLUS, 2) \
    X(RX_POSQUERY, 2) \
    X(RX_POSUPTO, 4) \
    X(RX_STARI, 2)                /* 46: the same, caseless */ \
    X(RX_MINSTARI, 2) \
    X(RX_PLUSI, 2) \
    X(RX_MINPLUSI, 2) \
    X(RX_QUERYI, 2) \
    X(RX_MINQUERYI, 2) \
    X(RX_UPTOI, 4) \
    X(RX_MINUPTOI, 4) \
    X(RX_EXACTI, 4) \
    X(RX_POSSTARI, 2) \
    X(RX_POSPLUSI, 2) \
    X(RX_POSQUERYI, 2) \
    X(RX_POSUPTOI, 4) \
    X(RX_NOTSTAR, 2)              /* 59: any character but the given one */ \
    X(RX_NOTMINSTAR, 2) \
    X(RX_NOTPLUS, 2) \
    X(RX_NOTMINPLUS, 2) \
    X(RX_NOTQUERY, 2) \
    X(RX_NOTMINQUERY, 2) \
    X(RX_NOTUPTO, 4) \
    X(RX_NOTMINUPTO, 4) \
    X(RX_NOTEXACT, 4) \
    X(RX_NOTPOSSTAR, 2) \
    X(RX_NOTPOSPLUS, 2) \
    X(RX_NOTPOSQUERY, 2) \
    X(RX_NOTPOSUPTO, 4) \
    X(RX_NOTSTARI, 2)             /* 72: ... caseless */ \
    X(RX_NOTMINSTARI, 2) \
    X(RX_NOTPLUSI, 2) \
    X(RX_NOTMINPLUSI, 2) \
    X(RX_NOTQUERYI, 2) \
    X(RX_NOTMINQUERYI, 2) \
    X(RX_NOTUPTOI, 4) \
    X(RX_NOTMINUPTOI, 4) \
    X(RX_NOTEXACTI, 4) \
    X(RX_NOTPOSSTARI, 2) \
    X(RX_NOTPOSPLUSI, 2) \
    X(RX_NOTPOSQUERYI, 2) \
    X(RX_NOTPOSUPTOI, 4) \
    X(RX_TYPESTAR, 2)             /* 85: repeats of a type opcode (+2 property bytes) */ \
    X(RX_TYPEMINSTAR, 2) \
    X(RX_TYPEPLUS, 2) \
    X(RX_TYPEMINPLUS, 2) \
    X(RX_TYPEQUERY, 2) \
    X(RX_TYPEMINQUERY, 2) \
    X(RX_TYPEUPTO, 4)             /* IMM2 count, type */ \
    X(RX_TYPEMINUPTO, 4) \
    X(RX_TYPEEXACT, 4) \
    X(RX_TYPEPOSSTAR, 2) \
    X(RX_TYPEPOSPLUS, 2) \
    X(RX_TYPEPOSQUERY, 2) \
    X(RX_TYPEPOSUPTO, 4) \
    X(RX_CRSTAR, 1)               /* 98: repeats of a class or back reference */ \
    X(RX_CRMINSTAR, 1) \
    X(RX_CRPLUS, 1) \
    X(RX_CRMINPLUS, 1) \
    X(RX_CRQUERY, 1) \
    X(RX_CRMINQUERY, 1) \
    X(RX_CRRANGE, 5)              /* IMM2 minimum, IMM2 maximum (0: unlimited) */ \
    X(RX_CRMINRANGE, 5) \
    X(RX_CRPOSSTAR, 1) \
    X(RX_CRPOSPLUS, 1) \
    X(RX_CRPOSQUERY, 1) \
    X(RX_CRPOSRANGE, 5) \
    X(RX_CLASS, 33)               /* 110: 32-byte bitmap */ \
    X(RX_NCLASS, 33)              /* bitmap; every character above 255 matches */ \
    X(RX_XCLASS, 0)               /* LINK (item length), flags, [bitmap], items */ \
    X(RX_ECLASS, 0)               /* LINK (item length), flags, [bitmap], program */ \
    X(RX_REF, 3)                  /* IMM2 group number */ \
    X(RX_REFI, 4)                 /* 115: IMM2 group, case flags (RX_REFI_...) */ \
    X(RX_DNREF, 5)                /* IMM2 first name-table index, IMM2 count */ \
    X(RX_DNREFI, 6)               /* as RX_DNREF, case flags */ \
    X(RX_RECURSE, 3)              /* LINK: offset of the called group from the code start */ \
    X(RX_CALLOUT, 6)              /* LINK next-item offset, LINK next-item length, number */ \
    X(RX_CALLOUT_STR, 0)          /* 120: see RE_CALLOUT_STR_... */ \
    X(RX_ALT, 3)                  /* LINK to the next RX_ALT or the RX_KET */ \
    X(RX_KET, 3)                  /* LINK back to the bracket start */ \
    X(RX_KETRMAX, 3)              /* end of an unlimited greedy repeated group */ \
    X(RX_KETRMIN, 3)              /* ... lazy */ \
    X(RX_KETRPOS, 3)              /* 125: ... possessive */ \
    X(RX_REVERSE, 3)              /* IMM2 fixed lookbehind length */ \
    X(RX_VREVERSE, 5)             /* IMM2 minimum, IMM2 maximum lookbehind length */ \
    X(RX_ASSERT, 3)               /* 128: assertions, LINK */ \
    X(RX_ASSERT_NOT, 3) \
    X(RX_ASSERTBACK, 3)           /* 130 */ \
    X(RX_ASSERTBACK_NOT, 3) \
    X(RX_ASSERT_NA, 3) \
    X(RX_ASSERTBACK_NA, 3) \
    X(RX_ASSERT_SCS, 3) \
    X(RX_ONCE, 3)                 /* 135: atomic group, LINK */ \
    X(RX_SCRIPT_RUN, 3) \
    X(RX_BRA, 3) \
    X(RX_BRAPOS, 3) \
    X(RX_CBRA, 5)                 /* LINK, IMM2 group number */ \
    X(RX_CBRAPOS, 5)              /* 140 */ \
    X(RX_COND, 3)                 /* LINK, then the condition item */ \
    X(RX_SBRA, 3)                 /* 142: the S forms: repeated groups that can match empty */ \
    X(RX_SBRAPOS, 3) \
    X(RX_SCBRA, 5) \
    X(RX_SCBRAPOS, 5)             /* 145 */ \
    X(RX_SCOND, 3) \
    X(RX_CREF, 3)                 /* IMM2 group number: condition "group set" */ \
    X(RX_DNCREF, 5)               /* IMM2 first name-table index, IMM2 count */ \
    X(RX_RREF, 3)                 /* IMM2 group (0xFFFF: any): "in a recursion of" */ \
    X(RX_DNRREF, 5)               /* 150: IMM2 first name-table index, IMM2 count */ \
    X(RX_FALSE, 1)                /* condition of DEFINE and VERSION */ \
    X(RX_TRUE, 1) \
    X(RX_BRAZERO, 1)              /* prefix of a group repeated from zero */ \
    X(RX_BRAMINZERO, 1) \
    X(RX_BRAPOSZERO, 1)           /* 155 */ \
    X(RX_MARK, 3)                 /* length byte, name, zero byte */ \
    X(RX_PRUNE, 1) \
    X(RX_PRUNE_ARG, 3)            /* length byte, name, zero byte */ \
    X(RX_SKIP, 1) \
    X(RX_SKIP_ARG, 3)             /* 160 */ \
    X(RX_THEN, 1) \
    X(RX_THEN_ARG, 3) \
    X(RX_COMMIT, 1) \
    X(RX_COMMIT_ARG, 3) \
    X(RX_FAIL, 1)                 /* 165: (*FAIL) */ \
    X(RX_ACCEPT, 1)               /* (*ACCEPT) */ \
    X(RX_ASSERT_ACCEPT, 1)        /* (*ACCEPT) inside an assertion */ \
    X(RX_CLOSE, 3)                /* IMM2 group: closes an open capture before (*ACCEPT) */ \
    X(RX_SKIPZERO, 1)             /* prefix of a group repeated {0} */ \
    X(RX_DEFINE, 1)               /* 170: compile-time marker, replaced by RX_FALSE */ \
    X(RX_NOT_UCP_WORD_BOUNDARY, 1) /* \B in UCP mode */ \
    X(RX_UCP_WORD_BOUNDARY, 1)    /* \b in UCP mode */

#define RE_OPCODE_ENUM(op, length) op,
enum ReOpcode : uint8_t { RE_OPCODE_LIST(RE_OPCODE_ENUM) RX_OPCODE_COUNT };
#undef RE_OPCODE_ENUM
static_assert(RX_OPCODE_COUNT == 173 && RX_CHAR == 29 && RX_STARI == 46 && RX_NOTSTAR == 59 &&
                  RX_NOTSTARI == 72 && RX_TYPESTAR == 85 && RX_CRSTAR == 98 && RX_CLASS == 110 &&
                  RX_ALT == 121 && RX_ASSERT == 128 && RX_SBRA == 142 && RX_MARK == 156 &&
                  RX_CLOSE == 168 && RX_UCP_WORD_BOUNDARY == 172,
              "opcode numbers are fixed by the format");
// Members of each single-character and type repeat family.
#define RX_REPEAT_FAMILY_SIZE 13

// Minimum length of each opcode (0: stored in the item), and its name.
extern const uint8_t re_opcode_lengths[RX_OPCODE_COUNT];
extern const char* const re_opcode_names[RX_OPCODE_COUNT];

// Flags byte of RX_REFI and RX_DNREFI.
#define RX_REFI_CASELESS_RESTRICT 0x01u
#define RX_REFI_TURKISH_CASING 0x02u

// RX_CALLOUT_STR: opcode, LINK next-item offset in the pattern, LINK
// next-item length, LINK total length of this item, LINK pattern offset of
// the string's first character, the starting delimiter, the string (a
// doubled closing delimiter stored once), a zero byte.
#define RE_CALLOUT_NEXT_OFFSET 1
#define RE_CALLOUT_NEXT_LENGTH 3
#define RE_CALLOUT_NUMBER 5           // RX_CALLOUT: the number byte
#define RE_CALLOUT_STR_LENGTH 5       // RX_CALLOUT_STR: LINK total length
#define RE_CALLOUT_STR_OFFSET 7       // RX_CALLOUT_STR: LINK string offset
#define RE_CALLOUT_STR_DELIMITER 9    // RX_CALLOUT_STR: the delimiter; the string follows
// Bytes of an RX_CALLOUT_STR item besides its string.
#define RE_CALLOUT_STR_OVERHEAD 11

// ---------------------------------------------------------------- properties

// Property types: the first operand byte of RX_PROP and RX_NOTPROP, of
// XCLASS property items and of property type repeats; the second byte is the
// value (re_ucd_values.h gives the numbers of categories, scripts, bidi
// classes and binary properties).
enum ReProperty : uint8_t {
    RXPT_LAMP = 0,   // Lu, Ll or Lt
    RXPT_GC,         // general category (RE_GC_...)
    RXPT_PC,         // particular category (RE_PC_...)
    RXPT_SC,         // script (RE_SCRIPT_...)
    RXPT_SCX,        // script, or in the script extensions
    RXPT_ALNUM,      // L or N
    RXPT_SPACE,      // Perl space
    RXPT_PXSPACE,    // POSIX space
    RXPT_WORD,       // L, N, Mn or Pc
    RXPT_CLIST,      // value: index of a case-equivalence set (re_ucd_caseless_sets)
    RXPT_UCNC,       // can be named by \N{U+...}
    RXPT_BIDICL,     // bidi class (RE_BIDI_...)
    RXPT_BOOL,       // binary property (RE_BPROP_...)
    RXPT_ANY,
    RXPT_PXGRAPH,
    RXPT_PXPRINT,
    RXPT_PXPUNCT,
    RXPT_PXXDIGIT,
    RXPT_COUNT
};

// ---------------------------------------------------------------- classes

// RX_XCLASS (a class decided above 255, or with properties): opcode, LINK
// (length of the whole item), flags byte, the 32-byte bitmap for code points
// below 256 when RXXCL_MAP is set (it then decides them alone, negation and
// properties included), then the items: property items, each followed by a
// type byte and a value byte; then either a list of RXXCL_SINGLE (one
// character) and RXXCL_RANGE (two characters) items in ascending order ended
// by RXXCL_END, or one character-list reference.
#define RXXCL_NOT 0x01u      // flags: the result is inverted
#define RXXCL_MAP 0x02u      // flags: the bitmap is present
#define RXXCL_HASPROP 0x04u  // flags: property items are present
#define RXXCL_END 0
#define RXXCL_SINGLE 1
#define RXXCL_RANGE 2
#define RXXCL_PROP 3
#define RXXCL_NOTPROP 4

// A character-list reference: a first type byte of RXXCL_LIST or more, a
// second type byte, and a 2-byte big-endian count of 16-bit units: the list
// begins that many units before the start of the code.
//
// The code points above 255 are split into three buckets, 0x100-0x7FFF,
// 0x8000-0xFFFF and 0x10000-0x10FFFF. Each range [s, e] of a bucket is
// stored as the entry 2s followed by 2e+1, a single character c as 2c+1; in
// the middle bucket the value used is the code point minus 0x8000. A list
// holds, from its lowest address: bucket 1 (16-bit entries), bucket 2
// (16-bit entries), bucket 3 (32-bit entries), each in the machine's byte
// order and preceded by its entry count (a 16-bit unit for buckets 1 and 2,
// a 32-bit unit for bucket 3) when the type bits say the count is stored.
// The type bits give, per bucket, the entry count (0-2, or 3: stored) and
// whether the bucket starts inside a range. A code point is in the class
// when the last entry of its bucket not greater than its value 2c+1 equals
// 2c+1 or is even; when no entry qualifies, the starts-inside-a-range bit
// decides. Lists lie one below the other, the first directly below the code
// start; the area's running size is kept a multiple of 4, and a list that
// leaves it at 2 modulo 4 has the filler RE_CLIST_FILLER in the 2 bytes
// below it (so 32-bit entries are 4-byte aligned).
#define RXXCL_LIST 0x10u
#define RXXCL_LIST_B3_IN_RANGE 0x01u  // first type byte: bucket 3 starts inside a range
#define RE_CLIST_COUNT_STORED 3
#define RE_CLIST_B1_COUNT(t2) ((t2) & 0x3u)
#define RE_CLIST_B1_IN_RANGE 0x04u
#define RE_CLIST_B2_COUNT(t2) (((t2) >> 3) & 0x3u)
#define RE_CLIST_B2_IN_RANGE 0x20u
#define RE_CLIST_B3_COUNT(t2) (((t2) >> 6) & 0x3u)
#define RE_CLIST_B2_START 0x8000u
#define RE_CLIST_B3_START 0x10000u
#define RE_CLIST_FILLER 0xDEADu
// Bytes of a character-list reference.
#define RE_CLIST_REF_SIZE 4

// RX_ECLASS (a class with set operators): opcode, LINK (item length), flags
// byte, the 32-byte bitmap of the whole expression for code points below 256
// when RXECL_MAP is set, then a postfix program of one-byte operators and
// operands. An RXECL_XCLASS operand is an embedded RX_XCLASS item whose
// opcode byte is RXECL_XCLASS (its LINK, flags and items follow; embedded
// items carry no bitmap).
#define RXECL_MAP 0x01u
#define RXECL_AND 1
#define RXECL_OR 2
#define RXECL_XOR 3
#define RXECL_NOT 4
#define RXECL_XCLASS 5
#define RXECL_ANY 6
#define RXECL_NONE 7

// ---------------------------------------------------------------- character tables

// The character tables (pcre2_set_character_tables, the header's tables):
// lower-case map, case-flip map, ten class bitmaps, character-type bytes.
#define RE_TABLES_LENGTH 1088
#define RE_LCC_OFFSET 0
#define RE_FCC_OFFSET 256
#define RE_CBITS_OFFSET 512
#define RE_CBITS_LENGTH 320
#define RE_CTYPES_OFFSET 832
// Class bitmaps inside the class-bits part (32 bytes each).
#define RE_CBIT_SPACE 0
#define RE_CBIT_XDIGIT 32
#define RE_CBIT_DIGIT 64
#define RE_CBIT_UPPER 96
#define RE_CBIT_LOWER 128
#define RE_CBIT_WORD 160
#define RE_CBIT_GRAPH 192
#define RE_CBIT_PRINT 224
#define RE_CBIT_PUNCT 256
#define RE_CBIT_CNTRL 288
// Character-type bits.
#define RE_CTYPE_SPACE 0x01u
#define RE_CTYPE_LETTER 0x02u
#define RE_CTYPE_LCLETTER 0x04u
#define RE_CTYPE_DIGIT 0x08u
#define RE_CTYPE_WORD 0x10u  // letter, digit or underscore

// The built-in tables, for the "C" locale.
extern const uint8_t (&re_default_tables)[RE_TABLES_LENGTH];

// A table set copied for pcre2_code_copy_with_tables is followed by its
// reference count (the number of patterns sharing it).
#define RE_COPIED_TABLES_SIZE (RE_TABLES_LENGTH + sizeof(PCRE2_SIZE))

// ---------------------------------------------------------------- walkers

// The number of continuation bytes that follow a UTF-8 lead byte c (0xC0 up;
// indexed by c & 0x3F): 1 to 5.
extern const uint8_t re_utf8_extra_bytes[64];

// The full length of the item at code (its opcode below RX_OPCODE_COUNT):
// the minimum length, plus in UTF mode the continuation bytes of the
// character of opcodes RX_CHAR..RX_NOTPOSUPTOI, plus 2 for a property type
// repeat, plus the name length of RX_MARK and the _ARG verbs; the stored
// length for the three variable-length items. 0 for an unknown opcode.
size_t re_item_length(const uint8_t* code, bool utf);

// The RX_CBRA, RX_CBRAPOS, RX_SCBRA or RX_SCBRAPOS of group number, or for a
// negative number the first RX_REVERSE or RX_VREVERSE, searching from code;
// null when RX_END (or an unknown opcode) comes first.
const uint8_t* re_find_bracket(const uint8_t* code, bool utf, int number);

// Writes the UTF-8 form of a code point (up to 0x7FFFFFFF, in 1 to 6 bytes)
// into buffer; answers the number of bytes.
unsigned re_ord2utf(uint32_t cvalue, uint8_t* buffer);

// String helpers over code-unit strings, zero-terminated or counted; the
// comparisons answer 0, 1 or -1 by the first differing unit.
int re_strcmp(PCRE2_SPTR a, PCRE2_SPTR b);
int re_strcmp_c8(PCRE2_SPTR a, const char* b);
int re_strncmp(PCRE2_SPTR a, PCRE2_SPTR b, size_t length);
int re_strncmp_c8(PCRE2_SPTR a, const char* b, size_t length);
size_t re_strlen(PCRE2_SPTR a);
// Copies b with its terminating zero; answers the units copied without it.
size_t re_strcpy_c8(PCRE2_UCHAR* a, const char* b);

// The checks of pcre2_pattern_info and friends: 0 for a usable compiled
// pattern, else PCRE2_ERROR_NULL, _BADMAGIC or _BADMODE.
int re_check_code(const pcre2_code* code);
