// The framework's test interface: small operations on raw block, carrier
// and instance addresses for the runtime's internal test functions. Nothing
// an ordinary program can call reaches it: the addresses are trusted.
//
//   UWord sz = qrts_alcu_test(QRTS_ALCU_TEST_BLK_SZ, (UWord)blk, 0);
#pragma once

#include "base/qrts_base.h"

// The operations (a1 and a2 are addresses or instances). ORDER MATTERS: the
// numbers are the interface.
#define QRTS_ALCU_TEST_OP_LIST(X)                                                             \
    X(0, BLK_SZ)             /* block size of block a1 */                                     \
    X(1, BLK_UMEM_SZ)        /* payload size of block a1 */                                   \
    X(2, IS_PREV_FREE)       /* bit 1 of block a1's header */                                 \
    X(3, IS_FREE)            /* bit 0 of block a1's header */                                 \
    X(4, IS_LAST)            /* bit 2 of block a1's header */                                 \
    X(5, UMEM2BLK)           /* block of user pointer a1 */                                   \
    X(6, BLK2UMEM)           /* user pointer of block a1 */                                   \
    X(7, IS_SBC)             /* bit 1 of carrier a1's header */                               \
    X(8, IS_SBC_BLK)         /* 1 when block a1 is a single-block-carrier block */            \
    X(9, IS_MBC)             /* 1 when carrier a1 is a multi-block carrier */                 \
    X(10, IS_MSEG_CRR)       /* bit 0 of carrier a1's header */                               \
    X(11, CRR_SZ)            /* size of carrier a1 */                                         \
    X(12, SBC2BLK)           /* block of single-block carrier a2 */                           \
    X(13, BLK2SBC)           /* carrier of single-block block a2 */                           \
    X(14, MBC2FBLK)          /* first block of multi-block carrier a2 of instance a1 */       \
    X(15, FBLK2MBC)          /* carrier of first block a2 of instance a1 */                   \
    X(16, MBC_LIST_FIRST)    /* instance a1's carrier lists */                                \
    X(17, MBC_LIST_LAST)                                                                      \
    X(18, SBC_LIST_FIRST)                                                                     \
    X(19, SBC_LIST_LAST)                                                                      \
    X(20, CRR_NEXT)          /* next carrier of carrier a1 */                                 \
    X(21, CRR_PREV)                                                                           \
    X(22, BLK_HDR_SZ)        /* 8 */                                                          \
    X(23, MIN_BLOCK_SIZE)    /* of instance a1 */                                             \
    X(24, NXT_BLK)           /* block after block a1 */                                       \
    X(25, PREV_BLK)          /* free block before block a1 */                                 \
    X(26, IS_MBC_FIRST_BLK)  /* 1 when block a2 is its carrier's first (instance a1) */       \
    X(27, UNIT_SZ)           /* 8 */                                                          \
    X(28, BLK2MBC)           /* carrier of multi-block block a1 */                            \
    X(29, ADD_MBC)           /* instance a1's strategy takes carrier a2; 0 */                 \
    X(30, REMOVE_MBC)        /* instance a1's strategy lets carrier a2 go; 0 */               \
    X(31, CPOOL_RECORD_SZ)   /* bytes a test carrier needs (header and pool data) */          \
    X(32, INIT_TEST_CRR)     /* makes a2 an empty test carrier of instance a1; a2 */          \
    X(33, CPOOL_INSERT)      /* carrier a2 into instance a1's pool; a2 */                     \
    X(34, CPOOL_DELETE)      /* carrier a2 out of instance a1's pool; a2 */                   \
    X(35, CPOOL_IS_EMPTY)    /* 1 when instance a1's pool is empty */                         \
    X(36, CPOOL_IS_IN_POOL)  /* 1 when carrier a2 is in instance a1's pool */                 \
    X(37, UMEM2BLK_TOO)      /* as 5 */

enum QrtsAlcuTestOp {
#define QRTS_ALCU_TEST_X(n, name) QRTS_ALCU_TEST_##name = n,
    QRTS_ALCU_TEST_OP_LIST(QRTS_ALCU_TEST_X)
#undef QRTS_ALCU_TEST_X
};

// The operation's result; all ones for an unknown operation.
UWord qrts_alcu_test(UWord op, UWord a1, UWord a2);

// The test interface of address-order first fit, on its trees (a1 an
// instance of that strategy, or a tree node: a free block's, or a carrier's
// node). ORDER MATTERS: the numbers are the interface.
#define QRTS_AOFF_TEST_OP_LIST(X)                                                            \
    X(0x500, IS_AOBF)   /* 1 when instance a1's block order is address-ordered best fit */   \
    X(0x501, RBT_ROOT)  /* the block-tree root of instance a1's first carrier for size a2 */ \
    X(0x502, PARENT)    /* node a1's parent */                                              \
    X(0x503, LEFT)                                                                           \
    X(0x504, RIGHT)                                                                          \
    X(0x505, NEXT)      /* the next member of node a1's best-fit list */                     \
    X(0x506, IS_BLACK)  /* 1 when node a1 is black or none */                                \
    X(0x507, IS_TREE)   /* node a1's tree-node flag: clear for a best-fit list member */     \
    X(0x508, IS_FLAT)   /* 0: no tree is flat */                                             \
    X(0x509, MAX_SZ)    /* the largest key in node a1's subtree */                           \
    X(0x50a, IS_BF)     /* 1 when instance a1's block order is best fit */                   \
    X(0x50b, PARENT_TOO) /* as 0x502 */

enum QrtsAoffTestOp {
#define QRTS_AOFF_TEST_X(n, name) QRTS_AOFF_TEST_##name = n,
    QRTS_AOFF_TEST_OP_LIST(QRTS_AOFF_TEST_X)
#undef QRTS_AOFF_TEST_X
};

// The operation's result; all ones for an unknown operation.
UWord qrts_aoffalc_test(UWord op, UWord a1, UWord a2);
