// The red-black tree of the block-search strategies: free blocks of best fit
// (one tree per instance) and of address-order first fit (one tree per
// carrier), the carrier tree of address-order first fit and the pooled
// carriers of the carrier pool all use these nodes and this code.
//
// A node lies in the words of what it indexes: a free block (whose header is
// the node's first word and whose carrier word the second), or a carrier's
// carrier node or pooled node. The key is the size in the first word. Which
// words a tree touches depends on its use:
//
//   words 0-4 (hdr, crr, parent, left, right)   every tree
//   word 5 (link)                               best-fit lists; the creation
//                                               time of carrier nodes
//   word 6 (max_sz)                             augmented trees only
//
// so a plain tree without lists fits a free block of 40 bytes, one with lists
// 48, an augmented one 56 (each followed by the footer of the free block).
//
// Augmented trees keep in every node the largest key of its subtree, which
// finds the first node in tree order whose key is at least a size in
// O(log n). max_sz is a full word: a free block of any size is represented.
//
// Best-fit trees hold one tree node per distinct size; further blocks of that
// size hang in a list behind it (the tree node's link is the first member,
// a member's parent word points back to the previous element, its tree-node
// flag is clear). New members are inserted first, so the block freed last is
// taken first.
#pragma once

#include "base/qrts_base.h"

struct QrtsAlcuRbNode {
    UWord hdr;  // the key in bits 3-62 (a free block's header, or a size)
    UWord crr;  // a free block's carrier; unused by carrier and pooled nodes
    UWord parent;  // parent node | QRTS_RB_TREE_NODE | QRTS_RB_RED
    QrtsAlcuRbNode* left;
    QrtsAlcuRbNode* right;
    Sint64 link;  // best fit: next list member (a pointer); carrier nodes: creation time
    UWord max_sz;  // augmented trees: the largest key in the subtree
};
static_assert(sizeof(QrtsAlcuRbNode) == 56, "a node is seven words");

#define QRTS_RB_TREE_NODE ((UWord)1)  // in the tree (clear: a best-fit list member)
#define QRTS_RB_RED ((UWord)2)
#define QRTS_RB_FLAGS ((UWord)3)
#define QRTS_RB_KEY_MASK ((~(UWord)0 >> 1) & ~(UWord)7)

QRTS_FORCE_INLINE UWord qrts_rb_key(const QrtsAlcuRbNode* n) { return n->hdr & QRTS_RB_KEY_MASK; }
QRTS_FORCE_INLINE QrtsAlcuRbNode* qrts_rb_parent(const QrtsAlcuRbNode* n)
{
    return (QrtsAlcuRbNode*)(n->parent & ~QRTS_RB_FLAGS);
}
QRTS_FORCE_INLINE QrtsAlcuRbNode* qrts_rb_list_next(const QrtsAlcuRbNode* n) { return (QrtsAlcuRbNode*)n->link; }
QRTS_FORCE_INLINE int qrts_rb_is_tree_node(const QrtsAlcuRbNode* n) { return (n->parent & QRTS_RB_TREE_NODE) != 0; }
QRTS_FORCE_INLINE int qrts_rb_is_black(const QrtsAlcuRbNode* n) { return !n || !(n->parent & QRTS_RB_RED); }

// Node orders. cmp(a, b) < 0: a before b. A best-fit order returns 0 for
// equal sizes (the node joins the list); the others never return 0 for two
// different nodes.
enum QrtsRbOrder {
    QRTS_RB_ORDER_AGE,      // creation time (link), then address
    QRTS_RB_ORDER_ADDRESS,  // address
    QRTS_RB_ORDER_SIZE_ADDRESS,  // key, then address
    QRTS_RB_ORDER_SIZE,     // key; equal keys share a tree node
};

// The tree operations an allocation or a free runs are inline: under an
// emulator every call's return is an indirect jump, which costs more than
// the small loops themselves.
QRTS_FORCE_INLINE Sint qrts_rb_compare(int order, const QrtsAlcuRbNode* a, const QrtsAlcuRbNode* b)
{
    switch (order) {
    case QRTS_RB_ORDER_AGE:
        if (a->link != b->link)
            return a->link < b->link ? -1 : 1;
        break;
    case QRTS_RB_ORDER_ADDRESS:
        break;
    case QRTS_RB_ORDER_SIZE_ADDRESS:
    case QRTS_RB_ORDER_SIZE:
        if (qrts_rb_key(a) != qrts_rb_key(b))
            return qrts_rb_key(a) < qrts_rb_key(b) ? -1 : 1;
        if (order == QRTS_RB_ORDER_SIZE)
            return 0;
        break;
    }
    return a == b ? 0 : (a < b ? -1 : 1);
}

QRTS_FORCE_INLINE UWord qrts_rb_subtree_max(const QrtsAlcuRbNode* n) { return n ? n->max_sz : 0; }

// max_sz of n from its own key and its children's maxima.
QRTS_FORCE_INLINE void qrts_rb_aug_update(QrtsAlcuRbNode* n)
{
    UWord m = qrts_rb_key(n), l = qrts_rb_subtree_max(n->left), r = qrts_rb_subtree_max(n->right);
    n->max_sz = m > l ? (m > r ? m : r) : (l > r ? l : r);
}

// `aug`: the tree keeps max_sz. `order`: a QrtsRbOrder.
void qrts_rb_insert(QrtsAlcuRbNode** root, QrtsAlcuRbNode* n, int order, int aug);
// Removes a node: in a best-fit tree a list member from its list and a tree
// node with list members by putting its first member in its place; any
// other by red-black deletion.
void qrts_rb_remove(QrtsAlcuRbNode** root, QrtsAlcuRbNode* n, int order, int aug);
// Puts `to` (not in the tree, its key set) in the tree place of `from`,
// whose key was from_key (to may be from itself, its key changed), when
// that keeps the order: from is a tree node without list members and to
// sorts strictly between from's in-order neighbours. Returns 0, leaving the
// tree alone, otherwise. Saves the caller a removal and an insertion, each a
// walk with rotations. Not for the age order.
int qrts_rb_replace(QrtsAlcuRbNode** root, QrtsAlcuRbNode* from, UWord from_key, QrtsAlcuRbNode* to, int order,
                    int aug);
// `to` (not in the tree, its key set) takes the place of `from` (whose key
// was from_key): in place when qrts_rb_replace allows, otherwise from is
// removed and to inserted.
void qrts_rb_move(QrtsAlcuRbNode** root, QrtsAlcuRbNode* from, UWord from_key, QrtsAlcuRbNode* to, int order,
                  int aug);
// Takes a best-fit list member off its list (the node must have one).
QrtsAlcuRbNode* qrts_rb_take_list_member(QrtsAlcuRbNode* n);

// Whether the key of n is at least size, from n's header unmasked: a
// node's header is its key, or a free block's header, whose flags lie in
// bits 0-2 alone; a block tree is asked for block sizes, multiples of 8. Either
// way the header compares with size as the key does, and a walk spares every
// step the masking.
QRTS_FORCE_INLINE bool qrts_rb_key_admits(const QrtsAlcuRbNode* n, UWord size)
{
    QRTS_ASSERT((n->hdr & ~QRTS_RB_KEY_MASK) < 8 && ((size & 7) == 0 || n->hdr == qrts_rb_key(n)));
    return n->hdr >= size;
}

// The first node in tree order whose key is at least size; null when none.
// Augmented trees prune by max_sz and find it in any order; plain trees must
// be ordered by size.
QRTS_FORCE_INLINE QrtsAlcuRbNode* qrts_rb_first_fit(QrtsAlcuRbNode* root, UWord size, int aug)
{
    QrtsAlcuRbNode* found = nullptr;
    QrtsAlcuRbNode* n = root;
    if (aug) {
        if (!n || n->max_sz < size)
            return nullptr;
        for (;;) {
            if (n->left && n->left->max_sz >= size)
                n = n->left;
            else if (qrts_rb_key(n) >= size)  // masked: see below
                return n;
            else
                n = n->right;  // its max_sz covers the size: nothing else does
        }
    }
    // The augmented walk above keeps the mask: unmasked, its steps took
    // fewer instructions but more translated blocks under the emulator
    // (1.5M fewer instructions for 0.8M more block executions over two
    // passes of the allocator benchmark's mixed trace), no gain.
    while (n) {
        if (qrts_rb_key_admits(n, size)) {
            found = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return found;
}

// The first node in tree order (the end of the left spine); null for an
// empty tree. It is the first fit of any size no key is below.
QRTS_FORCE_INLINE QrtsAlcuRbNode* qrts_rb_first(QrtsAlcuRbNode* root)
{
    if (root)
        while (root->left)
            root = root->left;
    return root;
}

// The node's key changed: max_sz is recomputed from it up to the root,
// stopping where a subtree's maximum does not change.
QRTS_FORCE_INLINE void qrts_rb_key_changed(QrtsAlcuRbNode* n)
{
    for (; n; n = qrts_rb_parent(n)) {
        UWord old = n->max_sz;
        qrts_rb_aug_update(n);
        if (n->max_sz == old)
            break;  // this subtree's maximum stands, so do its ancestors'
    }
}

// The node's key rose to key: a subtree maximum on the way up is then the
// larger of what it was and key, so the walk raises those below key and stops
// at the first that is not, without recomputing any from the children.
QRTS_FORCE_INLINE void qrts_rb_key_raised(QrtsAlcuRbNode* n, UWord key)
{
    for (; n && n->max_sz < key; n = qrts_rb_parent(n))
        n->max_sz = key;
}

// In-order neighbours (tree nodes only; lists are not walked).
QrtsAlcuRbNode* qrts_rb_last(QrtsAlcuRbNode* root);
// The in-order neighbour of n: its successor when `right`, else its
// predecessor; null at the end.
QRTS_FORCE_INLINE QrtsAlcuRbNode* qrts_rb_neighbour(QrtsAlcuRbNode* n, bool right)
{
    QrtsAlcuRbNode* c = right ? n->right : n->left;
    if (c) {
        while (QrtsAlcuRbNode* d = right ? c->left : c->right)
            c = d;
        return c;
    }
    QrtsAlcuRbNode* p = qrts_rb_parent(n);
    while (p && n == (right ? p->right : p->left)) {
        n = p;
        p = qrts_rb_parent(p);
    }
    return p;
}

QRTS_FORCE_INLINE QrtsAlcuRbNode* qrts_rb_prev(QrtsAlcuRbNode* n) { return qrts_rb_neighbour(n, false); }

// Checks every red-black and max_sz invariant and the order; returns the
// number of nodes (list members included), or -1 at the first violation.
Sint qrts_rb_check(QrtsAlcuRbNode* root, int order, int aug);
