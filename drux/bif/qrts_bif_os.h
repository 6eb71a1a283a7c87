// The os module's BIFs over the operating system's clock, process id,
// environment (the runtime's global copy, sys/unix/qrts_sys_env.h) and
// signal handling, and the math module's floating-point BIFs.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term os_timestamp_0(process* p, Term* args, QrtsCodePtr I);
Term os_getpid_0(process* p, Term* args, QrtsCodePtr I);
Term os_env_0(process* p, Term* args, QrtsCodePtr I);
Term os_getenv_1(process* p, Term* args, QrtsCodePtr I);
Term os_putenv_2(process* p, Term* args, QrtsCodePtr I);
Term os_unsetenv_1(process* p, Term* args, QrtsCodePtr I);
Term os_set_signal_2(process* p, Term* args, QrtsCodePtr I);

// The math BIFs of one argument: math:F/1 calls F of the math library.
// acos and asin also fail when the call sets errno.
#define QRTS_MATH_1_LIST(X) \
    X(cos) X(cosh) X(sin) X(sinh) X(tan) X(tanh) X(acosh) X(asinh) X(atan) X(atanh) X(erf) X(erfc) X(exp) X(log) \
        X(log2) X(log10) X(sqrt) X(floor) X(ceil)
#define QRTS_MATH_1_ERRNO_LIST(X) X(acos) X(asin)
#define QRTS_MATH_2_LIST(X) X(atan2) X(pow) X(fmod)

#define QRTS_MATH_DECLARE_1(f) Term math_##f##_1(process* p, Term* args, QrtsCodePtr I);
#define QRTS_MATH_DECLARE_2(f) Term math_##f##_2(process* p, Term* args, QrtsCodePtr I);
QRTS_MATH_1_LIST(QRTS_MATH_DECLARE_1)
QRTS_MATH_1_ERRNO_LIST(QRTS_MATH_DECLARE_1)
QRTS_MATH_2_LIST(QRTS_MATH_DECLARE_2)
#undef QRTS_MATH_DECLARE_1
#undef QRTS_MATH_DECLARE_2
