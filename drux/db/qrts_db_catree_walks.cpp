// The contention-adapting tree's walks over several base nodes: the root
// cursor, which locks one base node after another in key order, the slots
// that step, slot and select through it, and the table-wide operations:
// emptying, freeing in steps, printing, the off-heap walk, statistics and
// the debug switches.
#include <cstring>

#include "drux/db/qrts_db_catree.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"

// ---------------------------------------------------------------------------
// The root cursor

void catree_cursor_init(CATreeRootCursor* c, DbTable* tb, bool read_locking)
{
    memset((void*)c, 0, sizeof(*c));
    c->tb = tb;
    c->read_locking = read_locking;
    c->key_copy_term = THE_NON_VALUE;
}

void catree_cursor_set_boundary(CATreeRootCursor* c, Term* key) { c->boundary_key = key; }

static void cursor_lock(CATreeRootCursor* c, CATreeNode* b)
{
    if (c->read_locking)
        catree_rlock_base(b);
    else
        catree_wlock_base(b);
}

static void cursor_unlock(CATreeRootCursor* c)
{
    CATreeNode* b = c->locked;
    if (!b)
        return;
    c->locked = nullptr;
    if (c->read_locking)
        catree_read_unlock(c->tb, b);
    else if (b->base.valid.load(std::memory_order_relaxed))
        catree_unlock_and_adapt(c->tb, b, c->locked_parent, c->locked_depth);
    else
        qthr_rwmutex_rwunlock(&b->base.lock);
}

// Locks base node b reached by routing; false (unlocked again) when a split
// or join replaced it meanwhile.
static bool cursor_take(CATreeRootCursor* c, CATreeNode* b, CATreeNode* parent, int depth)
{
    cursor_lock(c, b);
    if (!b->base.valid.load(std::memory_order_relaxed)) {
        if (c->read_locking)
            catree_read_unlock(c->tb, b);
        else
            qthr_rwmutex_rwunlock(&b->base.lock);
        return false;
    }
    c->locked = b;
    c->locked_parent = parent;
    c->locked_depth = depth;
    return true;
}

// Keeps a copy of the key at *key in the cursor and points *key at it.
static void cursor_copy_key(CATreeRootCursor* c, Term* key)
{
    if (is_immed(*key) || *key == c->key_copy_term)
        return;
    Uint sz = size_object_x(*key, nullptr);
    qrts_cleanup_offheap(&c->key_copy_oh);
    c->key_copy_oh.first = nullptr;
    c->key_copy_oh.overhead = 0;
    if (sz > c->key_copy_size) {
        c->key_copy = (Term*)qrts_realloc(QRTS_ALC_T_DB_TMP, c->key_copy, sz * sizeof(Term));
        c->key_copy_size = sz;
    }
    Term* hp = c->key_copy;
    c->key_copy_term = copy_struct_x(*key, sz, &hp, &c->key_copy_oh, nullptr, nullptr);
    *key = c->key_copy_term;
}

void catree_cursor_finish(CATreeRootCursor* c)
{
    cursor_unlock(c);
    if (c->key_copy) {
        qrts_cleanup_offheap(&c->key_copy_oh);
        qrts_free(QRTS_ALC_T_DB_TMP, c->key_copy);
        c->key_copy = nullptr;
    }
}

DbTreeNode** catree_find_root(Term key, CATreeRootCursor* c)
{
    DbTable* tb = c->tb;
    for (;;) {
        CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
        CATreeNode* parent = nullptr;
        int depth = 0;
        while (!n->is_base) {
            parent = n;
            depth++;
            n = catree_child(n, catree_key_order(key, n->route.key) < 0);
        }
        if (cursor_take(c, n, parent, depth))
            return &n->base.root;
    }
}

// The base node at an edge (left: the first), its parent's key the
// boundary.
static DbTreeNode** find_edge_root(CATreeRootCursor* c, bool left)
{
    DbTable* tb = c->tb;
    for (;;) {
        CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
        CATreeNode* parent = nullptr;
        int depth = 0;
        while (!n->is_base) {
            parent = n;
            depth++;
            n = catree_child(n, left);
        }
        if (cursor_take(c, n, parent, depth)) {
            c->boundary_key = parent ? &parent->route.key : nullptr;
            return &n->base.root;
        }
    }
}

DbTreeNode** catree_find_first_root(CATreeRootCursor* c) { return find_edge_root(c, true); }
DbTreeNode** catree_find_last_root(CATreeRootCursor* c) { return find_edge_root(c, false); }

// The base node where a range walk starts from a pattern. down: a walk
// down from above the pattern's range (routing pattern-inside keys right),
// the boundary the last route key passed on the right; else the mirror.
static DbTreeNode** find_from_pb_key_root(Term pattern, CATreeRootCursor* c, bool down)
{
    DbTable* tb = c->tb;
    for (;;) {
        CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
        CATreeNode* parent = nullptr;
        Term* boundary = nullptr;
        int depth = 0;
        while (!n->is_base) {
            parent = n;
            depth++;
            Sint r = cmp_partly_bound(pattern, n->route.key);
            bool left = down ? r < 0 : r <= 0;
            if (left != down)
                boundary = &n->route.key;
            n = catree_child(n, left);
        }
        if (cursor_take(c, n, parent, depth)) {
            c->boundary_key = boundary;
            return &n->base.root;
        }
    }
}

DbTreeNode** catree_find_next_from_pb_key_root(Term pattern, CATreeRootCursor* c)
{
    return find_from_pb_key_root(pattern, c, true);
}

DbTreeNode** catree_find_prev_from_pb_key_root(Term pattern, CATreeRootCursor* c)
{
    return find_from_pb_key_root(pattern, c, false);
}

static DbTreeNode** find_nextprev_root(CATreeRootCursor* c, bool forward, Term* key)
{
    DbTable* tb = c->tb;
    if (c->locked) {
        if (key)
            cursor_copy_key(c, key);
        cursor_unlock(c);
    }
    while (c->boundary_key) {
        Term k = *c->boundary_key;
        CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
        CATreeNode* parent = nullptr;
        CATreeNode* remembered = nullptr;
        int depth = 0;
        while (!n->is_base) {
            parent = n;
            depth++;
            Sint r = catree_key_order(k, n->route.key);
            bool left = forward ? r < 0 : r <= 0;
            if (left == forward)
                remembered = n;
            n = catree_child(n, left);
        }
        if (!cursor_take(c, n, parent, depth))
            continue;
        c->boundary_key = remembered ? &remembered->route.key : nullptr;
        if (n->base.root)
            return &n->base.root;
        cursor_unlock(c);
    }
    return nullptr;
}

DbTreeNode** catree_find_next_root(CATreeRootCursor* c, Term* key) { return find_nextprev_root(c, true, key); }
DbTreeNode** catree_find_prev_root(CATreeRootCursor* c, Term* key) { return find_nextprev_root(c, false, key); }

// ---------------------------------------------------------------------------
// first, last, next, prev, slot

static int edge_common(process* p, DbTable* tb, Term* ret, TreeCopyFunc copy, bool first)
{
    CATreeRootCursor c;
    catree_cursor_init(&c, tb, true);
    DbTreeNode** root = first ? catree_find_first_root(&c) : catree_find_last_root(&c);
    if (!*root)
        root = first ? catree_find_next_root(&c, nullptr) : catree_find_prev_root(&c, nullptr);
    int code = first ? db_first_tree_common(p, tb, root ? *root : nullptr, ret, nullptr, copy)
                     : db_last_tree_common(p, tb, root ? *root : nullptr, ret, nullptr, copy);
    catree_cursor_finish(&c);
    return code;
}

static int step_common(process* p, DbTable* tb, Term key, Term* ret, TreeCopyFunc copy, bool forward)
{
    if (key == am_dollar_end_of_table)
        return DB_ERR_BAD_KEY;
    CATreeRootCursor c;
    catree_cursor_init(&c, tb, true);
    Term k = key;
    catree_cursor_set_boundary(&c, &k);
    DbTreeNode** root = forward ? catree_find_next_root(&c, nullptr) : catree_find_prev_root(&c, nullptr);
    int code = DB_OK;
    *ret = am_dollar_end_of_table;
    while (root) {
        DbTreePath path;
        tree_path_clear(&path);
        code = forward ? db_next_tree_common(p, tb, *root, key, ret, &path, copy)
                       : db_prev_tree_common(p, tb, *root, key, ret, &path, copy);
        if (code != DB_OK || *ret != am_dollar_end_of_table)
            break;
        root = forward ? catree_find_next_root(&c, nullptr) : catree_find_prev_root(&c, nullptr);
    }
    catree_cursor_finish(&c);
    return code;
}

int catree_first(process* p, DbTable* tb, Term* ret) { return edge_common(p, tb, ret, db_copy_key_tree, true); }
int catree_last(process* p, DbTable* tb, Term* ret) { return edge_common(p, tb, ret, db_copy_key_tree, false); }
int catree_first_lookup(process* p, DbTable* tb, Term* ret)
{
    return edge_common(p, tb, ret, db_copy_key_and_object_tree, true);
}
int catree_last_lookup(process* p, DbTable* tb, Term* ret)
{
    return edge_common(p, tb, ret, db_copy_key_and_object_tree, false);
}
int catree_next(process* p, DbTable* tb, Term key, Term* ret)
{
    return step_common(p, tb, key, ret, db_copy_key_tree, true);
}
int catree_prev(process* p, DbTable* tb, Term key, Term* ret)
{
    return step_common(p, tb, key, ret, db_copy_key_tree, false);
}
int catree_next_lookup(process* p, DbTable* tb, Term key, Term* ret)
{
    return step_common(p, tb, key, ret, db_copy_key_and_object_tree, true);
}
int catree_prev_lookup(process* p, DbTable* tb, Term key, Term* ret)
{
    return step_common(p, tb, key, ret, db_copy_key_and_object_tree, false);
}

int catree_slot(process* p, DbTable* tb, Term slot_term, Term* ret)
{
    CATreeRootCursor c;
    catree_cursor_init(&c, tb, true);
    int code = db_slot_tree_common(p, tb, catree_find_first_root(&c), slot_term, ret, nullptr, &c);
    catree_cursor_finish(&c);
    return code;
}

// ---------------------------------------------------------------------------
// The select family through the cursor

template <typename Call>
static int through_cursor(DbTable* tb, bool read_locking, Call call)
{
    CATreeRootCursor c;
    catree_cursor_init(&c, tb, read_locking);
    int code = call(&c);
    catree_cursor_finish(&c);
    return code;
}

int catree_select(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety)
{
    return through_cursor(tb, true, [&](CATreeRootCursor* c) {
        return db_select_tree_common(p, tb, tid, pattern, reverse, ret, nullptr, c);
    });
}
int catree_select_chunk(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                        DbIterSafety safety)
{
    return through_cursor(tb, true, [&](CATreeRootCursor* c) {
        return db_select_chunk_tree_common(p, tb, tid, pattern, chunk_size, reverse, ret, nullptr, c);
    });
}
int catree_select_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return through_cursor(tb, true, [&](CATreeRootCursor* c) {
        return db_select_continue_tree_common(p, tb, cont, ret, nullptr, c);
    });
}
int catree_select_count(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    return through_cursor(tb, true, [&](CATreeRootCursor* c) {
        return db_select_count_tree_common(p, tb, tid, pattern, ret, nullptr, c);
    });
}
int catree_select_count_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return through_cursor(tb, true, [&](CATreeRootCursor* c) {
        return db_select_count_continue_tree_common(p, tb, cont, ret, nullptr, c);
    });
}
int catree_select_delete(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    DbTreePath path;
    tree_path_clear(&path);
    return through_cursor(tb, false, [&](CATreeRootCursor* c) {
        return db_select_delete_tree_common(p, tb, tid, pattern, ret, &path, c);
    });
}
int catree_select_delete_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    DbTreePath path;
    tree_path_clear(&path);
    return through_cursor(tb, false, [&](CATreeRootCursor* c) {
        return db_select_delete_continue_tree_common(p, tb, cont, ret, &path, c);
    });
}
int catree_select_replace(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    return through_cursor(tb, false, [&](CATreeRootCursor* c) {
        return db_select_replace_tree_common(p, tb, tid, pattern, ret, nullptr, c);
    });
}
int catree_select_replace_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety)
{
    return through_cursor(tb, false, [&](CATreeRootCursor* c) {
        return db_select_replace_continue_tree_common(p, tb, cont, ret, nullptr, c);
    });
}

// ---------------------------------------------------------------------------
// Emptying and freeing: no other thread uses the contents meanwhile, so
// nodes go at once.

// Frees the objects of a base node's tree, leaves first, one unit each.
static Sint free_base_objects(DbTable* tb, CATreeNode* b, Sint budget)
{
    while (DbTreeNode* n = b->base.root) {
        DbTreeNode** link = &b->base.root;
        for (;;) {
            n = *link;
            if (n->left)
                link = &n->left;
            else if (n->right)
                link = &n->right;
            else
                break;
        }
        *link = nullptr;
        db_free_term(tb, n, TREE_NODE_OFFSET);
        qrts_flxctr_dec(&tb->counters, DB_COUNTER_OBJECTS);
        tb->catree.deleted_count++;
        if (--budget < 0)
            return -1;
    }
    return budget;
}

Sint catree_free_steps(DbTable* tb, Sint budget)
{
    if (!tb->catree.deleting) {
        tb->catree.deleting = 1;
        tb->catree.deleted_count = 0;
    }
    for (;;) {
        CATreeNode* top = tb->catree.root.load(std::memory_order_relaxed);
        if (!top)
            return budget;
        if (top->is_base) {
            budget = free_base_objects(tb, top, budget);
            if (budget < 0)
                return -1;
            catree_free_base_node_now(tb, top);
            tb->catree.root.store(nullptr, std::memory_order_relaxed);
            return budget;
        }
        // A route node whose children are both base nodes: both emptied,
        // the left one takes the route node's place.
        std::atomic<CATreeNode*>* link = &tb->catree.root;
        CATreeNode* r = top;
        for (;;) {
            CATreeNode* l = catree_child(r, true);
            CATreeNode* rr = catree_child(r, false);
            if (!l->is_base) {
                link = &r->route.left;
                r = l;
            } else if (!rr->is_base) {
                link = &r->route.right;
                r = rr;
            } else {
                break;
            }
        }
        CATreeNode* l = catree_child(r, true);
        CATreeNode* rr = catree_child(r, false);
        budget = free_base_objects(tb, l, budget);
        if (budget < 0)
            return -1;
        budget = free_base_objects(tb, rr, budget);
        if (budget < 0)
            return -1;
        catree_free_base_node_now(tb, rr);
        catree_free_route_node_now(tb, r);
        link->store(l, std::memory_order_relaxed);
        budget -= 2;
        if (budget < 0)
            return -1;
    }
}

int catree_free_empty_table(DbTable* tb)
{
    while (catree_free_steps(tb, MAX_SMALL) < 0)
        ;
    return 1;
}

static int holder_destructor(Binary* bin) { return 1; }

Sint catree_delete_all_objects(process* p, DbTable* tb, Sint reds, Term* holder)
{
    if (!tb->catree.deleting) {
        MagicBinary* mb = qrts_create_magic_binary(sizeof(Uint), holder_destructor);
        *(Uint*)qrts_magic_bin_data(mb) = 0;
        Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
        Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
        if (holder)
            *holder = ref;
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(mb));
        tb->catree.deleted_count_holder = mb;
    }
    Sint left = catree_free_steps(tb, reds);
    if (left < 0)
        return left;
    MagicBinary* mb = tb->catree.deleted_count_holder;
    *(Uint*)qrts_magic_bin_data(mb) = tb->catree.deleted_count;
    qrts_bin_release(qrts_magic_binary_as_binary(mb));
    tb->catree.deleted_count_holder = nullptr;
    tb->catree.deleting = 0;
    tb->catree.deleted_count = 0;
    tb->catree.root.store(catree_new_base_node(tb, nullptr), std::memory_order_release);
    return left;
}

Term catree_delete_all_objects_get_nitems(process* p, Term holder)
{
    Uint* count = (Uint*)qrts_magic_ref_data_of(holder, holder_destructor);
    return qrts_make_integer(count ? *count : 0, p);
}

// ---------------------------------------------------------------------------
// Printing, off-heap walks, statistics, debug switches: the table's write
// lock or a crash dump keeps the routing layer still.

// Calls f on every node in key order (route nodes between their subtrees)
// with its route depth. qts:info reads the statistics while splits and joins
// go on: a walk that passes replaced route nodes may see a deeper layer than
// ever existed at once, and stops descending at twice the bound.
template <typename F>
static void foreach_node(DbTable* tb, F f)
{
    struct {
        CATreeNode* node;
        int depth;
    } stack[2 * CATREE_MAX_ROUTE_DEPTH + 1];
    int n = 0, depth = 0;
    CATreeNode* x = tb->catree.root.load(std::memory_order_acquire);
    for (;;) {
        while (x && !x->is_base && n < 2 * CATREE_MAX_ROUTE_DEPTH + 1) {
            stack[n].node = x;
            stack[n++].depth = depth++;
            x = catree_child(x, true);
        }
        if (x && x->is_base)
            f(x, depth);
        if (n == 0)
            return;
        CATreeNode* r = stack[--n].node;
        depth = stack[n].depth;
        f(r, depth);
        x = catree_child(r, false);
        depth++;
    }
}

void catree_print(PrintTarget to, void* to_arg, int show, DbTable* tb)
{
    foreach_node(tb, [&](CATreeNode* x, int depth) {
        if (x->is_base)
            db_print_tree_common(to, to_arg, tb);
    });
}

void catree_foreach_offheap(DbTable* tb, void (*func)(OffHeap*, void*), void* arg)
{
    if (!tb->catree.root.load(std::memory_order_acquire))
        return;
    foreach_node(tb, [&](CATreeNode* x, int depth) {
        if (x->is_base)
            db_foreach_offheap_tree_common(x->base.root, func, arg);
    });
    foreach_node(tb, [&](CATreeNode* x, int depth) {
        if (!x->is_base && x->route.key_oh.first) {
            OffHeap oh = x->route.key_oh;
            func(&oh, arg);
        }
    });
}

void db_calc_stats_catree(DbTable* tb, CATreeStats* stats)
{
    memset(stats, 0, sizeof(*stats));
    foreach_node(tb, [&](CATreeNode* x, int depth) {
        if (x->is_base) {
            stats->base_nodes++;
            if ((Uint)depth > stats->max_depth)
                stats->max_depth = (Uint)depth;
        } else {
            stats->route_nodes++;
        }
    });
}

void db_catree_force_split(DbTable* tb, int on)
{
    foreach_node(tb, [&](CATreeNode* x, int depth) {
        if (x->is_base)
            x->base.contention_stat.store(on ? CATREE_FORCE_SPLIT_STAT : 0, std::memory_order_relaxed);
    });
    if (on)
        tb->catree.debug_flags |= QRTS_DB_CATREE_FORCE_SPLIT;
    else
        tb->catree.debug_flags &= ~QRTS_DB_CATREE_FORCE_SPLIT;
}

void db_catree_debug_random_split_join(DbTable* tb, int on)
{
    if (on)
        tb->catree.debug_flags |= QRTS_DB_CATREE_RANDOM_SPLIT_JOIN;
    else
        tb->catree.debug_flags &= ~QRTS_DB_CATREE_RANDOM_SPLIT_JOIN;
}

// One of the switches above for a table id, under the table's write lock.
// The caller runs on a managed thread, so a table found by its id stays
// allocated for the call even if it is being deleted; a deleted one is left
// alone.
static int catree_switch(Term tid, int on, void (*set)(DbTable*, int))
{
    Term cause;
    DbTable* tb = db_tid_to_table(tid, &cause);
    if (!tb || !(tb->type_flags & DB_CATREE))
        return 0;
    db_table_lock(tb, DB_LOCK_WRITE);
    if (!(tb->status & DB_DELETING))
        set(tb, on);
    db_table_unlock(tb, DB_LOCK_WRITE);
    return 1;
}

int qrts_qts_force_split(Term tid, int on) { return catree_switch(tid, on, db_catree_force_split); }

int qrts_qts_debug_random_split_join(Term tid, int on)
{
    return catree_switch(tid, on, db_catree_debug_random_split_join);
}
