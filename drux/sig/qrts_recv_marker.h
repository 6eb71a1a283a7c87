// Receive markers: queue elements a selective receive plants at the end of
// the queues, so that a receive waiting for a reply that carries a fresh
// reference skips every message queued before the reference existed.
//
// Each process has at most one block of QRTS_RECV_MARKERS markers
// (priv_queues.recv_markers), made on first use and freed when its last
// marker is retired. A marker travels like a non-message signal while it
// is in the middle queue; in the message queue it is part of the message
// stream, which every scan passes over without matching. A marker passed
// too often, or whose receive has ended (key undefined), is retired.
//
// Only the owning process touches its markers and block (main lock held).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_signal_queue.h"

#define QRTS_RECV_MARKERS 8
#define QRTS_RECV_MARKER_NONE 255  // an index that names no marker
// Passed this many times, a marker is retired.
#define QRTS_RECV_MARKER_PASSES 5

// Marker types; the types above ordinary belong to the priority part of
// the message queue.
#define QRTS_RECV_MARKER_ORDINARY 0
#define QRTS_RECV_MARKER_PASS 1      // passed without counting
#define QRTS_RECV_MARKER_PRIO_END 2  // the end of the priority part
#define QRTS_RECV_MARKER_REMOVE 3    // removed whenever passed

// The signal tag word of every marker.
#define QRTS_RECV_MARKER_TAG qrts_proc_sig_make_tag(QRTS_SIG_OP_RECV_MARKER, QRTS_SIG_TYPE_NONE, 0)
static_assert(QRTS_RECV_MARKER_TAG == 0x38430);

struct QrtsRecvMarker {
    QrtsSignal sig;      // prev_msgs counts while the marker is in the middle queue
    qmb_mesg** prev;     // in the message queue: the link that leads to the marker
    byte type;          // QRTS_RECV_MARKER_*
    int8_t pass_count;
    byte save_reserved; // the save pointer moves here once the marker reaches the message queue
    byte prio_flag;     // priority-queue use; 0 for markers made here
    int8_t retire_state;  // 1 retired when passed enough; -1 never by passing; 0 retired
    byte in_msgq;       // 1 in the message queue, 0 in the middle queue
    byte prev_ix;       // the ring of used markers (oldest to newest through next_ix), or
    byte next_ix;       // the free list through next_ix
};

struct QrtsRecvMarkerBlock {
    // The key of each marker: free (unused slot), undefined (still queued but
    // no longer wanted, counted in unused_count), else what the receive waits
    // for.
    Term keys[QRTS_RECV_MARKERS];
    QrtsRecvMarker marker[QRTS_RECV_MARKERS];
    byte free_ix;
    byte used_ix;  // the oldest used marker; the newest is its prev_ix
    byte unused_count;
    byte reserved_ix;  // the marker holding save_reserved
    byte set_save_ix;  // the marker that last set the save pointer
};

QRTS_FORCE_INLINE bool qrts_is_recv_marker(const qmb_mesg* m) { return m->m[0] == QRTS_RECV_MARKER_TAG; }

// Plants a marker for key (a reference, NIL, or new_uniq for a fresh
// integer) at the end of the queues; returns the key used, or undefined
// when no marker could be taken.
Term qrts_msgq_recv_marker_create_insert(process* c_p, Term key);
// Plants a marker and moves the save pointer to it; returns the new save
// pointer, or null when no marker could be taken (nothing changes then).
qmb_mesg** qrts_msgq_recv_marker_create_insert_set_save(process* c_p, Term key);
// Retires the markers at the head of the message queue and sets the save
// pointer to the first message; returns it.
qmb_mesg** qrts_msgq_remove_leading_recv_markers_set_save_first(process* c_p);
// Called whenever the save pointer advances to link: passes the markers
// right behind it; returns the link to continue from.
qmb_mesg** qrts_msgq_pass_recv_markers(process* c_p, qmb_mesg** link);

// A marker that belongs to no block (a yield or priority marker), out of
// every queue, of the given type.
void qrts_recv_marker_init_detached(QrtsRecvMarker* mk, byte type);
// Links a detached marker into the message queue at link (a link of the
// message queue): what pointed past link's element (msgq_last) now points
// past the marker.
void qrts_msgq_link_marker(process* c_p, QrtsRecvMarker* mk, qmb_mesg** link);
// Takes a marker out of the message queue (a save pointer or msgq_last
// that pointed past it moves back to its prev) and clears its queue flags.
void qrts_msgq_unlink_marker(process* c_p, QrtsRecvMarker* mk);

// The marker's index in its block.
QRTS_FORCE_INLINE int qrts_recv_marker_ix(QrtsRecvMarkerBlock* blk, QrtsRecvMarker* mk)
{
    return (int)(mk - blk->marker);
}
// Gives a marker that has left the queues back to its block (the last one
// frees the block).
void qrts_recv_marker_free(process* c_p, QrtsRecvMarker* mk);
