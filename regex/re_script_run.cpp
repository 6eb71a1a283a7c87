// Script runs: whether a stretch of characters is all of one script.
#include <algorithm>
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_ucd.h"

// What the run requires so far. Han goes with Hiragana and Katakana
// (Japanese), with Bopomofo (Chinese) or with Hangul (Korean); which of them
// is unknown while only Han has been seen.
enum RequiredScripts {
    SCRIPT_UNSET,
    SCRIPT_MAP,  // the scripts of required (any of them)
    SCRIPT_HAN_PENDING,
    SCRIPT_HAN_HIRA_KATA,
    SCRIPT_HAN_BOPOMOFO,
    SCRIPT_HAN_HANGUL
};

// A set of scripts: bit s for script s; the first RE_UCD_SCRIPT_SET_WORDS
// words can be taken from a script-extension set.
#define SCRIPT_MAP_WORDS 6
static_assert(RE_SCRIPT_COUNT <= 32 * SCRIPT_MAP_WORDS && RE_SCRIPT_EXT_COUNT <= 32 * RE_UCD_SCRIPT_SET_WORDS);

static bool in_map(const uint32_t* map, unsigned script)
{
    return (map[script / 32] >> (script % 32) & 1) != 0;
}

// The digit set of a decimal digit: 1 for ASCII, else one more than the
// index of the smallest '9' at or above it.
static unsigned digit_set(uint32_t c)
{
    const uint32_t* end = re_ucd_digit_nines + RE_UCD_DIGIT_SETS_COUNT;
    return (unsigned)(std::lower_bound(re_ucd_digit_nines, end, c) - re_ucd_digit_nines) + 1;
}

// The state a first significant character of script gives; SCRIPT_MAP for a
// script outside the Han combinations.
static RequiredScripts state_of_script(unsigned script)
{
    switch (script) {
    case RE_SCRIPT_HAN: return SCRIPT_HAN_PENDING;
    case RE_SCRIPT_HIRAGANA:
    case RE_SCRIPT_KATAKANA: return SCRIPT_HAN_HIRA_KATA;
    case RE_SCRIPT_BOPOMOFO: return SCRIPT_HAN_BOPOMOFO;
    case RE_SCRIPT_HANGUL: return SCRIPT_HAN_HANGUL;
    default: return SCRIPT_MAP;
    }
}

bool re_check_script_run(const uint8_t* start, const uint8_t* end, bool utf)
{
    RequiredScripts state = SCRIPT_UNSET;
    uint32_t required[SCRIPT_MAP_WORDS] = {};
    unsigned required_digits = 0;
    const uint8_t* p = start;
    unsigned characters = 0;
    while (p < end) {
        uint32_t c;
        if (utf) {
            p += re_utf8_get(p, &c);
        } else {
            c = *p++;
        }
        if (characters++ == 0 && p >= end)
            return true;  // a single character is a run
        const ReUcdRecord* ucd = re_ucd(c);
        unsigned script = ucd->script;
        if (script == RE_SCRIPT_UNKNOWN)
            return false;
        bool neutral = script == RE_SCRIPT_COMMON || script == RE_SCRIPT_INHERITED;
        const uint32_t* scriptx = re_ucd_scriptx(c);
        bool has_extensions = (ucd->scriptx_bidiclass & RE_UCD_SCRIPTX_MASK) != 0;
        if (has_extensions || !neutral) {
            uint32_t map[SCRIPT_MAP_WORDS] = {};
            memcpy(map, scriptx, RE_UCD_SCRIPT_SET_WORDS * sizeof(uint32_t));
            if (!neutral)
                map[script / 32] |= 1u << (script % 32);
            switch (state) {
            case SCRIPT_UNSET:
                state = state_of_script(script);
                if (state == SCRIPT_MAP)
                    memcpy(required, map, sizeof(required));
                break;
            case SCRIPT_HAN_PENDING:
                if (script != RE_SCRIPT_HAN) {
                    // The character decides the combination when it goes
                    // with only one of them: Japanese (Hiragana or
                    // Katakana), Chinese (Bopomofo) or Korean (Hangul).
                    bool japanese = in_map(map, RE_SCRIPT_HIRAGANA) || in_map(map, RE_SCRIPT_KATAKANA);
                    bool chinese = in_map(map, RE_SCRIPT_BOPOMOFO);
                    bool korean = in_map(map, RE_SCRIPT_HANGUL);
                    int combinations = japanese + chinese + korean;
                    if (combinations == 0)
                        return false;
                    if (combinations == 1)
                        state = japanese  ? SCRIPT_HAN_HIRA_KATA
                                : chinese ? SCRIPT_HAN_BOPOMOFO
                                          : SCRIPT_HAN_HANGUL;
                    // Otherwise it goes with several: still pending.
                }
                break;
            case SCRIPT_HAN_HIRA_KATA:
                if (!in_map(map, RE_SCRIPT_HAN) && !in_map(map, RE_SCRIPT_HIRAGANA) &&
                    !in_map(map, RE_SCRIPT_KATAKANA))
                    return false;
                break;
            case SCRIPT_HAN_BOPOMOFO:
                if (!in_map(map, RE_SCRIPT_HAN) && !in_map(map, RE_SCRIPT_BOPOMOFO))
                    return false;
                break;
            case SCRIPT_HAN_HANGUL:
                if (!in_map(map, RE_SCRIPT_HAN) && !in_map(map, RE_SCRIPT_HANGUL))
                    return false;
                break;
            case SCRIPT_MAP: {
                bool shared = false;
                for (unsigned i = 0; i < SCRIPT_MAP_WORDS; i++)
                    shared |= (required[i] & map[i]) != 0;
                if (!shared)
                    return false;
                state = state_of_script(script);
                if (state == SCRIPT_MAP)
                    for (unsigned i = 0; i < SCRIPT_MAP_WORDS; i++)
                        required[i] &= map[i];
                break;
            }
            }
        }
        if (ucd->chartype == RE_PC_ND) {
            unsigned set = digit_set(c);
            if (required_digits == 0)
                required_digits = set;
            else if (set != required_digits)
                return false;
        }
    }
    return true;
}
