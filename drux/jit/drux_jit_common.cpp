/*
 * Answers what emitters may assume about an operand, and carries assembled code from an empty code
 * holder to executable memory. Type questions go through typeEntry, where a range proven during
 * emission takes precedence over the module's type table; getTypeUnion and getIntRange both build
 * on it. An assembler sets up its holder and read-only section, runs lateInit, then emits code and
 * data blocks. Encoding errors met on the way collect in firstError, which makes codegen refuse
 * before it allocates memory. Label addresses can be asked for only after codegen has fixed the
 * base address.
 */
#include "drux/jit/drux_jit_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "base/qrts_printf.h"
#include "drux/jit/drux_jit_memory.h"
#include "drux/term/qrts_atom.h"

using namespace asmjit;

// ---------------------------------------------------------------------------
// Operand types

Uint32 drux_term_type_union(Term term)
{
    if (is_list(term))
        return DRUX_TYPE_CONS;
    if (is_boxed(term)) {
        // By header subtag (bits 2-5 of the header word); 0 marks a header
        // that no operand can carry.
        static const Uint32 by_subtag[16] = {
            DRUX_TYPE_TUPLE,     0,                 DRUX_TYPE_INTEGER,   DRUX_TYPE_INTEGER,
            DRUX_TYPE_REFERENCE, DRUX_TYPE_FUN,     DRUX_TYPE_FLOAT,     0,
            DRUX_TYPE_BITSTRING, DRUX_TYPE_BITSTRING, 0 /* BinRef */,    DRUX_TYPE_MAP,
            DRUX_TYPE_PID,       DRUX_TYPE_PORT,    DRUX_TYPE_REFERENCE, 0,
        };
        Uint subtag = boxed_subtag(term);
        // The subtag keeps its place in the header word, so the shift by 2 makes it an index:
        // subtag 20 gives entry 5, DRUX_TYPE_FUN.
        Uint32 type = by_subtag[subtag >> 2];
        if (type == 0) {
            // A BinRef lives on the heap behind a bitstring, never in a register.
            if (subtag == BIN_REF_SUBTAG)
                qmb_assert_error("!\"tag_val_def error\"", __func__, __FILE__, __LINE__);
            qmb_assert_error("tag_val_def error", __func__, __FILE__, __LINE__);
        }
        return type;
    }
    if (is_small(term))
        return DRUX_TYPE_INTEGER;
    if (is_atom(term))
        return DRUX_TYPE_ATOM;
    if (is_nil(term))
        return DRUX_TYPE_NIL;
    // Pids and ports can also be boxed; those got their type from the table above, so only the
    // immediate forms reach these tests.
    if (is_internal_pid(term))
        return DRUX_TYPE_PID;
    if (is_internal_port(term))
        return DRUX_TYPE_PORT;
    qmb_assert_error("tag_val_def error", __func__, __FILE__, __LINE__);
}

std::string_view drux_atom_text(Term atom)
{
    // The view borrows the entry's text and takes its length from the entry, so it copies nothing
    // and must not be treated as a C string.
    const AtomEntry* ae = atom_tab(atom_val(atom));
    return std::string_view((const char*)qrts_atom_get_name(ae), ae->len);
}

const DruxFileType* DruxModuleAssemblerCommon::typeEntry(const ArgVal& reg) const
{
    // With flags 0 neither bound counts, so getIntRange answers the whole small range for such a
    // register.
    static const DruxFileType any = {DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1};
    // A proof must win over the table, which knows nothing of it. The pointer returned for a proof
    // leads into the vector, so it must not be kept across a call that sets or drops one.
    if (!provenRanges.empty()) {
        const Sint64 key = proven_key(reg);
        for (const ProvenRange& r : provenRanges)
            if (r.key == key)
                return &r.type;
    }
    if (!druxFile || druxFile->types.fallback || !druxFile->types.entries)
        return &any;
    Sint32 index = reg.typeIndex();
    // The loader checks indexes against the table; a stub's registers are untyped.
    if (index < 0 || index >= druxFile->types.count)
        return &any;
    return &druxFile->types.entries[index];
}

Uint32 DruxModuleAssemblerCommon::getTypeUnion(const ArgVal& arg) const
{
    if (arg.isRegister())
        return typeEntry(arg)->type_union;
    if (arg.isImmed())
        return drux_term_type_union(arg.value);
    // Whatever is neither register nor immediate is taken as a literal index; the signed cast
    // preserves the negative indexes of literals that the loader added.
    return drux_term_type_union(druxfile_get_literal(druxFile, (Sint)arg.value));
}

// Y registers are told apart from X registers by a number above every X.
static constexpr Sint64 PROVEN_Y = 1 << 20;

// X5 has key 5 and Y3 has key 1048576 + 3 = 1048579, so the two kinds cannot collide. An F
// register gets -1, which setProvenRange does not accept.
Sint64 DruxModuleAssemblerCommon::proven_key(const ArgVal& reg)
{
    if (reg.isXRegister())
        return (Sint64)reg.regNumber();
    return reg.isYRegister() ? (Sint64)reg.regNumber() + PROVEN_Y : -1;
}

void DruxModuleAssemblerCommon::setProvenRange(const ArgVal& reg, Sint64 min, Sint64 max)
{
    QRTS_ASSERT(proven_key(reg) >= 0 && MIN_SMALL <= min && min <= max && max <= MAX_SMALL);
    // One entry per register: typeEntry takes the first match, so an older proof left in place
    // would hide the new one.
    dropProvenRange(reg);
    provenRanges.push_back(
        {proven_key(reg), {DRUX_TYPE_INTEGER, DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER, min, max, 1}});
}

void DruxModuleAssemblerCommon::dropProvenRange(const ArgVal& reg)
{
    const Sint64 key = proven_key(reg);
    std::erase_if(provenRanges, [key](const ProvenRange& r) { return r.key == key; });
}

void DruxModuleAssemblerCommon::dropProvenRanges(bool y)
{
    std::erase_if(provenRanges, [y](const ProvenRange& r) { return (r.key >= PROVEN_Y) == y; });
}

std::pair<Sint64, Sint64> DruxModuleAssemblerCommon::getIntRange(const ArgVal& arg) const
{
    if (arg.isSmall())
        return {signed_val(arg.value), signed_val(arg.value)};
    if (arg.isRegister()) {
        const DruxFileType* t = typeEntry(arg);
        // A bound counts only when its flag is set. The pair says nothing about the type: an
        // untyped register also gets the small range, so a caller needs getTypeUnion to know that
        // the value is an integer.
        return {(t->flags & DRUX_TYPE_FLAG_LOWER) ? t->min : MIN_SMALL,
                (t->flags & DRUX_TYPE_FLAG_UPPER) ? t->max : MAX_SMALL};
    }
    return {MIN_SMALL, MAX_SMALL};
}

// ---------------------------------------------------------------------------
// The assembler base

DruxAssemblerCommon::DruxAssemblerCommon(BaseAssembler& assembler) : assembler(assembler), rodata(nullptr)
{
    // Code for arm64, also where it is only generated and never run (the
    // native builds' fuzz target).
    Environment target = Environment::host();
    if (target.arch() != Arch::kAArch64)
        target = Environment(Arch::kAArch64);
    Error err = code.init(target);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Failed to init codeHolder");
    err = code.newSection(&rodata, ".rodata", SIZE_MAX, SectionFlags::kReadOnly, 8, 0);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Failed to create .rodata section");
    code.setErrorHandler(this);
}

DruxAssemblerCommon::~DruxAssemblerCommon()
{
    if (logger.file())
        fclose(logger.file());
}

void DruxAssemblerCommon::lateInit()
{
    // The emitter is a member of the derived class and does not exist yet while this base is being
    // constructed, so its options cannot be set in the constructor above.
    assembler.addEncodingOptions(EncodingOptions::kOptimizeForSize | EncodingOptions::kOptimizedAlign);
}

// The name is also cut at its first NUL, where the path given to open would end and lose the
// suffix. "a/b" gives "a_b.asm".
std::string DruxAssemblerCommon::listingFileName(std::string_view name)
{
    // A module name may hold "/" (and so "../"), which would put the listing
    // outside the current directory: every "/" becomes "_". Without a "/" a
    // name is one path component, ".." included ("...asm").
    std::string file(name.substr(0, name.find('\0')));
    for (char& c : file) {
        if (c == '/')
            c = '_';
    }
    return file + ".asm";
}

void DruxAssemblerCommon::setLogger(const char* path)
{
    // Not through a symbolic link planted where the listing goes.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    FILE* file = fdopen(fd, "w+");
    if (!file) {
        // A failed fdopen leaves the descriptor with its caller.
        close(fd);
        return;
    }
    // Unbuffered, so the listing is complete up to the last line even if the runtime stops
    // abruptly.
    setvbuf(file, nullptr, _IONBF, 0);
    setLogger(file);
}

void DruxAssemblerCommon::setLogger(FILE* file)
{
    // The destructor closes this file, so the caller hands over its ownership.
    logger.setFile(file);
    logger.setIndentation(FormatIndentationGroup::kCode, 4);
    code.setLogger(&logger);
}

void DruxAssemblerCommon::comment(const char* format, ...)
{
    if (!hasListing())
        return;
    char text[1024] = "# ";
    va_list args;
    va_start(args, format);
    qrts_vsnprintf(text + 2, sizeof text - 2, format, args);
    va_end(args);
    assembler.comment(text);
}

void DruxAssemblerCommon::handleError(Error err, const char* message, BaseEmitter* origin)
{
    if (firstError.empty())
        firstError = message;
    if (!hasListing())
        return;
    logger.logf("# %s\n", message);
    fflush(logger.file());
}

bool DruxAssemblerCommon::flatten_and_resolve()
{
    if (!firstError.empty())
        return false;
    if (code.flatten() != kErrorOk) {
        firstError = "Could not flatten code";
        return false;
    }
    // References between the text and ".rodata" are known only now.
    if (code.resolveUnresolvedLinks() != kErrorOk || code.hasUnresolvedLinks()) {
        // The error handler may have recorded a more precise message while the links were being
        // resolved; that one stays.
        if (firstError.empty())
            firstError = "Could not resolve all labels";
        return false;
    }
    return true;
}

bool DruxAssemblerCommon::codegen(const void** executable, void** writable)
{
    if (!flatten_and_resolve())
        return false;

    void *rx, *rw;
    Error err = drux_jit_alloc(code.codeSize() + 16, &rx, &rw);
    if (err == kErrorTooManyHandles)
        qmb_assert_error("!\"Failed to allocate module code: \" \"out of file descriptors\"", __func__, __FILE__,
                         __LINE__);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Failed to allocate module code");
    *executable = rx;
    *writable = rw;
    // getWritable adds this distance to an executable address to reach the same byte in the
    // writable view.
    writableOffset = (char*)rw - (char*)rx;

    drux_jit_write_access(true);
    // Relocation uses the address where the code will run, not the one it is written through, and
    // has to precede the copy because it changes the bytes being copied.
    err = code.relocateToBase((uint64_t)rx);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Could not relocate code");
    err = code.copyFlattenedData(rw, code.codeSize(), CopySectionFlags::kPadSectionBuffer);
    QRTS_ASSERT_ALWAYS(err == kErrorOk && "Could not copy code");
    return true;
}

size_t DruxAssemblerCommon::labelOffset(Label label) const
{
    // The library checks this only in its debug build.
    if (!code.isLabelBound(label))
        qmb_assert_error("is_bound()", __func__, __FILE__, __LINE__);
    // Counts from the start of all the code, so labels in the read-only section work like those in
    // the text.
    return code.labelOffsetFromBase(label);
}

const void* DruxAssemblerCommon::getCode(Label label) const
{
    return (const char*)getBaseAddress() + labelOffset(label);
}

const void* DruxAssemblerCommon::getCode(const char* name)
{
    // An unknown name gives an invalid label, on which labelOffset stops the runtime.
    return getCode(code.labelByName(name));
}

void DruxAssemblerCommon::embed_rodata(const char* name, const void* data, size_t size)
{
    Label label = assembler.newNamedLabel(name);
    assembler.section(rodata);
    // Blocks hold words: each starts aligned, whatever size the one before
    // it had.
    assembler.align(AlignMode::kData, 8);
    // Bound after the alignment, so the label names the data and not the padding: after a 13-byte
    // first block the next starts at 16.
    assembler.bind(label);
    assembler.embed(data, size);
    // Emission resumes in the text section whatever section was selected before the call.
    assembler.section(code.textSection());
}

void DruxAssemblerCommon::embed_bss(const char* name, size_t size)
{
    Label label = assembler.newNamedLabel(name);
    assembler.section(rodata);
    assembler.align(AlignMode::kData, 8);
    assembler.bind(label);
    // The zeros are real bytes in the read-only section, so the block enlarges the generated code
    // by its full size.
    embed_zeros(size);
    assembler.section(code.textSection());
}

void DruxAssemblerCommon::embed_zeros(size_t size)
{
    static constexpr size_t block_size = 16384;
    static const byte zeros[block_size] = {};
    // Whole blocks first, then the rest: 40000 bytes become two blocks of 16384 and one piece of
    // 7232. Size 0 emits nothing.
    for (; size >= block_size; size -= block_size)
        assembler.embed(zeros, block_size);
    if (size)
        assembler.embed(zeros, size);
}

bool DruxAssemblerCommon::hasCpuFeature(uint32_t feature)
{
    // The library checks the range only in its debug build.
    if (feature >= CpuFeatures::kMaxFeatures)
        qmb_assert_error("uint32_t(feature_id) < kMaxFeatures", __func__, __FILE__, __LINE__);
    return CpuInfo::host().features().has(feature);
}
