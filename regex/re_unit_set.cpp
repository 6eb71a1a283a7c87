// Sets of code units searched sixteen units a step (re_match.h). Outside
// the bitmap, a set keeps two tables by nibble: each distinct set of low
// nibbles that some high nibble allows gets a bucket bit, lo[l] holds the
// buckets that allow low nibble l and hi[h] the bucket of high nibble h,
// so that unit c is in the set when lo[c & 15] & hi[c >> 4] is not zero.
// That is exact while there are at most eight such low-nibble sets (every
// class of ASCII letters, digits and punctuation has a few); the bitmap is
// searched a unit at a time otherwise, on processors without the vector
// unit, and for a search's last units.
#include <cstring>

#include "regex/re_match.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

void re_unit_set_make(ReUnitSet* set, const uint8_t bits[32], bool nibbles)
{
    memcpy(set->bits, bits, sizeof set->bits);
    set->nibbles = 0;
    if (!nibbles)
        return;
    memset(set->lo, 0, sizeof set->lo);
    memset(set->hi, 0, sizeof set->hi);
    uint16_t buckets[8];
    int used = 0;
    for (unsigned h = 0; h < 16; h++) {
        // Units 16h to 16h + 15 are the bits of bytes 2h and 2h + 1.
        const uint16_t lows = (uint16_t)(bits[2 * h] | bits[2 * h + 1] << 8);
        if (lows == 0)
            continue;
        int b = 0;
        while (b < used && buckets[b] != lows)
            b++;
        if (b == used) {
            if (used == 8)
                return;
            buckets[used++] = lows;
            for (unsigned l = 0; l < 16; l++)
                if ((lows >> l & 1) != 0)
                    set->lo[l] |= (uint8_t)(1u << b);
        }
        set->hi[h] = (uint8_t)(1u << b);
    }
    set->nibbles = 1;
}

PCRE2_SPTR re_unit_set_find(const ReUnitSet* set, PCRE2_SPTR from, PCRE2_SPTR last)
{
#if defined(__aarch64__)
    if (set->nibbles) {
        const uint8x16_t lo = vld1q_u8(set->lo), hi = vld1q_u8(set->hi), low_nibble = vdupq_n_u8(15);
        for (; last - from >= 16; from += 16) {
            const uint8x16_t units = vld1q_u8(from);
            const uint8x16_t in =
                vandq_u8(vqtbl1q_u8(lo, vandq_u8(units, low_nibble)), vqtbl1q_u8(hi, vshrq_n_u8(units, 4)));
            // Four bits a unit (all ones for a unit in the set), the first
            // unit lowest.
            const uint64_t found =
                vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(vtstq_u8(in, in)), 4)), 0);
            if (found != 0)
                return from + __builtin_ctzll(found) / 4;
        }
    }
#endif
    for (; from < last; from++)
        if ((set->bits[*from / 8] & (1u << (*from % 8))) != 0)
            return from;
    return nullptr;
}
