// Registered names of ports, over test ports in place of the ports'
// stand-in: registration, lookup with the port locked and unregistration
// keep the lock order (the table, then process locks, then the port),
// which the lock-rank check of the test builds enforces, also while a port
// is busy and when the caller holds a port itself.
#include <gtest/gtest.h>

#include <atomic>

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_register.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"
#include "tests/support/thread_init.h"
#include "threads/include/internal/qthr_mutex.h"

// A test port: its id, its lock (ranked as every port's) and its name.
struct Port {
    Term id;
    qthr_mutex mtx;
    QrtsRegProc* name;
};

namespace {

Port ports[2];
// Raised just before a port lock is waited for.
std::atomic<int> port_waits{0};

Port* find(Term id)
{
    for (Port& pt : ports)
        if (pt.id == id)
            return &pt;
    return nullptr;
}

}  // namespace

Port* qrts_reg_port_lookup_open(Term id) { return find(id); }
Port* qrts_reg_port_lookup_lock_open(Term id)
{
    Port* pt = find(id);
    if (pt)
        qrts_reg_port_lock(pt);
    return pt;
}
Term qrts_reg_port_id(Port* pt) { return pt->id; }
QrtsRegProc** qrts_reg_port_name_field(Port* pt) { return &pt->name; }
void qrts_reg_port_lock(Port* pt)
{
    port_waits++;
    qthr_mutex_lock(&pt->mtx);
}
void qrts_reg_port_unlock(Port* pt) { qthr_mutex_unlock(&pt->mtx); }
void qrts_reg_port_trace(Port*, Term, Term) {}

namespace {

bool locked(Port* pt)
{
    if (qthr_mutex_trylock(&pt->mtx) != 0)
        return true;
    qthr_mutex_unlock(&pt->mtx);
    return false;
}

// Every case in a process of its own: a broken order ends it.
TEST(RegisterPorts, LockOrderHolds)
{
    drux_test_in_own_process([] {
        drux_test_init_process_table();
        for (int i = 0; i < 2; i++) {
            ports[i].id = make_internal_port_data(1 + i);
            const qthr_mutex_opt opt = {QTHR_LOCK_RANK_PORT, (Uint32)i};
            ASSERT_EQ(qthr_mutex_init_opt(&ports[i].mtx, &opt), 0);
        }
        Port* a = &ports[0];
        Port* b = &ports[1];
        process* c_p = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
        ASSERT_EQ(qrts_register_name(c_p, am_max, a->id), 1);
        ASSERT_EQ(qrts_register_name(c_p, am_low, b->id), 1);
        EXPECT_EQ(qrts_whereis_name_to_id(c_p, am_max), a->id);

        // Lookup with the port locked, while another thread holds it: the
        // lookup waits for it and gets it.
        qthr_mutex_lock(&a->mtx);
        int waits = port_waits.load();
        Port* found = nullptr;
        bool held = false;
        DruxTestThread looker([&] {
            qrts_whereis_name(nullptr, 0, am_max, nullptr, 0, 0, &found, 1);
            held = found && qthr_mutex_trylock(&found->mtx) != 0;
            if (found)
                qrts_reg_port_unlock(found);
        });
        while (port_waits.load() == waits)
            sched_yield();
        qthr_mutex_unlock(&a->mtx);
        looker.join();
        EXPECT_EQ(found, a);
        EXPECT_TRUE(held) << "returned locked";

        // A port unregisters its own name holding its lock, outside any
        // process; and another port's name while holding its own.
        qrts_reg_port_lock(a);
        EXPECT_EQ(qrts_unregister_name(nullptr, 0, a, am_max), 1);
        EXPECT_EQ(qrts_unregister_name(nullptr, 0, a, am_low), 1);
        EXPECT_TRUE(locked(a)) << "the caller's port is locked again";
        EXPECT_FALSE(locked(b));
        qrts_reg_port_unlock(a);
        EXPECT_EQ(a->name, nullptr);
        EXPECT_EQ(b->name, nullptr);
        EXPECT_EQ(qrts_whereis_name_to_id(c_p, am_max), am_undefined);
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
        drux_test_unspawn_receiver(c_p);
    });
}

}  // namespace
