// Best fit: one red-black tree of the instance's free blocks by size. The
// address-ordered variant (aobf) orders equal sizes by address and returns
// the lowest; the other (bf) keeps one tree node per size with the further
// blocks of that size in a list, and returns the block freed last.
#include <cstring>

#include "drux/mem/qrts_alloc_strategies.h"
#include "sys/posix/qrts_exit.h"

// Raw minimum blocks: the node words each variant touches, with room to spare.
#define AOBF_MIN_BLOCK_SIZE 48
#define BF_MIN_BLOCK_SIZE 56


static inline QrtsBfAllctr* bf_of(QrtsAllctr* a) { return (QrtsBfAllctr*)a; }
static inline int order_of(const QrtsBfAllctr* bf)
{
    return bf->address_order ? QRTS_RB_ORDER_SIZE_ADDRESS : QRTS_RB_ORDER_SIZE;
}

static void bf_link(QrtsAllctr* a, QrtsBlock* blk)
{
    QrtsBfAllctr* bf = bf_of(a);
    qrts_rb_insert(&bf->root, (QrtsAlcuRbNode*)blk, order_of(bf), 0);
}

static void bf_unlink(QrtsAllctr* a, QrtsBlock* blk)
{
    QrtsBfAllctr* bf = bf_of(a);
    qrts_rb_remove(&bf->root, (QrtsAlcuRbNode*)blk, order_of(bf), 0);
}

static QrtsBlock* bf_get_free_block(QrtsAllctr* a, UWord size, QrtsBlock* cand, UWord cand_size)
{
    QrtsBfAllctr* bf = bf_of(a);
    QrtsAlcuRbNode* n = qrts_rb_first_fit(bf->root, size, 0);
    if (!n)
        return nullptr;
    UWord sz = qrts_rb_key(n);
    if (bf->address_order) {
        if (cand && (cand_size < sz || (cand_size == sz && (UWord)cand < (UWord)n)))
            return nullptr;
        qrts_rb_remove(&bf->root, n, order_of(bf), 0);
        return (QrtsBlock*)n;
    }
    if (cand && sz >= cand_size)
        return nullptr;
    if (n->link)
        return (QrtsBlock*)qrts_rb_take_list_member(n);
    qrts_rb_remove(&bf->root, n, order_of(bf), 0);
    return (QrtsBlock*)n;
}

static int bf_options(const QrtsAllctr* a, QrtsAlcuOption* out)
{
    out[0] = {"as", ((const QrtsBfAllctr*)a)->address_order ? "aobf" : "bf", 0};
    return 1;
}

QrtsAllctr* qrts_bfalc_start(QrtsBfAllctr* bf, int ao, const QrtsAllctrInit* init)
{
    memset((void*)bf, 0, sizeof(*bf));
    QrtsAllctr* a = &bf->a;
    bf->address_order = ao;
    a->vsn_str = "0.9";
    a->mbc_header_size = QRTS_ALCU_MBC_HEADER_SIZE;
    a->min_mbc_size = 16384;
    a->min_block_size = ao ? AOBF_MIN_BLOCK_SIZE : BF_MIN_BLOCK_SIZE;
    a->get_free_block = bf_get_free_block;
    a->link_free_block = bf_link;
    a->unlink_free_block = bf_unlink;
    a->strategy_options = bf_options;
    a->cache = &bf->cache;
    return qrts_alcu_start(a, init) ? a : nullptr;
}
