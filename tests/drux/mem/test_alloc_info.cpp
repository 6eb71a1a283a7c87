// Information of the segment allocator and the memory mappers: the printed
// lines and the terms built in two passes.
#include <gtest/gtest.h>

#include <string>

#include "drux/mem/qrts_mmap_info.h"
#include "drux/mem/qrts_mseg.h"
#include "drux/print/qrts_print_target.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_sys_malloc.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

// Print callback: arg must point to the std::string that collects the output. The bytes are
// appended by length, so buf needs no terminating zero, and the whole length is reported as
// written.
int append(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return (int)len;
}

// The term of a two-pass builder, as text.
template <typename F>
std::string built(F build)
{
    // Must start at 0: the sizing pass gets no heap pointer and only adds up the words it needs
    // here.
    Uint sz = 0;
    build(nullptr, &sz);
    TestProcess tp(sz + 16);
    Term* hp = qrts_halloc(&tp.p, sz, 0);
    Term* start = hp;
    Term t = build(&hp, nullptr);
    // The building pass moves hp past each word it uses, so the distance from start is what it
    // really consumed.
    EXPECT_EQ((Uint)(hp - start), sz) << "the sizing pass and the building pass agree";
    // Converted to text while tp still lives, since the term's words lie on that process's heap.
    return test_term_text(t);
}

TEST(MsegInfo, LinesAndTerm)
{
    test_terms_init();
    qrts_mseg_clear_cache();
    QrtsMsegAllctr* ma = qrts_mseg_instance(0);
    // Instance 0 is shared by the whole test program, so its counters are copied here and put back
    // at the end.
    QrtsMsegAllctr saved = *ma;
    // A count in two parts, billions and remainder: 3 and 5 print as 3000000005, while the term
    // keeps them apart as 3,5.
    ma->calls.alloc = {3, 5};
    ma->segments.current_no = 2;
    ma->segments.max_no = 4;
    ma->segments.max_ever_no = 3;  // raised to max_no when reported
    ma->segments.current_sz = 32768;
    ma->segments.max_sz = 65536;
    ma->segments.max_ever_sz = 65536;
    ma->segments.watermark = 4;
    std::string text;
    qrts_mseg_info(0, qrts_print_callback(append), &text, 0, 0, nullptr, nullptr);
    // Cut off before the mseg_dealloc line: the call counts from there on were not set above.
    EXPECT_EQ(text.substr(0, text.find("mseg_dealloc")),
              "version: 0.9\noption amcbf: 4194304\noption rmcbf: 20\noption mcs: 10\n"
              "memory kind: all memory\ncached_segments: 0\ncache_hits: " +
                  std::to_string(ma->cache_hits) +
                  "\nsegments: 2 4 4\nsegments_watermark: 4\nsegments_size: 32768 65536 65536\n"
                  "mseg_alloc calls: 3000000005\n");

    std::string term = built([](Uint** hpp, Uint* szp) { return qrts_mseg_info(0, nullptr, nullptr, 0, 1, hpp, szp); });
    EXPECT_EQ(term, "[{'segments_size',32768,65536,65536}]");
    // The new period begins with the pass that builds.
    term = built(
        [](Uint** hpp, Uint* szp) { return qrts_mseg_info(0, nullptr, nullptr, hpp != nullptr, 0, hpp, szp); });
    EXPECT_NE(term.find("{'options',[{'amcbf',4194304},{'rmcbf',20},{'mcs',10}]}"), std::string::npos) << term;
    // The maximum is still 4 here although this same call begins a new period: the values are
    // reported before they are reset.
    EXPECT_NE(term.find("{'segments',2,4,4}"), std::string::npos) << term;
    EXPECT_NE(term.find("{'mseg_alloc',3,5}"), std::string::npos) << term;
    EXPECT_EQ(ma->segments.max_no, 2u) << "a new period starts at the current values";
    *ma = saved;
}

TEST(MmapInfo, OptionsAndSuperCarrier)
{
    test_terms_init();
    static QrtsMmapper mm;
    // A super carrier of 64 MB (67108864 bytes), with no mappings outside it and 1024 descriptors
    // reserved.
    QrtsMmapInit init{(Uint)64 << 20, 1, 1024, 0, 0};
    qrts_mmap_init(&mm, &init);
    Uint size = 100000;
    // Takes size by address and may change it to what was really mapped; the checks and the
    // unmapping below use the updated value.
    void* seg = qrts_mmap(&mm, 0, &size);
    ASSERT_NE(seg, nullptr);

    std::string text;
    QrtsMmapStats stats;
    qrts_mmap_info(&mm, qrts_print_callback(append), &text, nullptr, nullptr, &stats);
    EXPECT_EQ(text.substr(0, text.find("supercarrier total size")),
              "option scs: " + std::to_string((UWord)(mm.sua.top - mm.sa.bot)) +
                  "\noption sco: true\noption scrpm: false\noption scrfsd: " + std::to_string(mm.desc.reserved) +
                  "\n");
    EXPECT_GE(mm.desc.reserved, 1024u) << "at least the descriptors asked for";
    EXPECT_NE(text.find("supercarrier used sua size: " + std::to_string(size) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("os mmap"), std::string::npos) << "no operating-system mappings allowed";

    std::string term =
        built([&](Uint** hpp, Uint* szp) { return qrts_mmap_info(&mm, nullptr, nullptr, hpp, szp, &stats); });
    // The closing brackets are part of the match, so scrfsd must also be the last option.
    std::string options = "{'sco','true'},{'scrpm','false'},{'scrfsd'," + std::to_string(mm.desc.reserved) + "}]}";
    EXPECT_NE(term.find(options), std::string::npos) << term;
    EXPECT_NE(term.find("{'used_sua'," + std::to_string(size) + "}"), std::string::npos) << term;
    EXPECT_EQ(term.find("{'os',"), std::string::npos);

    // The default mapper of the tests: no super carrier, only mappings.
    text.clear();
    term = built([&](Uint** hpp, Uint* szp) {
        return qrts_mmap_info(&qrts_dflt_mmapper, nullptr, nullptr, hpp, szp, &stats);
    });
    // Each pass fills stats anew, so os_used is the figure the building pass saw.
    EXPECT_EQ(term, "[{'options',[{'scs',0}]},{'os',[{'sizes',[{'used',"
                        + std::to_string(stats.os_used) + "}]}]}]");
    TestProcess tp(64);
    EXPECT_EQ(qrts_mmap_debug_info(&tp.p), am_undefined);
    qrts_munmap(&mm, 0, seg, size);
}

}  // namespace
