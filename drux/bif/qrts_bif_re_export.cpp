// Portable patterns: re:compile with the option export, and re:import/1.
//
// An exported pattern is {re_exported_pattern, Header, Source, Options,
// Serialized}: Serialized the engine's serialized code, Header 14 bytes
// ("re-PCRE2", the CRC-32 of Serialized big-endian, the format version 1,
// 1 for a pattern compiled with unicode), Source the pattern as a binary and
// Options the list given to compile.
//
// Import trusts no part of the term: a CRC only tells damage from intent,
// and the matcher would follow whatever code it is given. The source is
// compiled with the options; when the serialized code is of this engine's
// version and build it must be exactly the serialization of that
// compilation (else badarg), and when it is of another, the compilation
// stands in for it. Decoding foreign bytes into code was rejected: checking
// that decoded byte code is safe to run means checking every link, class
// and group number the matcher follows, which is the compiler's work again.
#include <zlib.h>

#include <cstring>

#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_re_internal.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"

#define RE_EXPORT_HEADER_SIZE 14
#define RE_EXPORT_MAGIC "re-PCRE2"
#define RE_EXPORT_MAGIC_SIZE 8
#define RE_EXPORT_VERSION 1

static Term badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

static uint32_t crc_of(const byte* data, Uint size) { return (uint32_t)crc32(0L, data, (uInt)size); }

Term qrts_re_export(process* p, Term re, Term options, const QrtsReOptions* opts)
{
    QrtsReBytes bytes;
    if (!qrts_re_get_bytes(re, QRTS_ALC_T_RE_TMP_BUF, false, &bytes))
        return badarg(p);
    Term source = qrts_re_is_binary(re) ? re : qrts_new_binary_from_data(p, bytes.size, bytes.data);
    int error;
    PCRE2_SIZE offset;
    pcre2_code* code = qrts_re_compile(&bytes, opts, qrts_re_contexts.compile[0], &error, &offset);
    qrts_re_free_bytes(&bytes);
    if (code == nullptr) {
        Term reason = qrts_re_compile_error(p, error, offset);
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_error, reason);
    }
    uint8_t* serialized;
    PCRE2_SIZE size;
    const pcre2_code* codes[1] = {code};
    int32_t rc = pcre2_serialize_encode(codes, 1, &serialized, &size, qrts_re_contexts.general[2]);
    pcre2_code_free(code);
    if (rc != 1) {
        p->fail_reason = QRTS_FREASON_INTERNAL_ERROR;
        return THE_NON_VALUE;
    }
    // The bytes are in the Binary the allocation made, behind the engine's
    // memory-control record; the term covers exactly them.
    Binary* bin = qrts_re_take_export_binary();
    Term* hp = qrts_halloc(p, BIN_REF_SIZE + SUB_BITS_SIZE, 0);
    Term serialized_term = qrts_wrap_refc_bitstring(&p->off_heap.first, &p->off_heap.overhead, &hp, bin,
                                                    serialized, 0, size * 8);

    byte header[RE_EXPORT_HEADER_SIZE];
    memcpy(header, RE_EXPORT_MAGIC, RE_EXPORT_MAGIC_SIZE);
    uint32_t crc = crc_of(serialized, size);
    for (int i = 0; i < 4; i++)
        header[RE_EXPORT_MAGIC_SIZE + i] = (byte)(crc >> (24 - 8 * i));
    header[12] = RE_EXPORT_VERSION;
    header[13] = (opts->seen & QRTS_RE_SEEN_UNICODE) != 0;
    Term header_term = qrts_new_binary_from_data(p, RE_EXPORT_HEADER_SIZE, header);

    hp = qrts_halloc(p, 6 + 3, 0);
    Term exported =
        qrts_bld_tuple(&hp, nullptr, 5, am_re_exported_pattern, header_term, source, options, serialized_term);
    return qrts_bld_tuple(&hp, nullptr, 2, am_ok, exported);
}

// Whether code serializes to exactly the bytes.
static bool serializes_to(const pcre2_code* code, const QrtsReBytes* bytes)
{
    uint8_t* serialized;
    PCRE2_SIZE size;
    const pcre2_code* codes[1] = {code};
    if (pcre2_serialize_encode(codes, 1, &serialized, &size, qrts_re_contexts.general[0]) != 1)
        return false;
    bool same = size == bytes->size && memcmp(serialized, bytes->data, size) == 0;
    pcre2_serialize_free(serialized);
    return same;
}

// Whether serialized bytes are another engine's: another magic, version or
// build configuration.
static bool other_engine(const QrtsReBytes* bytes)
{
    if (bytes->size < RE_SERIALIZED_HEADER_SIZE)
        return false;
    int32_t rc = pcre2_serialize_get_number_of_codes(bytes->data);
    return rc == PCRE2_ERROR_BADMAGIC || rc == PCRE2_ERROR_BADMODE;
}

Term re_import_1(process* p, Term* args, QrtsCodePtr)
{
    Term t = args[0];
    if (!is_tuple_arity(t, 5) || tuple_val(t)[1] != am_re_exported_pattern)
        return badarg(p);
    const Term* e = tuple_val(t);
    QrtsReBytes header;
    if (!qrts_re_is_binary(e[2]) || !qrts_re_get_bytes(e[2], QRTS_ALC_T_RE_TMP_BUF, false, &header))
        return badarg(p);
    bool ok = header.size >= RE_EXPORT_HEADER_SIZE && memcmp(header.data, RE_EXPORT_MAGIC, RE_EXPORT_MAGIC_SIZE) == 0;
    uint32_t crc = 0;
    bool version = ok && header.data[12] == RE_EXPORT_VERSION;
    bool unicode = ok && header.data[13] == 1;
    for (int i = 0; ok && i < 4; i++)
        crc = (crc << 8) | header.data[RE_EXPORT_MAGIC_SIZE + i];
    qrts_re_free_bytes(&header);
    if (!ok)
        return badarg(p);

    QrtsReBytes serialized = {};
    if (version) {
        if (!qrts_re_is_binary(e[5]) || !qrts_re_get_bytes(e[5], QRTS_ALC_T_RE_TMP_BUF, false, &serialized))
            return badarg(p);
        if (crc_of(serialized.data, serialized.size) != crc) {
            qrts_re_free_bytes(&serialized);
            return badarg(p);
        }
    }
    QrtsReOptions opts;
    QrtsReBytes source;
    if (!qrts_re_parse_options(e[4], &opts) || (opts.seen & QRTS_RE_SEEN_RUN) != 0 || !qrts_re_is_binary(e[3]) ||
        !qrts_re_get_bytes(e[3], QRTS_ALC_T_RE_TMP_BUF, false, &source)) {
        qrts_re_free_bytes(&serialized);
        return badarg(p);
    }
    int error;
    PCRE2_SIZE offset;
    pcre2_code* code = qrts_re_compile(&source, &opts, qrts_re_contexts.compile[1], &error, &offset);
    qrts_re_free_bytes(&source);
    bool verified = version && !other_engine(&serialized);
    if (code != nullptr && verified && !serializes_to(code, &serialized)) {
        pcre2_code_free(code);
        code = nullptr;
    }
    qrts_re_free_bytes(&serialized);
    if (code == nullptr)
        return badarg(p);
    return qrts_re_make_pattern(p, code, verified ? unicode : (opts.seen & QRTS_RE_SEEN_UNICODE) != 0);
}
