// What the files of the re built-in functions share: the parsed option
// list, the capture specification, the engine's contexts made at start-up,
// the compiled-pattern term, the bytes of patterns and subjects, and
// compiling with the options of a list.
#pragma once

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "regex/re_api.h"

// The loop limit now (qrts_re_set_loop_limit).
Sint qrts_re_loop_limit(void);

// quimbo:re_run_trap/3, which continues a suspended match, and the entries
// of the re module's functions that take over what the native code leaves
// to them: global matching, and unicode conversions of pattern and subject.
extern export_ qrts_re_run_trap_export;
extern const export_* qrts_re_grun_export;      // re:grun/3
extern const export_* qrts_re_urun_export;      // re:urun/3
extern const export_* qrts_re_ucompile_export;  // re:ucompile/2
Term qrts_re_run_trap(process* p, Term* args, QrtsCodePtr I);

// A bitstring of whole bytes.
QRTS_FORCE_INLINE bool qrts_re_is_binary(Term t)
{
    if (!is_bitstring(t))
        return false;
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(t, &base, &offset, &bits);
    return bits % 8 == 0;
}

// ---------------------------------------------------------------------------
// Option lists

// Which kinds of option a list held.
#define QRTS_RE_SEEN_COMPILE 0x1  // an option only compile takes
#define QRTS_RE_SEEN_RUN 0x2      // an option only run takes
#define QRTS_RE_SEEN_UNICODE 0x4
#define QRTS_RE_SEEN_OFFSET 0x8
#define QRTS_RE_SEEN_CAPTURE 0x10
#define QRTS_RE_SEEN_GLOBAL 0x20
#define QRTS_RE_SEEN_REPORT_ERRORS 0x40
#define QRTS_RE_SEEN_MATCH_LIMIT 0x80
#define QRTS_RE_SEEN_MATCH_LIMIT_RECURSION 0x100
#define QRTS_RE_SEEN_EXPORT 0x200

// Capture types; the index of each is its position.
enum QrtsReCaptureType { QRTS_RE_CAPTURE_INDEX, QRTS_RE_CAPTURE_LIST, QRTS_RE_CAPTURE_BINARY, QRTS_RE_CAPTURE_NONE };

struct QrtsReOptions {
    uint32_t compile_options;  // PCRE2 compile option bits
    uint32_t match_options;    // PCRE2 match option bits
    uint32_t newline;          // PCRE2_NEWLINE_*, 0 when not given
    uint32_t bsr;              // PCRE2_BSR_*, 0 when not given
    unsigned seen;             // QRTS_RE_SEEN_*
    PCRE2_SIZE offset;
    uint32_t match_limit;
    uint32_t depth_limit;
    Term capture_values;            // the Values of a capture option
    QrtsReCaptureType capture_type;  // index, list or binary
};

// Parses an option list; false for an element that is no option, or an
// improper list.
bool qrts_re_parse_options(Term list, QrtsReOptions* opts);

// ---------------------------------------------------------------------------
// Capture specifications (memory type re_subject)
//
// v[0] the type, v[1] the number of entries, then the entries: a group
// number, or -k followed by the k groups that share a name (the first that
// is set in a match stands for the name). A name the pattern lacks is
// QRTS_RE_NO_GROUP, a group no match sets. Count 0 stands for all groups,
// -1 for all but the first, whatever follows.
#define QRTS_RE_NO_GROUP 0x7FFFFFFF

// The specification of opts' capture values for the pattern, in *spec
// (free with qrts_re_free_capture); false for a value that is none of the
// capture values.
bool qrts_re_build_capture(const pcre2_code* code, const QrtsReOptions* opts, int** spec);
void qrts_re_free_capture(int* spec);

// ---------------------------------------------------------------------------
// The engine's contexts, made once at start-up and only read afterwards.

struct QrtsReContexts {
    // 0: short-lived objects (compiles for one run, exports, match data);
    // 1: precompiled patterns; 2: serialized exports, each into a Binary.
    pcre2_general_context* general[3];
    // 0 over general[0], 1 over general[1].
    pcre2_compile_context* compile[2];
};
extern QrtsReContexts qrts_re_contexts;

// The Binary the last allocation of general[2] made on the calling thread
// (its count is the caller's).
Binary* qrts_re_take_export_binary(void);

// ---------------------------------------------------------------------------
// Compiled patterns as terms: {re_pattern, CaptureCount, Unicode,
// CrLfNewline, Ref}, Ref a magic reference to a binary holding the code.

// The term of a compiled code, which it then owns; unicode tells whether it
// was compiled with the unicode option.
Term qrts_re_make_pattern(process* p, pcre2_code* code, bool unicode);
// The code of a pattern term, or null when the term is none; *unicode its
// Unicode element.
const pcre2_code* qrts_re_pattern_code(Term pattern, bool* unicode);

// Calls f(name) with each group name of the pattern (NUL-terminated) once,
// in name-table order (by name; a name that several groups share is taken at
// its first entry).
template <typename F>
void qrts_re_each_name(const pcre2_code* code, F&& f)
{
    uint32_t names, entry_size;
    PCRE2_SPTR table;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &names);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    const char* previous = nullptr;
    for (uint32_t i = 0; i < names; i++) {
        const char* name = (const char*)table + i * entry_size + 2;
        if (previous == nullptr || strcmp(previous, name) != 0)
            f(name);
        previous = name;
    }
}

// ---------------------------------------------------------------------------
// Bytes of patterns and subjects

struct QrtsReBytes {
    const byte* data;
    Uint size;
    byte* own;  // a copy the bytes live in (memory type type), or null
    QrtsAlcType type;
};

// The bytes of a binary or of an I/O list; false for anything else. A
// binary that starts at a byte boundary is read in place when the bytes are
// only read now, or, when they must stay where they are while the process
// runs on (lasting), when it is an off-heap Binary of more than 64 bytes
// (pinned when writable); other bytes are copied into memory of the type.
bool qrts_re_get_bytes(Term t, QrtsAlcType type, bool lasting, QrtsReBytes* out);
void qrts_re_free_bytes(QrtsReBytes* bytes);

// ---------------------------------------------------------------------------
// Compiling

// Compiles the bytes with the options' compile bits, newline and \R
// conventions in context (a copy of it when a convention was given). Null
// with *error and *offset on failure.
pcre2_code* qrts_re_compile(const QrtsReBytes* pattern, const QrtsReOptions* opts, pcre2_compile_context* context,
                            int* error, PCRE2_SIZE* offset);
// {Text, Offset}: the engine's message for the error as a character list.
Term qrts_re_compile_error(process* p, int error, PCRE2_SIZE offset);

// compile/2 with the option export: {ok, ExportedPattern}, or the compile
// error as compile gives it.
Term qrts_re_export(process* p, Term re, Term options, const QrtsReOptions* opts);

// Fails with badarg and the cause badopt.
Term qrts_re_badopt(process* p);
