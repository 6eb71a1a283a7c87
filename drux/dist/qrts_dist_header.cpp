// The distribution header: placeholders, finalisation against the
// connection's atom cache, rewriting of messages encoded while pending, and
// the receive-side parser.
#include "drux/dist/qrts_dist_header.h"

#include <algorithm>
#include <cstring>

#include "drux/dist/qrts_ext_internal.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/print/qrts_logger.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_dist_flags.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Output side

void qrts_finalize_atom_cache_map(QrtsAtomCacheMap* acmp, Uint64 dflags)
{
    const int n = acmp->sz;
    int long_atoms = 0;
    Uint sum = 0;
    for (int i = 0; i < n; i++) {
        const Uint len = (Uint16)atom_tab(atom_val(acmp->cache[acmp->cix[i]].atom))->len;
        // One long text switches the whole header to 2-byte lengths, because the wire format has a
        // single long-atoms bit for all references.
        if (len > 255)
            long_atoms = 1;
        sum += len + 2;  // the index byte, a 1-byte length and the text
    }
    if (long_atoms)
        sum += (Uint)n;  // every new entry's length takes 2 bytes
    acmp->long_atoms = long_atoms;
    // The room must hold both forms of the header: the finished one if every atom turns out to be
    // new, and the placeholder's 6-byte records. Texts of 2, 5 and 10 bytes give 4 + 7 + 12 + 1 +
    // 1 = 25, more than the 18 bytes of records; three 1-byte texts give only 11, so 18 is
    // reserved.
    acmp->hdr_sz = n == 0 ? 1 : (int)std::max<Uint>(sum + (Uint)n / 2 + 1, 6 * (Uint)n);
}

// The branches test the same conditions in the same order as qrts_encode_ext_dist_header_setup,
// which writes backwards into this room. A change to one needs the same change in the other, or
// the placeholder runs out in front of the buffer.
Uint qrts_encode_ext_dist_header_size(const TtbEncodeContext* ctx, const QrtsAtomCacheMap* acmp, Uint fragments)
{
    if (ctx->dflags & QRTS_DFLAG_PENDING)
        return QRTS_DIST_PENDING_HEADER_SIZE;
    // The 4 bytes are version, kind, long-atoms flag and N; the sequence id and the fragment count
    // add 16 when there is more than one fragment.
    if (acmp || (ctx->dflags & QRTS_DFLAG_FRAGMENTS))
        return (fragments > 1 ? 20 : 4) + (acmp ? (Uint)acmp->hdr_sz : 0);
    return 1;
}

byte* qrts_encode_ext_dist_header_setup(TtbEncodeContext* ctx, byte* ctl, const QrtsAtomCacheMap* acmp,
                                        Uint fragments, Uint64 seq_id)
{
    byte* ep = ctl;
    if (ctx->dflags & QRTS_DFLAG_PENDING) {
        ep -= QRTS_DIST_PENDING_HEADER_SIZE;
        ep[0] = EXT_PENDING_HEADER;
        // The three field positions are kept in ctx because the values are known only while the
        // message is being encoded. Until they are patched, the fields hold the values for nothing
        // relied on, no entry and no payload.
        ctx->pending_flags_pos = ep + 1;
        ext_put64(ep + 1, 0);
        ctx->pending_ix_pos = ep + 9;
        ext_put32(ep + 9, 0xFFFFFFFF);
        ctx->payload_ix_pos = ep + 13;
        ext_put32(ep + 13, 0);
        return ep;
    }
    if (!acmp && !(ctx->dflags & QRTS_DFLAG_FRAGMENTS)) {
        *--ep = EXT_PASS_THROUGH;
        return ep;
    }
    const int n = acmp ? acmp->sz : 0;
    // Writing runs towards lower addresses, so the last record goes first and the records end up
    // in ascending order of atom number, as finalize_atom_cache reads them.
    for (int i = n - 1; i >= 0; i--) {
        const int slot = acmp->cix[i];
        ep -= 6;
        ext_put16(ep, (Uint)slot);
        // The atom's table index is stored, not its text: whether the text is needed is decided
        // only at finalisation, from the output cache.
        ext_put32(ep + 2, (Uint32)atom_val(acmp->cache[slot].atom));
    }
    *--ep = (byte)n;
    *--ep = (byte)(acmp ? acmp->long_atoms : 0);
    if (fragments > 1) {
        ep -= 16;
        ext_put64(ep, seq_id);
        // The count doubles as the first fragment's id. Ids run down to 1, so a message in 3
        // fragments starts with id 3, and the receiver learns from it how many records to set
        // aside.
        ext_put64(ep + 8, fragments);
        *--ep = EXT_DIST_FRAG_HEADER;
    } else {
        *--ep = EXT_DIST_HEADER;
    }
    *--ep = EXT_VERSION;
    return ep;
}

byte* qrts_encode_ext_dist_header_fragment(byte** hdrpp, Uint64 fragment, Uint64 seq_id)
{
    byte* start = *hdrpp;
    start[0] = EXT_VERSION;
    start[1] = EXT_DIST_FRAG_CONT;
    ext_put64(start + 2, seq_id);
    ext_put64(start + 10, fragment);
    *hdrpp = start + QRTS_DIST_FRAG_CONT_SIZE;
    return start;
}

int qrts_debug_max_atom_out_cache_index(void) { return QRTS_ATOM_CACHE_SLOTS - 1; }

int qrts_debug_atom_to_out_cache_index(Term atom) { return (int)(atom_val(atom) % QRTS_ATOM_CACHE_SLOTS); }

// Takes cost from the budget without going below zero: 10 less 3 leaves 7, while 2 less 3 leaves
// 0.
static Sint charge(Sint reds, Sint cost) { return reds > cost ? reds - cost : 0; }

// Moves the start of entry ix forward by n bytes (n < 0: backward).
static void iov_advance(QrtsDistObuf* ob, Sint ix, Sint n)
{
    // Base, length and total size change together so that size stays the sum of the entries. A
    // negative n exposes a byte in front of the entry, which the buffer must really have there.
    ob->iov[ix].iov_base = (byte*)ob->iov[ix].iov_base + n;
    ob->iov[ix].iov_len -= n;
    ob->size -= n;
}

// Placeholder 131, 68 or 69: the real header, with the atoms the connection
// has not seen yet written out and entered into its output cache.
static Sint finalize_atom_cache(QrtsDistObuf* ob, DistEntry* dep, Sint reds)
{
    byte* const hdr = (byte*)ob->iov[1].iov_base;
    byte* const end = hdr + ob->iov[1].iov_len;
    const bool frag = hdr[1] == EXT_DIST_FRAG_HEADER;
    const byte* p = hdr + 2;
    Uint64 seq_id = 0, frag_id = 0;
    if (frag) {
        seq_id = ext_get64(p);
        frag_id = ext_get64(p + 8);
        p += 16;
    }
    const int long_atoms = *p++;
    const int n = *p++;
    // The records, copied aside: the real header overwrites them.
    struct {
        Uint slot;
        Uint32 ix;
    } recs[QRTS_MAX_INTERNAL_ATOM_CACHE_ENTRIES];
    // Each record is 6 bytes, a 2-byte slot and a 4-byte atom index, matching what the setup
    // function wrote.
    for (int i = 0; i < n; i++, p += 6) {
        recs[i].slot = ext_get16(p);
        recs[i].ix = ext_get32(p + 2);
    }

    byte* ep = end;
    if (n > 0) {
        QRTS_ASSERT(dep->cache);
        Term* out = qrts_dist_out_cache(dep);
        byte halves[QRTS_MAX_INTERNAL_ATOM_CACHE_ENTRIES + 1];
        // Going from the last reference to the first lets each one be placed directly before its
        // successor. The receiver enters new atoms first to last, so both caches agree only as
        // long as no slot occurs twice in one message.
        for (int i = n - 1; i >= 0; i--) {
            const Uint slot = recs[i].slot;
            const Term atom = make_atom(recs[i].ix);
            // The peer already holds this atom in this slot, so the index byte is enough. Slot 517
            // is segment 2, index 5: byte 5 here and half-byte 2, against half-byte 10 if the atom
            // were new.
            if (out[slot] == atom) {
                *--ep = (byte)slot;
                halves[i] = (byte)(slot >> 8);
                continue;
            }
            // The cache is updated as the header is written, so buffers must reach the peer in the
            // order they are finalised: a later header may refer to this slot without the text.
            out[slot] = atom;
            const AtomEntry* ae = atom_tab(recs[i].ix);
            const Uint len = (Uint16)ae->len;
            // Text, length and index are written in reverse, which leaves them in memory as index,
            // length, text.
            ep -= len;
            memcpy(ep, qrts_atom_get_name(ae), len);
            if (long_atoms) {
                ep -= 2;
                ext_put16(ep, len);
            } else {
                *--ep = (byte)len;
            }
            *--ep = (byte)slot;
            halves[i] = (byte)((slot >> 8) | 8);
        }
        halves[n] = (byte)(long_atoms ? 1 : 0);
        // There are n + 1 half-bytes, counting the long-atoms one. For n = 3 that is 4 halves in 2
        // bytes; for n = 2 it is 3 halves, also in 2 bytes, with the last upper half left zero.
        const int flag_bytes = n / 2 + 1;
        ep -= flag_bytes;
        // The halves are merged in with OR, and the room still holds placeholder bytes, so it has
        // to be cleared first.
        memset(ep, 0, flag_bytes);
        for (int k = 0; k <= n; k++)
            ep[k / 2] |= (byte)(k & 1 ? halves[k] << 4 : halves[k]);
    }
    *--ep = (byte)n;
    if (frag) {
        ep -= 16;
        ext_put64(ep, seq_id);
        ext_put64(ep + 8, frag_id);
        *--ep = EXT_DIST_FRAG_HEADER;
    } else {
        *--ep = EXT_DIST_HEADER;
    }
    *--ep = EXT_VERSION;
    // The finished header is usually shorter than the reserved room; moving the entry's start
    // skips the unused bytes in front, and the header still touches the control message.
    iov_advance(ob, 1, ep - hdr);
    return n > 0 ? charge(reds, 3) : reds;
}

// A message the peer cannot take: every entry's Binary released, nothing
// left to write.
static void drop_message(QrtsDistObuf* ob)
{
    // Entry 0 is left out because it belongs to the send side. Cutting vsize to 1 afterwards keeps
    // the released pointers out of reach of code that walks the entries.
    for (Sint i = 1; i < ob->vsize; i++)
        if (ob->bin[i])
            qrts_bin_release(ob->bin[i]);
    ob->vsize = 1;
    ob->size = 0;
}

// Bytes of a pid encoded for a pending connection (its node atom always
// has a UTF-8 atom tag: no atom cache then).
static Uint pending_pid_size(const byte* p)
{
    // A 9-byte node name makes 1 + 2 + 9 + 12 = 24 bytes: the pid tag, the atom's tag and length,
    // the text, and the fixed part after it.
    if (p[0] == EXT_PID && p[1] == EXT_ATOM8_UTF8)
        return 1 + 2 + p[2] + 12;
    if (p[0] == EXT_PID && p[1] == EXT_ATOM_UTF8)
        return 1 + 3 + ext_get16(p + 2) + 12;
    QRTS_INTERNAL_ERROR("Unexpected pid encoding");
}

// Both drop results discard the message; DROP_ANSWERED also tells finalize_pending to charge 4
// instead of 1 for the decoding and the reply.
enum PendingRewrite { KEEP, DROP, DROP_ANSWERED };

// A spawn request the peer cannot take: its requester (element 3) gets the
// reply notsup for the request (element 2), with the request's trace token
// (element 7 of the token form). The control message in entry 2 is decoded
// on a temporary heap for that.
static void answer_spawn_request_notsup(QrtsDistObuf* ob)
{
    const byte* ctl = (const byte*)ob->iov[2].iov_base;
    QrtsDistExternalData data = {0, 1, ctl, ctl + ob->iov[2].iov_len, nullptr};
    QrtsDistExternal ext{};
    ext.data = &data;
    ext.flags = QRTS_DIST_EXT_DFLAG_HDR;  // no version byte before it
    // The size is computed first because the static factory gets a heap of fixed size. This node
    // wrote the bytes itself, so a failure to decode is an internal error and not bad input.
    const Sint words = qrts_decode_dist_ext_size(&ext, 0, 0);
    if (words < 0)
        QRTS_INTERNAL_ERROR("transcode_dist_obuf: a spawn request this node encoded does not decode");
    Term* heap = (Term*)qrts_alloc(QRTS_ALC_T_TMP, ((Uint)words + 1) * sizeof(Term));
    OffHeap off_heap{};
    QrtsHeapFactory factory;
    qrts_factory_static_init(&factory, heap, (Uint)words, &off_heap);
    const Term request = qrts_decode_dist_ext(&factory, &ext, 0);
    if (is_non_value(request))
        QRTS_INTERNAL_ERROR("transcode_dist_obuf: a spawn request this node encoded does not decode");
    const Term* t = tuple_val(request);
    // The arguments live on the temporary heap, so the reply has to be sent before the factory is
    // closed and the heap freed.
    qrts_proc_sig_send_dist_spawn_reply(t[2], t[3], nullptr, am_notsup, arityval(t[0]) == 7 ? t[7] : NIL);
    qrts_factory_close(&factory);
    qrts_cleanup_offheap(&off_heap);
    qrts_free(QRTS_ALC_T_TMP, heap);
}

// Rewrites the control message in entry 2 in place for the connection's
// word: header (104, arity, 97, code), then the elements. *joined is set
// when the payload (an exit reason) became the control tuple's last
// element.
static PendingRewrite transcode_dist_obuf(QrtsDistObuf* ob, Uint64 dflags, bool* joined)
{
    byte* ctl = (byte*)ob->iov[2].iov_base;
    QRTS_ASSERT(ctl[0] == EXT_TUPLE8 && ctl[2] == EXT_UINT8);
    const int arity = ctl[1];
    const int code = ctl[3];
    *joined = false;

    // Arity is tested along with the code here and below, so only the exact tuple form is matched;
    // anything else falls through and is kept as it is.
    if (arity == 4 && code >= CTRL_MONITOR && code <= CTRL_MONITOR_EXIT && !qrts_dflags_monitors(dflags))
        return DROP;
    if ((arity == 3 || arity == 4) && (code == CTRL_ALIAS_SEND || code == CTRL_ALIAS_SEND_TT) &&
        !(dflags & QRTS_DFLAG_ALIAS))
        return DROP;
    if ((arity == 6 && code == CTRL_SPAWN_REQUEST) || (arity == 7 && code == CTRL_SPAWN_REQUEST_TT)) {
        if (dflags & QRTS_DFLAG_SPAWN)
            return KEEP;
        answer_spawn_request_notsup(ob);
        return DROP_ANSWERED;
    }
    if (code != CTRL_ALTACT_SIG_SEND || (arity != 4 && arity != 5) || (dflags & QRTS_DFLAG_ALTACT))
        return KEEP;

    // {37, Flags, From, To} or {37, Flags, From, To, Token}; Flags 0..255.
    if (ctl[4] != EXT_UINT8)
        QRTS_INTERNAL_ERROR("transcode_dist_obuf: flags of an alternative-action signal");
    const int flags = ctl[5];
    const bool tt = flags & QRTS_ALTACT_TOKEN;
    byte* from = ctl + 6;
    int new_code;
    // With Flags gone, {37, Flags, From, To} of arity 4 becomes {Code, From, To} of arity 3, and
    // the token form goes from 5 to 4.
    int new_arity = arity - 1;  // Flags removed
    if (flags & QRTS_ALTACT_EXIT) {
        if (flags & QRTS_ALTACT_TO_ALIAS)
            return DROP;
        if (dflags & QRTS_DFLAG_EXIT_PAYLOAD) {
            new_code = tt ? CTRL_PAYLOAD_EXIT2_TT : CTRL_PAYLOAD_EXIT2;
        } else {
            // The reason, encoded as the payload without a version byte,
            // becomes the last element.
            new_code = tt ? CTRL_EXIT2_TT : CTRL_EXIT2;
            // The joined reason takes the place that Flags gave up, so the arity is unchanged:
            // {Code, From, To, Reason}, or {Code, From, To, Token, Reason}. The bytes do not move,
            // since the payload entries follow the control message directly.
            new_arity = arity;
            *joined = true;
        }
    } else if (flags & QRTS_ALTACT_TO_ALIAS) {
        if (!(dflags & QRTS_DFLAG_ALIAS))
            return DROP;
        new_code = tt ? CTRL_ALIAS_SEND_TT : CTRL_ALIAS_SEND;
    } else if (flags & QRTS_ALTACT_TO_NAME) {
        // {6, From, '', Name}: From moves over Flags, '' follows it.
        const Uint from_len = pending_pid_size(from);
        // Source and destination overlap, 2 bytes apart, hence memmove. Flags and the empty atom
        // both take 2 bytes, so Name stays in place and neither the arity byte nor the entry's
        // length changes. With a 24-byte pid, From lands at 4 to 27, the atom at 28 and 29, and
        // Name is still at 30.
        memmove(ctl + 4, from, from_len);
        ctl[4 + from_len] = EXT_ATOM8_UTF8;
        ctl[5 + from_len] = 0;
        ctl[3] = (byte)(tt ? CTRL_REG_SEND_TT : CTRL_REG_SEND);
        return KEEP;
    } else if (dflags & QRTS_DFLAG_SEND_SENDER) {
        new_code = tt ? CTRL_SEND_SENDER_TT : CTRL_SEND_SENDER;
    } else {
        // {2, '', To}: From gives way to ''.
        const Uint from_len = pending_pid_size(from);
        // The new 4-byte tuple header and 2-byte empty atom must end where To begins. With a
        // 24-byte pid To is at offset 30, so the message now starts at 24 and the entry loses 24
        // bytes.
        byte* start = from + from_len - 6;
        start[0] = EXT_TUPLE8;
        start[1] = (byte)(arity - 1);
        start[2] = EXT_UINT8;
        start[3] = (byte)(tt ? CTRL_SEND_TT : CTRL_SEND);
        start[4] = EXT_ATOM8_UTF8;
        start[5] = 0;
        iov_advance(ob, 2, start - ctl);
        return KEEP;
    }
    // The new tuple header over the old one and Flags.
    byte* start = ctl + 2;
    // The 4 header bytes cover the old 97, code and the 2 bytes of Flags, so From at offset 6
    // follows without being moved. Flags has to be read before this point.
    start[0] = EXT_TUPLE8;
    start[1] = (byte)new_arity;
    start[2] = EXT_UINT8;
    start[3] = (byte)new_code;
    iov_advance(ob, 2, 2);
    return KEEP;
}

// Placeholder 72: the message was encoded while the connection was pending.
static Sint finalize_pending(QrtsDistObuf* ob, Uint64 dflags, Sint reds)
{
    byte* const hdr = (byte*)ob->iov[1].iov_base;
    // Read before anything is written: the new header's last bytes overlay this field at offsets
    // 13 to 16.
    const Uint32 payload_ix = ext_get32(hdr + 13);
    bool joined;
    const PendingRewrite rewrite = transcode_dist_obuf(ob, dflags, &joined);
    if (rewrite != KEEP) {
        drop_message(ob);
        return charge(reds, rewrite == DROP_ANSWERED ? 4 : 1);
    }
    byte* const end = hdr + QRTS_DIST_PENDING_HEADER_SIZE;
    if (dflags & (QRTS_DFLAG_ATOM_CACHE | QRTS_DFLAG_FRAGMENTS)) {
        // The message was encoded without cache references, so a header naming zero atoms is
        // complete and the output cache is not touched.
        end[-3] = EXT_VERSION;
        end[-2] = EXT_DIST_HEADER;
        end[-1] = 0;
        iov_advance(ob, 1, QRTS_DIST_PENDING_HEADER_SIZE - 3);
    } else {
        end[-2] = EXT_PASS_THROUGH;
        end[-1] = EXT_VERSION;  // of the control message
        iov_advance(ob, 1, QRTS_DIST_PENDING_HEADER_SIZE - 2);
        // A joined reason is now an element inside the control tuple, where a version byte would
        // corrupt the term, so it is added only to a separate payload.
        if (payload_ix != 0 && !joined) {
            // The payload's version byte goes into the byte the encoder
            // reserved before it.
            iov_advance(ob, payload_ix, -1);
            *(byte*)ob->iov[payload_ix].iov_base = EXT_VERSION;
        }
    }
    return charge(reds, 1);
}

// Call it once per buffer, except that a pending one skipped for a negative budget may come back.
// A finished 131, 68 header looks like a placeholder but lacks the long-atoms byte, so a second
// pass would misread it.
Sint qrts_encode_ext_dist_header_finalize(QrtsDistObuf* ob, DistEntry* dep, Uint64 dflags, Sint reds)
{
    const byte* hdr = (const byte*)ob->iov[1].iov_base;
    switch (hdr[0]) {
    case EXT_PASS_THROUGH:
        return reds;
    case EXT_PENDING_HEADER:
        return reds < 0 ? reds : finalize_pending(ob, dflags, reds);
    default:
        QRTS_ASSERT(hdr[0] == EXT_VERSION);
        // Continuation headers carry no atoms and are written in their final form from the start.
        if (hdr[1] == EXT_DIST_FRAG_CONT)
            return reds;
        return finalize_atom_cache(ob, dep, reds);
    }
}

// ---------------------------------------------------------------------------
// Input side

// The connection's channel number in reports: 0 for this node's own entry,
// else the index of the peer's node-name atom.
static int channel_no(const DistEntry* dep)
{
    return dep == qrts_this_dist_entry ? 0 : (int)atom_val(dep->sysname);
}

static void report_incompatible(const DistEntry* dep)
{
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "** Got message from incompatible quimbo on channel %d\n", channel_no(dep));
    qrts_send_error_to_logger_nogl(ds);
}

static void report_bad_header(const DistEntry* dep, const byte* from, const byte* end)
{
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "%T got a corrupted distribution header from %T on distribution channel %d\n",
                  qrts_this_node->sysname, dep->sysname, channel_no(dep));
    // This report is made only after at least 2 bytes were seen, so the loop runs and the opening
    // brackets are printed.
    for (const byte* p = from; p < end; p++)
        qrts_dsprintf(ds, p == from ? "<<%b8u" : ",%b8u", *p);
    qrts_dsprintf(ds, ">>");
    qrts_send_warning_to_logger_nogl(ds);
}

// The fault is only recorded while the entry's lock is held; reporting and killing the connection
// happen after it is released.
enum HeaderFault { FAULT_NONE, FAULT_SHORT, FAULT_INCOMPATIBLE, FAULT_BAD_HEADER };

// The atom references of a header at ep (N, flags, references); the
// position after them, or null for a bad header.
static const byte* parse_atom_refs(QrtsDistExternal* edep, const byte* ep, const byte* end, Term* cache)
{
    if (ep >= end)
        return nullptr;
    const int n = *ep++;
    if (n == 0)
        return ep;
    const int flag_bytes = n / 2 + 1;
    // The remaining length is checked before each read, here and below, because N and the lengths
    // come from the peer. A header with atoms on a connection without a cache table counts as bad.
    if (!cache || end - ep < flag_bytes)
        return nullptr;
    const byte* flags = ep;
    ep += flag_bytes;
    // The long-atoms half-byte has index n, so for n = 3 it is the upper half of byte 1, and for n
    // = 2 the lower half of byte 1.
    const bool long_atoms = (n & 1 ? flags[n / 2] >> 4 : flags[n / 2]) & 1;
    edep->flags |= QRTS_DIST_EXT_ATOM_TRANS;
    edep->attab_size = n;
    for (int i = 0; i < n; i++) {
        const int half = i & 1 ? flags[i / 2] >> 4 : flags[i / 2] & 0xF;
        if (ep >= end)
            return nullptr;
        const Uint slot = (Uint)(half & 7) * 256 + *ep++;
        Term atom;
        if (half & 8) {
            const Uint len_bytes = long_atoms ? 2 : 1;
            if ((Uint)(end - ep) < len_bytes)
                return nullptr;
            const Uint len = long_atoms ? ext_get16(ep) : *ep;
            ep += len_bytes;
            if ((Uint)(end - ep) < len)
                return nullptr;
            atom = qrts_atom_put(ep, (Sint)len, QRTS_ATOM_ENC_UTF8, 0);
            if (is_non_value(atom))
                return nullptr;
            ep += len;
            // Entered at once, so an error in a later reference leaves the earlier ones in the
            // table; the caller then kills the connection.
            cache[slot] = atom;
        } else {
            atom = cache[slot];
            // A slot that was never filled holds no atom: the peer referred to something it has
            // not sent.
            if (!is_atom(atom))
                return nullptr;
        }
        edep->attab[i] = atom;
    }
    return ep;
}

QrtsDistExtPrepare qrts_prepare_dist_ext(QrtsDistExternal* edep, const byte* ext, Uint size, Binary* binp,
                                         DistEntry* dep, Uint32 connection_id, Term* cache)
{
    qthr_rwmutex_rlock(&dep->rwmtx);
    // Data may still arrive after its connection was replaced. A different connection id makes it
    // stale, and it is discarded without a report and without touching the present connection.
    if ((dep->state != QRTS_DE_STATE_PENDING && dep->state != QRTS_DE_STATE_CONNECTED) ||
        dep->connection_id != connection_id) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        return QRTS_DIST_EXT_STALE;
    }
    const Uint64 dflags = dep->dflags;
    const bool framed = dflags & (QRTS_DFLAG_ATOM_CACHE | QRTS_DFLAG_FRAGMENTS);
    const byte* ep = ext;
    const byte* const end = ext + size;
    if (!framed && ep < end)
        ep++;  // the pass-through byte

    HeaderFault fault = FAULT_NONE;
    QrtsDistExtPrepare res = QRTS_DIST_EXT_FIRST;
    const byte* const start = ep;
    if (end - ep < 2) {
        fault = FAULT_SHORT;
    } else if (ep[0] != EXT_VERSION) {
        fault = FAULT_INCOMPATIBLE;
    } else {
        edep->flags = framed ? QRTS_DIST_EXT_DFLAG_HDR : 0;
        edep->heap_size = -1;
        // No reference is taken here on the entry, nor on binp below, so edep is valid only while
        // the caller keeps both alive. qrts_make_dist_ext_copy takes the references for a message
        // that has to wait.
        edep->dep = dep;
        edep->mld = dep->mld;
        edep->connection_id = connection_id;
        edep->attab_size = 0;
        QrtsDistExternalData* d = &edep->data[0];
        *d = QrtsDistExternalData{0, 1, ep, end, binp};
        const int kind = ep[1];
        const bool fragments = dflags & QRTS_DFLAG_FRAGMENTS;
        if (!framed) {
            // Without a header the read position stays at the control
            // message's version byte; a header byte is not allowed.
            if (kind == EXT_DIST_HEADER || kind == EXT_DIST_FRAG_HEADER || kind == EXT_DIST_FRAG_CONT)
                fault = FAULT_BAD_HEADER;
        } else if (kind == EXT_DIST_FRAG_CONT && fragments) {
            // The 18 bytes include the two already looked at; a header with nothing after it is
            // accepted as an empty fragment.
            if (end - ep < QRTS_DIST_FRAG_CONT_SIZE) {
                fault = FAULT_BAD_HEADER;
            } else {
                d->seq_id = ext_get64(ep + 2);
                d->frag_id = ext_get64(ep + 10);
                d->extp = ep + QRTS_DIST_FRAG_CONT_SIZE;
                res = QRTS_DIST_EXT_CONT;
            }
        } else if (kind == EXT_DIST_HEADER || (kind == EXT_DIST_FRAG_HEADER && fragments)) {
            const byte* p = ep + 2;
            if (kind == EXT_DIST_FRAG_HEADER) {
                if (end - p < 16) {
                    p = nullptr;
                } else {
                    d->seq_id = ext_get64(p);
                    d->frag_id = ext_get64(p + 8);
                    p += 16;
                }
            }
            if (p)
                p = parse_atom_refs(edep, p, end, cache);
            if (p)
                d->extp = p;
            else
                fault = FAULT_BAD_HEADER;
        } else {
            fault = FAULT_BAD_HEADER;
        }
    }
    qthr_rwmutex_runlock(&dep->rwmtx);

    switch (fault) {
    case FAULT_NONE:
        return res;
    // Too short to hold even a version and a kind byte: nothing is logged, but the connection is
    // killed like for the other faults.
    case FAULT_SHORT:
        break;
    case FAULT_INCOMPATIBLE:
        report_incompatible(dep);
        break;
    case FAULT_BAD_HEADER:
        report_bad_header(dep, start, end);
        break;
    }
    qrts_kill_dist_connection(dep, connection_id);
    return QRTS_DIST_EXT_BAD;
}
