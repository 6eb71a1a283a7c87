// The catch table: growth of the staging table while the active one keeps
// its array, chains of a module's catches, reuse of freed indexes, and the
// errors that mean a corrupt stack or chain.
#include <gtest/gtest.h>

#include <vector>

#include "drux/code/drux_catches.h"
#include "drux/code/qrts_code_ix.h"
#include "tests/support/code_tables_support.h"

namespace {

// Handlers: addresses inside a module's code.
const byte module_code[4096] = {};

const void* handler(int i) { return module_code + i % 4096; }

struct Catches : testing::Test {
    void SetUp() override { test_boot_code_tables(); }
};

// The first test of the program: the tables have their initial capacity.
TEST_F(Catches, The1025thCatchGrowsTheStagingTableTo2048)
{
    qrts_start_staging_code_ix(0);
    int head = -1;
    for (int i = 0; i < 1025; i++) {
        DruxCatchEntry* entry;
        const int ix = drux_catches_cons(handler(i), head, &entry);
        EXPECT_EQ(ix, i);
        EXPECT_EQ(entry->handler, handler(i));
        EXPECT_EQ(entry->next, head);
        head = ix;
    }
    EXPECT_EQ(drux_catches_car_staging(1024), handler(1024));
    EXPECT_EQ(drux_catches_car_staging(0), handler(0));
    // The active table keeps the old array of 1024 until its copy is replaced.
    EXPECT_DEATH(drux_catches_car(1024), "drux_catches_car: index 0x400 is out of range");

    for (int i = 1025; i < 2048; i++)
        head = drux_catches_cons(handler(i), head, nullptr);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    EXPECT_EQ(drux_catches_car(2047), handler(2047));
    EXPECT_DEATH(drux_catches_car(2048), "drux_catches_car: index 0x800 is out of range");

    // The old array goes once no copy uses it; the catches stay.
    test_commit_code();
    test_commit_code();
    EXPECT_EQ(drux_catches_car(1000), handler(1000));
    qrts_start_staging_code_ix(0);
    drux_catches_delmod(head, module_code, sizeof module_code, qrts_staging_code_ix());
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}

TEST_F(Catches, FreedIndexesAreHandedOutAgainBeforeNewOnes)
{
    qrts_start_staging_code_ix(0);
    std::vector<int> chain;
    int head = -1;
    for (int i = 0; i < 3; i++) {
        head = drux_catches_cons(handler(i), head, nullptr);
        chain.push_back(head);
    }
    const int next_new = chain.back() + 1;
    drux_catches_delmod(head, module_code, sizeof module_code, qrts_staging_code_ix());
    EXPECT_EQ(drux_catches_car_staging((unsigned)head), nullptr);
    // The free list runs from the last freed entry (the chain's tail).
    EXPECT_EQ(drux_catches_cons(handler(7), -1, nullptr), chain[0]);
    EXPECT_EQ(drux_catches_cons(handler(8), -1, nullptr), chain[1]);
    EXPECT_EQ(drux_catches_cons(handler(9), -1, nullptr), chain[2]);
    EXPECT_EQ(drux_catches_cons(handler(10), -1, nullptr), next_new);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    EXPECT_EQ(drux_catches_car((unsigned)chain[1]), handler(8));
    // Nothing for a module without catches.
    drux_catches_delmod(-1, module_code, 0, qrts_active_code_ix());
}

TEST_F(Catches, ACorruptChainEndsTheRuntime)
{
    qrts_start_staging_code_ix(0);
    const int inside = drux_catches_cons(handler(0), -1, nullptr);
    const int outside = drux_catches_cons(module_code + sizeof module_code, inside, nullptr);
    const int dangling = drux_catches_cons(handler(1), 1 << 20, nullptr);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
    const unsigned ix = qrts_active_code_ix();
    EXPECT_DEATH(drux_catches_delmod(outside, module_code, sizeof module_code, ix),
                 "drux_catches_delmod: item 0x[0-9a-f]+ has cp 0x[0-9a-f]+ which is not in module's range "
                 "\\[0x[0-9a-f]+,0x[0-9a-f]+\\[");
    EXPECT_DEATH(drux_catches_delmod(dangling, module_code, sizeof module_code, ix),
                 "drux_catches_delmod: index 0x100000 is out of range");
    EXPECT_DEATH(drux_catches_car(1u << 31), "drux_catches_car: index 0x80000000 is out of range");
}

}  // namespace
