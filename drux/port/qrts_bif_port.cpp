// The port built-in functions and the port data store (see
// qrts_bif_port.h).
#include "drux/port/qrts_bif_port.h"

#include <cstdio>
#include <cstring>

#include "drivers/unix/qrts_spawn_drv.h"
#include "drux/bif/qrts_bif.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/port/qrts_driver_output.h"
#include "drux/port/qrts_port_signals.h"
#include "drux/port/qrts_port_task.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_filename.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/common/qrts_osenv_term.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_sys_env.h"

// Stands in for argument zero when the settings give none. It is recognised by its address, not
// its text, so free_args skips it, while an arg0 that a caller spells "default" has its own block
// and is freed.
char qrts_default_arg0[] = "default";

// port_info's atoms that no other part of the runtime uses.
static Term am_locking, am_port_level, am_driver_level;

static Term make_atom(const char* text)
{
    return qrts_atom_put((const byte*)text, (Sint)strlen(text), QRTS_ATOM_ENC_7BIT_ASCII, 1);
}

// Fills the three atoms that info_item_known and info_value compare with or return, so it has to
// run before the first port_info request.
void qrts_init_bif_port(void)
{
    am_locking = make_atom("locking");
    am_port_level = make_atom("port_level");
    am_driver_level = make_atom("driver_level");
}

// ---------------------------------------------------------------------------
// Lookups

Port* qrts_sig_lookup_port(process* c_p, Term id)
{
    // A registered name is turned into an id first. A name that leads to anything but an internal
    // port fails the next test, so callers have a single null check for all such cases.
    if (is_atom(id))
        id = qrts_whereis_name_to_id(c_p, id);
    return is_internal_port(id) ? qrts_port_lookup(id, QRTS_PORT_SFLGS_DEAD) : nullptr;
}

// ---------------------------------------------------------------------------
// Port data

// A stored term that is no immediate: the term and the heap it lives in.
struct QrtsPortData {
    // Part of the block, so the deferred free brings its own bookkeeping record.
    QrtsThrPrgrLaterOp later_op;
    // Counted in terms, not bytes: port_get_data_1 reserves this many heap words, and the byte
    // sums multiply it by sizeof(Term).
    Uint hsize;
    Term data;
    OffHeap off_heap;
    // The copy lies directly behind the header in the same allocation, so a single free releases
    // both.
    Term heap[];
};

// A fresh port holds the atom undefined rather than 0, because 0 is kept for a port whose data was
// torn down. Reading before any store therefore succeeds.
void qrts_init_port_data(Port* prt) { qthr_atomic_init(&prt->data, (Sint)am_undefined); }

// The data word has three forms: 0 after teardown, an immediate term stored as it is, or a tagged
// pointer to a QrtsPortData. Only the last one owns memory.
static bool is_data_block(Sint word) { return word != 0 && !is_immed((Term)word); }

static void free_port_data_now(void* arg)
{
    QrtsPortData* pd = (QrtsPortData*)arg;
    // Has to come before the free, since the list of off-heap parts starts in the block itself.
    qrts_cleanup_offheap(&pd->off_heap);
    qrts_free(QRTS_ALC_T_PORT_DATA_HEAP, pd);
}

// Freed after thread progress: readers may still be copying it.
static void free_port_data(QrtsPortData* pd)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Uint size = sizeof(QrtsPortData) + pd->hsize * sizeof(Term);
    // A normal scheduler registers the later operation itself; any other thread hands the block to
    // aux work, whose callback registers it. With hsize 10 and 8-byte terms the size passed on is
    // sizeof(QrtsPortData) + 80.
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL)
        qrts_schedule_thr_prgr_later_cleanup_op(free_port_data_now, pd, &pd->later_op, size);
    else
        qrts_schedule_misc_aux_work(1, [](void* arg) {
            QrtsPortData* d = (QrtsPortData*)arg;
            qrts_schedule_thr_prgr_later_cleanup_op(free_port_data_now, d, &d->later_op,
                                                    sizeof(QrtsPortData) + d->hsize * sizeof(Term));
        }, pd);
}

// A stored word points at a block tagged as a boxed term would be.
static Sint block_word(QrtsPortData* pd) { return (Sint)make_boxed((Term*)pd); }
// Undoes block_word. Use it only on a word that passed is_data_block, as an immediate or 0 holds
// no block address.
static QrtsPortData* word_block(Sint word) { return (QrtsPortData*)boxed_val((Term)word); }

// Leaves 0 behind, which makes later port_set_data_2 and port_get_data_1 calls fail with badarg. A
// second call swaps 0 for 0 and frees nothing.
void qrts_cleanup_port_data(Port* prt)
{
    // Acquire and release: the last writer's block is seen before it goes.
    Sint old = qthr_atomic_xchg_mb(&prt->data, 0);
    if (is_data_block(old))
        free_port_data(word_block(old));
}

// Counts just the memory that the stored term owns, header included. An immediate or a torn down
// port gives 0.
Uint qrts_port_data_size(Port* prt)
{
    Sint word = qthr_atomic_read_acqb(&prt->data);
    return is_data_block(word) ? sizeof(QrtsPortData) + word_block(word)->hsize * sizeof(Term) : 0;
}

// The pointer leads into the current block, so it is good only as long as that block is. A
// concurrent port_set_data_2 can replace the block and schedule its release.
OffHeap* qrts_port_data_off_heap(Port* prt)
{
    Sint word = qthr_atomic_read_acqb(&prt->data);
    return is_data_block(word) ? &word_block(word)->off_heap : nullptr;
}

// Builds the new value in full before touching the port, then swaps it in and schedules the old
// block for release. It takes no port lock itself, so writers and readers can meet at the data
// word.
Term port_set_data_2(process* p, Term* args, QrtsCodePtr I)
{
    Port* prt = qrts_sig_lookup_port(p, args[0]);
    if (!prt || (qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_LOOKUP))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint word;
    QrtsPortData* pd = nullptr;
    if (is_immed(args[1])) {
        word = (Sint)args[1];
    } else {
        Uint size = size_object(args[1]);
        pd = (QrtsPortData*)qrts_alloc(QRTS_ALC_T_PORT_DATA_HEAP, sizeof(QrtsPortData) + size * sizeof(Term));
        pd->hsize = size;
        // The list must be empty before copy_struct runs, because the copy records its off-heap
        // parts there.
        pd->off_heap.first = nullptr;
        pd->off_heap.overhead = 0;
        Term* hp = pd->heap;
        pd->data = copy_struct(args[1], size, &hp, &pd->off_heap);
        word = block_word(pd);
    }
    // Acquire and release (a full barrier): the block is complete before
    // readers see it, and the old one is seen whole before it goes.
    Sint old = qthr_atomic_read(&prt->data);
    // A plain exchange could overwrite the 0 of a teardown and strand the new block on a dead
    // port. Traced: old is A, another writer stores B, the exchange reports B, old becomes B, and
    // the next round replaces B. If it reports 0, the loop ends with nothing stored.
    for (;;) {
        if (old == 0)
            break;
        Sint seen = qthr_atomic_cmpxchg_mb(&prt->data, word, old);
        if (seen == old)
            break;
        old = seen;
    }
    if (old == 0) {
        // Torn down meanwhile: nothing is stored.
        if (pd)
            free_port_data(pd);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    // The successful swap made this call the sole owner of the old block, so no other writer frees
    // it too.
    if (is_data_block(old))
        free_port_data(word_block(old));
    return am_true;
}

Term port_get_data_1(process* p, Term* args, QrtsCodePtr I)
{
    Port* prt = qrts_sig_lookup_port(p, args[0]);
    if (!prt || (qrts_port_state(prt) & QRTS_PORT_SFLGS_INVALID_LOOKUP))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // Acquire: the block is seen as its writer left it; thread progress
    // keeps it while it is copied.
    Sint word = qthr_atomic_read_acqb(&prt->data);
    // Zero is not a stored term but the mark of qrts_cleanup_port_data: the port went away between
    // the lookup and this read.
    if (word == 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (!is_data_block(word))
        return (Term)word;
    QrtsPortData* pd = word_block(word);
    // hsize was measured when the term was stored, and the block is not changed after that, so the
    // reservation fits the copy.
    Term* hp = qrts_halloc(p, pd->hsize, 0);
    return copy_struct(pd->data, pd->hsize, &hp, &p->off_heap);
}

// ---------------------------------------------------------------------------
// port_info

struct InfoCollect {
    Term* ids;
    Uint n;
    Uint cap;
};

static void collect_push(InfoCollect* c, Term id)
{
    // The first push arrives with a null array and cap 0 and allocates 16 entries; the 17th push
    // grows it to 32, the 33rd to 64.
    if (c->n == c->cap) {
        c->cap = c->cap ? 2 * c->cap : 16;
        c->ids = (Term*)qrts_realloc(QRTS_ALC_T_TMP, c->ids, c->cap * sizeof(Term));
    }
    c->ids[c->n++] = id;
}

static int collect_link(QrtsLink* lnk, void* arg, Sint)
{
    // A link that is being removed is left out, so port_info doesn't report it as still in place.
    if (!lnk->unlinking)
        collect_push((InfoCollect*)arg, lnk->node.other);
    return 1;
}

static int collect_monitor(QrtsMonitor* mon, void* arg, Sint)
{
    collect_push((InfoCollect*)arg, mon->node.other);
    return 1;
}

static Uint port_memory(Port* prt)
{
    // An estimate in bytes: the port structure, its name with the closing zero, the stored data
    // and the line buffer if there is one. Queued output is not part of it.
    Uint size = sizeof(Port) + strlen(prt->name) + 1 + qrts_port_data_size(prt);
    if (prt->linebuf)
        size += 32 + (Uint)prt->linebuf->bufsiz;
    return size;
}

// The items port_info knows.
static bool info_item_known(Term item)
{
    // Asking by name is the only way to reach monitors, monitored_by, memory, queue_size, locking
    // and parallelism, as the full list in info_term omits them. An item added to info_value must
    // be added here too.
    const Term known[] = {am_connected, am_id,       am_input,    am_output,   am_links,
                          am_monitors,  am_monitored_by, am_name, am_os_pid,   am_memory,
                          am_queue_size, am_registered_name, am_locking, am_parallelism};
    for (Term k : known)
        if (k == item)
            return true;
    return false;
}

// The value of a known item, in two passes: with hpp null it only adds the
// words to *szp. *skip: an unnamed port's registered_name, left out.
static Term info_value(Port* prt, Term item, Term** hpp, Uint* szp, bool* skip)
{
    *skip = false;
    // A branch that returns an immediate ignores hpp and szp, because such a value takes no heap
    // words.
    if (item == am_connected)
        return qrts_port_connected(prt);
    if (item == am_id)
        return qrts_bld_uint(hpp, szp, internal_port_number(prt->id));
    if (item == am_input)
        return qrts_bld_uint(hpp, szp, prt->bytes_in);
    if (item == am_output)
        return qrts_bld_uint(hpp, szp, prt->bytes_out);
    if (item == am_name)
        return qrts_bld_string_n(hpp, szp, (const byte*)prt->name, (Sint)strlen(prt->name));
    // A negative os_pid means that no operating system process belongs to the port.
    if (item == am_os_pid)
        return prt->os_pid < 0 ? am_undefined : qrts_bld_uint(hpp, szp, (Uint)prt->os_pid);
    if (item == am_queue_size)
        return qrts_bld_uint(hpp, szp, qrts_port_ioq_size(prt));
    if (item == am_memory)
        return qrts_bld_uint(hpp, szp, port_memory(prt));
    if (item == am_registered_name) {
        *skip = !prt->reg;
        return prt->reg ? prt->reg->name : NIL;
    }
    if (item == am_locking)
        return (qrts_port_state(prt) & QRTS_PORT_SFLG_PORT_LOCK) ? am_port_level : am_driver_level;
    if (item == am_parallelism)
        return (qrts_port_task_flags(prt) & QRTS_PTS_FLG_PARALLELISM) ? am_true : am_false;
    // links, monitors, monitored_by
    InfoCollect c = {nullptr, 0, 0};
    // The last branch takes whatever is left as monitored_by, so the item must have passed
    // info_item_known or come from the fixed list in info_term.
    if (item == am_links)
        qrts_link_tree_foreach(prt->links, collect_link, &c);
    else if (item == am_monitors)
        qrts_monitor_tree_foreach(prt->monitors, collect_monitor, &c);
    else
        qrts_monitor_list_foreach(prt->monitored_by, collect_monitor, &c);
    Term list = NIL;
    // Consing from the last id to the first keeps the collected order: ids a, b, c give the list
    // [a, b, c].
    for (Uint i = c.n; i-- > 0;) {
        Term e = c.ids[i];
        // A monitor entry needs 5 words, 2 for the cons cell and 3 for the pair; a link needs 2.
        // Three monitors thus make 15 words, and the outer {monitors, List} brings the total to
        // 18.
        if (item == am_monitors)
            e = qrts_bld_tuple(hpp, szp, 2, am_process, e);
        list = qrts_bld_cons(hpp, szp, e, list);
    }
    // The array lives for one pass only; the sizing and the building pass each collect the ids
    // anew. It is null when there were none.
    if (c.ids)
        qrts_free(QRTS_ALC_T_TMP, c.ids);
    return list;
}

// {Item, Value} (an unnamed port's registered_name: []), or for all items
// the list of them.
static Term info_term(Port* prt, Term item, Term** hpp, Uint* szp)
{
    static const Term all[] = {am_registered_name, am_name, am_links, am_id, am_connected,
                               am_input, am_output, am_os_pid};
    bool skip;
    // THE_NON_VALUE asks for the whole list instead of a single item.
    if (item != THE_NON_VALUE) {
        Term v = info_value(prt, item, hpp, szp, &skip);
        return skip ? NIL : qrts_bld_tuple(hpp, szp, 2, item, v);
    }
    // Has room for the eight entries of the table above, so both must grow together. An unnamed
    // port fills seven.
    Term pairs[8];
    int n = 0;
    for (Term it : all) {
        Term v = info_value(prt, it, hpp, szp, &skip);
        if (!skip)
            pairs[n++] = qrts_bld_tuple(hpp, szp, 2, it, v);
    }
    return qrts_bld_list(hpp, szp, n, pairs);
}

// Returns the fragment that holds *result, or null when the result needs no heap: THE_NON_VALUE
// for an unknown item, or the empty list.
HeapFragment* qrts_port_info_build(Port* prt, Term item, Term* result)
{
    if (item != THE_NON_VALUE && !info_item_known(item)) {
        *result = THE_NON_VALUE;
        return nullptr;
    }
    Uint size = 0;
    // The sizing pass. The port must not change between this and the building pass, or the second
    // could write more words than were reserved.
    info_term(prt, item, nullptr, &size);
    // Only registered_name of an unnamed port gets here, since any pair takes at least 3 words.
    if (size == 0) {
        *result = NIL;
        return nullptr;
    }
    HeapFragment* bp = new_message_buffer(size);
    Term* hp = bp->mem;
    *result = info_term(prt, item, &hp, nullptr);
    return bp;
}

// ---------------------------------------------------------------------------
// The answers of the signal functions

// A result other than a reference goes to the caller only after it handled
// the signals already sent to it (an exit from the port, say).
static Term signal_result(process* p, Term port_arg, Port* prt, Term result, bool scheduled)
{
    // Returning at once could let the caller see, say, true from a close before the exit signal
    // that the port sent it earlier. The trap handles the waiting signals first and then returns
    // the result.
    if (!scheduled && (qrts_proc_read_state(p) & (QRTS_PSFLG_MSG_SIG_IN_Q | QRTS_PSFLG_NMSG_SIG_IN_Q |
                                                  QRTS_PSFLG_SIG_Q))) {
        // The trap wants a port id: the argument if it is one already, else the id of the port its
        // name led to, or [] when no port was found.
        Term args[2] = {is_internal_port(port_arg) ? port_arg : prt ? prt->id : NIL, result};
        return qrts_bif_trap(p, &qrts_bif_handle_signals_return_export, args, 2);
    }
    return result;
}

// The failure of a caller that is already exiting.
static Term exited(process* p)
{
    p->catch_count = -1;
    return qrts_bif_fail(p, QRTS_FREASON_EXITED);
}

static Term unexpected(const char* what) { QRTS_INTERNAL_ERROR("Unexpected %s() result", what); }

// What a signal function's result gives the caller: the reply reference of
// a scheduled signal, done (DONE), dropped (DROPPED) or badarg.
static Term answer(process* p, Term port_arg, Port* prt, int res, Term ref, Term done, Term dropped,
                   const char* what)
{
    // Only a scheduled signal bypasses signal_result: its reference is handed out at once and the
    // outcome follows under it. The other results are final and must wait for signals already
    // queued.
    switch (res) {
    case QRTS_PORT_SIG_RES_SCHEDULED:
        return ref;
    case QRTS_PORT_SIG_RES_DROPPED:
        return signal_result(p, port_arg, prt, dropped, false);
    case QRTS_PORT_SIG_RES_BADARG:
        return signal_result(p, port_arg, prt, am_badarg, false);
    case QRTS_PORT_SIG_RES_DONE:
        return signal_result(p, port_arg, prt, done, false);
    default:
        return unexpected(what);
    }
}

Term qrts_internal_port_command_3(process* p, Term* args, QrtsCodePtr I)
{
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
        return exited(p);
    int flags = 0;
    Term opts = args[2];
    for (; is_list(opts); opts = CDR(list_val(opts))) {
        Term o = CAR(list_val(opts));
        if (o == am_force)
            flags |= QRTS_P2P_FLAG_FORCE;
        else if (o == am_nosuspend)
            flags |= QRTS_P2P_FLAG_NOSUSPEND;
        else
            return am_badopt;
    }
    // Catches an argument that is no list as well as a list with an improper tail, such as [force
    // | x].
    if (!is_nil(opts))
        return am_badopt;
    Port* prt = qrts_sig_lookup_port(p, args[0]);
    if (!prt)
        return signal_result(p, args[0], nullptr, am_badarg, false);
    // Forcing output into a busy port makes sense only for a driver that declares soft busy
    // handling; others get notsup before any data is sent.
    if ((flags & QRTS_P2P_FLAG_FORCE) && !(prt->drv_ptr->flags & QMB_DRV_FLAG_SOFT_BUSY))
        return am_notsup;
    Term ref = NIL;
    int res = qrts_port_output(p, flags, prt, p->id, args[1], &ref);
    switch (res) {
    case QRTS_PORT_SIG_RES_BUSY:
        // With nosuspend a busy port answers false, and the caller decides whether to try again.
        if (flags & QRTS_P2P_FLAG_NOSUSPEND)
            return signal_result(p, args[0], prt, am_false, false);
        // Waits until the port lets it go, then tries again.
        if (qrts_suspend(p, QRTS_PROC_LOCK_MAIN, prt))
            p->reds_left = 0;
        // The retry starts from the original arguments, so options and port are looked at afresh;
        // the port may have closed while the caller was waiting.
        return qrts_bif_trap(p, &bif_trap_exports__[BIF_qrts_internal_port_command_3], args, 3);
    // The port is busy but the signal was scheduled, so the caller gets the reference and must not
    // send the data again.
    case QRTS_PORT_SIG_RES_BUSY_SCHEDULED:
        return ref;
    default:
        return answer(p, args[0], prt, res, ref, am_true, am_badarg, "qrts_port_output");
    }
}

// port_call/3 and port_control/3.
static Term call_or_control(process* p, Term* args, bool call)
{
    if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
        return exited(p);
    Uint op;
    // The operation has to fit in 32 unsigned bits: 4294967295 passes, 4294967296 and negative
    // numbers give badarg before the port is looked up.
    if (!term_to_Uint(args[1], &op) || op > 0xffffffffu)
        return am_badarg;
    Port* prt = qrts_sig_lookup_port(p, args[0]);
    if (!prt)
        return signal_result(p, args[0], nullptr, am_badarg, false);
    // Holds either the reply reference or the finished answer, depending on res, which is why it
    // is passed to answer twice.
    Term result = NIL;
    int res = call ? qrts_port_call(p, prt, (unsigned int)op, args[2], &result)
                   : qrts_port_control(p, prt, (unsigned int)op, args[2], &result);
    return answer(p, args[0], prt, res, result, result, am_badarg, call ? "qrts_port_call" : "qrts_port_control");
}

Term qrts_internal_port_call_3(process* p, Term* args, QrtsCodePtr I) { return call_or_control(p, args, true); }

Term qrts_internal_port_control_3(process* p, Term* args, QrtsCodePtr I) { return call_or_control(p, args, false); }

Term qrts_internal_port_close_1(process* p, Term* args, QrtsCodePtr I)
{
    Port* prt = qrts_sig_lookup_port(p, args[0]);
    if (!prt)
        return signal_result(p, args[0], nullptr, am_badarg, false);
    Term ref = NIL;
    // Closing is an exit signal with reason normal sent in the caller's name; a port already gone
    // shows up as dropped and gives badarg.
    int res = qrts_port_exit(p, 0, prt, p->id, am_normal, &ref);
    return answer(p, args[0], prt, res, ref, am_true, am_badarg, "qrts_port_exit");
}

Term qrts_internal_port_connect_2(process* p, Term* args, QrtsCodePtr I)
{
    Port* prt = qrts_sig_lookup_port(p, args[0]);
    if (!prt)
        return signal_result(p, args[0], nullptr, am_badarg, false);
    Term ref = NIL;
    // The new owner in args[1] is judged by the signal function; a refusal comes back as the
    // badarg result code.
    int res = qrts_port_connect(p, 0, prt, p->id, args[1], &ref);
    return answer(p, args[0], prt, res, ref, am_true, am_badarg, "qrts_port_connect");
}

// A port term of an earlier incarnation of this node.
static bool old_incarnation_port(Term t)
{
    // Such a term counts as external although its node entry is this node's own. The port can't
    // exist any more, so port_info answers undefined instead of treating the argument as wrong.
    return is_external_port(t) && external_node(t)->dist_entry == qrts_this_dist_entry;
}

static Term port_info(process* p, Term port_arg, Term item, Term bad)
{
    Port* prt;
    if (is_internal_port(port_arg) || is_atom(port_arg)) {
        prt = qrts_sig_lookup_port(p, port_arg);
    } else if (old_incarnation_port(port_arg)) {
        return am_undefined;
    } else {
        return bad;
    }
    // A port that is gone is a normal answer here, undefined, unlike in the command, call and
    // close functions, which give badarg.
    if (!prt)
        return signal_result(p, port_arg, nullptr, am_undefined, false);
    Term result = NIL;
    int res = qrts_port_info(p, prt, item, &result);
    return answer(p, port_arg, prt, res, result, result, am_undefined, "qrts_port_info");
}

Term qrts_internal_port_info_1(process* p, Term* args, QrtsCodePtr I)
{
    return port_info(p, args[0], THE_NON_VALUE, am_badarg);
}

Term qrts_internal_port_info_2(process* p, Term* args, QrtsCodePtr I) { return port_info(p, args[0], args[1], am_badtype); }

// ---------------------------------------------------------------------------
// open_port/2

bool qrts_open_opts_refused(const QrtsOpenPortOpts* opts, const QrtsDriver* driver)
{
    // The exit status belongs to programs, the busy port limits to the
    // drivers on descriptors (spawn, fd).
    return (opts->exit_status && driver != &spawn_driver) ||
           (opts->busy_port_given && driver != &spawn_driver && driver != &fd_driver) ||
           (opts->busy_msgq_given && opts->busy_msgq_high != ~(Uint)0 &&
            (driver->flags & QMB_DRV_FLAG_NO_BUSY_MSGQ));
}

int qrts_open_opts_parallelism(const QrtsOpenPortOpts* opts) { return opts->parallelism; }

void qrts_open_opts_apply_busy_msgq(QrtsOpenPortOpts* opts, Port* prt)
{
    // Without the setting the driver's own limits stay untouched. Otherwise the all-ones value
    // that busy_limits stores for disabled is passed on as -1.
    if (!opts->busy_msgq_given)
        return;
    QmbDrvSizeT low = opts->busy_msgq_low == ~(Uint)0 ? -1 : (QmbDrvSizeT)opts->busy_msgq_low;
    QmbDrvSizeT high = opts->busy_msgq_high == ~(Uint)0 ? -1 : (QmbDrvSizeT)opts->busy_msgq_high;
    qmb_drv_busy_msgq_limits(prt, &low, &high);
}

static void free_args(char** args)
{
    if (!args)
        return;
    // The array ends with a null entry, so a half-filled one can be freed as long as a null
    // follows the last converted string.
    for (char** a = args; *a; a++)
        if (*a != qrts_default_arg0)
            qrts_free(QRTS_ALC_T_TMP, *a);
    qrts_free(QRTS_ALC_T_TMP, args);
}

// A file name (an atom allowed) in the native encoding, memory type tmp;
// null when it is not one.
static char* native_name(Term t, int allow_empty)
{
    Uint used;
    return qrts_convert_filename_to_encoding(t, nullptr, 0, QRTS_ALC_T_TMP, allow_empty, 1,
                                             qrts_get_native_filename_encoding(), &used, 0);
}

// {busy_limits_*, disabled | {Low, High}}: false when refused.
static bool busy_limits(Term v, Uint* high, Uint* low, byte* given)
{
    if (v == am_disabled) {
        *high = *low = ~(Uint)0;
    } else if (is_tuple_arity(v, 2)) {
        Uint l, h;
        Term* tp = tuple_val(v);
        // All ones is refused as a number because it marks the disabled case. A low limit above
        // the high one is lowered: {8192, 4096} gives high 4096 and low 4096.
        if (!term_to_Uint(tp[1], &l) || !term_to_Uint(tp[2], &h) || l == 0 || h == 0 || l == ~(Uint)0 ||
            h == ~(Uint)0)
            return false;
        *high = h;
        *low = l < h ? l : h;
    } else {
        return false;
    }
    *given = 1;
    return true;
}

// Reads the settings list: false for one it refuses (badopt). *line: the
// line length asked for (0: none); *state: the BINARY_IO and SOFT_EOF bits.
static bool open_port_settings(Term list, QrtsOpenPortOpts* opts, Sint* line, Uint32* state, Term* cd,
                               Term* env_list)
{
    // Settings are taken in order and a later one replaces an earlier one of the same kind, while
    // in and out add up. Strings already stored in opts remain there on failure, and the caller
    // frees them.
    for (; is_list(list); list = CDR(list_val(list))) {
        Term o = CAR(list_val(list));
        if (is_tuple_arity(o, 2)) {
            Term* tp = tuple_val(o);
            Term key = tp[1], v = tp[2];
            if (key == am_packet) {
                if (!is_small(v) || (signed_val(v) != 1 && signed_val(v) != 2 && signed_val(v) != 4))
                    return false;
                opts->packet_header_bytes = (int)signed_val(v);
            } else if (key == am_line) {
                if (!is_small(v) || signed_val(v) < 1)
                    return false;
                *line = signed_val(v);
            } else if (key == am_cd) {
                *cd = v;
            } else if (key == am_env) {
                if (qrts_list_length(v) < 0)
                    return false;
                // open_port_env takes each entry apart without testing it, so entries that are not
                // pairs have to be refused here.
                for (Term l = v; is_list(l); l = CDR(list_val(l)))
                    if (!is_tuple_arity(CAR(list_val(l)), 2))
                        return false;
                *env_list = v;
            } else if (key == am_args) {
                if (qrts_list_length(v) < 0)
                    return false;
                Sint n = qrts_list_length(v);
                // Two more than the list length: one slot for argument zero and one for the
                // closing null.
                char** args = (char**)qrts_alloc(QRTS_ALC_T_TMP, (n + 2) * sizeof(char*));
                // Argument zero moves from the old array to the new one, so {arg0, _} may come
                // before or after {args, _}. The old slot then gets the default, so the string has
                // one owner and is freed once.
                args[0] = opts->args ? opts->args[0] : qrts_default_arg0;
                if (opts->args)
                    opts->args[0] = qrts_default_arg0;
                Sint i = 1;
                for (Term l = v; is_list(l); l = CDR(list_val(l)), i++) {
                    args[i] = native_name(CAR(list_val(l)), 1);
                    // Ends the array after every step, so that free_args never runs into unset
                    // slots when a later element can't be converted.
                    args[i + 1] = nullptr;
                    if (!args[i]) {
                        free_args(args);
                        return false;
                    }
                }
                args[i] = nullptr;
                free_args(opts->args);
                opts->args = args;
            } else if (key == am_arg0) {
                char* name = native_name(v, 1);
                if (!name)
                    return false;
                // With no args yet, a two-entry array is made to carry the name; a later args
                // setting takes it over from there.
                if (!opts->args) {
                    opts->args = (char**)qrts_alloc(QRTS_ALC_T_TMP, 2 * sizeof(char*));
                    opts->args[1] = nullptr;
                } else if (opts->args[0] != qrts_default_arg0) {
                    qrts_free(QRTS_ALC_T_TMP, opts->args[0]);
                }
                opts->args[0] = name;
            } else if (key == am_parallelism) {
                if (v != am_true && v != am_false)
                    return false;
                opts->parallelism = v == am_true;
            } else if (key == am_busy_limits_port) {
                if (!busy_limits(v, &opts->busy_port_high, &opts->busy_port_low, &opts->busy_port_given))
                    return false;
            } else if (key == am_busy_limits_msgq) {
                if (!busy_limits(v, &opts->busy_msgq_high, &opts->busy_msgq_low, &opts->busy_msgq_given))
                    return false;
            } else {
                return false;
            }
        } else if (o == am_stream) {
            // Undoes an earlier packet setting: [{packet, 2}, stream, line] is accepted, while
            // [{packet, 2}, line] is refused below.
            opts->packet_header_bytes = 0;
        } else if (o == am_line) {
            *line = 512;
        } else if (o == am_exit_status) {
            opts->exit_status = 1;
        } else if (o == am_use_stdio) {
            opts->use_stdio = 1;
        } else if (o == am_nouse_stdio) {
            opts->use_stdio = 0;
        } else if (o == am_stderr_to_stdout) {
            opts->stderr_to_stdout = 1;
        } else if (o == am_in) {
            opts->direction |= 0x1;
        } else if (o == am_out) {
            opts->direction |= 0x2;
        } else if (o == am_binary) {
            *state |= QRTS_PORT_SFLG_BINARY_IO;
        } else if (o == am_eof) {
            *state |= QRTS_PORT_SFLG_SOFT_EOF;
        } else if (o == am_hide) {
            opts->hide = 1;
        } else if (o == am_overlapped_io) {
            opts->overlapped_io = 1;
        } else {
            return false;
        }
    }
    if (!is_nil(list))
        return false;
    // Neither in nor out given means both, as 3 joins the bits 0x1 and 0x2.
    if (opts->direction == 0)
        opts->direction = 3;
    // Checked after the loop, so the order in which the two settings appear doesn't matter. Packet
    // framing and line splitting exclude each other.
    if (*line && opts->packet_header_bytes)
        return false;
    // Standard error can join standard output only if the port uses the standard descriptors.
    if (opts->stderr_to_stdout && !opts->use_stdio)
        return false;
    return true;
}

// The port's environment: the global one, changed by the last env setting.
static bool open_port_env(QrtsOpenPortOpts* opts, Term env_list)
{
    // The read lock covers just the merge; the changes that follow touch only the port's own
    // environment.
    const QrtsOsEnv* global = qrts_sys_rlock_global_osenv();
    qrts_osenv_merge(&opts->env, global, 1);
    qrts_sys_runlock_global_osenv();
    for (Term l = env_list; is_list(l); l = CDR(list_val(l))) {
        Term* tp = tuple_val(CAR(list_val(l)));
        // A value of false or the empty list removes the variable from the port's environment;
        // anything else sets it.
        int res = (tp[2] == am_false || is_nil(tp[2])) ? qrts_osenv_unset_term(&opts->env, tp[1])
                                                       : qrts_osenv_put_term(&opts->env, tp[1], tp[2]);
        if (res < 0)
            return false;
    }
    return true;
}

// The driver and the port name of open_port's first argument; null with
// *bad set when refused (badarg).
static QrtsDriver* open_port_name(Term name, QrtsOpenPortOpts* opts, char** namep)
{
    if (!is_tuple(name))
        return nullptr;
    Term* tp = tuple_val(name);
    Uint arity = arityval(tp[0]);
    if (arity == 2 && (tp[1] == am_spawn || tp[1] == am_spawn_driver || tp[1] == am_spawn_executable)) {
        // Arguments, arg0 included since it creates the array, are allowed only with
        // spawn_executable. The other forms carry them in the command text.
        if (opts->args && tp[1] != am_spawn_executable)
            return nullptr;
        char* command = native_name(tp[2], 0);
        if (!command)
            return nullptr;
        opts->spawn_kind = tp[1] == am_spawn_driver ? 1 : tp[1] == am_spawn_executable ? 2 : 3;
        // A loaded or built-in driver named by the command's first word;
        // otherwise the command is a program.
        char* blank = strchr(command, ' ');
        // For the command "cat -n file" the length is 3 and the lookup uses "cat"; a command
        // without a blank is looked up whole.
        size_t len = blank ? (size_t)(blank - command) : strlen(command);
        QrtsDriver* drv = nullptr;
        // spawn_executable always names a program, so a driver of the same name must not be
        // picked.
        if (opts->spawn_kind != 2) {
            qthr_rwmutex_rlock(&qrts_driver_list_lock);
            drv = qrts_lookup_driver(command, len);
            qthr_rwmutex_runlock(&qrts_driver_list_lock);
        }
        *namep = command;
        // Only spawn_driver fails when no driver matches; the others fall back to spawn_driver the
        // C object, which starts a program. The command is already in *namep, so the caller frees
        // it even then.
        return drv ? drv : opts->spawn_kind != 1 ? &spawn_driver : nullptr;
    }
    // {fd, In, Out}: two descriptors that exist already.
    if (arity == 3 && tp[1] == am_fd && is_small(tp[2]) && is_small(tp[3])) {
        opts->in_fd = signed_val(tp[2]);
        opts->out_fd = signed_val(tp[3]);
        // The port is named after its descriptors, as in "0/1". Two 64-bit numbers with signs, the
        // slash and the closing zero take at most 42 bytes.
        char* name = (char*)qrts_alloc(QRTS_ALC_T_TMP, 48);
        qrts_snprintf(name, 48, "%ld/%ld", (long)opts->in_fd, (long)opts->out_fd);
        *namep = name;
        return &fd_driver;
    }
    return nullptr;
}

Term qrts_internal_open_port_2(process* p, Term* args, QrtsCodePtr I)
{
    QrtsOpenPortOpts opts;
    // Clears every pointer in opts, so the cleanup at the end works whichever check below fails
    // first.
    memset((void*)&opts, 0, sizeof(opts));
    opts.use_stdio = 1;
    opts.spawn_kind = 3;
    opts.parallelism = qrts_port_parallelism;
    opts.busy_port_high = 8192;
    opts.busy_port_low = 4096;
    qrts_osenv_init(&opts.env);
    Sint line = 0;
    Uint32 state = 0;
    Term cd = THE_NON_VALUE, env_list = NIL;
    char* name = nullptr;
    Term result;
    QrtsDriver* drv;
    // The checks run in a fixed order: settings and environment give badopt, then the port name
    // and the cd directory give badarg. A call wrong in several ways reports the first.
    if (!is_list(args[1]) && !is_nil(args[1])) {
        result = am_badopt;
    } else if (!open_port_settings(args[1], &opts, &line, &state, &cd, &env_list) || !open_port_env(&opts, env_list)) {
        result = am_badopt;
    } else if (!(drv = open_port_name(args[0], &opts, &name))) {
        result = am_badarg;
    } else if (cd != THE_NON_VALUE &&
               !(opts.cd = native_name(cd, 0))) {
        result = am_badarg;
    } else {
        int error_kind, error_value;
        // The caller's main lock is released while the driver starts and taken back before
        // p->links or its heap is touched.
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        Port* prt = qrts_open_driver(drv, p->id, name, &opts, &error_kind, &error_value);
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        if (!prt) {
            // The kind tells how to read error_value: -2 means an errno number to be turned into
            // its atom, -3 means a term already, and any other kind gives einval.
            if (error_kind == -2)
                result = qrts_errno_atom(error_value);
            else if (error_kind == -3)
                result = (Term)error_value;
            else
                result = am_einval;
        } else {
            if (line && !prt->linebuf) {
                prt->linebuf = qrts_allocate_linebuf(line);
                state |= QRTS_PORT_SFLG_LINEBUF_IO;
            }
            // No barrier: the port lock orders it with the port's users.
            qthr_atomic32_read_bor(&prt->state, (Sint32)state);
            int created;
            // The link is entered on both sides, here in the caller's tree and below in the
            // port's.
            QrtsLink* lnk = qrts_link_internal_tree_lookup_create(&p->links, &created, QRTS_LINK_TYPE_PORT, prt->id);
            (void)lnk;
            QrtsLink* plnk = qrts_link_internal_create(QRTS_LINK_TYPE_PROCESS, p->id);
            // A non-null return means that the port already has a link to this process, so the new
            // one is surplus and is released.
            if (qrts_link_tree_lookup_insert(&prt->links, plnk))
                qrts_link_release(plnk);
            result = prt->id;
            // Such a driver reports later whether it started. The caller gets a reference instead
            // of the port id, and the port keeps the same three numbers, so the later reply can be
            // matched to it.
            if (prt->drv_ptr->flags & QMB_DRV_FLAG_INIT_ACK) {
                Uint32 ref[3];
                qrts_make_ref_in_array(ref);
                qrts_port_set_async_open(prt, p->id, ref);
                Term* hp = qrts_halloc(p, REF_THING_SIZE, 0);
                RefThing* rt = (RefThing*)hp;
                rt->header = REF_THING_HEADER;
                rt->marker = QRTS_REF_MARKER;
                memcpy(rt->num, ref, sizeof(ref));
                result = make_boxed(hp);
                qrts_proc_sig_prepare_reply(p, result);
            }
            // The port came back locked and stays so until its state, links and pending reply are
            // in place, so its other users don't find it half set up.
            qrts_port_unlock(prt);
        }
    }
    // Reached by success and failure alike: the environment, arguments, directory and name are
    // released here in either case, so an opened port can't rely on these buffers after the call.
    qrts_osenv_clear(&opts.env);
    free_args(opts.args);
    if (opts.cd)
        qrts_free(QRTS_ALC_T_TMP, opts.cd);
    if (name)
        qrts_free(QRTS_ALC_T_TMP, name);
    return result;
}
