// Environment variables as terms.
#include "sys/common/qrts_osenv_term.h"

#include <cstring>

#include "drux/term/qrts_filename.h"
#include "sys/common/qrts_sys_text.h"

// The bytes of a name or value term in the native encoding, in a buffer on
// the caller's stack or, when that is too small, in temporary memory.
struct EnvText {
    byte local[512];
    QrtsOsEnvBytes bytes = {0, nullptr};

    // false when the term is refused: an atom, a term that cannot be encoded,
    // or a name with "=".
    bool encode(Term t, bool is_name)
    {
        if (is_atom(t))
            return false;
        const int encoding = qrts_get_native_filename_encoding();
        Sint need = qrts_native_filename_need(t, encoding);
        if (need < 0)
            return false;
        bytes.length = (Uint)need;
        bytes.data = need <= (Sint)sizeof(local) ? local : (byte*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)need);
        qrts_native_filename_put(t, encoding, bytes.data);
        return !is_name || !memchr(bytes.data, '=', bytes.length);
    }
    ~EnvText()
    {
        if (bytes.data && bytes.data != local)
            qrts_free(QRTS_ALC_T_TMP, bytes.data);
    }
};

int qrts_osenv_get_term(const QrtsOsEnv* env, process* p, Term name, Term* value)
{
    EnvText n;
    if (!n.encode(name, true))
        return -1;
    // A value longer than the buffer leaves its length alone: try again with
    // one twice as large.
    byte local[512];
    byte* heap = nullptr;
    QrtsOsEnvBytes v = {sizeof(local), local};
    int r;
    while ((r = qrts_osenv_get_native(env, &n.bytes, &v)) < 0) {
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

int qrts_osenv_put_term(QrtsOsEnv* env, Term name, Term value)
{
    EnvText n, v;
    if (!n.encode(name, true) || !v.encode(value, false))
        return -1;
    return qrts_osenv_put_native(env, &n.bytes, &v.bytes);
}

int qrts_osenv_unset_term(QrtsOsEnv* env, Term name)
{
    EnvText n;
    if (!n.encode(name, true))
        return -1;
    return qrts_osenv_unset_native(env, &n.bytes);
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
