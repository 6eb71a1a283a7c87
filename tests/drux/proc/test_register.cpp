// Registered names: registration outcomes and their failure reasons, lookup
// by name with and without exiting processes, unregistration and the
// listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"

namespace {

struct RegisterTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }

    void SetUp() override
    {
        c_p = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
        other = drux_test_spawn(QRTS_PSFLG_ACTIVE);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
    }

    void TearDown() override
    {
        // Every test leaves the table empty again.
        EXPECT_EQ(registered_0(c_p, nullptr), NIL);
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        drux_test_unspawn(other);
        drux_test_unspawn_receiver(c_p);
    }

    // Registers and checks that c_p holds exactly its main lock again.
    int reg(Term name, Term id)
    {
        int res = qrts_register_name(c_p, name, id);
        EXPECT_EQ(qrts_proc_raw_lock_flags(c_p), QRTS_PROC_LOCK_MAIN);
        return res;
    }

    int unreg(Term name) { return qrts_unregister_name(c_p, QRTS_PROC_LOCK_MAIN, nullptr, name); }

    process* c_p = nullptr;
    process* other = nullptr;
};

TEST_F(RegisterTest, RegistrationOutcomes)
{
    process* gone = drux_test_spawn(QRTS_PSFLG_ACTIVE);
    Term dead_pid = gone->id;
    drux_test_unspawn(gone);

    ASSERT_EQ(reg(am_max, c_p->id), 1);
    // Each step runs with the one name above in place.
    const struct {
        const char* what;
        Term name, id;
        Term reason;
    } cases[] = {
        {"undefined is no name", am_undefined, other->id, am_none},
        {"a name must be an atom", make_small(7), other->id, am_none},
        {"a second name for the same process", am_high, c_p->id, am_registered_name},
        {"a name taken by another process", am_max, other->id, am_none},
        {"a process that does not exist", am_low, dead_pid, am_notalive},
        {"a port that does not exist", am_low, make_internal_port_data(1), am_none},
        {"neither a pid nor a port", am_low, am_low, am_none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reg(c.name, c.id), 0);
        EXPECT_EQ(c_p->fvalue, c.reason);
    }
    // Nothing above changed the table.
    EXPECT_EQ(qrts_whereis_name_to_id(c_p, am_max), c_p->id);
    EXPECT_EQ(qrts_whereis_name_to_id(c_p, am_high), am_undefined);
    EXPECT_EQ(qrts_whereis_name_to_id(c_p, am_low), am_undefined);
    EXPECT_EQ(other->reg_name, nullptr);

    // Another process by pid; its main lock is free again afterwards.
    ASSERT_EQ(reg(am_low, other->id), 1);
    EXPECT_EQ(qrts_proc_raw_lock_flags(other), 0u);
    EXPECT_EQ(qrts_whereis_name_to_id(c_p, am_low), other->id);
    EXPECT_EQ(other->reg_name->name, am_low);

    EXPECT_EQ(unreg(am_low), 1);
    EXPECT_EQ(other->reg_name, nullptr);
    EXPECT_EQ(unreg(THE_NON_VALUE), 1);
    EXPECT_EQ(c_p->reg_name, nullptr);
}

TEST_F(RegisterTest, UnregisterWhatIsNotThere)
{
    EXPECT_EQ(unreg(THE_NON_VALUE), 0);  // c_p has no name
    EXPECT_EQ(unreg(am_max), 0);
    ASSERT_EQ(reg(am_max, other->id), 1);
    EXPECT_EQ(unreg(THE_NON_VALUE), 0);  // still c_p's own, which it has not
    EXPECT_EQ(unreg(am_max), 1);
    EXPECT_EQ(unreg(am_max), 0);
    // The name is free for another owner.
    ASSERT_EQ(reg(am_max, c_p->id), 1);
    EXPECT_EQ(unreg(am_max), 1);
}

TEST_F(RegisterTest, LookupLocksAndExitingProcesses)
{
    ASSERT_EQ(reg(am_high, other->id), 1);
    ASSERT_EQ(reg(am_max, c_p->id), 1);

    process* rp = qrts_whereis_process(c_p, QRTS_PROC_LOCK_MAIN, am_high, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS,
                                       0);
    ASSERT_EQ(rp, other);
    EXPECT_EQ(qrts_proc_raw_lock_flags(other), QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(other, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS);

    // The caller itself: only the locks it lacks are taken.
    rp = qrts_whereis_process(c_p, QRTS_PROC_LOCK_MAIN, am_max, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ, 0);
    ASSERT_EQ(rp, c_p);
    EXPECT_EQ(qrts_proc_raw_lock_flags(c_p), QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ);
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MSGQ);

    EXPECT_EQ(qrts_whereis_process(c_p, QRTS_PROC_LOCK_MAIN, am_low, QRTS_PROC_LOCK_MAIN, 0), nullptr);

    // An exiting process is found only when asked for, and then with a
    // reference when that is asked for too.
    qthr_atomic32_read_bor(&other->state, (Sint32)QRTS_PSFLG_EXITING);
    EXPECT_EQ(qrts_whereis_process(c_p, QRTS_PROC_LOCK_MAIN, am_high, QRTS_PROC_LOCK_MAIN, 0), nullptr);
    EXPECT_EQ(qrts_proc_raw_lock_flags(other), 0u);
    Sint refc = qthr_atomic_read(&other->ref_count);
    rp = qrts_whereis_process(c_p, QRTS_PROC_LOCK_MAIN, am_high, 0,
                              QRTS_REG_FLG_ALLOW_EXITING | QRTS_REG_FLG_INC_REFC);
    ASSERT_EQ(rp, other);
    EXPECT_EQ(qthr_atomic_read(&other->ref_count), refc + 1);
    qrts_proc_dec_refc(other);
    qthr_atomic32_read_band(&other->state, ~(Sint32)QRTS_PSFLG_EXITING);

    EXPECT_EQ(unreg(am_high), 1);
    EXPECT_EQ(unreg(am_max), 1);
}

TEST_F(RegisterTest, RegisteredListsEveryName)
{
    ASSERT_EQ(reg(am_high, other->id), 1);
    ASSERT_EQ(reg(am_max, c_p->id), 1);
    std::vector<Term> names;
    for (Term l = registered_0(c_p, nullptr); is_list(l); l = CDR(list_val(l)))
        names.push_back(CAR(list_val(l)));
    std::sort(names.begin(), names.end());
    std::vector<Term> want = {am_high, am_max};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_GT(process_reg_sz(), 0u);
    EXPECT_EQ(unreg(am_high), 1);
    EXPECT_EQ(unreg(am_max), 1);
}

// Threads that each act as their own process register, look up and
// unregister a few shared names at once, taking the table lock against each
// other's process locks: a name found belongs to one of them, the caller's
// own name is found as its own until it gives it up, and nothing is left.
TEST_F(RegisterTest, ConcurrentRegistrations)
{
    const int THREADS = 4, ROUNDS = 300;
    const Term names[] = {am_max, am_high, am_low};
    std::vector<process*> procs;
    for (int t = 0; t < THREADS; t++)
        procs.push_back(drux_test_spawn(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING));
    auto known = [&](Term id) {
        return id == am_undefined ||
               std::any_of(procs.begin(), procs.end(), [id](process* p) { return p->id == id; });
    };
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            process* me = procs[t];
            qrts_proc_lock(me, QRTS_PROC_LOCK_MAIN);
            for (int r = 0; r < ROUNDS; r++) {
                Term name = names[(t + r) % 3];
                int registered = qrts_register_name(me, name, me->id);
                Term owner = qrts_whereis_name_to_id(me, name);
                if ((owner == me->id) != (registered == 1) || !known(owner))
                    faults++;
                process* rp = qrts_whereis_process(me, QRTS_PROC_LOCK_MAIN, names[(t + r + 1) % 3],
                                                   QRTS_PROC_LOCK_MAIN, QRTS_REG_FLG_INC_REFC);
                if (rp) {
                    if (!known(rp->id) || qrts_proc_raw_lock_flags(rp) == 0)
                        faults++;
                    if (rp != me)
                        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
                    qrts_proc_dec_refc(rp);
                }
                if (registered && qrts_unregister_name(me, QRTS_PROC_LOCK_MAIN, nullptr, THE_NON_VALUE) != 1)
                    faults++;
            }
            qrts_proc_unlock(me, QRTS_PROC_LOCK_MAIN);
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(faults.load(), 0);
    for (process* p : procs) {
        EXPECT_EQ(p->reg_name, nullptr);
        drux_test_unspawn(p);
    }
}

}  // namespace
