// The listings that run as programs (the boot modules, the library modules,
// the examples, the program suite, the benchmarks, the test programs' shared
// module) written as a compiler writes code: every Y slot of a frame holds a
// term before anything that can collect garbage runs, since the collector
// reads every slot of every frame and allocate leaves new slots as the
// memory held them (a stale word there is followed as a term). Checked along
// the code that follows each allocate until the first label, trim or end of
// the frame, where the paths join or the slots move.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "drux/code/drux_ops.h"
#include "tools/qasm/qasm_listing.h"

namespace {

using qasm::Instruction;
using qasm::Operand;

// The Y register an operand names (also a typed one), or -1.
long yreg(const Operand& op)
{
    if (op.kind == Operand::TYPED)
        return yreg(op.elems[0]);
    return op.kind == Operand::YREG ? (long)op.num : -1;
}

bool collects(int opcode)
{
    switch (opcode) {
    case DRUX_GENOP_call_2:
    case DRUX_GENOP_call_ext_2:
    case DRUX_GENOP_apply_1:
    case DRUX_GENOP_call_fun_1:
    case DRUX_GENOP_call_fun2_3:
    case DRUX_GENOP_test_heap_2:
    case DRUX_GENOP_gc_bif1_5:
    case DRUX_GENOP_gc_bif2_6:
    case DRUX_GENOP_gc_bif3_7:
    case DRUX_GENOP_make_fun3_3:
    case DRUX_GENOP_bs_create_bin_6:
    case DRUX_GENOP_put_map_assoc_5:
    case DRUX_GENOP_put_map_exact_5:
    case DRUX_GENOP_wait_1:
    case DRUX_GENOP_wait_timeout_2:
        return true;
    default:
        return false;
    }
}

// Where the straight line ends: the frame goes, the slots move, or other
// paths join.
bool ends_line(int opcode)
{
    switch (opcode) {
    case 0:  // a label
    case DRUX_GENOP_trim_2:
    case DRUX_GENOP_deallocate_1:
    case DRUX_GENOP_return_0:
    case DRUX_GENOP_call_last_3:
    case DRUX_GENOP_call_only_2:
    case DRUX_GENOP_call_ext_last_3:
    case DRUX_GENOP_call_ext_only_2:
    case DRUX_GENOP_jump_1:
        return true;
    default:
        return false;
    }
}

// The Y slots an instruction writes: its last operand (the destination of
// moves, gets, builds and guard functions), both registers of a swap,
// every register of init_yregs, the slot of catch and try, both
// destinations of get_list.
std::vector<long> written(const Instruction& ins)
{
    std::vector<long> ys;
    const std::vector<Operand>& ops = ins.operands;
    if (ops.empty())
        return ys;
    switch (ins.opcode) {
    case DRUX_GENOP_init_yregs_1:
        for (const Operand& e : ops[0].elems)
            ys.push_back(yreg(e));
        break;
    case DRUX_GENOP_catch_2:
    case DRUX_GENOP_try_2:
        ys.push_back(yreg(ops[0]));
        break;
    case DRUX_GENOP_swap_2:
    case DRUX_GENOP_get_list_3:
        ys.push_back(yreg(ops[ops.size() - 2]));
        ys.push_back(yreg(ops.back()));
        break;
    default:
        ys.push_back(yreg(ops.back()));
    }
    return ys;
}

// "function line: yN" for each slot that can be seen unwritten.
std::vector<std::string> unwritten_slots(const qasm::Listing& listing)
{
    std::vector<std::string> found;
    for (const qasm::Function& f : listing.functions) {
        const std::vector<Instruction>& body = f.body;
        for (size_t i = 0; i < body.size(); i++) {
            if (body[i].opcode != DRUX_GENOP_allocate_2 && body[i].opcode != DRUX_GENOP_allocate_heap_3)
                continue;
            const long slots = (long)body[i].operands[0].num;
            std::set<long> done;
            for (size_t j = i + 1; j < body.size() && !ends_line(body[j].opcode); j++) {
                if (collects(body[j].opcode)) {
                    for (long y = 0; y < slots; y++)
                        if (!done.count(y))
                            found.push_back(f.name + "/" + std::to_string(f.arity) + " line " +
                                            std::to_string(body[j].line) + ": y" + std::to_string(y));
                    if ((long)done.size() < slots)
                        break;
                }
                for (long y : written(body[j]))
                    if (y >= 0)
                        done.insert(y);
            }
        }
    }
    return found;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
        // Past a label other paths join: not followed.
        {"allocate 1 1\n@l:\n call 1 @g/1\n deallocate 1\n return", {}},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string("module m\nfunction f/1\n") + c.body + "\nfunction g/1\n return\n";
        EXPECT_EQ(unwritten_slots(qasm::parse_listing(text)), c.found) << c.body;
    }
}

TEST(BootListings, EverySlotWrittenBeforeACollection)
{
    int files = 0;
    for (const char* dir : {"/boot", "/lib", "/examples", "/tests/programs", "/bench/programs", "/tests/support"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(DRUX_SOURCE_DIR) + dir)) {
            if (entry.path().extension() != ".qasm")
                continue;
            files++;
            const std::vector<std::string> found = unwritten_slots(qasm::parse_listing(read_file(entry.path())));
            EXPECT_TRUE(found.empty()) << entry.path() << ": " << testing::PrintToString(found);
        }
    }
    EXPECT_GT(files, 20);
}
