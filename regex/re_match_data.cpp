// Match data: creation, freeing, the accessors, and the work budget and
// saved-state slot of resumable matching.
#include <cstring>

#include "regex/re_format.h"

#define RE_MAX_OVECCOUNT 65535u

pcre2_match_data* pcre2_match_data_create(uint32_t pairs, pcre2_general_context* gcontext)
{
    if (pairs < 1)
        pairs = 1;
    if (pairs > RE_MAX_OVECCOUNT)
        pairs = RE_MAX_OVECCOUNT;
    size_t size = RE_MATCH_DATA_HEADER_SIZE + 2 * pairs * sizeof(PCRE2_SIZE);
    pcre2_match_data* md =
        (pcre2_match_data*)re_memctl_malloc(size, gcontext != nullptr ? &gcontext->memctl : nullptr);
    if (md == nullptr)
        return nullptr;
    // Everything but the memory control starts clear, so that a match data
    // that has not been matched yet answers "no match" and holds no frames,
    // no copied subject, no budget and no slot.
    memset((uint8_t*)md + sizeof(ReMemctl), 0, RE_MATCH_DATA_HEADER_SIZE - sizeof(ReMemctl));
    md->oveccount = (uint16_t)pairs;
    md->rc = PCRE2_ERROR_NOMATCH;
    return md;
}

pcre2_match_data* pcre2_match_data_create_from_pattern(const pcre2_code* code,
                                                       pcre2_general_context* gcontext)
{
    if (gcontext == nullptr) {
        // The pattern's memory functions: the code begins with its record,
        // as a general context does.
        static_assert(offsetof(pcre2_code, memctl) == offsetof(pcre2_general_context, memctl));
        gcontext = (pcre2_general_context*)(void*)const_cast<pcre2_code*>(code);
    }
    return pcre2_match_data_create((uint32_t)code->top_bracket + 1, gcontext);
}

void pcre2_match_data_free(pcre2_match_data* match_data)
{
    if (match_data == nullptr)
        return;
    const ReMemctl memctl = match_data->memctl;
    if (match_data->heapframes != nullptr)
        memctl.free(match_data->heapframes, memctl.memory_data);
    if ((match_data->flags & RE_MD_COPIED_SUBJECT) != 0)
        memctl.free((void*)match_data->subject, memctl.memory_data);
    memctl.free(match_data, memctl.memory_data);
}

PCRE2_SPTR pcre2_get_mark(pcre2_match_data* match_data)
{
    return match_data->mark;
}

PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data* match_data)
{
    return match_data->ovector;
}

uint32_t pcre2_get_ovector_count(pcre2_match_data* match_data)
{
    return match_data->oveccount;
}

PCRE2_SIZE pcre2_get_startchar(pcre2_match_data* match_data)
{
    return match_data->startchar;
}

PCRE2_SIZE pcre2_get_match_data_size(pcre2_match_data* match_data)
{
    return RE_MATCH_DATA_HEADER_SIZE + 2 * match_data->oveccount * sizeof(PCRE2_SIZE);
}

PCRE2_SIZE pcre2_get_match_data_heapframes_size(pcre2_match_data* match_data)
{
    return match_data->heapframes_size;
}

void pcre2_set_work_budget(pcre2_match_data* match_data, int units)
{
    match_data->work_budget = units;
}

int pcre2_get_work_budget(pcre2_match_data* match_data)
{
    return match_data->work_budget;
}

void pcre2_set_saved_state_slot(pcre2_match_data* match_data, void** slot)
{
    match_data->saved_state_slot = slot;
}

void pcre2_free_saved_state(pcre2_match_data* match_data)
{
    if (match_data == nullptr || match_data->saved_state_slot == nullptr)
        return;
    void** slot = match_data->saved_state_slot;
    if (*slot != nullptr) {
        match_data->memctl.free(*slot, match_data->memctl.memory_data);
        *slot = nullptr;
    }
}
