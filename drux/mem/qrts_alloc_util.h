// The allocator framework: instances that turn carriers (large areas from the
// segment allocator or the malloc layer) into blocks. Every allocator kind
// but sys_alloc runs one or more instances of QrtsAllctr; a block-search
// strategy (good fit, best fit, a fit, address-order first fit) indexes the
// free blocks of an instance's multi-block carriers through the callback
// slots.
//
//   single-block carrier (sbc): [carrier header 32 B][block header][payload]
//   multi-block carrier (mbc):  [carrier header + pool data + strategy
//                                fields: mbc_header_size][block][block]...
//
// Block header word (one word before every payload):
//
//   bit 0 this-free, bit 1 prev-free, bit 2 last
//   allocated mbc block: bits 3-39 size, bits 40-62 carrier offset, bit 63 tagged
//   free mbc block:      bits 3-62 size; word 1 its carrier; last word its size
//                        again (the footer) unless it is the last block
//   sbc block:           flags all set (7), bits 3-62 size, bit 63 tagged
//
// Invariants:
// - Free neighbours in an mbc are always merged, so a free block never has
//   prev-free set and flags 7 mark an sbc block.
// - Every mbc starts on a multiple of 16384 and is at most 2^37 bytes, so the
//   23-bit carrier offset (16384-byte units from the carrier start to the
//   block, rounded down) and the 37-bit size of an allocated block never
//   overflow. A block that an mbc could not hold goes to an sbc whatever
//   sbct says.
// - A carrier's owner word names the only instance that may touch its
//   blocks; flags in its low bits mark a pooled (in-pool), busy and
//   homecoming carrier.
// - A thread-safe instance is used under its mutex; any other instance by
//   its owner thread alone. Other threads touch only its delayed-dealloc
//   queue tail, its pool statistics and the owner words of its carriers,
//   always atomically.
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_dd.h"
#include "drux/mem/qrts_alloc_rbtree.h"
#include "drux/mem/qrts_mseg.h"
#include "drux/thr/qrts_thr_progress.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"

// ---------------------------------------------------------------------------
// Blocks

#define QRTS_ALCU_BLK_HDR_SZ ((UWord)8)
#define QRTS_ALCU_CARRIER_ALIGN ((UWord)16384)  // the carrier alignment unit
#define QRTS_ALCU_CARRIER_ALIGN_SHIFT 14

#define QRTS_BLK_THIS_FREE ((UWord)1)
#define QRTS_BLK_PREV_FREE ((UWord)2)
#define QRTS_BLK_LAST ((UWord)4)
#define QRTS_BLK_FLAGS ((UWord)7)
#define QRTS_SBC_BLK_FLAGS QRTS_BLK_FLAGS
#define QRTS_BLK_TAGGED ((UWord)1 << 63)

#define QRTS_MBC_ABLK_OFFSET_SHIFT 40
#define QRTS_MBC_ABLK_OFFSET_BITS 23
#define QRTS_MBC_ABLK_SZ_MASK ((((UWord)1 << QRTS_MBC_ABLK_OFFSET_SHIFT) - 1) & ~QRTS_BLK_FLAGS)
#define QRTS_MBC_ABLK_OFFSET_MASK ((((UWord)1 << QRTS_MBC_ABLK_OFFSET_BITS) - 1) << QRTS_MBC_ABLK_OFFSET_SHIFT)
#define QRTS_FBLK_SZ_MASK ((~(UWord)0 >> 1) & ~QRTS_BLK_FLAGS)  // bits 3-62: free and sbc blocks
// The largest multi-block carrier whose offsets fit 23 bits.
#define QRTS_MBC_MAX_SIZE (QRTS_ALCU_CARRIER_ALIGN << QRTS_MBC_ABLK_OFFSET_BITS)

// Requests above this would not fit the size field.
#define QRTS_ALCU_MAX_REQUEST (((UWord)1 << 63) - 8)

struct QrtsBlock {
    UWord hdr;
};

QRTS_FORCE_INLINE UWord qrts_blk_hdr_shared(const QrtsBlock* b);
// Whether a block whose header reads hdr is a single-block carrier's.
QRTS_FORCE_INLINE int qrts_is_sbc_hdr(UWord hdr) { return (hdr & QRTS_BLK_FLAGS) == QRTS_SBC_BLK_FLAGS; }
QRTS_FORCE_INLINE int qrts_is_sbc_blk(const QrtsBlock* b) { return qrts_is_sbc_hdr(qrts_blk_hdr_shared(b)); }
QRTS_FORCE_INLINE int qrts_is_mbc_blk(const QrtsBlock* b) { return !qrts_is_sbc_blk(b); }
// The three below for mbc blocks only.
QRTS_FORCE_INLINE int qrts_is_free_blk(const QrtsBlock* b) { return (b->hdr & QRTS_BLK_THIS_FREE) != 0; }
QRTS_FORCE_INLINE int qrts_is_prev_free_blk(const QrtsBlock* b) { return (b->hdr & QRTS_BLK_PREV_FREE) != 0; }
QRTS_FORCE_INLINE int qrts_is_last_blk(const QrtsBlock* b) { return (b->hdr & QRTS_BLK_LAST) != 0; }

// The size, read with the mask of the block's kind.
QRTS_FORCE_INLINE UWord qrts_blk_sz(const QrtsBlock* b)
{
    if (qrts_is_sbc_blk(b) || qrts_is_free_blk(b))
        return b->hdr & QRTS_FBLK_SZ_MASK;
    return b->hdr & QRTS_MBC_ABLK_SZ_MASK;
}
QRTS_FORCE_INLINE UWord qrts_mbc_ablk_sz(const QrtsBlock* b) { return b->hdr & QRTS_MBC_ABLK_SZ_MASK; }
QRTS_FORCE_INLINE UWord qrts_mbc_fblk_sz(const QrtsBlock* b) { return b->hdr & QRTS_FBLK_SZ_MASK; }

QRTS_FORCE_INLINE void* qrts_blk2umem(QrtsBlock* b) { return (byte*)b + QRTS_ALCU_BLK_HDR_SZ; }
QRTS_FORCE_INLINE QrtsBlock* qrts_umem2blk(void* p) { return (QrtsBlock*)((byte*)p - QRTS_ALCU_BLK_HDR_SZ); }
QRTS_FORCE_INLINE QrtsBlock* qrts_next_blk(QrtsBlock* b, UWord sz) { return (QrtsBlock*)((byte*)b + sz); }

// A free block's second word: its carrier.
struct QrtsCarrier;
QRTS_FORCE_INLINE QrtsCarrier*& qrts_fblk_carrier(QrtsBlock* b) { return ((QrtsCarrier**)b)[1]; }
// The footer of a free mbc block that is not last.
QRTS_FORCE_INLINE void qrts_set_fblk_footer(QrtsBlock* b, UWord sz) { ((UWord*)((byte*)b + sz))[-1] = sz; }
// The free block before b (when b has prev-free set).
QRTS_FORCE_INLINE QrtsBlock* qrts_prev_blk(QrtsBlock* b) { return (QrtsBlock*)((byte*)b - ((UWord*)b)[-1]); }

QRTS_FORCE_INLINE UWord qrts_mbc_ablk_offset(const QrtsBlock* b)
{
    return (b->hdr & QRTS_MBC_ABLK_OFFSET_MASK) >> QRTS_MBC_ABLK_OFFSET_SHIFT;
}

// An allocated block's header is shared in one way: the thread that holds
// the block reads it (to find the carrier and the size) while the owner of
// the carrier may be flipping its prev-free bit (freeing or taking the block
// before it). Both go through these atomics; the bits the holder reads never
// change while it holds the block. The owner of the carrier is the header's
// only writer (the holder never writes it), so a flip is a load and a store,
// not a locked read-modify-write.
QRTS_FORCE_INLINE UWord qrts_blk_hdr_shared(const QrtsBlock* b)
{
    // Relaxed: the bits read are stable; only atomicity is needed.
    return (UWord)qthr_atomic_read((qthr_atomic*)&b->hdr);
}
QRTS_FORCE_INLINE void qrts_blk_set_prev_free(QrtsBlock* b)
{
    // Relaxed: as above; no other writer can come between load and store.
    qthr_atomic* h = (qthr_atomic*)&b->hdr;
    qthr_atomic_set(h, qthr_atomic_read(h) | (Sint)QRTS_BLK_PREV_FREE);
}
QRTS_FORCE_INLINE void qrts_blk_clear_prev_free(QrtsBlock* b)
{
    // Relaxed: as above.
    qthr_atomic* h = (qthr_atomic*)&b->hdr;
    qthr_atomic_set(h, qthr_atomic_read(h) & ~(Sint)QRTS_BLK_PREV_FREE);
}

// ---------------------------------------------------------------------------
// Carriers

// Carrier header word flags.
#define QRTS_CRR_MSEG ((UWord)1)  // from the segment allocator (or segment hooks)
#define QRTS_CRR_SBC ((UWord)2)
#define QRTS_CRR_FLAGS ((UWord)7)

// Owner-word flags.
#define QRTS_CRR_IN_POOL ((UWord)1)
#define QRTS_CRR_BUSY ((UWord)2)
#define QRTS_CRR_HOMECOMING ((UWord)4)
#define QRTS_CRR_OWNER_FLAGS ((UWord)7)

// Carrier creation flags.
#define QRTS_CFLG_SBC 1
#define QRTS_CFLG_MBC 2
#define QRTS_CFLG_FORCE_MSEG 4
#define QRTS_CFLG_FORCE_SYS_ALLOC 8
#define QRTS_CFLG_FORCE_SIZE 16
#define QRTS_CFLG_MAIN_CARRIER 32
#define QRTS_CFLG_NO_CPOOL 64

// Carrier state (pool data).
#define QRTS_CRR_STATE_HOME 0
#define QRTS_CRR_STATE_WAS_POOLED 1    // in its creator's pooled tree
#define QRTS_CRR_STATE_WAS_TRAITOR 2   // taken out of the pool by another instance

#define QRTS_ALCU_NO_ALLOCATORS 12  // per-allocator statistics, by allocator number - 1

struct QrtsAllctr;

// Pool data of a multi-block carrier (Part of every mbc header).
struct QrtsCarrierPoolData {
    // The fake block header 5 (this-free and last) in front of the
    // homecoming element: a queued carrier is told from a queued block by it.
    UWord homecoming_hdr;
    qthr_atomic homecoming_link;  // the link of the carrier's delayed-dealloc element
    // Pool list links: bit 0 the modification mark, bit 1 the deletion mark.
    qthr_atomic next;
    qthr_atomic prev;
    QrtsAllctr* orig_allctr;  // the creator, which alone releases the carrier
    // Reached before the carrier may be fetched again or released; all ones: none.
    QrtsThrPrgrVal thr_prgr;
    qthr_atomic max_size;  // largest free block as last published for pool searches
    UWord abandon_limit;   // acul percent of the carrier size
    UWord discard_limit;   // acful percent of the carrier size
    UWord blocks[QRTS_ALCU_NO_ALLOCATORS];
    UWord blocks_size[QRTS_ALCU_NO_ALLOCATORS];
    UWord total_blocks_size;
    int state;
    int pad_;
    QrtsAlcuRbNode pooled;  // node in the creator's pooled tree; hdr is its key
};

struct QrtsCarrier {
    UWord chdr;  // size | QRTS_CRR_SBC | QRTS_CRR_MSEG
    QrtsCarrier* next;
    QrtsCarrier* prev;
    qthr_atomic allctr;  // the owner word: QrtsAllctr* | QRTS_CRR_IN_POOL ...
    QrtsCarrierPoolData cpool;  // multi-block carriers only
};

#define QRTS_SBC_HEADER_SIZE ((UWord)offsetof(QrtsCarrier, cpool))
#define QRTS_ALCU_MBC_HEADER_SIZE ((UWord)sizeof(QrtsCarrier))
static_assert(QRTS_SBC_HEADER_SIZE == 32, "an sbc's block follows four header words");
static_assert(sizeof(QrtsCarrier) == 368, "the mbc header of the strategies without own carrier fields");
static_assert(offsetof(QrtsCarrier, cpool.homecoming_link) == 40,
              "a queued carrier is found 40 bytes before its element");

QRTS_FORCE_INLINE UWord qrts_crr_sz(const QrtsCarrier* c) { return c->chdr & ~QRTS_CRR_FLAGS; }
QRTS_FORCE_INLINE int qrts_is_sbc(const QrtsCarrier* c) { return (c->chdr & QRTS_CRR_SBC) != 0; }
QRTS_FORCE_INLINE int qrts_is_mseg_crr(const QrtsCarrier* c) { return (c->chdr & QRTS_CRR_MSEG) != 0; }
QRTS_FORCE_INLINE QrtsBlock* qrts_sbc2blk(QrtsCarrier* c) { return (QrtsBlock*)((byte*)c + QRTS_SBC_HEADER_SIZE); }
QRTS_FORCE_INLINE QrtsCarrier* qrts_blk2sbc(QrtsBlock* b) { return (QrtsCarrier*)((byte*)b - QRTS_SBC_HEADER_SIZE); }

// The carrier of an allocated mbc block b whose header reads hdr (from its
// offset).
QRTS_FORCE_INLINE QrtsCarrier* qrts_ablk_hdr2mbc(QrtsBlock* b, UWord hdr)
{
    UWord unit = (UWord)b & ~(QRTS_ALCU_CARRIER_ALIGN - 1);
    UWord offset = (hdr & QRTS_MBC_ABLK_OFFSET_MASK) >> QRTS_MBC_ABLK_OFFSET_SHIFT;
    return (QrtsCarrier*)(unit - (offset << QRTS_ALCU_CARRIER_ALIGN_SHIFT));
}
// The carrier of an allocated mbc block.
QRTS_FORCE_INLINE QrtsCarrier* qrts_ablk2mbc(QrtsBlock* b) { return qrts_ablk_hdr2mbc(b, qrts_blk_hdr_shared(b)); }
// The carrier of any mbc block.
QRTS_FORCE_INLINE QrtsCarrier* qrts_blk2mbc(QrtsBlock* b)
{
    return qrts_is_free_blk(b) ? qrts_fblk_carrier(b) : qrts_ablk2mbc(b);
}
QRTS_FORCE_INLINE QrtsAllctr* qrts_crr_owner(QrtsCarrier* c, UWord* flags)
{
    // Acquire: a carrier handed over through the pool is seen as its last
    // owner left it.
    UWord w = (UWord)qthr_atomic_read_acqb(&c->allctr);
    if (flags)
        *flags = w & QRTS_CRR_OWNER_FLAGS;
    return (QrtsAllctr*)(w & ~QRTS_CRR_OWNER_FLAGS);
}

// ---------------------------------------------------------------------------
// Statistics

struct QrtsAlcuCountSize {
    UWord no;
    UWord size;
};

struct QrtsAlcuBlockStats {
    QrtsAlcuCountSize curr;
    QrtsAlcuCountSize max;      // since the last reset
    QrtsAlcuCountSize max_ever;
};

// Carriers by origin, their maxima, and blocks by allocator number. A change
// of a current value raises the maximum since reset; the information
// functions raise the maxima ever and reset.
struct QrtsCarriersStats {
    QrtsAlcuCountSize mseg;  // from the segment allocator
    QrtsAlcuCountSize sys_alloc;  // from the malloc layer
    QrtsAlcuCountSize max;
    QrtsAlcuCountSize max_ever;
    QrtsAlcuBlockStats blocks[QRTS_ALCU_NO_ALLOCATORS];
};

// Fixed-size free lists of fix_alloc: one per fixed-size memory type.
#define QRTS_ALC_NO_FIXED_SIZES 15
#define QRTS_ALC_FIX_TYPE_FIRST QRTS_ALC_N_PROC
#define QRTS_ALC_FIX_LIST_MAX 1000  // longest a list grows

struct alignas(QRTS_CACHE_LINE_SIZE) QrtsAlcFixList {
    UWord type_size;
    Sint list_size;
    void* list;  // first word of a listed block links to the next
    union {
        struct {  // pool-enabled instances
            int min_list_size;  // since the last shrink pass
            int shrink_list;    // pending shrink count
            UWord allocated;
            UWord used;
        } cpool;
        struct {
            Sint max_used;
            Sint limit;
            Sint allocated;
            Sint used;
        } nocpool;
    } u;
    QrtsAlcType type;
};

// The small-block cache of an instance (drux/mem/qrts_alloc_cache.h): blocks
// of its main carrier that the instance freed, kept allocated in the
// carrier's layout and handed out again to the next request of exactly their
// block size. Class c holds blocks of min_block_size + 8c bytes; the first
// payload word of a cached block links to the next of its class.
#define QRTS_ALCU_CACHE_CLASSES 32
#define QRTS_ALCU_CACHE_DEPTH 8  // blocks per class at most

struct QrtsAlcuCache {
    QrtsBlock* head[QRTS_ALCU_CACHE_CLASSES];
    byte count[QRTS_ALCU_CACHE_CLASSES];
    UWord blocks;  // in every class together
};

// ---------------------------------------------------------------------------
// Instances

typedef QrtsBlock* (*QrtsAlcuGetFreeBlock)(QrtsAllctr*, UWord size, QrtsBlock* cand, UWord cand_size);
typedef void (*QrtsAlcuLinkFreeBlock)(QrtsAllctr*, QrtsBlock*);
typedef QrtsBlock* (*QrtsAlcuFindFreeBlock)(QrtsAllctr*, UWord size);
typedef void (*QrtsAlcuRelinkFreeBlock)(QrtsAllctr*, QrtsBlock* from, QrtsBlock* to, UWord to_hdr);
typedef void (*QrtsAlcuCarrierCb)(QrtsAllctr*, QrtsCarrier*);

// One option of a strategy as the instance's information shows it: its name
// and its value, a name (text) or, when text is null, a number.
struct QrtsAlcuOption {
    const char* name;
    const char* text;
    UWord number;
};
#define QRTS_ALCU_MAX_STRATEGY_OPTIONS 2

// The call names (alloc, realloc, free), then a name and a value per
// strategy option.
#define QRTS_ALCU_INFO_ATOMS (3 + 2 * QRTS_ALCU_MAX_STRATEGY_OPTIONS)

// The parameters that may change while an instance runs.
enum QrtsAlcuDynParam : int {
    QRTS_ALCU_DYN_SBCT,  // the single-block carrier threshold
};

struct QrtsAllctr {
    QrtsAlcDdQueue dd_queue;  // delayed deallocation (cache-aligned halves)
    int dd_use;               // thread-preferred: blocks come back through dd_queue
    int dd_ix;

    const char* name_prefix;
    int alloc_no;     // 1-12, 0 when the start parameters gave another number
    int alloc_strat;  // QRTS_ALC_STRAT_*
    int ix;           // instance index; 0 serves non-scheduler threads
    int stat_ix;      // the statistics index of alloc_no (alloc_no - 1, or 0), set with it
    // &mbcs.blocks[stat_ix], set with it: the counts that every allocation
    // and free of one of the instance's multi-block blocks changes, reached
    // without computing their place.
    QrtsAlcuBlockStats* mbc_stats;
    // Set with address-order first fit's block hooks in the slots: the
    // framework's paths then run them compiled in, not through the slots.
    int aoff_blocks;
    const char* vsn_str;

    // Options.
    int t;  // tspec or tpref of the start parameters
    int ramv;
    int atags;
    // Requests below this size take the short path of a thread-preferred
    // allocation: the instance is owned and has neither fixed-size lists nor
    // tags, and the request goes to a multi-block carrier (below sbct, its
    // block within QRTS_MBC_MAX_SIZE). 0 for any other instance. Derived
    // from sbct and set with it (qrts_alcu_set_sbct); at most 2^32 - 1, so
    // that it fills the word with atags: larger requests take the full path.
    Uint32 short_path_limit;
    UWord sbct;  // set at run time without a lock: read once per call
    UWord rsbcmt;
    UWord rmbcmt;
    UWord mmbcs;
    UWord mmsbc;
    UWord mmmbc;
    UWord lmbcs;
    UWord smbcs;
    UWord mbcgs;
    QrtsMsegOpt mseg_opt;

    UWord mbc_header_size;
    UWord min_mbc_size;
    UWord min_block_size;
    UWord crr_set_flgs;
    UWord crr_clr_flgs;

    struct {
        QrtsCarrier* first;
        QrtsCarrier* last;
    } mbc_list, sbc_list;

    // Carrier pool.
    struct {
        QrtsAlcuRbNode* pooled_tree;
        struct {
            QrtsCarrier* first;
            QrtsCarrier* last;
        } dc_list;  // own empty carriers waiting for thread progress
        QrtsCarrier* sentinel;  // of the pool list; null: no pool
        UWord abandon_limit;    // acul percent of the mbc sizes
        int disable_abandon;    // the hold-off, 0-1000
        UWord util_limit;       // acul
        UWord in_pool_limit;    // acful
        UWord fblk_min_limit;   // acfml
        UWord carrier_limit;    // acnl
        int cp;
        struct {
            qthr_atomic blocks_size[QRTS_ALCU_NO_ALLOCATORS];
            qthr_atomic no_blocks[QRTS_ALCU_NO_ALLOCATORS];
            qthr_atomic carriers_size;
            qthr_atomic no_carriers;
            UWord fetch, fail_pooled, fail_shared, fail_pend_dealloc, fail, skip_size, skip_busy,
                skip_not_pooled, skip_homecoming, skip_race, entrance_removed;
        } stat;
    } cpool;

    QrtsCarrier* main_carrier;
    // The small-block cache, in the strategy's part of the instance area
    // (null for good fit, whose buckets fill the area). It takes blocks of
    // the main carrier alone: that carrier is never destroyed, pooled or
    // handed to another instance while the instance runs.
    QrtsAlcuCache* cache;

    // Strategy callbacks.
    QrtsAlcuGetFreeBlock get_free_block;
    QrtsAlcuLinkFreeBlock link_free_block;
    QrtsAlcuLinkFreeBlock unlink_free_block;
    // The strategy's own options, after the framework's in the instance's
    // information: fills out (room for QRTS_ALCU_MAX_STRATEGY_OPTIONS) and
    // returns the count.
    int (*strategy_options)(const QrtsAllctr*, QrtsAlcuOption* out);
    UWord (*next_mbc_size)(QrtsAllctr*);
    QrtsAlcuCarrierCb creating_mbc;
    QrtsAlcuCarrierCb destroying_mbc;
    QrtsAlcuCarrierCb add_mbc;
    QrtsAlcuCarrierCb remove_mbc;
    UWord (*largest_free_in_mbc)(QrtsAllctr*, QrtsCarrier*);
    QrtsBlock* (*first_free_in_mbc)(QrtsAllctr*, QrtsCarrier*);
    QrtsBlock* (*next_free_in_mbc)(QrtsAllctr*, QrtsCarrier*, QrtsBlock*);

    // Carrier hooks (QrtsAllctrInit, drux/mem/qrts_alloc_config.h).
    QrtsAlcuMsegAllocFn mseg_alloc;
    QrtsAlcuMsegReallocFn mseg_realloc;
    QrtsAlcuMsegDeallocFn mseg_dealloc;
    QrtsMmapper* mseg_mmapper;
    QrtsAlcuSysAllocFn sys_alloc;
    QrtsAlcuSysReallocFn sys_realloc;
    QrtsAlcuSysDeallocFn sys_dealloc;
    int (*try_set_dyn_param)(QrtsAllctr*, QrtsAlcuDynParam param, UWord value);

    // The allocator information's atoms of this instance (its call names and
    // its strategy's option names and values), as term words: drux/meminfo/
    // makes them before it takes the instance's mutex, since making an atom
    // allocates. info_atoms_made is set once they are made.
    UWord info_atoms[QRTS_ALCU_INFO_ATOMS];
    int info_atoms_made;
    int stopped;
    QrtsAlcFixList* fix;
    int fix_shrink_scheduled;
    qthr_mutex mutex;
    int thread_safe;

    struct {
        UWord alloc, free, realloc, mseg_alloc, mseg_dealloc, mseg_realloc, sys_alloc, sys_free, sys_realloc;
    } calls;

    QrtsCarriersStats sbcs;
    QrtsCarriersStats mbcs;

    // Strategy callbacks of the block paths that only some strategies give
    // (behind the rest, so that the fields of the cached paths keep their
    // places in the cache lines).
    // The block get_free_block would choose for an allocation; left linked
    // when it is split (at least min_block_size larger than size), so that
    // the allocation can hand its index place to the split-off rest
    // (relink_free_block) instead of unlinking and linking.
    QrtsAlcuFindFreeBlock find_free_block;
    // The linked free block `from` gives way to the free block `to` (its
    // carrier word set; the hook writes its header to_hdr; the caller writes
    // its footer afterwards): a split's rest or a merge of neighbours, whose
    // ranges overlap from's. Without it from is unlinked and to linked.
    QrtsAlcuRelinkFreeBlock relink_free_block;
    // The strategy's own state follows (strategies embed QrtsAllctr first).
};

// Room for every strategy's instance: the start-up reserves this per instance.
#define QRTS_ALLCTR_AREA_SIZE 4608

// ---------------------------------------------------------------------------
// The framework

struct QrtsAlcuInit {
    UWord ycs;  // malloc-layer carrier size
    UWord mmc;  // most segment-allocator carriers in total
    int sac;    // the malloc layer may supply carriers
    int madtn;  // give pages back with the other advice
};

// Framework-wide state, set by qrts_alcu_init.
extern QrtsAlcuInit qrts_alcu_settings;
// The advice that gives free pages of pooled carriers back.
extern int qrts_madvise_discard_advice;

void qrts_alcu_init(const QrtsAlcuInit* init);
// 1: started; 0: refused (the caller stops the runtime).
int qrts_alcu_start(QrtsAllctr* allctr, const QrtsAllctrInit* init);
// Releases every carrier; the instance must not be used afterwards.
void qrts_alcu_stop(QrtsAllctr* allctr);
// Upward hook into the schedulers (drux/proc/qrts_scheduler.h), filled by
// start-up (sys/start/qrts_layers.cpp, the memory's step): where a block
// allocated with atags on comes from. Returns the index of the origin's
// atom (system) and stores in *detail the process or port the calling
// scheduler runs, or leaves it 0 on any other thread. The tag keeps both
// (word 0: origin << 8 | the memory type number's low 8 bits, word 1:
// detail), which the block scans (drux/meminfo/) read back.
extern UWord (*qrts_alloc_tag_origin_hook)(UWord* detail);

int qrts_alcu_try_set_dyn_param(QrtsAllctr* allctr, QrtsAlcuDynParam param, UWord value);
// Sets the single-block carrier threshold and what derives from it.
void qrts_alcu_set_sbct(QrtsAllctr* a, UWord sbct);

// Stops the runtime when the instance still holds blocks of its own number;
// the second form holds the instance's mutex meanwhile.
void qrts_alcu_verify_unused(QrtsAllctr* allctr);
void qrts_alcu_verify_unused_ts(QrtsAllctr* allctr);

// Entry points of the dispatch table (extra: the instance, or for thr_spec
// and thr_pref the kind's QrtsAllctrThrSpec).
void* qrts_alcu_alloc(QrtsAlcType type, void* extra, Uint size);
void* qrts_alcu_realloc(QrtsAlcType type, void* extra, void* ptr, Uint size);
void* qrts_alcu_realloc_mv(QrtsAlcType type, void* extra, void* ptr, Uint size);
void qrts_alcu_free(QrtsAlcType type, void* extra, void* ptr);
void* qrts_alcu_alloc_ts(QrtsAlcType type, void* extra, Uint size);
void* qrts_alcu_realloc_ts(QrtsAlcType type, void* extra, void* ptr, Uint size);
void* qrts_alcu_realloc_mv_ts(QrtsAlcType type, void* extra, void* ptr, Uint size);
void qrts_alcu_free_ts(QrtsAlcType type, void* extra, void* ptr);
void* qrts_alcu_alloc_thr_spec(QrtsAlcType type, void* extra, Uint size);
void* qrts_alcu_realloc_thr_spec(QrtsAlcType type, void* extra, void* ptr, Uint size);
void* qrts_alcu_realloc_mv_thr_spec(QrtsAlcType type, void* extra, void* ptr, Uint size);
void qrts_alcu_free_thr_spec(QrtsAlcType type, void* extra, void* ptr);
void* qrts_alcu_alloc_thr_pref(QrtsAlcType type, void* extra, Uint size);
void* qrts_alcu_realloc_thr_pref(QrtsAlcType type, void* extra, void* ptr, Uint size);
void* qrts_alcu_realloc_mv_thr_pref(QrtsAlcType type, void* extra, void* ptr, Uint size);
void qrts_alcu_free_thr_pref(QrtsAlcType type, void* extra, void* ptr);
// The thread-preferred free of each block of a chain (qrts_free_list) with
// the preferred instance locked once for the whole chain.
void qrts_alcu_free_list_thr_pref(QrtsAlcType type, void* extra, void* first);

// Frees what others queued on the instance (at most 20 elements when
// limited) and the carriers whose release waited for thread progress;
// returns whether anything was done. The outputs may be null.
int qrts_alcu_check_delayed_dealloc(QrtsAllctr* allctr, int limited, int* need_thr_prgr,
                                    QrtsThrPrgrVal* thr_prgr_p, int* more_work);

// fix_alloc: frees listed blocks; flags 0 flushes every list, the aux-work
// flag FIX_ALLOC_LOWER_LIM trims to the lists' low-water marks. Returns the
// aux-work flags still needed.
unsigned qrts_alcu_fix_alloc_shrink(QrtsAllctr* allctr, unsigned flags);

// The block size of a request: header, tag room, 8-byte units, at least the
// minimum block.
// The block size for size bytes with tag_room bytes of allocation tags.
QRTS_FORCE_INLINE UWord qrts_alcu_blk_sz_tagged(const QrtsAllctr* a, UWord size, UWord tag_room)
{
    UWord b = (size + QRTS_ALCU_BLK_HDR_SZ + tag_room + 7) & ~(UWord)7;
    return b < a->min_block_size ? a->min_block_size : b;
}
QRTS_FORCE_INLINE UWord qrts_alcu_blk_sz(const QrtsAllctr* a, UWord size)
{
    return qrts_alcu_blk_sz_tagged(a, size, a->atags ? 16 : 0);
}

// The default growth of multi-block carriers: linear from smbcs to lmbcs
// over mbcgs carriers.
UWord qrts_alcu_default_next_mbc_size(QrtsAllctr* allctr);

// The first block of a multi-block carrier.
QRTS_FORCE_INLINE QrtsBlock* qrts_mbc2first_blk(const QrtsAllctr* a, QrtsCarrier* c)
{
    return (QrtsBlock*)((byte*)c + a->mbc_header_size);
}

// Statistics index of an allocator number.
QRTS_FORCE_INLINE int qrts_alcu_stat_ix(const QrtsAllctr* a) { return a->stat_ix; }

// Hooks that serve the literal allocator from a mapper's super carrier.
void* qrts_alcu_mmapper_mseg_alloc(QrtsAllctr* allctr, Uint* size, Uint flags);
void* qrts_alcu_mmapper_mseg_realloc(QrtsAllctr* allctr, void* seg, Uint old_size, Uint* new_size);
void qrts_alcu_mmapper_mseg_dealloc(QrtsAllctr* allctr, void* seg, Uint size, Uint flags);
