// Distribution: connections to other nodes and what crosses them.
//
// A connection to a node is its DistEntry (drux/term/qrts_node_tables.h)
// and a controller: a process, which takes the connection's output with
// dist_ctrl_get_data/1 and hands its input to dist_ctrl_put_data/2, or a
// port, whose driver the runtime writes the output to and whose output to
// its owner is the input. The handshake is language code (the process
// registered as net_kernel); the runtime names the node (setnode/2),
// creates pending connections (new_connection/1, or auto-connect when a
// process sends to a node that is not connected) and attaches a controller
// with the negotiated capability word (create_dist_channel/3).
//
// Sending: a signal to a process of another node is prepared for the
// node's entry (qrts_dsig_prepare), filled in by one of the senders below
// with its control message (drux/term/qrts_dist_flags.h) and encoded with
// the distribution header into one buffer per fragment, queued on the
// entry. A sender whose connection holds more than the busy limit is
// suspended until the controller has taken it below half the limit.
//
// Receiving: qrts_net_message checks one packet, reassembles fragments,
// decodes the control message and turns it into a local signal or message.
// A packet that breaks the protocol is logged and kills the connection; the
// node keeps running and nothing of the packet reaches a process.
//
// Teardown: when a controller dies (or the connection is killed), the
// entry goes back to idle at once and everything that crossed the
// connection (links, monitors, node monitors, partly received messages) is
// cleaned up afterwards by a job on a scheduler; node monitors get
// nodedown.
#pragma once

#include "drux/dist/qrts_dist_header.h"
#include "drux/dist/qrts_ext.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_node_tables.h"

struct Port;
struct QrtsELink;
struct QrtsMonitor;
struct QrtsMonitorData;
struct QrtsProcList;

// ---------------------------------------------------------------------------
// Start-up and this node

// At start-up after the node tables: the node-monitor subscriptions and the
// capability tuple of get_dflags/0.
void qrts_init_dist_connections(void);

// An atom Name@Host: Name one or more of A-Z a-z 0-9 - _, Host one or more
// characters none of which is '@'.
bool qrts_is_node_name_atom(Term term);

// Non-zero once setnode/2 named this node (until distribution ends).
extern Uint32 qrts_is_alive;

// ---------------------------------------------------------------------------
// Output buffers

// One fragment of an encoded message, queued on its entry. All fragments of
// one message live in one driver binary (data), referenced once per
// fragment; ob is the fragment's I/O vector, whose entry 0 belongs to the
// writer and entry 1 holds the header.
struct QrtsDistOutBuf {
    QrtsDistOutBuf* next;
    Binary* data;
    QrtsDistObuf ob;
    Uint accounted;   // bytes counted in the queue sizes
    int ignore_busy;  // not counted in the busy size
};

// Frees one buffer: its entries' binaries and its share of the data binary.
void qrts_dist_free_out_buf(QrtsDistOutBuf* obuf);

// ---------------------------------------------------------------------------
// The send side

enum QrtsDistPrepare {
    QRTS_DPREP_CONNECTED = 0,
    QRTS_DPREP_NO_CONNECTION = 1,
    QRTS_DPREP_BUSY = 2,       // busy, and the sender may not be suspended
    QRTS_DPREP_NOT_ALIVE = 3,  // this node is not alive, or no net_kernel to connect
    QRTS_DPREP_PENDING = 4,
};

enum QrtsDistSend {
    QRTS_DSEND_DONE = 0,
    QRTS_DSEND_SUSPENDED = 1,  // queued, but the sender is suspended on a busy connection
    QRTS_DSEND_TOO_LARGE = 3,  // the term cannot be encoded
};

// One send: prepared for an entry, then filled in and sent by a sender.
struct QrtsDSigSendContext {
    process* c_p;       // the sender, or null
    DistEntry* dep;
    Term cid;
    Uint32 connection_id;
    int no_suspend;     // never suspend the sender
    int ignore_busy;    // neither counts towards nor waits for the busy limit
    Uint64 dflags;      // the entry's word when prepared
    Term ctl;           // the control message, built in ctl_heap
    Term msg;           // the payload, or THE_NON_VALUE
    Term from;          // the sender's pid (the sequence id of fragments), or undefined
    Term ctl_heap[8];
};

// Prepares a send to dep for c_p (null: no process; then the send neither
// suspends nor counts towards the busy limit). connect: an idle entry is
// auto-connected through net_kernel. c_p_locks: the locks of c_p held.
QrtsDistPrepare qrts_dsig_prepare(QrtsDSigSendContext* ctx, DistEntry* dep, process* c_p, Uint32 c_p_locks,
                                  int no_suspend, int connect);

// The senders; each fills the control message and sends. from and to are
// pids (to of another node unless said otherwise).
int qrts_dsig_send_link(QrtsDSigSendContext* ctx, Term from, Term to);
int qrts_dsig_send_unlink(QrtsDSigSendContext* ctx, Term from, Term to, Uint64 id);
int qrts_dsig_send_unlink_ack(QrtsDSigSendContext* ctx, Term from, Term to, Uint64 id);
int qrts_dsig_send_group_leader(QrtsDSigSendContext* ctx, Term leader, Term to);
int qrts_dsig_send_monitor(QrtsDSigSendContext* ctx, Term watcher, Term watched, Term ref);
int qrts_dsig_send_demonitor(QrtsDSigSendContext* ctx, Term watcher, Term watched, Term ref);
int qrts_dsig_send_m_exit(QrtsDSigSendContext* ctx, Term watcher, Term watched, Term ref, Term reason);
// to: a pid, a registered name (an atom) or an alias.
int qrts_dsig_send_msg(QrtsDSigSendContext* ctx, Term to, Term message);
int qrts_dsig_send_exit(QrtsDSigSendContext* ctx, Term from, Term to, Term reason);
int qrts_dsig_send_exit2(QrtsDSigSendContext* ctx, Term from, Term to, Term reason);
int qrts_dsig_send_spawn_request(QrtsDSigSendContext* ctx, Term ref, Term from, Term gl, Term mfa, Term opts,
                                 Term args);
int qrts_dsig_send_spawn_reply(QrtsDSigSendContext* ctx, Term ref, Term to, Term flags, Term result);

// A one-off signal without a sending process, for the receive side and the
// exits of processes: prepared without connecting or suspending, sent when
// the entry is connected with connection_id (any id when it is ~0).
// fill builds and sends it.
template <typename F>
void qrts_dsig_send_system(DistEntry* dep, Uint32 connection_id, F fill)
{
    QrtsDSigSendContext ctx;
    if (qrts_dsig_prepare(&ctx, dep, nullptr, 0, 1, 0) == QRTS_DPREP_CONNECTED &&
        (connection_id == ~(Uint32)0 || ctx.connection_id == connection_id))
        fill(&ctx);
}

// The send side's answer to a process that sent to a remote pid or name:
// the send BIFs call it for a destination of another node ({Name, Node},
// a pid or an alias). Returns 0 sent (or dropped), 1 the sender was
// suspended (yield), -1 not alive, -2 the term is too large.
int qrts_dist_send_message(process* p, Term to, Term node, Term message, int connect, int suspend);

// The remote halves of process exits: a dist link or monitor answered at
// once (see drux/proc/qrts_proc_exit_deps.h).

// ---------------------------------------------------------------------------
// The receive side

// One packet of a connection: 0, or -1 when the connection was killed.
// Called without the caller's main lock.
int qrts_net_message(process* c_p, DistEntry* dep, Uint32 connection_id, Binary* bin, const byte* data, Uint len);

// Frees the partly received messages of a connection.
struct QrtsDistSeq;
struct QrtsDistExternal;
void qrts_dist_free_sequences(QrtsDistSeq* seq);
// Calls fn with the copied descriptor of every message the entry is
// receiving in fragments (for debug walks, the entry stable).
void qrts_dist_debug_sequence_foreach(DistEntry* dep, void (*fn)(const QrtsDistExternal* copy, void* arg), void* arg);

// ---------------------------------------------------------------------------
// Connections

// Auto-connect of an idle entry for a send: 1 try again, 0 no net_kernel.
int qrts_auto_connect(DistEntry* dep, process* proc, Uint32 proc_locks);

// Schedules the output task of a port controller.
void qrts_dist_schedule_port_output(DistEntry* dep);

// Port controllers (the port layer calls these with the port locked).
// The output task: buffers finalised and written to the driver within
// reds reductions (a 4096-byte buffer costs 4, at least 1 each); an
// exiting connection exits its port with reason killed. Returns the
// reductions used.
#define QRTS_DIST_PORT_TASK_REDS 4000
int qrts_dist_command(Port* prt, int reds);
// What the driver of a distribution port outputs is the connection's
// input. Returns 0.
int qrts_dist_port_input(Port* prt, const byte* hbuf, Uint hlen, const byte* buf, Uint len);
// A distribution port ends: its connection goes down.
void qrts_dist_port_terminated(Port* prt);
// Whether the port (locked) carries no connection; makes it carry dep's
// connection with that id (taking over a reference on dep), or (dep null)
// none.
bool qrts_dist_port_is_free(Port* prt);
void qrts_dist_port_set(Port* prt, DistEntry* dep, Uint32 id);

// Tells a controller process that data waits (dist_data), when it asked.
void qrts_dist_notify_controller(DistEntry* dep, process* c_p);

// Resumes the processes of a suspended list (5 reductions each); returns
// the reductions.
int qrts_dist_resume_suspended(QrtsProcList* list);

// ---------------------------------------------------------------------------
// Node monitoring

// Sends nodeup or nodedown for node to the monitor_nodes subscribers.
// connection_id: ~0 for none (reported as undefined); visible: the node
// type; reason: the nodedown reason (NIL for nodeup).
void qrts_send_nodes_mon_msgs(Term event, Term node, Uint32 connection_id, bool visible, Term reason);

// The monitor_nodes process flag: the earlier count of subscriptions with
// these options, or THE_NON_VALUE for bad arguments. c_p's main lock held.
Term qrts_monitor_nodes(process* c_p, Term flag, Term options);
// Takes a subscription (its origin half, out of its owner's tree) out of the
// global list and frees it: the subscriber turned it off or exited.
void qrts_monitor_nodes_delete(QrtsMonitor* mon);
// Start-up: the empty list of subscriptions.
void qrts_init_node_monitors(void);

// ---------------------------------------------------------------------------
// Built-in functions

Term node_0(process* p, Term* args, QrtsCodePtr I);
Term nodes_0(process* p, Term* args, QrtsCodePtr I);
Term nodes_1(process* p, Term* args, QrtsCodePtr I);
Term nodes_2(process* p, Term* args, QrtsCodePtr I);
Term monitor_node_2(process* p, Term* args, QrtsCodePtr I);
Term monitor_node_3(process* p, Term* args, QrtsCodePtr I);
Term net_kernel_dflag_unicode_io_1(process* p, Term* args, QrtsCodePtr I);
Term setnode_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_get_creation_0(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_new_connection_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_create_dist_channel_3(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_abort_pending_connection_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_dist_spawn_request_4(process* p, Term* args, QrtsCodePtr I);
Term dist_ctrl_get_data_1(process* p, Term* args, QrtsCodePtr I);
Term dist_ctrl_get_data_notification_1(process* p, Term* args, QrtsCodePtr I);
Term dist_ctrl_put_data_2(process* p, Term* args, QrtsCodePtr I);
Term dist_ctrl_input_handler_2(process* p, Term* args, QrtsCodePtr I);
Term dist_ctrl_set_opt_3(process* p, Term* args, QrtsCodePtr I);
Term dist_ctrl_get_opt_2(process* p, Term* args, QrtsCodePtr I);
Term dist_get_stat_1(process* p, Term* args, QrtsCodePtr I);

// ---------------------------------------------------------------------------
// Links, monitors and exits of a process towards another node's processes
// (the link, monitor and exit BIFs call them with the caller's main lock).

// The caller's new external link to the remote pid `to` crosses the
// connection (its distribution entry enters the connection's container)
// and the peer is told. False when the node cannot be reached: the link
// is the caller's to end.
bool qrts_dist_link(process* p, QrtsELink* elink, Term to);
// The caller unlinks the remote pid `to`: the link's distribution entry
// leaves the container and the peer is told.
void qrts_dist_unlink(process* p, QrtsELink* elink, Term to);
// The caller's new monitor of a remote pid or of Name at node crosses the
// connection (its target half enters the container) and the peer is told.
// False when the node cannot be reached.
bool qrts_dist_monitor(process* p, QrtsMonitorData* md, Term item, Term node);
// The caller's monitor (its origin half, out of its tree) ends: the target
// half leaves the container, the peer is told, the monitor is released.
void qrts_dist_demonitor(process* p, QrtsMonitor* origin);
// exit/2 to a remote pid or alias.
void qrts_dist_exit2(process* p, Term to, Term reason);

// ---------------------------------------------------------------------------
// The node reference census (qrts_dist_census.cpp)

// Every reference to every node entry and distribution entry, with its
// holder: {{node_references, [{{Name, Creation}, Count, Referrers}]},
// {dist_references, [{Name, Count, Referrers}]}}, each referrer
// {{Type, Id}, [{Kind, N}]}. The caller has blocked multi-scheduling and
// holds its main lock; the census releases it while it blocks thread
// progress, then takes it back.
Term qrts_get_node_and_dist_references(process* c_p);
