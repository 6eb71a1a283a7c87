// os and math BIFs.
#include "drux/bif/qrts_bif_os.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_utils.h"
#include "sys/common/qrts_osenv_term.h"
#include "sys/unix/qrts_signals.h"
#include "sys/unix/qrts_sys_env.h"
#include "sys/unix/qrts_sys_init.h"

// Answers each os and math call in one go, without trapping. The environment BIFs take the global
// environment's lock while passing it to a helper, and release it before turning the helper's
// outcome into a term. The math BIFs are generated by macros from the header's lists: arguments
// become doubles, the library function runs, and only a finite result is put on the heap.
static Term badarg(process* p) { return qrts_bif_fail(p, QRTS_FREASON_BADARG); }

// ---------------------------------------------------------------------------
// os

Term os_timestamp_0(process* p, Term* args, QrtsCodePtr I)
{
    Uint mega, sec, micro;
    get_sys_now(&mega, &sec, &micro);
    // Four words: the tuple's header and its three elements.
    return qrts_tuple3(qrts_halloc(p, 4, 0), make_small((Sint)mega), make_small((Sint)sec), make_small((Sint)micro));
}

Term os_getpid_0(process* p, Term* args, QrtsCodePtr I)
{
    char pid[21];
    sys_get_pid(pid, sizeof(pid));
    size_t len = strlen(pid);
    // One two-word cons cell per character, so a four-digit pid takes 8 words.
    Term* hp = qrts_halloc(p, 2 * len, 0);
    return buf_to_intlist(&hp, (const byte*)pid, len, NIL);
}

// Puts {Name, Value} in front of the list at *state.
static void os_env_pair_callback(process* p, void* state, Term name, Term value)
{
    Term* list = (Term*)state;
    // Five words: the pair's header and two elements at hp, then the cons cell at hp + 3.
    Term* hp = qrts_halloc(p, 5, 0);
    *list = CONS(hp + 3, qrts_tuple2(hp, name, value), *list);
}

Term os_env_0(process* p, Term* args, QrtsCodePtr I)
{
    Term list = NIL;
    // The callback allocates on p's heap while the read lock is held, and prepending leaves the
    // pairs in reverse order of the visit.
    qrts_osenv_foreach_term(qrts_sys_rlock_global_osenv(), p, &list, os_env_pair_callback);
    qrts_sys_runlock_global_osenv();
    return list;
}

Term os_getenv_1(process* p, Term* args, QrtsCodePtr I)
{
    Term value;
    int r = qrts_osenv_get_term(qrts_sys_rlock_global_osenv(), p, args[0], &value);
    qrts_sys_runlock_global_osenv();
    // Negative is a bad name, zero an unset variable; value is read only when r is positive.
    return r < 0 ? badarg(p) : r == 0 ? am_false : value;
}

Term os_putenv_2(process* p, Term* args, QrtsCodePtr I)
{
    int r = qrts_osenv_put_term(qrts_sys_rwlock_global_osenv(), args[0], args[1]);
    qrts_sys_rwunlock_global_osenv();
    return r < 0 ? badarg(p) : am_true;
}

Term os_unsetenv_1(process* p, Term* args, QrtsCodePtr I)
{
    int r = qrts_osenv_unset_term(qrts_sys_rwlock_global_osenv(), args[0]);
    qrts_sys_rwunlock_global_osenv();
    return r < 0 ? badarg(p) : am_true;
}

Term os_set_signal_2(process* p, Term* args, QrtsCodePtr I)
{
    Term how = args[1];
    // The option is checked before the signal, so a bad option reports badopt even when the signal
    // is wrong too.
    if (how != am_default && how != am_handle && how != am_ignore) {
        p->fvalue = am_badopt;
        return qrts_bif_fail(p, QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE);
    }
    // The atom test comes first, so qrts_set_signal is never called with another kind of term.
    if (!is_atom(args[0]) || !qrts_set_signal(args[0], how))
        return badarg(p);
    return am_ok;
}

// ---------------------------------------------------------------------------
// math

// A math argument as a double: 0, or a failure reason.
static Uint math_arg(Term t, double* d)
{
    if (is_small(t)) {
        *d = (double)signed_val(t);
        return 0;
    }
    if (is_float(t)) {
        *d = float_val(t);
        return 0;
    }
    // A big integer that fails to convert is an arithmetic error; a term that is no number is a
    // badarg.
    if (is_big(t))
        return big_to_double(t, d) < 0 ? QRTS_FREASON_BADARITH : 0;
    return QRTS_FREASON_BADARG;
}

// A finite result as a float; an infinite or NaN one fails with badarith.
static Term math_result(process* p, double r)
{
    // For example, log of 0 gives minus infinity and sqrt of -1 gives NaN; both end here as
    // badarith.
    if (!std::isfinite(r))
        return qrts_bif_fail(p, QRTS_FREASON_BADARITH);
    return make_float(qrts_halloc(p, FLOAT_SIZE_OBJECT, 0), r);
}

static Term math_call_1(process* p, Term arg, double (*fn)(double))
{
    double x;
    if (Uint reason = math_arg(arg, &x))
        return qrts_bif_fail(p, reason);
    return math_result(p, fn(x));
}

// The same, and a call that sets errno fails with badarith.
static Term math_call_1_errno(process* p, Term arg, double (*fn)(double))
{
    double x;
    if (Uint reason = math_arg(arg, &x))
        return qrts_bif_fail(p, reason);
    // Library functions set errno on an error but don't clear it on success, so an old value would
    // look like a failure of this call.
    errno = 0;
    double r = fn(x);
    // Infinite and NaN results are left to math_result, which fails them with the same reason.
    if (std::isfinite(r) && errno != 0)
        return qrts_bif_fail(p, QRTS_FREASON_BADARITH);
    return math_result(p, r);
}

static Term math_call_2(process* p, Term a1, Term a2, double (*fn)(double, double))
{
    double x, y;
    // Arguments convert in order, so when both are bad the first one's reason is reported.
    if (Uint reason = math_arg(a1, &x))
        return qrts_bif_fail(p, reason);
    if (Uint reason = math_arg(a2, &y))
        return qrts_bif_fail(p, reason);
    return math_result(p, fn(x, y));
}

// The cast picks the double overload, since the std functions are also overloaded for other
// floating-point types.
#define QRTS_MATH_DEFINE_1(f) \
    Term math_##f##_1(process* p, Term* args, QrtsCodePtr I) { return math_call_1(p, args[0], static_cast<double (*)(double)>(std::f)); }
#define QRTS_MATH_DEFINE_1_ERRNO(f) \
    Term math_##f##_1(process* p, Term* args, QrtsCodePtr I) \
    { \
        return math_call_1_errno(p, args[0], static_cast<double (*)(double)>(std::f)); \
    }
#define QRTS_MATH_DEFINE_2(f) \
    Term math_##f##_2(process* p, Term* args, QrtsCodePtr I) \
    { \
        return math_call_2(p, args[0], args[1], static_cast<double (*)(double, double)>(std::f)); \
    }
QRTS_MATH_1_LIST(QRTS_MATH_DEFINE_1)
QRTS_MATH_1_ERRNO_LIST(QRTS_MATH_DEFINE_1_ERRNO)
QRTS_MATH_2_LIST(QRTS_MATH_DEFINE_2)
