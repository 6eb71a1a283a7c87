// The block-search strategies of the allocator framework, and the instance
// types they make. A start function zeroes the instance area, fills the
// strategy's slots and calls qrts_alcu_start; it returns the instance, or
// null when the framework refused it.
//
//   good fit (gf)   segregated buckets, a bounded search per bucket
//   best fit (bf)   one red-black tree by size, with address order (aobf)
//                   or with lists of equal-sized blocks (bf)
//   a fit (af)      one list; only its head is tried (temp_alloc)
//   address-order first fit (aoff and its variants): a tree of blocks per
//                   carrier and a tree of carriers per instance, both
//                   keeping subtree maxima; the only strategy of carrier
//                   migration, whose pooled trees it keeps.
#pragma once

#include "drux/mem/qrts_alloc_util.h"

// ---------------------------------------------------------------------------
// Good fit

#define QRTS_GF_NO_BUCKETS 256

struct QrtsGfAllctr {
    QrtsAllctr a;
    byte* last_aux_mbc_start;  // the newest carrier unless it is the main carrier
    byte* last_aux_mbc_end;
    UWord bkt_max_size_d;  // largest size of the last bucket range
    UWord bkt_intrvl_d;    // the interval of the last bucket range
    UWord bucket_mask_main;
    UWord bucket_mask_sub[QRTS_GF_NO_BUCKETS / 64];
    QrtsBlock* buckets[QRTS_GF_NO_BUCKETS];
    UWord max_blk_search;  // mbsd
};

QrtsAllctr* qrts_gfalc_start(QrtsGfAllctr* area, UWord mbsd, const QrtsAllctrInit* init);
// The bucket of a size, and the smallest size of a bucket.
int qrts_gfalc_bucket_index(const QrtsGfAllctr* gf, UWord size);
UWord qrts_gfalc_bucket_size(const QrtsGfAllctr* gf, int ix);
// The interval of the last bucket range for a threshold.
UWord qrts_gfalc_last_interval(UWord sbct);
// The first non-empty bucket at or above ix, -1 when none.
int qrts_gfalc_find_bucket(const QrtsGfAllctr* gf, int ix);

// ---------------------------------------------------------------------------
// Best fit

struct QrtsBfAllctr {
    QrtsAllctr a;
    QrtsAlcuRbNode* root;
    int address_order;  // aobf; otherwise bf with equal-size lists
    QrtsAlcuCache cache;
};

QrtsAllctr* qrts_bfalc_start(QrtsBfAllctr* area, int ao, const QrtsAllctrInit* init);

// ---------------------------------------------------------------------------
// A fit

struct QrtsAfAllctr {
    QrtsAllctr a;
    QrtsBlock* free_list;
    QrtsAlcuCache cache;
};

QrtsAllctr* qrts_afalc_start(QrtsAfAllctr* area, const QrtsAllctrInit* init);

// ---------------------------------------------------------------------------
// Address-order first fit

// A carrier's own fields, after the framework's.
struct QrtsAoffCarrier {
    QrtsCarrier crr;  // its pooled node is the pooled-tree node
    QrtsAlcuRbNode crr_node;  // in the owning instance's carrier tree
    QrtsAlcuRbNode* root;     // the carrier's block tree
    int blk_order;  // QRTS_ALC_ORDER_ADDRESS, _ADDRESS_BF or _BF; kept when it migrates
    int pad_;
};
static_assert(sizeof(QrtsAoffCarrier) == 440, "the mbc header of address-order first fit");

struct QrtsAoffAllctr {
    QrtsAllctr a;
    QrtsAlcuRbNode* mbc_root;  // the carrier tree
    // Where a search of the smallest block size starts: no carrier before
    // it (in the carrier order) in the carrier tree has a free block; it
    // may have none left itself. Null: the first carrier.
    QrtsAoffCarrier* first_with_free;
    int blk_order;
    int crr_order;  // QRTS_ALC_ORDER_AGE or _ADDRESS
    QrtsAlcuCache cache;
};

// orders: {block order, carrier order}; -1 chooses per instance index and
// is written back.
QrtsAllctr* qrts_aoffalc_start(QrtsAoffAllctr* area, int orders[2], const QrtsAllctrInit* init);
// The strategy name of a carrier order and block order ("aoffcbf", ...).
const char* qrts_aoff_strategy_name(int crr_order, int blk_order);

// The block hooks of its instances (the slots of the same names), which the
// framework calls directly when an instance's slot holds them.
void qrts_aoff_link_free_block(QrtsAllctr* a, QrtsBlock* blk);
void qrts_aoff_unlink_free_block(QrtsAllctr* a, QrtsBlock* blk);
void qrts_aoff_relink_free_block(QrtsAllctr* a, QrtsBlock* from, QrtsBlock* to, UWord to_hdr);
QrtsBlock* qrts_aoff_find_free_block(QrtsAllctr* a, UWord size);
// The largest key in the subtree of the block-tree node n: its kept maximum
// in an address-ordered tree, its last node's key in a size-ordered one
// (which keeps no maxima).
UWord qrts_aoff_subtree_max(const QrtsAlcuRbNode* n);

// The pooled tree of the carrier pool, kept by the creator of the carriers.
QrtsCarrier* qrts_aoff_lookup_pooled_mbc(QrtsAllctr* allctr, UWord size);
void qrts_aoff_add_pooled_mbc(QrtsAllctr* allctr, QrtsCarrier* crr);
void qrts_aoff_remove_pooled_mbc(QrtsAllctr* allctr, QrtsCarrier* crr);
// The key of a pooled node grew: raise the maxima above it.
void qrts_aoff_larger_max_size(QrtsAlcuRbNode* node);

static_assert(sizeof(QrtsGfAllctr) <= QRTS_ALLCTR_AREA_SIZE && sizeof(QrtsBfAllctr) <= QRTS_ALLCTR_AREA_SIZE &&
                  sizeof(QrtsAfAllctr) <= QRTS_ALLCTR_AREA_SIZE && sizeof(QrtsAoffAllctr) <= QRTS_ALLCTR_AREA_SIZE,
              "every instance fits the area start-up reserves for it");
