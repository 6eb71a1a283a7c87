// Address-order first fit's block hooks as inline functions. The
// framework's allocation and free paths compile them in where an instance's
// slot holds the hook (qrts_alloc_aoff.cpp defines the slots' functions from
// them): a block operation then costs no call, no saving of registers and
// no second look at the carrier's block order.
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

template <typename Op>
QRTS_FORCE_INLINE auto by_blk_order(const QrtsAoffCarrier* ac, Op op)
{
    switch (ac->blk_order) {
    case QRTS_ALC_ORDER_ADDRESS:
        return op(BlkOrder<QRTS_RB_ORDER_ADDRESS>{});
    case QRTS_ALC_ORDER_ADDRESS_BF:
        return op(BlkOrder<QRTS_RB_ORDER_SIZE_ADDRESS>{});
    default:
        return op(BlkOrder<QRTS_RB_ORDER_SIZE>{});
    }
}

// A carrier's key is its largest free block, the maximum of its block tree.
QRTS_FORCE_INLINE void set_crr_key(QrtsAoffCarrier* ac, UWord key)
{
    if (key != qrts_rb_key(&ac->crr_node)) {
        ac->crr_node.hdr = key;
        qrts_rb_key_changed(&ac->crr_node);
    }
}

QRTS_FORCE_INLINE void link_free_block(QrtsBlock* blk)
{
    QrtsAoffCarrier* ac = ac_of(qrts_fblk_carrier(blk));
    QrtsAlcuRbNode* n = (QrtsAlcuRbNode*)blk;
    by_blk_order(ac, [&](auto k) __attribute__((always_inline)) { qrts_rbt::insert<decltype(k)::order, 1>(&ac->root, n); });
    UWord sz = qrts_rb_key(n);
    if (sz > qrts_rb_key(&ac->crr_node))
        set_crr_key(ac, sz);
}

// Takes the free block blk out of its carrier ac's tree.
QRTS_FORCE_INLINE void unlink_in(QrtsAoffCarrier* ac, QrtsBlock* blk)
{
    by_blk_order(ac, [&](auto k) __attribute__((always_inline)) { qrts_rbt::remove<decltype(k)::order, 1>(&ac->root, (QrtsAlcuRbNode*)blk); });
    set_crr_key(ac, ac->root ? ac->root->max_sz : 0);
}

QRTS_FORCE_INLINE void unlink_free_block(QrtsBlock* blk) { unlink_in(ac_of(qrts_fblk_carrier(blk)), blk); }

// A split's rest or a merged block mostly sorts where the block it grew out
// of sorted: it then takes that block's tree node over, and the carrier's
// key is updated once.
QRTS_FORCE_INLINE void relink_free_block(QrtsBlock* from, QrtsBlock* to, UWord to_hdr)
{
    QrtsAoffCarrier* ac = ac_of(qrts_fblk_carrier(from));
    UWord from_key = qrts_rb_key((QrtsAlcuRbNode*)from);
    to->hdr = to_hdr;  // from's node lies in its first words, apart from to's header unless to is from
    by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
        qrts_rbt::move<decltype(k)::order, 1>(&ac->root, (QrtsAlcuRbNode*)from, from_key, (QrtsAlcuRbNode*)to);
    });
    set_crr_key(ac, ac->root->max_sz);
}

// The block an allocation of size takes, still linked: in the first
// carrier (by the carrier order) with a block that large, the first such
// block by the block order, and of a best-fit size the block freed last.
QRTS_FORCE_INLINE QrtsAlcuRbNode* find(QrtsAllctr* a, UWord size, QrtsAoffCarrier** acp)
{
    QrtsAlcuRbNode* cn = qrts_rb_first_fit(aoff_of(a)->mbc_root, size, 1);
    if (!cn)
        return nullptr;
    QrtsAoffCarrier* ac = ac_of_node(cn);
    QrtsAlcuRbNode* n = qrts_rb_first_fit(ac->root, size, 1);
    QRTS_ASSERT(n);
    *acp = ac;
    return n;
}

QRTS_FORCE_INLINE QrtsBlock* last_freed_of_size(QrtsAoffCarrier* ac, QrtsAlcuRbNode* n)
{
    return (QrtsBlock*)(ac->blk_order == QRTS_ALC_ORDER_BF && n->link ? qrts_rb_list_next(n) : n);
}

// See QrtsAllctr's find_free_block.
QRTS_FORCE_INLINE QrtsBlock* find_free_block(QrtsAllctr* a, UWord size)
{
    QrtsAoffCarrier* ac;
    QrtsAlcuRbNode* n = find(a, size, &ac);
    if (!n)
        return nullptr;
    QrtsBlock* blk = last_freed_of_size(ac, n);
    if (qrts_mbc_fblk_sz(blk) - size < a->min_block_size)
        unlink_in(ac, blk);  // taken whole
    return blk;
}

}  // namespace qrts_aoff
