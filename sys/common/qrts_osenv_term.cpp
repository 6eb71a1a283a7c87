// Environment variables as terms.
#include "sys/common/qrts_osenv_term.h"

#include <cstring>

#include "drux/term/qrts_filename.h"
#include "sys/common/qrts_sys_text.h"

// Calls f(&bytes) with a name or value term in the native encoding (in a
// buffer on the stack, or in temporary memory when that is too small) and
// returns what it returns; -1 without calling it when the term is refused:
// an atom, a term that cannot be encoded, or a name with "=".
template <typename F>
static int with_env_bytes(Term t, bool is_name, F&& f)
{
    if (is_atom(t))
        return -1;
    const int encoding = qrts_get_native_filename_encoding();
    Sint need = qrts_native_filename_need(t, encoding);
    if (need < 0)
        return -1;
    byte local[512];
    QrtsOsEnvBytes bytes = {(Uint)need, need <= (Sint)sizeof(local) ? local : (byte*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)need)};
    qrts_native_filename_put(t, encoding, bytes.data);
    int r = is_name && memchr(bytes.data, '=', bytes.length) ? -1 : f(&bytes);
    if (bytes.data != local)
        qrts_free(QRTS_ALC_T_TMP, bytes.data);
    return r;
}

// The value of the name as a term: 1 and *value, or 0 when not set. A value
// longer than the buffer leaves its length alone: then again with one twice
// as large.
static int get_value_term(const QrtsOsEnv* env, process* p, const QrtsOsEnvBytes* name, Term* value)
{
    byte local[512];
    byte* heap = nullptr;
    QrtsOsEnvBytes v = {sizeof(local), local};
    int r;
    while ((r = qrts_osenv_get_native(env, name, &v)) < 0) {
        Uint capacity = 2 * v.length;
        if (heap)
            qrts_free(QRTS_ALC_T_TMP, heap);
        heap = (byte*)qrts_alloc(QRTS_ALC_T_TMP, capacity);
        v = {capacity, heap};
    }
    if (r > 0)
        *value = qrts_convert_native_to_filename(p, v.length, v.data, qrts_get_native_filename_encoding());
    if (heap)
        qrts_free(QRTS_ALC_T_TMP, heap);
    return r;
}

int qrts_osenv_get_term(const QrtsOsEnv* env, process* p, Term name, Term* value)
{
    return with_env_bytes(name, true, [&](const QrtsOsEnvBytes* n) { return get_value_term(env, p, n, value); });
}

int qrts_osenv_put_term(QrtsOsEnv* env, Term name, Term value)
{
    return with_env_bytes(name, true, [&](const QrtsOsEnvBytes* n) {
        return with_env_bytes(value, false, [&](const QrtsOsEnvBytes* v) { return qrts_osenv_put_native(env, n, v); });
    });
}

int qrts_osenv_unset_term(QrtsOsEnv* env, Term name)
{
    return with_env_bytes(name, true, [&](const QrtsOsEnvBytes* n) { return qrts_osenv_unset_native(env, n); });
}

struct ForeachTermState {
    process* p;
    void* state;
    QrtsOsEnvTermFn fn;
    int encoding;
};

static void foreach_term_visit(void* arg, const QrtsOsEnvBytes* name, const QrtsOsEnvBytes* value)
{
    ForeachTermState* s = (ForeachTermState*)arg;
    Term n = qrts_convert_native_to_filename(s->p, name->length, name->data, s->encoding);
    Term v = qrts_convert_native_to_filename(s->p, value->length, value->data, s->encoding);
    s->fn(s->p, s->state, n, v);
}

void qrts_osenv_foreach_term(const QrtsOsEnv* env, process* p, void* state, QrtsOsEnvTermFn fn)
{
    ForeachTermState s = {p, state, fn, qrts_get_native_filename_encoding()};
    qrts_osenv_foreach_native(env, &s, foreach_term_visit);
}
