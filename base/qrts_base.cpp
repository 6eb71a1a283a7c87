// The assertion report.
#include "base/qrts_base.h"

#include <cstdio>
#include <cstdlib>

// Flushes pending standard output before the report so the two appear in order, then aborts.
void qmb_assert_error(const char* expr, const char* func, const char* file, int line)
{
    fflush(stdout);
    fprintf(stderr, "%s:%d:%s() Assertion failed: %s\n", file, line, func, expr);
    fflush(stderr);
    abort();
}
