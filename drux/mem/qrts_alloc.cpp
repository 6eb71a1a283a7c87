// Memory types, their name tables, the dispatch table and the stops.
#include "drux/mem/qrts_alloc.h"

#include <cstdarg>
#include <cstdio>

#include "drux/mem/qrts_alloc_util.h"
#include "sys/posix/qrts_exit.h"

// Builds the name and type tables from the same macro lists as the enums, holds the dispatch table
// that the inline allocation calls go through, and stops the runtime when memory runs out. Those
// calls pick an entry of qrts_allctrs by the low four bits of the type. A null block leads to one
// of the enomem functions, which end in qrts_alc_fatal_error with the type number, and the tables
// turn that number back into names for the message.
const char* const qrts_alc_a2ad[QRTS_ALC_A_COUNT] = {
#define QRTS_ALC_X(CONST, name) #name,
    QRTS_ALC_ALLOCATOR_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
};

const char* const qrts_alc_c2cd[QRTS_ALC_C_COUNT] = {
#define QRTS_ALC_X(CONST, name) #name,
    QRTS_ALC_CLASS_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
};

// Slot 0 is filled by hand because the enum puts its invalid number ahead of the list; without it
// every name would sit one place too low.
const char* const qrts_alc_n2td[QRTS_ALC_N_COUNT] = {
    "invalid_type",
#define QRTS_ALC_X(CONST, name, alloc, cls) #name,
    QRTS_ALC_TYPE_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
};

const QrtsAlcType qrts_alc_n2t[QRTS_ALC_N_COUNT] = {
    0,
#define QRTS_ALC_X(CONST, name, alloc, cls) QRTS_ALC_T_##CONST,
    QRTS_ALC_TYPE_LIST(QRTS_ALC_X)
#undef QRTS_ALC_X
};

QRTS_LOW_WRITE QrtsAllctrFunctions qrts_allctrs[QRTS_ALC_A_COUNT];
QRTS_LOW_WRITE QrtsAllctrInfo qrts_allctrs_info[QRTS_ALC_A_COUNT];
QRTS_LOW_WRITE QrtsAllctrThrSpec qrts_allctr_thr_spec[QRTS_ALC_A_COUNT];

void qrts_free_list(QrtsAlcType type, void* first)
{
    if (!first)
        return;
    const QrtsAllctrFunctions* f = &qrts_allctrs[qrts_alc_type_allocator(type)];
    if (f->free == qrts_alcu_free_thr_pref) {
        qrts_alcu_free_list_thr_pref(type, f->extra, first);
        return;
    }
    // The link lies in the block's own first word, so it is read before the free, after which the
    // block may be overwritten.
    while (void* p = first) {
        first = *(void**)p;
        f->free(type, f->extra, p);
    }
}

// The extra 63 bytes leave room to round up: a block at 0x1010 is returned as 0x1040 and still
// holds size bytes. The result can differ from the allocator's address, so it must not go to
// qrts_free.
void* qrts_alloc_permanent_cache_aligned(QrtsAlcType type, Uint size)
{
    UWord p = (UWord)qrts_try_alloc(type, size + QRTS_CACHE_LINE_SIZE - 1);
    if (!p)
        qrts_alloc_n_enomem(type >> 7, size + QRTS_CACHE_LINE_SIZE - 1);
    return (void*)((p + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
}

void qrts_alc_fatal_error(int error, int operation, unsigned number, ...)
{
    char number_text[10];
    const char* allocator;
    const char* type_name;
    // Number 0 and numbers past the table are shown as digits with an UNKNOWN allocator. A kind
    // that is not enabled is reported as sys_alloc.
    if (number >= 1 && number < QRTS_ALC_N_COUNT) {
        unsigned a = qrts_alc_type_allocator(qrts_alc_n2t[number]);
        allocator = qrts_allctrs_info[a].enabled ? qrts_alc_a2ad[a] : "sys_alloc";
        type_name = qrts_alc_n2td[number];
        if (!type_name) {
            snprintf(number_text, sizeof(number_text), "%d", (int)number);
            type_name = number_text;
        }
    } else {
        allocator = "UNKNOWN";
        snprintf(number_text, sizeof(number_text), "%d", (int)number);
        type_name = number_text;
    }

    va_list args;
    va_start(args, number);
    switch (error) {
    case 0: {
        static const char* const ops[] = {"alloc", "realloc", "free"};
        qrts_exit(QRTS_EXIT_ABORT, "%s: %s operation not supported (memory type: \"%s\")\n", allocator,
                  operation >= 0 && operation <= 2 ? ops[operation] : "UNKNOWN", type_name);
    }
    case 1: {
        // Only this error reads a further argument, and the caller must pass it as a Uint.
        Uint size = va_arg(args, Uint);
        qrts_exit(QRTS_EXIT_DUMP, "%s: Cannot %s %lu bytes of memory (of type \"%s\").\n", allocator,
                  operation == 0 ? "allocate" : "reallocate", (unsigned long)size, type_name);
    }
    case 2:
        qrts_exit(QRTS_EXIT_ABORT, "qrts_alloc: Unknown allocator type: %d\n",
                  (int)qrts_alc_type_allocator(qrts_alc_n2t[number < QRTS_ALC_N_COUNT ? number : 0]));
    default:
        qrts_exit(QRTS_EXIT_ABORT, "qrts_alloc: Unknown error: %d\n", error);
    }
}

void qrts_alloc_n_enomem(unsigned number, Uint size)
{
    qrts_alc_fatal_error(1, 0, number, size);
}

void qrts_realloc_n_enomem(unsigned number, void*, Uint size)
{
    qrts_alc_fatal_error(1, 1, number, size);
}

void qrts_alloc_enomem(QrtsAlcType type, Uint size)
{
    // The 238 type numbers fit in the eight bits kept: type 30444 gives 237, the last one.
    qrts_alloc_n_enomem((type >> 7) & 255, size);
}

void qrts_realloc_enomem(QrtsAlcType type, void* block, Uint size)
{
    qrts_realloc_n_enomem((type >> 7) & 255, block, size);
}
