// tcp_inet receiving: reading the connected socket into the port's input
// buffer, finding packet boundaries with the packet parser and delivering
// each packet as a message (active), as the answer to a RECV (passive) or
// as port data; UNRECV; the HTTP and TLS packets as terms; read errors and
// the end of the stream.
//
// The input buffer: i_buf holds i_bufsz bytes; [i_ptr_start, i_ptr) is read
// and not yet delivered; i_remain is what the current packet still lacks
// when its length is known (0 otherwise).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drivers/common/qrts_inet_int.h"
#include "drux/port/qrts_packet_parser.h"

// Needs an input buffer; offsets are taken from here because the buffer may be replaced by a
// larger one.
static char* buf_base(TcpDescriptor* desc) { return desc->i_buf->orig_bytes; }

// Bytes to read before the framing can tell a packet's length, with
// read-ahead off; 0 with read-ahead on (read what there is).
static int tcp_min_read(TcpDescriptor* desc)
{
    // Raw data has no packet boundary to overrun, so it reads what there is even with read-ahead
    // off.
    if (!(desc->tcp_add_flags & TCP_ADDF_NO_READ_AHEAD) || desc->inet.htype == PACKET_RAW)
        return 0;
    int h;
    switch (desc->inet.htype) {
    case PACKET_1:
        h = 1;
        break;
    case PACKET_2:
    case PACKET_ASN1:
        h = 2;
        break;
    case PACKET_4:
    case PACKET_SUNRM:
    case PACKET_TPKT:
        h = 4;
        break;
    case PACKET_CDR:
        h = 12;
        break;
    case PACKET_FCGI:
        h = 8;
        break;
    case PACKET_SSL_TLS:
        h = 5;
        break;
    default:
        // The other types have no fixed-size header, so they are read one byte at a time so as not
        // to take anything beyond the packet's end.
        return 1;
    }
    int n = desc->i_buf ? (int)(desc->i_ptr - desc->i_ptr_start) : 0;
    // A PACKET_4 port holding 1 byte asks for 3 more to complete the header. If the header is in
    // and the length still isn't known, it goes on byte by byte.
    return n < h ? h - n : 1;
}

// Room for len unread bytes from i_ptr_start on.
static int tcp_expand_buffer(TcpDescriptor* desc, int len)
{
    // Bytes already delivered still take up room at the front, so they count. With i_ptr_start 100
    // bytes in and len 500, the buffer must hold 600.
    int before = (int)(desc->i_ptr_start - buf_base(desc));
    int need = len + before;
    if (desc->i_bufsz >= need)
        return 0;
    // The binary may be larger than the i_bufsz in use, and then raising i_bufsz is enough.
    // Otherwise it is reallocated, which can move it, so both pointers are kept as offsets and set
    // again.
    if (desc->i_buf->orig_size < need) {
        long start = desc->i_ptr_start - buf_base(desc), end = desc->i_ptr - buf_base(desc);
        QmbDrvBinary* nb = driver_realloc_binary(desc->i_buf, need);
        if (!nb)
            return -1;
        desc->i_buf = nb;
        desc->i_ptr_start = nb->orig_bytes + start;
        desc->i_ptr = nb->orig_bytes + end;
    }
    desc->i_bufsz = need;
    return 0;
}

// Moves the unread bytes to the start of the buffer.
static void tcp_restart_input(TcpDescriptor* desc)
{
    char* base = buf_base(desc);
    if (desc->i_ptr_start == base)
        return;
    // The old and new places can overlap, so this takes memmove. It turns the room of delivered
    // packets at the front into free room at the end.
    size_t n = (size_t)(desc->i_ptr - desc->i_ptr_start);
    memmove(base, desc->i_ptr_start, n);
    desc->i_ptr_start = base;
    desc->i_ptr = base + n;
}

// How many more bytes the next packet needs: 0 when it is complete (*len
// its length), -1 for bad data or a packet the buffer cannot take. *len is
// the packet's length when known, else 0.
static int tcp_remain(TcpDescriptor* desc, int* len)
{
    InetDescriptor* d = &desc->inet;
    int n = (int)(desc->i_ptr - desc->i_ptr_start);
    // The length counts the framing header. A PACKET_4 header announcing 10 bytes gives 14; with 6
    // bytes read so far the result is 8 and len is 14.
    int tlen = packet_get_length(d->htype, desc->i_ptr_start, (unsigned)n, d->psize, (unsigned)desc->i_bufsz,
                                 d->delimiter, &desc->http_state);
    if (tlen > 0) {
        *len = tlen;
        if (n < tlen) {
            // The buffer is made large enough for the whole packet now, so that later reads can
            // fill in the rest without looking at the framing again.
            if (tcp_expand_buffer(desc, tlen) < 0)
                return -1;
            return tlen - n;
        }
        return 0;
    }
    if (tlen < 0)
        return -1;
    *len = 0;
    int r = tcp_min_read(desc);
    if (r == 0) {
        // With read-ahead on and the length unknown, the answer is the free room. In a full
        // 1460-byte buffer with 400 unread bytes, moving those to the front frees 1060, which is
        // what used - n gives.
        int used = (int)(desc->i_ptr - buf_base(desc));
        if (used == desc->i_bufsz) {
            if (n == used) {
                // A whole buffer and still no packet: grow to the largest
                // packet allowed, if that is more.
                if (d->psize == 0 || (int)d->psize <= used || tcp_expand_buffer(desc, (int)d->psize) < 0)
                    return -1;
                return (int)d->psize - used;
            }
            r = used - n;
        } else {
            r = desc->i_bufsz - used;
        }
    }
    // Done in the cases where the length is still unknown, so the packet has the most room to
    // grow.
    tcp_restart_input(desc);
    return r;
}

// --- delivering

// Sends a packet term built by spec[0..n): {Tag, Port, Packet} when active,
// else the answer of the pending RECV.
static int deliver_packet_term(TcpDescriptor* desc, QmbDrvTermData tag, QmbDrvTermData* packet, int n)
{
    InetDescriptor* d = &desc->inet;
    // The arrays that callers build hold at most 48 entries and 6 are added around them here, so
    // 160 is enough. A new caller with a longer term has to keep within this.
    QmbDrvTermData spec[160];
    // An active port sends the packet as a message of its own. A passive one wraps it as {ok,
    // Packet} for the waiting RECV and does not use tag, which is why passive callers may pass 0.
    if (d->active) {
        int i = 0;
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = tag;
        spec[i++] = DRV_TERM_PORT;
        spec[i++] = d->dport;
        memcpy(spec + i, packet, (size_t)n * sizeof *spec);
        i += n;
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 3;
        return driver_output_term(d->port, spec, i);
    }
    int id;
    QmbDrvTermData caller;
    // With no RECV pending there is nobody to answer; the -1 reaches tcp_deliver, which stops
    // there.
    if (deq_async_w_tmo(d, &id, &caller, nullptr, nullptr, nullptr) < 0)
        return -1;
    int i = 0;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.ok;
    memcpy(spec + i, packet, (size_t)n * sizeof *spec);
    i += n;
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 2;
    return send_async_result(d, caller, id, spec, i);
}

// A string of the HTTP line: a list (http, httph) or a binary (the _bin
// types).
static int http_string(TcpDescriptor* desc, QmbDrvTermData* spec, int i, const char* s, int len)
{
    // Writes three entries and returns the next free index, as do the other spec builders. The
    // term holds a pointer into the packet, so the message must be sent before the input buffer is
    // moved or released.
    bool bin = desc->inet.htype == PACKET_HTTP_BIN || desc->inet.htype == PACKET_HTTPH_BIN;
    spec[i++] = bin ? DRV_TERM_BUFFER_BINARY : DRV_TERM_STRING;
    spec[i++] = (QmbDrvTermData)s;
    spec[i++] = (QmbDrvTermData)len;
    return i;
}

// Adds the tuple {Major, Minor}, six entries in all; the TLS delivery uses it too.
static int http_version(QmbDrvTermData* spec, int i, int major, int minor)
{
    spec[i++] = DRV_TERM_INT;
    spec[i++] = (QmbDrvTermData)(intptr_t)major;
    spec[i++] = DRV_TERM_INT;
    spec[i++] = (QmbDrvTermData)(intptr_t)minor;
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 2;
    return i;
}

// Builds {http_response, Version, Status, Phrase}. The parser callbacks get the descriptor back
// through arg and return the result of the delivery.
static int http_response_inetdrv(void* arg, int major, int minor, int status, const char* phrase, int phrase_len)
{
    TcpDescriptor* desc = (TcpDescriptor*)arg;
    QmbDrvTermData spec[32];
    int i = 0;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.http_response;
    i = http_version(spec, i, major, minor);
    spec[i++] = DRV_TERM_INT;
    spec[i++] = (QmbDrvTermData)(intptr_t)status;
    i = http_string(desc, spec, i, phrase, phrase_len);
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 4;
    return deliver_packet_term(desc, inet_atoms.http, spec, i);
}

static int http_uri(TcpDescriptor* desc, QmbDrvTermData* spec, int i, const PacketHttpUri* uri)
{
    // Each kind becomes one term, so the request tuple has the same size whatever its URI: an
    // atom, a string, or a tuple starting with an atom that names the kind.
    switch (uri->kind) {
    case PACKET_URI_STAR:
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.star;
        return i;
    case PACKET_URI_STRING:
        return http_string(desc, spec, i, uri->s1_ptr, uri->s1_len);
    case PACKET_URI_ABS_PATH:
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.abs_path;
        i = http_string(desc, spec, i, uri->s1_ptr, uri->s1_len);
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 2;
        return i;
    case PACKET_URI_SCHEME:
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.scheme;
        i = http_string(desc, spec, i, uri->s1_ptr, uri->s1_len);
        i = http_string(desc, spec, i, uri->s2_ptr, uri->s2_len);
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 3;
        return i;
    // The two kinds with a full address share this 5-tuple and differ in the http or https atom. A
    // port of 0 means that none was given and becomes undefined.
    default:
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.absoluteURI;
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = uri->kind == PACKET_URI_HTTP ? inet_atoms.http : inet_atoms.https;
        i = http_string(desc, spec, i, uri->s1_ptr, uri->s1_len);
        if (uri->port) {
            spec[i++] = DRV_TERM_INT;
            spec[i++] = (QmbDrvTermData)(intptr_t)uri->port;
        } else {
            spec[i++] = DRV_TERM_ATOM;
            spec[i++] = inet_atoms.undefined;
        }
        i = http_string(desc, spec, i, uri->s2_ptr, uri->s2_len);
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 5;
        return i;
    }
}

static int http_request_inetdrv(void* arg, const PacketHttpAtom* method, const char* meth_ptr, int meth_len,
                                const PacketHttpUri* uri, int major, int minor)
{
    TcpDescriptor* desc = (TcpDescriptor*)arg;
    QmbDrvTermData spec[48];
    int i = 0;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.http_request;
    // A method the parser knows comes as a ready atom. Any other goes out as text, so no atom is
    // made from what the peer sent.
    if (method) {
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = method->atom;
    } else {
        i = http_string(desc, spec, i, meth_ptr, meth_len);
    }
    i = http_uri(desc, spec, i, uri);
    i = http_version(spec, i, major, minor);
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 4;
    return deliver_packet_term(desc, inet_atoms.http, spec, i);
}

static int http_eoh_inetdrv(void* arg)
{
    // The end of the headers has no data of its own, so the packet is the bare atom.
    QmbDrvTermData spec[] = {DRV_TERM_ATOM, inet_atoms.http_eoh};
    return deliver_packet_term((TcpDescriptor*)arg, inet_atoms.http, spec, 2);
}

static int http_header_inetdrv(void* arg, const PacketHttpAtom* name, const char* name_ptr, int name_len,
                               const char* oname_ptr, int oname_len, const char* value_ptr, int value_len)
{
    TcpDescriptor* desc = (TcpDescriptor*)arg;
    QmbDrvTermData spec[32];
    int i = 0;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.http_header;
    spec[i++] = DRV_TERM_INT;
    // Known header names are numbered from 1, leaving 0 for one the parser does not know: index 0
    // goes out as 1. The name follows as an atom or as text, and the spelling in oname goes along
    // in both cases.
    spec[i++] = (QmbDrvTermData)(intptr_t)(name ? name->index + 1 : 0);
    if (name) {
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = name->atom;
    } else {
        i = http_string(desc, spec, i, name_ptr, name_len);
    }
    i = http_string(desc, spec, i, oname_ptr, oname_len);
    i = http_string(desc, spec, i, value_ptr, value_len);
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 5;
    return deliver_packet_term(desc, inet_atoms.http, spec, i);
}

// Serves both as the parser's callback and as the fallback in deliver_body, which passes the whole
// packet when parsing fails.
static int http_error_inetdrv(void* arg, const char* buf, int len)
{
    TcpDescriptor* desc = (TcpDescriptor*)arg;
    QmbDrvTermData spec[8];
    int i = 0;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.http_error;
    i = http_string(desc, spec, i, buf, len);
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 2;
    return deliver_packet_term(desc, inet_atoms.http, spec, i);
}

static int ssl_tls_inetdrv(void* arg, unsigned type, unsigned major, unsigned minor, const char* data, int len,
                           const char* prefix, int plen)
{
    TcpDescriptor* desc = (TcpDescriptor*)arg;
    InetDescriptor* d = &desc->inet;
    // The prefix and the record's data lie apart, so they are joined in a new binary: a 5-byte
    // prefix and 100 bytes of data make one of 105.
    QmbDrvBinary* bin = driver_alloc_binary(plen + len);
    if (!bin)
        return async_error_am(d, inet_atoms.enomem);
    memcpy(bin->orig_bytes, prefix, (size_t)plen);
    memcpy(bin->orig_bytes + plen, data, (size_t)len);
    QmbDrvTermData spec[32];
    int i = 0;
    int r;
    // An active port gets {ssl_tls, Port, Type, {Major, Minor}, Data} as the whole message, so it
    // is sent directly rather than wrapped by deliver_packet_term. The passive branch puts the
    // same tuple inside {ok, ...}.
    if (d->active) {
        QmbDrvTermData s[] = {DRV_TERM_ATOM,   inet_atoms.ssl_tls, DRV_TERM_PORT, d->dport, DRV_TERM_INT, type,
                              DRV_TERM_INT,    major,              DRV_TERM_INT,  minor,    DRV_TERM_TUPLE, 2,
                              DRV_TERM_BINARY, (QmbDrvTermData)bin, (QmbDrvTermData)(plen + len), 0,
                              DRV_TERM_TUPLE,  5};
        r = driver_output_term(d->port, s, (int)(sizeof s / sizeof *s));
    } else {
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.ssl_tls;
        spec[i++] = DRV_TERM_PORT;
        spec[i++] = d->dport;
        spec[i++] = DRV_TERM_INT;
        spec[i++] = type;
        i = http_version(spec, i, (int)major, (int)minor);
        spec[i++] = DRV_TERM_BINARY;
        spec[i++] = (QmbDrvTermData)bin;
        spec[i++] = (QmbDrvTermData)(plen + len);
        spec[i++] = 0;
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = 5;
        r = deliver_packet_term(desc, 0, spec, i);
    }
    // This gives up only the reference taken by the allocation, and must wait until the term has
    // been sent from it.
    driver_free_binary(bin);
    return r;
}

// Filled by position, in the order of the PacketCallbacks members.
static const PacketCallbacks packet_callbacks_inet = {http_response_inetdrv, http_request_inetdrv,
                                                      http_eoh_inetdrv,      http_header_inetdrv,
                                                      http_error_inetdrv,    ssl_tls_inetdrv};

// One packet's body (its framing header taken off) to the process or as
// port data; bin is the buffer when it is handed out without a copy.
static int deliver_body(TcpDescriptor* desc, const char* packet, int plen, const char* body, int blen,
                        QmbDrvBinary* bin)
{
    InetDescriptor* d = &desc->inet;
    long offset = bin ? body - bin->orig_bytes : 0;
    if (!d->deliver) {
        // As port data, mode 0 sends the whole body as header bytes, and so does a body shorter
        // than hsz. Otherwise hsz bytes go as header and the rest as a binary: with hsz 2, a
        // 10-byte body splits into 2 and 8.
        bool header_all = d->mode == 0 || (unsigned)blen < d->hsz;
        if (bin && !header_all)
            return driver_output_binary(d->port, (char*)body, (QmbDrvSizeT)d->hsz, bin, offset + d->hsz,
                                        blen - (long)d->hsz);
        if (header_all)
            return driver_output2(d->port, (char*)body, blen, nullptr, 0);
        if (d->hsz == 0)
            return driver_output(d->port, (char*)body, blen);
        return driver_output2(d->port, (char*)body, (QmbDrvSizeT)d->hsz, (char*)body + d->hsz,
                              blen - (long)d->hsz);
    }
    switch (d->htype) {
    case PACKET_HTTP:
    case PACKET_HTTPH:
    case PACKET_HTTP_BIN:
    case PACKET_HTTPH_BIN: {
        // A line that cannot be parsed is still handed to the owner, as an http_error with its
        // text, so it does not end the connection.
        int r = packet_parse_http(packet, plen, &desc->http_state, &packet_callbacks_inet, desc);
        if (r < 0)
            r = http_error_inetdrv(desc, packet, plen);
        return r;
    }
    case PACKET_SSL_TLS: {
        int r = packet_parse_ssl(packet, plen, &packet_callbacks_inet, desc);
        // 0 means that no callback delivered the packet; it then goes out as plain data below. Any
        // other value is the result of a delivery already made and must not be followed by a
        // second one.
        if (r != 0)
            return r;
        break;
    }
    default:
        break;
    }
    QmbDrvTermData spec[16];
    int i = inet_data_spec(d, spec, 0, body, bin, offset, blen);
    if (d->active) {
        // Six entries go around the data spec, whose array holds 16, so 24 is enough.
        QmbDrvTermData msg[24];
        int k = 0;
        msg[k++] = DRV_TERM_ATOM;
        msg[k++] = inet_atoms.tcp;
        msg[k++] = DRV_TERM_PORT;
        msg[k++] = d->dport;
        memcpy(msg + k, spec, (size_t)i * sizeof *spec);
        k += i;
        msg[k++] = DRV_TERM_TUPLE;
        msg[k++] = 3;
        return driver_output_term(d->port, msg, k);
    }
    return deliver_packet_term(desc, 0, spec, i);
}

// Delivers the packet of len bytes at the front of the input, or finds its length first when len
// is 0, then goes on with further complete packets while the port is active. Returns the number
// delivered, 0 when more bytes are needed, or -1 on failure.
int tcp_deliver(TcpDescriptor* desc, int len)
{
    InetDescriptor* d = &desc->inet;
    int count = 0;
    if (len == 0) {
        // A positive i_remain means that the current packet is known to be incomplete, so there is
        // no use in asking the parser again.
        if (!desc->i_buf || desc->i_remain > 0)
            return 0;
        int r = tcp_remain(desc, &len);
        if (r < 0)
            return -1;
        if (r > 0) {
            if (len > 0)
                desc->i_remain = r;
            return 0;
        }
    }
    while (len > 0) {
        inet_input_count(d, (uint64_t)len);
        const char* packet = desc->i_ptr_start;
        const char* body = packet;
        int blen = len;
        // Only these four types have something taken off. The body is a view into the packet,
        // while len stays the full size by which the input advances. Other types, such as
        // PACKET_ASN1, keep their header.
        switch (d->htype) {
        case PACKET_1:
            body += 1;
            blen -= 1;
            break;
        case PACKET_2:
            body += 2;
            blen -= 2;
            break;
        case PACKET_4:
            body += 4;
            blen -= 4;
            break;
        case PACKET_FCGI:
            // Byte 6 of a FastCGI record header is the padding length. The padding at the end is
            // cut off and the 8-byte header stays.
            blen -= (unsigned char)packet[6];
            break;
        default:
            break;
        }
        int r;
        // Packets below about three quarters of the buffer are copied out and the buffer is kept.
        // With 1460 bytes the limit is 1095: a packet of 1000 is copied, one of 1200 goes out in
        // the buffer.
        if (len < desc->i_bufsz - desc->i_bufsz / 4) {
            r = deliver_body(desc, packet, len, body, blen, nullptr);
            desc->i_ptr_start += len;
        } else {
            // A large packet goes out in the buffer itself; what follows it
            // moves to a new buffer.
            QmbDrvBinary* bin = desc->i_buf;
            r = deliver_body(desc, packet, len, body, blen, bin);
            const char* rest = desc->i_ptr_start + len;
            int n = (int)(desc->i_ptr - rest);
            if (n > 0) {
                // The old buffer is now shared with the receiver of the packet, so nothing more
                // may be read into it. The bytes of the next packet are copied to a new one before
                // the old reference is released.
                QmbDrvBinary* nb = alloc_buffer(desc->i_bufsz);
                if (!nb) {
                    release_buffer(bin);
                    // Cleared first because tcp_clear_input releases i_buf, and this buffer has
                    // just been released.
                    desc->i_buf = nullptr;
                    tcp_clear_input(desc);
                    return -1;
                }
                memcpy(nb->orig_bytes, rest, (size_t)n);
                desc->i_buf = nb;
                desc->i_ptr_start = nb->orig_bytes;
                desc->i_ptr = nb->orig_bytes + n;
                release_buffer(bin);
            } else {
                // Nothing follows the packet, so making the pointers equal lets the common code
                // below release the buffer.
                desc->i_ptr_start = desc->i_ptr;
            }
        }
        if (r < 0)
            return -1;
        count++;
        // Counted after each packet and before active is tested below, so that a port which turns
        // passive here does not get the next packet from the buffer.
        inet_count_active(d, inet_atoms.tcp_passive);
        if (desc->i_ptr_start == desc->i_ptr)
            tcp_clear_input(desc);
        else
            desc->i_remain = 0;
        // A RECV is answered with one packet, so its timeout is removed and reading stops. Bytes
        // already read beyond it are kept, moved to the front, for the next RECV.
        if (d->active == INET_PASSIVE) {
            if (InetTimer* t = find_multi_timer(desc, 0, tcp_inet_recv_timeout))
                remove_multi_timer(desc, t);
            sock_select(d, QMB_DRV_READ, 0);
            if (desc->i_buf)
                tcp_restart_input(desc);
            break;
        }
        // Still active, so the buffer is searched for another packet. With len left at 0, because
        // the buffer is gone or the packet incomplete, the loop ends.
        len = 0;
        if (desc->i_buf) {
            r = tcp_remain(desc, &len);
            if (r < 0)
                return -1;
            if (r > 0) {
                if (len > 0)
                    desc->i_remain = r;
                len = 0;
            }
        }
    }
    return count;
}

// --- errors and the end of the stream

void tcp_release_busy(TcpDescriptor* desc)
{
    if (desc->busy_on_send) {
        // The timeout of a blocked send must go along with the busy mark, or it would fire later
        // for a send that is no longer waiting.
        if (InetTimer* t = find_multi_timer(desc, 0, tcp_inet_send_timeout))
            remove_multi_timer(desc, t);
        desc->busy_on_send = 0;
    }
    desc->inet.state &= ~INET_F_BUSY;
    set_busy_port(desc->inet.port, 0);
}

// A busy port's waiting command and a sendfile learn that the connection
// is gone.
static void end_waiting_sends(TcpDescriptor* desc, QmbDrvTermData reason, bool mark_close)
{
    if (desc->inet.state & INET_F_BUSY) {
        // The queued bytes can no longer reach the peer. They are dropped before the port stops
        // being busy, and the reply is closed, whichever error ended the read.
        tcp_clear_output(desc);
        tcp_release_busy(desc);
        inet_reply_error_am(&desc->inet, inet_atoms.closed);
    } else if (mark_close && !(desc->tcp_add_flags & TCP_ADDF_SENDFILE)) {
        desc->tcp_add_flags |= TCP_ADDF_DELAYED_CLOSE_SEND;
    }
    if (desc->tcp_add_flags & TCP_ADDF_SENDFILE)
        tcp_sendfile_error_message(desc, reason);
}

// The connection ended under a read: err, or the end of the stream (0).
// An active port tells its owner and exits (exit_on_close) or stops
// reading; a passive one answers its RECV and closes the socket or stops
// reading.
static int tcp_recv_ended(TcpDescriptor* desc, int err)
{
    InetDescriptor* d = &desc->inet;
    QmbDrvTermData reason = err ? inet_errno_atom(err) : inet_atoms.closed;
    // Done before the branches below, since driver_exit or tcp_desc_close would leave nothing to
    // answer the senders from.
    end_waiting_sends(desc, reason, err == 0);
    if (d->active) {
        tcp_clear_input(desc);
        if (err)
            tcp_error_message(desc, reason);
        tcp_send_closed(desc);
        if (d->exitf)
            driver_exit(d->port, err);
        else
            sock_select(d, QMB_DRV_READ, 0);
    } else {
        // The RECV timeout is dropped before the answer, so that the same request is not answered
        // a second time with timeout.
        clean_multi_timers(desc);
        tcp_clear_input(desc);
        if (d->exitf)
            tcp_desc_close(desc);
        else
            sock_select(d, QMB_DRV_READ, 0);
        async_error_am_all(d, reason);
    }
    // The result is -1 in both modes, which tells tcp_ctl_recv that the request has been dealt
    // with and must not wait for more.
    return -1;
}

int tcp_recv_error(TcpDescriptor* desc, int err)
{
    if (err == EAGAIN || err == EWOULDBLOCK)
        return 0;
    return tcp_recv_ended(desc, err);
}

static int tcp_recv_closed(TcpDescriptor* desc) { return tcp_recv_ended(desc, 0); }

// --- reading

int tcp_recv(TcpDescriptor* desc, int request_len)
{
    InetDescriptor* d = &desc->inet;
    int nread;
    if (!desc->i_buf) {
        // A RECV of a given length gets a buffer of just that size, so nothing beyond it is read;
        // otherwise the configured size is used.
        int size = request_len > 0 ? request_len : d->bufsz;
        desc->i_buf = alloc_buffer(size);
        if (!desc->i_buf)
            return -1;
        desc->i_bufsz = size;
        desc->i_ptr_start = desc->i_ptr = desc->i_buf->orig_bytes;
        if (request_len > 0) {
            desc->i_remain = nread = request_len;
        } else {
            desc->i_remain = 0;
            nread = tcp_min_read(desc);
            if (nread == 0)
                nread = size;
        }
    } else if (request_len == 0) {
        // A packet of known length goes on where the last read stopped. With i_remain at 0, bytes
        // left from an earlier read may already hold a whole packet, so the framing is asked
        // before the socket.
        nread = desc->i_remain;
        if (nread == 0) {
            int len;
            nread = tcp_remain(desc, &len);
            if (nread < 0)
                return tcp_recv_error(desc, EMSGSIZE);
            if (nread == 0)
                return tcp_deliver(desc, len);
            if (len > 0)
                desc->i_remain = nread;
        }
    } else {
        int n = (int)(desc->i_ptr - desc->i_ptr_start);
        if (n >= request_len)
            return tcp_deliver(desc, request_len);
        if (tcp_expand_buffer(desc, request_len) < 0)
            return tcp_recv_error(desc, ENOMEM);
        // If 100 bytes are asked for and 40 are already there, 60 are read. The request was given
        // room for all 100 just above.
        desc->i_remain = nread = request_len - n;
    }
    for (;;) {
        // What the framing asks for may be more than the room left, so each read is cut to what
        // fits behind i_ptr.
        int space = desc->i_bufsz - (int)(desc->i_ptr - buf_base(desc));
        if (nread > space)
            nread = space;
        ssize_t n = recv(d->s, desc->i_ptr, (size_t)nread, 0);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return 0;
            // Without the show_econnreset option a reset by the peer looks like an ordinary close
            // to the owner.
            if (err == ECONNRESET && !(desc->tcp_add_flags & TCP_ADDF_SHOW_ECONNRESET))
                return tcp_recv_closed(desc);
            return tcp_recv_error(desc, err);
        }
        if (n == 0)
            return tcp_recv_closed(desc);
        desc->i_ptr += n;
        if (desc->i_remain > 0) {
            desc->i_remain -= (int)n;
            // Reads are limited to i_remain, so at 0 the unread bytes are exactly one packet and
            // their number is its length. While some are lacking, the function returns and waits
            // for the next event rather than reading again.
            if (desc->i_remain == 0)
                return tcp_deliver(desc, (int)(desc->i_ptr - desc->i_ptr_start));
            return 0;
        }
        int len;
        // The length was unknown, so the framing is tried after each read. If it needs more, the
        // loop reads again at once, until a packet is complete or the socket would block.
        nread = tcp_remain(desc, &len);
        if (nread < 0)
            return tcp_recv_error(desc, EMSGSIZE);
        if (nread == 0)
            return tcp_deliver(desc, len);
        if (len > 0)
            desc->i_remain = nread;
    }
}

int tcp_inet_recv_timeout(TcpDescriptor* desc, QmbDrvTermData)
{
    sock_select(&desc->inet, QMB_DRV_READ, 0);
    // Bytes already read stay in the buffer for the next RECV. That one may ask for another
    // length, so the count for the old request must not be carried over.
    desc->i_remain = 0;
    async_error_am(&desc->inet, inet_atoms.timeout);
    return 0;
}

QmbDrvSSizeT tcp_ctl_recv(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    if (!IS_CONNECTED(d)) {
        if (desc->tcp_add_flags & TCP_ADDF_DELAYED_CLOSE_RECV) {
            // The end of the stream came before this RECV and is told now, as econnreset if a
            // reset was noted and closed otherwise. The flags are cleared, so the RECV after this
            // one gets enotconn.
            desc->tcp_add_flags &= ~(TCP_ADDF_DELAYED_CLOSE_RECV | TCP_ADDF_DELAYED_CLOSE_SEND);
            if (desc->tcp_add_flags & TCP_ADDF_DELAYED_ECONNRESET) {
                desc->tcp_add_flags &= ~TCP_ADDF_DELAYED_ECONNRESET;
                return ctl_error(ECONNRESET, rbuf, rsize);
            }
            return ctl_xerror("closed", rbuf, rsize);
        }
        return ctl_error(ENOTCONN, rbuf, rsize);
    }
    // An active port gets its packets as messages, so RECV is refused. The request is two 4-byte
    // numbers, the timeout and the length.
    if (d->active || len != 8)
        return ctl_error(EINVAL, rbuf, rsize);
    int timeout = (int)get_int32(buf);
    uint32_t n = get_int32(buf + 4);
    INET_DBG(d, "tcp_inet_ctl(recv) -> timeout: %d, n: %u", timeout, n);
    // With framing the packets decide the length, so a count is accepted only for raw data; 0
    // there means whatever has come.
    if (d->htype != PACKET_RAW && n != 0)
        return ctl_error(EINVAL, rbuf, rsize);
    if (n > TCP_MAX_PACKET_SIZE)
        return ctl_error(ENOMEM, rbuf, rsize);
    char id[2];
    // The operation must be entered before tcp_recv, which may find a whole packet in the buffer
    // and answer it at once.
    if (enq_async(d, id, INET_REQ_RECV, timeout, nullptr) < 0)
        return ctl_error(EALREADY, rbuf, rsize);
    if ((d->iflags & INET_IGNORED) || tcp_recv(desc, (int)n) == 0) {
        // Nothing complete yet. A timeout of 0 only polls and is answered now, a positive one gets
        // a list timer, and a negative one waits without limit for the read event.
        if (timeout == 0) {
            async_error_am(d, inet_atoms.timeout);
        } else {
            if (timeout > 0)
                add_multi_timer(desc, d->op_head ? d->op_head->caller : 0, timeout, tcp_inet_recv_timeout);
            sock_select(d, QMB_DRV_READ, 1);
        }
    }
    return ctl_reply(1, id, 2, rbuf, rsize);
}

// Puts bytes back in front of the unread input, so that they are the next to be delivered.
QmbDrvSSizeT tcp_ctl_unrecv(InetDescriptor* d, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    TcpDescriptor* desc = (TcpDescriptor*)d;
    if (!IS_CONNECTED(d))
        return ctl_error(ENOTCONN, rbuf, rsize);
    if (desc->i_buf) {
        long front = desc->i_ptr_start - buf_base(desc);
        // Room left by delivered bytes is used when there is enough. With 3 bytes free in front
        // and 10 to put back, a new buffer takes the 10 and then the unread bytes; i_bufsz grows
        // by 10, so the space behind them does not shrink.
        if (front < (long)len) {
            long unread = desc->i_ptr - desc->i_ptr_start;
            QmbDrvBinary* nb = alloc_buffer(desc->i_bufsz + len);
            if (!nb)
                return ctl_error(ENOMEM, rbuf, rsize);
            memcpy(nb->orig_bytes, buf, (size_t)len);
            memcpy(nb->orig_bytes + len, desc->i_ptr_start, (size_t)unread);
            release_buffer(desc->i_buf);
            desc->i_buf = nb;
            desc->i_bufsz += (int)len;
            desc->i_ptr_start = nb->orig_bytes;
            desc->i_ptr = nb->orig_bytes + len + unread;
        } else {
            desc->i_ptr_start -= len;
            memcpy(desc->i_ptr_start, buf, (size_t)len);
        }
    } else if (len > 0) {
        desc->i_buf = alloc_buffer(len);
        if (!desc->i_buf)
            return ctl_error(ENOMEM, rbuf, rsize);
        memcpy(desc->i_buf->orig_bytes, buf, (size_t)len);
        desc->i_bufsz = (int)len;
        desc->i_ptr_start = desc->i_buf->orig_bytes;
        desc->i_ptr = desc->i_ptr_start + len;
    }
    // The front of the input has changed, so a count made for the old packet no longer holds and
    // the framing has to be read again. An active port does that at once, as no RECV will come to
    // start it.
    desc->i_remain = 0;
    if (d->active)
        tcp_deliver(desc, 0);
    return ctl_ok(rbuf, rsize);
}
