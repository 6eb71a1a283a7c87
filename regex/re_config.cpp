// Build configuration (pcre2_config).
#include <cstring>

#include "regex/re_format.h"
#include "regex/re_ucd.h"

// Answers queries about fixed build settings. The switch picks either a 32-bit number or a string,
// and the shared tail copies it to the caller's buffer and returns its size in bytes. A call with
// a null buffer therefore tells how much room is needed.
#define RE_VERSION_TEXT "10.47 2025-10-21"

int pcre2_config(uint32_t what, void* where)
{
    uint32_t value;
    // Stays null for numeric settings; the tail tests it to tell the two kinds apart, so a case
    // must set either value or text before its break.
    const char* text = nullptr;
    switch (what) {
    case PCRE2_CONFIG_BSR: value = PCRE2_BSR_UNICODE; break;
    case PCRE2_CONFIG_JIT: value = 0; break;
    case PCRE2_CONFIG_LINKSIZE: value = RE_LINK_SIZE; break;
    case PCRE2_CONFIG_MATCHLIMIT: value = RE_DEFAULT_MATCH_LIMIT; break;
    case PCRE2_CONFIG_NEWLINE: value = PCRE2_NEWLINE_LF; break;
    case PCRE2_CONFIG_PARENSLIMIT: value = RE_DEFAULT_PARENS_NEST_LIMIT; break;
    case PCRE2_CONFIG_DEPTHLIMIT: value = RE_DEFAULT_DEPTH_LIMIT; break;
    case PCRE2_CONFIG_STACKRECURSE: value = 0; break;
    case PCRE2_CONFIG_UNICODE: value = 1; break;
    case PCRE2_CONFIG_UNICODE_VERSION: text = RE_UCD_VERSION; break;
    case PCRE2_CONFIG_VERSION: text = RE_VERSION_TEXT; break;
    case PCRE2_CONFIG_HEAPLIMIT: value = RE_DEFAULT_HEAP_LIMIT; break;
    case PCRE2_CONFIG_NEVER_BACKSLASH_C: value = 0; break;
    case PCRE2_CONFIG_COMPILED_WIDTHS: value = 1; break;  // bit 0: 8-bit code units
    case PCRE2_CONFIG_TABLES_LENGTH: value = RE_TABLES_LENGTH; break;
    case PCRE2_CONFIG_EFFECTIVE_LINKSIZE: value = RE_LINK_SIZE; break;
    default: return PCRE2_ERROR_BADOPTION;  // PCRE2_CONFIG_JITTARGET among them: there is no JIT
    }
    if (text != nullptr) {
        // Counts the terminating NUL: the 16 characters of RE_VERSION_TEXT give 17.
        size_t size = strlen(text) + 1;
        if (where != nullptr)
            memcpy(where, text, size);
        return (int)size;
    }
    if (where != nullptr)
        memcpy(where, &value, sizeof(value));
    return (int)sizeof(value);
}
