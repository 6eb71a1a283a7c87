// The strategies' red-black tree (see drux/mem/qrts_alloc_rbtree.h): the
// entry points that take the tree's kind at run time, each dispatching to
// the operation compiled for that kind (drux/mem/qrts_alloc_rbtree_ops.h).
#include "drux/mem/qrts_alloc_rbtree_ops.h"

using namespace qrts_rbt;

// Carries the run-time order and aug as a type: the lambdas below read both through decltype(k),
// so they can serve as template arguments although k itself is a function parameter.
template <int ORDER, int AUG>
struct TreeKind {
    static constexpr int order = ORDER, aug = AUG;
};

// Calls op(TreeKind<order, aug>{}) for the run-time order and aug.
template <typename Op>
static QRTS_FORCE_INLINE auto dispatch(int order, int aug, Op op)
{
    switch (order) {
    case QRTS_RB_ORDER_AGE:
        return aug ? op(TreeKind<QRTS_RB_ORDER_AGE, 1>{}) : op(TreeKind<QRTS_RB_ORDER_AGE, 0>{});
    case QRTS_RB_ORDER_ADDRESS:
        return aug ? op(TreeKind<QRTS_RB_ORDER_ADDRESS, 1>{}) : op(TreeKind<QRTS_RB_ORDER_ADDRESS, 0>{});
    case QRTS_RB_ORDER_SIZE_ADDRESS:
        return aug ? op(TreeKind<QRTS_RB_ORDER_SIZE_ADDRESS, 1>{}) : op(TreeKind<QRTS_RB_ORDER_SIZE_ADDRESS, 0>{});
    // QRTS_RB_ORDER_SIZE lands here, as does any value outside the enum.
    default:
        return aug ? op(TreeKind<QRTS_RB_ORDER_SIZE, 1>{}) : op(TreeKind<QRTS_RB_ORDER_SIZE, 0>{});
    }
}

void qrts_rb_insert(Node** root, Node* n, int order, int aug)
{
    dispatch(order, aug, [&](auto k) { insert<decltype(k)::order, decltype(k)::aug>(root, n); });
}

void qrts_rb_remove(Node** root, Node* n, int order, int aug)
{
    // Must come before the erasure, which would take a list member's previous element for its tree
    // parent. Other orders skip it, since their link is no list pointer.
    if (order == QRTS_RB_ORDER_SIZE && leave_size_list(root, n))
        return;
    // The erasure is compiled into this function: one call per removal.
    if (aug)
        rb_erase<1>(root, n);
    else
        rb_erase<0>(root, n);
}

int qrts_rb_replace(Node** root, Node* from, UWord from_key, Node* to, int order, int aug)
{
    return dispatch(order, aug,
                    [&](auto k) { return replace<decltype(k)::order, decltype(k)::aug>(root, from, from_key, to); });
}

void qrts_rb_move(Node** root, Node* from, UWord from_key, Node* to, int order, int aug)
{
    if (qrts_rb_replace(root, from, from_key, to, order, aug))
        return;
    // A refused replace left from linked. Removal goes by links, not keys, so it works even when
    // to is from with a new key; it must precede the insertion, which overwrites those links.
    qrts_rb_remove(root, from, order, aug);
    qrts_rb_insert(root, to, order, aug);
}

Node* qrts_rb_take_list_member(Node* n)
{
    return take_list_member(n);
}

Node* qrts_rb_last(Node* root)
{
    if (!root)
        return nullptr;
    while (root->right)
        root = root->right;
    return root;
}

// Black height of the subtree, or -1; counts nodes into *count.
static Sint check_node(Node* n, Node* parent, int order, int aug, const Node* lo, const Node* hi, Sint* count)
{
    if (!n)
        return 1;
    if (qrts_rb_parent(n) != parent || !qrts_rb_is_tree_node(n))
        return -1;
    if (is_red(n) && is_red(parent))
        return -1;
    // lo and hi are the nearest ancestors on either side, so a misplaced node deep down is caught
    // too: with 64 at the root and 32 to its left, a 72 right of 32 passes lo but fails hi.
    if ((lo && qrts_rb_compare(order, lo, n) >= 0) || (hi && qrts_rb_compare(order, n, hi) >= 0))
        return -1;
    (*count)++;
    if (order == QRTS_RB_ORDER_SIZE) {
        Node* prev = n;
        // The back-pointer test also ends the walk on a looped list, as a member reached again has
        // a different predecessor.
        for (Node* m = qrts_rb_list_next(n); m; prev = m, m = qrts_rb_list_next(m)) {
            if (qrts_rb_parent(m) != prev || qrts_rb_is_tree_node(m) || qrts_rb_key(m) != qrts_rb_key(n))
                return -1;
            (*count)++;
        }
    }
    Sint l = check_node(n->left, n, order, aug, lo, n, count);
    Sint r = check_node(n->right, n, order, aug, n, hi, count);
    if (l < 0 || r < 0 || l != r)
        return -1;
    // Both subtrees have passed by now, so their maxima can be relied on to recompute this one, in
    // place.
    if (aug) {
        UWord m = n->max_sz;
        qrts_rb_aug_update(n);
        if (m != n->max_sz)
            return -1;
    }
    // A null counts 1, so a lone black root gives 2.
    return l + !is_red(n);
}

Sint qrts_rb_check(Node* root, int order, int aug)
{
    Sint count = 0;
    if (root && (is_red(root) || qrts_rb_parent(root)))
        return -1;
    return check_node(root, nullptr, order, aug, nullptr, nullptr, &count) < 0 ? -1 : count;
}
