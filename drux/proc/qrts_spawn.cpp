// Process creation and spawn options.
#include "drux/proc/qrts_spawn.h"

#include "drux/code/drux_shared_code.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_link_monitor_opts.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Options

Uint H_MIN_SIZE QRTS_LOW_WRITE;
// The smallest binary virtual heap size. A lower min_bin_vheap_size request is raised to it, and a
// process spawned without size options gets it as it stands.
Uint BIN_VH_MIN_SIZE QRTS_LOW_WRITE;
Uint32 qrts_max_gen_gcs QRTS_LOW_WRITE;
// Every option parse starts from these bits, so set_flag counts a bit set here as already in force
// the first time an option names it.
Uint32 qrts_default_spo_flags QRTS_LOW_WRITE = QRTS_SPO_ON_HEAP_MSGQ;
// Called by qmb_create_process when so->dist_entry is set, with no null check, so it must be
// installed before the first such spawn. It runs after the child's locks are released and before
// the child is made runnable.
void (*qrts_dist_spawn_child_hook)(process* child, QrtsSpawnOpts* so) QRTS_LOW_WRITE;

// The tag test comes first because signed_val has a meaning only for a small. A bignum is refused
// like any other term.
static bool is_non_negative_small(Term t) { return is_small(t) && signed_val(t) >= 0; }

// The size a min_heap_size or min_bin_vheap_size option asks for.
static Uint min_size(Term value, Uint minimum)
{
    // The cast relies on the caller having passed is_non_negative_small. With a minimum of 100, a
    // request of 0 or 99 gives exactly 100, while 100 and above go through qrts_next_heap_size.
    Uint n = (Uint)signed_val(value);
    return n < minimum ? minimum : qrts_next_heap_size(n, 0);
}

// Sets bit, noting in multi_set that it was in force already.
static void set_flag(QrtsSpawnOpts* so, Uint32 bit)
{
    // The test must precede the or below, after which the bit is set in every case.
    if (so->flags & bit)
        so->multi_set = 1;
    so->flags |= bit;
}

// One {Key, Value} option: false when it is not accepted.
static bool parse_pair(QrtsSpawnOpts* so, Term key, Term value, Term* tag_out, int allow_reply)
{
    if (key == am_link) {
        Sint bits = qrts_link_opts(value, nullptr);
        // Tested while still signed: once cast to Uint32, a negative result would look like a mask
        // with nearly all flags set.
        if (bits < 0)
            return false;
        so->link_flags = (Uint32)bits;
        set_flag(so, SPAWN_LINK);
    } else if (key == am_monitor) {
        // The tag goes to a local first, so a refused monitor option leaves the tag and flags of
        // an earlier one in place.
        Term tag;
        Sint bits = qrts_monitor_opts(value, &tag);
        if (bits < 0)
            return false;
        so->mon_flags = (Uint32)bits;
        so->mon_tag = tag;
        set_flag(so, SPAWN_MONITOR);
    } else if (key == am_priority) {
        // The index in this table becomes the stored priority: max 0, high 1, normal 2, low 3. The
        // order must therefore agree with the QRTS_PRIORITY_ values, one of which
        // qrts_parse_spawn_opts uses as the default.
        static const Term prios[QRTS_NO_PROC_PRIO_LEVELS] = {am_max, am_high, am_normal, am_low};
        int prio = -1;
        for (int i = 0; i < QRTS_NO_PROC_PRIO_LEVELS; i++)
            if (value == prios[i])
                prio = i;
        if (prio < 0)
            return false;
        so->priority = (byte)prio;
        set_flag(so, SPAWN_PRIORITY);
    } else if (key == am_min_heap_size) {
        if (!is_non_negative_small(value))
            return false;
        so->min_heap_size = min_size(value, H_MIN_SIZE);
        set_flag(so, SPAWN_MIN_HEAP);
    } else if (key == am_min_bin_vheap_size) {
        if (!is_non_negative_small(value))
            return false;
        so->min_bin_vheap_size = min_size(value, BIN_VH_MIN_SIZE);
        set_flag(so, SPAWN_MIN_VHEAP);
    } else if (key == am_fullsweep_after) {
        if (!is_non_negative_small(value))
            return false;
        so->fullsweep_after = (Uint16)signed_val(value);  // kept in 16 bits
        set_flag(so, SPAWN_FULLSWEEP);
    } else if (key == am_max_heap_size) {
        if (!qrts_max_heap_size(value, &so->max_heap_size, &so->max_heap_flags))
            return false;
        set_flag(so, SPAWN_MAX_HEAP);
    } else if (key == am_message_queue_data) {
        Uint32 bit;
        if (value == am_off_heap)
            bit = SPAWN_MQ_OFF_HEAP;
        else if (value == am_on_heap)
            bit = SPAWN_MQ_ON_HEAP;
        else
            return false;
        // The two queue bits exclude each other, so set_flag will not do: the old bit has to be
        // cleared as the new one is set, and either bit being present counts as a repeat.
        if (so->flags & (SPAWN_MQ_OFF_HEAP | SPAWN_MQ_ON_HEAP))
            so->multi_set = 1;
        so->flags = (so->flags & ~(Uint32)(SPAWN_MQ_OFF_HEAP | SPAWN_MQ_ON_HEAP)) | bit;
    } else if (key == am_scheduler) {
        // Scheduler 0 is accepted and means no binding, since qmb_create_process binds only for
        // numbers above 0. Numbers start at 1, so qrts_no_schedulers itself is valid.
        if (!is_non_negative_small(value) || signed_val(value) > qrts_no_schedulers)
            return false;
        so->scheduler = (Uint32)signed_val(value);
        set_flag(so, SPAWN_SCHEDULER);
    } else if (key == am_async_dist) {
        if (value != am_true && value != am_false)
            return false;
        bool on = value == am_true;
        // Here multi_set records that the option asks for the state already in force, whether on
        // or off. True followed by false is a change and does not count.
        if (((so->flags & SPAWN_ASYNC_DIST) != 0) == on)
            so->multi_set = 1;
        so->flags = on ? so->flags | SPAWN_ASYNC_DIST : so->flags & ~(Uint32)SPAWN_ASYNC_DIST;
    } else if (key == am_reply && allow_reply) {
        // The bits name the replies to suppress, so yes is no bits at all and success_only sets
        // the bit against error replies. Both bits are cleared before the new choice goes in, so
        // the last reply option wins.
        const Uint32 both = SPAWN_NO_OK_REPLY | SPAWN_NO_ERROR_REPLY;
        Uint32 set;
        if (value == am_yes)
            set = 0;
        else if (value == am_no)
            set = both;
        else if (value == am_error_only)
            set = SPAWN_NO_OK_REPLY;
        else if (value == am_success_only)
            set = SPAWN_NO_ERROR_REPLY;
        else
            return false;
        so->flags = (so->flags & ~both) | set;
    } else if (key == am_reply_tag && tag_out) {
        *tag_out = value;
    } else {
        // Also reached by reply when allow_reply is 0 and by reply_tag when tag_out is null:
        // callers that do not support these options see them refused as unknown.
        return false;
    }
    return true;
}

// Fills so with defaults, then applies the options from left to right. Returns 0 when all were
// accepted, -1 when one was refused or the heap limits conflict, and 1 when options is not a
// proper list, which takes precedence over -1.
int qrts_parse_spawn_opts(QrtsSpawnOpts* so, Term options, Term* tag_out, int allow_reply)
{
    so->flags = qrts_default_spo_flags;
    so->error_code = 0;
    so->multi_set = 0;
    // A reply_tag option is written through tag_out alone, so this default stays unless tag_out
    // points at this field.
    so->tag = am_spawn_reply;
    if (tag_out)
        *tag_out = am_spawn_reply;
    so->opts = NIL;
    so->mon_tag = 0;
    so->mon_flags = 0;
    so->link_flags = 0;
    // The size fields need valid defaults even when no option names them: as soon as one
    // SPAWN_SIZE_OPTS bit is set, qmb_create_process copies them all.
    so->min_heap_size = H_MIN_SIZE;
    so->min_bin_vheap_size = BIN_VH_MIN_SIZE;
    so->max_heap_size = H_MAX_SIZE;
    so->max_heap_flags = H_MAX_FLAGS;
    so->fullsweep_after = (Uint16)qrts_max_gen_gcs;
    so->priority = QRTS_PRIORITY_NORMAL;
    so->scheduler = 0;

    int result = 0;
    Term l = options;
    for (; is_list(l); l = CDR(list_val(l))) {
        Term opt = CAR(list_val(l));
        if (opt == am_link) {
            set_flag(so, SPAWN_LINK);
        } else if (opt == am_monitor) {
            set_flag(so, SPAWN_MONITOR);
            // A bare monitor drops the tag and flags that an earlier {monitor, Opts} left, so the
            // later option decides.
            so->mon_tag = 0;
            so->mon_flags = 0;
        } else if (!is_tuple_arity(opt, 2) || !parse_pair(so, tuple_val(opt)[1], tuple_val(opt)[2], tag_out, allow_reply)) {
            // The tail is what separates the two errors: [foo] gives -1, but [foo | bar] gives 1,
            // which is known only at the end.
            result = -1;  // the walk goes on
        }
    }
    if (l != NIL)
        return 1;
    // Checked after the walk because the two options can come in either order. A maximum of 0
    // skips the comparison.
    if (so->max_heap_size != 0 && so->max_heap_size < so->min_heap_size)
        return -1;
    return result;
}

// ---------------------------------------------------------------------------
// Creation

// The run queue of a process created without a parent on the calling
// thread: the calling scheduler's, else the first normal one.
static QrtsRunQueue* parentless_run_queue(void)
{
    // A dirty scheduler has scheduler data too, but its run_queue is the shared dirty queue, so
    // the type must be checked as well as the pointer.
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL)
        return esdp->run_queue;
    return qrts_schedid2runq(1);
}

// The parent locks that qmb_create_process takes in addition to the main lock, which its caller
// already holds. They are taken and released as one set, on success and in fail alike.
static const Uint32 minor_locks =
    QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_BTM | QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE;

// Appends a target half to a process's circular list of target monitors.
static void target_list_insert(QrtsMonitor** list, QrtsMonitor* mon)
{
    QrtsMonLnNode* n = &mon->node;
    if (!*list) {
        n->next = n->prev = n;
        *list = mon;
    } else {
        QrtsMonLnNode* head = &(*list)->node;
        // The new node goes between the last node and the head. With A, B in the list, inserting C
        // links B to C and C to A, and *list still points at A. The old tail is reached through
        // head->prev, so that field is overwritten last.
        n->next = head;
        n->prev = head->prev;
        head->prev->next = n;
        head->prev = n;
    }
    n->flags |= QRTS_MLF_IN_TREE;
}

// Ends a failed spawn: drops the parent's minor locks and leaves the reason in so->error_code as
// an atom index, not as a term. It releases nothing of the child, so it may be called only while
// no child record exists.
static Term fail(process* parent, QrtsSpawnOpts* so, Term reason)
{
    if (parent)
        qrts_proc_unlock(parent, minor_locks);
    so->error_code = (Uint32)atom_val(reason);
    return THE_NON_VALUE;
}

// Returns the child's identifier, or THE_NON_VALUE with so->error_code set. The child is entered
// in the process table locked, filled in, linked and monitored, then unlocked and only at the end
// made runnable. With a null parent, the parent identifier, group leader and token come from the
// so->remote_ fields.
Term qmb_create_process(process* parent, Term module, Term function, Term args, QrtsSpawnOpts* so)
{
    Term group_leader, parent_id, token;
    if (parent) {
        qrts_proc_lock(parent, minor_locks);
        group_leader = parent->group_leader;
        parent_id = parent->id;
        token = parent->seq_token;
        // Alias flags need a reference made by qrts_make_pid_ref; a monitor, a request or a trace
        // token needs an ordinary one. It is made before the arguments are checked, so so->mref is
        // already set when the spawn fails.
        if (so->mon_flags & QRTS_MLF_ALIAS_MASK)
            so->mref = qrts_make_pid_ref(parent);
        else if ((so->flags & (SPAWN_MONITOR | SPAWN_REQUEST)) || token != NIL)
            so->mref = qrts_make_ref(parent);
        else
            so->mref = NIL;
    } else {
        parent_id = so->remote_parent;
        group_leader = so->remote_group_leader;
        token = so->remote_token;
    }

    if (!is_atom(module) || !is_atom(function))
        return fail(parent, so, am_badarg);
    Sint arity = qrts_list_length(args);
    if (arity < 0)
        return fail(parent, so, am_badarg);
    if (arity > MAX_SMALL)
        return fail(parent, so, am_system_limit);
    if (!parent && !so->dist_entry && (so->flags & (SPAWN_LINK | SPAWN_MONITOR | SPAWN_REQUEST)))
        QRTS_INTERNAL_ERROR("a spawn without a parent asks for a link, a monitor or a reply");

    QrtsRunQueue* rq;
    bool bound = false;
    if ((so->flags & SPAWN_SCHEDULER) && so->scheduler > 0) {
        rq = qrts_schedid2runq((int)so->scheduler);
        bound = true;
    } else {
        rq = parent ? qrts_proc_runq(parent) : parentless_run_queue();
    }

    process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    Uint32 state = qrts_psflgs_all_prio(so->priority);
    if (so->flags & SPAWN_MQ_OFF_HEAP)
        state |= QRTS_PSFLG_OFF_HEAP_MSGQ;
    QrtsProcTabInit init = {p, state, rq, bound};
    if (!qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element)) {
        // Freeing the record is enough here, since the heap is allocated only after the table has
        // accepted the process.
        qrts_free(QRTS_ALC_T_PROC, p);
        qrts_send_error_to_logger_str(group_leader, "Too many processes\n");
        return fail(parent, so, am_system_limit);
    }
    // From here on p is in the table with all its locks held: nothing
    // reaches its fields until they are released.

    p->suspend_count = 0;
    p->flags = (so->flags & SPAWN_ASYNC_DIST) ? F_ASYNC_DIST_SEND : 0;
    p->priv_queues.sigq_flags = ((so->flags & SPAWN_MQ_OFF_HEAP)  ? QRTS_SIGQ_OFF_HEAP
                                 : (so->flags & SPAWN_MQ_ON_HEAP) ? QRTS_SIGQ_ON_HEAP
                                                                   : 0) |
                                qrts_long_msgq_spawn_flags();
    p->fixed_flags = (so->flags & SPAWN_SYSTEM_PROC) ? QRTS_PROC_FIXED_SYSTEM : 0;
    if (so->flags & SPAWN_SIZE_OPTS) {
        p->min_heap_size = so->min_heap_size;
        p->min_bin_vheap_size = so->min_bin_vheap_size;
        p->fullsweep_after = so->fullsweep_after;
        // Size and flags share one word, with the flags in the low three bits: a size of 1000 with
        // flags 3 is stored as 8003.
        p->max_heap_size = so->max_heap_size << 3 | so->max_heap_flags;
    } else {
        p->min_heap_size = H_MIN_SIZE;
        p->min_bin_vheap_size = BIN_VH_MIN_SIZE;
        p->fullsweep_after = (Uint16)qrts_max_gen_gcs;
        p->max_heap_size = H_MAX_SIZE << 3 | H_MAX_FLAGS;
    }
    p->low_prio_skips = 0;

    // The heap: the arguments, a remote group leader, and 4 words.
    Uint arg_size = size_object(args);
    // An immediate group leader is stored directly. Any other has to be copied to the child's own
    // heap, so its words are counted.
    Uint gl_size = is_immed(group_leader) ? 0 : size_object(group_leader);
    Uint need = arg_size + gl_size + 4;
    // Arguments of 6 words with an immediate group leader need 10 words. A min_heap_size of 200
    // then gives 200; a min_heap_size of 5 gives what qrts_next_heap_size returns for 10.
    Uint heap_size = need < p->min_heap_size ? p->min_heap_size : qrts_next_heap_size(need, 0);
    p->heap = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, heap_size * sizeof(Term));
    p->heap_size = heap_size;
    p->minor_gcs = 0;
    p->high_mark = p->heap;
    p->htop = p->heap;
    p->hend = p->heap + heap_size;
    // The stack grows down from hend while the heap grows up from htop. In a block of 200 words
    // the first stack slot is word 199.
    p->stop = p->hend - 1;
    *p->stop = (Term)(UWord)drux_shared_code.normal_exit;  // where the initial call returns to
    p->bin_vheap_block = p->min_bin_vheap_size;
    p->bin_old_vheap_block = p->min_bin_vheap_size;
    p->start_mfa = QrtsCodeMFA_{module, function, (Uint)arity};
    // Points into the record itself, so the change to start_mfa for a spawn request further down
    // shows through it.
    p->current_mfa = &p->start_mfa;
    p->pc = drux_shared_code.run_process;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = sizeof(p->default_arg_regs) / sizeof(Term);
    p->live_args = 3;
    p->arg_regs[0] = module;
    p->arg_regs[1] = function;
    // The child needs its own copy, because the originals may move or go away with the heap they
    // are on. The copy advances htop, so the group leader lands behind it.
    p->arg_regs[2] = copy_struct(args, arg_size, &p->htop, &p->off_heap);

    if (group_leader == QRTS_INVALID_PID)
        p->group_leader = p->id;  // the first process leads itself
    else
        p->group_leader = gl_size ? copy_struct(group_leader, gl_size, &p->htop, &p->off_heap) : group_leader;
    // Without a local parent, an identifier that is not an internal pid is recorded as undefined.
    p->parent = parent ? parent_id : (is_internal_pid(parent_id) ? parent_id : am_undefined);

    if (token != NIL) {
        // The token travels to the child; its serial is the child's clock.
        if (parent)
            seq_trace_update_serial(parent);
        // With a parent, the token is read from it again, because the local variable was filled
        // before the serial was updated.
        p->seq_token = copy_object_x(parent ? parent->seq_token : token, p, 0);
    }

    Term child = p->id;
    // A request from another node is linked and monitored by
    // qrts_dist_spawn_child_hook below.
    if (parent && (so->flags & SPAWN_LINK)) {
        int created;
        // Each side gets its own half, keyed by the other's identifier. Both go in while both
        // processes are locked, so no other thread finds a link with one end. The link flags go on
        // the parent's half only.
        QrtsLink* lnk =
            qrts_link_internal_tree_lookup_create(&parent->links, &created, QRTS_LINK_TYPE_PROCESS, child);
        lnk->node.flags |= so->link_flags;
        qrts_link_tree_insert(&p->links, qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, parent_id));
    }
    if (parent && (so->flags & SPAWN_MONITOR)) {
        // One allocation holds both halves: the origin goes into the parent's tree, the target
        // into the child's list.
        QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_PROCESS, so->mref, parent_id, child, NIL, so->mon_tag);
        md->origin.node.flags |= so->mon_flags;
        md->target.node.flags |= so->mon_flags;
        qrts_monitor_tree_insert(&parent->monitors, &md->origin);
        target_list_insert(&p->target_monitors, &md->target);
    }
    if (so->flags & SPAWN_REQUEST) {
        Term mfa = so->mfa;
        QRTS_ASSERT(is_tuple_arity(mfa, 3));
        // Only the recorded start function changes. The argument registers still hold the module,
        // function and arguments passed in, and those are what the process runs.
        p->start_mfa = QrtsCodeMFA_{tuple_val(mfa)[1], tuple_val(mfa)[2], (Uint)unsigned_val(tuple_val(mfa)[3])};
        // Sent before the child can run, so the reply is queued ahead of anything the child itself
        // sends to the parent.
        if (parent && !(so->flags & SPAWN_NO_OK_REPLY))
            qrts_send_local_spawn_reply(parent, QRTS_PROC_LOCK_MAIN | minor_locks, p, so->tag, so->mref, child,
                                        NIL);
    }
    // Relaxed: see qrts_change_new_procs_tracing.
    if ((parent && parent->trace_flags) || qthr_atomic_read(&qrts_new_procs_trace_cnt))
        trace_spawn(parent, p, so->flags & SPAWN_LINK);
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    if (parent)
        qrts_proc_unlock(parent, minor_locks);
    if (so->dist_entry)
        qrts_dist_spawn_child_hook(p, so);

    // Read afresh, since other threads may have changed the state once the locks were released.
    state = qrts_proc_read_state(p);
    int prio = -1;
    // Setting the active flag is what makes the child schedulable, so it comes after all set-up,
    // including the hook. The decision and priority it yields tell enqueue_process what to do.
    int decision = change_process_state(p, 0, QRTS_PSFLG_ACTIVE, &state, &prio, 0);
    enqueue_process(decision, prio, p);
    // The child may already have run and ended on another scheduler, so the saved identifier is
    // returned and p is not touched again.
    return child;
}

// Queues {Tag, Ref, ok, Pid} to the parent, or {Tag, Ref, error, Result} when child is null.
// parent_locks are the locks the caller holds on the parent; they are still held on return.
void qrts_send_local_spawn_reply(process* parent, Uint32 parent_locks, process* child, Term tag, Term ref,
                                 Term result, Term token)
{
    if (!child)
        token = NIL;  // an error reply carries no token
    Uint token_size = token == NIL || is_immed(token) ? 0 : size_object(token);
    Uint ref_size = is_immed(ref) ? 0 : size_object(ref);
    Uint tag_size = is_immed(tag) ? 0 : size_object(tag);
    Uint result_size = child || is_immed(result) ? 0 : size_object(result);
    // The 5 is the tuple's arity word and its four elements. A 3-word reference with an atom as
    // tag and no token gives 3 + 5 = 8 words.
    Uint words = token_size + ref_size + tag_size + result_size + 5;

    // A copy, because the allocation below can add locks to it and the caller's own set is needed
    // afterwards for comparison.
    Uint32 locks = parent_locks;
    Uint32 state = qrts_proc_read_state(parent);
    Term* hp;
    OffHeap* ohp;
    int on_heap;
    qmb_mesg* m = qrts_try_alloc_message_on_heap(parent, &state, &locks, words, &hp, &ohp, &on_heap);
    Term r = ref_size ? copy_struct(ref, ref_size, &hp, ohp) : ref;
    Term t = tag_size ? copy_struct(tag, tag_size, &hp, ohp) : tag;
    Term res = result_size ? copy_struct(result, result_size, &hp, ohp) : result;
    // The tuple starts where the copies above left hp, so it must be placed after them, and hp
    // must move past it before the token is copied.
    Term* tuple = hp;
    tuple[0] = make_arityval(4);
    tuple[1] = t;
    tuple[2] = r;
    tuple[3] = child ? am_ok : am_error;
    tuple[4] = child ? child->id : res;
    hp += 5;
    Term msg = make_boxed(tuple);
    qrts_msg_token(m) = token_size ? copy_struct(token, token_size, &hp, ohp) : token;
    if (qrts_msg_token(m) != NIL)
        seq_trace_output_generic(qrts_msg_token(m), msg, QRTS_SEQ_TRACE_SEND, parent->id, child, NIL);

    // The locks the allocation took beyond the caller's. Only these are released at the end.
    Uint32 taken = locks & ~parent_locks;
    if (child) {
        qrts_queue_proc_message(child, parent, locks, m, msg);
    } else {
        // An error reply has no child to name as sender, so the node's own name stands in.
        qrts_queue_message(parent, locks, m, msg, qrts_this_node->sysname);
    }
    if (taken)
        qrts_proc_unlock(parent, taken);
}
