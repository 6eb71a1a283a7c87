// File-name BIFs.
#include "drux/bif/qrts_bif_filename.h"

#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_filename.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utf8.h"
#include "sys/common/qrts_sys_text.h"

// Converts file names between terms and the bytes of the native encoding, and answers questions
// about that encoding. The conversions to and from system names fetch the native encoding on each
// call and branch on it: Latin-1, one of the two UTF-8 kinds, or something else. Bytes meant as
// UTF-8 are checked in full before a converter decodes them, and arguments that cannot be used end
// in badarg.
static Term badarg(process* p) { return qrts_bif_fail(p, QRTS_FREASON_BADARG); }

static bool is_utf8_encoding(int encoding)
{
    return encoding == QRTS_NAME_ENC_UTF8 || encoding == QRTS_NAME_ENC_UTF8_COMPOSING;
}

static bool is_valid_utf8(const byte* bytes, Uint size)
{
    const byte* end;
    Uint chars;
    return qrts_analyze_utf8(bytes, size, &end, &chars, nullptr) == QRTS_UTF8_OK;
}

static bool is_valid_utf8_binary(Term bin) { return qrts_with_binary_bytes(bin, is_valid_utf8); }

// A name as the zero-terminated bytes the system takes: a list of
// characters in the native encoding, or a binary's own bytes (which must not
// hold a zero byte).
Term prim_file_internal_name2native_1(process* p, Term* args, QrtsCodePtr I)
{
    Term name = args[0];
    if (is_list(name) || is_nil(name)) {
        const int encoding = qrts_get_native_filename_encoding();
        Sint need = qrts_native_filename_need(name, encoding);
        // A negative need marks a name that cannot be written in this encoding. It must be caught
        // before the cast to Uint below, which would turn it into a huge size.
        if (need < 0)
            return badarg(p);
        byte* data;
        // One byte more than the name needs, for the terminator: a need of 3 gives a binary of 4
        // bytes.
        Term bin = qrts_new_binary(p, (Uint)need + 1, &data);
        qrts_native_filename_put(name, encoding, data);
        data[need] = 0;
        return bin;
    }
    if (!qrts_is_binary(name))
        return badarg(p);
    Term result = qrts_with_binary_bytes(name, [&](const byte* bytes, Uint size) {
        // A zero byte inside the name would end it early for a reader of C strings. The non-value
        // only leaves the lambda; the last line of the function turns it into badarg.
        if (memchr(bytes, 0, size))
            return THE_NON_VALUE;
        byte* data;
        Term bin = qrts_new_binary(p, size + 1, &data);
        memcpy(data, bytes, size);
        data[size] = 0;
        return bin;
    });
    return result != THE_NON_VALUE ? result : badarg(p);
}

// A name the system gave back as a character list; bytes that are not valid
// in a UTF-8 native encoding give {error, WarningType}.
Term prim_file_internal_native2name_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    if (!qrts_is_binary(bin))
        return badarg(p);
    const int encoding = qrts_get_native_filename_encoding();
    // With no known character encoding the bytes cannot be decoded, so the binary itself comes
    // back instead of a list.
    if (encoding != QRTS_NAME_ENC_LATIN1 && !is_utf8_encoding(encoding))
        return bin;
    if (is_utf8_encoding(encoding) && !is_valid_utf8_binary(bin)) {
        const int type = qrts_get_filename_warning_type();
        Term reason = type == QRTS_FILENAME_WARNING_IGNORE  ? am_ignore
                      : type == QRTS_FILENAME_WARNING_ERROR ? am_error
                                                            : am_warning;
        // Three heap words: the tuple header and its two elements.
        return qrts_tuple2(qrts_halloc(p, 3, 0), am_error, reason);
    }
    return qrts_with_binary_bytes(
        bin, [&](const byte* bytes, Uint size) { return qrts_convert_native_to_filename(p, size, bytes, encoding); });
}

Term prim_file_internal_normalize_utf8_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    if (!qrts_is_binary(bin) || !is_valid_utf8_binary(bin))
        return badarg(p);
    return qrts_with_binary_bytes(
        bin, [&](const byte* bytes, Uint size) { return qrts_utf8_to_list_composed(p, bytes, size); });
}

Term prim_file_is_translatable_1(process* p, Term* args, QrtsCodePtr I)
{
    Term bin = args[0];
    if (!qrts_is_binary(bin))
        return badarg(p);
    const int encoding = qrts_get_native_filename_encoding();
    // Every byte value is a Latin-1 character, so no check of the bytes is needed.
    if (encoding == QRTS_NAME_ENC_LATIN1)
        return am_true;
    if (!is_utf8_encoding(encoding))
        return am_false;
    return is_valid_utf8_binary(bin) ? am_true : am_false;
}

Term file_native_name_encoding_0(process* p, Term* args, QrtsCodePtr I)
{
    const int encoding = qrts_get_native_filename_encoding();
    return is_utf8_encoding(encoding) ? am_utf8 : encoding == QRTS_NAME_ENC_LATIN1 ? am_latin1 : am_undefined;
}

Term io_printable_range_0(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_get_printable_characters() == QRTS_PRINTABLE_UNICODE ? am_unicode : am_latin1;
}
