/* The NIF interface: what native libraries include to add functions to a
 * module. A native function gets an environment, reads its arguments and
 * builds its result through it, raises exceptions through it, and may keep
 * native data as resources, send messages and watch file descriptors.
 *
 * Conventions. Functions that read or test return 1 on success and 0
 * otherwise and deliver values through out arguments, which a failure
 * leaves untouched; builders return the term. A function that raises marks
 * the environment and returns the non-value (0), which the native function
 * must return. Text encodings: 1 Latin-1, 2 UTF-8.
 *
 * This header uses no type of the runtime. Every entry point is exported
 * (QMB_EXPORT). */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/uio.h>

#include "drux/include/qmb_export.h"
#include "drux/include/qrts_drv_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A term: one 64-bit word. */
typedef uint64_t QmbNifTerm;

typedef struct qnif_environment qnif_environment_t;

/* The interface version a library is built for, the vm variant and the
 * oldest runtime it needs: what its entry carries. */
#define QMB_NIF_MAJOR_VERSION 2
#define QMB_NIF_MINOR_VERSION 17
#define QMB_NIF_VM_VARIANT "drux.vanilla"
#define QMB_NIF_MIN_QRTS_VERSION "qrts-14.0"

/* Flags of a function row and of qnif_schedule_nif: where it runs. */
#define QMB_NIF_DIRTY_JOB_CPU_BOUND 1
#define QMB_NIF_DIRTY_JOB_IO_BOUND 2

/* The entry of a library and its function rows (binary layout fixed). A
 * library exports "nif_init", which returns its entry. */
typedef struct {
    const char* name;
    unsigned int arity;
    QmbNifTerm (*fptr)(qnif_environment_t* env, int argc, const QmbNifTerm argv[]);
    unsigned int flags; /* 0 normal, 1 dirty CPU, 2 dirty I/O */
} QmbNifFunc;

typedef struct QmbNifEntry {
    int major;
    int minor;
    const char* name;
    int num_of_funcs;
    QmbNifFunc* funcs;
    int (*load)(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info);
    int (*reload)(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info);
    int (*upgrade)(qnif_environment_t* env, void** priv_data, void** old_priv_data, QmbNifTerm load_info);
    void (*unload)(qnif_environment_t* env, void* priv_data);
    const char* vm_variant;
    unsigned int options;
    size_t sizeof_resource_type_init;
    const char* min_qrts;
} QmbNifEntry;

#define QMB_NIF_LATIN1 1
#define QMB_NIF_UTF8 2

/* A pid or a port: one term word. */
typedef struct {
    QmbNifTerm pid;
} QmbNifPid;
typedef struct {
    QmbNifTerm port_id;
} QmbNifPort;

/* A monitor set by a resource: the monitor reference's three words. */
typedef struct {
    unsigned char data[24];
} QmbNifMonitor;

/* Bytes of a binary: inspected (ref_bin null, the data lie in a term the
 * environment keeps alive) or allocated (ref_bin owns them). */
typedef struct {
    size_t size;
    unsigned char* data;
    void* ref_bin;
} QmbNifBinary;

typedef struct {
    QmbNifTerm map;
    size_t size;
    size_t idx; /* 0 head, 1..size an entry, size + 1 tail */
    void* pos[2];
} QmbNifMapIterator;

#define QMB_NIF_MAP_ITERATOR_FIRST 1
#define QMB_NIF_MAP_ITERATOR_LAST 2

/* Term types of qnif_term_type. */
#define QMB_NIF_TERM_TYPE_LIST(X)                                                                          \
    X(ATOM, 1) X(BITSTRING, 2) X(FLOAT, 3) X(FUN, 4) X(INTEGER, 5) X(LIST, 6) X(MAP, 7) X(PID, 8) X(PORT, 9) \
        X(REFERENCE, 10) X(TUPLE, 11)
typedef enum {
#define QMB_NIF_TERM_TYPE_ENUM__(name, value) QMB_NIF_TERM_TYPE_##name = value,
    QMB_NIF_TERM_TYPE_LIST(QMB_NIF_TERM_TYPE_ENUM__)
#undef QMB_NIF_TERM_TYPE_ENUM__
} QmbNifTermType;

/* Hash types of qnif_hash. */
#define QMB_NIF_INTERNAL_HASH 1
#define QMB_NIF_PHASH2 2

/* Properties of qnif_make_unique_integer. */
#define QMB_NIF_UNIQUE_POSITIVE 1
#define QMB_NIF_UNIQUE_MONOTONIC 2

/* Options of qnif_binary_to_term. */
#define QMB_NIF_BIN2TERM_SAFE 0x20000000

/* Resources. */
typedef struct QmbNifResourceType QmbNifResourceType;
typedef void QmbNifResourceDtor(qnif_environment_t* env, void* obj);
typedef void QmbNifResourceStop(qnif_environment_t* env, void* obj, int event, int is_direct_call);
typedef void QmbNifResourceDown(qnif_environment_t* env, void* obj, QmbNifPid* pid, QmbNifMonitor* mon);
typedef void QmbNifResourceDynCall(qnif_environment_t* env, void* obj, void* call_data);
typedef struct {
    QmbNifResourceDtor* dtor;
    QmbNifResourceStop* stop;
    QmbNifResourceDown* down;
    int members; /* the callbacks given, in this order: 0 to 4 */
    QmbNifResourceDynCall* dyncall;
} QmbNifResourceTypeInit;

/* Flags of the resource-type open functions. */
#define QMB_NIF_RT_CREATE 1
#define QMB_NIF_RT_TAKEOVER 2

/* Modes and results of qnif_select. */
#define QMB_NIF_SELECT_READ 1
#define QMB_NIF_SELECT_WRITE 2
#define QMB_NIF_SELECT_STOP 4
#define QMB_NIF_SELECT_CANCEL 8
#define QMB_NIF_SELECT_CUSTOM_MSG 16
#define QMB_NIF_SELECT_ERROR 32
#define QMB_NIF_SELECT_STOP_CALLED 1
#define QMB_NIF_SELECT_STOP_SCHEDULED 2
#define QMB_NIF_SELECT_INVALID_EVENT 4
#define QMB_NIF_SELECT_FAILED 8
#define QMB_NIF_SELECT_READ_CANCELLED 16
#define QMB_NIF_SELECT_WRITE_CANCELLED 32
#define QMB_NIF_SELECT_ERROR_CANCELLED 64
#define QMB_NIF_SELECT_NOTSUP 128
typedef int QmbNifEvent;

/* Environments and exceptions. */
QMB_EXPORT qnif_environment_t* qnif_alloc_env(void);
QMB_EXPORT void qnif_clear_env(qnif_environment_t* env);
QMB_EXPORT void qnif_free_env(qnif_environment_t* env);
QMB_EXPORT QmbNifTerm qnif_raise_exception(qnif_environment_t* env, QmbNifTerm reason);
QMB_EXPORT QmbNifTerm qnif_make_badarg(qnif_environment_t* env);
QMB_EXPORT int qnif_has_pending_exception(qnif_environment_t* env, QmbNifTerm* reason);
QMB_EXPORT int qnif_is_exception(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT void* qnif_priv_data(qnif_environment_t* env);
QMB_EXPORT void* qnif_alloc(size_t size);
QMB_EXPORT void* qnif_realloc(void* ptr, size_t size);
QMB_EXPORT void qnif_free(void* ptr);

/* Type tests. */
QMB_EXPORT int qnif_is_atom(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_binary(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_empty_list(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_list(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_tuple(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_map(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_fun(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_pid(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_port(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_ref(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_number(qnif_environment_t* env, QmbNifTerm term);
QMB_EXPORT int qnif_is_identical(QmbNifTerm a, QmbNifTerm b);
QMB_EXPORT int qnif_is_pid_undefined(const QmbNifPid* pid);
QMB_EXPORT void qnif_set_pid_undefined(QmbNifPid* pid);
QMB_EXPORT QmbNifTermType qnif_term_type(qnif_environment_t* env, QmbNifTerm term);

/* Readers. */
QMB_EXPORT int qnif_get_int(qnif_environment_t* env, QmbNifTerm term, int* ip);
QMB_EXPORT int qnif_get_uint(qnif_environment_t* env, QmbNifTerm term, unsigned int* ip);
QMB_EXPORT int qnif_get_long(qnif_environment_t* env, QmbNifTerm term, long* ip);
QMB_EXPORT int qnif_get_ulong(qnif_environment_t* env, QmbNifTerm term, unsigned long* ip);
QMB_EXPORT int qnif_get_double(qnif_environment_t* env, QmbNifTerm term, double* dp);
QMB_EXPORT int qnif_get_atom(qnif_environment_t* env, QmbNifTerm atom, char* buf, unsigned size, int encoding);
QMB_EXPORT int qnif_get_atom_length(qnif_environment_t* env, QmbNifTerm atom, unsigned* len, int encoding);
QMB_EXPORT int qnif_get_tuple(qnif_environment_t* env, QmbNifTerm tpl, int* arity, const QmbNifTerm** array);
QMB_EXPORT int qnif_get_list_cell(qnif_environment_t* env, QmbNifTerm term, QmbNifTerm* head, QmbNifTerm* tail);
QMB_EXPORT int qnif_get_list_length(qnif_environment_t* env, QmbNifTerm term, unsigned* len);
QMB_EXPORT int qnif_get_string(qnif_environment_t* env, QmbNifTerm list, char* buf, unsigned size, int encoding);
QMB_EXPORT int qnif_get_string_length(qnif_environment_t* env, QmbNifTerm list, unsigned* len, int encoding);
QMB_EXPORT int qnif_get_local_pid(qnif_environment_t* env, QmbNifTerm term, QmbNifPid* pid);
QMB_EXPORT int qnif_get_local_port(qnif_environment_t* env, QmbNifTerm term, QmbNifPort* port);
QMB_EXPORT int qnif_get_map_size(qnif_environment_t* env, QmbNifTerm map, size_t* size);
QMB_EXPORT int qnif_get_map_value(qnif_environment_t* env, QmbNifTerm map, QmbNifTerm key, QmbNifTerm* value);
QMB_EXPORT int qnif_inspect_binary(qnif_environment_t* env, QmbNifTerm term, QmbNifBinary* bin);
QMB_EXPORT int qnif_inspect_iolist_as_binary(qnif_environment_t* env, QmbNifTerm term, QmbNifBinary* bin);

/* Builders. */
QMB_EXPORT QmbNifTerm qnif_make_int(qnif_environment_t* env, int i);
QMB_EXPORT QmbNifTerm qnif_make_uint(qnif_environment_t* env, unsigned int i);
QMB_EXPORT QmbNifTerm qnif_make_long(qnif_environment_t* env, long i);
QMB_EXPORT QmbNifTerm qnif_make_ulong(qnif_environment_t* env, unsigned long i);
QMB_EXPORT QmbNifTerm qnif_make_double(qnif_environment_t* env, double d);
QMB_EXPORT QmbNifTerm qnif_make_atom(qnif_environment_t* env, const char* name);
QMB_EXPORT QmbNifTerm qnif_make_atom_len(qnif_environment_t* env, const char* name, size_t len);
QMB_EXPORT int qnif_make_new_atom(qnif_environment_t* env, const char* name, QmbNifTerm* atom, int encoding);
QMB_EXPORT int qnif_make_new_atom_len(qnif_environment_t* env, const char* name, size_t len, QmbNifTerm* atom,
                                      int encoding);
QMB_EXPORT int qnif_make_existing_atom(qnif_environment_t* env, const char* name, QmbNifTerm* atom, int encoding);
QMB_EXPORT int qnif_make_existing_atom_len(qnif_environment_t* env, const char* name, size_t len, QmbNifTerm* atom,
                                           int encoding);
QMB_EXPORT QmbNifTerm qnif_make_tuple(qnif_environment_t* env, unsigned count, ...);
QMB_EXPORT QmbNifTerm qnif_make_tuple_from_array(qnif_environment_t* env, const QmbNifTerm arr[], unsigned count);
QMB_EXPORT QmbNifTerm qnif_make_list_cell(qnif_environment_t* env, QmbNifTerm head, QmbNifTerm tail);
QMB_EXPORT QmbNifTerm qnif_make_list(qnif_environment_t* env, unsigned count, ...);
QMB_EXPORT QmbNifTerm qnif_make_list_from_array(qnif_environment_t* env, const QmbNifTerm arr[], unsigned count);
QMB_EXPORT int qnif_make_reverse_list(qnif_environment_t* env, QmbNifTerm list, QmbNifTerm* reversed);
QMB_EXPORT QmbNifTerm qnif_make_string(qnif_environment_t* env, const char* string, int encoding);
QMB_EXPORT QmbNifTerm qnif_make_string_len(qnif_environment_t* env, const char* string, size_t len, int encoding);
QMB_EXPORT QmbNifTerm qnif_make_ref(qnif_environment_t* env);
QMB_EXPORT QmbNifTerm qnif_make_unique_integer(qnif_environment_t* env, int properties);
QMB_EXPORT QmbNifTerm qnif_make_copy(qnif_environment_t* dst_env, QmbNifTerm src_term);
QMB_EXPORT QmbNifTerm qnif_now_time(qnif_environment_t* env);
QMB_EXPORT QmbNifTerm qnif_cpu_time(qnif_environment_t* env);
QMB_EXPORT QmbNifTerm qnif_make_new_map(qnif_environment_t* env);
QMB_EXPORT int qnif_make_map_put(qnif_environment_t* env, QmbNifTerm map_in, QmbNifTerm key, QmbNifTerm value,
                                 QmbNifTerm* map_out);
QMB_EXPORT int qnif_make_map_update(qnif_environment_t* env, QmbNifTerm map_in, QmbNifTerm key, QmbNifTerm value,
                                    QmbNifTerm* map_out);
QMB_EXPORT int qnif_make_map_remove(qnif_environment_t* env, QmbNifTerm map_in, QmbNifTerm key, QmbNifTerm* map_out);
QMB_EXPORT int qnif_make_map_from_arrays(qnif_environment_t* env, const QmbNifTerm keys[], const QmbNifTerm values[],
                                         size_t count, QmbNifTerm* map_out);
QMB_EXPORT QmbNifTerm qnif_make_binary(qnif_environment_t* env, QmbNifBinary* bin);
QMB_EXPORT unsigned char* qnif_make_new_binary(qnif_environment_t* env, size_t size, QmbNifTerm* termp);
QMB_EXPORT QmbNifTerm qnif_make_sub_binary(qnif_environment_t* env, QmbNifTerm bin_term, size_t pos, size_t size);

/* Other term functions. */
QMB_EXPORT int qnif_compare(QmbNifTerm lhs, QmbNifTerm rhs);
QMB_EXPORT uint64_t qnif_hash(int type, QmbNifTerm term, uint64_t salt);
QMB_EXPORT int qnif_alloc_binary(size_t size, QmbNifBinary* bin);
QMB_EXPORT int qnif_realloc_binary(QmbNifBinary* bin, size_t size);
QMB_EXPORT void qnif_release_binary(QmbNifBinary* bin);
QMB_EXPORT int qnif_term_to_binary(qnif_environment_t* env, QmbNifTerm term, QmbNifBinary* bin);
QMB_EXPORT size_t qnif_binary_to_term(qnif_environment_t* env, const unsigned char* data, size_t size,
                                      QmbNifTerm* term, unsigned int opts);
QMB_EXPORT int qnif_map_iterator_create(qnif_environment_t* env, QmbNifTerm map, QmbNifMapIterator* iter,
                                        int entry);
QMB_EXPORT void qnif_map_iterator_destroy(qnif_environment_t* env, QmbNifMapIterator* iter);
QMB_EXPORT int qnif_map_iterator_is_head(qnif_environment_t* env, QmbNifMapIterator* iter);
QMB_EXPORT int qnif_map_iterator_is_tail(qnif_environment_t* env, QmbNifMapIterator* iter);
QMB_EXPORT int qnif_map_iterator_next(qnif_environment_t* env, QmbNifMapIterator* iter);
QMB_EXPORT int qnif_map_iterator_prev(qnif_environment_t* env, QmbNifMapIterator* iter);
QMB_EXPORT int qnif_map_iterator_get_pair(qnif_environment_t* env, QmbNifMapIterator* iter, QmbNifTerm* key,
                                          QmbNifTerm* value);

/* Sending, registered names and liveness. */
QMB_EXPORT int qnif_send(qnif_environment_t* env, const QmbNifPid* to, qnif_environment_t* msg_env, QmbNifTerm msg);
/* Hands the bytes of msg (an I/O list) to the port as the calling process's
 * port command: 1 when handed over, 0 for a closed port or bad data. */
QMB_EXPORT int qnif_port_command(qnif_environment_t* env, const QmbNifPort* to, qnif_environment_t* msg_env,
                                 QmbNifTerm msg);
/* 1 when the port exists and takes signals. */
QMB_EXPORT int qnif_is_port_alive(qnif_environment_t* env, const QmbNifPort* port);
QMB_EXPORT QmbNifPid* qnif_self(qnif_environment_t* env, QmbNifPid* pid);
QMB_EXPORT int qnif_whereis_pid(qnif_environment_t* env, QmbNifTerm name, QmbNifPid* pid);
QMB_EXPORT int qnif_whereis_port(qnif_environment_t* env, QmbNifTerm name, QmbNifPort* port);
QMB_EXPORT int qnif_is_current_process_alive(qnif_environment_t* env);
QMB_EXPORT int qnif_is_process_alive(qnif_environment_t* env, const QmbNifPid* pid);

/* Resources. */
QMB_EXPORT QmbNifResourceType* qnif_open_resource_type(qnif_environment_t* env, const char* module_str,
                                                        const char* name, QmbNifResourceDtor* dtor, int flags,
                                                        int* tried);
QMB_EXPORT QmbNifResourceType* qnif_open_resource_type_x(qnif_environment_t* env, const char* name,
                                                          const QmbNifResourceTypeInit* init, int flags,
                                                          int* tried);
QMB_EXPORT QmbNifResourceType* qnif_init_resource_type(qnif_environment_t* env, const char* name,
                                                        const QmbNifResourceTypeInit* init, int flags, int* tried);
QMB_EXPORT void* qnif_alloc_resource(QmbNifResourceType* type, size_t size);
QMB_EXPORT void qnif_keep_resource(void* obj);
QMB_EXPORT void qnif_release_resource(void* obj);
QMB_EXPORT QmbNifTerm qnif_make_resource(qnif_environment_t* env, void* obj);
QMB_EXPORT QmbNifTerm qnif_make_resource_binary(qnif_environment_t* env, void* obj, const void* data, size_t size);
QMB_EXPORT int qnif_get_resource(qnif_environment_t* env, QmbNifTerm term, QmbNifResourceType* type, void** objp);
QMB_EXPORT size_t qnif_sizeof_resource(void* obj);
QMB_EXPORT int qnif_dynamic_resource_call(qnif_environment_t* env, QmbNifTerm module, QmbNifTerm name,
                                          QmbNifTerm rsrc, void* call_data);
QMB_EXPORT int qnif_monitor_process(qnif_environment_t* env, void* obj, const QmbNifPid* pid, QmbNifMonitor* mon);
QMB_EXPORT int qnif_demonitor_process(qnif_environment_t* env, void* obj, const QmbNifMonitor* mon);
QMB_EXPORT int qnif_compare_monitors(const QmbNifMonitor* a, const QmbNifMonitor* b);
QMB_EXPORT QmbNifTerm qnif_make_monitor_term(qnif_environment_t* env, const QmbNifMonitor* mon);

/* Watching a file descriptor: pid null means the calling process; ref goes
 * into the default message {select, Resource, Ref, ready_input |
 * ready_output}, or with QMB_NIF_SELECT_CUSTOM_MSG is the message itself
 * (taken from msg_env when given). The result: the QMB_NIF_SELECT_* bits,
 * negative on failure. */
QMB_EXPORT int qnif_select(qnif_environment_t* env, QmbNifEvent event, int mode, void* obj, const QmbNifPid* pid,
                           QmbNifTerm ref);
QMB_EXPORT int qnif_select_x(qnif_environment_t* env, QmbNifEvent event, int mode, void* obj, const QmbNifPid* pid,
                             QmbNifTerm msg, qnif_environment_t* msg_env);

/* I/O vectors and queues. A vector lists byte ranges of binaries without
 * copying what can be referenced; a queue keeps pending output. */
typedef struct iovec SysIOVec;

#define QMB_NIF_IOVEC_SIZE 16
/* The vector is the caller's preallocated record (qnif_inspect_iovec). */
#define QMB_NIF_IOVEC_PREALLOCATED 1

typedef struct {
    int iovcnt;
    size_t size;
    SysIOVec* iov;
    void** ref_bins; /* the binary holding each range */
    int flags;
    SysIOVec small_iov[QMB_NIF_IOVEC_SIZE];
    void* small_ref_bin[QMB_NIF_IOVEC_SIZE];
} QmbNifIOVec;

typedef struct QmbNifIOQueue QmbNifIOQueue;
#define QMB_NIF_IOQ_NORMAL 1

QMB_EXPORT int qnif_inspect_iovec(qnif_environment_t* env, size_t max_elements, QmbNifTerm list, QmbNifTerm* tail,
                                  QmbNifIOVec** iovec);
QMB_EXPORT void qnif_free_iovec(QmbNifIOVec* iov);
QMB_EXPORT QmbNifIOQueue* qnif_ioq_create(unsigned opts);
QMB_EXPORT void qnif_ioq_destroy(QmbNifIOQueue* q);
QMB_EXPORT int qnif_ioq_enqv(QmbNifIOQueue* q, QmbNifIOVec* iov, size_t skip);
QMB_EXPORT int qnif_ioq_enq_binary(QmbNifIOQueue* q, QmbNifBinary* bin, size_t skip);
QMB_EXPORT size_t qnif_ioq_size(QmbNifIOQueue* q);
QMB_EXPORT int qnif_ioq_deq(QmbNifIOQueue* q, size_t count, size_t* size);
QMB_EXPORT SysIOVec* qnif_ioq_peek(QmbNifIOQueue* q, int* iovlen);
QMB_EXPORT int qnif_ioq_peek_head(qnif_environment_t* env, QmbNifIOQueue* q, size_t* size, QmbNifTerm* bin_term);

/* Library options, set from the load or upgrade callback. */
typedef enum {
    QMB_NIF_OPT_DELAY_HALT = 1,      /* a halt waits for the library's running dirty calls */
    QMB_NIF_OPT_ON_HALT = 2,         /* then a QmbNifOnHaltCallback*: called with the private data at halt */
    QMB_NIF_OPT_ON_UNLOAD_THREAD = 3 /* then a QmbNifOnUnloadThreadCallback*: on every scheduler at unload */
} QmbNifOption;
typedef void QmbNifOnHaltCallback(void* priv_data);
typedef void QmbNifOnUnloadThreadCallback(void* priv_data);
/* opt a QmbNifOption; 0, or EINVAL (also for any other value). */
QMB_EXPORT int qnif_set_option(qnif_environment_t* env, int opt, ...);

/* Threads, locks, thread-specific data: the driver thread API's. */
typedef QmbDrvMutex QmbNifMutex;
typedef QmbDrvCond QmbNifCond;
typedef QmbDrvRWLock QmbNifRWLock;
typedef QmbDrvTSDKey QmbNifTSDKey;
typedef QmbDrvThreadOpts QmbNifThreadOpts;
typedef QmbDrvTid* QmbNifTid;

QMB_EXPORT QmbNifMutex* qnif_mutex_create(char* name);
QMB_EXPORT void qnif_mutex_destroy(QmbNifMutex* mtx);
QMB_EXPORT int qnif_mutex_trylock(QmbNifMutex* mtx);
QMB_EXPORT void qnif_mutex_lock(QmbNifMutex* mtx);
QMB_EXPORT void qnif_mutex_unlock(QmbNifMutex* mtx);
QMB_EXPORT char* qnif_mutex_name(QmbNifMutex* mtx);
QMB_EXPORT QmbNifCond* qnif_cond_create(char* name);
QMB_EXPORT void qnif_cond_destroy(QmbNifCond* cnd);
QMB_EXPORT void qnif_cond_signal(QmbNifCond* cnd);
QMB_EXPORT void qnif_cond_broadcast(QmbNifCond* cnd);
QMB_EXPORT void qnif_cond_wait(QmbNifCond* cnd, QmbNifMutex* mtx);
QMB_EXPORT char* qnif_cond_name(QmbNifCond* cnd);
QMB_EXPORT QmbNifRWLock* qnif_rwlock_create(char* name);
QMB_EXPORT void qnif_rwlock_destroy(QmbNifRWLock* rwlck);
QMB_EXPORT int qnif_rwlock_tryrlock(QmbNifRWLock* rwlck);
QMB_EXPORT void qnif_rwlock_rlock(QmbNifRWLock* rwlck);
QMB_EXPORT void qnif_rwlock_runlock(QmbNifRWLock* rwlck);
QMB_EXPORT int qnif_rwlock_tryrwlock(QmbNifRWLock* rwlck);
QMB_EXPORT void qnif_rwlock_rwlock(QmbNifRWLock* rwlck);
QMB_EXPORT void qnif_rwlock_rwunlock(QmbNifRWLock* rwlck);
QMB_EXPORT char* qnif_rwlock_name(QmbNifRWLock* rwlck);
QMB_EXPORT int qnif_tsd_key_create(char* name, QmbNifTSDKey* key);
QMB_EXPORT void qnif_tsd_key_destroy(QmbNifTSDKey key);
QMB_EXPORT void qnif_tsd_set(QmbNifTSDKey key, void* data);
QMB_EXPORT void* qnif_tsd_get(QmbNifTSDKey key);
QMB_EXPORT QmbNifThreadOpts* qnif_thread_opts_create(char* name);
QMB_EXPORT void qnif_thread_opts_destroy(QmbNifThreadOpts* opts);
QMB_EXPORT int qnif_thread_create(char* name, QmbNifTid* tid, void* (*func)(void*), void* arg,
                                  QmbNifThreadOpts* opts);
QMB_EXPORT QmbNifTid qnif_thread_self(void);
QMB_EXPORT int qnif_equal_tids(QmbNifTid tid1, QmbNifTid tid2);
QMB_EXPORT void qnif_thread_exit(void* resp);
QMB_EXPORT int qnif_thread_join(QmbNifTid tid, void** respp);
QMB_EXPORT char* qnif_thread_name(QmbNifTid tid);

/* Time: units 0 seconds, 1 milliseconds, 2 microseconds, 3 nanoseconds. */
typedef int64_t QmbNifTime;
typedef enum { QMB_NIF_SEC = 0, QMB_NIF_MSEC = 1, QMB_NIF_USEC = 2, QMB_NIF_NSEC = 3 } QmbNifTimeUnit;
#define QMB_NIF_TIME_ERROR ((QmbNifTime)INT64_MIN)
QMB_EXPORT QmbNifTime qnif_monotonic_time(QmbNifTimeUnit unit);
QMB_EXPORT QmbNifTime qnif_time_offset(QmbNifTimeUnit unit);
QMB_EXPORT QmbNifTime qnif_convert_time_unit(QmbNifTime value, QmbNifTimeUnit from, QmbNifTimeUnit to);

/* The runtime's printf: %T prints a term. */
QMB_EXPORT int qnif_fprintf(FILE* stream, const char* format, ...);
QMB_EXPORT int qnif_vfprintf(FILE* stream, const char* format, va_list ap);
QMB_EXPORT int qnif_snprintf(char* buffer, size_t size, const char* format, ...);
QMB_EXPORT int qnif_vsnprintf(char* buffer, size_t size, const char* format, va_list ap);

/* Libraries: ".so" is appended; a failure calls the handler, when given,
 * with its argument and the loader's message, and answers null. */
QMB_EXPORT void* qnif_dlopen(const char* lib, void (*err_handler)(void*, const char*), void* err_arg);
QMB_EXPORT void* qnif_dlsym(void* handle, const char* symbol, void (*err_handler)(void*, const char*),
                            void* err_arg);

/* Rescheduling: the calling NIF continues as fp (on a dirty scheduler with
 * flags 1 or 2) with the given arguments; return what this answers. */
QMB_EXPORT QmbNifTerm qnif_schedule_nif(qnif_environment_t* env, const char* fun_name, int flags,
                                        QmbNifTerm (*fp)(qnif_environment_t* env, int argc,
                                                         const QmbNifTerm argv[]),
                                        int argc, const QmbNifTerm argv[]);
/* Charges percent (1 to 100) of a time slice; 1 when the slice is used up. */
QMB_EXPORT int qnif_consume_timeslice(qnif_environment_t* env, int percent);
/* The calling thread: 0 none of the runtime's schedulers, 1 normal, 2 dirty
 * CPU, 3 dirty I/O scheduler. */
QMB_EXPORT int qnif_thread_type(void);

#ifdef __cplusplus
}
#endif
