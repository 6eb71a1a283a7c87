// Callouts from the matcher, and the captures a recursion with a capture
// list returns.
#include <cstring>

#include "regex/re_match.h"

int re_invoke_callout(ReBacktrackFrame* f, ReMatchBlock* mb, PCRE2_SIZE* length)
{
    PCRE2_SPTR item = f->ecode;
    bool string_form = *item == RX_CALLOUT_STR;
    *length = string_form ? re_get_link(item + RE_CALLOUT_STR_LENGTH) : re_opcode_lengths[RX_CALLOUT];
    if (mb->callout == nullptr)
        return 0;
    pcre2_callout_block* cb = mb->cb;
    cb->capture_top = (uint32_t)(f->offset_top / 2) + 1;
    cb->capture_last = f->capture_last;
    // Pair 0 is not set during a match; the two frame words in its place are
    // shown as unset for the call.
    PCRE2_SIZE* words = re_frame_ovector(f) - 2;
    PCRE2_SIZE saved[2] = {words[0], words[1]};
    static_assert(offsetof(ReBacktrackFrame, last_group_offset) + 2 * sizeof(PCRE2_SIZE) == RE_FRAME_FIXED_SIZE);
    words[0] = words[1] = PCRE2_UNSET;
    cb->offset_vector = words;
    cb->mark = mb->nomatch_mark;
    cb->current_position = (PCRE2_SIZE)(f->eptr - mb->start_subject);
    cb->pattern_position = re_get_link(item + RE_CALLOUT_NEXT_OFFSET);
    cb->next_item_length = re_get_link(item + RE_CALLOUT_NEXT_LENGTH);
    if (string_form) {
        cb->callout_number = 0;
        cb->callout_string_offset = re_get_link(item + RE_CALLOUT_STR_OFFSET);
        cb->callout_string = item + RE_CALLOUT_STR_DELIMITER + 1;
        cb->callout_string_length = *length - RE_CALLOUT_STR_OVERHEAD;
    } else {
        cb->callout_number = item[RE_CALLOUT_NUMBER];
        cb->callout_string_offset = 0;
        cb->callout_string = nullptr;
        cb->callout_string_length = 0;
    }
    int rc = mb->callout(cb, mb->callout_data);
    words[0] = saved[0];
    words[1] = saved[1];
    cb->callout_flags = 0;
    return rc;
}

void re_return_recursion_captures(ReBacktrackFrame* f, ReBacktrackFrame* caller)
{
    PCRE2_SIZE* ovector = re_frame_ovector(f);
    const PCRE2_SIZE* caller_ovector = re_frame_ovector(caller);
    PCRE2_SPTR item = caller->ecode + 1 + RE_LINK_SIZE;
    // Slots below s are settled: the caller's values, except the listed
    // groups, which keep what the recursion set.
    PCRE2_SIZE s = 0;
    for (; *item == RX_CREF; item += re_opcode_lengths[RX_CREF]) {
        PCRE2_SIZE slot = 2 * (PCRE2_SIZE)re_get_imm2(item + 1) - 2;
        if (slot >= f->offset_top)
            break;
        memcpy(ovector + s, caller_ovector + s, (slot - s) * sizeof(PCRE2_SIZE));
        s = slot + 2;
    }
    if (s < f->offset_top)
        memcpy(ovector + s, caller_ovector + s, (f->offset_top - s) * sizeof(PCRE2_SIZE));
    while (*item == RX_CREF)
        item += re_opcode_lengths[RX_CREF];
    f->ecode = item;
    f->offset_top = caller->offset_top > s ? caller->offset_top : s;
}
