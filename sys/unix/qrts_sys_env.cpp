// The global environment and its lock.
#include "sys/unix/qrts_sys_env.h"

#include <cstdlib>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// Copies the process environment into a tree at start-up and serves later reads and writes from
// that copy under a read-write lock. qrts_sys_env_init must come first, because it sets up both
// lock and tree. Changes to the copy do not reach the C library's environment, which
// qrts_sys_explicit_host_getenv reads directly, without this lock.
extern char** environ;

// Readers hold the read lock while they copy a value out; writers (putenv,
// unsetenv) hold the write lock.
static qthr_rwmutex global_osenv_lock;
static QrtsOsEnv global_osenv;

void qrts_sys_env_init(void)
{
    qthr_rwmutex_opt opt = QTHR_RWMUTEX_OPT_DEFAULT_INITER;
    opt.rank = QTHR_LOCK_RANK_OSENV;
    int res = qthr_rwmutex_init_opt(&global_osenv_lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize rwmutex");
    qrts_osenv_init(&global_osenv);
    for (char** entry = environ; entry && *entry; entry++) {
        // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c". When a name occurs
        // twice, the later entry replaces the earlier.
        const char* equal = strchr(*entry, '=');
        if (!equal)
            continue;
        QrtsOsEnvBytes name = {(Uint)(equal - *entry), (byte*)*entry};
        QrtsOsEnvBytes value = {strlen(equal + 1), (byte*)(equal + 1)};
        qrts_osenv_put_native(&global_osenv, &name, &value);
    }
}

// The pointer may be used only until the matching runlock; after that a writer can change the
// tree.
const QrtsOsEnv* qrts_sys_rlock_global_osenv(void)
{
    qthr_rwmutex_rlock(&global_osenv_lock);
    return &global_osenv;
}

void qrts_sys_runlock_global_osenv(void)
{
    qthr_rwmutex_runlock(&global_osenv_lock);
}

QrtsOsEnv* qrts_sys_rwlock_global_osenv(void)
{
    qthr_rwmutex_rwlock(&global_osenv_lock);
    return &global_osenv;
}

void qrts_sys_rwunlock_global_osenv(void)
{
    qthr_rwmutex_rwunlock(&global_osenv_lock);
}

int qrts_sys_explicit_8bit_putenv(const char* name, const char* value)
{
    QrtsOsEnvBytes n = {strlen(name), (byte*)name};
    QrtsOsEnvBytes v = {strlen(value), (byte*)value};
    QrtsOsEnv* env = qrts_sys_rwlock_global_osenv();
    qrts_osenv_put_native(env, &n, &v);
    qrts_sys_rwunlock_global_osenv();
    return 1;
}

int qrts_sys_explicit_8bit_getenv(const char* name, char* buffer, Uint* size)
{
    QRTS_ASSERT(*size > 0);
    QrtsOsEnvBytes n = {strlen(name), (byte*)name};
    // One byte is held back for the terminating zero, which the tree does not store: a *size of
    // 256 takes values up to 255 bytes.
    QrtsOsEnvBytes v = {*size - 1, (byte*)buffer};
    const QrtsOsEnv* env = qrts_sys_rlock_global_osenv();
    int res = qrts_osenv_get_native(env, &n, &v);
    qrts_sys_runlock_global_osenv();
    if (res == 1) {
        buffer[v.length] = '\0';
        *size = v.length;
    } else if (res < 0) {
        *size = *size - 1;
    }
    return res;
}

int qrts_sys_explicit_host_getenv(const char* name, char* buffer, Uint* size)
{
    const char* value = getenv(name);
    if (!value)
        return 0;
    Uint length = strlen(value);
    // Equality fails too, as the zero needs a byte: length 5 with *size 5 answers -1 and sets
    // *size to 6.
    if (length >= *size) {
        *size = length + 1;
        return -1;
    }
    memcpy(buffer, value, length + 1);
    *size = length;
    return 1;
}

#define QRTS_READ_ENV_FIRST_SIZE 256

char* qrts_read_env(const char* name)
{
    Uint capacity = QRTS_READ_ENV_FIRST_SIZE;
    char* value = (char*)qrts_alloc(QRTS_ALC_T_TMP, capacity);
    for (;;) {
        // Set afresh each round because the getter overwrites it. A 300-byte value fails at 256
        // and fits at 512.
        Uint size = capacity;
        const int res = qrts_sys_explicit_8bit_getenv(name, value, &size);
        if (res > 0)
            return value;
        if (res == 0) {
            qrts_free(QRTS_ALC_T_TMP, value);
            return nullptr;
        }
        // Too long for the buffer. The environment reports no length it
        // would need, so the buffer doubles until the value fits.
        capacity *= 2;
        value = (char*)qrts_realloc(QRTS_ALC_T_TMP, value, capacity);
    }
}

void qrts_free_read_env(char* value)
{
    if (value)
        qrts_free(QRTS_ALC_T_TMP, value);
}
