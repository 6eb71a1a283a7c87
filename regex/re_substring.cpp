// Captured substrings after a match: lengths, copies, lists and the name
// table.
#include <cstring>

#include "regex/re_format.h"

// Validates the group and measures it in one place; the copy and get functions call this first and
// read the offset pair only after it succeeds. A zero rc counts as a match here, so the groups
// that fit in the offset vector can still be queried.
int pcre2_substring_length_bynumber(pcre2_match_data* match_data, uint32_t number, PCRE2_SIZE* size)
{
    int rc = match_data->rc;
    if (rc == PCRE2_ERROR_PARTIAL) {
        // A partial match sets pair 0 only.
        if (number > 0)
            return PCRE2_ERROR_PARTIAL;
    } else if (rc < 0) {
        return rc;
    } else {
        // The order matters: a number beyond the pattern's groups gives NOSUBSTRING, a real group
        // beyond the vector gives UNAVAILABLE, and only then is it in range to read the pair. With
        // top_bracket 3 and oveccount 2, number 4 gives the first error and number 3 the second.
        if (number > match_data->code->top_bracket)
            return PCRE2_ERROR_NOSUBSTRING;
        if (number >= match_data->oveccount)
            return PCRE2_ERROR_UNAVAILABLE;
        if (match_data->ovector[2 * number] == PCRE2_UNSET)
            return PCRE2_ERROR_UNSET;
    }
    PCRE2_SIZE left = match_data->ovector[2 * number];
    PCRE2_SIZE right = match_data->ovector[2 * number + 1];
    // Both ends are checked against the subject length because callers use these offsets to copy
    // from the subject.
    if (left > match_data->subject_length || right > match_data->subject_length)
        return PCRE2_ERROR_INVALIDOFFSET;
    // A null size turns the call into a plain test of whether the group is set. A start beyond the
    // end counts as empty, since the unsigned subtraction would otherwise wrap to a huge length.
    if (size != nullptr)
        *size = left > right ? 0 : right - left;
    return 0;
}

// On entry *size is the capacity of buffer; on success it becomes the length without the
// terminating NUL. On an error both are left untouched.
int pcre2_substring_copy_bynumber(pcre2_match_data* match_data, uint32_t number, PCRE2_UCHAR* buffer,
                                  PCRE2_SIZE* size)
{
    PCRE2_SIZE length;
    int rc = pcre2_substring_length_bynumber(match_data, number, &length);
    if (rc < 0)
        return rc;
    // Equality fails too, because the NUL needs a place: "abc" fits when *size is 4 but not when
    // it is 3.
    if (length >= *size)
        return PCRE2_ERROR_NOMEMORY;
    if (length > 0)
        memcpy(buffer, match_data->subject + match_data->ovector[2 * number], length);
    buffer[length] = 0;
    *size = length;
    return 0;
}

// Allocates the copy, which the caller must release with pcre2_substring_free. The outputs are
// written only on success.
int pcre2_substring_get_bynumber(pcre2_match_data* match_data, uint32_t number, PCRE2_UCHAR** buffer,
                                 PCRE2_SIZE* size)
{
    PCRE2_SIZE length;
    int rc = pcre2_substring_length_bynumber(match_data, number, &length);
    if (rc < 0)
        return rc;
    // The copy follows a memory-control record that pcre2_substring_free
    // finds in front of it.
    uint8_t* block = (uint8_t*)re_memctl_malloc(sizeof(ReMemctl) + length + 1, &match_data->memctl);
    if (block == nullptr)
        return PCRE2_ERROR_NOMEMORY;
    PCRE2_UCHAR* copy = block + sizeof(ReMemctl);
    if (length > 0)
        memcpy(copy, match_data->subject + match_data->ovector[2 * number], length);
    copy[length] = 0;
    *buffer = copy;
    *size = length;
    return 0;
}

// Accepts only pointers from the get functions, since it steps back to the record in front of the
// string. That record supplies the free function and its data, so the match data isn't needed
// here.
void pcre2_substring_free(PCRE2_UCHAR* string)
{
    if (string == nullptr)
        return;
    ReMemctl* memctl = (ReMemctl*)(void*)(string - sizeof(ReMemctl));
    memctl->free(memctl, memctl->memory_data);
}

// The group, among those bearing name, that a by-name function uses: the
// first one that is set. Answers its number, or an error: the match's own,
// the scan's,
// PCRE2_ERROR_UNSET when the groups within the offset vector are all unset,
// PCRE2_ERROR_UNAVAILABLE when none lies within it.
static int group_of_name(pcre2_match_data* match_data, PCRE2_SPTR name)
{
    if (match_data->rc < 0)
        return match_data->rc;  // no match: its result (a partial match sets no named group)
    PCRE2_SPTR first;
    PCRE2_SPTR last;
    int entry_size = pcre2_substring_nametable_scan(match_data->code, name, &first, &last);
    if (entry_size < 0)
        return entry_size;
    // The result improves from UNAVAILABLE to UNSET once a group within the vector is seen. With
    // oveccount 3 and a name shared by unset group 2 and group 5, the answer is UNSET; with group
    // 5 alone it stays UNAVAILABLE.
    int failure = PCRE2_ERROR_UNAVAILABLE;
    // The scan's last points at the final matching entry, not past it, hence <=.
    for (PCRE2_SPTR entry = first; entry <= last; entry += entry_size) {
        unsigned n = re_get_imm2(entry);
        if (n < match_data->oveccount) {
            if (match_data->ovector[2 * n] != PCRE2_UNSET)
                return (int)n;
            failure = PCRE2_ERROR_UNSET;
        }
    }
    return failure;
}

int pcre2_substring_length_byname(pcre2_match_data* match_data, PCRE2_SPTR name, PCRE2_SIZE* size)
{
    int n = group_of_name(match_data, name);
    return n < 0 ? n : pcre2_substring_length_bynumber(match_data, (uint32_t)n, size);
}

int pcre2_substring_copy_byname(pcre2_match_data* match_data, PCRE2_SPTR name, PCRE2_UCHAR* buffer,
                                PCRE2_SIZE* size)
{
    int n = group_of_name(match_data, name);
    return n < 0 ? n : pcre2_substring_copy_bynumber(match_data, (uint32_t)n, buffer, size);
}

int pcre2_substring_get_byname(pcre2_match_data* match_data, PCRE2_SPTR name, PCRE2_UCHAR** buffer,
                               PCRE2_SIZE* size)
{
    int n = group_of_name(match_data, name);
    return n < 0 ? n : pcre2_substring_get_bynumber(match_data, (uint32_t)n, buffer, size);
}

// Builds all strings in a single allocation, so one call to pcre2_substring_list_free releases the
// pointers, the lengths and the text together.
int pcre2_substring_list_get(pcre2_match_data* match_data, PCRE2_UCHAR*** list, PCRE2_SIZE** lengths)
{
    int count = match_data->rc;
    if (count < 0)
        return count;
    if (count == 0)
        count = match_data->oveccount;  // the offset vector was too small
    const PCRE2_SIZE* ovector = match_data->ovector;
    // The block: memory control, the pointers and a final null, the lengths
    // (when asked for), then the strings with their NULs.
    size_t size = sizeof(ReMemctl) + sizeof(PCRE2_UCHAR*) * (count + 1);
    if (lengths != nullptr)
        size += sizeof(PCRE2_SIZE) * count;
    // This sizing must agree with the filling loop below. Strings of 4, 0 and 2 characters add 5 +
    // 1 + 3 = 9 bytes, one NUL each.
    for (int i = 0; i < count; i++) {
        size += 1;
        if (ovector[2 * i + 1] > ovector[2 * i])
            size += ovector[2 * i + 1] - ovector[2 * i];
    }
    uint8_t* block = (uint8_t*)re_memctl_malloc(size, &match_data->memctl);
    if (block == nullptr)
        return PCRE2_ERROR_NOMEMORY;
    PCRE2_UCHAR** listp = (PCRE2_UCHAR**)(void*)(block + sizeof(ReMemctl));
    PCRE2_SIZE* lensp = (PCRE2_SIZE*)(void*)(listp + count + 1);
    // Without lengths the strings start right after the null pointer. The character data goes last
    // because it needs no alignment, unlike the two arrays.
    PCRE2_UCHAR* sp = (PCRE2_UCHAR*)(lensp + (lengths != nullptr ? count : 0));
    *list = listp;
    if (lengths != nullptr)
        *lengths = lensp;
    for (int i = 0; i < count; i++) {
        // An unset group (both offsets all ones) gives an empty string.
        PCRE2_SIZE length = ovector[2 * i + 1] > ovector[2 * i] ? ovector[2 * i + 1] - ovector[2 * i] : 0;
        if (length != 0)
            memcpy(sp, match_data->subject + ovector[2 * i], length);
        *listp++ = sp;
        if (lengths != nullptr)
            *lensp++ = length;
        sp += length;
        *sp++ = 0;
    }
    *listp = nullptr;
    return 0;
}

// Also invalidates the lengths array handed out with the list, as it lies in the same block.
void pcre2_substring_list_free(PCRE2_UCHAR** list)
{
    if (list == nullptr)
        return;
    ReMemctl* memctl = (ReMemctl*)(void*)((uint8_t*)list - sizeof(ReMemctl));
    memctl->free(memctl, memctl->memory_data);
}

// Binary search over fixed-size entries, each a group number followed by a NUL-terminated name,
// which must be sorted by name. With both outputs given it returns the entry size and the range of
// matches; otherwise it returns the group number, or an error if several entries share the name.
int pcre2_substring_nametable_scan(const pcre2_code* code, PCRE2_SPTR name, PCRE2_SPTR* first,
                                   PCRE2_SPTR* last)
{
    const unsigned entry_size = code->name_entry_size;
    PCRE2_SPTR table = re_name_table(code);
    unsigned bot = 0;
    unsigned top = code->name_count;
    // A match can lie only in the half-open range from bot to top. With five entries and the name
    // at index 3, mid goes 2, 4, 3.
    while (top > bot) {
        unsigned mid = (top + bot) / 2;
        PCRE2_SPTR entry = table + entry_size * mid;
        int c = re_strcmp(name, entry + RE_IMM2_SIZE);
        if (c > 0) {
            bot = mid + 1;
            continue;
        }
        if (c < 0) {
            top = mid;
            continue;
        }
        // Widen over the neighbours bearing the same name.
        PCRE2_SPTR lo = entry;
        // The search may land anywhere in a run of duplicates, so both directions are walked, each
        // bounded by an end of the table.
        PCRE2_SPTR hi = entry;
        PCRE2_SPTR last_entry = table + entry_size * (code->name_count - 1);
        while (lo > table && re_strcmp(name, lo - entry_size + RE_IMM2_SIZE) == 0)
            lo -= entry_size;
        while (hi < last_entry && re_strcmp(name, hi + entry_size + RE_IMM2_SIZE) == 0)
            hi += entry_size;
        if (first == nullptr || last == nullptr)
            return lo == hi ? (int)re_get_imm2(entry) : PCRE2_ERROR_NOUNIQUESUBSTRING;
        *first = lo;
        *last = hi;
        return (int)entry_size;
    }
    return PCRE2_ERROR_NOSUBSTRING;
}

int pcre2_substring_number_from_name(const pcre2_code* code, PCRE2_SPTR name)
{
    return pcre2_substring_nametable_scan(code, name, nullptr, nullptr);
}
