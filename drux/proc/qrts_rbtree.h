// An intrusive red-black tree over link records embedded in their owners:
// the timer trees (time-out order, reference order) and the monitor and
// link trees of processes and ports use it.
//
// A link's parent word holds the parent's address with the colour in bit 0
// (1 red); bit 1 is left to the owner (set only outside the tree). The root
// is black and has no parent. Keys are compared by the caller: insertion
// takes the leaf position the caller found.
#pragma once

#include "base/qrts_base.h"

struct QrtsRbLinks {
    UWord parent;  // parent address | red bit
    QrtsRbLinks* right;  // greater keys
    QrtsRbLinks* left;   // smaller keys
};

#define QRTS_RBL_RED ((UWord)1)
#define QRTS_RBL_FLAG_MASK ((UWord)3)

QRTS_FORCE_INLINE QrtsRbLinks* qrts_rb_parent(const QrtsRbLinks* n)
{
    return (QrtsRbLinks*)(n->parent & ~QRTS_RBL_FLAG_MASK);
}

// Links n, a new node, as the child of parent (null: the root) on the
// given side, and rebalances.
void qrts_rb_insert(QrtsRbLinks** root, QrtsRbLinks* parent, bool right_side, QrtsRbLinks* n);
// Unlinks node n and rebalances.
void qrts_rb_delete(QrtsRbLinks** root, QrtsRbLinks* n);
// Puts n in old's place (same key): parent, children and colour.
void qrts_rb_replace(QrtsRbLinks** root, QrtsRbLinks* old, QrtsRbLinks* n);
// The leftmost (smallest) node, or null.
QrtsRbLinks* qrts_rb_first(QrtsRbLinks* root);
// The first node of a post-order walk (smaller subtree, greater subtree,
// node) starting at root, and the node after n in that walk.
QrtsRbLinks* qrts_rb_postorder_first(QrtsRbLinks* root);
QrtsRbLinks* qrts_rb_postorder_next(QrtsRbLinks* n);
