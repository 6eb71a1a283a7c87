// The assembler base: named data blocks, code generation, the assembly
// listing and its file, the error callback, processor features.
#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

TEST(AssemblerBase, NamedBlocksLieBehindTheCode)
{
    TestAssembler t;
    static const byte text[] = "read-only";
    t.embed_rodata("text", text, sizeof text);
    t.embed_bss("empty", 0);
    t.embed_bss("zeros", 20000);
    t.a.nop();
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    const char* at = (const char*)t.getCode("text");
    EXPECT_GE(at, t.textEnd());
    EXPECT_EQ(memcmp(at, text, sizeof text), 0);
    // An empty block binds its label and takes no room; each block starts
    // on a word, also behind one of 10 bytes.
    EXPECT_EQ(t.getCode("empty"), t.getCode("zeros"));
    EXPECT_EQ((UWord)t.getCode("zeros") % 8, 0u);
    EXPECT_EQ((const char*)t.getCode("zeros") - at, 16);
    const byte* zeros = (const byte*)t.getCode("zeros");
    EXPECT_EQ(std::count(zeros, zeros + 20000, 0), 20000);
    EXPECT_EQ(t.code.codeSize(), (size_t)(zeros + 20000 - (const byte*)t.getBaseAddress()));
}

// Zero bytes come from one static block: whole blocks, then the rest.
TEST(AssemblerBase, EmbedsZerosOfAnySize)
{
    TestAssembler t;
    for (size_t size : {0, 1, 16383, 16384, 16385, 40000}) {
        size_t before = t.getOffset();
        t.embed_zeros(size);
        EXPECT_EQ(t.getOffset() - before, size);
    }
    EXPECT_EQ(t.errors, 0);
}

// The listing: a file named after the module in the current directory, with
// the library's lines and the assemblers' comment lines; none without
// -JDdump.
TEST(AssemblerBase, ListingIsWrittenOnlyWhenAsked)
{
    ScratchDirectory dir;
    for (bool dump : {false, true}) {
        drux_jit_set_asm_dump(dump);
        {
            TestAssembler t("listed", 2);
            Label entry = t.begin_snippet();
            t.store_to_register(y_reg(3), t.SCRATCH1);
            t.store_to_register(x_reg(0), t.fetch_arg(y_reg(3)).reg);
            t.copy_to_register(x_reg(1), y_reg(3));
            t.copy_to_register(x_reg(2), word(0x123456789A));
            t.end_snippet();
            t.bind_veneer_target(t.rawLabels.at(1));
            t.generate();
            JitMachine m;
            t.run(entry, m);
        }
        drux_jit_set_asm_dump(false);
        std::string listing = read_file("listed.asm");
        if (!dump) {
            EXPECT_EQ(access("listed.asm", F_OK), -1);
            continue;
        }
        EXPECT_NE(listing.find("# skipped fetching of DRUX register\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find("# simplified fetching of DRUX register\n"), std::string::npos);
        EXPECT_NE(listing.find("# Begin stub section\n"), std::string::npos);
        EXPECT_NE(listing.find("# End stub section\n"), std::string::npos);
        EXPECT_NE(listing.find("label_1:"), std::string::npos);
        EXPECT_NE(listing.find("    str x8, [x20, 24]"), std::string::npos);
    }
}

// Module names may hold any character: the listing stays in the current
// directory whatever the name, and never follows a symbolic link.
TEST(AssemblerBase, ListingFileNamesStayInTheCurrentDirectory)
{
    struct Case {
        const char* module;
        const char* file;
    } cases[] = {
        {"plain", "plain.asm"},
        {"../up", ".._up.asm"},
        {"..", "...asm"},
        {"/etc/abs", "_etc_abs.asm"},
        {"a/../../b", "a_.._.._b.asm"},
    };
    ScratchDirectory dir;
    drux_jit_set_asm_dump(true);
    for (const Case& c : cases) {
        EXPECT_EQ(DruxAssemblerCommon::listingFileName(c.module), c.file);
        {
            TestAssembler t(c.module);
            t.a.nop();
        }
        EXPECT_EQ(access(c.file, F_OK), 0) << c.module;
    }
    // Only the listings, nothing beside the working directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.root), {}), 1);

    // A link planted where a listing goes.
    std::string target = dir.root + "/target";
    ASSERT_EQ(symlink(target.c_str(), "linked.asm"), 0);
    {
        TestAssembler t("linked");
        t.a.nop();
    }
    drux_jit_set_asm_dump(false);
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
}

// The library's encoding errors go to the listing as comments; assembly
// goes on.
TEST(AssemblerBase, EncodingErrorsAreNotedInTheListing)
{
    ScratchDirectory dir;
    drux_jit_set_asm_dump(true);
    {
        TestAssembler t("faulty");
        t.a.ldp(a64::x1, a64::x2, arm::ptr(a64::x19, 512));
        t.a.nop();
        EXPECT_EQ(t.errors, 1);
    }
    drux_jit_set_asm_dump(false);
    std::string listing = read_file("faulty.asm");
    EXPECT_NE(listing.find("# InvalidDisplacement: ldp x1, x2, [x19, 512]\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("    nop\n"), std::string::npos);
}

TEST(AssemblerBaseDeathTest, ContractsOfTheLibraryAreChecked)
{
    EXPECT_TRUE(DruxAssemblerCommon::hasCpuFeature(CpuFeatures::ARM::kLSE));
    EXPECT_DEATH(DruxAssemblerCommon::hasCpuFeature(CpuFeatures::kMaxFeatures), "kMaxFeatures");

    TestAssembler t;
    Label never = t.a.newLabel();
    t.a.nop();
    t.generate();
    EXPECT_DEATH(t.getCode(never), "is_bound");
}

}  // namespace
