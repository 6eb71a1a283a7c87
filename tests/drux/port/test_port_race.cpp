// Port tasks raced against the port's end on real schedulers: threads
// outside the schedulers queue commands to a port while another thread
// queues the command that ends it (a close or a failure). Every command is
// either run by the driver before the end or aborted with the port, each
// one's buffer is freed either way (the sanitizers' leak check), the driver
// is stopped exactly once per port, and the port leaves the table. Each
// test starts the engine in a process of its own
// (tests/support/sched_runner.h).
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_port.h"
#include "drux/thr/qrts_thr_progress.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

std::atomic<long> started{0}, stopped{0}, executed{0}, after_end{0};

struct RaceState {
    QmbDrvPort port;
    bool ended;  // under the port lock
};

QmbDrvData race_start(QmbDrvPort port, char*, QmbDrvOpenOpts*)
{
    RaceState* st = (RaceState*)driver_alloc(sizeof(RaceState));
    st->port = port;
    st->ended = false;
    started++;
    return (QmbDrvData)st;
}

void race_stop(QmbDrvData data)
{
    stopped++;
    driver_free(data);
}

// Commands: 1 sends the bytes to the connected process; 2 closes the port,
// 3 fails it with a reason.
QmbDrvSSizeT race_control(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char**, QmbDrvSizeT)
{
    RaceState* st = (RaceState*)data;
    if (st->ended)
        after_end++;  // never: nothing runs on a port after its end
    switch (command) {
    case 1:
        executed++;
        driver_output(st->port, buf, len);
        break;
    case 2:
        st->ended = true;
        driver_exit(st->port, 0);
        break;
    case 3:
        st->ended = true;
        driver_failure_atom(st->port, (char*)"boom");
        break;
    }
    return 0;
}

QmbDrvEntry race_entry_make(void)
{
    QmbDrvEntry e{};
    e.start = race_start;
    e.stop = race_stop;
    e.driver_name = "race_drv";
    e.control = race_control;
    e.extended_marker = (int)QMB_DRV_EXTENDED_MARKER;
    e.major_version = QMB_DRV_EXTENDED_MAJOR_VERSION;
    e.minor_version = QMB_DRV_EXTENDED_MINOR_VERSION;
    e.driver_flags = QMB_DRV_FLAG_PORT_LOCKING;
    return e;
}
QmbDrvEntry race_entry = race_entry_make();

// Whether the port is still in the table. This thread is no scheduler: a
// thread-progress delay keeps a record it finds from being freed meanwhile.
bool port_in_table(Term id)
{
    QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
    bool in = qrts_port_lookup_raw(id) != nullptr;
    qrts_thr_progress_unmanaged_continue(dh);
    return in;
}

// Queues command cmd with a buffer of n bytes that the port owns from then.
void queue_command(Term id, unsigned int cmd, QmbDrvSizeT n)
{
    char* buf = (char*)driver_alloc(n);
    memset(buf, 'x', (size_t)n);
    qmb_drv_port_control((QmbDrvTermData)id, cmd, buf, n);
}

TEST(PortRace, CommandsQueuedWhileThePortEndsAreRunOrAbortedAndFreed)
{
    drux_test_in_own_process([] {
        drux_sched_runner_body = [](process*) { return 0; };
        drux_sched_runner_start(4, 1, 1);
        qrts_init_ports(1024, 1, 0, 0, 0);
        add_driver_entry(&race_entry);
        static process* owner;  // where the leak checker sees it
        owner = drux_test_spawn_collectable(sched_test_prios(QRTS_PRIORITY_NORMAL), 256);
        const int rounds = 60;
        const int commands = 150;
        for (int round = 0; round < rounds; round++) {
            QrtsOpenPortOpts opts;
            memset((void*)&opts, 0, sizeof(opts));
            int kind, value;
            Port* prt = qrts_open_driver(driver_list, owner->id, (char*)"race_drv", &opts, &kind, &value);
            ASSERT_NE(prt, nullptr);
            const Term id = prt->id;
            qrts_port_unlock(prt);
            std::vector<std::thread> senders;
            for (int t = 0; t < 2; t++)
                senders.emplace_back([id] {
                    for (int k = 0; k < commands; k++)
                        queue_command(id, 1, 8);
                });
            // The end comes somewhere among the commands.
            std::thread ender([id, round] {
                for (int k = 0; k < commands / 2; k++)
                    sched_yield();
                queue_command(id, round % 2 ? 2 : 3, 1);
            });
            for (std::thread& s : senders)
                s.join();
            ender.join();
            // Bounded: the schedulers run the port's last tasks.
            for (long spin = 0; port_in_table(id) && spin < 100000000; spin++)
                sched_yield();
            ASSERT_FALSE(port_in_table(id)) << "round " << round;
        }
        // A port's stop runs before it leaves the table.
        EXPECT_EQ(started.load(), rounds);
        EXPECT_EQ(stopped.load(), rounds);
        EXPECT_EQ(after_end.load(), 0);
        EXPECT_GT(executed.load(), 0);
        EXPECT_LE(executed.load(), 2L * commands * rounds);
    });
}

}  // namespace
