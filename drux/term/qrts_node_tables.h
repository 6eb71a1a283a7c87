// Node tables: how the runtime knows other nodes.
//
// "dist_table" holds one DistEntry per node name: the connection to that
// node, its state and capability word. "node_table" holds one NodeEntry per
// (node name, creation): every pid, port and reference of another node (an
// ExternalThing) points at the NodeEntry of its node incarnation, which holds
// one reference on the DistEntry of its name. This node has entries in both
// tables (qrts_this_node, qrts_this_dist_entry); before distribution starts
// they are nonode@nohost with creation 0.
//
// Reference counts of both kinds follow one scheme:
//   -1  never referenced;
//    0  unreferenced, deletion scheduled;
//   >0  the references, plus one for a scheduled deletion that a new
//       reference overtook (the deletion then only drops that one).
// Taking a reference adds 1 and, when the result is at most 1, adds 1 more
// (-1 becomes 1, 0 becomes 2). Dropping one subtracts 1; reaching 0 schedules
// the deletion, which takes effect the delayed node-table GC time later
// unless a reference was taken meanwhile. This node's entries are never
// deleted.
//
// Lock order: an entry's rwmtx, then qrts_dist_table_rwmtx; an entry's rwmtx
// before its qlock. The node-table lock is taken alone, except that creating
// a node entry (under the node table's write lock) takes the dist table's
// lock to find or insert its DistEntry; never the reverse.
#pragma once

#include <atomic>

#include "base/qrts_print_target.h"
#include "drux/bits/qrts_binary.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_hash.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"

// ---------------------------------------------------------------------------
// Distribution entries

enum QrtsDistEntryState : Uint32 {
    QRTS_DE_STATE_IDLE = 0,  // not connected
    QRTS_DE_STATE_PENDING = 1,
    QRTS_DE_STATE_CONNECTED = 2,
    QRTS_DE_STATE_EXITING = 3,
};

// Queue flags (qflgs).
#define QRTS_DE_QFLG_BUSY 0x1
#define QRTS_DE_QFLG_EXIT 0x2  // output killed

// Controller options (opts).
#define QRTS_DIST_CTRL_OPT_GET_SIZE 0x1

struct QrtsMonLinkDist;  // monitors and links crossing one connection
struct QrtsDistOutBuf;   // an encoded message fragment (drux/dist/qrts_dist.h)
struct QrtsDistSeq;      // a partly received fragmented message
struct QrtsProcList;
struct process;

// One per node name; the data of a MagicBinary (memory type dist_entry)
// whose destructor is qrts_dist_entry_destructor, so that distribution
// handles can be magic references to it. The binary's reference count is
// the entry's (see the scheme above).
//
// Fields grouped by their guard. The output queues, the port task and the
// fragment reassembly tree of the connection join this structure with the
// send and receive sides.
struct DistEntry {
    // The table and the state list: qrts_dist_table_rwmtx.
    HashBucket hash_bucket;
    DistEntry* next;  // in the list of the entry's state
    DistEntry* prev;

    // Guards the fields from sysname to cache, except those under qlock
    // (frequent-read kind).
    qthr_rwmutex rwmtx;
    Term sysname;  // the node name; never changes
    Uint32 creation;  // of the connected node; this node's for qrts_this_dist_entry
    // The pid handling input for the connection, NIL when none. Atomic: the
    // receive side reads it without the entry lock.
    std::atomic<Term> input_handler;
    // The controller, a port or a process; NIL while not connected. Written
    // with both the entry's and qrts_dist_table_rwmtx's write locks held (it
    // changes with the state), so either read lock reads it.
    Term cid;
    Uint32 connection_id;  // of the current connection; the low 24 bits are used
    QrtsDistEntryState state;
    Uint32 cleanup;  // non-zero while a torn-down connection is cleaned up
    process* cleanup_waiter;  // suspended until that clean-up ends
    Uint64 dflags;  // 0 idle, QRTS_DFLAGS_PENDING pending, the negotiated word when connected
    Uint32 opts;    // QRTS_DIST_CTRL_OPT_*
    QrtsMonLinkDist* mld;  // made when the entry turns pending

    // Guards the busy flags, the queue sizes and the output queues.
    qthr_mutex qlock;
    std::atomic<Uint32> qflgs;  // QRTS_DE_QFLG_*
    std::atomic<Uint32> notify;  // a controller process asked to hear of queued data
    Sint64 qsize_busy;  // bytes queued that count towards the busy limit
    Sint64 qsize;       // all bytes queued

    // Packet counters, updated without locks. Relaxed everywhere: they are
    // statistics that nothing orders against.
    std::atomic<Uint64> in;
    std::atomic<Uint64> out;

    // The connection's input atom cache (QRTS_DIST_CACHE_WORDS atom words of
    // memory type dcache) or null.
    Term* cache;

    // The output queues, under qlock: what senders queued, and what a
    // controller process took from it but has not handed out yet (kept in
    // order behind the header finalisation, which must see buffers in
    // queue order). The suspended list holds the senders waiting for the
    // busy limit.
    QrtsDistOutBuf* out_first;
    QrtsDistOutBuf* out_last;
    QrtsDistOutBuf* tmp_first;
    QrtsDistOutBuf* tmp_last;
    QrtsProcList* suspended;
    // 1 while the output task of a port controller is scheduled. Exchanged
    // with acq_rel: whoever turns it from 0 to 1 schedules the one task.
    std::atomic<Uint32> dist_cmd_scheduled;
    // The handle of that task (a QrtsPortTaskHandle of the port layer).
    qthr_atomic dist_cmd;
    // Messages received in part (fragments still to come). Changed only by
    // the connection's one input thread (the controller), under the read
    // lock, so that a teardown (write lock) sees it whole.
    QrtsDistSeq* sequences;
};

#define QRTS_DIST_CACHE_WORDS 4096

// The entry's binary and back.
QRTS_FORCE_INLINE Binary* qrts_dist_entry_binary(DistEntry* dep)
{
    return (Binary*)((byte*)dep - offsetof(MagicBinary, magic_bin_data));
}
QRTS_FORCE_INLINE DistEntry* qrts_binary_to_dist_entry(Binary* bin)
{
    return (DistEntry*)qrts_binary_as_magic(bin)->magic_bin_data;
}
QRTS_FORCE_INLINE Sint64 qrts_dist_entry_refc(DistEntry* dep)
{
    // Relaxed: a snapshot for tests and statistics.
    return qrts_dist_entry_binary(dep)->refc.load(std::memory_order_relaxed);
}

// The MagicBinary destructor of every DistEntry: lets the binary be freed
// only when its count is -1 (the table erased it); at 0 it schedules the
// entry's deletion and keeps the binary.
int qrts_dist_entry_destructor(Binary* bin);

// ---------------------------------------------------------------------------
// Node entries

// One per (node name, creation), memory type node_entry.
struct NodeEntry {
    HashBucket hash_bucket;  // qrts_node_table_rwmtx
    std::atomic<Sint64> refc;
    Term sysname;  // the node-name atom
    Uint32 creation;
    DistEntry* dist_entry;  // holds one reference
};

// One more holder: +1, and +1 more when the result is at most 1. Relaxed:
// either the caller already holds a count (it copies an ExternalThing), or
// the node table's lock orders the change against a deletion.
QRTS_FORCE_INLINE void qrts_ref_node_entry(NodeEntry* ne)
{
    if (ne->refc.fetch_add(1, std::memory_order_relaxed) + 1 <= 1)
        ne->refc.fetch_add(1, std::memory_order_relaxed);
}

// One holder less; at 0 the entry's deletion is scheduled.
void qrts_deref_node_entry(NodeEntry* ne);

// ---------------------------------------------------------------------------
// The tables

extern HashTable qrts_dist_table;
extern HashTable qrts_node_table;
// Both of the frequent-read kind; qrts_dist_table_rwmtx also guards the four
// state lists below.
extern qthr_rwmutex qrts_dist_table_rwmtx;
extern qthr_rwmutex qrts_node_table_rwmtx;

// The state lists: every DistEntry is on exactly one. Not connected (state
// idle; this node's entry too), pending, and visible and hidden (states
// connected and exiting, by QRTS_DFLAG_VISIBLE). A new entry and every move
// go to the head of a list.
extern DistEntry* qrts_not_connected_dist_entries;
extern DistEntry* qrts_pending_dist_entries;
extern DistEntry* qrts_visible_dist_entries;
extern DistEntry* qrts_hidden_dist_entries;
extern int qrts_no_of_not_connected_dist_entries;
extern int qrts_no_of_pending_dist_entries;
extern int qrts_no_of_visible_dist_entries;
extern int qrts_no_of_hidden_dist_entries;

// The bytes a connection's output queue may hold before senders are
// suspended (1048576, -zdbbl); set by start-up before any other thread runs.
extern Uint qrts_dist_buf_busy_limit;

// This node. They change only while thread progress is blocked, so they are
// read without locks.
extern NodeEntry* qrts_this_node;
extern DistEntry* qrts_this_dist_entry;
// This node's name as text, NUL-terminated.
#define QRTS_THIS_NODE_SYSNAME_SIZE 256
extern char qrts_this_node_sysname_BUFFER[QRTS_THIS_NODE_SYSNAME_SIZE];
extern char* qrts_this_node_sysname;

// The delayed node-table GC time as start-up gives it: seconds 0 to
// 100000000, or this for infinity.
#define QRTS_NODE_TAB_DELAY_GC_INFINITY 100000001
#define QRTS_NODE_TAB_DELAY_GC_DEFAULT 60
#define QRTS_NODE_TAB_DELAY_GC_MAX 100000000

// The deletion delay in milliseconds for a start-up setting in seconds:
// -1 (never) for QRTS_NODE_TAB_DELAY_GC_INFINITY.
Sint64 qrts_node_tab_delay_ms(int dd_sec);

// At start-up, single-threaded, after the thread library: the deletion delay (dd_sec seconds, or
// QRTS_NODE_TAB_DELAY_GC_INFINITY), both tables with their locks, empty
// state lists, and this node's entries (nonode@nohost, creation 0).
void qrts_init_node_tables(int dd_sec);

// Upward hooks, filled by start-up (sys/start/qrts_layers.cpp, the
// distribution's step) before the tables are made:
// - into the timer service (drux/proc/qrts_timer_service.h,
//   qrts_start_timer_callback): runs callback(arg) ms milliseconds later;
//   a node entry's delayed deletion;
// - into the signals (drux/sig/qrts_monitor_link.h,
//   qrts_mon_link_dist_create): the monitor and link container of a new
//   connection to sysname with that connection id, made when an entry turns
//   pending.
extern void (*qrts_node_tab_timer_hook)(Sint64 ms, void (*callback)(void*), void* arg);
extern QrtsMonLinkDist* (*qrts_node_tab_mld_create_hook)(Term sysname, Uint32 connection_id);
// - into the distribution (drux/dist/qrts_dist.h): gives up the pending
//   connection of an unreferenced entry whose deletion delay ended; called
//   with the entry write-locked, returns with it unlocked.
extern void (*qrts_node_tab_abort_pending_hook)(DistEntry* dep);

// The deletion delay in milliseconds (negative: never) and the default that
// the debug switch restores. Written only while thread progress is blocked.
extern Sint64 qrts_node_tab_delete_delay;
extern Sint64 qrts_node_tab_delete_delay_default;
// The test hook's switch: the deletion delay becomes ms, or the default
// again for a negative ms (thread progress is blocked meanwhile, so the
// caller holds no lock another thread may wait for).
void qrts_debug_test_node_tab_delayed_delete(Sint64 ms);
// The delay in whole seconds rounded up; 0 for 0;
// QRTS_NODE_TAB_DELAY_GC_INFINITY for infinity.
Uint qrts_delayed_node_table_gc(void);

// The DistEntry of the name with a reference taken, created when missing.
// The caller drops the reference.
DistEntry* qrts_find_or_insert_dist_entry(Term sysname);
// The DistEntry of the name or null. Takes no reference, but an entry whose
// count is 0 gets count 1 (its pending deletion then only drops that again).
DistEntry* qrts_find_dist_entry(Term sysname);
// The same for a channel number, the index of the node-name atom: 0 gives
// qrts_this_dist_entry; a number that is not an atom's index gives null.
DistEntry* qrts_channel_no_to_dist_entry(Uint cno);
// qrts_this_dist_entry for this node's name; otherwise the entry only while
// it has a controller (cid not NIL), with the count rule of
// qrts_find_dist_entry.
DistEntry* qrts_sysname_to_connected_dist_entry(Term sysname);

// +1, and +1 more when the old count was 0. Only for entries already
// referenced or scheduled for deletion.
DistEntry* qrts_ref_dist_entry(DistEntry* dep);
// -1; at 0 the binary's destructor schedules the deletion.
void qrts_deref_dist_entry(DistEntry* dep);

// State transitions of a DistEntry. The caller holds the entry's write
// lock; each takes qrts_dist_table_rwmtx's write lock to move the entry to
// the head of its new state list.
//
// idle -> pending: a new monitor/link container for the name (made before
// the table lock is taken), the next connection id ((old + 1) & 0xffffff,
// stored in the container too), the pending capability word.
void qrts_set_dist_entry_pending(DistEntry* dep);
// pending -> connected: the negotiated word without QRTS_DFLAG_PENDING, cid
// as controller and input handler, packet counters reset; the visible or
// hidden list by QRTS_DFLAG_VISIBLE. A word with QRTS_DFLAG_ATOM_CACHE gets
// the connection's atom cache, cleared.
void qrts_set_dist_entry_connected(DistEntry* dep, Term cid, Uint64 dflags);
// pending or exiting -> idle: off the pending list, or off the visible or
// hidden list chosen by the current word; word, options and cid cleared.
void qrts_set_dist_entry_not_connected(DistEntry* dep);

// ---------------------------------------------------------------------------
// Distribution handles: {ConnectionId, MagicRef}, how the controller and the
// connection functions name one connection of an entry. A handle whose
// connection id is no longer the entry's is stale.

// Words of a handle: the magic reference and the 2-tuple.
#define QRTS_DHANDLE_SIZE (MAGIC_REF_THING_SIZE + 3)

// Builds a handle at *hpp (QRTS_DHANDLE_SIZE words) and advances it; the
// reference is linked into off_heap, whose overhead grows by the entry's
// binary, and holds a reference on the entry.
Term qrts_build_dhandle(Term** hpp, OffHeap* off_heap, DistEntry* dep, Uint32 connection_id);
// The same on the process's heap.
Term qrts_make_dhandle(process* p, DistEntry* dep, Uint32 connection_id);
// The entry of a handle and its connection id, or null unless the term is a
// 2-tuple of a small integer and a magic reference to a DistEntry. Takes no
// reference (the handle holds one).
DistEntry* qrts_dhandle_to_dist_entry(Term dhandle, Uint32* connection_id);

// Takes down the connection of dep when it is still the one with that
// connection id (a newer connection is left alone).
void qrts_kill_dist_connection(DistEntry* dep, Uint32 connection_id);

// The NodeEntry of the pair or null; no reference taken.
NodeEntry* qrts_find_node(Term sysname, Uint32 creation);
// The NodeEntry of the pair with a reference taken, created when missing;
// qrts_this_node is returned without touching its count.
NodeEntry* qrts_find_or_insert_node(Term sysname, Uint32 creation);

// The end of a node entry's deletion delay: the callback of its timer, also
// run at once when the delay is 0. Under the node table's write lock it
// subtracts 1: an old count of 0 erases the entry (dropping its DistEntry
// reference), an old count of 1 (referenced and released meanwhile)
// schedules the deletion again.
void qrts_try_delete_node(void* ne);
// The end of an unreferenced DistEntry's deletion delay, the callback of its
// timer: a connection left pending is given up, then under the dist table's
// write lock it subtracts 1 (an old count of 0 erases the entry, 1 schedules
// the deletion again).
void qrts_try_delete_dist_entry(void* dep);

// With thread progress blocked by the caller: makes (sysname, creation) this
// node, moving the references held by qrts_this_node and
// qrts_this_dist_entry to the new pair's entries.
void qrts_set_this_node(Term sysname, Uint32 creation);

// Bytes of the tables: entries, table structures and (dist table) input
// atom caches.
Uint qrts_dist_table_size(void);
Uint qrts_node_table_size(void);
// The hash-table statistics of each table.
void qrts_dist_table_info(PrintTarget to, void* arg);
void qrts_node_table_info(PrintTarget to, void* arg);
// Prints "Creation:" and the creations of the node entries named sysname
// (every entry when sysname is NIL, each preceded by "Name: %T "), then a
// newline when anything was printed. Reports the entries printed and walked
// through the optional out-arguments.
void qrts_print_node_info(PrintTarget to, void* arg, Term sysname, int* no_sysname, int* no_total);
