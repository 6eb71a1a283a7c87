// The BIFs of the module binary (binary:list_to_bin/1 is with the I/O-list
// BIFs): searching with match, matches and split on the search engine
// (qrts_bin_search.h), parts, longest common prefix and suffix, single
// bytes, copies, referenced sizes and unsigned integers as bytes; and
// quimbo:binary_part/2,3. Searches, copies and the longest-common
// comparisons run under a loop budget and continue through trap exports.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Makes the trap exports quimbo:binary_find_trap/3,
// binary_longest_prefix_trap/4, binary_longest_suffix_trap/4 and
// binary_copy_trap/3, and clears the loop limit. Once at start-up.
void qrts_init_bif_binary(void);

// The part of Len bytes from Pos (a negative Len: the -Len bytes before
// Pos) of a binary, or the non-value with badarg.
Term qrts_binary_part(process* p, Term subject, Term pos, Term len);

Term binary_compile_pattern_1(process* p, Term* args, QrtsCodePtr I);
Term binary_match_2(process* p, Term* args, QrtsCodePtr I);
Term binary_match_3(process* p, Term* args, QrtsCodePtr I);
Term binary_matches_2(process* p, Term* args, QrtsCodePtr I);
Term binary_matches_3(process* p, Term* args, QrtsCodePtr I);
Term binary_split_2(process* p, Term* args, QrtsCodePtr I);
Term binary_split_3(process* p, Term* args, QrtsCodePtr I);
Term binary_part_2(process* p, Term* args, QrtsCodePtr I);
Term binary_part_3(process* p, Term* args, QrtsCodePtr I);
Term binary_longest_common_prefix_1(process* p, Term* args, QrtsCodePtr I);
Term binary_longest_common_suffix_1(process* p, Term* args, QrtsCodePtr I);
Term binary_first_1(process* p, Term* args, QrtsCodePtr I);
Term binary_last_1(process* p, Term* args, QrtsCodePtr I);
Term binary_at_2(process* p, Term* args, QrtsCodePtr I);
Term binary_copy_1(process* p, Term* args, QrtsCodePtr I);
Term binary_copy_2(process* p, Term* args, QrtsCodePtr I);
Term binary_referenced_byte_size_1(process* p, Term* args, QrtsCodePtr I);
Term binary_encode_unsigned_1(process* p, Term* args, QrtsCodePtr I);
Term binary_encode_unsigned_2(process* p, Term* args, QrtsCodePtr I);
Term binary_decode_unsigned_1(process* p, Term* args, QrtsCodePtr I);
Term binary_decode_unsigned_2(process* p, Term* args, QrtsCodePtr I);
// quimbo:binary_part/2,3.
Term binary_part_guard_2(process* p, Term* args, QrtsCodePtr I);
Term binary_part_guard_3(process* p, Term* args, QrtsCodePtr I);
