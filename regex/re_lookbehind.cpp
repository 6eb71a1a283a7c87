// The lookbehind pass: every alternative of every lookbehind gets its
// maximum and minimum length in characters, written into the parsed pattern
// where the code generator picks them up for RX_REVERSE and RX_VREVERSE.
// Lookbehinds whose length is not bounded, or too large, are refused.
//
// Where the lengths go: the maximum of each alternative is ORed into the low
// 16 bits of the word that starts it (the lookbehind's META word for the
// first, RXP_ALT for the others); the lookbehind's first extra word (its
// offset's high half, no longer needed) becomes the minimum over all
// alternatives when they differ, or RE_LOOKBEHIND_MAX when every
// alternative has one fixed length.
#include <climits>

#include "regex/re_compile.h"

// Each branch measurement counts one; the one made at this count fails.
#define LOOKBEHIND_COMPLEXITY_LIMIT 2000

namespace {

// A link in the chain of groups whose length is being measured through
// back references or calls (to detect recursion).
struct RecurseCheck {
    RecurseCheck* prev;
    const uint32_t* groupptr;
};

int check_lookbehinds(uint32_t* pptr, uint32_t** retptr, RecurseCheck* recurses, ReCompileBlock* cb, int* lcptr);
bool set_lookbehind_lengths(uint32_t** pptrptr, int* errcodeptr, int* lcptr, RecurseCheck* recurses,
                            ReCompileBlock* cb);
int get_grouplength(uint32_t** pptrptr, int* minptr, bool isinline, int* errcodeptr, int* lcptr, uint32_t group,
                    RecurseCheck* recurses, ReCompileBlock* cb);

// The number of words an item at pptr takes beyond its first.
size_t extra_words(const uint32_t* pptr)
{
    uint32_t meta = re_meta_code(*pptr);
    switch (meta) {
    case RXP_BACKREF:
        return re_meta_data(*pptr) >= 10 ? RE_SIZEOFFSET : 0;
    case RXP_ESCAPE:
        return re_meta_data(*pptr) == RE_ESC_P || re_meta_data(*pptr) == RE_ESC_p ? 1 : 0;
    case RXP_MARK:
    case RXP_COMMIT_ARG:
    case RXP_PRUNE_ARG:
    case RXP_SKIP_ARG:
    case RXP_THEN_ARG:
        return 1 + pptr[1];
    default:
        return re_meta_extra[re_meta_index(meta)];
    }
}

bool is_group_opener(uint32_t meta)
{
    switch (meta) {
    case RXP_ATOMIC:
    case RXP_CAPTURE:
    case RXP_COND_ASSERT:
    case RXP_COND_DEFINE:
    case RXP_COND_NAME:
    case RXP_COND_NUMBER:
    case RXP_COND_RNAME:
    case RXP_COND_RNUMBER:
    case RXP_COND_VERSION:
    case RXP_LOOKAHEAD:
    case RXP_LOOKAHEADNOT:
    case RXP_LOOKAHEAD_NA:
    case RXP_LOOKBEHIND:
    case RXP_LOOKBEHINDNOT:
    case RXP_LOOKBEHIND_NA:
    case RXP_NOCAPTURE:
    case RXP_SCRIPT_RUN:
    case RXP_SCS:
        return true;
    default:
        return false;
    }
}

// The RXP_CAPTURE of a group (its first, when numbers are shared) and its
// closing RXP_KET, from an index of every group built on first use; false
// when the index cannot be allocated (*errcodeptr set) or the group is not
// found (*errcodeptr 0).
bool group_span(ReCompileBlock* cb, uint32_t group, uint32_t** start, uint32_t** end, int* errcodeptr)
{
    if (cb->group_spans == nullptr) {
        size_t n = 2 * ((size_t)cb->bracount + 1);
        uint32_t** spans = (uint32_t**)re_compile_alloc(cb, n * sizeof(uint32_t*));
        if (spans == nullptr) {
            *errcodeptr = PCRE2_ERROR_HEAP_FAILED;
            cb->erroroffset = 0;
            return false;
        }
        memset(spans, 0, n * sizeof(uint32_t*));
        for (uint32_t* p = cb->parsed_pattern; *p != RXP_END; p++) {
            if (*p < RXP_END)
                continue;
            if (re_meta_index(*p) >= RE_META_COUNT)
                break;
            if (re_meta_code(*p) == RXP_CAPTURE && spans[2 * re_meta_data(*p)] == nullptr) {
                spans[2 * re_meta_data(*p)] = p;
                spans[2 * re_meta_data(*p) + 1] = re_parsed_skip(p + 1, RE_PSKIP_KET);
            }
            p += extra_words(p);
        }
        cb->group_spans = spans;
    }
    *errcodeptr = 0;
    if (group > cb->bracount)
        return false;
    *start = cb->group_spans[2 * group];
    *end = cb->group_spans[2 * group + 1];
    return *start != nullptr && *end != nullptr;
}

// The lengths of one alternative from *pptrptr up to its RXP_ALT or closing
// RXP_KET (where *pptrptr is left): the maximum, with the minimum in
// *minptr, or -1 (with *errcodeptr 0 when the length is just not bounded).
int get_branchlength(uint32_t** pptrptr, int* minptr, int* errcodeptr, int* lcptr, RecurseCheck* recurses,
                     ReCompileBlock* cb)
{
    int branchlength = 0, branchminlength = 0;
    uint32_t lastitemlength = 0, lastitemminlength = 0;
    uint32_t* pptr = *pptrptr;
    PCRE2_SIZE offset = 0;
    RecurseCheck this_recurse;

    if ((*lcptr)++ > LOOKBEHIND_COMPLEXITY_LIMIT) {
        *errcodeptr = PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED;
        return -1;
    }

    for (;; pptr++) {
        uint32_t group = 0;
        uint32_t itemlength = 0;
        uint32_t itemminlength = 0;
        uint32_t meta = re_meta_code(*pptr);
        uint32_t min, max;
        int grouplength, groupminlength;

        if (*pptr < RXP_END) {
            itemlength = itemminlength = 1;
        } else {
            switch (meta) {
            case RXP_KET:
            case RXP_ALT:
                goto EXIT;

            // (*ACCEPT) and (*FAIL) end the branch; the rest is skipped.
            case RXP_ACCEPT:
            case RXP_FAIL:
                pptr = re_parsed_skip(pptr, RE_PSKIP_ALT);
                if (pptr == nullptr)
                    goto PARSED_SKIP_FAILED;
                goto EXIT;

            // Items of no length.
            case RXP_MARK:
            case RXP_COMMIT_ARG:
            case RXP_PRUNE_ARG:
            case RXP_SKIP_ARG:
            case RXP_THEN_ARG:
            case RXP_CIRCUMFLEX:
            case RXP_COMMIT:
            case RXP_DOLLAR:
            case RXP_PRUNE:
            case RXP_SKIP:
            case RXP_THEN:
            case RXP_OPTIONS:
            case RXP_CALLOUT_NUMBER:
            case RXP_CALLOUT_STRING:
            case RXP_OFFSET:
            case RXP_CAPTURE_NAME:
            case RXP_CAPTURE_NUMBER:
                pptr += extra_words(pptr);
                break;

            case RXP_BIGVALUE:
                itemlength = itemminlength = 1;
                pptr += 1;
                break;

            case RXP_CLASS:
            case RXP_CLASS_NOT:
                itemlength = itemminlength = 1;
                pptr = re_parsed_skip(pptr, RE_PSKIP_CLASS);
                if (pptr == nullptr)
                    goto PARSED_SKIP_FAILED;
                break;

            case RXP_CLASS_EMPTY_NOT:
            case RXP_DOT:
                itemlength = itemminlength = 1;
                break;

            // \R is one or two characters, \X any number; \C is not
            // allowed in UTF mode; the other escapes from \D up match one
            // character, the assertions none.
            case RXP_ESCAPE: {
                uint32_t escape = re_meta_data(*pptr);
                if (escape == RE_ESC_X)
                    return -1;
                if (escape == RE_ESC_R) {
                    itemminlength = 1;
                    itemlength = 2;
                    break;
                }
                if (escape > RE_ESC_b && escape < RE_ESC_Z) {
                    if ((cb->external_options & PCRE2_UTF) != 0 && escape == RE_ESC_C) {
                        *errcodeptr = PCRE2_ERROR_LOOKBEHIND_INVALID_BACKSLASH_C;
                        return -1;
                    }
                    itemlength = itemminlength = 1;
                    if (escape == RE_ESC_p || escape == RE_ESC_P)
                        pptr++;
                }
                break;
            }

            // Lookaheads add nothing here, but lookbehinds inside them need
            // their lengths; a quantifier on them is passed over.
            case RXP_LOOKAHEAD:
            case RXP_LOOKAHEADNOT:
            case RXP_LOOKAHEAD_NA:
            case RXP_SCS:
                *errcodeptr = check_lookbehinds(pptr + 1, &pptr, recurses, cb, lcptr);
                if (*errcodeptr != 0)
                    return -1;
                if (re_meta_is_quantifier(pptr[1]))
                    pptr += 1 + re_meta_extra[re_meta_index(pptr[1])];
                break;

            // A nested lookbehind adds nothing, but is measured itself.
            case RXP_LOOKBEHIND:
            case RXP_LOOKBEHINDNOT:
            case RXP_LOOKBEHIND_NA:
                if (!set_lookbehind_lengths(&pptr, errcodeptr, lcptr, recurses, cb))
                    return -1;
                break;

            // Back references (unless unset ones may match, or group
            // numbers are not unique) and calls: the group's length.
            case RXP_BACKREF_BYNAME:
                if ((cb->external_options & PCRE2_MATCH_UNSET_BACKREF) != 0)
                    goto ISNOTFIXED;
                [[fallthrough]];
            case RXP_RECURSE_BYNAME: {
                uint32_t length = pptr[1];
                offset = re_get_offset(pptr + 2);
                PCRE2_SPTR name = cb->start_pattern + offset;
                bool is_dupname = false;
                for (uint32_t i = 0; i < cb->names_found; i++) {
                    const ReNamedGroup* ng = cb->named_groups + i;
                    if (length == ng->length && memcmp(name, ng->name, length) == 0) {
                        group = ng->number;
                        is_dupname = (ng->hash & RE_NAME_DUP_BIT) != 0;
                        break;
                    }
                }
                if (group == 0) {
                    *errcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                    cb->erroroffset = offset;
                    return -1;
                }
                pptr += 1 + RE_SIZEOFFSET;
                if (meta == RXP_RECURSE_BYNAME || (!is_dupname && (cb->external_flags & RXF_DUPCAPUSED) == 0))
                    goto RECURSE_OR_BACKREF_LENGTH;
                goto ISNOTFIXED;
            }

            case RXP_BACKREF:
                if ((cb->external_options & PCRE2_MATCH_UNSET_BACKREF) != 0 ||
                    (cb->external_flags & RXF_DUPCAPUSED) != 0)
                    goto ISNOTFIXED;
                group = re_meta_data(*pptr);
                if (group < 10) {
                    offset = cb->small_ref_offset[group];
                } else {
                    offset = re_get_offset(pptr + 1);
                    pptr += RE_SIZEOFFSET;
                }
                goto RECURSE_OR_BACKREF_LENGTH;

            case RXP_RECURSE:
                group = re_meta_data(*pptr);
                offset = re_get_offset(pptr + 1);
                pptr += RE_SIZEOFFSET;
            RECURSE_OR_BACKREF_LENGTH: {
                if (group > cb->bracount) {
                    cb->erroroffset = offset;
                    *errcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                    return -1;
                }
                if (group == 0)
                    goto ISNOTFIXED;  // a call of the whole pattern
                uint32_t *gptr, *gptrend;
                if (!group_span(cb, group, &gptr, &gptrend, errcodeptr)) {
                    if (*errcodeptr != 0)
                        return -1;
                    goto PARSED_SKIP_FAILED;
                }
                if (pptr > gptr && pptr < gptrend)
                    goto ISNOTFIXED;  // inside the group it refers to
                for (RecurseCheck* r = recurses; r != nullptr; r = r->prev)
                    if (r->groupptr == gptr)
                        goto ISNOTFIXED;  // already being measured
                this_recurse.prev = recurses;
                this_recurse.groupptr = gptr;
                gptr++;
                grouplength = get_grouplength(&gptr, &groupminlength, false, errcodeptr, lcptr, group, &this_recurse, cb);
                if (grouplength < 0) {
                    if (*errcodeptr == 0)
                        goto ISNOTFIXED;
                    return -1;
                }
                itemlength = (uint32_t)grouplength;
                itemminlength = (uint32_t)groupminlength;
                break;
            }

            // A DEFINE group is never obeyed inline.
            case RXP_COND_DEFINE:
                pptr = re_parsed_skip(pptr + 1 + RE_SIZEOFFSET, RE_PSKIP_KET);
                if (pptr == nullptr)
                    goto PARSED_SKIP_FAILED;
                break;

            // Other groups: measured as a whole, captures cached by number.
            case RXP_COND_NAME:
            case RXP_COND_NUMBER:
            case RXP_COND_RNAME:
            case RXP_COND_RNUMBER:
            case RXP_COND_VERSION:
                pptr += 1 + 3;
                goto CHECK_GROUP;

            case RXP_COND_ASSERT:
                pptr += 1;
                goto CHECK_GROUP;

            case RXP_CAPTURE:
                group = re_meta_data(*pptr);
                [[fallthrough]];
            case RXP_ATOMIC:
            case RXP_NOCAPTURE:
            case RXP_SCRIPT_RUN:
                pptr++;
            CHECK_GROUP:
                grouplength = get_grouplength(&pptr, &groupminlength, true, errcodeptr, lcptr, group, recurses, cb);
                if (grouplength < 0)
                    return -1;
                itemlength = (uint32_t)grouplength;
                itemminlength = (uint32_t)groupminlength;
                break;

            // Bounded repeats multiply the last item; unbounded ones fail.
            case RXP_QUERY:
            case RXP_QUERY_PLUS:
            case RXP_QUERY_QUERY:
                min = 0;
                max = 1;
                goto REPETITION;

            case RXP_MINMAX:
            case RXP_MINMAX_PLUS:
            case RXP_MINMAX_QUERY:
                min = pptr[1];
                max = pptr[2];
                pptr += 2;
            REPETITION:
                if (max != RE_REPEAT_UNLIMITED) {
                    if (lastitemlength != 0 && max != 0 &&
                        (uint64_t)lastitemlength * (max - 1) > (uint64_t)(INT_MAX - branchlength)) {
                        *errcodeptr = PCRE2_ERROR_LOOKBEHIND_TOO_LONG;
                        return -1;
                    }
                    if (min == 0)
                        branchminlength -= (int)lastitemminlength;
                    else
                        itemminlength = (min - 1) * lastitemminlength;
                    if (max == 0)
                        branchlength -= (int)lastitemlength;
                    else
                        itemlength = (max - 1) * lastitemlength;
                    break;
                }
                goto ISNOTFIXED;

            default:
                if (re_meta_index(meta) >= RE_META_COUNT)
                    goto PARSED_SKIP_FAILED;
            ISNOTFIXED:
                *errcodeptr = PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH;
                return -1;
            }
        }

        if ((int)itemlength > INT_MAX - branchlength ||
            (branchlength += (int)itemlength) > (int)RE_LOOKBEHIND_MAX) {
            *errcodeptr = PCRE2_ERROR_LOOKBEHIND_TOO_LONG;
            return -1;
        }
        branchminlength += (int)itemminlength;
        lastitemlength = itemlength;
        lastitemminlength = itemminlength;
    }

EXIT:
    *pptrptr = pptr;
    *minptr = branchminlength;
    return branchlength;

PARSED_SKIP_FAILED:
    *errcodeptr = PCRE2_ERROR_INTERNAL_BAD_CODE_IN_SKIP;
    return -1;
}

// The lengths of a group whose first item is at *pptrptr: the largest
// maximum and the smallest minimum of its alternatives. Inline groups leave
// *pptrptr on their closing RXP_KET. Capture groups are cached by number
// unless numbers may be shared ((?| in the pattern).
int get_grouplength(uint32_t** pptrptr, int* minptr, bool isinline, int* errcodeptr, int* lcptr, uint32_t group,
                    RecurseCheck* recurses, ReCompileBlock* cb)
{
    uint32_t* gi = cb->groupinfo + 2 * group;
    int grouplength = -1;
    int groupminlength = INT_MAX;
    bool cached = group > 0 && (cb->external_flags & RXF_DUPCAPUSED) == 0;

    if (cached) {
        if ((gi[0] & RE_GI_NOT_FIXED_LENGTH) != 0)
            return -1;
        if ((gi[0] & RE_GI_SET_LENGTH) != 0) {
            if (isinline) {
                *pptrptr = re_parsed_skip(*pptrptr, RE_PSKIP_KET);
                if (*pptrptr == nullptr) {
                    *errcodeptr = PCRE2_ERROR_INTERNAL_BAD_CODE_IN_SKIP;
                    return -1;
                }
            }
            *minptr = (int)gi[1];
            return (int)(gi[0] & RE_GI_MAX_LENGTH_MASK);
        }
    }

    for (;;) {
        int branchminlength;
        int branchlength = get_branchlength(pptrptr, &branchminlength, errcodeptr, lcptr, recurses, cb);
        if (branchlength < 0) {
            if (cached)
                gi[0] |= RE_GI_NOT_FIXED_LENGTH;
            return -1;
        }
        if (branchlength > grouplength)
            grouplength = branchlength;
        if (branchminlength < groupminlength)
            groupminlength = branchminlength;
        if (**pptrptr == RXP_KET)
            break;
        *pptrptr += 1;  // past RXP_ALT
    }
    if (cached) {
        gi[0] |= RE_GI_SET_LENGTH | (uint32_t)grouplength;
        gi[1] = (uint32_t)groupminlength;
    }
    *minptr = groupminlength;
    return grouplength;
}

// Measures the lookbehind whose META word is at *pptrptr, leaving the
// cursor on its closing RXP_KET; false on error.
bool set_lookbehind_lengths(uint32_t** pptrptr, int* errcodeptr, int* lcptr, RecurseCheck* recurses,
                            ReCompileBlock* cb)
{
    uint32_t* bptr = *pptrptr;
    uint32_t* gbptr = bptr;
    int maxlength = 0;
    int minlength = INT_MAX;
    bool variable = false;
    PCRE2_SIZE offset = re_get_offset(bptr + 1);
    *pptrptr += RE_SIZEOFFSET;

    do {
        int branchminlength;
        *pptrptr += 1;
        int branchlength = get_branchlength(pptrptr, &branchminlength, errcodeptr, lcptr, recurses, cb);
        if (branchlength < 0) {
            // A nested lookbehind may have set the error already.
            if (*errcodeptr == 0)
                *errcodeptr = PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH;
            if (cb->erroroffset == PCRE2_UNSET)
                cb->erroroffset = offset;
            return false;
        }
        if (branchlength != branchminlength)
            variable = true;
        if (branchminlength < minlength)
            minlength = branchminlength;
        if (branchlength > maxlength)
            maxlength = branchlength;
        if ((uint32_t)branchlength > cb->max_lookbehind)
            cb->max_lookbehind = (uint32_t)branchlength;
        *bptr |= (uint32_t)branchlength;  // never more than 65535
        bptr = *pptrptr;
    } while (re_meta_code(*bptr) == RXP_ALT);

    if (variable) {
        gbptr[1] = (uint32_t)minlength;
        if ((uint32_t)maxlength > cb->max_varlookbehind) {
            *errcodeptr = PCRE2_ERROR_MAX_VAR_LOOKBEHIND_EXCEEDED;
            cb->erroroffset = offset;
            return false;
        }
    } else {
        gbptr[1] = RE_LOOKBEHIND_MAX;
    }
    return true;
}

// Walks the parsed pattern from pptr, measuring every lookbehind; with
// retptr, stops at the RXP_KET that closes the group pptr is inside.
int check_lookbehinds(uint32_t* pptr, uint32_t** retptr, RecurseCheck* recurses, ReCompileBlock* cb, int* lcptr)
{
    int errorcode = 0;
    int nestlevel = 0;
    cb->erroroffset = PCRE2_UNSET;
    for (; *pptr != RXP_END; pptr++) {
        if (*pptr < RXP_END)
            continue;
        uint32_t meta = re_meta_code(*pptr);
        if (re_meta_index(meta) >= RE_META_COUNT) {
            cb->erroroffset = 0;
            return PCRE2_ERROR_INTERNAL_BAD_CODE_LOOKBEHINDS;
        }
        switch (meta) {
        case RXP_KET:
            if (--nestlevel < 0) {
                if (retptr != nullptr)
                    *retptr = pptr;
                return 0;
            }
            break;
        case RXP_LOOKBEHIND:
        case RXP_LOOKBEHINDNOT:
        case RXP_LOOKBEHIND_NA:
            if (!set_lookbehind_lengths(&pptr, &errorcode, lcptr, recurses, cb))
                return errorcode;
            break;
        default:
            if (is_group_opener(meta))
                nestlevel++;
            pptr += extra_words(pptr);
            break;
        }
    }
    return 0;
}

}  // namespace

uint32_t* re_parsed_skip(uint32_t* pptr, ReParsedSkip skiptype)
{
    uint32_t nestlevel = 0;
    uint32_t classlevel = 0;
    for (;; pptr++) {
        if (*pptr < RXP_END)
            continue;
        uint32_t meta = re_meta_code(*pptr);
        if (re_meta_index(meta) >= RE_META_COUNT)
            return nullptr;
        switch (meta) {
        case RXP_END:
            return nullptr;
        case RXP_CLASS:
        case RXP_CLASS_NOT:
            classlevel++;
            break;
        case RXP_CLASS_END:
            if (classlevel > 0)
                classlevel--;
            if (classlevel == 0 && skiptype == RE_PSKIP_CLASS)
                return pptr;
            break;
        case RXP_ALT:
            if (nestlevel == 0 && skiptype == RE_PSKIP_ALT)
                return pptr;
            break;
        case RXP_KET:
            if (nestlevel == 0)
                return pptr;
            nestlevel--;
            break;
        default:
            if (is_group_opener(meta))
                nestlevel++;
            break;
        }
        pptr += extra_words(pptr);
    }
}

int re_check_lookbehinds(ReCompileBlock* cb)
{
    int loopcount = 0;
    return check_lookbehinds(cb->parsed_pattern, nullptr, nullptr, cb, &loopcount);
}
