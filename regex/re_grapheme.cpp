// Extended grapheme clusters (\X): the pairs of grapheme-break properties
// that may not be split, and the walk to a cluster's end.
#include "regex/re_chars.h"
#include "regex/re_match.h"
#include "regex/re_ucd.h"

#define GB(p) (1u << RE_GB_##p)

namespace {

struct JoinTable {
    uint32_t right[RE_GB_COUNT];
};

// For each left property, the right properties that join it (no break
// between them). The Regional_Indicator and ZWJ/Extended_Pictographic pairs
// are allowed here and narrowed by the walk, which knows what came before.
constexpr JoinTable make_join_table()
{
    JoinTable t{};
    // Everything but the controls joins a following Extend, ZWJ or
    // SpacingMark; CR joins only LF.
    const uint32_t extending = GB(EXTEND) | GB(ZWJ) | GB(SPACINGMARK);
    for (unsigned p = 0; p < RE_GB_COUNT; p++)
        t.right[p] = extending;
    t.right[RE_GB_CR] = GB(LF);
    t.right[RE_GB_LF] = 0;
    t.right[RE_GB_CONTROL] = 0;
    // A prepended character joins anything but a control.
    t.right[RE_GB_PREPEND] = ((1u << RE_GB_COUNT) - 1) & ~(GB(CR) | GB(LF) | GB(CONTROL));
    // Hangul syllable sequences.
    t.right[RE_GB_L] |= GB(L) | GB(V) | GB(LV) | GB(LVT);
    t.right[RE_GB_V] |= GB(V) | GB(T);
    t.right[RE_GB_LV] |= GB(V) | GB(T);
    t.right[RE_GB_T] |= GB(T);
    t.right[RE_GB_LVT] |= GB(T);
    // Flags: pairs of regional indicators.
    t.right[RE_GB_REGIONAL_INDICATOR] |= GB(REGIONAL_INDICATOR);
    // Emoji joined by ZWJ: pictograph Extend* ZWJ pictograph.
    t.right[RE_GB_ZWJ] |= GB(EXTENDED_PICTOGRAPHIC);
    return t;
}

constexpr JoinTable join_table = make_join_table();

}  // namespace

bool re_grapheme_joins(unsigned left, unsigned right)
{
    return (join_table.right[left] & (1u << right)) != 0;
}

static uint32_t char_at(const uint8_t* p, bool utf, unsigned* length)
{
    uint32_t c;
    if (utf) {
        *length = re_utf8_get(p, &c);
    } else {
        c = *p;
        *length = 1;
    }
    return c;
}

// The number of Regional_Indicator characters directly before the one that
// ends at p.
static unsigned regional_indicators_before(const uint8_t* p, const uint8_t* start, bool utf)
{
    const uint8_t* q = utf ? re_utf8_back(p, start) : p - 1;  // the left character
    unsigned count = 0;
    while (q > start) {
        q = utf ? re_utf8_back(q, start) : q - 1;
        unsigned length;
        if (re_ucd_graphbreak(char_at(q, utf, &length)) != RE_GB_REGIONAL_INDICATOR)
            break;
        count++;
    }
    return count;
}

const uint8_t* re_grapheme_cluster_end(uint32_t c, const uint8_t* p, const uint8_t* start,
                                       const uint8_t* end, bool utf, int* count)
{
    unsigned left = re_ucd_graphbreak(c);
    bool zwj_after_pictographic = false;
    while (p < end) {
        unsigned length;
        unsigned right = re_ucd_graphbreak(char_at(p, utf, &length));
        if (!re_grapheme_joins(left, right))
            break;
        if (left == RE_GB_ZWJ && right == RE_GB_EXTENDED_PICTOGRAPHIC && !zwj_after_pictographic)
            break;
        if (left == RE_GB_REGIONAL_INDICATOR && right == RE_GB_REGIONAL_INDICATOR &&
            (regional_indicators_before(p, start, utf) & 1) != 0)
            break;
        zwj_after_pictographic = left == RE_GB_EXTENDED_PICTOGRAPHIC && right == RE_GB_ZWJ;
        p += length;
        if (count != nullptr)
            (*count)++;
        if (!(left == RE_GB_EXTENDED_PICTOGRAPHIC && right == RE_GB_EXTEND))
            left = right;
    }
    return p;
}
