#include "tests/support/leak_check.h"

#if defined(__SANITIZE_ADDRESS__)
#define DRUX_TEST_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRUX_TEST_LEAK_CHECKER 1
#endif
#endif

#ifdef DRUX_TEST_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>

// Records the runtime keeps for the life of the process by design, whose
// threads a test ends before the process does: a managed thread's
// thread-progress record is never freed, and an unmanaged one only when the
// thread unregisters.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:qrts_thr_progress_register_managed_thread\n"
           "leak:qrts_thr_progress_register_unmanaged_thread\n";
}

bool drux_test_no_leaks(void)
{
    return __lsan_do_recoverable_leak_check() == 0;
}

void drux_test_keep(const void* object)
{
    __lsan_ignore_object(object);
}
#else
bool drux_test_no_leaks(void)
{
    return true;
}

void drux_test_keep(const void*) {}
#endif
