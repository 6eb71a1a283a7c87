// The contention-adapting tree's structure: routing, base-node locking with
// the contention statistic, splitting and joining base nodes, and the
// db_catree slots that act on one key.
#include <climits>
#include <cstring>

#include "drux/db/qrts_db_catree.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/print/qrts_crash_dumping.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// Keeps an ordered table as a layer of route nodes over base nodes, each base node holding the
// search tree of one key range under its own read-write lock. An operation on one key routes from
// the root without locks, locks the base node it reaches, and starts over if that node was
// replaced meanwhile. A base node's contention statistic rises when its lock is found busy and
// falls on free write locks and through sampling after reads. Unlocking after a write may then
// split the node or join it with a neighbour. Replaced nodes are marked invalid under their locks
// and freed after thread progress.
static bool force_split(DbTable* tb) { return (tb->catree.debug_flags & QRTS_DB_CATREE_FORCE_SPLIT) != 0; }

// The statistic is loaded and stored in separate relaxed steps, also by threads that do not hold
// the node's lock. An update can overwrite a concurrent one; that only shifts a heuristic, as no
// data depends on its exact value.
static Sint stat_of(CATreeNode* b) { return b->base.contention_stat.load(std::memory_order_relaxed); }
static void set_stat(CATreeNode* b, Sint v) { b->base.contention_stat.store(v, std::memory_order_relaxed); }

static void stat_contended(CATreeNode* b)
{
    Sint s = stat_of(b);
    // Capping the growth here bounds the statistic, so a long contended phase can be undone by
    // later uncontended locking.
    if (s <= CATREE_STAT_HIGH)
        set_stat(b, s + CATREE_CONTENDED_ADD);
}

// A relaxed load is enough because callers hold the node's lock, and the thread that cleared the
// flag did so under that same lock.
static bool is_valid(CATreeNode* n)
{
    return (n->is_base ? n->base.valid : n->route.valid).load(std::memory_order_relaxed) != 0;
}

// ---------------------------------------------------------------------------
// Nodes

static qthr_rwmutex_opt base_lock_opt(DbTable* tb)
{
    qthr_rwmutex_opt opt = {(tb->type_flags & DB_READ_CONCURRENCY) ? QTHR_RWMUTEX_TYPE_FREQUENT_READ
                                                                   : QTHR_RWMUTEX_TYPE_NORMAL,
                            QTHR_RWMUTEX_UNKNOWN_LIVED, qrts_qts_rwmtx_spin_count, -1, QTHR_LOCK_RANK_QTS_BASE_NODE};
    return opt;
}

// Takes over tree, which may be null, as the contents of the new node. Only the node and its lock
// are added to the memory counter here, not the objects in the tree.
CATreeNode* catree_new_base_node(DbTable* tb, DbTreeNode* tree)
{
    CATreeNode* b = (CATreeNode*)qrts_alloc(QRTS_ALC_T_DB_TAB, sizeof(CATreeNode));
    memset((void*)b, 0, sizeof(CATreeNode));
    b->is_base = 1;
    qthr_rwmutex_opt opt = base_lock_opt(tb);
    int res = qthr_rwmutex_init_opt(&b->base.lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize rwmutex");
    // With forced splitting on, a node is born with a raised statistic, so it need not first meet
    // contention to become a candidate for a split.
    b->base.contention_stat.store(force_split(tb) ? CATREE_FORCE_SPLIT_STAT : 0, std::memory_order_relaxed);
    b->base.valid.store(1, std::memory_order_relaxed);
    b->base.root = tree;
    // The size is kept in the node so that freeing it subtracts exactly what was added, including
    // memory the lock uses beyond the structure.
    b->size = sizeof(CATreeNode) + qthr_rwmutex_size(&b->base.lock);
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)b->size);
    return b;
}

// Route nodes' lock keys fall with each new node: a route node is always
// newer than its ancestors, so a join locks a key below the one it holds.
static std::atomic<Uint32> route_node_serial{0};

// The key is copied into the same block, right behind the structure, since the object it came from
// can be deleted while the route node lives on. An immediate key has size 0 and is stored as it
// is.
static CATreeNode* new_route_node(DbTable* tb, Term key, CATreeNode* left, CATreeNode* right)
{
    Uint sz = size_object_x(key, nullptr);
    Uint bytes = sizeof(CATreeNode) + sz * sizeof(Term);
    CATreeNode* r = (CATreeNode*)qrts_alloc(QRTS_ALC_T_DB_TAB, bytes);
    memset((void*)r, 0, sizeof(CATreeNode));
    r->is_base = 0;
    qthr_mutex_opt opt;
    opt.rank = QTHR_LOCK_RANK_QTS_ROUTE_NODE;
    // The complement turns a rising serial into a falling key: serial 0 gives 0xffffffff, serial 1
    // gives 0xfffffffe.
    opt.key = ~route_node_serial.fetch_add(1, std::memory_order_relaxed);
    int res = qthr_mutex_init_opt(&r->route.lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    r->route.valid.store(1, std::memory_order_relaxed);
    Term* hp = (Term*)(r + 1);
    r->route.key = sz ? copy_struct_x(key, sz, &hp, &r->route.key_oh, nullptr, nullptr) : key;
    r->route.key_size = sz;
    r->route.left.store(left, std::memory_order_relaxed);
    r->route.right.store(right, std::memory_order_relaxed);
    r->size = bytes;
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)bytes);
    return r;
}

static void destroy_base(void* arg)
{
    CATreeNode* b = (CATreeNode*)arg;
    int res = qthr_rwmutex_destroy(&b->base.lock);
    if (res != 0)
        qrts_thr_fatal_error(res, "destroy rwmutex");
    qrts_free(QRTS_ALC_T_DB_TAB, b);
}

static void destroy_route(void* arg)
{
    CATreeNode* r = (CATreeNode*)arg;
    int res = qthr_mutex_destroy(&r->route.lock);
    if (res != 0)
        qrts_thr_fatal_error(res, "destroy mutex");
    // The copied key may refer to off-heap data. Those references must go before the block, which
    // holds both the key and the list head.
    qrts_cleanup_offheap(&r->route.key_oh);
    qrts_free(QRTS_ALC_T_DB_TAB, r);
}

// Uncounts a node that left the routing layer and frees it after thread
// progress: threads that routed to it without locks may still read it.
static void retire(DbTable* tb, CATreeNode* n)
{
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)n->size);
    // The operation record lies inside the node itself, so scheduling the release needs no further
    // allocation.
    qrts_schedule_thr_prgr_later_cleanup_op(n->is_base ? destroy_base : destroy_route, n, &n->free_op, n->size);
}

// Frees at once, without waiting for thread progress, so no other thread may still be able to
// reach the node. The tree is not touched: its objects must have been freed or moved before.
void catree_free_base_node_now(DbTable* tb, CATreeNode* b)
{
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)b->size);
    destroy_base(b);
}

void catree_free_route_node_now(DbTable* tb, CATreeNode* r)
{
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)r->size);
    destroy_route(r);
}

// ---------------------------------------------------------------------------
// Routing and locking

static CATreeNode* route_to_base(DbTable* tb, Term key, CATreeNode** parent, int* depth)
{
    // Nothing is locked on the way down, so the result is only a candidate: the caller must lock
    // it and check that it is still valid. parent stays null when the root itself is a base node,
    // and depth counts the route nodes passed.
    CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
    CATreeNode* par = nullptr;
    int d = 0;
    while (!n->is_base) {
        par = n;
        d++;
        // Smaller keys go left, equal ones go right: at a route node with key 10, 9 goes left
        // while 10 and 11 go right.
        n = catree_child(n, catree_key_order(key, n->route.key) < 0);
    }
    *parent = par;
    *depth = d;
    return n;
}

// Trying first tells whether the lock was contended. A busy lock pushes the statistic towards a
// split, a free one towards a join, and the lower check keeps it from sinking without end.
void catree_wlock_base(CATreeNode* b)
{
    if (qthr_rwmutex_tryrwlock(&b->base.lock) == EBUSY) {
        qthr_rwmutex_rwlock(&b->base.lock);
        stat_contended(b);
    } else {
        Sint s = stat_of(b);
        if (s >= CATREE_STAT_LOW)
            set_stat(b, s - CATREE_UNCONTENDED_SUB);
    }
}

// A free read lock leaves the statistic alone, so parallel readers do not all write to the node.
// Its decrease on the read side comes from the sampling in catree_read_unlock.
void catree_rlock_base(CATreeNode* b)
{
    if (qthr_rwmutex_tryrlock(&b->base.lock) == EBUSY) {
        stat_contended(b);
        qthr_rwmutex_rlock(&b->base.lock);
    }
}

// The valid base node of key, write-locked.
static CATreeNode* wlock_base_of(DbTable* tb, Term key, CATreeNode** parent, int* depth)
{
    // An invalid node was split or joined while this thread was on its way. The replacement is
    // linked before the old lock is released, so routing again from the root finds the new node.
    // While b is locked and valid its direct parent cannot be removed; depth may have become too
    // large, because joins higher up shorten the path.
    for (;;) {
        CATreeNode* b = route_to_base(tb, key, parent, depth);
        catree_wlock_base(b);
        if (is_valid(b))
            return b;
        qthr_rwmutex_rwunlock(&b->base.lock);
    }
}

static CATreeNode* rlock_base_of(DbTable* tb, Term key)
{
    for (;;) {
        CATreeNode* parent;
        int depth;
        CATreeNode* b = route_to_base(tb, key, &parent, &depth);
        catree_rlock_base(b);
        if (is_valid(b))
            return b;
        qthr_rwmutex_runlock(&b->base.lock);
    }
}

// A random base node's statistic drops; one far from 0 adapts now if its
// lock is free.
static void catree_sample_contention(DbTable* tb, Uint64 bits)
{
    CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
    CATreeNode* parent = nullptr;
    int depth = 0;
    while (!n->is_base) {
        parent = n;
        // Each bit picks one step, 0 for left and 1 for right: with bits ending in binary 10, the
        // first step goes left and the second right.
        n = catree_child(n, !((bits >> depth) & 1));
        depth++;
    }
    Sint s = stat_of(n);
    if (s >= CATREE_STAT_LOW) {
        s -= CATREE_SAMPLE_SUB;
        set_stat(n, s);
    }
    // A root base node is left to the writers, since without a parent there is nothing to join it
    // with.
    if (!parent || (s >= CATREE_JOIN_LIMIT && s <= CATREE_SPLIT_LIMIT))
        return;
    // Only an attempt, never a wait: the caller has just finished a read and should not stall for
    // maintenance. Validity is checked after locking, as the walk down held no locks.
    if (qthr_rwmutex_tryrwlock(&n->base.lock) == EBUSY)
        return;
    if (is_valid(n))
        catree_unlock_and_adapt(tb, n, parent, depth);
    else
        qthr_rwmutex_rwunlock(&n->base.lock);
}

void catree_read_unlock(DbTable* tb, CATreeNode* b)
{
    // The read lock must go first, because the sampling may pick this same node and try to
    // write-lock it. After this line b serves only as a number for the hash.
    qthr_rwmutex_runlock(&b->base.lock);
    // One unlock in 512, chosen by a hash of the node and a per-thread
    // counter, samples a base node.
    static thread_local Uint64 counter;
    Uint64 h = ((Uint64)(UWord)b + counter++) * 0x3ffff - 1;
    h ^= h >> 31;
    h *= 21;
    h ^= h >> 11;
    h *= 65;
    h ^= h >> 22;
    // Bits 23 to 31 decide whether to sample and the low 23 bits steer the walk, so being chosen
    // does not fix which path is taken.
    if (((h >> 23) & 0x1ff) == 0)
        catree_sample_contention(tb, h & 0x7fffff);
}

// ---------------------------------------------------------------------------
// Split and join

static bool tree_has_two(DbTreeNode* t) { return t && (t->left || t->right); }

// Needs b valid and write-locked with at least two objects in its tree, and releases the lock. The
// two halves get fresh base nodes, and a new route node takes b's place in the parent or at the
// root.
static void catree_split(DbTable* tb, CATreeNode* b, CATreeNode* parent)
{
    DbTreeNode *lower, *upper, *split_node;
    tree_split_at_root(b->base.root, &lower, &upper, &split_node);
    CATreeNode* bl = catree_new_base_node(tb, lower);
    CATreeNode* bu = catree_new_base_node(tb, upper);
    // The key is copied before the new nodes become reachable; afterwards another thread could
    // delete the object that holds it. Since equal keys route right, that object has to be in the
    // upper tree. The release stores below make the finished nodes visible to threads that route
    // without locks.
    CATreeNode* r = new_route_node(tb, split_node->dbterm.tpl[tb->keypos], bl, bu);
    // A join that could remove the parent would have to lock b first.
    if (!parent)
        tb->catree.root.store(r, std::memory_order_release);
    else if (catree_child(parent, true) == b)
        parent->route.left.store(r, std::memory_order_release);
    else
        parent->route.right.store(r, std::memory_order_release);
    // The objects now belong to the two new nodes. Validity is cleared before the unlock, so
    // threads waiting for this lock see it and route again.
    b->base.root = nullptr;
    b->base.valid.store(0, std::memory_order_relaxed);
    qthr_rwmutex_rwunlock(&b->base.lock);
    retire(tb, b);
}

// The link that points at route node p: the table root's or its parent's,
// the parent locked and valid (*locked set).
static std::atomic<CATreeNode*>* link_to_route(DbTable* tb, CATreeNode* p, CATreeNode** locked)
{
    for (;;) {
        CATreeNode* g = nullptr;
        CATreeNode* n = tb->catree.root.load(std::memory_order_acquire);
        if (n == p) {
            *locked = nullptr;
            return &tb->catree.root;
        }
        while (n != p) {
            g = n;
            // Searching for p's own key leads to p, because that key lies within the range p
            // covers; g trails one step behind as its parent.
            n = catree_child(n, catree_key_order(p->route.key, n->route.key) < 0);
        }
        // Between the walk and this lock g may itself have been removed by another join. Writing
        // into it would then change a link nobody follows, so an invalid g means searching again.
        qthr_mutex_lock(&g->route.lock);
        if (g->route.valid.load(std::memory_order_relaxed)) {
            *locked = g;
            return catree_child(g, true) == p ? &g->route.left : &g->route.right;
        }
        qthr_mutex_unlock(&g->route.lock);
    }
}

// Merges b with the base node next to it in key order and removes their route node p. Needs b
// valid and write-locked with p as its direct parent, and releases b's lock on every path.
static void catree_join(DbTable* tb, CATreeNode* b, CATreeNode* p)
{
    bool b_left = catree_child(p, true) == b;
    CATreeNode* other = catree_child(p, !b_left);
    // The neighbour is the base node nearest to b on the other side: the leftmost one there when b
    // is the left child, the rightmost when b is the right child.
    CATreeNode* n = other;
    while (!n->is_base)
        n = catree_child(n, b_left);
    // Waiting here while holding b could deadlock with a thread that holds the neighbour and wants
    // b. Giving up is harmless; the statistic restarts at 0 so that the next operation does not
    // try again at once.
    if (qthr_rwmutex_tryrwlock(&n->base.lock) == EBUSY) {
        set_stat(b, 0);
        qthr_rwmutex_rwunlock(&b->base.lock);
        return;
    }
    if (!is_valid(n)) {
        set_stat(b, 0);
        qthr_rwmutex_rwunlock(&b->base.lock);
        qthr_rwmutex_rwunlock(&n->base.lock);
        return;
    }
    // Another join that needs p as the parent of a route node it removes takes this lock in
    // link_to_route, then finds p invalid and searches again.
    qthr_mutex_lock(&p->route.lock);
    p->route.valid.store(0, std::memory_order_relaxed);
    n->base.valid.store(0, std::memory_order_relaxed);
    b->base.valid.store(0, std::memory_order_relaxed);
    // p leaves the routing layer: its other child takes its place.
    CATreeNode* g;
    std::atomic<CATreeNode*>* link = link_to_route(tb, p, &g);
    link->store(other, std::memory_order_release);
    qthr_mutex_unlock(&p->route.lock);
    if (g)
        qthr_mutex_unlock(&g->route.lock);
    // tree_merge gets the tree with the smaller keys first. With p's key 10 and b on the left, b
    // holds the keys below 10 and so comes first; on the right it comes second.
    CATreeNode* nb = catree_new_base_node(
        tb, b_left ? tree_merge(b->base.root, n->base.root) : tree_merge(n->base.root, b->base.root));
    b->base.root = n->base.root = nullptr;
    // With p gone, b's keys already route to n, the outermost node on that side. n is still locked
    // and invalid, so threads arriving there wait and then retry until nb has replaced it.
    if (other == n) {
        link->store(nb, std::memory_order_release);
    } else {
        // Here n lies deeper. Following the same side as in the search above reaches its direct
        // parent, whose link is then pointed at nb.
        CATreeNode* q = other;
        while (catree_child(q, b_left) != n)
            q = catree_child(q, b_left);
        (b_left ? q->route.left : q->route.right).store(nb, std::memory_order_release);
    }
    // Both locks are held until nb is linked; a waiter released earlier would keep routing back to
    // an invalid node.
    qthr_rwmutex_rwunlock(&b->base.lock);
    qthr_rwmutex_rwunlock(&n->base.lock);
    retire(tb, p);
    retire(tb, b);
    retire(tb, n);
}

// Ends a write on b: needs b valid and write-locked, with the parent found when routing to it, and
// releases the lock on every path, directly or through a split or join. Callers must not touch b
// afterwards.
void catree_unlock_and_adapt(DbTable* tb, CATreeNode* b, CATreeNode* parent, int depth)
{
    Sint s = stat_of(b);
    DbTreeNode* t = b->base.root;
    // An empty base node is joined away whatever its statistic, unless splits are being forced.
    // While a crash dump is written the structure is left as it is, and the node is only unlocked.
    if (parent && (s < CATREE_JOIN_LIMIT || (!t && !force_split(tb)))) {
        if (qrts_is_crash_dumping()) {
            set_stat(b, 0);
            qthr_rwmutex_rwunlock(&b->base.lock);
        } else {
            catree_join(tb, b, parent);
        }
        return;
    }
    // A lone root has no neighbour to join, so its statistic returns to 0 and later contention
    // need not first make up for a long quiet time.
    if (!parent && s < CATREE_JOIN_LIMIT) {
        set_stat(b, 0);
    } else if (depth < CATREE_MAX_ROUTE_DEPTH && s > CATREE_SPLIT_LIMIT) {
        // A split needs two objects, one for each side. With fewer the statistic restarts at 0,
        // but under forced splitting it stays high so that the node splits as soon as it has
        // grown.
        if (tree_has_two(t) && !qrts_is_crash_dumping()) {
            catree_split(tb, b, parent);
            return;
        }
        if (!force_split(tb))
            set_stat(b, 0);
    }
    qthr_rwmutex_rwunlock(&b->base.lock);
}

// ---------------------------------------------------------------------------
// The slots of one key

int db_create_catree(process* p, DbTable* tb)
{
    tb->catree.deleting = 0;
    tb->catree.deleted_count = 0;
    // Must be cleared before the first base node is made, because catree_new_base_node reads these
    // flags to choose the starting statistic.
    tb->catree.debug_flags = 0;
    tb->catree.deleted_count_holder = nullptr;
    tb->catree.root.store(catree_new_base_node(tb, nullptr), std::memory_order_release);
    return DB_OK;
}

// Runs op on the write-locked tree of key's base node, then unlocks with
// adaptation.
template <typename Op>
static int with_write_locked(DbTable* tb, Term key, Op op)
{
    // The key is used only for routing, before op runs. op gets the address of the root pointer,
    // as an insert or erase can put another node at the top of the tree.
    CATreeNode* parent;
    int depth;
    CATreeNode* b = wlock_base_of(tb, key, &parent, &depth);
    int code = op(&b->base.root);
    catree_unlock_and_adapt(tb, b, parent, depth);
    return code;
}

// op gets the root by value, since under a shared lock it must not change the tree. Unlocking may
// still adapt some base node through sampling.
template <typename Op>
static int with_read_locked(DbTable* tb, Term key, Op op)
{
    CATreeNode* b = rlock_base_of(tb, key);
    int code = op(b->base.root);
    catree_read_unlock(tb, b);
    return code;
}

static int catree_put(DbTable* tb, Term obj, int key_clash_fail, Sint* consumed)
{
    return with_write_locked(tb, db_getkey(tb->keypos, obj), [&](DbTreeNode** root) {
        return db_put_tree_common(tb, root, obj, key_clash_fail, nullptr);
    });
}

static int catree_put_dbterm(DbTable* tb, void* node, int key_clash_fail, Sint* consumed)
{
    // The key lies inside the node being inserted. That works because it is not read again once
    // the insert has taken the node over.
    return with_write_locked(tb, db_get_dbterm_key_tree_common(tb, node), [&](DbTreeNode** root) {
        return db_put_dbterm_tree_common(tb, root, (DbTreeNode*)node, key_clash_fail, nullptr);
    });
}

static int catree_get(process* p, DbTable* tb, Term key, Term* ret)
{
    return with_read_locked(
        tb, key, [&](DbTreeNode* root) { return db_get_tree_common(p, tb, root, key, ret, nullptr); });
}

static int catree_get_element(process* p, DbTable* tb, Term key, int pos, Term* ret)
{
    return with_read_locked(tb, key, [&](DbTreeNode* root) {
        return db_get_element_tree_common(p, tb, root, key, pos, ret, nullptr);
    });
}

static int catree_member(DbTable* tb, Term key, Term* ret)
{
    return with_read_locked(tb, key,
                            [&](DbTreeNode* root) { return db_member_tree_common(tb, root, key, ret, nullptr); });
}

static int catree_erase(DbTable* tb, Term key, Term* ret)
{
    return with_write_locked(
        tb, key, [&](DbTreeNode** root) { return db_erase_tree_common(tb, root, key, ret, nullptr); });
}

static int catree_erase_object(DbTable* tb, Term obj, Term* ret)
{
    return with_write_locked(tb, db_getkey(tb->keypos, obj), [&](DbTreeNode** root) {
        return db_erase_object_tree_common(tb, root, obj, ret, nullptr);
    });
}

static int catree_take(process* p, DbTable* tb, Term key, Term* ret)
{
    return with_write_locked(
        tb, key, [&](DbTreeNode** root) { return db_take_tree_common(p, tb, root, key, ret, nullptr); });
}

static int catree_get_binary_info(process* p, DbTable* tb, Term key, Term* ret)
{
    CATreeNode* parent;
    int depth;
    // Takes the write lock but unlocks without adapting, so a split or join that has become due is
    // left to a later operation.
    CATreeNode* b = wlock_base_of(tb, key, &parent, &depth);
    int code = db_binary_info_tree_common(p, db_find_tree_node_common(tb, b->base.root, key), ret);
    qthr_rwmutex_rwunlock(&b->base.lock);
    return code;
}

// The base node stays locked until the update is finalized; the handle
// keeps it, with its parent and depth.
static int catree_lookup_dbterm(process* p, DbTable* tb, Term key, Term obj, DbElementUpdate* handle)
{
    CATreeNode* parent;
    int depth;
    CATreeNode* b = wlock_base_of(tb, key, &parent, &depth);
    int res = db_lookup_dbterm_tree_common(p, tb, &b->base.root, key, obj, handle, nullptr);
    // On 0 there is nothing to finalize and the lock is released here. Otherwise the caller must
    // finish with catree_finalize_dbterm, or the base node stays locked.
    if (!res) {
        catree_unlock_and_adapt(tb, b, parent, depth);
        return 0;
    }
    handle->lck = b;
    handle->lck_parent = parent;
    handle->lck_depth = depth;
    return res;
}

// Finishes the update begun by catree_lookup_dbterm on the same locked base node. The saved parent
// is still b's parent, because removing it would have required b's lock.
static void catree_finalize_dbterm(int code, DbElementUpdate* handle)
{
    DbTable* tb = handle->tb;
    CATreeNode* b = (CATreeNode*)handle->lck;
    db_finalize_dbterm_tree_common(code, handle, &b->base.root, nullptr);
    catree_unlock_and_adapt(tb, b, (CATreeNode*)handle->lck_parent, handle->lck_depth);
}

// The slots that walk several base nodes, and the table-wide ones
// (drux/db/qrts_db_catree_walks.cpp).
int catree_first(process* p, DbTable* tb, Term* ret);
int catree_next(process* p, DbTable* tb, Term key, Term* ret);
int catree_last(process* p, DbTable* tb, Term* ret);
int catree_prev(process* p, DbTable* tb, Term key, Term* ret);
int catree_first_lookup(process* p, DbTable* tb, Term* ret);
int catree_next_lookup(process* p, DbTable* tb, Term key, Term* ret);
int catree_last_lookup(process* p, DbTable* tb, Term* ret);
int catree_prev_lookup(process* p, DbTable* tb, Term key, Term* ret);
int catree_slot(process* p, DbTable* tb, Term slot_term, Term* ret);
int catree_select_chunk(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                        DbIterSafety safety);
int catree_select(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety);
int catree_select_delete(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int catree_select_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
int catree_select_delete_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
int catree_select_count(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int catree_select_count_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
int catree_select_replace(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
int catree_select_replace_continue(process* p, DbTable* tb, Term cont, Term* ret, DbIterSafety* safety);
Sint catree_delete_all_objects(process* p, DbTable* tb, Sint reds, Term* holder);
Term catree_delete_all_objects_get_nitems(process* p, Term holder);
int catree_free_empty_table(DbTable* tb);
Sint catree_free_steps(DbTable* tb, Sint reds);
void catree_print(PrintTarget to, void* to_arg, int show, DbTable* tb);
void catree_foreach_offheap(DbTable* tb, void (*func)(OffHeap*, void*), void* arg);

// The entries are matched by position, so their order must follow the members of DbTableOps.
// catree_first and catree_next each fill two slots.
const DbTableOps db_catree = {
    db_create_catree,
    catree_first,
    catree_next,
    catree_last,
    catree_prev,
    catree_put,
    catree_get,
    catree_get_element,
    catree_member,
    catree_erase,
    catree_erase_object,
    catree_slot,
    catree_select_chunk,
    catree_select,
    catree_select_delete,
    catree_select_continue,
    catree_select_delete_continue,
    catree_select_count,
    catree_select_count_continue,
    catree_select_replace,
    catree_select_replace_continue,
    catree_take,
    catree_delete_all_objects,
    catree_delete_all_objects_get_nitems,
    catree_free_empty_table,
    catree_free_steps,
    catree_print,
    catree_foreach_offheap,
    catree_lookup_dbterm,
    catree_finalize_dbterm,
    db_eterm_to_dbterm_tree_common,
    db_dbterm_list_append_tree_common,
    db_dbterm_list_remove_first_tree_common,
    catree_put_dbterm,
    db_free_dbterm_tree_common,
    db_get_dbterm_key_tree_common,
    catree_get_binary_info,
    catree_first,
    catree_next,
    catree_first_lookup,
    catree_next_lookup,
    catree_last_lookup,
    catree_prev_lookup,
};
