// The global assembler: the fragment table, its assembly and the lookup.
//
// STAND-IN FRAGMENTS: the fragments' code comes with the JIT-core emitters
// that own each (calls, returns, exceptions, the collector's entry, the
// scheduler loop, the slow paths). Until one exists its fragment, and each
// inner label it binds, stops the runtime with "NYI: <name>" when reached,
// so that module code that calls it fails loudly instead of running on.
#include "drux/jit/arm/drux_asm_global.h"

#include <string>
#include <vector>

#include "drux/jit/drux_jit_memory.h"

using namespace asmjit;

static const char* const label_names[DRUX_GLOBAL_LABEL_COUNT] = {
#define DRUX_GLOBAL_X(n, name) #name,
#define DRUX_GLOBAL_I(n, name, owner) #name,
    DRUX_GLOBAL_LABELS(DRUX_GLOBAL_X, DRUX_GLOBAL_I)
#undef DRUX_GLOBAL_X
#undef DRUX_GLOBAL_I
};

// The fragment that binds each inner label.
static const int label_owner[DRUX_GLOBAL_LABEL_COUNT] = {
#define DRUX_GLOBAL_X(n, name) n,
#define DRUX_GLOBAL_I(n, name, owner) (int)DruxGlobalLabel::owner,
    DRUX_GLOBAL_LABELS(DRUX_GLOBAL_X, DRUX_GLOBAL_I)
#undef DRUX_GLOBAL_X
#undef DRUX_GLOBAL_I
};

const char* DruxGlobalAssembler::labelName(DruxGlobalLabel label) { return label_names[(int)label]; }

void DruxGlobalAssembler::emitFragment(int n)
{
    for (int l = n; l < DRUX_GLOBAL_LABEL_COUNT; l++) {
        if (label_owner[l] != n)
            continue;
        if (l != n)
            a.bind(labels[l]);
        a.mov(CARG1, imm((UWord)label_names[l]));
        a.mov(ADDR_SCRATCH, imm((UWord)drux_nyi));
        a.blr(ADDR_SCRATCH);
    }
}

DruxGlobalAssembler::DruxGlobalAssembler(JitAllocator* allocator) : DruxAssembler("drux_asm_global")
{
    for (int l = 0; l < DRUX_GLOBAL_LABEL_COUNT; l++)
        labels[l] = a.newNamedLabel((std::string("global::") + label_names[l]).c_str());
    for (int n = 0; n < DRUX_GLOBAL_FRAGMENTS; n++) {
        a.align(AlignMode::kCode, 8);
        a.bind(labels[n]);
        emitFragment(n);
    }

    const void* executable;
    void* writable;
    codegen(allocator, &executable, &writable);
    drux_jit_flush_icache(executable, code.codeSize());
    drux_jit_write_access(false);

    std::vector<AsmRange> ranges;
    for (int n = 0; n < DRUX_GLOBAL_FRAGMENTS; n++) {
        const void* start = getCode(labels[n]);
        const void* stop = n + 1 < DRUX_GLOBAL_FRAGMENTS ? getCode(labels[n + 1])
                                                         : (const char*)executable + code.codeSize();
        ranges.push_back({start, stop, std::string("global::") + label_names[n], {}});
    }
    druxasm_metadata_insert("global", executable, code.codeSize(), ranges);

    for (int l = 0; l < DRUX_GLOBAL_LABEL_COUNT; l++)
        addresses[l] = getCode(labels[l]);
}
