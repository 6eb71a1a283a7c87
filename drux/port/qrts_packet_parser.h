// The packet parser: the one definition of the packet framings (how many
// bytes of a stream make the next packet, by type) and of taking an HTTP
// line or a TLS record apart. It keeps no state but two name tables built
// once at start-up and never allocates: it reports what it found through a
// table of callbacks that its caller gives (decode_packet/3 builds terms
// on the calling process's heap; a socket driver builds term specs).
//
// Any thread may call it once packet_parser_init has run: the tables are
// read-only afterwards; the HTTP state and the callback argument are the
// caller's.
#pragma once

#include "drux/include/qmb_driver.h"

// The packet types. ORDER MATTERS: the value is the type's number.
#define PACKET_TYPE_LIST(X)                                                                           \
    X(RAW, raw)                                                                                        \
    X(1, 1)                                                                                            \
    X(2, 2)                                                                                            \
    X(4, 4)                                                                                            \
    X(ASN1, asn1)                                                                                      \
    X(SUNRM, sunrm)                                                                                    \
    X(CDR, cdr)                                                                                        \
    X(FCGI, fcgi)                                                                                      \
    X(LINE, line)                                                                                      \
    X(TPKT, tpkt)                                                                                      \
    X(HTTP, http)                                                                                      \
    X(HTTPH, httph)                                                                                    \
    X(SSL_TLS, ssl_tls)                                                                                \
    X(HTTP_BIN, http_bin)                                                                              \
    X(HTTPH_BIN, httph_bin)

enum PacketType {
#define PACKET_TYPE_X(name, atom) PACKET_##name,
    PACKET_TYPE_LIST(PACKET_TYPE_X)
#undef PACKET_TYPE_X
    PACKET_TYPE_COUNT
};
static_assert(PACKET_4 == 3 && PACKET_LINE == 8 && PACKET_SSL_TLS == 12 && PACKET_HTTPH_BIN == 14);

// A known HTTP header or method name: its bucket chain, hash, text, index
// in its table and atom.
struct PacketHttpAtom {
    PacketHttpAtom* next;
    unsigned long h;
    const char* name;
    int len;
    int index;
    QmbDrvTermData atom;
};

// The kinds of request target.
enum PacketUriKind {
    PACKET_URI_STAR = 0,      // "*"
    PACKET_URI_STRING = 1,    // anything else without "/" first and without ":"
    PACKET_URI_ABS_PATH = 2,  // "/..." (or shorter than 2 bytes)
    PACKET_URI_SCHEME = 3,    // Scheme ":" Rest
    PACKET_URI_HTTP = 4,      // "http://" host [":" port] [path]
    PACKET_URI_HTTPS = 5,     // "https://" likewise
};

// A request target taken apart; the strings point into the line.
struct PacketHttpUri {
    unsigned kind;
    const char* s1_ptr;
    int s1_len;
    const char* s2_ptr;
    int s2_len;
    int port;  // 0: none
};

// What the parser found, reported to its caller; each result is passed
// back by the parse function.
struct PacketCallbacks {
    int (*http_response)(void* arg, int major, int minor, int status, const char* phrase, int phrase_len);
    int (*http_request)(void* arg, const PacketHttpAtom* method, const char* meth_ptr, int meth_len,
                        const PacketHttpUri* uri, int major, int minor);
    int (*http_eoh)(void* arg);
    int (*http_header)(void* arg, const PacketHttpAtom* name, const char* name_ptr, int name_len,
                       const char* oname_ptr, int oname_len, const char* value_ptr, int value_len);
    int (*http_error)(void* arg, const char* buf, int len);
    int (*ssl_tls)(void* arg, unsigned type, unsigned major, unsigned minor, const char* data, int len,
                   const char* prefix, int plen);
};

// Builds the byte classes and both name tables; a second call does nothing.
void packet_parser_init(void);

// The total length of the first complete packet of the buffer (header
// included); 0 when more bytes are needed; -1 when the data is invalid.
// max_packet_size and line_length 0 mean no limit; delimiter ends a line
// of type line. http_state: 0 before a request or status line, 1 before a
// header line.
int packet_get_length(int type, const char* buf, unsigned len, unsigned max_packet_size, unsigned line_length,
                      char delimiter, int* http_state);

// One complete HTTP line (types http, httph and their binary forms) as
// packet_get_length measured it: the result of the callback called, or -1
// when the line does not parse (nothing called).
int packet_parse_http(const char* buf, int len, int* http_state, const PacketCallbacks* pcb, void* arg);

// One complete TLS record: calls ssl_tls and returns its result.
int packet_parse_ssl(const char* buf, int len, const PacketCallbacks* pcb, void* arg);
