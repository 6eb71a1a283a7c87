// Address-order first fit: every carrier keeps a red-black tree of its free
// blocks, the instance a red-black tree of its carriers keyed by each
// carrier's largest free block (a bound on it: set_crr_key in
// qrts_alloc_aoff_blocks.h); the carrier tree and address-ordered block
// trees keep subtree maxima (size-ordered block trees need none), so the
// first suitable carrier and in it the first suitable block are found in
// O(log n). A carrier migrates by moving its carrier node alone; its block
// tree travels with it. The same trees hold the pooled carriers that the
// carrier pool keeps in their creator.
//
// Variants by two orders: blocks by address, by size then address, or by
// size with lists of equal-sized blocks (best fit); carriers by address or
// by age (creation time).
#include <cstring>

#include "drux/mem/qrts_alloc_aoff_blocks.h"
#include "drux/mem/qrts_alloc_test.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_os_clocks.h"

using namespace qrts_aoff;

#define AOFF_MIN_BLOCK_SIZE ((UWord)sizeof(QrtsAlcuRbNode))  // the whole node; the footer follows

// Names by carrier order (age, address) and block order (address,
// address-ordered best fit, best fit).
static const char* const aoff_names[2][3] = {
    {"ageffcaoff", "ageffcaobf", "ageffcbf"},
    {"aoff", "aoffcaobf", "aoffcbf"},
};

static inline QrtsCarrier* crr_of_pooled(QrtsAlcuRbNode* n)
{
    return (QrtsCarrier*)((byte*)n - offsetof(QrtsCarrier, cpool.pooled));
}

const char* qrts_aoff_strategy_name(int crr_order, int blk_order)
{
    return aoff_names[crr_order == QRTS_ALC_ORDER_ADDRESS][blk_order - QRTS_ALC_ORDER_ADDRESS];
}

// ---------------------------------------------------------------------------
// Blocks (the search and the link: drux/mem/qrts_alloc_aoff_blocks.h)

void qrts_aoff_link_free_block(QrtsAllctr* a, QrtsBlock* blk) { link_free_block(a, blk); }

QrtsBlock* qrts_aoff_find_free_block(QrtsAllctr* a, UWord size) { return find_free_block(a, size); }

QrtsAoffCarrier* qrts_aoff::advance_first_with_free(QrtsAoffAllctr* aoff)
{
    QrtsAoffCarrier* from = aoff->first_with_free;
    QrtsAlcuRbNode* cn = from ? &from->crr_node : qrts_rb_first(aoff->mbc_root);
    while (cn && !ac_of_node(cn)->root)
        cn = qrts_rb_neighbour(cn, true);
    // None: the next search walks the carriers again (a new carrier comes
    // first, as no carrier can serve it).
    aoff->first_with_free = cn ? ac_of_node(cn) : nullptr;
    return aoff->first_with_free;
}

// Takes the free block blk out of its carrier ac's tree; the carrier's key
// stays (see set_crr_key).
static QRTS_FORCE_INLINE void unlink_in(QrtsAoffCarrier* ac, QrtsBlock* blk)
{
    by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
        constexpr int order = decltype(k)::order;
        qrts_rbt::remove<order, blk_aug<order>>(&ac->root, (QrtsAlcuRbNode*)blk);
    });
}

void qrts_aoff_unlink_free_block(QrtsAllctr*, QrtsBlock* blk) { unlink_in(ac_of(qrts_fblk_carrier(blk)), blk); }

// A split's rest or a merged block that sorts where the block it grew out of
// sorted takes that block's tree node over; any other leaves and joins the
// tree. The carrier's key only rises, for a merged block larger than it.
//
// Starting the insertion of a block that moves at its old place instead of
// the root (up to the nearest ancestor whose subtree holds the new size,
// then down from there) was measured on the allocator benchmark's mixed
// trace and rejected: a split's rest and a merged block mostly land far from
// their old place (about one relink in twelve keeps it), so the walk up
// nearly reaches the root (3.8 of 4.1 levels for a rest, 4.6 of 4.6 for a
// merged block) and costs what the shorter walk down saves.
void qrts_aoff_relink_free_block(QrtsAllctr*, QrtsBlock* from, QrtsBlock* to, UWord to_hdr)
{
    QrtsAoffCarrier* ac = ac_of(qrts_fblk_carrier(from));
    UWord from_key = qrts_rb_key((QrtsAlcuRbNode*)from);
    to->hdr = to_hdr;  // from's node lies in its first words, apart from to's header unless to is from
    by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
        constexpr int order = decltype(k)::order;
        qrts_rbt::move<order, blk_aug<order>>(&ac->root, (QrtsAlcuRbNode*)from, from_key, (QrtsAlcuRbNode*)to);
    });
    raise_crr_key(ac, qrts_rb_key((QrtsAlcuRbNode*)to));
}

// The block an allocation of size takes, still linked: in the first
// carrier (by the carrier order) with a block that large, the first such
// block by the block order, and of a best-fit size the block freed last.
static QrtsAlcuRbNode* find(QrtsAllctr* a, UWord size, QrtsAoffCarrier** acp)
{
    for (;;) {
        QrtsAoffCarrier* ac = carrier_with(a, size);
        if (!ac)
            return nullptr;
        QrtsAlcuRbNode* n = by_blk_order(ac, [&](auto k) __attribute__((always_inline)) {
            return qrts_rb_first_fit(ac->root, size, blk_aug<decltype(k)::order>);
        });
        if (n) {
            *acp = ac;
            return n;
        }
        exact_crr_key(ac);  // stale (see set_crr_key), now lower than size
    }
}

static inline QrtsBlock* last_freed_of_size(QrtsAoffCarrier* ac, QrtsAlcuRbNode* n)
{
    return (QrtsBlock*)(ac->blk_order == QRTS_ALC_ORDER_BF && n->link ? qrts_rb_list_next(n) : n);
}

static QrtsBlock* aoff_get_free_block(QrtsAllctr* a, UWord size, QrtsBlock* cand, UWord cand_size)
{
    QrtsAoffCarrier* ac;
    QrtsAlcuRbNode* n = find(a, size, &ac);
    if (!n)
        return nullptr;
    if (cand) {
        Sint d;
        QrtsCarrier* cand_crr = qrts_blk2mbc(cand);
        if (ac->blk_order == QRTS_ALC_ORDER_ADDRESS || cand_crr != &ac->crr) {
            d = (Sint)((UWord)cand - (UWord)n);
        } else {
            d = (Sint)(cand_size - qrts_rb_key(n));
            if (d == 0 && ac->blk_order != QRTS_ALC_ORDER_BF)
                d = (Sint)((UWord)cand - (UWord)n);
        }
        if (d < 0)
            return nullptr;
    }
    QrtsBlock* blk = last_freed_of_size(ac, n);
    qrts_aoff_unlink_free_block(a, blk);
    return blk;
}

// ---------------------------------------------------------------------------
// Carriers

static void aoff_creating_mbc(QrtsAllctr* a, QrtsCarrier* crr)
{
    QrtsAoffAllctr* aoff = aoff_of(a);
    QrtsAoffCarrier* ac = ac_of(crr);
    Sint64 now = qrts_os_monotonic_time();
    ac->crr_node.link = now;
    crr->cpool.pooled.link = now;
    ac->crr_node.hdr = 0;
    ac->root = nullptr;
    ac->blk_order = aoff->blk_order;
    // Without free blocks yet, it leaves the search start where it is; its
    // first block's link moves the start when it comes first.
    qrts_rb_insert(&aoff->mbc_root, &ac->crr_node, crr_rb_order(aoff), 1);
}

static void aoff_add_mbc(QrtsAllctr* a, QrtsCarrier* crr)
{
    QrtsAoffAllctr* aoff = aoff_of(a);
    qrts_rb_insert(&aoff->mbc_root, &ac_of(crr)->crr_node, crr_rb_order(aoff), 1);
    aoff->first_with_free = nullptr;
}

static void aoff_remove_mbc(QrtsAllctr* a, QrtsCarrier* crr)
{
    QrtsAoffAllctr* aoff = aoff_of(a);
    QrtsAlcuRbNode* n = &ac_of(crr)->crr_node;
    if (!qrts_rb_parent(n) && aoff->mbc_root != n)
        return;
    qrts_rb_remove(&aoff->mbc_root, n, crr_rb_order(aoff), 1);
    aoff->first_with_free = nullptr;
    n->parent = 0;  // out of the tree (see gains_first_block)
    n->left = n->right = nullptr;
    n->max_sz = qrts_rb_key(n);
}

static UWord aoff_largest_free_in_mbc(QrtsAllctr*, QrtsCarrier* crr)
{
    QrtsAoffCarrier* ac = ac_of(crr);
    return by_blk_order(ac, [&](auto k) { return tree_max<decltype(k)::order>(ac); });
}

static QrtsBlock* aoff_first_free_in_mbc(QrtsAllctr*, QrtsCarrier* crr)
{
    return (QrtsBlock*)qrts_rb_last(ac_of(crr)->root);
}

static QrtsBlock* aoff_next_free_in_mbc(QrtsAllctr*, QrtsCarrier*, QrtsBlock* blk)
{
    return (QrtsBlock*)qrts_rb_prev((QrtsAlcuRbNode*)blk);
}

// ---------------------------------------------------------------------------
// Pooled carriers

QrtsCarrier* qrts_aoff_lookup_pooled_mbc(QrtsAllctr* a, UWord size)
{
    QrtsAlcuRbNode* n = qrts_rb_first_fit(a->cpool.pooled_tree, size, 1);
    return n ? crr_of_pooled(n) : nullptr;
}

void qrts_aoff_add_pooled_mbc(QrtsAllctr* a, QrtsCarrier* crr)
{
    qrts_rb_insert(&a->cpool.pooled_tree, &crr->cpool.pooled, crr_rb_order(aoff_of(a)), 1);
}

void qrts_aoff_remove_pooled_mbc(QrtsAllctr* a, QrtsCarrier* crr)
{
    qrts_rb_remove(&a->cpool.pooled_tree, &crr->cpool.pooled, crr_rb_order(aoff_of(a)), 1);
}

void qrts_aoff_larger_max_size(QrtsAlcuRbNode* node)
{
    qrts_rb_key_changed(node);
}

// ---------------------------------------------------------------------------
// Information and start

static int aoff_options(const QrtsAllctr* a, QrtsAlcuOption* out)
{
    const QrtsAoffAllctr* aoff = (const QrtsAoffAllctr*)a;
    out[0] = {"as", qrts_aoff_strategy_name(aoff->crr_order, aoff->blk_order), 0};
    return 1;
}

QrtsAllctr* qrts_aoffalc_start(QrtsAoffAllctr* aoff, int orders[2], const QrtsAllctrInit* init)
{
    memset((void*)aoff, 0, sizeof(*aoff));
    QrtsAllctr* a = &aoff->a;
    static const int chosen_blk_order[3] = {QRTS_ALC_ORDER_ADDRESS, QRTS_ALC_ORDER_ADDRESS_BF, QRTS_ALC_ORDER_BF};
    if (orders[0] == QRTS_ALC_ORDER_CHAOS)
        orders[0] = chosen_blk_order[init->ix % 3];
    if (orders[1] == QRTS_ALC_ORDER_CHAOS)
        orders[1] = init->ix % 2 ? QRTS_ALC_ORDER_ADDRESS : QRTS_ALC_ORDER_AGE;
    aoff->blk_order = orders[0];
    aoff->crr_order = orders[1];

    a->vsn_str = "0.9";
    a->mbc_header_size = sizeof(QrtsAoffCarrier);
    a->min_mbc_size = 16384;
    a->min_block_size = AOFF_MIN_BLOCK_SIZE;
    a->get_free_block = aoff_get_free_block;
    a->link_free_block = qrts_aoff_link_free_block;
    a->unlink_free_block = qrts_aoff_unlink_free_block;
    a->find_free_block = qrts_aoff_find_free_block;
    a->relink_free_block = qrts_aoff_relink_free_block;
    a->aoff_blocks = 1;
    a->strategy_options = aoff_options;
    a->creating_mbc = aoff_creating_mbc;
    a->add_mbc = aoff_add_mbc;
    a->remove_mbc = aoff_remove_mbc;
    a->largest_free_in_mbc = aoff_largest_free_in_mbc;
    a->first_free_in_mbc = aoff_first_free_in_mbc;
    a->next_free_in_mbc = aoff_next_free_in_mbc;
    a->cache = &aoff->cache;
    return qrts_alcu_start(a, init) ? a : nullptr;
}

UWord qrts_aoff_subtree_max(const QrtsAlcuRbNode* n)
{
    return by_blk_order(ac_of((QrtsCarrier*)n->crr), [&](auto k) { return subtree_max<decltype(k)::order>(n); });
}

UWord qrts_aoffalc_test(UWord op, UWord a1, UWord a2)
{
    const QrtsAlcuRbNode* n = (const QrtsAlcuRbNode*)a1;
    switch (op) {
    case QRTS_AOFF_TEST_IS_AOBF:
        return aoff_of((QrtsAllctr*)a1)->blk_order == QRTS_ALC_ORDER_ADDRESS_BF;
    case QRTS_AOFF_TEST_RBT_ROOT: {
        QrtsAoffCarrier* ac;
        return find((QrtsAllctr*)a1, a2, &ac) ? (UWord)ac->root : 0;
    }
    case QRTS_AOFF_TEST_PARENT:
    case QRTS_AOFF_TEST_PARENT_TOO:
        return (UWord)qrts_rb_parent(n);
    case QRTS_AOFF_TEST_LEFT:
        return (UWord)n->left;
    case QRTS_AOFF_TEST_RIGHT:
        return (UWord)n->right;
    case QRTS_AOFF_TEST_NEXT:
        return (UWord)qrts_rb_list_next(n);
    case QRTS_AOFF_TEST_IS_BLACK:
        return qrts_rb_is_black(n);
    case QRTS_AOFF_TEST_IS_TREE:
        return qrts_rb_is_tree_node(n);
    case QRTS_AOFF_TEST_IS_FLAT:
        return 0;
    case QRTS_AOFF_TEST_MAX_SZ:
        return qrts_aoff_subtree_max(n);
    case QRTS_AOFF_TEST_IS_BF:
        return aoff_of((QrtsAllctr*)a1)->blk_order == QRTS_ALC_ORDER_BF;
    default:
        return ~(UWord)0;
    }
}
