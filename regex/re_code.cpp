// Compiled patterns as blocks: the opcode tables, the walkers over byte code,
// freeing and copying patterns, and the code-unit string helpers.
#include <cstring>

#include "regex/re_format.h"

// Lengths and names are both generated from RE_OPCODE_LIST, so the two tables stay in step and are
// indexed by opcode.
#define RE_OPCODE_LENGTH(op, length) length,
const uint8_t re_opcode_lengths[RX_OPCODE_COUNT] = {RE_OPCODE_LIST(RE_OPCODE_LENGTH)};
#undef RE_OPCODE_LENGTH

#define RE_OPCODE_NAME(op, length) #op,
const char* const re_opcode_names[RX_OPCODE_COUNT] = {RE_OPCODE_LIST(RE_OPCODE_NAME)};
#undef RE_OPCODE_NAME

// Indexed by the low six bits of a lead byte, which must be 0xC0 or more: 0xE2 gives index 34 and
// two extra bytes.
const uint8_t re_utf8_extra_bytes[64] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Answers the whole length of the item at code, or 0 for a value that is no opcode, which
// re_find_bracket takes as the signal to stop.
size_t re_item_length(const uint8_t* code, bool utf)
{
    unsigned op = code[0];
    if (op >= RX_OPCODE_COUNT)
        return 0;
    switch (op) {
    case RX_XCLASS:
    case RX_ECLASS:
        return re_get_link(code + 1);
    case RX_CALLOUT_STR:
        return re_get_link(code + RE_CALLOUT_STR_LENGTH);
    case RX_MARK:
    case RX_PRUNE_ARG:
    case RX_SKIP_ARG:
    case RX_THEN_ARG:
    case RX_COMMIT_ARG:
        return re_opcode_lengths[op] + code[1];
    default:
        break;
    }
    // The table gives the minimum. A UTF-8 character adds its continuation bytes, and a repeated
    // property type adds two operand bytes.
    size_t length = re_opcode_lengths[op];
    // The character or type operand is the last byte of the minimum item.
    uint8_t last = code[length - 1];
    if (op >= RX_CHAR && op <= RX_NOTPOSUPTOI) {
        if (utf && last >= 0xC0)
            length += re_utf8_extra_bytes[last & 0x3F];
    } else if (op >= RX_TYPESTAR && op <= RX_TYPEPOSUPTO) {
        if (last == RX_PROP || last == RX_NOTPROP)
            length += 2;
    }
    return length;
}

// A negative number asks for the first RX_REVERSE or RX_VREVERSE, any other for the capture
// bracket with that number. The walk goes item by item, so nested brackets are seen as well. Null
// means not found.
const uint8_t* re_find_bracket(const uint8_t* code, bool utf, int number)
{
    for (;;) {
        unsigned op = *code;
        if (op == RX_END)
            return nullptr;
        if (op == RX_REVERSE || op == RX_VREVERSE) {
            if (number < 0)
                return code;
        } else if (op == RX_CBRA || op == RX_CBRAPOS || op == RX_SCBRA || op == RX_SCBRAPOS) {
            if ((int)re_get_imm2(code + 1 + RE_LINK_SIZE) == number)
                return code;
        }
        size_t length = re_item_length(code, utf);
        // Without this a zero length would repeat the same item forever.
        if (length == 0)
            return nullptr;
        code += length;
    }
}

unsigned re_ord2utf(uint32_t cvalue, uint8_t* buffer)
{
    // The largest value of each length, and the marker bits of its lead byte.
    static const uint32_t limits[6] = {0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff, 0x7fffffff};
    static const uint8_t lead_bits[6] = {0x00, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
    unsigned n = 0;
    while (n < 5 && cvalue > limits[n])
        n++;
    // Fills the buffer from the back, six bits at a time: 0x20AC has n = 2 and gives 0xAC, then
    // 0x82, and last the lead byte 0xE2.
    for (unsigned j = n; j > 0; j--) {
        buffer[j] = (uint8_t)(0x80 | (cvalue & 0x3f));
        cvalue >>= 6;
    }
    buffer[0] = (uint8_t)(lead_bits[n] | cvalue);
    return n + 1;
}

int re_check_code(const pcre2_code* code)
{
    if (code == nullptr)
        return PCRE2_ERROR_NULL;
    if (code->magic_number != RE_MAGIC_NUMBER)
        return PCRE2_ERROR_BADMAGIC;
    if ((code->flags & RXF_MODE8) == 0)
        return PCRE2_ERROR_BADMODE;
    return 0;
}

// The reference count stored after a copied table set.
static PCRE2_SIZE* copied_tables_refcount(const pcre2_code* code)
{
    // Only tables allocated with RE_COPIED_TABLES_SIZE have this count behind them, so
    // RXF_DEREF_TABLES must be set before it is read.
    return (PCRE2_SIZE*)(void*)((uint8_t*)code->tables + RE_TABLES_LENGTH);
}

void pcre2_code_free(pcre2_code* code)
{
    if (code == nullptr)
        return;
    if ((code->flags & RXF_DEREF_TABLES) != 0) {
        // The count is plain: blocks sharing one table set are copied and
        // freed by one thread at a time (the runtime never copies blocks).
        PCRE2_SIZE* refs = copied_tables_refcount(code);
        if (*refs > 0 && --*refs == 0)
            code->memctl.free((void*)code->tables, code->memctl.memory_data);
    }
    code->memctl.free(code, code->memctl.memory_data);
}

// A byte copy of the block without its JIT pointer, through the block's own
// allocation function; null when that fails.
static pcre2_code* copy_block(const pcre2_code* code)
{
    pcre2_code* copy = (pcre2_code*)code->memctl.malloc(code->blocksize, code->memctl.memory_data);
    if (copy == nullptr)
        return nullptr;
    memcpy((void*)copy, (const void*)code, code->blocksize);
    copy->executable_jit = nullptr;
    return copy;
}

pcre2_code* pcre2_code_copy(const pcre2_code* code)
{
    if (code == nullptr)
        return nullptr;
    pcre2_code* copy = copy_block(code);
    // Both blocks now point at one table set, so each holds one reference. Tables without the flag
    // are not counted.
    if (copy != nullptr && (code->flags & RXF_DEREF_TABLES) != 0)
        ++*copied_tables_refcount(code);
    return copy;
}

pcre2_code* pcre2_code_copy_with_tables(const pcre2_code* code)
{
    if (code == nullptr)
        return nullptr;
    pcre2_code* copy = copy_block(code);
    if (copy == nullptr)
        return nullptr;
    uint8_t* tables = (uint8_t*)code->memctl.malloc(RE_COPIED_TABLES_SIZE, code->memctl.memory_data);
    if (tables == nullptr) {
        // Freed directly and not with pcre2_code_free: the copy still has the original's tables
        // and flags, so that call could drop a reference the copy never took.
        code->memctl.free(copy, code->memctl.memory_data);
        return nullptr;
    }
    memcpy(tables, code->tables, RE_TABLES_LENGTH);
    copy->tables = tables;
    *copied_tables_refcount(copy) = 1;
    copy->flags |= RXF_DEREF_TABLES;
    return copy;
}

static int unit_order(unsigned a, unsigned b)
{
    return a > b ? 1 : -1;
}

int re_strcmp(PCRE2_SPTR a, PCRE2_SPTR b)
{
    // Goes on until both strings end; a shorter one meets its zero first and orders lower, as "ab"
    // does before "abc".
    for (; *a != 0 || *b != 0; a++, b++)
        if (*a != *b)
            return unit_order(*a, *b);
    return 0;
}

int re_strcmp_c8(PCRE2_SPTR a, const char* b)
{
    return re_strcmp(a, (PCRE2_SPTR)b);
}

// Does not stop at a zero unit, so both strings need length readable units unless they differ
// earlier.
int re_strncmp(PCRE2_SPTR a, PCRE2_SPTR b, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (a[i] != b[i])
            return unit_order(a[i], b[i]);
    return 0;
}

int re_strncmp_c8(PCRE2_SPTR a, const char* b, size_t length)
{
    return re_strncmp(a, (PCRE2_SPTR)b, length);
}

size_t re_strlen(PCRE2_SPTR a)
{
    size_t n = 0;
    while (a[n] != 0)
        n++;
    return n;
}

// Copies the terminating zero but does not count it, so the destination needs one more unit than
// the answer.
size_t re_strcpy_c8(PCRE2_UCHAR* a, const char* b)
{
    size_t n = 0;
    while ((a[n] = (PCRE2_UCHAR)b[n]) != 0)
        n++;
    return n;
}
