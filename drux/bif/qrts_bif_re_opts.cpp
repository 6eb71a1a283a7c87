// The option lists of the re built-in functions and the capture
// specifications made of their capture values.
#include "drux/bif/qrts_bif_re_internal.h"

#include <cstring>

#include "drux/term/qrts_atom.h"

// ---------------------------------------------------------------------------
// Option lists

// X(atom, seen, compile bits, match bits): the options that are atoms.
// Anchored and the \R conventions go to compile and run alike.
#define QRTS_RE_ATOM_OPTIONS(X)                                                      \
    X(anchored, 0, PCRE2_ANCHORED, PCRE2_ANCHORED)                                   \
    X(caseless, QRTS_RE_SEEN_COMPILE, PCRE2_CASELESS, 0)                             \
    X(dollar_endonly, QRTS_RE_SEEN_COMPILE, PCRE2_DOLLAR_ENDONLY, 0)                 \
    X(dotall, QRTS_RE_SEEN_COMPILE, PCRE2_DOTALL, 0)                                 \
    X(dupnames, QRTS_RE_SEEN_COMPILE, PCRE2_DUPNAMES, 0)                             \
    X(extended, QRTS_RE_SEEN_COMPILE, PCRE2_EXTENDED, 0)                             \
    X(firstline, QRTS_RE_SEEN_COMPILE, PCRE2_FIRSTLINE, 0)                           \
    X(multiline, QRTS_RE_SEEN_COMPILE, PCRE2_MULTILINE, 0)                           \
    X(never_utf, QRTS_RE_SEEN_COMPILE, PCRE2_NEVER_UTF, 0)                           \
    X(no_auto_capture, QRTS_RE_SEEN_COMPILE, PCRE2_NO_AUTO_CAPTURE, 0)               \
    X(no_start_optimize, QRTS_RE_SEEN_COMPILE, PCRE2_NO_START_OPTIMIZE, 0)           \
    X(ucp, QRTS_RE_SEEN_COMPILE, PCRE2_UCP, 0)                                       \
    X(ungreedy, QRTS_RE_SEEN_COMPILE, PCRE2_UNGREEDY, 0)                             \
    X(unicode, QRTS_RE_SEEN_COMPILE | QRTS_RE_SEEN_UNICODE, PCRE2_UTF, 0)            \
    X(export, QRTS_RE_SEEN_COMPILE | QRTS_RE_SEEN_EXPORT, 0, 0)                      \
    X(notbol, QRTS_RE_SEEN_RUN, 0, PCRE2_NOTBOL)                                     \
    X(noteol, QRTS_RE_SEEN_RUN, 0, PCRE2_NOTEOL)                                     \
    X(notempty, QRTS_RE_SEEN_RUN, 0, PCRE2_NOTEMPTY)                                 \
    X(notempty_atstart, QRTS_RE_SEEN_RUN, 0, PCRE2_NOTEMPTY_ATSTART)                 \
    X(global, QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_GLOBAL, 0, 0)                          \
    X(report_errors, QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_REPORT_ERRORS, 0, 0)

// Turns an option list into one QrtsReOptions record, and the capture values of that record into
// an integer array naming the groups a run returns. Parsing sends atoms through a table with rows
// of this shape and tuples through a switch; option bits accumulate in the record, and its seen
// bits let callers refuse options that are not theirs. Building the array is a separate, later
// step because group names can only be resolved against a compiled pattern. It appends entries to
// a growing buffer and fills in the count last.
struct AtomOption {
    Term atom;
    unsigned seen;
    uint32_t compile_bits;
    uint32_t match_bits;
};

// Generated from the list above, so a new flag option needs just one row there.
static const AtomOption atom_options[] = {
#define QRTS_RE_ATOM_OPTION(atom, seen, compile_bits, match_bits) {am_##atom, seen, compile_bits, match_bits},
    QRTS_RE_ATOM_OPTIONS(QRTS_RE_ATOM_OPTION)
#undef QRTS_RE_ATOM_OPTION
};

// The newline conventions by name, in the order of their numbers (from 1).
static const Term newline_names[] = {am_cr, am_lf, am_crlf, am_any, am_anycrlf, am_nul};
// parse_tuple computes the constant as position plus one; this ties the two ends of the name table
// to PCRE2's numbering.
static_assert(PCRE2_NEWLINE_CR == 1 && PCRE2_NEWLINE_NUL == 6);

// Indexed by QrtsReCaptureType, so the order must follow the enum. The type none has no name here
// and cannot be requested in the third element.
static const Term capture_type_names[] = {am_index, am_list, am_binary};

// A small integer from 0 to 2^31 - 1.
static bool limit_value(Term t, uint32_t* value)
{
    // 2147483647 passes and 2147483648 does not. The upper bound also lets push_element cast to
    // int without ever producing a negative number, which would read as a shared-name marker.
    if (!is_small(t) || signed_val(t) < 0 || signed_val(t) > 0x7FFFFFFF)
        return false;
    *value = (uint32_t)signed_val(t);
    return true;
}

static bool parse_atom(Term t, QrtsReOptions* opts)
{
    // These set a value rather than add bits, so they are kept out of the table, and the last one
    // given wins. No seen bit is set, which makes them acceptable to compile and run alike.
    if (t == am_bsr_anycrlf || t == am_bsr_unicode) {
        opts->bsr = t == am_bsr_anycrlf ? PCRE2_BSR_ANYCRLF : PCRE2_BSR_UNICODE;
        return true;
    }
    for (const AtomOption& o : atom_options) {
        if (o.atom == t) {
            // Bits are only added, so repeating an option changes nothing.
            opts->seen |= o.seen;
            opts->compile_options |= o.compile_bits;
            opts->match_options |= o.match_bits;
            return true;
        }
    }
    return false;
}

static bool parse_tuple(Term t, QrtsReOptions* opts)
{
    // Word 0 is the tuple's header with its arity; the elements start at 1.
    const Term* e = tuple_val(t);
    Uint arity = arityval(e[0]);
    uint32_t value;
    if (arity == 3 && e[1] == am_capture) {
        // {capture, all, list} matches at position 1 and gives QRTS_RE_CAPTURE_LIST; an unknown
        // type name falls out of the loop and fails the whole list.
        for (int type = QRTS_RE_CAPTURE_INDEX; type <= QRTS_RE_CAPTURE_BINARY; type++) {
            if (e[3] == capture_type_names[type]) {
                opts->capture_values = e[2];
                opts->capture_type = (QrtsReCaptureType)type;
                opts->seen |= QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_CAPTURE;
                return true;
            }
        }
        return false;
    }
    if (arity != 2)
        return false;
    switch (e[1]) {
    case am_newline:
        for (uint32_t n = 0; n < sizeof newline_names / sizeof newline_names[0]; n++) {
            if (e[2] == newline_names[n]) {
                // For {newline, crlf} n is 2 and the result 3, PCRE2_NEWLINE_CRLF. Zero stays free
                // to mean that no convention was given.
                opts->newline = n + 1;
                return true;
            }
        }
        return false;
    case am_capture:
        // The values are stored unexamined; qrts_re_build_capture rejects bad ones once there is a
        // pattern to check names against.
        opts->capture_values = e[2];
        opts->capture_type = QRTS_RE_CAPTURE_INDEX;
        opts->seen |= QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_CAPTURE;
        return true;
    case am_match_limit:
        if (!limit_value(e[2], &opts->match_limit))
            return false;
        opts->seen |= QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_MATCH_LIMIT;
        return true;
    case am_match_limit_recursion:
        if (!limit_value(e[2], &opts->depth_limit))
            return false;
        opts->seen |= QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_MATCH_LIMIT_RECURSION;
        return true;
    case am_offset:
        // Goes through a 32-bit variable because the offset field is a PCRE2_SIZE, which
        // limit_value cannot write to.
        if (!limit_value(e[2], &value))
            return false;
        opts->offset = value;
        opts->seen |= QRTS_RE_SEEN_RUN | QRTS_RE_SEEN_OFFSET;
        return true;
    default:
        return false;
    }
}

bool qrts_re_parse_options(Term list, QrtsReOptions* opts)
{
    *opts = QrtsReOptions{};
    // Without a capture option the field stays the empty list, which qrts_re_build_capture reads
    // as capturing nothing.
    opts->capture_values = NIL;
    // Elements apply in order, so a later offset or capture replaces an earlier one. After a
    // failure the record holds whatever was parsed up to that point.
    for (; is_list(list); list = CDR(list_val(list))) {
        Term t = CAR(list_val(list));
        bool ok = is_atom(t) ? parse_atom(t, opts) : is_tuple(t) && parse_tuple(t, opts);
        if (!ok)
            return false;
    }
    // An improper list ends in something other than NIL and is refused here.
    return is_nil(list);
}

// ---------------------------------------------------------------------------
// Capture specifications

#define SPEC_HEADER 2
#define SPEC_GROWTH 10

// used never exceeds size, and v is null until the first push.
struct SpecBuilder {
    int* v;
    int size;  // entries allocated
    int used;
};

static void push(SpecBuilder* b, int value)
{
    // The first push finds 0 == 0 and allocates 10 entries; the eleventh grows the array to 20.
    // Growing may move it, so v has to be read afresh after each push.
    if (b->used == b->size) {
        b->size += SPEC_GROWTH;
        Uint bytes = (Uint)b->size * sizeof(int);
        b->v = (int*)(b->v ? qrts_realloc(QRTS_ALC_T_RE_SUBJECT, b->v, bytes) : qrts_alloc(QRTS_ALC_T_RE_SUBJECT, bytes));
    }
    b->v[b->used++] = value;
}

// The entries of a group name (NUL-terminated): its group number, or the
// marker and the numbers of the groups sharing it.
static void push_name(SpecBuilder* b, const pcre2_code* code, PCRE2_SPTR name)
{
    PCRE2_SPTR first, last;
    int entry_size = pcre2_substring_nametable_scan(code, name, &first, &last);
    // The scan returns the size of a table entry, or a negative code for a name the pattern lacks.
    // Such a name still takes up an entry, so later results keep their positions.
    if (entry_size <= 0) {
        push(b, QRTS_RE_NO_GROUP);
        return;
    }
    // last points at the start of the final entry, hence the + 1. With entries of 6 bytes and last
    // 12 bytes after first there are 3 groups, stored as -3 followed by their three numbers.
    int groups = (int)((last - first) / entry_size) + 1;
    if (groups > 1)
        push(b, -groups);
    // An entry begins with its group number in two bytes, high byte first: 1 and 4 make 260.
    for (PCRE2_SPTR entry = first; entry <= last; entry += entry_size)
        push(b, (entry[0] << 8) | entry[1]);
}

// An element of a capture list: a group number, or a name as an atom or an
// I/O list.
static bool push_element(SpecBuilder* b, const pcre2_code* code, Term t)
{
    uint32_t group;
    // A negative integer fails this test, is none of the kinds below either, and so makes the
    // element invalid.
    if (limit_value(t, &group)) {
        push(b, (int)group);
        return true;
    }
    if (is_atom(t)) {
        const AtomEntry* ae = atom_tab(atom_val(t));
        byte name[MAX_ATOM_SZ_LIMIT + 1];
        memcpy(name, qrts_atom_get_name(ae), (size_t)ae->len);
        // The copy exists for this terminator, which the name-table scan needs; the buffer has one
        // byte more than the atom size limit for it.
        name[ae->len] = 0;
        push_name(b, code, name);
        return true;
    }
    QrtsReBytes bytes;
    if (!is_list(t) && !is_nil(t) && !is_bitstring(t))
        return false;
    if (!qrts_re_get_bytes(t, QRTS_ALC_T_RE_TMP_BUF, false, &bytes))
        return false;
    // The bytes may lie inside the caller's binary, where no terminator can be added, so the name
    // is copied once more.
    byte* name = (byte*)qrts_alloc(QRTS_ALC_T_RE_TMP_BUF, bytes.size + 1);
    memcpy(name, bytes.data, bytes.size);
    name[bytes.size] = 0;
    push_name(b, code, name);
    qrts_free(QRTS_ALC_T_RE_TMP_BUF, name);
    qrts_re_free_bytes(&bytes);
    return true;
}

bool qrts_re_build_capture(const pcre2_code* code, const QrtsReOptions* opts, int** spec)
{
    SpecBuilder b = {nullptr, 0, 0};
    push(&b, opts->capture_type);
    // Holds the place of the count, which is known only at the end.
    push(&b, 0);
    int count = 0;
    Term values = opts->capture_values;
    bool ok = true;
    // Only the type is changed and the count stays 0. Because 0 otherwise stands for all groups, a
    // reader must look at the type first.
    if (values == am_none || values == NIL) {
        b.v[0] = QRTS_RE_CAPTURE_NONE;
    } else if (values == am_all) {
        count = 0;
    } else if (values == am_all_but_first) {
        count = -1;
    } else if (values == am_first) {
        // Group 0 is the whole match.
        push(&b, 0);
        count = 1;
    } else if (values == am_all_names) {
        qrts_re_each_name(code, [&](const char* name) {
            push_name(&b, code, (PCRE2_SPTR)name);
            // Counts names, not array entries: a name shared by groups 2 and 5 pushes -2, 2, 5 but
            // adds 1.
            count++;
        });
        // Without this a pattern that has no names would end with count 0 and return all groups.
        if (count == 0)
            b.v[0] = QRTS_RE_CAPTURE_NONE;
    } else if (is_list(values)) {
        // The list [1, Name], with Name shared by groups 2 and 5, gives the type, count 2, then 1,
        // -2, 2, 5. The loop stops at the first invalid element.
        for (; ok && is_list(values); values = CDR(list_val(values)), count++)
            ok = push_element(&b, code, CAR(list_val(values)));
        ok = ok && is_nil(values);
    } else {
        ok = false;
    }
    if (!ok) {
        // The partly built array is released here and *spec is left unwritten, so the caller has
        // nothing to free.
        qrts_re_free_capture(b.v);
        return false;
    }
    b.v[1] = count;
    *spec = b.v;
    return true;
}

void qrts_re_free_capture(int* spec)
{
    if (spec != nullptr)
        qrts_free(QRTS_ALC_T_RE_SUBJECT, spec);
}
