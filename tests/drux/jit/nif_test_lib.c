/* A NIF library for the loading tests, built as one shared object per
 * variant (NIF_TEST_VARIANT):
 *   1  module niflib: add/2, dirty calls cpu/1 and io/1 (which answer the
 *      kind of thread they ran on), bad/1 (a dirty NIF that returns nothing),
 *      raise/1 (a dirty NIF that raises its argument), later/1 (continues on
 *      a dirty CPU scheduler through qnif_schedule_nif); load, upgrade and
 *      unload callbacks that report on standard error
 *   2  module nifold, interface version 2.5
 *   3  module nifbad, whose load callback answers 7 */
#include "drux/include/qmb_nif.h"

static QmbNifTerm thread_kind(qnif_environment_t* env)
{
    static const char* const kinds[] = {"none", "normal", "dirty_cpu", "dirty_io"};
    return qnif_make_atom(env, kinds[qnif_thread_type()]);
}

static QmbNifTerm add(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    long a, b;
    if (!qnif_get_long(env, argv[0], &a) || !qnif_get_long(env, argv[1], &b))
        return qnif_make_badarg(env);
    return qnif_make_long(env, a + b);
}

static QmbNifTerm where(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return qnif_make_tuple(env, 2, argv[0], thread_kind(env));
}

static QmbNifTerm bad(qnif_environment_t* env, int argc, const QmbNifTerm argv[]) { return 0; }

static QmbNifTerm raise(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return qnif_raise_exception(env, argv[0]);
}

static QmbNifTerm later_done(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return qnif_make_tuple(env, 3, qnif_make_atom(env, "later"), argv[0], thread_kind(env));
}

static QmbNifTerm later(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return qnif_schedule_nif(env, "later_done", QMB_NIF_DIRTY_JOB_CPU_BOUND, later_done, argc, argv);
}

static int loads;

static int load(qnif_environment_t* env, void** priv, QmbNifTerm info)
{
    *priv = &loads;
    loads++;
#if NIF_TEST_VARIANT == 3
    return 7;
#else
    qnif_fprintf(stderr, "nif_test_lib: load %T\n", info);
    return 0;
#endif
}

static int upgrade(qnif_environment_t* env, void** priv, void** old_priv, QmbNifTerm info)
{
    *priv = *old_priv;
    qnif_fprintf(stderr, "nif_test_lib: upgrade %T\n", info);
    return 0;
}

static void unload(qnif_environment_t* env, void* priv) { qnif_fprintf(stderr, "nif_test_lib: unload\n"); }

static QmbNifFunc funcs[] = {
    {"add", 2, add, 0},
    {"cpu", 1, where, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"io", 1, where, QMB_NIF_DIRTY_JOB_IO_BOUND},
    {"bad", 1, bad, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"raise", 1, raise, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"later", 1, later, 0},
};

#if NIF_TEST_VARIANT == 1
#define NAME "niflib"
#define FUNCS 6
#elif NIF_TEST_VARIANT == 2
#define NAME "nifold"
#define FUNCS 0
#else
#define NAME "nifbad"
#define FUNCS 0
#endif

static QmbNifEntry entry = {
    QMB_NIF_MAJOR_VERSION,
#if NIF_TEST_VARIANT == 2
    5,
#else
    QMB_NIF_MINOR_VERSION,
#endif
    NAME, FUNCS, funcs, load, 0, upgrade, unload, QMB_NIF_VM_VARIANT, 1, sizeof(QmbNifResourceTypeInit),
    QMB_NIF_MIN_QRTS_VERSION,
};

QMB_EXPORT const QmbNifEntry* nif_init(void) { return &entry; }
