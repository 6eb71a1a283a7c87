// The process sections of the crash dump: messages, dictionary and stack as
// lists of term references, then every heap object they reach as one line
// keyed by its address, each object written once. The stored persistent
// terms follow as "=persistent_terms" (key and value references), literal
// objects go to "=literals" and off-heap binaries to "=binary:" sections.
//
// Marks: an object of a process heap that was written has its first word
// overwritten with DUMPED_MARK, a float header of arity 0 that no live
// object has. The heaps are unusable afterwards, which is why only a dying
// runtime calls this. Literal areas are shared and may be read-only: the
// literal objects written are remembered in a set instead. An off-heap
// binary's reference count is exchanged with 0 when it is first reached,
// so a count of 0 means "already collected".
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/drux_catches.h"
#include "drux/dist/qrts_ext.h"
#include "drux/load/qrts_persistent_term.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/term/qrts_map.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/trace/qrts_trace_flags.h"
#include "drux/tracing/qrts_crash_dump_writer.h"
#include "sys/posix/qrts_float_text.h"

#define DUMPED_MARK ((Term)0x18)
// Funs and other terms written in the external format: the buffer for one.
#define EXT_BUFFER_SIZE 1024

struct DeepDump {
    PrintTarget to;
    void* arg;
    std::vector<Term> work;                   // terms still to walk
    std::vector<Term> literal_roots;          // literal terms reached from processes
    std::unordered_set<const Term*> literals;  // literal objects written
    std::vector<Binary*> binaries;            // off-heap binaries reached
};

// A term reference inside a line.
static void print_ref(DeepDump* d, Term t)
{
    if (is_list(t)) {
        qrts_print(d->to, d->arg, "H%bpX", (UWord)list_val(t));
    } else if (is_boxed(t)) {
        qrts_print(d->to, d->arg, "H%bpX", (UWord)boxed_val(t));
    } else if (is_atom(t)) {
        const AtomEntry* ae = atom_tab(atom_val(t));
        qrts_print(d->to, d->arg, "A%X:%.*s", (unsigned)ae->len, (int)ae->len, (const char*)qrts_atom_get_name(ae));
    } else if (is_small(t)) {
        qrts_print(d->to, d->arg, "I%T", t);
    } else if (is_internal_pid(t)) {
        qrts_print(d->to, d->arg, "P%T", t);
    } else if (is_internal_port(t)) {
        qrts_print(d->to, d->arg, "p<%beu.%b64u>", (UWord)0, (Uint64)internal_port_number(t));
    } else if (is_nil(t)) {
        qrts_print(d->to, d->arg, "N");
    }
}

static void collect_binary(DeepDump* d, Binary* bin)
{
    if (bin->refc.exchange(0) > 0)
        d->binaries.push_back(bin);
}

// A term in the external format, base64: "E" and its length.
static void print_external(DeepDump* d, Term t)
{
    Uint size;
    if (qrts_encode_ext_size(t, &size) != QRTS_EXT_SIZE_OK || size > EXT_BUFFER_SIZE) {
        qrts_print(d->to, d->arg, "E0:\n");
        return;
    }
    byte buf[EXT_BUFFER_SIZE];
    byte* end = buf;
    qrts_encode_ext(t, &end);
    qrts_print(d->to, d->arg, "E%X:", (unsigned)(end - buf));
    qrts_print_base64(d->to, d->arg, buf, (Uint)(end - buf));
    qrts_print(d->to, d->arg, "\n");
}

static void print_refs(DeepDump* d, const Term* elems, Uint n)
{
    for (Uint i = 0; i < n; i++) {
        if (i)
            qrts_print(d->to, d->arg, ",");
        print_ref(d, elems[i]);
    }
}

// The line of the boxed object at ptr (its header word hdr), after
// "address:"; queues the terms it holds.
static void print_boxed(DeepDump* d, Term obj, Term* ptr, Term hdr)
{
    switch (header_kind(hdr)) {
    case ARITYVAL_SUBTAG: {
        Uint n = header_arity_bits(hdr);
        qrts_print(d->to, d->arg, "t%X:", (unsigned)n);
        print_refs(d, ptr + 1, n);
        for (Uint i = 0; i < n; i++)
            d->work.push_back(ptr[1 + i]);
        break;
    }
    case FLOAT_SUBTAG: {
        char text[64];
        int len = sys_double_to_chars(text, sizeof text, float_val(obj));
        qrts_print(d->to, d->arg, "F%X:%s", (unsigned)len, text);
        break;
    }
    case POS_BIG_SUBTAG:
    case NEG_BIG_SUBTAG:
        qrts_print(d->to, d->arg, "B%T", obj);
        break;
    case MAP_SUBTAG:
        if (is_flatmap_header(hdr)) {
            Flatmap* mp = (Flatmap*)ptr;
            qrts_print(d->to, d->arg, "Mf%X:", (unsigned)mp->size);
            print_ref(d, mp->keys);
            qrts_print(d->to, d->arg, ":");
            print_refs(d, mp->values, mp->size);
            d->work.push_back(mp->keys);
            for (Uint i = 0; i < mp->size; i++)
                d->work.push_back(mp->values[i]);
        } else {
            Term* children = hashmap_node_children(ptr);
            Uint n = hashmap_node_child_count(hdr);
            if (ptr + 1 != children)
                qrts_print(d->to, d->arg, "Mh%X:%X:", (unsigned)hashmap_size(obj), (unsigned)n);
            else
                qrts_print(d->to, d->arg, "Mn%X:", (unsigned)n);
            print_refs(d, children, n);
            for (Uint i = 0; i < n; i++)
                d->work.push_back(children[i]);
        }
        break;
    case BIN_REF_SUBTAG: {
        Binary* bin = ((BinRef*)ptr)->val;
        qrts_print(d->to, d->arg, "Yc%bpX:%bpX:%bpX", (UWord)bin, (UWord)bin->orig_bytes, (UWord)bin->orig_size);
        collect_binary(d, bin);
        break;
    }
    case SUB_BITS_SUBTAG:
        if (is_bin_ref(((SubBits*)ptr)->orig)) {
            SubBits* sb = (SubBits*)ptr;
            Binary* bin = bin_ref_val(sb->orig)->val;
            qrts_print(d->to, d->arg, "Yc%bpX:%bpX:%bpX", (UWord)bin, (UWord)(sb->start / 8),
                       (UWord)((sb->end - sb->start) / 8));
            collect_binary(d, bin);
            break;
        }
        [[fallthrough]];
    case HEAP_BITS_SUBTAG: {
        byte* base;
        Uint offset, size;
        qrts_get_bitstring(obj, &base, &offset, &size);
        qrts_print(d->to, d->arg, "Yh%X:", (unsigned)(size / 8));
        qrts_print_base64(d->to, d->arg, base + offset / 8, size / 8);
        break;
    }
    case EXTERNAL_PID_SUBTAG:
        qrts_print(d->to, d->arg, "P%T", obj);
        break;
    case FUN_SUBTAG: {
        // A fun is written without its environment.
        Uint env = fun_header_env_size(hdr);
        for (Uint i = 0; i < env; i++)
            ((FunThing*)ptr)->env[i] = NIL;
        print_external(d, obj);
        return;
    }
    default:
        print_external(d, obj);
        return;
    }
    qrts_print(d->to, d->arg, "\n");
}

// Writes every object reachable from the terms in the work list that was
// not written before.
static void walk(DeepDump* d)
{
    while (!d->work.empty()) {
        Term t = d->work.back();
        d->work.pop_back();
        if (!is_list(t) && !is_boxed(t))
            continue;
        Term* ptr = (Term*)ptr_val(t);
        if (qrts_is_literal_ptr(ptr)) {
            d->literal_roots.push_back(t);
            continue;
        }
        if (ptr[0] == DUMPED_MARK)
            continue;
        qrts_print(d->to, d->arg, "%bpX:", (UWord)ptr);
        if (is_list(t)) {
            Term head = ptr[0], tail = ptr[1];
            qrts_print(d->to, d->arg, "l");
            print_ref(d, head);
            qrts_print(d->to, d->arg, "|");
            print_ref(d, tail);
            qrts_print(d->to, d->arg, "\n");
            d->work.push_back(tail);
            d->work.push_back(head);
        } else {
            print_boxed(d, t, ptr, ptr[0]);
        }
        ptr[0] = DUMPED_MARK;
    }
}

// The literal objects reached, each once: shared literal areas are not
// marked in place.
static void walk_literals(DeepDump* d)
{
    std::vector<Term> roots;
    roots.swap(d->literal_roots);
    for (Term t : roots)
        d->work.push_back(t);
    while (!d->work.empty()) {
        Term t = d->work.back();
        d->work.pop_back();
        if (!is_list(t) && !is_boxed(t))
            continue;
        Term* ptr = (Term*)ptr_val(t);
        if (!d->literals.insert(ptr).second)
            continue;
        qrts_print(d->to, d->arg, "%bpX:", (UWord)ptr);
        if (is_list(t)) {
            qrts_print(d->to, d->arg, "l");
            print_ref(d, ptr[0]);
            qrts_print(d->to, d->arg, "|");
            print_ref(d, ptr[1]);
            qrts_print(d->to, d->arg, "\n");
            d->work.push_back(ptr[1]);
            d->work.push_back(ptr[0]);
        } else if (header_kind(ptr[0]) == FUN_SUBTAG) {
            print_external(d, t);
        } else {
            print_boxed(d, t, ptr, ptr[0]);
        }
    }
}

// ---------------------------------------------------------------------------
// One process

static void dump_messages_of(DeepDump* d, qmb_mesg* first)
{
    for (qmb_mesg* m = first; m; m = m->next) {
        if (qrts_proc_sig_is_non_msg(m))
            continue;
        if (is_value(m->m[0]))
            print_ref(d, m->m[0]);
        else
            qrts_print(d->to, d->arg, "D0:E0:");
        qrts_print(d->to, d->arg, ":");
        print_ref(d, m->m[1]);
        qrts_print(d->to, d->arg, "\n");
    }
}

static void queue_messages_of(DeepDump* d, qmb_mesg* first)
{
    for (qmb_mesg* m = first; m; m = m->next) {
        if (qrts_proc_sig_is_non_msg(m))
            continue;
        if (is_value(m->m[0]))
            d->work.push_back(m->m[0]);
        d->work.push_back(m->m[1]);
        walk(d);
    }
}

static thread_local DeepDump* dict_dump;

static void print_dict_entry(PrintTarget to, void* arg, Term entry)
{
    print_ref(dict_dump, entry);
    qrts_print(to, arg, "\n");
}

static void walk_dict_entry(PrintTarget to, void* arg, Term entry)
{
    dict_dump->work.push_back(entry);
    walk(dict_dump);
}

static void dump_stack(DeepDump* d, process* p)
{
    int y = 0;
    for (Term* sp = p->stop; sp < p->hend; sp++) {
        Term w = *sp;
        if ((w & 3) == 0) {
            qrts_print(d->to, d->arg, "%p:SReturn addr 0x%bpX (", (void*)sp, (UWord)w);
            qrts_print_function_from_pc(d->to, d->arg, (QrtsCodePtr)w);
            qrts_print(d->to, d->arg, ")\n");
            y = 0;
        } else if (is_catch(w)) {
            QrtsCodePtr handler = (QrtsCodePtr)drux_catches_car((unsigned)catch_val(w));
            qrts_print(d->to, d->arg, "y%d:SCatch 0x%bpX (", y++, (UWord)handler);
            qrts_print_function_from_pc(d->to, d->arg, handler);
            qrts_print(d->to, d->arg, ")\n");
        } else {
            qrts_print(d->to, d->arg, "y%d:", y++);
            print_ref(d, w);
            qrts_print(d->to, d->arg, "\n");
        }
    }
}

static void dump_process(DeepDump* d, process* p)
{
    QrtsSigPrivQueues* q = &p->priv_queues;
    if (q->msgq_first || q->middle_first) {
        qrts_print(d->to, d->arg, "=proc_messages:%T\n", p->id);
        dump_messages_of(d, q->msgq_first);
        dump_messages_of(d, q->middle_first);
    }
    dict_dump = d;
    if (p->dictionary) {
        qrts_print(d->to, d->arg, "=proc_dictionary:%T\n", p->id);
        qrts_deep_dictionary_dump(d->to, d->arg, p->dictionary, print_dict_entry);
    }
    qrts_print(d->to, d->arg, "=proc_stack:%T\n", p->id);
    dump_stack(d, p);

    qrts_print(d->to, d->arg, "=proc_heap:%T\n", p->id);
    for (Term* sp = p->stop; sp < p->hend; sp++) {
        if ((*sp & 3) != 0 && !is_catch(*sp)) {
            d->work.push_back(*sp);
            walk(d);
        }
    }
    queue_messages_of(d, q->msgq_first);
    queue_messages_of(d, q->middle_first);
    if (p->dictionary)
        qrts_deep_dictionary_dump(d->to, d->arg, p->dictionary, walk_dict_entry);
}

// One line per stored persistent term, in the order of its area's address:
// the key's reference, "|", the value's reference. The pair lives in a
// literal area of its own, so key and value are written under "=literals".
static void dump_persistent_terms(DeepDump* d)
{
    qrts_init_persistent_dumping();
    std::vector<QrtsLiteralArea*> areas(qrts_persistent_areas, qrts_persistent_areas + qrts_num_persistent_areas);
    std::sort(areas.begin(), areas.end());
    qrts_print(d->to, d->arg, "=persistent_terms\n");
    for (QrtsLiteralArea* area : areas) {
        const Term* pair = area->start;  // the 2-tuple {Key, Value}
        print_ref(d, pair[1]);
        qrts_print(d->to, d->arg, "|");
        print_ref(d, pair[2]);
        qrts_print(d->to, d->arg, "\n");
        d->literal_roots.push_back(pair[1]);
        d->literal_roots.push_back(pair[2]);
    }
}

void qrts_deep_process_dump(PrintTarget to, void* arg)
{
    DeepDump d;
    d.to = to;
    d.arg = arg;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    process* running = esdp ? esdp->current_process : nullptr;
    const Uint slots = qrts_listing_ptab_slots(&qrts_proc);
    for (Uint ix = 0; ix < slots; ix++) {
        process* p = qrts_listing_proc(ix);
        if (!p || !p->pc)
            continue;
        Uint32 state = qrts_proc_read_state(p);
        if ((state & QRTS_PSFLG_EXITING) || ((state & QRTS_PSFLG_GC) && p != running) ||
            (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE))
            continue;
        // The dumping thread is alone: it takes the outer queue without the
        // queue lock.
        qrts_proc_sig_fetch__(p, nullptr, 0);
        dump_process(&d, p);
    }
    dump_persistent_terms(&d);
    qrts_print(to, arg, "=literals\n");
    walk_literals(&d);
    for (Binary* bin : d.binaries) {
        qrts_print(to, arg, "=binary:%bpX\n%X:", (UWord)bin, (unsigned)bin->orig_size);
        qrts_print_base64(to, arg, bin->orig_bytes, bin->orig_size);
        qrts_print(to, arg, "\n");
    }
}
