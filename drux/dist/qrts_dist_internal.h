// Inside the distribution: the container of what crosses a connection, as
// the send side, the receive side and the teardown use it.
#pragma once

#include "drux/dist/qrts_dist.h"
#include "drux/sig/qrts_monitor_link.h"

// The container of a connection: its entry's, read under the entry's lock.
// Null when the entry has none (idle). Takes a reference.
QrtsMonLinkDist* qrts_dist_container(DistEntry* dep, Uint32* connection_id);

// A monitor half (of a pair of type dist_process) enters the container
// while it is alive: the pair takes a reference on it. False when the
// container is dead (the half stays out).
bool qrts_dist_enter_monitor(QrtsMonLinkDist* dist, QrtsMonitor* half);
// Takes the half out of its pair's container when it is still there; true
// when it was (the caller then owns the container's count of the half).
bool qrts_dist_leave_monitor(QrtsMonitor* half);
// The monitor half with this reference in the container, taken out; null
// when none.
QrtsMonitor* qrts_dist_take_monitor(QrtsMonLinkDist* dist, Term ref);

// Pending spawn exits: a requester that asked for a link and exits before
// the reply, and a reply that finds its requester gone, meet in the
// container's tree keyed by the request's reference. Each side leaves a
// record (the target half of a dist_process pair: origin party the
// requester's exit reason, or the new process's pid; target party the
// requester), and the side that comes second takes the other's record out
// and sends the new process the exit (drux/dist/qrts_dist_spawn.cpp).
// enter: the record of the same request taken out when there is one (rec
// is then not entered); otherwise null, and *entered says whether rec went
// in (false: the container is dead).
QrtsMonitor* qrts_dist_pend_spawn_exit_enter(QrtsMonLinkDist* dist, QrtsMonitor* rec, bool* entered);
// The record of the request ref taken out; null when none.
QrtsMonitor* qrts_dist_pend_spawn_exit_take(QrtsMonLinkDist* dist, Term ref);
// A record of the request ref: value is the requester's exit reason when
// is_exit, else the reply's result; released by qrts_dist_pend_spawn_exit_release.
QrtsMonitor* qrts_dist_pend_spawn_exit_record(Term ref, Term requester, Term value, bool is_exit);
void qrts_dist_pend_spawn_exit_release(QrtsMonitor* rec);
// The requester's exit (reason) and the reply's result for the request
// ref meet: a new process that was made gets the exit.
void qrts_dist_pend_spawn_exit(QrtsMonLinkDist* dist, Term ref, Term requester, Term value, bool is_exit);

// The distribution entry of an external link enters the container while it
// is alive; false when it is dead.
bool qrts_dist_enter_link(QrtsMonLinkDist* dist, QrtsELink* elink);
// Takes it out when it is still there; true when it was.
bool qrts_dist_leave_link(QrtsELink* elink);

// The entry of the node of a remote pid, port or reference (no reference
// taken: the term's node entry holds one).
QRTS_FORCE_INLINE DistEntry* qrts_dist_entry_of(Term remote) { return external_node(remote)->dist_entry; }

// The container of a connection that ended is closed: its links get exits
// noconnection, monitors of processes there and node monitors monitor-downs
// noconnection, monitors of processes here demonitors; drops the reference.
void qrts_dist_cleanup_container(QrtsMonLinkDist* dist);

// Tears down a connection whose controller is gone: reset to idle at once,
// then links, monitors and node monitors learn of it.
void qrts_dist_teardown(DistEntry* dep, Term reason);

// Spawn requests from the peer (drux/dist/qrts_dist_spawn.cpp). A request:
// t the control tuple, args its decoded argument list; the process is
// created, or the peer gets the error reply. -1 for an invalid message.
int qrts_dist_spawn_request_received(DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, const Term* t,
                                     Term args);
// A reply to a local requester `to` (a local pid) for the local reference
// ref; flags and result as the peer sent them (checked).
void qrts_dist_spawn_reply_received(DistEntry* dep, QrtsMonLinkDist* dist, Uint32 cid, Term ref, Term to,
                                    Uint flags, Term result);
// Start-up: the new process of a request is finished here.
void qrts_init_dist_spawn(void);
