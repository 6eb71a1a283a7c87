// The header at the start of every loaded module's code, and the line table
// it points to.
//
// The code generator reserves the header at offset 0 of the module's code,
// so the header's address is the module's code address; the loader fills
// its tables and the code generator its function table (drux/jit/arm/
// drux_asm.h, codegen). Readers: code loading and purging, stack traces and
// the lookup of a function by address, tracing and coverage, native-function
// loading. Every address in the header is an executable-view address.
//
// The loaded code's format: plain data without code of its own, read in
// every build, including those without a code generator.
#pragma once

#include <cstddef>

#include "base/qrts_base.h"
#include "drux/term/qrts_code_info.h"

// The line table (a read-only block "line" in the module's code). With F
// functions and R line records:
//   func_tab[0 .. F]     entry i: where function i's records begin in the
//                        line-address array that follows; entry F: the
//                        address of that array's last entry;
//   line addresses       the code address of every record, in code order,
//                        then the end of the module's instructions;
//   file names           one term (a character list, or NIL) per file index;
//   locations            one per record (2 or 4 bytes), then a final 0: with
//                        4 bytes the file index in bits 24-31 and the line
//                        in bits 0-23, with 2 bytes the line alone; 0 means
//                        no location.
struct DruxLineTable {
    const Term* fname_ptr;
    Uint32 loc_size;  // 2 or 4
    union {
        const Uint16* p2;
        const Uint32* p4;
    } loc_tab;
    const void** func_tab[1];  // function count + 1 entries
};

static_assert(offsetof(DruxLineTable, fname_ptr) == 0 && offsetof(DruxLineTable, loc_size) == 8 &&
              offsetof(DruxLineTable, loc_tab) == 16 && offsetof(DruxLineTable, func_tab) == 24);

// The debug table (a block "debug" in the module's code): the item count,
// the item array, the terms; then the items. An item whose location index
// is -1 (all bits set) has no line record.
struct DruxDebugItemRecord {
    Uint32 location_index;  // into the line table's locations
    Sint16 frame_size;      // -1: no frame; -2: at function entry
    Uint16 num_vars;
    const Term* first;  // 2 x num_vars terms: name, value, ...
};
struct DruxDebugTable {
    Uint32 count;
    const DruxDebugItemRecord* items;
    Term terms[];
};
static_assert(sizeof(DruxDebugItemRecord) == 16 && offsetof(DruxDebugTable, items) == 8 &&
              offsetof(DruxDebugTable, terms) == 16);

// Values of coverage_mode.
enum DruxCoverageMode {
    DRUX_COVERAGE_NONE = 0,
    DRUX_COVERAGE_FUNCTION = 1,           // a byte per function
    DRUX_COVERAGE_FUNCTION_COUNTERS = 2,  // a 64-bit counter per function
    DRUX_COVERAGE_LINE = 3,               // a byte per line record
    DRUX_COVERAGE_LINE_COUNTERS = 4,      // a 64-bit counter per line record
};

struct drux_code_header {
    UWord num_functions;

    // The attribute and compile-information chunks (external term format,
    // embedded in the code), their byte sizes and the heap words their
    // decoded terms need; null pointers when absent.
    const byte* attr_ptr;
    UWord attr_size;
    UWord attr_size_on_heap;
    const byte* compile_ptr;
    UWord compile_size;
    UWord compile_size_on_heap;

    QrtsLiteralArea* literal_area;

    // The on_load function's information block, or null.
    const void* on_load;

    const DruxLineTable* line_table;  // null without line information

    UWord coverage_mode;  // a DruxCoverageMode
    void* coverage;       // the counters of the mode, null in mode 0
    // Line modes: a byte per line record, 1 where the record belongs to an
    // executable line; else null.
    byte* line_coverage_valid;
    // Line-counter mode: the line number of each executable line's record.
    Uint32* line_coverage_lines;
    UWord line_coverage_len;  // line modes: the number of line records

    const void* debug;  // the debug table (block "debug"), or null

    UWord debugger_flags;  // the runtime's debugger flags when prepared

    const byte* md5_ptr;  // the module's 16-byte checksum

    // A byte per function, 1 for each that may be replaced by a native
    // function; null means every function may be.
    const byte* are_nifs;

    // The information block of each function, in module order, then the end
    // of the module's instructions.
    const void* functions[1];
};

#define DRUX_CODE_HEADER_FIXED_WORDS 19

// The header's size with its function table for n functions.
constexpr Uint drux_code_header_size(Uint num_functions)
{
    return sizeof(drux_code_header) + num_functions * sizeof(void*);
}

static_assert(offsetof(drux_code_header, on_load) == 8 * 8);
static_assert(offsetof(drux_code_header, line_table) == 9 * 8);
static_assert(offsetof(drux_code_header, md5_ptr) == 17 * 8);
static_assert(offsetof(drux_code_header, functions) == DRUX_CODE_HEADER_FIXED_WORDS * 8);
static_assert(drux_code_header_size(0) == 160 && drux_code_header_size(3) == 184);
