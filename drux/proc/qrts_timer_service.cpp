// The timer service: timer objects and their references, wheel and
// high-level timers, the time tree with its same-time lists, cancellation
// across schedulers and callback timers.
#include "drux/proc/qrts_timer_service.h"

#include <cstddef>

#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_kinds.h"
#include "drux/proc/qrts_timer_owner.h"
#include "sys/posix/qrts_exit.h"

// High-level timers fired per call of the service's wheel callback, and
// cancelled timers deleted per aux-work call.
#define HLT_FIRE_PER_CALL 100
#define CANCELED_PER_CALL 100
#define PRE_ALC_BLOCKS 100

// Written at start-up, read without locks after.
static QrtsSspa* tw_timer_pre_alc;
static QrtsSspa* btm_pre_alc;
static QrtsSchedulerData** schedulers;  // by number - 1, as they start

// Must run before any scheduler registers or creates a timer, as both use what is made here. The
// table starts out all null, which lets qrts_debug_callback_timer_foreach pass over schedulers
// that have not registered yet.
void qrts_hl_timer_init(void)
{
    // The count is per scheduler: the pre-allocator sizes each pool from it
    // (a count times the schedulers would grow with their square).
    tw_timer_pre_alc = qrts_sspa_create(sizeof(QrtsTWTimer), PRE_ALC_BLOCKS, qrts_no_schedulers, "tw_timer");
    btm_pre_alc = qrts_sspa_create(sizeof(QrtsBifTimer), PRE_ALC_BLOCKS, qrts_no_schedulers, "bif_timer");
    schedulers = (QrtsSchedulerData**)qrts_alloc_permanent_cache_aligned(
        QRTS_ALC_T_TIMER_SERVICE, sizeof(QrtsSchedulerData*) * (Uint)qrts_no_schedulers);
    for (int i = 0; i < qrts_no_schedulers; i++)
        schedulers[i] = nullptr;
}

// Scheduler numbers count from 1, so scheduler 3 is entry 2. The scheduler must already be
// registered with its service in place, as both pointers are followed straight away.
QrtsTimerService* qrts_tmr_service(Uint no)
{
    return schedulers[no - 1]->timer_service;
}

void qrts_tmr_register_scheduler(QrtsSchedulerData* esdp)
{
    schedulers[esdp->no - 1] = esdp;
}

// arg is the scheduler number itself cast to a pointer, not an address, so there is nothing behind
// it to keep alive or to free.
static void notify_canceled(void* arg)
{
    qrts_notify_canceled_timer((Uint)(UWord)arg);
}

QrtsTimerService* qrts_create_timer_service(QrtsSchedulerData* esdp)
{
    QrtsTimerService* srv =
        (QrtsTimerService*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_TIMER_SERVICE, sizeof(QrtsTimerService));
    srv->time_tree = nullptr;
    srv->btm_tree = nullptr;
    srv->next_timer = nullptr;
    srv->yield_timer = nullptr;
    // Marks the element as outside the wheel, so that the first arm_service does not try to cancel
    // something that was never set.
    srv->elem.slot = QRTS_TW_INACTIVE_SLOT;
    QrtsThrQInit init = {};
    init.live_queue = QRTS_THR_Q_LIVE_LONG;
    init.live_objects = QRTS_THR_Q_LIVE_SHORT;
    // The owner's number, not the calling thread's: the queue's first
    // element wakes the owner, the only thread that dequeues.
    init.arg = (void*)(UWord)esdp->no;
    init.notify = notify_canceled;
    init.auto_finalize_dequeue = 1;
    qrts_thr_q_initialize(&srv->canceled_queue, &init);
    return srv;
}

Uint qrts_timer_type_size(QrtsAlcType type)
{
    switch (type) {
    case QRTS_ALC_T_LL_PTIMER:
        return sizeof(QrtsTWTimer);
    case QRTS_ALC_T_HL_PTIMER:
        return sizeof(QrtsHLTimer);
    case QRTS_ALC_T_BIF_TIMER:
        return sizeof(QrtsBifTimer);
    default:
        QRTS_INTERNAL_ERROR("Unknown type");
    }
}

Uint qrts_bif_timer_memory_size(void)
{
    return 0;
}

// ---------------------------------------------------------------------------
// References and release

static QrtsHLTimer* hlt_of(QrtsRbLinks* l)
{
    // Goes from the embedded tree links back to the timer around them. Use it on tree links alone:
    // the left and right pointers of a same-time list hold the address of the timer itself, cast
    // to a links pointer, and are cast straight back.
    return (QrtsHLTimer*)((char*)l - offsetof(QrtsHLTimer, time));
}

Sint64 qrts_tmr_timeout_pos(const QrtsTmrHead* tmr)
{
    if (tmr->flags & QRTS_TMR_HIGH_LEVEL)
        return ((const QrtsHLTimer*)tmr)->timeout;
    return ((const QrtsTWTimer*)tmr)->tw.timeout_pos;
}

static QrtsAlcType timer_type(const QrtsTmrHead* tmr)
{
    // The BIF flag is tested first because a BIF timer may be high-level too, and both forms are
    // allocated as the same type and size.
    if (tmr->flags & QRTS_TMR_BIF)
        return QRTS_ALC_T_BIF_TIMER;
    return (tmr->flags & QRTS_TMR_HIGH_LEVEL) ? QRTS_ALC_T_HL_PTIMER : QRTS_ALC_T_LL_PTIMER;
}

// The pre-allocator a timer's block may come from: BIF timers that took a
// block from theirs, and every wheel timer of the other kinds (a block from
// outside the pre-allocator's area goes back to the allocator).
static QrtsSspa* pre_alc_of(const QrtsTmrHead* tmr)
{
    if (tmr->flags & QRTS_TMR_BIF)
        return (tmr->flags & QRTS_TMR_PRE_ALCD) ? btm_pre_alc : nullptr;
    return (tmr->flags & QRTS_TMR_HIGH_LEVEL) ? nullptr : tw_timer_pre_alc;
}

// Frees the memory; runs after thread progress, on the scheduler that
// dropped the last reference.
static void free_timer_memory(void* vtmr)
{
    QrtsTmrHead* tmr = (QrtsTmrHead*)vtmr;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // Pools are indexed by number - 1, so scheduler 3 frees to pool 2; a thread without a
    // scheduler number passes -1.
    int ix = esdp && esdp->no ? (int)esdp->no - 1 : -1;
    QrtsAlcType type = timer_type(tmr);
    if (QrtsSspa* sspa = pre_alc_of(tmr))
        qrts_sspa_free(sspa, ix, tmr, type);
    else
        qrts_free(type, tmr);
}

// The later-operation record lives in the freed timer: a dead timer's
// fields after the head are no longer read by anyone.
static_assert(sizeof(QrtsTWTimer) >= sizeof(QrtsTmrHead) + sizeof(QrtsThrPrgrLaterOp));

void qrts_tmr_dec_refc(QrtsTmrHead* tmr)
{
    // Release on the decrement, acquire once it reached 0: whatever the other
    // holders did with the timer happens before its release.
    if (qthr_atomic32_dec_read_relb(&tmr->refc) != 0)
        return;
    qthr_atomic32_read_acqb(&tmr->refc);
    // The head must stay readable until the memory is freed: the flags tell which reference to
    // give back here and which allocator to use in free_timer_memory. That is why the
    // later-operation record is placed directly behind the head and not over it.
    if (tmr->flags & QRTS_TMR_PROC)
        qrts_timer_proc_dec_refc(tmr->receiver.proc);
    else if (tmr->flags & QRTS_TMR_PORT)
        qrts_timer_port_dec_refc(tmr->receiver.port);
    if (tmr->flags & QRTS_TMR_BIF)
        qrts_btm_release((QrtsBifTimer*)tmr);
    QrtsThrPrgrLaterOp* lop = (QrtsThrPrgrLaterOp*)(tmr + 1);
    qrts_schedule_thr_prgr_later_cleanup_op(free_timer_memory, tmr, lop, qrts_timer_type_size(timer_type(tmr)));
}

// ---------------------------------------------------------------------------
// Firing

static void fire_kind(QrtsSchedulerData* esdp, QrtsTmrHead* tmr)
{
    // BIF must be tested before PROC: a BIF timer aimed at a pid carries both flags, and testing
    // PROC first would treat it as a receive timer.
    if (tmr->flags & QRTS_TMR_BIF)
        qrts_btm_timeout(esdp, (QrtsBifTimer*)tmr);
    else if (tmr->flags & QRTS_TMR_PROC)
        qrts_proc_timer_timeout(tmr);
    else if (tmr->flags & QRTS_TMR_PORT)
        qrts_port_timer_timeout(tmr);
}

static void tw_timeout(void* vtmr)
{
    QrtsTmrHead* tmr = (QrtsTmrHead*)vtmr;
    if (tmr->flags & QRTS_TMR_CALLBACK) {
        // The function and its argument are copied out first because a callback timer has a single
        // reference: dropping it releases the timer, so nothing may be read from it afterwards.
        // The callback therefore runs with its timer already given up.
        void (*callback)(void*) = tmr->receiver.callback;
        void* arg = tmr->cb_arg;
        qrts_tmr_dec_refc(tmr);
        callback(arg);
        return;
    }
    fire_kind(qrts_get_scheduler_data(), tmr);
    qrts_tmr_dec_refc(tmr);  // the wheel's
}

static void hlt_fire(QrtsSchedulerData* esdp, QrtsHLTimer* tmr)
{
    if (tmr->head.flags & QRTS_TMR_CALLBACK) {
        void (*callback)(void*) = tmr->head.receiver.callback;
        void* arg = tmr->head.cb_arg;
        // The mark goes in before the reference is dropped. For a timer that still has a holder,
        // it makes a later hlt_delete return at once and not drop the tree's reference a second
        // time.
        tmr->time.parent = QRTS_HLT_NO_TREE;
        qrts_tmr_dec_refc(&tmr->head);
        callback(arg);
        return;
    }
    fire_kind(esdp, &tmr->head);
    tmr->time.parent = QRTS_HLT_NO_TREE;
    qrts_tmr_dec_refc(&tmr->head);  // the tree's
}

static void arm_service(QrtsSchedulerData* esdp, QrtsTimerService* srv, QrtsHLTimer* next);

// The service's wheel callback: fires the earliest high-level timers.
static void hlt_service_timeout(void* vesdp)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)vesdp;
    QrtsTimerService* srv = esdp->timer_service;
    // A set yield_timer means an earlier call stopped partway through this node's list. The node
    // has left the tree by then, so the work must resume from this pointer and not from
    // next_timer.
    QrtsHLTimer* node = srv->yield_timer;
    if (!node) {
        node = srv->next_timer;
        qrts_rb_delete(&srv->time_tree, &node->time);
        // While its list is being fired the node counts as out of the tree, so hlt_delete leaves
        // it alone and the tree's reference stays until hlt_fire drops it. This keeps yield_timer
        // valid between calls. A new timer with the same time-out cannot join this list either; it
        // becomes a tree node of its own.
        node->time.parent = QRTS_HLT_NO_TREE;
    }
    // Members of the same-time list first, in the order they were added.
    for (int fired = 0; node->same_time; fired++) {
        // Example: a node with 250 members takes three calls. The first two fire 100 members each
        // and yield; the third fires the last 50 and then the node. The loop condition is tested
        // first, so a node with exactly 100 members finishes in one call, 101 timers in all.
        if (fired == HLT_FIRE_PER_CALL) {
            // The rest in the next bump: armed at once, the element would be
            // fired again by this bump while its budget lasts (100 times),
            // firing 100 times as many timers as a call may.
            srv->yield_timer = node;
            qrts_twheel_set_timer(esdp->timer_wheel, &srv->elem, hlt_service_timeout, esdp,
                                  esdp->timer_wheel->pos + 1);
            return;
        }
        QrtsHLTimer* m = node->same_time;
        // The list is a ring in which left is the next member and right the previous one. The
        // member is unlinked before it is fired, so the list is consistent if firing it creates or
        // cancels other timers.
        QrtsHLTimer* next = (QrtsHLTimer*)m->time.left;
        if (next == m) {
            node->same_time = nullptr;
        } else {
            QrtsHLTimer* last = (QrtsHLTimer*)m->time.right;
            last->time.left = (QrtsRbLinks*)next;
            next->time.right = (QrtsRbLinks*)last;
            // Only the first member carries the address of the list's head pointer, so the duty
            // passes to the new first one. Without it, hlt_delete could not update same_time when
            // that member is cancelled.
            next->time.parent = (UWord)&node->same_time | QRTS_HLT_IN_LIST;
            node->same_time = next;
        }
        hlt_fire(esdp, m);
    }
    srv->yield_timer = nullptr;
    hlt_fire(esdp, node);
    // The node is gone, so the service moves on to the earliest timer left in the tree, including
    // those added while the list was being fired. With an empty tree it stays unarmed.
    QrtsRbLinks* first = qrts_rb_first(srv->time_tree);
    arm_service(esdp, srv, first ? hlt_of(first) : nullptr);
}

static void arm_service(QrtsSchedulerData* esdp, QrtsTimerService* srv, QrtsHLTimer* next)
{
    // One wheel element serves all high-level timers of the scheduler, so it has to leave its old
    // position before it gets a new one. A null next leaves it idle until a timer is created.
    if (srv->elem.slot != QRTS_TW_INACTIVE_SLOT)
        qrts_twheel_cancel_timer(esdp->timer_wheel, &srv->elem);
    srv->next_timer = next;
    if (next)
        qrts_twheel_set_timer(esdp->timer_wheel, &srv->elem, hlt_service_timeout, esdp, next->timeout);
}

// ---------------------------------------------------------------------------
// Creation

static void init_head(QrtsSchedulerData* esdp, QrtsTmrHead* h, Uint32 flags, int kind, void* rcvrp, Term rcvr,
                      void (*callback)(void*), void* arg)
{
    // The owner's number shares one word with the flag bits. It decides where a cancellation is
    // carried out, so a timer stays with the scheduler that created it.
    h->flags = (Uint32)esdp->no | flags;
    h->cb_arg = nullptr;
    // One reference belongs to the wheel or the time tree. Kinds that start with 2 have a second
    // one for whoever holds the timer, which delete_canceled drops on cancellation.
    Sint32 refc = 1;
    switch (kind) {
    case QRTS_TMR_KIND_CALLBACK:
        h->flags |= QRTS_TMR_CALLBACK;
        h->cb_arg = arg;
        h->receiver.callback = callback;
        break;
    case QRTS_TMR_KIND_PORT:
        h->flags |= QRTS_TMR_PORT;
        h->receiver.port = (Port*)rcvrp;
        qrts_timer_port_inc_refc(h->receiver.port);
        refc = 2;
        break;
    case QRTS_TMR_KIND_PROC:
        h->flags |= QRTS_TMR_PROC;
        h->receiver.proc = (process*)rcvrp;
        qrts_timer_proc_inc_refc(h->receiver.proc);
        refc = 2;
        break;
    case QRTS_TMR_KIND_BIF:
        h->flags |= QRTS_TMR_BIF;
        if (is_atom(rcvr)) {
            h->flags |= QRTS_TMR_REG_NAME;
            h->receiver.name = rcvr;
        } else {
            // The process (found by the caller) is recorded once the timer
            // is in its tree; its reference comes with it.
            h->flags |= QRTS_TMR_PROC;
            h->receiver.proc = nullptr;
            refc = 2;
        }
        break;
    default:
        QRTS_INTERNAL_ERROR("Unsupported timer type");
    }
    qthr_atomic32_init(&h->refc, refc);
}

static void* alloc_timer(QrtsSchedulerData* esdp, int kind, bool high_level, int pre_alloc, Uint32* flags)
{
    // The pools belong to normal schedulers, one each, so any other caller goes to the general
    // allocator. So does a normal scheduler whose pool gives no block.
    bool on_sched = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL;
    if (kind == QRTS_TMR_KIND_BIF) {
        if (pre_alloc && on_sched) {
            // The flag is set only when the pool really supplied the block, because pre_alc_of
            // relies on it to choose where a BIF timer's memory goes back.
            void* blk = qrts_sspa_alloc(btm_pre_alc, (int)esdp->no - 1);
            if (blk) {
                *flags |= QRTS_TMR_PRE_ALCD;
                return blk;
            }
        }
        return qrts_alloc(QRTS_ALC_T_BIF_TIMER, sizeof(QrtsBifTimer));
    }
    if (high_level)
        return qrts_alloc(QRTS_ALC_T_HL_PTIMER, sizeof(QrtsHLTimer));
    void* blk = on_sched ? qrts_sspa_alloc(tw_timer_pre_alc, (int)esdp->no - 1) : nullptr;
    return blk ? blk : qrts_alloc(QRTS_ALC_T_LL_PTIMER, sizeof(QrtsTWTimer));
}

QrtsTmrHead* create_tw_timer(QrtsSchedulerData* esdp, Sint64 timeout_pos, int pre_alloc, int kind, void* rcvrp,
                             Term rcvr, Term msg, const Uint32* refn, void (*callback)(void*), void* arg)
{
    Uint32 flags = 0;
    // For a BIF timer the block has the size of a QrtsBifTimer although it is handled here through
    // the wheel timer's type. That makes the cast back for qrts_btm_setup valid.
    QrtsTWTimer* tmr = (QrtsTWTimer*)alloc_timer(esdp, kind, false, pre_alloc, &flags);
    tmr->tw.slot = QRTS_TW_INACTIVE_SLOT;
    init_head(esdp, &tmr->head, flags, kind, rcvrp, rcvr, callback, arg);
    if (kind == QRTS_TMR_KIND_BIF)
        qrts_btm_setup(esdp, (QrtsBifTimer*)tmr, msg, refn);
    // Goes last, so that the wheel gets a timer whose head and BIF part are complete.
    qrts_twheel_set_timer(esdp->timer_wheel, &tmr->tw, tw_timeout, tmr, timeout_pos);
    return &tmr->head;
}

// Inserts tmr into the time tree, or at the tail of the same-time list of
// the node with its time-out.
static void time_tree_insert(QrtsTimerService* srv, QrtsHLTimer* tmr)
{
    QrtsRbLinks* parent = nullptr;
    QrtsRbLinks* x = srv->time_tree;
    bool right = false;
    tmr->same_time = nullptr;
    while (x) {
        QrtsHLTimer* node = hlt_of(x);
        // Example: A, B and C are added in this order with time-out 5000. A becomes the tree node.
        // B becomes A's same_time, linked to itself both ways, with the tagged address of A's
        // same_time in parent. C finds B as both first and last, so B and C point at each other,
        // and C's parent holds the tag with a zero address.
        if (tmr->timeout == node->timeout) {
            QrtsHLTimer* first = node->same_time;
            if (!first) {
                tmr->time.left = tmr->time.right = (QrtsRbLinks*)tmr;
                tmr->time.parent = (UWord)&node->same_time | QRTS_HLT_IN_LIST;
                node->same_time = tmr;
            } else {
                QrtsHLTimer* last = (QrtsHLTimer*)first->time.right;
                tmr->time.parent = QRTS_HLT_IN_LIST;
                tmr->time.left = (QrtsRbLinks*)first;
                tmr->time.right = (QrtsRbLinks*)last;
                last->time.left = (QrtsRbLinks*)tmr;
                first->time.right = (QrtsRbLinks*)tmr;
            }
            return;
        }
        parent = x;
        // When the loop ends, parent and right name the empty place where the new node belongs; in
        // an empty tree parent is null.
        right = tmr->timeout > node->timeout;
        x = right ? x->right : x->left;
    }
    qrts_rb_insert(&srv->time_tree, parent, right, &tmr->time);
}

QrtsTmrHead* create_hl_timer(QrtsSchedulerData* esdp, Sint64 timeout_pos, int pre_alloc, int kind, void* rcvrp,
                             Term rcvr, Term msg, const Uint32* refn, void (*callback)(void*), void* arg)
{
    QrtsTimerService* srv = esdp->timer_service;
    Uint32 flags = QRTS_TMR_HIGH_LEVEL;
    QrtsHLTimer* tmr = (QrtsHLTimer*)alloc_timer(esdp, kind, true, pre_alloc, &flags);
    init_head(esdp, &tmr->head, flags, kind, rcvrp, rcvr, callback, arg);
    tmr->timeout = timeout_pos;
    if (kind == QRTS_TMR_KIND_BIF)
        qrts_btm_setup(esdp, (QrtsBifTimer*)tmr, msg, refn);
    // Re-arms only for a strictly earlier time-out. With next_timer at 5000, a new timer at 4990
    // moves the wheel element, while one at 5000 or 5010 leaves it where it is and is reached in
    // its turn.
    if (!srv->next_timer || timeout_pos < srv->next_timer->timeout)
        arm_service(esdp, srv, tmr);
    time_tree_insert(srv, tmr);
    return &tmr->head;
}

// ---------------------------------------------------------------------------
// Deletion

// Takes tmr out of the time tree (or its same-time list).
static void hlt_delete(QrtsSchedulerData* esdp, QrtsHLTimer* tmr)
{
    QrtsTimerService* srv = esdp->timer_service;
    // The timer has fired or is the node whose list is being fired. The tree's reference is then
    // dropped by hlt_fire, not here.
    if (tmr->time.parent == QRTS_HLT_NO_TREE)
        return;
    if (tmr->time.parent & QRTS_HLT_IN_LIST) {
        // Without its tag, parent is the address of the head pointer for the first member and null
        // for the others. A sole member is also the first, so the branch for next == tmr can write
        // through headp.
        QrtsHLTimer** headp = (QrtsHLTimer**)(tmr->time.parent & ~QRTS_HLT_IN_LIST);
        QrtsHLTimer* next = (QrtsHLTimer*)tmr->time.left;
        QrtsHLTimer* prev = (QrtsHLTimer*)tmr->time.right;
        if (next == tmr) {
            *headp = nullptr;
        } else {
            prev->time.left = (QrtsRbLinks*)next;
            next->time.right = (QrtsRbLinks*)prev;
            if (headp) {  // tmr was the first member
                next->time.parent = (UWord)headp | QRTS_HLT_IN_LIST;
                *headp = next;
            }
        }
    } else if (tmr->same_time) {
        // The last member of the list takes the node's place.
        QrtsHLTimer* first = tmr->same_time;
        // Example: A is the node and B, C, D are its list. Deleting A closes the ring to B, C and
        // puts D in the tree with B as its same_time. Members fire before their node, so the order
        // B, C, D is kept. If B is the only member, it takes the place with an empty list.
        QrtsHLTimer* last = (QrtsHLTimer*)first->time.right;
        QrtsHLTimer* rest = nullptr;
        if (last != first) {
            QrtsHLTimer* before = (QrtsHLTimer*)last->time.right;
            before->time.left = (QrtsRbLinks*)first;
            first->time.right = (QrtsRbLinks*)before;
            rest = first;
        }
        // The ring must be closed before this step, since last's links now become tree links and
        // no longer lead to its neighbours.
        qrts_rb_replace(&srv->time_tree, &tmr->time, &last->time);
        last->same_time = rest;
        if (rest)
            rest->time.parent = (UWord)&last->same_time | QRTS_HLT_IN_LIST;
        // The replacement has the same time-out, so the wheel element is already at the right
        // position and needs no new arming.
        if (srv->next_timer == tmr)
            srv->next_timer = last;
        if (srv->yield_timer == tmr)
            srv->yield_timer = last;
    } else if (srv->yield_timer == tmr) {
        // Already out of the tree; its list is being fired.
        srv->yield_timer = nullptr;
        QrtsRbLinks* first = qrts_rb_first(srv->time_tree);
        arm_service(esdp, srv, first ? hlt_of(first) : nullptr);
    } else {
        qrts_rb_delete(&srv->time_tree, &tmr->time);
        if (srv->next_timer == tmr) {
            QrtsRbLinks* first = qrts_rb_first(srv->time_tree);
            arm_service(esdp, srv, first ? hlt_of(first) : nullptr);
        }
    }
    // Marks the timer before giving up the tree's reference, so that a second deletion through
    // another reference does nothing.
    tmr->time.parent = QRTS_HLT_NO_TREE;
    qrts_tmr_dec_refc(&tmr->head);
}

// Must run on the owner's thread, as it changes that scheduler's wheel or time tree without a
// lock. It drops the reference of the wheel or tree only if the timer is still there; the holder's
// is left to the caller.
void qrts_tmr_delete(QrtsSchedulerData* esdp, QrtsTmrHead* tmr)
{
    if (tmr->flags & QRTS_TMR_HIGH_LEVEL) {
        hlt_delete(esdp, (QrtsHLTimer*)tmr);
        return;
    }
    QrtsTWTimer* twt = (QrtsTWTimer*)tmr;
    if (twt->tw.slot != QRTS_TW_INACTIVE_SLOT) {
        qrts_twheel_cancel_timer(esdp->timer_wheel, &twt->tw);
        qrts_tmr_dec_refc(tmr);
    }
}

static void delete_canceled(QrtsSchedulerData* esdp, QrtsTmrHead* tmr)
{
    if (tmr->flags & QRTS_TMR_BIF)
        qrts_btm_service_tree_remove(esdp, (QrtsBifTimer*)tmr);
    // If the timer has already fired, this call finds it gone and changes nothing, and just the
    // holder's reference below is dropped. Otherwise both go, which releases a timer that started
    // with 2.
    qrts_tmr_delete(esdp, tmr);
    qrts_tmr_dec_refc(tmr);  // the holder's
}

// Takes over the holder's reference, so the caller must not use the timer afterwards. From another
// thread that reference travels with the queue entry and keeps the timer alive until the owner
// handles it; in the meantime the timer may still fire.
void qrts_tmr_cancel(QrtsSchedulerData* esdp, QrtsTmrHead* tmr)
{
    Uint owner = qrts_tmr_owner(tmr);
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL && esdp->no == owner) {
        delete_canceled(esdp, tmr);
        return;
    }
    qrts_thr_q_enqueue(&qrts_tmr_service(owner)->canceled_queue, tmr);
}

// Runs on the scheduler given by vesdp, the sole consumer of its queue. need_thr_progress is set
// here but not cleared, so the caller must initialise it.
void qrts_handle_canceled_timers(void* vesdp, int* need_thr_progress, QrtsThrPrgrVal* thr_prgr_p, int* more)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)vesdp;
    QrtsThrQ* q = &esdp->timer_service->canceled_queue;
    for (int i = 0; i < CANCELED_PER_CALL; i++) {
        QrtsTmrHead* tmr = (QrtsTmrHead*)qrts_thr_q_dequeue(q);
        if (!tmr)
            break;
        delete_canceled(esdp, tmr);
    }
    switch (qrts_thr_q_clean(q)) {
    case QRTS_THR_Q_STATE_CLEAN:
        *more = 0;
        break;
    case QRTS_THR_Q_STATE_WAIT_PROGRESS: {
        *more = 0;
        *need_thr_progress = 1;
        QrtsThrPrgrVal val = qrts_thr_q_need_thr_progress(q);
        // The caller may already be waiting for another value. It is replaced when there is none
        // yet or when it has not reached val, so that one wait also covers this queue.
        if (*thr_prgr_p == QRTS_THR_PRGR_WAITING || !qrts_thr_progress_has_reached_this(*thr_prgr_p, val))
            *thr_prgr_p = val;
        break;
    }
    case QRTS_THR_Q_STATE_DIRTY:
        *more = 1;
        break;
    }
}

// ---------------------------------------------------------------------------
// Callback timers

struct CallbackVisit {
    void (*f)(void*);
    void (*visitor)(void*, Sint64, void*);
    void* arg;
};

static void visit_wheel_timer(void* varg, Sint64 tpos, void* vtmr)
{
    CallbackVisit* v = (CallbackVisit*)varg;
    QrtsTmrHead* tmr = (QrtsTmrHead*)vtmr;
    // The flag has to be tested first: receiver holds a process, a port or a name for the other
    // kinds. High-level timers are passed in here as well, which relies on the head being at the
    // start of both timer types.
    if ((tmr->flags & QRTS_TMR_CALLBACK) && tmr->receiver.callback == v->f)
        v->visitor(v->arg, tpos, tmr->cb_arg);
}

static void visit_hl_node(CallbackVisit* v, QrtsHLTimer* node)
{
    visit_wheel_timer(v, node->timeout, node);
    // The list is a ring with no null end, so the walk stops on coming back to its first member.
    if (QrtsHLTimer* m = node->same_time) {
        do {
            visit_wheel_timer(v, m->timeout, m);
            m = (QrtsHLTimer*)m->time.left;
        } while (m != node->same_time);
    }
}

void qrts_debug_callback_timer_foreach(void (*f)(void*), void (*visitor)(void*, Sint64, void*), void* arg)
{
    // The wheels and trees of all schedulers are read here without locks, which needs the other
    // threads held still.
    if (!qrts_thr_progress_is_blocking())
        QRTS_INTERNAL_ERROR("Not blocking thread progress");
    CallbackVisit v = {f, visitor, arg};
    for (int i = 1; i <= qrts_no_schedulers; i++) {
        QrtsSchedulerData* esdp = schedulers[i - 1];
        if (!esdp)
            continue;
        QrtsTimerService* srv = esdp->timer_service;
        // Selecting by tw_timeout leaves out the service's own wheel element, whose argument is
        // scheduler data and not a timer.
        qrts_twheel_debug_foreach(esdp->timer_wheel, tw_timeout, visit_wheel_timer, &v);
        // A node whose list is partly fired is no longer in the tree, so the walk below would miss
        // it and its remaining members.
        if (srv->yield_timer)
            visit_hl_node(&v, srv->yield_timer);
        for (QrtsRbLinks* l = qrts_rb_postorder_first(srv->time_tree); l; l = qrts_rb_postorder_next(l))
            visit_hl_node(&v, hlt_of(l));
    }
}
