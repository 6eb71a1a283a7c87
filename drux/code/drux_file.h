// The module file reader: the "FOR1"/"DRUX" container, its chunk directory,
// the decoded tables a module is loaded from, the module checksum, and the
// module's literal store.
//
// druxfile_read validates everything it decodes and answers one result code;
// a module file is outside input, so every count in it is checked against the
// bytes that are really there before anything is allocated for it, and a
// crafted file gives a result code, never an out-of-memory stop or a read
// outside the buffer. Chunks are not copied: the DruxFile points into the
// caller's buffer, which must outlive it.
#pragma once

#include "base/qrts_base.h"
#include "drux/qmb_term.h"

enum DruxFileReadResult {
    DRUXFILE_READ_SUCCESS = 0,
    DRUXFILE_READ_CORRUPT_FILE_HEADER = 1,
    DRUXFILE_READ_MISSING_ATOM_TABLE = 2,
    DRUXFILE_READ_OBSOLETE_ATOM_TABLE = 3,
    DRUXFILE_READ_CORRUPT_ATOM_TABLE = 4,
    DRUXFILE_READ_MISSING_CODE_CHUNK = 5,
    DRUXFILE_READ_CORRUPT_CODE_CHUNK = 6,
    DRUXFILE_READ_MISSING_EXPORT_TABLE = 7,
    DRUXFILE_READ_CORRUPT_EXPORT_TABLE = 8,
    DRUXFILE_READ_MISSING_IMPORT_TABLE = 9,
    DRUXFILE_READ_CORRUPT_IMPORT_TABLE = 10,
    DRUXFILE_READ_CORRUPT_LOCALS_TABLE = 11,
    DRUXFILE_READ_CORRUPT_LAMBDA_TABLE = 12,
    DRUXFILE_READ_CORRUPT_LINE_TABLE = 13,
    DRUXFILE_READ_CORRUPT_LITERAL_TABLE = 14,
    DRUXFILE_READ_CORRUPT_TYPE_TABLE = 15,
    DRUXFILE_READ_CORRUPT_DEBUG_TABLE = 16,
};

// ---------------------------------------------------------------------------
// The container

#define MAKE_IFF_ID(a, b, c, d) \
    (((Uint32)(byte)(a) << 24) | ((Uint32)(byte)(b) << 16) | ((Uint32)(byte)(c) << 8) | (Uint32)(byte)(d))

struct IFF_File {
    Uint32 size;       // form length: the form type and the chunks
    const byte* data;  // the form type, then the chunks
};

struct IFF_Chunk {
    Uint32 iff_id;
    Uint32 size;  // data bytes, without padding; 0 when the chunk is absent
    const byte* data;
};

// True when the buffer is a "FOR1" container whose form length fits it.
bool iff_init(const byte* data, Uint size, IFF_File* form);
// True when the form's chunk walk is sound; fills the chunk with the last
// occurrence of the identifier (size 0 when absent).
bool iff_read_chunk(const IFF_File* form, Uint32 id, IFF_Chunk* chunk);

// The chunks the reader wants, in directory order.
#define DRUXFILE_CHUNK_LIST(X)                  \
    X(ATOM, 'A', 't', 'U', '8')  /* required */ \
    X(CODE, 'C', 'o', 'd', 'e')  /* required */ \
    X(STR, 'S', 't', 'r', 'T')                  \
    X(IMP, 'I', 'm', 'p', 'T')   /* required */ \
    X(EXP, 'E', 'x', 'p', 'T')   /* required */ \
    X(LAMBDA, 'F', 'u', 'n', 'T')               \
    X(LITERAL, 'L', 'i', 't', 'T')              \
    X(ATTR, 'A', 't', 't', 'r')                 \
    X(COMPILE, 'C', 'I', 'n', 'f')              \
    X(LINE, 'L', 'i', 'n', 'e')                 \
    X(LOC, 'L', 'o', 'c', 'T')                  \
    X(OBSOLETE_ATOM, 'A', 't', 'o', 'm')        \
    X(TYPE, 'T', 'y', 'p', 'e')                 \
    X(META, 'M', 'e', 't', 'a')                 \
    X(DEBUG, 'D', 'b', 'g', 'B')

enum DruxFileChunk {
#define DRUXFILE_X(NAME, a, b, c, d) DRUXFILE_##NAME##_CHUNK,
    DRUXFILE_CHUNK_LIST(DRUXFILE_X)
#undef DRUXFILE_X
    DRUXFILE_NUM_CHUNKS
};

// ---------------------------------------------------------------------------
// Decoded tables

struct DruxFileImport {
    Term module;
    Term function;
    int arity;
};

// An export or a local function.
struct DruxFileExport {
    Term function;
    int arity;
    Sint32 label;
};

struct DruxFileLambda {
    Uint32 index;
    Uint32 old_uniq;
    Term function;
    int num_free;
    int arity;
    Sint32 label;
};

struct HeapFragment;

struct DruxFileLiteral {
    HeapFragment* heap_frags;  // none for an immediate term
    Term value;
};

struct DruxFileLineItem {
    Sint32 line;  // 0 with file 0: no location
    Sint32 file;  // index in the name table
};

// Bounds and unit of a value type, as the operand type table describes them.
#define DRUX_TYPE_ANY 0xFFF
#define DRUX_TYPE_FLAG_LOWER 0x1000
#define DRUX_TYPE_FLAG_UPPER 0x2000
#define DRUX_TYPE_FLAG_UNIT 0x4000
#define DRUX_TYPE_MIN_DEFAULT ((Sint64)1 << 59)
#define DRUX_TYPE_MAX_DEFAULT (-((Sint64)1 << 59) - 1)

struct DruxFileType {
    Uint16 type_union;  // one bit per value type; DRUX_TYPE_ANY: any value
    Uint16 flags;       // DRUX_TYPE_FLAG_*
    Sint64 min, max;
    Uint32 unit;
};

struct DruxFileDebugItem {
    Sint32 location_index;  // -1 until the loader sets it
    Sint32 frame_size;      // -1: no frame; -2: at function entry
    Sint32 num_vars;
    Term* first;  // 2 * num_vars terms: name, value, ...
};

// The literal store. Index i >= 0 is entry i of the loaded literals; index
// -(j + 1) is entry j of the literals added during the load.
struct DruxFileLiteralTable {
    Uint heap_size;  // words in all fragments
    Sint32 allocated;
    Sint32 count;
    DruxFileLiteral* entries;
    // Loaded literals: the literal memory their fragments are carved from,
    // freed as a whole (null when none needs heap words). Added literals:
    // null, each fragment is an allocation of its own.
    Term* block;
};

struct DruxFileRawChunk {
    const byte* data;
    Uint size;
};

struct DruxFile {
    IFF_File iff;
    Term module;  // atom 1
    byte checksum[16];

    struct {
        Sint32 count;   // atoms + 1; entry 0 is THE_NON_VALUE
        Term* entries;
    } atoms;
    struct {
        Sint32 count;
        DruxFileImport* entries;
    } imports;
    struct {
        Sint32 count;
        DruxFileExport* entries;
    } exports, locals;
    struct {
        Sint32 count;
        DruxFileLambda* entries;
    } lambdas;
    struct {
        Uint32 flags;
        Uint32 instruction_count;
        Sint32 name_count;  // file names + 1; entry 0 is the module's own file
        Sint* names;        // literal indexes of the names as character lists
        int location_size;  // bytes of a location: 2 or 4
        Sint32 item_count;  // items + 1; entry 0 means no location
        DruxFileLineItem* items;
    } lines;
    struct {
        Sint32 count;
        bool fallback;  // no usable type table: type indexes are ignored
        DruxFileType* entries;
    } types;
    struct {
        Sint32 item_count;
        Sint32 term_count;
        DruxFileDebugItem* items;
        Term* terms;
        byte* is_literal;  // per term: the term is a literal index
    } debug;
    DruxFileLiteralTable static_literals;   // decoded from the literal chunk
    DruxFileLiteralTable dynamic_literals;  // added while loading
    struct {
        Sint32 function_count;
        Sint32 label_count;
        Sint32 max_opcode;
        const byte* data;  // the instruction stream
        Uint size;
    } code;
    DruxFileRawChunk attributes, compile_info, strings;
};

// Reads a module file. Clears the whole DruxFile first; on failure it has
// released everything it built, so the caller frees nothing.
int druxfile_read(const byte* data, Uint size, DruxFile* file);
// Frees every decoded table and both literal tables; safe on a partly read or
// cleared file.
void druxfile_free(DruxFile* file);

// Adds a term to the literal store and returns its (negative) index. With
// deduplicate set, an equal term already added is reused.
Sint druxfile_add_literal(DruxFile* file, Term term, int deduplicate);
// The term of a literal index; an index outside its table ends the runtime.
Term druxfile_get_literal(const DruxFile* file, Sint index);
// Moves every literal that lives in a heap fragment onto the heap at *hp
// (loaded literals first), rewriting the stored terms and freeing the
// fragments.
void druxfile_move_literals(DruxFile* file, Term** hp, OffHeap* off_heap);

// Start-up: the suffix ".qmb" of default file names as a global literal.
void druxfile_init(void);

struct QrtsHeapFactory;

// Upward hooks into the external term format (drux/dist/qrts_ext.h), filled
// by start-up (sys/start/qrts_layers.cpp, the code's step): the heap words
// of a literal's standalone encoding (qrts_decode_ext_size; -1 when it is
// malformed) and its decoding into a factory sized by it (qrts_decode_ext;
// THE_NON_VALUE when refused). The decoder names pids through the process
// table and funs through the code tables, so it stands above both.
struct DruxFileExtHooks {
    Sint (*size)(const byte* ext, Uint size);
    Term (*decode)(QrtsHeapFactory* factory, const byte** ext, Uint32 flags);
};
extern DruxFileExtHooks druxfile_ext_hooks;

// The type words of the type table.
int drux_types_decode_type(const byte* data, DruxFileType* entry);
const byte* drux_types_decode_extra(const byte* data, DruxFileType* entry);
