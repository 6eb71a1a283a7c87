// The ordered tree's walks: first/last/next/prev (and their *_lookup
// forms), slot, and the select family with its continuations and the trap
// qts:reverse/3.
//
// A select first narrows the walk to the key range its clause heads allow,
// then walks in the direction that builds the result list in its final
// order (a result is put in front of the accumulator, so select walks
// backward for ascending results), at most TREE_WALK_BUDGET objects a call,
// then traps with a continuation holding the key of the last node visited.
// The next call finds its place by a descent from that key, so the table
// may change between calls: nothing is visited twice. Chunked selects walk
// the other way round and have qts:reverse/3 turn their chunk.
//
// With a cursor (the contention-adapting tree) a walk that runs off the end
// of one base node's tree goes on in the next, the last key copied into the
// cursor before the first base node is unlocked.
#include "drux/bif/qrts_bif.h"
#include "drux/code/qrts_export.h"
#include "drux/db/qrts_db_catree.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/db/qrts_db_match.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"

// Nodes one call may visit before it traps; charge() also uses this number to turn what is left of
// the budget into reductions.
#define TREE_WALK_BUDGET 1000
// Up to 10 clauses need 3 * 10 terms, which tree_key_range_of_ms keeps on the C stack; a longer
// specification gets an allocated block.
#define TREE_MAX_CLAUSES_ON_STACK 10
#define TREE_REVERSE_CELLS 39999

// The key is read in place: it points into the stored object, so it must be copied or replaced
// before the node is freed or its lock is given up.
static Term node_key(DbTable* tb, const DbTreeNode* n) { return n->dbterm.tpl[tb->keypos]; }

// ---------------------------------------------------------------------------
// first, last, next, prev

static int tree_edge_common(process* p, DbTable* tb, DbTreeNode* root, Term* ret, DbTable* owner, TreeCopyFunc copy,
                            bool first)
{
    // An acquired shared path may still hold the position of an earlier call, while
    // tree_path_first and tree_path_last push onto an empty path, hence the clear before the
    // descent.
    DbTreePath local;
    DbTreePath* path = tree_path_acquire(owner, &local);
    tree_path_clear(path);
    DbTreeNode* n = first ? tree_path_first(root, path) : tree_path_last(root, path);
    // The edge nodes are the ones whose position is known without a walk: 1 for the first and the
    // object count for the last, so 5 in a table of 5. A later slot call can count from there.
    if (n)
        path->index = first ? 1 : (Uint)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS);
    *ret = n ? copy(p, tb, n) : am_dollar_end_of_table;
    tree_path_release(owner, path);
    return DB_OK;
}

int db_first_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term* ret, DbTable* owner, TreeCopyFunc copy)
{
    return tree_edge_common(p, tb, root, ret, owner, copy, true);
}

int db_last_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term* ret, DbTable* owner, TreeCopyFunc copy)
{
    return tree_edge_common(p, tb, root, ret, owner, copy, false);
}

static int tree_step_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTreePath* path,
                            TreeCopyFunc copy, bool forward)
{
    // The end marker is what a finished walk returned, so stepping on from it is refused before
    // any search.
    if (key == am_dollar_end_of_table)
        return DB_ERR_BAD_KEY;
    // The path is not cleared here: when its top still holds key, the step goes on from it, and
    // otherwise the search descends from the root.
    DbTreeNode* n = forward ? tree_path_next(tb, root, path, key) : tree_path_prev(tb, root, path, key);
    *ret = n ? copy(p, tb, n) : am_dollar_end_of_table;
    return DB_OK;
}

int db_next_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTreePath* path,
                        TreeCopyFunc copy)
{
    return tree_step_common(p, tb, root, key, ret, path, copy, true);
}

int db_prev_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTreePath* path,
                        TreeCopyFunc copy)
{
    return tree_step_common(p, tb, root, key, ret, path, copy, false);
}

static int tree_step_slot(process* p, DbTable* tb, Term key, Term* ret, TreeCopyFunc copy, bool forward)
{
    // Unlike the first and last calls this keeps the position in the shared path, which is what
    // makes a loop of next calls cheap. If another reader has claimed it, the empty local path
    // costs one descent and gives the same answer.
    DbTreePath local;
    DbTreePath* path = tree_path_acquire(tb, &local);
    int code = tree_step_common(p, tb, tb->tree.root, key, ret, path, copy, forward);
    tree_path_release(tb, path);
    return code;
}

int tree_first(process* p, DbTable* tb, Term* ret)
{
    return db_first_tree_common(p, tb, tb->tree.root, ret, tb, db_copy_key_tree);
}
int tree_last(process* p, DbTable* tb, Term* ret)
{
    return db_last_tree_common(p, tb, tb->tree.root, ret, tb, db_copy_key_tree);
}
int tree_first_lookup(process* p, DbTable* tb, Term* ret)
{
    return db_first_tree_common(p, tb, tb->tree.root, ret, tb, db_copy_key_and_object_tree);
}
int tree_last_lookup(process* p, DbTable* tb, Term* ret)
{
    return db_last_tree_common(p, tb, tb->tree.root, ret, tb, db_copy_key_and_object_tree);
}
int tree_next(process* p, DbTable* tb, Term key, Term* ret)
{
    return tree_step_slot(p, tb, key, ret, db_copy_key_tree, true);
}
int tree_prev(process* p, DbTable* tb, Term key, Term* ret)
{
    return tree_step_slot(p, tb, key, ret, db_copy_key_tree, false);
}
int tree_next_lookup(process* p, DbTable* tb, Term key, Term* ret)
{
    return tree_step_slot(p, tb, key, ret, db_copy_key_and_object_tree, true);
}
int tree_prev_lookup(process* p, DbTable* tb, Term key, Term* ret)
{
    return tree_step_slot(p, tb, key, ret, db_copy_key_and_object_tree, false);
}

// ---------------------------------------------------------------------------
// slot

int db_slot_tree_common(process* p, DbTable* tb, DbTreeNode** root, Term slot_term, Term* ret, DbTable* owner,
                        CATreeRootCursor* cursor)
{
    // A negative number, a bignum or a term that is no integer is a bad parameter.
    if (!is_small(slot_term) || signed_val(slot_term) < 0)
        return DB_ERR_BAD_PARAM;
    Uint n = (Uint)signed_val(slot_term);
    // A central counter settles the bounds without a walk. With 3 objects, slots 0 to 2 are
    // objects, 3 is the end of the table and 4 is an error. With a decentralized counter the walk
    // below has to find the end itself.
    if (!tb->counters.is_decentralized) {
        Uint count = (Uint)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS);
        if (n > count)
            return DB_ERR_BAD_PARAM;
        if (n == count) {
            *ret = am_dollar_end_of_table;
            return DB_OK;
        }
    }
    // The first base node may be empty, so the walk moves on to one that has a node;
    // tree_path_first needs one for the path to get a top.
    if (cursor) {
        while (!*root) {
            root = catree_find_next_root(cursor, nullptr);
            if (!root) {
                // An empty table: slot 0 is its end.
                *ret = n == 0 ? am_dollar_end_of_table : am_false;
                return n == 0 ? DB_OK : DB_ERR_BAD_PARAM_INFO;
            }
        }
    }
    DbTreePath local;
    DbTreePath* path = tree_path_acquire(owner, &local);
    // A held position helps only when its index is known. Slot 0 also starts over, since the
    // leftmost node is found directly by a descent.
    if (n == 0 || path->index == 0)
        tree_path_clear(path);
    if (path->depth == 0) {
        tree_path_first(*root, path);
        path->index = 1;
    }
    // Slots count from 0 and path indexes from 1. For slot 4 the target is 5: a path at index 3
    // takes two steps forward, one at index 8 three steps back.
    Uint target = n + 1;
    Uint reached = 0;
    bool found = false;
    for (;;) {
        if (path->index == target) {
            found = true;
            break;
        }
        // Key and index are saved before the step, because both are still needed when the step
        // finds no node and the path no longer stands on this one.
        Term key = node_key(tb, path->nodes[path->depth - 1]);
        Uint index = path->index;
        bool forward = index < target;
        // The loop relies on the step moving path->index along with the node; the comparison at
        // its top is what ends it.
        if (forward ? tree_path_next(tb, *root, path, key) : tree_path_prev(tb, *root, path, key))
            continue;
        // After a failed forward step this is the index of the last node reached, and so the
        // number of objects walked over so far.
        reached = index;
        if (!cursor || !forward)
            break;
        // Off the end of this base node's tree: on in the next one, the
        // index counting on.
        Term last = key;
        DbTreeNode* next = nullptr;
        // Base nodes without a key above the last one are passed over. The path is cleared for
        // each, as its nodes belong to the tree just left.
        while (!next) {
            // The key goes in by address and is used again after the call, since the node it was
            // read from may no longer be locked by then.
            root = catree_find_next_root(cursor, &last);
            if (!root)
                break;
            tree_path_clear(path);
            next = tree_path_next(tb, *root, path, last);
        }
        if (!next)
            break;
        // Clearing the path set the index to 0, so the count is carried over: after a first base
        // node of 3 objects, the first node of the next one gets index 4.
        path->index = index + 1;
    }
    if (found) {
        *ret = db_copy_object_list_tree(p, tb, path->nodes[path->depth - 1]);
        tree_path_release(owner, path);
        return DB_OK;
    }
    // The walk ended away from a known position, so nothing is left in the shared path for later
    // calls to count from.
    tree_path_clear(path);
    tree_path_release(owner, path);
    // reached is the number of objects when the walk ran off the end. With 3 objects, slot 3
    // equals it and is the end of the table, while slot 5 is an error.
    if (n == reached) {
        *ret = am_dollar_end_of_table;
        return DB_OK;
    }
    *ret = am_false;
    return DB_ERR_BAD_PARAM_INFO;
}

int tree_slot(process* p, DbTable* tb, Term slot_term, Term* ret)
{
    return db_slot_tree_common(p, tb, &tb->tree.root, slot_term, ret, tb, nullptr);
}

// ---------------------------------------------------------------------------
// The select engine

enum TreeSelectMode { MODE_ALL = 0, MODE_RANGE = 1, MODE_ONE_KEY = 2, MODE_NOTHING = 3 };

struct TreeSelect;
// A visit returns false to stop the walk. It sets ended only when the range is done, so that a
// stop for lack of budget can be told apart and continued. link is null in walks that do not
// replace.
typedef bool (*TreeVisit)(TreeSelect* s, DbTreeNode** link, DbTreeNode* node, bool forward);

// The state of one call of the select family. It lives on the C stack, and what must outlast the
// call is written into a continuation term by select_cont or counting_finish.
struct TreeSelect {
    process* p;
    DbTable* tb;
    int mode;
    // Bounds of the key range, each a key or a key pattern taken from the clause heads. They point
    // into the caller's specification and are not copies.
    Term least, most;
    // A first call owns a reference to the program it compiled and releases it at its end; a
    // continuation call borrows the program from its continuation term.
    MagicBinary* prog;
    Term prog_ref;  // the continuation's, or THE_NON_VALUE
    // The root link of the tree being walked. With a cursor it changes from base node to base node
    // and is null once there is no further one.
    DbTreeNode** root;
    Term stop_key;  // NIL: none
    Sint budget;
    Term acc;
    // Results in the current chunk, carried over when the budget runs out before the chunk is
    // full. It stays 0 when chunk_size is 0, the mark of an unchunked select.
    Sint got;
    Sint chunk_size;
    Uint count;
    Term last_key;  // of the last node visited, THE_NON_VALUE before the first
    // A node already unlinked but not yet freed, because last_key may still point into it.
    DbTreeNode* pending_free;
    bool ended;  // the walk reached its end (no budget ran out)
    // Set for select_replace: tree_walk then hands the visit the link to the node, and steps on
    // after the visit instead of before it.
    bool replacing;
    CATreeRootCursor* cursor;
    DbTreePath* path;
    TreeVisit visit;
};

static void select_init(TreeSelect* s, process* p, DbTable* tb, DbTreeNode** root, CATreeRootCursor* cursor)
{
    // Zeroing covers the counters, flags and pointers; the term fields need their own empty marks,
    // NIL or THE_NON_VALUE, and are set one by one.
    memset((void*)s, 0, sizeof(*s));
    s->p = p;
    s->tb = tb;
    s->mode = MODE_NOTHING;
    s->least = s->most = THE_NON_VALUE;
    s->prog_ref = THE_NON_VALUE;
    s->root = root;
    s->stop_key = NIL;
    s->budget = TREE_WALK_BUDGET;
    s->acc = NIL;
    s->last_key = THE_NON_VALUE;
    s->cursor = cursor;
}

// Whether key lies beyond the stop key for a walk in this direction.
static bool beyond_stop(TreeSelect* s, Term key, bool forward)
{
    if (s->stop_key == NIL)
        return false;
    // Keys that agree with the stop pattern up to its first variable compare as 0 and are still
    // inside. With the stop pattern {5,'_'} a forward walk takes {5,9} and stops at {6,1}.
    Sint c = cmp_partly_bound(s->stop_key, key);
    return forward ? c < 0 : c > 0;
}

// The key range of a specification and its compiled program.
static int tree_key_range_of_ms(TreeSelect* s, Term pattern, bool replace)
{
    DbTable* tb = s->tb;
    // A negative length means the specification is not a proper list.
    Sint n = qrts_list_length(pattern);
    if (n < 0)
        return DB_ERR_BAD_PARAM;
    Term on_stack[3 * TREE_MAX_CLAUSES_ON_STACK];
    bool big = n > TREE_MAX_CLAUSES_ON_STACK;
    // One block holds the three arrays one after the other: with 4 clauses the heads start at 0,
    // the guards at 4 and the bodies at 8.
    Term* arrays = big ? (Term*)qrts_alloc(QRTS_ALC_T_DB_TMP, 3 * n * sizeof(Term)) : on_stack;
    Term* heads = arrays;
    Term* guards = arrays + n;
    Term* bodies = arrays + 2 * n;
    int code = DB_OK;
    // The mode values run from the widest walk to the narrowest, so the result is the smallest one
    // over the clauses. No clauses at all leaves MODE_NOTHING.
    int mode = MODE_NOTHING;
    Sint i = 0;
    for (Term l = pattern; is_list(l); l = CDR(list_val(l)), i++) {
        Term cl = CAR(list_val(l));
        if (!is_tuple_arity(cl, 3)) {
            code = DB_ERR_BAD_PARAM;
            break;
        }
        Term* tp = tuple_val(cl);
        heads[i] = tp[1];
        guards[i] = tp[2];
        bodies[i] = tp[3];
        // replace_visit puts the new object exactly where the old one was, so a clause that could
        // change the key would break the key order of the tree.
        if (replace && !db_match_keeps_key(tb->keypos, tp[1], tp[2], tp[3])) {
            code = DB_ERR_BAD_PARAM;
            break;
        }
        Term head = tp[1];
        int clause_mode;
        Term key = THE_NON_VALUE;
        // A head that is a bare variable or '_' matches objects of any key, so the whole table has
        // to be walked.
        if (head == am_underscore || db_is_variable(head) >= 0) {
            clause_mode = MODE_ALL;
        } else {
            // A head without an element at the key position can match no object and leaves the
            // mode as it is. A bound key selects one node, a partly bound one a range, and a bare
            // variable or a key holding a map gives no usable bound.
            key = db_getkey(tb->keypos, head);
            if (is_non_value(key))
                clause_mode = MODE_NOTHING;
            else if (db_is_fully_bound(key))
                clause_mode = MODE_ONE_KEY;
            else if (key == am_underscore || db_is_variable(key) >= 0 || db_has_map(key))
                clause_mode = MODE_ALL;
            else
                clause_mode = MODE_RANGE;
        }
        if (clause_mode == MODE_RANGE || clause_mode == MODE_ONE_KEY) {
            // The first bounded clause sets both ends and later ones can only widen them. Keys 5,
            // 9 and 7 in turn give least 5 and most 9.
            if (is_non_value(s->least)) {
                s->least = s->most = key;
            } else {
                if (pb_key_may_precede(key, s->least))
                    s->least = key;
                if (pb_key_may_follow(key, s->most))
                    s->most = key;
            }
        }
        // One clause that needs the whole table outweighs the bounds collected from the others.
        if (clause_mode < mode)
            mode = clause_mode;
    }
    if (code == DB_OK) {
        // Several clauses with one bound key each stay a single lookup only if the keys are equal
        // in key order. 1 and 1.0 do, while 5 and 9 turn into a range walk from one to the other.
        if (mode == MODE_ONE_KEY && s->least != s->most && tree_key_order(s->least, s->most, 1) != 0)
            mode = MODE_RANGE;
        s->mode = mode;
        Uint freason = QRTS_FREASON_BADARG;
        // The program is compiled even when no clause can match, so an invalid guard or body is
        // still reported as an error.
        s->prog = db_match_compile(heads, guards, bodies, (int)n, DMC_DIALECT_TABLE, nullptr, &freason);
        if (!s->prog)
            code = freason == QRTS_FREASON_BADARG       ? DB_ERR_BAD_PARAM
                   : freason == QRTS_FREASON_SYSTEM_LIMIT ? DB_ERR_SYSTEM_LIMIT
                                                          : DB_ERR_BAD_PARAM_INFO;
    }
    // The clause loop leaves by break and not by return, so a failed check also reaches this
    // release of the block.
    if (big)
        qrts_free(QRTS_ALC_T_DB_TMP, arrays);
    return code;
}

// The smallest node above the pattern's range, the path left at it; null
// (path cleared) when every key is inside or below it.
static DbTreeNode* tree_first_above_pb_key(TreeSelect* s, Term pattern)
{
    // The whole descent is pushed, and kept remembers the depth of the last node above the
    // pattern. That node is an ancestor of all that was pushed later, so cutting the path there
    // leaves a valid one. With root 5, its right child 8 and 6 left of 8, pattern 6 visits 5, 8
    // and 6 and is cut back to 8.
    DbTreePath* path = s->path;
    tree_path_clear(path);
    Uint kept = 0;
    for (DbTreeNode* n = *s->root; n;) {
        path->nodes[path->depth++] = n;
        if (cmp_partly_bound(pattern, node_key(s->tb, n)) < 0) {
            kept = path->depth;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    path->depth = kept;
    return kept ? path->nodes[kept - 1] : nullptr;
}

static DbTreeNode* tree_last_below_pb_key(TreeSelect* s, Term pattern)
{
    // The mirror image: the largest node below the whole range. A forward walk that starts after
    // it meets the lowest key of the range first.
    DbTreePath* path = s->path;
    tree_path_clear(path);
    Uint kept = 0;
    for (DbTreeNode* n = *s->root; n;) {
        path->nodes[path->depth++] = n;
        if (cmp_partly_bound(pattern, node_key(s->tb, n)) > 0) {
            kept = path->depth;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    path->depth = kept;
    return kept ? path->nodes[kept - 1] : nullptr;
}

static DbTreeNode* step(TreeSelect* s, Term key, bool forward)
{
    // The step stays within the current tree; null means its edge, and tree_walk decides whether
    // another base node follows.
    return forward ? tree_path_next(s->tb, *s->root, s->path, key) : tree_path_prev(s->tb, *s->root, s->path, key);
}

// The link that points at the path's top node.
static DbTreeNode** path_top_link(TreeSelect* s)
{
    // The path must not be empty. A lone node hangs on the root link; a deeper one hangs on
    // whichever side of its parent points to it.
    DbTreePath* path = s->path;
    if (path->depth == 1)
        return s->root;
    DbTreeNode* parent = path->nodes[path->depth - 2];
    return parent->left == path->nodes[path->depth - 1] ? &parent->left : &parent->right;
}

// Walks from start_key (exclusive; THE_NON_VALUE: from the edge of the
// state's tree) until the visit says stop or the nodes run out.
static void tree_walk(TreeSelect* s, Term start_key, bool forward)
{
    DbTreePath* path = s->path;
    DbTreeNode* node;
    Term from = start_key;
    // The path is left alone here: walk_range has placed it on the start node, and the step can go
    // on from there without a descent.
    if (is_value(start_key)) {
        node = step(s, start_key, forward);
    } else {
        if (s->cursor) {
            // No key has been seen yet, so the move to a base node that has nodes passes no last
            // key.
            while (s->root && !*s->root)
                s->root = forward ? catree_find_next_root(s->cursor, nullptr)
                                  : catree_find_prev_root(s->cursor, nullptr);
            if (!s->root) {
                s->ended = true;
                return;
            }
        }
        tree_path_clear(path);
        node = forward ? tree_path_first(*s->root, path) : tree_path_last(*s->root, path);
    }
    for (;;) {
        // A loop and not a single test, because the next base node may be empty or hold no key
        // beyond from.
        while (!node) {
            // Without a cursor the tree's edge is the end of the table. from is still unset here
            // only when the tree was empty from the start.
            if (!s->cursor || is_non_value(from)) {
                s->ended = true;
                return;
            }
            DbTreeNode** next_root =
                forward ? catree_find_next_root(s->cursor, &from) : catree_find_prev_root(s->cursor, &from);
            // The old last_key points into the base node just left. from is the key as the cursor
            // call left it, so a continuation built later reads that one.
            if (is_value(s->last_key))
                s->last_key = from;
            if (!next_root) {
                s->root = nullptr;
                s->ended = true;
                return;
            }
            // The search in the new tree goes by key and not from its edge, so that no key up to
            // from is visited again.
            s->root = next_root;
            tree_path_clear(path);
            node = step(s, from, forward);
        }
        Term key = node_key(s->tb, node);
        // Set before the visit, so that a visit that stops the walk leaves its own node as the
        // place to continue after.
        from = s->last_key = key;
        if (s->replacing) {
            // The visit may put a new node in the node's place: the walk
            // steps on from it afterwards.
            DbTreeNode** link = path_top_link(s);
            bool go_on = s->visit(s, link, node, forward);
            // The old node may have been freed by the visit, so the node is read again from its
            // link and takes the old one's place on the path.
            DbTreeNode* now = path->nodes[path->depth - 1] = *link;
            // The key is taken from the node now in the tree, as the old key may have gone with
            // the old node.
            from = s->last_key = node_key(s->tb, now);
            if (!go_on)
                return;
            node = step(s, from, forward);
            continue;
        }
        // The successor is found before the visit, because delete_visit may unlink this node and
        // reset the path. A null result does not yet change s->root, so the visit still unlinks
        // from the right tree.
        DbTreeNode* next = step(s, key, forward);
        if (!s->visit(s, nullptr, node, forward))
            return;
        node = next;
    }
}

// One reduction for each node visited, plus extra, limited to cap unless cap is 0. A budget of
// 1000 with 400 left is charged as 600.
static void charge(TreeSelect* s, Sint extra, Sint cap)
{
    Sint used = TREE_WALK_BUDGET - s->budget + extra;
    if (cap && used > cap)
        used = cap;
    if (used > 0)
        qrts_charge_reds(s->p, (Uint)used);
}

static Term copy_key(process* p, Term key)
{
    // Immediate terms have size 0 and need no copy. Others are copied to the process heap, since
    // the node that holds the key may be gone by the next call.
    Uint sz = size_object_x(key, nullptr);
    if (!sz)
        return key;
    Term* hp = qrts_halloc(p, sz, 0);
    return copy_struct_x(key, sz, &hp, &p->off_heap, nullptr, nullptr);
}

static Term prog_term(TreeSelect* s)
{
    // The reference term is made on first need; a later call of the same select passes on the one
    // from its continuation.
    if (is_non_value(s->prog_ref))
        s->prog_ref = db_make_match_prog_ref(s->p, s->prog);
    return s->prog_ref;
}

// A continuation carries a table identifier, so an atom naming the table is replaced by one.
static Term tid_term(process* p, DbTable* tb, Term tid) { return is_atom(tid) ? qrts_db_make_tid(p, tb) : tid; }

static Term trap(process* p, const export_* ep, Term* args, Uint n)
{
    // With no reductions left the process gives way to others before the trapped function runs.
    p->reds_left = 0;
    return qrts_bif_trap(p, ep, args, n);
}

// ---------------------------------------------------------------------------
// select

static bool select_visit(TreeSelect* s, DbTreeNode** link, DbTreeNode* node, bool forward)
{
    // The stop check comes before the match and the budget, so the first node outside the range
    // costs nothing and ends the select for good.
    if (beyond_stop(s, node_key(s->tb, node), forward)) {
        s->ended = true;
        return false;
    }
    // The result goes into the answer, so it is wanted as a copy and not as a temporary; no value
    // means that no clause matched.
    Term r = db_match_dbterm(s->tb, s->p, s->prog, &node->dbterm, MS_RUN_COPY_RESULT);
    if (is_value(r)) {
        Term* hp = qrts_halloc(s->p, 2, 0);
        s->acc = CONS(hp, r, s->acc);
        if (s->chunk_size)
            s->got++;
    }
    // When the budget runs out, ended stays false. The select then traps and goes on after this
    // node.
    if (--s->budget <= 0)
        return false;
    return !s->chunk_size || s->got != s->chunk_size;
}

// Filled in by db_initialize_tree, which therefore has to run before the first chunked select.
static export_ tree_reverse_export;

// The 8-tuple continuation {Tid, LastKey, StopKey, ChunkSize, Prog, Acc,
// Reverse, Got}.
static Term select_cont(TreeSelect* s, Term tid, int reverse, Term acc, Sint got)
{
    // The key is copied and the program reference made before the tuple is allocated, so the
    // tuple's words are filled with no other allocation in between.
    Term last = copy_key(s->p, s->last_key);
    Term prog = prog_term(s);
    Term* hp = qrts_halloc(s->p, 9, 0);
    hp[0] = make_arityval(8);
    hp[1] = tid;
    hp[2] = last;
    // Not copied: the stop key is part of the caller's specification or of the previous
    // continuation.
    hp[3] = s->stop_key;
    hp[4] = make_small(s->chunk_size);
    hp[5] = prog;
    hp[6] = acc;
    hp[7] = make_small(reverse);
    hp[8] = make_small(got);
    return make_boxed(hp);
}

// The answer of a select call after its walk.
static Term select_finish(TreeSelect* s, Term tid, int reverse)
{
    process* p = s->p;
    charge(s, 0, 0);
    if (s->chunk_size) {
        // A full chunk is tested before the end of the walk. With chunk size 10 and exactly 10
        // matches the caller gets them with a continuation, whose next call then finds nothing and
        // returns the end marker. The new continuation starts with an empty list and a count of 0.
        if (s->got == s->chunk_size) {
            Term args[3] = {s->acc, NIL, select_cont(s, tid, reverse, NIL, 0)};
            return trap(p, &tree_reverse_export, args, 3);
        }
        // The walk ended with the chunk not full: no result at all gives the bare end marker,
        // otherwise the short chunk comes with the end marker in place of a continuation.
        if (s->ended) {
            if (s->got == 0)
                return am_dollar_end_of_table;
            Term args[3] = {s->acc, NIL, am_dollar_end_of_table};
            return trap(p, &tree_reverse_export, args, 3);
        }
    } else if (s->ended) {
        return s->acc;
    }
    // The budget ran out in mid-walk, so the partial list and its count travel along. With chunk
    // size 100 and 40 matches so far, the next call still looks for 60.
    Term cont = select_cont(s, tid, reverse, s->acc, s->got);
    return trap(p, &bif_trap_exports__[BIF_qts_select_1], &cont, 1);
}

// A mode-2 walk: at most the one node of the key.
static void visit_one_key(TreeSelect* s, Term key)
{
    // The key is fully bound, so a plain search finds its node and the result of the visit does
    // not matter. stop_key is still NIL here, so the visit's range check lets the node through.
    DbTreeNode** root = s->cursor ? catree_find_root(key, s->cursor) : s->root;
    s->root = root;
    DbTreeNode** link = tree_find_link(s->tb, root, key);
    // The visit gets the link as well, because replace_visit writes the new node through it.
    if (link)
        s->visit(s, link, *link, false);
    s->ended = true;
}

// The range walk of a first call. backward: from above `most` down to
// `least`; else up.
static void walk_range(TreeSelect* s, bool forward)
{
    Term start = THE_NON_VALUE;
    if (s->mode == MODE_RANGE) {
        DbTreeNode* n;
        if (forward) {
            if (s->cursor)
                s->root = catree_find_prev_from_pb_key_root(s->least, s->cursor);
            // The walk starts after the largest key below the range and stops beyond its upper
            // end.
            n = tree_last_below_pb_key(s, s->least);
            s->stop_key = s->most;
        } else {
            if (s->cursor)
                s->root = catree_find_next_from_pb_key_root(s->most, s->cursor);
            // For a range from 5 to 9 over the keys 1 to 20 this finds 10. The walk starts after
            // it, visits 9 down to 5, and stops when it meets 4.
            n = tree_first_above_pb_key(s, s->most);
            s->stop_key = s->least;
        }
        // Nothing beyond the range in this tree: the walk starts at its
        // edge.
        if (n)
            start = node_key(s->tb, n);
    } else if (s->cursor) {
        // A walk over the whole table begins at the outermost base node on the side it comes from;
        // without a cursor the root was set by select_init.
        s->root = forward ? catree_find_first_root(s->cursor) : catree_find_last_root(s->cursor);
    }
    tree_walk(s, start, forward);
}

static int select_common(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                         DbTable* owner, CATreeRootCursor* cursor)
{
    TreeSelect s;
    // Without an owner there is no root yet: the cursor supplies it once the key range is known.
    select_init(&s, p, tb, owner ? &owner->tree.root : nullptr, cursor);
    s.chunk_size = chunk_size;
    s.visit = select_visit;
    int code = tree_key_range_of_ms(&s, pattern, false);
    if (code != DB_OK) {
        *ret = NIL;
    } else if (s.mode == MODE_NOTHING) {
        *ret = chunk_size ? am_dollar_end_of_table : NIL;
    } else if (s.mode == MODE_ONE_KEY) {
        // No shared path and no trap are needed for a single node, so the answer is complete in
        // this call.
        visit_one_key(&s, s.least);
        if (!chunk_size) {
            *ret = s.acc;
        } else if (is_nil(s.acc)) {
            *ret = am_dollar_end_of_table;
        } else {
            // One result needs no reversing, so the pair is built here, with the end marker since
            // nothing can follow.
            Term* hp = qrts_halloc(p, 3, 0);
            *ret = qrts_tuple2(hp, s.acc, am_dollar_end_of_table);
        }
        charge(&s, 0, 0);
    } else {
        DbTreePath local;
        s.path = tree_path_acquire(owner, &local);
        // Chunks walk against the wanted order and are turned after.
        bool forward = (reverse != 0) != (chunk_size != 0);
        // A plain select walks backward: visiting 3, 2, 1 and putting each in front gives [1,2,3].
        // A chunked one visits 1, 2, 3, collects [3,2,1] and has it turned by the trap.
        walk_range(&s, forward);
        tree_path_release(owner, s.path);
        *ret = select_finish(&s, tid_term(p, tb, tid), reverse);
    }
    // This drops the reference from compiling. If a continuation was made, its program term keeps
    // the program alive.
    if (s.prog)
        qrts_bin_release(qrts_magic_binary_as_binary(s.prog));
    return code;
}

int db_select_tree_common(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbTable* owner,
                          CATreeRootCursor* cursor)
{
    return select_common(p, tb, tid, pattern, 0, reverse, ret, owner, cursor);
}

int db_select_chunk_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse,
                                Term* ret, DbTable* owner, CATreeRootCursor* cursor)
{
    return select_common(p, tb, tid, pattern, chunk_size, reverse, ret, owner, cursor);
}

// Positions a continuation's walk: with a cursor, at the base node to go
// on in from the last key; false when there is none.
static bool continue_root(TreeSelect* s, Term* last_key, bool forward)
{
    // A db_tree continuation has its root from select_init already and finds its place by key.
    if (!s->cursor)
        return true;
    // The last key becomes the cursor's boundary, from which the next or previous base node is
    // then looked up; it is passed by address, as in the walk itself.
    catree_cursor_set_boundary(s->cursor, last_key);
    s->root = forward ? catree_find_next_root(s->cursor, nullptr) : catree_find_prev_root(s->cursor, nullptr);
    return s->root != nullptr;
}

int db_select_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTable* owner,
                                   CATreeRootCursor* cursor)
{
    *ret = NIL;
    // The continuation may be any term a caller passes in, so its shape, its numbers and its
    // program are checked before use.
    if (!is_tuple_arity(cont, 8))
        return DB_ERR_BAD_PARAM;
    Term* tp = tuple_val(cont);
    if (!is_small(tp[4]) || !is_small(tp[7]) || !is_small(tp[8]) || !(is_list(tp[6]) || is_nil(tp[6])) ||
        signed_val(tp[4]) < 0 || signed_val(tp[8]) < 0)
        return DB_ERR_BAD_PARAM;
    MagicBinary* prog = db_match_prog_of(tp[5]);
    if (!prog)
        return DB_ERR_BAD_PARAM;
    TreeSelect s;
    select_init(&s, p, tb, owner ? &owner->tree.root : nullptr, cursor);
    // The program belongs to the continuation term, so this function does not release it.
    s.prog = prog;
    s.prog_ref = tp[5];
    s.stop_key = tp[3];
    s.chunk_size = signed_val(tp[4]);
    s.acc = tp[6];
    s.got = signed_val(tp[8]);
    s.visit = select_visit;
    int reverse = signed_val(tp[7]) != 0;
    // Must be the same formula as in select_common, or the walk would turn round between two
    // calls.
    bool forward = (reverse != 0) != (s.chunk_size != 0);
    DbTreePath local;
    s.path = tree_path_acquire(owner, &local);
    // Set to the old key so that a walk that crosses into another base node before its first visit
    // still has a valid last key.
    s.last_key = tp[2];
    if (continue_root(&s, &tp[2], forward))
        tree_walk(&s, tp[2], forward);
    else
        s.ended = true;
    tree_path_release(owner, s.path);
    *ret = select_finish(&s, tp[1], reverse);
    return DB_OK;
}

// ---------------------------------------------------------------------------
// select_count, select_delete, select_replace: backward walks counting

static bool count_visit(TreeSelect* s, DbTreeNode** link, DbTreeNode* node, bool forward)
{
    if (beyond_stop(s, node_key(s->tb, node), forward)) {
        s->ended = true;
        return false;
    }
    // The result serves just for this comparison, so a temporary will do. A body that gives
    // anything but true does not count.
    if (db_match_dbterm(s->tb, s->p, s->prog, &node->dbterm, MS_RUN_TMP_RESULT) == am_true)
        s->count++;
    // Stopping here leaves ended false, which makes counting_finish trap with the count so far.
    return --s->budget > 0;
}

static void free_pending(TreeSelect* s)
{
    // Resetting the pointer makes repeated calls harmless: each visit and the end of each call may
    // ask for the free.
    if (s->pending_free) {
        db_free_term(s->tb, s->pending_free, TREE_NODE_OFFSET);
        s->pending_free = nullptr;
    }
}

static bool delete_visit(TreeSelect* s, DbTreeNode** link, DbTreeNode* node, bool forward)
{
    // The node unlinked by the previous visit can go now, because last_key has moved on to the
    // current one.
    free_pending(s);
    if (beyond_stop(s, node_key(s->tb, node), forward)) {
        s->ended = true;
        return false;
    }
    if (db_match_dbterm(s->tb, s->p, s->prog, &node->dbterm, MS_RUN_TMP_RESULT) == am_true) {
        // The node leaves the tree but keeps its memory, as last_key still points into it.
        // Unlinking also resets the path, so the walk's next step descends by key.
        s->pending_free = tree_unlink_key(s->tb, s->root, node_key(s->tb, node), s->path);
        s->count++;
    }
    return --s->budget > 0;
}

static bool replace_visit(TreeSelect* s, DbTreeNode** link, DbTreeNode* node, bool forward)
{
    DbTable* tb = s->tb;
    if (beyond_stop(s, node_key(tb, node), forward)) {
        s->ended = true;
        return false;
    }
    Term r = db_match_dbterm(tb, s->p, s->prog, &node->dbterm, MS_RUN_TMP_RESULT);
    // Any value counts here, since the body's result is the new object and not a yes or no.
    if (is_value(r)) {
        DbTreeNode* n = (DbTreeNode*)(tb->compressed ? db_store_term_comp(tb, tb->keypos, nullptr, TREE_NODE_OFFSET, r)
                                                     : db_store_term(tb, nullptr, TREE_NODE_OFFSET, r));
        // The new node takes over both subtrees and the balance. With the key kept, neither order
        // nor shape changes, and so there is no rebalancing and no change to the object count.
        n->left = node->left;
        n->right = node->right;
        n->balance = node->balance;
        *link = n;
        // Unlike a deleted node this one can be freed at once, because tree_walk reads the node
        // and its key again through the link.
        db_free_term(tb, node, TREE_NODE_OFFSET);
        s->count++;
    }
    return --s->budget > 0;
}

// What tells the three counting operations apart. The continuation tuple does not say which
// operation made it, so trap_export must lead back to the continue function of the same one.
struct TreeCountingOp {
    TreeVisit visit;
    bool replace;  // clauses must keep the key
    const export_* trap_export;
};

static const TreeCountingOp count_op = {count_visit, false, &bif_trap_exports__[BIF_qts_count_trap_1]};
static const TreeCountingOp delete_op = {delete_visit, false, &bif_trap_exports__[BIF_qts_select_delete_trap_1]};
static const TreeCountingOp replace_op = {replace_visit, true, &bif_trap_exports__[BIF_qts_replace_trap_1]};

// The count, or a trap with {Tid, LastKey, StopKey, Prog, Count}.
static Term counting_finish(TreeSelect* s, const TreeCountingOp* op, Term tid)
{
    process* p = s->p;
    // A replacement costs one reduction on top of the visit. The count is the total over all
    // calls, so the cap matters in later ones: 2500 replaced so far and 1000 visited now would be
    // 3500 and is charged as 2000.
    charge(s, op->replace ? (Sint)s->count : 0, op->replace ? 2000 : 0);
    Term count = qrts_make_integer(s->count, p);
    if (s->ended)
        return count;
    // This copy must be made before free_pending runs, since the last key may lie in the node that
    // was just deleted.
    Term last = copy_key(p, s->last_key);
    Term prog = prog_term(s);
    Term* hp = qrts_halloc(p, 6, 0);
    hp[0] = make_arityval(5);
    hp[1] = tid;
    hp[2] = last;
    hp[3] = s->stop_key;
    hp[4] = prog;
    hp[5] = count;
    Term cont = make_boxed(hp);
    return trap(p, op->trap_export, &cont, 1);
}

static int counting_common(const TreeCountingOp* op, process* p, DbTable* tb, Term tid, Term pattern, Term* ret,
                           DbTable* owner, DbTreePath* path, CATreeRootCursor* cursor)
{
    TreeSelect s;
    select_init(&s, p, tb, owner ? &owner->tree.root : nullptr, cursor);
    s.visit = op->visit;
    // Both the key check on the clauses and the walk that follows the link come from the same
    // flag.
    s.replacing = op->replace;
    int code = tree_key_range_of_ms(&s, pattern, op->replace);
    if (code != DB_OK) {
        *ret = NIL;
    } else if (s.mode == MODE_NOTHING) {
        *ret = make_small(0);
    } else if (s.mode == MODE_ONE_KEY) {
        DbTreePath local;
        s.path = path ? path : &local;
        tree_path_clear(s.path);
        visit_one_key(&s, s.least);
        // Nothing reads last_key after a single-key call, so the deleted node can be freed at
        // once.
        free_pending(&s);
        if (owner)
            tree_path_clear(owner->tree.shared_path);
        charge(&s, 0, 0);
        *ret = qrts_make_integer(s.count, p);
    } else {
        DbTreePath local;
        // A path passed in belongs to the caller and is neither claimed nor released here;
        // otherwise the owner's shared path or the local one is used.
        s.path = path ? path : tree_path_acquire(owner, &local);
        // The direction does not affect a count, but counting_continue goes backward too, and the
        // stop key fits that direction alone.
        walk_range(&s, false);
        *ret = counting_finish(&s, op, tid_term(p, tb, tid));
        // Frees the node of the last deletion, after counting_finish has copied the key out of it.
        free_pending(&s);
        if (!path)
            tree_path_release(owner, s.path);
    }
    if (s.prog)
        qrts_bin_release(qrts_magic_binary_as_binary(s.prog));
    return code;
}

static int counting_continue(const TreeCountingOp* op, process* p, DbTable* tb, Term cont, Term* ret,
                             DbTable* owner, DbTreePath* path, CATreeRootCursor* cursor)
{
    *ret = NIL;
    // Only this module makes these continuations, but a caller may hand
    // anything to the trap functions: a malformed one is badarg.
    if (!is_tuple_arity(cont, 5) || !is_integer(tuple_val(cont)[5]))
        return DB_ERR_BAD_PARAM;
    Term* tp = tuple_val(cont);
    MagicBinary* prog = db_match_prog_of(tp[4]);
    if (!prog)
        return DB_ERR_BAD_PARAM;
    TreeSelect s;
    select_init(&s, p, tb, owner ? &owner->tree.root : nullptr, cursor);
    s.visit = op->visit;
    s.replacing = op->replace;
    s.prog = prog;
    s.prog_ref = tp[4];
    s.stop_key = tp[3];
    if (is_small(tp[5])) {
        // The count goes on from the earlier calls, so the final answer covers the whole
        // operation.
        s.count = (Uint)signed_val(tp[5]);
    } else {
        // Counts past the small range are not reached by one table.
        return DB_ERR_BAD_PARAM;
    }
    DbTreePath local;
    s.path = path ? path : tree_path_acquire(owner, &local);
    // The caller's path may stand anywhere after other calls, so the walk finds its place by a
    // descent from the last key.
    if (path)
        tree_path_clear(path);
    s.last_key = tp[2];
    if (continue_root(&s, &tp[2], false))
        tree_walk(&s, tp[2], false);
    else
        s.ended = true;
    *ret = counting_finish(&s, op, tp[1]);
    // As in the first call, the last deleted node outlives the building of the continuation.
    free_pending(&s);
    if (!path)
        tree_path_release(owner, s.path);
    return DB_OK;
}

int db_select_count_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbTable* owner,
                                CATreeRootCursor* cursor)
{
    return counting_common(&count_op, p, tb, tid, pattern, ret, owner, nullptr, cursor);
}
int db_select_count_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTable* owner,
                                         CATreeRootCursor* cursor)
{
    return counting_continue(&count_op, p, tb, cont, ret, owner, nullptr, cursor);
}
int db_select_delete_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbTreePath* path,
                                 CATreeRootCursor* cursor)
{
    // With a cursor, tb's own root and shared path play no part: the roots come from the cursor
    // and the path from the caller.
    DbTable* owner = cursor ? nullptr : tb;
    return counting_common(&delete_op, p, tb, tid, pattern, ret, owner, path, cursor);
}
int db_select_delete_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTreePath* path,
                                          CATreeRootCursor* cursor)
{
    DbTable* owner = cursor ? nullptr : tb;
    return counting_continue(&delete_op, p, tb, cont, ret, owner, path, cursor);
}
int db_select_replace_tree_common(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbTable* owner,
                                  CATreeRootCursor* cursor)
{
    return counting_common(&replace_op, p, tb, tid, pattern, ret, owner, nullptr, cursor);
}
int db_select_replace_continue_tree_common(process* p, DbTable* tb, Term cont, Term* ret, DbTable* owner,
                                           CATreeRootCursor* cursor)
{
    return counting_continue(&replace_op, p, tb, cont, ret, owner, nullptr, cursor);
}

// ---------------------------------------------------------------------------
// The db_tree slots

int tree_select(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety)
{
    return db_select_tree_common(p, tb, tid, pattern, reverse, ret, tb, nullptr);
}
int tree_select_chunk(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                      DbIterSafety safety)
{
    return db_select_chunk_tree_common(p, tb, tid, pattern, chunk_size, reverse, ret, tb, nullptr);
}
int tree_select_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return db_select_continue_tree_common(p, tb, cont, ret, tb, nullptr);
}
int tree_select_count(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    return db_select_count_tree_common(p, tb, tid, pattern, ret, tb, nullptr);
}
int tree_select_count_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return db_select_count_continue_tree_common(p, tb, cont, ret, tb, nullptr);
}
// select_delete holds the write lock: the shared path is its own.
int tree_select_delete(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    return db_select_delete_tree_common(p, tb, tid, pattern, ret, tb->tree.shared_path, nullptr);
}
int tree_select_delete_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return db_select_delete_continue_tree_common(p, tb, cont, ret, tb->tree.shared_path, nullptr);
}
int tree_select_replace(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    return db_select_replace_tree_common(p, tb, tid, pattern, ret, tb, nullptr);
}
int tree_select_replace_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return db_select_replace_continue_tree_common(p, tb, cont, ret, tb, nullptr);
}

// ---------------------------------------------------------------------------
// qts:reverse/3: {reverse(List) ++ Acc, Tail}, yielding every
// TREE_REVERSE_CELLS cells.

static Term tree_reverse_trap(process* p, Term* args, QrtsCodePtr I)
{
    Term list = args[0], acc = args[1], tail = args[2];
    // The trap function can be called with any term, so the list is checked here and its tail
    // again after the loop.
    if (!is_list(list) && !is_nil(list))
        return db_fail(p, QRTS_FREASON_BADARG);
    Uint moved = 0;
    Term* hp = nullptr;
    Term* hend = nullptr;
    while (is_list(list)) {
        // Gives back the unused heap words and starts over with the rest of the list; acc already
        // holds the cells turned so far, so no work is repeated.
        if (moved == TREE_REVERSE_CELLS) {
            if (hp)
                qrts_hrelease(p, hend, hp);
            Term again[3] = {list, acc, tail};
            return trap(p, &tree_reverse_export, again, 3);
        }
        // Heap is taken in blocks of 64 words, enough for 32 cells. Both pointers start as null,
        // so the first cell also gets its block here.
        if (hp == hend) {
            hp = qrts_halloc(p, 64, 0);
            hend = hp + 64;
        }
        acc = CONS(hp, CAR(list_val(list)), acc);
        hp += 2;
        list = CDR(list_val(list));
        moved++;
    }
    // A list of 40 cells takes two blocks, 128 words, uses 80 and gives back 48.
    if (hp)
        qrts_hrelease(p, hend, hp);
    // An improper list shows itself only at its end, where the tail is neither a cell nor NIL.
    if (!is_nil(list))
        return db_fail(p, QRTS_FREASON_BADARG);
    // One reduction for every ten cells, rounded up: 1 cell costs 1, 25 cost 3, and an empty list
    // is free.
    Uint reds = (moved + 9) / 10;
    if (reds)
        qrts_charge_reds(p, reds);
    Term* tp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(tp, acc, tail);
}

void db_initialize_tree(void)
{
    // The 7 is the length of the name and the 3 the arity, which must match the argument arrays
    // passed to the trap.
    qrts_init_trap_export(&tree_reverse_export, am_qts, am_atom_put("reverse", 7), 3, tree_reverse_trap);
}
