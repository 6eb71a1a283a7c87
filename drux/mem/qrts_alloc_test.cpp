// The framework's test interface.
#include "drux/mem/qrts_alloc_test.h"

#include "drux/mem/qrts_alloc_internal.h"

// Whether crr is linked in allctr's pool: a walk from the sentinel.
static int in_pool(QrtsAllctr* allctr, QrtsCarrier* crr)
{
    // The pool is a ring closed by the sentinel, so the walk ends on coming back to it; when the
    // ring is empty the body does not run and the answer is 0. The sentinel itself is not
    // compared, so it does not count as a member.
    QrtsCarrier* sentinel = allctr->cpool.sentinel;
    // Acquire: the links of each element are seen; marks stripped.
    for (QrtsCarrier* c = (QrtsCarrier*)(qthr_atomic_read_acqb(&sentinel->cpool.next) & ~(Sint)3); c != sentinel;
         c = (QrtsCarrier*)(qthr_atomic_read_acqb(&c->cpool.next) & ~(Sint)3))
        if (c == crr)
            return 1;
    return 0;
}

// The operands are raw words, and the operation number alone decides which of the pointer views
// below has meaning. No case checks its operands, so the caller must pass an address of exactly
// the kind the operation asks for.
UWord qrts_alcu_test(UWord op, UWord a1, UWord a2)
{
    QrtsBlock* b1 = (QrtsBlock*)a1;
    QrtsCarrier* c1 = (QrtsCarrier*)a1;
    QrtsAllctr* i1 = (QrtsAllctr*)a1;
    QrtsCarrier* c2 = (QrtsCarrier*)a2;
    switch (op) {
    case QRTS_ALCU_TEST_BLK_SZ:
        return qrts_blk_sz(b1);
    case QRTS_ALCU_TEST_BLK_UMEM_SZ:
        return qrts_blk_sz(b1) - QRTS_ALCU_BLK_HDR_SZ;
    case QRTS_ALCU_TEST_IS_PREV_FREE:
        // This and the other flag operations return the masked header bit, not 0 or 1: a set bit 1
        // reads as 2. Callers must test for non-zero.
        return b1->hdr & QRTS_BLK_PREV_FREE;
    case QRTS_ALCU_TEST_IS_FREE:
        return b1->hdr & QRTS_BLK_THIS_FREE;
    case QRTS_ALCU_TEST_IS_LAST:
        return b1->hdr & QRTS_BLK_LAST;
    case QRTS_ALCU_TEST_UMEM2BLK:
    case QRTS_ALCU_TEST_UMEM2BLK_TOO:
        return a1 - QRTS_ALCU_BLK_HDR_SZ;
    case QRTS_ALCU_TEST_BLK2UMEM:
        return a1 + QRTS_ALCU_BLK_HDR_SZ;
    case QRTS_ALCU_TEST_IS_SBC:
        return c1->chdr & QRTS_CRR_SBC;
    case QRTS_ALCU_TEST_IS_SBC_BLK:
        return qrts_is_sbc_blk(b1);
    case QRTS_ALCU_TEST_IS_MBC:
        return !qrts_is_sbc(c1);
    case QRTS_ALCU_TEST_IS_MSEG_CRR:
        return c1->chdr & QRTS_CRR_MSEG;
    case QRTS_ALCU_TEST_CRR_SZ:
        return qrts_crr_sz(c1);
    case QRTS_ALCU_TEST_SBC2BLK:
        return (UWord)qrts_sbc2blk(c2);
    case QRTS_ALCU_TEST_BLK2SBC:
        return (UWord)qrts_blk2sbc((QrtsBlock*)a2);
    case QRTS_ALCU_TEST_MBC2FBLK:
        return (UWord)qrts_mbc2first_blk(i1, c2);
    case QRTS_ALCU_TEST_FBLK2MBC:
        // Holds only for a first block, which lies mbc_header_size bytes after its carrier. For a
        // block further in, the carrier is found with BLK2MBC.
        return a2 - i1->mbc_header_size;
    case QRTS_ALCU_TEST_MBC_LIST_FIRST:
        return (UWord)i1->mbc_list.first;
    case QRTS_ALCU_TEST_MBC_LIST_LAST:
        return (UWord)i1->mbc_list.last;
    case QRTS_ALCU_TEST_SBC_LIST_FIRST:
        return (UWord)i1->sbc_list.first;
    case QRTS_ALCU_TEST_SBC_LIST_LAST:
        return (UWord)i1->sbc_list.last;
    case QRTS_ALCU_TEST_CRR_NEXT:
        return (UWord)c1->next;
    case QRTS_ALCU_TEST_CRR_PREV:
        return (UWord)c1->prev;
    case QRTS_ALCU_TEST_BLK_HDR_SZ:
    case QRTS_ALCU_TEST_UNIT_SZ:
        return QRTS_ALCU_BLK_HDR_SZ;
    case QRTS_ALCU_TEST_MIN_BLOCK_SIZE:
        return i1->min_block_size;
    case QRTS_ALCU_TEST_NXT_BLK:
        return (UWord)qrts_next_blk(b1, qrts_blk_sz(b1));
    case QRTS_ALCU_TEST_PREV_BLK:
        return (UWord)qrts_prev_blk(b1);
    case QRTS_ALCU_TEST_IS_MBC_FIRST_BLK:
        // The first block's position is worked out with the header size of i1, so i1 must use the
        // same carrier header size as the instance that made the carrier.
        return (QrtsBlock*)a2 == qrts_mbc2first_blk(i1, qrts_blk2mbc((QrtsBlock*)a2));
    case QRTS_ALCU_TEST_BLK2MBC:
        return (UWord)qrts_blk2mbc(b1);
    case QRTS_ALCU_TEST_ADD_MBC:
        // Calls only the strategy's slot, which must be filled; nothing is done here to the
        // instance's carrier lists or statistics.
        i1->add_mbc(i1, c2);
        return 0;
    case QRTS_ALCU_TEST_REMOVE_MBC:
        i1->remove_mbc(i1, c2);
        return 0;
    case QRTS_ALCU_TEST_CPOOL_RECORD_SZ:
        return sizeof(QrtsCarrier);
    case QRTS_ALCU_TEST_INIT_TEST_CRR:
        c2->chdr = 0;
        c2->next = c2->prev = nullptr;
        // Relaxed: the carrier is not shared yet.
        qthr_atomic_set(&c2->allctr, (Sint)i1);
        // Clears the pool data as a whole, so it must come before the non-zero fields are set
        // below.
        c2->cpool = QrtsCarrierPoolData{};
        c2->cpool.homecoming_hdr = QRTS_BLK_THIS_FREE | QRTS_BLK_LAST;
        c2->cpool.orig_allctr = i1;
        c2->cpool.thr_prgr = QRTS_THR_PRGR_WAITING;
        c2->cpool.state = QRTS_CRR_STATE_HOME;
        return a2;
    case QRTS_ALCU_TEST_CPOOL_INSERT:
        qrts_alcu_cpool_insert(i1, c2);
        return a2;
    case QRTS_ALCU_TEST_CPOOL_DELETE:
        qrts_alcu_cpool_delete(i1, c2);
        return a2;
    case QRTS_ALCU_TEST_CPOOL_IS_EMPTY: {
        // Marks are not stripped here, unlike in in_pool: a link to the sentinel that carries a
        // mark compares unequal and the pool counts as not empty. Both directions must lead back
        // to the sentinel.
        QrtsCarrier* s = i1->cpool.sentinel;
        // Acquire: as the pool's walkers.
        return (QrtsCarrier*)qthr_atomic_read_acqb(&s->cpool.next) == s &&
               (QrtsCarrier*)qthr_atomic_read_acqb(&s->cpool.prev) == s;
    }
    case QRTS_ALCU_TEST_CPOOL_IS_IN_POOL:
        return in_pool(i1, c2);
    default:
        return ~(UWord)0;
    }
}
