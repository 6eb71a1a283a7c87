// Stack traces built from a process's stack: innermost frame first, one
// entry per call, trace frames and words that are not return addresses
// passed over, addresses outside any function left out, and the depth
// limit counting the entries taken from the stack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drux/code/drux_code_header.h"
#include "drux/code/qrts_ranges.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_heap_factory.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/gc_support.h"

namespace {

constexpr Uint FUNCTIONS = 3;
constexpr Uint FUNCTION_BYTES = 128;  // information block and body

// A module "st" of functions f0/0, f1/1 and f2/2 without line information,
// laid out as the code generator lays one out.
alignas(64) char code[1024];

const char* body(Uint i)
{
    auto* hdr = (const drux_code_header*)code;
    return (const char*)hdr->functions[i] + 64;
}

void place_module()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    test_boot_code_tables();
    auto* hdr = (drux_code_header*)code;
    const Uint size = drux_code_header_size(FUNCTIONS) + FUNCTIONS * FUNCTION_BYTES;
    ASSERT_LE(size, sizeof code);
    hdr->num_functions = FUNCTIONS;
    for (Uint i = 0; i < FUNCTIONS; i++) {
        char* info = code + drux_code_header_size(FUNCTIONS) + i * FUNCTION_BYTES;
        hdr->functions[i] = info;
        const std::string name = "f" + std::to_string(i);
        ((QrtsCodeInfo*)info)->mfa = QrtsCodeMFA_{am_atom_put("st", 2), am_atom_put(name.c_str(), 2), i};
    }
    hdr->functions[FUNCTIONS] = code + size;
    qrts_start_staging_code_ix(1);
    qrts_update_ranges(hdr, size);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}

// A return address as a call pushes it: just behind its call instruction.
Term ret(const char* address) { return (Term)(address + 4); }

TEST(StackTrace, BuiltFromTheStackInnermostFirst)
{
    place_module();
    GcTestProcess tp(400, 0);
    // From the top of the stack down: a saved term, the call into f2 twice
    // (one call seen twice), a return address in the module's header (no
    // function), then f0 and f1.
    const Term stack[] = {make_small(5), ret(body(2)), ret(body(2)), ret(code), ret(body(0)), ret(body(1))};
    const Uint n = sizeof stack / sizeof stack[0];
    tp.p->stop = tp.p->hend - n;
    memcpy(tp.p->stop, stack, sizeof stack);
    tp.p->pc = body(1) + 8;

    struct Case {
        int depth;
        bool include_current;
        const char* want;
    };
    const Case cases[] = {
        {8, false, "[{st,f2,2,[]},{st,f0,0,[]},{st,f1,1,[]}]"},
        {2, false, "[{st,f2,2,[]}]"},
        {3, true, "[{st,f1,1,[]},{st,f2,2,[]}]"},
        {0, true, "[]"},
    };
    for (const Case& c : cases) {
        Term buffer[16];
        QrtsHeapFactory factory;
        qrts_factory_tmp_init(&factory, buffer, 16, QRTS_ALC_T_TMP);
        Term trace = qrts_build_stacktrace(&factory, tp.p, c.depth, c.include_current);
        char text[256];
        qrts_snprintf(text, sizeof text, "%T", trace);
        EXPECT_STREQ(text, c.want) << "depth " << c.depth;
        qrts_factory_close(&factory);
    }
    tp.p->stop = tp.p->hend;
}

}  // namespace
