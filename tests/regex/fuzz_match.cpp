// Fuzz target (libFuzzer): compile and match. The input holds option bytes,
// the pattern's length, the pattern and the subject. A pattern that
// compiles is matched once in one call (with a large work budget; inputs
// that need more are left out) and once in small slices (the budget from
// the input, repeated while the match yields); the two must end alike: result, offsets, mark, start, left and right offsets,
// and the callouts seen, in order. Nothing may crash or trip a sanitizer.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "regex/re_intern.h"

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

// Compile options chosen by the first byte, match options by the second.
const uint32_t compile_options[8] = {PCRE2_UTF,       PCRE2_CASELESS, PCRE2_MULTILINE, PCRE2_DOTALL,
                                     PCRE2_AUTO_CALLOUT, PCRE2_UCP,  PCRE2_MATCH_INVALID_UTF,
                                     PCRE2_UNGREEDY};
const uint32_t match_options[8] = {PCRE2_NOTBOL,       PCRE2_NOTEOL,       PCRE2_NOTEMPTY, PCRE2_NOTEMPTY_ATSTART,
                                   PCRE2_PARTIAL_SOFT, PCRE2_PARTIAL_HARD, PCRE2_ANCHORED, PCRE2_ENDANCHORED};

// The work one input may take.
const int WHOLE_BUDGET = 2000000;

uint32_t options_of(uint8_t bits, const uint32_t* table)
{
    uint32_t options = 0;
    for (unsigned i = 0; i < 8; i++)
        if ((bits >> i & 1) != 0)
            options |= table[i];
    return options;
}

struct Outcome {
    int rc;
    std::vector<PCRE2_SIZE> ovector;
    std::string mark;
    bool has_mark;
    PCRE2_SIZE startchar, leftchar, rightchar;
    std::vector<PCRE2_SIZE> callouts;  // number, position, start, flags for each
};

int note_callout(pcre2_callout_block* cb, void* data)
{
    std::vector<PCRE2_SIZE>* seen = (std::vector<PCRE2_SIZE>*)data;
    seen->insert(seen->end(), {cb->callout_number, cb->current_position, cb->start_match, cb->callout_flags,
                               cb->capture_top});
    // Bounded: a pattern of callouts on a long subject is cut short.
    return seen->size() > 50000 ? PCRE2_ERROR_CALLOUT : 0;
}

Outcome run(const pcre2_code* re, const uint8_t* subject, size_t length, uint32_t options, int budget)
{
    Outcome out;
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, 100000);
    pcre2_set_depth_limit(context, 5000);
    pcre2_set_heap_limit(context, 50000);
    pcre2_set_callout(context, note_callout, &out.callouts);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    void* slot = nullptr;
    pcre2_set_saved_state_slot(md, &slot);
    pcre2_set_work_budget(md, budget);
    int rc = pcre2_match(re, subject, length, 0, options, md, context);
    long calls = 1;
    while (rc == PCRE2_ERROR_YIELD && budget != WHOLE_BUDGET) {
        pcre2_set_work_budget(md, budget);
        rc = pcre2_match(nullptr, nullptr, 0, 0, 0, md, nullptr);
        require(++calls < 100000000);
    }
    out.rc = rc;
    size_t pairs = rc > 0 ? (size_t)rc : rc == 0 ? pcre2_get_ovector_count(md) : rc == PCRE2_ERROR_PARTIAL ? 1 : 0;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    out.ovector.assign(ovector, ovector + 2 * pairs);
    out.has_mark = pcre2_get_mark(md) != nullptr;
    if (out.has_mark)
        out.mark = (const char*)pcre2_get_mark(md);
    out.startchar = pcre2_get_startchar(md);
    out.leftchar = rc >= 0 || rc == PCRE2_ERROR_PARTIAL ? md->leftchar : 0;
    out.rightchar = rc >= 0 || rc == PCRE2_ERROR_PARTIAL ? md->rightchar : 0;
    // A match's offsets lie in the subject.
    for (size_t i = 0; i < out.ovector.size(); i += 2)
        require(out.ovector[i] == PCRE2_UNSET || (out.ovector[i] <= length && out.ovector[i + 1] <= length));
    pcre2_free_saved_state(md);
    require(slot == nullptr);
    pcre2_match_data_free(md);
    pcre2_match_context_free(context);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t coptions = options_of(data[0], compile_options);
    uint32_t moptions = options_of(data[1], match_options);
    int budget = data[2] < 128 ? data[2] % 16 + 1 : (data[2] - 127) * 50;
    size_t pattern_length = data[3];
    data += 4;
    size -= 4;
    if (pattern_length > size)
        pattern_length = size;
    int error;
    PCRE2_SIZE error_offset;
    pcre2_code* re = pcre2_compile(data, pattern_length, coptions, &error, &error_offset, nullptr);
    if (re == nullptr)
        return 0;
    const uint8_t* subject = data + pattern_length;
    size_t length = size - pattern_length;
    // The whole run gets a large budget in one call; an input that needs
    // more (the limits bound one attempt, not the number of attempts) is
    // not compared.
    Outcome whole = run(re, subject, length, moptions, WHOLE_BUDGET);
    if (whole.rc == PCRE2_ERROR_YIELD) {
        pcre2_code_free(re);
        return 0;
    }
    Outcome sliced = run(re, subject, length, moptions, budget);
    require(whole.rc == sliced.rc);
    require(whole.ovector == sliced.ovector);
    require(whole.has_mark == sliced.has_mark && whole.mark == sliced.mark);
    require(whole.startchar == sliced.startchar);
    require(whole.leftchar == sliced.leftchar && whole.rightchar == sliced.rightchar);
    require(whole.callouts == sliced.callouts);
    pcre2_code_free(re);
    return 0;
}
