// The item builder of process information: the process_info built-in
// function calls it about the caller or an idle process, and a process that
// handles a process-info request signal calls it about itself.
//
// Every value is built through the heap factory the caller opened; the
// remaining heap estimate goes with each reservation, so that a new heap
// block is made large enough for the items still to come.
#include "drux/sig/qrts_process_info.h"

#include <cstring>

#include "base/qrts_print_target.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/qrts_ranges.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "drux/trace/qrts_saved_calls.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

// The trace-flag bits process_info(P, trace) reports.
#define PI_TRACE_MASK 0x1F3EFF7

// One request as the items see it.
struct PiRequest {
    // The process that executes the builder; equal to rp both when a process asks about itself and
    // when it answers a request signal.
    process* c_p;
    QrtsHeapFactory* hf;
    process* rp;
    Uint32 rp_locks;
    int flags;
    Uint estimate;    // heap words the items still to come are expected to need
    // The caller's reduction counter. Each item adds one, and those that walk longer data add more
    // in proportion, for example 9 links add 9 / 4 = 2.
    Uint* reds;
    Sint queue_len;   // set by the messages item, -1 before
};

// Comparing c_p with rp cannot replace this flag: a process that answers a request signal runs the
// builder on itself, yet the answer goes elsewhere.
static bool pi_for_other(const PiRequest* r) { return r->flags & PI_FLAG_REQUEST_FOR_OTHER; }
static bool pi_sensitive(const PiRequest* r) { return r->rp->trace_flags & QRTS_TRACE_FLAG_SENSITIVE; }

// words at the factory's build pointer; a new block also holds the rest of
// the estimate.
static Term* pi_reserve(PiRequest* r, Uint words)
{
    QrtsHeapFactory* hf = r->hf;
    if (hf->hp + words > hf->hp_end)
        qrts_reserve_heap__(hf, words, r->estimate);
    // The pointer is handed out but not advanced. The caller must store the end of what it wrote
    // in hf->hp before the next reservation, or the next term overwrites this one.
    return hf->hp;
}

static Term pi_copy(PiRequest* r, Term t)
{
    if (is_immed(t))
        return t;
    // The size must be the exact word count of the copy, since copy_struct writes from hp without
    // asking the factory for more room.
    Uint sz = size_object(t);
    Term* hp = pi_reserve(r, sz);
    Term copy = copy_struct(t, sz, &hp, r->hf->off_heap);
    r->hf->hp = hp;
    return copy;
}

static Term pi_uint(PiRequest* r, Uint v)
{
    // Room for the largest unsigned integer is reserved whatever v is, so that the rest of the
    // estimate is counted in should a new block be needed here.
    pi_reserve(r, BIG_UINT_HEAP_SIZE);
    return qrts_make_integer_fact(v, r->hf);
}

static Term pi_tuple2(PiRequest* r, Term a, Term b)
{
    // One header word and two elements. Both elements must be finished terms already, because
    // building one after this reservation would start at the same hp.
    Term* hp = pi_reserve(r, 3);
    r->hf->hp = hp + 3;
    return qrts_tuple2(hp, a, b);
}

static Term pi_tuple3(PiRequest* r, Term a, Term b, Term c)
{
    Term* hp = pi_reserve(r, 4);
    r->hf->hp = hp + 4;
    return qrts_tuple3(hp, a, b, c);
}

static Term pi_cons(PiRequest* r, Term head, Term tail)
{
    Term* hp = pi_reserve(r, 2);
    r->hf->hp = hp + 2;
    hp[0] = head;
    hp[1] = tail;
    return make_list(hp);
}

// ---------------------------------------------------------------------------
// Collected lists (links, monitors, monitored_by, suspending): the entries
// are gathered first into a temporary array that grows by 50, then the list
// is built from the last entry to the first.

#define PI_COLLECT_STEP 50

struct PiCollect {
    Term* terms;
    Uint n;
    Uint size;
};

static void pi_collect(PiCollect* c, Term t)
{
    // A zeroed collector has n == size == 0, so the first entry already allocates 50 slots; the
    // 51st raises the size to 100.
    if (c->n == c->size) {
        c->size += PI_COLLECT_STEP;
        c->terms = (Term*)qrts_realloc(QRTS_ALC_T_TMP, c->terms, c->size * sizeof(Term));
    }
    c->terms[c->n++] = t;
}

// Copies each collected term (identifiers of other nodes and names are
// boxed) into a list in collection order; frees the array.
static Term pi_collected_list(PiRequest* r, PiCollect* c)
{
    Term list = NIL;
    // The copy is an argument of pi_cons, so its words are reserved and hf->hp moved past them
    // before the cell's two words are reserved. The two reservations therefore cannot overlap.
    for (Uint i = c->n; i-- > 0;)
        list = pi_cons(r, pi_copy(r, c->terms[i]), list);
    *r->reds += c->n / 4;
    if (c->terms)
        qrts_free(QRTS_ALC_T_TMP, c->terms);
    return list;
}

static int pi_link_fn(QrtsLink* lnk, void* arg, Sint)
{
    // A link that is being unlinked is still in the tree but no longer counts as a link in the
    // answer.
    if (!lnk->unlinking)
        pi_collect((PiCollect*)arg, lnk->node.other);
    return 1;
}

// The tuples in out live in the blocks listed in heaps, so these blocks must stay allocated until
// pi_collected_list has copied the values to the factory.
struct PiMonitors {
    PiCollect out;    // the values
    PiCollect heaps;  // the temporary blocks of the tuples among them
};

static Term* pi_mon_heap(PiMonitors* m, Uint words)
{
    Term* hp = (Term*)qrts_alloc(QRTS_ALC_T_TMP, words * sizeof(Term));
    // The block's address is stored in a Term slot only to reuse the growing array. It is not a
    // term, so this collector must not be given to pi_collected_list.
    pi_collect(&m->heaps, (Term)hp);
    return hp;
}

static void pi_free_heaps(PiMonitors* m)
{
    for (Uint i = 0; i < m->heaps.n; i++)
        qrts_free(QRTS_ALC_T_TMP, (void*)m->heaps.terms[i]);
    if (m->heaps.terms)
        qrts_free(QRTS_ALC_T_TMP, m->heaps.terms);
}

// monitors: origin halves of process, port, time_offset and distribution
// monitors, leaving out spawn requests still waiting for their reply.
static int pi_monitor_fn(QrtsMonitor* mon, void* arg, Sint)
{
    PiMonitors* m = (PiMonitors*)arg;
    Uint type = qrts_ml_type(&mon->node);
    // The comparison depends on the numeric order of the monitor types: a type numbered above
    // QRTS_MON_TYPE_DIST_PORT is dropped, so a renumbering changes what is listed.
    if (qrts_monitor_is_target(mon) || type > QRTS_MON_TYPE_DIST_PORT || (mon->node.flags & QRTS_MLF_SPAWN_PENDING))
        return 1;
    Term other = mon->node.other;
    Term kind;
    Term id;
    // A monitor by name is shown as {Kind, {Name, Node}}, which takes two blocks of three words.
    // The identifier in other serves only to find the kind and the node.
    if (mon->node.flags & QRTS_MLF_BY_NAME) {
        kind = is_port(other) ? am_port : am_process;
        Term node = is_external(other) ? external_thing_ptr(other)->node->sysname : qrts_this_node->sysname;
        id = qrts_tuple2(pi_mon_heap(m, 3), qrts_monitor_name(mon), node);
    } else {
        kind = type == QRTS_MON_TYPE_PORT ? am_port : type == QRTS_MON_TYPE_TIME_OFFSET ? am_time_offset : am_process;
        // A time offset monitor is reported with the fixed atom instead of its stored identifier,
        // giving {time_offset, clock_service}.
        id = type == QRTS_MON_TYPE_TIME_OFFSET ? am_clock_service : other;
    }
    pi_collect(&m->out, qrts_tuple2(pi_mon_heap(m, 3), kind, id));
    return 1;
}

// monitored_by: target halves; the origin's identifier. Resource monitors
// have no reference form in this runtime and are left out.
static int pi_monitored_by_fn(QrtsMonitor* mon, void* arg, Sint)
{
    Uint type = qrts_ml_type(&mon->node);
    // The walk over rp->monitors also meets origin halves, which belong to the monitors item and
    // are skipped here.
    if (!qrts_monitor_is_target(mon))
        return 1;
    if (type == QRTS_MON_TYPE_PROCESS || type == QRTS_MON_TYPE_PORT || type == QRTS_MON_TYPE_DIST_PROCESS ||
        type == QRTS_MON_TYPE_DIST_PORT)
        pi_collect(&((PiMonitors*)arg)->out, mon->node.other);
    return 1;
}

// suspending: {Suspendee, Count, 0} while the suspension is active, else
// {Suspendee, 0, Count}.
static int pi_suspending_fn(QrtsMonitor* mon, void* arg, Sint)
{
    if (qrts_ml_type(&mon->node) != QRTS_MON_TYPE_SUSPEND)
        return 1;
    PiMonitors* m = (PiMonitors*)arg;
    // The top bit marks an active suspension and the other 63 bits hold the count. It is read once
    // so that both parts agree: top bit set with 2 below gives {Suspendee, 2, 0}, a plain 2 gives
    // {Suspendee, 0, 2}.
    Sint state = (Sint)qthr_atomic_read(&qrts_monitor_suspend(mon)->suspend_count);
    Uint count = (Uint)state & ~((Uint)1 << 63);
    // Four words for the 3-tuple; the sizing call adds what the count needs if it does not fit a
    // small integer.
    Uint sz = 4;
    qrts_bld_uint(nullptr, &sz, count);
    Term* hp = pi_mon_heap(m, sz);
    // Building the count moves hp past any words it used, which leaves exactly the tuple's four
    // words at hp.
    Term n = qrts_bld_uint(&hp, nullptr, count);
    Term t = state < 0 ? qrts_tuple3(hp, mon->node.other, n, make_small(0))
                       : qrts_tuple3(hp, mon->node.other, make_small(0), n);
    pi_collect(&m->out, t);
    return 1;
}

static Term pi_monitor_list(PiRequest* r, int item)
{
    PiMonitors m{};
    if (item == QRTS_PI_monitors) {
        qrts_monitor_tree_foreach(r->rp->monitors, pi_monitor_fn, &m);
    } else if (item == QRTS_PI_monitored_by) {
        // Target halves are kept in both the list and the tree, so both are walked; the entries
        // from the list come first in the answer.
        qrts_monitor_list_foreach(r->rp->target_monitors, pi_monitored_by_fn, &m);
        qrts_monitor_tree_foreach(r->rp->monitors, pi_monitored_by_fn, &m);
    } else {
        qrts_monitor_tree_foreach(r->rp->monitors, pi_suspending_fn, &m);
    }
    Term list = pi_collected_list(r, &m.out);
    // Only now may the temporary blocks go, as the list holds copies of the tuples.
    pi_free_heaps(&m);
    return list;
}

// ---------------------------------------------------------------------------
// Single items

// The {M, F, A} (or {M, F, A, Location}) of rp's current function;
// undefined when unknown. A process asking about itself directly gets the
// function that called process_info.
static Term pi_current_function(PiRequest* r, bool location)
{
    process* rp = r->rp;
    FunctionInfo fi;
    fi.mfa = nullptr;
    // With no function recorded, the one at pc is looked up and also stored in the process, so
    // asking has a side effect on current_mfa. It stays null if pc is in no known function.
    if (!rp->current_mfa) {
        qrts_lookup_function_info(&fi, (const void*)rp->pc, location);
        rp->current_mfa = fi.mfa;
    } else if (location) {
        // A location needs the exact pc, so the recorded function alone is not enough. It is the
        // fallback when pc leads to no function, and then serves without the pc lookup.
        qrts_lookup_function_info(&fi, (const void*)rp->pc, 1);
        if (!fi.mfa)
            qrts_set_current_function(&fi, rp->current_mfa);
    } else {
        qrts_set_current_function(&fi, rp->current_mfa);
    }
    // For a direct question about itself, the process would otherwise find process_info as its
    // current function. The return address at the stack top leads to the caller, which replaces
    // the result only if it is found.
    if (r->c_p == rp && !pi_for_other(r)) {
        FunctionInfo caller;
        qrts_lookup_function_info(&caller, (const void*)qrts_printable_return_address(rp, rp->stop), location);
        if (caller.mfa) {
            fi = caller;
            rp->current_mfa = fi.mfa;
        }
    }
    if (!fi.mfa)
        return am_undefined;
    if (!location) {
        // A header word for arity 3, then module, function and arity.
        Term* hp = pi_reserve(r, 4);
        r->hf->hp = hp + 4;
        hp[0] = make_arityval(3);
        hp[1] = fi.mfa->module;
        hp[2] = fi.mfa->function;
        hp[3] = make_small(fi.mfa->arity);
        return make_boxed(hp);
    }
    Term* hp = pi_reserve(r, fi.needed);
    Term mfa;
    r->hf->hp = qrts_build_mfa_item(&fi, hp, make_small(fi.mfa->arity), &mfa, NIL);
    return mfa;
}

static Term pi_status(PiRequest* r)
{
    process* rp = r->rp;
    Uint32 state = qrts_proc_read_state(rp);
    // Waiting is reported only if nothing but this request keeps the process running: it is not
    // active, has no signals queued, and any system tasks it has are not of the kind the last call
    // looks for. The locks held are passed on to that call.
    if (r->c_p == rp && (state & QRTS_PSFLG_RUNNING_SYS) &&
        !(state & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q)) &&
        !((state & QRTS_PSFLG_SYS_TASKS) && qrts_have_non_prio_elev_sys_tasks(rp, r->rp_locks))) {
        // Running only to answer this request: had the asker looked itself
        // the process would have been waiting.
        return am_waiting;
    }
    return qrts_process_state2status(state);
}

static Term pi_messages(PiRequest* r)
{
    process* rp = r->rp;
    if (rp->priv_queues.msgq_len == 0 || pi_sensitive(r)) {
        // Recorded so that message_queue_len, when built later in the same request, agrees with
        // the empty list returned here.
        r->queue_len = 0;
        return NIL;
    }
    // Sized for the whole queue as it stands before the preparation. The preparation reports in n
    // how many entries it filled in, and only these are read afterwards.
    QrtsMessageInfo* infos =
        (QrtsMessageInfo*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)rp->priv_queues.msgq_len * sizeof(QrtsMessageInfo));
    Sint n = 0;
    Uint words = qrts_proc_sig_prep_msgq_for_inspection(r->c_p, rp, r->rp_locks, r->c_p == rp, infos, &n);
    r->queue_len = n;
    // One reservation covers all copies and a two-word cell for each message: with 10 words of
    // message data and 3 messages it is 16. The loop can then advance hp without asking the
    // factory again.
    Term* hp = pi_reserve(r, words + 2 * (Uint)n);
    Term list = NIL;
    for (Sint i = n; i-- > 0;) {
        Term msg = qrts_msg_term(infos[i].msgp);
        // A size of 0 means that the message term goes into the list as it is; any other size is
        // the exact word count that was included in the reservation.
        if (infos[i].size)
            msg = copy_struct(msg, infos[i].size, &hp, r->hf->off_heap);
        hp[0] = msg;
        hp[1] = list;
        list = make_list(hp);
        hp += 2;
    }
    r->hf->hp = hp;
    qrts_free(QRTS_ALC_T_TMP, infos);
    *r->reds += (Uint)n / 4;
    return list;
}

static Uint pi_old_heap_words(const process* rp) { return rp->old_heap ? (Uint)(rp->old_end - rp->old_heap) : 0; }

// Bytes the process uses: its record, its heaps and fragments, its links and
// monitors.
static int pi_size_link(QrtsLink* lnk, void* arg, Sint)
{
    *(Uint*)arg += qrts_link_size(lnk);
    return 1;
}
static int pi_size_monitor(QrtsMonitor* mon, void* arg, Sint)
{
    *(Uint*)arg += qrts_monitor_size(mon);
    return 1;
}

static Uint pi_memory(const process* rp)
{
    // The three heap areas are counted in words and scaled to bytes together; the record, link and
    // monitor sizes are in bytes already.
    Uint bytes = sizeof(process) + (rp->heap_size + pi_old_heap_words(rp) + rp->heap_frag_words) * sizeof(Term);
    qrts_link_tree_foreach(rp->links, pi_size_link, &bytes);
    qrts_monitor_tree_foreach(rp->monitors, pi_size_monitor, &bytes);
    qrts_monitor_list_foreach(rp->target_monitors, pi_size_monitor, &bytes);
    return bytes;
}

static Term pi_binary_list(PiRequest* r)
{
    process* rp = r->rp;
    Uint sz = 0;
    // The first pass only adds up sizes, the second builds. Both must visit the same lists, or the
    // reservation will not match what is written.
    qrts_bld_bin_list(nullptr, &sz, rp->off_heap.first, NIL);
    qrts_bld_bin_list(nullptr, &sz, rp->writable_bins, NIL);
    for (HeapFragment* hf = rp->heap_frags; hf; hf = hf->next)
        qrts_bld_bin_list(nullptr, &sz, hf->off_heap.first, NIL);
    Term* hp = pi_reserve(r, sz);
    // Each call gets the list so far as its tail, so the binaries of the fragment visited last
    // stand at the front.
    Term list = qrts_bld_bin_list(&hp, nullptr, rp->off_heap.first, NIL);
    list = qrts_bld_bin_list(&hp, nullptr, rp->writable_bins, list);
    for (HeapFragment* hf = rp->heap_frags; hf; hf = hf->next)
        list = qrts_bld_bin_list(&hp, nullptr, hf->off_heap.first, list);
    r->hf->hp = hp;
    return list;
}

static Term pi_magic_refs(PiRequest* r)
{
    // Two passes, so that the list is built in one reservation.
    Term list = NIL;
    // Pass 0 has only a size pointer and counts words; pass 1 has only a heap pointer and writes
    // the terms.
    for (int build = 0; build < 2; build++) {
        Uint sz = 0;
        // The words were reserved at the end of pass 0. Asking for 0 words just fetches the build
        // pointer, as hp + 0 is not beyond hp_end.
        Term* hp = build ? pi_reserve(r, 0) : nullptr;
        Term** hpp = build ? &hp : nullptr;
        Uint* szp = build ? nullptr : &sz;
        for (QrtsOffHeapHeader* oh = r->rp->off_heap.first; oh; oh = oh->next) {
            // The off-heap list also links other kinds of objects, and the cast below is valid
            // only for magic references.
            if (oh->thing_word != MAGIC_REF_THING_HEADER)
                continue;
            const MagicBinary* mb = ((const MagicRefThing*)oh)->mb;
            Term addr = qrts_bld_uword(hpp, szp, (UWord)mb);
            Term size = qrts_bld_uint(hpp, szp, mb->orig_size);
            Term refc = qrts_bld_sint64(hpp, szp, mb->refc.load(std::memory_order_relaxed));
            list = qrts_bld_cons(hpp, szp, qrts_bld_tuple(hpp, szp, 3, addr, size, refc), list);
        }
        if (!build) {
            // The value left by the sizing pass is not a usable list, so building restarts from
            // NIL.
            list = NIL;
            pi_reserve(r, sz);
        } else {
            r->hf->hp = hp;
        }
    }
    *r->reds += 10;
    return list;
}

static Term pi_backtrace(PiRequest* r)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    qrts_stack_dump(QRTS_PRINT_DSBUF, ds, r->rp);
    // The dump text is copied into the binary, so the buffer can be destroyed right after. The
    // estimate is passed along because this call goes around pi_reserve.
    Term bin = qrts_hfact_new_binary_from_data(r->hf, r->estimate, ds->str_len, (const byte*)ds->str);
    qrts_destroy_tmp_dsbuf(ds);
    return bin;
}

static Term pi_total_heap_size(PiRequest* r)
{
    process* rp = r->rp;
    // Counted in words, unlike pi_memory, and without the record, links and monitors.
    Uint words = rp->heap_size + pi_old_heap_words(rp) + rp->heap_frag_words;
    *r->reds += (Uint)rp->priv_queues.msgq_len / 4;
    return pi_uint(r, words);
}

static Term pi_gc_list(PiRequest* r)
{
    process* rp = r->rp;
    // The map is built before the pairs are reserved, since it takes its own words from the
    // factory. The field packs two values: 8005 splits into 1000 and, from the low three bits, 5.
    Term mhs = qrts_max_heap_size_map(r->hf, rp->max_heap_size >> 3, rp->max_heap_size & 7);
    // Five pairs of three words at offsets 0 to 14, then five list cells of two words at 15 to 24.
    Term* hp = pi_reserve(r, 5 * 5);
    r->hf->hp = hp + 25;
    Term pairs[5] = {
        qrts_tuple2(hp, am_max_heap_size, mhs),
        qrts_tuple2(hp + 3, am_min_bin_vheap_size, make_small(rp->min_bin_vheap_size)),
        qrts_tuple2(hp + 6, am_min_heap_size, make_small(rp->min_heap_size)),
        qrts_tuple2(hp + 9, am_fullsweep_after, make_small(rp->fullsweep_after)),
        qrts_tuple2(hp + 12, am_atom_put("minor_gcs", 9), make_small(rp->minor_gcs)),
    };
    Term list = NIL;
    // Cells are linked from the last pair to the first: i = 4 fills words 23 and 24 with NIL as
    // tail, and i = 0 fills 15 and 16 and becomes the head.
    for (int i = 4; i >= 0; i--) {
        hp[15 + 2 * i] = pairs[i];
        hp[16 + 2 * i] = list;
        list = make_list(hp + 15 + 2 * i);
    }
    return list;
}

static Term pi_gc_info(PiRequest* r)
{
    Uint sz = 0;
    // The sizing call and the building call must get the same arguments, so that the words written
    // match the words reserved.
    qrts_process_gc_info(r->rp, &sz, nullptr, 0, 0);
    Term* hp = pi_reserve(r, sz);
    Term t = qrts_process_gc_info(r->rp, nullptr, &hp, 0, 0);
    r->hf->hp = hp;
    return t;
}

static Term pi_dictionary_get(PiRequest* r, Term key)
{
    if (pi_sensitive(r))
        return am_undefined;
    Term v = qrts_pd_hash_get(r->rp, key);
    // The asker's answer must not point into rp's heap. Without the flag the value stays where it
    // is and is used directly.
    return pi_for_other(r) ? pi_copy(r, v) : v;
}

// The value of one item; *wrap false when the value is the whole result.
static Term pi_value(PiRequest* r, int item, Term extra, bool* wrap)
{
    process* rp = r->rp;
    switch (item) {
    case QRTS_PI_registered_name:
        if (rp->reg_name)
            return rp->reg_name->name;
        *wrap = r->flags & PI_FLAG_ALWAYS_WRAP;
        return NIL;
    case QRTS_PI_current_function:
        return pi_current_function(r, false);
    case QRTS_PI_current_location:
        return pi_current_function(r, true);
    case QRTS_PI_initial_call:
        return pi_tuple3(r, rp->start_mfa.module, rp->start_mfa.function, make_small(rp->start_mfa.arity));
    case QRTS_PI_status:
        return pi_status(r);
    case QRTS_PI_messages:
        return pi_messages(r);
    case QRTS_PI_message_queue_len:
        // After the messages item has run, its count is used, so that length and list agree within
        // one answer.
        return pi_uint(r, r->queue_len >= 0 ? (Uint)r->queue_len : (Uint)rp->priv_queues.msgq_len);
    case QRTS_PI_links: {
        PiCollect c{};
        qrts_link_tree_foreach(rp->links, pi_link_fn, &c);
        return pi_collected_list(r, &c);
    }
    case QRTS_PI_monitors:
    case QRTS_PI_monitored_by:
    case QRTS_PI_suspending:
        return pi_monitor_list(r, item);
    case QRTS_PI_dictionary:
        if (pi_sensitive(r) || !rp->dictionary)
            return NIL;
        *r->reds += (Uint)rp->dictionary->num_elements / 4;
        return qrts_dictionary_copy(r->hf, rp->dictionary);
    case QRTS_PI_trap_exit:
        return (rp->flags & F_TRAPS_EXITS) ? am_true : am_false;
    case QRTS_PI_error_handler: {
        // A zero entry means that no handler was set, and the default module name is reported.
        Term h = (Term)qrts_psd_get(rp, QRTS_PSD_ERROR_HANDLER);
        return h ? h : am_error_handler;
    }
    case QRTS_PI_heap_size:
        return pi_uint(r, rp->heap_size);
    case QRTS_PI_stack_size:
        // The stack lies between stop and hend, so the difference is its size in words.
        return pi_uint(r, (Uint)(rp->hend - rp->stop));
    case QRTS_PI_memory:
        *r->reds += (Uint)rp->priv_queues.msgq_len / 4;
        return pi_uint(r, pi_memory(rp));
    case QRTS_PI_garbage_collection:
        return pi_gc_list(r);
    case QRTS_PI_group_leader:
        return pi_copy(r, rp->group_leader);
    case QRTS_PI_reductions:
        return pi_uint(r, rp->reductions + qrts_current_reductions(r->c_p, rp));
    case QRTS_PI_priority: {
        Uint32 state = qrts_proc_read_state(rp);
        // An exiting process has no priority to report; the bare undefined becomes the item's
        // whole result instead of a pair.
        if (state & QRTS_PSFLG_EXITING) {
            *wrap = false;
            return am_undefined;
        }
        return qrts_get_process_priority(state);
    }
    case QRTS_PI_trace:
        return make_small(rp->trace_flags & PI_TRACE_MASK);
    case QRTS_PI_binary:
        return pi_binary_list(r);
    case QRTS_PI_sequential_trace_token:
        return pi_copy(r, rp->seq_token);
    case QRTS_PI_catchlevel:
        return make_small(catchlevel(rp));
    case QRTS_PI_backtrace:
        return pi_backtrace(r);
    case QRTS_PI_last_calls:
        return qrts_saved_calls_list(rp, r->hf);
    case QRTS_PI_total_heap_size:
        return pi_total_heap_size(r);
    case QRTS_PI_min_heap_size:
        return pi_uint(r, rp->min_heap_size);
    case QRTS_PI_min_bin_vheap_size:
        return pi_uint(r, rp->min_bin_vheap_size);
    case QRTS_PI_max_heap_size:
        return qrts_max_heap_size_map(r->hf, rp->max_heap_size >> 3, rp->max_heap_size & 7);
    case QRTS_PI_current_stacktrace:
        // The last argument is false only when a process asks about itself directly, the same
        // distinction pi_current_function makes.
        return qrts_build_stacktrace(r->hf, rp, qrts_backtrace_depth, r->c_p != rp || pi_for_other(r));
    case QRTS_PI_message_queue_data:
        // Exactly one of the two flags must be set; both or neither ends in the internal error.
        switch (rp->priv_queues.sigq_flags & (QRTS_SIGQ_OFF_HEAP | QRTS_SIGQ_ON_HEAP)) {
        case QRTS_SIGQ_OFF_HEAP:
            return am_off_heap;
        case QRTS_SIGQ_ON_HEAP:
            return am_on_heap;
        default:
            QRTS_INTERNAL_ERROR("Inconsistent message queue management state");
        }
    case QRTS_PI_garbage_collection_info:
        return pi_gc_info(r);
    case QRTS_PI_magic_ref:
        return pi_magic_refs(r);
    case QRTS_PI_fullsweep_after:
        return make_small(rp->fullsweep_after);
    case QRTS_PI_parent:
        return pi_copy(r, rp->parent);
    case QRTS_PI_async_dist:
        return (rp->flags & F_ASYNC_DIST_SEND) ? am_true : am_false;
    case QRTS_PI_dictionary_key:
        return pi_dictionary_get(r, extra);
    case QRTS_PI_label:
        return pi_dictionary_get(r, am_dollar_process_label);
    case QRTS_PI_priority_messages:
        return (rp->priv_queues.sigq_flags & QRTS_SIGQ_PRIO_ITEMS) ? am_true : am_false;
    }
    QRTS_INTERNAL_ERROR("process_info item %d", item);
}

// One item as its pair, or the bare value that stands for the whole result
// (see pi_value).
static Term process_info_aux(PiRequest* r, int item, Term extra)
{
    // The table is indexed by item number, so its rows must stay in the order of the QRTS_PI_
    // constants.
    const ProcessInfoItem* row = &process_info_items[item];
    *r->reds += 1;
    // The item's own share is taken off before it is built, so that a new block is padded only for
    // later items. The estimate is unsigned, hence the stop at 0: 10 less 4 leaves 6, 2 less 4
    // leaves 0.
    r->estimate = r->estimate > row->heap_estimate ? r->estimate - row->heap_estimate : 0;
    bool wrap = true;
    Term value = pi_value(r, item, extra, &wrap);
    if (!wrap)
        return value;
    r->estimate = r->estimate > 3 ? r->estimate - 3 : 0;
    Term key = row->name;
    // A dictionary lookup answers {{dictionary, Key}, Value}, so that several keys in one request
    // can be told apart.
    if (row->flags & PI_FLAG_KEY_TUPLE2)
        key = pi_tuple2(r, am_dictionary, extra);
    return pi_tuple2(r, key, value);
}

Term qrts_process_info(process* c_p, QrtsHeapFactory* hfact, process* rp, Uint32 rp_locks, int* items,
                       Term* extras, int count, int flags, Uint estimate, Uint* reductions)
{
    // The final -1 marks the queue length as not yet known, which makes message_queue_len use the
    // stored length.
    PiRequest r{c_p, hfact, rp, rp_locks, flags, estimate, reductions, -1};
    // A key asked for by another process lives in the request: it is
    // copied into the answer first.
    auto extra_of = [&](int i) {
        Term e = extras ? extras[i] : 0;
        return (e && pi_for_other(&r)) ? pi_copy(&r, e) : e;
    };
    if (flags & PI_FLAG_SINGLETON)
        return process_info_aux(&r, items[0], extra_of(0));

    // Indexed by item number, so each number in items must be below QRTS_PI_ITEMS. Slots of built
    // are valid only where have is true.
    Term built[QRTS_PI_ITEMS];
    bool have[QRTS_PI_ITEMS] = {};
    // Messages go first so that the count they record is there before message_queue_len is built,
    // wherever the two stand in the request.
    if (flags & PI_FLAG_WANT_MSGS) {
        built[QRTS_PI_messages] = process_info_aux(&r, QRTS_PI_messages, 0);
        have[QRTS_PI_messages] = true;
    }
    for (int i = count; i-- > 0;) {
        int item = items[i];
        // An item asked for twice is built once and its pair shared by both list positions.
        // Dictionary keys are left to the next loop, as each position has its own key.
        if (item != QRTS_PI_dictionary_key && !have[item]) {
            built[item] = process_info_aux(&r, item, 0);
            have[item] = true;
        }
    }
    Term list = NIL;
    // Going backwards and adding at the front gives the pairs in request order. A NIL, as from
    // registered_name without a name, adds no entry.
    for (int i = count; i-- > 0;) {
        int item = items[i];
        Term pair = item == QRTS_PI_dictionary_key ? process_info_aux(&r, item, extra_of(i)) : built[item];
        if (pair != NIL)
            list = pi_cons(&r, pair, list);
    }
    return list;
}
