// Readable listings of compiled regular expressions for tests.
//
// drux_test_re_dump lists the byte code one item per line, indented by
// bracket nesting: the opcode's name without its RX_ prefix, then its
// operands. LINKs and counts are decimal; characters are shown as
// themselves when printable ASCII, else as \x{hex}; property operands as
// TYPE:value (value decimal, the type's RXPT_ name without prefix).
//   CHAR a                 a literal (CHARI, NOT, NOTI likewise)
//   UPTO 3 a               a repeat with its count (EXACT, the I/NOT forms)
//   TYPEPLUS DIGIT         a type repeat; TYPESTAR PROP(GC:1) for properties
//   CLASS [0-9a-z]         a bitmap class, as the ranges its bits cover
//   XCLASS NOT HASPROP MAP [a] PROP(GC:1) RANGE \x{100}-\x{1ff} SINGLE \x{3b1} END
//                          (the flags NOT and HASPROP, the bitmap when MAP)
//   XCLASS ... LIST(\x{100}-\x{1ff} \x{300}) for a character list
//   ECLASS MAP [..] { XCLASS(...) XCLASS(...) AND }
//   CBRA 13 #1            a bracket with its LINK and group number
//   ALT 5, KET 16         LINKs
//   CALLOUT 5 1 #255      next-item offset, next-item length, number
//   CALLOUT_STR 5 1 @3 'text'  the same, the string's offset, delimiter, text
//   MARK name, PRUNE_ARG name
//   REF 1, REFI 1 /1 (flags), DNREF 0 2 (index, count), RECURSE @0 (offset)
// Brackets (the ASSERT .. SCOND opcodes) indent what follows by two spaces
// up to their KET; an ALT is at its bracket's level.
#pragma once

#include <string>

#include "regex/re_format.h"

std::string drux_test_re_dump(const pcre2_code* re);
// Compiles pattern (zero-terminated) with options and extra options through
// a fresh compile context; null with *error and *offset on failure.
pcre2_code* drux_test_re_compile(const char* pattern, uint32_t options, uint32_t extra, int* error,
                                 size_t* offset);
// The header's start-of-match data on one line: "first=a/i last=c/i
// start=[ab] minlength=3 startline anchored empty" (first and last code
// units, /i when caseless; the start bitmap; the minimum length; the line
// start flag, anchoring and the can-match-empty flag, each when set).
std::string drux_test_re_info(const pcre2_code* re);
// The characters of a 256-bit map as ranges, "[0-9a-z]".
std::string drux_test_re_bitmap(const uint8_t* map);
