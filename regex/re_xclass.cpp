// Membership of a code point in an extended class (RX_XCLASS) and in a class
// expression (RX_ECLASS); the layouts are in re_format.h.
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_ucd.h"

static bool in_bitmap(const uint8_t* map, uint32_t c)
{
    return (map[c / 8] >> (c % 8) & 1) != 0;
}

// A bucket of a character list: its entries and how to read them.
struct ClistBucket {
    const uint8_t* entries;
    uint32_t count;
    unsigned width;  // 2 or 4 bytes
    bool starts_in_range;
};

static uint32_t read_unit(const uint8_t* p, unsigned width)
{
    if (width == 2) {
        uint16_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Lays out the bucket at p (its count first when the type bits say it is
// stored); answers the position after it.
static const uint8_t* read_bucket(const uint8_t* p, unsigned count_bits, unsigned width, bool in_range,
                                  ClistBucket* bucket)
{
    uint32_t count = count_bits;
    if (count_bits == RE_CLIST_COUNT_STORED) {
        count = read_unit(p, width);
        p += width;
    }
    *bucket = {p, count, width, in_range};
    return p + (size_t)count * width;
}

// Membership through a character list: the last entry not above value
// decides (a range end 2e+1 equal to value, or a range start 2s); with none,
// whether the bucket starts inside a range.
static bool in_bucket(const ClistBucket& bucket, uint32_t value)
{
    uint32_t lo = 0;
    uint32_t hi = bucket.count;  // entries [0, lo) are <= value, [hi, count) above
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (read_unit(bucket.entries + (size_t)mid * bucket.width, bucket.width) <= value)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return bucket.starts_in_range;
    uint32_t entry = read_unit(bucket.entries + (size_t)(lo - 1) * bucket.width, bucket.width);
    return entry == value || (entry & 1) == 0;
}

// The three buckets of the character list whose reference is at ref.
static void read_buckets(const uint8_t* ref, const uint8_t* lists_end, ClistBucket* b)
{
    unsigned type1 = ref[0];
    unsigned type2 = ref[1];
    const uint8_t* p = lists_end - 2 * (size_t)re_get_link(ref + 2);
    p = read_bucket(p, RE_CLIST_B1_COUNT(type2), 2, (type2 & RE_CLIST_B1_IN_RANGE) != 0, &b[0]);
    p = read_bucket(p, RE_CLIST_B2_COUNT(type2), 2, (type2 & RE_CLIST_B2_IN_RANGE) != 0, &b[1]);
    read_bucket(p, RE_CLIST_B3_COUNT(type2), 4, (type1 & RXXCL_LIST_B3_IN_RANGE) != 0, &b[2]);
}

static bool in_char_list(uint32_t c, const uint8_t* ref, const uint8_t* lists_end)
{
    ClistBucket b[3];
    read_buckets(ref, lists_end, b);
    if (c < RE_CLIST_B2_START)
        return in_bucket(b[0], 2 * c + 1);
    if (c < RE_CLIST_B3_START)
        return in_bucket(b[1], 2 * (c - RE_CLIST_B2_START) + 1);
    return in_bucket(b[2], 2 * c + 1);
}

void re_char_list_ranges(const uint8_t* ref, const uint8_t* code_start,
                         void (*fn)(uint32_t first, uint32_t last, void* data), void* data)
{
    static const uint32_t lows[3] = {0x100, RE_CLIST_B2_START, RE_CLIST_B3_START};
    static const uint32_t bases[3] = {0, RE_CLIST_B2_START, 0};
    ClistBucket b[3];
    read_buckets(ref, code_start, b);
    // A range is open from its start entry to its end entry; one that runs
    // on into the next bucket leaves that bucket starting inside a range.
    bool open = false;
    uint32_t open_start = 0;
    for (int i = 0; i < 3; i++) {
        if (b[i].starts_in_range && !open) {
            open = true;
            open_start = lows[i];
        } else if (!b[i].starts_in_range && open) {
            fn(open_start, lows[i] - 1, data);
            open = false;
        }
        for (uint32_t k = 0; k < b[i].count; k++) {
            uint32_t entry = read_unit(b[i].entries + (size_t)k * b[i].width, b[i].width);
            uint32_t c = entry / 2 + bases[i];
            if ((entry & 1) == 0) {
                open = true;
                open_start = c;
            } else {
                fn(open ? open_start : c, c, data);
                open = false;
            }
        }
    }
    if (open)
        fn(open_start, RE_MAX_UTF_CODE_POINT, data);
}

bool re_match_xclass(uint32_t c, const uint8_t* data, const uint8_t* lists_end)
{
    unsigned flags = *data++;
    bool negated = (flags & RXXCL_NOT) != 0;
    if ((flags & RXXCL_MAP) != 0) {
        if (c < 256)
            return in_bitmap(data, c);  // the bitmap includes negation and properties
        data += 32;
    }
    while (*data == RXXCL_PROP || *data == RXXCL_NOTPROP) {
        bool wanted = *data == RXXCL_PROP;
        int has = re_ucd_property_test(c, data[1], data[2]);
        if (has < 0)
            return false;  // an unknown property type: never in the class
        if ((has != 0) == wanted)
            return !negated;
        data += 3;
    }
    bool member = false;
    if (*data >= RXXCL_LIST) {
        member = c >= 256 && in_char_list(c, data, lists_end);
    } else {
        // Items in ascending order: the first one that reaches c decides.
        for (;;) {
            unsigned kind = *data++;
            if (kind == RXXCL_END)
                break;
            uint32_t first;
            data += re_utf8_get(data, &first);
            if (kind == RXXCL_SINGLE) {
                if (c <= first) {
                    member = c == first;
                    break;
                }
            } else {
                uint32_t last;
                data += re_utf8_get(data, &last);
                if (c <= last) {
                    member = c >= first;
                    break;
                }
            }
        }
    }
    return member != negated;
}

bool re_match_eclass(uint32_t c, const uint8_t* data, const uint8_t* data_end, const uint8_t* lists_end)
{
    unsigned flags = *data++;
    if ((flags & RXECL_MAP) != 0) {
        if (c < 256)
            return in_bitmap(data, c);
        data += 32;
    }
    if (data >= data_end)
        return false;  // an empty program
    // The truth values of the postfix program, top in bit 0.
    uint32_t stack = 0;
    while (data < data_end) {
        switch (*data) {
        case RXECL_AND:
            stack = ((stack >> 2) << 1) | (stack & (stack >> 1) & 1);
            data++;
            break;
        case RXECL_OR:
            stack = ((stack >> 2) << 1) | ((stack | (stack >> 1)) & 1);
            data++;
            break;
        case RXECL_XOR:
            stack = ((stack >> 2) << 1) | ((stack ^ (stack >> 1)) & 1);
            data++;
            break;
        case RXECL_NOT:
            stack ^= 1;
            data++;
            break;
        case RXECL_XCLASS: {
            // An embedded RX_XCLASS item: its LINK (the item's length), then
            // its flags and items.
            size_t length = re_get_link(data + 1);
            if (length <= 1 + RE_LINK_SIZE)
                return false;  // a damaged item
            stack = (stack << 1) | (re_match_xclass(c, data + 1 + RE_LINK_SIZE, lists_end) ? 1 : 0);
            data += length;
            break;
        }
        default:
            return false;  // not an operator or operand of a program
        }
    }
    return (stack & 1) != 0;
}
