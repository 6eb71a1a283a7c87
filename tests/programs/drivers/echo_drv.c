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
 *   9  send the connected process a term described by a term spec, then
 *      try specs that make no term; the reply has one letter per spec:
 *      o sent, x refused
 *  10  start a timer of 0 ms whose timeout runs a counted loop of
 *      SPIN_COUNT steps (a port task of many milliseconds) and then sends
 *      "spun" to the connected process
 * The call commands: 1 echoes the term it gets; 2 answers bytes that are
 * not in the external term format.
 * A port opened with "echo_drv refuse" is refused by start (badarg).
 *
 * Built a second time as bad_version_drv, which declares an interface
 * version this runtime refuses (3.4). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "drux/include/qmb_driver.h"

#ifndef ECHO_DRV_NAME
#define ECHO_DRV_NAME "echo_drv"
#define ECHO_DRV_MINOR QMB_DRV_EXTENDED_MINOR_VERSION
#endif

/* Enough steps to take several milliseconds on any machine that runs the
 * suite. */
#define SPIN_COUNT 20000000

typedef struct {
    QmbDrvPort port;
    int spin; /* the next timeout runs the counted loop */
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
    st->spin = 0;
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
    if (st->spin) {
        volatile unsigned long steps = 0;
        while (steps < SPIN_COUNT)
            steps++;
        st->spin = 0;
        driver_output(st->port, "spun", 4);
        return;
    }
    set_busy_port(st->port, 0);
}

/* The term specs of control 9, the results as letters in reply. */
static QmbDrvSSizeT term_specs(EchoState* st, char* reply)
{
    static const unsigned char hi[] = {131, 100, 0, 2, 'h', 'i'}; /* the atom hi, encoded */
    double f = 2.5;
    double nan = 0.0 / 0.0;
    long long big = -4611686018427387904LL;
    QmbDrvTermData a = driver_mk_atom("a"), b = driver_mk_atom("b");
    QmbDrvTermData good[] = {
        DRV_TERM_PORT, driver_mk_port(st->port),
        DRV_TERM_ATOM, driver_mk_atom("spec"),
        DRV_TERM_INT, (QmbDrvTermData)(intptr_t)-7,
        DRV_TERM_UINT, (QmbDrvTermData)UINTPTR_MAX,
        DRV_TERM_FLOAT, (QmbDrvTermData)&f,
        DRV_TERM_STRING, (QmbDrvTermData) "str", 3,
        DRV_TERM_BUFFER_BINARY, (QmbDrvTermData) "bin", 3,
        DRV_TERM_INT64, (QmbDrvTermData)&big,
        DRV_TERM_ATOM, a, DRV_TERM_INT, 1, DRV_TERM_ATOM, b, DRV_TERM_INT, 2, DRV_TERM_MAP, 2,
        DRV_TERM_NIL, DRV_TERM_LIST, 1,
        DRV_TERM_EXTERNAL, (QmbDrvTermData)hi, sizeof(hi),
        DRV_TERM_TUPLE, 11,
    };
    QmbDrvTermData two_left[] = {DRV_TERM_ATOM, a, DRV_TERM_ATOM, b};
    QmbDrvTermData same_keys[] = {DRV_TERM_ATOM, a, DRV_TERM_INT, 1, DRV_TERM_ATOM, a, DRV_TERM_INT, 2, DRV_TERM_MAP, 2};
    QmbDrvTermData not_a_number[] = {DRV_TERM_FLOAT, (QmbDrvTermData)&nan};
    QmbDrvTermData empty_stack[] = {DRV_TERM_TUPLE, 1};
    QmbDrvTermData no_such_op[] = {99};
    QmbDrvTermData cut_short[] = {DRV_TERM_ATOM};
    struct {
        QmbDrvTermData* spec;
        int len;
    } specs[] = {
        {good, sizeof(good) / sizeof(good[0])},
        {two_left, 4},
        {same_keys, 10},
        {not_a_number, 2},
        {empty_stack, 2},
        {no_such_op, 1},
        {cut_short, 1},
    };
    QmbDrvSSizeT n = 0;
    for (size_t i = 0; i < sizeof(specs) / sizeof(specs[0]); i++)
        reply[n++] = driver_output_term(st->port, specs[i].spec, specs[i].len) == 1 ? 'o' : 'x';
    return n;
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
    case 9:
        return term_specs(st, *rbuf);
    case 10:
        st->spin = 1;
        driver_set_timer(st->port, 0);
        return 0;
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
