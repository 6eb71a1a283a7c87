// Fuzz target (libFuzzer): the pattern compiler over arbitrary patterns and
// options. The first four bytes give the compile options, the next four the
// extra options (both used as they come, except that PCRE2_NO_UTF_CHECK is
// cleared: it is a promise that the pattern is valid UTF-8), the ninth the
// maximum variable lookbehind; the rest is the pattern.
//
// A failed compilation must report an error number of the tables (or a
// UTF-8 error) with an offset inside the pattern. A compiled pattern must be
// well formed: every item of its code has a known opcode and lies inside the
// block, the code ends with RX_END exactly at the block's end, every
// bracket's LINKs lead through its ALTs to a KET that links back to it, and
// every RX_RECURSE points at a bracket. Nothing may crash or trip a
// sanitizer, and listing, copying and freeing the pattern must work.
#include <cstdlib>
#include <cstring>

#include "regex/re_format.h"
#include "tests/support/re_dump.h"

static void require(bool ok)
{
    if (!ok)
        abort();
}

static uint32_t read32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static bool is_bracket(unsigned op)
{
    return op >= RX_ASSERT && op <= RX_SCOND;
}

static bool is_ket(unsigned op)
{
    return op >= RX_KET && op <= RX_KETRPOS;
}

static void check_code(const pcre2_code* re)
{
    bool utf = (re->overall_options & PCRE2_UTF) != 0;
    const uint8_t* start = re_code_start(re);
    const uint8_t* end = (const uint8_t*)re + re->blocksize;
    require(re->code_start >= RE_CODE_HEADER_SIZE && start < end);
    const uint8_t* code = start;
    for (;;) {
        unsigned op = *code;
        require(op < RX_OPCODE_COUNT);
        size_t length = re_item_length(code, utf);
        require(length > 0 && code + length <= end);
        if (op == RX_END) {
            require(code + 1 == end);
            break;
        }
        if (is_bracket(op)) {
            const uint8_t* p = code;
            do {
                unsigned link = re_get_link(p + 1);
                require(link > 0 && p + link < end);
                p += link;
            } while (*p == RX_ALT);
            require(is_ket(*p) && p - re_get_link(p + 1) == code);
        }
        if (op == RX_RECURSE) {
            const uint8_t* target = start + re_get_link(code + 1);
            require(target < end && (target == start || is_bracket(*target)));
        }
        code += length;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    uint32_t options = read32(data) & ~PCRE2_NO_UTF_CHECK;
    uint32_t extra = read32(data + 4);
    const uint8_t* pattern = data + 9;
    size_t length = size - 9;

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_compile_extra_options(context, extra);
    pcre2_set_max_varlookbehind(context, data[8]);
    int error = 0;
    size_t offset = 0;
    pcre2_code* re = pcre2_compile(pattern, length, options, &error, &offset, context);
    pcre2_compile_context_free(context);
    if (re == nullptr) {
        require((error > 100 && error <= PCRE2_ERROR_NULL_ERROROFFSET) ||
                (error <= PCRE2_ERROR_UTF8_ERR1 && error >= PCRE2_ERROR_UTF8_ERR21));
        require(offset <= length);
        return 0;
    }
    check_code(re);
    require(drux_test_re_dump(re).size() > 0);
    pcre2_code* copy = pcre2_code_copy(re);
    require(copy != nullptr && memcmp((const uint8_t*)copy + RE_CODE_HEADER_SIZE,
                                      (const uint8_t*)re + RE_CODE_HEADER_SIZE,
                                      re->blocksize - RE_CODE_HEADER_SIZE) == 0);
    pcre2_code_free(copy);
    pcre2_code_free(re);
    return 0;
}
