// The operations of the strategies' red-black tree (drux/mem/qrts_alloc_rbtree.h)
// as templates over the node order and whether the tree is augmented, for
// callers that know both at compile time: an insertion compares at every
// level and a rotation updates maxima, and with both fixed neither
// re-decides per step what kind of tree it works on. A strategy whose order
// is fixed per tree compiles them into its block hooks, one call from the
// framework to the hook; qrts_alloc_rbtree.cpp instantiates them behind the
// entry points that take the order at run time.
#pragma once

#include "drux/mem/qrts_alloc_rbtree.h"

namespace qrts_rbt {

typedef QrtsAlcuRbNode Node;

QRTS_FORCE_INLINE void set_parent(Node* n, Node* p) { n->parent = (UWord)p | (n->parent & QRTS_RB_FLAGS); }
QRTS_FORCE_INLINE int is_red(const Node* n) { return n && (n->parent & QRTS_RB_RED); }
QRTS_FORCE_INLINE void set_red(Node* n) { n->parent |= QRTS_RB_RED; }
QRTS_FORCE_INLINE void set_black(Node* n) { n->parent &= ~QRTS_RB_RED; }

// Puts `to` where `from` hangs below `parent` (or at the root).
QRTS_FORCE_INLINE void replace_child(Node** root, Node* parent, Node* from, Node* to)
{
    if (!parent)
        *root = to;
    else if (parent->left == from)
        parent->left = to;
    else
        parent->right = to;
}

// The child of n on one side (right when `right`): the rotation and the
// fix-ups below are written once, for the side their node hangs on.
QRTS_FORCE_INLINE Node*& child(Node* n, bool right) { return right ? n->right : n->left; }

// Rotates at x: a left rotation (`left`) lifts x's right child y into x's
// place, a right rotation its left child. The subtree's key set is
// unchanged, so only the two nodes' maxima change.
template <int AUG>
QRTS_FORCE_INLINE void rotate(Node** root, Node* x, bool left)
{
    Node* y = child(x, left);
    Node* p = qrts_rb_parent(x);
    Node* inner = child(y, !left);
    child(x, left) = inner;
    if (inner)
        set_parent(inner, x);
    child(y, !left) = x;
    set_parent(y, p);
    replace_child(root, p, x, y);
    set_parent(x, y);
    if (AUG) {
        y->max_sz = x->max_sz;
        qrts_rb_aug_update(x);
    }
}

template <int ORDER, int AUG>
QRTS_FORCE_INLINE void insert(Node** root, Node* n)
{
    UWord key = qrts_rb_key(n);
    n->left = n->right = nullptr;
    if (AUG)
        n->max_sz = key;  // a plain tree's node may end where max_sz would lie
    if (ORDER == QRTS_RB_ORDER_SIZE)
        n->link = 0;
    if (!*root) {
        n->parent = QRTS_RB_TREE_NODE;  // black root
        *root = n;
        return;
    }
    Node* q = *root;
    Node* parent;
    // Ordered by size, a node's subtree maximum is at least the key of every
    // node at or left of it: only a step right can raise it.
    constexpr bool by_size = ORDER == QRTS_RB_ORDER_SIZE || ORDER == QRTS_RB_ORDER_SIZE_ADDRESS;
    for (;;) {
        if (AUG && !by_size && q->max_sz < key)
            q->max_sz = key;
        Sint c = qrts_rb_compare(ORDER, n, q);
        if (AUG && by_size && c > 0 && q->max_sz < key)
            q->max_sz = key;
        if (c == 0) {
            // Best fit: n becomes q's first list member.
            Node* first = qrts_rb_list_next(q);
            n->parent = (UWord)q;  // a member: tree-node flag clear
            n->link = (Sint64)first;
            if (first)
                first->parent = (UWord)n;
            q->link = (Sint64)n;
            return;
        }
        Node* next = c < 0 ? q->left : q->right;
        if (!next) {
            parent = q;
            break;
        }
        q = next;
    }
    // The side is compared again rather than carried through the descent,
    // which would cost every step. A best-fit leaf is a free block, whose
    // header differs from its size in bits 0-2 alone: below the key (a
    // multiple of 8) exactly when its size is.
    const bool right =
        ORDER == QRTS_RB_ORDER_SIZE && !AUG ? parent->hdr < key : qrts_rb_compare(ORDER, n, parent) > 0;
    child(parent, right) = n;
    n->parent = (UWord)parent | QRTS_RB_TREE_NODE | QRTS_RB_RED;

    // Restore: no red node has a red parent.
    Node* x = n;
    while (x != *root && is_red(qrts_rb_parent(x))) {
        Node* p = qrts_rb_parent(x);
        Node* g = qrts_rb_parent(p);
        const bool left = p == g->left;  // the uncle hangs on the other side
        Node* u = child(g, left);
        if (is_red(u)) {
            set_black(p);
            set_black(u);
            set_red(g);
            x = g;
            continue;
        }
        if (x == child(p, left)) {
            rotate<AUG>(root, p, left);
            x = p;
            p = qrts_rb_parent(x);
        }
        set_black(p);
        set_red(g);
        rotate<AUG>(root, g, !left);
    }
    set_black(*root);
}

// `to` (a list member, out of its list) takes the tree place of `from`.
QRTS_FORCE_INLINE void take_tree_place(Node** root, Node* from, Node* to)
{
    Node* p = qrts_rb_parent(from);
    to->parent = from->parent;  // parent, tree-node flag and colour
    to->left = from->left;
    to->right = from->right;
    to->max_sz = from->max_sz;
    if (to->left)
        set_parent(to->left, to);
    if (to->right)
        set_parent(to->right, to);
    replace_child(root, p, from, to);
}

// Takes a best-fit list member off its list (the node must have one).
QRTS_FORCE_INLINE Node* take_list_member(Node* n)
{
    Node* m = qrts_rb_list_next(n);
    Node* after = qrts_rb_list_next(m);
    n->link = (Sint64)after;
    if (after)
        after->parent = (UWord)n;
    return m;
}

template <int AUG>
QRTS_FORCE_INLINE void rb_erase(Node** root, Node* z)
{
    Node* x;          // the node that moves into the removed position (may be null)
    Node* x_parent;   // its parent after the removal
    Node* aug_from;   // the lowest node whose subtree maximum may have changed
    int removed_black;
    if (!z->left || !z->right) {
        x = z->left ? z->left : z->right;
        x_parent = qrts_rb_parent(z);
        removed_black = !is_red(z);
        if (x)
            set_parent(x, x_parent);
        replace_child(root, x_parent, z, x);
        aug_from = x_parent;
    } else {
        // The in-order successor y takes z's place, colour and links.
        Node* y = z->right;
        while (y->left)
            y = y->left;
        removed_black = !is_red(y);
        x = y->right;
        if (qrts_rb_parent(y) == z) {
            x_parent = y;
        } else {
            x_parent = qrts_rb_parent(y);
            x_parent->left = x;
            if (x)
                set_parent(x, x_parent);
            y->right = z->right;
            set_parent(z->right, y);
        }
        y->left = z->left;
        set_parent(z->left, y);
        Node* zp = qrts_rb_parent(z);
        y->parent = z->parent;  // z's parent, flags and colour
        replace_child(root, zp, z, y);
        aug_from = y;
        if (AUG) {
            // Below y's new place the subtrees lost y's key; from there up
            // they lost z's, whose subtree maximum y takes over to compare
            // against.
            for (Node* n = x_parent; n != y; n = qrts_rb_parent(n))
                qrts_rb_aug_update(n);
            y->max_sz = z->max_sz;
        }
    }
    // A subtree whose maximum the lost key did not set keeps it, and so do
    // all above it.
    if (AUG)
        qrts_rb_key_changed(aug_from);
    if (!removed_black)
        return;

    // A black node left the path through x: restore equal black heights.
    while (x != *root && !is_red(x)) {
        const bool left = x == x_parent->left;  // the sibling hangs on the other side
        Node* w = child(x_parent, left);
        if (is_red(w)) {
            set_black(w);
            set_red(x_parent);
            rotate<AUG>(root, x_parent, left);
            w = child(x_parent, left);
        }
        if (!is_red(w->left) && !is_red(w->right)) {
            set_red(w);
            x = x_parent;
            x_parent = qrts_rb_parent(x);
            continue;
        }
        if (!is_red(child(w, left))) {
            set_black(child(w, !left));
            set_red(w);
            rotate<AUG>(root, w, !left);
            w = child(x_parent, left);
        }
        if (is_red(x_parent))
            set_red(w);
        else
            set_black(w);
        set_black(x_parent);
        set_black(child(w, left));
        rotate<AUG>(root, x_parent, left);
        x = *root;
    }
    if (x)
        set_black(x);
}

// A best-fit node that lists others of its size leaves without a
// rebalancing: a list member leaves its list, a tree node with members gives
// its place to the first. Returns 0 for a node that must be erased.
QRTS_FORCE_INLINE int leave_size_list(Node** root, Node* n)
{
    if (!qrts_rb_is_tree_node(n)) {
        // A list member: its parent word is the previous element.
        Node* prev = qrts_rb_parent(n);
        Node* next = qrts_rb_list_next(n);
        prev->link = (Sint64)next;
        if (next)
            next->parent = (UWord)prev;
        return 1;
    }
    if (n->link) {
        Node* m = take_list_member(n);
        Node* rest = qrts_rb_list_next(n);
        take_tree_place(root, n, m);
        m->link = (Sint64)rest;
        if (rest)
            rest->parent = (UWord)m;
        return 1;
    }
    return 0;
}

// Removes a node: in a best-fit tree a list member from its list and a tree
// node with list members by putting its first member in its place; any
// other by red-black deletion.
template <int ORDER, int AUG>
QRTS_FORCE_INLINE void remove(Node** root, Node* n)
{
    if (ORDER == QRTS_RB_ORDER_SIZE && leave_size_list(root, n))
        return;
    rb_erase<AUG>(root, n);
}

// See qrts_rb_replace.
template <int ORDER, int AUG>
QRTS_FORCE_INLINE int replace(Node** root, Node* from, UWord from_key, Node* to)
{
    if (!qrts_rb_is_tree_node(from) || (ORDER == QRTS_RB_ORDER_SIZE && from->link))
        return 0;
    // Which way `to` moved from from's place: only the neighbour on that side
    // can be passed.
    Sint d = 0;
    if (ORDER != QRTS_RB_ORDER_ADDRESS && qrts_rb_key(to) != from_key)
        d = qrts_rb_key(to) < from_key ? -1 : 1;
    else if (ORDER != QRTS_RB_ORDER_SIZE && to != from)
        d = to < from ? -1 : 1;
    // Strictly: a best-fit node equal in size to a neighbour belongs in its list.
    if (d != 0) {
        auto passed = [&](const Node* n) {
            return (d < 0 ? qrts_rb_compare(ORDER, n, to) : qrts_rb_compare(ORDER, to, n)) >= 0;
        };
        // With a child on that side the neighbour is the child's nearest
        // descendant, no nearer than the child itself: a child passed (the
        // common case, as most blocks move far) ends the test before the walk
        // down to the neighbour.
        Node* n = child(from, d > 0);
        if (n) {
            if (passed(n))
                return 0;
            while (Node* e = child(n, d < 0))
                n = e;
        } else {
            n = qrts_rb_neighbour(from, d > 0);
        }
        if (n && passed(n))
            return 0;
    }
    if (to != from) {
        if (ORDER == QRTS_RB_ORDER_SIZE)
            to->link = 0;
        take_tree_place(root, from, to);
    }
    if (AUG)
        qrts_rb_key_changed(to);
    return 1;
}

// See qrts_rb_move.
template <int ORDER, int AUG>
QRTS_FORCE_INLINE void move(Node** root, Node* from, UWord from_key, Node* to)
{
    if (replace<ORDER, AUG>(root, from, from_key, to))
        return;
    remove<ORDER, AUG>(root, from);
    insert<ORDER, AUG>(root, to);
}

}  // namespace qrts_rbt
