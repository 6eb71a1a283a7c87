// Character classes: the general path from a parsed class to RX_CLASS,
// RX_NCLASS, RX_ALLANY or RX_XCLASS (re_format.h has the layouts), the
// character lists of classes with many ranges above 255, and the case
// rules that literals and classes share. The special forms (a single
// character, a caseless pair) are the code generator's.
//
// A class is built in three parts: the bitmap of the characters below 256;
// in UTF mode a sorted, merged list of ranges (caseless matching adds the
// other cases of every character first), whose part above 255 becomes
// XCLASS range items or a character list; and the property items, which
// XCLASS tests at match time above 255 (below 256 they are folded into the
// bitmap). Outside UTF mode everything is decided by the bitmap.
#include <cstring>

#include "regex/re_compile.h"
#include "regex/re_ucd.h"

namespace {

// Horizontal and vertical white space as ranges, ascending.
const uint32_t hspace_ranges[] = {0x09, 0x09, 0x20, 0x20, 0xA0, 0xA0, 0x1680, 0x1680, 0x180E, 0x180E,
                                  0x2000, 0x200A, 0x202F, 0x202F, 0x205F, 0x205F, 0x3000, 0x3000};
const uint32_t vspace_ranges[] = {0x0A, 0x0D, 0x85, 0x85, 0x2028, 0x2029};

// The most ranges above 255 that a class keeps as XCLASS items.
const size_t MAX_XCLASS_RANGE_ITEMS = 5;

// A growable list of ranges (pairs of code points) through the compile
// block's allocator.
struct RangeList {
    ReCompileBlock* cb;
    uint32_t* v;  // start, end, start, end, ...
    size_t n;     // ranges
    size_t cap;
    // Set once an allocation fails and not cleared; later adds then do nothing, so a caller can
    // add many ranges and test it once at the end. re_class_analyse also sets it when the property
    // array cannot grow.
    bool failed;
};

// Appends without sorting or joining; overlapping and duplicate ranges are left for
// range_sort_merge. Growth moves the array, so a pointer into list.v must not be kept across a
// call.
void range_add(RangeList& list, uint32_t start, uint32_t end)
{
    if (list.failed)
        return;
    if (list.n == list.cap) {
        size_t cap = list.cap == 0 ? 32 : list.cap * 2;
        uint32_t* v = (uint32_t*)re_compile_alloc(list.cb, cap * 2 * sizeof(uint32_t));
        if (v == nullptr) {
            list.failed = true;
            return;
        }
        if (list.n > 0)
            memcpy(v, list.v, list.n * 2 * sizeof(uint32_t));
        if (list.v != nullptr)
            re_compile_release(list.cb, list.v);
        list.v = v;
        list.cap = cap;
    }
    list.v[2 * list.n] = start;
    list.v[2 * list.n + 1] = end;
    list.n++;
}

// Here count is the number of values, twice the number of ranges. The negated form adds the gaps,
// so the table must be ascending and without overlap: the vertical space table gives 0-9,
// 0x0E-0x84, 0x86-0x2027 and 0x202A-0x10FFFF.
void range_add_table(RangeList& list, const uint32_t* table, size_t count, bool negated)
{
    if (!negated) {
        for (size_t i = 0; i < count; i += 2)
            range_add(list, table[i], table[i + 1]);
        return;
    }
    uint32_t next = 0;
    for (size_t i = 0; i < count; i += 2) {
        // No gap is added when a range begins right at next, which also keeps table[i] - 1 from
        // wrapping at 0.
        if (table[i] > next)
            range_add(list, next, table[i] - 1);
        next = table[i + 1] + 1;
    }
    range_add(list, next, RE_MAX_UTF_CODE_POINT);
}

// Heap sort of the ranges by start.
void range_sift(uint32_t* v, size_t root, size_t n)
{
    // Moves the range at root down until neither child starts later, so that the greatest start
    // ends up at v[0]. Ranges with equal starts may come out in either order, which the merge
    // allows.
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n)
            return;
        if (child + 1 < n && v[2 * (child + 1)] > v[2 * child])
            child++;
        if (v[2 * root] >= v[2 * child])
            return;
        uint32_t s = v[2 * root], e = v[2 * root + 1];
        v[2 * root] = v[2 * child];
        v[2 * root + 1] = v[2 * child + 1];
        v[2 * child] = s;
        v[2 * child + 1] = e;
        root = child;
    }
}

void range_sort_merge(RangeList& list)
{
    uint32_t* v = list.v;
    size_t n = list.n;
    if (n == 0)
        return;
    for (size_t i = n / 2; i-- > 0;)
        range_sift(v, i, n);
    for (size_t end = n - 1; end > 0; end--) {
        uint32_t s = v[0], e = v[1];
        v[0] = v[2 * end];
        v[1] = v[2 * end + 1];
        v[2 * end] = s;
        v[2 * end + 1] = e;
        range_sift(v, 0, end);
    }
    size_t out = 0;
    for (size_t i = 1; i < n; i++) {
        // Ranges that touch are joined as well as those that overlap: 0x61-0x63 and 0x64-0x66
        // become 0x61-0x66. The second test covers an end of 0xFFFFFFFF, where adding 1 would wrap
        // to 0.
        if (v[2 * i] <= v[2 * out + 1] + 1 && v[2 * out + 1] != 0xFFFFFFFFu) {
            if (v[2 * i + 1] > v[2 * out + 1])
                v[2 * out + 1] = v[2 * i + 1];
        } else {
            out++;
            v[2 * out] = v[2 * i];
            v[2 * out + 1] = v[2 * i + 1];
        }
    }
    list.n = out + 1;
}

// Adds the other cases of the characters of [start, end] (UTF mode): only
// inside the stretches of the Unicode tables where case data exists.
void range_add_cases(RangeList& list, uint32_t start, uint32_t end, uint32_t xoptions, const uint8_t* fcc)
{
    for (size_t r = 0; r < RE_UCD_CASE_RANGES_COUNT; r++) {
        uint32_t lo = re_ucd_case_ranges[2 * r];
        uint32_t hi = re_ucd_case_ranges[2 * r + 1];
        if (hi < start)
            continue;
        if (lo > end)
            break;
        uint32_t from = start > lo ? start : lo;
        uint32_t to = end < hi ? end : hi;
        for (uint32_t c = from; c <= to; c++) {
            unsigned set = re_caseset_of(c, xoptions);
            if (set != 0) {
                // Some characters have more than one other case: with the default rules 'k' adds
                // both 'K' and U+212A. Duplicates do no harm, since the list is merged afterwards.
                for (const uint32_t* m = re_ucd_caseless_sets + set; *m != RE_NOTACHAR; m++)
                    if (*m != c)
                        range_add(list, *m, *m);
            } else {
                uint32_t oc = re_othercase_of(c, true, xoptions, fcc);
                if (oc != c)
                    range_add(list, oc, oc);
            }
        }
    }
}

void set_bits(uint8_t* bitmap, uint32_t start, uint32_t end)
{
    if (start > 255)
        return;
    if (end > 255)
        end = 255;
    for (uint32_t c = start; c <= end; c++)
        bitmap[c / 8] |= (uint8_t)(1u << (c % 8));
}

// The 32-byte map of a POSIX class from the class-bit tables.
void posix_map(const uint8_t* cbits, int posix_class, uint8_t* map)
{
    // Indexed by the class number, so the entries follow the RE_PC_ order. Classes without a
    // bitmap of their own (alpha, alnum, ascii, blank) start from a near one and are corrected in
    // the switch.
    static const int16_t maps[RE_POSIX_CLASS_COUNT] = {
        RE_CBIT_WORD,  RE_CBIT_LOWER, RE_CBIT_UPPER, RE_CBIT_WORD,  RE_CBIT_PRINT, RE_CBIT_SPACE, RE_CBIT_CNTRL,
        RE_CBIT_DIGIT, RE_CBIT_GRAPH, RE_CBIT_PRINT, RE_CBIT_PUNCT, RE_CBIT_SPACE, RE_CBIT_WORD,  RE_CBIT_XDIGIT};
    memcpy(map, cbits + maps[posix_class], 32);
    switch (posix_class) {
    case RE_PC_ALPHA:  // word less digit and underscore
        for (int i = 0; i < 32; i++)
            map[i] &= (uint8_t)~cbits[RE_CBIT_DIGIT + i];
        map['_' / 8] &= (uint8_t)~(1u << ('_' % 8));
        break;
    case RE_PC_ALNUM:  // word less underscore
        map['_' / 8] &= (uint8_t)~(1u << ('_' % 8));
        break;
    case RE_PC_ASCII:  // print and control characters
        for (int i = 0; i < 32; i++)
            map[i] |= cbits[RE_CBIT_CNTRL + i];
        break;
    case RE_PC_BLANK:  // space less LF, VT, FF and CR
        // Byte 1 holds characters 8 to 15, and 0x3C covers bits 2 to 5, which are 10 to 13. Tab
        // (9) and the space in byte 4 stay.
        map[1] &= (uint8_t)~0x3Cu;
        break;
    default:
        break;
    }
}

// A character list (re_format.h) of the ranges above 255 (starting at 256
// or later): answers its byte length and, with data, writes it there; the
// type bytes go to types[0..1].
size_t build_char_list(const uint32_t* v, size_t n, uint8_t* data, uint8_t* types)
{
    // The code points are split into three parts so that the lower two fit in 16-bit entries.
    // Subtracting base makes this work for the second: the end 0xFFFF is stored as 2 * 0x7FFF + 1
    // = 0xFFFF.
    struct Bucket {
        uint32_t lo, hi, base;
        unsigned width;
    };
    static const Bucket buckets[3] = {{0x100, 0x7FFF, 0, 2}, {0x8000, 0xFFFF, 0x8000, 2}, {0x10000, 0x10FFFF, 0, 4}};
    size_t size = 0;
    uint8_t type1 = RXXCL_LIST, type2 = 0;
    for (int b = 0; b < 3; b++) {
        const Bucket& bk = buckets[b];
        // Count the entries, then (with data) write the count and entries.
        size_t count = 0;
        bool in_range = false;
        // The count precedes the entries, so it has to be known first. The first pass leaves
        // entries null and only counts; the second goes through the same ranges and writes, or
        // just measures when data is null.
        for (int pass = 0; pass < 2; pass++) {
            uint8_t* entries = nullptr;
            if (pass == 1) {
                // A small count fits in the type bytes alone. From RE_CLIST_COUNT_STORED up, that
                // value is a marker there and the real count is written in the bucket's entry
                // width.
                if (count >= RE_CLIST_COUNT_STORED) {
                    if (data != nullptr) {
                        if (bk.width == 2) {
                            uint16_t c16 = (uint16_t)count;
                            memcpy(data + size, &c16, 2);
                        } else {
                            uint32_t c32 = (uint32_t)count;
                            memcpy(data + size, &c32, 4);
                        }
                    }
                    size += bk.width;
                }
                entries = data != nullptr ? data + size : nullptr;
            }
            size_t k = 0;
            for (size_t i = 0; i < n; i++) {
                uint32_t s = v[2 * i], e = v[2 * i + 1];
                if (e < bk.lo || s > bk.hi)
                    continue;
                uint32_t values[2];
                size_t nv = 0;
                // The range began in an earlier bucket, so no start is written here and the flag
                // tells that this bucket opens inside a range. For 0x7000-0x12000 the first bucket
                // gets just the start 0xE000, the second no entry, and the third just the end
                // 0x24001.
                if (s < bk.lo) {
                    in_range = true;
                } else if (s == e) {
                    // The low bit marks an end. A single character is written as an end with no
                    // start: 0x3B1 gives 0x763, while 0x100-0x105 gives 0x200 and 0x20B.
                    values[nv++] = 2 * (s - bk.base) + 1;
                } else {
                    values[nv++] = 2 * (s - bk.base);
                }
                if (e <= bk.hi && s != e)
                    values[nv++] = 2 * (e - bk.base) + 1;
                for (size_t j = 0; j < nv; j++, k++) {
                    if (entries == nullptr)
                        continue;
                    if (bk.width == 2) {
                        uint16_t u = (uint16_t)values[j];
                        memcpy(entries + 2 * k, &u, 2);
                    } else {
                        memcpy(entries + 4 * k, &values[j], 4);
                    }
                }
            }
            count = k;
        }
        size += count * bk.width;
        unsigned count_bits = count >= RE_CLIST_COUNT_STORED ? RE_CLIST_COUNT_STORED : (unsigned)count;
        if (b == 0)
            type2 |= (uint8_t)(count_bits | (in_range ? RE_CLIST_B1_IN_RANGE : 0));
        else if (b == 1)
            type2 |= (uint8_t)((count_bits << 3) | (in_range ? RE_CLIST_B2_IN_RANGE : 0));
        else {
            type2 |= (uint8_t)(count_bits << 6);
            if (in_range)
                type1 |= RXXCL_LIST_B3_IN_RANGE;
        }
    }
    types[0] = type1;
    types[1] = type2;
    return size;
}

// Places a character list below the code (code pass) or counts its size
// (length pass); answers the distance from the code start to the list in
// 16-bit units, or -1 when the code pass would place more than the length
// pass counted.
int place_char_list(const uint32_t* v, size_t n, uint8_t* types, ReCompileBlock* cb, bool code_pass)
{
    size_t length = build_char_list(v, n, nullptr, types);
    // Entries are 2 or 4 bytes, so the length is even. Padding to a multiple of 4 lets the next
    // list end at such a distance from the code, and with it the 4-byte entries, which come last
    // in a list.
    size_t pad = length % 4 == 2 ? 2 : 0;
    if (!code_pass) {
        cb->char_lists_size += length + pad;
        return 0;
    }
    // Lists grow downward from the code start. With nothing placed and a length of 10, the list
    // begins at start_code - 10, the filler lies at start_code - 12, char_lists_placed becomes 12
    // and the answer is 5.
    size_t at = cb->char_lists_placed + length;
    if (at + pad > cb->char_lists_size)
        return -1;
    uint8_t* list = cb->start_code - at;
    build_char_list(v, n, list, types);
    if (pad != 0) {
        uint16_t filler = RE_CLIST_FILLER;
        memcpy(list - 2, &filler, 2);
    }
    cb->char_lists_placed = at + pad;
    return (int)(at / 2);
}

}  // namespace

unsigned re_caseset_of(uint32_t c, uint32_t xoptions)
{
    bool restrict_ = (xoptions & PCRE2_EXTRA_CASELESS_RESTRICT) != 0;
    if ((xoptions & PCRE2_EXTRA_TURKISH_CASING) != 0 && !restrict_) {
        if (c == 'i' || c == 0x130)
            return RE_UCD_TURKISH_DOTTED_SET;
        if (c == 'I' || c == 0x131)
            return RE_UCD_TURKISH_DOTLESS_SET;
    }
    unsigned set = re_ucd_caseset(c);
    // The first member tells whether the set reaches into ASCII. On 0, range_add_cases turns to
    // re_othercase_of, which pairs 'K' with 'k' but leaves U+212A alone.
    if (set != 0 && restrict_ && re_ucd_caseless_sets[set] < 128)
        return 0;
    return set;
}

uint32_t re_othercase_of(uint32_t c, bool utf_or_ucp, uint32_t xoptions, const uint8_t* fcc)
{
    // ASCII goes through the caller's table even in UTF mode. Without Unicode rules the table
    // decides up to 255, and larger values have no other case.
    if (c < 128 || !utf_or_ucp)
        return c < 256 ? fcc[c] : c;
    uint32_t oc = re_ucd_othercase(c);
    // Caseless-restrict: no case pairs across the ASCII boundary.
    if ((xoptions & PCRE2_EXTRA_CASELESS_RESTRICT) != 0 && oc < 128)
        return c;
    return oc;
}

// Reads items from pptr up to RXP_CLASS_END and answers the position of that end, not past it, or
// null with *errorcodeptr set. A non-null result->xclass belongs to the caller, who releases it as
// re_compile_class does. The code pass can also place a character list, so a second call for the
// same class would place a second one.
uint32_t* re_class_analyse(uint32_t options, uint32_t xoptions, uint32_t* pptr, bool negated, ReClassResult* result,
                           int* errorcodeptr, ReCompileBlock* cb, bool code_pass)
{
    bool utf = (options & PCRE2_UTF) != 0;
    bool ucp = (options & PCRE2_UCP) != 0;
    bool caseless = (options & PCRE2_CASELESS) != 0;
    uint8_t lowbits[32];   // from the items other than properties
    uint8_t propbits[32];  // from the property items
    memset(lowbits, 0, 32);
    memset(propbits, 0, 32);
    bool any_above = false;  // outside UTF mode: an item matches all above 255
    RangeList ranges = {cb, nullptr, 0, 0, false};
    // The property items, three bytes each, for XCLASS.
    uint8_t* props = nullptr;
    size_t nprops = 0, props_cap = 0;
    result->xclass = nullptr;
    result->xclass_length = 0;

    for (; *pptr != RXP_CLASS_END; pptr++) {
        uint32_t meta = *pptr;
        // Values below RXP_END are literal characters. A range takes three words, start, marker
        // and end, so a-z moves pptr by 2 here and by 1 in the loop header.
        if (meta < RXP_END) {
            uint32_t c = meta, d = meta;
            if (pptr[1] == RXP_RANGE_LITERAL || pptr[1] == RXP_RANGE_ESCAPED) {
                d = pptr[2];
                pptr += 2;
            }
            range_add(ranges, c, d);
            continue;
        }
        switch (re_meta_code(meta)) {
        case RXP_POSIX:
        case RXP_POSIX_NEG: {
            uint8_t map[32];
            posix_map(cb->cbits, (int)pptr[1], map);
            bool neg = re_meta_code(meta) == RXP_POSIX_NEG;
            for (int i = 0; i < 32; i++)
                lowbits[i] |= neg ? (uint8_t)~map[i] : map[i];
            // A negated class takes in everything above 255. The range serves UTF mode, and
            // any_above the other mode, where the list is only used for characters below 256.
            if (neg) {
                range_add(ranges, 0x100, RE_MAX_UTF_CODE_POINT);
                any_above = true;
            }
            pptr++;
            break;
        }
        case RXP_ESCAPE: {
            uint32_t escape = re_meta_data(meta);
            int cbit = -1;
            bool neg = false;
            switch (escape) {
            case RE_ESC_d:
            case RE_ESC_D:
                cbit = RE_CBIT_DIGIT;
                neg = escape == RE_ESC_D;
                break;
            case RE_ESC_s:
            case RE_ESC_S:
                cbit = RE_CBIT_SPACE;
                neg = escape == RE_ESC_S;
                break;
            case RE_ESC_w:
            case RE_ESC_W:
                cbit = RE_CBIT_WORD;
                neg = escape == RE_ESC_W;
                break;
            case RE_ESC_h:
            case RE_ESC_H:
                range_add_table(ranges, hspace_ranges, sizeof(hspace_ranges) / sizeof(uint32_t), escape == RE_ESC_H);
                break;
            case RE_ESC_v:
            case RE_ESC_V:
                range_add_table(ranges, vspace_ranges, sizeof(vspace_ranges) / sizeof(uint32_t), escape == RE_ESC_V);
                break;
            case RE_ESC_p:
            case RE_ESC_P: {
                uint32_t ptype = pptr[1] >> 16;
                uint32_t pdata = pptr[1] & 0xFFFF;
                bool positive = escape == RE_ESC_p;
                pptr++;
                // \p{Any} becomes a plain range, which spares a property item; \P{Any} matches
                // nothing and adds nothing.
                if (ptype == RXPT_ANY) {
                    if (positive) {
                        range_add(ranges, 0, RE_MAX_UTF_CODE_POINT);
                        any_above = true;
                    }
                    break;
                }
                for (uint32_t c = 0; c < 256; c++)
                    if ((re_ucd_property_test(c, ptype, pdata) == 1) == positive)
                        propbits[c / 8] |= (uint8_t)(1u << (c % 8));
                if (nprops == props_cap) {
                    size_t cap = props_cap == 0 ? 8 : props_cap * 2;
                    uint8_t* p = (uint8_t*)re_compile_alloc(cb, cap * 3);
                    if (p == nullptr) {
                        ranges.failed = true;
                        break;
                    }
                    if (nprops > 0)
                        memcpy(p, props, nprops * 3);
                    if (props != nullptr)
                        re_compile_release(cb, props);
                    props = p;
                    props_cap = cap;
                }
                props[3 * nprops] = positive ? RXXCL_PROP : RXXCL_NOTPROP;
                props[3 * nprops + 1] = (uint8_t)ptype;
                props[3 * nprops + 2] = (uint8_t)pdata;
                nprops++;
                break;
            }
            default:
                break;
            }
            if (cbit >= 0) {
                for (int i = 0; i < 32; i++)
                    lowbits[i] |= neg ? (uint8_t)~cb->cbits[cbit + i] : cb->cbits[cbit + i];
                if (neg) {
                    range_add(ranges, 0x100, RE_MAX_UTF_CODE_POINT);
                    any_above = true;
                }
            }
            break;
        }
        default:
            break;
        }
    }

    bool above_all = false;
    uint32_t* high = nullptr;  // the ranges above 255
    size_t nhigh = 0;
    if (!ranges.failed) {
        if (utf) {
            if (caseless) {
                // The count is taken first so that added cases are not expanded in turn. The
                // bounds go by value, since range_add may release the array they came from.
                size_t n = ranges.n;
                for (size_t i = 0; i < n && !ranges.failed; i++)
                    range_add_cases(ranges, ranges.v[2 * i], ranges.v[2 * i + 1], xoptions, cb->fcc);
            }
            range_sort_merge(ranges);
            for (size_t i = 0; i < ranges.n; i++)
                set_bits(lowbits, ranges.v[2 * i], ranges.v[2 * i + 1]);
            // After merging, only the last range can reach the maximum. If it starts at 256 or
            // below, as the one from \D does, it covers every character above 255.
            if (ranges.n > 0 && ranges.v[2 * ranges.n - 1] == RE_MAX_UTF_CODE_POINT && ranges.v[2 * ranges.n - 2] <= 256)
                above_all = true;
            // The bitmap already has everything below 256, so such ranges are skipped and one that
            // straddles is cut: 0xF0-0x120 leaves 0x100-0x120. From here high points into the
            // list, which must not grow or be released until the items are written.
            size_t first = 0;
            while (first < ranges.n && ranges.v[2 * first + 1] < 256)
                first++;
            if (first < ranges.n && ranges.v[2 * first] < 256)
                ranges.v[2 * first] = 256;
            high = ranges.v + 2 * first;
            nhigh = ranges.n - first;
        } else {
            for (size_t i = 0; i < ranges.n; i++) {
                uint32_t s = ranges.v[2 * i], e = ranges.v[2 * i + 1];
                set_bits(lowbits, s, e);
                if (caseless)
                    for (uint32_t c = s; c <= e && c < 256; c++) {
                        // With Unicode rules the other case can lie above 255 (0xFF pairs with
                        // U+0178); the bitmap has no place for it, so it is dropped.
                        uint32_t oc = re_othercase_of(c, ucp, xoptions, cb->fcc);
                        if (oc < 256)
                            lowbits[oc / 8] |= (uint8_t)(1u << (oc % 8));
                    }
            }
            above_all = any_above;
        }
    }
    if (ranges.failed) {
        *errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
        return nullptr;
    }

    bool needs_map = false;
    for (int i = 0; i < 32; i++) {
        // Property bits do not count here: an XCLASS made only of properties gets no map and
        // leaves its low characters to the property items. A map that is written does include
        // propbits.
        if (lowbits[i] != 0)
            needs_map = true;
        result->bitmap[i] = (uint8_t)(lowbits[i] | propbits[i]);
        // Only the bitmap is inverted here; for XCLASS the items stay as they are and RXXCL_NOT
        // carries the negation.
        if (negated)
            result->bitmap[i] = (uint8_t)~result->bitmap[i];
    }
    result->needs_map = needs_map;

    // Properties and ranges above 255 matter only in UTF mode, and not at
    // all when every character above 255 is in the class.
    bool items = utf && !above_all && (nprops > 0 || nhigh > 0);
    // With no items left, all characters above 255 share one answer: [^a] has above_all false and
    // negated true, so they all match.
    result->above_all = !items && above_all != negated;
    if (items) {
        // RX_XCLASS, LINK, flags, property items, range items or a list.
        bool use_list = nhigh > MAX_XCLASS_RANGE_ITEMS;
        size_t length = 1 + RE_LINK_SIZE + 1 + 3 * nprops;
        if (use_list) {
            length += RE_CLIST_REF_SIZE;
        } else {
            uint8_t buffer[8];
            for (size_t i = 0; i < nhigh; i++) {
                length += 1 + re_ord2utf(high[2 * i], buffer);
                if (high[2 * i + 1] != high[2 * i])
                    length += re_ord2utf(high[2 * i + 1], buffer);
            }
            length += 1;  // RXXCL_END
        }
        uint8_t* x = (uint8_t*)re_compile_alloc(cb, length);
        if (x == nullptr) {
            *errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
            return nullptr;
        }
        uint8_t* p = x;
        *p++ = RX_XCLASS;
        // Capped so that the value fits the LINK; xclass_length holds the true length, and
        // re_write_class_item refuses a total above 0xFFFF.
        re_put_link(p, (unsigned)(length > 0xFFFF ? 0xFFFF : length));
        p += RE_LINK_SIZE;
        *p++ = (uint8_t)((negated ? RXXCL_NOT : 0) | (nprops > 0 ? RXXCL_HASPROP : 0));
        if (nprops > 0)
            memcpy(p, props, 3 * nprops);
        p += 3 * nprops;
        if (use_list) {
            int distance = place_char_list(high, nhigh, p, cb, code_pass);
            if (distance < 0) {
                *errorcodeptr = PCRE2_ERROR_INTERNAL_CODE_OVERFLOW;
                return nullptr;
            }
            re_put_link(p + 2, (unsigned)distance);
            p += RE_CLIST_REF_SIZE;
        } else {
            for (size_t i = 0; i < nhigh; i++) {
                bool single = high[2 * i + 1] == high[2 * i];
                *p++ = single ? RXXCL_SINGLE : RXXCL_RANGE;
                p += re_ord2utf(high[2 * i], p);
                if (!single)
                    p += re_ord2utf(high[2 * i + 1], p);
            }
            *p++ = RXXCL_END;
        }
        result->xclass = x;
        result->xclass_length = length;
    }
    if (props != nullptr)
        re_compile_release(cb, props);
    if (ranges.v != nullptr)
        re_compile_release(cb, ranges.v);
    return pptr;
}

bool re_write_class_item(uint8_t** pcode, uint8_t opcode, uint8_t flags, const uint8_t* bitmap, const uint8_t* body,
                         size_t body_length, int* errorcodeptr, PCRE2_SIZE* lengthptr)
{
    size_t total = 1 + RE_LINK_SIZE + 1 + (bitmap != nullptr ? 32 : 0) + body_length;
    if (total > 0xFFFF) {
        *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
        return false;
    }
    uint8_t* code = *pcode;
    *code++ = opcode;
    if (lengthptr != nullptr) {
        // A placeholder whose LINK spans only itself.
        re_put_link(code, 1 + RE_LINK_SIZE);
        // The pointer moves past opcode and LINK and the length gets the rest, so the two together
        // come to total.
        code += RE_LINK_SIZE;
        *lengthptr += total - (1 + RE_LINK_SIZE);
    } else {
        re_put_link(code, (unsigned)total);
        code += RE_LINK_SIZE;
        *code++ = flags;
        if (bitmap != nullptr) {
            memcpy(code, bitmap, 32);
            code += 32;
        }
        memcpy(code, body, body_length);
        code += body_length;
    }
    *pcode = code;
    return true;
}

// A null lengthptr selects the code pass; in the length pass character lists are only counted.
// Answers the position of RXP_CLASS_END, or null with *pcode unchanged.
uint32_t* re_compile_class(uint32_t options, uint32_t xoptions, uint32_t* pptr, uint8_t** pcode, bool negated,
                           int* errorcodeptr, ReCompileBlock* cb, PCRE2_SIZE* lengthptr)
{
    ReClassResult r;
    uint32_t* end = re_class_analyse(options, xoptions, pptr, negated, &r, errorcodeptr, cb, lengthptr == nullptr);
    if (end == nullptr)
        return nullptr;
    uint8_t* code = *pcode;
    if (r.xclass != nullptr) {
        const size_t head = 2 + RE_LINK_SIZE;  // opcode, LINK, flags
        // The XCLASS from re_class_analyse has no room for a bitmap, so it is taken apart here:
        // the flags byte gains RXXCL_MAP when a map is needed, and the map goes between flags and
        // body.
        bool ok = re_write_class_item(&code, RX_XCLASS, (uint8_t)(r.xclass[head - 1] | (r.needs_map ? RXXCL_MAP : 0)),
                                      r.needs_map ? r.bitmap : nullptr, r.xclass + head, r.xclass_length - head,
                                      errorcodeptr, lengthptr);
        re_compile_release(cb, r.xclass);
        if (!ok)
            return nullptr;
    } else {
        bool all_ones = true;
        for (int i = 0; i < 32; i++)
            if (r.bitmap[i] != 0xFF)
                all_ones = false;
        // In UTF mode a full bitmap is not enough, since it says nothing of characters above 255;
        // otherwise the 256 bits cover every code unit.
        if (all_ones && ((options & PCRE2_UTF) == 0 || r.above_all)) {
            *code++ = RX_ALLANY;
        } else {
            *code++ = r.above_all ? RX_NCLASS : RX_CLASS;
            // RX_NCLASS and RX_CLASS share this layout and differ in the answer for characters
            // above 255.
            memcpy(code, r.bitmap, 32);
            code += 32;
        }
    }
    *pcode = code;
    return end;
}
