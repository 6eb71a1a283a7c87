// The resumable protocol of pcre2_match for tests (see re_match_run.h).
#include "tests/support/re_match_run.h"

#include <cstring>

#include "regex/re_intern.h"

ReRunOutcome re_run_budgeted(const pcre2_code* code, const std::string& subject, PCRE2_SIZE start_offset,
                             uint32_t options, int budget, pcre2_match_context* mcontext, uint32_t pairs)
{
    ReRunOutcome out;
    pcre2_match_data* md = pairs != 0 ? pcre2_match_data_create(pairs, nullptr)
                                      : pcre2_match_data_create_from_pattern(code, nullptr);
    void* slot = nullptr;
    // The slot is a local of this call, so the saved state has to be released before returning,
    // while md still refers to it.
    pcre2_set_saved_state_slot(md, &slot);
    pcre2_set_work_budget(md, budget);
    int rc = pcre2_match(code, (PCRE2_SPTR)subject.data(), subject.size(), start_offset, options, md, mcontext);
    // Work spent is the budget given less what is left: a budget of 100 with 30 left adds 70.
    out.units += (long)budget - pcre2_get_work_budget(md);
    while (rc == PCRE2_ERROR_YIELD) {
        out.yields++;
        pcre2_set_work_budget(md, budget);
        // Resuming passes no pattern, subject or options: md alone carries the suspended match, so
        // the same md must be used until the result is no longer a yield.
        rc = pcre2_match(nullptr, nullptr, 0, 0, 0, md, nullptr);
        out.units += (long)budget - pcre2_get_work_budget(md);
    }
    out.rc = rc;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    // Two offsets per pair, copied because md is freed below.
    out.ovector.assign(ovector, ovector + 2 * pcre2_get_ovector_count(md));
    PCRE2_SPTR mark = pcre2_get_mark(md);
    out.has_mark = mark != nullptr;
    if (mark != nullptr)
        out.mark = (const char*)mark;
    out.startchar = pcre2_get_startchar(md);
    // For other results both fields keep their 0, so re_same_outcome can compare them regardless
    // of rc.
    if (rc >= 0 || rc == PCRE2_ERROR_PARTIAL) {
        out.leftchar = md->leftchar;
        out.rightchar = md->rightchar;
    }
    pcre2_free_saved_state(md);
    pcre2_match_data_free(md);
    return out;
}

std::string re_describe_outcome(const ReRunOutcome& o)
{
    std::string s = "rc " + std::to_string(o.rc) + " ovector";
    for (PCRE2_SIZE v : o.ovector)
        s += v == PCRE2_UNSET ? std::string(" -") : " " + std::to_string(v);
    if (o.has_mark)
        s += " mark " + o.mark;
    s += " start " + std::to_string(o.startchar) + " left " + std::to_string(o.leftchar) + " right " +
         std::to_string(o.rightchar);
    return s;
}

bool re_same_outcome(const ReRunOutcome& a, const ReRunOutcome& b, std::string* difference)
{
    // Unset pairs beyond the match's own are left as they were and are not
    // part of the result.
    bool same = a.rc == b.rc && a.has_mark == b.has_mark && a.mark == b.mark && a.startchar == b.startchar &&
                a.leftchar == b.leftchar && a.rightchar == b.rightchar;
    // A positive rc is the number of pairs to compare, so rc 2 checks four offsets. Zero means the
    // ovector was too small for all groups, so every pair counts; a partial match has one pair,
    // other errors none.
    size_t pairs = a.rc > 0 ? (size_t)a.rc : a.rc == 0 ? a.ovector.size() / 2 : a.rc == PCRE2_ERROR_PARTIAL ? 1 : 0;
    // Only the size of a bounds the index, so b must hold at least as many of the compared
    // offsets.
    for (size_t i = 0; same && i < 2 * pairs && i < a.ovector.size(); i++)
        same = a.ovector[i] == b.ovector[i];
    if (!same && difference != nullptr)
        *difference = re_describe_outcome(a) + "\nversus\n" + re_describe_outcome(b);
    return same;
}
