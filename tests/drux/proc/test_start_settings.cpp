// Start-up settings of the scheduling side: processor topology strings, bind
// types, scheduler keywords, group counts and the process-dictionary size.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_pd_settings.h"
#include "drux/proc/qrts_process_init.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/thr/qrts_aux_work_flags.h"

// Walks the string table through the parser and checks the result code and whether a user topology
// exists afterwards. The strings run one after another against the same global state, so every
// call has to settle that state by itself.
TEST(CpuTopology, StringResults)
{
    // Ranges within one section must agree in length, while a single id is shared by every logical
    // id: "L0-1C0-1P0N0" pairs two logicals with two cores on one processor, but "L0-3T0-1" sets
    // four logicals against two threads and is an id range error. Sharing must still leave
    // entities distinct, so "L0C0:L1C0" fails because both logicals would be core 0, whereas the
    // last string separates them by thread ids. An id of 65536 is already too large.
    const std::vector<std::pair<std::string, int>> cases = {
        {"L0-3", QRTS_INIT_CPU_TOPOLOGY_OK},
        {"L0-1C0-1P0N0", QRTS_INIT_CPU_TOPOLOGY_OK},
        {"L0-3t0-1c0-1", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_RANGE},
        {"L0-3T0-1", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_RANGE},
        {"C0L0", QRTS_INIT_CPU_TOPOLOGY_INVALID_HIERARCHY},
        {"L0,0", QRTS_INIT_CPU_TOPOLOGY_NOT_UNIQUE_LIDS},
        {"L0:L0", QRTS_INIT_CPU_TOPOLOGY_NOT_UNIQUE_LIDS},
        {"", QRTS_INIT_CPU_TOPOLOGY_MISSING},
        {"Lx", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID},
        {"L65536", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID},
        {"L1-", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_RANGE},
        {"L1-70000", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_RANGE},
        {"X0", QRTS_INIT_CPU_TOPOLOGY_INVALID_ID_TYPE},
        {"C0", QRTS_INIT_CPU_TOPOLOGY_MISSING_LID},
        {"L0C0:L1C0", QRTS_INIT_CPU_TOPOLOGY_NOT_UNIQUE_ENTITIES},
        {"L0-1T0", QRTS_INIT_CPU_TOPOLOGY_NOT_UNIQUE_ENTITIES},
        {"L0N0:L1", QRTS_INIT_CPU_TOPOLOGY_INVALID_NODES},
        {"L0-1T0-1C0P0:L2-3T0-1C1P0", QRTS_INIT_CPU_TOPOLOGY_OK},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(qrts_init_cpu_topology_string(text.c_str()), code) << "'" << text << "'";
        int size;
        // A failed string must leave no topology, even right after a good one: the second case is
        // accepted and the third is rejected, so the third also shows that the earlier result does
        // not survive.
        EXPECT_EQ(qrts_user_cpu_topology(&size) != nullptr, code == QRTS_INIT_CPU_TOPOLOGY_OK) << text;
    }
    EXPECT_STREQ(qrts_cpu_topology_error_text(QRTS_INIT_CPU_TOPOLOGY_INVALID_NODES), "invalid nodes declaration");
    // A code with no text of its own gets a fixed fallback string instead of a null pointer.
    EXPECT_STREQ(qrts_cpu_topology_error_text(42), "undefined error");
}

TEST(CpuTopology, EntriesOfAString)
{
    // Two logicals give two entries. Core ids advance with the logical ids, while the single P0
    // and N0 apply to both entries. N follows P here, so the id lands in `node` and
    // `processor_node` stays -1, the value for an id that was not given.
    ASSERT_EQ(qrts_init_cpu_topology_string("L0-1C0-1P0N0"), 0);
    int size;
    const QrtsCpuTopology* t = qrts_user_cpu_topology(&size);
    ASSERT_EQ(size, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(t[i].node, 0);
        EXPECT_EQ(t[i].processor, 0);
        EXPECT_EQ(t[i].processor_node, -1);
        EXPECT_EQ(t[i].core, i);
        EXPECT_EQ(t[i].thread, i);  // no thread kind: threads of their core in order
        EXPECT_EQ(t[i].logical, i);
    }
    // A descending range; processor nodes when N comes before P.
    ASSERT_EQ(qrts_init_cpu_topology_string("L3-0N1P0"), 0);
    // The pointer and size are fetched again because parsing a new string replaces the topology
    // that `t` referred to. The range 3-0 covers four logicals, hence four entries.
    t = qrts_user_cpu_topology(&size);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(t[0].processor_node, 1);
    EXPECT_EQ(t[0].node, -1);
}

TEST(CpuTopology, GroupCounts)
{
    // Start-up order: the processor information first, then the groups.
    int max_dcg, max_rg, conf, onln, avail, quota;
    // The two maxima are fixed numbers, but the processor counts come from the machine running the
    // test, so they are checked against sysconf and against each other. The quota is not a count
    // here but a negative error code.
    qrts_pre_early_init_cpu_topology(&max_dcg, &max_rg, &conf, &onln, &avail, &quota);
    EXPECT_EQ(max_dcg, 256);
    EXPECT_EQ(max_rg, 64);
    ASSERT_GT(conf, 0);
    EXPECT_EQ(conf, qrts_get_cpu_configured(qrts_cpu_topology_info()));
    EXPECT_EQ(conf, (int)sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_LE(onln, conf);
    EXPECT_EQ(avail, onln);
    EXPECT_EQ(quota, -ENOTSUP);

    int mains, readers, dcg;
    // The counts follow from the smaller of the processors configured and the four schedulers
    // asked for. With 8 processors, mains, readers and dcg are each 4; with a single processor
    // they are 1, 0 and 1, since readers drop to none when there is only one main.
    int configured = qrts_early_init_cpu_topology(4, &mains, 64, &readers, 256, &dcg, 0);
    EXPECT_EQ(configured, conf);
    EXPECT_EQ(mains, configured < 4 ? configured : 4);
    EXPECT_EQ(readers, mains > 1 ? mains : 0);
    EXPECT_EQ(dcg, mains > 1 ? mains : 1);
    qrts_early_init_cpu_topology(1, &mains, 64, &readers, 256, &dcg, 0);
    EXPECT_EQ(readers, 0);  // one scheduler: no reader groups
    EXPECT_EQ(dcg, 1);
    // A maximum of 0 wins over the usual minimum of 1, so dcg becomes 0 even though a scheduler
    // exists.
    qrts_early_init_cpu_topology(1, &mains, 64, &readers, 0, &dcg, 0);
    EXPECT_EQ(dcg, 0);
}

TEST(SchedBind, TypeStrings)
{
    // Three outcomes are told apart: "u" is accepted, known types that need binding are reported
    // as not supported, and anything else is a bad type. "uu" shows that the whole string has to
    // match, not just its beginning.
    EXPECT_EQ(qrts_init_scheduler_bind_type_string("u"), QRTS_INIT_SCHED_BIND_TYPE_SUCCESS);
    EXPECT_EQ(qrts_sched_bind_type, QRTS_BIND_TYPE_UNBOUND);
    for (const char* t : {"db", "s", "ps", "ts", "tnnps", "nnps", "nnts", "ns"})
        EXPECT_EQ(qrts_init_scheduler_bind_type_string(t), QRTS_INIT_SCHED_BIND_TYPE_NOT_SUPPORTED) << t;
    EXPECT_EQ(qrts_init_scheduler_bind_type_string("x"), QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE);
    EXPECT_EQ(qrts_init_scheduler_bind_type_string("uu"), QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE);
}

TEST(SchedBind, ThreadCreationAndForkHooks)
{
    // The topology information is global and may already have been set up by an earlier test, so
    // it is initialised only when absent. This lets the test run alone or in any order. Results
    // that do not matter all go to `other`.
    int conf, other;
    if (!qrts_cpu_topology_info())
        qrts_pre_early_init_cpu_topology(&other, &other, &conf, &other, &other, &other);
    // No thread can be bound here, so none is noted as bound; a new thread
    // (or a forked child) told that its creator was bound survives
    // unbinding being refused.
    int bound = qrts_sched_bind_atthrcreate_prepare();
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(qrts_unbind_from_cpu(qrts_cpu_topology_info()), -ENOTSUP);
    qrts_sched_bind_atthrcreate_child(1);
    qrts_sched_bind_atthrcreate_parent(bound);
    int forking = qrts_sched_bind_atfork_prepare();
    EXPECT_EQ(forking, 0);
    qrts_sched_bind_atfork_child(1);
    qrts_sched_bind_atfork_parent(forking);
}

TEST(SchedSettings, EarlyDefaultsAndKeywords)
{
    // Resets the global settings to their defaults, which the checks below rely on; the keyword
    // calls further down change them again.
    qrts_early_init_scheduling(4);
    for (int type = 0; type < QRTS_SCHED_TYPES; type++) {
        EXPECT_EQ(qrts_sched_wakeup_other[type].threshold.load(), (Uint32)QRTS_SCHED_WAKEUP_OTHER_MEDIUM);
        EXPECT_EQ(qrts_sched_wakeup_other[type].type, (Uint32)QRTS_SCHED_WAKEUP_OTHER_TYPE_DEFAULT);
    }
    EXPECT_EQ(qrts_sched_busy_wait[QRTS_SCHED_TYPE_NORMAL].aux_work_spins.load(), 10000u);
    EXPECT_EQ(qrts_sched_busy_wait[QRTS_SCHED_TYPE_DIRTY_CPU].aux_work_spins.load(), 0u);
    EXPECT_EQ(qrts_sched_busy_wait[QRTS_SCHED_TYPE_DIRTY_CPU].first_pass_spins.load(), 10000u);

    // An unknown keyword returns EINVAL and must leave the old threshold in place, which the next
    // check confirms.
    EXPECT_EQ(qrts_sched_set_wakeup_other_threshold(0, "loud"), EINVAL);
    EXPECT_EQ(qrts_sched_wakeup_other[0].threshold.load(), (Uint32)QRTS_SCHED_WAKEUP_OTHER_MEDIUM);
    EXPECT_EQ(qrts_sched_set_wakeup_other_threshold(1, "very_high"), 0);
    EXPECT_EQ(qrts_sched_wakeup_other[1].threshold.load(), (Uint32)QRTS_SCHED_WAKEUP_OTHER_VERY_HIGH);
    EXPECT_EQ(qrts_sched_set_busy_wait_threshold(2, "very_short"), 0);
    EXPECT_EQ(qrts_sched_busy_wait[2].first_pass_spins.load(), 5000u);
    EXPECT_EQ(qrts_sched_set_busy_wait_threshold(2, "forever"), EINVAL);
    EXPECT_EQ(qrts_sched_set_wake_cleanup_threshold("very_lazy"), 0);
    EXPECT_EQ(qrts_sched_wake_cleanup_threshold, 4194304u);
    EXPECT_EQ(qrts_sched_set_wakeup_other_type(0, "fast"), EINVAL);
}

TEST(ProcessInit, AuxWorkFlagNames)
{
    // Seventeen flags take indices 0 to 16, so index 16 is the last valid name. The value 0x8000
    // is bit 15.
    qrts_pre_init_process();
    EXPECT_EQ(qrts_aux_work_no_flags, 17);
    EXPECT_STREQ(qrts_aux_work_flag_names[0], "DELAYED_AW_WAKEUP");
    EXPECT_STREQ(qrts_aux_work_flag_names[13], "MSEG_CACHE_CHECK");
    EXPECT_STREQ(qrts_aux_work_flag_names[16], "DEBUG_WAIT_COMPLETED");
    EXPECT_EQ(QRTS_SSI_AUX_WORK_REAP_PORTS, 0x8000u);
}

TEST(PdSettings, InitialSize)
{
    // Sizes are rounded up to a power of two, with 2 as the smallest: 1 gives 2, 8 stays 8, 9
    // gives 16 and 1000 gives 1024.
    const std::vector<std::pair<Sint64, Uint>> cases = {{1, 2}, {2, 2}, {8, 8}, {9, 16}, {1000, 1024}};
    for (const auto& [n, size] : cases) {
        EXPECT_EQ(qrts_pd_set_initial_size(n), 1);
        EXPECT_EQ(qrts_pd_initial_size, size) << n;
    }
    // Zero, negative and oversized values return 0 and change nothing, so the size is still the
    // 1024 left by the last table case. Reordering the table would change what the final check
    // must expect.
    EXPECT_EQ(qrts_pd_set_initial_size(0), 0);
    EXPECT_EQ(qrts_pd_set_initial_size(-5), 0);
    EXPECT_EQ(qrts_pd_set_initial_size((Sint64)1 << 40), 0);
    EXPECT_EQ(qrts_pd_initial_size, 1024u);
}
