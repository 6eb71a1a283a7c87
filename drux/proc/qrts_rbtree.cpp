// The intrusive red-black tree.
#include "drux/proc/qrts_rbtree.h"

static bool is_red(const QrtsRbLinks* n)
{
    return n && (n->parent & QRTS_RBL_RED);
}

static void set_parent(QrtsRbLinks* n, QrtsRbLinks* p)
{
    n->parent = (UWord)p | (n->parent & QRTS_RBL_RED);
}

static void set_red(QrtsRbLinks* n, bool red)
{
    n->parent = (n->parent & ~QRTS_RBL_RED) | (red ? QRTS_RBL_RED : 0);
}

// Makes n take the place of old under old's parent.
static void replace_child(QrtsRbLinks** root, QrtsRbLinks* parent, QrtsRbLinks* old, QrtsRbLinks* n)
{
    if (!parent)
        *root = n;
    else if (parent->left == old)
        parent->left = n;
    else
        parent->right = n;
}

// The child of n on one side (right when `right`): the rotation and the
// fix-ups below are written once, for the side their node hangs on.
static QrtsRbLinks*& child(QrtsRbLinks* n, bool right) { return right ? n->right : n->left; }

// Rotates at x: a left rotation (`left`) lifts x's right child into x's
// place, a right rotation its left child.
static void rotate(QrtsRbLinks** root, QrtsRbLinks* x, bool left)
{
    QrtsRbLinks* y = child(x, left);
    QrtsRbLinks* p = qrts_rb_parent(x);
    QrtsRbLinks* inner = child(y, !left);
    child(x, left) = inner;
    if (inner)
        set_parent(inner, x);
    set_parent(y, p);
    replace_child(root, p, x, y);
    child(y, !left) = x;
    set_parent(x, y);
}

void qrts_rb_insert(QrtsRbLinks** root, QrtsRbLinks* parent, bool right_side, QrtsRbLinks* n)
{
    n->left = n->right = nullptr;
    n->parent = (UWord)parent | QRTS_RBL_RED;
    if (!parent)
        *root = n;
    else if (right_side)
        parent->right = n;
    else
        parent->left = n;

    while (is_red(qrts_rb_parent(n))) {
        QrtsRbLinks* p = qrts_rb_parent(n);
        QrtsRbLinks* g = qrts_rb_parent(p);  // p is red, so not the root
        const bool left = p == g->left;  // the uncle hangs on the other side
        QrtsRbLinks* u = child(g, left);
        if (is_red(u)) {
            set_red(p, false);
            set_red(u, false);
            set_red(g, true);
            n = g;
            continue;
        }
        if (n == child(p, left)) {
            rotate(root, p, left);
            n = p;
            p = qrts_rb_parent(n);
        }
        set_red(p, false);
        set_red(g, true);
        rotate(root, g, !left);
    }
    set_red(*root, false);
}

void qrts_rb_replace(QrtsRbLinks** root, QrtsRbLinks* old, QrtsRbLinks* n)
{
    QrtsRbLinks* p = qrts_rb_parent(old);
    replace_child(root, p, old, n);
    n->parent = old->parent & ~(UWord)2;
    n->left = old->left;
    n->right = old->right;
    if (n->left)
        set_parent(n->left, n);
    if (n->right)
        set_parent(n->right, n);
}

void qrts_rb_delete(QrtsRbLinks** root, QrtsRbLinks* z)
{
    // With two children, z's successor y (no left child) is unlinked from
    // its place and then put in z's.
    QrtsRbLinks* y = z;
    if (z->left && z->right) {
        y = z->right;
        while (y->left)
            y = y->left;
    }
    QrtsRbLinks* x = y->left ? y->left : y->right;
    QrtsRbLinks* xp = qrts_rb_parent(y);
    bool removed_black = !is_red(y);
    if (x)
        set_parent(x, xp);
    replace_child(root, xp, y, x);
    if (y != z) {
        if (xp == z)
            xp = y;
        qrts_rb_replace(root, z, y);
    }
    if (!removed_black)
        return;

    // x (possibly null, child of xp) carries an extra black.
    while (x != *root && !is_red(x)) {
        const bool left = x == xp->left;  // the sibling hangs on the other side
        QrtsRbLinks* w = child(xp, left);
        if (is_red(w)) {
            set_red(w, false);
            set_red(xp, true);
            rotate(root, xp, left);
            w = child(xp, left);
        }
        if (!is_red(w->left) && !is_red(w->right)) {
            set_red(w, true);
            x = xp;
            xp = qrts_rb_parent(x);
            continue;
        }
        if (!is_red(child(w, left))) {
            set_red(child(w, !left), false);
            set_red(w, true);
            rotate(root, w, !left);
            w = child(xp, left);
        }
        set_red(w, is_red(xp));
        set_red(xp, false);
        set_red(child(w, left), false);
        rotate(root, xp, left);
        x = *root;
    }
    if (x)
        set_red(x, false);
}

QrtsRbLinks* qrts_rb_first(QrtsRbLinks* n)
{
    if (n)
        while (n->left)
            n = n->left;
    return n;
}

// The first node of the post-order walk of the subtree at n.
static QrtsRbLinks* postorder_leaf(QrtsRbLinks* n)
{
    for (;;) {
        if (n->left)
            n = n->left;
        else if (n->right)
            n = n->right;
        else
            return n;
    }
}

QrtsRbLinks* qrts_rb_postorder_first(QrtsRbLinks* root)
{
    return root ? postorder_leaf(root) : nullptr;
}

QrtsRbLinks* qrts_rb_postorder_next(QrtsRbLinks* n)
{
    QrtsRbLinks* p = qrts_rb_parent(n);
    if (!p)
        return nullptr;
    if (p->left == n && p->right)
        return postorder_leaf(p->right);
    return p;
}
