// The contention-adapting tree: the implementation of ordered_set tables
// with write concurrency (the DbTableOps instance db_catree). The objects
// are spread over base nodes, each an ordered tree (drux/db/qrts_db_tree.h)
// behind a read/write lock of its own; above them a binary search tree of
// route nodes sends each key to the one base node whose key range holds it.
// Each base node measures how contended its lock is: heavy contention
// splits it in two under a new route node, a long quiet run joins it with a
// neighbour, so threads working on different key ranges take different
// locks and a table used by one thread at a time goes back to one base node.
//
// Invariants:
//   - Keys below a route node's key (tree_key_order < 0) are in its left
//     subtree, all others in its right; the routing layer is at most
//     CATREE_MAX_ROUTE_DEPTH route nodes deep (a deeper base node never
//     splits).
//   - A base node or route node that a split or join replaced has `valid`
//     clear (set under its lock) and is freed only after thread progress,
//     so a thread that routed to it without locks reads valid memory, and
//     one that locked it sees `valid` clear and routes again.
//   - Node bytes (a route node's with its key, a base node's with its lock's
//     reader slots) are counted in DB_COUNTER_MEMORY while reachable.
//
// Concurrency: routing takes no locks: `root` and the route nodes' children
// are published with release stores and read with acquire loads, and a
// route node's other fields never change while it is reachable. Every
// operation holds the table's read lock (the table lock of its kind), then
// waits for at most one base-node lock; a second base-node lock is only
// ever tried (a join's neighbour, a sampled node). Route-node mutexes are
// taken only by a join holding two base-node write locks, parent before
// grandparent. contention_stat is a relaxed atomic updated by load and
// store from many threads at once: lost updates only blur a heuristic.
#pragma once

#include <atomic>

#include "base/qrts_print_target.h"
#include "drux/db/qrts_db_tree.h"
#include "drux/proc/qrts_aux_work.h"
#include "threads/include/internal/qthr_mutex.h"

#define CATREE_MAX_ROUTE_DEPTH 16
// Contention statistic: each contended lock acquisition adds 250, each
// uncontended write lock takes 1, each sampled read unlock takes 500; past
// the limits it moves no further. Above the split limit a base node splits
// at its next write unlock, below the join limit it joins a neighbour.
#define CATREE_CONTENDED_ADD 250
#define CATREE_UNCONTENDED_SUB 1
#define CATREE_SAMPLE_SUB 500
#define CATREE_STAT_HIGH 19999
#define CATREE_STAT_LOW (-19999)
#define CATREE_SPLIT_LIMIT 1000
#define CATREE_JOIN_LIMIT (-1000)
#define CATREE_FORCE_SPLIT_STAT 2147483647

// Debug flags of a table (catree_debug_flags).
#define QRTS_DB_CATREE_FORCE_SPLIT (1u << 31)
#define QRTS_DB_CATREE_RANDOM_SPLIT_JOIN (1u << 30)

struct CATreeBase {
    qthr_rwmutex lock;
    std::atomic<Sint> contention_stat;
    std::atomic<byte> valid;  // written under the write lock, read under any lock
    DbTreeNode* root;
};

struct CATreeRoute {
    qthr_mutex lock;
    std::atomic<byte> valid;  // written under lock
    std::atomic<struct CATreeNode*> left;
    std::atomic<struct CATreeNode*> right;
    OffHeap key_oh;
    Term key;  // a copy in the words right after the node
    Uint key_size;
};

// A base node (is_base) or a route node (memory type db_tab; a route node's
// block holds its key's words right after the node).
struct CATreeNode {
    byte is_base;
    QrtsThrPrgrLaterOp free_op;
    Uint size;  // bytes counted in DB_COUNTER_MEMORY
    union {
        CATreeBase base;
        CATreeRoute route;
    };
};

// The contention-adapting part of a DbTable.
struct DbTableCATree {
    std::atomic<CATreeNode*> root;
    byte deleting;
    Uint32 debug_flags;
    Uint deleted_count;
    MagicBinary* deleted_count_holder;
};

// A walk over several base nodes, on the caller's stack: one base node
// locked at a time, in key order.
struct CATreeRootCursor {
    DbTable* tb;
    Term* boundary_key;     // the route key bounding the locked base node on the side the walk goes; null: none
    CATreeNode* locked;     // the locked base node, or null
    CATreeNode* locked_parent;
    int locked_depth;
    bool read_locking;
    // A copy of the last key seen, which outlives the base node's lock.
    Term* key_copy;
    Uint key_copy_size;
    OffHeap key_copy_oh;
    Term key_copy_term;
};

void catree_cursor_init(CATreeRootCursor* c, DbTable* tb, bool read_locking);
void catree_cursor_finish(CATreeRootCursor* c);
// The tree root of the base node of key, locked; the cursor's boundary is
// not changed.
DbTreeNode** catree_find_root(Term key, CATreeRootCursor* c);
// The first (last) base node, locked.
DbTreeNode** catree_find_first_root(CATreeRootCursor* c);
DbTreeNode** catree_find_last_root(CATreeRootCursor* c);
// The next non-empty base node after (before) the locked one, or null; a
// key at *key (may be null) is copied into the cursor first and *key made
// to point at the copy.
DbTreeNode** catree_find_next_root(CATreeRootCursor* c, Term* key);
DbTreeNode** catree_find_prev_root(CATreeRootCursor* c, Term* key);
// The base node where a range walk down (up) from a key pattern starts.
DbTreeNode** catree_find_next_from_pb_key_root(Term pattern, CATreeRootCursor* c);
DbTreeNode** catree_find_prev_from_pb_key_root(Term pattern, CATreeRootCursor* c);
// The cursor's boundary, set to a key the walk continues from.
void catree_cursor_set_boundary(CATreeRootCursor* c, Term* key);

// Statistics for qts:info(T, stats): route nodes, base nodes, the largest
// number of route nodes on a path from the root.
struct CATreeStats {
    Uint route_nodes;
    Uint base_nodes;
    Uint max_depth;
};
void db_calc_stats_catree(DbTable* tb, CATreeStats* stats);
// Debug switches (the table's write lock held).
void db_catree_force_split(DbTable* tb, int on);
void db_catree_debug_random_split_join(DbTable* tb, int on);

// The base-node locking of the walks (drux/db/qrts_db_catree_walks.cpp).
void catree_rlock_base(CATreeNode* b);
void catree_wlock_base(CATreeNode* b);
void catree_read_unlock(DbTable* tb, CATreeNode* b);
void catree_unlock_and_adapt(DbTable* tb, CATreeNode* b, CATreeNode* parent, int depth);
CATreeNode* catree_new_base_node(DbTable* tb, DbTreeNode* tree);
void catree_free_base_node_now(DbTable* tb, CATreeNode* b);
void catree_free_route_node_now(DbTable* tb, CATreeNode* r);
QRTS_FORCE_INLINE CATreeNode* catree_child(CATreeNode* r, bool left)
{
    return (left ? r->route.left : r->route.right).load(std::memory_order_acquire);
}
QRTS_FORCE_INLINE Sint catree_key_order(Term key, Term route_key) { return tree_key_order(key, route_key, 0); }

int db_create_catree(process* p, DbTable* tb);
// The slots over several base nodes and the table-wide ones.
extern const DbTableOps db_catree;
