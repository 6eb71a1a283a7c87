// The services of the NIF API that other layers provide: threads and locks,
// thread-specific data and time, formatted printing with %T, and opening
// libraries. Each passes its arguments on and answers the callee's result.
#include <cstdarg>

#include "base/qrts_printf.h"
#include "drux/include/qmb_nif.h"
#include "drux/include/qrts_drv_thread.h"
#include "drux/proc/qrts_time_util.h"
#include "sys/unix/qrts_sys_ddll.h"

// Gives native libraries threads, locks, thread-specific data, time, formatted printing and
// dynamic loading by handing each call to the driver, time, print or system layer. The wrappers
// keep no state of their own, so the rules for a lock, key or thread are those of the layer that
// made it. Only the library functions at the end do more: they turn a failure into a call of the
// caller's error handler and free the loader's message on every path.
QmbNifMutex* qnif_mutex_create(char* name) { return qmb_drv_mutex_create(name); }
void qnif_mutex_destroy(QmbNifMutex* mtx) { qmb_drv_mutex_destroy(mtx); }
int qnif_mutex_trylock(QmbNifMutex* mtx) { return qmb_drv_mutex_trylock(mtx); }
void qnif_mutex_lock(QmbNifMutex* mtx) { qmb_drv_mutex_lock(mtx); }
void qnif_mutex_unlock(QmbNifMutex* mtx) { qmb_drv_mutex_unlock(mtx); }
// No copy is made: the caller gets the callee's own pointer, cast to the type this API declares.
char* qnif_mutex_name(QmbNifMutex* mtx) { return (char*)qmb_drv_mutex_name(mtx); }

QmbNifCond* qnif_cond_create(char* name) { return qmb_drv_cond_create(name); }
void qnif_cond_destroy(QmbNifCond* cnd) { qmb_drv_cond_destroy(cnd); }
void qnif_cond_signal(QmbNifCond* cnd) { qmb_drv_cond_signal(cnd); }
void qnif_cond_broadcast(QmbNifCond* cnd) { qmb_drv_cond_broadcast(cnd); }
// As usual for condition variables, the caller holds mtx; it is released during the wait and held
// again on return.
void qnif_cond_wait(QmbNifCond* cnd, QmbNifMutex* mtx) { qmb_drv_cond_wait(cnd, mtx); }
char* qnif_cond_name(QmbNifCond* cnd) { return (char*)qmb_drv_cond_name(cnd); }

QmbNifRWLock* qnif_rwlock_create(char* name) { return qmb_drv_rwlock_create(name); }
void qnif_rwlock_destroy(QmbNifRWLock* rwlck) { qmb_drv_rwlock_destroy(rwlck); }
// The try variants hand back the callee's result, which the caller has to check before touching
// the protected data; the blocking variants return nothing.
int qnif_rwlock_tryrlock(QmbNifRWLock* rwlck) { return qmb_drv_rwlock_tryrlock(rwlck); }
void qnif_rwlock_rlock(QmbNifRWLock* rwlck) { qmb_drv_rwlock_rlock(rwlck); }
void qnif_rwlock_runlock(QmbNifRWLock* rwlck) { qmb_drv_rwlock_runlock(rwlck); }
int qnif_rwlock_tryrwlock(QmbNifRWLock* rwlck) { return qmb_drv_rwlock_tryrwlock(rwlck); }
void qnif_rwlock_rwlock(QmbNifRWLock* rwlck) { qmb_drv_rwlock_rwlock(rwlck); }
void qnif_rwlock_rwunlock(QmbNifRWLock* rwlck) { qmb_drv_rwlock_rwunlock(rwlck); }
char* qnif_rwlock_name(QmbNifRWLock* rwlck) { return (char*)qmb_drv_rwlock_name(rwlck); }

// The new key is stored through the pointer, while the return value reports the outcome; the
// functions below take the key by value.
int qnif_tsd_key_create(char* name, QmbNifTSDKey* key) { return qmb_drv_tsd_key_create(name, key); }
void qnif_tsd_key_destroy(QmbNifTSDKey key) { qmb_drv_tsd_key_destroy(key); }
void qnif_tsd_set(QmbNifTSDKey key, void* data) { qmb_drv_tsd_set(key, data); }
void* qnif_tsd_get(QmbNifTSDKey key) { return qmb_drv_tsd_get(key); }

QmbNifThreadOpts* qnif_thread_opts_create(char* name) { return qmb_drv_thread_opts_create(name); }
void qnif_thread_opts_destroy(QmbNifThreadOpts* opts) { qmb_drv_thread_opts_destroy(opts); }
// Passes tid on to receive the new thread's identity, which qnif_thread_join later takes.
int qnif_thread_create(char* name, QmbNifTid* tid, void* (*func)(void*), void* arg, QmbNifThreadOpts* opts)
{
    return qmb_drv_thread_create(name, tid, func, arg, opts);
}
QmbNifTid qnif_thread_self(void) { return qmb_drv_thread_self(); }
int qnif_equal_tids(QmbNifTid tid1, QmbNifTid tid2) { return qmb_drv_equal_tids(tid1, tid2); }
void qnif_thread_exit(void* resp) { qmb_drv_thread_exit(resp); }
int qnif_thread_join(QmbNifTid tid, void** respp) { return qmb_drv_thread_join(tid, respp); }
char* qnif_thread_name(QmbNifTid tid) { return (char*)qmb_drv_thread_name(tid); }

QmbNifTime qnif_monotonic_time(QmbNifTimeUnit unit) { return qrts_napi_monotonic_time(unit); }
QmbNifTime qnif_time_offset(QmbNifTimeUnit unit) { return qrts_napi_time_offset(unit); }
QmbNifTime qnif_convert_time_unit(QmbNifTime value, QmbNifTimeUnit from, QmbNifTimeUnit to)
{
    return qrts_napi_convert_time_unit(value, from, to);
}

// Uses up ap, so a caller that needs the arguments again has to make a va_copy beforehand.
int qnif_vfprintf(FILE* stream, const char* format, va_list ap) { return qrts_vfprintf(stream, format, ap); }
int qnif_fprintf(FILE* stream, const char* format, ...)
{
    va_list ap;
    // A variadic function cannot pass its own arguments on as they are, so they go through a
    // va_list to the v variant. The result is kept in a variable because va_end must run before
    // the return.
    va_start(ap, format);
    int res = qrts_vfprintf(stream, format, ap);
    va_end(ap);
    return res;
}
int qnif_vsnprintf(char* buffer, size_t size, const char* format, va_list ap)
{
    return qrts_vsnprintf(buffer, size, format, ap);
}
int qnif_snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int res = qrts_vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return res;
}

// A failed call hands the loader's message to the handler, when given.
static void dl_failed(int code, char** holder, void (*err_handler)(void*, const char*), void* err_arg)
{
    if (err_handler)
        err_handler(err_arg, *holder ? *holder : qrts_sys_ddll_error(code));
    // Comes after the handler because the message may lie in the holder. A handler that wants to
    // keep the text has to copy it during the call.
    qrts_sys_ddll_free_error(holder);
}

// Returns the open handle, or null after the handler, if there is one, has been told why.
void* qnif_dlopen(const char* lib, void (*err_handler)(void*, const char*), void* err_arg)
{
    void* handle;
    char* holder = nullptr;
    int code = qrts_sys_ddll_open(lib, &handle, &holder);
    if (code != 0) {
        dl_failed(code, &holder, err_handler, err_arg);
        return nullptr;
    }
    // A library with a NIF entry function gets it called, as a load would;
    // the entry is not used.
    void* init;
    // A library without the entry is no failure: the handle is returned all the same and the
    // handler is not called.
    if (qrts_sys_ddll_load_nif_init(handle, &init, &holder) == 0)
        qrts_sys_ddll_call_nif_init(init);
    // Also frees a message left by the lookup of the entry, which is not reported.
    qrts_sys_ddll_free_error(&holder);
    return handle;
}

void* qnif_dlsym(void* handle, const char* symbol, void (*err_handler)(void*, const char*), void* err_arg)
{
    void* address = nullptr;
    char* holder = nullptr;
    int code = qrts_sys_ddll_sym2(handle, symbol, &address, &holder);
    // Failure is judged by the code and not by the address, so a symbol that resolves to null
    // returns null without a call of the handler.
    if (code != 0) {
        dl_failed(code, &holder, err_handler, err_arg);
        return nullptr;
    }
    qrts_sys_ddll_free_error(&holder);
    return address;
}
