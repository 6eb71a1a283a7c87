// The listings that run as programs (the boot modules, the library modules,
// the examples, the program suite and its helper modules, the listings of
// the checks against other implementations, the benchmarks,
// the test programs' shared module) leave no stale word where a collection
// looks for roots (tests/support/listing_check.h); the listings the tests
// build in their sources are checked as they load (program_load).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/listing_check.h"
#include "tools/qasm/qasm_listing.h"

namespace {

using namespace listing_check;

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The listings the build assembles into modules that run.
std::vector<std::filesystem::path> run_listings()
{
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"/boot", "/lib", "/examples", "/tests/programs", "/tests/programs/modules",
                            "/bench/programs", "/tests/support", "/tests/external"})
        for (const auto& entry : std::filesystem::directory_iterator(std::string(DRUX_SOURCE_DIR) + dir))
            if (entry.path().extension() == ".qasm")
                files.push_back(entry.path());
    return files;
}

}  // namespace

// The check finds a slot that a call, a heap test or a guard function with
// collection could see unwritten, and only such a slot.
TEST(BootListings, CheckFindsUnwrittenSlots)
{
    struct Case {
        const char* body;
        std::vector<std::string> found;
    } cases[] = {
        {"allocate 2 1\n move x0 y0\n call 1 @g/1\n move x0 y1\n call 1 @g/1\n deallocate 2\n return",
         {"f/1 line 5: y1"}},
        {"allocate 2 1\n init_yregs (y1)\n move x0 y0\n call 1 @g/1\n deallocate 2\n return", {}},
        {"allocate 1 1\n test_heap 2 1\n move x0 y0\n call 1 @g/1\n deallocate 1\n return", {"f/1 line 4: y0"}},
        {"allocate 1 1\n gc_bif2 @none 1 quimbo:'+'/2 x0 #1 y0\n deallocate 1\n return", {"f/1 line 4: y0"}},
        {"allocate 2 1\n get_list x0 y0 y1\n call 1 @g/1\n deallocate 2\n return", {}},
        // A loop whose head a call reaches before the slot is written.
        {"allocate 2 1\n move x0 y0\n@l:\n call 0 @g/0\n move x0 y1\n is_eq_exact @l x0 #0\n deallocate 2\n return",
         {"f/1 line 6: y1"}},
        // Paths join with what both wrote; a failed test writes nothing.
        {"allocate 1 1\n is_eq_exact @j x0 #0\n move x0 y0\n@j:\n call 1 @g/1\n deallocate 1\n return",
         {"f/1 line 7: y0"}},
        {"allocate 1 1\n move x0 y0\n@j:\n call 1 @g/1\n is_eq_exact @j x0 #0\n deallocate 1\n return", {}},
        // A handler finds its own slot written; trim renumbers the rest.
        {"allocate 2 1\n move x0 y1\n catch y0 @h\n call 1 @g/1\n@h:\n catch_end y0\n call 1 @g/1\n"
         " trim 1 1\n call 1 @g/1\n deallocate 1\n return",
         {}},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string("module m\nfunction f/1\n") + c.body + "\nfunction g/1\n return\n";
        EXPECT_EQ(unwritten_slots(qasm::parse_listing(text)), c.found) << c.body;
    }
}

// The check finds a live register that some path leaves unwritten, and only
// such a register: arguments are written on entry, a call leaves x0, paths
// join at labels, a handler gets the raise's four registers, a wait keeps
// none, a copy of an unwritten register is unwritten too.
TEST(BootListings, CheckFindsUnwrittenXRegisters)
{
    struct Case {
        const char* body;
        std::vector<std::string> found;
    } cases[] = {
        {"test_heap 2 1\n return", {}},
        {"test_heap 2 2\n return", {"3: f/1: test_heap (live 2) with x1 unwritten"}},
        {"move x0 x1\n call 1 @g/1\n test_heap 2 2\n return", {"5: f/1: test_heap (live 2) with x1 unwritten"}},
        {"call_ext 3 m:h/3", {"3: f/1: call_ext (live 3) with x1 x2 unwritten"}},
        {"move x3 x1\n gc_bif2 @none 2 quimbo:'+'/2 x0 #1 x2\n return",
         {"4: f/1: gc_bif2 (live 2) with x1 unwritten"}},
        {"gc_bif2 @none 1 quimbo:'+'/2 x0 #1 x1\n swap x1 x0\n test_heap 2 2\n return", {}},
        // One path into @l writes x1, the other does not.
        {"is_nil @l x0\n move a x1\n@l:\n test_heap 2 2\n return",
         {"6: f/1: test_heap (live 2) with x1 unwritten"}},
        {"select_val x0 @a (1 @b)\n@a:\n move a x1\n jump @c\n@b:\n move b x1\n@c:\n test_heap 2 2\n return", {}},
        {"select_val x0 @a (1 @b)\n@a:\n move a x1\n jump @c\n@b:\n move b x2\n@c:\n test_heap 2 2\n return",
         {"10: f/1: test_heap (live 2) with x1 unwritten"}},
        // The loop's back edge writes x1; the first pass does not.
        {"@l:\n test_heap 2 2\n move a x1\n jump @l", {"4: f/1: test_heap (live 2) with x1 unwritten"}},
        // A handler finds x0..x3 written.
        {"allocate 1 1\n try y0 @h\n call 1 @g/1\n try_end y0\n deallocate 1\n return\n"
         "@h:\n try_case y0\n test_heap 3 5\n deallocate 1\n return",
         {"11: f/1: test_heap (live 5) with x4 unwritten"}},
        // After a wait the receive runs again with nothing written.
        {"move a x1\n@loop:\n loop_rec @wait x0\n remove_message\n test_heap 2 2\n return\n@wait:\n wait @loop",
         {"7: f/1: test_heap (live 2) with x1 unwritten"}},
        {"bs_start_match4 @none 1 x0 x0\n bs_match @none x0 (ensure_at_least 16 1 integer 1 [] 8 1 x1 "
         "integer 3 [] 8 1 x2)\n return",
         {"4: f/1: bs_match (live 3) with x2 unwritten"}},
        // Code no path reaches is not checked.
        {"return\n test_heap 2 5\n return", {}},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string("module m\nfunction f/1\n") + c.body + "\nfunction g/1\n return\n";
        EXPECT_EQ(unwritten_xregs(qasm::parse_listing(text)), c.found) << c.body;
    }
}

// Code that never runs is not checked: the body of a function that is a
// built-in function (the loader gives it the function's code) and what
// follows a call that always raises.
TEST(BootListings, CheckSkipsCodeThatNeverRuns)
{
    const char* const stub = "function get/0\n return\n";
    EXPECT_EQ(unwritten_xregs(qasm::parse_listing(std::string("module persistent_term\n") + stub)),
              std::vector<std::string>{});
    EXPECT_EQ(unwritten_xregs(qasm::parse_listing(std::string("module m\n") + stub)),
              std::vector<std::string>{"3: get/0: return (live 1) with x0 unwritten"});
    EXPECT_EQ(unwritten_xregs(qasm::parse_listing("module m\nfunction f/1\n call_ext 1 quimbo:error/1\n"
                                                  " test_heap 2 5\n return\n")),
              std::vector<std::string>{});
}

// What a program's load reports: each fault at its listing line.
TEST(BootListings, StaleRootsReportNamesTheLines)
{
    const qasm::Listing listing = qasm::parse_listing(
        "module m\nfunction f/1\n allocate 1 1\n test_heap 2 2\n deallocate 1\n return\n");
    EXPECT_EQ(stale_roots(listing, "t.qasm"),
              "t.qasm: f/1 line 4: y0 unwritten\n"
              "t.qasm:4: f/1: test_heap (live 2) with x1 unwritten\n");
}

TEST(BootListings, EverySlotWrittenBeforeACollection)
{
    const std::vector<std::filesystem::path> files = run_listings();
    for (const std::filesystem::path& path : files) {
        const std::vector<std::string> found = unwritten_slots(qasm::parse_listing(read_file(path)));
        EXPECT_TRUE(found.empty()) << path << ": " << testing::PrintToString(found);
    }
    EXPECT_GT(files.size(), 20u);
}

TEST(BootListings, EveryLiveXRegisterWritten)
{
    for (const std::filesystem::path& path : run_listings()) {
        std::string report;
        for (const std::string& fault : unwritten_xregs(qasm::parse_listing(read_file(path))))
            report += path.string() + ":" + fault + "\n";
        EXPECT_EQ(report, "");
    }
}
