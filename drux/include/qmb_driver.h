/* The driver API: what a driver, built into the runtime or loaded from a
 * shared library, sees of the runtime.
 *
 * A driver describes itself with a QmbDrvEntry (callbacks, name, interface
 * version, flags). Each port opened on it gets the driver's per-port value
 * (QmbDrvData) that start returned, and the runtime calls the callbacks
 * with the port lock held, on the thread that runs the port. A driver
 * answers through the functions below: it sends data and terms to the
 * port's connected process, queues output, sets the port's one timer,
 * monitors processes, closes its port.
 *
 * Results: 0 (or a count) for success, -1 for an invalid port or bad
 * arguments. A port is invalid once it is dead; output to a port that is
 * closing is accepted and dropped. The memory functions answer null when
 * memory runs out.
 *
 * Threads: every function runs on the thread that runs the port (a
 * scheduler, holding the port lock), except qmb_drv_output_term,
 * qmb_drv_send_term, the port data lock functions, the binary and memory
 * functions and the thread API (qrts_drv_thread.h), which any thread may
 * call.
 *
 * The header uses no type of the runtime; the layouts marked "fixed" are
 * shared with drivers compiled on their own and never change. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "drux/include/qmb_export.h"
#include "drux/include/qrts_drv_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version of this runtime. A loaded driver must declare
 * major 2, or major 3 with a minor of at most 3. */
#define QMB_DRV_EXTENDED_MARKER 0xfeeeeeed
#define QMB_DRV_EXTENDED_MAJOR_VERSION 3
#define QMB_DRV_EXTENDED_MINOR_VERSION 3

/* Driver flags. */
#define QMB_DRV_FLAG_PORT_LOCKING 0x1 /* each port gets a lock of its own */
#define QMB_DRV_FLAG_SOFT_BUSY 0x2    /* takes port_command with force while busy */
#define QMB_DRV_FLAG_NO_BUSY_MSGQ 0x4 /* ports have no busy message-queue limits */
#define QMB_DRV_FLAG_INIT_ACK 0x8     /* start completes with qmb_drv_init_ack */

/* A port: the port's own address; -1 stands for no valid port. */
typedef struct Port* QmbDrvPort;
/* The driver's value of one port, returned by start. Start may instead
 * answer QMB_DRV_ERROR_GENERAL (-1), QMB_DRV_ERROR_ERRNO (-2, errno tells)
 * or QMB_DRV_ERROR_BADARG (-3). */
typedef struct QmbDrvDataOpaque* QmbDrvData;
#define QMB_DRV_ERROR_GENERAL ((QmbDrvData)(intptr_t)-1)
#define QMB_DRV_ERROR_ERRNO ((QmbDrvData)(intptr_t)-2)
#define QMB_DRV_ERROR_BADARG ((QmbDrvData)(intptr_t)-3)
/* A descriptor selected with driver_select. */
typedef intptr_t QmbDrvEvent;
/* The settings of open_port/2 (read by the built-in drivers only). */
struct QrtsOpenPortOpts;
typedef struct QrtsOpenPortOpts QmbDrvOpenOpts;
typedef uintptr_t QmbDrvTermData;
typedef long long QmbDrvSInt64;
typedef unsigned long long QmbDrvUInt64;
typedef ptrdiff_t QmbDrvSizeT;
typedef ptrdiff_t QmbDrvSSizeT;

/* A binary the driver holds (fixed): the byte size, then the bytes; its
 * reference count lies just before it and changes only through the
 * functions below. */
typedef struct QmbDrvBinary {
    long orig_size;
    char orig_bytes[1];
} QmbDrvBinary;

/* An I/O vector (fixed): iov[i] lies in binv[i] (null: bytes no binary
 * holds). Element 0 of the vector output gives a driver is empty. */
typedef struct iovec SysIOVec;
typedef struct {
    int vsize;
    size_t size;
    SysIOVec* iov;
    QmbDrvBinary** binv;
} QmbIOVec;

/* A monitor set by driver_monitor_process (fixed; opaque). */
typedef struct {
    unsigned char data[24];
} QmbDrvMonitor;

typedef struct {
    unsigned long megasecs;
    unsigned long secs;
    unsigned long microsecs;
} QmbDrvNowData;

/* What driver_system_info fills (fixed): the fields that fit the size. */
typedef struct {
    int driver_major_version;
    int driver_minor_version;
    char* runtime_version;
    char* release;
    int thread_support;
    int smp_support;
    int async_threads;
    int scheduler_threads;
    int nif_major_version;
    int nif_minor_version;
    int dirty_scheduler_support;
} QmbDrvSysInfo;

/* The driver's description (fixed: 176 bytes). */
typedef struct QmbDrvEntry {
    int (*init)(void);
    QmbDrvData (*start)(QmbDrvPort port, char* command, QmbDrvOpenOpts* opts);
    void (*stop)(QmbDrvData drv_data);
    void (*output)(QmbDrvData drv_data, char* buf, QmbDrvSizeT len);
    void (*ready_input)(QmbDrvData drv_data, QmbDrvEvent event);
    void (*ready_output)(QmbDrvData drv_data, QmbDrvEvent event);
    const char* driver_name;
    void (*finish)(void);
    void* handle; /* reserved */
    QmbDrvSSizeT (*control)(QmbDrvData drv_data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                            QmbDrvSizeT rlen);
    void (*timeout)(QmbDrvData drv_data);
    void (*outputv)(QmbDrvData drv_data, QmbIOVec* ev);
    void (*ready_async)(QmbDrvData drv_data, void* thread_data);
    void (*flush)(QmbDrvData drv_data);
    QmbDrvSSizeT (*call)(QmbDrvData drv_data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                         QmbDrvSizeT rlen, unsigned int* flags);
    void* unused_event; /* reserved */
    int extended_marker;
    int major_version;
    int minor_version;
    int driver_flags;
    void* handle2; /* reserved */
    void (*process_exit)(QmbDrvData drv_data, QmbDrvMonitor* monitor);
    void (*stop_select)(QmbDrvEvent event, void* reserved);
    void (*emergency_close)(QmbDrvData drv_data);
} QmbDrvEntry;

/* A loaded driver's library exports this, returning its entry. */
#define QMB_DRIVER_INIT(NAME) QMB_EXPORT QmbDrvEntry* driver_init(void)

/* The ops of a term spec (driver_output_term and the send functions). */
#define DRV_TERM_NIL 1
#define DRV_TERM_ATOM 2
#define DRV_TERM_INT 3
#define DRV_TERM_PORT 4
#define DRV_TERM_BINARY 5
#define DRV_TERM_STRING 6
#define DRV_TERM_TUPLE 7
#define DRV_TERM_LIST 8
#define DRV_TERM_STRING_CONS 9
#define DRV_TERM_PID 10
#define DRV_TERM_FLOAT 11
#define DRV_TERM_EXTERNAL 12
#define DRV_TERM_UINT 13
#define DRV_TERM_BUFFER_BINARY 14
#define DRV_TERM_INT64 15
#define DRV_TERM_UINT64 16
#define DRV_TERM_MAP 17

/* Flags of get_port_flags and set_port_control_flags. */
#define PORT_FLAG_BINARY 1
#define PORT_FLAG_LINE 2
#define PORT_CONTROL_FLAG_BINARY 1
/* A call's reply buffer that the runtime must not free. */
#define DRIVER_CALL_KEEP_BUFFER 0x1

/* Modes of driver_select. */
#define QMB_DRV_READ 1
#define QMB_DRV_WRITE 2
#define QMB_DRV_USE 4
#define QMB_DRV_USE_NO_CALLBACK (QMB_DRV_USE | 8)

/* Time units of the time functions. */
typedef enum {
    QMB_DRV_SEC = 0,
    QMB_DRV_MSEC = 1,
    QMB_DRV_USEC = 2,
    QMB_DRV_NSEC = 3
} QmbDrvTimeUnit;

typedef struct QmbDrvPDL_* QmbDrvPDL;

/* The registry. */
QMB_EXPORT void add_driver_entry(QmbDrvEntry* entry);
QMB_EXPORT int remove_driver_entry(QmbDrvEntry* entry);
QMB_EXPORT int driver_lock_driver(QmbDrvPort port);
QMB_EXPORT void driver_system_info(QmbDrvSysInfo* info, size_t size);
QMB_EXPORT int null_func(void);

/* Ports. */
QMB_EXPORT QmbDrvPort driver_create_port(QmbDrvPort creator, QmbDrvTermData owner, char* name, QmbDrvData drv_data);
QMB_EXPORT void qmb_drv_init_ack(QmbDrvPort port, QmbDrvData result);
QMB_EXPORT void qmb_drv_set_os_pid(QmbDrvPort port, long os_pid);
QMB_EXPORT void set_busy_port(QmbDrvPort port, int on);
QMB_EXPORT int get_port_flags(QmbDrvPort port);
QMB_EXPORT void set_port_control_flags(QmbDrvPort port, int flags);
QMB_EXPORT void qmb_drv_busy_msgq_limits(QmbDrvPort port, QmbDrvSizeT* low, QmbDrvSizeT* high);
QMB_EXPORT int qmb_drv_consume_timeslice(QmbDrvPort port, int percent);
QMB_EXPORT int qmb_drv_port_control(QmbDrvTermData port_id, unsigned int command, char* buf, QmbDrvSizeT size);
QMB_EXPORT int driver_select(QmbDrvPort port, QmbDrvEvent event, int mode, int on);

/* Output to processes. */
QMB_EXPORT int driver_output(QmbDrvPort port, char* buf, QmbDrvSizeT len);
QMB_EXPORT int driver_output2(QmbDrvPort port, char* hbuf, QmbDrvSizeT hlen, char* buf, QmbDrvSizeT len);
QMB_EXPORT int driver_output_binary(QmbDrvPort port, char* hbuf, QmbDrvSizeT hlen, QmbDrvBinary* bin,
                                    QmbDrvSizeT offset, QmbDrvSizeT len);
QMB_EXPORT int driver_outputv(QmbDrvPort port, char* hbuf, QmbDrvSizeT hlen, QmbIOVec* ev, QmbDrvSizeT skip);
QMB_EXPORT QmbDrvSizeT driver_vec_to_buf(QmbIOVec* ev, char* buf, QmbDrvSizeT len);
QMB_EXPORT void driver_report_exit(QmbDrvPort port, int status);
QMB_EXPORT int driver_output_term(QmbDrvPort port, QmbDrvTermData* data, int len);
QMB_EXPORT int driver_send_term(QmbDrvPort port, QmbDrvTermData to, QmbDrvTermData* data, int len);
QMB_EXPORT int qmb_drv_output_term(QmbDrvTermData port_id, QmbDrvTermData* data, int len);
QMB_EXPORT int qmb_drv_send_term(QmbDrvTermData port_id, QmbDrvTermData to, QmbDrvTermData* data, int len);
QMB_EXPORT QmbDrvTermData driver_mk_atom(char* name);
QMB_EXPORT QmbDrvTermData driver_mk_port(QmbDrvPort port);
QMB_EXPORT QmbDrvTermData driver_mk_term_nil(void);
QMB_EXPORT QmbDrvTermData driver_connected(QmbDrvPort port);
QMB_EXPORT QmbDrvTermData driver_caller(QmbDrvPort port);

/* The port's output queue. With a port data lock the caller holds it. */
QMB_EXPORT int driver_enqv(QmbDrvPort port, QmbIOVec* ev, QmbDrvSizeT skip);
QMB_EXPORT int driver_pushqv(QmbDrvPort port, QmbIOVec* ev, QmbDrvSizeT skip);
QMB_EXPORT int driver_enq(QmbDrvPort port, char* buf, QmbDrvSizeT len);
QMB_EXPORT int driver_pushq(QmbDrvPort port, char* buf, QmbDrvSizeT len);
QMB_EXPORT int driver_enq_bin(QmbDrvPort port, QmbDrvBinary* bin, QmbDrvSizeT offset, QmbDrvSizeT len);
QMB_EXPORT int driver_pushq_bin(QmbDrvPort port, QmbDrvBinary* bin, QmbDrvSizeT offset, QmbDrvSizeT len);
QMB_EXPORT QmbDrvSizeT driver_deq(QmbDrvPort port, QmbDrvSizeT size);
QMB_EXPORT QmbDrvSizeT driver_sizeq(QmbDrvPort port);
QMB_EXPORT SysIOVec* driver_peekq(QmbDrvPort port, int* vlen);
QMB_EXPORT QmbDrvSizeT driver_peekqv(QmbDrvPort port, QmbIOVec* ev);

/* Binaries and memory. */
QMB_EXPORT QmbDrvBinary* driver_alloc_binary(QmbDrvSizeT size);
QMB_EXPORT QmbDrvBinary* driver_realloc_binary(QmbDrvBinary* bin, QmbDrvSizeT size);
QMB_EXPORT void driver_free_binary(QmbDrvBinary* bin);
QMB_EXPORT long driver_binary_get_refc(QmbDrvBinary* bin);
QMB_EXPORT long driver_binary_inc_refc(QmbDrvBinary* bin);
QMB_EXPORT long driver_binary_dec_refc(QmbDrvBinary* bin);
QMB_EXPORT void* driver_alloc(QmbDrvSizeT size);
QMB_EXPORT void* driver_realloc(void* ptr, QmbDrvSizeT size);
QMB_EXPORT void driver_free(void* ptr);

/* Port data locks. */
QMB_EXPORT QmbDrvPDL driver_pdl_create(QmbDrvPort port);
QMB_EXPORT void driver_pdl_lock(QmbDrvPDL pdl);
QMB_EXPORT void driver_pdl_unlock(QmbDrvPDL pdl);
QMB_EXPORT long driver_pdl_get_refc(QmbDrvPDL pdl);
QMB_EXPORT long driver_pdl_inc_refc(QmbDrvPDL pdl);
QMB_EXPORT long driver_pdl_dec_refc(QmbDrvPDL pdl);

/* Timers and time. */
QMB_EXPORT int driver_set_timer(QmbDrvPort port, unsigned long ms);
QMB_EXPORT int driver_cancel_timer(QmbDrvPort port);
QMB_EXPORT int driver_read_timer(QmbDrvPort port, unsigned long* time_left);
QMB_EXPORT int driver_get_now(QmbDrvNowData* now);
QMB_EXPORT QmbDrvSInt64 qmb_drv_monotonic_time(QmbDrvTimeUnit unit);
QMB_EXPORT QmbDrvSInt64 qmb_drv_time_offset(QmbDrvTimeUnit unit);
QMB_EXPORT QmbDrvSInt64 qmb_drv_convert_time_unit(QmbDrvSInt64 value, QmbDrvTimeUnit from, QmbDrvTimeUnit to);

/* Monitors. */
QMB_EXPORT int driver_monitor_process(QmbDrvPort port, QmbDrvTermData process, QmbDrvMonitor* monitor);
QMB_EXPORT int driver_demonitor_process(QmbDrvPort port, const QmbDrvMonitor* monitor);
QMB_EXPORT QmbDrvTermData driver_get_monitored_process(QmbDrvPort port, const QmbDrvMonitor* monitor);
QMB_EXPORT int driver_compare_monitors(const QmbDrvMonitor* a, const QmbDrvMonitor* b);

/* Ending the port. */
QMB_EXPORT int driver_exit(QmbDrvPort port, int err);
QMB_EXPORT int driver_failure(QmbDrvPort port, int error);
QMB_EXPORT int driver_failure_atom(QmbDrvPort port, char* string);
QMB_EXPORT int driver_failure_posix(QmbDrvPort port, int error);
QMB_EXPORT int driver_failure_eof(QmbDrvPort port);

/* Async jobs: invoke(data) runs on a thread of the async pool (at once in
 * the caller when the pool has no threads), then the driver's ready_async
 * gets data on the scheduler that queued the job, under the port lock; when
 * the port is gone first, or the driver has no ready_async, free_data (may
 * be null) gets it instead. key (may be null): jobs of one key run on one
 * thread in order; it is overwritten with the thread's number. Returns the
 * job's id (0 when run at once) or -1 for an invalid port.
 * driver_async_port_key gives a key that keeps a port's jobs together. */
QMB_EXPORT long driver_async(QmbDrvPort port, unsigned int* key, void (*invoke)(void* data), void* data,
                             void (*free_data)(void* data));
QMB_EXPORT unsigned int driver_async_port_key(QmbDrvPort port);

/* The environment and dynamic libraries. */
QMB_EXPORT int qmb_drv_putenv(const char* key, char* value);
QMB_EXPORT int qmb_drv_getenv(const char* key, char* value, size_t* value_size);
QMB_EXPORT void* driver_dl_open(char* path);
QMB_EXPORT void* driver_dl_sym(void* handle, char* name);
QMB_EXPORT int driver_dl_close(void* handle);
QMB_EXPORT char* driver_dl_error(void);

#ifdef __cplusplus
}
#endif
