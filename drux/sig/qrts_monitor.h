// Monitors, as far as time keeping uses them: the layout of a monitor half
// in a list and of the pair it belongs to, the flag that marks a listed
// half, and the release of a pair.
//
// The signal subsystem owns monitors and links and completes this header
// (trees, the other kinds, creation); the fields here keep their final
// names and order so that code written against them needs no change.
#pragma once

#include <cstddef>

#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"

#define QRTS_MON_TYPE_PROCESS 0
#define QRTS_MON_TYPE_PORT 1
#define QRTS_MON_TYPE_TIME_OFFSET 2
#define QRTS_MLF_TYPE_MASK 0x1f
#define QRTS_MLF_TARGET 0x80
#define QRTS_MLF_IN_TREE 0x100  // in a tree or list

// A monitor half. In a list the first two link words are next and previous
// (circular); in a tree they are parent, greater and smaller.
struct QrtsMonitor {
    union {
        struct {
            QrtsMonitor* next;
            QrtsMonitor* prev;
        } list;
        struct {
            UWord parent;
            QrtsMonitor* right;
            QrtsMonitor* left;
        } tree;
    };
    Uint signal_count;  // used only while the half travels as a signal
    Term other;         // the other party
    Uint16 offset;      // of this half in its pair (0: the origin half)
    Uint16 key_offset;  // of the key word, counted from the half
    Uint32 flags;       // type in bits 0-4, QRTS_MLF_*
};

// The pair: both halves, the reference and the count of owners of halves.
struct QrtsMonitorData {
    QrtsMonitor origin;
    QrtsMonitor target;
    Term ref;
    qthr_atomic32 refc;
};

QRTS_FORCE_INLINE QrtsMonitorData* qrts_monitor_to_data(QrtsMonitor* mon)
{
    return (QrtsMonitorData*)((char*)mon - mon->offset);
}

// Frees a pair whose count reached 0.
void qrts_monitor_destroy__(QrtsMonitorData* mdp);

// Sends the persistent message of a time-offset monitor (key: the monitor
// reference) to the process `to`; the message (size words) is copied.
void qrts_proc_sig_send_monitor_time_offset_msg(Term key, Term to, Term message, Uint size);
