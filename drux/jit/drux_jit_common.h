// The architecture-independent part of the JIT: the operands that emitters
// receive, the base of every assembler (the code holder with its read-only
// section, the assembly listing, generation into executable memory), the
// module-specific tables that do not depend on the target, and the code
// ranges handed to external tools.
//
// The assembler classes are the only classes of the runtime. Each assembler
// belongs to the one thread that creates it and is never locked.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asmjit/core.h>

#include "drux/code/drux_code_header.h"
#include "drux/code/drux_file.h"
#include "drux/code/drux_ops.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"

// ---------------------------------------------------------------------------
// Operands

// The loader turns each generic operand into one of these in place, so the
// kinds the reader already has keep their numbers; the others are the
// signature letters that call for them (E export, F lambda, H catch,
// I immediate, M byte pointer).
enum class ArgValKind : Uint {
    Word = DRUX_TAG_u,     // an untagged number (count, size, flags, arity, index)
    XReg = DRUX_TAG_x,     // register number | type index << 10
    YReg = DRUX_TAG_y,     // register number | type index << 10
    Label = DRUX_TAG_f,    // a label number of the module (0: none)
    FReg = DRUX_TAG_l,     // the F register's slot value, 8 x its number
    Literal = DRUX_TAG_q,  // an index into the module's literal store
    Export = 'E',          // an index into the import table
    Lambda = 'F',          // an index into the lambda table
    Catch = 'H',           // the label number of a catch handler
    Immediate = 'I',       // a tagged immediate term
    BytePtr = 'M',         // a position in the string table
};

// X registers 0 .. 5 live in machine registers while generated code runs;
// the others have their home in the scheduler's register block.
#define DRUX_X_REGS_IN_MACHINE 6

struct ArgVal {
    ArgValKind kind;
    UWord value;

    constexpr ArgVal(ArgValKind kind, UWord value) : kind(kind), value(value) {}
    bool operator==(const ArgVal&) const = default;

    struct Hash {
        size_t operator()(const ArgVal& arg) const { return arg.value ^ ((UWord)arg.kind << 48); }
    };

    bool isXRegister() const { return kind == ArgValKind::XReg; }
    bool isYRegister() const { return kind == ArgValKind::YReg; }
    bool isFRegister() const { return kind == ArgValKind::FReg; }
    bool isRegister() const { return isXRegister() || isYRegister() || isFRegister(); }
    // An X register with a machine register of its own.
    bool isRegisterBacked() const { return isXRegister() && regNumber() < DRUX_X_REGS_IN_MACHINE; }
    // An X or Y register whose value lives in memory.
    bool isMemoryHomed() const { return isYRegister() || (isXRegister() && !isRegisterBacked()); }
    bool isImmed() const { return kind == ArgValKind::Immediate; }
    bool isSmall() const { return isImmed() && is_small(value); }
    bool isAtom() const { return isImmed() && is_atom(value); }
    bool isLiteral() const { return kind == ArgValKind::Literal; }
    bool isWord() const { return kind == ArgValKind::Word; }
    bool isLabel() const { return kind == ArgValKind::Label; }
    bool isExport() const { return kind == ArgValKind::Export; }
    bool isLambda() const { return kind == ArgValKind::Lambda; }
    bool isCatch() const { return kind == ArgValKind::Catch; }
    bool isBytePtr() const { return kind == ArgValKind::BytePtr; }
    bool isSource() const { return isRegister() || isImmed() || isLiteral(); }
    bool isConstant() const { return isImmed() || isLiteral(); }

    // Registers: the number (the F-register slot value for F registers) and
    // the index of the register's entry in the module's type table.
    int regNumber() const { return (int)(value & (DRUX_MAX_REG - 1)); }
    Sint32 typeIndex() const { return (Sint32)(Uint32)(value >> DRUX_REG_TYPE_SHIFT); }
};

// An instruction's operands arrive as the loader's records, converted in place.
static_assert(sizeof(ArgVal) == sizeof(DruxOpArg) && offsetof(ArgVal, kind) == offsetof(DruxOpArg, type) &&
              offsetof(ArgVal, value) == offsetof(DruxOpArg, val));

// Typed views: an operand whose kind an emitter relies on. Converting checks
// the kind in builds with assertions.
template <typename Base, bool (ArgVal::*is_kind)() const>
struct ArgView : Base {
    ArgView(const ArgVal& arg) : Base(arg) { QRTS_ASSERT((arg.*is_kind)()); }
};

using ArgRegister = ArgView<ArgVal, &ArgVal::isRegister>;
using ArgXRegister = ArgView<ArgRegister, &ArgVal::isXRegister>;
using ArgYRegister = ArgView<ArgRegister, &ArgVal::isYRegister>;
using ArgFRegister = ArgView<ArgRegister, &ArgVal::isFRegister>;
using ArgSource = ArgView<ArgVal, &ArgVal::isSource>;
using ArgConstant = ArgView<ArgVal, &ArgVal::isConstant>;
using ArgWord = ArgView<ArgVal, &ArgVal::isWord>;
using ArgLabel = ArgView<ArgVal, &ArgVal::isLabel>;
using ArgAtom = ArgView<ArgVal, &ArgVal::isAtom>;
using ArgLiteral = ArgView<ArgVal, &ArgVal::isLiteral>;
using ArgExport = ArgView<ArgVal, &ArgVal::isExport>;
using ArgLambda = ArgView<ArgVal, &ArgVal::isLambda>;
using ArgCatch = ArgView<ArgVal, &ArgVal::isCatch>;
using ArgBytePtr = ArgView<ArgVal, &ArgVal::isBytePtr>;

// The type-union bits of the operand type table (DRUX_TYPE_ANY is all of them).
enum DruxTypeBits : Uint32 {
    DRUX_TYPE_ATOM = 1,
    DRUX_TYPE_BITSTRING = 2,
    DRUX_TYPE_CONS = 4,
    DRUX_TYPE_FLOAT = 8,
    DRUX_TYPE_FUN = 16,
    DRUX_TYPE_INTEGER = 32,
    DRUX_TYPE_MAP = 64,
    DRUX_TYPE_NIL = 128,
    DRUX_TYPE_PID = 256,
    DRUX_TYPE_PORT = 512,
    DRUX_TYPE_REFERENCE = 1024,
    DRUX_TYPE_TUPLE = 2048,
};
static_assert(DRUX_TYPE_ANY == 2 * DRUX_TYPE_TUPLE - 1);

// The type bit of a term that can be an operand (a register never holds a
// BinRef, a header or a catch marker: those stop the runtime).
Uint32 drux_term_type_union(Term term);

// The UTF-8 text of an atom (module and function names).
std::string_view drux_atom_text(Term atom);

// ---------------------------------------------------------------------------
// Code ranges for external tools

struct AsmRange {
    struct LineData {
        const void* start;
        std::string file;  // UTF-8
        Uint32 line;
    };

    const void* start;
    const void* stop;
    std::string name;
    std::vector<LineData> lines;
};

// Hands a module's code ranges to external tools (profilers, debuggers);
// this build registers them with none.
void druxasm_metadata_insert(std::string_view module_name, const void* base, size_t size,
                             const std::vector<AsmRange>& ranges);

// ---------------------------------------------------------------------------
// Runtime routines that generated code calls

// Stops the runtime where generated code reaches an instruction that must
// never run ("NYI: <message>", crash dump unless disabled).
QRTS_NORETURN void drux_nyi(const char* message);
// The module, function and arity in the export entry of a BIF callable by
// number from guards and operators; another function stops the runtime.
const QrtsCodeMFA_* ubif2mfa(QrtsBifFunction function);
// The value of key in map, or THE_NON_VALUE when absent. Neither allocates
// nor looks at the process.
Term get_map_element(Term map, Term key);

// Shapes of literals that equality tests compare word by word: a proper
// list whose elements are all immediates; a boxed term that holds no boxed
// term (a float, a bignum, a tuple of immediates).
bool drux_jit_is_list_of_immediates(Term term);
bool drux_jit_is_shallow_boxed(Term term);

// ---------------------------------------------------------------------------
// The base of every assembler

class DruxAssemblerCommon : public asmjit::ErrorHandler {
public:
    // The code holder reports encoding errors here: the first is kept (code
    // generation then fails with it), each goes to the listing as a
    // comment, and assembly continues.
    void handleError(asmjit::Error err, const char* message, asmjit::BaseEmitter* origin) override;

    // Places the assembled code in new JIT memory (code size + 16 bytes,
    // drux_jit_memory.h) and relocates it there. Write access to JIT memory
    // stays open for the calling thread; the caller patches the code and
    // then closes it. False, with nothing allocated, when the code cannot be
    // generated (error() says why).
    bool codegen(const void** executable, void** writable);
    // The first error met while the code was encoded or laid out (a branch
    // or load out of reach, a label never placed); empty when none.
    const std::string& error() const { return firstError; }

    // Executable addresses, valid after code generation. Asking for a label
    // that is not bound stops the runtime.
    const void* getCode(asmjit::Label label) const;
    const void* getCode(const char* name);
    const void* getBaseAddress() const { return (const void*)code.baseAddress(); }
    // The writable view of an executable address of this assembler's code,
    // valid after code generation into JIT memory.
    void* getWritable(const void* executable) const { return (char*)executable + writableOffset; }
    size_t getCodeSize() const { return code.codeSize(); }
    // The write position in the currently selected section.
    size_t getOffset() const { return assembler.offset(); }

    // Named blocks of data in the read-only section, behind all code.
    void embed_rodata(const char* name, const void* data, size_t size);
    void embed_bss(const char* name, size_t size);
    // Zero bytes at the current position.
    void embed_zeros(size_t size);

    // Whether the processor has feature number `feature` of the assembler
    // library's list for this architecture; a number beyond the list stops
    // the runtime.
    static bool hasCpuFeature(uint32_t feature);

    // The listing file of an assembler with this listing name: the name with
    // ".asm" appended, made safe to create in the current directory (module
    // names may hold any character).
    static std::string listingFileName(std::string_view name);

protected:
    explicit DruxAssemblerCommon(asmjit::BaseAssembler& assembler);
    ~DruxAssemblerCommon() override;

    // The attached emitter's encoding options: optimise for size, optimised
    // alignment. Runs once, at the end of construction.
    void lateInit();

    // Writes the listing to the file at path (made unbuffered); without a
    // file that can be opened there is no listing, silently.
    void setLogger(const char* path);
    // Writes the listing to the open file (null: none).
    void setLogger(FILE* file);
    bool hasListing() const { return logger.file() != nullptr; }
    // A comment line "# <text>" in the listing; nothing without one. The
    // format is the runtime's printf format (with %T).
    void comment(const char* format, ...);

    // Flattens the sections and resolves the references between them; false
    // (with the error noted) when that fails or an error was met before.
    bool flatten_and_resolve();
    // The byte offset of a bound label from the start of the flattened code.
    size_t labelOffset(asmjit::Label label) const;

    asmjit::BaseAssembler& assembler;  // the derived class's, attached to code
    asmjit::CodeHolder code;
    asmjit::FileLogger logger;
    asmjit::Section* rodata;
    // The writable view's distance from the executable view.
    ptrdiff_t writableOffset = 0;
    std::string firstError;
};

// ---------------------------------------------------------------------------
// What a module assembler keeps apart from the target's code

class DruxModuleAssemblerCommon {
public:
    // The type union of an operand: a register's entry in the module's type
    // table, the type of an immediate, or of a literal.
    Uint32 getTypeUnion(const ArgVal& arg) const;
    // The integer range an operand is known to lie in: a small immediate's
    // value, a register's bounds where its type entry has them, else the
    // small-integer range.
    std::pair<Sint64, Sint64> getIntRange(const ArgVal& arg) const;
    // Proofs made while emitting: register reg (X or Y) holds a small
    // integer of min .. max where the instructions emitted next read it,
    // whatever the type table says (a loop clone's counter,
    // drux_load_loops.cpp; a fast region's registers,
    // drux_asm_small_region.cpp); the proof of reg ended; every proof of X
    // registers (y false) or of Y registers (y true) ended.
    void setProvenRange(const ArgVal& reg, Sint64 min, Sint64 max);
    void dropProvenRange(const ArgVal& reg);
    void dropProvenRanges(bool y);

protected:
    DruxModuleAssemblerCommon(const DruxFile* file, Term module) : druxFile(file), mod(module) {}

    // The module's type-table entry of a register (entry 0, any type, when
    // the module has no usable table).
    const DruxFileType* typeEntry(const ArgVal& reg) const;

    // Patch records: slots in the code (8-byte constant-pool slots) whose
    // values are known only after code generation.
    struct CatchPatch {
        asmjit::Label slot;
        asmjit::Label handler;
    };
    struct LambdaEntry {
        asmjit::Label trampoline;  // the lambda's entry
        std::vector<asmjit::Label> patches;
    };
    struct StringPatch {
        asmjit::Label slot;
        UWord offset;  // into the module's string table
    };

    const DruxFile* druxFile;  // null for a native-function stub
    Term mod;                  // the module atom
    // The proven registers (setProvenRange), X registers by their number,
    // Y registers above every X, with their type entries.
    struct ProvenRange {
        Sint64 key;
        DruxFileType type;
    };
    std::vector<ProvenRange> provenRanges;
    static Sint64 proven_key(const ArgVal& reg);

    // Label number (1 .. label count - 1) to its label.
    std::unordered_map<int, asmjit::Label> rawLabels;
    std::vector<CatchPatch> catches;
    // Import index to the slots of its export entry.
    std::unordered_map<int, std::vector<asmjit::Label>> imports;
    std::unordered_map<int, LambdaEntry> lambdas;
    // Literal index (negative for literals the loader added) to its slots.
    std::unordered_map<Sint, std::vector<asmjit::Label>> literals;
    std::vector<StringPatch> strings;
    // The label number of each function's information block, in emission order.
    std::vector<int> functions;
};
