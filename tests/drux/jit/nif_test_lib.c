/* A NIF library for the loading tests, built as one shared object per
 * variant (NIF_TEST_VARIANT):
 *   1  module niflib: add/2, dirty calls cpu/1 and io/1 (which answer the
 *      kind of thread they ran on), bad/1 (a dirty NIF that returns nothing),
 *      raise/1 (a dirty NIF that raises its argument), later/1 (continues on
 *      a dirty CPU scheduler through qnif_schedule_nif), block/1 (a dirty
 *      NIF that waits for the test), res/0 (a resource of the type the load
 *      callback opens); load, upgrade and unload callbacks and the resource
 *      destructor report on standard error, with the variant
 *   2  module nifold, interface version 2.5
 *   3  module nifbad, whose load callback answers 7
 *   4  module niflib again, a second version of variant 1 for upgrades */
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>

#include "drux/include/qmb_nif.h"

/* The gate of block/1, which the test finds by name: the caller's pid,
 * published once block/1 runs, the release the test sets, and the count of
 * calls that went through the gate. */
QMB_EXPORT _Atomic QmbNifTerm nif_test_blocked;
QMB_EXPORT atomic_int nif_test_released;
QMB_EXPORT atomic_int nif_test_returned;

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

static QmbNifTerm block(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifPid self;
    qnif_self(env, &self);
    atomic_store(&nif_test_blocked, self.pid);
    while (!atomic_load(&nif_test_released))
        sched_yield();
    atomic_fetch_add(&nif_test_returned, 1);
    return argv[0];
}

static QmbNifResourceType* res_type;

#if NIF_TEST_VARIANT != 3
/* Variant 3 refuses to load and opens no resource type. */
static void res_dtor(qnif_environment_t* env, void* obj)
{
    qnif_fprintf(stderr, "nif_test_lib: destroy %d in %d\n", *(int*)obj, NIF_TEST_VARIANT);
}
#endif

/* A resource holding the variant that made it; badarg in a library that
 * opened no resource type (one loaded as an upgrade). */
static QmbNifTerm res(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    if (!res_type)
        return qnif_make_badarg(env);
    int* obj = qnif_alloc_resource(res_type, sizeof(int));
    *obj = NIF_TEST_VARIANT;
    QmbNifTerm term = qnif_make_resource(env, obj);
    qnif_release_resource(obj);
    return term;
}

static int loads;

static int load(qnif_environment_t* env, void** priv, QmbNifTerm info)
{
    *priv = &loads;
    loads++;
#if NIF_TEST_VARIANT == 3
    return 7;
#else
    res_type = qnif_open_resource_type(env, NULL, "res", res_dtor, QMB_NIF_RT_CREATE, NULL);
    if (!res_type)
        return 1;
    qnif_fprintf(stderr, "nif_test_lib: load %T\n", info);
    return 0;
#endif
}

static int upgrade(qnif_environment_t* env, void** priv, void** old_priv, QmbNifTerm info)
{
    *priv = *old_priv;
    qnif_fprintf(stderr, "nif_test_lib: upgrade %T in %d\n", info, NIF_TEST_VARIANT);
    return 0;
}

static void unload(qnif_environment_t* env, void* priv) { qnif_fprintf(stderr, "nif_test_lib: unload %d\n", NIF_TEST_VARIANT); }

static QmbNifFunc funcs[] = {
    {"add", 2, add, 0},
    {"cpu", 1, where, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"io", 1, where, QMB_NIF_DIRTY_JOB_IO_BOUND},
    {"bad", 1, bad, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"raise", 1, raise, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"later", 1, later, 0},
    {"block", 1, block, QMB_NIF_DIRTY_JOB_CPU_BOUND},
    {"res", 0, res, 0},
};

#if NIF_TEST_VARIANT == 1 || NIF_TEST_VARIANT == 4
#define NAME "niflib"
#define FUNCS 8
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
