// The ground floor: base types, compiler macros and the assertion tiers,
// shared by every layer of the runtime.
//
// Lives here: what every other file may need and that depends on nothing.
// May include: the C and C++ standard library only. Everything else in the
// tree stands on this header, so nothing here names anything above it; the
// one function it declares is defined beside it (base/qrts_base.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t byte;
typedef uint16_t Uint16;
typedef int16_t Sint16;
typedef uint32_t Uint32;
typedef int32_t Sint32;
typedef uint64_t Uint64;
typedef int64_t Sint64;
typedef uintptr_t UWord;
typedef intptr_t SWord;
typedef uint64_t Uint;  // a machine word, unsigned
typedef int64_t Sint;   // a machine word, signed

static_assert(sizeof(void*) == 8, "the runtime is built for 64-bit machines only");

#define QRTS_LIKELY(x) __builtin_expect(!!(x), 1)
#define QRTS_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define QRTS_NORETURN [[noreturn]]
#define QRTS_NOINLINE __attribute__((noinline))
#define QRTS_FORCE_INLINE inline __attribute__((always_inline))
#define QRTS_PRINTF_FORMAT(fmt_ix, args_ix) __attribute__((format(printf, fmt_ix, args_ix)))
#define QRTS_CACHE_LINE_SIZE 64
#define QRTS_CACHE_ALIGNED alignas(QRTS_CACHE_LINE_SIZE)

// Globals written only during start-up, before other threads exist, and read
// without synchronisation afterwards live together, apart from data that
// changes while the runtime runs.
#define QRTS_LOW_WRITE __attribute__((section(".data.qrts_low_write")))

// The assertion tiers. QRTS_ASSERT is an internal consistency check, compiled
// in where the build defines QRTS_ASSERTIONS (the configurations the tests
// run), whatever NDEBUG says; QRTS_ASSERT_ALWAYS stays in every build, for
// checks at interface boundaries. A failed assertion reports
// "file:line:function() Assertion failed: expression" on standard error and
// aborts, allocating nothing. (A state the code can never be in is an
// internal error, which ends the runtime through its exit path.)
QRTS_NORETURN void qmb_assert_error(const char* expr, const char* func, const char* file, int line);

#define QRTS_ASSERT_ALWAYS(e) \
    (QRTS_LIKELY(e) ? (void)0 : qmb_assert_error(#e, __func__, __FILE__, __LINE__))
#ifdef QRTS_ASSERTIONS
#define QRTS_ASSERT(e) QRTS_ASSERT_ALWAYS(e)
#else
#define QRTS_ASSERT(e) ((void)0)
#endif
