// Atomics of the thread library: a machine word (qthr_atomic), a 32-bit
// integer (qthr_atomic32) and a double word (qthr_dw_atomic), each operation
// with an explicit barrier in its name so that every use says which ordering
// it needs:
//
//   qthr_atomic_add_read_relb(&a, 1);   qthr_atomic32_cmpxchg_acqb(&f, new, exp);
//
// Every operation exists unsuffixed and with the seven suffixes of
// QTHR_ATOMIC_BARRIER_LIST; the operations of a family are
// QTHR_ATOMIC_OP_LIST and QTHR_DW_ATOMIC_OP_LIST. Both lists generate every
// function below, and tests walk the same lists.
//
// All operations are lock-free and never block. Word and 32-bit operations
// compile to single atomic instructions (ldar/stlr, ldadd/ldclr/ldset, cas in
// their acquire/release forms, or the ll/sc equivalents). The double word
// uses the 16-byte compare-and-swap of the processor (casp or ldxp/stxp on
// arm64, cmpxchg16b on x86_64, which is why native x86_64 builds use -mcx16).
#pragma once

#include "base/qrts_base.h"

// A signed machine word. `counter` is only ever accessed atomically.
typedef struct {
    Sint counter;
} qthr_atomic;

// A signed 32-bit integer. `counter` is only ever accessed atomically.
typedef struct {
    Sint32 counter;
} qthr_atomic32;

// The value of a double-word atomic: two machine words changed together.
typedef struct {
    Sint sint[2];
} qthr_dw_sint;

// A double-word atomic. It occupies three words so that an object that is
// only 8-byte aligned still holds a 16-byte-aligned pair: the pair lives at
// the first 16-byte boundary inside it (qthr_dw_atomic_addr).
typedef struct {
    Sint words[3];
} qthr_dw_atomic;

// ---------------------------------------------------------------------------
// Barriers

// Full barrier: no load or store moves across it in either direction
// (dmb ish on arm64, mfence on x86_64).
QRTS_FORCE_INLINE void qthr_full_barrier(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Load barrier: earlier loads complete before later loads and stores
// (dmb ishld on arm64).
QRTS_FORCE_INLINE void qthr_load_barrier(void)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
}

// Store barrier: earlier loads and stores complete before later stores
// (dmb ish on arm64; C++ has no store-store fence of its own).
QRTS_FORCE_INLINE void qthr_store_barrier(void)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// The hint a busy-wait loop gives the processor on each turn.
QRTS_FORCE_INLINE void qthr_spin_body(void)
{
#if defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// ---------------------------------------------------------------------------
// Barrier variants
//
// Each variant says, per kind of access, which fence comes before the access,
// which memory order the access itself carries, and which fence comes after.
// The mapping follows what each suffix promises:
//
//   none, _ddrb  atomicity only. Data-dependent loads need no barrier on
//                arm64 or x86_64, so _ddrb is the same as none.
//   _rb          later loads stay after the operation. A load or a
//                read-modify-write carries acquire (ldar/ldadda: the load is
//                ordered before everything later, which is what a load
//                barrier after it gives); a store has no load to order, so it
//                is followed by a load barrier.
//   _wb          earlier stores stay before the operation. A store or a
//                read-modify-write carries release (stlr/ldaddl, casl: so
//                earlier loads stay before its store too); a load is
//                preceded by a store barrier.
//   _acqb        acquire: later accesses stay after the operation. Loads and
//                read-modify-writes carry acquire; a store, which cannot be
//                acquire, is followed by a full barrier.
//   _relb        release: earlier accesses stay before the operation. Stores
//                and read-modify-writes carry release; a load, which cannot
//                be release, is preceded by a full barrier (so that also an
//                earlier store is ordered before the load). A compare-and-swap
//                gets the full barrier as well, so that a release CAS also
//                orders earlier stores before the load half of the CAS.
//   _acqrelb     acquire and release without a full fence: loads carry
//                acquire, stores release, read-modify-writes and
//                compare-and-swaps acquire+release (ldaddal, casal). Earlier
//                accesses stay before the operation and later ones after it,
//                but an earlier store may still pass a later load of another
//                variable; protocols that need that order use _mb. The form
//                for words changed by many threads that each publish what
//                they did before the change and read what others did before
//                theirs (a process's state word): on arm64 it is the bare
//                instruction, where _mb adds a dmb on every change.
//   _mb          full barrier on both sides: loads get a full barrier and
//                acquire; stores carry release and a full barrier after;
//                read-modify-writes carry acquire+release and a full barrier
//                after; compare-and-swap a full barrier before and
//                acquire+release.
//
// Where a fence alone would give the ordering on hardware, the access still
// carries the matching acquire/release order: ThreadSanitizer sees
// synchronisation only through the orders of atomic accesses, never through
// stand-alone fences, and on arm64 the acquire/release forms of the
// instructions cost the same as the plain ones.
enum QthrFence { QTHR_FENCE_NONE, QTHR_FENCE_LOAD, QTHR_FENCE_STORE, QTHR_FENCE_FULL };

struct QthrAccessOrder {
    QthrFence before;
    int order;  // __ATOMIC_RELAXED ... __ATOMIC_ACQ_REL
    QthrFence after;
};

struct QthrBarrierVariant {
    QthrAccessOrder load, store, rmw, cas;
};

#define QTHR_AO(before, order, after) {QTHR_FENCE_##before, __ATOMIC_##order, QTHR_FENCE_##after}

// suffix, name, then load, store, read-modify-write and compare-and-swap,
// each as (fence before, order of the access, fence after).
#define QTHR_ATOMIC_BARRIER_LIST(X)                                                              \
    X(, NONE, (NONE, RELAXED, NONE), (NONE, RELAXED, NONE), (NONE, RELAXED, NONE),               \
      (NONE, RELAXED, NONE))                                                                     \
    X(_ddrb, DDRB, (NONE, RELAXED, NONE), (NONE, RELAXED, NONE), (NONE, RELAXED, NONE),          \
      (NONE, RELAXED, NONE))                                                                     \
    X(_rb, RB, (NONE, ACQUIRE, NONE), (NONE, RELAXED, LOAD), (NONE, ACQUIRE, NONE),              \
      (NONE, ACQUIRE, NONE))                                                                     \
    X(_wb, WB, (STORE, RELAXED, NONE), (NONE, RELEASE, NONE), (NONE, RELEASE, NONE),             \
      (NONE, RELEASE, NONE))                                                                     \
    X(_acqb, ACQB, (NONE, ACQUIRE, NONE), (NONE, RELAXED, FULL), (NONE, ACQUIRE, NONE),          \
      (NONE, ACQUIRE, NONE))                                                                     \
    X(_relb, RELB, (FULL, RELAXED, NONE), (NONE, RELEASE, NONE), (NONE, RELEASE, NONE),          \
      (FULL, RELEASE, NONE))                                                                     \
    X(_acqrelb, ACQRELB, (NONE, ACQUIRE, NONE), (NONE, RELEASE, NONE), (NONE, ACQ_REL, NONE),     \
      (NONE, ACQ_REL, NONE))                                                                     \
    X(_mb, MB, (FULL, ACQUIRE, NONE), (NONE, RELEASE, FULL), (NONE, ACQ_REL, FULL),              \
      (FULL, ACQ_REL, NONE))

enum QthrBarrier {
#define QTHR_X__(sfx, name, ...) QTHR_BARRIER_##name,
    QTHR_ATOMIC_BARRIER_LIST(QTHR_X__)
#undef QTHR_X__
        QTHR_BARRIER_COUNT
};

#define QTHR_AO_UNPACK__(t) QTHR_AO t
inline constexpr QthrBarrierVariant qthr_barrier_variants__[QTHR_BARRIER_COUNT] = {
#define QTHR_X__(sfx, name, ld, st, rmw, cas) \
    {QTHR_AO_UNPACK__(ld), QTHR_AO_UNPACK__(st), QTHR_AO_UNPACK__(rmw), QTHR_AO_UNPACK__(cas)},
    QTHR_ATOMIC_BARRIER_LIST(QTHR_X__)
#undef QTHR_X__
};
#undef QTHR_AO_UNPACK__

template <QthrFence F>
QRTS_FORCE_INLINE void qthr_fence__(void)
{
    if constexpr (F == QTHR_FENCE_LOAD)
        qthr_load_barrier();
    else if constexpr (F == QTHR_FENCE_STORE)
        qthr_store_barrier();
    else if constexpr (F == QTHR_FENCE_FULL)
        qthr_full_barrier();
}

// The failure order of a compare-and-swap: its success order without the
// release part, which a failed CAS (a plain load) cannot have.
constexpr int qthr_cas_failure_order__(int order)
{
    return order == __ATOMIC_ACQ_REL || order == __ATOMIC_ACQUIRE ? __ATOMIC_ACQUIRE : __ATOMIC_RELAXED;
}

// ---------------------------------------------------------------------------
// Generic implementations over the integer inside a family's struct.

template <int B, typename T>
QRTS_FORCE_INLINE T qthr_atomic_load__(T* p)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].load;
    qthr_fence__<a.before>();
    T v = __atomic_load_n(p, a.order);
    qthr_fence__<a.after>();
    return v;
}

template <int B, typename T>
QRTS_FORCE_INLINE void qthr_atomic_store__(T* p, T v)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].store;
    qthr_fence__<a.before>();
    __atomic_store_n(p, v, a.order);
    qthr_fence__<a.after>();
}

// Returns the old value. Signed overflow wraps (the builtins define it).
template <int B, typename T>
QRTS_FORCE_INLINE T qthr_atomic_fetch_add__(T* p, T delta)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].rmw;
    qthr_fence__<a.before>();
    T old = __atomic_fetch_add(p, delta, a.order);
    qthr_fence__<a.after>();
    return old;
}

template <int B, typename T>
QRTS_FORCE_INLINE T qthr_atomic_fetch_and__(T* p, T mask)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].rmw;
    qthr_fence__<a.before>();
    T old = __atomic_fetch_and(p, mask, a.order);
    qthr_fence__<a.after>();
    return old;
}

template <int B, typename T>
QRTS_FORCE_INLINE T qthr_atomic_fetch_or__(T* p, T mask)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].rmw;
    qthr_fence__<a.before>();
    T old = __atomic_fetch_or(p, mask, a.order);
    qthr_fence__<a.after>();
    return old;
}

// Stores new_val when *p equals exp; returns the value found (exp exactly
// when the swap happened).
template <int B, typename T>
QRTS_FORCE_INLINE T qthr_atomic_cmpxchg__(T* p, T new_val, T exp)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].cas;
    qthr_fence__<a.before>();
    __atomic_compare_exchange_n(p, &exp, new_val, false, a.order, qthr_cas_failure_order__(a.order));
    qthr_fence__<a.after>();
    return exp;
}

// Exchange as a compare-and-swap loop: read, then swap from the value last
// seen until it succeeds.
template <int B, typename T>
QRTS_FORCE_INLINE T qthr_atomic_xchg__(T* p, T new_val)
{
    T seen = __atomic_load_n(p, __ATOMIC_RELAXED);  // a first guess; the CAS checks it
    for (;;) {
        T found = qthr_atomic_cmpxchg__<B>(p, new_val, seen);
        if (found == seen)
            return found;
        seen = found;
    }
}

// ---------------------------------------------------------------------------
// Word and 32-bit families
//
// X(family, var type, int type, suffix, barrier, name, return type, params, body)
#define QTHR_ATOMIC_OP_LIST(X, F, V, T, S, B)                                                         \
    X(F, V, T, S, B, init, void, (V * var, T val), qthr_atomic_store__<B>(&var->counter, val))        \
    X(F, V, T, S, B, set, void, (V * var, T val), qthr_atomic_store__<B>(&var->counter, val))         \
    X(F, V, T, S, B, read, T, (V * var), qthr_atomic_load__<B>(&var->counter))                        \
    X(F, V, T, S, B, add_read, T, (V * var, T delta),                                                 \
      (T)((Uint64)qthr_atomic_fetch_add__<B>(&var->counter, delta) + (Uint64)delta))                  \
    X(F, V, T, S, B, inc_read, T, (V * var),                                                          \
      (T)((Uint64)qthr_atomic_fetch_add__<B>(&var->counter, (T)1) + 1))                               \
    X(F, V, T, S, B, dec_read, T, (V * var),                                                          \
      (T)((Uint64)qthr_atomic_fetch_add__<B>(&var->counter, (T)-1) - 1))                              \
    X(F, V, T, S, B, add, void, (V * var, T delta), (void)qthr_atomic_fetch_add__<B>(&var->counter, delta)) \
    X(F, V, T, S, B, inc, void, (V * var), (void)qthr_atomic_fetch_add__<B>(&var->counter, (T)1))    \
    X(F, V, T, S, B, dec, void, (V * var), (void)qthr_atomic_fetch_add__<B>(&var->counter, (T)-1))   \
    X(F, V, T, S, B, read_band, T, (V * var, T mask), qthr_atomic_fetch_and__<B>(&var->counter, mask)) \
    X(F, V, T, S, B, read_bor, T, (V * var, T mask), qthr_atomic_fetch_or__<B>(&var->counter, mask))  \
    X(F, V, T, S, B, xchg, T, (V * var, T val), qthr_atomic_xchg__<B>(&var->counter, val))            \
    X(F, V, T, S, B, cmpxchg, T, (V * var, T new_val, T exp),                                         \
      qthr_atomic_cmpxchg__<B>(&var->counter, new_val, exp))

#define QTHR_ATOMIC_DEFINE_OP__(F, V, T, S, B, name, ret, params, body) \
    QRTS_FORCE_INLINE ret qthr_##F##_##name##S params                   \
    {                                                                   \
        return body;                                                    \
    }

#define QTHR_ATOMIC_DEFINE_WORD__(S, name, ...) \
    QTHR_ATOMIC_OP_LIST(QTHR_ATOMIC_DEFINE_OP__, atomic, qthr_atomic, Sint, S, QTHR_BARRIER_##name)
#define QTHR_ATOMIC_DEFINE_32__(S, name, ...) \
    QTHR_ATOMIC_OP_LIST(QTHR_ATOMIC_DEFINE_OP__, atomic32, qthr_atomic32, Sint32, S, QTHR_BARRIER_##name)

QTHR_ATOMIC_BARRIER_LIST(QTHR_ATOMIC_DEFINE_WORD__)
QTHR_ATOMIC_BARRIER_LIST(QTHR_ATOMIC_DEFINE_32__)

#undef QTHR_ATOMIC_DEFINE_WORD__
#undef QTHR_ATOMIC_DEFINE_32__

QRTS_FORCE_INLINE Sint* qthr_atomic_addr(qthr_atomic* var)
{
    return &var->counter;
}

QRTS_FORCE_INLINE Sint32* qthr_atomic32_addr(qthr_atomic32* var)
{
    return &var->counter;
}

// ---------------------------------------------------------------------------
// Double-word family
//
// The pair is accessed as one 16-byte integer. Every access is a 16-byte
// compare-and-swap, the only 16-byte access both processors make atomic
// without further features: a read is a compare-and-swap that stores back
// what it found, a store a compare-and-swap loop. The __sync builtin is a
// full barrier by itself, so every variant's ordering is already met;
// variants still add their fences, which keeps the table the one definition.

typedef unsigned __int128 QthrDwWord__;

QRTS_FORCE_INLINE QthrDwWord__* qthr_dw_atomic_pair__(qthr_dw_atomic* var)
{
    return (QthrDwWord__*)(((UWord)var + 15) & ~(UWord)15);
}

QRTS_FORCE_INLINE qthr_dw_sint* qthr_dw_atomic_addr(qthr_dw_atomic* var)
{
    return (qthr_dw_sint*)qthr_dw_atomic_pair__(var);
}

QRTS_FORCE_INLINE QthrDwWord__ qthr_dw_pack__(const qthr_dw_sint* v)
{
    return (QthrDwWord__)(Uint64)v->sint[0] | ((QthrDwWord__)(Uint64)v->sint[1] << 64);
}

QRTS_FORCE_INLINE void qthr_dw_unpack__(QthrDwWord__ w, qthr_dw_sint* v)
{
    v->sint[0] = (Sint)(Uint64)w;
    v->sint[1] = (Sint)(Uint64)(w >> 64);
}

// The one 16-byte primitive: compare-and-swap, returning what was found.
// Lock-free on both targets: cmpxchg16b on x86_64, casp on arm64 (the build
// targets processors with the large-system extensions).
QRTS_FORCE_INLINE QthrDwWord__ qthr_dw_cas__(QthrDwWord__* p, QthrDwWord__ exp, QthrDwWord__ new_val)
{
#if defined(__aarch64__) && !defined(__clang__)
    // GCC 12 stops with an internal error on a casp whose new value is the
    // constant 0 (as in the reads' swap of 0 for 0); the empty asm hides it.
    asm("" : "+r"(new_val));
#endif
    return __sync_val_compare_and_swap(p, exp, new_val);
}

template <int B>
QRTS_FORCE_INLINE void qthr_dw_atomic_read__(qthr_dw_atomic* var, qthr_dw_sint* val)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].load;
    qthr_fence__<a.before>();
    // Storing 0 over 0 changes nothing; any other value makes the swap fail
    // and hands the value back.
    qthr_dw_unpack__(qthr_dw_cas__(qthr_dw_atomic_pair__(var), 0, 0), val);
    qthr_fence__<a.after>();
}

template <int B>
QRTS_FORCE_INLINE void qthr_dw_atomic_set__(qthr_dw_atomic* var, const qthr_dw_sint* val)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].store;
    QthrDwWord__* p = qthr_dw_atomic_pair__(var);
    QthrDwWord__ want = qthr_dw_pack__(val);
    qthr_fence__<a.before>();
    QthrDwWord__ seen = qthr_dw_cas__(p, 0, 0);
    for (;;) {
        QthrDwWord__ found = qthr_dw_cas__(p, seen, want);
        if (found == seen)
            break;
        seen = found;
    }
    qthr_fence__<a.after>();
}

template <int B>
QRTS_FORCE_INLINE int qthr_dw_atomic_cmpxchg__(qthr_dw_atomic* var, const qthr_dw_sint* new_val,
                                               qthr_dw_sint* exp)
{
    constexpr QthrAccessOrder a = qthr_barrier_variants__[B].cas;
    QthrDwWord__ want = qthr_dw_pack__(exp);
    qthr_fence__<a.before>();
    QthrDwWord__ found = qthr_dw_cas__(qthr_dw_atomic_pair__(var), want, qthr_dw_pack__(new_val));
    qthr_fence__<a.after>();
    qthr_dw_unpack__(found, exp);
    return found == want;
}

// X(family, var type, int type, suffix, barrier, name, return type, params, body)
#define QTHR_DW_ATOMIC_OP_LIST(X, S, B)                                                            \
    X(dw_atomic, qthr_dw_atomic, qthr_dw_sint, S, B, init, void,                                   \
      (qthr_dw_atomic * var, const qthr_dw_sint* val), qthr_dw_atomic_set__<B>(var, val))          \
    X(dw_atomic, qthr_dw_atomic, qthr_dw_sint, S, B, set, void,                                    \
      (qthr_dw_atomic * var, const qthr_dw_sint* val), qthr_dw_atomic_set__<B>(var, val))          \
    X(dw_atomic, qthr_dw_atomic, qthr_dw_sint, S, B, read, void,                                   \
      (qthr_dw_atomic * var, qthr_dw_sint * val), qthr_dw_atomic_read__<B>(var, val))              \
    X(dw_atomic, qthr_dw_atomic, qthr_dw_sint, S, B, cmpxchg, int,                                 \
      (qthr_dw_atomic * var, const qthr_dw_sint* new_val, qthr_dw_sint* exp),                      \
      qthr_dw_atomic_cmpxchg__<B>(var, new_val, exp))

#define QTHR_ATOMIC_DEFINE_DW__(S, name, ...) \
    QTHR_DW_ATOMIC_OP_LIST(QTHR_ATOMIC_DEFINE_OP__, S, QTHR_BARRIER_##name)

QTHR_ATOMIC_BARRIER_LIST(QTHR_ATOMIC_DEFINE_DW__)

#undef QTHR_ATOMIC_DEFINE_DW__

// The double word is always native here.
QRTS_FORCE_INLINE int qthr_have_native_dw_atomic(void)
{
    return 1;
}

// ---------------------------------------------------------------------------
// Library information

// Nothing to set up on these processors; returns 0. Called by qthr_init.
int qthr_init_atomics(void);

// Null-terminated lists of the operations the processor implements directly,
// printed in the thread-library information.
const char** qthr_native_atomic32_ops(void);
const char** qthr_native_atomic64_ops(void);
const char** qthr_native_dw_atomic_ops(void);
const char** qthr_native_su_dw_atomic_ops(void);
