// The allocation interface: every allocation of the runtime names a memory
// type. The type selects one of twelve allocator kinds, carries a memory
// class, and names the memory in statistics and in the out-of-memory stop.
//
//   void* p = qrts_alloc(QRTS_ALC_T_HEAP, size);
//   qrts_free(QRTS_ALC_T_HEAP, p);
//
// qrts_alloc and qrts_realloc never fail: running out of memory ends the
// runtime with "<allocator>: Cannot allocate <n> bytes of memory (of type
// "<type>")." Only interfaces that must report failure to their own callers
// (the driver and native-function memory functions) use the try-forms.
#pragma once

#include "base/qrts_base.h"
#include "drux/mem/qrts_alloc_types.h"

// The allocator kinds, in allocator-number order. ORDER MATTERS: the number is
// the index into qrts_allctrs and the low four bits of every memory type.
#define QRTS_ALC_ALLOCATOR_LIST(X) \
    X(INVALID_ALLOCATOR, invalid_allocator) \
    X(SYS_ALLOC, sys_alloc)                 \
    X(TEMP_ALLOC, temp_alloc)               \
    X(SL_ALLOC, sl_alloc)                   \
    X(STD_ALLOC, std_alloc)                 \
    X(LL_ALLOC, ll_alloc)                   \
    X(QHEAP_ALLOC, qheap_alloc)             \
    X(QTS_ALLOC, qts_alloc)                 \
    X(FIX_ALLOC, fix_alloc)                 \
    X(LITERAL_ALLOC, literal_alloc)         \
    X(BINARY_ALLOC, binary_alloc)           \
    X(DRIVER_ALLOC, driver_alloc)           \
    X(TEST_ALLOC, test_alloc)

// The memory classes. ORDER MATTERS: the number is stored in bits 4-6 of a type.
#define QRTS_ALC_CLASS_LIST(X) \
    X(INVALID, invalid_class)  \
    X(ATOM, atom_data)         \
    X(BINARY, binary_data)     \
    X(CODE, code_data)         \
    X(QTS, qts_data)           \
    X(PROCESS, process_data)   \
    X(SYSTEM, system_data)

enum QrtsAlcAllocator {
#define QRTS_ALC_X(CONST, name) QRTS_ALC_A_##CONST,
    QRTS_ALC_ALLOCATOR_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
    QRTS_ALC_A_COUNT
};

enum QrtsAlcClass {
#define QRTS_ALC_X(CONST, name) QRTS_ALC_C_##CONST,
    QRTS_ALC_CLASS_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
    QRTS_ALC_C_COUNT
};

// Memory-type numbers: QRTS_ALC_N_<TYPE>; number 0 is the invalid type.
enum QrtsAlcNumber {
    QRTS_ALC_N_INVALID,
#define QRTS_ALC_X(CONST, name, alloc, cls) QRTS_ALC_N_##CONST,
    QRTS_ALC_TYPE_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
    QRTS_ALC_N_COUNT
};

// A memory type: allocator number in bits 0-3, class in bits 4-6, type
// number from bit 7.
typedef Uint32 QrtsAlcType;

constexpr QrtsAlcType qrts_alc_make_type(unsigned number, unsigned cls, unsigned allocator)
{
    return (QrtsAlcType)((number << 7) | (cls << 4) | allocator);
}

enum : QrtsAlcType {
#define QRTS_ALC_X(CONST, name, alloc, cls) \
    QRTS_ALC_T_##CONST = qrts_alc_make_type(QRTS_ALC_N_##CONST, QRTS_ALC_C_##cls, QRTS_ALC_A_##alloc),
    QRTS_ALC_TYPE_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
};

static_assert(QRTS_ALC_A_COUNT == 13 && QRTS_ALC_C_COUNT == 7 && QRTS_ALC_N_COUNT == 238,
              "the kinds, classes and types are fixed in number");
static_assert(QRTS_ALC_T_TESTING == 30444 && QRTS_ALC_T_UNDEFINED == 225 &&
                  QRTS_ALC_T_DRV_INTERNAL == 28651 && QRTS_ALC_T_SCHED_WALL_TIME_REQUEST == 11619,
              "memory type values are visible in statistics and must not move");

constexpr unsigned qrts_alc_type_allocator(QrtsAlcType t) { return t & 15; }
constexpr unsigned qrts_alc_type_class(QrtsAlcType t) { return (t >> 4) & 7; }
constexpr unsigned qrts_alc_type_number(QrtsAlcType t) { return t >> 7; }

// Name tables, indexed by allocator number, class number and type number;
// qrts_alc_n2t gives the full type value of each type number.
extern const char* const qrts_alc_a2ad[QRTS_ALC_A_COUNT];
extern const char* const qrts_alc_c2cd[QRTS_ALC_C_COUNT];
extern const char* const qrts_alc_n2td[QRTS_ALC_N_COUNT];
extern const QrtsAlcType qrts_alc_n2t[QRTS_ALC_N_COUNT];

// One entry of the dispatch table: the kind's entry points and the pointer
// passed to them as their second argument (the kind's instance, its
// thread-specific table, or none for the malloc layer).
struct QrtsAllctrFunctions {
    void* (*alloc)(QrtsAlcType type, void* extra, Uint size);
    void* (*realloc)(QrtsAlcType type, void* extra, void* block, Uint size);
    void (*free)(QrtsAlcType type, void* extra, void* block);
    void* extra;
};

// Per allocator number: whether the framework serves the kind, whether the
// kind is in use, its number of thread-specific instances, and its extra.
struct QrtsAllctrInfo {
    int alloc_util;
    int enabled;
    int thr_spec;
    void* extra;
};

struct QrtsAllctr;

// Per allocator number: the instances of a kind with several of them.
// allctr[0] serves the threads that are not schedulers.
struct QrtsAllctrThrSpec {
    int enabled;
    int thr_pref;
    int aix;
    int size;
    QrtsAllctr** allctr;
};

// Written only by qrts_alloc_init before any other thread exists, read-only
// (and read without synchronisation) afterwards.
extern QrtsAllctrFunctions qrts_allctrs[QRTS_ALC_A_COUNT];
extern QrtsAllctrInfo qrts_allctrs_info[QRTS_ALC_A_COUNT];
extern QrtsAllctrThrSpec qrts_allctr_thr_spec[QRTS_ALC_A_COUNT];

// Start-up: reads, checks and removes the -M flags of the command line and
// fills the dispatch table. Once, on the main thread, before any allocation;
// either argument may be null (then no flags are read).
void qrts_alloc_init(int* argc, char** argv);
// Nothing is left to do once the atom table exists.
void qrts_alloc_late_init(void);

// The stops: never return.
QRTS_NORETURN void qrts_alc_fatal_error(int error, int operation, unsigned number, ...);
QRTS_NORETURN void qrts_alloc_n_enomem(unsigned number, Uint size);
QRTS_NORETURN void qrts_realloc_n_enomem(unsigned number, void* block, Uint size);
QRTS_NORETURN void qrts_alloc_enomem(QrtsAlcType type, Uint size);
QRTS_NORETURN void qrts_realloc_enomem(QrtsAlcType type, void* block, Uint size);

// The common path: one masked load of the entry, one indirect call, one test.
QRTS_FORCE_INLINE void* qrts_try_alloc(QrtsAlcType type, Uint size)
{
    const QrtsAllctrFunctions* f = &qrts_allctrs[qrts_alc_type_allocator(type)];
    return f->alloc(type, f->extra, size);
}

QRTS_FORCE_INLINE void* qrts_try_realloc(QrtsAlcType type, void* block, Uint size)
{
    const QrtsAllctrFunctions* f = &qrts_allctrs[qrts_alc_type_allocator(type)];
    return f->realloc(type, f->extra, block, size);
}

QRTS_FORCE_INLINE void* qrts_alloc(QrtsAlcType type, Uint size)
{
    void* p = qrts_try_alloc(type, size);
    if (QRTS_UNLIKELY(!p))
        qrts_alloc_n_enomem(type >> 7, size);
    return p;
}

QRTS_FORCE_INLINE void* qrts_realloc(QrtsAlcType type, void* block, Uint size)
{
    void* p = qrts_try_realloc(type, block, size);
    if (QRTS_UNLIKELY(!p))
        qrts_realloc_n_enomem(type >> 7, block, size);
    return p;
}

QRTS_FORCE_INLINE void qrts_free(QrtsAlcType type, void* block)
{
    const QrtsAllctrFunctions* f = &qrts_allctrs[qrts_alc_type_allocator(type)];
    f->free(type, f->extra, block);
}

// Frees a chain of blocks of one memory type, each linked to the next by
// its first word (null ends it): the same as qrts_free of each, but a kind
// whose calling thread shares its instance takes that instance's lock once
// for the chain instead of once per block.
void qrts_free_list(QrtsAlcType type, void* first);

// A never-freed block of at least size bytes that starts on a 64-byte line.
void* qrts_alloc_permanent_cache_aligned(QrtsAlcType type, Uint size);
