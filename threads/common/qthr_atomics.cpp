// What the thread library reports about its atomics.
#include "threads/include/internal/qthr_atomic.h"

// Reports which atomic operations are native, as arrays of names that end in a null pointer.
// Nothing needs setting up, so initialisation just returns 0.
int qthr_init_atomics(void)
{
    return 0;
}

// The word and 32-bit operations the processor implements directly.
#define QTHR_NATIVE_INT_OPS(X) \
    X("cmpxchg")               \
    X("cmpxchg_acqb")          \
    X("set")                   \
    X("set_relb")              \
    X("add_return")            \
    X("add_return_acqb")       \
    X("add_return_relb")       \
    X("read")                  \
    X("read_acqb")             \
    X("and_retold")            \
    X("and_retold_acqb")       \
    X("and_retold_relb")       \
    X("or_retold")             \
    X("or_retold_acqb")        \
    X("or_retold_relb")

// The double-word operations of the single-unit (16-byte integer) form.
#define QTHR_NATIVE_SU_DW_OPS(X) \
    X("cmpxchg")                 \
    X("cmpxchg_acqb")            \
    X("set")                     \
    X("set_relb")                \
    X("read")                    \
    X("read_acqb")

// The comma after each name lets the arrays below put their nullptr terminator straight after the
// expanded list.
#define QTHR_X__(name) name,
static const char* qthr_native_int_ops[] = {QTHR_NATIVE_INT_OPS(QTHR_X__) nullptr};
static const char* qthr_native_su_dw_ops[] = {QTHR_NATIVE_SU_DW_OPS(QTHR_X__) nullptr};
#undef QTHR_X__
// Holds only the terminator, so a caller walking it finds no names but still gets a valid pointer.
static const char* qthr_native_dw_ops[] = {nullptr};

const char** qthr_native_atomic32_ops(void)
{
    return qthr_native_int_ops;
}

const char** qthr_native_atomic64_ops(void)
{
    // Shares one array with the 32-bit query, so a change to that list shows in both.
    return qthr_native_int_ops;
}

const char** qthr_native_dw_atomic_ops(void)
{
    return qthr_native_dw_ops;
}

const char** qthr_native_su_dw_atomic_ops(void)
{
    return qthr_native_su_dw_ops;
}
