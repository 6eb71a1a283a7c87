// The lock order: ranked locks taken out of order end the process with a
// report that names both locks and their ranks; trylocks, unranked locks and
// locks already released stay out of the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "threads/include/internal/qthr_lock_rank.h"
#include "threads/include/internal/qthr_mutex.h"

namespace {

// The locks a case works on: two mutexes of different ranks, a read/write
// mutex ranked below both, and an unranked mutex.
struct Locks {
    qthr_mutex atom, literals, plain;
    qthr_rwmutex nodes;
    Locks()
    {
        const qthr_mutex_opt atom_opt = {QTHR_LOCK_RANK_ATOM_TABLE};
        const qthr_mutex_opt literals_opt = {QTHR_LOCK_RANK_GLOBAL_LITERALS};
        qthr_rwmutex_opt nodes_opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
        nodes_opt.rank = QTHR_LOCK_RANK_NODE_TABLE;
        EXPECT_EQ(qthr_mutex_init_opt(&atom, &atom_opt), 0);
        EXPECT_EQ(qthr_mutex_init_opt(&literals, &literals_opt), 0);
        EXPECT_EQ(qthr_mutex_init(&plain), 0);
        EXPECT_EQ(qthr_rwmutex_init_opt(&nodes, &nodes_opt), 0);
    }
    // Each case's locks are new ones, also to the race detector.
    ~Locks()
    {
        EXPECT_EQ(qthr_mutex_destroy(&atom), 0);
        EXPECT_EQ(qthr_mutex_destroy(&literals), 0);
        EXPECT_EQ(qthr_mutex_destroy(&plain), 0);
        EXPECT_EQ(qthr_rwmutex_destroy(&nodes), 0);
    }
};

// One step: an operation letter and a lock letter. Operations: l lock,
// t trylock, u unlock (mutexes); r read lock, w write lock, R read unlock,
// W write unlock (the read/write mutex). Locks: a atom_table, g
// global_literals, p unranked, n node_table.
void run(Locks& k, const std::string& steps)
{
    for (size_t i = 0; i + 1 < steps.size(); i += 3) {
        char op = steps[i], which = steps[i + 1];
        qthr_mutex* m = which == 'a' ? &k.atom : which == 'g' ? &k.literals : &k.plain;
        switch (op) {
        case 'l':
            qthr_mutex_lock(m);
            break;
        case 't':
            ASSERT_EQ(qthr_mutex_trylock(m), 0);
            break;
        case 'u':
            qthr_mutex_unlock(m);
            break;
        case 'r':
            qthr_rwmutex_rlock(&k.nodes);
            break;
        case 'w':
            qthr_rwmutex_rwlock(&k.nodes);
            break;
        case 'R':
            qthr_rwmutex_runlock(&k.nodes);
            break;
        case 'W':
            qthr_rwmutex_rwunlock(&k.nodes);
            break;
        }
    }
}

std::string rank_text(qthr_lock_rank rank, int key = 0)
{
    return std::string(qthr_lock_rank_name(rank)) + " \\(rank " + std::to_string((int)rank) + ", key " +
           std::to_string(key) + "\\)";
}

std::string violation(qthr_lock_rank taking, qthr_lock_rank holding)
{
    return "^Lock order violated: taking " + rank_text(taking) + " while holding " + rank_text(holding) + "\n";
}

struct OrderCase {
    const char* steps;    // space-separated steps, each ends with every lock released
    std::string dies_with;  // empty: the steps run to the end
};

}  // namespace

TEST(LockRankDeathTest, OrderIsCheckedOnEveryWaitingAcquire)
{
    if (!QTHR_LOCK_CHECK)
        GTEST_SKIP() << "the lock-order check is compiled into the test builds only";
    const std::vector<OrderCase> cases = {
        {"la lg ug ua", ""},                                             // in rank order
        {"lg la", violation(QTHR_LOCK_RANK_ATOM_TABLE, QTHR_LOCK_RANK_GLOBAL_LITERALS)},
        {"lg ug la ua", ""},                                             // a released lock is gone
        {"lg ta ua ug", ""},                                             // a trylock may go against the order
        {"lg ta rn", violation(QTHR_LOCK_RANK_NODE_TABLE, QTHR_LOCK_RANK_GLOBAL_LITERALS)},  // and then counts as held
        {"la wn", violation(QTHR_LOCK_RANK_NODE_TABLE, QTHR_LOCK_RANK_ATOM_TABLE)},
        {"rn la lg ug ua Rn", ""},
        {"wn rn", violation(QTHR_LOCK_RANK_NODE_TABLE, QTHR_LOCK_RANK_NODE_TABLE)},  // one rank, one key
        {"lg lp la", violation(QTHR_LOCK_RANK_ATOM_TABLE, QTHR_LOCK_RANK_GLOBAL_LITERALS)},
        {"lg lp up ug lp la ua up", ""},                                 // unranked locks stand outside
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.steps);
        if (c.dies_with.empty()) {
            Locks k;
            run(k, c.steps);
        } else {
            EXPECT_DEATH(
                {
                    Locks k;
                    run(k, c.steps);
                },
                c.dies_with);
        }
    }
}

// Locks of one rank that are held together go in key order.
TEST(LockRankDeathTest, KeysOrderLocksOfOneRank)
{
    if (!QTHR_LOCK_CHECK)
        GTEST_SKIP() << "the lock-order check is compiled into the test builds only";
    // Only their addresses name the locks.
    int first = 0, second = 0;
    qthr_lock_check_wait(&first, QTHR_LOCK_RANK_DIST_ENTRY, 1);
    qthr_lock_check_wait(&second, QTHR_LOCK_RANK_DIST_ENTRY, 2);
    qthr_lock_check_released(&second, QTHR_LOCK_RANK_DIST_ENTRY);
    qthr_lock_check_released(&first, QTHR_LOCK_RANK_DIST_ENTRY);
    // Many at once, as check-I/O's table growth takes its 128 stripes: in
    // key order they pass; released in any order, they leave nothing held.
    std::vector<int> stripes(200);
    for (size_t i = 0; i < stripes.size(); i++)
        qthr_lock_check_wait(&stripes[i], QTHR_LOCK_RANK_CHECK_IO_STRIPE, i);
    for (size_t i = 0; i < stripes.size(); i += 2)
        qthr_lock_check_released(&stripes[i], QTHR_LOCK_RANK_CHECK_IO_STRIPE);
    for (size_t i = stripes.size() - 1; i < stripes.size(); i -= 2)
        qthr_lock_check_released(&stripes[i], QTHR_LOCK_RANK_CHECK_IO_STRIPE);
    qthr_lock_check_wait(&first, QTHR_LOCK_RANK_CHECK_IO_GROW, 0);
    qthr_lock_check_released(&first, QTHR_LOCK_RANK_CHECK_IO_GROW);
    EXPECT_DEATH(
        {
            qthr_lock_check_wait(&second, QTHR_LOCK_RANK_DIST_ENTRY, 2);
            qthr_lock_check_wait(&first, QTHR_LOCK_RANK_DIST_ENTRY, 1);
        },
        "^Lock order violated: taking " + rank_text(QTHR_LOCK_RANK_DIST_ENTRY, 1) + " while holding " +
            rank_text(QTHR_LOCK_RANK_DIST_ENTRY, 2) + "\n");
}
