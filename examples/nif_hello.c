/* nif_hello: the native half of the module nif_hello (nif_hello.qasm).
 * A NIF library includes only drux/include/qmb_nif.h, is built as a shared
 * library (the build makes it nif_hello.so beside the examples' modules)
 * and is loaded by quimbo:load_nif/2, which replaces the module's functions
 * of the same name and arity with these. */
#include "drux/include/qmb_nif.h"

/* add(A, B): A + B of two small integers; badarg for anything else. */
static QmbNifTerm add(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    int a, b;
    if (!qnif_get_int(env, argv[0], &a) || !qnif_get_int(env, argv[1], &b))
        return qnif_make_badarg(env);
    return qnif_make_int(env, a + b);
}

/* reverse(Binary): a new binary of the same bytes, last first. */
static QmbNifTerm reverse(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifBinary in;
    if (!qnif_inspect_binary(env, argv[0], &in))
        return qnif_make_badarg(env);
    QmbNifTerm out;
    unsigned char* bytes = qnif_make_new_binary(env, in.size, &out);
    for (size_t i = 0; i < in.size; i++)
        bytes[i] = in.data[in.size - 1 - i];
    return out;
}

/* The functions the library offers: name, arity, C function, flags. */
static QmbNifFunc funcs[] = {
    {"add", 2, add, 0},
    {"reverse", 1, reverse, 0},
};

/* The library's entry: the API version it was built against, the module it
 * belongs to, its functions, and no load, upgrade or unload callbacks. */
static QmbNifEntry entry = {
    QMB_NIF_MAJOR_VERSION, QMB_NIF_MINOR_VERSION, "nif_hello", 2, funcs, NULL, NULL, NULL, NULL,
    QMB_NIF_VM_VARIANT, 1, sizeof(QmbNifResourceTypeInit), QMB_NIF_MIN_QRTS_VERSION,
};

QMB_EXPORT const QmbNifEntry* nif_init(void) { return &entry; }
