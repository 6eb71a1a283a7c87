// Good fit: 256 segregated buckets of free blocks in four size ranges, found
// with two bit scans over five mask words, and a search of at most mbsd
// blocks of a bucket. Blocks in the newest carrier (the last auxiliary
// carrier) are used only when no other examined block fits, so that it can
// empty and go.
#include <cstring>

#include "drux/mem/qrts_alloc_strategies.h"
#include "sys/posix/qrts_exit.h"

// A free block: header, carrier word, then its bucket links.
struct GfFreeBlock {
    UWord hdr;
    QrtsCarrier* crr;
    GfFreeBlock* prev;
    GfFreeBlock* next;
};

#define GF_MIN_BLOCK_SIZE 32  // raw: the four words above; 40 with the footer

// The four bucket ranges: 64 buckets each.
#define BKT_MAX_A 551      // steps of 8 from 40
#define BKT_MAX_B 8743     // steps of 128 from 552
#define BKT_MAX_C 57895    // steps of 768 from 8744
#define BKT_MIN_D 57896    // steps of the interval from sbct
#define BKT_MIN_INTRVL_D 768


static inline QrtsGfAllctr* gf_of(QrtsAllctr* a) { return (QrtsGfAllctr*)a; }
static inline UWord fsz(const GfFreeBlock* b) { return b->hdr & QRTS_FBLK_SZ_MASK; }

UWord qrts_gfalc_last_interval(UWord sbct)
{
    // Wide arithmetic: a threshold near the top of the range must not wrap.
    unsigned __int128 three = (unsigned __int128)sbct * 3;
    UWord intrvl = 0;
    if (three >= 173691) {
        unsigned __int128 v = ((three - 173691) / 63 + 1) / 2;
        v = (v + 7) & ~(unsigned __int128)7;
        // The last range's end, 64 intervals on, must stay a word.
        UWord cap = ((~(UWord)0 - BKT_MAX_C) / 64) & ~(UWord)7;
        intrvl = v > cap ? cap : (UWord)v;
    }
    return intrvl < BKT_MIN_INTRVL_D ? BKT_MIN_INTRVL_D : intrvl;
}

int qrts_gfalc_bucket_index(const QrtsGfAllctr* gf, UWord s)
{
    if (s <= BKT_MAX_A)
        return (int)((s - 40) / 8);
    if (s <= BKT_MAX_B)
        return (int)((s - 552) / 128 + 64);
    if (s <= BKT_MAX_C)
        return (int)((s - 8744) / 768 + 128);
    if (s <= gf->bkt_max_size_d)
        return (int)((s - BKT_MIN_D) / gf->bkt_intrvl_d + 192);
    return QRTS_GF_NO_BUCKETS - 1;
}

UWord qrts_gfalc_bucket_size(const QrtsGfAllctr* gf, int i)
{
    if (i < 64)
        return 8 * (UWord)i + 40;
    if (i < 128)
        return 128 * (UWord)i - 7640;
    if (i < 192)
        return 768 * (UWord)i - 89560;
    return (UWord)(i - 192) * gf->bkt_intrvl_d + BKT_MIN_D;
}

int qrts_gfalc_find_bucket(const QrtsGfAllctr* gf, int ix)
{
    int m = ix / 64;
    UWord main_mask = gf->bucket_mask_main & (~(UWord)0 << m);
    if (!main_mask)
        return -1;
    if (main_mask & ((UWord)1 << m)) {
        UWord sub = gf->bucket_mask_sub[m] & (~(UWord)0 << (ix % 64));
        if (sub)
            return m * 64 + __builtin_ctzll(sub);
        main_mask &= ~((UWord)1 << m);
        if (!main_mask)
            return -1;
    }
    int b = __builtin_ctzll(main_mask);
    return b * 64 + __builtin_ctzll(gf->bucket_mask_sub[b]);
}

static void gf_link(QrtsAllctr* a, QrtsBlock* blk)
{
    QrtsGfAllctr* gf = gf_of(a);
    GfFreeBlock* b = (GfFreeBlock*)blk;
    int ix = qrts_gfalc_bucket_index(gf, fsz(b));
    gf->bucket_mask_main |= (UWord)1 << (ix / 64);
    gf->bucket_mask_sub[ix / 64] |= (UWord)1 << (ix % 64);
    b->prev = nullptr;
    b->next = (GfFreeBlock*)gf->buckets[ix];
    if (b->next)
        b->next->prev = b;
    gf->buckets[ix] = blk;
}

static void gf_unlink(QrtsAllctr* a, QrtsBlock* blk)
{
    QrtsGfAllctr* gf = gf_of(a);
    GfFreeBlock* b = (GfFreeBlock*)blk;
    int ix = qrts_gfalc_bucket_index(gf, fsz(b));
    if (b->prev)
        b->prev->next = b->next;
    else
        gf->buckets[ix] = (QrtsBlock*)b->next;
    if (b->next)
        b->next->prev = b->prev;
    if (!gf->buckets[ix]) {
        gf->bucket_mask_sub[ix / 64] &= ~((UWord)1 << (ix % 64));
        if (!gf->bucket_mask_sub[ix / 64])
            gf->bucket_mask_main &= ~((UWord)1 << (ix / 64));
    }
}

static GfFreeBlock* search_bucket(QrtsGfAllctr* gf, int ix, UWord size)
{
    GfFreeBlock* b = (GfFreeBlock*)gf->buckets[ix];
    if (!b || gf->max_blk_search == 0)
        return nullptr;
    UWord min_sz = qrts_gfalc_bucket_size(gf, ix);
    UWord wanted = size > min_sz ? size : min_sz;
    GfFreeBlock* cand = nullptr;
    int cand_in_aux = 0;
    for (UWord n = 0; b && n < gf->max_blk_search; n++, b = b->next) {
        UWord sz = fsz(b);
        int in_aux = (byte*)b >= gf->last_aux_mbc_start && (byte*)b < gf->last_aux_mbc_end;
        if (sz == wanted && !in_aux)
            return b;
        if (sz >= wanted && (!cand || (cand_in_aux && !in_aux) || (cand_in_aux == in_aux && sz < fsz(cand)))) {
            cand = b;
            cand_in_aux = in_aux;
        }
    }
    return cand;
}

static QrtsBlock* gf_get_free_block(QrtsAllctr* a, UWord size, QrtsBlock* cand_blk, UWord cand_size)
{
    QrtsGfAllctr* gf = gf_of(a);
    int i = qrts_gfalc_bucket_index(gf, size);
    int j = qrts_gfalc_find_bucket(gf, i);
    if (j < 0)
        return nullptr;
    GfFreeBlock* b = search_bucket(gf, j, size);
    if (!b && j == i && i < QRTS_GF_NO_BUCKETS - 1) {
        j = qrts_gfalc_find_bucket(gf, i + 1);
        if (j < 0)
            return nullptr;
        b = search_bucket(gf, j, size);
    }
    if (!b || (cand_blk && fsz(b) >= cand_size))
        return nullptr;
    gf_unlink(a, (QrtsBlock*)b);
    return (QrtsBlock*)b;
}

// The newest carrier, unless it is the main carrier, holds the blocks used last.
static void gf_update_last_aux_mbc(QrtsAllctr* a, QrtsCarrier*)
{
    QrtsGfAllctr* gf = gf_of(a);
    QrtsCarrier* last = a->mbc_list.last;
    if (last && last != a->main_carrier) {
        gf->last_aux_mbc_start = (byte*)last;
        gf->last_aux_mbc_end = (byte*)last + qrts_crr_sz(last);
    } else {
        gf->last_aux_mbc_start = gf->last_aux_mbc_end = nullptr;
    }
}

static int gf_options(const QrtsAllctr* a, QrtsAlcuOption* out)
{
    out[0] = {"mbsd", nullptr, ((const QrtsGfAllctr*)a)->max_blk_search};
    out[1] = {"as", "gf", 0};
    return 2;
}

static int gf_try_set_dyn_param(QrtsAllctr* a, QrtsAlcuDynParam param, UWord value)
{
    // The last bucket range is sized by sbct once, at start.
    if (param == QRTS_ALCU_DYN_SBCT)
        return 0;
    return qrts_alcu_try_set_dyn_param(a, param, value);
}

QrtsAllctr* qrts_gfalc_start(QrtsGfAllctr* gf, UWord mbsd, const QrtsAllctrInit* init)
{
    memset((void*)gf, 0, sizeof(*gf));
    QrtsAllctr* a = &gf->a;
    gf->bkt_intrvl_d = qrts_gfalc_last_interval(init->sbct);
    gf->bkt_max_size_d = 64 * gf->bkt_intrvl_d + BKT_MAX_C;
    gf->max_blk_search = mbsd < 1 ? 1 : mbsd;

    a->vsn_str = "2.1";
    a->mbc_header_size = QRTS_ALCU_MBC_HEADER_SIZE;
    a->min_mbc_size = 16384;
    a->min_block_size = GF_MIN_BLOCK_SIZE;
    a->get_free_block = gf_get_free_block;
    a->link_free_block = gf_link;
    a->unlink_free_block = gf_unlink;
    a->strategy_options = gf_options;
    a->creating_mbc = gf_update_last_aux_mbc;
    a->destroying_mbc = gf_update_last_aux_mbc;
    if (!qrts_alcu_start(a, init))
        return nullptr;
    a->try_set_dyn_param = gf_try_set_dyn_param;
    return a;
}
