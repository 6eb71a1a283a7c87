// Node tables: this node's entries, the reference-count scheme of node and
// distribution entries, delayed deletion of node entries (with a recording
// timer in place of the timer service), lookups by name, channel and
// connection, changing this node, the sizes and listings, the state
// transitions of distribution entries and distribution handles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qrts_print_target.h"
#include "drux/dist/qrts_ext_deps.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"

// ---------------------------------------------------------------------------
// The callback timers of this program: recorded, fired by the tests.

namespace {

// One recorded call of qrts_start_timer_callback. No time passes in this program: ms is kept only
// for the tests to look at, and the callback runs when fire_timers is called.
struct PendingTimer {
    Sint64 ms;
    void (*func)(void*);
    void* arg;
};

// Shared by all tests. DelayScope empties it at the end of a test so that no callback is left for
// the next one.
std::vector<PendingTimer> timers;

// Runs every timer recorded so far, whatever its delay.
void fire_timers()
{
    std::vector<PendingTimer> due;
    // The list is swapped out first because a callback may start a new timer. That one lands in
    // the emptied list and waits for the next call, and the loop's vector does not change under
    // it.
    due.swap(timers);
    for (const PendingTimer& t : due)
        t.func(t.arg);
}

}  // namespace

// Defined outside the unnamed namespace so that the library's calls link to it.
void qrts_start_timer_callback(Sint64 ms, void (*func)(void* arg), void* arg) { timers.push_back({ms, func, arg}); }

namespace {

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// Sets the deletion delay for one test and restores it.
struct DelayScope {
    // Set in the initializer list, before the constructor body overwrites the global.
    Sint64 saved;
    explicit DelayScope(Sint64 ms) : saved(qrts_node_tab_delete_delay) { qrts_node_tab_delete_delay = ms; }
    ~DelayScope()
    {
        qrts_node_tab_delete_delay = saved;
        // Drops the timers without running them, so an entry whose deletion was still scheduled
        // stays in the table.
        timers.clear();
    }
};

// Takes a reference on a name's DistEntry and keeps it for the rest of the
// program, so that no test drops a DistEntry's count to 0 (deleting
// distribution entries waits for thread progress and timers).
struct DistRef {
    DistEntry* dep;
    explicit DistRef(Term name) : dep(qrts_find_or_insert_dist_entry(name)) {}
};

// Output sink for the print functions. arg is the std::string to append to, and the return value
// is the number of characters taken.
int append_text(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return (int)len;
}

// Follows the next links only, from the given head; an empty list gives false.
bool on_list(DistEntry* head, DistEntry* dep)
{
    for (DistEntry* d = head; d; d = d->next)
        if (d == dep)
            return true;
    return false;
}

}  // namespace

TEST(NodeTables, ThisNodeAtStart)
{
    ASSERT_NE(qrts_this_node, nullptr);
    EXPECT_EQ(qrts_this_node->sysname, am_nonode_at_nohost);
    EXPECT_EQ(qrts_this_node->creation, 0u);
    EXPECT_EQ(qrts_this_node->refc.load(), 1);
    EXPECT_EQ(qrts_this_node->dist_entry, qrts_this_dist_entry);
    // One reference from this node's NodeEntry, one as qrts_this_dist_entry.
    EXPECT_EQ(qrts_dist_entry_refc(qrts_this_dist_entry), 2);
    EXPECT_EQ(qrts_this_dist_entry->state, QRTS_DE_STATE_IDLE);
    EXPECT_EQ(qrts_this_dist_entry->cid, NIL);
    // Connection ids have 24 bits, so they stay below 2^24.
    EXPECT_LT(qrts_this_dist_entry->connection_id, 1u << 24);
    EXPECT_TRUE(on_list(qrts_not_connected_dist_entries, qrts_this_dist_entry));
    EXPECT_STREQ(qrts_this_node_sysname, "'nonode@nohost'") << "as the term printer writes it";

    // This node's pair comes back without a count change.
    EXPECT_EQ(qrts_find_or_insert_node(am_nonode_at_nohost, 0), qrts_this_node);
    EXPECT_EQ(qrts_this_node->refc.load(), 1);
    EXPECT_EQ(qrts_find_node(am_nonode_at_nohost, 0), qrts_this_node);
    // Dropping a reference of this node never deletes it.
    DelayScope delay(0);
    // The count goes from 1 to 2 and back to 1. With the delay at 0, a deletion started by mistake
    // would remove the entry at once and the lookup below would fail, instead of a timer hiding
    // it.
    qrts_ref_node_entry(qrts_this_node);
    qrts_deref_node_entry(qrts_this_node);
    EXPECT_EQ(qrts_find_node(am_nonode_at_nohost, 0), qrts_this_node);
}

TEST(NodeTables, EntriesPerNameAndCreation)
{
    const Term name = atom("pair@host");
    DistRef hold(name);
    // Counts are compared with this starting value, since the reference in hold is already part of
    // it.
    const Sint64 de_refc = qrts_dist_entry_refc(hold.dep);

    NodeEntry* a = qrts_find_or_insert_node(name, 1);
    // The creation is part of the key, so the same name with another creation gives a second entry
    // that shares the DistEntry.
    NodeEntry* b = qrts_find_or_insert_node(name, 2);
    ASSERT_NE(a, b);
    EXPECT_EQ(a->refc.load(), 1) << "-1 (new) becomes 1";
    EXPECT_EQ(a->dist_entry, hold.dep);
    EXPECT_EQ(b->dist_entry, hold.dep);
    EXPECT_EQ(qrts_dist_entry_refc(hold.dep), de_refc + 2) << "each node entry holds its DistEntry";
    EXPECT_EQ(qrts_find_or_insert_node(name, 1), a);
    EXPECT_EQ(a->refc.load(), 2);
    EXPECT_EQ(qrts_find_node(name, 3), nullptr);
    EXPECT_EQ(qrts_find_dist_entry(name), hold.dep);
    EXPECT_EQ(qrts_find_dist_entry(atom("never@seen")), nullptr);

    DelayScope delay(0);
    // Two drops for the two lookups that returned this entry: 2 to 1, then the deletion. After
    // that a must not be used again, and the same goes for b below.
    qrts_deref_node_entry(a);
    qrts_deref_node_entry(a);
    qrts_deref_node_entry(b);
    EXPECT_EQ(qrts_find_node(name, 1), nullptr) << "delay 0 removes at once";
    EXPECT_EQ(qrts_find_node(name, 2), nullptr);
    // Each deleted node entry has given back its reference to the DistEntry.
    EXPECT_EQ(qrts_dist_entry_refc(hold.dep), de_refc);
}

TEST(NodeTables, DelayedDeletionAndOvertakingReference)
{
    const Term name = atom("delayed@host");
    DistRef hold(name);
    DelayScope delay(60000);

    // The walk through the counts starts here: a new entry has 1, and dropping that reference
    // gives 0 and starts the timer. The entry stays in the table and ne stays valid until the
    // callback has run.
    NodeEntry* ne = qrts_find_or_insert_node(name, 7);
    qrts_deref_node_entry(ne);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].ms, 60000);
    EXPECT_EQ(ne->refc.load(), 0) << "unreferenced, deletion scheduled";

    // A reference taken and dropped within the delay: 0 -> 2 -> 1, no new timer.
    EXPECT_EQ(qrts_find_or_insert_node(name, 7), ne);
    // One count is for the caller and one for the deletion that is still scheduled. The drop that
    // follows therefore ends at 1 and not at 0, which is why it starts no second timer.
    EXPECT_EQ(ne->refc.load(), 2);
    qrts_deref_node_entry(ne);
    EXPECT_EQ(ne->refc.load(), 1);
    EXPECT_EQ(timers.size(), 1u);

    // The first delay ends: the entry stays and a new delay starts.
    fire_timers();
    EXPECT_EQ(qrts_find_node(name, 7), ne);
    // The callback took off the count that stood for the scheduled deletion, 1 to 0, and found the
    // entry unused. It starts a full new delay because the entry was in use in the meantime.
    EXPECT_EQ(ne->refc.load(), 0);
    ASSERT_EQ(timers.size(), 1u);

    // A reference still held when the delay ends keeps the entry; its
    // release schedules the deletion again.
    EXPECT_EQ(qrts_find_or_insert_node(name, 7), ne);
    // The lookup made the count 2 again, and the callback takes off its own 1. What is left is the
    // caller's reference, so the entry stays and no timer is started.
    fire_timers();
    EXPECT_EQ(qrts_find_node(name, 7), ne);
    EXPECT_EQ(ne->refc.load(), 1);
    EXPECT_TRUE(timers.empty());
    qrts_deref_node_entry(ne);
    ASSERT_EQ(timers.size(), 1u);
    // No lookup came in between this time, so the count is still 0 when the callback runs and the
    // entry goes.
    fire_timers();
    EXPECT_EQ(qrts_find_node(name, 7), nullptr);
}

TEST(NodeTables, InfinityNeverDeletes)
{
    const Term name = atom("kept@host");
    DistRef hold(name);
    // A negative delay means that node entries are never deleted.
    DelayScope delay(-1);
    NodeEntry* ne = qrts_find_or_insert_node(name, 1);
    qrts_deref_node_entry(ne);
    EXPECT_TRUE(timers.empty());
    // The entry stays in the table with nobody referring to it, and a later lookup can still find
    // it.
    EXPECT_EQ(qrts_find_node(name, 1), ne);
}

TEST(NodeTables, DelayInSeconds)
{
    // Milliseconds are rounded up to whole seconds, so 1 gives 1 and 1999 gives 2. A delay that is
    // not zero is thus never reported as 0, which stands for deletion at once.
    struct {
        Sint64 ms;
        Uint seconds;
    } cases[] = {{60000, 60}, {1, 1}, {0, 0}, {1999, 2}, {-1, QRTS_NODE_TAB_DELAY_GC_INFINITY}};
    for (auto c : cases) {
        DelayScope delay(c.ms);
        EXPECT_EQ(qrts_delayed_node_table_gc(), c.seconds) << c.ms;
    }
}

TEST(NodeTables, DistEntryLookups)
{
    const Term name = atom("lookup@host");
    DistRef hold(name);
    DistEntry* dep = hold.dep;
    EXPECT_EQ(dep->sysname, name);
    EXPECT_EQ(dep->state, QRTS_DE_STATE_IDLE);
    EXPECT_EQ(dep->dflags, 0u);
    EXPECT_TRUE(on_list(qrts_not_connected_dist_entries, dep));

    // Channel 0 stands for this node whatever its name is. For other nodes the channel number is
    // the atom index of the name.
    EXPECT_EQ(qrts_channel_no_to_dist_entry(0), qrts_this_dist_entry);
    EXPECT_EQ(qrts_channel_no_to_dist_entry(atom_val(name)), dep);
    EXPECT_EQ(qrts_channel_no_to_dist_entry(atom_val(am_undefined)), nullptr) << "not a node name";
    // The table size is the first index past the last atom, so the lookup has to check the range
    // before it uses the number.
    EXPECT_EQ(qrts_channel_no_to_dist_entry((Uint)atom_table_size()), nullptr) << "not an atom";

    // This node counts as connected even though its entry has no controller.
    EXPECT_EQ(qrts_sysname_to_connected_dist_entry(am_nonode_at_nohost), qrts_this_dist_entry);
    EXPECT_EQ(qrts_sysname_to_connected_dist_entry(name), nullptr) << "no controller";
    // The entry's lock is taken before the table's lock, and they are released in the opposite
    // order. The controller is set with both held.
    qthr_rwmutex_rwlock(&dep->rwmtx);
    qthr_rwmutex_rwlock(&qrts_dist_table_rwmtx);
    dep->cid = make_internal_port_data(5);
    qthr_rwmutex_rwunlock(&qrts_dist_table_rwmtx);
    qthr_rwmutex_rwunlock(&dep->rwmtx);
    EXPECT_EQ(qrts_sysname_to_connected_dist_entry(name), dep);
    // Put back because the entry outlives this test.
    dep->cid = NIL;

    // An entry whose deletion is scheduled (count 0) is given count 1 by a
    // lookup, and a reference then adds two (one for the overtaken deletion).
    Binary* bin = qrts_dist_entry_binary(dep);
    // The count is set to 0 by hand to look like a scheduled deletion without starting a real one.
    // The true value, which includes the reference in hold, is kept for the end of the test.
    const Sint64 saved = bin->refc.exchange(0);
    EXPECT_EQ(qrts_find_dist_entry(name), dep);
    EXPECT_EQ(qrts_dist_entry_refc(dep), 1);
    // Back to 0 for the second case: taking a reference gives 2, where the lookup above gave 1.
    bin->refc.store(0);
    qrts_ref_dist_entry(dep);
    EXPECT_EQ(qrts_dist_entry_refc(dep), 2);
    bin->refc.store(saved);
}

TEST(NodeTables, SetThisNode)
{
    const Term name = atom("me@host");
    // Both names are held, so neither DistEntry is deleted while this node moves from one to the
    // other and back.
    DistRef hold_old(am_nonode_at_nohost);
    DistRef hold_new(name);
    const Sint64 old_refc = qrts_dist_entry_refc(hold_old.dep);

    // From here to the reset below only EXPECT checks are used. A failing ASSERT would leave the
    // function and the later tests would run under the wrong node name.
    qrts_set_this_node(name, 3);
    EXPECT_EQ(qrts_this_node->sysname, name);
    EXPECT_EQ(qrts_this_node->creation, 3u);
    EXPECT_EQ(qrts_this_node->refc.load(), 1);
    EXPECT_EQ(qrts_this_dist_entry, hold_new.dep);
    EXPECT_EQ(qrts_this_dist_entry->creation, 3u);
    EXPECT_STREQ(qrts_this_node_sysname, "'me@host'");
    EXPECT_EQ(qrts_find_node(am_nonode_at_nohost, 0), nullptr) << "the old entry had no other holder";
    // The two lost references are the one of the old NodeEntry and the one held as
    // qrts_this_dist_entry.
    EXPECT_EQ(qrts_dist_entry_refc(hold_old.dep), old_refc - 2);
    EXPECT_EQ(qrts_find_or_insert_node(name, 3), qrts_this_node);

    // Back to the start, for the other tests of this program.
    qrts_set_this_node(am_nonode_at_nohost, 0);
    EXPECT_EQ(qrts_this_dist_entry, hold_old.dep);
    // The same two references are back, so changing there and back neither leaks nor loses one.
    EXPECT_EQ(qrts_dist_entry_refc(hold_old.dep), old_refc);
    EXPECT_EQ(qrts_find_node(name, 3), nullptr);
    EXPECT_STREQ(qrts_this_node_sysname, "'nonode@nohost'");
}

TEST(NodeTables, SizesAndListings)
{
    const Term name = atom("listed@host");
    DistRef hold(name);
    // The tables already hold entries of this node and perhaps of earlier tests, so sizes are
    // checked as differences.
    const Uint node_size = qrts_node_table_size();
    const Uint dist_size = qrts_dist_table_size();
    NodeEntry* a = qrts_find_or_insert_node(name, 4);
    NodeEntry* b = qrts_find_or_insert_node(name, 9);
    EXPECT_EQ(qrts_node_table_size(), node_size + 2 * sizeof(NodeEntry));
    // Both new node entries share the DistEntry that hold already made, so this table does not
    // grow.
    EXPECT_EQ(qrts_dist_table_size(), dist_size);
    // An atom cache block counts towards the size of the table. It is attached by hand here,
    // without a connection.
    hold.dep->cache = (Term*)qrts_alloc(QRTS_ALC_T_DCACHE, QRTS_DIST_CACHE_WORDS * sizeof(Term));
    EXPECT_EQ(qrts_dist_table_size(), dist_size + QRTS_DIST_CACHE_WORDS * sizeof(Term));
    qrts_free(QRTS_ALC_T_DCACHE, hold.dep->cache);
    // Cleared after the free, as the entry lives on and its cache pointer decides whether a block
    // is counted.
    hold.dep->cache = nullptr;

    std::string text;
    int printed = -1, total = -1;
    qrts_print_node_info(qrts_print_callback(append_text), &text, name, &printed, &total);
    // printed counts the entries with this name, and total counts all entries of the table.
    EXPECT_EQ(printed, 2);
    EXPECT_EQ(total, qrts_node_table.nobjs);
    // The entries come in the order of the hash table, which the test does not rely on.
    EXPECT_TRUE(text == "Creation: 4 9\n" || text == "Creation: 9 4\n") << text;

    std::string info;
    qrts_node_table_info(qrts_print_callback(append_text), &info);
    // rfind with position 0 can match only at the start, so this checks the first lines and leaves
    // the rest open.
    EXPECT_EQ(info.rfind("=hash_table:node_table\nsize: 16\n", 0), 0u) << info;

    DelayScope delay(0);
    qrts_deref_node_entry(a);
    qrts_deref_node_entry(b);
    EXPECT_EQ(qrts_node_table_size(), node_size);
}

TEST(NodeTables, DelaySettingFromStartUp)
{
    // Each setting goes through both conversions: 60 seconds become 60000 ms and are reported as
    // 60 again. Infinity becomes -1 and comes back as infinity.
    struct {
        int seconds;
        Sint64 ms;
        Uint reported;
    } cases[] = {{0, 0, 0},
                 {60, 60000, 60},
                 {QRTS_NODE_TAB_DELAY_GC_MAX, (Sint64)QRTS_NODE_TAB_DELAY_GC_MAX * 1000, QRTS_NODE_TAB_DELAY_GC_MAX},
                 {QRTS_NODE_TAB_DELAY_GC_INFINITY, -1, QRTS_NODE_TAB_DELAY_GC_INFINITY}};
    for (auto c : cases) {
        EXPECT_EQ(qrts_node_tab_delay_ms(c.seconds), c.ms) << c.seconds;
        DelayScope delay(qrts_node_tab_delay_ms(c.seconds));
        EXPECT_EQ(qrts_delayed_node_table_gc(), c.reported) << c.seconds;
    }
}

// idle -> pending -> connected -> (exiting) -> idle, for a visible and a
// hidden connection, one with the atom cache.
TEST(NodeTables, StateTransitionsMoveBetweenLists)
{
    // The list heads and counters are kept as pointers, because the globals change during the test
    // and must be read anew at each check.
    struct {
        const char* name;
        Uint64 negotiated;
        DistEntry** list;
        int* count;
    } cases[] = {
        {"visible@host", QRTS_DFLAGS_DEFAULT | QRTS_DFLAG_VISIBLE | QRTS_DFLAG_PENDING, &qrts_visible_dist_entries,
         &qrts_no_of_visible_dist_entries},
        {"hidden@host", QRTS_DFLAGS_MANDATORY, &qrts_hidden_dist_entries, &qrts_no_of_hidden_dist_entries},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        DistRef hold(atom(c.name));
        DistEntry* dep = hold.dep;
        // Counts are taken before the first transition; each check below compares with these.
        const int idle = qrts_no_of_not_connected_dist_entries, pending = qrts_no_of_pending_dist_entries;
        const int connected = *c.count;
        const Uint32 id0 = dep->connection_id;

        // The write lock is held over all transitions of this round, until the entry is idle
        // again.
        qthr_rwmutex_rwlock(&dep->rwmtx);
        qrts_set_dist_entry_pending(dep);
        EXPECT_EQ(dep->state, QRTS_DE_STATE_PENDING);
        EXPECT_EQ(dep->dflags, QRTS_DFLAGS_PENDING);
        // The id goes up by one with each new attempt and wraps in 24 bits: 0xFFFFFF is followed
        // by 0.
        EXPECT_EQ(dep->connection_id, (id0 + 1) & 0xFFFFFF);
        ASSERT_NE(dep->mld, nullptr);
        // The monitor and link container is made for this one attempt, so it carries the new id
        // and not the old one.
        EXPECT_EQ(dep->mld->connection_id, dep->connection_id);
        EXPECT_EQ(dep->mld->nodename, dep->sysname);
        EXPECT_EQ(qrts_pending_dist_entries, dep) << "pushed at the head";
        EXPECT_EQ(qrts_no_of_pending_dist_entries, pending + 1);
        EXPECT_EQ(qrts_no_of_not_connected_dist_entries, idle - 1);
        EXPECT_FALSE(on_list(qrts_not_connected_dist_entries, dep));

        const Term cid = make_internal_port_data(9);
        // A leftover value, so that the check below can tell a reset counter from one that was 0
        // all along.
        dep->in.store(5);
        qrts_set_dist_entry_connected(dep, cid, c.negotiated);
        EXPECT_EQ(dep->state, QRTS_DE_STATE_CONNECTED);
        // The pending flag is taken out even if the negotiated word has it, as the visible case
        // does.
        EXPECT_EQ(dep->dflags, c.negotiated & ~QRTS_DFLAG_PENDING);
        EXPECT_EQ(dep->cid, cid);
        EXPECT_EQ(dep->input_handler.load(), cid);
        EXPECT_EQ(dep->in.load(), 0u);
        EXPECT_EQ(*c.list, dep);
        EXPECT_EQ(*c.count, connected + 1);
        EXPECT_EQ(qrts_no_of_pending_dist_entries, pending);
        EXPECT_EQ(dep->cache != nullptr, (c.negotiated & QRTS_DFLAG_ATOM_CACHE) != 0);
        if (dep->cache) {
            // Looks at the last word to see that the new block was cleared right to its end.
            EXPECT_EQ(dep->cache[QRTS_DIST_CACHE_WORDS - 1], 0u);
        }
        EXPECT_EQ(qrts_sysname_to_connected_dist_entry(dep->sysname), dep);

        // A torn-down connection is exiting in place, then idle.
        dep->state = QRTS_DE_STATE_EXITING;
        // An exiting entry is still on the list of its connection; this call moves it to the head
        // of the idle list and clears its flags and controller.
        qrts_set_dist_entry_not_connected(dep);
        qthr_rwmutex_rwunlock(&dep->rwmtx);
        EXPECT_EQ(dep->state, QRTS_DE_STATE_IDLE);
        EXPECT_EQ(dep->dflags, 0u);
        EXPECT_EQ(dep->cid, NIL);
        EXPECT_EQ(*c.count, connected);
        EXPECT_FALSE(on_list(*c.list, dep));
        EXPECT_EQ(qrts_not_connected_dist_entries, dep);
        EXPECT_EQ(qrts_no_of_not_connected_dist_entries, idle);
        EXPECT_EQ(qrts_sysname_to_connected_dist_entry(dep->sysname), nullptr);

        // The teardown's part: the container goes.
        qthr_mutex_destroy(&dep->mld->mtx);
        qrts_free(QRTS_ALC_T_MONITOR_LINK_DIST, dep->mld);
        // Going idle leaves the container in place, so the test frees it. The entry is kept for
        // the rest of the program and must not point to freed memory.
        dep->mld = nullptr;
    }

    // A pending entry that never connects goes back to idle too.
    DistRef hold(atom("refused@host"));
    qthr_rwmutex_rwlock(&hold.dep->rwmtx);
    qrts_set_dist_entry_pending(hold.dep);
    // Straight from pending to idle, with no controller ever set.
    qrts_set_dist_entry_not_connected(hold.dep);
    qthr_rwmutex_rwunlock(&hold.dep->rwmtx);
    EXPECT_FALSE(on_list(qrts_pending_dist_entries, hold.dep));
    EXPECT_TRUE(on_list(qrts_not_connected_dist_entries, hold.dep));
    // Becoming pending already made the container, so it has to be freed here too, its mutex
    // first.
    qthr_mutex_destroy(&hold.dep->mld->mtx);
    qrts_free(QRTS_ALC_T_MONITOR_LINK_DIST, hold.dep->mld);
    hold.dep->mld = nullptr;
}

namespace {
// A destructor that does not belong to distribution entries, used to make a magic binary of
// another kind.
int other_destructor(Binary*) { return 1; }
}  // namespace

TEST(NodeTables, DistributionHandles)
{
    DistRef hold(atom("handle@host"));
    DistEntry* dep = hold.dep;
    const Sint64 refc = qrts_dist_entry_refc(dep);
    // Exactly the size of one handle, so the check on hp below shows that the builder used all of
    // it and no more.
    Term heap[QRTS_DHANDLE_SIZE];
    Term* hp = heap;
    OffHeap oh{nullptr, 0};
    const Term h = qrts_build_dhandle(&hp, &oh, dep, dep->connection_id);
    EXPECT_EQ(hp, heap + QRTS_DHANDLE_SIZE);
    EXPECT_EQ(qrts_dist_entry_refc(dep), refc + 1) << "the handle holds a reference";
    // The overhead counts the size of the entry's binary in words, not in bytes.
    EXPECT_EQ(oh.overhead, qrts_dist_entry_binary(dep)->orig_size / sizeof(Uint));
    EXPECT_NE(oh.first, nullptr);

    Uint32 id = 0;
    EXPECT_EQ(qrts_dhandle_to_dist_entry(h, &id), dep);
    EXPECT_EQ(id, dep->connection_id);

    // An old connection id still gives the entry, with that id (callers
    // reject it); anything but {small, magic reference to an entry} is null.
    Term stale[3] = {make_arityval(2), make_small((dep->connection_id - 1) & 0xFFFFFF), tuple_val(h)[2]};
    // The old id is one less within 24 bits, so for id 0 it is 0xFFFFFF. The reference is taken
    // from the real handle, which leaves the id as the only difference.
    EXPECT_EQ(qrts_dhandle_to_dist_entry(make_boxed(stale), &id), dep);
    EXPECT_EQ(id, (dep->connection_id - 1) & 0xFFFFFF);

    Term ref_buf[REF_THING_SIZE];
    MagicBinary* other = qrts_create_magic_binary(8, other_destructor);
    Term other_heap[MAGIC_REF_THING_SIZE];
    Term* ohp = other_heap;
    OffHeap other_oh{nullptr, 0};
    const Term other_ref = qrts_mk_magic_ref(&ohp, &other_oh, other);
    // Each pair breaks a single condition and keeps the other element valid, so that each check is
    // tested by itself.
    const Term bad_elements[][2] = {
        {make_small(1), qrts_make_ref_in_buffer(ref_buf)},  // an ordinary reference
        {make_small(1), other_ref},                         // another kind of binary
        {am_undefined, tuple_val(h)[2]},                    // no small integer
    };
    for (const auto& e : bad_elements) {
        Term t[3] = {make_arityval(2), e[0], e[1]};
        EXPECT_EQ(qrts_dhandle_to_dist_entry(make_boxed(t), &id), nullptr);
    }
    // The small and the reference are in their right places, but the arity is 3 and not 2.
    Term triple[4] = {make_arityval(3), make_small(1), tuple_val(h)[2], NIL};
    EXPECT_EQ(qrts_dhandle_to_dist_entry(make_boxed(triple), &id), nullptr);
    // The reference alone, without the tuple around it, is not a handle.
    EXPECT_EQ(qrts_dhandle_to_dist_entry(tuple_val(h)[2], &id), nullptr);

    // The off-heap lists of this test are never swept, so the references they stand for are
    // dropped by hand.
    qrts_bin_release((Binary*)other);
    qrts_deref_dist_entry(dep);  // the handle's reference, as its collection would drop it
    EXPECT_EQ(qrts_dist_entry_refc(dep), refc);
}
