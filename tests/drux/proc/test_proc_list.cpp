// Process lists and process-specific data: a list element tells a process
// from a later one with the same pid, the circular list operations and the
// dump, and the data array made once when threads race to make it.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>

#include "drux/proc/qrts_proc_list.h"
#include "tests/support/proc_support.h"
#include "tests/support/thread_init.h"

namespace {

struct ProcListTest : testing::Test {
    void SetUp() override { drux_test_init_process_table(); }
};

std::string dump(QrtsProcList* list)
{
    std::string out;
    auto append = [](void* arg, const char* buf, size_t len) {
        ((std::string*)arg)->append(buf, len);
        return (int)len;
    };
    qrts_proclist_dump(qrts_print_callback(append), &out, list);
    return out;
}

std::string pid_text(Term pid)
{
    char buf[64];
    qrts_sprintf(buf, "%T", pid);
    return buf;
}

// A later process that gets the same pid (the next data set back to the
// old one) is not taken for the one the element remembers.
TEST_F(ProcListTest, ReusedPidWithALaterBirthDoesNotMatch)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    Term pid = p->id;
    QrtsProcList* plp = qrts_proclist_create(p);
    EXPECT_EQ(plp->pid, pid);
    EXPECT_TRUE(qrts_proclist_same(plp, p));
    QrtsProcList* copy = qrts_proclist_copy(plp);
    drux_test_unspawn(p);

    Uint64 data = qrts_ptab_number2data(&qrts_proc, internal_pid_data(pid));
    ASSERT_EQ(qrts_ptab_test_next_id(&qrts_proc, 1, data - 1), (Sint64)data);
    process* q = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    ASSERT_EQ(q->id, pid);
    EXPECT_GT(q->birth_interval, plp->started_interval);
    EXPECT_FALSE(qrts_proclist_same(plp, q));
    EXPECT_FALSE(qrts_proclist_same(copy, q));
    qrts_proclist_destroy(plp);
    qrts_proclist_destroy(copy);
    drux_test_unspawn(q);
}

// A process already leaving the table is remembered by its record.
TEST_F(ProcListTest, ElementOfAFreeProcessHoldsItsRecord)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL | QRTS_PSFLG_FREE);
    QrtsProcList* plp = qrts_proclist_create(p);
    EXPECT_EQ(plp->pid, (Term)(UWord)p);
    EXPECT_EQ(qrts_proclist_pid(plp), p->id);
    EXPECT_TRUE(qrts_proclist_same(plp, p));
    EXPECT_EQ(dump(plp->next = plp->prev = plp), pid_text(p->id) + "\n");
    qrts_proclist_destroy(plp);
    drux_test_unspawn(p);
}

TEST_F(ProcListTest, CircularListOperationsAndDump)
{
    process* procs[3];
    QrtsProcList* els[3];
    QrtsProcList* list = nullptr;
    EXPECT_EQ(dump(list), "\n");
    for (int i = 0; i < 3; i++) {
        procs[i] = drux_test_spawn(QRTS_PRIORITY_NORMAL);
        els[i] = qrts_proclist_create(procs[i]);
        qrts_proclist_store_last(&list, els[i]);
    }
    EXPECT_EQ(qrts_proclist_peek_first(list), els[0]);
    EXPECT_EQ(list->prev, els[2]);
    EXPECT_EQ(dump(list), pid_text(procs[0]->id) + pid_text(procs[1]->id) + pid_text(procs[2]->id) + "\n");

    qrts_proclist_delete(&list, els[1]);
    EXPECT_EQ(dump(list), pid_text(procs[0]->id) + pid_text(procs[2]->id) + "\n");
    qrts_proclist_delete(&list, els[0]);  // the head moves on
    EXPECT_EQ(list, els[2]);
    EXPECT_EQ(list->next, els[2]);
    qrts_proclist_delete(&list, els[2]);
    EXPECT_EQ(list, nullptr);
    for (int i = 0; i < 3; i++) {
        qrts_proclist_destroy(els[i]);
        drux_test_unspawn(procs[i]);
    }
}

// ---------------------------------------------------------------------------
// Process-specific data

TEST_F(ProcListTest, DataArrayIsMadeOnTheFirstNonNullValue)
{
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    int a, b;
    EXPECT_EQ(qrts_psd_get(p, QRTS_PSD_DIST_ENTRY), nullptr);
    EXPECT_EQ(qrts_psd_set(p, QRTS_PSD_DIST_ENTRY, nullptr), nullptr);
    EXPECT_EQ(qthr_atomic_read(&p->proc_data), 0);
    EXPECT_EQ(qrts_psd_set(p, QRTS_PSD_DIST_ENTRY, &a), nullptr);
    EXPECT_EQ(qrts_psd_get(p, QRTS_PSD_DIST_ENTRY), &a);
    EXPECT_EQ(qrts_psd_set(p, QRTS_PSD_DIST_ENTRY, &b), &a);
    EXPECT_EQ(qrts_psd_get(p, QRTS_PSD_SIG_DATA), nullptr);
    EXPECT_EQ(qrts_psd_get(p, QRTS_PSD_DIST_ENTRY), &b);
    qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, (void*)qthr_atomic_read(&p->proc_data));
    drux_test_unspawn(p);
}

// Two threads that set different slots of a process without data at the
// same moment end with one array holding both values.
TEST_F(ProcListTest, ThreadsRacingToMakeTheArrayEndWithOne)
{
    const int rounds = 200;
    int values[2];
    for (int r = 0; r < rounds; r++) {
        // Both threads are running before either sets its slot.
        process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
        std::atomic<int> ready{0};
        auto body = [&](int slot, int* value) {
            ready.fetch_add(1);
            while (ready.load() < 2)
                sched_yield();
            qrts_psd_set(p, slot, value);
        };
        DruxTestThread t1([&] { body(QRTS_PSD_ERROR_HANDLER, &values[0]); });
        DruxTestThread t2([&] { body(QRTS_PSD_SCHED_ID, &values[1]); });
        t1.join();
        t2.join();
        EXPECT_EQ(qrts_psd_get(p, QRTS_PSD_ERROR_HANDLER), &values[0]);
        EXPECT_EQ(qrts_psd_get(p, QRTS_PSD_SCHED_ID), &values[1]);
        qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, (void*)qthr_atomic_read(&p->proc_data));
        drux_test_unspawn(p);
    }
}

}  // namespace
