// The inet driver's common part: registration of tcp_inet and udp_inet,
// the descriptor's life, the control-request envelope and the requests
// that open, adopt, bind, name and close a socket, request and reply
// addresses, the pending-operation queue, replies and messages, input
// buffers and the statistics.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/qrts_printf.h"
#include "drivers/common/qrts_inet_drv.h"
#include "drivers/common/qrts_inet_int.h"
#include "drux/qmb_term.h"
#include "sys/posix/qrts_errno_id.h"
#include "sys/posix/qrts_exit.h"

// Control requests enter at inet_dispatch, which takes the request base off the command, tries the
// calling driver's own table and then falls through to inet_ctl and on to inet_info_ctl; handlers
// answer in the reply buffer through ctl_reply. Results that come later are sent as messages:
// enq_async records who waits and the async_ functions empty that slot, while inet_init_caller and
// the inet_reply_ functions do the same for port commands. All of this hangs on the InetDescriptor
// made by inet_start, whose defaults use the atoms inet_init fills in, so inet_init has to run
// first.
InetAtoms inet_atoms;
int inet_iov_max;

// Finds the calling thread's InetBufferStack; inet_init creates the key before either socket
// driver is registered, so the buffer functions can rely on it.
static QmbDrvTSDKey buffer_stack_key;

static const struct {
    unsigned req;
    const char* name;
} req_names[] = {
#define INET_REQ_X(no, name, text) {no, text},
    INET_REQ_LIST(INET_REQ_X)
#undef INET_REQ_X
};

// Linear search of the table above, for trace texts; an unknown number gives null, so a caller
// printing the result must know that the request is listed.
const char* inet_req_name(unsigned req)
{
    for (const auto& r : req_names)
        if (r.req == req)
            return r.name;
    return nullptr;
}

// --- registration

static int inet_init(void)
{
    int result = -1;
    long iov = sysconf(_SC_IOV_MAX);
    // sysconf gives -1 both for "no fixed limit" and for an error; 1024 is used in either case.
    inet_iov_max = iov < 0 ? 1024 : (int)iov;
    // The order matters: the buffer key and the atoms must exist before the two drivers are
    // registered, since a port started afterwards uses them at once. If the key cannot be created,
    // neither driver is registered and the result stays -1.
    if (qmb_drv_tsd_key_create("inet_buffer_stack_key", &buffer_stack_key) == 0) {
#define INET_ATOM_X(name) inet_atoms.name = driver_mk_atom((char*)#name);
        INET_ATOM_LIST(INET_ATOM_X)
#undef INET_ATOM_X
        inet_atoms.star = driver_mk_atom((char*)"*");
        add_driver_entry(&tcp_inet_driver_entry);
        add_driver_entry(&udp_inet_driver_entry);
        result = 0;
    }
    // Done on success and on failure alike, so the "inet" entry does not outlast its own init.
    remove_driver_entry(&inet_driver_entry);
    return result;
}

QmbDrvEntry inet_driver_entry = {
    inet_init, nullptr, nullptr, nullptr, nullptr, nullptr, "inet", nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, (int)QMB_DRV_EXTENDED_MARKER, QMB_DRV_EXTENDED_MAJOR_VERSION,
    QMB_DRV_EXTENDED_MINOR_VERSION, 0, nullptr, nullptr, nullptr, nullptr,
};

// --- debug trace

void inet_debug(InetDescriptor* desc, int line, const char* format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    qrts_vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    qrts_printf("INET-DRV-DBG[%d][%d,%T] %s\r\n", line, desc->s, (Term)driver_caller(desc->port), text);
}

// --- memory

void* inet_alloc(size_t size)
{
    // Callers use the result unchecked, because running out of memory ends the runtime here
    // instead of returning null.
    void* p = driver_alloc((QmbDrvSizeT)size);
    if (!p)
        qrts_exit(QRTS_EXIT_ERROR, "Out of virtual memory in malloc (%s)\n", "drivers/common/inet_drv");
    return p;
}

// --- descriptors

InetDescriptor* inet_start(QmbDrvPort port, size_t size, int protocol)
{
    // The size is the caller's, so a driver can ask for a larger structure that begins with an
    // InetDescriptor; the whole of it is zeroed, and only fields whose default is not zero are set
    // below.
    InetDescriptor* desc = (InetDescriptor*)inet_alloc(size);
    memset((void*)desc, 0, size);
    // Zero is a valid file descriptor, so "no socket" has to be -1, and it must be set after the
    // memset.
    desc->s = -1;
    desc->event = -1;
    desc->port = port;
    desc->dport = driver_mk_port(port);
    desc->bufsz = INET_DEF_BUFFER;
    desc->stype = -1;
    desc->sfamily = -1;
    desc->sprotocol = protocol;
    desc->exitf = 1;
    desc->deliver = 1;
    desc->delimiter = '\n';
    desc->caller = inet_atoms.undefined;
    desc->subscribers.pid = driver_mk_term_nil();
    QmbDrvSizeT low = INET_LOW_MSGQ_WATERMARK, high = INET_HIGH_MSGQ_WATERMARK;
    qmb_drv_busy_msgq_limits(port, &low, &high);
    return desc;
}

// Turns readiness events on or off and keeps event_mask in step. While the descriptor is lent out
// (INET_IGNORED), requests to turn events on are only noted in iflags and requests to turn them
// off are dropped; without a socket nothing happens.
void sock_select(InetDescriptor* desc, int modes, int on)
{
    if (desc->iflags & INET_IGNORED) {
        // The fd belongs to other code for now: remember what was wanted.
        if (on)
            desc->iflags |= (modes & QMB_DRV_READ ? INET_IGNORED_READ : 0) |
                            (modes & QMB_DRV_WRITE ? INET_IGNORED_WRITE : 0);
        return;
    }
    if (desc->s < 0)
        return;
    int io = modes & (QMB_DRV_READ | QMB_DRV_WRITE);
    if (on) {
        // QMB_DRV_USE goes along with every select, which marks the event as in use until
        // inet_close gives it up; event_mask records just the read and write bits.
        driver_select(desc->port, desc->event, modes | QMB_DRV_USE, 1);
        desc->event_mask |= (unsigned long)io;
    } else {
        driver_select(desc->port, desc->event, modes, 0);
        desc->event_mask &= ~(unsigned long)io;
    }
}

// Calling it again is harmless for a socket the driver owns: s is -1 and the state closed after
// the first call. Subscribers are dropped without being told.
void inet_close(InetDescriptor* desc)
{
    free_subscribers(desc);
    // An adopted descriptor (inet_ctl_fdopen) belongs to someone else, so it is only deselected.
    // QMB_DRV_USE_NO_CALLBACK keeps stop_select from closing it, and s and state stay as they
    // were.
    if (desc->dont_close) {
        if (desc->s != -1) {
            driver_select(desc->port, desc->event, QMB_DRV_READ | QMB_DRV_WRITE | QMB_DRV_USE_NO_CALLBACK, 0);
            desc->event_mask = 0;
        }
        return;
    }
    if (IS_OPEN(desc)) {
        if (desc->s != -1) {
            // A lent-out descriptor was already deselected when it was handed over, so no
            // stop_select call would come for it and it is closed directly.
            if (desc->iflags & INET_IGNORED)
                close(desc->s);
            else
                driver_select(desc->port, desc->event, QMB_DRV_USE, 0);  // stop_select closes it
            desc->s = -1;
            desc->event = -1;
            desc->event_mask = 0;
        }
        desc->state = INET_STATE_CLOSED;
    }
}

// Ends the descriptor's life: the pointer is invalid afterwards. The socket has to go first,
// because inet_close reads the descriptor.
void inet_stop(InetDescriptor* desc)
{
    inet_close(desc);
    driver_free(desc->caller_ref);
    driver_free(desc);
}

// The close waits for this callback so that the system cannot give the same descriptor number to
// another file while the old one is still being polled.
void stop_select_close(QmbDrvEvent event, void*) { close((int)event); }

// Closes the bare descriptor with no deselecting, freeing or state change, and accepts a port that
// has no data or no socket.
void inet_emergency_close(QmbDrvData data)
{
    InetDescriptor* desc = (InetDescriptor*)data;
    if (desc && desc->s != -1)
        close(desc->s);
}

// --- replies

QmbDrvSSizeT ctl_reply(int code, const char* data, QmbDrvSSizeT len, char** rbuf, QmbDrvSSizeT rsize)
{
    // The reply is one code byte (1 for ok, 0 for an error) followed by the data. It goes into the
    // caller's buffer when it fits, otherwise into a new one stored in *rbuf: with rsize 64, 63
    // data bytes still fit and 64 do not. If that allocation fails the result is -1 and *rbuf is
    // untouched.
    char* out = *rbuf;
    if (len + 1 > rsize) {
        out = (char*)driver_alloc(len + 1);
        if (!out)
            return -1;
        *rbuf = out;
    }
    out[0] = (char)code;
    if (len > 0)
        memcpy(out + 1, data, (size_t)len);
    return len + 1;
}

// INET_ERRNO_SYSTEM_LIMIT is the driver's own code rather than a system errno, so it is named here
// before the general lookup.
const char* inet_errno_name(int err)
{
    return err == INET_ERRNO_SYSTEM_LIMIT ? "system_limit" : qmb_errno_id(err);
}

QmbDrvTermData inet_errno_atom(int err) { return driver_mk_atom((char*)inet_errno_name(err)); }

QmbDrvSSizeT ctl_xerror(const char* text, char** rbuf, QmbDrvSSizeT rsize)
{
    return ctl_reply(0, text, (QmbDrvSSizeT)strlen(text), rbuf, rsize);
}

QmbDrvSSizeT ctl_error(int err, char** rbuf, QmbDrvSSizeT rsize) { return ctl_xerror(inet_errno_name(err), rbuf, rsize); }

QmbDrvSSizeT ctl_ok(char** rbuf, QmbDrvSSizeT rsize) { return ctl_reply(1, nullptr, 0, rbuf, rsize); }

QmbDrvSSizeT inet_dispatch(InetDescriptor* desc, const InetCtlEntry* table, int n, unsigned int command, char* buf,
                           QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize, const char* who)
{
    // Checked before the subtraction, which would otherwise wrap round to a huge request number.
    if (command < INET_REQ_BASE)
        return ctl_xerror("exbadport", rbuf, rsize);
    unsigned req = command - INET_REQ_BASE;
    // The driver's table is searched first, so an entry there overrides a general request with the
    // same number.
    for (int i = 0; i < n; i++)
        if (table[i].req == req) {
            INET_DBG(desc, "%s -> %s", who, inet_req_name(req));
            return table[i].fn(desc, buf, len, rbuf, rsize);
        }
    INET_DBG(desc, "%s -> (maybe) general command %u", who, req);
    return inet_ctl(desc, req, buf, len, rbuf, rsize);
}

// --- addresses

int inet_family_code(int family)
{
    switch (family) {
    case AF_INET:
        return INET_AF_INET;
    case AF_INET6:
        return INET_AF_INET6;
    case AF_UNIX:
        return INET_AF_LOCAL;
    default:
        return -1;
    }
}

// Decodes one address, a tag byte and its fields, and moves *bufp and *lenp past it so that the
// caller can read what follows. On failure it returns the error name and leaves both as they were,
// though dst may already have been zeroed. Ports and IP addresses are copied as they stand,
// already in network order. An IPv4 address takes 1 + 2 + 4 = 7 bytes, an IPv6 one 1 + 2 + 16 + 4
// + 4 = 27.
const char* inet_set_address(int family, InetAddress* dst, char** bufp, QmbDrvSizeT* lenp, socklen_t* addrlen)
{
    char* buf = *bufp;
    QmbDrvSizeT len = *lenp;
    if (len < 1)
        return "einval";
    int tag = (unsigned char)buf[0];
    buf++;
    len--;
    memset((void*)dst, 0, sizeof *dst);
    switch (tag) {
    case INET_AF_INET:
        if (len < 6)
            return "einval";
        dst->sai.sin_family = AF_INET;
        memcpy(&dst->sai.sin_port, buf, 2);
        memcpy(&dst->sai.sin_addr, buf + 2, 4);
        *addrlen = sizeof(struct sockaddr_in);
        buf += 6;
        len -= 6;
        break;
    case INET_AF_INET6:
        if (len < 26)
            return "einval";
        dst->sai6.sin6_family = AF_INET6;
        memcpy(&dst->sai6.sin6_port, buf, 2);
        memcpy(&dst->sai6.sin6_addr, buf + 2, 16);
        // The flow label is kept in network order in a sockaddr_in6, but the scope id is in host
        // order, so only the first is converted back.
        dst->sai6.sin6_flowinfo = htonl(get_int32(buf + 18));
        dst->sai6.sin6_scope_id = get_int32(buf + 22);
        *addrlen = sizeof(struct sockaddr_in6);
        buf += 26;
        len -= 26;
        break;
    case INET_AF_ANY:
    case INET_AF_LOOPBACK: {
        if (len < 2)
            return "einval";
        uint16_t port;
        memcpy(&port, buf, 2);
        // These two tags carry just a port; which wildcard or loopback address is meant depends on
        // the family of the socket.
        if (family == AF_INET6) {
            dst->sai6.sin6_family = AF_INET6;
            dst->sai6.sin6_port = port;
            dst->sai6.sin6_addr = tag == INET_AF_ANY ? in6addr_any : in6addr_loopback;
            *addrlen = sizeof(struct sockaddr_in6);
        } else if (family == AF_INET) {
            dst->sai.sin_family = AF_INET;
            dst->sai.sin_port = port;
            dst->sai.sin_addr.s_addr = htonl(tag == INET_AF_ANY ? INADDR_ANY : INADDR_LOOPBACK);
            *addrlen = sizeof(struct sockaddr_in);
        } else {
            return "einval";
        }
        buf += 2;
        len -= 2;
        break;
    }
    case INET_AF_LOCAL: {
        if (len < 1)
            return "einval";
        int n = (unsigned char)buf[0];
        // The name must leave at least one byte of sun_path free; with the memset above, that
        // keeps it zero-terminated. The address length counts just the n name bytes, not the
        // terminator.
        if (n > 103 || len < 1 + n || n >= (int)sizeof dst->sal.sun_path)
            return "einval";
        dst->sal.sun_family = AF_UNIX;
        memcpy(dst->sal.sun_path, buf + 1, (size_t)n);
        *addrlen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n);
        buf += 1 + n;
        len -= 1 + n;
        break;
    }
    default:
        return "eafnosupport";
    }
    *bufp = buf;
    *lenp = len;
    return nullptr;
}

// Writes an address in wire form and returns the bytes written, or -1 for an unknown family or a
// length that cannot hold it. dst needs room for the longest form; the callers in the inet code
// give it sizeof(InetAddress) + 2. IPv6 leaves out flow label and scope id, so this form is
// shorter than the one inet_set_address reads.
int inet_get_address(char* dst, const InetAddress* src, socklen_t len)
{
    switch (src->sa.sa_family) {
    case AF_INET:
        if (len < (socklen_t)sizeof(struct sockaddr_in))
            return -1;
        dst[0] = INET_AF_INET;
        memcpy(dst + 1, &src->sai.sin_port, 2);
        memcpy(dst + 3, &src->sai.sin_addr, 4);
        return 7;
    case AF_INET6:
        if (len < (socklen_t)sizeof(struct sockaddr_in6))
            return -1;
        dst[0] = INET_AF_INET6;
        memcpy(dst + 1, &src->sai6.sin6_port, 2);
        memcpy(dst + 3, &src->sai6.sin6_addr, 16);
        return 19;
    case AF_UNIX: {
        size_t base = offsetof(struct sockaddr_un, sun_path);
        // The length has to go into one byte, so at most 255 path bytes are accepted. A length
        // equal to base means an unnamed socket and gives an empty name.
        if (len < (socklen_t)base || len > (socklen_t)(base + 255))
            return -1;
        size_t n = strnlen(src->sal.sun_path, len - base);
        dst[0] = INET_AF_LOCAL;
        dst[1] = (char)n;
        memcpy(dst + 2, src->sal.sun_path, n);
        return (int)(2 + n);
    }
    default:
        return -1;
    }
}

// --- the pending operation

int enq_async(InetDescriptor* desc, char* id_out, int req, int timeout, QmbDrvMonitor* monitor)
{
    // One operation can wait at a time. A caller that gets -1 has recorded nothing and must refuse
    // the request.
    if (desc->op_head)
        return -1;  // the one slot is taken
    InetAsyncOp* op = &desc->op_slot;
    // Ids are cut to 16 bits to match the two bytes put_int16 writes to id_out, so the id after
    // 0xFFFF is 0.
    op->id = desc->aid & 0xFFFF;
    desc->aid++;
    op->caller = driver_caller(desc->port);
    op->req = req;
    op->timeout = timeout;
    if (monitor)
        op->monitor = *monitor;
    desc->op_head = desc->op_tail = op;
    if (id_out)
        put_int16((uint16_t)op->id, id_out);
    return 0;
}

// Empties the slot and hands its contents out; req, timeout and monitor may be null when not
// wanted. With nothing pending it returns -1 and sets none of them.
int deq_async_w_tmo(InetDescriptor* desc, int* id, QmbDrvTermData* caller, int* req, int* timeout,
                    QmbDrvMonitor* monitor)
{
    InetAsyncOp* op = desc->op_head;
    if (!op)
        return -1;
    *id = op->id;
    *caller = op->caller;
    if (req)
        *req = op->req;
    if (timeout)
        *timeout = op->timeout;
    if (monitor)
        *monitor = op->monitor;
    desc->op_head = desc->op_tail = nullptr;
    return 0;
}

// Sends {inet_async, Port, Id, Result}. The n words of result must build exactly one term, as the
// tuple size is fixed at 4, and 8 of the 64 spec words are taken here, so n may be at most 56.
int send_async_result(InetDescriptor* desc, QmbDrvTermData caller, int id, QmbDrvTermData* result, int n)
{
    QmbDrvTermData spec[64];
    int i = 0;
    spec[i++] = DRV_TERM_ATOM;
    spec[i++] = inet_atoms.inet_async;
    spec[i++] = DRV_TERM_PORT;
    spec[i++] = desc->dport;
    spec[i++] = DRV_TERM_INT;
    spec[i++] = (QmbDrvTermData)(intptr_t)id;
    memcpy(spec + i, result, (size_t)n * sizeof *spec);
    i += n;
    spec[i++] = DRV_TERM_TUPLE;
    spec[i++] = 4;
    return driver_send_term(desc->port, caller, spec, i);
}

// The slot is emptied before the message is sent, so the operation is over even if sending fails,
// and a second answer finds nothing and returns -1.
static int async_answer(InetDescriptor* desc, QmbDrvTermData* result, int n)
{
    int id;
    QmbDrvTermData caller;
    if (deq_async_w_tmo(desc, &id, &caller, nullptr, nullptr, nullptr) < 0)
        return -1;
    return send_async_result(desc, caller, id, result, n);
}

int async_ok(InetDescriptor* desc)
{
    QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.ok};
    return async_answer(desc, r, 2);
}

int async_ok_port(InetDescriptor* desc, QmbDrvTermData port2)
{
    QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.ok, DRV_TERM_PORT, port2, DRV_TERM_TUPLE, 2};
    return async_answer(desc, r, 6);
}

int async_error_am(InetDescriptor* desc, QmbDrvTermData reason)
{
    QmbDrvTermData r[] = {DRV_TERM_ATOM, inet_atoms.error, DRV_TERM_ATOM, reason, DRV_TERM_TUPLE, 2};
    return async_answer(desc, r, 6);
}

int async_error(InetDescriptor* desc, int err) { return async_error_am(desc, inet_errno_atom(err)); }

// Ends because each round empties the slot, whatever comes of the send.
void async_error_am_all(InetDescriptor* desc, QmbDrvTermData reason)
{
    while (desc->op_head)
        async_error_am(desc, reason);
}

// --- port commands and their replies

int is_local_pid(QmbDrvTermData t) { return is_internal_pid((Term)t); }

// Goes to the port's owner through driver_output_term, unlike the async and reply messages, which
// go to a recorded caller.
int inet_send_tag(InetDescriptor* desc, QmbDrvTermData tag)
{
    QmbDrvTermData spec[] = {DRV_TERM_ATOM, tag, DRV_TERM_PORT, desc->dport, DRV_TERM_TUPLE, 2};
    return driver_output_term(desc->port, spec, 6);
}

// Called for a delivery in active mode. INET_ONCE goes passive silently; INET_MULTI counts down
// and announces the change, so a count of 2 becomes 1 on the first call, and the second reaches 0,
// goes passive and sends passive_tag. Other modes are left alone.
void inet_count_active(InetDescriptor* desc, QmbDrvTermData passive_tag)
{
    if (desc->active == INET_ONCE) {
        desc->active = INET_PASSIVE;
    } else if (desc->active == INET_MULTI && --desc->active_count <= 0) {
        desc->active_count = 0;
        desc->active = INET_PASSIVE;
        inet_send_tag(desc, passive_tag);
    }
}

// Takes the caller's reference from the front of a command: a two-byte length n, then n bytes of
// an encoded term that inet_send_reply later echoes. With n = 5 the buffer moves on by 7 bytes.
// When the caller is not a local process nothing is consumed and no reply will be sent. A prefix
// that is cut short gives -1.
int inet_init_caller(InetDescriptor* desc, char** bufp, QmbDrvSizeT* lenp)
{
    QmbDrvTermData caller = driver_caller(desc->port);
    // A reference left from an earlier command is released first, so it can neither leak nor be
    // sent with the wrong reply.
    driver_free(desc->caller_ref);
    desc->caller_ref = nullptr;
    desc->caller_ref_len = 0;
    if (!is_local_pid(caller)) {
        desc->caller = inet_atoms.undefined;
        return 0;
    }
    if (*lenp < 2)
        return -1;
    unsigned n = get_int16(*bufp);
    if ((QmbDrvSizeT)(2 + n) > *lenp)
        return -1;
    desc->caller = caller;
    if (n > 0) {
        desc->caller_ref = (char*)inet_alloc(n);
        memcpy(desc->caller_ref, *bufp + 2, n);
        desc->caller_ref_len = n;
    }
    *bufp += 2 + n;
    *lenp -= 2 + n;
    return 0;
}

// Sends {inet_reply, Port, Status}, with the caller's reference as a fourth element if it gave
// one, then forgets the caller so that one command gets one reply.
static int inet_send_reply(InetDescriptor* desc, QmbDrvTermData* status, int n)
{
    int r = 0;
    if (is_local_pid(desc->caller)) {
        // The largest use fits: 4 words of head, 6 of an error status, 3 for the reference and 2
        // for the tuple make 15.
        QmbDrvTermData spec[16];
        int i = 0;
        spec[i++] = DRV_TERM_ATOM;
        spec[i++] = inet_atoms.inet_reply;
        spec[i++] = DRV_TERM_PORT;
        spec[i++] = desc->dport;
        memcpy(spec + i, status, (size_t)n * sizeof *spec);
        i += n;
        if (desc->caller_ref) {
            spec[i++] = DRV_TERM_EXTERNAL;
            spec[i++] = (QmbDrvTermData)desc->caller_ref;
            spec[i++] = desc->caller_ref_len;
        }
        spec[i++] = DRV_TERM_TUPLE;
        spec[i++] = desc->caller_ref ? 4 : 3;
        r = driver_send_term(desc->port, desc->caller, spec, i);
    }
    desc->caller = inet_atoms.undefined;
    driver_free(desc->caller_ref);
    desc->caller_ref = nullptr;
    desc->caller_ref_len = 0;
    return r;
}

int inet_reply_ok(InetDescriptor* desc)
{
    QmbDrvTermData s[] = {DRV_TERM_ATOM, inet_atoms.ok};
    return inet_send_reply(desc, s, 2);
}

int inet_reply_error_am(InetDescriptor* desc, QmbDrvTermData reason)
{
    QmbDrvTermData s[] = {DRV_TERM_ATOM, inet_atoms.error, DRV_TERM_ATOM, reason, DRV_TERM_TUPLE, 2};
    return inet_send_reply(desc, s, 6);
}

int inet_reply_error(InetDescriptor* desc, int err) { return inet_reply_error_am(desc, inet_errno_atom(err)); }

// --- input buffers: a stack per thread of buffers given back

#define INET_BUFFER_STACK_SIZE 14
// Bounds both a single kept buffer and the sum of those a thread keeps.
#define INET_BUFFER_STACK_MAX_BYTES 0x100000

// total is the sum of orig_size over bufs[0] to bufs[count - 1]; every push and pop has to change
// both. No lock is needed, as each thread has its own.
struct InetBufferStack {
    long total;
    int count;
    QmbDrvBinary* bufs[INET_BUFFER_STACK_SIZE];
};

// Makes the thread's stack on first use. Null means no memory for it, and callers then work
// without a cache.
static InetBufferStack* buffer_stack(void)
{
    InetBufferStack* bs = (InetBufferStack*)qmb_drv_tsd_get(buffer_stack_key);
    if (bs)
        return bs;
    // Never freed: it lives as long as its thread runs driver callbacks.
    char* raw = (char*)driver_alloc(sizeof(InetBufferStack) + 64);
    if (!raw)
        return nullptr;
    // Rounds up to a 64-byte boundary, for which the 64 extra bytes were allocated: raw 0x1010
    // becomes 0x1040.
    bs = (InetBufferStack*)(((uintptr_t)raw + 63) & ~(uintptr_t)63);
    bs->total = 0;
    bs->count = 0;
    qmb_drv_tsd_set(buffer_stack_key, bs);
    return bs;
}

// Looks at the most recently returned buffer only. If it is too small it is freed rather than put
// back, so unsuitable buffers drain away. The result may be larger than asked for; orig_size tells
// its real size.
QmbDrvBinary* alloc_buffer(long size)
{
    InetBufferStack* bs = buffer_stack();
    if (bs && bs->count > 0) {
        QmbDrvBinary* b = bs->bufs[--bs->count];
        bs->total -= b->orig_size;
        if (b->orig_size >= size)
            return b;
        driver_free_binary(b);
    }
    return driver_alloc_binary(size);
}

void release_buffer(QmbDrvBinary* buf)
{
    if (!buf)
        return;
    // With a count of 1 nobody else, such as a binary term already delivered, refers to the bytes,
    // so they may be overwritten. Otherwise only this reference is dropped.
    if (driver_binary_get_refc(buf) == 1) {
        InetBufferStack* bs = buffer_stack();
        long size = buf->orig_size;
        if (bs && size <= INET_BUFFER_STACK_MAX_BYTES && bs->total + size <= INET_BUFFER_STACK_MAX_BYTES &&
            bs->count < INET_BUFFER_STACK_SIZE) {
            bs->bufs[bs->count++] = buf;
            bs->total += size;
            return;
        }
    }
    driver_free_binary(buf);
}

// --- statistics

void inet_input_count(InetDescriptor* desc, uint64_t n)
{
    desc->recv_oct += n;
    // The count restarts at 1 instead of wrapping to 0, which would make the divisions below
    // divide by zero.
    desc->recv_cnt = desc->recv_cnt == 0 || desc->recv_cnt == UINT64_MAX ? 1 : desc->recv_cnt + 1;
    double cnt = (double)desc->recv_cnt;
    desc->recv_avg += ((double)n - desc->recv_avg) / cnt;
    if (n > desc->recv_max)
        desc->recv_max = n;
    // A running mean of the signed distance from the average just updated. Inputs of 100 and then
    // 200 give averages 100 and 150, and deviations 0 and then (50 - 0) / 2 = 25.
    desc->recv_dvi += (((double)n - desc->recv_avg) - desc->recv_dvi) / cnt;
}

void inet_output_count(InetDescriptor* desc, uint64_t n)
{
    desc->send_oct += n;
    desc->send_cnt = desc->send_cnt == 0 || desc->send_cnt == UINT64_MAX ? 1 : desc->send_cnt + 1;
    desc->send_avg += ((double)n - desc->send_avg) / (double)desc->send_cnt;
    if (n > desc->send_max)
        desc->send_max = n;
}

// --- data as terms

int inet_data_spec(InetDescriptor* desc, QmbDrvTermData* spec, int i, const char* ptr, QmbDrvBinary* bin,
                   long offset, long len)
{
    // Appends the words for one piece of data at index i and returns the next free index; up to 7
    // words are used. List mode, or data shorter than the header size, gives a plain list.
    if (desc->mode == 0 || (unsigned long)len < desc->hsz) {
        spec[i++] = DRV_TERM_STRING;
        spec[i++] = (QmbDrvTermData)ptr;
        spec[i++] = (QmbDrvTermData)len;
        return i;
    }
    long h = (long)desc->hsz;
    // With a driver binary the term refers to it by offset; without one the bytes are given by
    // pointer. Either way the first h bytes are left out here.
    if (bin) {
        spec[i++] = DRV_TERM_BINARY;
        spec[i++] = (QmbDrvTermData)bin;
        spec[i++] = (QmbDrvTermData)(len - h);
        spec[i++] = (QmbDrvTermData)(offset + h);
    } else {
        spec[i++] = DRV_TERM_BUFFER_BINARY;
        spec[i++] = (QmbDrvTermData)(ptr + h);
        spec[i++] = (QmbDrvTermData)(len - h);
    }
    // Puts the header bytes as list elements in front of the binary, which must therefore come
    // first in the spec. With len 10 and hsz 4 the result is a list of 4 bytes whose tail is a
    // 6-byte binary.
    if (h > 0) {
        spec[i++] = DRV_TERM_STRING_CONS;
        spec[i++] = (QmbDrvTermData)ptr;
        spec[i++] = (QmbDrvTermData)h;
    }
    return i;
}

// --- the requests of a socket's life

QmbDrvSSizeT inet_ctl_open(InetDescriptor* desc, int domain, int type, int protocol, char** rbuf,
                           QmbDrvSizeT rsize)
{
    if (desc->state != INET_STATE_CLOSED)
        return ctl_xerror("exbadseq", rbuf, rsize);
    // The protocol given is an IP one, which means nothing for a local socket, so 0 is passed
    // there.
    int s = socket(domain, type, domain == AF_UNIX ? 0 : protocol);
    if (s < 0)
        return ctl_error(errno, rbuf, rsize);
    // Non-blocking, so that a callback cannot stall its scheduler thread on the socket.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    desc->s = s;
    desc->event = s;
    desc->state = INET_STATE_OPEN;
    desc->stype = type;
    desc->sfamily = domain;
    return ctl_ok(rbuf, rsize);
}

static int family_of_code(int code)
{
    switch (code) {
    case INET_AF_INET:
        return AF_INET;
    case INET_AF_INET6:
        return AF_INET6;
    case INET_AF_LOCAL:
        return AF_UNIX;
    default:
        return -1;
    }
}

QmbDrvSSizeT inet_ctl_fdopen(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (len != 6 && len != 10)
        return ctl_xerror("einval", rbuf, rsize);
    int domain = family_of_code((unsigned char)buf[0]);
    if (domain < 0)
        return ctl_xerror("eafnosupport", rbuf, rsize);
    int type = buf[1] == INET_TYPE_STREAM ? SOCK_STREAM : buf[1] == INET_TYPE_DGRAM ? SOCK_DGRAM : -1;
    if (type < 0 || (desc->sprotocol == IPPROTO_TCP && type != SOCK_STREAM))
        return ctl_xerror("einval", rbuf, rsize);
    int fd = (int)get_int32(buf + 2);
    // The six-byte form has no bound field and counts as bound, so the descriptor's own name is
    // then checked against the family asked for.
    int bound = len == 10 ? (int)get_int32(buf + 6) : 1;
    INET_DBG(desc, "inet_ctl_fdopen -> entry with\r\n   s: %d, bound: %s, domain: %d, type: %d", fd,
             bound ? "true" : "false", domain, type);
    if (bound) {
        InetAddress name;
        socklen_t sz = sizeof name;
        if (getsockname(fd, &name.sa, &sz) < 0)
            return ctl_error(errno, rbuf, rsize);
        if (name.sa.sa_family != domain)
            return ctl_xerror("einval", rbuf, rsize);
    }
    if (fd == -1)
        return ctl_error(errno, rbuf, rsize);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    desc->s = fd;
    desc->event = fd;
    desc->state = INET_STATE_OPEN;
    if (type == SOCK_STREAM) {
        InetAddress peer;
        socklen_t sz = sizeof peer;
        // A stream socket that has a peer is already connected and starts in that state; otherwise
        // it counts as merely open.
        if (getpeername(fd, &peer.sa, &sz) == 0)
            desc->state = INET_STATE_CONNECTED;
    }
    // From here on inet_close will deselect the descriptor but not close it.
    desc->dont_close = 1;
    desc->stype = type;
    desc->sfamily = domain;
    INET_DBG(desc, "inet_ctl_fdopen -> done");
    return ctl_ok(rbuf, rsize);
}

static QmbDrvSSizeT ctl_bind(InetDescriptor* desc, char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    if (len < 2)
        return ctl_xerror("einval", rbuf, rsize);
    if (desc->state != INET_STATE_OPEN)
        return ctl_xerror("exbadport", rbuf, rsize);
    InetAddress local;
    socklen_t sz;
    if (const char* e = inet_set_address(desc->sfamily, &local, &buf, &len, &sz))
        return ctl_xerror(e, rbuf, rsize);
    if (bind(desc->s, &local.sa, sz) < 0)
        return ctl_error(errno, rbuf, rsize);
    uint16_t port = 0;
    if (local.sa.sa_family == AF_INET || local.sa.sa_family == AF_INET6) {
        port = ntohs(local.sa.sa_family == AF_INET ? local.sai.sin_port : local.sai6.sin6_port);
        // Port 0 lets the system choose, so the port actually given is read back for the reply. A
        // local socket replies with 0.
        if (port == 0) {
            sz = sizeof local;
            if (getsockname(desc->s, &local.sa, &sz) < 0)
                return ctl_error(errno, rbuf, rsize);
            port = local.sa.sa_family == AF_INET    ? ntohs(local.sai.sin_port)
                   : local.sa.sa_family == AF_INET6 ? ntohs(local.sai6.sin6_port)
                                                    : 0xFFFF;
        }
    }
    char reply[2];
    put_int16(port, reply);
    return ctl_reply(1, reply, 2, rbuf, rsize);
}

// NAME and PEER: the fixed address when one was set, else the socket's.
static QmbDrvSSizeT reply_address(InetDescriptor* desc, InetAddress* fixed, unsigned fixed_len, int peer,
                                  char** rbuf, QmbDrvSizeT rsize)
{
    InetAddress addr;
    socklen_t sz = sizeof addr;
    if (fixed) {
        addr = *fixed;
        sz = fixed_len;
    } else if ((peer ? getpeername(desc->s, &addr.sa, &sz) : getsockname(desc->s, &addr.sa, &sz)) < 0) {
        return ctl_error(errno, rbuf, rsize);
    }
    char out[sizeof(InetAddress) + 2];
    int n = inet_get_address(out, &addr, sz);
    if (n < 0)
        return ctl_xerror("einval", rbuf, rsize);
    return ctl_reply(1, out, n, rbuf, rsize);
}

static QmbDrvSSizeT ctl_set_fixed(InetDescriptor* desc, InetAddress* store, InetAddress** ptr, unsigned* plen,
                                  char* buf, QmbDrvSizeT len, char** rbuf, QmbDrvSizeT rsize)
{
    // An empty request removes the fixed address, so that NAME or PEER asks the socket again.
    if (len == 0) {
        *ptr = nullptr;
        return ctl_ok(rbuf, rsize);
    }
    if (len < 2)
        return ctl_xerror("einval", rbuf, rsize);
    socklen_t sz;
    if (const char* e = inet_set_address(desc->sfamily, store, &buf, &len, &sz))
        return ctl_xerror(e, rbuf, rsize);
    *ptr = store;
    *plen = sz;
    return ctl_ok(rbuf, rsize);
}

QmbDrvSSizeT inet_ctl(InetDescriptor* desc, unsigned req, char* buf, QmbDrvSizeT len, char** rbuf,
                      QmbDrvSizeT rsize)
{
    char out[8];
    switch (req) {
    case INET_REQ_GETSTATUS:
        put_int32((uint32_t)desc->state, out);
        return ctl_reply(1, out, 4, rbuf, rsize);
    case INET_REQ_GETTYPE: {
        int fam = inet_family_code(desc->sfamily);
        // A port with no socket yet has -1 for family and type; both are reported as 0.
        put_int32((uint32_t)(fam < 0 ? 0 : fam), out);
        put_int32(desc->stype == SOCK_STREAM ? INET_TYPE_STREAM : desc->stype == SOCK_DGRAM ? INET_TYPE_DGRAM : 0,
                  out + 4);
        return ctl_reply(1, out, 8, rbuf, rsize);
    }
    case INET_REQ_GETFD:
        if (!IS_OPEN(desc))
            return ctl_xerror("einval", rbuf, rsize);
        put_int32((uint32_t)desc->s, out);
        return ctl_reply(1, out, 4, rbuf, rsize);
    case INET_REQ_BIND:
        return ctl_bind(desc, buf, len, rbuf, rsize);
    case INET_REQ_NAME:
        if (!IS_OPEN(desc))
            return ctl_xerror("einval", rbuf, rsize);
        return reply_address(desc, desc->name_ptr, desc->name_len, 0, rbuf, rsize);
    case INET_REQ_PEER:
        if (!(desc->state & INET_F_ACTIVE))
            return ctl_xerror("enotconn", rbuf, rsize);
        return reply_address(desc, desc->peer_ptr, desc->peer_len, 1, rbuf, rsize);
    case INET_REQ_SETNAME:
        return ctl_set_fixed(desc, &desc->name_store, &desc->name_ptr, &desc->name_len, buf, len, rbuf, rsize);
    case INET_REQ_SETPEER:
        return ctl_set_fixed(desc, &desc->peer_store, &desc->peer_ptr, &desc->peer_len, buf, len, rbuf, rsize);
    case INET_REQ_SETOPTS:
        return inet_ctl_setopts(desc, buf, len, rbuf, rsize);
    case INET_REQ_GETOPTS:
        return inet_ctl_getopts(desc, buf, len, rbuf, rsize);
    default: {
        // A separate flag is needed because a handler's own result can be -1, which would look the
        // same as an unknown request.
        int handled = 0;
        QmbDrvSSizeT r = inet_info_ctl(desc, req, buf, len, rbuf, rsize, &handled);
        if (handled)
            return r;
        INET_DBG(desc, "inet_ctl -> unknown command");
        return ctl_xerror("exbadport", rbuf, rsize);
    }
    }
}
