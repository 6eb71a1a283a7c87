// Printed forms of identifiers and funs: fun_to_list/1, pid_to_list/1,
// port_to_list/1 and ref_to_list/1 print with the term printer, and
// list_to_pid/1, list_to_port/1 and list_to_ref/1 read the texts of pids
// (<Ch.N.S>), ports (#Port<Ch.N>) and references (#Ref<Ch.N1.N2...>) back.
// The channel Ch names the node: 0 this one, otherwise the index of the
// node name's atom.
//
// No connection to another node exists in this runtime yet; the forms of
// other nodes' identifiers are read back only while their node is
// connected, so today every channel but this node's is refused.
#include <cstring>

#include "base/qrts_printf.h"
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_term.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Terms to text

static Term printed(process* p, Term t)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(64);
    int res = qrts_dsprintf(ds, "%T", t);
    if (res < 0)
        qrts_exit(QRTS_EXIT_ERROR, "Failed to convert term to list: %d (%s)\n", -res, strerror(-res));
    Term* hp = qrts_halloc(p, 2 * ds->str_len, 0);
    Term list = buf_to_intlist(&hp, (const byte*)ds->str, ds->str_len, NIL);
    qrts_destroy_tmp_dsbuf(ds);
    return list;
}

Term pid_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_pid(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return printed(p, args[0]);
}

Term port_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_port(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return printed(p, args[0]);
}

// A magic reference's binary enters the magic-reference table as it is
// printed, so that list_to_ref/1 finds it again.
Term ref_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_ref(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return printed(p, args[0]);
}

Term fun_to_list_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_any_fun(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return printed(p, args[0]);
}

// ---------------------------------------------------------------------------
// Text to identifiers

// A reader of a printed form held in a byte buffer.
struct Text {
    const char* s;
    const char* end;

    bool literal(const char* word)
    {
        size_t n = strlen(word);
        if ((size_t)(end - s) < n || memcmp(s, word, n) != 0)
            return false;
        s += n;
        return true;
    }
    // A decimal number at its full value, below limit.
    bool number(Uint64 limit, Uint64* out)
    {
        if (s == end || *s < '0' || *s > '9')
            return false;
        Uint64 v = 0;
        for (; s < end && *s >= '0' && *s <= '9'; s++) {
            Uint64 d = (Uint64)(*s - '0');
            if (v > (limit - d) / 10)
                return false;
            v = v * 10 + d;
        }
        if (v >= limit)
            return false;
        *out = v;
        return true;
    }
    bool done() const { return s == end; }
};

// The bytes of a printed form of at most max characters, or false.
static bool text_of(Term list, char* buf, Sint max, Text* text)
{
    Sint len = intlist_to_buf(list, (byte*)buf, max);
    if (len < 0)
        return false;
    *text = Text{buf, buf + len};
    return true;
}

// The node of channel number ch: this node's dist entry, another node's
// while it is connected (*remote set), or null.
static DistEntry* channel(Uint64 ch, bool* remote)
{
    if (ch > (Uint64)MAX_SMALL)
        return nullptr;
    DistEntry* dep = qrts_channel_no_to_dist_entry((Uint)ch);
    if (!dep)
        return nullptr;
    *remote = dep != qrts_this_dist_entry;
    if (*remote && dep->cid == NIL)
        return nullptr;
    return dep;
}

// An identifier of another node on the caller's heap: header, node entry
// (with the reference the identifier holds), off-heap link, data.
static ExternalThing* external_thing(process* p, DistEntry* dep, Term header, Uint size)
{
    ExternalThing* et = (ExternalThing*)qrts_halloc(p, size, 0);
    et->header = header;
    et->node = qrts_find_or_insert_node(dep->sysname, dep->creation);
    qrts_offheap_link(&p->off_heap, (Term*)et);
    return et;
}

Term list_to_pid_1(process* p, Term* args, QrtsCodePtr I)
{
    char buf[64];
    Text t;
    Uint64 ch, n, s;
    bool remote;
    if (!text_of(args[0], buf, sizeof buf, &t) || !t.literal("<") || !t.number(UINT64_MAX, &ch) ||
        !t.literal(".") || !t.number(Uint64(1) << 32, &n) || !t.literal(".") || !t.number(Uint64(1) << 32, &s) ||
        !t.literal(">") || !t.done())
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    DistEntry* dep = channel(ch, &remote);
    if (!dep)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (!remote) {
        if (n >= (Uint64(1) << QRTS_PID_NUMBER_BITS))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        return make_internal_pid_data(qrts_ptab_data2number(&qrts_proc, n | s << QRTS_PID_NUMBER_BITS));
    }
    ExternalThing* et = external_thing(p, dep, EXTERNAL_PID_HEADER, EXTERNAL_PID_SIZE);
    et->data[0] = n | s << 32;
    return make_boxed((Term*)et);
}

Term list_to_port_1(process* p, Term* args, QrtsCodePtr I)
{
    char buf[38];
    Text t;
    Uint64 ch, n;
    bool remote;
    if (!text_of(args[0], buf, sizeof buf, &t) || !t.literal("#Port<") || !t.number(UINT64_MAX, &ch) ||
        !t.literal(".") || !t.number(UINT64_MAX, &n) || !t.literal(">") || !t.done())
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    DistEntry* dep = channel(ch, &remote);
    if (!dep || (!remote && n >= (Uint64(1) << 60)))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (!remote)
        return make_internal_port_data(qrts_ptab_data2number(&qrts_port, n));
    ExternalThing* et = external_thing(p, dep, EXTERNAL_PORT_HEADER, EXTERNAL_PORT_SIZE);
    et->data[0] = n;
    return make_boxed((Term*)et);
}

Term list_to_ref_1(process* p, Term* args, QrtsCodePtr I)
{
    char buf[71];
    Text t;
    Uint64 ch, v;
    Uint32 words[QRTS_PID_REF_NUMBERS];
    Uint printed_numbers[QRTS_PID_REF_NUMBERS];
    Uint n = 0;
    bool remote;
    if (!text_of(args[0], buf, sizeof buf, &t) || !t.literal("#Ref<") || !t.number(UINT64_MAX, &ch))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    while (t.literal(".")) {
        if (n == QRTS_PID_REF_NUMBERS || !t.number(Uint64(1) << 32, &v))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        printed_numbers[n++] = (Uint)v;
    }
    if (n == 0 || !t.literal(">") || !t.done())
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // The last number printed is the first word.
    for (Uint i = 0; i < n; i++)
        words[i] = (Uint32)printed_numbers[n - 1 - i];
    DistEntry* dep = channel(ch, &remote);
    if (!dep)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);

    if (remote) {
        Uint data_words = external_ref_data_words(n);
        ExternalThing* et =
            external_thing(p, dep, make_external_ref_header(data_words), EXTERNAL_THING_HEAD_SIZE + data_words);
        Uint32* data = (Uint32*)et->data;
        data[0] = (Uint32)n;
        memcpy(data + 1, words, n * sizeof(Uint32));
        if ((n + 1) % 2)
            data[n + 1] = 0;
        return make_boxed((Term*)et);
    }

    if ((n != QRTS_REF_NUMBERS && n != QRTS_PID_REF_NUMBERS) || words[0] > QRTS_REF_NUM0_MASK ||
        (words[1] & QRTS_REF_THR_ID_MASK) > (Uint32)qrts_no_schedulers)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (n == QRTS_PID_REF_NUMBERS) {
        // Only a reference carrying a pid prints five numbers.
        Term pid = (Term)words[3] | (Term)words[4] << 32;
        if (!(words[1] & QRTS_REF_PID_FLAG) || !is_internal_pid(pid))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        PidRefThing* rt = (PidRefThing*)qrts_halloc(p, PID_REF_THING_SIZE, 0);
        rt->header = PID_REF_THING_HEADER;
        rt->marker = QRTS_REF_MARKER;
        memcpy(rt->num, words, sizeof rt->num);
        memcpy(rt->pid, words + QRTS_REF_NUMBERS, sizeof rt->pid);
        return make_boxed((Term*)rt);
    }
    if (words[1] & QRTS_REF_MAGIC_FLAG) {
        // The binary of a magic reference printed while it lives.
        if (MagicBinary* mb = qrts_magic_ref_lookup_bin__(words)) {
            Term* hp = qrts_halloc(p, MAGIC_REF_THING_SIZE, 0);
            Term ref = qrts_mk_magic_ref(&hp, &p->off_heap, mb);
            qrts_bin_release(qrts_magic_binary_as_binary(mb));  // the lookup's count
            p->off_heap.overhead += mb->orig_size / sizeof(Uint);
            return ref;
        }
    }
    RefThing* rt = (RefThing*)qrts_halloc(p, REF_THING_SIZE, 0);
    rt->header = REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    memcpy(rt->num, words, sizeof rt->num);
    return make_boxed((Term*)rt);
}
