// The error numbers of the regular-expression engine with their texts: one
// list for compile errors (numbered from 101 up; 100 is "no error") and one
// for match and interface errors (numbered from -1 down; 0 is "no error").
// Each list makes the enum of its numbers (re_api.h) and the text table of
// pcre2_get_error_message (re_error.cpp). ORDER MATTERS: an entry's number
// is its position in its list, so entries are only ever appended.
#pragma once

// X(name, text)
#define RE_COMPILE_ERROR_LIST(X) \
    X(PCRE2_ERROR_END_BACKSLASH, "\\ at end of pattern") \
    X(PCRE2_ERROR_END_BACKSLASH_C, "\\c at end of pattern") \
    X(PCRE2_ERROR_UNKNOWN_ESCAPE, "unrecognized character follows \\") \
    X(PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER, "numbers out of order in {} quantifier") \
    X(PCRE2_ERROR_QUANTIFIER_TOO_BIG, "number too big in {} quantifier") \
    X(PCRE2_ERROR_MISSING_SQUARE_BRACKET, "missing terminating ] for character class") \
    X(PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS, "escape sequence is invalid in character class") \
    X(PCRE2_ERROR_CLASS_RANGE_ORDER, "range out of order in character class") \
    X(PCRE2_ERROR_QUANTIFIER_INVALID, "quantifier does not follow a repeatable item") \
    X(PCRE2_ERROR_INTERNAL_UNEXPECTED_REPEAT, "internal error: unexpected repeat") \
    X(PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY, "unrecognized character after (? or (?-") \
    X(PCRE2_ERROR_POSIX_CLASS_NOT_IN_CLASS, "POSIX named classes are supported only within a class") \
    X(PCRE2_ERROR_POSIX_NO_SUPPORT_COLLATING, "POSIX collating elements are not supported") \
    X(PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS, "missing closing parenthesis") \
    X(PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE, "reference to non-existent subpattern") \
    X(PCRE2_ERROR_NULL_PATTERN, "pattern passed as NULL") \
    X(PCRE2_ERROR_BAD_OPTIONS, "unrecognised compile-time option bit(s)") \
    X(PCRE2_ERROR_MISSING_COMMENT_CLOSING, "missing ) after (?# comment") \
    X(PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP, "parentheses are too deeply nested") \
    X(PCRE2_ERROR_PATTERN_TOO_LARGE, "regular expression is too large") \
    X(PCRE2_ERROR_HEAP_FAILED, "failed to allocate heap memory") \
    X(PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS, "unmatched closing parenthesis") \
    X(PCRE2_ERROR_INTERNAL_CODE_OVERFLOW, "internal error: code overflow") \
    X(PCRE2_ERROR_MISSING_CONDITION_CLOSING, "missing closing parenthesis for condition") \
    X(PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH, "length of lookbehind assertion is not limited") \
    X(PCRE2_ERROR_ZERO_RELATIVE_REFERENCE, "a relative value of zero is not allowed") \
    X(PCRE2_ERROR_TOO_MANY_CONDITION_BRANCHES, "conditional subpattern contains more than two branches") \
    X(PCRE2_ERROR_CONDITION_ASSERTION_EXPECTED, "assertion expected after (?( or (?(?C)") \
    X(PCRE2_ERROR_BAD_RELATIVE_REFERENCE, "digit expected after (?+ or (?-") \
    X(PCRE2_ERROR_UNKNOWN_POSIX_CLASS, "unknown POSIX class name") \
    X(PCRE2_ERROR_INTERNAL_STUDY_ERROR, "internal error in pcre2_study(): should not occur") \
    X(PCRE2_ERROR_UNICODE_NOT_SUPPORTED, "this version of PCRE2 does not have Unicode support") \
    X(PCRE2_ERROR_PARENTHESES_STACK_CHECK, "parentheses are too deeply nested (stack check)") \
    X(PCRE2_ERROR_CODE_POINT_TOO_BIG, "character code point value in \\x{} or \\o{} is too large") \
    X(PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED, "lookbehind is too complicated") \
    X(PCRE2_ERROR_LOOKBEHIND_INVALID_BACKSLASH_C, "\\C is not allowed in a lookbehind assertion in UTF-8 mode") \
    X(PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE, "PCRE2 does not support \\F, \\L, \\l, \\N{name}, \\U, or \\u") \
    X(PCRE2_ERROR_CALLOUT_NUMBER_TOO_BIG, "number after (?C is greater than 255") \
    X(PCRE2_ERROR_MISSING_CALLOUT_CLOSING, "closing parenthesis for (?C expected") \
    X(PCRE2_ERROR_ESCAPE_INVALID_IN_VERB, "invalid escape sequence in (*VERB) name") \
    X(PCRE2_ERROR_UNRECOGNIZED_AFTER_QUERY_P, "unrecognized character after (?P") \
    X(PCRE2_ERROR_MISSING_NAME_TERMINATOR, "syntax error in subpattern name (missing terminator?)") \
    X(PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME, "two named subpatterns have the same name (PCRE2_DUPNAMES not set)") \
    X(PCRE2_ERROR_INVALID_SUBPATTERN_NAME, "subpattern name must start with a non-digit") \
    X(PCRE2_ERROR_UNICODE_PROPERTIES_UNAVAILABLE, "this version of PCRE2 does not have support for \\P, \\p, or \\X") \
    X(PCRE2_ERROR_MALFORMED_UNICODE_PROPERTY, "malformed \\P or \\p sequence") \
    X(PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY, "unknown property after \\P or \\p") \
    X(PCRE2_ERROR_SUBPATTERN_NAME_TOO_LONG, "subpattern name is too long (maximum 128 code units)") \
    X(PCRE2_ERROR_TOO_MANY_NAMED_SUBPATTERNS, "too many named subpatterns (maximum 10000)") \
    X(PCRE2_ERROR_CLASS_INVALID_RANGE, "invalid range in character class") \
    X(PCRE2_ERROR_OCTAL_BYTE_TOO_BIG, "octal value is greater than \\377 in 8-bit non-UTF-8 mode") \
    X(PCRE2_ERROR_INTERNAL_OVERRAN_WORKSPACE, "internal error: overran compiling workspace") \
    X(PCRE2_ERROR_INTERNAL_MISSING_SUBPATTERN, "internal error: previously-checked referenced subpattern not found") \
    X(PCRE2_ERROR_DEFINE_TOO_MANY_BRANCHES, "DEFINE subpattern contains more than one branch") \
    X(PCRE2_ERROR_BACKSLASH_O_MISSING_BRACE, "missing opening brace after \\o") \
    X(PCRE2_ERROR_INTERNAL_UNKNOWN_NEWLINE, "internal error: unknown newline setting") \
    X(PCRE2_ERROR_BACKSLASH_G_SYNTAX, "\\g is not followed by a braced, angle-bracketed, or quoted name/number or by a plain number") \
    X(PCRE2_ERROR_PARENS_QUERY_R_MISSING_CLOSING, "(?R (recursive pattern call) must be followed by )") \
    X(PCRE2_ERROR_VERB_ARGUMENT_NOT_ALLOWED, "obsolete error (should not occur)") \
    X(PCRE2_ERROR_VERB_UNKNOWN, "(*VERB) not recognized or malformed") \
    X(PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, "subpattern number is too big") \
    X(PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED, "subpattern name expected") \
    X(PCRE2_ERROR_INTERNAL_PARSED_OVERFLOW, "internal error: parsed pattern overflow") \
    X(PCRE2_ERROR_INVALID_OCTAL, "non-octal character in \\o{} (closing brace missing?)") \
    X(PCRE2_ERROR_SUBPATTERN_NAMES_MISMATCH, "different names for subpatterns of the same number are not allowed") \
    X(PCRE2_ERROR_MARK_MISSING_ARGUMENT, "(*MARK) must have an argument") \
    X(PCRE2_ERROR_INVALID_HEXADECIMAL, "non-hex character in \\x{} (closing brace missing?)") \
    X(PCRE2_ERROR_BACKSLASH_C_SYNTAX, "\\c must be followed by a printable ASCII character") \
    X(PCRE2_ERROR_BACKSLASH_K_SYNTAX, "\\k is not followed by a braced, angle-bracketed, or quoted name") \
    X(PCRE2_ERROR_INTERNAL_BAD_CODE_LOOKBEHINDS, "internal error: unknown meta code in check_lookbehinds()") \
    X(PCRE2_ERROR_BACKSLASH_N_IN_CLASS, "\\N is not supported in a class") \
    X(PCRE2_ERROR_CALLOUT_STRING_TOO_LONG, "callout string is too long") \
    X(PCRE2_ERROR_UNICODE_DISALLOWED_CODE_POINT, "disallowed Unicode code point (>= 0xd800 && <= 0xdfff)") \
    X(PCRE2_ERROR_UTF_IS_DISABLED, "using UTF is disabled by the application") \
    X(PCRE2_ERROR_UCP_IS_DISABLED, "using UCP is disabled by the application") \
    X(PCRE2_ERROR_VERB_NAME_TOO_LONG, "name is too long in (*MARK), (*PRUNE), (*SKIP), or (*THEN)") \
    X(PCRE2_ERROR_BACKSLASH_U_CODE_POINT_TOO_BIG, "character code point value in \\u.... sequence is too large") \
    X(PCRE2_ERROR_MISSING_OCTAL_OR_HEX_DIGITS, "digits missing in \\x{} or \\o{} or \\N{U+}") \
    X(PCRE2_ERROR_VERSION_CONDITION_SYNTAX, "syntax error or number too big in (?(VERSION condition") \
    X(PCRE2_ERROR_INTERNAL_BAD_CODE_AUTO_POSSESS, "internal error: unknown opcode in auto_possessify()") \
    X(PCRE2_ERROR_CALLOUT_NO_STRING_DELIMITER, "missing terminating delimiter for callout with string argument") \
    X(PCRE2_ERROR_CALLOUT_BAD_STRING_DELIMITER, "unrecognized string delimiter follows (?C") \
    X(PCRE2_ERROR_BACKSLASH_C_CALLER_DISABLED, "using \\C is disabled by the application") \
    X(PCRE2_ERROR_QUERY_BARJX_NEST_TOO_DEEP, "(?| and/or (?J: or (?x: parentheses are too deeply nested") \
    X(PCRE2_ERROR_BACKSLASH_C_LIBRARY_DISABLED, "using \\C is disabled in this PCRE2 library") \
    X(PCRE2_ERROR_PATTERN_TOO_COMPLICATED, "regular expression is too complicated") \
    X(PCRE2_ERROR_LOOKBEHIND_TOO_LONG, "lookbehind assertion is too long") \
    X(PCRE2_ERROR_PATTERN_STRING_TOO_LONG, "pattern string is longer than the limit set by the application") \
    X(PCRE2_ERROR_INTERNAL_BAD_CODE, "internal error: unknown code in parsed pattern") \
    X(PCRE2_ERROR_INTERNAL_BAD_CODE_IN_SKIP, "internal error: bad code value in parsed_skip()") \
    X(PCRE2_ERROR_NO_SURROGATES_IN_UTF16, "PCRE2_EXTRA_ALLOW_SURROGATE_ESCAPES is not allowed in UTF-16 mode") \
    X(PCRE2_ERROR_BAD_LITERAL_OPTIONS, "invalid option bits with PCRE2_LITERAL") \
    X(PCRE2_ERROR_SUPPORTED_ONLY_IN_UNICODE, "\\N{U+dddd} is supported only in Unicode (UTF) mode") \
    X(PCRE2_ERROR_INVALID_HYPHEN_IN_OPTIONS, "invalid hyphen in option setting") \
    X(PCRE2_ERROR_ALPHA_ASSERTION_UNKNOWN, "(*alpha_assertion) not recognized") \
    X(PCRE2_ERROR_SCRIPT_RUN_NOT_AVAILABLE, "script runs require Unicode support, which this version of PCRE2 does not have") \
    X(PCRE2_ERROR_TOO_MANY_CAPTURES, "too many capturing groups (maximum 65535)") \
    X(PCRE2_ERROR_MISSING_OCTAL_DIGIT, "octal digit missing after \\0 (PCRE2_EXTRA_NO_BS0 is set)") \
    X(PCRE2_ERROR_BACKSLASH_K_IN_LOOKAROUND, "\\K is not allowed in lookarounds (but see PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK)") \
    X(PCRE2_ERROR_MAX_VAR_LOOKBEHIND_EXCEEDED, "branch too long in variable-length lookbehind assertion") \
    X(PCRE2_ERROR_PATTERN_COMPILED_SIZE_TOO_BIG, "compiled pattern would be longer than the limit set by the application") \
    X(PCRE2_ERROR_OVERSIZE_PYTHON_OCTAL, "octal value given by \\ddd is greater than \\377 (forbidden by PCRE2_EXTRA_PYTHON_OCTAL)") \
    X(PCRE2_ERROR_CALLOUT_CALLER_DISABLED, "using callouts is disabled by the application") \
    X(PCRE2_ERROR_EXTRA_CASING_REQUIRES_UNICODE, "PCRE2_EXTRA_TURKISH_CASING require Unicode (UTF or UCP) mode") \
    X(PCRE2_ERROR_TURKISH_CASING_REQUIRES_UTF_IN_8BIT, "PCRE2_EXTRA_TURKISH_CASING requires UTF in 8-bit mode") \
    X(PCRE2_ERROR_EXTRA_CASING_INCOMPATIBLE, "PCRE2_EXTRA_TURKISH_CASING and PCRE2_EXTRA_CASELESS_RESTRICT are not compatible") \
    X(PCRE2_ERROR_ECLASS_NEST_TOO_DEEP, "extended character class nesting is too deep") \
    X(PCRE2_ERROR_ECLASS_INVALID_OPERATOR, "invalid operator in extended character class") \
    X(PCRE2_ERROR_ECLASS_UNEXPECTED_OPERATOR, "unexpected operator in extended character class (no preceding operand)") \
    X(PCRE2_ERROR_ECLASS_EXPECTED_OPERAND, "expected operand after operator in extended character class") \
    X(PCRE2_ERROR_ECLASS_MIXED_OPERATORS, "square brackets needed to clarify operator precedence in extended character class") \
    X(PCRE2_ERROR_ECLASS_HINT_SQUARE_BRACKET, "missing terminating ] for extended character class (note '[' must be escaped under PCRE2_ALT_EXTENDED_CLASS)") \
    X(PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_EXPR, "unexpected expression in extended character class (no preceding operator)") \
    X(PCRE2_ERROR_PERL_ECLASS_EMPTY_EXPR, "empty expression in extended character class") \
    X(PCRE2_ERROR_PERL_ECLASS_MISSING_CLOSE, "terminating ] with no following closing parenthesis in (?[...]") \
    X(PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_CHAR, "unexpected character in (?[...]) extended character class") \
    X(PCRE2_ERROR_EXPECTED_CAPTURE_GROUP, "expected capture group number or name") \
    X(PCRE2_ERROR_MISSING_OPENING_PARENTHESIS, "missing opening parenthesis") \
    X(PCRE2_ERROR_MISSING_NUMBER_TERMINATOR, "syntax error in subpattern number (missing terminator?)") \
    X(PCRE2_ERROR_NULL_ERROROFFSET, "erroroffset passed as NULL")

// X(name, text); the first entry is -1, the next -2, and so on.
#define RE_MATCH_ERROR_LIST(X) \
    X(PCRE2_ERROR_NOMATCH, "no match") \
    X(PCRE2_ERROR_PARTIAL, "partial match") \
    X(PCRE2_ERROR_UTF8_ERR1, "UTF-8 error: 1 byte missing at end") \
    X(PCRE2_ERROR_UTF8_ERR2, "UTF-8 error: 2 bytes missing at end") \
    X(PCRE2_ERROR_UTF8_ERR3, "UTF-8 error: 3 bytes missing at end") \
    X(PCRE2_ERROR_UTF8_ERR4, "UTF-8 error: 4 bytes missing at end") \
    X(PCRE2_ERROR_UTF8_ERR5, "UTF-8 error: 5 bytes missing at end") \
    X(PCRE2_ERROR_UTF8_ERR6, "UTF-8 error: byte 2 top bits not 0x80") \
    X(PCRE2_ERROR_UTF8_ERR7, "UTF-8 error: byte 3 top bits not 0x80") \
    X(PCRE2_ERROR_UTF8_ERR8, "UTF-8 error: byte 4 top bits not 0x80") \
    X(PCRE2_ERROR_UTF8_ERR9, "UTF-8 error: byte 5 top bits not 0x80") \
    X(PCRE2_ERROR_UTF8_ERR10, "UTF-8 error: byte 6 top bits not 0x80") \
    X(PCRE2_ERROR_UTF8_ERR11, "UTF-8 error: 5-byte character is not allowed (RFC 3629)") \
    X(PCRE2_ERROR_UTF8_ERR12, "UTF-8 error: 6-byte character is not allowed (RFC 3629)") \
    X(PCRE2_ERROR_UTF8_ERR13, "UTF-8 error: code points greater than 0x10ffff are not defined") \
    X(PCRE2_ERROR_UTF8_ERR14, "UTF-8 error: code points 0xd800-0xdfff are not defined") \
    X(PCRE2_ERROR_UTF8_ERR15, "UTF-8 error: overlong 2-byte sequence") \
    X(PCRE2_ERROR_UTF8_ERR16, "UTF-8 error: overlong 3-byte sequence") \
    X(PCRE2_ERROR_UTF8_ERR17, "UTF-8 error: overlong 4-byte sequence") \
    X(PCRE2_ERROR_UTF8_ERR18, "UTF-8 error: overlong 5-byte sequence") \
    X(PCRE2_ERROR_UTF8_ERR19, "UTF-8 error: overlong 6-byte sequence") \
    X(PCRE2_ERROR_UTF8_ERR20, "UTF-8 error: isolated byte with 0x80 bit set") \
    X(PCRE2_ERROR_UTF8_ERR21, "UTF-8 error: illegal byte (0xfe or 0xff)") \
    X(PCRE2_ERROR_UTF16_ERR1, "UTF-16 error: missing low surrogate at end") \
    X(PCRE2_ERROR_UTF16_ERR2, "UTF-16 error: invalid low surrogate") \
    X(PCRE2_ERROR_UTF16_ERR3, "UTF-16 error: isolated low surrogate") \
    X(PCRE2_ERROR_UTF32_ERR1, "UTF-32 error: code points 0xd800-0xdfff are not defined") \
    X(PCRE2_ERROR_UTF32_ERR2, "UTF-32 error: code points greater than 0x10ffff are not defined") \
    X(PCRE2_ERROR_BADDATA, "bad data value") \
    X(PCRE2_ERROR_MIXEDTABLES, "patterns do not all use the same character tables") \
    X(PCRE2_ERROR_BADMAGIC, "magic number missing") \
    X(PCRE2_ERROR_BADMODE, "pattern compiled in wrong mode: 8/16/32-bit error") \
    X(PCRE2_ERROR_BADOFFSET, "bad offset value") \
    X(PCRE2_ERROR_BADOPTION, "bad option value") \
    X(PCRE2_ERROR_BADREPLACEMENT, "invalid replacement string") \
    X(PCRE2_ERROR_BADUTFOFFSET, "bad offset into UTF string") \
    X(PCRE2_ERROR_CALLOUT, "callout error code") \
    X(PCRE2_ERROR_DFA_BADRESTART, "invalid data in workspace for DFA restart") \
    X(PCRE2_ERROR_DFA_RECURSE, "too much recursion for DFA matching") \
    X(PCRE2_ERROR_DFA_UCOND, "backreference condition or recursion test is not supported for DFA matching") \
    X(PCRE2_ERROR_DFA_UFUNC, "function is not supported for DFA matching") \
    X(PCRE2_ERROR_DFA_UITEM, "pattern contains an item that is not supported for DFA matching") \
    X(PCRE2_ERROR_DFA_WSSIZE, "workspace size exceeded in DFA matching") \
    X(PCRE2_ERROR_INTERNAL, "internal error - pattern overwritten?") \
    X(PCRE2_ERROR_JIT_BADOPTION, "bad JIT option") \
    X(PCRE2_ERROR_JIT_STACKLIMIT, "JIT stack limit reached") \
    X(PCRE2_ERROR_MATCHLIMIT, "match limit exceeded") \
    X(PCRE2_ERROR_NOMEMORY, "no more memory") \
    X(PCRE2_ERROR_NOSUBSTRING, "unknown substring") \
    X(PCRE2_ERROR_NOUNIQUESUBSTRING, "non-unique substring name") \
    X(PCRE2_ERROR_NULL, "NULL argument passed with non-zero length") \
    X(PCRE2_ERROR_RECURSELOOP, "nested recursion at the same subject position") \
    X(PCRE2_ERROR_DEPTHLIMIT, "matching depth limit exceeded") \
    X(PCRE2_ERROR_UNAVAILABLE, "requested value is not available") \
    X(PCRE2_ERROR_UNSET, "requested value is not set") \
    X(PCRE2_ERROR_BADOFFSETLIMIT, "offset limit set without PCRE2_USE_OFFSET_LIMIT") \
    X(PCRE2_ERROR_BADREPESCAPE, "bad escape sequence in replacement string") \
    X(PCRE2_ERROR_REPMISSINGBRACE, "expected closing curly bracket in replacement string") \
    X(PCRE2_ERROR_BADSUBSTITUTION, "bad substitution in replacement string") \
    X(PCRE2_ERROR_BADSUBSPATTERN, "match with end before start or start moved backwards is not supported") \
    X(PCRE2_ERROR_TOOMANYREPLACE, "too many replacements (more than INT_MAX)") \
    X(PCRE2_ERROR_BADSERIALIZEDDATA, "bad serialized data") \
    X(PCRE2_ERROR_HEAPLIMIT, "heap limit exceeded") \
    X(PCRE2_ERROR_CONVERT_SYNTAX, "invalid syntax") \
    X(PCRE2_ERROR_INTERNAL_DUPMATCH, "internal error - duplicate substitution match") \
    X(PCRE2_ERROR_DFA_UINVALID_UTF, "PCRE2_MATCH_INVALID_UTF is not supported for DFA matching") \
    X(PCRE2_ERROR_INVALIDOFFSET, "INTERNAL ERROR: invalid substring offset") \
    X(PCRE2_ERROR_JIT_UNSUPPORTED, "feature is not supported by the JIT compiler") \
    X(PCRE2_ERROR_REPLACECASE, "error performing replacement case transformation") \
    X(PCRE2_ERROR_TOOLARGEREPLACE, "replacement too large (longer than PCRE2_SIZE)") \
    X(PCRE2_ERROR_DIFFSUBSPATTERN, "substitute pattern differs from prior match call") \
    X(PCRE2_ERROR_DIFFSUBSSUBJECT, "substitute subject differs from prior match call") \
    X(PCRE2_ERROR_DIFFSUBSOFFSET, "substitute start offset differs from prior match call") \
    X(PCRE2_ERROR_DIFFSUBSOPTIONS, "substitute options differ from prior match call") \
    X(PCRE2_ERROR_BAD_BACKSLASH_K, "disallowed use of \\K in lookaround")
