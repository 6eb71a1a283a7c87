/* echo_drv: the driver the program suite loads with qmb_ddll (ports.qasm).
 * It is built as a shared library against the public driver API alone, as
 * a driver built outside the runtime is.
 *
 * port_command data comes back to the connected process as it went in. The
 * command "busy" also makes the port busy for a millisecond (the port timer
 * ends it). The control commands:
 *   1  echo the data as the reply (from the runtime's reply buffer, or from
 *      one of the driver's own when it does not fit)
 *   2  make the port busy, 3 not busy
 *   4  fail (the caller gets badarg)
 *   5  answer from now on in binaries
 *   6  exit the port with reason told_to
 *   7  reply with the bytes of the port's queue after queueing the data
 *      twice and taking one byte off the head
 *   8  answer a length longer than the reply buffer it was given, left in
 *      that buffer (a faulty driver: the caller gets badarg)
 * The call commands: 1 echoes the term it gets; 2 answers bytes that are
 * not in the external term format.
 * A port opened with "echo_drv refuse" is refused by start (badarg).
 *
 * Built a second time as bad_version_drv, which declares an interface
 * version this runtime refuses (3.4). */
#include <stdlib.h>
#include <string.h>

#include "drux/include/qmb_driver.h"

#ifndef ECHO_DRV_NAME
#define ECHO_DRV_NAME "echo_drv"
#define ECHO_DRV_MINOR QMB_DRV_EXTENDED_MINOR_VERSION
#endif

typedef struct {
    QmbDrvPort port;
} EchoState;

static QmbDrvData echo_start(QmbDrvPort port, char* command, QmbDrvOpenOpts* opts)
{
    (void)opts;
    if (strstr(command, "refuse"))
        return QMB_DRV_ERROR_BADARG;
    EchoState* st = (EchoState*)driver_alloc(sizeof(EchoState));
    if (!st)
        return QMB_DRV_ERROR_GENERAL;
    st->port = port;
    return (QmbDrvData)st;
}

static void echo_stop(QmbDrvData data) { driver_free(data); }

static void echo_output(QmbDrvData data, char* buf, QmbDrvSizeT len)
{
    EchoState* st = (EchoState*)data;
    driver_output(st->port, buf, len);
    if (len == 4 && memcmp(buf, "busy", 4) == 0) {
        set_busy_port(st->port, 1);
        driver_set_timer(st->port, 1);
    }
}

static void echo_timeout(QmbDrvData data)
{
    EchoState* st = (EchoState*)data;
    set_busy_port(st->port, 0);
}

static QmbDrvSSizeT echo_control(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                                 QmbDrvSizeT rlen)
{
    EchoState* st = (EchoState*)data;
    switch (command) {
    case 1:
        if (len > rlen) {
            char* own = (char*)driver_alloc(len);
            if (!own)
                return -1;
            *rbuf = own;
        }
        memcpy(*rbuf, buf, len);
        return len;
    case 2:
    case 3:
        set_busy_port(st->port, command == 2);
        return 0;
    case 5:
        set_port_control_flags(st->port, PORT_CONTROL_FLAG_BINARY);
        return 0;
    case 6:
        driver_failure_atom(st->port, "told_to");
        return 0;
    case 7: {
        if (driver_enq(st->port, buf, len) != 0 || driver_enq(st->port, buf, len) != 0)
            return -1;
        driver_deq(st->port, 1);
        QmbDrvSizeT size = driver_sizeq(st->port);
        char* own = size > rlen ? (char*)driver_alloc(size) : *rbuf;
        if (!own)
            return -1;
        int n;
        SysIOVec* iov = driver_peekq(st->port, &n);
        QmbDrvSizeT at = 0;
        for (int i = 0; i < n; i++) {
            memcpy(own + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        driver_deq(st->port, size);
        *rbuf = own;
        return size;
    }
    case 8:
        return rlen + 1000;
    default:
        return -1;
    }
}

static QmbDrvSSizeT echo_call(QmbDrvData data, unsigned int command, char* buf, QmbDrvSizeT len, char** rbuf,
                              QmbDrvSizeT rlen, unsigned int* flags)
{
    (void)data;
    (void)flags;
    if (command == 2) {
        memcpy(*rbuf, "no", 2);
        return 2;
    }
    if (len > rlen) {
        char* own = (char*)driver_alloc(len);
        if (!own)
            return -1;
        *rbuf = own;
    }
    memcpy(*rbuf, buf, len);
    return len;
}

static QmbDrvEntry echo_entry = {
    .start = echo_start,
    .stop = echo_stop,
    .output = echo_output,
    .driver_name = ECHO_DRV_NAME,
    .control = echo_control,
    .timeout = echo_timeout,
    .call = echo_call,
    .extended_marker = (int)QMB_DRV_EXTENDED_MARKER,
    .major_version = QMB_DRV_EXTENDED_MAJOR_VERSION,
    .minor_version = ECHO_DRV_MINOR,
    .driver_flags = QMB_DRV_FLAG_PORT_LOCKING | QMB_DRV_FLAG_SOFT_BUSY,
};

QMB_DRIVER_INIT(echo_drv) { return &echo_entry; }
