// BIF timers: send_after, start_timer, cancel_timer and read_timer, the
// trees that find a timer by reference, and their cancellation when the
// receiver exits.
//
// A timer is in up to three places: the owner's service tree (by
// reference), the receiver's process tree (by reference, pid receivers
// only, under the receiver's BTM lock) and the owner's wheel or time tree.
// The state word decides between cancel and time-out: only a
// compare-and-swap from ACTIVE succeeds, and the loser only cleans up.
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/code/qrts_export.h"
#include "drux/num/qrts_big_conv.h"
#include "base/qrts_print_target.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_kinds.h"
#include "drux/proc/qrts_timer_owner.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/trace/qrts_crash_dump.h"
#include "sys/posix/qrts_exit.h"

// Each timer costs this much of the exit's budget, win or lose. With 200 reductions and four
// timers the budget goes 200, 120, 40, -40, so three are handled and the fourth waits for the next
// call.
#define BTM_EXIT_CANCEL_REDS 80
// Both absolute bounds are the timeout position bounds moved by the offset: adding
// QRTS_MONOTONIC_OFFSET_MS to this one gives 1000, which is TPOS_MIN, and to the next gives
// TPOS_MAX.
#define ABS_MIN_MS (-QRTS_MONOTONIC_OFFSET_MS + 1000)          // -576460752000
#define ABS_MAX_MS (QRTS_MONOTONIC_END / 1000000 - QRTS_MONOTONIC_OFFSET_MS)  // 8646911283000
#define TPOS_MIN ((Sint64)1000)
#define TPOS_MAX (QRTS_MONOTONIC_END / 1000000)

// A timer embeds two sets of tree links, so each tree needs its own way back from links to timer.
// Using the other tree's function would give a pointer at the wrong offset.
static QrtsBifTimer* btm_of_service(QrtsRbLinks* l)
{
    return (QrtsBifTimer*)((char*)l - offsetof(QrtsBifTimer, btm.btm_tree));
}

static QrtsBifTimer* btm_of_proc(QrtsRbLinks* l)
{
    return (QrtsBifTimer*)((char*)l - offsetof(QrtsBifTimer, btm.proc_tree));
}

// Reference order: third number first, then second, then first, unsigned.
static int refn_cmp(const Uint32* a, const Uint32* b)
{
    for (int i = QRTS_REF_NUMBERS - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The of argument must match the tree that root belongs to, since the links alone don't tell which
// tree they are in. An empty tree gives null.
static QrtsRbLinks* tree_lookup(QrtsRbLinks* root, QrtsBifTimer* (*of)(QrtsRbLinks*), const Uint32* refn)
{
    while (root) {
        int c = refn_cmp(refn, of(root)->btm.refn);
        if (c == 0)
            return root;
        root = c < 0 ? root->left : root->right;
    }
    return nullptr;
}

static void tree_insert(QrtsRbLinks** root, QrtsBifTimer* (*of)(QrtsRbLinks*), QrtsRbLinks* n, const Uint32* refn)
{
    QrtsRbLinks* parent = nullptr;
    bool right = false;
    for (QrtsRbLinks* x = *root; x;) {
        parent = x;
        // An equal reference goes left, so inserting doesn't detect duplicates. In an empty tree
        // the loop doesn't run and parent stays null, which makes the node the root.
        right = refn_cmp(refn, of(x)->btm.refn) > 0;
        x = right ? x->right : x->left;
    }
    qrts_rb_insert(root, parent, right, n);
}

// ---------------------------------------------------------------------------
// The BIF part

void qrts_btm_setup(QrtsSchedulerData* esdp, QrtsBifTimer* tmr, Term msg, const Uint32* refn)
{
    qthr_atomic32_init(&tmr->btm.state, QRTS_BTM_ACTIVE);
    for (int i = 0; i < QRTS_REF_NUMBERS; i++)
        tmr->btm.refn[i] = refn[i];
    // Marks the timer as being in no process tree. It stays so for a receiver given by name, and
    // proc_tree_remove relies on the mark.
    tmr->btm.proc_tree.parent = QRTS_BTM_NO_TREE;
    // An immediate term has no heap data, so it is stored as it is; the null bp later tells
    // free_message that there is nothing to free.
    if (is_immed(msg)) {
        tmr->btm.message = msg;
        tmr->btm.bp = nullptr;
    } else {
        // Other terms are copied into a fragment of their own, because the message must outlive
        // whatever the caller does with its heap.
        Uint sz = size_object(msg);
        HeapFragment* bp = new_message_buffer(sz);
        Term* hp = bp->mem;
        tmr->btm.message = copy_struct(msg, sz, &hp, &bp->off_heap);
        tmr->btm.bp = bp;
    }
    tree_insert(&esdp->timer_service->btm_tree, btm_of_service, &tmr->btm.btm_tree, refn);
}

void qrts_btm_service_tree_remove(QrtsSchedulerData* esdp, QrtsBifTimer* tmr)
{
    // Makes a second removal harmless: cancelling and timing out can both get here for one timer,
    // and deleting unlinked links would damage the tree.
    if (tmr->btm.btm_tree.parent == QRTS_BTM_NO_TREE)
        return;
    qrts_rb_delete(&esdp->timer_service->btm_tree, &tmr->btm.btm_tree);
    tmr->btm.btm_tree.parent = QRTS_BTM_NO_TREE;
}

static void free_message(QrtsBifTimer* tmr)
{
    // Clearing bp makes repeated calls harmless. The message term itself isn't reset, so after
    // this a boxed one must not be read.
    if (tmr->btm.bp) {
        free_message_buffer(tmr->btm.bp);
        tmr->btm.bp = nullptr;
    }
}

void qrts_btm_release(QrtsBifTimer* tmr)
{
    free_message(tmr);
}

// Takes the timer out of its receiver's tree unless the receiver is exiting
// (its exit walks the tree) or it already left; true when this call removed
// it and so owns the tree's reference.
static bool proc_tree_remove(QrtsBifTimer* tmr)
{
    // Only for timers whose receiver is a process: for a named one this field would not hold a
    // process pointer.
    process* p = tmr->type.head.receiver.proc;
    bool removed = false;
    // The exiting test and the removal happen under one lock, so the tree can't change between
    // them and the reference has exactly one taker.
    qrts_timer_proc_btm_lock(p);
    if (!qrts_timer_proc_is_exiting(p) && tmr->btm.proc_tree.parent != QRTS_BTM_NO_TREE) {
        qrts_rb_delete(qrts_timer_proc_btm_root(p), &tmr->btm.proc_tree);
        tmr->btm.proc_tree.parent = QRTS_BTM_NO_TREE;
        removed = true;
    }
    qrts_timer_proc_btm_unlock(p);
    return removed;
}

void qrts_btm_timeout(QrtsSchedulerData* esdp, QrtsBifTimer* tmr)
{
    QrtsTmrHead* head = &tmr->type.head;
    // Acquire: a cancel that lost sees nothing of ours to undo; full barrier
    // so that the receiver's lookups below follow the decision.
    if (qthr_atomic32_cmpxchg_mb(&tmr->btm.state, QRTS_BTM_TIMED_OUT, QRTS_BTM_ACTIVE) == QRTS_BTM_ACTIVE) {
        process* rp = nullptr;
        // A name is resolved only now, so the message goes to whoever holds it at expiry. If
        // nobody does, rp is null and the message is freed below.
        if (head->flags & QRTS_TMR_REG_NAME)
            rp = qrts_timer_lookup(head->receiver.name);
        else
            rp = head->receiver.proc;
        if (rp) {
            qrts_timer_send_message(rp, tmr->btm.message, tmr->btm.bp);
            // The fragment went along with the message, so the timer forgets it; otherwise
            // free_message below would free it a second time.
            tmr->btm.bp = nullptr;
            if (head->flags & QRTS_TMR_REG_NAME)
                qrts_timer_proc_dec_refc(rp);
            else if (proc_tree_remove(tmr))
                qrts_tmr_dec_refc(head);
        }
    }
    // Runs for winner and loser alike. It frees the message when a cancel won or no receiver was
    // found, and does nothing after a send.
    free_message(tmr);
    qrts_btm_service_tree_remove(esdp, tmr);
}

// ---------------------------------------------------------------------------
// Starting

static Term badarg_cause(process* p, Term cause)
{
    // The cause flag goes with fvalue: it says that fvalue holds the reason for the badarg.
    p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
    p->fvalue = cause;
    return THE_NON_VALUE;
}

// Walks a proper list of {Key, Bool} options in order, handing each to
// take(key, value), which refuses a key it does not know by returning
// false. False when opts is not such a list or take refused.
template <typename Take>
static bool parse_bool_options(Term opts, Take take)
{
    // An improper tail ends the loop and fails the final nil test, while an empty list succeeds.
    // Options before a bad one have already been handed to take, so callers must drop their
    // results on false.
    while (is_list(opts)) {
        Term* cons = list_val(opts);
        Term opt = CAR(cons);
        if (!is_tuple_arity(opt, 2))
            return false;
        Term* tp = tuple_val(opt);
        if ((tp[2] != am_true && tp[2] != am_false) || !take(tp[1], tp[2] == am_true))
            return false;
        opts = CDR(cons);
    }
    return is_nil(opts);
}

// Options [{abs, Bool}]; the last one wins.
static bool parse_abs_option(Term opts, bool* abs)
{
    *abs = false;
    // The value is stored before the key is checked, which does no harm because a refused key
    // fails the whole call. With [{abs, true}, {abs, false}] the result is false.
    return parse_bool_options(opts, [abs](Term key, bool value) {
        *abs = value;
        return key == am_abs;
    });
}

static Term start_bif_timer(process* p, Term time, Term dest, Term msg, Term opts, bool wrap)
{
    bool abs = false;
    // THE_NON_VALUE stands for a call without an option list, which leaves the time relative.
    if (opts != THE_NON_VALUE && !parse_abs_option(opts, &abs))
        return badarg_cause(p, am_badopt);
    Sint64 t;
    // An integer too large for 64 bits is refused here, before any arithmetic.
    if (!is_integer(time) || !term_to_Sint64(time, &t))
        return badarg_cause(p, am_time);
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    Sint64 now = qrts_get_monotonic_time(esdp);
    Sint64 tpos, tmo;
    if (abs) {
        if (t < ABS_MIN_MS || t > ABS_MAX_MS)
            return badarg_cause(p, am_time);
        tpos = t + QRTS_MONOTONIC_OFFSET_MS;
        // An absolute time in the past gives a negative tmo. That is accepted and falls below both
        // limits further down, so such a timer goes on the wheel.
        tmo = tpos - now / 1000000;
    } else {
        // Rounding the clock up keeps a relative timer from firing early: at 5000.3 ms a time of
        // 10 gives position 5001 + 10 = 5011, not 5010, which would be only 9.7 ms away.
        Sint64 now_ms = qrts_monotonic_ms_ceil(now);
        // Checked before the sum, which a time near the largest could
        // overflow.
        if (t < 0 || t > TPOS_MAX - now_ms)
            return badarg_cause(p, am_time);
        tpos = t + now_ms;
        tmo = t;
    }
    if (tpos < TPOS_MIN || tpos > TPOS_MAX)
        return badarg_cause(p, am_time);
    // Both an internal pid and any atom pass; whether the name is registered doesn't matter until
    // the timer expires. This failure carries no cause.
    if (!is_internal_pid(dest) && !is_atom(dest)) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }

    // The extra four words are the header and three elements of the {timeout, Ref, Msg} tuple.
    Term* hp = qrts_halloc(p, REF_THING_SIZE + (wrap ? 4 : 0), 0);
    Term ref = qrts_make_ref_in_buffer(hp);
    hp += REF_THING_SIZE;
    // The reference has to exist before the message is wrapped, and the wrapping must precede the
    // creation of the timer, which takes the finished message.
    if (wrap)
        msg = qrts_bld_tuple(&hp, nullptr, 3, am_timeout, ref, msg);
    const Uint32* refn = ((RefThing*)boxed_val(ref))->num;

    // The time left picks both the allocation and the structure: short timers go on the wheel and
    // long ones into the time tree. Both kinds start with the same head, so the code below treats
    // them alike.
    int pre_alloc = tmo < QRTS_TMR_BIF_PRE_ALC_LIMIT;
    QrtsTmrHead* tmr = tmo < QRTS_TMR_WHEEL_LIMIT
                           ? create_tw_timer(esdp, tpos, pre_alloc, QRTS_TMR_KIND_BIF, nullptr, dest, msg, refn, nullptr, nullptr)
                           : create_hl_timer(esdp, tpos, pre_alloc, QRTS_TMR_KIND_BIF, nullptr, dest, msg, refn, nullptr, nullptr);
    if (is_internal_pid(dest)) {
        QrtsBifTimer* btm = (QrtsBifTimer*)tmr;
        // On success the lookup returns with the receiver's BTM lock held, which the insertion
        // needs and which is released right after it. Named receivers skip all this and have no
        // process tree entry.
        process* rp = qrts_timer_pid_lookup_btm(p, dest);
        if (rp) {
            tree_insert(qrts_timer_proc_btm_root(rp), btm_of_proc, &btm->btm.proc_tree, refn);
            qrts_timer_proc_btm_unlock(rp);
            tmr->receiver.proc = rp;  // the lookup's reference is the timer's
        } else {
            // No process: the timer never sends; it goes at once.
            tmr->flags &= ~QRTS_TMR_PROC;
            // There is no process tree to hold a second reference, so one is left for the
            // deletion. Plain stores are enough, as the reference has not been returned to anyone
            // yet.
            qthr_atomic32_set(&tmr->refc, 1);
            qthr_atomic32_set(&btm->btm.state, QRTS_BTM_CANCELED);
            free_message(btm);
            qrts_btm_service_tree_remove(esdp, btm);
            qrts_tmr_delete(esdp, tmr);
        }
    }
    // The caller gets a reference even when the receiver didn't exist; cancelling or reading it
    // then finds no timer and gives false.
    return ref;
}

Term send_after_3(process* p, Term* args, QrtsCodePtr I)
{
    // The last argument decides the form of the message: false sends it as given, true in the
    // start_timer functions wraps it with the reference.
    return start_bif_timer(p, args[0], args[1], args[2], THE_NON_VALUE, false);
}

Term send_after_4(process* p, Term* args, QrtsCodePtr I)
{
    return start_bif_timer(p, args[0], args[1], args[2], args[3], false);
}

Term start_timer_3(process* p, Term* args, QrtsCodePtr I)
{
    return start_bif_timer(p, args[0], args[1], args[2], THE_NON_VALUE, true);
}

Term start_timer_4(process* p, Term* args, QrtsCodePtr I)
{
    return start_bif_timer(p, args[0], args[1], args[2], args[3], true);
}

// ---------------------------------------------------------------------------
// Cancel and read

#define BTM_REQ_ASYNC 1
// The bits are combined: a plain cancel from another scheduler is 2 + 4 = 6, and an asynchronous
// one that wants no answer is 2 + 1 = 3.
#define BTM_REQ_CANCEL 2
#define BTM_REQ_INFO 4

// Milliseconds left on an active timer, else -1.
static Sint64 time_left(QrtsSchedulerData* esdp, QrtsBifTimer* tmr)
{
    if (qthr_atomic32_read_acqb(&tmr->btm.state) != QRTS_BTM_ACTIVE)
        return -1;
    // Uses the same rounding as the start: position 5011 read at 5003.2 ms gives 5011 - 5004 = 7.
    // A timer that is due but not yet handled would come out negative and is reported as 0.
    Sint64 left = qrts_tmr_timeout_pos(&tmr->type.head) - qrts_monotonic_ms_ceil(qrts_get_monotonic_time(esdp));
    return left < 0 ? 0 : left;
}

// Cancels or reads a timer found (or not) by reference; the result is -1
// for no timer, else the milliseconds left.
static Sint64 access_timer(QrtsSchedulerData* esdp, QrtsBifTimer* tmr, bool cancel)
{
    if (!tmr)
        return -1;
    if (!cancel)
        return time_left(esdp, tmr);
    // The time must be read before the state is changed, because time_left gives -1 for a timer
    // that is no longer active.
    Sint64 left = time_left(esdp, tmr);
    // Full barrier: the winner of the state decides, and what follows (the
    // tree removal) must not move before it.
    if (qthr_atomic32_cmpxchg_mb(&tmr->btm.state, QRTS_BTM_CANCELED, QRTS_BTM_ACTIVE) != QRTS_BTM_ACTIVE)
        return -1;
    QrtsTmrHead* head = &tmr->type.head;
    // The number alone doesn't identify the owner; the scheduler must also be a normal one. Only
    // the owner may free the message and touch its service tree here.
    bool owner = qrts_tmr_owner(head) == esdp->no && esdp->type == QRTS_SCHED_TYPE_NORMAL;
    if (owner)
        free_message(tmr);
    // The flag is tested first because proc_tree_remove reads the receiver as a process pointer.
    bool took_ref = (head->flags & QRTS_TMR_PROC) && proc_tree_remove(tmr);
    if (owner) {
        qrts_btm_service_tree_remove(esdp, tmr);
        if (took_ref)
            qrts_tmr_dec_refc(head);
        qrts_tmr_delete(esdp, head);
    } else if (took_ref) {
        // Away from the owner, the tree's reference is not dropped here but goes along with the
        // cancellation request.
        qrts_tmr_cancel(esdp, head);
    }
    return left;
}

static Term left_term(process* p, Sint64 left)
{
    if (left < 0)
        return am_false;
    // The first pass only counts the heap words, which are zero for a small integer, and the
    // second one writes the term.
    Uint sz = 0;
    qrts_bld_sint64(nullptr, &sz, left);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_sint64(&hp, nullptr, left);
}

static void send_async_answer(process* to, Uint32 to_locks, bool cancel, Term ref, Sint64 left)
{
    // Room for the largest answer: a tuple of four words, a big integer and a reference. It lives
    // on the stack, so the message has to be copied when sent.
    Term scratch[4 + BIG_UINT_HEAP_SIZE + REF_THING_SIZE];
    Term* hp = scratch;
    Term res = left < 0 ? am_false : qrts_bld_sint64(&hp, nullptr, left);
    Term msg = qrts_bld_tuple(&hp, nullptr, 3, cancel ? am_cancel_timer : am_read_timer, ref, res);
    qrts_timer_send_copy(to, to_locks, msg);
}

struct TimerAccessRequest {
    // A pid rather than a pointer, as the requester may be gone by the time the owner handles the
    // request.
    Term pid;
    Uint32 refn[QRTS_REF_NUMBERS];
    // Filled in only for synchronous requests, where it lets the waiting process recognise its
    // answer.
    Uint32 req_refn[QRTS_REF_NUMBERS];
    int flags;
};

// On the owner, as misc aux work: a request of another scheduler.
static void handle_access_request(void* vreq)
{
    // The handler owns the request and frees it at the end, whether or not an answer was sent.
    TimerAccessRequest* req = (TimerAccessRequest*)vreq;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    QrtsRbLinks* l = tree_lookup(esdp->timer_service->btm_tree, btm_of_service, req->refn);
    Sint64 left = access_timer(esdp, l ? btm_of_service(l) : nullptr, req->flags & BTM_REQ_CANCEL);
    bool async = req->flags & BTM_REQ_ASYNC, info = req->flags & BTM_REQ_INFO;
    // A synchronous caller is waiting and gets an answer even without info; an asynchronous one
    // gets it only when it asked for info.
    if (!async || info) {
        if (process* rp = qrts_timer_lookup(req->pid)) {
            Term scratch[3 + BIG_UINT_HEAP_SIZE + REF_THING_SIZE];
            Term* hp = scratch;
            RefThing* rt = (RefThing*)hp;
            rt->header = REF_THING_HEADER;
            rt->marker = QRTS_REF_MARKER;
            // An asynchronous answer names the timer, as the program expects; a synchronous one
            // names the request, which the trapped caller waits for.
            const Uint32* numbers = async ? req->refn : req->req_refn;
            for (int i = 0; i < QRTS_REF_NUMBERS; i++)
                rt->num[i] = numbers[i];
            Term ref = make_boxed(hp);
            hp += REF_THING_SIZE;
            if (async) {
                send_async_answer(rp, 0, req->flags & BTM_REQ_CANCEL, ref, left);
            } else {
                // A synchronous caller without info gets ok, whether the timer was found or not.
                Term res = !info ? am_ok : left < 0 ? am_false : qrts_bld_sint64(&hp, nullptr, left);
                qrts_timer_send_copy(rp, 0, qrts_bld_tuple(&hp, nullptr, 2, ref, res));
            }
            qrts_timer_proc_dec_refc(rp);
        }
    }
    qrts_free(QRTS_ALC_T_TIMER_REQUEST, req);
}

// Options [{async, Bool}] and, when info_allowed, [{info, Bool}].
static bool parse_access_options(Term opts, bool info_allowed, bool* async, bool* info)
{
    // The info key is refused when reading a timer, so such an option makes read_timer fail with
    // badarg.
    return parse_bool_options(opts, [=](Term key, bool value) {
        if (key == am_async)
            *async = value;
        else if (key == am_info && info_allowed)
            *info = value;
        else
            return false;
        return true;
    });
}

static Term access_bif_timer(process* p, Term tref, Term opts, bool cancel)
{
    bool async = false, info = true;
    if (!is_ref(tref) || (opts != THE_NON_VALUE && !parse_access_options(opts, cancel, &async, &info))) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    const Uint32* refn = nullptr;
    // A reference from another node leaves refn null, hence owner 0, and is then treated as a
    // timer that doesn't exist.
    if (is_internal_ref(tref)) {
        const Term* obj = boxed_val(tref);
        refn = is_magic_ref_thing(obj) ? ((const MagicRefThing*)obj)->mb->refn : ((const RefThing*)obj)->num;
    }
    Uint owner = refn ? qrts_ref_thr_id(refn) : 0;
    Sint64 left;
    // The owner number comes out of a reference the program supplied, so it is checked before it
    // is used to choose a scheduler.
    if (owner == 0 || owner > (Uint)qrts_no_schedulers) {
        left = -1;
        if (!async)
            return am_false;
    } else if (owner == esdp->no && esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        QrtsRbLinks* l = tree_lookup(esdp->timer_service->btm_tree, btm_of_service, refn);
        left = access_timer(esdp, l ? btm_of_service(l) : nullptr, cancel);
    } else {
        // A timer aimed at the calling process itself is in that process's own tree, so it can be
        // handled at once even though another scheduler owns it.
        qrts_timer_proc_btm_lock(p);
        QrtsRbLinks* l = tree_lookup(*qrts_timer_proc_btm_root(p), btm_of_proc, refn);
        qrts_timer_proc_btm_unlock(p);
        if (l) {
            left = access_timer(esdp, btm_of_proc(l), cancel);
        } else {
            // Otherwise only the owner can search its service tree. The numbers are copied into
            // the request, since it is handled after this call has returned.
            TimerAccessRequest* req = (TimerAccessRequest*)qrts_alloc(QRTS_ALC_T_TIMER_REQUEST, sizeof(*req));
            req->pid = p->id;
            for (int i = 0; i < QRTS_REF_NUMBERS; i++)
                req->refn[i] = refn[i];
            req->flags = (cancel ? BTM_REQ_CANCEL : 0) | (async ? BTM_REQ_ASYNC : 0) | (info ? BTM_REQ_INFO : 0);
            if (async) {
                qrts_schedule_misc_aux_work((int)owner, handle_access_request, req);
                return am_ok;
            }
            Term* hp = qrts_halloc(p, REF_THING_SIZE, 0);
            Term req_ref = qrts_make_ref_in_buffer(hp);
            const Uint32* rn = ((RefThing*)hp)->num;
            for (int i = 0; i < QRTS_REF_NUMBERS; i++)
                req->req_refn[i] = rn[i];
            // The mark must be set before the request is handed over, so that the answer can't
            // arrive in front of it.
            qrts_timer_recv_mark_queue_end(p);
            qrts_schedule_misc_aux_work((int)owner, handle_access_request, req);
            const export_* ep = qrts_export_get_or_make_stub(am_qrts_internal, am_await_result, 1);
            return qrts_bif_trap(p, ep, &req_ref, 1);
        }
    }
    if (!info)
        return am_ok;
    // The result is known already, but an asynchronous caller still gets it as a message. The
    // calling process holds its own main lock, which the send has to be told.
    if (async) {
        send_async_answer(p, QRTS_PROC_LOCK_MAIN, cancel, tref, left);
        return am_ok;
    }
    return left_term(p, left);
}

Term cancel_timer_1(process* p, Term* args, QrtsCodePtr I)
{
    return access_bif_timer(p, args[0], THE_NON_VALUE, true);
}

Term cancel_timer_2(process* p, Term* args, QrtsCodePtr I)
{
    return access_bif_timer(p, args[0], args[1], true);
}

Term read_timer_1(process* p, Term* args, QrtsCodePtr I)
{
    return access_bif_timer(p, args[0], THE_NON_VALUE, false);
}

Term read_timer_2(process* p, Term* args, QrtsCodePtr I)
{
    return access_bif_timer(p, args[0], args[1], false);
}

// ---------------------------------------------------------------------------
// Exit

struct BtmYieldState {
    QrtsRbLinks* next;  // the next node of the walk
};

Sint qrts_cancel_bif_timers(process* p, QrtsRbLinks** root, void** vyield, Sint reds)
{
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    BtmYieldState* ys = (BtmYieldState*)*vyield;
    // A saved state means an earlier call ran out of budget; the walk resumes at its node, which
    // has not been handled yet.
    QrtsRbLinks* l = ys ? ys->next : qrts_rb_postorder_first(*root);
    while (l) {
        if (reds <= 0) {
            if (!ys) {
                ys = (BtmYieldState*)qrts_alloc(QRTS_ALC_T_BTM_YIELD_STATE, sizeof(BtmYieldState));
                *vyield = ys;
            }
            ys->next = l;
            return 0;
        }
        // Taken first, since the steps below may free the timer that contains these links.
        // Postorder visits children before their parent, so the walk doesn't return to a handled
        // node.
        QrtsRbLinks* next = qrts_rb_postorder_next(l);
        QrtsBifTimer* tmr = btm_of_proc(l);
        QrtsTmrHead* head = &tmr->type.head;
        bool won = qthr_atomic32_cmpxchg_mb(&tmr->btm.state, QRTS_BTM_CANCELED, QRTS_BTM_ACTIVE) == QRTS_BTM_ACTIVE;
        // The node is only marked, not unlinked from the tree: rebalancing would disturb the walk,
        // and the whole tree is dropped at the end.
        tmr->btm.proc_tree.parent = QRTS_BTM_NO_TREE;
        if (won) {
            bool owner = qrts_tmr_owner(head) == esdp->no && esdp->type == QRTS_SCHED_TYPE_NORMAL;
            if (owner) {
                free_message(tmr);
                qrts_btm_service_tree_remove(esdp, tmr);
                qrts_tmr_delete(esdp, head);
                // This gives up the tree's reference; the deletion before it deals with the
                // timer's own. A timer of another scheduler hands the reference over with the
                // cancellation instead.
                qrts_tmr_dec_refc(head);
            } else {
                qrts_tmr_cancel(esdp, head);
            }
        } else {
            // The time-out or another cancel won and does the rest of the cleaning; it left the
            // tree's reference to this walk.
            qrts_tmr_dec_refc(head);
        }
        reds -= BTM_EXIT_CANCEL_REDS;
        l = next;
    }
    *root = nullptr;
    if (ys) {
        qrts_free(QRTS_ALC_T_BTM_YIELD_STATE, ys);
        *vyield = nullptr;
    }
    // 0 is reserved for an unfinished walk. One timer on a budget of 80 leaves 0, which is
    // therefore returned as 1.
    return reds > 0 ? reds : 1;
}

// Calls fn(timer, arg) for every active BIF timer of every normal
// scheduler. The caller keeps the schedulers from changing their trees.
static void foreach_active(void (*fn)(QrtsBifTimer* tmr, void* arg), void* arg)
{
    for (int i = 1; i <= qrts_no_schedulers; i++) {
        QrtsTimerService* srv = qrts_tmr_service((Uint)i);
        for (QrtsRbLinks* l = qrts_rb_postorder_first(srv->btm_tree); l; l = qrts_rb_postorder_next(l)) {
            QrtsBifTimer* tmr = btm_of_service(l);
            // A timer cancelled from another scheduler can stay in this tree until its owner
            // removes it, so the state is checked as well.
            if (qthr_atomic32_read(&tmr->btm.state) == QRTS_BTM_ACTIVE)
                fn(tmr, arg);
        }
    }
}

static Term receiver_of(const QrtsBifTimer* tmr)
{
    // The flag tells which receiver field is valid; reading the other one would misinterpret it.
    const QrtsTmrHead* head = &tmr->type.head;
    return (head->flags & QRTS_TMR_REG_NAME) ? head->receiver.name : head->receiver.proc->id;
}

struct TimerVisit {
    void (*fn)(Term receiver, Term msg, HeapFragment* bp, void* arg);
    void* arg;
};

static void visit_timer(QrtsBifTimer* tmr, void* varg)
{
    // Adapts the public callback, which takes the timer's parts, to foreach_active, which passes
    // the timer itself.
    TimerVisit* v = (TimerVisit*)varg;
    v->fn(receiver_of(tmr), tmr->btm.message, tmr->btm.bp, v->arg);
}

void qrts_debug_bif_timer_foreach(void (*fn)(Term receiver, Term msg, HeapFragment* bp, void* arg), void* arg)
{
    if (!qrts_thr_progress_is_blocking())
        QRTS_INTERNAL_ERROR("Not blocking thread progress");
    TimerVisit v = {fn, arg};
    foreach_active(visit_timer, &v);
}

struct TimerPrint {
    PrintTarget to;
    void* arg;
    Sint64 now_ms;  // truncated
};

static void print_timer(QrtsBifTimer* tmr, void* varg)
{
    TimerPrint* tp = (TimerPrint*)varg;
    // With the clock cut down instead of rounded up, this can show one more than read_timer:
    // position 5011 at 5003.2 ms gives 8 here and 7 there.
    Sint64 left = qrts_tmr_timeout_pos(&tmr->type.head) - tp->now_ms;
    qrts_print(tp->to, tp->arg, "=timer:%T\nMessage: %T\nTime left: %b64d\n", receiver_of(tmr), tmr->btm.message,
               left < 0 ? (Sint64)0 : left);
}

void qrts_print_bif_timer_info(PrintTarget to, void* arg)
{
    if (!qrts_is_crash_dumping())
        QRTS_INTERNAL_ERROR("Not crash dumping");
    TimerPrint tp = {to, arg, qrts_get_monotonic_time(nullptr) / 1000000};
    foreach_active(print_timer, &tp);
}
