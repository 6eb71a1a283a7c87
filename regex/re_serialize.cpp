// Serialized patterns: writing compiled patterns with their character tables
// into one block that can be stored or sent, and making patterns of such a
// block again (the layout is in re_api.h).
#include <cstring>

#include "regex/re_format.h"

// Major version in the low half, minor in the high half.
#define RE_SERIALIZED_VERSION ((47u << 16) | 10u)
// Code-unit size, pointer size and offset size, one byte each.
#define RE_SERIALIZED_CONFIG (1u | ((uint32_t)sizeof(void*) << 8) | ((uint32_t)sizeof(PCRE2_SIZE) << 16))
// Bytes at the start of a block copy that only mean something in the process
// that made it: the memory functions, the tables and the JIT pointers.
#define RE_SERIALIZED_LOCAL_BYTES offsetof(pcre2_code, start_bitmap)
// The largest name entry and name count a block may declare.
#define RE_SERIALIZED_MAX_NAME_ENTRY_SIZE 131
#define RE_SERIALIZED_MAX_NAME_COUNT 10000

struct ReSerializedHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t config;
    int32_t number_of_codes;
};
static_assert(sizeof(ReSerializedHeader) == RE_SERIALIZED_HEADER_SIZE);
static_assert(RE_SERIALIZED_HEADER_SIZE + RE_TABLES_LENGTH == RE_SERIALIZED_BLOCKS_OFFSET);
static_assert(RE_SERIALIZED_LOCAL_BYTES == 40);

static const ReMemctl* memctl_of(const pcre2_general_context* gcontext)
{
    return gcontext != nullptr ? &gcontext->memctl : nullptr;
}

int32_t pcre2_serialize_encode(const pcre2_code** codes, int32_t number_of_codes, uint8_t** serialized_bytes,
                               PCRE2_SIZE* serialized_size, pcre2_general_context* gcontext)
{
    if (codes == nullptr || serialized_bytes == nullptr || serialized_size == nullptr)
        return PCRE2_ERROR_NULL;
    if (number_of_codes <= 0)
        return PCRE2_ERROR_BADDATA;
    PCRE2_SIZE total = RE_SERIALIZED_BLOCKS_OFFSET;
    const uint8_t* tables = nullptr;
    for (int32_t i = 0; i < number_of_codes; i++) {
        const pcre2_code* re = codes[i];
        if (re == nullptr)
            return PCRE2_ERROR_NULL;
        if (re->magic_number != RE_MAGIC_NUMBER)
            return PCRE2_ERROR_BADMAGIC;
        if (tables == nullptr)
            tables = re->tables;
        else if (re->tables != tables)
            return PCRE2_ERROR_MIXEDTABLES;
        total += re->blocksize;
    }

    uint8_t* block = (uint8_t*)re_memctl_malloc(sizeof(ReMemctl) + total, memctl_of(gcontext));
    if (block == nullptr)
        return PCRE2_ERROR_NOMEMORY;
    uint8_t* out = block + sizeof(ReMemctl);
    const ReSerializedHeader header = {RE_SERIALIZED_MAGIC, RE_SERIALIZED_VERSION, RE_SERIALIZED_CONFIG,
                                       number_of_codes};
    memcpy(out, &header, sizeof header);
    memcpy(out + RE_SERIALIZED_HEADER_SIZE, tables, RE_TABLES_LENGTH);
    uint8_t* at = out + RE_SERIALIZED_BLOCKS_OFFSET;
    for (int32_t i = 0; i < number_of_codes; i++) {
        const pcre2_code* re = codes[i];
        memset(at, 0, RE_SERIALIZED_LOCAL_BYTES);
        memcpy(at + RE_SERIALIZED_LOCAL_BYTES, (const uint8_t*)re + RE_SERIALIZED_LOCAL_BYTES,
               re->blocksize - RE_SERIALIZED_LOCAL_BYTES);
        at += re->blocksize;
    }
    *serialized_bytes = out;
    *serialized_size = total;
    return number_of_codes;
}

// The stored header after the checks every reader makes: 0, or the error.
static int32_t read_header(const uint8_t* bytes, ReSerializedHeader* header)
{
    memcpy(header, bytes, sizeof *header);
    if (header->magic != RE_SERIALIZED_MAGIC)
        return PCRE2_ERROR_BADMAGIC;
    if (header->version != RE_SERIALIZED_VERSION || header->config != RE_SERIALIZED_CONFIG)
        return PCRE2_ERROR_BADMODE;
    return 0;
}

// Frees patterns made by a decode that then failed: they have not counted
// themselves into the tables yet.
static void free_decoded(pcre2_code** codes, int32_t made, uint8_t* tables, const ReMemctl* memctl)
{
    for (int32_t i = 0; i < made; i++) {
        codes[i]->memctl.free(codes[i], codes[i]->memctl.memory_data);
        codes[i] = nullptr;
    }
    memctl->free(tables, memctl->memory_data);
}

int32_t pcre2_serialize_decode(pcre2_code** codes, int32_t number_of_codes, const uint8_t* bytes,
                               pcre2_general_context* gcontext)
{
    if (codes == nullptr || bytes == nullptr)
        return PCRE2_ERROR_NULL;
    if (number_of_codes <= 0)
        return PCRE2_ERROR_BADDATA;
    ReSerializedHeader header;
    memcpy(&header, bytes, sizeof header);
    if (header.number_of_codes <= 0)
        return PCRE2_ERROR_BADSERIALIZEDDATA;
    int32_t rc = read_header(bytes, &header);
    if (rc != 0)
        return rc;
    if (number_of_codes > header.number_of_codes)
        number_of_codes = header.number_of_codes;

    ReMemctl memctl;
    if (gcontext != nullptr)
        memctl = gcontext->memctl;
    else
        memctl = {re_default_malloc, re_default_free, nullptr};
    uint8_t* tables = (uint8_t*)memctl.malloc(RE_COPIED_TABLES_SIZE, memctl.memory_data);
    if (tables == nullptr)
        return PCRE2_ERROR_NOMEMORY;
    memcpy(tables, bytes + RE_SERIALIZED_HEADER_SIZE, RE_TABLES_LENGTH);

    const uint8_t* at = bytes + RE_SERIALIZED_BLOCKS_OFFSET;
    for (int32_t i = 0; i < number_of_codes; i++) {
        PCRE2_SIZE blocksize;
        memcpy(&blocksize, at + offsetof(pcre2_code, blocksize), sizeof blocksize);
        if (blocksize <= RE_CODE_HEADER_SIZE) {
            free_decoded(codes, i, tables, &memctl);
            return PCRE2_ERROR_BADSERIALIZEDDATA;
        }
        pcre2_code* re = (pcre2_code*)re_memctl_malloc(blocksize, &memctl);
        if (re == nullptr) {
            free_decoded(codes, i, tables, &memctl);
            return PCRE2_ERROR_NOMEMORY;
        }
        memcpy((uint8_t*)re + sizeof(ReMemctl), at + sizeof(ReMemctl), blocksize - sizeof(ReMemctl));
        codes[i] = re;
        if (re->magic_number != RE_MAGIC_NUMBER || re->name_entry_size > RE_SERIALIZED_MAX_NAME_ENTRY_SIZE ||
            re->name_count > RE_SERIALIZED_MAX_NAME_COUNT) {
            free_decoded(codes, i + 1, tables, &memctl);
            return PCRE2_ERROR_BADSERIALIZEDDATA;
        }
        re->tables = tables;
        re->executable_jit = nullptr;
        re->flags |= RXF_DEREF_TABLES;
        at += blocksize;
    }
    // Every decoded pattern holds one count of the shared tables.
    PCRE2_SIZE refs = (PCRE2_SIZE)number_of_codes;
    memcpy(tables + RE_TABLES_LENGTH, &refs, sizeof refs);
    return number_of_codes;
}

int32_t pcre2_serialize_get_number_of_codes(const uint8_t* bytes)
{
    if (bytes == nullptr)
        return PCRE2_ERROR_NULL;
    ReSerializedHeader header;
    int32_t rc = read_header(bytes, &header);
    return rc != 0 ? rc : header.number_of_codes;
}

void pcre2_serialize_free(uint8_t* bytes)
{
    if (bytes == nullptr)
        return;
    uint8_t* block = bytes - sizeof(ReMemctl);
    ReMemctl memctl;
    memcpy(&memctl, block, sizeof memctl);
    memctl.free(block, memctl.memory_data);
}
