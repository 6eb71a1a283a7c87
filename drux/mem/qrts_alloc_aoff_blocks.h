// Address-order first fit's search for a free block and its link of one,
// as inline functions: the framework's allocation and free paths compile
// them in where an instance's slots hold the hooks (qrts_alloc_aoff.cpp
// defines the slots' functions from them and keeps the unlink and the
// relink, which only splits and merges run). A search or a link then costs
// no call, no saving of registers and no second look at the carrier's
// block order.
#pragma once

#include "drux/mem/qrts_alloc_rbtree_ops.h"
#include "drux/mem/qrts_alloc_strategies.h"

namespace qrts_aoff {

QRTS_FORCE_INLINE QrtsAoffAllctr* aoff_of(QrtsAllctr* a) { return (QrtsAoffAllctr*)a; }
QRTS_FORCE_INLINE QrtsAoffCarrier* ac_of(QrtsCarrier* c) { return (QrtsAoffCarrier*)c; }
QRTS_FORCE_INLINE QrtsAoffCarrier* ac_of_node(QrtsAlcuRbNode* n)
{
    return (QrtsAoffCarrier*)((byte*)n - offsetof(QrtsAoffCarrier, crr_node));
}

// A carrier's block tree is ordered by its block order, known at compile
// time in the block hooks below: op(BlkOrder<tree order>{}) for the order.
template <int ORDER>
struct BlkOrder {
    static constexpr int order = ORDER;
};

// Best fit, the default block order of the kinds in the carrier pool, is
// tested first.
template <typename Op>
QRTS_FORCE_INLINE auto by_blk_order(const QrtsAoffCarrier* ac, Op op)
{
    if (__builtin_expect(ac->blk_order == QRTS_ALC_ORDER_BF, 1))
        return op(BlkOrder<QRTS_RB_ORDER_SIZE>{});
    if (ac->blk_order == QRTS_ALC_ORDER_ADDRESS)
        return op(BlkOrder<QRTS_RB_ORDER_ADDRESS>{});
    return op(BlkOrder<QRTS_RB_ORDER_SIZE_ADDRESS>{});
}

// Whether a block tree of the order ORDER keeps subtree maxima. An
// address-ordered tree needs them to find its first block large enough; a
// size-ordered one finds that block by its order alone and has its largest
// key in its last node, so it saves their upkeep in every insertion,
// erasure and rotation.
template <int ORDER>
inline constexpr int blk_aug = ORDER == QRTS_RB_ORDER_ADDRESS;

// The largest key in the subtree of n, a node of a block tree of the order
// ORDER.
template <int ORDER>
QRTS_FORCE_INLINE UWord subtree_max(const QrtsAlcuRbNode* n)
{
    if (blk_aug<ORDER>)
        return n->max_sz;
    while (n->right)
        n = n->right;
    return qrts_rb_key(n);
}

// The largest key of the carrier ac's block tree of the order ORDER.
template <int ORDER>
QRTS_FORCE_INLINE UWord tree_max(const QrtsAoffCarrier* ac)
{
    return ac->root ? subtree_max<ORDER>(ac->root) : 0;
}

// A carrier's key bounds its largest free block from above: a block that
// grows or joins the tree raises it at once, but one that shrinks or leaves
// does not lower it, which spares most splits and removals the walk up the
// carrier tree. The first carrier (by the carrier order) whose key admits a
// size is then still the first that can serve it, as every carrier before
// it has a key, and so a largest block, too small; or its key is stale: a
// search that finds no block there sets the key exactly and searches again
// (find_free_block).
QRTS_FORCE_INLINE void set_crr_key(QrtsAoffCarrier* ac, UWord key)
{
    ac->crr_node.hdr = key;
    qrts_rb_key_changed(&ac->crr_node);
}

// A carrier node's header is its key alone (set_crr_key): it is compared
// unmasked.
QRTS_FORCE_INLINE void raise_crr_key(QrtsAoffCarrier* ac, UWord key)
{
    if (key > ac->crr_node.hdr) {
        ac->crr_node.hdr = key;
        qrts_rb_key_raised(&ac->crr_node, key);
    }
}

// The carrier's key set to its largest free block.
QRTS_FORCE_INLINE void exact_crr_key(QrtsAoffCarrier* ac)
{
    by_blk_order(ac, [&](auto k) { set_crr_key(ac, tree_max<decltype(k)::order>(ac)); });
}

QRTS_FORCE_INLINE int crr_rb_order(const QrtsAoffAllctr* aoff)
{
    return aoff->crr_order == QRTS_ALC_ORDER_AGE ? QRTS_RB_ORDER_AGE : QRTS_RB_ORDER_ADDRESS;
}

// The first carrier with a free block (QrtsAoffAllctr's first_with_free)
// serves every search of the smallest block size: any free block does, so
// the first carrier in the carrier order that has one holds the block, and
// its first block by the block order is it. Carriers before it stay without
// free blocks until a link gives one of them its first, which moves the
// start there; the start passes carriers that lost their last free block
// when a search meets them. A carrier that joins or leaves the carrier tree
// resets the start to the first carrier.

// The carrier ac, whose block tree is empty, gets a block.
QRTS_FORCE_INLINE void gains_first_block(QrtsAllctr* a, QrtsAoffCarrier* ac)
{
    QrtsAoffAllctr* aoff = aoff_of(a);
    QrtsAoffCarrier* from = aoff->first_with_free;
    // Not in the carrier tree (a pooled carrier, or one on its way in): its
    // parent word is clear; a node of the tree has its tree-node flag.
    if (from && ac->crr_node.parent &&
        qrts_rb_compare(crr_rb_order(aoff), &ac->crr_node, &from->crr_node) < 0)
        aoff->first_with_free = ac;
}

// The start moved past carriers without free blocks; out of line.
QrtsAoffCarrier* advance_first_with_free(QrtsAoffAllctr* aoff);

// The instance's first carrier with a free block; null when none has one.
QRTS_FORCE_INLINE QrtsAoffCarrier* first_with_free(QrtsAllctr* a)
{
    QrtsAoffCarrier* ac = aoff_of(a)->first_with_free;
    if (__builtin_expect(ac && ac->root, 1))
        return ac;
    return advance_first_with_free(aoff_of(a));
}

// Linking a block of the smallest size by the left spine alone (its size's
// node, when there is one, is a best-fit tree's first node) was measured on
// the allocator benchmark's mixed trace and rejected: the test it adds to
// every link cost more than the compares it spared the links of that size.
QRTS_FORCE_INLINE void link_free_block(QrtsAllctr* a, QrtsBlock* blk)
{
    QrtsAoffCarrier* ac = ac_of(qrts_fblk_carrier(blk));
    QrtsAlcuRbNode* n = (QrtsAlcuRbNode*)blk;
    if (!ac->root)
        gains_first_block(a, ac);
    by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
        qrts_rbt::insert<decltype(k)::order, blk_aug<decltype(k)::order>>(&ac->root, n);
    });
    raise_crr_key(ac, qrts_rb_key(n));
}

// The first carrier (by the carrier order) with a free block of size bytes.
//
// Keeping the carrier tree's first node, so that a request its key admits
// skips the walk, was measured on the allocator benchmark's mixed trace and
// rejected: the first carrier there is the main carrier, whose key seldom
// admits a request, so the walk was nearly always taken after the test (the
// search cost about five instructions more on average). Scanning a copy of
// the carriers' keys in the carrier order (for up to 16 carriers) instead
// of walking the tree was measured there too and dropped: the carrier found
// lies three to four keys in, so the scan saved about five instructions a
// search (0.5% over the trace), too little for a second copy of every key.
QRTS_FORCE_INLINE QrtsAoffCarrier* carrier_with(QrtsAllctr* a, UWord size)
{
    QrtsAlcuRbNode* cn = qrts_rb_first_fit(aoff_of(a)->mbc_root, size, 1);
    return cn ? ac_of_node(cn) : nullptr;
}

// The block the node n of ac's tree (of the order ORDER) gives a request of
// size bytes (n's key admits it): of a best-fit size the block freed last.
// A block taken whole leaves the tree; one to be split stays linked (the
// caller's split relinks its rest).
template <int ORDER>
QRTS_FORCE_INLINE QrtsBlock* take_node(QrtsAllctr* a, QrtsAoffCarrier* ac, QrtsAlcuRbNode* n, UWord size)
{
    if (ORDER == QRTS_RB_ORDER_SIZE && n->link) {
        // The first member of n's list, the block of that size freed last.
        QrtsBlock* blk = (QrtsBlock*)qrts_rb_list_next(n);
        if (qrts_mbc_fblk_sz(blk) - size < a->min_block_size)
            qrts_rbt::take_list_member(n);  // taken whole; n keeps the size in the tree
        return blk;
    }
    QrtsBlock* blk = (QrtsBlock*)n;
    if (qrts_mbc_fblk_sz(blk) - size < a->min_block_size)
        qrts_rbt::rb_erase<blk_aug<ORDER>>(&ac->root, n);  // taken whole (a best-fit node without list)
    return blk;
}

// find_free_block in a carrier ac whose tree has the order ORDER; null when
// it holds no block of size bytes.
//
// Four designs were measured against this search on the allocator
// benchmark's mixed trace and rejected, as each cost more than it saved:
// - keeping a size-ordered tree's first node (its smallest block) in the
//   carrier, so that a search the smallest block serves skips the walk: it
//   served 44% of the searches, but the walks it skipped are short, and its
//   upkeep in every link (a compare with the first node), removal and
//   relink cost more (2% more instructions over the trace, no faster);
// - a table of best-fit tree nodes by carrier and size, for a search of an
//   exact size and a link that joins a size's list to skip the walk: the
//   trees hold few distinct sizes (a link's walk averages under three
//   steps), so the lookups and the table's upkeep at every removal of a
//   tree node cost what the skipped walks saved;
// - lowering a carrier's key to 0 as soon as a search empties its tree,
//   which spares the next search its second walk of the carrier tree: a
//   free into the carrier mostly comes first and must then raise the key
//   that the stale bound would have left alone;
// - taking a best-fit tree's first node or its successor for a request of
//   the next size above the smallest, as the first node serves the smallest:
//   the further test in every search cost more than the walks it spared.
template <int ORDER>
QRTS_FORCE_INLINE QrtsBlock* find_free_block_in(QrtsAllctr* a, QrtsAoffCarrier* ac, UWord size)
{
    QrtsAlcuRbNode* n = qrts_rb_first_fit(ac->root, size, blk_aug<ORDER>);
    return n ? take_node<ORDER>(a, ac, n, size) : nullptr;
}

// See QrtsAllctr's find_free_block.
QRTS_FORCE_INLINE QrtsBlock* find_free_block(QrtsAllctr* a, UWord size)
{
    if (size <= a->min_block_size) {
        // No free block is smaller than min_block_size, the block size of
        // the commonest small requests: the first carrier with a free block
        // serves such a request, by its tree's first node, reached by the
        // left spine alone.
        QrtsAoffCarrier* ac = first_with_free(a);
        if (!ac)
            return nullptr;
        return by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
            return take_node<decltype(k)::order>(a, ac, qrts_rb_first(ac->root), size);
        });
    }
    for (;;) {
        QrtsAoffCarrier* ac = carrier_with(a, size);
        if (!ac)
            return nullptr;
        QrtsBlock* blk = by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
            return find_free_block_in<decltype(k)::order>(a, ac, size);
        });
        if (__builtin_expect(blk != nullptr, 1))
            return blk;
        exact_crr_key(ac);  // stale (see set_crr_key), now lower than size
    }
}

}  // namespace qrts_aoff
