// Pattern information (pcre2_pattern_info) and the enumeration of a
// pattern's callouts.
#include <cstring>

#include "regex/re_format.h"

// Answers questions about a compiled pattern without running a match, and reports the callouts
// compiled into it. An information request either asks for the size of a value, when the
// destination is null, or copies the value out through one of the small store helpers, whose
// result becomes the caller's return code. The callout walk steps through the compiled code item
// by item and hands the callback one reused block. Both public functions read the pattern only
// after re_check_code accepts it, and neither modifies it.
static int value_size(uint32_t what)
{
    switch (what) {
    case PCRE2_INFO_FIRSTBITMAP:
        return sizeof(const uint8_t*);
    case PCRE2_INFO_NAMETABLE:
        return sizeof(PCRE2_SPTR);
    case PCRE2_INFO_JITSIZE:
    case PCRE2_INFO_SIZE:
    case PCRE2_INFO_FRAMESIZE:
        return sizeof(size_t);
    default:
        // Requests not listed above count as 32-bit values up to this bound, so a new one with a
        // wider value needs its own case here as well as in pcre2_pattern_info.
        return what <= PCRE2_INFO_EXTRAOPTIONS ? (int)sizeof(uint32_t) : PCRE2_ERROR_BADOPTION;
    }
}

static int store_u32(void* where, uint32_t value)
{
    // Copying bytes means the caller's pointer need not be aligned.
    memcpy(where, &value, sizeof(value));
    return 0;
}

static int store_limit(void* where, uint32_t limit)
{
    // An unset limit leaves the destination untouched.
    return limit == RE_LIMIT_UNSET ? PCRE2_ERROR_UNSET : store_u32(where, limit);
}

static int store_size(void* where, size_t value)
{
    memcpy(where, &value, sizeof(value));
    return 0;
}

int pcre2_pattern_info(const pcre2_code* code, uint32_t what, void* where)
{
    // The size query comes before the pattern check, so it works even with a pattern that the
    // check would refuse.
    if (where == nullptr)
        return value_size(what);
    int rc = re_check_code(code);
    if (rc != 0)
        return rc;
    uint32_t flags = code->flags;
    switch (what) {
    case PCRE2_INFO_ALLOPTIONS: return store_u32(where, code->overall_options);
    case PCRE2_INFO_ARGOPTIONS: return store_u32(where, code->compile_options);
    case PCRE2_INFO_BACKREFMAX: return store_u32(where, code->top_backref);
    case PCRE2_INFO_BSR: return store_u32(where, code->bsr_convention);
    case PCRE2_INFO_CAPTURECOUNT: return store_u32(where, code->top_bracket);
    case PCRE2_INFO_FIRSTCODEUNIT:
        // A 0 here can mean either no known first unit or a unit of value zero;
        // PCRE2_INFO_FIRSTCODETYPE tells them apart.
        return store_u32(where, (flags & RXF_FIRSTSET) != 0 ? code->first_codeunit : 0);
    case PCRE2_INFO_FIRSTCODETYPE:
        // A known first unit takes precedence: with both flags set the answer is 1, not 2.
        return store_u32(where, (flags & RXF_FIRSTSET) != 0 ? 1 : (flags & RXF_STARTLINE) != 0 ? 2 : 0);
    case PCRE2_INFO_FIRSTBITMAP: {
        const uint8_t* map = (flags & RXF_FIRSTMAPSET) != 0 ? code->start_bitmap : nullptr;
        // Stores the map's address, not its contents; null when there is no map.
        memcpy(where, &map, sizeof(map));
        return 0;
    }
    case PCRE2_INFO_HASCRORLF: return store_u32(where, (flags & RXF_HASCRORLF) != 0);
    case PCRE2_INFO_JCHANGED: return store_u32(where, (flags & RXF_JCHANGED) != 0);
    case PCRE2_INFO_JITSIZE: return store_size(where, 0);
    case PCRE2_INFO_LASTCODEUNIT:
        return store_u32(where, (flags & RXF_LASTSET) != 0 ? code->last_codeunit : 0);
    case PCRE2_INFO_LASTCODETYPE: return store_u32(where, (flags & RXF_LASTSET) != 0);
    case PCRE2_INFO_MATCHEMPTY: return store_u32(where, (flags & RXF_MATCH_EMPTY) != 0);
    case PCRE2_INFO_MATCHLIMIT: return store_limit(where, code->limit_match);
    case PCRE2_INFO_MAXLOOKBEHIND: return store_u32(where, code->max_lookbehind);
    case PCRE2_INFO_MINLENGTH: return store_u32(where, code->minlength);
    case PCRE2_INFO_NAMECOUNT: return store_u32(where, code->name_count);
    case PCRE2_INFO_NAMEENTRYSIZE: return store_u32(where, code->name_entry_size);
    case PCRE2_INFO_NAMETABLE: {
        PCRE2_SPTR table = re_name_table(code);
        memcpy(where, &table, sizeof(table));
        return 0;
    }
    case PCRE2_INFO_NEWLINE: return store_u32(where, code->newline_convention);
    case PCRE2_INFO_DEPTHLIMIT: return store_limit(where, code->limit_depth);
    case PCRE2_INFO_SIZE: return store_size(where, code->blocksize);
    case PCRE2_INFO_HASBACKSLASHC: return store_u32(where, (flags & RXF_HASBKC) != 0);
    case PCRE2_INFO_FRAMESIZE:
        // The frame grows by two offsets per capture group: with 8-byte sizes, 3 groups add 2 * 8
        // * 3 = 48 bytes.
        return store_size(where, RE_FRAME_FIXED_SIZE + 2 * sizeof(PCRE2_SIZE) * code->top_bracket);
    case PCRE2_INFO_HEAPLIMIT: return store_limit(where, code->limit_heap);
    case PCRE2_INFO_EXTRAOPTIONS: return store_u32(where, code->extra_options);
    default: return PCRE2_ERROR_BADOPTION;
    }
}

int pcre2_callout_enumerate(const pcre2_code* code, pcre2_callout_enumerate_fn callback, void* user_data)
{
    int rc = re_check_code(code);
    if (rc != 0)
        return rc;
    bool utf = (code->overall_options & PCRE2_UTF) != 0;
    pcre2_callout_enumerate_block cb;
    // Fields that the cases below don't set stay zero for every callback.
    memset(&cb, 0, sizeof(cb));
    const uint8_t* cc = re_code_start(code);
    for (;;) {
        switch (*cc) {
        case RX_END:
            return 0;
        case RX_CALLOUT:
            cb.pattern_position = re_get_link(cc + RE_CALLOUT_NEXT_OFFSET);
            cb.next_item_length = re_get_link(cc + RE_CALLOUT_NEXT_LENGTH);
            cb.callout_number = cc[RE_CALLOUT_NUMBER];
            // The block is shared between callouts, so the string fields must be cleared or they
            // would still describe an earlier string callout.
            cb.callout_string_offset = 0;
            cb.callout_string_length = 0;
            cb.callout_string = nullptr;
            // A nonzero result from the callback ends the walk and is returned unchanged.
            if ((rc = callback(&cb, user_data)) != 0)
                return rc;
            break;
        case RX_CALLOUT_STR:
            cb.pattern_position = re_get_link(cc + RE_CALLOUT_NEXT_OFFSET);
            cb.next_item_length = re_get_link(cc + RE_CALLOUT_NEXT_LENGTH);
            cb.callout_number = 0;
            cb.callout_string_offset = re_get_link(cc + RE_CALLOUT_STR_OFFSET);
            cb.callout_string_length = re_get_link(cc + RE_CALLOUT_STR_LENGTH) - RE_CALLOUT_STR_OVERHEAD;
            // Points into the compiled code, just past the opening delimiter, so no copy is made
            // for the callback.
            cb.callout_string = cc + RE_CALLOUT_STR_DELIMITER + 1;
            if ((rc = callback(&cb, user_data)) != 0)
                return rc;
            break;
        default:
            break;
        }
        // A zero length has to stop the walk, since cc would otherwise never advance.
        size_t length = re_item_length(cc, utf);
        if (length == 0)
            return PCRE2_ERROR_INTERNAL;  // not a valid opcode: a damaged pattern
        cc += length;
    }
}
