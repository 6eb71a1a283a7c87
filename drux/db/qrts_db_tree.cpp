// The ordered tree's structure and key operations: key order and the
// partly-bound-key comparisons, paths, insertion and removal with AVL
// rebalancing, lookups, in-place updates, the free-standing nodes of list
// inserts, and the db_tree slots that act on one key, empty the table or
// free it in steps.
#include <cstring>

#include "drux/db/qrts_db_catree.h"
#include "drux/db/qrts_db_internal.h"
#include "drux/db/qrts_db_match.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"

// Every operation here runs on a root link plus tb, which supplies the key position, the storage
// format and the counters; the optional owner is the table whose shared path must be kept in step.
// Changes descend by tree_key_order while a TreeStack records the address of each link passed, and
// rebalancing then walks that stack upwards and writes new subtree roots through those addresses.
// Traversal keeps its position in a DbTreePath, and the owner's shared one is guarded by path_busy
// and cleared when a change could leave it naming moved or freed nodes. The slot functions at the
// end bind the common routines to tb's own root, with tb as its own owner.
static Term node_key(DbTable* tb, const DbTreeNode* n) { return n->dbterm.tpl[tb->keypos]; }

// ---------------------------------------------------------------------------
// Keys

Sint tree_key_order(Term a, Term b, int eq_only)
{
    // The cheap cases come first: identical words need no comparison, and small integers and atoms
    // never reach the general routine. Only that last call looks at eq_only.
    if (a == b)
        return 0;
    if (is_both_small(a, b))
        return signed_val(a) < signed_val(b) ? -1 : 1;
    if (is_atom(a) && is_atom(b))
        return qrts_cmp_atoms(a, b);
    return qrts_cmp_compound(a, b, 0, eq_only);
}

// Compares left to right and gives up at the first variable in the pattern. The stop flag
// separates a 0 that means "equal so far, go on" from a 0 that means "nothing after this point can
// be ordered".
static Sint pb_cmp(Term p, Term k, bool* stop)
{
    if (p == am_underscore || (is_atom(p) && db_is_variable(p) >= 0)) {
        *stop = true;
        return 0;
    }
    if (p == k)
        return 0;
    if (is_list(p)) {
        // A list pattern against a key that is no list is settled by the general order; variables
        // inside the pattern cannot change the outcome.
        if (!is_list(k))
            return tree_key_order(p, k, 0);
        for (;;) {
            // Without the stop test a variable head would count as equal and later elements would
            // decide the order, although the variable already leaves it open.
            Sint r = pb_cmp(CAR(list_val(p)), CAR(list_val(k)), stop);
            if (r || *stop)
                return r;
            p = CDR(list_val(p));
            k = CDR(list_val(k));
            if (p == k)
                return 0;
            // A tail that is no list goes back through the full comparison, so a variable tail
            // works too: [a|'$1'] against [a, b] finds equal heads, then stops at '$1' with 0.
            if (!is_list(p) || !is_list(k))
                return pb_cmp(p, k, stop);
        }
    }
    if (is_tuple(p) && is_tuple(k)) {
        Uint pa = arityval(*tuple_val(p)), ka = arityval(*tuple_val(k));
        // Tuples order by size before content, so {'_', '_'} against {1, 2, 3} gives -1 even
        // though the pattern starts with a variable.
        if (pa != ka)
            return pa < ka ? -1 : 1;
        for (Uint i = 1; i <= pa; i++) {
            Sint r = pb_cmp(tuple_val(p)[i], tuple_val(k)[i], stop);
            if (r || *stop)
                return r;
        }
        return 0;
    }
    return tree_key_order(p, k, 0);
}

// The sign places the pattern relative to the key, negative when the pattern sorts first. Zero
// only says that the key agrees with the part before the first variable: {a, '_', 1} against {a,
// 7, 2} gives 0 though the two do not match.
Sint cmp_partly_bound(Term pattern, Term key)
{
    bool stop = false;
    return pb_cmp(pattern, key, &stop);
}

static bool pb_is_var(Term t) { return t == am_underscore || (is_atom(t) && db_is_variable(t) >= 0); }

// The kind of a term for the range analysis: two terms of different kinds
// end the comparison even when they compare equal (1 and 1.0).
static int pb_kind(Term t)
{
    if (is_list(t))
        return 1;
    // Immediates land in 2 to 65, clear of the 1 used for lists and of the boxed kinds from 100
    // up.
    if (is_immed(t))
        return 2 + (int)(t & 0x3f);  // one kind per immediate tag
    switch (header_subtag(*boxed_val(t))) {
    case ARITYVAL_SUBTAG:
        return 100;
    case POS_BIG_SUBTAG:
    // Both signs share one kind, so two big numbers are compared by value instead of ending the
    // analysis as a mismatch.
    case NEG_BIG_SUBTAG:
        return 101;
    case FLOAT_SUBTAG:
        return 102;
    case REF_SUBTAG:
        return 103;
    case FUN_SUBTAG:
        return 104;
    case HEAP_BITS_SUBTAG:
    case SUB_BITS_SUBTAG:
        return 105;
    case BIN_REF_SUBTAG:
        return 106;
    case MAP_SUBTAG:
        return 107;
    case EXTERNAL_PID_SUBTAG:
        return 108;
    case EXTERNAL_PORT_SUBTAG:
        return 109;
    default:
        return 110;
    }
}

// precede: whether x may match below y; else whether x may match above y.
static bool pb_may(Term x, Term y, bool precede, bool* stop)
{
    // A variable in x can take values on either side of a bound y, so the answer is yes in both
    // directions: {a, '_'} may match below and also above {a, 5}. If y is a variable at the same
    // place there is no bound to pass, and the answer is no.
    if (pb_is_var(x)) {
        *stop = true;
        return !pb_is_var(y);
    }
    if (pb_is_var(y)) {
        *stop = true;
        return false;
    }
    if (x == y)
        return false;
    if (pb_kind(x) != pb_kind(y)) {
        *stop = true;
        // The order of the two kinds decides and the rest is ignored. For 1 against 1.0 the order
        // gives 0, so the result is false in both directions, and the stop flag keeps the callers
        // from looking at later elements.
        Sint r = tree_key_order(x, y, 0);
        return precede ? r < 0 : r > 0;
    }
    if (is_list(x)) {
        for (;;) {
            if (pb_may(CAR(list_val(x)), CAR(list_val(y)), precede, stop))
                return true;
            // False without stop means these heads were equal and the next ones decide; false with
            // stop is final.
            if (*stop)
                return false;
            x = CDR(list_val(x));
            y = CDR(list_val(y));
            if (!is_list(x) || !is_list(y))
                return pb_may(x, y, precede, stop);
        }
    }
    if (is_tuple(x)) {
        Uint xa = arityval(*tuple_val(x)), ya = arityval(*tuple_val(y));
        // As size outranks content, tuples of different arity are settled here without looking at
        // their elements, variables included.
        if (xa != ya) {
            *stop = true;
            return precede ? xa < ya : xa > ya;
        }
        for (Uint i = 1; i <= xa; i++) {
            if (pb_may(tuple_val(x)[i], tuple_val(y)[i], precede, stop))
                return true;
            if (*stop)
                return false;
        }
        return false;
    }
    // Equal values held in different words reach this point with r at 0. Stop then stays unset, so
    // an enclosing list or tuple goes on to its next element.
    Sint r = tree_key_order(x, y, 0);
    if (r)
        *stop = true;
    return precede ? r < 0 : r > 0;
}

// Both directions can hold for the same pair, so a false from one says nothing about the other.
// For x = {1, '_'} and y = {2, 5} only this one holds, as 1 against 2 settles it.
bool pb_key_may_precede(Term x, Term y)
{
    bool stop = false;
    return pb_may(x, y, true, &stop);
}

bool pb_key_may_follow(Term x, Term y)
{
    bool stop = false;
    return pb_may(x, y, false, &stop);
}

// ---------------------------------------------------------------------------
// Paths

DbTreePath* tree_path_acquire(DbTable* owner, DbTreePath* local)
{
    // The exchange is a lock attempt that never waits: reading 0 means the flag was free and is
    // now ours. The shared path comes back uncleared, so a traversal can go on from the position
    // left in it, while a caller that finds it busy starts from an empty local path.
    if (owner && owner->tree.path_busy.exchange(1, std::memory_order_seq_cst) == 0)
        return owner->tree.shared_path;
    tree_path_clear(local);
    return local;
}

// The pointer comparison matters: a caller that was given its local path does not hold the flag,
// and clearing it would let two users into the shared path at once.
void tree_path_release(DbTable* owner, DbTreePath* path)
{
    if (owner && path == owner->tree.shared_path)
        owner->tree.path_busy.store(0, std::memory_order_seq_cst);
}

static void path_push(DbTreePath* path, DbTreeNode* n) { path->nodes[path->depth++] = n; }

// The in-order neighbour of the path's top node (forward: successor).
static DbTreeNode* path_step(DbTreePath* path, bool forward)
{
    // The path must not be empty here, and its nodes must run from the root down to the current
    // node without gaps.
    DbTreeNode* top = path->nodes[path->depth - 1];
    DbTreeNode* down = forward ? top->right : top->left;
    if (down) {
        path_push(path, down);
        // After one step to the wanted side, the neighbour is the node furthest back the other
        // way; for the successor that is the smallest key of the right subtree.
        for (DbTreeNode* n = forward ? down->left : down->right; n; n = forward ? n->left : n->right)
            path_push(path, n);
    } else {
        for (;;) {
            // Climbs until it leaves a child on the side opposite to the direction of travel.
            // Going forward, a parent reached from its left child is the next key, while one
            // reached from its right child has already been passed.
            DbTreeNode* child = path->nodes[--path->depth];
            if (path->depth == 0) {
                // Popping the root means there is no further neighbour. The path is left empty
                // with no position, so the next use descends from the root again.
                path->index = 0;
                return nullptr;
            }
            DbTreeNode* parent = path->nodes[path->depth - 1];
            if ((forward ? parent->left : parent->right) == child)
                break;
        }
    }
    // An index of 0 stands for an unknown position and stays 0; a known one follows the step.
    if (path->index)
        path->index += forward ? 1 : -1;
    return path->nodes[path->depth - 1];
}

// Finds the neighbour of key even when key itself is not in the tree, for example because it was
// removed between two steps of a traversal.
static DbTreeNode* path_from_key(DbTable* tb, DbTreeNode* root, DbTreePath* path, Term key, bool forward)
{
    // When the path still ends at key, one step is enough. Otherwise the old position is useless
    // and must be cleared, since the descent below pushes from the root.
    if (path->depth) {
        Term top = node_key(tb, path->nodes[path->depth - 1]);
        if (top == key || tree_key_order(key, top, 0) == 0)
            return path_step(path, forward);
        tree_path_clear(path);
    }
    for (DbTreeNode* n = root; n;) {
        path_push(path, n);
        Sint c = tree_key_order(key, node_key(tb, n), 0);
        if (c == 0)
            return path_step(path, forward);
        if ((c < 0) == forward) {
            // The key lies on the side we go to: this node is the answer
            // when that side is empty.
            DbTreeNode* next = forward ? n->left : n->right;
            if (!next)
                return n;
            n = next;
        } else {
            // With nothing on the far side the answer lies above. With root 20 and children 10 and
            // 30, looking forward from 15 goes left to 10, finds no right child, and the step
            // climbs back to 20.
            DbTreeNode* next = forward ? n->right : n->left;
            if (!next)
                return path_step(path, forward);
            n = next;
        }
    }
    // Reached only for an empty tree, as each descent returns from inside the loop.
    return nullptr;
}

DbTreeNode* tree_path_next(DbTable* tb, DbTreeNode* root, DbTreePath* path, Term key)
{
    return path_from_key(tb, root, path, key, true);
}

DbTreeNode* tree_path_prev(DbTable* tb, DbTreeNode* root, DbTreePath* path, Term key)
{
    return path_from_key(tb, root, path, key, false);
}

// The path must be empty on entry, because the nodes are pushed after whatever it already holds;
// the same goes for tree_path_last.
DbTreeNode* tree_path_first(DbTreeNode* root, DbTreePath* path)
{
    for (DbTreeNode* n = root; n; n = n->left)
        path_push(path, n);
    return path->depth ? path->nodes[path->depth - 1] : nullptr;
}

DbTreeNode* tree_path_last(DbTreeNode* root, DbTreePath* path)
{
    for (DbTreeNode* n = root; n; n = n->right)
        path_push(path, n);
    return path->depth ? path->nodes[path->depth - 1] : nullptr;
}

// Rotations change which nodes lie above which, and replaced or removed nodes may be freed, so a
// position kept across a change would lead traversal through stale pointers.
static void owner_reset_path(DbTable* owner)
{
    if (owner)
        tree_path_clear(owner->tree.shared_path);
}

// ---------------------------------------------------------------------------
// Rebalancing

// After an insertion below the node behind link made its `left` (or right)
// side one higher: 1 when the subtree behind link grew too.
static int tree_grew(DbTreeNode** link, bool left)
{
    // A balance is the right height minus the left one and stays within -1 to 1 between
    // operations; s is the value that leans to the grown side.
    DbTreeNode* n = *link;
    int s = left ? -1 : 1;
    // The other side was higher, so the growth evens the node out. Its total height is unchanged
    // and nothing above needs a visit.
    if (n->balance == -s) {
        n->balance = 0;
        return 0;
    }
    // An even node now leans and is one level higher, so the parent must be told.
    if (n->balance == 0) {
        n->balance = s;
        return 1;
    }
    DbTreeNode* c = left ? n->left : n->right;
    if (c->balance == s) {
        // Single rotation: the child becomes the subtree's root.
        if (left) {
            n->left = c->right;
            c->right = n;
        } else {
            n->right = c->left;
            c->left = n;
        }
        // Both nodes end even, and the subtree is as high as before the insertion, which is why
        // the rotating cases return 0.
        n->balance = c->balance = 0;
        *link = c;
    } else {
        // Double rotation through the child's inner grandchild g.
        DbTreeNode* g = left ? c->right : c->left;
        if (left) {
            c->right = g->left;
            g->left = c;
            n->left = g->right;
            g->right = n;
        } else {
            c->left = g->right;
            g->right = c;
            n->right = g->left;
            g->left = n;
        }
        // The outer nodes share g's two subtrees, and the one given g's shorter side leans away
        // from it. For growth on the left (s = -1) with g at -1, c takes the higher left part and
        // ends at 0, while n takes the lower right part and ends at 1.
        n->balance = g->balance == s ? -s : 0;
        c->balance = g->balance == -s ? s : 0;
        g->balance = 0;
        *link = g;
    }
    return 0;
}

// The side `left` of the node behind link lost one level.
static int tree_shrank(DbTreeNode** link, bool left)
{
    DbTreeNode* n = *link;
    int s = left ? -1 : 1;  // the side that shrank
    // The higher side lost its lead, so the node is even but one level lower, and the loss passes
    // on to the parent.
    if (n->balance == s) {
        n->balance = 0;
        return 1;
    }
    // The other side now leads by one but the total height stays, so the walk upwards can end.
    if (n->balance == 0) {
        n->balance = -s;
        return 0;
    }
    DbTreeNode* c = left ? n->right : n->left;  // the higher side
    if (c->balance != s) {
        // The old balance of c decides whether the subtree got lower, so it is saved before the
        // rotation is settled.
        int was = c->balance;
        if (left) {
            n->right = c->left;
            c->left = n;
        } else {
            n->left = c->right;
            c->right = n;
        }
        *link = c;
        // An even c keeps the height. Say the left side fell to height 1 and c has two subtrees of
        // height 2: n becomes 1 and 2 high below, c becomes 3 and 2, and the whole is 4 as before
        // the removal.
        if (was == 0) {
            n->balance = -s;
            c->balance = s;
            return 0;
        }
        n->balance = c->balance = 0;
        return 1;
    }
    DbTreeNode* g = left ? c->left : c->right;
    if (left) {
        c->left = g->right;
        g->right = c;
        n->right = g->left;
        g->left = n;
    } else {
        c->right = g->left;
        g->left = c;
        n->left = g->right;
        g->right = n;
    }
    // Mirrors the insertion case with the signs turned, as s names the shrunken side here. The
    // subtree always ends one level lower, so 1 is returned.
    n->balance = g->balance == -s ? s : 0;
    c->balance = g->balance == s ? -s : 0;
    g->balance = 0;
    *link = g;
    return 1;
}

// The name gives the side that has lost a level, not the side the node leans to. A result of 1
// means the node's own link must be treated as shrunken in its parent too.
int tree_balance_left(DbTreeNode** link) { return tree_shrank(link, true); }
int tree_balance_right(DbTreeNode** link) { return tree_shrank(link, false); }

// The links passed on a descent and the side taken below each.
struct TreeStack {
    int n;
    // These are addresses of link fields, in the root variable or inside parent nodes. A rotation
    // can therefore replace a subtree's root without knowing its parent.
    DbTreeNode** links[TREE_MAX_HEIGHT + 1];
    bool left[TREE_MAX_HEIGHT + 1];
};

// Nothing is checked here; a descent must stay within the array size, which rests on the tree
// being kept balanced.
static void stack_push(TreeStack* st, DbTreeNode** link, bool left)
{
    st->links[st->n] = link;
    st->left[st->n++] = left;
}

// Works from the deepest link upwards and ends as soon as a subtree keeps its old height, since no
// ancestor can then notice the change.
static void rebalance_after_insert(TreeStack* st)
{
    while (st->n > 0) {
        st->n--;
        if (!tree_grew(st->links[st->n], st->left[st->n]))
            break;
    }
}

static void rebalance_after_removal(TreeStack* st)
{
    while (st->n > 0) {
        st->n--;
        if (!tree_shrank(st->links[st->n], st->left[st->n]))
            break;
    }
}

// The link of key's node (descent on st), or the null link where it would
// go.
static DbTreeNode** tree_descend(DbTable* tb, DbTreeNode** root, Term key, TreeStack* st)
{
    DbTreeNode** link = root;
    while (DbTreeNode* n = *link) {
        Sint c = tree_key_order(key, node_key(tb, n), 0);
        if (c == 0)
            break;
        // The node at which the search ends, match or not, is not pushed: the stack holds only the
        // links above the returned one.
        stack_push(st, link, c < 0);
        link = c < 0 ? &n->left : &n->right;
    }
    return link;
}

DbTreeNode** tree_find_link(DbTable* tb, DbTreeNode** root, Term key)
{
    // The stack is only there because the shared descent needs one; its content is dropped.
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = tree_descend(tb, root, key, &st);
    return *link ? link : nullptr;
}

// The key must not be in the tree yet, because an existing node at the found link would be
// overwritten and lost. The object and memory counters are left alone, so this suits nodes that
// are already counted.
void tree_link_new(DbTable* tb, DbTreeNode** root, DbTreeNode* node)
{
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = tree_descend(tb, root, node_key(tb, node), &st);
    node->left = node->right = nullptr;
    node->balance = 0;
    *link = node;
    rebalance_after_insert(&st);
}

static DbTreeNode* store_object(DbTable* tb, DbTerm* old, Term obj)
{
    return (DbTreeNode*)(tb->compressed ? db_store_term_comp(tb, tb->keypos, old, TREE_NODE_OFFSET, obj)
                                        : db_store_term(tb, old, TREE_NODE_OFFSET, obj));
}

// On a clash that must fail, the tree is unchanged. A replacement keeps the node's place and
// balance, so only the insertion of a new key counts an object and rebalances.
int db_put_tree_common(DbTable* tb, DbTreeNode** root, Term obj, int key_clash_fail, DbTable* owner)
{
    Term key = db_getkey(tb->keypos, obj);
    owner_reset_path(owner);
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = tree_descend(tb, root, key, &st);
    if (*link) {
        if (key_clash_fail)
            return DB_ERR_BAD_KEY;
        // The block may move; its node header moves with it.
        *link = store_object(tb, &(*link)->dbterm, obj);
        return DB_OK;
    }
    qrts_flxctr_inc(&tb->counters, DB_COUNTER_OBJECTS);
    DbTreeNode* n = store_object(tb, nullptr, obj);
    n->left = n->right = nullptr;
    n->balance = 0;
    *link = n;
    rebalance_after_insert(&st);
    return DB_OK;
}

int db_put_dbterm_tree_common(DbTable* tb, DbTreeNode** root, DbTreeNode* node, int key_clash_fail,
                              DbTable* owner)
{
    // A free-standing node is built without a table, so its memory is charged only when it arrives
    // here.
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)db_term_size(tb, node, TREE_NODE_OFFSET));
    owner_reset_path(owner);
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = tree_descend(tb, root, node_key(tb, node), &st);
    if (DbTreeNode* old = *link) {
        if (key_clash_fail) {
            // The charge is taken back because the node does not join the table; it is neither
            // linked nor freed and stays with the caller.
            qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)db_term_size(tb, node, TREE_NODE_OFFSET));
            return DB_ERR_BAD_KEY;
        }
        // The new node takes over the old one's place in the tree, so its shape and the object
        // count are unchanged. The links must be copied before the old block is freed.
        node->left = old->left;
        node->right = old->right;
        node->balance = old->balance;
        *link = node;
        db_free_term(tb, old, TREE_NODE_OFFSET);
        return DB_OK;
    }
    qrts_flxctr_inc(&tb->counters, DB_COUNTER_OBJECTS);
    node->left = node->right = nullptr;
    node->balance = 0;
    *link = node;
    rebalance_after_insert(&st);
    return DB_OK;
}

// Only detaches: the caller receives the node and must free it. Its own links are leftovers and
// must not be followed.
DbTreeNode* tree_unlink_key(DbTable* tb, DbTreeNode** root, Term key, DbTreePath* path)
{
    if (path)
        tree_path_clear(path);
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = tree_descend(tb, root, key, &st);
    DbTreeNode* n = *link;
    if (!n)
        return nullptr;
    if (!n->left || !n->right) {
        *link = n->left ? n->left : n->right;
    } else {
        // Two children: the in-order predecessor r takes n's place; the
        // descent to it goes on the stack, its first entry redirected to
        // r's left link once r stands where n stood.
        stack_push(&st, link, true);
        int first = st.n;
        DbTreeNode** q = &n->left;
        while ((*q)->right) {
            stack_push(&st, q, false);
            q = &(*q)->right;
        }
        DbTreeNode* r = *q;
        *q = r->left;
        r->left = n->left;
        r->right = n->right;
        r->balance = n->balance;
        *link = r;
        // That entry holds the address of n->left, and n is leaving the tree. With 50 above 30,
        // 30's right child 40 and 40's left child 35, r is 40, 35 moves under 30, and the entry
        // must now name 40's left link.
        if (st.n > first)
            st.links[first] = &r->left;
    }
    qrts_flxctr_dec(&tb->counters, DB_COUNTER_OBJECTS);
    rebalance_after_removal(&st);
    return n;
}

// ---------------------------------------------------------------------------
// Merging and splitting whole trees (the contention-adapting tree's joins and
// splits move nodes, never objects)

// The height, along the higher side of each node.
static int tree_height(DbTreeNode* n)
{
    int h = 0;
    // Follows one branch only, so the cost is the height and not the number of nodes, but it
    // relies on every balance being correct.
    for (; n; n = n->balance < 0 ? n->left : n->right)
        h++;
    return h;
}

// Removes the largest (smallest) node of the tree at *root, rebalancing.
static DbTreeNode* tree_remove_edge(DbTreeNode** root, bool largest)
{
    // The tree must not be empty. The removed node comes back with its old links, which the caller
    // has to overwrite.
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = root;
    while (largest ? (*link)->right : (*link)->left) {
        stack_push(&st, link, !largest);
        link = largest ? &(*link)->right : &(*link)->left;
    }
    DbTreeNode* m = *link;
    *link = largest ? m->left : m->right;
    rebalance_after_removal(&st);
    return m;
}

DbTreeNode* tree_merge(DbTreeNode* lower, DbTreeNode* upper)
{
    // Every key in lower must sort before every key in upper; nothing here compares keys, and a
    // wrong order would go unnoticed.
    if (!lower)
        return upper;
    if (!upper)
        return lower;
    // The lower tree's largest node (or the upper's smallest) goes between
    // the other tree's spine and the rest, at the level where their heights
    // differ by at most one.
    bool lower_smaller = tree_height(lower) < tree_height(upper);
    DbTreeNode* m = tree_remove_edge(lower_smaller ? &lower : &upper, lower_smaller);
    DbTreeNode* rest = lower_smaller ? lower : upper;
    DbTreeNode* big = lower_smaller ? upper : lower;
    // Measured after the removal, which may have lowered the tree. The rest is never higher than
    // the big tree, as m came from the smaller one or from one of two equals.
    int hr = tree_height(rest);
    int h = tree_height(big);
    TreeStack st;
    st.n = 0;
    DbTreeNode** link = &big;
    // Down the big tree's inner spine: left in the upper tree, right in
    // the lower.
    while (h > hr + 1) {
        DbTreeNode* n = *link;
        stack_push(&st, link, lower_smaller);
        if (lower_smaller) {
            // A child on the lower side of its parent is two levels below it, otherwise one. The
            // loop ends with h equal to hr or hr + 1, so m can join the two parts with a balance
            // of 0 or one step.
            h -= n->balance > 0 ? 2 : 1;
            link = &n->left;
        } else {
            h -= n->balance < 0 ? 2 : 1;
            link = &n->right;
        }
    }
    if (lower_smaller) {
        m->left = rest;
        m->right = *link;
        m->balance = h - hr;
    } else {
        m->left = *link;
        m->right = rest;
        m->balance = hr - h;
    }
    *link = m;
    // The subtree at link is now exactly one level higher than before, just as after an insertion,
    // so the same walk repairs the spine. When the loop took no step, the stack is empty and m is
    // the new root.
    rebalance_after_insert(&st);
    return big;
}

void tree_split_at_root(DbTreeNode* root, DbTreeNode** lower, DbTreeNode** upper, DbTreeNode** split_node)
{
    // The root must not be null. On return split_node is the smallest node of the upper tree, so
    // its key is the border between the two halves; it is null when the upper tree is empty.
    if (root->left) {
        *lower = root->left;
        *upper = root->right;
        // The root goes into the upper tree as its smallest node.
        TreeStack st;
        st.n = 0;
        DbTreeNode** link = upper;
        while (*link) {
            stack_push(&st, link, true);
            link = &(*link)->left;
        }
        // The old root becomes a leaf. Both of its links must have been handed out before they are
        // cleared.
        root->left = root->right = nullptr;
        root->balance = 0;
        *link = root;
        rebalance_after_insert(&st);
        *split_node = root;
    } else {
        *upper = root->right;
        // With no left subtree, balance allows at most one node on the right, so the halves are
        // single nodes or the upper one is empty and nothing needs rebalancing.
        root->right = nullptr;
        root->balance = 0;
        *lower = root;
        *split_node = *upper;
    }
}

DbTreeNode* db_find_tree_node_common(DbTable* tb, DbTreeNode* root, Term key)
{
    for (DbTreeNode* n = root; n;) {
        Sint c = tree_key_order(key, node_key(tb, n), 0);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// The node of key, answered from the owner's shared path when its top
// holds the key.
static DbTreeNode* tree_find_node(DbTable* tb, DbTreeNode* root, Term key, DbTable* owner)
{
    // Only the top is read and the path is not changed, so a traversal position kept in it
    // survives the lookup. When the flag is taken, the search falls back to a plain descent
    // instead of waiting.
    if (owner && owner->tree.path_busy.exchange(1, std::memory_order_seq_cst) == 0) {
        DbTreePath* path = owner->tree.shared_path;
        DbTreeNode* hit = nullptr;
        if (path->depth) {
            DbTreeNode* top = path->nodes[path->depth - 1];
            Term k = node_key(tb, top);
            if (k == key || tree_key_order(key, k, 0) == 0)
                hit = top;
        }
        owner->tree.path_busy.store(0, std::memory_order_seq_cst);
        if (hit)
            return hit;
    }
    return db_find_tree_node_common(tb, root, key);
}

// ---------------------------------------------------------------------------
// Copies

Term db_copy_key_tree(process* p, DbTable* tb, DbTreeNode* node)
{
    Term key = node_key(tb, node);
    Uint sz = size_object_x(key, nullptr);
    // A size of zero means the key needs no heap space and can be returned as it is.
    if (!sz)
        return key;
    Term* hp = qrts_halloc(p, sz, 0);
    return copy_struct_x(key, sz, &hp, &p->off_heap, nullptr, nullptr);
}

static Term copy_object(process* p, DbTable* tb, DbTreeNode* node)
{
    Term* hp = qrts_halloc(p, node->dbterm.size, 0);
    return db_copy_object_from_qts(tb, p, &node->dbterm, &hp);
}

Term db_copy_object_list_tree(process* p, DbTable* tb, DbTreeNode* node)
{
    Term obj = copy_object(p, tb, node);
    Term* hp = qrts_halloc(p, 2, 0);
    return CONS(hp, obj, NIL);
}

Term db_copy_key_and_object_tree(process* p, DbTable* tb, DbTreeNode* node)
{
    Term list = db_copy_object_list_tree(p, tb, node);
    // The key is element keypos of the copied object.
    Term key = tuple_val(CAR(list_val(list)))[tb->keypos];
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, key, list);
}

// ---------------------------------------------------------------------------
// Key operations

int db_get_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTable* owner)
{
    // A missing key is no error here: the result is the empty list with DB_OK.
    DbTreeNode* n = tree_find_node(tb, root, key, owner);
    *ret = n ? db_copy_object_list_tree(p, tb, n) : NIL;
    return DB_OK;
}

int db_member_tree_common(DbTable* tb, DbTreeNode* root, Term key, Term* ret, DbTable* owner)
{
    *ret = tree_find_node(tb, root, key, owner) ? am_true : am_false;
    return DB_OK;
}

int db_get_element_tree_common(process* p, DbTable* tb, DbTreeNode* root, Term key, int pos, Term* ret,
                               DbTable* owner)
{
    DbTreeNode* n = tree_find_node(tb, root, key, owner);
    if (!n)
        return DB_ERR_BAD_KEY;
    // Elements count from 1, as word 0 holds the arity. A negative pos turns into a huge unsigned
    // number and is refused as well.
    if ((Uint)pos > arityval(n->dbterm.tpl[0]))
        return DB_ERR_BAD_PARAM;
    Term* hp;
    *ret = db_copy_element_from_qts(tb, p, &n->dbterm, (Uint)pos, &hp, 0);
    return DB_OK;
}

int db_erase_tree_common(DbTable* tb, DbTreeNode** root, Term key, Term* ret, DbTreePath* path)
{
    // A key that is not there also gives true, so the caller cannot tell whether something was
    // removed.
    if (DbTreeNode* n = tree_unlink_key(tb, root, key, path))
        db_free_term(tb, n, TREE_NODE_OFFSET);
    *ret = am_true;
    return DB_OK;
}

int db_erase_object_tree_common(DbTable* tb, DbTreeNode** root, Term obj, Term* ret, DbTable* owner)
{
    *ret = am_true;
    Term key = db_getkey(tb->keypos, obj);
    DbTreeNode* n = db_find_tree_node_common(tb, *root, key);
    if (!n)
        return DB_OK;
    // Finding the key is not enough, the whole object must be equal: with {5, a} stored, erasing
    // {5, b} changes nothing and still returns true.
    bool same = tb->compressed ? db_eq_comp(tb, obj, &n->dbterm) : qrts_eq(make_boxed(n->dbterm.tpl), obj);
    if (same)
        db_erase_tree_common(tb, root, key, ret, owner ? owner->tree.shared_path : nullptr);
    return DB_OK;
}

int db_take_tree_common(process* p, DbTable* tb, DbTreeNode** root, Term key, Term* ret, DbTreePath* path)
{
    DbTreeNode* n = tree_unlink_key(tb, root, key, path);
    if (!n) {
        *ret = NIL;
        return DB_OK;
    }
    *ret = db_copy_object_list_tree(p, tb, n);
    db_free_term(tb, n, TREE_NODE_OFFSET);
    return DB_OK;
}

int db_binary_info_tree_common(process* p, DbTreeNode* node, Term* ret)
{
    if (!node) {
        *ret = NIL;
        return DB_OK;
    }
    Uint sz = 0;
    // The first pass only adds up the space needed and the second builds the list in it. Both must
    // see the same off-heap list.
    qrts_bld_bin_list(nullptr, &sz, node->dbterm.first_oh, NIL);
    Term* hp = qrts_halloc(p, sz, 0);
    *ret = qrts_bld_bin_list(&hp, nullptr, node->dbterm.first_oh, NIL);
    return DB_OK;
}

void db_foreach_offheap_tree_common(DbTreeNode* root, void (*func)(OffHeap*, void*), void* arg)
{
    if (!root)
        return;
    db_foreach_offheap_tree_common(root->left, func, arg);
    OffHeap oh;
    oh.first = root->dbterm.first_oh;
    oh.overhead = 0;
    func(&oh, arg);
    // The callback works on a temporary head and may change it, so the result is written back into
    // the object.
    root->dbterm.first_oh = oh.first;
    db_foreach_offheap_tree_common(root->right, func, arg);
}

int db_lookup_dbterm_tree_common(process* p, DbTable* tb, DbTreeNode** root, Term key, Term obj,
                                 DbElementUpdate* handle, DbTable* owner)
{
    // Returns 0 when there is nothing to update: the key is missing and there is no default
    // object, or the default is too short to hold a key. On 1 the handle is filled, and
    // db_finalize_dbterm_tree_common is to be called with it.
    DbTreeNode** link = tree_find_link(tb, root, key);
    Uint32 flags = 0;
    if (!link) {
        if (is_non_value(obj))
            return 0;
        Uint arity = arityval(*tuple_val(obj));
        if (arity < (Uint)tb->keypos)
            return 0;
        // The default object with the key in place, inserted.
        Term* hp = qrts_halloc(p, arity + 1, 0);
        memcpy(hp, tuple_val(obj), (arity + 1) * sizeof(Term));
        // The key asked for replaces whatever the default holds at that position, so the inserted
        // object is found under it again.
        hp[tb->keypos] = key;
        db_put_tree_common(tb, root, make_boxed(hp), 1, owner);
        // The table has stored its own copy, so the temporary tuple's words go back to the process
        // heap.
        qrts_hrelease(p, hp + arity + 1, hp);
        // The insertion may have rotated nodes, so the link is searched again instead of being
        // taken from the descent.
        link = tree_find_link(tb, root, key);
        flags = DB_NEW_OBJECT;
    }
    memset((void*)handle, 0, sizeof(*handle));
    handle->tb = tb;
    handle->dbterm = &(*link)->dbterm;
    // The link's address is kept, not just the node, so that finalizing can put a resized block in
    // its place. It stays valid only while the tree is not changed in between.
    handle->bp = (void**)link;
    handle->new_size = (*link)->dbterm.size;
    handle->flags = flags;
    return 1;
}

void db_finalize_dbterm_tree_common(int code, DbElementUpdate* handle, DbTreeNode** root, DbTable* owner)
{
    DbTable* tb = handle->tb;
    // The object is rebuilt whenever it was changed, also by an update that
    // failed after it began: no object keeps pointers into a caller's heap.
    if (handle->flags & DB_MUST_RESIZE) {
        // The old block must be remembered first, because the link names its replacement after the
        // resize and the old one is freed separately.
        DbTreeNode* old = (DbTreeNode*)*handle->bp;
        db_finalize_resize(handle, TREE_NODE_OFFSET);
        owner_reset_path(owner);
        db_free_term(tb, old, TREE_NODE_OFFSET);
    }
    if (code != DB_OK && (handle->flags & DB_NEW_OBJECT)) {
        Term ret;
        // A default object inserted for this update must not outlive its failure. The key is read
        // through the link, as a resize may have replaced the block.
        db_erase_tree_common(tb, root, node_key(tb, (DbTreeNode*)*handle->bp), &ret,
                             owner ? owner->tree.shared_path : nullptr);
    }
}

// ---------------------------------------------------------------------------
// Free-standing nodes

void* db_eterm_to_dbterm_tree_common(int compressed, int keypos, Term obj)
{
    DbTreeNode* n = (DbTreeNode*)(compressed ? db_store_term_comp(nullptr, keypos, nullptr, TREE_NODE_OFFSET, obj)
                                             : db_store_term(nullptr, nullptr, TREE_NODE_OFFSET, obj));
    // Until the node enters a table its left link serves as the next pointer of a list, so null
    // marks the end.
    n->left = n->right = nullptr;
    n->balance = 0;
    return n;
}

void* db_dbterm_list_append_tree_common(void* last, void* node)
{
    // last is a list head (a node pointer's address) or a node, whose left
    // link is its first word either way.
    *(DbTreeNode**)last = (DbTreeNode*)node;
    // The appended node is the new last, to be passed to the next append.
    return node;
}

void* db_dbterm_list_remove_first_tree_common(void** list)
{
    DbTreeNode* n = (DbTreeNode*)*list;
    // An empty list gives null. The node returned still carries its list link, which is
    // overwritten when it is put into a tree.
    if (n)
        *list = n->left;
    return n;
}

void db_free_dbterm_tree_common(int compressed, void* node) { db_free_term_no_tab(compressed, node, TREE_NODE_OFFSET); }

Term db_get_dbterm_key_tree_common(DbTable* tb, void* node) { return node_key(tb, (DbTreeNode*)node); }

void db_print_tree_common(PrintTarget to, void* to_arg, DbTable* tb)
{
    qrts_print(to, to_arg, "Ordered set (AVL tree), Elements: %ld\n",
               (long)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS));
}

// ---------------------------------------------------------------------------
// The db_tree slots of one key

static DbTreePath* tree_new_shared_path(DbTable* tb)
{
    DbTreePath* path = (DbTreePath*)qrts_alloc(QRTS_ALC_T_DB_STACK, sizeof(DbTreePath));
    tree_path_clear(path);
    // The path counts towards the table's memory; tree_free_steps takes the same amount off when
    // it frees it.
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)sizeof(DbTreePath));
    return path;
}

int db_create_tree(process* p, DbTable* tb)
{
    tb->tree.root = nullptr;
    tb->tree.deleting = 0;
    // Also runs after tree_delete_all_objects has emptied the table, so each of these fields has
    // to be set and not assumed zero.
    tb->tree.path_busy.store(0, std::memory_order_relaxed);
    tb->tree.shared_path = tree_new_shared_path(tb);
    return DB_OK;
}

static int tree_put(DbTable* tb, Term obj, int key_clash_fail, Sint* consumed)
{
    return db_put_tree_common(tb, &tb->tree.root, obj, key_clash_fail, tb);
}

static int tree_put_dbterm(DbTable* tb, void* node, int key_clash_fail, Sint* consumed)
{
    return db_put_dbterm_tree_common(tb, &tb->tree.root, (DbTreeNode*)node, key_clash_fail, tb);
}

static int tree_get(process* p, DbTable* tb, Term key, Term* ret)
{
    return db_get_tree_common(p, tb, tb->tree.root, key, ret, tb);
}

static int tree_get_element(process* p, DbTable* tb, Term key, int pos, Term* ret)
{
    return db_get_element_tree_common(p, tb, tb->tree.root, key, pos, ret, tb);
}

static int tree_member(DbTable* tb, Term key, Term* ret)
{
    return db_member_tree_common(tb, tb->tree.root, key, ret, tb);
}

static int tree_erase(DbTable* tb, Term key, Term* ret)
{
    return db_erase_tree_common(tb, &tb->tree.root, key, ret, tb->tree.shared_path);
}

static int tree_erase_object(DbTable* tb, Term obj, Term* ret)
{
    return db_erase_object_tree_common(tb, &tb->tree.root, obj, ret, tb);
}

static int tree_take(process* p, DbTable* tb, Term key, Term* ret)
{
    return db_take_tree_common(p, tb, &tb->tree.root, key, ret, tb->tree.shared_path);
}

static int tree_get_binary_info(process* p, DbTable* tb, Term key, Term* ret)
{
    return db_binary_info_tree_common(p, tree_find_node(tb, tb->tree.root, key, tb), ret);
}

static int tree_lookup_dbterm(process* p, DbTable* tb, Term key, Term obj, DbElementUpdate* handle)
{
    return db_lookup_dbterm_tree_common(p, tb, &tb->tree.root, key, obj, handle, tb);
}

static void tree_finalize_dbterm(int code, DbElementUpdate* handle)
{
    DbTable* tb = handle->tb;
    db_finalize_dbterm_tree_common(code, handle, &tb->tree.root, tb);
}

static void tree_foreach_offheap(DbTable* tb, void (*func)(OffHeap*, void*), void* arg)
{
    db_foreach_offheap_tree_common(tb->tree.root, func, arg);
}

static void tree_print(PrintTarget to, void* to_arg, int show, DbTable* tb) { db_print_tree_common(to, to_arg, tb); }

// Frees the tree from the shared path, used as the work stack: one unit of
// the budget per object; -1 while work remains, else the budget left.
static Sint tree_free_steps(DbTable* tb, Sint budget)
{
    DbTreePath* stack = tb->tree.shared_path;
    // Once the path is freed the work is done, and a repeated call hands the budget back
    // untouched.
    if (!stack)
        return budget;
    // The first call moves the whole tree onto the stack and empties the root. The flag makes
    // later calls resume instead of clearing the stack, which would lose the remaining nodes.
    if (!tb->tree.deleting) {
        tb->tree.deleting = 1;
        tree_path_clear(stack);
        if (tb->tree.root)
            path_push(stack, tb->tree.root);
        tb->tree.root = nullptr;
    }
    while (stack->depth) {
        DbTreeNode* n = stack->nodes[stack->depth - 1];
        if (n->left) {
            path_push(stack, n->left);
            // Cutting the link marks that side as done, so when the node comes back to the top it
            // moves on to its right side and is then freed as a leaf. The stack never gets deeper
            // than the tree was high.
            n->left = nullptr;
        } else if (n->right) {
            path_push(stack, n->right);
            n->right = nullptr;
        } else {
            stack->depth--;
            db_free_term(tb, n, TREE_NODE_OFFSET);
            // A budget of 2 covers two objects: a third one is freed too but brings the result to
            // -1. If it was the last, one more call is needed to free the path.
            if (--budget < 0)
                return -1;
        }
    }
    qrts_free(QRTS_ALC_T_DB_STACK, stack);
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)sizeof(DbTreePath));
    tb->tree.shared_path = nullptr;
    return budget;
}

static int tree_free_empty_table(DbTable* tb)
{
    // Even a maximal budget may run out, so the steps are repeated until nothing is left.
    while (tree_free_steps(tb, MAX_SMALL) < 0)
        ;
    return 1;
}

static Sint tree_delete_all_objects(process* p, DbTable* tb, Sint reds, Term* holder)
{
    // The count is taken before any object is freed, as it is reset at the end.
    if (holder)
        *holder = qrts_make_integer((Uint)qrts_flxctr_read_approx(&tb->counters, DB_COUNTER_OBJECTS), p);
    Sint left = tree_free_steps(tb, reds);
    // A negative result means objects remain; the table is rebuilt only after a later call has
    // finished the work.
    if (left < 0)
        return left;
    // The free steps have released the shared path and left the deleting flag set, so the table
    // needs a fresh start before it can be used again.
    db_create_tree(p, tb);
    qrts_flxctr_reset(&tb->counters, DB_COUNTER_OBJECTS);
    return left;
}

static Term tree_delete_all_objects_get_nitems(process* p, Term holder) { return holder; }

// The entries are matched to the DbTableOps fields by position alone, so a new slot must be added
// at the same place in both. tree_first and tree_next each fill two slots.
const DbTableOps db_tree = {
    db_create_tree,
    tree_first,
    tree_next,
    tree_last,
    tree_prev,
    tree_put,
    tree_get,
    tree_get_element,
    tree_member,
    tree_erase,
    tree_erase_object,
    tree_slot,
    tree_select_chunk,
    tree_select,
    tree_select_delete,
    tree_select_continue,
    tree_select_delete_continue,
    tree_select_count,
    tree_select_count_continue,
    tree_select_replace,
    tree_select_replace_continue,
    tree_take,
    tree_delete_all_objects,
    tree_delete_all_objects_get_nitems,
    tree_free_empty_table,
    tree_free_steps,
    tree_print,
    tree_foreach_offheap,
    tree_lookup_dbterm,
    tree_finalize_dbterm,
    db_eterm_to_dbterm_tree_common,
    db_dbterm_list_append_tree_common,
    db_dbterm_list_remove_first_tree_common,
    tree_put_dbterm,
    db_free_dbterm_tree_common,
    db_get_dbterm_key_tree_common,
    tree_get_binary_info,
    tree_first,
    tree_next,
    tree_first_lookup,
    tree_next_lookup,
    tree_last_lookup,
    tree_prev_lookup,
};
