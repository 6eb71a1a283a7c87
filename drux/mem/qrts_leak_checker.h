// Telling the leak checker of the AddressSanitizer builds about memory the
// runtime maps itself. The checker scans only what the C library handed out,
// stacks and globals; a pointer kept only in mapped memory (a block of a
// carrier, a literal) would make its target look leaked. Such memory is
// registered as a root region while it is in use. Without the checker these
// do nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QRTS_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QRTS_LEAK_CHECKER 1
#endif
#endif

#ifdef QRTS_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

// Scan [p, p + size) as a root from now on.
inline void qrts_leak_checker_add_root(const void* p, size_t size)
{
#ifdef QRTS_LEAK_CHECKER
    __lsan_register_root_region(p, size);
#else
    (void)p;
    (void)size;
#endif
}

// Stop scanning a region given before, with the same start and size.
inline void qrts_leak_checker_remove_root(const void* p, size_t size)
{
#ifdef QRTS_LEAK_CHECKER
    __lsan_unregister_root_region(p, size);
#else
    (void)p;
    (void)size;
#endif
}
