// The packet parser (see qrts_packet_parser.h).
#include "drux/port/qrts_packet_parser.h"

#include <cctype>
#include <climits>
#include <cstring>

// ---------------------------------------------------------------------------
// Byte classes and name tables

// 1 for a separator: the bytes 0 to 32 and the HTTP separator bytes. Bytes
// from 128 up end every token, as control bytes do.
static unsigned char separator[256];

// Valid only after packet_parser_init: until then the table is all zero, and even a space or a
// colon would pass as part of a token.
static bool is_token_byte(unsigned char c) { return c < 128 && !separator[c]; }
static bool is_blank(char c) { return c == ' ' || c == '\t'; }

#define HTTP_HDR_HASH_SIZE 53
#define HTTP_METH_HASH_SIZE 13
#define HTTP_MAX_NAME_LEN 50

// ORDER MATTERS: a header's index (its position here) is what
// decode_packet/3 reports, plus one.
static const char* const http_hdr_strings[] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "From", "Host",
    "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location", "Proxy-Authenticate", "Public",
    "Retry-After", "Server", "Vary", "Warning", "Www-Authenticate", "Allow", "Content-Base", "Content-Encoding",
    "Content-Language", "Content-Length", "Content-Location", "Content-Md5", "Content-Range", "Content-Type",
    "Etag", "Expires", "Last-Modified", "Accept-Ranges", "Set-Cookie", "Set-Cookie2", "X-Forwarded-For",
    "Cookie", "Keep-Alive", "Proxy-Connection"};
static const char* const http_meth_strings[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE"};
enum {
    HTTP_HDR_COUNT = sizeof(http_hdr_strings) / sizeof(http_hdr_strings[0]),
    HTTP_METH_COUNT = sizeof(http_meth_strings) / sizeof(http_meth_strings[0])
};
static_assert(HTTP_HDR_COUNT == 52 && HTTP_METH_COUNT == 7);

static PacketHttpAtom http_hdr_table[HTTP_HDR_COUNT];
static PacketHttpAtom* http_hdr_hash[HTTP_HDR_HASH_SIZE];
static PacketHttpAtom http_meth_table[HTTP_METH_COUNT];
static PacketHttpAtom* http_meth_hash[HTTP_METH_HASH_SIZE];
static bool parser_ready;

// One step of the name hash (PJW): the top four of 32 bits folded down.
static unsigned long hash_step(unsigned long h, unsigned char c)
{
    h = (h << 4) + c;
    const unsigned long top = h & 0xf0000000ul;
    return (h & ~0xf0000000ul) ^ (top >> 24);
}

// Hashes each name with the same hash_step the parsing loops use, then pushes the entry on the
// front of its bucket's chain. For "GET" the hash goes 71, 1205, 19364, and 19364 % 13 puts it in
// bucket 7.
static void build_table(PacketHttpAtom* entries, PacketHttpAtom** hash, int buckets, const char* const* names,
                        int count)
{
    for (int i = 0; i < count; i++) {
        PacketHttpAtom* a = &entries[i];
        a->name = names[i];
        a->len = (int)strlen(names[i]);
        a->index = i;
        a->h = 0;
        for (int j = 0; j < a->len; j++)
            a->h = hash_step(a->h, (unsigned char)a->name[j]);
        a->atom = driver_mk_atom((char*)a->name);
        a->next = hash[a->h % buckets];
        hash[a->h % buckets] = a;
    }
}

// The caller passes the hash it gathered while scanning, so the name is compared only once the
// full hash and the length agree. The match is exact to the byte.
static const PacketHttpAtom* lookup(PacketHttpAtom* const* hash, int buckets, unsigned long h, const char* name,
                                    int len)
{
    for (const PacketHttpAtom* a = hash[h % buckets]; a; a = a->next)
        if (a->h == h && a->len == len && memcmp(a->name, name, (size_t)len) == 0)
            return a;
    return nullptr;
}

void packet_parser_init(void)
{
    // A second build would push entries that are already linked: an entry alone in its bucket
    // would get itself as next, and a lookup that misses there would never end. The flag is a
    // plain bool, so the first call must finish before other threads parse.
    if (parser_ready)
        return;
    for (int c = 0; c <= 32; c++)
        separator[c] = 1;
    for (const char* s = "()<>@,;:\\\"/[]?={} \t"; *s; s++)
        separator[(unsigned char)*s] = 1;
    build_table(http_hdr_table, http_hdr_hash, HTTP_HDR_HASH_SIZE, http_hdr_strings, HTTP_HDR_COUNT);
    build_table(http_meth_table, http_meth_hash, HTTP_METH_HASH_SIZE, http_meth_strings, HTTP_METH_COUNT);
    parser_ready = true;
}

// ---------------------------------------------------------------------------
// Lengths

static unsigned get_be(const char* p, int bytes)
{
    unsigned v = 0;
    // The cast keeps bytes from 128 up positive: 0x01 0x80 gives 384, where a signed char would
    // smear ones over the upper bits.
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | (unsigned char)p[i];
    return v;
}

static unsigned get_le32(const char* p)
{
    return (unsigned)(unsigned char)p[0] | (unsigned)(unsigned char)p[1] << 8 |
           (unsigned)(unsigned char)p[2] << 16 | (unsigned)(unsigned char)p[3] << 24;
}

// An HTTP line (with its continuations in header state): its length, 0
// for more, -1 when it is longer than limit.
static int http_line_length(const char* buf, unsigned n, unsigned limit, int header_state)
{
    if (n >= 2 && buf[0] == '\r' && buf[1] == '\n')
        return 2;
    if (n >= 1 && buf[0] == '\n')
        return 1;
    // from is where the search for the next line feed starts; it moves past a line that turned out
    // to be continued. In header state "A: b\r\n c\r\nX" first stops at length 6, sees the blank
    // at index 6, and then returns 10 because X begins a new header.
    unsigned from = 0;
    for (;;) {
        const char* lf = (const char*)memchr(buf + from, '\n', n - from);
        // Without a line feed the line is longer than the n bytes at hand, so n equal to limit is
        // already too much. With one, len is the whole length and may equal limit.
        if (!lf)
            return limit && n >= limit ? -1 : 0;
        const unsigned len = (unsigned)(lf - buf) + 1;
        if (header_state) {
            if (len == n)  // a continuation cannot be ruled out yet
                return limit && len > limit ? -1 : 0;
            if (is_blank(buf[len]) && len > 2) {
                from = len;
                continue;
            }
        }
        return limit && len > limit ? -1 : (int)len;
    }
}

// The header of an ASN.1 BER element: its length into *hlen and the body
// length into *plen; 0 for more, -1 invalid, 1 done.
static int asn1_header(const unsigned char* p, unsigned n, unsigned* hlen, unsigned* plen)
{
    unsigned i = 1;
    if ((p[0] & 0x1f) == 0x1f) {
        for (;;) {
            if (i >= n)
                return 0;
            if (!(p[i++] & 0x80))
                break;
        }
    }
    if (i >= n)
        return 0;
    const unsigned l = p[i++];
    if (l < 128) {
        *plen = l;
    } else {
        // Long form: the low seven bits give the count of length bytes that follow. 0x30 0x82 0x01
        // 0x00 has k = 2, a body of 256 and a header of 4 bytes; more than four length bytes would
        // not fit plen.
        const unsigned k = l & 0x7f;
        if (k > 4)
            return -1;
        if (n - i < k)
            return 0;
        *plen = get_be((const char*)p + i, (int)k);
        i += k;
    }
    *hlen = i;
    return 1;
}

// The framings with a length field set hlen and plen and go on to the shared size checks at the
// end; raw, line and HTTP types return their own result. A header that is cut short gives 0, not
// -1, so the caller can try again with more bytes.
int packet_get_length(int type, const char* buf, unsigned n, unsigned max_packet_size, unsigned line_length,
                      char delimiter, int* http_state)
{
    unsigned hlen, plen;
    const unsigned char* p = (const unsigned char*)buf;
    switch (type) {
    case PACKET_RAW:
        return n > 0 ? (int)n : 0;
    case PACKET_1:
        if (n < 1)
            return 0;
        hlen = 1;
        plen = p[0];
        break;
    case PACKET_2:
        if (n < 2)
            return 0;
        hlen = 2;
        plen = get_be(buf, 2);
        break;
    case PACKET_4:
        if (n < 4)
            return 0;
        hlen = 4;
        plen = get_be(buf, 4);
        break;
    case PACKET_ASN1: {
        if (n < 2)
            return 0;
        const int res = asn1_header(p, n, &hlen, &plen);
        if (res <= 0)
            return res;
        break;
    }
    case PACKET_SUNRM:
        if (n < 4)
            return 0;
        hlen = 4;
        // The top bit of a record mark flags the last fragment and is no part of the length.
        plen = get_be(buf, 4) & 0x7fffffffu;
        break;
    case PACKET_CDR:
        if (n < 12)
            return 0;
        if (memcmp(buf, "GIOP", 4) != 0)
            return -1;
        hlen = 12;
        plen = (p[6] & 1) ? get_le32(buf + 8) : get_be(buf + 8, 4);
        break;
    case PACKET_FCGI:
        if (n < 8)
            return 0;
        if (p[0] != 1)
            return -1;
        hlen = 8;
        plen = get_be(buf + 4, 2) + p[6];
        break;
    case PACKET_LINE: {
        const char* end = (const char*)memchr(buf, delimiter, n);
        if (end) {
            const unsigned len = (unsigned)(end - buf) + 1;
            if (max_packet_size && len > max_packet_size)
                return -1;
            // A line of line_length bytes or more is handed out in pieces: with line_length 10, a
            // 25-byte line gives 10, 10 and then 5.
            return line_length && len >= line_length ? (int)line_length : (int)len;
        }
        if (max_packet_size && n > max_packet_size)
            return -1;
        return line_length && n >= line_length ? (int)line_length : 0;
    }
    case PACKET_TPKT:
        if (n < 4)
            return 0;
        if (p[0] != 3)
            return -1;
        hlen = 4;
        plen = get_be(buf + 2, 2) - 4u;  // below 4: wraps, and the total check refuses it
        break;
    case PACKET_SSL_TLS:
        if (n < 5)
            return 0;
        // hlen is 5 in both cases, although an SSLv2 record has a header of two bytes; taking 3
        // off its length makes up for it. A length field of 46 gives plen 43 and a total of 48,
        // which is 46 + 2.
        hlen = 5;
        if ((p[0] & 0x80) && p[2] == 1)  // an SSLv2 client hello
            plen = (((unsigned)(p[0] & 0x7f) << 8) | p[1]) - 3u;
        else
            plen = get_be(buf + 3, 2);
        break;
    case PACKET_HTTPH:
    case PACKET_HTTPH_BIN:
        *http_state = 1;
        [[fallthrough]];
    case PACKET_HTTP:
    case PACKET_HTTP_BIN:
        return http_line_length(buf, n, max_packet_size ? max_packet_size : line_length, *http_state);
    default:
        return -1;
    }
    if (max_packet_size && plen > max_packet_size)
        return -1;
    // In 32-bit signed arithmetic: totals of 2^31 or more wrap below hlen.
    const int total = (int)(hlen + plen);
    if (total < (int)hlen)
        return -1;
    return total;
}

// ---------------------------------------------------------------------------
// HTTP lines

// One more decimal digit of a number from outside; a number past what an
// int holds stays at INT_MAX instead of overflowing.
static int add_digit(int v, char c)
{
    // With a 32-bit int the turning point is 214748363, from which any digit still gives at most
    // 2147483639. INT_MAX is itself above that, so further digits leave it there.
    return v > (INT_MAX - 9) / 10 ? INT_MAX : v * 10 + (c - '0');
}

// Reads 1 or more decimal digits at *pos (below end) into *value; false
// when there is none or the digits run to the end.
static bool read_version_number(const char* buf, int* pos, int end, int* value)
{
    int i = *pos;
    if (i >= end || !isdigit((unsigned char)buf[i]))
        return false;
    int v = 0;
    for (; i < end && isdigit((unsigned char)buf[i]); i++)
        v = add_digit(v, buf[i]);
    *pos = i;
    *value = v;
    // *pos has moved past the digits even when this is false, and read_version tells from it that
    // the digits ran to the end.
    return i < end;
}

// "Major.Minor" at *pos: false when it does not parse. The digits of the
// minor number may run to the end only when minor_may_end.
static bool read_version(const char* buf, int* pos, int end, int* major, int* minor, bool minor_may_end)
{
    if (!read_version_number(buf, pos, end, major) || buf[*pos] != '.')
        return false;
    (*pos)++;
    if (*pos >= end)
        return false;
    // A false result has two causes. Digits up to the end leave *pos at end, which a request
    // line's "HTTP/1.1" allows; no digit at all leaves *pos where it was, below end, and stays a
    // failure.
    return read_version_number(buf, pos, end, minor) || (minor_may_end && *pos == end);
}

// A port of only decimal digits; 0 (none) for anything else or a number
// above what an int holds.
static int read_port(const char* s, int len)
{
    long v = 0;
    for (int i = 0; i < len; i++) {
        if (!isdigit((unsigned char)s[i]))
            return 0;
        v = v * 10 + (s[i] - '0');
        if (v > INT_MAX)
            return 0;
    }
    return (int)v;
}

// The host part of an absolute http or https target.
static void split_host(PacketHttpUri* uri, const char* h, int len)
{
    const char* slash = (const char*)memchr(h, '/', (size_t)len);
    int host_len = len;
    if (slash) {
        uri->s2_ptr = slash;
        uri->s2_len = (int)(h + len - slash);
        host_len = (int)(slash - h);
    } else {
        uri->s2_ptr = "/";
        uri->s2_len = 1;
    }
    uri->s1_ptr = h;
    uri->s1_len = host_len;
    uri->port = 0;
    const char* colon = (const char*)memchr(h, ':', (size_t)host_len);
    if (!colon)
        return;
    // Colons inside brackets belong to an IPv6 address, so only a last colon right after the
    // bracket starts a port: "[::1]:8080" gives host "[::1]" and port 8080, while in "[::1]" the
    // last colon is inside and the port stays 0.
    const char* close = h[0] == '[' ? (const char*)memchr(h, ']', (size_t)host_len) : nullptr;
    if (close) {
        uri->s1_len = (int)(close - h) + 1;
        const char* last = (const char*)memrchr(h, ':', (size_t)host_len);
        if (last == close + 1 && last + 1 < h + host_len)
            uri->port = read_port(last + 1, (int)(h + host_len - last - 1));
    } else {
        uri->s1_len = (int)(colon - h);
        uri->port = read_port(colon + 1, (int)(h + host_len - colon - 1));
    }
}

// Starts with the whole target as s1, which stays right for the star, string and path kinds. http
// and https are tried, in either case of letters, before the general colon search, which would
// take "http" as a mere scheme. "localhost:443" becomes scheme "localhost" with rest "443".
static void split_uri(PacketHttpUri* uri, const char* t, int len)
{
    uri->s2_ptr = nullptr;
    uri->s2_len = 0;
    uri->port = 0;
    uri->s1_ptr = t;
    uri->s1_len = len;
    if (len == 1 && t[0] == '*') {
        uri->kind = PACKET_URI_STAR;
    } else if (len >= 2 && t[0] != '/') {
        if (len > 6 && strncasecmp(t, "http://", 7) == 0) {
            uri->kind = PACKET_URI_HTTP;
            split_host(uri, t + 7, len - 7);
        } else if (len > 7 && strncasecmp(t, "https://", 8) == 0) {
            uri->kind = PACKET_URI_HTTPS;
            split_host(uri, t + 8, len - 8);
        } else if (const char* colon = (const char*)memchr(t, ':', (size_t)len)) {
            uri->kind = PACKET_URI_SCHEME;
            uri->s1_len = (int)(colon - t);
            uri->s2_ptr = colon + 1;
            uri->s2_len = (int)(t + len - colon - 1);
        } else {
            uri->kind = PACKET_URI_STRING;
        }
    } else {
        uri->kind = PACKET_URI_ABS_PATH;
    }
}

// Checks, normalises and hashes the name in one pass up to the colon. An empty line ends the
// headers and puts the state back to 0, so the next line is read as a request or status line.
static int parse_header_line(const char* buf, int e, int* http_state, const PacketCallbacks* pcb, void* arg)
{
    if (e == 0) {
        *http_state = 0;
        return pcb->http_eoh(arg);
    }
    char name[HTTP_MAX_NAME_LEN];
    unsigned long h = 0;
    bool capitalise = true;
    int i = 0;
    for (;; i++) {
        if (i >= e)
            return -1;
        unsigned char c = (unsigned char)buf[i];
        if (c == ':')
            break;
        if (!is_token_byte(c))
            return -1;
        if (i < HTTP_MAX_NAME_LEN) {
            // A letter at the start or after a hyphen becomes upper case and the others lower, so
            // "content-MD5" turns into "Content-Md5"; the names in http_hdr_strings must be
            // spelled that way to be found.
            if (capitalise) {
                if (islower(c))
                    c = (unsigned char)toupper(c);
                capitalise = false;
            } else if (isupper(c)) {
                c = (unsigned char)tolower(c);
            } else {
                capitalise = c == '-';
            }
            name[i] = (char)c;
            h = hash_step(h, c);
        }
    }
    const PacketHttpAtom* known = nullptr;
    const char* name_ptr = buf;
    // A name over 50 bytes has only its start in the buffer, so it is reported as it stands in the
    // line and without a lookup. Otherwise name_ptr is this function's local buffer, and a
    // callback that keeps the text has to copy it.
    if (i <= HTTP_MAX_NAME_LEN) {
        known = lookup(http_hdr_hash, HTTP_HDR_HASH_SIZE, h, name, i);
        name_ptr = name;
    }
    int v = i + 1;
    while (v < e && is_blank(buf[v]))
        v++;
    return pcb->http_header(arg, known, name_ptr, i, buf, i, buf + v, e - v);
}

// The caller has seen "HTTP/" and at least one byte more, hence the start at 5. A line may stop
// after the blank that follows the version, giving status 0, or after the number, giving an empty
// phrase.
static int parse_status_line(const char* buf, int e, int* http_state, const PacketCallbacks* pcb, void* arg)
{
    int pos = 5, major, minor;
    if (!read_version(buf, &pos, e, &major, &minor, false) || !is_blank(buf[pos]))
        return -1;
    while (pos < e && is_blank(buf[pos]))
        pos++;
    int status = 0;
    const char* phrase = buf + e;
    if (pos < e) {
        if (!isdigit((unsigned char)buf[pos]))
            return -1;
        for (; pos < e && isdigit((unsigned char)buf[pos]); pos++)
            status = add_digit(status, buf[pos]);
        if (pos < e) {
            if (!is_blank(buf[pos]))
                return -1;
            while (pos < e && is_blank(buf[pos]))
                pos++;
            phrase = buf + pos;
        }
    }
    *http_state = 1;
    return pcb->http_response(arg, major, minor, status, phrase, (int)(buf + e - phrase));
}

// Hashes the method as it is spelled, so "get" finds no table entry and is reported with a null
// method and its text. The target is whatever stands up to the next blank.
static int parse_request_line(const char* buf, int e, int* http_state, const PacketCallbacks* pcb, void* arg)
{
    unsigned long h = 0;
    int pos = 0;
    for (; pos < e && is_token_byte((unsigned char)buf[pos]); pos++)
        h = hash_step(h, (unsigned char)buf[pos]);
    if (pos == 0 || pos == e || !is_blank(buf[pos]))
        return -1;
    const int meth_len = pos;
    const PacketHttpAtom* method = lookup(http_meth_hash, HTTP_METH_HASH_SIZE, h, buf, meth_len);
    while (pos < e && is_blank(buf[pos]))
        pos++;
    const int target = pos;
    while (pos < e && !is_blank(buf[pos]))
        pos++;
    const int target_len = pos - target;
    if (target_len == 0)
        return -1;
    while (pos < e && is_blank(buf[pos]))
        pos++;
    // A line with no version after the target counts as HTTP 0.9.
    int major = 0, minor = 9;
    if (pos < e) {
        if (e - pos < 8 || memcmp(buf + pos, "HTTP/", 5) != 0)
            return -1;
        pos += 5;
        if (!read_version(buf, &pos, e, &major, &minor, true))
            return -1;
    }
    *http_state = 1;
    PacketHttpUri uri;
    split_uri(&uri, buf + target, target_len);
    return pcb->http_request(arg, method, buf, meth_len, &uri, major, minor);
}

int packet_parse_http(const char* buf, int len, int* http_state, const PacketCallbacks* pcb, void* arg)
{
    int e = len;
    if (len >= 2 && buf[len - 2] == '\r')
        e = len - 2;
    else if (len >= 1 && buf[len - 1] == '\n')
        e = len - 1;
    // A header line is told by the state alone; outside header state the "HTTP/" prefix tells a
    // response from a request.
    if (*http_state)
        return parse_header_line(buf, e, http_state, pcb, arg);
    if (e == 0)
        return -1;
    if (e >= 5 && memcmp(buf, "HTTP/", 5) == 0)
        return e == 5 ? -1 : parse_status_line(buf, e, http_state, pcb, arg);
    return parse_request_line(buf, e, http_state, pcb, arg);
}

// ---------------------------------------------------------------------------
// TLS records

int packet_parse_ssl(const char* buf, int len, const PacketCallbacks* pcb, void* arg)
{
    const unsigned char* p = (const unsigned char*)buf;
    // Same test as in packet_get_length, which has to have measured the record first: bytes 0 to 4
    // are read here without a check on len.
    if (!(p[0] & 0x80) || p[2] != 1)
        return pcb->ssl_tls(arg, p[0], p[1], p[2], buf + 5, len - 5, nullptr, 0);
    // An SSLv2 client hello: reported as a TLS handshake record holding a
    // client hello, whose 4-byte header the receiver puts before the data.
    const unsigned n = (unsigned)len - 3;
    const char prefix[4] = {1, (char)(n >> 16), (char)(n >> 8), (char)n};
    return pcb->ssl_tls(arg, 22, p[3], p[4], buf + 3, len - 3, prefix, 4);
}
