// Block scans of an allocator instance: the stepping engine (pool, then the
// multi-block and the single-block carrier list, then the reply), and the
// two kinds of scan, allocation histograms and carrier information.
#include "drux/meminfo/qrts_alloc_blockscan.h"

#include <cstdlib>

#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/mem/qrts_alloc_cache.h"
#include "drux/mem/qrts_alloc_internal.h"
#include "drux/meminfo/qrts_alloc_info.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_held_ref.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

namespace {

// Blocks inspected per step of an instance used without a lock.
const Sint STEP_BUDGET = 8000;
// Blocks of one multi-block carrier inspected at most; the rest of the
// carrier counts as unscanned.
const int CARRIER_BLOCK_LIMIT = 16000;
// Reply entries built per step.
const Sint FINISH_BUDGET = 8000;

}  // namespace

// A step's operation: 1 more to do, 0 finished.
typedef int (*QrtsAlcuScanOp)(QrtsAlcuBlockscan* bs);

// One scan. Lives in the scan queue of the thread that owns the instance
// from the misc job that queues it until it is released; touched by that
// thread alone.
struct QrtsAlcuBlockscan {
    // Null while the thread-progress continuation of the last step is
    // pending.
    QrtsAlcuScanOp next_op;
    QrtsAlcuScanOp pending_op;  // what the continuation restores; null: finished
    QrtsAllctr* allocator;
    process* proc;  // its count raised for the scan's lifetime
    QrtsAlcuBlockscan* next;
    QrtsAuxWorkData* awdp;
    QrtsThrPrgrLaterOp lop;

    // Place marks: carrier headers of size 0 (no fetch and no scan takes
    // them) linked into a carrier list or the pool list after the carrier
    // where a step ended. A mark taken out of the pool list is not reused
    // before thread progress, so the pool scan switches to the other one.
    QrtsCarrier marks[2];
    QrtsCarrier* mark;
    int mark_linked;  // 0, or where the mark is: 1 pool, 2 a carrier list
    Sint budget;

    // The scan kind: cost of one carrier (blocks inspected), the reply,
    // the release of everything gathered when the requester is gone.
    Sint (*scan_carrier)(QrtsAlcuBlockscan* bs, QrtsCarrier* crr);
    int (*finish)(QrtsAlcuBlockscan* bs);
    void (*abort)(QrtsAlcuBlockscan* bs);

    const QrtsAlcuScanRequester* requester;
    QrtsHeldRef ref;
    int width;
    UWord start;
    UWord unscanned;  // bytes of carriers whose blocks were not all inspected

    // The reply, built over the finishing steps.
    void* reply;
    OffHeap* reply_off_heap;
    Term* hp;
    Term* hp_end;
    Term entries;
    Uint reply_words;  // counted as the entries are gathered
};

namespace {

bool requester_exiting(QrtsAlcuBlockscan* bs)
{
    return (qrts_proc_read_state(bs->proc) & QRTS_PSFLG_EXITING) != 0;
}

UWord bit_length(UWord v) { return v ? 64 - (UWord)__builtin_clzl(v) : 0; }

// The counter of a size: the bit length of size / start, at least `least`,
// capped at the last counter.
int bucket_of(const QrtsAlcuBlockscan* bs, UWord size, int least)
{
    int ix = (int)bit_length(size / bs->start);
    if (ix < least)
        ix = least;
    return ix < bs->width ? ix : bs->width - 1;
}

// Walks the blocks of a multi-block carrier, calling visit(block, size,
// free) for each, at most CARRIER_BLOCK_LIMIT of them; what is left over is
// added to *unscanned. Returns the blocks inspected.
template <typename Visit>
Sint walk_mbc(QrtsAlcuBlockscan* bs, QrtsCarrier* crr, UWord* unscanned, Visit visit)
{
    // Cached blocks look allocated: they are freed for good first, so the
    // scan sees them free as the statistics do.
    if (crr == bs->allocator->main_carrier)
        qrts_alcu_cache_flush(bs->allocator);
    QrtsBlock* blk = qrts_mbc2first_blk(bs->allocator, crr);
    for (Sint n = 1;; n++) {
        const bool free = qrts_is_free_blk(blk);
        const UWord size = free ? qrts_mbc_fblk_sz(blk) : qrts_mbc_ablk_sz(blk);
        visit(blk, size, free);
        if (qrts_is_last_blk(blk))
            return n;
        blk = qrts_next_blk(blk, size);
        if (n == CARRIER_BLOCK_LIMIT) {
            *unscanned += qrts_crr_sz(crr) - (UWord)((byte*)blk - (byte*)crr);
            return n;
        }
    }
}

// ---------------------------------------------------------------------------
// The reply

// A reply of the words counted while gathering; the finishing steps build
// into it.
void reply_begin(QrtsAlcuBlockscan* bs, Uint outer_words)
{
    Uint words = bs->reply_words + outer_words + qrts_held_ref_words(&bs->ref);
    bs->reply = bs->requester->create(words, &bs->hp, &bs->reply_off_heap);
    bs->hp_end = bs->hp + words;
    bs->entries = NIL;
}

void reply_send(QrtsAlcuBlockscan* bs, Term msg)
{
    if (bs->hp != bs->hp_end)
        QRTS_INTERNAL_ERROR("block scan reply off its size by %ld words", (long)(bs->hp_end - bs->hp));
    bs->requester->send(bs->proc, bs->reply, msg);
    bs->reply = nullptr;
}

Term reply_ref(QrtsAlcuBlockscan* bs) { return qrts_held_ref_build(&bs->ref, &bs->hp, bs->reply_off_heap); }

// Words of a counters' tuple: none for the empty tuple.
Uint counters_words(const QrtsAlcuBlockscan* bs) { return bs->width ? 1 + (Uint)bs->width : 0; }

Term counters_tuple(QrtsAlcuBlockscan* bs, const UWord* c64, const Uint32* c32)
{
    if (!bs->width)
        return QRTS_GLOBAL_LIT_EMPTY_TUPLE;
    Term* t = bs->hp;
    t[0] = make_arityval(bs->width);
    // A counter counts blocks: far below the small-integer limit.
    for (int i = 0; i < bs->width; i++)
        t[1 + i] = make_small(c64 ? c64[i] : c32[i]);
    bs->hp += 1 + bs->width;
    return make_boxed(t);
}

// ---------------------------------------------------------------------------
// Allocation histograms

// One origin and memory type: the tag word (origin atom, type number), the
// origin detail (0, a process or port id, or a module atom), and with MFA
// origins the function and arity (0 when unresolved).
struct HistNode {
    QrtsRbLinks links;
    UWord tag;
    UWord detail;
    UWord function;
    UWord arity;
    UWord counters[];  // width of them
};

struct HistScan {
    QrtsAlcuBlockscan bs;
    int flags;
    QrtsRbLinks* root;
    QrtsRbLinks* walk;  // while finishing: the next node to put in the reply
};

HistScan* hist_of(QrtsAlcuBlockscan* bs) { return (HistScan*)bs; }

int key_cmp(const HistNode* n, const UWord key[4])
{
    const UWord nk[4] = {n->tag, n->detail, n->function, n->arity};
    for (int i = 0; i < 4; i++)
        if (nk[i] != key[i])
            return nk[i] < key[i] ? -1 : 1;
    return 0;
}

// Words of one entry: its cons, {Origin, TypeName, Counters}, the counters'
// tuple, and {M, F, A} for a resolved function.
Uint hist_entry_words(const QrtsAlcuBlockscan* bs, const HistNode* n)
{
    return 2 + 4 + counters_words(bs) + (n->function ? 4 : 0);
}

void hist_record(HistScan* hs, QrtsBlock* blk, UWord size)
{
    const UWord* tagw = (const UWord*)((byte*)blk + size) - 2;
    UWord key[4] = {tagw[0], tagw[1], 0, 0};
    Term detail = (Term)key[1];
    if (detail && is_immed(detail)) {
        bool keep = (is_internal_pid(detail) && (hs->flags & QRTS_ALCU_HIST_KEEP_PIDS)) ||
                    (is_internal_port(detail) && (hs->flags & QRTS_ALCU_HIST_KEEP_PORTS));
        if (!keep)
            key[1] = 0;
    } else if (detail) {
        // A code address: the function it lies in.
        Term module, function;
        Uint arity;
        const bool found = hs->bs.requester->function_of((const void*)detail, &module, &function, &arity);
        key[1] = found ? module : 0;
        if (found && (hs->flags & QRTS_ALCU_HIST_KEEP_MFA)) {
            key[2] = function;
            key[3] = arity;
        }
    }

    QrtsRbLinks* parent = nullptr;
    bool right = false;
    HistNode* node = nullptr;
    for (QrtsRbLinks* at = hs->root; at;) {
        HistNode* n = (HistNode*)at;
        int c = key_cmp(n, key);
        if (c == 0) {
            node = n;
            break;
        }
        parent = at;
        right = c < 0;
        at = right ? at->right : at->left;
    }
    if (!node) {
        node = (HistNode*)calloc(1, sizeof(HistNode) + (size_t)hs->bs.width * sizeof(UWord));
        if (!node)
            QRTS_INTERNAL_ERROR("no memory for a block histogram");
        node->tag = key[0];
        node->detail = key[1];
        node->function = key[2];
        node->arity = key[3];
        qrts_rb_insert(&hs->root, parent, right, &node->links);
        hs->bs.reply_words += hist_entry_words(&hs->bs, node);
    }
    if (hs->bs.width)
        node->counters[bucket_of(&hs->bs, size, 0)]++;
}

Sint hist_scan_carrier(QrtsAlcuBlockscan* bs, QrtsCarrier* crr)
{
    HistScan* hs = hist_of(bs);
    if (qrts_is_sbc(crr)) {
        QrtsBlock* blk = qrts_sbc2blk(crr);
        if (blk->hdr & QRTS_BLK_TAGGED)
            hist_record(hs, blk, qrts_blk_sz(blk));
        return 1;
    }
    return walk_mbc(bs, crr, &bs->unscanned, [&](QrtsBlock* blk, UWord size, bool free) {
        if (!free && (blk->hdr & QRTS_BLK_TAGGED))
            hist_record(hs, blk, size);
    });
}

// The entries, one per node in post-order (a node after its subtrees, so
// that it is freed after the walk has left it), each put in front.
int hist_finish(QrtsAlcuBlockscan* bs)
{
    HistScan* hs = hist_of(bs);
    if (!bs->reply) {
        Uint outer = 0;
        qrts_bld_tuple(nullptr, &outer, 3, NIL, qrts_bld_uword(nullptr, &outer, bs->unscanned), NIL);
        reply_begin(bs, outer);
        hs->walk = hs->root ? qrts_rb_postorder_first(hs->root) : nullptr;
        hs->root = nullptr;  // freed as it is walked
    }
    for (Sint budget = FINISH_BUDGET; hs->walk && budget > 0; budget--) {
        HistNode* node = (HistNode*)hs->walk;
        Term origin;
        if (node->function)
            origin = qrts_bld_tuple(&bs->hp, nullptr, 3, (Term)node->detail, (Term)node->function,
                                    make_small(node->arity));
        else if (node->detail)
            origin = (Term)node->detail;
        else
            origin = make_atom(node->tag >> 8);
        Term counters = counters_tuple(bs, node->counters, nullptr);
        Term entry = qrts_bld_tuple(&bs->hp, nullptr, 3, origin,
                                    qrts_alcu_type_name_atom((unsigned)(node->tag & 255)), counters);
        bs->entries = qrts_bld_cons(&bs->hp, nullptr, entry, bs->entries);
        // The next node of the walk is found from n's parent, which is
        // walked after n: n itself is not looked at again.
        hs->walk = qrts_rb_postorder_next(&node->links);
        free(node);
    }
    if (hs->walk)
        return 1;
    Term ref = reply_ref(bs);
    Term msg = qrts_bld_tuple(&bs->hp, nullptr, 3, ref, qrts_bld_uword(&bs->hp, nullptr, bs->unscanned), bs->entries);
    reply_send(bs, msg);
    return 0;
}

void hist_abort(QrtsAlcuBlockscan* bs)
{
    HistScan* hs = hist_of(bs);
    QrtsRbLinks* n = hs->walk;
    if (hs->root)
        n = qrts_rb_postorder_first(hs->root);
    while (n) {
        QrtsRbLinks* next = qrts_rb_postorder_next(n);
        free(n);
        n = next;
    }
    hs->root = hs->walk = nullptr;
}

// ---------------------------------------------------------------------------
// Carrier information

// One carrier.
struct CarrierRecord {
    CarrierRecord* next;
    UWord size;
    UWord unscanned;
    int in_pool;
    int homecoming;
    UWord blocks[QRTS_ALCU_NO_ALLOCATORS];
    UWord blocks_size[QRTS_ALCU_NO_ALLOCATORS];
    Uint32 free_counters[];  // width of them
};

struct CarrierScan {
    QrtsAlcuBlockscan bs;
    CarrierRecord* records;
};

CarrierScan* crr_scan_of(QrtsAlcuBlockscan* bs) { return (CarrierScan*)bs; }

Sint crr_scan_carrier(QrtsAlcuBlockscan* bs, QrtsCarrier* crr)
{
    CarrierScan* cs = crr_scan_of(bs);
    CarrierRecord* r =
        (CarrierRecord*)calloc(1, sizeof(CarrierRecord) + (size_t)bs->width * sizeof(Uint32));
    if (!r)
        QRTS_INTERNAL_ERROR("no memory for carrier information");
    UWord flags;
    (void)qrts_crr_owner(crr, &flags);
    r->size = qrts_crr_sz(crr);
    r->in_pool = (flags & QRTS_CRR_IN_POOL) != 0;
    r->homecoming = (flags & QRTS_CRR_HOMECOMING) != 0;
    Sint cost;
    if (qrts_is_sbc(crr)) {
        int ix = qrts_alcu_stat_ix(bs->allocator);
        r->blocks[ix] = 1;
        r->blocks_size[ix] = r->size;
        cost = 1;
    } else {
        for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
            r->blocks[i] = crr->cpool.blocks[i];
            r->blocks_size[i] = crr->cpool.blocks_size[i];
        }
        cost = walk_mbc(bs, crr, &r->unscanned, [&](QrtsBlock*, UWord size, bool free) {
            if (free && bs->width)
                r->free_counters[bucket_of(bs, size, 1)]++;
        });
    }
    // Its cons, the 7-tuple, the counters' tuple, a cons and a 3-tuple per
    // allocator holding blocks, and the integers beyond the small range.
    Uint words = 2 + 7 + counters_words(bs);
    qrts_bld_uword(nullptr, &words, r->size);
    qrts_bld_uword(nullptr, &words, r->unscanned);
    for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++) {
        if (r->blocks[i]) {
            words += 2 + 4;
            qrts_bld_uword(nullptr, &words, r->blocks[i]);
            qrts_bld_uword(nullptr, &words, r->blocks_size[i]);
        }
    }
    bs->reply_words += words;
    r->next = cs->records;
    cs->records = r;
    return cost;
}

int crr_finish(QrtsAlcuBlockscan* bs)
{
    CarrierScan* cs = crr_scan_of(bs);
    if (!bs->reply)
        reply_begin(bs, 3);
    Term** hpp = &bs->hp;
    const Term name = qrts_alcu_alloc_name_atom(bs->allocator->alloc_no);
    for (Sint budget = FINISH_BUDGET; cs->records && budget >= 0; budget--) {
        CarrierRecord* r = cs->records;
        Term blocks = NIL;
        for (int i = 0; i < QRTS_ALCU_NO_ALLOCATORS; i++)
            if (r->blocks[i])
                blocks = qrts_bld_cons(hpp, nullptr,
                                       qrts_bld_tuple(hpp, nullptr, 3, qrts_alcu_alloc_name_atom(i + 1),
                                                      qrts_bld_uword(hpp, nullptr, r->blocks[i]),
                                                      qrts_bld_uword(hpp, nullptr, r->blocks_size[i])),
                                       blocks);
        Term size = qrts_bld_uword(hpp, nullptr, r->size);
        Term unscanned = qrts_bld_uword(hpp, nullptr, r->unscanned);
        Term counters = counters_tuple(bs, nullptr, r->free_counters);
        Term entry = qrts_bld_tuple(hpp, nullptr, 6, name, r->in_pool ? am_true : am_false, size, unscanned, blocks,
                                    counters);
        bs->entries = qrts_bld_cons(hpp, nullptr, entry, bs->entries);
        cs->records = r->next;
        free(r);
    }
    if (cs->records)
        return 1;
    Term ref = reply_ref(bs);
    reply_send(bs, qrts_bld_tuple(hpp, nullptr, 2, ref, bs->entries));
    return 0;
}

void crr_abort(QrtsAlcuBlockscan* bs)
{
    CarrierScan* cs = crr_scan_of(bs);
    while (CarrierRecord* r = cs->records) {
        cs->records = r->next;
        free(r);
    }
}

// ---------------------------------------------------------------------------
// Stepping

int op_finish(QrtsAlcuBlockscan* bs)
{
    if (requester_exiting(bs)) {
        bs->abort(bs);
        if (bs->reply) {
            bs->requester->drop(bs->reply);
            bs->reply = nullptr;
        }
        return 0;
    }
    return bs->finish(bs);
}

// Scans a carrier list from its first carrier, or from after the mark a
// step left in it.
int scan_list(QrtsAlcuBlockscan* bs, QrtsCarrier** first, QrtsCarrier** last)
{
    QrtsCarrier* crr = *first;
    if (bs->mark_linked) {
        crr = bs->mark->next;
        qrts_alcu_unlink_carrier(first, last, bs->mark);
        bs->mark_linked = 0;
    }
    for (; crr; crr = crr->next) {
        if (requester_exiting(bs))
            return 0;
        if (crr->chdr <= QRTS_CRR_FLAGS)
            continue;  // another scan's mark
        bs->budget -= bs->scan_carrier(bs, crr);
        if (bs->budget <= 0) {
            QrtsCarrier* m = bs->mark;
            m->prev = crr;
            m->next = crr->next;
            if (crr->next)
                crr->next->prev = m;
            else
                *last = m;
            crr->next = m;
            bs->mark_linked = 2;
            return 1;
        }
    }
    return 0;
}

int op_sbc_scan(QrtsAlcuBlockscan* bs)
{
    if (scan_list(bs, &bs->allocator->sbc_list.first, &bs->allocator->sbc_list.last))
        return 1;
    bs->next_op = op_finish;
    return 1;
}

int op_mbc_scan(QrtsAlcuBlockscan* bs)
{
    if (scan_list(bs, &bs->allocator->mbc_list.first, &bs->allocator->mbc_list.last))
        return 1;
    bs->next_op = op_sbc_scan;
    bs->mark->chdr = QRTS_CRR_SBC;  // the header of a single-block carrier of size 0
    return 1;
}

// The pool holds the carriers this instance created that others gave up:
// each is scanned while marked busy, so that nobody fetches it or frees
// into it meanwhile.
int op_pool_scan(QrtsAlcuBlockscan* bs)
{
    QrtsAllctr* a = bs->allocator;
    QrtsCarrier* sentinel = a->cpool.sentinel;
    QrtsCarrier* crr;
    if (bs->mark_linked) {
        QrtsCarrier* m = bs->mark;
        // Acquire: the successor's links are seen.
        crr = (QrtsCarrier*)(qthr_atomic_read_acqb(&m->cpool.next) & ~(Sint)3);
        qrts_alcu_cpool_unlink(m);
        bs->mark_linked = 0;
        bs->mark = m == &bs->marks[0] ? &bs->marks[1] : &bs->marks[0];
    } else {
        // Acquire: as above.
        crr = (QrtsCarrier*)(qthr_atomic_read_acqb(&sentinel->cpool.next) & ~(Sint)3);
    }
    for (; crr != sentinel && !requester_exiting(bs);
         // Acquire: as above; the link marks are stripped.
         crr = (QrtsCarrier*)(qthr_atomic_read_acqb(&crr->cpool.next) & ~(Sint)3)) {
        if (crr->cpool.orig_allctr != a)
            continue;
        // Relaxed first read: the compare-and-swap decides.
        Sint w = qthr_atomic_read(&crr->allctr);
        if (!(w & (Sint)QRTS_CRR_IN_POOL) || (w & (Sint)QRTS_CRR_BUSY))
            continue;
        // Acquire: the blocks as the carrier's last user left them are seen.
        if (qthr_atomic_cmpxchg_acqb(&crr->allctr, w | (Sint)QRTS_CRR_BUSY, w) != w)
            continue;
        int stop = 0;
        if (crr->chdr > QRTS_CRR_FLAGS) {
            bs->budget -= bs->scan_carrier(bs, crr);
            if (bs->budget < 1) {
                qrts_alcu_cpool_link_after(crr, bs->mark);
                bs->mark_linked = 1;
                stop = 1;
            }
        }
        // Release: the reads of the carrier are done before another thread
        // may take it.
        qthr_atomic_read_band_relb(&crr->allctr, ~(Sint)QRTS_CRR_BUSY);
        if (stop)
            return 1;
    }
    bs->next_op = op_mbc_scan;
    bs->mark->chdr = 0;
    return 1;
}

// Takes the finished first scan of the thread's queue out and frees it.
void release_scan(QrtsAuxWorkData* awdp, QrtsAlcuBlockscan* bs)
{
    awdp->blockscan.first = bs->next;
    if (!bs->next)
        awdp->blockscan.last = nullptr;
    qrts_proc_dec_refc(bs->proc);
    qrts_held_ref_release(&bs->ref);
    free(bs);
}

// The continuation of a step on a scheduler, after thread progress: place
// marks that left the pool list may be reused, and a finished scan freed.
void step_done(void* vbs)
{
    QrtsAlcuBlockscan* bs = (QrtsAlcuBlockscan*)vbs;
    QrtsAuxWorkData* awdp = bs->awdp;
    if (bs->pending_op)
        bs->next_op = bs->pending_op;
    else
        release_scan(awdp, bs);
    qrts_more_yield_aux_work(awdp);
}

// Runs on the owning thread: the scan joins its queue.
void queue_scan(void* vbs)
{
    QrtsAlcuBlockscan* bs = (QrtsAlcuBlockscan*)vbs;
    QrtsAuxWorkData* awdp = qrts_get_aux_work_data();
    bs->awdp = awdp;
    if (awdp->blockscan.last)
        awdp->blockscan.last->next = bs;
    else
        awdp->blockscan.first = bs;
    awdp->blockscan.last = bs;
    qrts_more_yield_aux_work(awdp);
}

// The instance of alloc_no serving sched_id, or null when there is none.
QrtsAllctr* scanned_instance(int alloc_no, int sched_id)
{
    if (alloc_no < QRTS_ALC_A_SYS_ALLOC || alloc_no >= QRTS_ALC_A_COUNT)
        return nullptr;
    const QrtsAllctrInfo* info = &qrts_allctrs_info[alloc_no];
    if (!info->enabled || !info->alloc_util || sched_id < 0 || sched_id >= qrts_no_aux_work_threads)
        return nullptr;
    if (!info->thr_spec)
        return sched_id == 0 ? (QrtsAllctr*)info->extra : nullptr;
    const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[alloc_no];
    return sched_id < ts->size ? ts->allctr[sched_id] : nullptr;
}

// A width cut to what sizes can fill; a start that cannot divide by zero.
void sound_histogram(int* width, Sint* start)
{
    if (*width < 0)
        *width = 0;
    if (*width > QRTS_ALCU_BLOCKSCAN_MAX_WIDTH)
        *width = QRTS_ALCU_BLOCKSCAN_MAX_WIDTH;
    if (*start < 1)
        *start = 1;
}

// A kind of scan: the size of its state and its functions.
struct ScanKind {
    size_t state_size;
    Sint (*scan_carrier)(QrtsAlcuBlockscan* bs, QrtsCarrier* crr);
    int (*finish)(QrtsAlcuBlockscan* bs);
    void (*abort)(QrtsAlcuBlockscan* bs);
};

const ScanKind hist_kind = {sizeof(HistScan), hist_scan_carrier, hist_finish, hist_abort};
const ScanKind carrier_kind = {sizeof(CarrierScan), crr_scan_carrier, crr_finish, crr_abort};

// A new scan of kind k of the instance of alloc_no serving sched_id; null
// when there is no such instance or ref is not a local reference.
QrtsAlcuBlockscan* new_scan(const ScanKind* k, const QrtsAlcuScanRequester* requester, process* p, int alloc_no,
                            int sched_id, int width, Sint start, Term ref)
{
    QrtsAllctr* a = scanned_instance(alloc_no, sched_id);
    if (!a)
        return nullptr;
    QrtsAlcuBlockscan* bs = (QrtsAlcuBlockscan*)calloc(1, k->state_size);
    if (!bs)
        QRTS_INTERNAL_ERROR("no memory for a block scan");
    if (!qrts_held_ref_init(&bs->ref, ref)) {
        free(bs);
        return nullptr;
    }
    bs->requester = requester;
    bs->scan_carrier = k->scan_carrier;
    bs->finish = k->finish;
    bs->abort = k->abort;
    bs->allocator = a;
    bs->proc = p;
    sound_histogram(&width, &start);
    bs->width = width;
    bs->start = (UWord)start;
    return bs;
}

// Queues the scan on the thread that owns its instance.
int start_scan(QrtsAlcuBlockscan* bs, int sched_id)
{
    QrtsAllctr* a = bs->allocator;
    qrts_alcu_init_atoms(a);
    qrts_proc_inc_refc(bs->proc);
    for (QrtsCarrier& m : bs->marks) {
        // Owned by the instance and busy, never in-pool: no fetch takes it.
        qthr_atomic_init(&m.allctr, (Sint)a | (Sint)QRTS_CRR_BUSY);
        m.cpool.orig_allctr = a;
        m.cpool.thr_prgr = QRTS_THR_PRGR_WAITING;
        m.cpool.state = QRTS_CRR_STATE_HOME;
    }
    bs->mark = &bs->marks[0];
    bs->next_op = qrts_alcu_cpool_enabled(a) ? op_pool_scan : op_mbc_scan;
    qrts_schedule_misc_aux_work(sched_id, queue_scan, bs);
    return 1;
}

}  // namespace

int qrts_alcu_gather_alloc_histograms(const QrtsAlcuScanRequester* requester, process* p, int alloc_no, int sched_id,
                                      int width, Sint start, int flags, Term ref)
{
    QrtsAlcuBlockscan* bs = new_scan(&hist_kind, requester, p, alloc_no, sched_id, width, start, ref);
    if (!bs)
        return 0;
    hist_of(bs)->flags = flags;
    return start_scan(bs, sched_id);
}

int qrts_alcu_gather_carrier_info(const QrtsAlcuScanRequester* requester, process* p, int alloc_no, int sched_id,
                                  int width, Sint start, Term ref)
{
    QrtsAlcuBlockscan* bs = new_scan(&carrier_kind, requester, p, alloc_no, sched_id, width, start, ref);
    if (!bs)
        return 0;
    // Free blocks are measured in units of twice the start.
    bs->start *= 2;
    return start_scan(bs, sched_id);
}

void qrts_alcu_blockscan_init(QrtsAuxWorkData* awdp)
{
    awdp->blockscan.first = nullptr;
    awdp->blockscan.last = nullptr;
}

int qrts_handle_yielded_alcu_blockscan(QrtsAuxWorkData* awdp)
{
    QrtsAlcuBlockscan* bs = awdp->blockscan.first;
    if (!bs || !bs->next_op)
        return 0;
    QrtsAllctr* a = bs->allocator;
    bs->budget = a->thread_safe ? 1 : STEP_BUDGET;
    QrtsAlcuScanOp op = bs->next_op;
    int more;
    if (op == op_finish) {
        // The reply reads only what was gathered; it allocates, which a
        // thread-safe instance's mutex must not be held for.
        more = op(bs);
    } else {
        qrts_alcu_lock(a);
        more = op(bs);
        qrts_alcu_unlock(a);
    }

    if (awdp->esdp) {
        bs->pending_op = more ? bs->next_op : nullptr;
        bs->next_op = nullptr;
        qrts_schedule_thr_prgr_later_op(step_done, bs, &bs->lop);
        return 0;
    }
    if (more)
        return 1;
    // A thread without scheduler data serves thread-safe instances only,
    // which have no pool: no place mark of this scan is in a shared list.
    release_scan(awdp, bs);
    return awdp->blockscan.first != nullptr;
}
