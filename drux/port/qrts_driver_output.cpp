// Driver output to processes (see qrts_driver_output.h).
#include "drux/port/qrts_driver_output.h"

#include <cmath>
#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_ext.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/term/qrts_utils.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/tracing/qrts_trace_events.h"

// ---------------------------------------------------------------------------
// Receivers

// A live local process to send to, kept alive by thread progress on a
// normal scheduler and by a reference (*ref set) on any other thread.
static process* receiver_get(Term to, bool* ref)
{
    *ref = false;
    // Any term that is not the pid of a local process stops here, so a port identifier, a name or
    // a remote pid yields null and the callers send nothing.
    if (!is_internal_pid(to))
        return nullptr;
    // The choice rests on the calling thread. On a normal scheduler the raw pointer stays valid
    // while the caller builds and queues the message; on every other thread, which includes
    // schedulers of another type, the pointer must carry a counted reference.
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        process* rp = qrts_proc_lookup_raw(to);
        // An exiting process counts as absent, so no message is built for it.
        return rp && !(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING) ? rp : nullptr;
    }
    process* rp = qrts_proc_lookup_inc_refc(to);
    *ref = rp != nullptr;
    // A non-null result must go to receiver_put with the same flag, or the count taken here is
    // never given back.
    return rp;
}

// After this call rp must not be read when ref was set, since the count dropped may have been the
// last one holding the process.
static void receiver_put(process* rp, bool ref)
{
    if (ref)
        qrts_proc_dec_refc(rp);
}

// A message of words words being built for a receiver. Every reserved word
// gets written: a message in a fragment is copied onto the receiver's heap
// whole, where a word left unwritten would be taken for a term.
struct OutMsg {
    process* rp;
    bool ref;
    // Receiver locks held after the allocation; msg_send passes them to the queueing call and then
    // unlocks them. Zero means there is nothing to unlock.
    Uint32 locks;
    qmb_mesg* m;
    // The next free word. Each builder advances it by just what it used, and the last three words
    // are left for msg_send.
    Term* hp;
    Term* end;  // hp at the end of the build
    // Where build_binary and copy_struct record what the message refers to outside the heap.
    OffHeap* ohp;
};

// Finds the receiver and allocates a message of exactly words words. On false nothing is held and
// the caller just returns. On true the caller must fill all but the last three words and call
// msg_send, which is what unlocks the receiver and gives back its reference.
static bool msg_begin(OutMsg* om, Term to, Uint words)
{
    om->rp = receiver_get(to, &om->ref);
    if (!om->rp)
        return false;
    om->locks = 0;
    om->m = qrts_alloc_message_for(om->rp, &om->locks, words, &om->hp, &om->ohp);
    // Kept so that msg_send can assert that the size computed beforehand and the words written
    // agree.
    om->end = om->hp + words;
    return true;
}

// The port (locked by the caller) that sends from from, when it is traced
// for sends; else null.
static Port* send_traced_port(Term from)
{
    // The type test comes first because from may be undefined, as for a reply sent without a port;
    // such a sender is never looked up.
    Port* prt = is_internal_port(from) ? qrts_port_lookup_raw(from) : nullptr;
    return prt && (prt->trace_flags & QRTS_TRACE_FLAG_SEND) ? prt : nullptr;
}

// Builds the message {first, second} in the last three words and sends it.
// The send event of a traced port goes after, with a copy of the message:
// the tracer may be the receiver, whose locks the send may have held, and
// the message is the receiver's once queued.
static void msg_send(OutMsg* om, Term first, Term second, Term from)
{
    Term msg = qrts_tuple2(om->hp, first, second);
    om->hp += 3;
    // A failure here means that a caller's size formula and its build steps have drifted apart.
    // Change the two together.
    QRTS_ASSERT(om->hp == om->end);
    Port* traced = send_traced_port(from);
    Term* copy_words = nullptr;
    OffHeap copy_off_heap{};
    Term copy = msg;
    // Read now because om->rp may no longer be valid after receiver_put, while the trace event
    // below still needs the pid.
    const Term to = om->rp->id;
    if (traced) {
        // The copy must be made before the message is queued, since the receiver may consume or
        // change its own message at once. It takes temporary words and its own off-heap list, and
        // both are released after the event is sent.
        Uint sz = size_object(msg);
        copy_words = (Term*)qrts_alloc(QRTS_ALC_T_TMP, sz * sizeof(Term));
        Term* hp = copy_words;
        copy = copy_struct(msg, sz, &hp, &copy_off_heap);
    }
    qrts_queue_message(om->rp, om->locks, om->m, msg, from);
    if (om->locks)
        qrts_proc_unlock(om->rp, om->locks);
    // The unlock comes first: giving up the reference may free the process, and its locks with it.
    receiver_put(om->rp, om->ref);
    if (traced) {
        qrts_trace_port_send(traced, to, copy, true);
        qrts_cleanup_offheap(&copy_off_heap);
        qrts_free(QRTS_ALC_T_TMP, copy_words);
    }
}

// Sizes the term, reserves that plus three words for the outer tuple, copies the term and sends
// the pair. The term is copied before the return, so a caller may build it in local storage, as
// driver_report_exit does.
void qrts_port_send_result(Port*, Term sender, Term receiver, Term term)
{
    // An immediate value lives in the term word itself and needs no heap, so it is sized 0 and is
    // used as it stands instead of being copied.
    Uint sz = is_immed(term) ? 0 : size_object(term);
    OutMsg om;
    if (!msg_begin(&om, receiver, 3 + sz))
        return;
    Term copy = sz ? copy_struct(term, sz, &om.hp, om.ohp) : term;
    msg_send(&om, sender, copy, sender);
}

void qrts_port_send_reply(Term receiver, const Uint32 ref[3], Term reply, Port* prt)
{
    Uint sz = is_immed(reply) ? 0 : size_object(reply);
    OutMsg om;
    // The words are filled in this order: the reference, the copied reply, then the outer tuple.
    // For an immediate reply that makes REF_THING_SIZE + 3 words.
    if (!msg_begin(&om, receiver, REF_THING_SIZE + 3 + sz))
        return;
    // The reference is rebuilt in the message from its three numbers, so the caller need not keep
    // a reference term alive until the reply is sent.
    RefThing* rt = (RefThing*)om.hp;
    rt->header = REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    memcpy(rt->num, ref, sizeof(rt->num));
    // Taken before hp moves on, because the boxed term must point at the header word.
    Term ref_term = make_boxed(om.hp);
    om.hp += REF_THING_SIZE;
    Term copy = sz ? copy_struct(reply, sz, &om.hp, om.ohp) : reply;
    msg_send(&om, ref_term, copy, prt ? prt->id : am_undefined);
}

// ---------------------------------------------------------------------------
// Port data

// Words of one binary of len bytes: a heap copy up to 64 bytes, else a
// reference to a Binary.
static Uint binary_words(Uint len)
{
    // Must make the same choice as build_binary: sizes are computed here, and the words are
    // written there. At 64 bytes the data itself is on the heap as 512 bits; at 65 only the
    // fixed-size reference is.
    return len <= QRTS_HEAP_BITS_LIMIT_BYTES ? heap_bits_size(len * 8) : QRTS_REFC_BITS_SIZE;
}

// A binary of the bytes: copied onto the heap when small, else a
// reference to bin (one count taken here), or to a new Binary holding a
// copy when bin is null.
static Term build_binary(OutMsg* om, const byte* bytes, Uint len, Binary* bin)
{
    // A small binary is copied even when bin is given, so the message then holds no count on the
    // driver's binary.
    if (len <= QRTS_HEAP_BITS_LIMIT_BYTES) {
        HeapBits* hb = qrts_heap_bits_copy(om->hp, bytes, 0, len * 8);
        om->hp += heap_bits_size(len * 8);
        return make_boxed((Term*)hb);
    }
    if (bin) {
        // This count belongs to the reference made below and is separate from the one the driver
        // holds, so the driver can release its own without affecting the message.
        qrts_bin_inc_refc(bin);
    } else {
        bin = qrts_bin_nrml_alloc(len);
        memcpy(bin->orig_bytes, bytes, len);
        // The term must point into the new Binary; the caller's buffer may be reused as soon as
        // the driver call returns.
        bytes = bin->orig_bytes;
    }
    // bytes may point into the middle of bin, which is how an offset into a driver's binary
    // reaches the term.
    return qrts_wrap_refc_bitstring(&om->ohp->first, &om->ohp->overhead, &om->hp, bin, (byte*)bytes, 0, len * 8);
}

void qrts_port_count_input(Uint bytes);

// Sends {Port, {data, Data}} (eol: THE_NON_VALUE, or {eol | noeol, Data}).
static void deliver_bytes(Port* prt, Term eol, const byte* hbuf, Uint hlen, const byte* buf, Uint len)
{
    const bool binary = qrts_port_state(prt) & QRTS_PORT_SFLG_BINARY_IO;
    // The two threes are the outer tuple and {data, Data}. A list of 5 bytes with a 2-byte header
    // and no eol takes 3 + 3 + 4 + 10 = 20 words; the eol tuple would make it 23.
    Uint words = 3 + 3 + (eol != THE_NON_VALUE ? 3 : 0) + 2 * hlen;
    if (!binary)
        words += 2 * len;
    else if (buf)
        words += binary_words(len);
    OutMsg om;
    if (!msg_begin(&om, qrts_port_connected(prt), words))
        return;
    Term payload;
    // Building runs from the inside out, because each outer term needs the finished inner one: the
    // data, the header list in front of it, the eol tuple, then the data tuple. A null buf in
    // binary mode leaves NIL, so only the header is sent.
    if (!binary)
        payload = buf_to_intlist(&om.hp, buf, len, NIL);
    else if (buf)
        payload = build_binary(&om, buf, len, nullptr);
    else
        payload = NIL;
    // The header bytes become list cells whose tail is the payload. In binary mode the result is
    // an improper list such as [1,2|Bin].
    Term data = hlen ? buf_to_intlist(&om.hp, hbuf, hlen, payload) : payload;
    if (eol != THE_NON_VALUE) {
        data = qrts_tuple2(om.hp, eol, data);
        om.hp += 3;
    }
    Term inner = qrts_tuple2(om.hp, am_data, data);
    om.hp += 3;
    msg_send(&om, prt->id, inner, prt->id);
}

// Adds one byte and grows the buffer when it is full. The caller must make sure that ovlen is
// below ovsiz; at the maximum no room would be gained and the byte would land past the end.
static void linebuf_append(QrtsLineBuf* lb, byte c)
{
    if (lb->ovlen == lb->bufsiz) {
        // Doubles the size but stops at the line maximum: with ovsiz 100, a buffer of 64 grows to
        // 100, not to 128.
        Sint grown = lb->bufsiz * 2 < lb->ovsiz ? lb->bufsiz * 2 : lb->ovsiz;
        lb->data = (char*)qrts_realloc(QRTS_ALC_T_LINE_BUF, lb->data, (Uint)grown);
        lb->bufsiz = grown;
    }
    lb->data[lb->ovlen++] = (char)c;
}

// Sends the held bytes as one message and empties the buffer. The bytes are dropped even when the
// receiver is gone, so a port without a live receiver does not pile up data.
static void linebuf_send(Port* prt, Term eol, const byte* hbuf, Uint hlen)
{
    QrtsLineBuf* lb = prt->linebuf;
    deliver_bytes(prt, eol, hbuf, hlen, (const byte*)lb->data, (Uint)lb->ovlen);
    lb->ovlen = 0;
}

// Line mode: every completed piece goes out as {eol, Data} or, when the
// line is longer than the buffer's maximum, {noeol, Data}; the rest stays.
static void deliver_lines(Port* prt, const byte* hbuf, Uint hlen, const byte* buf, Uint len)
{
    QrtsLineBuf* lb = prt->linebuf;
    // A pass either consumes a byte or changes the state and looks at the same byte again, so the
    // loop ends. State and held bytes stay in the line buffer between calls, so a line, or a
    // "\r\n" pair, may be split over several outputs. Each piece sent carries the header of the
    // current call.
    for (Uint i = 0; i < len;) {
        const byte c = buf[i];
        // Newline is tested before the state. A '\r' held back by LINEBUF_CR or LINEBUF_FULL_CR is
        // forgotten here, so "ab\r\n" is delivered as "ab".
        if (c == '\n') {
            lb->state = LINEBUF_NORMAL;
            linebuf_send(prt, am_eol, hbuf, hlen);
            i++;
            continue;
        }
        switch (lb->state) {
        case LINEBUF_NORMAL:
            // A full buffer is not sent at once, since the next byte may end the line. With a
            // maximum of 3, "abc\n" gives {eol, "abc"}, while "abcd\n" gives {noeol, "abc"} and
            // then {eol, "d"}.
            if (lb->ovlen == lb->ovsiz) {
                lb->state = LINEBUF_FULL;
                continue;  // the byte again
            }
            // Held in the state rather than in the buffer until the next byte tells whether it
            // belongs to the line end.
            if (c == '\r')
                lb->state = LINEBUF_CR;
            else
                linebuf_append(lb, c);
            i++;
            break;
        case LINEBUF_FULL:
            if (c == '\r') {
                lb->state = LINEBUF_FULL_CR;
                i++;
                break;
            }
            // The line does go on, so the full piece is sent. The byte is not consumed: the next
            // pass handles it in the normal state with an empty buffer.
            linebuf_send(prt, am_noeol, hbuf, hlen);
            lb->state = LINEBUF_NORMAL;
            break;
        case LINEBUF_CR:
            // The '\r' was data after all. There is room for it, since LINEBUF_CR is entered
            // either with the buffer below its maximum or just after it was emptied. The current
            // byte is then read again.
            linebuf_append(lb, '\r');
            lb->state = LINEBUF_NORMAL;
            break;
        case LINEBUF_FULL_CR:
            // The full piece goes out first, then the held '\r' is treated as in LINEBUF_CR, now
            // with an empty buffer. One byte thus passes through three states before it is
            // consumed.
            linebuf_send(prt, am_noeol, hbuf, hlen);
            lb->state = LINEBUF_CR;
            break;
        }
    }
}

// Does nothing on a port without a line buffer, and sends nothing when no bytes are held.
// Afterwards the buffer is empty and in the normal state, so a second call has no effect.
void qrts_port_flush_linebuf(Port* prt)
{
    QrtsLineBuf* lb = prt->linebuf;
    if (!lb)
        return;
    if (lb->state == LINEBUF_CR || lb->state == LINEBUF_FULL_CR) {
        // A full buffer has no room for the held '\r', so its bytes go first and the '\r' follows
        // as a piece of its own. With a maximum of 3, a held "abc" and '\r' become two noeol
        // messages.
        if (lb->state == LINEBUF_FULL_CR)
            linebuf_send(prt, am_noeol, nullptr, 0);
        linebuf_append(lb, '\r');
    }
    if (lb->ovlen)
        linebuf_send(prt, am_noeol, nullptr, 0);
    lb->ovlen = 0;
    lb->state = LINEBUF_NORMAL;
}

// The port for output: -1 invalid, 0 closing (nothing to do), 1 go on.
static int output_port(QmbDrvPort port, Port** prtp)
{
    // *prtp is set for the results 0 and 1 but not for -1. Callers return at once on anything
    // below 1, and a driver therefore sees 0 for output on a closing port.
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return -1;
    *prtp = prt;
    return (qrts_port_state(prt) & QRTS_PORT_SFLG_CLOSING) ? 0 : 1;
}

int driver_output2(QmbDrvPort port, char* hbuf, QmbDrvSizeT hlen, char* buf, QmbDrvSizeT len)
{
    Port* prt;
    int ok = output_port(port, &prt);
    if (ok <= 0)
        return ok;
    // Header and data both count as input, and they are counted before the receiver is looked up,
    // so bytes that reach no one are included.
    prt->bytes_in += hlen + len;
    qrts_port_count_input(hlen + len);
    // A distribution port's data goes to the distribution code instead of to a process, and that
    // code's result becomes the driver's. The test comes before line mode, so such a port is never
    // split into lines.
    if (qrts_port_state(prt) & QRTS_PORT_SFLG_DISTR)
        return qrts_dist_port_input(prt, (const byte*)hbuf, hlen, (const byte*)buf, len);
    if (qrts_port_state(prt) & QRTS_PORT_SFLG_LINEBUF_IO)
        deliver_lines(prt, (const byte*)hbuf, hlen, (const byte*)buf, len);
    else
        deliver_bytes(prt, THE_NON_VALUE, (const byte*)hbuf, hlen, (const byte*)buf, len);
    return 0;
}

int driver_output(QmbDrvPort port, char* buf, QmbDrvSizeT len) { return driver_output2(port, nullptr, 0, buf, len); }

static Binary* drv_bin_binary(QmbDrvBinary* bin)
{
    // A QmbDrvBinary is the tail of a Binary beginning at orig_size, so stepping back by that
    // offset gives the whole object with its reference count. The pointer must come from such a
    // Binary; any other would give an address outside it.
    return (Binary*)((char*)bin - offsetof(Binary, orig_size));
}

// {Port, {data, Header ++ Parts}}: one binary per entry (or one list of
// every byte without BINARY_IO).
static void deliver_vector(Port* prt, const byte* hbuf, Uint hlen, SysIOVec* iov, QmbDrvBinary** binv, int n)
{
    const bool binary = qrts_port_state(prt) & QRTS_PORT_SFLG_BINARY_IO;
    // Six words for the two tuples and two for each header byte.
    Uint words = 6 + 2 * hlen;
    Uint total = 0;
    for (int i = 0; i < n; i++) {
        total += iov[i].iov_len;
        // The last binary is the tail itself; each other one takes a cell.
        if (binary)
            words += binary_words(iov[i].iov_len) + (i < n - 1 ? 2 : 0);
    }
    if (!binary)
        words += 2 * total;
    OutMsg om;
    if (!msg_begin(&om, qrts_port_connected(prt), words))
        return;
    Term parts = NIL;
    if (!binary) {
        // From the last entry to the first, so that each list built can serve as the tail of the
        // one before it and the bytes come out in order without a second pass.
        for (int i = n - 1; i >= 0; i--)
            parts = buf_to_intlist(&om.hp, (const byte*)iov[i].iov_base, iov[i].iov_len, parts);
    } else if (n > 0) {
        for (int i = n - 1; i >= 0; i--) {
            // With a binary behind the entry, a large part is shared by reference; without one its
            // bytes are copied. The entry's bytes must lie inside that binary.
            Binary* bin = binv && binv[i] ? drv_bin_binary(binv[i]) : nullptr;
            Term b = build_binary(&om, (const byte*)iov[i].iov_base, iov[i].iov_len, bin);
            // The last entry starts the chain as the bare tail, which is what the size loop
            // counted. A cell here would overrun the reserved words.
            if (i == n - 1) {
                parts = b;
            } else {
                parts = CONS(om.hp, b, parts);
                om.hp += 2;
            }
        }
    }
    Term data = hlen ? buf_to_intlist(&om.hp, hbuf, hlen, parts) : parts;
    Term inner = qrts_tuple2(om.hp, am_data, data);
    om.hp += 3;
    msg_send(&om, prt->id, inner, prt->id);
}

int driver_output_binary(QmbDrvPort port, char* hbuf, QmbDrvSizeT hlen, QmbDrvBinary* bin, QmbDrvSizeT offset,
                         QmbDrvSizeT len)
{
    Port* prt;
    int ok = output_port(port, &prt);
    if (ok <= 0)
        return ok;
    prt->bytes_in += hlen + len;
    qrts_port_count_input(hlen + len);
    SysIOVec iov = {bin->orig_bytes + offset, (size_t)len};
    // Without data the vector is passed as empty, so the message holds just the header list, or
    // NIL, rather than an empty binary.
    deliver_vector(prt, (const byte*)hbuf, hlen, &iov, &bin, len ? 1 : 0);
    return 0;
}

int driver_outputv(QmbDrvPort port, char* hbuf, QmbDrvSizeT hlen, QmbIOVec* ev, QmbDrvSizeT skip)
{
    // Nothing is left past the skip, so only the header goes out, by the plain output path. Past
    // this test at least one byte remains, as long as ev->size is the sum of the entries.
    if ((size_t)skip >= ev->size)
        return driver_output2(port, hbuf, hlen, nullptr, 0);
    Port* prt;
    int ok = output_port(port, &prt);
    if (ok <= 0)
        return ok;
    SysIOVec* iov = ev->iov;
    QmbDrvBinary** binv = ev->binv;
    int n = ev->vsize;
    // Taken now because the loop below uses up skip.
    size_t size = ev->size - skip;
    // The skip changes the caller's vector.
    while (n > 0 && (size_t)skip >= iov->iov_len) {
        skip -= iov->iov_len;
        iov++;
        binv++;
        n--;
    }
    // What is left of skip falls inside the current entry. Skipping 15 over entries of 10 and 20
    // drops the first and leaves the second starting 5 bytes in, with 15 bytes.
    if (skip) {
        iov->iov_base = (char*)iov->iov_base + skip;
        iov->iov_len -= skip;
    }
    prt->bytes_in += hlen + size;
    qrts_port_count_input(hlen + size);
    // Entries of no bytes send nothing.
    SysIOVec v[16];
    QmbDrvBinary* b[16];
    // Up to 16 entries use the stack. Both arrays are chosen by the same n, so the single test of
    // vp below decides for the two of them.
    SysIOVec* vp = n <= 16 ? v : (SysIOVec*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(SysIOVec));
    QmbDrvBinary** bp = n <= 16 ? b : (QmbDrvBinary**)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(QmbDrvBinary*));
    int k = 0;
    for (int i = 0; i < n; i++) {
        if (iov[i].iov_len == 0)
            continue;
        // Packed to the front, with each entry and its binary kept at the same index.
        // deliver_vector makes a binary of every entry and uses the last as the tail, so an empty
        // one would show up in the message.
        vp[k] = iov[i];
        bp[k++] = binv ? binv[i] : nullptr;
    }
    deliver_vector(prt, (const byte*)hbuf, hlen, vp, bp, k);
    if (vp != v) {
        qrts_free(QRTS_ALC_T_TMP, vp);
        qrts_free(QRTS_ALC_T_TMP, bp);
    }
    return 0;
}

// Copies from the start of the vector until the buffer is full or the entries end, and returns the
// number of bytes copied. Entries of 4 and 10 bytes with len 8 give 4 + 4 = 8. No terminating zero
// is added.
QmbDrvSizeT driver_vec_to_buf(QmbIOVec* ev, char* buf, QmbDrvSizeT len)
{
    QmbDrvSizeT copied = 0;
    for (int i = 0; i < ev->vsize && copied < len; i++) {
        size_t n = ev->iov[i].iov_len < (size_t)(len - copied) ? ev->iov[i].iov_len : (size_t)(len - copied);
        memcpy(buf + copied, ev->iov[i].iov_base, n);
        copied += n;
    }
    return copied;
}

void driver_report_exit(QmbDrvPort port, int status)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt)
        return;
    Term hp[3];
    // The inner tuple lives in the local words only until qrts_port_send_result has copied it. The
    // connected process receives {Port, {exit_status, Status}}.
    qrts_port_send_result(prt, prt->id, qrts_port_connected(prt), qrts_tuple2(hp, am_exit_status, make_small(status)));
}

// ---------------------------------------------------------------------------
// Term specs

namespace {

// A term spec read once to check it and size what it builds.
struct SpecCheck {
    // Heap words the term needs, added up op by op and used by send_term_spec as the size of the
    // message.
    Uint words = 0;
    Uint externals = 0;
};

}  // namespace

// The operand count of each op (1-based ops; 0 for an unknown one).
static int spec_operands(QmbDrvTermData op)
{
    // Both passes step through the spec by this count plus one for the op itself, so a new op
    // needs its count here as well as a case in spec_check and in spec_build.
    switch (op) {
    case DRV_TERM_NIL:
        return 0;
    case DRV_TERM_ATOM:
    case DRV_TERM_INT:
    case DRV_TERM_PORT:
    case DRV_TERM_TUPLE:
    case DRV_TERM_LIST:
    case DRV_TERM_PID:
    case DRV_TERM_FLOAT:
    case DRV_TERM_UINT:
    case DRV_TERM_INT64:
    case DRV_TERM_UINT64:
    case DRV_TERM_MAP:
        return 1;
    case DRV_TERM_STRING:
    case DRV_TERM_STRING_CONS:
    case DRV_TERM_EXTERNAL:
    case DRV_TERM_BUFFER_BINARY:
        return 2;
    case DRV_TERM_BINARY:
        return 3;
    default:
        // Makes spec_check refuse the spec, so spec_build never meets an op it has no case for.
        return -1;
    }
}

static Uint int64_words(bool is_signed, QmbDrvTermData ptr)
{
    // With a null heap pointer the builders only add to sz. The value is read through the driver's
    // pointer here and again in the build, so it must not change between the two.
    Uint sz = 0;
    if (is_signed)
        qrts_bld_sint64(nullptr, &sz, *(Sint64*)ptr);
    else
        qrts_bld_uint64(nullptr, &sz, *(Uint64*)ptr);
    return sz;
}

// The first pass: false for a spec that cannot make exactly one term.
static bool spec_check(const QmbDrvTermData* spec, int n, SpecCheck* c)
{
    // Mirrors the height of spec_build's stack without building anything. {ok, 5} is ATOM ok, INT
    // 5, TUPLE 2: the depth goes 1, 2 and back to 1, and the words come to 3.
    Sint depth = 0;
    int i = 0;
    while (i < n) {
        QmbDrvTermData op = spec[i];
        int k = spec_operands(op);
        // The last operand is at i + k and must still be inside the spec; this is tested before
        // any operand is read.
        if (k < 0 || i + k >= n)
            return false;
        const QmbDrvTermData* a = spec + i + 1;
        switch (op) {
        case DRV_TERM_NIL:
            depth++;
            break;
        case DRV_TERM_ATOM:
            if (!is_atom((Term)a[0]))
                return false;
            depth++;
            break;
        case DRV_TERM_INT:
            // A value that fits a small needs no heap; any other takes two words as a big integer.
            if (!is_small_value((Sint)a[0]))
                c->words += 2;
            depth++;
            break;
        case DRV_TERM_UINT:
            if ((Uint)a[0] > (Uint)MAX_SMALL)
                c->words += 2;
            depth++;
            break;
        case DRV_TERM_PORT:
            if (!is_internal_port((Term)a[0]))
                return false;
            depth++;
            break;
        case DRV_TERM_PID:
            if (!is_internal_pid((Term)a[0]))
                return false;
            depth++;
            break;
        case DRV_TERM_BINARY: {
            QmbDrvBinary* b = (QmbDrvBinary*)a[0];
            // a[1] is the length and a[2] the offset. The range asked for must end within the
            // binary.
            if (!b || a[1] + a[2] > (Uint)b->orig_size)
                return false;
            c->words += binary_words(a[1]);
            depth++;
            break;
        }
        case DRV_TERM_BUFFER_BINARY:
            // A null buffer is accepted only for a length of 0.
            if (!a[0] && a[1])
                return false;
            c->words += binary_words(a[1]);
            depth++;
            break;
        case DRV_TERM_STRING:
            if (!a[0] || (int)a[1] < 0)
                return false;
            c->words += 2 * a[1];
            depth++;
            break;
        case DRV_TERM_STRING_CONS:
            // The string is put in front of the term on top of the stack, so there must be one. It
            // replaces that term, which leaves the depth as it was.
            if (!a[0] || (int)a[1] < 0 || depth < 1)
                return false;
            c->words += 2 * a[1];
            break;
        case DRV_TERM_TUPLE:
            if ((Sint)a[0] < 0 || depth < (Sint)a[0])
                return false;
            c->words += a[0] + 1;
            // The elements are popped and the tuple pushed: arity 3 lowers the depth by 2, while
            // arity 0 raises it by 1.
            depth -= (Sint)a[0] - 1;
            break;
        case DRV_TERM_LIST:
            // The count includes the tail, so it is at least 1. Three terms 1, 2 and NIL make
            // [1,2] with two cells, or 4 words.
            if ((Sint)a[0] < 1 || depth < (Sint)a[0])
                return false;
            c->words += 2 * (a[0] - 1);
            depth -= (Sint)a[0] - 1;
            break;
        case DRV_TERM_FLOAT:
            // NaN and the infinities are refused here, before anything is allocated.
            if (!std::isfinite(*(double*)a[0]))
                return false;
            c->words += FLOAT_SIZE_OBJECT;
            depth++;
            break;
        case DRV_TERM_INT64:
        case DRV_TERM_UINT64:
            c->words += int64_words(op == DRV_TERM_INT64, a[0]);
            depth++;
            break;
        case DRV_TERM_EXTERNAL: {
            if (!a[0] || (Sint)a[1] <= 0)
                return false;
            // Measures the encoded term without building it; a negative size means that the bytes
            // cannot be decoded. a[1] is the number of encoded bytes.
            Sint sz = qrts_decode_ext_size((const byte*)a[0], a[1]);
            if (sz < 0)
                return false;
            c->words += (Uint)sz;
            depth++;
            break;
        }
        case DRV_TERM_MAP: {
            Sint pairs = (Sint)a[0];
            if (pairs < 0 || depth < 2 * pairs)
                return false;
            // A small map takes pairs + 1 words for the key tuple and pairs + 3 for the map, so 2
            // pairs need 8. For a larger one the figure is an estimate: 40 pairs give 120 + 32 +
            // 16 = 168.
            c->words += pairs <= MAP_SMALL_MAP_LIMIT ? 2 * pairs + 4 : 3 * pairs + 8 * pairs / 10 + 16;
            depth -= 2 * pairs - 1;
            break;
        }
        }
        i += 1 + k;
    }
    // Exactly one term must be left. An empty result or leftover terms make the spec malformed.
    return i == n && depth == 1;
}

// The second pass, through the factory: the term, or THE_NON_VALUE when a
// value turns out unusable.
static Term spec_build(const QmbDrvTermData* spec, int n, QrtsHeapFactory* f)
{
    Term small_stack[32];
    // n slots are enough, because each op takes at least one entry of the spec and pushes at most
    // one term.
    Term* stack = n <= 32 ? small_stack : (Term*)qrts_alloc(QRTS_ALC_T_TMP, n * sizeof(Term));
    Sint sp = 0;
    Term result = THE_NON_VALUE;
    for (int i = 0; i < n;) {
        QmbDrvTermData op = spec[i];
        const QmbDrvTermData* a = spec + i + 1;
        Term t = THE_NON_VALUE;
        switch (op) {
        case DRV_TERM_NIL:
            t = NIL;
            break;
        case DRV_TERM_ATOM:
        case DRV_TERM_PORT:
        case DRV_TERM_PID:
            t = (Term)a[0];
            break;
        case DRV_TERM_INT: {
            // Two words cover the largest case. Storing hp back afterwards returns to the factory
            // what a small value did not use.
            Term* hp = qrts_reserve_heap(f, 2);
            t = qrts_bld_sint64(&hp, nullptr, (Sint)a[0]);
            f->hp = hp;
            break;
        }
        case DRV_TERM_UINT: {
            Term* hp = qrts_reserve_heap(f, 2);
            t = qrts_bld_uint64(&hp, nullptr, (Uint)a[0]);
            f->hp = hp;
            break;
        }
        case DRV_TERM_INT64:
        case DRV_TERM_UINT64: {
            Term* hp = qrts_reserve_heap(f, int64_words(op == DRV_TERM_INT64, a[0]));
            t = op == DRV_TERM_INT64 ? qrts_bld_sint64(&hp, nullptr, *(Sint64*)a[0])
                                     : qrts_bld_uint64(&hp, nullptr, *(Uint64*)a[0]);
            f->hp = hp;
            break;
        }
        case DRV_TERM_BINARY: {
            QmbDrvBinary* b = (QmbDrvBinary*)a[0];
            qrts_port_count_input(a[1]);
            // Only hp and ohp are set, as build_binary uses nothing else of the struct. It must
            // not be given to msg_send.
            OutMsg om;
            om.hp = qrts_reserve_heap(f, binary_words(a[1]));
            om.ohp = f->off_heap;
            t = build_binary(&om, (const byte*)b->orig_bytes + a[2], a[1], drv_bin_binary(b));
            f->hp = om.hp;
            break;
        }
        case DRV_TERM_BUFFER_BINARY: {
            qrts_port_count_input(a[1]);
            OutMsg om;
            om.hp = qrts_reserve_heap(f, binary_words(a[1]));
            om.ohp = f->off_heap;
            t = build_binary(&om, (const byte*)a[0], a[1], nullptr);
            f->hp = om.hp;
            break;
        }
        case DRV_TERM_STRING:
        case DRV_TERM_STRING_CONS: {
            qrts_port_count_input(a[1]);
            // The popped tail needs no check, since spec_check has refused a STRING_CONS on an
            // empty stack.
            Term tail = op == DRV_TERM_STRING ? NIL : stack[--sp];
            Term* hp = qrts_reserve_heap(f, 2 * a[1]);
            t = buf_to_intlist(&hp, (const byte*)a[0], a[1], tail);
            f->hp = hp;
            break;
        }
        case DRV_TERM_TUPLE: {
            Uint arity = a[0];
            Term* hp = qrts_reserve_heap(f, arity + 1);
            // After the pop the elements lie at stack + sp in the order they were pushed, so the
            // first one pushed becomes the first of the tuple.
            sp -= (Sint)arity;
            t = qrts_bld_tuplev(&hp, nullptr, arity, stack + sp);
            f->hp = hp;
            break;
        }
        case DRV_TERM_LIST: {
            Uint count = a[0];
            Term* hp = qrts_reserve_heap(f, 2 * (count - 1));
            sp -= (Sint)count;
            // The topmost term is the tail, and the cells are then added from back to front. With
            // a count of 1 the loop does not run and the term stays as it is.
            t = stack[sp + count - 1];
            for (Sint k = (Sint)count - 2; k >= 0; k--) {
                t = CONS(hp, stack[sp + k], t);
                hp += 2;
            }
            f->hp = hp;
            break;
        }
        case DRV_TERM_FLOAT: {
            Term* hp = qrts_reserve_heap(f, FLOAT_SIZE_OBJECT);
            t = make_float(hp, *(double*)a[0]);
            f->hp = hp + FLOAT_SIZE_OBJECT;
            break;
        }
        case DRV_TERM_EXTERNAL: {
            const byte* ext = (const byte*)a[0];
            // Decoding may still fail after the size was accepted. The result is then
            // THE_NON_VALUE, and the whole build is given up below.
            t = qrts_decode_ext(f, &ext, 0);
            break;
        }
        case DRV_TERM_MAP: {
            Uint pairs = a[0];
            // Keys and values alternate on the stack, key first: pair k is at sp + 2k and sp + 2k
            // + 1.
            sp -= 2 * (Sint)pairs;
            if (pairs <= MAP_SMALL_MAP_LIMIT) {
                Term* hp = qrts_reserve_heap(f, 2 * pairs + 4);
                Term* keys = hp;
                *hp++ = make_arityval(pairs);
                for (Uint k = 0; k < pairs; k++)
                    *hp++ = stack[sp + 2 * k];
                Flatmap* mp = (Flatmap*)hp;
                mp->thing_word = MAP_HEADER_FLATMAP;
                mp->size = pairs;
                // The key tuple was written just before the map in the same reservation. A map
                // without pairs uses the shared empty tuple instead.
                mp->keys = pairs ? make_boxed(keys) : QRTS_GLOBAL_LIT_EMPTY_TUPLE;
                for (Uint k = 0; k < pairs; k++)
                    mp->values[k] = stack[sp + 2 * k + 1];
                f->hp = hp + FLATMAP_HEAD_SIZE + pairs;
                // The pairs are in the driver's order until this call sorts them in place. A map
                // it rejects fails the whole spec.
                t = qrts_validate_and_sort_flatmap(mp) ? make_boxed((Term*)mp) : THE_NON_VALUE;
            } else {
                Term* hp = qrts_reserve_heap(f, 2 * pairs);
                // The larger map is built from an array on the factory's heap, because the stack
                // may be local storage that is gone when this function returns.
                memcpy(hp, stack + sp, 2 * pairs * sizeof(Term));
                f->hp = hp + 2 * pairs;
                t = qrts_hashmap_from_array(f, hp, pairs, 1);
            }
            break;
        }
        }
        // Leaves through the common exit so that an allocated stack is freed. The half-built heap
        // is left to the caller, which undoes the factory.
        if (t == THE_NON_VALUE)
            goto done;
        stack[sp++] = t;
        i += 1 + spec_operands(op);
    }
    result = stack[0];
done:
    if (stack != small_stack)
        qrts_free(QRTS_ALC_T_TMP, stack);
    return result;
}

// Sends the term that the driver term data describes to `to` from sender:
// 1 sent, 0 no receiver, -1 malformed term data.
static int send_term_spec(Term sender, Term to, QmbDrvTermData* spec, int n)
{
    SpecCheck c;
    // Checked before the receiver is looked up, so a malformed spec gives -1 even when no one
    // would receive it, and nothing has to be undone.
    if (n <= 0 || !spec_check(spec, n, &c))
        return -1;
    bool ref;
    process* rp = receiver_get(to, &ref);
    if (!rp)
        return 0;
    QrtsHeapFactory factory;
    Uint32 locks = 0;
    qmb_mesg* m = qrts_factory_message_create(&factory, rp, &locks, c.words);
    Term t = spec_build(spec, n, &factory);
    int res;
    if (t == THE_NON_VALUE) {
        // Takes back what the build put in the message, which is never queued. Locks and reference
        // are still released below, on the same path as after a send.
        qrts_factory_undo(&factory);
        res = -1;
    } else {
        qrts_factory_close(&factory);
        qrts_queue_message(rp, locks, m, t, sender);
        res = 1;
    }
    if (locks)
        qrts_proc_unlock(rp, locks);
    receiver_put(rp, ref);
    return res;
}

int driver_output_term(QmbDrvPort port, QmbDrvTermData* data, int len)
{
    Port* prt;
    int ok = output_port(port, &prt);
    if (ok <= 0)
        return ok;
    return send_term_spec(prt->id, qrts_port_connected(prt), data, len);
}

int driver_send_term(QmbDrvPort port, QmbDrvTermData to, QmbDrvTermData* data, int len)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // Off a normal scheduler the port handle is not looked at: the message goes out from
    // undefined, and an invalid or closing port does not stop it.
    if (!esdp || esdp->type != QRTS_SCHED_TYPE_NORMAL)
        return send_term_spec(am_undefined, (Term)to, data, len);
    Port* prt;
    int ok = output_port(port, &prt);
    if (ok <= 0)
        return ok;
    return send_term_spec(prt->id, (Term)to, data, len);
}

// From any thread: the port is read under a thread-progress delay.
static int send_term_by_id(Term port_id, Term to, bool to_connected, QmbDrvTermData* data, int len)
{
    // The delay keeps the port structure from being freed while its state and connected process
    // are read. A managed thread gets a special handle instead, as its own thread progress already
    // gives that protection.
    QrtsThrPrgrDelayHandle dh = qrts_thr_progress_unmanaged_delay();
    Port* prt = qrts_port_lookup_raw(port_id);
    int res;
    if (!prt || (qrts_port_state(prt) & QRTS_PORT_SFLGS_DEAD)) {
        res = -1;
    } else if (qrts_port_state(prt) & QRTS_PORT_SFLG_CLOSING) {
        res = 0;
    } else {
        // Must happen before the delay ends, since afterwards prt may not be read on an unmanaged
        // thread.
        if (to_connected)
            to = qrts_port_connected(prt);
        // Without thread progress the port may go once the delay ends:
        // the message then comes from no port.
        const bool managed = dh == QRTS_THR_PRGR_DHANDLE_MANAGED;
        Term sender = managed ? port_id : am_undefined;
        if (managed)
            return send_term_spec(sender, to, data, len);
        // Ended before the send, so that building and queueing the message do not hold up thread
        // progress for other threads. Only terms are used from here on, no port pointer.
        qrts_thr_progress_unmanaged_continue(dh);
        return send_term_spec(sender, to, data, len);
    }
    qrts_thr_progress_unmanaged_continue(dh);
    return res;
}

int qmb_drv_output_term(QmbDrvTermData port_id, QmbDrvTermData* data, int len)
{
    // The NIL receiver is a placeholder, replaced by the connected process once the port has been
    // found.
    return send_term_by_id((Term)port_id, NIL, true, data, len);
}

int qmb_drv_send_term(QmbDrvTermData port_id, QmbDrvTermData to, QmbDrvTermData* data, int len)
{
    return send_term_by_id((Term)port_id, (Term)to, false, data, len);
}

QmbDrvTermData driver_mk_atom(char* name)
{
    // The name must end in a zero byte and is taken as Latin-1, one character per byte.
    return (QmbDrvTermData)qrts_atom_put((const byte*)name, (Sint)strlen(name), QRTS_ATOM_ENC_LATIN1, 1);
}

QmbDrvTermData driver_mk_port(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    // An invalid handle gives NIL rather than an error code, so a driver can tell the two apart by
    // comparing with driver_mk_term_nil.
    return prt ? (QmbDrvTermData)prt->id : (QmbDrvTermData)NIL;
}

QmbDrvTermData driver_mk_term_nil(void) { return (QmbDrvTermData)NIL; }

QmbDrvTermData driver_connected(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    return prt ? (QmbDrvTermData)qrts_port_connected(prt) : (QmbDrvTermData)NIL;
}

QmbDrvTermData driver_caller(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    return prt ? (QmbDrvTermData)prt->caller : (QmbDrvTermData)NIL;
}
