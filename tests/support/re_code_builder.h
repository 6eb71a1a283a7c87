// Compiled regular-expression patterns built by hand for the matcher's
// tests: code fragments made by small functions and composed, then wrapped
// into a block with a header filled as a compiler would (group count,
// lookbehind length, flags the code implies, recursions resolved).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "regex/re_format.h"

typedef std::vector<uint8_t> ReBytes;

// Concatenation.
ReBytes re_seq(std::initializer_list<ReBytes> parts);
// An opcode with operand bytes.
ReBytes re_op(uint8_t op, std::initializer_list<uint8_t> operands = {});
// One RX_CHAR (or the given single-character opcode) per character of the
// UTF-8 text; in a non-UTF pattern give one-byte characters only.
ReBytes re_lit(const std::string& text, uint8_t op = RX_CHAR);
// A character repeat (RX_STAR .. RX_NOTPOSUPTOI) of one character; count is
// the IMM2 of the UPTO and EXACT forms.
ReBytes re_rep(uint8_t op, const std::string& character, unsigned count = 0);
// A type repeat (RX_TYPESTAR ..) of a type opcode; a property type repeat
// gives RX_PROP or RX_NOTPROP with its type and value.
ReBytes re_trep(uint8_t op, uint8_t type, unsigned count = 0, uint8_t ptype = 0, uint8_t pvalue = 0);
// RX_CLASS (or RX_NCLASS) with the bitmap of the listed bytes and ranges,
// e.g. "a-z_" (for RX_NCLASS the bytes left out, as in [^a-z_]); a class
// repeat may follow.
ReBytes re_class(const std::string& members, uint8_t op = RX_CLASS);
ReBytes re_crep(uint8_t op, unsigned min = 0, unsigned max = 0);
// A group: opening opcode (with the group number for captures), the
// alternatives, the closing opcode.
ReBytes re_group(uint8_t op, std::initializer_list<ReBytes> alternatives, uint8_t ket = RX_KET);
ReBytes re_cap(unsigned number, std::initializer_list<ReBytes> alternatives, uint8_t ket = RX_KET,
               uint8_t op = RX_CBRA);
// (A conditional group is re_group(RX_COND, {condition + yes, no}); an
// RX_ASSERT_SCS is re_group(RX_ASSERT_SCS, {capture list + first, ...}).)
// Back reference, recursion (group 0: the whole pattern; resolved when the
// block is built), with an optional capture list.
ReBytes re_ref(unsigned number, uint8_t op = RX_REF, uint8_t case_flags = 0);
ReBytes re_recurse(unsigned number, std::initializer_list<unsigned> returned = {});
ReBytes re_cref(unsigned number, uint8_t op = RX_CREF);
// (*MARK:name) and the verbs with names.
ReBytes re_named(uint8_t op, const std::string& name);
ReBytes re_callout(unsigned number, unsigned pattern_position = 0);
ReBytes re_callout_str(const std::string& text, unsigned pattern_position = 0);
// Lookbehind starts.
ReBytes re_reverse(unsigned length);
ReBytes re_vreverse(unsigned min, unsigned max);

struct ReTestPattern {
    // The top group's alternatives.
    std::vector<ReBytes> alternatives;
    uint32_t options = 0;             // compile options, also the overall options
    uint32_t extra_options = 0;
    uint32_t flags = 0;               // RXF_ flags beyond those the code implies
    uint16_t newline = PCRE2_NEWLINE_LF;
    uint16_t bsr = PCRE2_BSR_UNICODE;
    uint32_t limit_heap = RE_LIMIT_UNSET;
    uint32_t limit_match = RE_LIMIT_UNSET;
    uint32_t limit_depth = RE_LIMIT_UNSET;
    // Groups beyond the highest one the code opens (frame size tests).
    uint16_t top_bracket = 0;
    // Names in name-table order (sorted), with their groups.
    std::vector<std::pair<std::string, unsigned>> names;
    // Start-of-match data, used only when start_optimize is set.
    bool start_optimize = false;
    int first_codeunit = -1;          // with RXF_FIRSTCASELESS in flags for caseless
    int last_codeunit = -1;
    uint16_t minlength = 0;
    std::vector<uint8_t> start_bitmap_units;
};

// A pattern of the given top alternatives and options.
ReTestPattern re_test_pattern(std::vector<ReBytes> alternatives, uint32_t options = 0);

// The block, allocated with the system's allocator (or the given memory
// functions); free it with pcre2_code_free.
pcre2_code* re_build_pattern(const ReTestPattern& pattern, pcre2_malloc_fn malloc_fn = nullptr,
                             pcre2_free_fn free_fn = nullptr, void* memory_data = nullptr);
