// Executable memory: two views of one object, never a mapping that is
// writable and executable at once, and code written through the writable
// view runs from the executable one, also where other code ran before.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drux/code/drux_shared_code.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/proc/qrts_scheduler.h"
#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

struct Mapping {
    UWord start, end;
    std::string perms;
};

std::vector<Mapping> mappings()
{
    std::vector<Mapping> out;
    FILE* maps = fopen("/proc/self/maps", "r");
    EXPECT_NE(maps, nullptr);
    if (!maps)
        return out;
    char line[4096];
    while (fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3)
            out.push_back({start, end, perms});
    }
    fclose(maps);
    return out;
}

const Mapping* mapping_of(const std::vector<Mapping>& all, const void* address)
{
    for (const Mapping& m : all)
        if (m.start <= (UWord)address && (UWord)address < m.end)
            return &m;
    return nullptr;
}

// The shared fragments, the internal module and a module of this test
// exist: no mapping of the process is writable and executable, the code
// lies in a read+execute view and its bytes in a separate read+write one.
TEST(JitMemory, NoMappingIsWritableAndExecutable)
{
    TestAssembler t("jit_memory", 1, 0, nullptr, drux_global_assembler);
    Label entry = t.begin_snippet();
    t.copy_to_register(x_reg(0), word(77));
    t.end_snippet();
    t.generate();
    ASSERT_TRUE(t.generated) << t.error();
    ASSERT_NE((const void*)t.rw, t.exec);

    const std::vector<Mapping> all = mappings();
    ASSERT_FALSE(all.empty());
    for (const Mapping& m : all) {
        const bool writable = m.perms.find('w') != std::string::npos;
        const bool executable = m.perms.find('x') != std::string::npos;
        EXPECT_FALSE(writable && executable) << std::hex << m.start << "-" << m.end << " " << m.perms;
    }
    for (const void* code : {t.exec, (const void*)drux_global_assembler->get(DruxGlobalLabel::process_main),
                             (const void*)drux_shared_code.normal_exit}) {
        const Mapping* view = mapping_of(all, code);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->perms.substr(0, 3), "r-x");
    }
    const Mapping* writable = mapping_of(all, t.rw);
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(writable->perms.substr(0, 3), "rw-");

    // The bytes written through one view are the bytes run through the other.
    EXPECT_EQ(memcmp(t.exec, t.rw, t.code.codeSize()), 0);
    JitMachine m;
    t.run(entry, m);
    EXPECT_EQ(m.regs.x_reg_array[0], 77u);
}

// Code replaced through the writable view runs as replaced once flushed: in
// place, and in memory released and handed out again (where translations
// of the old code may still exist).
TEST(JitMemory, RewrittenCodeRunsAsWritten)
{
    auto code = [](Uint32 value, Uint32* out) {
        out[0] = 0xD2800000 | value << 5;  // movz x0, #value
        out[1] = 0xD65F03C0;               // ret
    };
    void *rx, *rw;
    ASSERT_EQ(drux_jit_alloc(8, &rx, &rw), kErrorOk);
    for (Uint32 round = 1; round <= 3; round++) {
        code(round, (Uint32*)rw);
        drux_jit_flush_icache(rx, 8);
        EXPECT_EQ(((UWord(*)())rx)(), round) << "patched in place";
    }
    for (Uint32 round = 4; round <= 6; round++) {
        drux_jit_release(rx);
        void *again, *again_rw;
        ASSERT_EQ(drux_jit_alloc(8, &again, &again_rw), kErrorOk);
        EXPECT_EQ(again, rx) << "the released granule first";
        rx = again;
        code(round, (Uint32*)again_rw);
        drux_jit_flush_icache(rx, 8);
        EXPECT_EQ(((UWord(*)())rx)(), round) << "new code where old code ran";
    }
    drux_jit_release(rx);
}

}  // namespace

// Generated code lies within a branch's reach of the runtime's own code, and
// the shared fragments call runtime routines with a direct bl: none is left
// calling through the address register (blr x14), and the scheduling
// fragment's call reaches qrts_schedule.
TEST(JitMemory, SharedFragmentsCallTheRuntimeDirectly)
{
    const char* first = nullptr;
    const char* last = nullptr;
    for (int l = 0; l < DRUX_GLOBAL_LABEL_COUNT; l++) {
        const char* at = (const char*)drux_global_assembler->get((DruxGlobalLabel)l);
        first = !first || at < first ? at : first;
        last = !last || at > last ? at : last;
    }
    const char* runtime = (const char*)(const void*)&qrts_schedule;
    const Sint64 reach = (Sint64)120 << 20;
    ASSERT_LT(std::max(runtime - first, first - runtime), reach) << "fragments placed beyond a branch's reach";

    int indirect = 0, to_schedule = 0;
    for (const char* at = first; at <= last; at += 4) {
        Uint32 insn;
        memcpy(&insn, at, sizeof insn);
        if (insn == 0xD63F01C0u)  // blr x14
            indirect++;
        if ((insn & 0xFC000000u) == 0x94000000u) {  // bl
            Sint32 words = (Sint32)(insn << 6) >> 6;
            to_schedule += at + 4 * (Sint64)words == runtime;
        }
    }
    EXPECT_EQ(indirect, 0);
    EXPECT_GE(to_schedule, 1);
}
