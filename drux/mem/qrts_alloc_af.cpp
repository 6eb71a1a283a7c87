// A fit: one list of free blocks of which only the head is ever tried; a
// block smaller than the head goes second. Constant work per operation, for
// the short-lived temporary memory of one scheduler.
#include <cstring>

#include "drux/mem/qrts_alloc_strategies.h"
#include "sys/posix/qrts_exit.h"

// Keeps free blocks on a doubly linked list whose links lie inside the blocks themselves, so the
// list needs no memory of its own. qrts_afalc_start installs the functions here as hooks of the
// general allocator, which links, unlinks and requests blocks through them.
struct AfFreeBlock {
    UWord hdr;
    QrtsCarrier* crr;
    AfFreeBlock* prev;
    AfFreeBlock* next;
};

// Four 8-byte words on a 64-bit build: a smaller block could not hold its links.
#define AF_MIN_BLOCK_SIZE 32


static inline QrtsAfAllctr* af_of(QrtsAllctr* a) { return (QrtsAfAllctr*)a; }
static inline UWord fsz(const AfFreeBlock* b) { return b->hdr & QRTS_FBLK_SZ_MASK; }

static void af_link(QrtsAllctr* a, QrtsBlock* blk)
{
    QrtsAfAllctr* af = af_of(a);
    AfFreeBlock* b = (AfFreeBlock*)blk;
    AfFreeBlock* head = (AfFreeBlock*)af->free_list;
    // With a head of 200 bytes, a block of 100 goes second, while one of 200 or 300 becomes the
    // head.
    if (head && fsz(b) < fsz(head)) {
        b->prev = head;
        b->next = head->next;
        if (head->next)
            head->next->prev = b;
        head->next = b;
        return;
    }
    b->prev = nullptr;
    b->next = head;
    if (head)
        head->prev = b;
    af->free_list = blk;
}

static void af_unlink(QrtsAllctr* a, QrtsBlock* blk)
{
    AfFreeBlock* b = (AfFreeBlock*)blk;
    if (b->prev)
        b->prev->next = b->next;
    else
        af_of(a)->free_list = (QrtsBlock*)b->next;
    if (b->next)
        b->next->prev = b->prev;
}

static QrtsBlock* af_get_free_block(QrtsAllctr* a, UWord size, QrtsBlock*, UWord)
{
    QrtsBlock* head = af_of(a)->free_list;
    // A miss does not mean that nothing fits: after freeing 300, 200 and 100 and taking the 300,
    // the head is 100, so a request for 150 gets null.
    if (!head || fsz((AfFreeBlock*)head) < size)
        return nullptr;
    af_unlink(a, head);
    return head;
}

static int af_options(const QrtsAllctr*, QrtsAlcuOption* out)
{
    out[0] = {"as", "af", 0};
    return 1;
}

QrtsAllctr* qrts_afalc_start(QrtsAfAllctr* af, const QrtsAllctrInit* init)
{
    // Must come first, as it empties the free list and would wipe the settings below.
    memset((void*)af, 0, sizeof(*af));
    QrtsAllctr* a = &af->a;
    a->vsn_str = "0.9";
    a->mbc_header_size = QRTS_ALCU_MBC_HEADER_SIZE;
    a->min_mbc_size = 16384;
    a->min_block_size = AF_MIN_BLOCK_SIZE;
    a->get_free_block = af_get_free_block;
    a->link_free_block = af_link;
    a->unlink_free_block = af_unlink;
    a->strategy_options = af_options;
    a->cache = &af->cache;
    return qrts_alcu_start(a, init) ? a : nullptr;
}
