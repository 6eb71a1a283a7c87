// The match entry, pcre2_match: argument checks, the subject's UTF-8 check,
// the set-up of the match block and the frame vector, the bump-along loop
// with its start-of-match scans, and the results; with the suspension and
// resumption of all of it when the work budget runs out (re_match.h).
//
// The entry keeps all its state in a ReSavedMatchState: on its own stack
// while a match runs in one call, in an allocated block once it has been
// suspended. Each place where it can stop has a resume point; a repeat call
// jumps back there, so the code between two resume points runs exactly once
// however the budget falls.
#include <cstring>

#include "regex/re_match.h"
#include "regex/re_ucd.h"

#define PUBLIC_MATCH_OPTIONS                                                                                \
    (PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY |                    \
     PCRE2_NOTEMPTY_ATSTART | PCRE2_NO_UTF_CHECK | PCRE2_PARTIAL_HARD | PCRE2_PARTIAL_SOFT | PCRE2_NO_JIT | \
     PCRE2_COPY_MATCHED_SUBJECT | PCRE2_DISABLE_RECURSELOOP_CHECK)

// The search for the required code unit is skipped when this much or more
// of the subject is left (anchored), or a thousand times as much.
#define REQ_CU_MAX 5000
#define REQ_CU_MAX_UNANCHORED (REQ_CU_MAX * 1000)

// The fixed-prefix search is set up for subjects of this many code units
// or more from the start: below it, working out the prefix costs more than
// the attempts it saves.
#define PREFIX_MIN_SUBJECT 256

// The minimum size of a frame vector, and of frames it holds at the start.
#define START_FRAMES_SIZE 20480
#define START_FRAMES 10

// The first window of a search for either of two code units.
#define SEARCH_WINDOW 256

// A null subject of length 0 is matched as this one.
static const uint8_t empty_subject[1] = {0};

PCRE2_SPTR re_scan_code_unit(PCRE2_SPTR start, uint8_t unit, PCRE2_SIZE length, PCRE2_SPTR* resume,
                             int* budget)
{
    return re_budgeted_scan(start, length, resume, budget,
                         [unit](PCRE2_SPTR from, PCRE2_SIZE n) { return (PCRE2_SPTR)memchr(from, unit, n); });
}

PCRE2_SPTR re_scan_start_bits(PCRE2_SPTR start, const uint8_t* bits, const uint8_t* units, PCRE2_SIZE length,
                              PCRE2_SPTR* resume, int* budget)
{
    if (units != nullptr)
        return re_budgeted_scan(start, length, resume, budget, [units](PCRE2_SPTR from, PCRE2_SIZE n) {
            return re_find_unit(units, 1, from, from + n);
        });
    return re_budgeted_scan(start, length, resume, budget, [bits](PCRE2_SPTR from, PCRE2_SIZE n) -> PCRE2_SPTR {
        for (PCRE2_SPTR end = from + n; from < end; from++)
            if ((bits[*from / 8] & (1u << (*from % 8))) != 0)
                return from;
        return nullptr;
    });
}

// The earliest code unit equal to a or b from s->window up to end: both are
// searched in a window that doubles until one of them is in it, so the cost
// is that of the distance to the nearer one however far the other is (or
// whether it is there at all). Answers the position, or end when neither is
// there; or null when the budget ran out, with *resume set: the next call
// with the same arguments goes on.
static PCRE2_SPTR search_either(ReTwoUnitSearch* s, uint8_t a, uint8_t b, PCRE2_SPTR end, PCRE2_SPTR* resume,
                                int* budget)
{
    for (;;) {
        PCRE2_SIZE left = (PCRE2_SIZE)(end - s->window);
        PCRE2_SIZE length = s->length < left ? s->length : left;
        if (!s->other_case) {
            s->hit = re_scan_code_unit(s->window, a, length, resume, budget);
            if (*resume != nullptr)
                return nullptr;
            s->other_case = 1;
        }
        // The other unit counts only before the first one.
        PCRE2_SPTR other = re_scan_code_unit(
            s->window, b, s->hit != nullptr ? (PCRE2_SIZE)(s->hit - s->window) : length, resume, budget);
        if (*resume != nullptr)
            return nullptr;
        s->other_case = 0;
        if (other != nullptr)
            return other;
        if (s->hit != nullptr)
            return s->hit;
        s->window += length;
        if (s->window >= end)
            return end;
        s->length *= 2;
    }
}

// Starts a search_either from start.
static void start_search(ReTwoUnitSearch* s, PCRE2_SPTR start)
{
    s->window = start;
    s->length = SEARCH_WINDOW;
    s->hit = nullptr;
    s->other_case = 0;
}

// The other case of a first or required code unit.
static uint8_t other_case_unit(uint32_t unit, const ReSavedMatchState* st)
{
    if (unit > 127 && st->ucp && !st->utf) {
        uint32_t other = re_ucd_othercase(unit);
        return other <= 255 ? (uint8_t)other : (uint8_t)unit;
    }
    return st->mb.fcc[unit];
}

// Stores a result of the argument checks and answers it.
static int refuse(pcre2_match_data* match_data, int rc)
{
    match_data->rc = rc;
    return rc;
}

int pcre2_match(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start_offset,
                uint32_t options, pcre2_match_data* match_data, pcre2_match_context* mcontext)
{
    // Every variable is assigned before any jump lands past it.
    ReSavedMatchState local_state;
    pcre2_callout_block cb;
    ReSavedMatchState* st;
    ReMatchBlock* mb;
    const pcre2_code* re;
    PCRE2_SPTR p;
    PCRE2_SPTR new_start_match;
    PCRE2_SIZE erroroffset;
    PCRE2_SIZE check_length;
    uint32_t nllen;
    int rc;
    bool skipped;

    if (match_data == nullptr)
        return PCRE2_ERROR_NULL;
    if (match_data->saved_state_slot == nullptr)
        return refuse(match_data, PCRE2_ERROR_NULL);
    if (*match_data->saved_state_slot != nullptr) {
        // A suspended match: everything comes from its state.
        st = (ReSavedMatchState*)*match_data->saved_state_slot;
        re = st->code;
        mb = &st->mb;
        cb = st->cb;
        mb->cb = &cb;
        rc = st->last_result;
        switch (st->resume_point) {
        case RE_RESUME_MATCHER:
            rc = re_backtracking_match(nullptr, nullptr, 0, st->frame_size, match_data, mb);
            goto MATCHER_RETURNED;
        case RE_RESUME_UTF_CHECK:
            goto UTF_CHECK;
        case RE_RESUME_START_BITS:
            goto SCAN_START_BITS;
        case RE_RESUME_PREFIX:
            goto SCAN_PREFIX;
        case RE_RESUME_LINE_START:
            goto SCAN_LINE_START;
        case RE_RESUME_FIRST_CASEFUL:
            goto SCAN_FIRST_CASEFUL;
        case RE_RESUME_FIRST_CASELESS:
            goto SCAN_FIRST_CASELESS;
        case RE_RESUME_REQ_CASEFUL:
            goto SCAN_REQ_CASEFUL;
        case RE_RESUME_REQ_CASELESS:
            goto SCAN_REQ_CASELESS;
        default:
            return refuse(match_data, PCRE2_ERROR_INTERNAL);
        }
    }

    // A new match. The state starts on the stack.
    st = &local_state;
    memset(st, 0, sizeof *st);
    mb = &st->mb;
    re = code;
    st->resume_point = RE_RESUME_MATCHER;
    st->match_data = match_data;
    if (subject == nullptr && length == 0)
        subject = empty_subject;
    if (re == nullptr || subject == nullptr)
        return refuse(match_data, PCRE2_ERROR_NULL);
    if ((options & ~PUBLIC_MATCH_OPTIONS) != 0)
        return refuse(match_data, PCRE2_ERROR_BADOPTION);
    if (length == PCRE2_ZERO_TERMINATED)
        length = re_strlen(subject);
    if (start_offset > length)
        return refuse(match_data, PCRE2_ERROR_BADOFFSET);
    if (re->magic_number != RE_MAGIC_NUMBER)
        return refuse(match_data, PCRE2_ERROR_BADMAGIC);
    if ((re->flags & 7) != RXF_MODE8)
        return refuse(match_data, PCRE2_ERROR_BADMODE);
    mb->partial = (options & PCRE2_PARTIAL_HARD) != 0   ? RE_PARTIAL_HARD
                  : (options & PCRE2_PARTIAL_SOFT) != 0 ? RE_PARTIAL_SOFT
                                                        : RE_PARTIAL_NONE;
    if (mb->partial != RE_PARTIAL_NONE && ((options | re->overall_options) & PCRE2_ENDANCHORED) != 0)
        return refuse(match_data, PCRE2_ERROR_BADOPTION);
    if (mcontext != nullptr && mcontext->offset_limit != PCRE2_UNSET &&
        (re->overall_options & PCRE2_USE_OFFSET_LIMIT) == 0)
        return refuse(match_data, PCRE2_ERROR_BADOFFSETLIMIT);

    st->code = re;
    st->subject = subject;
    st->subject_in_use = subject;
    st->length = length;
    st->start_offset = start_offset;
    st->options = options;
    st->mcontext = mcontext != nullptr ? mcontext : &re_default_match_context;
    st->match_options = options | ((re->flags & RXF_NOTEMPTY_BITS) >> RXF_NOTEMPTY_SHIFT);
    st->utf = (re->overall_options & PCRE2_UTF) != 0;
    st->allow_invalid = (re->overall_options & PCRE2_MATCH_INVALID_UTF) != 0;
    st->ucp = (re->overall_options & PCRE2_UCP) != 0;
    if ((match_data->flags & RE_MD_COPIED_SUBJECT) != 0) {
        match_data->memctl.free((void*)match_data->subject, match_data->memctl.memory_data);
        match_data->flags &= (uint8_t)~RE_MD_COPIED_SUBJECT;
    }
    match_data->subject = nullptr;
    match_data->startchar = 0;
    st->start_match = subject + start_offset;
    st->true_end_subject = subject + length;
    st->end_subject = st->true_end_subject;
    mb->check_subject = subject;

    // The subject must be UTF-8: checked (budgeted) from a little before the
    // start, as far as lookbehinds may look; with invalid UTF allowed, the
    // match runs in the valid fragments instead.
    if (st->utf && ((options & PCRE2_NO_UTF_CHECK) == 0 || st->allow_invalid)) {
        skipped = false;
        if (st->allow_invalid) {
            for (; st->start_match < st->true_end_subject && (*st->start_match & 0xC0) == 0x80; st->start_match++)
                skipped = true;
        } else if (st->start_match < st->true_end_subject && (*st->start_match & 0xC0) == 0x80) {
            return refuse(match_data, start_offset != 0 ? PCRE2_ERROR_BADUTFOFFSET : PCRE2_ERROR_UTF8_ERR20);
        }
        mb->check_subject = st->start_match;
        if (!skipped)
            for (unsigned i = re->max_lookbehind; i > 0 && mb->check_subject > subject; i--)
                mb->check_subject = re_utf8_back(mb->check_subject, subject);
        st->utf_check.in_progress = 0;
    UTF_CHECK:
        for (;;) {
            st->utf_check.budget = match_data->work_budget;
            rc = re_check_utf8_budgeted(mb->check_subject, (PCRE2_SIZE)(st->true_end_subject - mb->check_subject),
                                        &erroroffset, &st->utf_check);
            match_data->work_budget = st->utf_check.budget;
            if (rc == PCRE2_ERROR_UTF_YIELD) {
                st->resume_point = RE_RESUME_UTF_CHECK;
                goto SUSPEND;
            }
            if (rc == 0)
                break;
            erroroffset += (PCRE2_SIZE)(mb->check_subject - st->subject_in_use);
            if (!st->allow_invalid) {
                match_data->startchar = erroroffset;
                return refuse(match_data, rc);
            }
            st->end_subject = st->subject_in_use + erroroffset;
            if (st->end_subject >= st->start_match) {
                // The match starts in the fragment that ends here.
                st->fragment_options = PCRE2_NOTEOL;
                break;
            }
            // A bad character before the start: check again after it.
            mb->check_subject = st->end_subject + 1;
            while (mb->check_subject < st->start_match && (*mb->check_subject & 0xC0) == 0x80)
                mb->check_subject++;
            st->utf_check.in_progress = 0;
            st->end_subject = st->true_end_subject;
        }
    }

    // From here on the state alone: a repeat call may have come back above.
    re = st->code;
    st->anchored = ((st->options | re->overall_options) & PCRE2_ANCHORED) != 0;
    st->firstline = !st->anchored && (re->overall_options & PCRE2_FIRSTLINE) != 0;
    st->startline = (re->flags & RXF_STARTLINE) != 0;
    if (st->mcontext->offset_limit == PCRE2_UNSET || st->mcontext->offset_limit >= st->length)
        st->bumpalong_limit = st->true_end_subject;
    else
        st->bumpalong_limit = st->subject_in_use + st->mcontext->offset_limit;

    cb.version = 2;
    cb.subject = st->subject_in_use;
    cb.subject_length = (PCRE2_SIZE)(st->end_subject - st->subject_in_use);
    cb.callout_flags = 0;
    mb->cb = &cb;
    mb->callout = st->mcontext->callout;
    mb->callout_data = st->mcontext->callout_data;
    mb->memctl = st->mcontext == &re_default_match_context ? re->memctl : st->mcontext->memctl;
    mb->start_offset = st->start_offset;
    mb->start_subject = st->subject_in_use;
    mb->end_subject = st->end_subject;
    mb->true_end_subject = st->true_end_subject;
    mb->hasthen = (re->flags & RXF_HASTHEN) != 0;
    mb->hasbsk = (re->flags & RXF_HASBSK) != 0;
    mb->allowemptypartial = re->max_lookbehind > 0 || (re->flags & RXF_MATCH_EMPTY) != 0;
    mb->allowlookaroundbsk = (re->extra_options & PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK) != 0;
    mb->poptions = re->overall_options;
    mb->ignore_skip_arg = 0;
    mb->mark = nullptr;
    mb->nomatch_mark = nullptr;
    mb->name_table = re_name_table(re);
    mb->name_count = re->name_count;
    mb->name_entry_size = re->name_entry_size;
    mb->start_code = re_code_start(re);
    mb->bsr_convention = re->bsr_convention;

    switch (re->newline_convention) {
    case PCRE2_NEWLINE_CR:
    case PCRE2_NEWLINE_LF:
    case PCRE2_NEWLINE_NUL:
        mb->nltype = RE_NLTYPE_FIXED;
        mb->nllen = 1;
        mb->nl[0] = re->newline_convention == PCRE2_NEWLINE_CR ? RE_CHAR_CR
                    : re->newline_convention == PCRE2_NEWLINE_LF ? RE_CHAR_LF
                                                                 : 0;
        break;
    case PCRE2_NEWLINE_CRLF:
        mb->nltype = RE_NLTYPE_FIXED;
        mb->nllen = 2;
        mb->nl[0] = RE_CHAR_CR;
        mb->nl[1] = RE_CHAR_LF;
        break;
    case PCRE2_NEWLINE_ANY:
        mb->nltype = RE_NLTYPE_ANY;
        break;
    case PCRE2_NEWLINE_ANYCRLF:
        mb->nltype = RE_NLTYPE_ANYCRLF;
        break;
    default:
        return refuse(match_data, PCRE2_ERROR_INTERNAL);
    }

    // The frame vector: ten frames, at least 20 KiB, within the heap limit;
    // reused from earlier matches when it is large enough.
    st->frame_size = RE_FRAME_FIXED_SIZE + 2 * sizeof(PCRE2_SIZE) * re->top_bracket;
    mb->heap_limit = st->mcontext->heap_limit < re->limit_heap ? st->mcontext->heap_limit : re->limit_heap;
    mb->match_limit = st->mcontext->match_limit < re->limit_match ? st->mcontext->match_limit : re->limit_match;
    mb->depth_limit = st->mcontext->depth_limit < re->limit_depth ? st->mcontext->depth_limit : re->limit_depth;
    st->heapframes_size = START_FRAMES * st->frame_size;
    if (st->heapframes_size < START_FRAMES_SIZE)
        st->heapframes_size = START_FRAMES_SIZE;
    if (st->heapframes_size / 1024 >= mb->heap_limit && st->heapframes_size > 1024 * (PCRE2_SIZE)mb->heap_limit) {
        st->heapframes_size = 1024 * (PCRE2_SIZE)mb->heap_limit;
        if (st->heapframes_size < st->frame_size)
            return refuse(match_data, PCRE2_ERROR_HEAPLIMIT);
    }
    if (match_data->heapframes_size < st->heapframes_size || match_data->heapframes_spare < st->frame_size) {
        if (match_data->heapframes != nullptr)
            match_data->memctl.free(match_data->heapframes, match_data->memctl.memory_data);
        // One frame more than recorded: the slot for a suspension's locals.
        match_data->heapframes =
            match_data->memctl.malloc(st->heapframes_size + st->frame_size, match_data->memctl.memory_data);
        if (match_data->heapframes == nullptr) {
            match_data->heapframes_size = 0;
            match_data->heapframes_spare = 0;
            return refuse(match_data, PCRE2_ERROR_NOMEMORY);
        }
        match_data->heapframes_size = st->heapframes_size;
        match_data->heapframes_spare = st->frame_size;
    }
    memset((char*)match_data->heapframes + RE_FRAME_FIXED_SIZE, 0xFF, st->frame_size - RE_FRAME_FIXED_SIZE);

    mb->lcc = re->tables + RE_LCC_OFFSET;
    mb->fcc = re->tables + RE_FCC_OFFSET;
    mb->ctypes = re->tables + RE_CTYPES_OFFSET;
    if ((re->flags & RXF_FIRSTSET) != 0) {
        st->has_first_cu = 1;
        st->first_cu = st->first_cu2 = (uint8_t)re->first_codeunit;
        if ((re->flags & RXF_FIRSTCASELESS) != 0)
            st->first_cu2 = other_case_unit(st->first_cu, st);
    } else if (!st->startline && (re->flags & RXF_FIRSTMAPSET) != 0) {
        st->start_bits = re->start_bitmap;
        // The table a byte a unit pays on long subjects alone.
        if (st->true_end_subject - st->start_match >= PREFIX_MIN_SUBJECT) {
            st->has_start_units = 1;
            for (unsigned c = 0; c < 256; c++)
                st->start_units[c] = (uint8_t)(st->start_bits[c / 8] >> (c % 8) & 1);
        }
    }
    if ((re->flags & RXF_LASTSET) != 0) {
        st->has_req_cu = 1;
        st->req_cu = st->req_cu2 = (uint8_t)re->last_codeunit;
        if ((re->flags & RXF_LASTCASELESS) != 0)
            st->req_cu2 = other_case_unit(st->req_cu, st);
    }
    st->req_cu_ptr = st->start_match - 1;

    // A long subject is searched for the pattern's fixed prefix, when it has
    // one of two units or more, instead of for its first unit alone: the
    // starting positions passed over are ones where an attempt would fail
    // before it reaches anything with an effect. Its first position keeps
    // to what the first code unit or the start bitmap allow. A pattern
    // whose matches start lines uses a prefix of any length to pass over
    // the lines that cannot match.
    if (!st->anchored && !st->firstline && !st->utf && mb->partial == RE_PARTIAL_NONE &&
        (re->optimization_flags & RE_OPTIMIZATION_START_OPTIMIZE) != 0 &&
        st->true_end_subject - st->start_match >= PREFIX_MIN_SUBJECT) {
        int units = re_prefix_map(mb->start_code, mb->fcc, mb->ctypes, st->ucp, st->prefix_map);
        if (st->startline && !st->has_first_cu) {
            st->prefix_units = (uint32_t)units;
        } else if (units >= 2 && !st->startline) {
            st->prefix_units = (uint32_t)units;
            int firsts = 0;
            st->prefix_first = st->prefix_second = -1;
            for (unsigned c = 0; c < 256; c++) {
                bool allowed = st->has_first_cu ? c == st->first_cu || c == st->first_cu2
                               : st->start_bits != nullptr ? (st->start_bits[c / 8] & (1u << (c % 8))) != 0
                                                           : true;
                if (!allowed)
                    st->prefix_map[c] &= (uint8_t)~1u;
                if ((st->prefix_map[c] & 1) != 0) {
                    if (firsts == 0)
                        st->prefix_first = (int32_t)c;
                    else if (firsts == 1)
                        st->prefix_second = (int32_t)c;
                    firsts++;
                }
            }
            if (firsts > 2)
                st->prefix_first = st->prefix_second = -1;
        }
    }

FRAGMENT_START:
    // Each fragment of valid UTF-8 (the whole subject, normally) is searched
    // afresh.
    st->start_partial = nullptr;
    st->match_partial = nullptr;
    mb->hitend = 0;
    rc = RE_MATCH_NOMATCH;

    for (;;) {
        // ------------------------------------------------ where can a match start
        if ((re->optimization_flags & RE_OPTIMIZATION_START_OPTIMIZE) != 0) {
            if (st->firstline) {
                // The scans stop at the end of the first line.
                for (p = st->start_match; p < st->end_subject && !re_is_newline(mb, p, st->utf, &nllen);) {
                    p++;
                    if (st->utf)
                        while (p < st->end_subject && (*p & 0xC0) == 0x80)
                            p++;
                }
                st->end_subject = p;
            }
            if (st->anchored) {
                if (st->has_first_cu || st->start_bits != nullptr) {
                    bool ok = st->start_match < st->end_subject;
                    if (ok) {
                        uint8_t u = *st->start_match;
                        ok = st->has_first_cu && (u == st->first_cu || u == st->first_cu2);
                        if (!ok && st->start_bits != nullptr)
                            ok = (st->start_bits[u / 8] & (1u << (u % 8))) != 0;
                    }
                    if (!ok)
                        break;
                }
            } else if (st->prefix_units != 0 && !st->startline) {
            SCAN_PREFIX:
                p = re_scan_prefix(st->start_match, st->prefix_map, (int)st->prefix_units, st->prefix_first,
                                   st->prefix_second, st->end_subject, &st->scan_resume, &match_data->work_budget);
                if (st->scan_resume != nullptr) {
                    st->resume_point = RE_RESUME_PREFIX;
                    goto SUSPEND;
                }
                st->start_match = p != nullptr ? p : st->end_subject;
                if (st->start_match >= mb->end_subject)
                    break;
            } else if (st->has_first_cu) {
                if (st->first_cu == st->first_cu2) {
                SCAN_FIRST_CASEFUL:
                    p = re_scan_code_unit(st->start_match, st->first_cu,
                                          (PCRE2_SIZE)(st->end_subject - st->start_match), &st->scan_resume,
                                          &match_data->work_budget);
                    if (st->scan_resume != nullptr) {
                        st->resume_point = RE_RESUME_FIRST_CASEFUL;
                        goto SUSPEND;
                    }
                    st->start_match = p != nullptr ? p : st->end_subject;
                } else {
                    start_search(&st->first_search, st->start_match);
                SCAN_FIRST_CASELESS:
                    p = search_either(&st->first_search, st->first_cu, st->first_cu2, st->end_subject,
                                      &st->scan_resume, &match_data->work_budget);
                    if (p == nullptr) {
                        st->resume_point = RE_RESUME_FIRST_CASELESS;
                        goto SUSPEND;
                    }
                    st->start_match = p;
                }
                // Without partial matching a start at the end cannot match
                // (with it, a lookbehind might still match partially).
                if (mb->partial == RE_PARTIAL_NONE && st->start_match >= mb->end_subject)
                    break;
            } else if (st->startline) {
                if (st->start_match > st->subject_in_use + st->start_offset && mb->nltype == RE_NLTYPE_FIXED &&
                    mb->nllen == 1) {
                    // A one-unit newline is searched for with memchr.
                SCAN_LINE_START:
                    p = re_scan_line_start(st->start_match, mb->nl[0], st->prefix_map, (int)st->prefix_units,
                                           st->end_subject, &st->scan_resume, &match_data->work_budget);
                    if (st->scan_resume != nullptr) {
                        st->resume_point = RE_RESUME_LINE_START;
                        goto SUSPEND;
                    }
                    st->start_match = p != nullptr ? p : st->end_subject;
                } else if (st->start_match > st->subject_in_use + st->start_offset) {
                    while (st->start_match < st->end_subject && !re_was_newline(mb, st->start_match, st->utf, &nllen)) {
                        st->start_match++;
                        if (st->utf)
                            while (st->start_match < st->end_subject && (*st->start_match & 0xC0) == 0x80)
                                st->start_match++;
                    }
                    // After a CR, an LF belongs to the same newline.
                    if (st->start_match[-1] == RE_CHAR_CR &&
                        (mb->nltype == RE_NLTYPE_ANY || mb->nltype == RE_NLTYPE_ANYCRLF) &&
                        st->start_match < st->end_subject && *st->start_match == RE_CHAR_LF)
                        st->start_match++;
                }
            } else if (st->start_bits != nullptr) {
            SCAN_START_BITS:
                p = re_scan_start_bits(st->start_match, st->start_bits, st->has_start_units ? st->start_units : nullptr,
                                       (PCRE2_SIZE)(st->end_subject - st->start_match), &st->scan_resume,
                                       &match_data->work_budget);
                if (st->scan_resume != nullptr) {
                    st->resume_point = RE_RESUME_START_BITS;
                    goto SUSPEND;
                }
                st->start_match = p != nullptr ? p : st->end_subject;
                if (mb->partial == RE_PARTIAL_NONE && st->start_match >= mb->end_subject)
                    break;
            }
            st->end_subject = mb->end_subject;

            // A complete match needs the minimum length and the required
            // code unit (a partial one may end before either).
            if (mb->partial == RE_PARTIAL_NONE) {
                if ((PCRE2_SIZE)(st->end_subject - st->start_match) < re->minlength)
                    break;
                p = st->start_match + st->has_first_cu;
                if (st->has_req_cu && p > st->req_cu_ptr) {
                    check_length = (PCRE2_SIZE)(st->end_subject - st->start_match);
                    if (check_length < REQ_CU_MAX || (!st->anchored && check_length < REQ_CU_MAX_UNANCHORED)) {
                        if (p >= st->end_subject)
                            break;
                        st->req_scan_start = p;
                        if (st->req_cu == st->req_cu2) {
                        SCAN_REQ_CASEFUL:
                            p = re_scan_code_unit(st->req_scan_start, st->req_cu,
                                                  (PCRE2_SIZE)(st->end_subject - st->req_scan_start),
                                                  &st->scan_resume, &match_data->work_budget);
                            if (st->scan_resume != nullptr) {
                                st->resume_point = RE_RESUME_REQ_CASEFUL;
                                goto SUSPEND;
                            }
                        } else {
                            start_search(&st->req_search, st->req_scan_start);
                        SCAN_REQ_CASELESS:
                            p = search_either(&st->req_search, st->req_cu, st->req_cu2, st->end_subject,
                                              &st->scan_resume, &match_data->work_budget);
                            if (p == nullptr) {
                                st->resume_point = RE_RESUME_REQ_CASELESS;
                                goto SUSPEND;
                            }
                            if (p == st->end_subject)
                                p = nullptr;
                        }
                        if (p == nullptr)
                            break;
                        st->req_cu_ptr = p;
                    }
                }
            }
        }

        // ------------------------------------------------ one attempt
        if (st->start_match > st->bumpalong_limit)
            break;
        cb.start_match = (PCRE2_SIZE)(st->start_match - st->subject_in_use);
        cb.callout_flags |= PCRE2_CALLOUT_STARTMATCH;
        mb->start_used_ptr = st->start_match;
        mb->last_used_ptr = st->start_match;
        mb->moptions = st->match_options | st->fragment_options;
        mb->match_call_count = 0;
        mb->end_offset_top = 0;
        mb->skip_arg_count = 0;
        rc = re_backtracking_match(st->start_match, mb->start_code, re->top_bracket, st->frame_size, match_data,
                                   mb);
    MATCHER_RETURNED:
        if (rc == PCRE2_ERROR_YIELD) {
            st->resume_point = RE_RESUME_MATCHER;
            goto SUSPEND;
        }
        mb->saved_frame = nullptr;
        if (mb->hitend && st->start_partial == nullptr) {
            st->start_partial = mb->start_used_ptr;
            st->match_partial = st->start_match;
        }

        // ------------------------------------------------ where the next attempt starts
        switch (rc) {
        case RE_MATCH_SKIP_ARG:
            // No mark of the (*SKIP:NAME) was found: the attempt runs again
            // with the (*SKIP:NAME) items met so far passed over.
            new_start_match = st->start_match;
            mb->ignore_skip_arg = mb->skip_arg_count;
            break;
        case RE_MATCH_SKIP:
            if (mb->verb_skip_ptr > st->start_match) {
                new_start_match = mb->verb_skip_ptr;
                break;
            }
            [[fallthrough]];
        case RE_MATCH_NOMATCH:
        case RE_MATCH_PRUNE:
        case RE_MATCH_THEN:
            mb->ignore_skip_arg = 0;
            new_start_match = st->start_match + 1;
            if (st->utf)
                while (new_start_match < st->end_subject && (*new_start_match & 0xC0) == 0x80)
                    new_start_match++;
            break;
        case RE_MATCH_COMMIT:
            rc = RE_MATCH_NOMATCH;
            goto ENDLOOP;
        default:
            goto ENDLOOP;
        }
        rc = RE_MATCH_NOMATCH;
        // With first-line matching no match starts after the first newline.
        if (st->firstline && re_is_newline(mb, st->start_match, st->utf, &nllen))
            break;
        st->start_match = new_start_match;
        if (st->anchored || st->start_match > st->end_subject)
            break;
        // Not between the CR and LF of a newline, unless the pattern names
        // them itself.
        if (st->start_match > st->subject_in_use + st->start_offset && st->start_match[-1] == RE_CHAR_CR &&
            st->start_match < st->end_subject && *st->start_match == RE_CHAR_LF &&
            (re->flags & RXF_HASCRORLF) == 0 &&
            (mb->nltype == RE_NLTYPE_ANY || mb->nltype == RE_NLTYPE_ANYCRLF || mb->nllen == 2))
            st->start_match++;
        mb->mark = nullptr;
    }

ENDLOOP:
    // A fragment of valid UTF-8 ended before the true end: on to the next
    // fragment (a partial match counts only at the true end).
    if (st->utf && st->end_subject < st->true_end_subject &&
        (rc == RE_MATCH_NOMATCH || rc == PCRE2_ERROR_PARTIAL)) {
        for (;;) {
            st->start_match = st->end_subject + 1;
            while (st->start_match < st->true_end_subject && (*st->start_match & 0xC0) == 0x80)
                st->start_match++;
            if (st->start_match >= st->true_end_subject) {
                rc = RE_MATCH_NOMATCH;
                st->match_partial = nullptr;
                break;
            }
            rc = re_check_utf8(st->start_match, (PCRE2_SIZE)(st->true_end_subject - st->start_match), &erroroffset);
            mb->check_subject = st->start_match;
            if (rc == 0) {
                st->end_subject = st->true_end_subject;
                mb->end_subject = st->end_subject;
                st->fragment_options = PCRE2_NOTBOL;
                goto FRAGMENT_START;
            }
            st->end_subject = st->start_match + erroroffset;
            mb->end_subject = st->end_subject;
            if (st->end_subject != st->start_match) {
                st->fragment_options = PCRE2_NOTBOL | PCRE2_NOTEOL;
                goto FRAGMENT_START;
            }
        }
    }

    // ------------------------------------------------ results
    match_data->code = re;
    match_data->matchedby = RE_MATCHEDBY_INTERPRETER;
    match_data->options = st->options;
    if (rc == RE_MATCH_MATCH) {
        match_data->rc = mb->end_offset_top >= 2 * (PCRE2_SIZE)match_data->oveccount
                             ? 0
                             : (int)(mb->end_offset_top / 2) + 1;
        match_data->subject_length = st->length;
        match_data->start_offset = st->start_offset;
        match_data->startchar = (PCRE2_SIZE)(st->start_match - st->subject_in_use);
        match_data->leftchar = (PCRE2_SIZE)(mb->start_used_ptr - st->subject_in_use);
        match_data->rightchar = (PCRE2_SIZE)((mb->last_used_ptr > mb->end_match_ptr ? mb->last_used_ptr
                                                                                     : mb->end_match_ptr) -
                                             st->subject_in_use);
        match_data->mark = mb->mark;
        if ((st->match_options & PCRE2_COPY_MATCHED_SUBJECT) != 0) {
            if (st->length == 0) {
                match_data->subject = nullptr;
            } else {
                void* copy = match_data->memctl.malloc(st->length, match_data->memctl.memory_data);
                if (copy == nullptr)
                    return refuse(match_data, PCRE2_ERROR_NOMEMORY);
                memcpy(copy, st->subject_in_use, st->length);
                match_data->subject = (PCRE2_SPTR)copy;
            }
            match_data->flags |= RE_MD_COPIED_SUBJECT;
        } else {
            match_data->subject = st->subject_in_use;
        }
        return match_data->rc;
    }
    match_data->mark = mb->nomatch_mark;
    if (rc != RE_MATCH_NOMATCH && rc != PCRE2_ERROR_PARTIAL)
        return refuse(match_data, rc);
    match_data->subject = st->subject_in_use;
    match_data->subject_length = st->length;
    match_data->start_offset = st->start_offset;
    if (st->match_partial == nullptr)
        return refuse(match_data, PCRE2_ERROR_NOMATCH);
    match_data->ovector[0] = (PCRE2_SIZE)(st->match_partial - st->subject_in_use);
    match_data->ovector[1] = (PCRE2_SIZE)(st->end_subject - st->subject_in_use);
    match_data->startchar = (PCRE2_SIZE)(st->match_partial - st->subject_in_use);
    match_data->leftchar = (PCRE2_SIZE)(st->start_partial - st->subject_in_use);
    match_data->rightchar = (PCRE2_SIZE)(st->end_subject - st->subject_in_use);
    return refuse(match_data, PCRE2_ERROR_PARTIAL);

SUSPEND:
    // The state moves into a block of its own at the first suspension, and
    // stays there; the match data's result is not written.
    if (st == &local_state) {
        void* block = match_data->memctl.malloc(sizeof *st, match_data->memctl.memory_data);
        if (block == nullptr)
            return refuse(match_data, PCRE2_ERROR_NOMEMORY);
        memcpy(block, st, sizeof *st);
        st = (ReSavedMatchState*)block;
        *match_data->saved_state_slot = st;
    }
    st->last_result = rc;
    st->cb = cb;
    st->mb.cb = &st->cb;
    st->mb_address = &st->mb;
    return PCRE2_ERROR_YIELD;
}
