// Fuzz target (libFuzzer): the packet parser over arbitrary bytes, as
// decode_packet/3 and the socket drivers use it on what peers send. The
// first byte picks the packet type, the second the limits (packet size,
// line length, the line delimiter); the rest is the stream. The target
// walks the stream packet by packet as a receiver would; each HTTP line or
// TLS record taken apart may only report text inside its own packet (but
// for a header name's normalised copy and a missing path's "/").
#include <cstdint>
#include <cstring>

#include "drux/port/qrts_packet_parser.h"
#include "sys/start/qrts_layers.h"

namespace {

struct Span {
    const char* begin;
    const char* end;
};

void inside(void* arg, const char* p, int len)
{
    const Span* s = (const Span*)arg;
    if (len < 0 || (len > 0 && (p < s->begin || p + len > s->end)))
        __builtin_trap();
}

int on_response(void* arg, int, int, int, const char* phrase, int len)
{
    inside(arg, phrase, len);
    return 1;
}

int on_request(void* arg, const PacketHttpAtom*, const char* meth, int meth_len, const PacketHttpUri* uri, int,
               int)
{
    inside(arg, meth, meth_len);
    if (uri->kind > PACKET_URI_HTTPS)
        __builtin_trap();
    if (uri->kind != PACKET_URI_STAR) {
        inside(arg, uri->s1_ptr, uri->s1_len);
        // An http(s) target without a path gets the parser's own "/".
        if (uri->kind == PACKET_URI_SCHEME)
            inside(arg, uri->s2_ptr, uri->s2_len);
    }
    return 1;
}

int on_eoh(void*) { return 1; }

int on_header(void* arg, const PacketHttpAtom*, const char* name, int name_len, const char* oname, int oname_len,
              const char* value, int value_len)
{
    // The name may be the parser's normalised copy of the original name.
    if (name_len != oname_len || (name_len > 0 && !name))
        __builtin_trap();
    inside(arg, oname, oname_len);
    inside(arg, value, value_len);
    return 1;
}

int on_error(void* arg, const char* buf, int len)
{
    inside(arg, buf, len);
    return 1;
}

int on_tls(void* arg, unsigned, unsigned, unsigned, const char* data, int len, const char*, int plen)
{
    inside(arg, data, len);
    if (plen < 0 || plen > 5)
        __builtin_trap();
    return 1;
}

const PacketCallbacks checks = {on_response, on_request, on_eoh, on_header, on_error, on_tls};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    packet_parser_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int type = data[0] % PACKET_TYPE_COUNT;
    const unsigned max_size = (data[1] & 3) == 0 ? 0 : 1u << (data[1] & 3) * 4;  // none, 16, 256, 4096
    const unsigned line_length = (data[1] >> 2 & 3) == 0 ? 0 : 1u << (data[1] >> 2 & 3) * 3;
    const char delimiter = data[1] & 0x10 ? '\n' : ';';
    const char* p = (const char*)data + 2;
    unsigned left = (unsigned)(size - 2);
    int http_state = 0;
    for (int packets = 0; packets < 1000; packets++) {
        const int len = packet_get_length(type, p, left, max_size, line_length, delimiter, &http_state);
        // 0: more needed; a length past the end: the whole packet's, still
        // coming; -1: bad framing.
        if (len <= 0 || (unsigned)len > left)
            break;
        Span span = {p, p + len};
        if (type == PACKET_HTTP || type == PACKET_HTTPH || type == PACKET_HTTP_BIN || type == PACKET_HTTPH_BIN)
            packet_parse_http(p, len, &http_state, &checks, &span);
        else if (type == PACKET_SSL_TLS)
            packet_parse_ssl(p, len, &checks, &span);
        p += len;
        left -= (unsigned)len;
    }
    return 0;
}
