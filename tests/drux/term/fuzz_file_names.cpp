// Fuzz target (libFuzzer): bytes as the operating system hands them back.
// The first byte picks what the rest is read as:
//   0  a file name, decoded in each encoding: every encoding gives a list of
//      code points; valid UTF-8 gives as many characters as it holds, and
//      composed no more, and composing the composed name's UTF-8 again gives
//      the same list; bytes that are not UTF-8 give one character per byte
//   1  decimal float text: a text read as a double is finite and reads back
//      from its exponent text to the same double
// Every input must be decoded or refused, never crash or trip a sanitizer.
#include <cstring>
#include <string>
#include <vector>

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_filename.h"
#include "drux/term/qrts_utf8.h"
#include "sys/posix/qrts_float_text.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/scratch_process.h"

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The code points of a proper list of small integers (-1 for anything else).
std::vector<Sint> code_points(Term list)
{
    std::vector<Sint> out;
    for (; is_list(list); list = CDR(list_val(list))) {
        Term c = CAR(list_val(list));
        out.push_back(is_small(c) && signed_val(c) >= 0 && signed_val(c) <= 0x10FFFF ? signed_val(c) : -1);
    }
    require(is_nil(list));
    return out;
}

void names(const byte* bytes, size_t len)
{
    // Room for every list the target builds, so that nothing goes to heap
    // fragments.
    ScratchProcess s(8 * len + 64);
    const byte* end;
    Uint chars;
    const bool valid = qrts_analyze_utf8(bytes, len, &end, &chars, nullptr) == QRTS_UTF8_OK;

    std::vector<Sint> latin1 = code_points(qrts_convert_native_to_filename(&s.p, len, bytes, QRTS_NAME_ENC_LATIN1));
    require(latin1.size() == len);
    std::vector<Sint> plain = code_points(qrts_convert_native_to_filename(&s.p, len, bytes, QRTS_NAME_ENC_UTF8));
    Term composed_term = qrts_convert_native_to_filename(&s.p, len, bytes, QRTS_NAME_ENC_UTF8_COMPOSING);
    std::vector<Sint> composed = code_points(composed_term);
    if (!valid) {
        require(plain == latin1 && composed == latin1);
        return;
    }
    require(plain.size() == chars);
    require(composed.size() <= chars && (composed.empty() == (len == 0)));
    for (Sint c : composed)
        require(c >= 0);

    // The composed name as UTF-8 composes to itself.
    Sint need = qrts_native_filename_need(composed_term, QRTS_NAME_ENC_UTF8);
    if (need < 0) {
        // Only a character 0 makes a list of code points unacceptable.
        bool zero = false;
        for (Sint c : composed)
            zero = zero || c == 0;
        require(zero);
        return;
    }
    std::string again((size_t)need, '\0');
    qrts_native_filename_put(composed_term, QRTS_NAME_ENC_UTF8, (byte*)again.data());
    Term twice = qrts_convert_native_to_filename(&s.p, again.size(), (const byte*)again.data(),
                                                 QRTS_NAME_ENC_UTF8_COMPOSING);
    require(qrts_eq(twice, composed_term));
}

void float_text(const byte* bytes, size_t len)
{
    std::string text((const char*)bytes, len);
    text = text.c_str();  // up to a zero byte, as a C text
    double d;
    if (sys_chars_to_double(text.data(), &d) != 0)
        return;
    require(d == d && d - d == 0);
    char out[64];
    int n = sys_double_to_chars(out, sizeof(out), d);
    require(n > 0);
    // The exponent text has no separator the reader takes: 1.0e-05 does.
    double back;
    require(sys_chars_to_double(out, &back) == 0 && back == d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    if (data[0] % 2 == 0)
        names(data + 1, size - 1);
    else
        float_text(data + 1, size - 1);
    return 0;
}
