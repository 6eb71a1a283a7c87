// The driver API as a driver calls it: a port is opened on a driver the test
// registers, and the test, holding the port lock as a callback would, uses
// the port's output queue, binaries, port data lock, busy limits, time
// slice, timer, monitors, the environment and the registry. The engine runs
// in a process of its own (tests/support/sched_runner.h).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_port.h"
#include "drux/thr/qrts_thr_progress.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

QmbDrvData api_start(QmbDrvPort port, char*, QmbDrvOpenOpts*) { return (QmbDrvData)port; }
void api_exit(QmbDrvData, QmbDrvMonitor*) {}
void api_timeout(QmbDrvData) {}

QmbDrvEntry api_entry_make(void)
{
    QmbDrvEntry e{};
    e.start = api_start;
    e.driver_name = "api_drv";
    e.timeout = api_timeout;
    e.extended_marker = (int)QMB_DRV_EXTENDED_MARKER;
    e.major_version = QMB_DRV_EXTENDED_MAJOR_VERSION;
    e.minor_version = QMB_DRV_EXTENDED_MINOR_VERSION;
    e.driver_flags = QMB_DRV_FLAG_PORT_LOCKING;
    e.process_exit = api_exit;
    return e;
}
QmbDrvEntry api_entry = api_entry_make();

// Runs body with a port of api_drv, locked (as during a callback), whose
// owner is a process that never runs.
void with_port(const std::function<void(Port*, process*)>& body)
{
    drux_test_in_own_process([&] {
        drux_sched_runner_body = [](process*) { return 0; };
        drux_sched_runner_start(1, 1, 1);
        qrts_init_ports(1024, 1, 0, 0, 0);
        add_driver_entry(&api_entry);
        static process* owner;  // where the leak checker sees it
        owner = drux_test_spawn_collectable(sched_test_prios(QRTS_PRIORITY_NORMAL), 256);
        QrtsOpenPortOpts opts;
        memset((void*)&opts, 0, sizeof(opts));
        int kind, value;
        Port* prt = qrts_open_driver(driver_list, owner->id, (char*)"api_drv", &opts, &kind, &value);
        ASSERT_NE(prt, nullptr);
        body(prt, owner);
        // The port goes after thread progress; this thread is no scheduler,
        // so a delay keeps it until the lock is let go.
        QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
        driver_exit(prt, 0);
        qrts_port_unlock(prt);
        qrts_thr_progress_unmanaged_continue(dh);
    });
}

TEST(DriverApi, OutputQueue)
{
    with_port([](Port* prt, process*) {
        EXPECT_EQ(driver_enq(prt, (char*)"x", 0), 0);
        EXPECT_EQ(driver_sizeq(prt), 0);
        // Six entries outgrow the five inline ones.
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(driver_enq(prt, (char*)"abc", 3), 0);
        EXPECT_EQ(driver_sizeq(prt), 18);
        int n;
        SysIOVec* iov = driver_peekq(prt, &n);
        ASSERT_EQ(n, 6);
        EXPECT_EQ(memcmp(iov[5].iov_base, "abc", 3), 0);
        // More than queued: nothing goes; exactly what is queued: empty.
        EXPECT_EQ(driver_deq(prt, 19), -1);
        EXPECT_EQ(driver_deq(prt, 4), 14);
        EXPECT_EQ(driver_deq(prt, 14), 0);
        EXPECT_EQ(driver_peekq(prt, &n), nullptr);
        EXPECT_EQ(n, 0);

        // A vector with a skip that ends in its third entry: the rest of
        // that entry and the next are queued, and the caller's entry moved.
        char a[] = "aa", b[] = "bbb", c[] = "cccc", d[] = "d";
        SysIOVec v[4] = {{a, 2}, {b, 3}, {c, 4}, {d, 1}};
        QmbIOVec ev = {4, 10, v, nullptr};
        ASSERT_EQ(driver_enqv(prt, &ev, 6), 0);
        EXPECT_EQ(v[2].iov_base, (void*)(c + 1));
        EXPECT_EQ(driver_sizeq(prt), 4);
        // Put in front, in the vector's own order.
        SysIOVec w[2] = {{a, 2}, {b, 3}};
        QmbIOVec ew = {2, 5, w, nullptr};
        ASSERT_EQ(driver_pushqv(prt, &ew, 0), 0);
        char out[16];
        QmbIOVec peek;
        ASSERT_EQ(driver_peekqv(prt, &peek), 9);
        EXPECT_EQ(driver_vec_to_buf(&peek, out, sizeof(out)), 9);
        EXPECT_EQ(std::string(out, 9), "aabbbcccd");

        // A binary queued by reference: one count more while it is queued.
        QmbDrvBinary* bin = driver_alloc_binary(0);
        ASSERT_NE(bin, nullptr);
        EXPECT_EQ(driver_binary_get_refc(bin), 1);
        driver_free_binary(bin);
        bin = driver_alloc_binary(5);
        memcpy(bin->orig_bytes, "hello", 5);
        ASSERT_EQ(driver_pushq_bin(prt, bin, 1, 3), 0);
        EXPECT_EQ(driver_binary_get_refc(bin), 2);
        ASSERT_EQ(driver_deq(prt, 3), 9);
        EXPECT_EQ(driver_binary_get_refc(bin), 1);
        driver_free_binary(bin);
        EXPECT_EQ(driver_deq(prt, 9), 0);

        // A port data lock, once per port.
        QmbDrvPDL pdl = driver_pdl_create(prt);
        ASSERT_NE(pdl, nullptr);
        EXPECT_EQ(driver_pdl_create(prt), nullptr);
        driver_pdl_lock(pdl);
        EXPECT_EQ(driver_pdl_get_refc(pdl), 2);
        driver_pdl_unlock(pdl);

        // An invalid port has no queue.
        EXPECT_EQ(driver_sizeq((QmbDrvPort)-1), -1);
        EXPECT_EQ(driver_enq((QmbDrvPort)-1, (char*)"x", 1), -1);
    });
}

TEST(DriverApi, BusyLimitsAndTimeSlice)
{
    with_port([](Port* prt, process*) {
        QmbDrvSizeT low = 0, high = 0;
        qmb_drv_busy_msgq_limits(prt, &low, &high);
        EXPECT_EQ(low, 4096);
        EXPECT_EQ(high, 8192);
        low = 10000;
        high = 0;
        qmb_drv_busy_msgq_limits(prt, &low, &high);
        EXPECT_EQ(low, 10000);
        EXPECT_EQ(high, 10000);
        low = -1;
        qmb_drv_busy_msgq_limits(prt, &low, nullptr);
        low = high = 0;
        qmb_drv_busy_msgq_limits(prt, &low, &high);
        EXPECT_EQ(low, -1);
        EXPECT_EQ(high, -1);

        prt->reds = 0;
        EXPECT_EQ(qmb_drv_consume_timeslice(prt, 0), 0);
        EXPECT_EQ(prt->reds, 40);
        EXPECT_EQ(qmb_drv_consume_timeslice(prt, 250), 1);
        EXPECT_EQ(prt->reds, 4000);
        EXPECT_EQ(qmb_drv_consume_timeslice((QmbDrvPort)-1, 1), -1);

        // No timer: 0 left. (A timer is set on a scheduler; the program
        // suite's echo driver uses one.)
        unsigned long left = 7;
        EXPECT_EQ(driver_read_timer(prt, &left), 0);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(driver_read_timer((QmbDrvPort)-1, &left), -1);

        EXPECT_EQ(get_port_flags(prt), 0);
        EXPECT_EQ(get_port_flags((QmbDrvPort)-1), 0);
    });
}

TEST(DriverApi, MonitorsEnvironmentAndRegistry)
{
    with_port([](Port* prt, process* owner) {
        QmbDrvMonitor mon;
        const Term dead = make_internal_pid_data(1);  // no such process
        EXPECT_EQ(driver_monitor_process(prt, (QmbDrvTermData)dead, &mon), 1);
        EXPECT_EQ(driver_demonitor_process(prt, &mon), 1);
        ASSERT_EQ(driver_monitor_process(prt, (QmbDrvTermData)owner->id, &mon), 0);
        EXPECT_EQ(driver_compare_monitors(&mon, &mon), 0);
        EXPECT_EQ((Term)driver_get_monitored_process(prt, &mon), owner->id);
        EXPECT_EQ(driver_demonitor_process(prt, &mon), 0);
        EXPECT_EQ(driver_demonitor_process(prt, &mon), 1);
        EXPECT_EQ((Term)driver_get_monitored_process(prt, &mon), NIL);

        ASSERT_EQ(qmb_drv_putenv("DRUX_DRIVER_API_TEST", (char*)"value"), 0);
        char buf[16];
        size_t size = 1;
        EXPECT_EQ(qmb_drv_getenv("DRUX_DRIVER_API_TEST", buf, &size), 1);
        size = sizeof(buf);
        EXPECT_EQ(qmb_drv_getenv("DRUX_DRIVER_API_TEST", buf, &size), 0);
        EXPECT_STREQ(buf, "value");
        size = sizeof(buf);
        EXPECT_EQ(qmb_drv_getenv("DRUX_DRIVER_API_NOT_SET", buf, &size), -1);

        EXPECT_STREQ(driver_dl_error(), "Unspecified dynamic library error");

        // The record: only the fields that fit the caller's size.
        QmbDrvSysInfo info;
        memset((void*)&info, 0x55, sizeof(info));
        driver_system_info(&info, 40);
        EXPECT_EQ(info.driver_major_version, 3);
        EXPECT_EQ(info.driver_minor_version, 3);
        EXPECT_STREQ(info.release, "28");
        EXPECT_EQ(info.scheduler_threads, 1);
        EXPECT_EQ(info.nif_major_version, 0x55555555);
        driver_system_info(&info, 51);
        EXPECT_EQ(info.nif_minor_version, 17);
        EXPECT_EQ(info.dirty_scheduler_support, 0x55555555);
        driver_system_info(&info, sizeof(info));
        EXPECT_EQ(info.dirty_scheduler_support, 1);

        QmbDrvEntry never = api_entry;
        EXPECT_EQ(remove_driver_entry(&never), 0);
    });
}

}  // namespace
