// The text listings of processes and modules: the "=proc:" sections, the
// state printers the scheduler sections use, the limited stack trace, the
// module listing and the table statistics (see qrts_crash_dump.h).
#include <cstring>

#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/trace/qrts_trace_flags.h"
#include "sys/unix/qrts_sys_init.h"

// ---------------------------------------------------------------------------
// State words

void qrts_dump_process_state(PrintTarget to, void* arg, Uint32 state)
{
    // The state word is first reduced to a status atom, and the text is chosen from that atom. A
    // status outside the seven listed here prints as "Undefined", so a line comes out whatever the
    // word holds.
    Term status = qrts_process_state2status(state);
    const char* name = status == am_exiting              ? "Exiting"
                       : status == am_free               ? "Non Existing"
                       : status == am_garbage_collecting ? "Garbing"
                       : status == am_runnable           ? "Scheduled"
                       : status == am_running            ? "Running"
                       : status == am_suspended          ? "Suspended"
                       : status == am_waiting            ? "Waiting"
                                                         : "Undefined";
    qrts_print(to, arg, "%s\n", name);
}

// Expands to one string per entry of QRTS_PSFLG_LIST, in list order. The printer below finds a
// name by bit position alone, so the order of that list must follow the order of the bits.
static const char* const psflg_names[] = {
#define QRTS_PSFLG_X(name) #name,
    QRTS_PSFLG_LIST(QRTS_PSFLG_X)
#undef QRTS_PSFLG_X
};

// Prints the three priorities held in the state word, then the name of each set flag from bit 6 to
// bit 30, all on one line separated by " | ".
void qrts_dump_extended_process_state(PrintTarget to, void* arg, Uint32 state)
{
    // Indexed directly by the priority number: 0 is MAX and 3 is LOW. There is no range check, so
    // the three getters must return 0 to 3.
    static const char* const prio[] = {"MAX", "HIGH", "NORMAL", "LOW"};
    qrts_print(to, arg, "ACT_PRIO_%s | USR_PRIO_%s | PRQ_PRIO_%s", prio[qrts_psflgs_get_act_prio(state)],
               prio[qrts_psflgs_get_usr_prio(state)], prio[qrts_psflgs_get_prq_prio(state)]);
    for (int bit = 6; bit <= 30; bit++) {
        if (!(state & ((Uint32)1 << bit)))
            continue;
        // Entry 0 of the table belongs to the bit just above QRTS_PSFLG_FIRST_BIT__. A set bit
        // that falls outside the table prints as UNKNOWN with its mask value, not its position:
        // bit 10 would give 1024.
        int ix = bit - (QRTS_PSFLG_FIRST_BIT__ + 1);
        if (ix >= 0 && ix < (int)(sizeof psflg_names / sizeof psflg_names[0]))
            qrts_print(to, arg, " | %s", psflg_names[ix]);
        else
            qrts_print(to, arg, " | UNKNOWN(%d)", (int)((Uint32)1 << bit));
    }
    qrts_print(to, arg, "\n");
}

// ---------------------------------------------------------------------------
// The limited stack trace

static void print_return_addresses(PrintTarget to, void* arg, Term* from, Term* to_word)
{
    // The range is probed before any word of it is read, because a damaged process may have stack
    // pointers into unmapped memory. Then one line reports the range and the trace goes on without
    // it.
    if (!qrts_sys_is_area_readable((char*)from, (char*)to_word)) {
        qrts_print(to, arg, "Could not read from stack memory: %p - %p\n", (void*)from, (void*)to_word);
        return;
    }
    for (Term* sp = from; sp < to_word; sp++) {
        // A word whose two low bits are 0 is taken for a return address; others are tagged terms
        // and are passed over. A word ending in hex 8 is printed, one ending in hex b is not.
        if ((*sp & 3) != 0)
            continue;
        qrts_print(to, arg, "%p:SReturn addr 0x%bpX (", (void*)sp, (UWord)*sp);
        qrts_print_function_from_pc(to, arg, (QrtsCodePtr)*sp);
        qrts_print(to, arg, ")\n");
    }
}

// Prints only the return addresses of p's stack, which runs from stop up to hend, and cuts out the
// middle of a large one so that deep recursion cannot flood the output.
void qrts_limited_stack_trace(PrintTarget to, void* arg, process* p)
{
    // A process flagged sensitive shows nothing of its stack. The pointer test also keeps the
    // unsigned word count below from wrapping when stop lies past hend.
    if ((p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE) || p->stop > p->hend)
        return;
    Uint words = (Uint)(p->hend - p->stop);
    // With 8-byte terms, up to 511 words (4088 bytes) are printed whole. From 512 words on, the
    // two windows of 256 words below cannot overlap.
    if (words * sizeof(Term) <= 4095) {
        print_return_addresses(to, arg, p->stop, p->hend);
        return;
    }
    print_return_addresses(to, arg, p->stop, p->stop + 256);
    // The number is the count of words between the two windows: a stack of 600 words reports 88.
    qrts_print(to, arg, "%p: skipping %d frames\n", (void*)(p->stop + 256), (int)(words - 512));
    print_return_addresses(to, arg, p->hend - 256, p->hend);
}

// ---------------------------------------------------------------------------
// Process sections

// The largest process table is listed one slot short of its size.
Uint qrts_listing_ptab_slots(const QrtsPTab* t)
{
    Uint max = qrts_ptab_max(t);
    return max == 134217728 ? max - 1 : max;
}

process* qrts_listing_proc(Uint ix)
{
    // Acquire order, so that what was written to the process structure before it was put in the
    // table is visible to the reader.
    return (process*)qrts_ptab_pix2intptr_acqb(&qrts_proc, ix);
}

// ---------------------------------------------------------------------------
// Process memory

static int add_link_size(QrtsLink* lnk, void* arg, Sint reds)
{
    *(Uint*)arg += qrts_link_size(lnk);
    return 1;
}

static int add_monitor_size(QrtsMonitor* mon, void* arg, Sint reds)
{
    *(Uint*)arg += qrts_monitor_size(mon);
    return 1;
}

// Bytes of a queue entry and what it keeps off the heap.
static Uint queue_entry_size(qmb_mesg* m)
{
    // The entry itself always counts. A signal that is no message adds what the signal code
    // reports for it; a message adds the used words of each heap fragment chained from data.
    Uint size = sizeof(qmb_mesg);
    if (qrts_proc_sig_is_non_msg(m))
        return size + qrts_proc_sig_signal_size(m);
    // NONE and INLINE are marker values, not pointers, so they must be ruled out before data is
    // cast to a fragment and followed.
    if (m->data != QRTS_MSG_DATA_NONE && m->data != QRTS_MSG_DATA_INLINE)
        for (HeapFragment* bp = (HeapFragment*)m->data; bp; bp = bp->next)
            size += bp->used_size * sizeof(Term);
    return size;
}

// Adds up, in bytes, the process structure, links and monitors, both heaps, heap fragments,
// separately held argument registers and the dictionary; queued messages count only on request.
Uint qrts_process_memory(process* p, int with_messages)
{
    Uint size = sizeof(process);
    // The link and monitor structures are not walked once the process is exiting, so its figure
    // leaves them out.
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)) {
        qrts_link_tree_foreach(p->links, add_link_size, &size);
        qrts_monitor_tree_foreach(p->monitors, add_monitor_size, &size);
        qrts_monitor_list_foreach(p->target_monitors, add_monitor_size, &size);
    }
    // Both fields count words. With 8-byte terms, a heap of 1000 words and 24 words of fragments
    // add 8192 bytes.
    size += (p->heap_size + p->heap_frag_words) * sizeof(Term);
    if (p->old_heap)
        size += (Uint)(p->old_end - p->old_heap) * sizeof(Term);
    if (with_messages) {
        // Signals still in the shared queue are first moved to the private queues, under the
        // message-queue lock, so that the walks below count them. During a crash dump this step is
        // skipped, as waiting for a lock could hang the dump.
        if (!qrts_is_crash_dumping()) {
            qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
            qrts_proc_sig_fetch__(p, nullptr, 0);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        }
        for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
            size += queue_entry_size(m);
        for (qmb_mesg* m = p->priv_queues.middle_first; m; m = m->next)
            size += queue_entry_size(m);
    }
    // The default registers add nothing here; only an array that has replaced them adds its full
    // capacity, used or not.
    if (p->arg_regs != p->default_arg_regs)
        size += p->arg_capacity * sizeof(Term);
    return size + qrts_dicts_mem_size(p);
}

// State carried through the link and monitor walks. The separator starts empty and turns into ", "
// after the first item, so three separate walks give one list without a leading comma.
struct LinkListing {
    PrintTarget to;
    void* arg;
    const char* sep;
};

static int list_link(QrtsLink* lnk, void* varg, Sint reds)
{
    LinkListing* l = (LinkListing*)varg;
    qrts_print(l->to, l->arg, "%s%T", l->sep, lnk->node.other);
    l->sep = ", ";
    return 1;
}

// Prints {from,Other,Ref} when p is the monitored side and {to,Other,Ref} when p set up the
// monitor.
static int list_monitor(QrtsMonitor* mon, void* varg, Sint reds)
{
    LinkListing* l = (LinkListing*)varg;
    Uint type = qrts_ml_type(&mon->node);
    // Relies on the numeric order of the monitor types: those above NODE are left out. Returning
    // before the separator changes keeps a skipped entry from leaving a stray comma.
    if (type > QRTS_MON_TYPE_NODE)
        return 1;
    Term ref = qrts_ml_key(&mon->node);
    if (qrts_monitor_is_target(mon))
        qrts_print(l->to, l->arg, "%s{from,%T,%T}", l->sep, mon->node.other, ref);
    else
        qrts_print(l->to, l->arg, "%s{to,%T,%T}", l->sep, mon->node.other, ref);
    l->sep = ", ";
    return 1;
}

// Writes the messages of both private queues as one bracketed list. The caller must hold the main
// lock and have fetched the shared queue, or the list may be incomplete.
static void print_message_queue(PrintTarget to, void* arg, process* p)
{
    const char* sep = "";
    qrts_print(to, arg, "Message queue: [");
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next) {
        // Signals that are no messages, and messages whose first word holds no term, have nothing
        // printable and are passed over.
        if (qrts_proc_sig_is_non_msg(m) || is_non_value(m->m[0]))
            continue;
        qrts_print(to, arg, "%s%T", sep, m->m[0]);
        sep = ",";
    }
    for (qmb_mesg* m = p->priv_queues.middle_first; m; m = m->next) {
        if (qrts_proc_sig_is_non_msg(m) || is_non_value(m->m[0]))
            continue;
        qrts_print(to, arg, "%s%T", sep, m->m[0]);
        sep = ",";
    }
    qrts_print(to, arg, "]\n");
}

// Writes one "=proc:" section. plocks names the locks the caller already holds on p. A live
// listing takes the main lock if it is missing; a crash dump only tries, and leaves out or prints
// unrefreshed what it cannot get at.
void print_process_info(PrintTarget to, void* arg, process* p, Uint32 plocks)
{
    const bool dumping = qrts_is_crash_dumping();
    // One reading of the state serves the tests in this function and the final "Internal State"
    // line, so the section does not contradict itself if the state changes meanwhile.
    Uint32 state = qrts_proc_read_state(p);
    qrts_print(to, arg, "=proc:%T\n", p->id);
    qrts_print(to, arg, "State: ");
    qrts_dump_process_state(to, arg, state);

    // Holds only the locks taken here. The unlock at the end uses it, so a main lock passed in by
    // the caller stays held.
    Uint32 locks = 0;
    if (!(plocks & QRTS_PROC_LOCK_MAIN)) {
        if (!dumping) {
            qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
            // A crash dump must not wait here: the holder of the lock may be a thread that will
            // never run again.
            locks = QRTS_PROC_LOCK_MAIN;
        } else if (qrts_proc_trylock(p, QRTS_PROC_LOCK_MAIN) == 0) {
            locks = QRTS_PROC_LOCK_MAIN;
        }
    }
    const bool have_main = (plocks | locks) & QRTS_PROC_LOCK_MAIN;
    const bool exiting = state & QRTS_PSFLG_EXITING;

    if (!exiting && p->reg_name)
        qrts_print(to, arg, "Name: %T\n", p->reg_name->name);
    if (!exiting)
        qrts_print(to, arg, "Spawned as: %T:%T/%bpu\n", p->start_mfa.module, p->start_mfa.function,
                   (UWord)p->start_mfa.arity);
    if (p->current_mfa) {
        const bool running = state & (QRTS_PSFLG_RUNNING | QRTS_PSFLG_GC | QRTS_PSFLG_DIRTY_RUNNING);
        qrts_print(to, arg, "%s%T:%T/%bpu\n", running ? "Current call: " : "Last scheduled in for: ",
                   p->current_mfa->module, p->current_mfa->function, (UWord)p->current_mfa->arity);
    }
    // A process without a known parent shows the empty list.
    qrts_print(to, arg, "Spawned by: %T\n", p->parent == am_undefined ? NIL : p->parent);

    // The fetch comes before the length is printed, so that messages still in the shared queue are
    // counted. It changes the private queues and therefore needs the main lock as well as the
    // message-queue lock.
    if (have_main) {
        if (!dumping) {
            qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
            qrts_proc_sig_fetch__(p, nullptr, 0);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        } else if (qrts_proc_trylock(p, QRTS_PROC_LOCK_MSGQ) == 0) {
            qrts_proc_sig_fetch__(p, nullptr, 0);
            qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
        }
    }
    qrts_print(to, arg, "Message queue length: %d\n", (int)(p->priv_queues.msgq_len + p->priv_queues.middle_len));
    // Contents are shown only in a live listing, and not during a garbage collection, when the
    // terms may be half moved.
    if (!dumping && have_main && !(state & QRTS_PSFLG_GC) &&
        (p->priv_queues.msgq_first || p->priv_queues.middle_first))
        print_message_queue(to, arg, p);

    int frags = 0;
    for (HeapFragment* bp = p->heap_frags; bp; bp = bp->next)
        frags++;
    for (HeapFragment* bp = p->msg_frags; bp; bp = bp->next)
        frags++;
    qrts_print(to, arg, "Number of heap fragments: %d\n", frags);
    qrts_print(to, arg, "Heap fragment data: %beu\n", (UWord)p->heap_frag_words);

    // The test looks at whether the structures exist, not at what gets printed: a process with
    // only monitors of skipped types shows "Link list: []".
    if (!exiting && (p->links || p->monitors || p->target_monitors)) {
        LinkListing l = {to, arg, ""};
        qrts_print(to, arg, "Link list: [");
        qrts_link_tree_foreach(p->links, list_link, &l);
        qrts_monitor_tree_foreach(p->monitors, list_monitor, &l);
        qrts_monitor_list_foreach(p->target_monitors, list_monitor, &l);
        qrts_print(to, arg, "]\n");
    }

    if (!dumping && !(state & QRTS_PSFLG_GC) && p->dictionary) {
        qrts_print(to, arg, "Dictionary: ");
        qrts_dictionary_dump(to, arg, p->dictionary);
        qrts_print(to, arg, "\n");
    }

    qrts_print(to, arg, "Reductions: %beu\n", (UWord)p->reductions);
    qrts_print(to, arg, "Stack+heap: %beu\n", (UWord)p->heap_size);
    qrts_print(to, arg, "OldHeap: %bpu\n", (UWord)(p->old_heap ? p->old_end - p->old_heap : 0));
    qrts_print(to, arg, "Heap unused: %bpu\n", (UWord)(p->hend - p->htop));
    qrts_print(to, arg, "OldHeap unused: %bpu\n", (UWord)(p->old_heap ? p->old_end - p->old_top : 0));
    qrts_print(to, arg, "BinVHeap: %b64u\n", (Uint64)p->off_heap.overhead);
    qrts_print(to, arg, "OldBinVHeap: %b64u\n", p->bin_old_vheap);
    qrts_print(to, arg, "BinVHeap unused: %b64u\n", p->bin_vheap_block - (Uint64)p->off_heap.overhead);
    // The values are unsigned, so the difference is taken only when it cannot wrap: a block of 100
    // with 130 in use prints "overflow".
    if (p->bin_old_vheap_block >= p->bin_old_vheap)
        qrts_print(to, arg, "OldBinVHeap unused: %b64u\n", p->bin_old_vheap_block - p->bin_old_vheap);
    else
        qrts_print(to, arg, "OldBinVHeap unused: overflow\n");
    qrts_print(to, arg, "Memory: %beu\n", (UWord)qrts_process_memory(p, 1));

    // In a dump taken in mid-collection the raw heap and stack bounds are printed, so that the
    // memory can be matched to the heaps by address.
    if (dumping && (state & QRTS_PSFLG_GC)) {
        qrts_print(to, arg, "New heap start: %bpX\n", (UWord)p->heap);
        qrts_print(to, arg, "New heap top: %bpX\n", (UWord)p->htop);
        qrts_print(to, arg, "Stack top: %bpX\n", (UWord)p->stop);
        qrts_print(to, arg, "Stack end: %bpX\n", (UWord)p->hend);
        qrts_print(to, arg, "Old heap start: %bpX\n", (UWord)p->old_heap);
        qrts_print(to, arg, "Old heap top: %bpX\n", (UWord)p->old_top);
        qrts_print(to, arg, "Old heap end: %bpX\n", (UWord)p->old_end);
    }
    if (dumping) {
        qrts_program_counter_info(to, arg, p);
    } else {
        qrts_print(to, arg, "Stack dump:\n");
        if (!(state & QRTS_PSFLG_GC))
            qrts_stack_dump(to, arg, p);
    }
    qrts_print(to, arg, "Internal State: ");
    qrts_dump_extended_process_state(to, arg, state);
    if (locks)
        qrts_proc_unlock(p, locks);
}

void qrts_list_processes(PrintTarget to, void* arg)
{
    // On a scheduler thread the process now running already has its main lock held. Passing that
    // on keeps print_process_info from locking it a second time; other threads have no such
    // process.
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    process* running = esdp ? esdp->current_process : nullptr;
    const Uint slots = qrts_listing_ptab_slots(&qrts_proc);
    for (Uint ix = 0; ix < slots; ix++) {
        process* p = qrts_listing_proc(ix);
        // Empty table slots are skipped, as are processes that have no program counter or no heap.
        if (p && p->pc && p->heap)
            print_process_info(to, arg, p, p == running ? QRTS_PROC_LOCK_MAIN : 0);
    }
}

// ---------------------------------------------------------------------------
// Modules and tables

static Uint instance_size(const QrtsModuleInstance* inst)
{
    // Counts code bytes plus the bytes of the literal area, which exists only through a code
    // header.
    Uint size = inst->code_length;
    if (inst->code_hdr && inst->code_hdr->literal_area) {
        const QrtsLiteralArea* la = inst->code_hdr->literal_area;
        size += (Uint)((const char*)la->end - (const char*)la->start);
    }
    return size;
}

static void print_chunk(PrintTarget to, void* arg, const char* label, const byte* data, UWord size)
{
    // An absent chunk prints nothing at all, not even its label.
    if (!data)
        return;
    qrts_print(to, arg, "%s", label);
    qrts_print_base64(to, arg, data, size);
    qrts_print(to, arg, "\n");
}

// Makes two passes over one code index: the first sums the current and old sizes for the heading,
// the second lists the modules. Fetching the index once keeps both passes on the same module
// table.
void loaded(PrintTarget to, void* arg)
{
    const unsigned code_ix = qrts_active_code_ix();
    const int count = module_code_size(code_ix);
    Uint old = 0, cur = 0;
    for (int i = 0; i < count; i++) {
        const QrtsModule* m = module_code(i, code_ix);
        if (m) {
            cur += instance_size(&m->curr);
            old += instance_size(&m->old);
        }
    }
    qrts_print(to, arg, "Current code: %d\n", (int)cur);
    qrts_print(to, arg, "Old code: %d\n", (int)old);
    const bool dumping = qrts_is_crash_dumping();
    for (int i = 0; i < count; i++) {
        const QrtsModule* m = module_code(i, code_ix);
        // A table entry can outlive its code; one with neither current nor old code gets no line.
        if (!m || (!m->curr.code_hdr && !m->old.code_hdr))
            continue;
        Term name = make_atom(m->module);
        // A live listing gives one line per module, such as "lists 5000 (300 old)". A crash dump
        // gives a "=mod:" section with attributes and compilation info in base64.
        if (!dumping) {
            qrts_print(to, arg, "%T %d", name, (int)instance_size(&m->curr));
            if (m->old.code_hdr)
                qrts_print(to, arg, " (%d old)", (int)instance_size(&m->old));
            qrts_print(to, arg, "\n");
            continue;
        }
        qrts_print(to, arg, "=mod:%T\n", name);
        qrts_print(to, arg, "Current size: %d\n", (int)instance_size(&m->curr));
        if (const drux_code_header* h = m->curr.code_hdr) {
            print_chunk(to, arg, "Current attributes: ", h->attr_ptr, h->attr_size);
            print_chunk(to, arg, "Current compilation info: ", h->compile_ptr, h->compile_size);
        }
        if (const drux_code_header* h = m->old.code_hdr) {
            qrts_print(to, arg, "Old size: %d\n", (int)instance_size(&m->old));
            print_chunk(to, arg, "Old attributes: ", h->attr_ptr, h->attr_size);
            print_chunk(to, arg, "Old compilation info: ", h->compile_ptr, h->compile_size);
        }
    }
}

void info(PrintTarget to, void* arg)
{
    qrts_memory(to, arg, nullptr, THE_NON_VALUE);
    atom_info(to, arg);
    module_info(to, arg);
    export_info(to, arg);
    register_info(to, arg);
    qrts_fun_info(to, arg);
    qrts_node_table_info(to, arg);
    qrts_dist_table_info(to, arg);
    qrts_allocated_areas(to, arg, nullptr);
    qrts_allocator_info(to, arg);
}

// ---------------------------------------------------------------------------
// Base64

void qrts_print_base64(PrintTarget to, void* arg, const byte* src, Uint size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Holds 64 groups of four characters, the output of 192 input bytes, so long data goes out in
    // pieces and needs no allocation.
    char out[256];
    size_t n = 0;
    for (Uint i = 0; i < size; i += 3) {
        Uint left = size - i;
        // Three bytes make 24 bits, cut into four 6-bit indexes; missing bytes count as 0 and show
        // as "=". The two bytes 4D 61 form 4D6100, giving indexes 19, 22 and 4, thus "TWE=".
        Uint32 group = (Uint32)src[i] << 16;
        if (left > 1)
            group |= (Uint32)src[i + 1] << 8;
        if (left > 2)
            group |= src[i + 2];
        out[n++] = alphabet[(group >> 18) & 63];
        out[n++] = alphabet[(group >> 12) & 63];
        out[n++] = left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out[n++] = left > 2 ? alphabet[group & 63] : '=';
        // Flushes when another group of four would not fit. The buffer has no terminating zero, so
        // the length is passed with the text.
        if (n > sizeof out - 4) {
            qrts_print(to, arg, "%.*s", (int)n, out);
            n = 0;
        }
    }
    if (n)
        qrts_print(to, arg, "%.*s", (int)n, out);
}
