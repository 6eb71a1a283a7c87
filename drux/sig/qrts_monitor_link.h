// Monitors and links.
//
// A monitor is a pair of halves in one allocation (QrtsMonitorData): the
// origin half lives with the monitoring party, the target half with the
// monitored one; the pair holds the monitor reference and a count of its
// holders (2 for a pair, 1 for an alias, which has only the origin half).
// A link is one entry per linked party; a link to a process on another node
// is an external pair (QrtsELink): a process-side and a distribution-side
// entry. Parties keep their entries in red-black trees keyed by the other
// party (links) or the monitor reference (monitors), whose nodes are the
// halves themselves, or in circular lists; a distribution connection keeps
// those that cross it in a QrtsMonLinkDist container.
//
// The first four words of a half serve three uses, never two at once: tree
// node (parent with the colour, greater child, smaller child), list element
// (next, previous), or the head of the signal that carries the half to the
// other party (drux/sig/qrts_signal_queue.h). QRTS_MLF_IN_TREE is set exactly
// while the half is in a tree or list.
//
// Trees and lists of a process are changed only by their owner (main lock
// held), those of a port under the port's lock, a container's lists under
// its mutex. Reference counts of pairs, external pairs and containers are
// atomic; the last release frees (containers only after thread progress).
#pragma once

#include "drux/proc/qrts_aux_work.h"
#include "drux/qmb_term.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthr_mutex.h"

// Types (bits 0-4 of the flags; ORDER MATTERS: the numbers are fixed and are
// also the signal types of the signals carrying the halves). The names are
// those the process dump prints.
#define QRTS_MON_LINK_TYPE_LIST(X) \
    X(MON, PROCESS, process)       \
    X(MON, PORT, port)             \
    X(MON, TIME_OFFSET, time_offset) \
    X(MON, DIST_PROCESS, dist_process) \
    X(MON, DIST_PORT, dist_port)   \
    X(MON, RESOURCE, resource)     \
    X(MON, NODE, node)             \
    X(MON, NODES, nodes)           \
    X(MON, SUSPEND, suspend)       \
    X(MON, ALIAS, alias)           \
    X(LINK, PROCESS, process)      \
    X(LINK, PORT, port)            \
    X(LINK, DIST_PROCESS, dist_process) \
    X(LINK, DIST_PORT, dist_port)

enum QrtsMonLinkType : Uint16 {
#define QRTS_MON_LINK_TYPE_X(kind, name, text) QRTS_##kind##_TYPE_##name,
    QRTS_MON_LINK_TYPE_LIST(QRTS_MON_LINK_TYPE_X)
#undef QRTS_MON_LINK_TYPE_X
        QRTS_MON_LINK_TYPES
};
static_assert(QRTS_MON_TYPE_ALIAS == 9 && QRTS_LINK_TYPE_PROCESS == 10 && QRTS_LINK_TYPE_DIST_PORT == 13);

// The name of a type as the process dump prints it.
const char* qrts_mon_link_type_name(Uint type);

#define QRTS_ML_TYPE_MASK 0x1f
#define QRTS_MLF_ALIAS_UNALIAS 0x20
#define QRTS_MLF_ALIAS_DEMONITOR 0x40
#define QRTS_MLF_ALIAS_REPLY_DEMONITOR 0x60
#define QRTS_MLF_ALIAS_MASK 0x60
#define QRTS_MLF_TARGET 0x80
#define QRTS_MLF_IN_TREE 0x100
#define QRTS_MLF_BY_NAME 0x400
#define QRTS_MLF_EXTENDED 0x800
#define QRTS_MLF_SPAWN_PENDING 0x1000
#define QRTS_MLF_SPAWN_MONITOR 0x2000
#define QRTS_MLF_SPAWN_LINK 0x4000  // the spawn request asked for a link
#define QRTS_MLF_SPAWN_ABANDONED 0x8000
#define QRTS_MLF_SPAWN_NO_SMSG 0x10000
#define QRTS_MLF_SPAWN_NO_EMSG 0x20000
#define QRTS_MLF_TAG 0x40000
#define QRTS_MLF_PRIORITY 0x80000
#define QRTS_MLF_ALIAS_PRIORITY 0x100000
#define QRTS_MLF_SPAWN_LINK_PRIORITY 0x200000

// One half (monitors) or entry (links).
struct QrtsMonLnNode {
    union {
        UWord parent;  // in a tree: the parent, colour in bit 0 (1 red)
        QrtsMonLnNode* next;  // in a list
    };
    union {
        QrtsMonLnNode* right;  // in a tree: the child with greater keys
        QrtsMonLnNode* prev;   // in a list
    };
    union {
        QrtsMonLnNode* left;  // in a tree: the child with smaller keys
        Term signal_tag;      // while travelling as a signal
    };
    Sint signal_prev_msgs;  // while travelling as a signal
    Term other;             // the other party
    Uint16 offset;          // bytes from the pair's start to this half
    Uint16 key_offset;      // bytes from this half to the word holding its key
    Uint32 flags;           // type in bits 0-4, QRTS_MLF_*
};

QRTS_FORCE_INLINE Term qrts_ml_key(const QrtsMonLnNode* n) { return *(const Term*)((const char*)n + n->key_offset); }
QRTS_FORCE_INLINE Uint qrts_ml_type(const QrtsMonLnNode* n) { return n->flags & QRTS_ML_TYPE_MASK; }

struct QrtsMonitor {
    QrtsMonLnNode node;
};

struct QrtsLink {
    QrtsMonLnNode node;
    Uint64 unlinking;  // the unlink id of an unlink in progress; 0 when linked
};

// The pair. Per kind the fields after the count differ (see
// qrts_monitor_link.cpp); the reference word points at the pair's own copy.
struct QrtsMonitorData {
    QrtsMonitor origin;
    QrtsMonitor target;  // an alias keeps its reference copy here instead
    Term ref;            // NIL when none
    qthr_atomic32 refc;
};

// A QRTS_MON_TYPE_SUSPEND pair: its pending link and its atomic count (top
// bit: the suspend is in effect).
struct QrtsMonitorSuspend {
    QrtsMonitorData md;
    QrtsMonitorSuspend* next;
    qthr_atomic suspend_count;
};

// The container of the monitors and links crossing one connection.
struct QrtsMonLinkDist {
    Term nodename;
    Uint32 connection_id;  // -1 until set
    qthr_atomic refc;
    qthr_mutex mtx;
    qthr_atomic32 alive;
    QrtsMonLnNode* links;
    QrtsMonLnNode* monitors;
    QrtsMonLnNode* orig_name_monitors;
    QrtsMonLnNode* dist_pend_spawn_exit;
    QrtsThrPrgrLaterOp cleanup_lop;
};

// An external link pair.
struct QrtsELink {
    QrtsLink proc;  // other = a copy of the remote pid
    QrtsLink dist;  // other = the local pid
    qthr_atomic32 refc;
    OffHeap off_heap;
    QrtsMonLinkDist* dist_container;
    Uint64 unlinking;
    Term heap[EXTERNAL_PID_SIZE];
};

QRTS_FORCE_INLINE QrtsMonitorData* qrts_monitor_to_data(QrtsMonitor* mon)
{
    return (QrtsMonitorData*)((char*)mon - mon->node.offset);
}
QRTS_FORCE_INLINE QrtsELink* qrts_link_to_elink(QrtsLink* lnk) { return (QrtsELink*)((char*)lnk - lnk->node.offset); }
QRTS_FORCE_INLINE bool qrts_monitor_is_target(const QrtsMonitor* mon) { return mon->node.flags & QRTS_MLF_TARGET; }

// The suspend-count record of a suspend monitor.
QRTS_FORCE_INLINE QrtsMonitorSuspend* qrts_monitor_suspend(QrtsMonitor* mon)
{
    return (QrtsMonitorSuspend*)qrts_monitor_to_data(mon);
}

// ---------------------------------------------------------------------------
// Creation and destruction

// Start-up hook; nothing to set up.
void qrts_monitor_link_init(void);

// A pair of `type`; origin and target are the parties (the origin half's
// other is target and the target half's other is origin); ref the monitor
// reference (NIL: none); name a registered name or NIL; tag 0 or a user
// tag. Boxed terms are copied into the pair (a resource pointer is stored
// as it is). The atom pending as target marks a spawn-pending monitor.
QrtsMonitorData* qrts_monitor_create(Uint type, Term ref, Term origin, Term target, Term name, Term tag);
// Frees a pair whose count reached 0.
void qrts_monitor_destroy__(QrtsMonitorData* mdp);
// Drops one holder's count; the last frees the pair.
void qrts_monitor_release(QrtsMonitor* mon);
// The tag of a tagged monitor, else 0.
Term qrts_monitor_tag(QrtsMonitor* mon);
// The registered name of a monitor by name (or a node monitor's NIL).
Term qrts_monitor_name(QrtsMonitor* mon);
// The reply of a spawn-pending monitor's request named the new process:
// the pid is copied into the words the pair reserved for it and becomes the
// origin half's other party; the reply tag and the spawn flags go. Its
// owner's main lock held.
void qrts_monitor_spawn_done(QrtsMonitor* omon, Term pid);
// The container of an extended monitor (null until set) and its slot.
QrtsMonLinkDist** qrts_monitor_dist_slot(QrtsMonitor* mon);
// A node or nodes monitor's count: how many times its owner asked for it
// (0 at creation; changed by the owner only, under its main lock).
Sint* qrts_monitor_count_slot(QrtsMonitor* mon);
// A node monitor's list of the monitors of the same node made over earlier
// connections (circular, through the origin halves' list links; null when
// none). Only the monitor in its owner's tree has one; those in the list
// are out of the tree.
QrtsMonitor** qrts_monitor_earlier_slot(QrtsMonitor* mon);

QrtsLink* qrts_link_internal_create(Uint type, Term other);
QrtsELink* qrts_link_external_create(Uint type, Term local_pid, Term remote_pid);
void qrts_link_destroy_elink__(QrtsELink* elnk);
// Frees a plain link, or drops one count of an external pair (the last
// frees it).
void qrts_link_release(QrtsLink* lnk);

// A fresh dead container for node on an entry whose connection is gone.
void qrts_monitor_set_dead_dist(QrtsMonitor* mon, Term node);
void qrts_link_set_dead_dist(QrtsLink* lnk, Term node);

// Bytes attributed to one half: its pair's size over its current count.
Uint qrts_monitor_size(QrtsMonitor* mon);
Uint qrts_link_size(QrtsLink* lnk);

QrtsMonLinkDist* qrts_mon_link_dist_create(Term node);

// Upward hooks into the NIF resources (drux/nif/qrts_nif_resource.h),
// filled by start-up (sys/start/qrts_layers.cpp, the processes' step): the
// target half of a resource monitor whose process exits
// (qrts_fire_nif_monitor: the down callback runs unless the monitor was
// removed or the resource is dying; the caller releases the half's share
// afterwards), and a monitored process that dropped its half after a
// demonitor, resource being the other party (qrts_nif_demonitored).
struct QrtsNifMonitorHooks {
    void (*fire)(QrtsMonitor* target);
    void (*demonitored)(void* resource);
};
extern QrtsNifMonitorHooks qrts_nif_monitor_hooks;
// Frees the container after thread progress (other threads may still read
// it).
void qrts_schedule_mon_link_dist_destruction__(QrtsMonLinkDist* dist);
QRTS_FORCE_INLINE void qrts_mon_link_dist_inc_refc(QrtsMonLinkDist* dist)
{
    // No barrier: the caller already holds a reference.
    qthr_atomic_inc(&dist->refc);
}
QRTS_FORCE_INLINE void qrts_mon_link_dist_dec_refc(QrtsMonLinkDist* dist)
{
    // Release: this holder is done with the container before it may go.
    if (qthr_atomic_dec_read_relb(&dist->refc) == 0)
        qrts_schedule_mon_link_dist_destruction__(dist);
}

// ---------------------------------------------------------------------------
// Key order: a total order (not the language's term order): immediates by
// their 4-bit tag, then by value; then internal references by their
// numbers; then remote pids, ports and references by subtag, node and data.
Sint qrts_ml_compare_keys(Term a, Term b);

// ---------------------------------------------------------------------------
// Trees and lists (monitor and link forms alike). Walk callbacks get the
// half, their argument and the budget left, and return the work they did.

typedef int (*QrtsMonitorFunc)(QrtsMonitor* mon, void* arg, Sint reds);
typedef int (*QrtsLinkFunc)(QrtsLink* lnk, void* arg, Sint reds);

// The position of a yielding walk that stopped early (null: none yet).
struct QrtsMonLnYieldState;

QrtsMonitor* qrts_monitor_tree_lookup(QrtsMonitor* root, Term key);
// The monitor keyed by target, created (type, reference NIL) when missing;
// *created tells which.
QrtsMonitor* qrts_monitor_tree_lookup_create(QrtsMonitor** root, int* created, Uint type, Term origin, Term target);
// Inserts unless the key is there; returns the entry found, or null.
QrtsMonitor* qrts_monotor_tree_lookup_insert(QrtsMonitor** root, QrtsMonitor* mon);
void qrts_monitor_tree_insert(QrtsMonitor** root, QrtsMonitor* mon);
void qrts_monitor_tree_replace(QrtsMonitor** root, QrtsMonitor* old_mon, QrtsMonitor* new_mon);
void qrts_monitor_tree_delete(QrtsMonitor** root, QrtsMonitor* mon);
void qrts_monitor_tree_foreach(QrtsMonitor* root, QrtsMonitorFunc fn, void* arg);
int qrts_monitor_tree_foreach_yielding(QrtsMonitor* root, QrtsMonitorFunc fn, void* arg, void** vyspp, Sint reds);
void qrts_monitor_tree_foreach_delete(QrtsMonitor** root, QrtsMonitorFunc fn, void* arg);
int qrts_monitor_tree_foreach_delete_yielding(QrtsMonitor** root, QrtsMonitorFunc fn, void* arg, void** vyspp,
                                              Sint reds);
void qrts_debug_monitor_tree_destroying_foreach(QrtsMonitor* root, QrtsMonitorFunc fn, void* arg, void* vysp);

// Appends to a circular list (setting QRTS_MLF_IN_TREE), and removes from
// one (clearing it).
void qrts_monitor_list_insert(QrtsMonitor** list, QrtsMonitor* mon);
void qrts_monitor_list_delete(QrtsMonitor** list, QrtsMonitor* mon);
void qrts_monitor_list_foreach(QrtsMonitor* list, QrtsMonitorFunc fn, void* arg);
int qrts_monitor_list_foreach_yielding(QrtsMonitor* list, QrtsMonitorFunc fn, void* arg, void** vyspp, Sint reds);
void qrts_monitor_list_foreach_delete(QrtsMonitor** list, QrtsMonitorFunc fn, void* arg);
int qrts_monitor_list_foreach_delete_yielding(QrtsMonitor** list, QrtsMonitorFunc fn, void* arg, void** vyspp,
                                              Sint reds);
void qrts_debug_monitor_list_destroying_foreach(QrtsMonitor* list, QrtsMonitorFunc fn, void* arg, void* vysp);

QrtsLink* qrts_link_tree_lookup(QrtsLink* root, Term key);
QrtsLink* qrts_link_internal_tree_lookup_create(QrtsLink** root, int* created, Uint type, Term other);
QrtsLink* qrts_link_external_tree_lookup_create(QrtsLink** root, int* created, Uint type, Term local_pid,
                                                Term remote_pid);
QrtsLink* qrts_link_tree_lookup_insert(QrtsLink** root, QrtsLink* lnk);
void qrts_link_tree_insert(QrtsLink** root, QrtsLink* lnk);
void qrts_link_tree_replace(QrtsLink** root, QrtsLink* old_lnk, QrtsLink* new_lnk);
void qrts_link_tree_delete(QrtsLink** root, QrtsLink* lnk);
void qrts_link_tree_foreach(QrtsLink* root, QrtsLinkFunc fn, void* arg);
int qrts_link_tree_foreach_yielding(QrtsLink* root, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds);
void qrts_link_tree_foreach_delete(QrtsLink** root, QrtsLinkFunc fn, void* arg);
int qrts_link_tree_foreach_delete_yielding(QrtsLink** root, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds);
void qrts_debug_link_tree_destroying_foreach(QrtsLink* root, QrtsLinkFunc fn, void* arg, void* vysp);

void qrts_link_list_foreach(QrtsLink* list, QrtsLinkFunc fn, void* arg);
int qrts_link_list_foreach_yielding(QrtsLink* list, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds);
void qrts_link_list_foreach_delete(QrtsLink** list, QrtsLinkFunc fn, void* arg);
int qrts_link_list_foreach_delete_yielding(QrtsLink** list, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds);
