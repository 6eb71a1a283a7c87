// quimbo:decode_packet/3: the first packet of a binary by one of the packet
// framings, with its HTTP or TLS term, built on the caller's heap.
#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_packet_parser.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

// The atom of each packet type that decode_packet/3 takes, by type.
static Term packet_type_atom(int type)
{
    // The type is the index, so the entries must stand in the order of the PACKET_ constants. The
    // integers 1, 2 and 4 are the header sizes and sit at indexes 1 to 3.
    static const Term atoms[PACKET_TYPE_COUNT] = {am_raw,  make_small(1), make_small(2), make_small(4),
                                                  am_asn1, am_sunrm,      am_cdr,        am_fcgi,
                                                  am_line, am_tpkt,       am_http,       am_httph,
                                                  am_ssl_tls, am_http_bin, am_httph_bin};
    return atoms[type];
}

// Searches the table above in reverse. The integer 0 is taken as another way to write raw, and -1
// means that the term names no type.
static int packet_type_of(Term t)
{
    if (t == make_small(0))
        return PACKET_RAW;
    for (int type = 0; type < PACKET_TYPE_COUNT; type++)
        if (packet_type_atom(type) == t)
            return type;
    return -1;
}

// What the callbacks build with: the caller, the input and where the bytes
// being parsed lie (the input's own bytes, or a copy of them).
struct DecodeContext {
    process* p;
    // Always the caller's term, even when base points to a copy; parts of the result are cut from
    // this one.
    Term bin;
    const char* base;
    Uint size;
    bool as_bin;  // strings as binaries (http_bin, httph_bin)
    Term result;
};

// Bytes as a string: a list of bytes, or a binary that is a part of the
// input when the bytes lie in it.
static Term make_string(DecodeContext* ctx, const char* s, int len)
{
    // A list cell takes two words for each byte, so "Hello" needs ten.
    if (!ctx->as_bin) {
        Term* hp = qrts_halloc(ctx->p, 2 * (Uint)len, 0);
        return qrts_bld_string_n(&hp, nullptr, (const byte*)s, len);
    }
    // An offset from base is also the offset in bin, since a copy starts at the input's first bit.
    // Three bytes at base + 4 become a part of bin at offset 4. Bytes from outside this range,
    // such as the parser's own strings, have to be copied.
    if (s >= ctx->base && s + len <= ctx->base + ctx->size)
        return qrts_make_sub_binary(ctx->p, ctx->bin, (Uint)(s - ctx->base), (Uint)len);
    return qrts_new_binary_from_data(ctx->p, (Uint)len, (const byte*)s);
}

static Term version_tuple(process* p, int major, int minor)
{
    return qrts_tuple2(qrts_halloc(p, 3, 0), make_small(major), make_small(minor));
}

// Builds, for example, {http_response, {1,1}, 200, "OK"}. Like the other callbacks it leaves its
// term in ctx->result, where decode_packet_3 picks it up. The five words are the tuple's header
// and its four elements.
static int http_response_cb(void* arg, int major, int minor, int status, const char* phrase, int phrase_len)
{
    DecodeContext* ctx = (DecodeContext*)arg;
    Term version = version_tuple(ctx->p, major, minor);
    Term text = make_string(ctx, phrase, phrase_len);
    Term* hp = qrts_halloc(ctx->p, 5, 0);
    ctx->result = qrts_bld_tuple(&hp, nullptr, 4, am_http_response, version, make_small(status), text);
    return 1;
}

static Term uri_term(DecodeContext* ctx, const PacketHttpUri* uri)
{
    Term* hp;
    switch (uri->kind) {
    case PACKET_URI_STAR:
        return qrts_atom_put((const byte*)"*", 1, QRTS_ATOM_ENC_LATIN1, 1);
    case PACKET_URI_STRING:
        return make_string(ctx, uri->s1_ptr, uri->s1_len);
    case PACKET_URI_ABS_PATH: {
        Term path = make_string(ctx, uri->s1_ptr, uri->s1_len);
        return qrts_tuple2(qrts_halloc(ctx->p, 3, 0), am_abs_path, path);
    }
    // The two parts of the URI, s1 and s2, become separate strings in {scheme, S1, S2}.
    case PACKET_URI_SCHEME: {
        Term scheme = make_string(ctx, uri->s1_ptr, uri->s1_len);
        Term rest = make_string(ctx, uri->s2_ptr, uri->s2_len);
        return qrts_tuple3(qrts_halloc(ctx->p, 4, 0), am_scheme, scheme, rest);
    }
    case PACKET_URI_HTTP:
    case PACKET_URI_HTTPS: {
        Term host = make_string(ctx, uri->s1_ptr, uri->s1_len);
        Term path = make_string(ctx, uri->s2_ptr, uri->s2_len);
        hp = qrts_halloc(ctx->p, 6, 0);
        // A port of 0 means that the URI gave none and is shown as undefined.
        return qrts_bld_tuple(&hp, nullptr, 5, am_absoluteURI, uri->kind == PACKET_URI_HTTP ? am_http : am_https,
                              host, uri->port ? make_small(uri->port) : am_undefined, path);
    }
    // There is no term to return for an unknown kind, so the emulator stops here.
    default:
        qrts_exit(QRTS_EXIT_ABORT, "%s, line %d: type=%u\n", __FILE__, __LINE__, uri->kind);
    }
}

static int http_request_cb(void* arg, const PacketHttpAtom* method, const char* meth_ptr, int meth_len,
                           const PacketHttpUri* uri, int major, int minor)
{
    DecodeContext* ctx = (DecodeContext*)arg;
    // A method the parser recognised comes with its atom; any other is given as a string.
    Term meth = method ? (Term)method->atom : make_string(ctx, meth_ptr, meth_len);
    Term target = uri_term(ctx, uri);
    Term version = version_tuple(ctx->p, major, minor);
    Term* hp = qrts_halloc(ctx->p, 5, 0);
    ctx->result = qrts_bld_tuple(&hp, nullptr, 4, am_http_request, meth, target, version);
    return 1;
}

static int http_eoh_cb(void* arg)
{
    ((DecodeContext*)arg)->result = am_http_eoh;
    return 1;
}

static int http_header_cb(void* arg, const PacketHttpAtom* name, const char* name_ptr, int name_len,
                          const char* oname_ptr, int oname_len, const char* value_ptr, int value_len)
{
    DecodeContext* ctx = (DecodeContext*)arg;
    Term name_term = name ? (Term)name->atom : make_string(ctx, name_ptr, name_len);
    Term oname = make_string(ctx, oname_ptr, oname_len);
    Term value = make_string(ctx, value_ptr, value_len);
    Term* hp = qrts_halloc(ctx->p, 6, 0);
    // The second element is the known header's index plus one, so index 0 gives 1 and 0 is left to
    // mean a header that the parser does not know.
    ctx->result = qrts_bld_tuple(&hp, nullptr, 5, am_http_header, make_small(name ? name->index + 1 : 0), name_term,
                                 oname, value);
    return 1;
}

// Besides being the parser's callback, this is called directly by decode_packet_3 when HTTP
// parsing fails.
static int http_error_cb(void* arg, const char* buf, int len)
{
    DecodeContext* ctx = (DecodeContext*)arg;
    Term line = make_string(ctx, buf, len);
    ctx->result = qrts_tuple2(qrts_halloc(ctx->p, 3, 0), am_http_error, line);
    return 1;
}

static int ssl_tls_cb(void* arg, unsigned type, unsigned major, unsigned minor, const char* data, int len,
                      const char* prefix, int plen)
{
    DecodeContext* ctx = (DecodeContext*)arg;
    byte* bytes;
    // Prefix and data may lie apart in memory, so they are joined in a new binary instead of being
    // cut from the input.
    Term bin = qrts_new_binary(ctx->p, (Uint)(plen + len), &bytes);
    if (plen)
        memcpy(bytes, prefix, (size_t)plen);
    memcpy(bytes + plen, data, (size_t)len);
    Term version = version_tuple(ctx->p, (int)major, (int)minor);
    Term* hp = qrts_halloc(ctx->p, 6, 0);
    ctx->result = qrts_bld_tuple(&hp, nullptr, 5, am_ssl_tls, NIL, make_small(type), version, bin);
    return 1;
}

// The entries are matched by position and must keep the order of the fields in PacketCallbacks.
static const PacketCallbacks packet_callbacks_qmb = {http_response_cb, http_request_cb, http_eoh_cb,
                                                     http_header_cb,   http_error_cb,   ssl_tls_cb};

// Reads the options; false for a bad one.
static bool decode_options(Term list, int type, unsigned* max_size, unsigned* line_length, char* delimiter)
{
    for (; is_list(list); list = CDR(list_val(list))) {
        Term o = CAR(list_val(list));
        Uint v;
        // Checked for every option before its key is looked at: the value must be an integer from
        // 0 to 0xffffffff, so the casts to unsigned below lose nothing.
        if (!is_tuple_arity(o, 2) || !term_to_Uint(tuple_val(o)[2], &v) || v > 0xffffffffu)
            return false;
        Term key = tuple_val(o)[1];
        // An option given twice keeps its last value. The delimiter is accepted only for line
        // packets and only as one byte; otherwise it counts as a bad option.
        if (key == am_packet_size)
            *max_size = (unsigned)v;
        else if (key == am_line_length)
            *line_length = (unsigned)v;
        else if (key == am_line_delimiter && type == PACKET_LINE && v < 256)
            *delimiter = (char)v;
        else
            return false;
    }
    // An improper list ends the loop with a tail other than nil and is refused.
    return is_nil(list);
}

Term decode_packet_3(process* p, Term* args, QrtsCodePtr I)
{
    const int type = packet_type_of(args[0]);
    if (type < 0) {
        // An unknown type is raised as badopt, unlike the badarg for a bad binary or option below.
        p->fvalue = am_badopt;
        return qrts_bif_fail(p, QRTS_FREASON_ERROR);
    }
    unsigned max_size = 0, line_length = 0;
    char delimiter = '\n';
    if (!qrts_is_binary(args[1]) || !decode_options(args[2], type, &max_size, &line_length, &delimiter))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(args[1], &base, &offset, &bits);
    // Only whole bytes count: an input of 83 bits gives 10, and the last 3 bits appear in neither
    // the packet nor the rest.
    const Uint size = bits / 8;
    byte* copy = nullptr;
    const char* bytes = (const char*)base + offset / 8;
    // The parser reads plain bytes, so an input that starts inside a byte must be shifted into a
    // buffer first. An offset of 16 bits is used in place at base + 2; one of 19 needs the copy.
    if (offset % 8) {
        copy = (byte*)qrts_alloc(QRTS_ALC_T_TMP, size ? size : 1);
        qrts_copy_bits_fwd(base, offset, copy, 0, bits);
        bytes = (const char*)copy;
    }
    int http_state = 0;
    // The length function takes an unsigned count, so a larger input is shown to it only up to
    // that limit instead of wrapping round.
    const unsigned avail = size > 0xffffffffu ? 0xffffffffu : (unsigned)size;
    const int len = packet_get_length(type, bytes, avail, max_size, line_length, delimiter, &http_state);
    Term result;
    // A negative length means invalid framing, 0 that the length cannot be told yet, and a length
    // above size that the packet is incomplete. A 2-byte header announcing 100 bytes gives {more,
    // 102} as long as fewer are present.
    if (len < 0) {
        result = qrts_tuple2(qrts_halloc(p, 3, 0), am_error, am_invalid);
    } else if (len == 0 || (Uint)len > size) {
        result = qrts_tuple2(qrts_halloc(p, 3, 0), am_more, len == 0 ? am_undefined : make_small(len));
    } else {
        DecodeContext ctx = {p, args[1], bytes, size, type == PACKET_HTTP_BIN || type == PACKET_HTTPH_BIN, NIL};
        Uint from = 0, to = (Uint)len;
        // Stays a non-value unless a parser builds the term; the framings that do not are cut from
        // the input by from and to further down.
        Term packet = THE_NON_VALUE;
        switch (type) {
        case PACKET_1:
        case PACKET_2:
        case PACKET_4:
            // The length includes the header, which is skipped here. PACKET_1 and PACKET_2 equal
            // their header sizes, but PACKET_4 does not. A type 2 packet of length 7 yields the 5
            // bytes from offset 2.
            from = type == PACKET_4 ? 4 : (Uint)type;
            break;
        case PACKET_FCGI:
            // Byte 6 of a FastCGI header is the padding length. With a length of 24 and 3 bytes of
            // padding, the packet ends at 21 while the rest still starts at 24, so the padding is
            // in neither.
            to -= (unsigned char)bytes[6];
            break;
        case PACKET_HTTP:
        case PACKET_HTTPH:
        case PACKET_HTTP_BIN:
        case PACKET_HTTPH_BIN:
            // On failure the error term replaces whatever a callback had stored, and the call
            // still returns ok with the whole line in http_error.
            if (packet_parse_http(bytes, len, &http_state, &packet_callbacks_qmb, &ctx) < 0)
                http_error_cb(&ctx, bytes, len);
            packet = ctx.result;
            break;
        case PACKET_SSL_TLS:
            packet_parse_ssl(bytes, len, &packet_callbacks_qmb, &ctx);
            packet = ctx.result;
            break;
        default:
            break;
        }
        // Cut from the caller's binary even when a copy was parsed, since the offsets are the same
        // in both.
        if (packet == THE_NON_VALUE)
            packet = qrts_make_sub_binary(p, args[1], from, to - from);
        Term rest = qrts_make_sub_binary(p, args[1], (Uint)len, size - (Uint)len);
        result = qrts_tuple3(qrts_halloc(p, 4, 0), am_ok, packet, rest);
    }
    // Nothing in the result points into the copy: strings are lists, new binaries or parts of the
    // input binary.
    if (copy)
        qrts_free(QRTS_ALC_T_TMP, copy);
    return result;
}
