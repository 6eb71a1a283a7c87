// Monitors and links: the key order, red-black tree operations checked
// against the tree's invariants after every step, the walks (plain,
// deleting, yielding by budget), lists, and the pair kinds with their
// counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "drux/code/qrts_code_deps.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_ref.h"
#include "tests/support/later_ops_at_once.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"

namespace {

// Drives the tree, list and pair calls directly, on entries the tests own: what a delete or a walk
// takes out is still released by the test, and an entry put into a tree leaves it before its
// release. The random tree test passes each changed tree to valid_tree, which relies on check_tree
// for all but the root's colour. The last test goes through a receiver process and its signal
// handling instead, and the process table is set up once for the suite before that.
struct MonitorLinkTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }
};

// Black height of a subtree, checking the red-black rules, the parent
// links, the key order and the in-tree flag; -1 when broken.
int check_tree(const QrtsMonLnNode* n, const QrtsMonLnNode* parent)
{
    // An empty subtree counts as one black level, so a lone black node gives 2 and a lone red one
    // gives 1. No valid subtree returns 0 or less, which leaves -1 free to mean broken.
    if (!n)
        return 1;
    // The lowest bit of the parent word holds the colour, 1 for red, so it must be masked off
    // before the word is compared as a pointer.
    const QrtsMonLnNode* p = (const QrtsMonLnNode*)(n->parent & ~(UWord)1);
    bool red = n->parent & 1;
    if (p != parent || !(n->flags & QRTS_MLF_IN_TREE))
        return -1;
    // Two reds in a row break the tree. The parent's own colour sits in its parent word, hence the
    // double step.
    if (red && parent && (parent->parent & 1))
        return -1;
    // Only a strictly greater left child is an error, and likewise only a strictly smaller right
    // one: equal keys are legal and may end up on either side.
    if (n->left && qrts_ml_compare_keys(qrts_ml_key(n->left), qrts_ml_key(n)) > 0)
        return -1;
    if (n->right && qrts_ml_compare_keys(qrts_ml_key(n->right), qrts_ml_key(n)) < 0)
        return -1;
    int l = check_tree(n->left, n), r = check_tree(n->right, n);
    // Testing l alone for -1 is enough: if only the right side is broken, r is -1 while l is at
    // least 1, so the two differ.
    if (l < 0 || l != r)
        return -1;
    return l + (red ? 0 : 1);
}

bool valid_tree(QrtsLink* root)
{
    if (!root)
        return true;
    // check_tree accepts a red node without a parent, so the colour of the root has to be tested
    // here.
    if (root->node.parent & 1)
        return false;  // the root is black
    return check_tree(&root->node, nullptr) > 0;
}

// The key order: immediates by tag then value, then internal references by
// their numbers, then remote identifiers by subtag, node and data.
TEST_F(MonitorLinkTest, KeyOrder)
{
    TestHeap heap(64);
    Term ref_a = qrts_make_ref_in_buffer(heap.take(REF_THING_SIZE));
    Term ref_b = qrts_make_ref_in_buffer(heap.take(REF_THING_SIZE));
    NodeEntry* node = qrts_find_or_insert_node(qrts_atom_put((const byte*)"a@b", 3, QRTS_ATOM_ENC_LATIN1, 1), 1);
    Term* ep = heap.take(EXTERNAL_PID_SIZE);
    // The remote pid is laid out by hand: header, node entry, no next entry, and one data word.
    ep[0] = EXTERNAL_PID_HEADER;
    ((ExternalThing*)ep)->node = node;
    ((ExternalThing*)ep)->next = nullptr;
    ((ExternalThing*)ep)->data[0] = 7;
    Term remote_pid = make_boxed(ep);
    Term local_pid = make_internal_pid_data(5);

    // Each row gives the expected sign of comparing a with b. The loop also compares b with a and
    // expects the opposite sign, so the rows with -1 cover the greater-than results too.
    const struct {
        Term a, b;
        int sign;
    } cases[] = {
        {am_ok, am_ok, 0},
        {am_ok, ref_a, -1},
        {make_small(1 << 20), ref_a, -1},
        {local_pid, remote_pid, -1},
        {ref_a, remote_pid, -1},
        {ref_b, remote_pid, -1},
        {ref_a, ref_b, ref_a == ref_b ? 0 : (memcmp(&((RefThing*)boxed_val(ref_a))->num,
                                                   &((RefThing*)boxed_val(ref_b))->num, 12) < 0
                                                ? -1
                                                : 1)},
        {make_small(1), make_small(2), -1},
        {remote_pid, remote_pid, 0},
    };
    for (const auto& c : cases) {
        Sint r = qrts_ml_compare_keys(c.a, c.b);
        // Only the sign of the result matters, so any negative value becomes -1 and any positive
        // one 1 before the check.
        EXPECT_EQ(r < 0 ? -1 : r > 0, c.sign);
        Sint back = qrts_ml_compare_keys(c.b, c.a);
        EXPECT_EQ(back < 0 ? -1 : back > 0, -c.sign);
    }
    qrts_deref_node_entry(node);
}

// Random inserts and deletes keep a valid red-black tree whose lookups
// agree with a reference set; equal keys are kept by the plain insert and
// refused by lookup_insert.
TEST_F(MonitorLinkTest, TreeOperations)
{
    // A fixed seed repeats the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(12345);
    QrtsLink* root = nullptr;
    std::multiset<Sint> model;
    std::vector<QrtsLink*> entries;
    for (int step = 0; step < 3000; step++) {
        // Just 200 possible keys over 3000 steps make duplicates frequent, which the equal-key
        // paths need.
        Sint k = (Sint)(rng() % 200);
        // With entries present, about two steps in three insert. An empty tree always inserts,
        // which also keeps the modulo by entries.size() below from dividing by zero.
        if (entries.empty() || rng() % 3) {
            QrtsLink* lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(k));
            // A key not yet present always goes through lookup_insert. A present one takes either
            // path at random, so the plain insert below runs only with a duplicate key.
            if (rng() % 2 || !model.count(k)) {
                QrtsLink* found = qrts_link_tree_lookup_insert(&root, lnk);
                if (model.count(k)) {
                    ASSERT_NE(found, nullptr);
                    EXPECT_EQ(found->node.other, make_small(k));
                    // The refused link never entered the tree or the model, so it is released here
                    // and the step ends.
                    qrts_link_release(lnk);
                    continue;
                }
                ASSERT_EQ(found, nullptr);
            } else {
                qrts_link_tree_insert(&root, lnk);
            }
            model.insert(k);
            entries.push_back(lnk);
        } else {
            size_t i = rng() % entries.size();
            QrtsLink* lnk = entries[i];
            entries.erase(entries.begin() + (long)i);
            // Erasing by iterator removes one occurrence. Erasing by value would drop every
            // duplicate of the key from the model while the tree lost a single entry.
            model.erase(model.find(signed_val(lnk->node.other)));
            qrts_link_tree_delete(&root, lnk);
            EXPECT_FALSE(lnk->node.flags & QRTS_MLF_IN_TREE);
            qrts_link_release(lnk);
        }
        ASSERT_TRUE(valid_tree(root)) << "step " << step;
        // On a deleting step k is still the key drawn at the top, not the one deleted, so the
        // lookup probes an unrelated key as well.
        QrtsLink* hit = qrts_link_tree_lookup(root, make_small(k));
        EXPECT_EQ(hit != nullptr, model.count(k) > 0);
    }
    // Replace keeps the place.
    if (!entries.empty()) {
        QrtsLink* old_lnk = entries[0];
        // The replacement carries the same key as the old link, so it can take over the position
        // without upsetting the order.
        QrtsLink* new_lnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, old_lnk->node.other);
        qrts_link_tree_replace(&root, old_lnk, new_lnk);
        EXPECT_FALSE(old_lnk->node.flags & QRTS_MLF_IN_TREE);
        EXPECT_TRUE(valid_tree(root));
        entries[0] = new_lnk;
        qrts_link_release(old_lnk);
    }
    // A deleting walk detaches the tree and hands every entry over.
    size_t visited = 0;
    struct Ctx {
        size_t* visited;
    } ctx{&visited};
    qrts_link_tree_foreach_delete(
        &root,
        [](QrtsLink* lnk, void* arg, Sint) {
            // The entry is already marked as out of the tree when the callback gets it, so the
            // callback may release it.
            EXPECT_FALSE(lnk->node.flags & QRTS_MLF_IN_TREE);
            (*((Ctx*)arg)->visited)++;
            qrts_link_release(lnk);
            return 1;
        },
        &ctx);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(visited, entries.size());
}

// A yielding walk: with budget 1 it visits one entry per call and returns
// 0 until the last; with a larger budget it stops once the budget is
// spent; every entry is visited once, children before their parent.
TEST_F(MonitorLinkTest, YieldingWalks)
{
    const int n = 25;
    for (bool deleting : {false, true}) {
        for (Sint budget : {1, 3, 100}) {
            SCOPED_TRACE(budget);
            QrtsLink* root = nullptr;
            for (int i = 0; i < n; i++)
                qrts_link_tree_insert(&root, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, make_small(i)));
            // The deleting walk clears root on its first call, so the old root is kept here for
            // the cleanup.
            QrtsLink* tree = root;
            std::vector<QrtsLink*> seen;
            // A null state starts a new walk. It carries the position from one call to the next
            // and must be null again when the walk is done.
            void* ys = nullptr;
            int calls = 0, res;
            auto fn = [](QrtsLink* lnk, void* arg, Sint) {
                auto* v = (std::vector<QrtsLink*>*)arg;
                // Post-order: both children were visited before.
                for (QrtsMonLnNode* child : {lnk->node.left, lnk->node.right})
                    if (child) {
                        EXPECT_NE(std::find(v->begin(), v->end(), (QrtsLink*)child), v->end());
                    }
                v->push_back(lnk);
                // Each entry costs one unit of budget, which the counts below depend on.
                return 1;
            };
            do {
                size_t before = seen.size();
                res = deleting ? qrts_link_tree_foreach_delete_yielding(&root, fn, &seen, &ys, budget)
                               : qrts_link_tree_foreach_yielding(root, fn, &seen, &ys, budget);
                calls++;
                // With 25 entries and budget 3, eight calls visit three entries each and the ninth
                // visits the last one.
                EXPECT_EQ(seen.size() - before, std::min<size_t>((size_t)budget, n - before));
                if (deleting) {
                    // The root is gone after the first call already, even if entries remain to be
                    // visited by later ones.
                    EXPECT_EQ(root, nullptr);
                }
                EXPECT_EQ(res == 0, seen.size() < (size_t)n);
            } while (res == 0);
            EXPECT_EQ(ys, nullptr);
            // The number of calls is n / budget rounded up: 25 for budget 1, 9 for budget 3, 1 for
            // budget 100.
            EXPECT_EQ(calls, (n + budget - 1) / budget);
            // The last call returns the unspent budget, but at least 1, because 0 means
            // unfinished: budget 3 leaves 9 * 3 - 25 = 2, budget 100 leaves 75, and budget 1
            // leaves 0 and so returns 1.
            EXPECT_EQ(res, std::max<Sint>(1, budget * calls - n));
            std::set<QrtsLink*> unique(seen.begin(), seen.end());
            EXPECT_EQ(unique.size(), (size_t)n);
            for (QrtsLink* lnk : seen)
                EXPECT_EQ((bool)(lnk->node.flags & QRTS_MLF_IN_TREE), !deleting);
            // This callback releases nothing, so the pointers in seen stay valid for the loop that
            // follows.
            qrts_link_tree_foreach_delete(
                &tree, [](QrtsLink* lnk, void*, Sint) { return 0; }, nullptr);
            for (QrtsLink* lnk : seen)
                qrts_link_release(lnk);
        }
    }
}

// Circular lists: every entry once from the head, also across yields; the
// deleting walk clears the head.
TEST_F(MonitorLinkTest, ListWalks)
{
    const int n = 5;
    std::vector<QrtsMonitorData*> pairs;
    QrtsMonitor* list = nullptr;
    for (int i = 0; i < n; i++) {
        QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, NIL, make_internal_pid_data(i + 1),
                                                  make_internal_pid_data(100), NIL, 0);
        pairs.push_back(md);
        // The target half is the one listed. Its other party is the origin pid, i + 1, which lets
        // the walks below show their order.
        QrtsMonLnNode* t = &md->target.node;
        if (!list) {
            // A single entry is its own neighbour on both sides.
            t->next = t->prev = t;
            list = &md->target;
        } else {
            // Later entries go in just before the head, which is the tail of the circle. The old
            // tail is reached through h->prev, so it must be linked to t before h->prev is
            // overwritten.
            QrtsMonLnNode* h = &list->node;
            t->next = h;
            t->prev = h->prev;
            h->prev->next = t;
            h->prev = t;
        }
        t->flags |= QRTS_MLF_IN_TREE;
    }
    std::vector<Term> seen;
    auto fn = [](QrtsMonitor* mon, void* arg, Sint) {
        ((std::vector<Term>*)arg)->push_back(mon->node.other);
        return 1;
    };
    qrts_monitor_list_foreach(list, fn, &seen);
    EXPECT_EQ(seen.size(), (size_t)n);
    seen.clear();
    void* ys = nullptr;
    int calls = 0;
    while (qrts_monitor_list_foreach_delete_yielding(&list, fn, &seen, &ys, 2) == 0)
        calls++;
    // Only calls that return 0 are counted: five entries with budget 2 go as 2, 2 and 1, and the
    // third call finishes the walk.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(list, nullptr);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(seen[i], make_internal_pid_data(i + 1));
    for (QrtsMonitorData* md : pairs) {
        EXPECT_FALSE(md->target.node.flags & QRTS_MLF_IN_TREE);
        qrts_monitor_release(&md->origin);
        qrts_monitor_release(&md->target);
    }
}

// The pair kinds: keys, copies, tags, sizes and counts.
TEST_F(MonitorLinkTest, PairKinds)
{
    TestHeap heap(32);
    Term ref = qrts_make_ref_in_buffer(heap.take(REF_THING_SIZE));
    Term origin = make_internal_pid_data(1), target = make_internal_pid_data(2);

    // Plain: keyed by its own copy of the reference.
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, ref, origin, target, NIL, 0);
    // The reference is a different term with an equal key, so the pair does not depend on the
    // caller's heap for it.
    EXPECT_NE(md->ref, ref);
    EXPECT_EQ(qrts_ml_compare_keys(qrts_ml_key(&md->origin.node), ref), 0);
    EXPECT_EQ(qrts_ml_key(&md->target.node), md->ref);
    EXPECT_EQ(md->origin.node.other, target);
    EXPECT_EQ(md->target.node.other, origin);
    EXPECT_TRUE(qrts_monitor_is_target(&md->target));
    EXPECT_EQ(qrts_monitor_to_data(&md->target), md);
    // While both halves are held, each reports half of the 144 bytes. Once the origin is released,
    // the target reports the whole block.
    EXPECT_EQ(qrts_monitor_size(&md->origin), 144u / 2);
    qrts_monitor_release(&md->origin);
    EXPECT_EQ(qrts_monitor_size(&md->target), 144u);
    qrts_monitor_release(&md->target);

    // Tagged with a boxed tag.
    Term tag = heap.tuple({am_ok, make_small(5)});
    md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, ref, origin, target, NIL, tag);
    Term got = qrts_monitor_tag(&md->origin);
    EXPECT_NE(got, tag);
    EXPECT_TRUE(is_tuple_arity(got, 2) && tuple_val(got)[1] == am_ok);
    qrts_monitor_release(&md->origin);
    qrts_monitor_release(&md->target);

    // A node monitor is keyed by its other party.
    QrtsMonitor* tree = nullptr;
    int created;
    // The first call creates the pair and puts its origin half into the tree; the second finds
    // that same half and reports created as 0.
    QrtsMonitor* mon = qrts_monitor_tree_lookup_create(&tree, &created, QRTS_MON_TYPE_NODE, origin, am_ok);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(qrts_monitor_tree_lookup_create(&tree, &created, QRTS_MON_TYPE_NODE, origin, am_ok), mon);
    EXPECT_EQ(created, 0);
    qrts_monitor_tree_delete(&tree, mon);
    QrtsMonitorData* nmd = qrts_monitor_to_data(mon);
    qrts_monitor_release(&nmd->origin);
    qrts_monitor_release(&nmd->target);

    // A spawn-pending monitor reserves room for the remote pid.
    md = qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, origin, am_pending, NIL, 0);
    EXPECT_TRUE(md->origin.node.flags & QRTS_MLF_SPAWN_PENDING);
    // Doubling undoes the split between the two halves, giving the size of the whole block to
    // compare with the base structure plus four words.
    EXPECT_GE(qrts_monitor_size(&md->origin) * 2, sizeof(QrtsMonitorData) + 4 * sizeof(Term));
    qrts_monitor_release(&md->origin);
    qrts_monitor_release(&md->target);

    // An alias is the origin half alone, count 1.
    md = qrts_monitor_create(QRTS_MON_TYPE_ALIAS, ref, origin, origin, NIL, 0);
    // With a count of 1, the single release below is the only one due, unlike the two for an
    // ordinary pair.
    EXPECT_EQ(qthr_atomic32_read(&md->refc), 1);
    EXPECT_EQ(qrts_ml_compare_keys(qrts_ml_key(&md->origin.node), ref), 0);
    qrts_monitor_release(&md->origin);

    // An external link pair: two entries, each keyed by its other party.
    NodeEntry* node = qrts_find_or_insert_node(qrts_atom_put((const byte*)"c@d", 3, QRTS_ATOM_ENC_LATIN1, 1), 2);
    Term* ep = heap.take(EXTERNAL_PID_SIZE);
    ep[0] = EXTERNAL_PID_HEADER;
    ((ExternalThing*)ep)->node = node;
    ((ExternalThing*)ep)->next = nullptr;
    ((ExternalThing*)ep)->data[0] = 9;
    QrtsELink* el = qrts_link_external_create(QRTS_LINK_TYPE_DIST_PROCESS, origin, make_boxed(ep));
    EXPECT_EQ(qrts_ml_compare_keys(qrts_ml_key(&el->proc.node), make_boxed(ep)), 0);
    EXPECT_EQ(qrts_ml_key(&el->dist.node), origin);
    EXPECT_EQ(qrts_link_to_elink(&el->dist), el);
    // Marking the process half dead gives the pair a connection container whose alive flag is 0,
    // as the next check shows.
    qrts_link_set_dead_dist(&el->proc, am_ok);
    EXPECT_EQ(qthr_atomic32_read(&el->dist_container->alive), 0);
    qrts_link_release(&el->proc);
    qrts_link_release(&el->dist);
    qrts_deref_node_entry(node);
}

// A monitor-down that finds its monitor still waiting for the spawn reply of
// another node: the signal is dropped and the logger told which node lost
// the reply.
TEST_F(MonitorLinkTest, MissingSpawnReplyIsReportedAndDropped)
{
    process* w = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 4096);
    Term node = test_term(w, "'far@away'");
    Term ref = test_term(w, "ref(1, 2, 3)");
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_DIST_PROCESS, ref, w->id, am_pending, NIL, 0);
    ASSERT_TRUE(md->origin.node.flags & QRTS_MLF_SPAWN_PENDING);
    qrts_monitor_set_dead_dist(&md->origin, node);
    qrts_monitor_tree_insert(&w->monitors, &md->origin);

    // The signal takes the target half along: from here on the test releases only the origin.
    qrts_proc_sig_send_monitor_down(nullptr, node, &md->target, test_term(w, "{shutdown, 1}"));
    // Capturing starts after the send, so the text checked below comes from the handling of the
    // signal.
    testing::internal::CaptureStderr();
    qrts_proc_lock(w, QRTS_PROC_LOCK_MAIN);
    Uint32 state = qrts_proc_read_state(w);
    int reds = 100;
    qrts_proc_sig_handle_incoming(w, &state, &reds, 100, 0);
    qrts_proc_unlock(w, QRTS_PROC_LOCK_MAIN);
    std::string out = testing::internal::GetCapturedStderr();

    EXPECT_EQ(w->priv_queues.msgq_first, nullptr) << "no message for the lost reply";
    // The message is matched in two pieces, because the process identifier between the angle
    // brackets is not fixed.
    EXPECT_NE(out.find("Missing 'spawn_reply' signal from the node 'far@away' detected by <"), std::string::npos)
        << out;
    EXPECT_NE(out.find("> on the node 'nonode@nohost'. The node 'far@away' probably runs a runtime that loses spawn "
                       "replies"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ticket"), std::string::npos) << out;

    ASSERT_EQ(qrts_monitor_tree_lookup(w->monitors, ref), &md->origin) << "the monitor waits for the connection";
    // The origin is still in the process's tree, so it is taken out before its release and before
    // the process goes away.
    qrts_monitor_tree_delete(&w->monitors, &md->origin);
    qrts_monitor_release(&md->origin);
    drux_test_unspawn_receiver(w);
}

}  // namespace
