// The process record: an empty process and what its clean-up releases, the
// process table's set-up of a new process, and the identifier a scheduler
// reports as the one it runs.
#include <gtest/gtest.h>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/bits/qrts_binary.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/support/proc_support.h"

namespace {

struct ProcessTest : testing::Test {
    void SetUp() override { drux_test_init_process_table(); }
};

// A BinRef of bin at hp, linked into oh.
void link_bin_ref(Term* hp, Binary* bin, OffHeap* oh)
{
    BinRef* br = (BinRef*)hp;
    br->thing_word = HEADER_BIN_REF;
    br->val = bin;
    qrts_bin_inc_refc(bin);
    qrts_offheap_link(oh, hp);
}

TEST_F(ProcessTest, EmptyProcessIsUnlockedUnreachableAndReleasesWhatItCollected)
{
    process p;
    qrts_init_empty_process(&p);
    EXPECT_EQ(p.id, QRTS_INVALID_PID);
    EXPECT_EQ(qrts_proc_lookup_raw(p.id), nullptr);
    EXPECT_EQ(qrts_proc_read_state(&p), (Uint32)QRTS_PRIORITY_NORMAL);
    EXPECT_EQ(qrts_proc_raw_lock_flags(&p), 0u);
    qrts_proc_lock(&p, QRTS_PROC_LOCKS_ALL);
    qrts_proc_unlock(&p, QRTS_PROC_LOCKS_ALL);
    EXPECT_EQ(p.live_frag_end, QRTS_INVALID_HFRAG_PTR);
    EXPECT_EQ(p.priv_queues.msgq_last, &p.priv_queues.msgq_first);
    EXPECT_EQ(p.in_queue.last, &p.in_queue.first);

    // A fragment with a BinRef on the process's off-heap list, another on
    // its writable-binary list: the clean-up drops both counts.
    Binary* bin = qrts_bin_nrml_alloc(64);
    HeapFragment* hf = new_message_buffer(2 * BIN_REF_SIZE);
    p.heap_frags = hf;
    link_bin_ref(hf->mem, bin, &p.off_heap);
    OffHeap writable{};
    link_bin_ref(hf->mem + BIN_REF_SIZE, bin, &writable);
    p.writable_bins = writable.first;
    EXPECT_EQ(bin->refc.load(), 3);
    qrts_cleanup_empty_process(&p);
    EXPECT_EQ(bin->refc.load(), 1);
    EXPECT_EQ(p.heap_frags, nullptr);
    qrts_bin_release(bin);
}

TEST_F(ProcessTest, TableSetUpMakesThePidFromTheSlotAndHoldsEveryLock)
{
    QrtsRunQueue* rq = (QrtsRunQueue*)(UWord)0x1000;  // never dereferenced here
    process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    QrtsProcTabInit init = {p, QRTS_PRIORITY_HIGH | QRTS_PSFLG_ACTIVE, rq, 1};
    ASSERT_EQ(qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element), 1);
    EXPECT_TRUE(is_internal_pid(p->id));
    EXPECT_EQ(qrts_proc_lookup_raw(p->id), p);
    EXPECT_EQ(qrts_ptab_pix2intptr_acqb(&qrts_proc, qrts_ptab_id2pix(&qrts_proc, p->id)), (QrtsPTabElement*)p);
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), 1);
    EXPECT_EQ(qrts_proc_raw_lock_flags(p), (Uint32)QRTS_PROC_LOCKS_ALL);
    EXPECT_EQ(qrts_proc_read_state(p), QRTS_PRIORITY_HIGH | QRTS_PSFLG_ACTIVE);
    EXPECT_EQ(qrts_proc_runq(p), rq);
    EXPECT_EQ(qthr_atomic_read(&p->run_queue) & 1, 1);  // bound
    EXPECT_LE(p->birth_interval, qrts_current_interval_nob(&qrts_proc.interval));
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    drux_test_unspawn(p);
}

TEST_F(ProcessTest, SchedulerReportsWhatItRuns)
{
    QrtsSchedulerData esdp{};
    EXPECT_EQ(qrts_scheduler_current_id(&esdp), NIL);
    QrtsPTabElement port{};
    port.id = make_internal_port_data(77);
    esdp.current_port = (Port*)&port;
    EXPECT_EQ(qrts_scheduler_current_id(&esdp), port.id);
    process* p = drux_test_spawn(QRTS_PRIORITY_NORMAL);
    esdp.current_process = p;
    EXPECT_EQ(qrts_scheduler_current_id(&esdp), p->id);
    drux_test_unspawn(p);
}

}  // namespace
