// The ordered tree: the implementation of ordered_set tables without write
// concurrency (the DbTableOps instance db_tree), an AVL tree of stored
// objects in key order. The functions whose names end in _tree_common work
// on any one tree given by its root link, and also serve every base node of
// the contention-adapting tree (drux/db/qrts_db_catree.h).
//
// Invariants:
//   - Key order (tree_key_order): the term order with numbers compared by
//     value, so 1 and 1.0 are one key; no two nodes hold equal keys.
//   - Every key in a node's left subtree is below its key, every key in its
//     right subtree above; balance is the right subtree's height minus the
//     left's, always -1, 0 or +1. No tree of nodes that fit in memory is
//     higher than TREE_MAX_HEIGHT, so no path or stack checks its bound.
//   - Every new key adds 1 to DB_COUNTER_OBJECTS and every removal subtracts
//     1; object bytes are counted by the stored-object layer.
//
// The shared path: a db_tree table keeps the path of its last lookup or step
// (root first), so that a loop of next, prev or slot calls takes one step
// per call instead of a descent. A reader claims it by exchanging path_busy
// with 1 (sequentially consistent) and gives it back by storing 0; a reader
// that finds it claimed uses a path on its own stack. Writers reset it
// without claiming: they hold the table's write lock, so no reader holds it.
#pragma once

#include <atomic>

#include "base/qrts_print_target.h"
#include "drux/db/qrts_db_ops.h"
#include "drux/db/qrts_db_term.h"
#include "drux/proc/qrts_process.h"

struct DbTable;
struct CATreeRootCursor;

// One stored object: the node header, then its DbTerm.
struct DbTreeNode {
    DbTreeNode* left;
    DbTreeNode* right;
    Sint32 balance;
    DbTerm dbterm;
};
#define TREE_NODE_OFFSET offsetof(DbTreeNode, dbterm)
#define TREE_MAX_HEIGHT 90

// A path from the root down to the node on top (nodes[depth - 1]). index:
// the 1-based position in key order of the top node, 0 when not known.
struct DbTreePath {
    Uint depth;
    Uint index;
    DbTreeNode* nodes[TREE_MAX_HEIGHT];
};

// The tree part of a DbTable of type ordered_set. shared_path (memory type
// db_stack, counted in DB_COUNTER_MEMORY) is also the work stack of the
// stepwise freeing once deleting is set.
struct DbTableTree {
    DbTreeNode* root;
    UWord deleting;
    std::atomic<UWord> path_busy;
    DbTreePath* shared_path;
};

// ---------------------------------------------------------------------------
// Keys

// Negative, 0 or positive as a is below, equal to or above b in key order.
// eq_only: only zero against non-zero is meaningful.
Sint tree_key_order(Term a, Term b, int eq_only);
// A key pattern P (match variables anywhere in its lists and tuples) against
// a key K: the sign of P against K, everything from the first variable on
// taken as equal.
Sint cmp_partly_bound(Term pattern, Term key);
// Whether pattern x can match a key below pattern y (precede) or above it
// (follow): narrows the key range of a select.
bool pb_key_may_precede(Term x, Term y);
bool pb_key_may_follow(Term x, Term y);

// ---------------------------------------------------------------------------
// Paths

// A path for one call: the owner's shared one when it is free, else `local`
// (emptied). owner null: always local.
DbTreePath* tree_path_acquire(DbTable* owner, DbTreePath* local);
void tree_path_release(DbTable* owner, DbTreePath* path);
QRTS_FORCE_INLINE void tree_path_clear(DbTreePath* path)
{
    path->depth = 0;
    path->index = 0;
}
// The node after (before) key in the tree of root, or null; the path is
// left at the node found. A path whose top holds key continues from there.
DbTreeNode* tree_path_next(DbTable* tb, DbTreeNode* root, DbTreePath* path, Term key);
DbTreeNode* tree_path_prev(DbTable* tb, DbTreeNode* root, DbTreePath* path, Term key);
// The leftmost (rightmost) node, the descent pushed on the empty path.
DbTreeNode* tree_path_first(DbTreeNode* root, DbTreePath* path);
DbTreeNode* tree_path_last(DbTreeNode* root, DbTreePath* path);

// ---------------------------------------------------------------------------
// The common operations on one tree. root: the root link; owner: the table
// whose shared path may be used and is reset by changes (null for none).

int db_put_tree_common(DbTable* tb, DbTreeNode** root, Term obj, int key_clash_fail, DbTable* owner);
int db_put_dbterm_tree_common(DbTable* tb, DbTreeNode** root, DbTreeNode* node, int key_clash_fail,
                              DbTable* owner);
int db_get_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTable* owner);
int db_member_tree_common(DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTable* owner);
int db_get_element_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, int pos, Term* ret,
                               DbTable* owner);
int db_erase_tree_common(DbTable* tb, DbTreeNode** root, Term key, Term* ret, DbTreePath* path);
int db_erase_object_tree_common(DbTable* tb, DbTreeNode** root, Term obj, Term* ret, DbTable* owner);
int db_take_tree_common(process* p, DbTable* tb, DbTreeNode** root, Term key, Term* ret, DbTreePath* path);
DbTreeNode* db_find_tree_node_common(DbTable* tb, DbTreeNode* root, Term key);
int db_binary_info_tree_common(process* p, DbTreeNode* node, Term* ret);
void db_foreach_offheap_tree_common(DbTreeNode* root, void (*func)(OffHeap*, void*), void* arg);
int db_lookup_dbterm_tree_common(process* p, DbTable* tb, DbTreeNode** root, Term key, Term obj,
                                 DbElementUpdate* handle, DbTable* owner);
void db_finalize_dbterm_tree_common(int code, DbElementUpdate* handle, DbTreeNode** root, DbTable* owner);
// Unlinks the node of key (the path reset), rebalancing; null when absent.
DbTreeNode* tree_unlink_key(DbTable* tb, DbTreeNode** root, Term key, DbTreePath* path);
// Inserts a node of a key not in the tree (no counting).
void tree_link_new(DbTable* tb, DbTreeNode** root, DbTreeNode* node);
// The link that points at the node of key, or null.
DbTreeNode** tree_find_link(DbTable* tb, DbTreeNode** root, Term key);
// Joins two trees whose key ranges do not overlap (every key of lower below
// every key of upper) in time proportional to their heights; the new root.
DbTreeNode* tree_merge(DbTreeNode* lower, DbTreeNode* upper);
// Cuts a tree of at least two nodes at its root: every key of *lower below
// the key of *split_node, every key of *upper at least that key (the split
// node is in *upper).
void tree_split_at_root(DbTreeNode* root, DbTreeNode** lower, DbTreeNode** upper, DbTreeNode** split_node);
// A rebalancing step after the left (right) subtree of the node behind link
// lost one level: 1 when the whole subtree lost one too.
int tree_balance_left(DbTreeNode** link);
int tree_balance_right(DbTreeNode** link);

// Free-standing nodes of the DbTerm list slots (chained through left).
void* db_eterm_to_dbterm_tree_common(int compressed, int keypos, Term obj);
void* db_dbterm_list_append_tree_common(void* last, void* node);
void* db_dbterm_list_remove_first_tree_common(void** list);
void db_free_dbterm_tree_common(int compressed, void* node);
Term db_get_dbterm_key_tree_common(DbTable* tb, void* node);

// Copies for the step functions: the key, or {Key, [Object]}.
typedef Term (*TreeCopyFunc)(process* p, DbTable* tb, DbTreeNode* node);
Term db_copy_key_tree(process* p, DbTable* tb, DbTreeNode* node);
Term db_copy_key_and_object_tree(process* p, DbTable* tb, DbTreeNode* node);
Term db_copy_object_list_tree(process* p, DbTable* tb, DbTreeNode* node);

// ---------------------------------------------------------------------------
// Walks (drux/db/qrts_db_tree_walks.cpp). cursor: the contention-adapting
// tree's, through which a walk goes on into the next base node; null for
// db_tree.

int db_first_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term* ret, DbTable* owner, TreeCopyFunc copy);
int db_last_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term* ret, DbTable* owner, TreeCopyFunc copy);
int db_next_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTreePath* path,
                        TreeCopyFunc copy);
int db_prev_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTreePath* path,
                        TreeCopyFunc copy);
int db_slot_tree_common(process* p, DbTable* tb, DbTreeNode** root, Term slot_term, Term* ret, DbTable* owner,
                        CATreeRootCursor* cursor);

int db_select_tree_common(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbTable* owner,
                          CATreeRootCursor* cursor);
int db_select_chunk_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse,
                                Term* ret, DbTable* owner, CATreeRootCursor* cursor);
int db_select_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTable* owner,
                                   CATreeRootCursor* cursor);
int db_select_count_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbTable* owner,
                                CATreeRootCursor* cursor);
int db_select_count_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTable* owner,
                                         CATreeRootCursor* cursor);
int db_select_delete_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbTreePath* path,
                                 CATreeRootCursor* cursor);
int db_select_delete_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTreePath* path,
                                          CATreeRootCursor* cursor);
int db_select_replace_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbTable* owner,
                                  CATreeRootCursor* cursor);
int db_select_replace_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTable* owner,
                                           CATreeRootCursor* cursor);

// Start-up: the trap export qts:reverse/3, through which a chunked select
// returns its chunk in order.
void db_initialize_tree(void);

// The print line of a tree.
void db_print_tree_common(PrintTarget to, void* to_arg, DbTable* tb);

// The walking slots of db_tree (drux/db/qrts_db_tree_walks.cpp).
int tree_first(process* p, DbTable* tb, Term* ret);
int tree_next(process* p, DbTable* tb, Term key, Term* ret);
int tree_last(process* p, DbTable* tb, Term* ret);
int tree_prev(process* p, DbTable* tb, Term key, Term* ret);
int tree_first_lookup(process* p, DbTable* tb, Term* ret);
int tree_next_lookup(process* p, DbTable* tb, Term key, Term* ret);
int tree_last_lookup(process* p, DbTable* tb, Term* ret);
int tree_prev_lookup(process* p, DbTable* tb, Term key, Term* ret);
int tree_slot(process* p, DbTable* tb, Term slot_term, Term* ret);
int tree_select_chunk(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                      DbIterSafety safety);
int tree_select(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety);
int tree_select_delete(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int tree_select_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
int tree_select_delete_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
int tree_select_count(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int tree_select_count_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
int tree_select_replace(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int tree_select_replace_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
