// Runs a match through the resumable protocol: pcre2_match with a work
// budget, repeated with a fresh budget while it yields, as the re built-in
// functions do; and what the match left in its match data.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "regex/re_api.h"

struct ReRunOutcome {
    int rc = 0;
    std::vector<PCRE2_SIZE> ovector;  // every pair of the match data
    bool has_mark = false;
    std::string mark;
    PCRE2_SIZE startchar = 0;
    PCRE2_SIZE leftchar = 0;   // only read for matches and partial matches
    PCRE2_SIZE rightchar = 0;
    long yields = 0;           // calls that answered PCRE2_ERROR_YIELD
    long units = 0;            // work units spent over all calls
};

// budget: units per call (INT_MAX: one call). The match data has the
// pattern's pair count (or pairs when not 0); it and the saved state are
// freed before returning.
ReRunOutcome re_run_budgeted(const pcre2_code* code, const std::string& subject, PCRE2_SIZE start_offset,
                             uint32_t options, int budget, pcre2_match_context* mcontext = nullptr,
                             uint32_t pairs = 0);

// A match context with the defaults, freed with the object.
struct ReTestMatchContext {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    ReTestMatchContext() = default;
    ReTestMatchContext(const ReTestMatchContext&) = delete;
    ReTestMatchContext& operator=(const ReTestMatchContext&) = delete;
    ~ReTestMatchContext() { pcre2_match_context_free(context); }
};

// Equality of everything a caller can see of two outcomes (not the counts).
bool re_same_outcome(const ReRunOutcome& a, const ReRunOutcome& b, std::string* difference);
std::string re_describe_outcome(const ReRunOutcome& o);
