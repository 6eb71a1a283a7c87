// Fuzz target (libFuzzer): the character routines of the regular-expression
// engine over arbitrary subjects. The first byte gives the budget of the
// sliced UTF-8 check (1 to 16 units a call); the rest is the subject.
// The sliced check must end exactly as one unlimited check; over the valid
// part, grapheme clusters must tile the subject, the script-run test and the
// newline tests must stay inside it; outside UTF mode the same over every
// byte. Nothing may crash or trip a sanitizer.
#include <cstdlib>
#include <initializer_list>

#include "regex/re_chars.h"

static void require(bool ok)
{
    if (!ok)
        abort();
}

// Walks the clusters and newlines of [start, end) in one mode.
static void walk(const uint8_t* start, const uint8_t* end, bool utf)
{
    const uint8_t* p = start;
    while (p < end) {
        uint32_t c;
        unsigned length = utf ? re_utf8_get(p, &c) : (c = *p, 1);
        require(p + length <= end);
        int count = 0;
        const uint8_t* q = re_grapheme_cluster_end(c, p + length, start, end, utf, &count);
        require(q >= p + length && q <= end);
        for (unsigned type : {RE_NLTYPE_ANY, RE_NLTYPE_ANYCRLF}) {
            uint32_t nl;
            if (re_newline_at(p, type, end, &nl, utf))
                require(nl >= 1 && p + nl <= end);
            if (p > start && re_newline_before(p, type, start, &nl, utf))
                require(nl >= 1 && p - nl >= start);
        }
        p += length;
    }
    (void)re_check_script_run(start, end, utf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int budget = data[0] % 16 + 1;
    const uint8_t* subject = data + 1;
    size_t length = size - 1;

    PCRE2_SIZE whole_offset = 0;
    int whole = re_check_utf8(subject, length, &whole_offset);
    ReUtfCheckState state = {};
    PCRE2_SIZE offset = 0;
    int rc;
    size_t calls = 0;
    do {
        state.budget = budget;
        rc = re_check_utf8_budgeted(subject, length, &offset, &state);
        require(++calls <= length + 1);
    } while (rc == PCRE2_ERROR_UTF_YIELD);
    require(rc == whole);
    require(rc == 0 || (offset == whole_offset && offset < length));

    size_t valid = whole == 0 ? length : whole_offset;
    walk(subject, subject + valid, true);
    walk(subject, subject + length, false);
    return 0;
}
