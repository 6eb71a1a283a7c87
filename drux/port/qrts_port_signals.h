// Signals from processes to ports: output (port_command, the message form,
// NIF output), exit, connect, link, unlink and its acknowledgement,
// monitor, demonitor, control, call and info.
//
// Each signal is carried out at once by its sender when the port lock can
// be had without waiting and the port has no queued or running work
// (task flags); otherwise it becomes one proc_sig port task that a
// scheduler runs later, and a sender that wants an answer gets a reference
// and later the message {Ref, Result}. The signal's callback runs exactly
// once: executed, or aborted when the port died or (nosuspend output) became
// busy; every callback frees its signal's data and returns its cost.
#pragma once

#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"

// The answers of the signal functions.
enum QrtsPortSigResult {
    QRTS_PORT_SIG_RES_BADARG = 0,
    QRTS_PORT_SIG_RES_BUSY = 1,            // busy: nothing done
    QRTS_PORT_SIG_RES_BUSY_SCHEDULED = 2,  // scheduled although busy
    QRTS_PORT_SIG_RES_SCHEDULED = 3,       // a task; the reply reference is returned
    QRTS_PORT_SIG_RES_DROPPED = 4,         // the port is not alive or refused it
    QRTS_PORT_SIG_RES_DONE = 5,            // done at once
};

// Signal types (bits 0-3 of the flags) and flags.
enum {
    QRTS_P2P_OUTPUT = 1,
    QRTS_P2P_OUTPUTV = 2,
    QRTS_P2P_CONNECT = 3,
    QRTS_P2P_EXIT = 4,
    QRTS_P2P_CONTROL = 5,
    QRTS_P2P_CALL = 6,
    QRTS_P2P_INFO = 7,
    QRTS_P2P_LINK = 8,
    QRTS_P2P_UNLINK = 9,
    QRTS_P2P_MONITOR = 10,
    QRTS_P2P_DEMONITOR = 11,
    QRTS_P2P_UNLINK_ACK = 12,
    QRTS_P2P_TYPE_MASK = 0xf,
};
#define QRTS_P2P_FLAG_MESSAGE_FORM 0x10  // from a message {Pid, ...}: honoured only from the connected process
#define QRTS_P2P_FLAG_REPLY 0x20         // a reply reference was made
#define QRTS_P2P_FLAG_NOSUSPEND 0x40
#define QRTS_P2P_FLAG_FORCE 0x80
#define QRTS_P2P_FLAG_BAD_OUTPUT 0x100   // bad output data; given to output: the caller holds the port lock
#define QRTS_P2P_FLAG_FROM_LINK 0x200    // exit of a linked process
#define QRTS_P2P_FLAG_SCHEDULE 0x400     // never at once
#define QRTS_P2P_FLAG_NO_REPLY 0x800     // message form without answers

// The operations a callback is called with.
enum {
    QRTS_P2P_OP_EXECUTE = 0,
    QRTS_P2P_OP_ABORT = 1,            // the port was gone when scheduling
    QRTS_P2P_OP_ABORT_NOSUSPEND = 2,  // dropped: the port became busy
    QRTS_P2P_OP_ABORT_CLOSED = 3,     // the port died with it queued
};

// The caller of a signal that wants no answer.
#define QRTS_P2P_NO_CALLER ((Term)(~(Uint)0xf | 0x3))

struct QrtsProc2PortSigData {
    int flags;
    Term caller;
    Uint32 ref[3];
    union {
        struct {
            Term from;
            byte* buffer;
            Uint size;
        } output;
        struct {
            Term from;
            QmbIOVec* evp;
            QmbDrvBinary* cbin;
        } outputv;
        struct {
            Term from;
            Term connected;
        } connect;
        struct {
            Term from;
            Term reason;
            HeapFragment* bp;
        } exit;
        struct {
            Binary* binp;
            unsigned int command;
            byte* buffer;
            Uint size;
        } control;
        struct {
            unsigned int command;
            byte* buffer;
            Uint size;
        } call;
        struct {
            Term item;
        } info;
        struct {
            Term port;
            QrtsLink* link;
        } link;
        struct {
            Term port;
            QrtsUnlinkOp* op;
        } unlink;
        struct {
            Term port;
            QrtsMonitor* monitor;
        } monitor;
    } u;
};

// A callback: (port or null, the port's state, the operation, the signal).
typedef int (*QrtsP2PSigCallback)(Port*, Uint32, int, QrtsProc2PortSigData*);

// The output bytes a queued signal carries (0 for other signals): what the
// busy message-queue limits count.
Uint qrts_p2p_sig_output_size(const QrtsProc2PortSigData* sig);

// In each: c_p the calling process (null outside one, holding its main
// lock), prt the port, *refp the reply reference (or, on DONE, the result
// term) where the signal has one; refp null: no reply wanted.
int qrts_port_output(process* c_p, int flags, Port* prt, Term from, Term data, Term* refp);
// NIF output: always scheduled, never answered; false for bad data.
bool qrts_port_output_async(Port* prt, Term from, Term data);
// The message form {Pid, close | {connect, New} | {command, Data}}.
int qrts_port_command(process* c_p, int flags, Port* prt, Term msg, Term* refp);
int qrts_port_exit(process* c_p, int flags, Port* prt, Term from, Term reason, Term* refp);
int qrts_port_connect(process* c_p, int flags, Port* prt, Term from, Term new_pid, Term* refp);
int qrts_port_link(process* c_p, Port* prt, QrtsLink* lnk, Term* refp);
int qrts_port_unlink(process* c_p, Port* prt, QrtsUnlinkOp* op, Term* refp);
int qrts_port_unlink_ack_sig(process* c_p, Port* prt, QrtsUnlinkOp* op);
int qrts_port_monitor(process* c_p, Port* prt, QrtsMonitor* mon);
int qrts_port_demonitor_sig(process* c_p, Port* prt, QrtsMonitor* mon);
int qrts_port_control(process* c_p, Port* prt, unsigned int command, Term data, Term* refp);
int qrts_port_call(process* c_p, Port* prt, unsigned int command, Term data, Term* refp);
int qrts_port_info(process* c_p, Port* prt, Term item, Term* refp);
