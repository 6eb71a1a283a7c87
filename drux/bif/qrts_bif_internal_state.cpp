// qrts_debug:get_internal_state/1 and qrts_debug:set_internal_state/2: the
// runtime's test hooks. They are off at start: until
// set_internal_state(available_internal_state, true) switches them on
// (logging a warning), every other call fails as an undefined function.
#include <sys/select.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_ext.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_unicode.h"
#include "drux/bif/qrts_bin_search.h"
#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/drux_load_settings.h"
#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_hash.h"
#include "drux/db/qrts_flxctr.h"
#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_dist_header.h"
#include "drux/dist/qrts_node_bifs.h"
#include "drux/gc/qrts_gc.h"
#include "drux/load/qrts_code_change.h"
#include "drux/load/qrts_persistent_term.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/meminfo/qrts_mmap_info.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_debug_wait.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_ptab_list.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_process_info.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_hash.h"
#include "drux/term/qrts_utils.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_unique.h"
#include "drux/thr/qrts_thr_progress.h"
#include "sys/common/qrts_check_io_info.h"
#include "sys/posix/qrts_exit.h"

// 1 while the hooks are available. Relaxed: the flag orders nothing else.
static qthr_atomic internal_state_enabled;

// The most reductions a time slice gives.
#define STATE_SLICE_REDS 4000

// Off is the starting state. Afterwards the flag changes through state_switch alone, and both BIFs
// read it again on each call, so switching affects the next call of every process.
void qrts_internal_state_init(void) { qthr_atomic_init(&internal_state_enabled, 0); }

// The test magic binary's destructor: nothing to release.
static int test_magic_ref_destructor(Binary*) { return 1; }

// The payload size handed to qrts_create_magic_binary. Nothing here reads or writes those bytes:
// the tests look at the binary's address, reference count and destructor.
#define TEST_MAGIC_PAYLOAD 24

// The atom of index n, making atoms until it exists; an index the table can
// never reach is refused.
static Term state_atom(process* p, Term n)
{
    // The order of the tests matters. signed_val is meaningful on a small integer alone, and a
    // negative value has to be refused before the cast, which would turn -1 into the largest Uint.
    // Once qrts_atom_make_until has succeeded, the index names an existing atom and make_atom can
    // be applied to it.
    if (!is_small(n) || signed_val(n) < 0 || !qrts_atom_make_until((Uint)signed_val(n)))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return make_atom((Uint)signed_val(n));
}

// Sorts a term into three cases: false for what is not a magic reference, true for an ordinary
// reference thing whose number carries the magic flag although no magic binary hangs on it, and
// the non-value for a real magic reference, which tells the caller to use state_magic_ref_info.
static Term state_magic_ref(Term ref)
{
    if (!is_internal_ref(ref))
        return am_false;
    const Term* obj = boxed_val(ref);
    if (!is_magic_ref_thing_with_hdr(obj)) {
        // Has to come before the cast below: num[1] is read through RefThing, so a pid reference
        // must already have been sorted out by its header.
        if (is_pid_ref_thing_header(obj[0]))
            return am_false;
        return (((const RefThing*)obj)->num[1] & QRTS_REF_MAGIC_FLAG) ? am_true : am_false;
    }
    return THE_NON_VALUE;  // built by the caller: it needs the heap
}

// Answers {Address, Count, IsTest}. The address is the same number state_make_magic_ref handed
// out, so a test can match the two. IsTest compares the destructor, which is what marks the
// binaries made by that function.
static Term state_magic_ref_info(process* p, Term ref)
{
    const MagicBinary* mb = qrts_magic_ref_binary(ref);
    Term a = qrts_make_integer((UWord)mb, p);
    // A snapshot: other holders may take or drop references while it is read, so the count is
    // exact just when the test keeps them still.
    Term r = qrts_make_integer((Uint)mb->refc.load(std::memory_order_relaxed), p);
    Term test = mb->destructor == test_magic_ref_destructor ? am_true : am_false;
    return qrts_tuple3(qrts_halloc(p, 4, 0), a, r, test);
}

// Runs fn with the caller's main lock released, so that no thread waits on
// it while fn waits for other threads.
template <typename F>
static auto state_unlocked(process* p, F fn)
{
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    // The result is held in a C variable until the lock is back, so callers build terms on p's
    // heap after this function returns and not inside fn. fn must return a value, since a void
    // result could not be stored.
    auto res = fn();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    return res;
}

// Uses the two passes of the qrts_bld functions: with a null heap pointer the call adds the words
// needed to sz, with a heap pointer it builds. Both passes must get the same value, or the
// allocation would not fit the term.
static Term state_sint(process* p, Sint64 v)
{
    Uint sz = 0;
    qrts_bld_sint64(nullptr, &sz, v);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_sint64(&hp, nullptr, v);
}

// The atom keys of get_internal_state besides those of the process
// tables; 0 for any other key.
static Term state_get_atom_key(process* p, Term key)
{
    // Every key handled here must answer with a nonzero term, because the caller takes 0 to mean
    // that the key is unknown and fails with badarg.
    if (key == qrts_am_force_heap_frags || key == qrts_am_scheduler_dump || key == qrts_am_hashmap_collision_bonanza)
        return am_false;
    if (key == qrts_am_re_yield_coverage)
        return am_undefined;
    if (key == qrts_am_lc_graph)
        return am_notsup;
    if (key == qrts_am_stack_check) {
        // The address of this local stands for the current stack position. Which of the two
        // helpers measures the depth depends on the side of the stack limit it lies on.
        char c;
        Uint depth = qrts_is_above_stack_limit(&c) ? qrts_check_stack_recursion_downwards(&c, nullptr)
                                                   : qrts_check_stack_recursion_upwards(&c, nullptr);
        return qrts_make_integer(depth, p);
    }
    if (key == qrts_am_check_io_debug) {
        QrtsCheckIoDebugCounts counts{};
        int res = state_unlocked(p, [&] { return qrts_check_io_debug(&counts); });
        // One arity word and four elements, to which the loop adds the words of those counters
        // that do not fit in a small integer. With three small counters the block stays at 5
        // words. The same three values must be built below, or size and use drift apart.
        Uint sz = 5;
        for (Uint v : {counts.used_fds, counts.driver_select_structs, counts.nif_select_structs})
            qrts_bld_uint(nullptr, &sz, v);
        Term* hp = qrts_halloc(p, sz, 0);
        Term c1 = qrts_bld_uint(&hp, nullptr, counts.used_fds);
        Term c2 = qrts_bld_uint(&hp, nullptr, counts.driver_select_structs);
        Term c3 = qrts_bld_uint(&hp, nullptr, counts.nif_select_structs);
        return qrts_bld_tuple(&hp, nullptr, 4, make_small(res), c1, c2, c3);
    }
    if (key == am_processes)
        return qrts_debug_ptab_list(p, &qrts_proc);
    if (key == qrts_am_processes_bif_info)
        return qrts_debug_ptab_list_bif_info(p, &qrts_proc);
    if (key == qrts_am_nbalance)
        return qrts_make_integer(state_unlocked(p, [] { return qrts_debug_nbalance(); }), p);
    if (key == am_memory) {
        // The main lock is released before blocking, since another thread may need it to reach the
        // point where it can be blocked. It is taken again before qrts_memory, which builds its
        // answer for p, and the block is lifted after that, so the figures are gathered while the
        // other threads stand still.
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_thr_progress_block();
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        Term res = qrts_memory(nullptr, nullptr, p, THE_NON_VALUE);
        qrts_thr_progress_unblock();
        return res;
    }
    if (key == qrts_am_mmap)
        return qrts_mmap_debug_info(p);
    if (key == qrts_am_unique_monotonic_integer_state)
        return qrts_debug_get_unique_monotonic_integer_state(p);
    if (key == qrts_am_min_unique_monotonic_integer)
        return state_sint(p, qrts_get_min_unique_monotonic_integer());
    if (key == qrts_am_min_unique_integer)
        return state_sint(p, qrts_get_min_unique_integer());
    if (key == qrts_am_flxctr_memory_usage) {
        Sint bytes = qrts_flxctr_debug_memory_usage();
        // The -1 must be caught before the cast to Uint, which would report it as an enormous byte
        // count.
        return bytes == -1 ? am_notsup : qrts_make_integer((Uint)bytes, p);
    }
    if (key == am_persistent_term)
        return qrts_debug_persistent_term_xtra_info(p);
    if (key == qrts_am_debugger_support)
        return (qrts_debugger_flags & QRTS_DEBUGGER_ENABLED) ? am_true : am_false;
    return 0;
}

// The loop limits: default (-1) or a small integer; the previous limit.
static Term state_loop_limit(process* p, Term value, Sint (*set)(Sint))
{
    // default is let through first, since signed_val may not be applied to an atom. 0 is a valid
    // limit; a negative integer is refused, so the -1 that means default can be reached by the
    // atom alone.
    if (value != am_default && (!is_small(value) || signed_val(value) < 0))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // set both installs the new limit and returns the one before it. That value is signed, hence
    // state_sint and not qrts_make_integer.
    return state_sint(p, set(value == am_default ? -1 : signed_val(value)));
}

// Fits the binary setter to the Sint (*)(Sint) type that state_loop_limit calls through.
static Sint state_binary_loop_limit(Sint limit) { return (Sint)qrts_binary_set_loop_limit(limit); }

static Term state_process_info_args(process* p)
{
    Term* hp = qrts_halloc(p, 2 * QRTS_PI_ITEMS, 0);
    Term list = NIL;
    // Goes from the last item to the first, because each new cell is put in front: the finished
    // list then has the order of process_info_items. Two words per cell use up exactly the block
    // allocated above.
    for (int i = QRTS_PI_ITEMS; i-- > 0;) {
        hp[0] = process_info_items[i].name;
        hp[1] = list;
        list = make_list(hp);
        hp += 2;
    }
    return list;
}

// The connected distribution entry of node, read-locked, or null.
static DistEntry* state_connected_entry(Term node)
{
    if (!is_atom(node))
        return nullptr;
    DistEntry* dep = qrts_sysname_to_connected_dist_entry(node);
    // A non-null result obliges the caller to release this read lock. On null no lock is held, so
    // there is nothing to release.
    if (dep)
        qthr_rwmutex_rlock(&dep->rwmtx);
    return dep;
}

// The keys about one node's distribution entry; 0 for any other key.
static Term state_get_node_key(process* p, Term what, Term node)
{
    if (what == qrts_am_channel_number) {
        if (!is_atom(node))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        DistEntry* dep = qrts_find_dist_entry(node);
        if (!dep)
            return am_undefined;
        // The own node is channel 0 and another known node is numbered by the index of its name's
        // atom. If the name is atom 700, the answer is 700. Just the pointer and the name are
        // used, so the entry needs no lock.
        return make_small(dep == qrts_this_dist_entry ? 0 : atom_val(node));
    }
    if (what == am_connection_id || what == qrts_am_dist_ctrl) {
        DistEntry* dep = state_connected_entry(node);
        // The two keys differ when the node is not connected: dist_ctrl answers undefined, while
        // connection_id fails with badarg.
        if (!dep)
            return what == qrts_am_dist_ctrl ? am_undefined : qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // Both fields are copied under the read lock so that they belong to the same connection;
        // the answer is then built from the copies with the lock already released.
        Uint32 cid = dep->connection_id;
        Term ctrl = dep->cid;
        qthr_rwmutex_runlock(&dep->rwmtx);
        // The field may hold something other than a port or a pid, and that is reported as
        // undefined and not handed to the caller.
        if (what == qrts_am_dist_ctrl)
            return is_internal_port(ctrl) || is_internal_pid(ctrl) ? ctrl : am_undefined;
        return qrts_make_integer(cid, p);
    }
    return 0;
}

// Fills the free words between p's heap top and its stack, keeping 3, with
// one dummy bignum when at least 2 are free.
static void state_fill_heap(process* p)
{
    // The gap is counted in words. With 10 free words, words is 7: one header and 6 digits,
    // leaving 3 free. Fewer than 2 cannot hold a header and a digit, so the heap is then left as
    // it is.
    Sint words = (p->stop - p->htop) - 3;
    if (words < 2)
        return;
    // The header's size excludes the header itself, hence words - 1. It must match the step of
    // htop, because a walk over the heap uses it to find the next object.
    p->htop[0] = make_pos_bignum_header((Uint)words - 1);
    p->htop += words;
}

// The process-signal handler of proc_sig_block: holds the receiving
// process for the given milliseconds of monotonic time.
static Term state_sig_block(process* p, void* arg, int* redsp, HeapFragment** bpp)
{
    *redsp = 1;
    // arg carries the number itself, not a pointer to it; the proc_sig_block branch packs it with
    // the reverse casts. Zero or a negative number makes the loop below end at once.
    Sint64 ms = (Sint64)(intptr_t)arg;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The end is fixed once as a point in time. If select returns early, for instance on an
    // interrupting signal, left is worked out from the clock again and just the remainder is
    // waited for. For 1500 ms the first timeout is 1 second and 500000 microseconds.
    Sint64 end = (Sint64)now.tv_sec * 1000 + now.tv_nsec / 1000000 + ms;
    for (Sint64 left = ms; left > 0;) {
        struct timeval tv = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
        select(0, nullptr, nullptr, nullptr, &tv);
        clock_gettime(CLOCK_MONOTONIC, &now);
        left = end - ((Sint64)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    }
    return am_ok;
}

// A copy of term in a new heap fragment, linked first into p's fragments.
static Term state_mbuf(process* p, Term term)
{
    Uint sz = size_object(term);
    HeapFragment* hf = new_message_buffer(sz);
    Term* hp = hf->mem;
    // Off-heap parts of the copy are recorded in the fragment's own list and not in p's, so they
    // stay with the memory that holds them.
    Term copy = copy_struct(term, sz, &hp, &hf->off_heap);
    hf->next = p->heap_frags;
    p->heap_frags = hf;
    // The total must grow together with the chain of fragments, by the same size the fragment was
    // made with.
    p->heap_frag_words += sz;
    return copy;
}

// ---------------------------------------------------------------------------
// link_list and monitor_list

// The links or monitors of one owner, gathered before the answer is built.
struct MlNodes {
    // Borrowed pointers into the owner's tree or list. They stay valid while the lock that guards
    // the owner is held, so ml_list has to run before that lock is released.
    std::vector<QrtsMonLnNode*> nodes;
};

static int ml_collect_link(QrtsLink* lnk, void* arg, Sint)
{
    ((MlNodes*)arg)->nodes.push_back(&lnk->node);
    return 1;
}

static int ml_collect_monitor(QrtsMonitor* mon, void* arg, Sint)
{
    ((MlNodes*)arg)->nodes.push_back(&mon->node);
    return 1;
}

// The caller checks the type's range first; this function passes it on and turns whatever name
// comes back into an atom.
static Term ml_type_atom(Uint type)
{
    const char* name = qrts_mon_link_type_name(type);
    return am_atom_put(name, (Sint)strlen(name));
}

// A copy of t on p's heap.
static Term ml_copy(process* p, Term t)
{
    if (is_immed(t))
        return t;
    // A compound term lives in memory of the link or monitor, which can go once the owner's lock
    // is released. The answer therefore gets its own copy on p's heap.
    Uint sz = size_object(t);
    Term* hp = qrts_halloc(p, sz, 0);
    return copy_struct(t, sz, &hp, &p->off_heap);
}

// {qmb_link, Type, Other, State, Address}
static Term ml_link_element(process* p, QrtsMonLnNode* n)
{
    // The collected pointer is the address of the node member. Casting it back is right as long as
    // node is the first member of QrtsLink; the monitor case below rests on the same layout.
    QrtsLink* lnk = (QrtsLink*)n;
    Uint type = qrts_ml_type(n);
    // The check relies on the link types having consecutive values from PROCESS to DIST_PORT. A
    // new type outside that span would stop the runtime here.
    if (type < QRTS_LINK_TYPE_PROCESS || type > QRTS_LINK_TYPE_DIST_PORT)
        QRTS_INTERNAL_ERROR("Unknown link type");
    Term other = ml_copy(p, n->other);
    // The lengths are given by hand, 9 letters for unlinking and 6 for linked, and must change
    // with the texts.
    Term state = am_atom_put(lnk->unlinking ? "unlinking" : "linked", lnk->unlinking ? 9 : 6);
    Term address = qrts_make_integer((UWord)lnk, p);
    Term* hp = qrts_halloc(p, 6, 0);
    return qrts_bld_tuple(&hp, nullptr, 5, am_atom_put("qmb_link", 8), ml_type_atom(type), other, state, address);
}

// {qmb_monitor, Type, Side, Ref, Other, Extra}
static Term ml_monitor_element(process* p, QrtsMonLnNode* n)
{
    QrtsMonitor* mon = (QrtsMonitor*)n;
    Uint type = qrts_ml_type(n);
    if (type > QRTS_MON_TYPE_SUSPEND)
        QRTS_INTERNAL_ERROR("Unknown monitor type");
    bool target = qrts_monitor_is_target(mon);
    Term other;
    // On the target side of a resource monitor, other is a pointer to the resource and no term. It
    // must not reach ml_copy, which would read it as a term, so a reference to the resource is
    // built for it.
    if (type == QRTS_MON_TYPE_RESOURCE && target) {
        Term* hp = qrts_halloc(p, 3, 0);  // the resource term
        other = qrts_bld_resource_ref(&hp, &p->off_heap, (void*)n->other);
    } else {
        other = ml_copy(p, n->other);
    }
    Term ref = ml_copy(p, qrts_monitor_to_data(mon)->ref);
    // Extra is the registered name for a monitor set by name, the count for the origin side of a
    // node or nodes monitor, and [] otherwise. The name is tested first and wins where both would
    // apply.
    Term extra = NIL;
    if (n->flags & QRTS_MLF_BY_NAME)
        extra = qrts_monitor_name(mon);
    else if (!target && (type == QRTS_MON_TYPE_NODE || type == QRTS_MON_TYPE_NODES))
        extra = qrts_make_integer((Uint)*qrts_monitor_count_slot(mon), p);
    Term* hp = qrts_halloc(p, 7, 0);
    return qrts_bld_tuple(&hp, nullptr, 6, am_atom_put("qmb_monitor", 11), ml_type_atom(type),
                          target ? qrts_am_target : qrts_am_origin, ref, other, extra);
}

// Builds the list in the order the nodes were gathered, by consing from the last one to the first.
// The owner's lock must be held throughout, since each element is read from the live link or
// monitor.
static Term ml_list(process* p, const MlNodes& ns, bool links)
{
    Term list = NIL;
    // Testing before the decrement makes the unsigned index safe at zero: an empty vector runs no
    // round and gives [].
    for (size_t i = ns.nodes.size(); i-- > 0;) {
        Term e = links ? ml_link_element(p, ns.nodes[i]) : ml_monitor_element(p, ns.nodes[i]);
        Term* hp = qrts_halloc(p, 2, 0);
        list = qrts_bld_cons(&hp, nullptr, e, list);
    }
    return list;
}

// The links or monitors of a node's distribution entry; undefined without
// an entry.
static Term ml_node(process* p, Term node, bool links)
{
    DistEntry* dep = qrts_find_dist_entry(node);
    if (!dep)
        return am_undefined;
    QrtsMonLinkDist* mld = dep->mld;
    // An entry without this structure has no links or monitors, which is answered with [], unlike
    // the undefined of a node without an entry.
    if (!mld)
        return NIL;
    MlNodes ns;
    // Held from the gathering until the answer is built, because ns points straight into the
    // structures this mutex guards.
    qthr_mutex_lock(&mld->mtx);
    if (links) {
        qrts_link_list_foreach((QrtsLink*)mld->links, ml_collect_link, &ns);
    } else {
        // A distribution entry keeps its monitors in two places, a tree and a list. Both go into
        // the same vector, so the answer has those of the tree first.
        qrts_monitor_tree_foreach((QrtsMonitor*)mld->monitors, ml_collect_monitor, &ns);
        qrts_monitor_list_foreach((QrtsMonitor*)mld->orig_name_monitors, ml_collect_monitor, &ns);
    }
    Term res = ml_list(p, ns, links);
    qthr_mutex_unlock(&mld->mtx);
    return res;
}

// The links or monitors of a local process, once its signals are handled;
// undefined when it does not exist or exits meanwhile.
static Term ml_process(process* p, Term pid, bool links)
{
    // A monitor the caller has just set up may still wait in its
    // scheduler's slot: it goes to its target first, so that the target
    // has it among its signals.
    QrtsSchedulerData* esdp = qrts_proc_sched_data(p);
    if (esdp && esdp->pending_signal.sig)
        qrts_proc_sig_send_pending(p, esdp);
    // The caller already holds its own main lock, so for its own pid the lookup, which would take
    // that lock, is passed over. Another process comes back locked, and each way out below has to
    // unlock it unless it is p.
    process* rp = pid == p->id ? p : qrts_pid2proc(p, QRTS_PROC_LOCK_MAIN, pid, QRTS_PROC_LOCK_MAIN);
    if (!rp)
        return am_undefined;
    // Fetched before the handling starts, so that signals that have already arrived at the process
    // are among those the loop works through.
    qrts_proc_sig_fetch(rp);
    Uint32 state = qrts_proc_read_state(rp);
    // Each round gets a fresh budget of 4000 reductions, and the loop goes on until the handler
    // reports that it is done or a handled signal sets the exiting flag in state. The caller does
    // not yield in between, so a long queue is worked off within this one call.
    while (!(state & QRTS_PSFLG_EXITING)) {
        int reds = STATE_SLICE_REDS;
        if (qrts_proc_sig_handle_incoming(rp, &state, &reds, STATE_SLICE_REDS, 1))
            break;
    }
    // When the caller itself is exiting, the call fails with its main lock still held, as the
    // BIF's caller expects. For another process the lock taken above is given back first.
    if (state & QRTS_PSFLG_EXITING) {
        if (rp == p)
            return qrts_bif_fail(p, QRTS_FREASON_EXITED);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        return am_undefined;
    }
    MlNodes ns;
    if (links) {
        qrts_link_tree_foreach(rp->links, ml_collect_link, &ns);
    } else {
        qrts_monitor_tree_foreach(rp->monitors, ml_collect_monitor, &ns);
        qrts_monitor_list_foreach(rp->target_monitors, ml_collect_monitor, &ns);
    }
    // Built before rp is unlocked, since ns refers to rp's own links and monitors.
    Term res = ml_list(p, ns, links);
    if (rp != p)
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    return res;
}

// {link_list, Id} and {monitor_list, Id}: Id a local process, a node name
// or (links only) a port. No port exists in this runtime, so a port names
// none.
static Term ml_lists(process* p, Term id, bool links)
{
    if (is_internal_pid(id))
        return ml_process(p, id, links);
    if (is_atom(id))
        return ml_node(p, id, links);
    // A port is accepted for link_list alone; {monitor_list, Port} goes on to badarg.
    if (links && is_internal_port(id))
        return am_undefined;
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// {refc_binary, Bytes, {binary, Size}, Flags} for a view of an off-heap
// Binary (a writable one pinned first), heap_binary for any other
// bitstring.
static Term state_binary_info(process* p, Term bits)
{
    if (!is_bitstring(bits))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term* obj = boxed_val(bits);
    // A bitstring counts as off-heap when it is a view and the view's origin is a reference to a
    // Binary. A view of anything else is reported as heap_binary too.
    if (header_subtag(obj[0]) != SUB_BITS_SUBTAG || !is_bin_ref(((SubBits*)obj)->orig))
        return am_atom_put("heap_binary", 11);
    SubBits* sb = (SubBits*)obj;
    BinRef* br = bin_ref_val(sb->orig);
    if (br->val->flags & QRTS_BIN_WRITABLE)
        qrts_pin_writable_binary(sb, br);
    // Read after the pinning, so that size and flags describe the Binary in the state the pinning
    // left it.
    const Binary* bin = br->val;
    // The view's length is in bits and is rounded up to whole bytes: 12 bits give (12 + 7) / 8 =
    // 2. It can be smaller than orig_size, which covers the whole Binary.
    Term bytes = qrts_make_integer((sb->end - sb->start + 7) / 8, p);
    Term size = qrts_make_integer(bin->orig_size, p);
    Term flags = qrts_make_integer(bin->flags, p);
    // One block for both tuples: 3 words for {binary, Size} and 5 for the outer one. The first
    // build moves hp on to where the second begins.
    Term* hp = qrts_halloc(p, 3 + 5, 0);
    Term binary = qrts_bld_tuple(&hp, nullptr, 2, am_binary, size);
    return qrts_bld_tuple(&hp, nullptr, 4, am_atom_put("refc_binary", 11), bytes, binary, flags);
}

// set_internal_state(binary, Size): a zeroed driver Binary of Size bytes as
// a bitstring, or false when there is no memory for it.
static Term state_binary(process* p, Term size)
{
    Sint64 n;
    // term_to_Sint64 sets n on success alone, so it comes first. The negative case is refused
    // before the unsigned comparison and the casts below.
    if (!term_to_Sint64(size, &n) || n < 0 || (Uint64)n >= QRTS_BIN_MAX_SIZE)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Binary* bin = qrts_bin_drv_alloc_fnf((Uint)n);
    if (!bin)
        return am_false;
    memset(bin->orig_bytes, 0, (size_t)n);
    Term* hp = qrts_halloc(p, QRTS_REFC_BITS_SIZE, 0);
    // The wrapper wants offset and length in bits: a Size of 10 bytes becomes 80. The new
    // reference is linked into p's off-heap list, which ties the Binary to the process that asked
    // for it.
    return qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &hp, bin, bin->orig_bytes, 0,
                                    (Uint)n * 8);
}

// multizero_timeout_in_timeout: a timer, then two 0 ms timers each started
// from the callback of the one before; the last sends the process the
// message multizero_timeout_in_timeout_done and drops the reference the
// chain held on it.
static void multizero_done(void* arg)
{
    process* rp = (process*)arg;
    Term* hp;
    // The message is a single atom, which needs no heap, hence the size of 0.
    qmb_mesg* m = qrts_alloc_message(0, &hp);
    qrts_queue_message(rp, 0, m, qrts_am_multizero_timeout_in_timeout_done, am_system);
    // Must come last: this may be the reference that keeps the process structure alive, so rp is
    // not to be touched after it.
    qrts_proc_dec_refc(rp);
}
static void multizero_second(void* arg) { qrts_start_timer_callback(0, multizero_done, arg); }
static void multizero_first(void* arg) { qrts_start_timer_callback(0, multizero_second, arg); }

// With set 0 the table is asked for its next id and data is of no account; with set 1 data is
// passed as the value to set. A negative result becomes false, tested before the cast to unsigned.
static Term state_next_id(process* p, QrtsPTab* t, int set, Uint64 data)
{
    Sint64 id = qrts_ptab_test_next_id(t, set, data);
    return id < 0 ? am_false : qrts_make_integer((Uint64)id, p);
}

// Works by the shape of the key: an atom, a tuple of three or a tuple of two elements. Atoms and
// three-element tuples end in their own badarg, while an unmatched pair, like any other term,
// reaches the one at the end. The flag is tested before the key is looked at.
Term qrts_debug_get_internal_state_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!qthr_atomic_read(&internal_state_enabled))
        return qrts_bif_fail(p, QRTS_FREASON_UNDEF);
    Term key = args[0];
    if (is_atom(key)) {
        if (key == qrts_am_reds_left)
            return make_small(p->reds_left);
        if (key == qrts_am_available_internal_state)
            return am_true;
        if (key == qrts_am_process_info_args)
            return state_process_info_args(p);
        if (key == qrts_am_next_pid)
            return state_next_id(p, &qrts_proc, 0, 0);
        if (key == qrts_am_next_port)
            return state_next_id(p, &qrts_port, 0, 0);
        if (key == qrts_am_DbTable_words) {
            Term* hp = qrts_halloc(p, 3, 0);
            return qrts_tuple2(hp, make_small(56), qrts_make_integer(qrts_qts_hash_sizeof_ext_segtab(), p));
        }
        if (key == qrts_am_monitoring_nodes)
            return qrts_processes_monitoring_nodes(p);
        if (key == qrts_am_max_atom_out_cache_index)
            return make_small(qrts_debug_max_atom_out_cache_index());
        // 0 means that the helper does not know the key; any other result is the answer.
        if (Term res = state_get_atom_key(p, key))
            return res;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (is_tuple_arity(key, 3)) {
        const Term* t = tuple_val(key);
        if (t[1] == qrts_am_check_time_config) {
            // The three warp modes become 0, 1 and 2. Anything else gives -1, which the next test
            // refuses along with a second element that is not a boolean.
            int mode = t[3] == qrts_am_no_time_warp      ? 0
                       : t[3] == qrts_am_single_time_warp ? 1
                       : t[3] == qrts_am_multi_time_warp  ? 2
                                                          : -1;
            if ((t[2] != am_true && t[2] != am_false) || mode < 0)
                return qrts_bif_fail(p, QRTS_FREASON_BADARG);
            return qrts_check_time_adj_support(t[2] == am_true, mode) ? am_true : am_false;
        }
        if (t[1] == qrts_am_make_unique_integer) {
            Term res = qrts_debug_make_unique_integer(p, t[2], t[3]);
            return is_non_value(res) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : res;
        }
        if (t[1] == am_term_to_binary)
            return qrts_debug_term_to_binary(p, t[2], t[3]);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (is_tuple_arity(key, 2)) {
        Term what = tuple_val(key)[1];
        Term arg = tuple_val(key)[2];
        if (what == am_atom)
            return state_atom(p, arg);
        // Tried for every pair not tagged atom. 0 says that the tag is not one of its keys, and
        // the tests below go on.
        if (Term res = state_get_node_key(p, what, arg))
            return res;
        if (what == qrts_am_binary_info)
            return state_binary_info(p, arg);
        if (what == qrts_am_link_list || what == qrts_am_monitor_list)
            return ml_lists(p, arg, what == qrts_am_link_list);
        if (what == qrts_am_fake_scheduler_bindings) {
            // This helper signals a refused argument with 0, where others here use the non-value.
            Term res = qrts_fake_scheduler_bindings(p, arg);
            return res ? res : qrts_bif_fail(p, QRTS_FREASON_BADARG);
        }
        // The upper bound keeps the cast to int exact: 0x80000000 would no longer fit. An argument
        // out of range drops through to badarg.
        if (what == qrts_am_reader_groups_map && is_small(arg) && signed_val(arg) >= 1 &&
            signed_val(arg) <= 0x7FFFFFFF)
            return qrts_debug_reader_groups_map(p, (int)signed_val(arg));
        if (what == qrts_am_atom_out_cache_index && is_atom(arg))
            return make_small(qrts_debug_atom_to_out_cache_index(arg));
        if (what == qrts_am_internal_hash)
            return qrts_make_integer(qrts_internal_hash(arg), p);
        if (what == qrts_am_process_status && is_internal_pid(arg))
            return qrts_process_status(nullptr, arg);
        // The caller has to have blocked multi-scheduling beforehand and says so with the atom
        // blocked. Without both, the call ends in badarg and the references are not collected.
        if (what == qrts_am_node_and_dist_references && arg == am_blocked && qrts_is_multi_scheduling_blocked())
            return qrts_get_node_and_dist_references(p);
        if (what == am_magic_ref) {
            Term res = state_magic_ref(arg);
            return is_non_value(res) ? state_magic_ref_info(p, arg) : res;
        }
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

// set_internal_state(available_internal_state, Bool): allowed while the
// hooks are off.
static Term state_switch(process* p, Term on)
{
    if (on != am_true && on != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // The exchange sets the new value and fetches the old one in a single step, so two processes
    // switching at once each learn the value they replaced.
    Sint old = qthr_atomic_xchg(&internal_state_enabled, on == am_true);
    // The warning goes out on every call with true, also when the hooks were on already. The
    // node's name is added if the node has one.
    if (on == am_true) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        qrts_dsprintf(ds, "Process %T ", p->id);
        if (qrts_this_node->sysname != am_nonode_at_nohost)
            qrts_dsprintf(ds, "on node %T ", qrts_this_node->sysname);
        qrts_dsprintf(ds, "enabled access to the emulator internal state.\n"
                          "NOTE: This is an qrts internal test feature and should *only* be used by KIV "
                          "test-suites.\n");
        qrts_send_warning_to_logger(p->group_leader, ds);
    }
    return old ? am_true : am_false;
}

// Sleeps ms milliseconds on the calling thread, also when interrupted.
static void state_sleep(Sint64 ms)
{
    // Splits the time into seconds and nanoseconds: 1500 ms give 1 and 500000000. An interrupted
    // nanosleep writes the time left into ts, so the next round sleeps the remainder. Any other
    // error ends the loop.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A test magic binary behind a new magic reference: {Ref, Address}.
static Term state_make_magic_ref(process* p)
{
    MagicBinary* mb = qrts_create_magic_binary(TEST_MAGIC_PAYLOAD, test_magic_ref_destructor);
    Term a = qrts_make_integer((UWord)mb, p);
    // One block holds the reference and the 3 words of the pair. qrts_mk_magic_ref moves hp past
    // the reference, and the tuple is built right behind it.
    Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE + 3, 0);
    Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
    return qrts_tuple2(hp, ref, a);
}

// The kind of a debug wait by its name; 0 for any other term.
static Uint32 debug_wait_kind(Term what)
{
    if (what == qrts_am_deallocations)
        return QRTS_DEBUG_WAIT_DEALLOCATIONS;
    if (what == qrts_am_timer_cancellations)
        return QRTS_DEBUG_WAIT_TIMER_CANCELLATIONS;
    if (what == qrts_am_aux_work)
        return QRTS_DEBUG_WAIT_AUX_WORK;
    if (what == qrts_am_thread_progress)
        return QRTS_DEBUG_WAIT_THREAD_PROGRESS;
    return 0;
}

// Goes through the keys in turn. Some branches refuse a bad value themselves; others have the
// check on the value in their condition, so a known key with an unsuitable value runs through to
// the badarg at the end.
Term qrts_debug_set_internal_state_2(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0];
    Term value = args[1];
    // Stands before the test of the flag, because this key is the way to switch the hooks on in
    // the first place.
    if (key == qrts_am_available_internal_state)
        return state_switch(p, value);
    if (!qthr_atomic_read(&internal_state_enabled))
        return qrts_bif_fail(p, QRTS_FREASON_UNDEF);
    if (key == qrts_am_reds_left) {
        if (!is_small(value))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        Sint n = signed_val(value);
        // The budget can be set anywhere up to a full slice. -3 is stored as 0, while 5000 changes
        // nothing and is still answered with true.
        if (n <= STATE_SLICE_REDS) {
            p->reds_left = (Sint32)(n > 0 ? n : 0);
            if (QrtsSchedulerData* esdp = qrts_proc_sched_data(p))
                esdp->virtual_reds = 0;
        }
        return am_true;
    }
    if (key == qrts_am_sleep || key == qrts_am_block_scheduler) {
        if (!is_small(value))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (signed_val(value) > 0) {
            // The sleep holds up the thread the caller runs on. The main lock is released for that
            // time so that other threads that need this process are not held up as well.
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            state_sleep(signed_val(value));
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        }
        return am_true;
    }
    if ((key == qrts_am_next_pid || key == qrts_am_next_port) && is_small(value) && signed_val(value) >= 0)
        return state_next_id(p, key == qrts_am_next_pid ? &qrts_proc : &qrts_port, 1, (Uint64)signed_val(value));
    if (key == qrts_am_gc_state && (value == am_true || value == am_false)) {
        // Read before qrts_set_gc_state, which may change the flag, since the answer is the
        // setting as it was.
        bool was_enabled = !(p->flags & F_DISABLE_GC);
        qrts_set_gc_state(p, value == am_true);
        return was_enabled ? am_true : am_false;
    }
    if (key == qrts_am_make && value == am_magic_ref)
        return state_make_magic_ref(p);
    if (key == qrts_am_block && is_small(value)) {
        if (signed_val(value) > 0) {
            // The main lock is given up before the block, which waits for other threads, and taken
            // back after the block is lifted. The sleep in between keeps those threads stopped for
            // the given time.
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
            qrts_thr_progress_block();
            state_sleep(signed_val(value));
            qrts_thr_progress_unblock();
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        }
        return am_true;
    }
    if (key == qrts_am_binary_loop_limit)
        return state_loop_limit(p, value, state_binary_loop_limit);
    if (key == qrts_am_re_loop_limit)
        return state_loop_limit(p, value, qrts_re_set_loop_limit);
    if (key == qrts_am_unicode_loop_limit)
        return state_loop_limit(p, value, qrts_unicode_set_loop_limit);
    Sint64 ms;
    if (key == qrts_am_node_tab_delayed_delete && term_to_Sint64(value, &ms)) {
        // The lambda returns a 0 that nobody uses, because state_unlocked has to store a result.
        state_unlocked(p, [ms] {
            qrts_debug_test_node_tab_delayed_delete(ms);
            return 0;
        });
        return am_ok;
    }
    if (key == qrts_am_test_long_gc_sleep && is_small(value) && signed_val(value) >= 0) {
        // A global setting: it is not limited to the calling process and stays until the key is
        // set again.
        qrts_test_long_gc_sleep = (Uint)signed_val(value);
        return am_true;
    }
    if (key == qrts_am_unique_monotonic_integer_state)
        return qrts_debug_set_unique_monotonic_integer_state(value) ? am_true : am_false;
    if (key == qrts_am_jit_asm_dump && (value == am_true || value == am_false)) {
        int old = qrts_jit_asm_dump;
        qrts_jit_asm_dump = value == am_true;
        return old ? am_true : am_false;
    }
    // The support can be switched on here but not off. A value other than true gives the atom
    // badarg as an ordinary answer, not as a failure.
    if (key == qrts_am_debugger_support) {
        if (value != am_true)
            return am_badarg;
        qrts_debugger_flags |= QRTS_DEBUGGER_ENABLED;
        return am_ok;
    }
    if (key == qrts_am_proc_sig_buffers)
        return value == am_true ? (qrts_proc_sig_queue_force_buffers(p) ? am_true : am_false) : am_notsup;
    // The counterpart of the call with true below: it gives back the permission obtained there.
    if (key == qrts_am_code_mod_permission && value == am_false) {
        qrts_release_code_mod_permission();
        return am_true;
    }
    if (key == qrts_am_code_mod_permission && value == am_true) {
        if (qrts_try_seize_code_mod_permission(p))
            return am_true;
        // Queued and suspended: the call runs again once resumed.
        qrts_bif_yield_reds(p);
        return qrts_bif_trap(p, &bif_trap_exports__[BIF_qrts_debug_set_internal_state_2], args, 2);
    }
    if (key == qrts_am_wait) {
        const Uint32 kinds = debug_wait_kind(value);
        if (!kinds)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // A false result means that the wait was not set up. The call then fails with system_limit
        // at once, and the process is not left suspended.
        if (!qrts_debug_wait_completed(p, kinds))
            return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
        // Suspended: ok once the last thread has done the work.
        const Term answer[2] = {am_ok, NIL};
        return qrts_bif_yield_trap(p, &bif_return_trap_export, answer, 2);
    }
    if (key == qrts_am_abort)
        qrts_exit(-2, "%T\n", value);
    if (key == qrts_am_force_gc) {
        if (!is_internal_pid(value))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        if (value != p->id && !qrts_proc_lookup_raw(value))
            return am_false;
        p->flags |= F_GC_PENDING;
        qrts_bif_yield_reds(p);
        return am_true;
    }
    // The filled heap leaves 3 free words at most if there was anything to fill, so a larger
    // allocation soon has to find room elsewhere. With true, the next collection is also asked to
    // be a full sweep.
    if (key == qrts_am_fill_heap && (value == am_true || value == am_false)) {
        state_fill_heap(p);
        if (value == am_true)
            p->flags |= F_FULLSWEEP_NEEDED;
        return am_ok;
    }
    if (key == qrts_am_mbuf)
        return state_mbuf(p, value);
    if (key == am_binary)
        return state_binary(p, value);
    if (key == qrts_am_multizero_timeout_in_timeout) {
        Sint64 ms;
        if (!term_to_Sint64(value, &ms))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // Taken before the timer starts: the callbacks run later with the bare pointer p, and the
        // process may have exited by then. multizero_done drops it at the end of the chain.
        qrts_proc_inc_refc(p);
        // A negative time counts as 0.
        qrts_start_timer_callback(ms < 0 ? 0 : ms, multizero_first, p);
        return am_ok;
    }
    if (key == qrts_am_broken_halt) {
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_exit(QRTS_EXIT_DUMP, "%T", value);
    }
    if (key == qrts_am_colliding_names && is_tuple_arity(value, 2)) {
        const Term* t = tuple_val(value);
        // A malformed pair and a refusal by qrts_qts_colliding_names both end as the non-value, so
        // one test turns either into badarg.
        Term res = is_atom(t[1]) && is_small(t[2]) && signed_val(t[2]) >= 0
                       ? qrts_qts_colliding_names(p, t[1], (Uint)signed_val(t[2]))
                       : THE_NON_VALUE;
        return is_non_value(res) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : res;
    }
    if (key == qrts_am_qts_force_trap)
        return am_notsup;
    if ((key == qrts_am_qts_force_split || key == qrts_am_qts_debug_random_split_join) && is_tuple_arity(value, 2)) {
        const Term* t = tuple_val(value);
        // The two keys take the same {Table, Bool} pair and differ in the function called. A
        // second element other than true counts as false, and a result of 0 becomes badarg.
        int (*set)(Term, int) = key == qrts_am_qts_force_split ? qrts_qts_force_split : qrts_qts_debug_random_split_join;
        return set(t[1], t[2] == am_true) ? am_ok : qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (key == qrts_am_remove_dflags) {
        Uint64 flags;
        // Flags that every connection must have cannot be removed: one mandatory bit in the value
        // refuses the whole call.
        if (!term_to_Uint64(value, &flags) || (flags & QRTS_DFLAGS_MANDATORY))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_thr_progress_block();
        // The value replaces the earlier set and is not added to it, so 0 ends the removal. It is
        // written while the other threads are blocked, so none of them sees the set change in the
        // middle of its work.
        qrts_dflags_test_remove = flags;
        qrts_thr_progress_unblock();
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        return am_ok;
    }
    if (key == qrts_am_kill_dist_connection) {
        DistEntry* dep = state_connected_entry(value);
        if (!dep)
            return am_false;
        // The id is copied under the read lock, which is released before the kill. Passing it
        // along names the connection seen here, not merely the entry, which may have been
        // connected anew since.
        Uint32 cid = dep->connection_id;
        qthr_rwmutex_runlock(&dep->rwmtx);
        qrts_kill_dist_connection(dep, cid);
        return am_true;
    }
    if (key == qrts_am_proc_sig_block && is_tuple_arity(value, 2)) {
        const Term* t = tuple_val(value);
        if (!is_small(t[2]))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // The milliseconds travel inside the pointer argument, and state_sig_block unpacks them.
        // The returned reference is just tested: true says that the request was sent, not that the
        // receiver has been held yet.
        Term ref = qrts_proc_sig_send_rpc_request(p, t[1], 0, state_sig_block, (void*)(intptr_t)signed_val(t[2]));
        return is_non_value(ref) ? am_false : am_true;
    }
    if (key == qrts_am_process_uniq_counter && is_small(value)) {
        // A negative value wraps in the cast: -1 sets the counter to the largest 64-bit number,
        // which lets a test start right before the overflow.
        p->unique_counter = (Uint64)signed_val(value);
        return am_ok;
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}
