// Node monitors: requests to watch a node and their withdrawals over one or
// two connections of the node, then each connection's teardown sending its
// monitor-downs, as one table of scenarios (the nodedown messages the
// watcher gets, in the place of the signals, and nothing left behind); a
// watcher that exits while holding node monitors; and a subscriber to every
// node that subscribed several times getting one message per subscription.
#include <gtest/gtest.h>

#include <vector>

#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_node_monitor.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_internal.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "tests/support/later_ops_at_once.h"
#include "tests/support/live_blocks.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"

namespace {

const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

// The connection's side: a container per connection of the node.
struct Connection {
    QrtsMonLinkDist* dist;

    Connection(Term node, Uint32 id) : dist(qrts_mon_link_dist_create(node)) { dist->connection_id = id; }

    long listed() const
    {
        long n = 0;
        qrts_monitor_list_foreach((QrtsMonitor*)dist->monitors, [](QrtsMonitor*, void* n, Sint) {
            return ++*(long*)n, 1;
        }, &n);
        return n;
    }

    // What the connection's teardown does: the container is dead from now
    // on; each half in it is taken out and sent back to its watcher as a
    // monitor-down; the connection's reference goes.
    void teardown()
    {
        qthr_mutex_lock(&dist->mtx);
        qthr_atomic32_set(&dist->alive, 0);
        qthr_mutex_unlock(&dist->mtx);
        qrts_monitor_list_foreach_delete(
            (QrtsMonitor**)&dist->monitors,
            [](QrtsMonitor* mon, void* node, Sint) {
                qrts_proc_sig_send_monitor_down(nullptr, (Term)(UWord)node, mon, am_noconnection);
                return 1;
            },
            (void*)(UWord)dist->nodename);
        qrts_mon_link_dist_dec_refc(dist);
        dist = nullptr;
    }
};

struct NodeMonitorTest : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        test_terms_init();
    }

    DruxTestLiveBlocks live{QRTS_ALC_T_MONITOR_EXTENDED, QRTS_ALC_T_MONITOR_LINK_DIST};
    TestProcess scratch{1024};
    Term node = test_term(&scratch.p, "'far@away'");

    static void handle(process* p) { drux_test_handle_signals(p, 1000, 1000); }

    static void send(process* p, Term msg) { qrts_proc_sig_send_altact_msg(p, p->id, p->id, msg, NIL, 0); }

    // The message queue holds want, and its length agrees.
    static void expect_messages(process* p, const std::vector<Term>& want)
    {
        drux_test_expect_messages(p, want);
        EXPECT_EQ(p->priv_queues.msgq_len, (Sint)want.size());
    }
};

// Requests (add), withdrawals (remove) and teardowns over the connections 1
// and 2 of one node, in order (a queued down is a teardown whose signals
// the watcher handles only at the next down); after each down the watcher
// has handled its signals and holds `total` nodedown messages, each
// from the system with token undefined, between the messages sent before
// and after. At the end no monitor, half or container is left.
TEST_F(NodeMonitorTest, ScenarioTable)
{
    enum What { ADD, REMOVE, DOWN, DOWN_QUEUED };
    struct Step {
        What what;
        int conn;
        int total;  // DOWN: nodedown messages so far (else 0)
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"three requests, three messages", {{ADD, 1, 0}, {ADD, 1, 0}, {ADD, 1, 0}, {DOWN, 1, 3}}},
        {"two requests, one withdrawn", {{ADD, 1, 0}, {ADD, 1, 0}, {REMOVE, 1, 0}, {DOWN, 1, 1}}},
        {"every request withdrawn", {{ADD, 1, 0}, {REMOVE, 1, 0}, {DOWN, 1, 0}}},
        {"withdrawn while the down is queued", {{ADD, 1, 0}, {DOWN_QUEUED, 1, 0}, {REMOVE, 1, 0}, {DOWN, 1, 0}}},
        // Reconnected: the first connection's monitor waits behind the
        // second's with its own count.
        {"earlier connection down first",
         {{ADD, 1, 0}, {ADD, 1, 0}, {ADD, 2, 0}, {DOWN, 1, 2}, {ADD, 2, 0}, {DOWN, 2, 4}}},
        {"current connection down first, the earlier one takes its place",
         {{ADD, 1, 0}, {ADD, 2, 0}, {ADD, 2, 0}, {DOWN, 2, 2}, {REMOVE, 1, 0}, {DOWN, 1, 2}}},
        {"current one withdrawn, the earlier one takes its place",
         {{ADD, 1, 0}, {ADD, 2, 0}, {REMOVE, 2, 0}, {DOWN, 2, 0}, {DOWN, 1, 1}}},
    };
    Term nodedown = test_term(&scratch.p, "{nodedown, 'far@away'}");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 4096);
        Connection conns[2] = {{node, 1}, {node, 2}};
        send(p, am_first);
        int total = 0;
        for (const Step& s : r.steps) {
            Connection& c = conns[s.conn - 1];
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
            if (s.what == ADD)
                qrts_node_monitor_add(&p->monitors, p->id, node, c.dist);
            else if (s.what == REMOVE)
                qrts_node_monitor_remove(&p->monitors, node);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            if (s.what == DOWN_QUEUED) {
                c.teardown();
            } else if (s.what == DOWN) {
                if (c.dist)
                    c.teardown();
                handle(p);
                total = s.total;
                std::vector<Term> want = {am_first};
                want.insert(want.end(), total, nodedown);
                expect_messages(p, want);
            }
        }
        for (Connection& c : conns) {
            if (c.dist)
                c.teardown();
        }
        send(p, am_last);
        handle(p);
        for (qmb_mesg* m = p->priv_queues.msgq_first->next; m && m->next; m = m->next) {
            EXPECT_EQ(qrts_msg_token(m), am_undefined);
            EXPECT_EQ(qrts_msg_from(m), am_system);
        }
        std::vector<Term> want = {am_first};
        want.insert(want.end(), total, nodedown);
        want.push_back(am_last);
        expect_messages(p, want);
        EXPECT_EQ(p->monitors, nullptr);
        drux_test_unspawn_receiver(p);
        EXPECT_EQ(live.live(), 0);
    }
}

// A watcher that exits holding node monitors over two connections (the
// first one's displaced by the second's) and a monitor-down already queued
// from a third: the containers are left empty and everything is freed.
TEST_F(NodeMonitorTest, ExitLeavesContainersEmpty)
{
    process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 4096);
    Term other = test_term(&scratch.p, "'near@by'");
    Connection c1{node, 1}, c2{node, 2}, c3{other, 3};
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_node_monitor_add(&p->monitors, p->id, node, c1.dist);
    qrts_node_monitor_add(&p->monitors, p->id, node, c1.dist);
    qrts_node_monitor_add(&p->monitors, p->id, node, c2.dist);
    qrts_node_monitor_add(&p->monitors, p->id, other, c3.dist);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    EXPECT_EQ(c1.listed(), 1);
    EXPECT_EQ(c2.listed(), 1);
    c3.teardown();

    qthr_atomic32_read_bor(&p->state, (Sint32)QRTS_PSFLG_EXITING);
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    QrtsProcExitContext ctx = {p, am_normal, nullptr, nullptr, nullptr, nullptr, NIL, 0};
    qrts_monitor_tree_foreach_delete(&p->monitors, qrts_proc_exit_handle_monitor, &ctx);
    EXPECT_EQ(c1.listed(), 0);
    EXPECT_EQ(c2.listed(), 0);
    qrts_proc_sig_fetch(p);
    Sint reds = 1000;
    EXPECT_EQ(qrts_proc_sig_handle_exit(p, &reds, &ctx), 1);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);

    c1.teardown();
    c2.teardown();
    drux_test_unspawn_receiver(p);
    EXPECT_EQ(live.live(), 0);
}

// A subscriber to every node's comings and goings that subscribed three
// times gets three equal messages, in the signal's place.
TEST_F(NodeMonitorTest, SubscriptionCountCopiesMessage)
{
    process* p = drux_test_spawn_receiver(RUNNING_ACTIVE, 4096);
    Term key = make_small(0x8);
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_NODES, NIL, p->id, key, NIL, 0);
    qrts_monitor_tree_insert(&p->monitors, &md->origin);
    *qrts_monitor_count_slot(&md->origin) = 3;

    Term msg = test_term(&scratch.p, "{nodeup, 'far@away', #{node_type => visible}}");
    send(p, am_first);
    qrts_proc_sig_send_monitor_nodes_msg(key, p->id, msg, size_object(msg));
    send(p, am_last);
    handle(p);
    expect_messages(p, {am_first, msg, msg, msg, am_last});
    for (qmb_mesg* m = p->priv_queues.msgq_first->next; m->next; m = m->next)
        EXPECT_EQ(qrts_msg_from(m), am_system);

    // A subscription withdrawn meanwhile: nothing.
    qrts_monitor_tree_delete(&p->monitors, &md->origin);
    qrts_proc_sig_send_monitor_nodes_msg(key, p->id, msg, size_object(msg));
    handle(p);
    expect_messages(p, {am_first, msg, msg, msg, am_last});

    qrts_monitor_release(&md->origin);
    qrts_monitor_release(&md->target);
    drux_test_unspawn_receiver(p);
    EXPECT_EQ(live.live(), 0);
}

}  // namespace
