// Fuzz target (libFuzzer): re:import/1 over exported patterns that come from
// outside. The input is
//   byte 0   how the term is made:
//            bit 0  the Header is the input's (else made for Serialized)
//            bit 1  the input's Header gets the CRC of Serialized
//            bit 2  Serialized is a real export of Source with Options,
//                   changed by the input's patches (else the input's bytes)
//            bit 3  the made Header says unicode
//   byte 1   Options: one bit for each option of the table below
//   byte 2   the length of Source, then Source
//   with bit 0: a length byte and the Header
//   the rest: Serialized, or with bit 2 patches of three bytes (a position
//            in Serialized, little-endian, and the byte put there).
// Every input is refused with badarg or gives a pattern, never a crash, a
// sanitizer report or a leak. A pattern that import gives matches a subject
// as the pattern compiled from Source with Options does.
#include <zlib.h>

#include <climits>
#include <cstring>
#include <vector>

#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_re_internal.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/scratch_process.h"

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// One option per bit of byte 1; notbol is a run option, which import refuses.
const char* const option_names[8] = {"caseless", "extended", "multiline", "dotall",
                                     "unicode",  "ungreedy", "export",    "notbol"};

Term binary(process* p, const byte* data, size_t size)
{
    static const byte none = 0;  // an empty vector's data may be null
    return qrts_new_binary_from_data(p, (Uint)size, size ? data : &none);
}

std::vector<byte> bytes_of(Term bin)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    require(offset % 8 == 0 && bits % 8 == 0);
    return std::vector<byte>(base + offset / 8, base + offset / 8 + bits / 8);
}

// The outcome of matching the subject once, with a bound on the work.
struct Outcome {
    int rc;
    std::vector<PCRE2_SIZE> ovector;
    bool operator==(const Outcome&) const = default;
};

Outcome match(const pcre2_code* code, const byte* subject, size_t size)
{
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mc, 20000);
    void* slot = nullptr;
    pcre2_set_saved_state_slot(md, &slot);
    pcre2_set_work_budget(md, INT_MAX);
    Outcome o;
    o.rc = pcre2_match(code, subject, size, 0, 0, md, mc);
    require(o.rc != PCRE2_ERROR_YIELD);
    if (o.rc > 0) {
        const PCRE2_SIZE* v = pcre2_get_ovector_pointer(md);
        o.ovector.assign(v, v + 2 * o.rc);
    }
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md);
    return o;
}

void import(const uint8_t* data, size_t size)
{
    if (size < 3 || 3u + data[2] > size)
        return;
    const byte flags = data[0];
    const byte* source = data + 3;
    const size_t source_size = data[2];
    const byte* rest = source + source_size;
    size_t rest_size = size - 3 - source_size;
    std::vector<byte> header;
    if (flags & 1) {
        if (rest_size < 1 || 1u + rest[0] > rest_size)
            return;
        header.assign(rest + 1, rest + 1 + rest[0]);
        rest_size -= 1 + rest[0];
        rest += 1 + rest[0];
    }

    ScratchProcess s(1 << 16);
    process* p = &s.p;
    // Options as given, and without export for the direct compile.
    Term names[8], plain_names[8];
    int count = 0, plain_count = 0;
    for (int i = 0; i < 8; i++) {
        if ((data[1] >> i & 1) != 0) {
            Term name = am_atom_put(option_names[i], (Sint)strlen(option_names[i]));
            names[count++] = name;
            if (name != am_export)
                plain_names[plain_count++] = name;
        }
    }
    Term* hp = qrts_halloc(p, 2 * 16, 0);
    Term options = qrts_bld_list(&hp, nullptr, count, names);
    Term plain = qrts_bld_list(&hp, nullptr, plain_count, plain_names);
    Term source_term = binary(p, source, source_size);

    // The pattern compiled from the source directly, and its export.
    Term args[2] = {source_term, NIL};
    hp = qrts_halloc(p, 2, 0);
    args[1] = qrts_bld_cons(&hp, nullptr, am_export, plain);
    Term exported = re_compile_2(p, args, nullptr);
    bool exports = exported != THE_NON_VALUE && is_tuple_arity(exported, 2) && tuple_val(exported)[1] == am_ok;

    std::vector<byte> serialized;
    if (flags & 4) {
        if (!exports)
            return;
        serialized = bytes_of(tuple_val(tuple_val(exported)[2])[5]);
        for (size_t i = 0; i + 3 <= rest_size; i += 3)
            serialized[(rest[i] | rest[i + 1] << 8) % serialized.size()] = rest[i + 2];
    } else {
        serialized.assign(rest, rest + rest_size);
    }
    const uint32_t crc = (uint32_t)crc32(0L, serialized.data(), (uInt)serialized.size());
    if (!(flags & 1)) {
        header.assign((const byte*)"re-PCRE2", (const byte*)"re-PCRE2" + 8);
        header.insert(header.end(), {0, 0, 0, 0, 1, (byte)((flags >> 3) & 1)});
    }
    if ((!(flags & 1) || (flags & 2)) && header.size() >= 12)
        for (int i = 0; i < 4; i++)
            header[8 + i] = (byte)(crc >> (24 - 8 * i));

    hp = qrts_halloc(p, 6, 0);
    Term term = qrts_bld_tuple(&hp, nullptr, 5, am_re_exported_pattern, binary(p, header.data(), header.size()),
                               source_term, options, binary(p, serialized.data(), serialized.size()));
    p->fail_reason = 0;
    Term imported = re_import_1(p, &term, nullptr);
    if (imported == THE_NON_VALUE) {
        require(p->fail_reason == QRTS_FREASON_BADARG);
        return;
    }
    bool unicode;
    const pcre2_code* code = qrts_re_pattern_code(imported, &unicode);
    require(code != nullptr);

    // An import succeeds only for options compile takes, so the direct
    // compile succeeds too; both match alike.
    args[1] = plain;
    Term compiled = re_compile_2(p, args, nullptr);
    require(compiled != THE_NON_VALUE && is_tuple_arity(compiled, 2) && tuple_val(compiled)[1] == am_ok);
    bool direct_unicode;
    const pcre2_code* direct = qrts_re_pattern_code(tuple_val(compiled)[2], &direct_unicode);
    require(direct != nullptr);
    for (const std::vector<byte>& subject : {std::vector<byte>(source, source + source_size), serialized})
        require(match(code, subject.data(), subject.size()) == match(direct, subject.data(), subject.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QrtsLayersInit init = {};
    qrts_init_layers(&init);
#if !DRUX_JIT
    // The build with the JIT starts them with the runtime's layers.
    qrts_init_bif_re();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    static TestScheduler sched{1};
    import(data, size);
    return 0;
}
