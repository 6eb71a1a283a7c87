// Lock ranks: the one order in which the runtime's locks are taken.
//
// Every lock of the thread library (qthr_mutex, qthr_rwmutex) gets its rank
// when it is created, through the rank field of its options. A lock created
// without options is unranked and stands outside the order: the locks that
// drivers and native libraries create through their thread API keep an
// order of their own.
//
// The rule: a thread waits for a lock only when that lock comes after every
// ranked lock it holds, by rank and, within one rank, by key. Locks of one
// rank that a thread may hold together (the locks of two processes, say)
// pass keys that order them (the process identifier); two locks of one rank
// with the same key are never held together. A trylock never waits, so it
// may take a lock against the order; the lock then counts as held like any
// other.
//
// Builds with QTHR_LOCK_CHECK set (every build with the runtime's assertions
// on: the test builds) check the rule on every acquire: a thread that breaks
// it ends the process with a report that names both locks and their ranks.
// Other builds compile the check to nothing.
//
// Code that adds a kind of lock of its own (process locks, say) calls the
// same three hooks around its own acquire and release operations.
#pragma once

#include "base/qrts_base.h"

#ifndef QTHR_LOCK_CHECK
#ifdef QRTS_ASSERTIONS
#define QTHR_LOCK_CHECK 1
#else
#define QTHR_LOCK_CHECK 0
#endif
#endif

// The ranks, outermost first: the position in the list is the rank.
// ORDER MATTERS: a new kind of lock gets a row at the place where it nests.
#define QTHR_LOCK_RANK_LIST(X)                                                                \
    X(REG_TAB, "reg_tab")                   /* the registered-name table */                     \
    X(PROC_MAIN, "proc_main")               /* process locks, one rank per lock bit, in bit  */ \
    X(PROC_MSGQ, "proc_msgq")               /* order; key: the pid (of two processes, the    */ \
    X(PROC_BTM, "proc_btm")                 /* lower pid's lock of a bit comes first)        */ \
    X(PROC_STATUS, "proc_status")                                                               \
    X(PROC_TRACE, "proc_trace")                                                                 \
    X(PROC_PIX, "proc_pix")                 /* a process-lock waiter queue's pid-hashed lock */ \
    X(QTS_NAME_TAB, "qts_name_tab")         /* a named-table bucket lock; key: its index */    \
    X(QTS_TABLE, "qts_table")               /* a term table's lock */                           \
    X(QTS_BUCKET, "qts_bucket")             /* a hash table's stripe lock, one at a time */     \
    X(QTS_BASE_NODE, "qts_base_node")       /* an ordered table's base node; a second only tried */ \
    X(QTS_ROUTE_NODE, "qts_route_node")     /* key: decreasing with age, so child before parent */ \
    X(QTS_FIX, "qts_fix")                   /* a term table's fixation lock */                  \
    X(PORT, "port")                         /* a port's lock: after the table and process locks */ \
    X(CHECK_IO_GROW, "check_io_grow")       /* takes every stripe, in key order */              \
    X(CHECK_IO_STRIPE, "check_io_stripe")   /* key: the stripe's index; drivers select under */ \
                                            /* their port lock, and ready descriptors get     */ \
                                            /* their port tasks queued under it (run queues)  */ \
    X(TRACE_SESSION_LIST, "trace_session_list") /* the trace sessions; before sys_trace */      \
    X(SYS_TRACE, "sys_trace")               /* trace defaults for new processes */              \
    X(TRACER_HASH, "tracer_hash")           /* the tracer modules' callbacks */                 \
    X(DEBUGGER, "debugger")                 /* the registered debugger; nothing under it */     \
    X(PTAB, "ptab")                         /* a process or port table */                       \
    X(SCHDLR_SSPND, "schdlr_sspnd")         /* schedulers online and blocks; takes run queues */ \
    X(RUNQ_BALANCE, "runq_balance")         /* takes run queues in index order */               \
    X(RUNQ, "runq")                         /* key: the queue's index */                        \
    X(RUNQ_SLEEPERS, "runq_sleepers")       /* the dirty schedulers asleep on a dirty queue */  \
    X(DRV_TSD_TABLE, "drv_tsd_table")       /* keys of the driver thread API */                 \
    X(OSENV, "osenv")                       /* the runtime's environment */                     \
    X(POLLSET, "pollset")                   /* check-I/O changes a poll set under a stripe */   \
    X(DIST_ENTRY, "dist_entry")             /* one connection's entry */                        \
    X(DIST_ENTRY_QUEUE, "dist_entry_out_queue")                                                 \
    X(NODE_TABLE, "node_table")             /* takes dist_table while held */                   \
    X(DIST_TABLE, "dist_table")                                                                 \
    X(NODES_MONITORS, "nodes_monitors")     /* the monitor_nodes subscriptions */               \
    X(CPU_INFO, "cpu_info")                 /* the processor topology; allocates */             \
    X(ALLOC_ATOMS, "alloc_atoms")           /* the allocators make their atoms once */          \
    X(ATOM_TABLE, "atom_table")             /* new atoms go to the global literals */           \
    X(MAGIC_REF_TABLE, "magic_ref_table")                                                       \
    X(RELEASE_LITERAL_AREA, "release_literal_area") /* the queue of literal areas to free */    \
    X(GC_STATS, "gc_stats")                 /* dirty schedulers' collection counts */           \
    X(SYS_MSG_Q, "sys_msg_q")               /* the system-message dispatcher's queue */         \
    X(GLOBAL_LITERALS, "global_literals")   /* allocates from the literal allocator */          \
    X(TIME_SUP, "time_sup")                 /* offset state, monitors; reads the periods */     \
    X(TIME_CORR, "time_corr")               /* the correction periods (read/write) */           \
    X(CPU_TIME_STAT, "cpu_time_stat")                                                           \
    X(MSACC_LIST, "msacc_list")             /* the accounting records' lists */                 \
    X(ALLOC_INSTANCE, "alloc_instance")     /* an allocator instance; takes carriers */         \
    X(MSEG, "mseg")                         /* a segment-allocator instance */                  \
    X(MMAP, "mmap")                         /* a memory mapper */                               \
    X(JIT_MEMORY, "jit_memory")             /* the blocks of generated code */                  \
    X(POLL_THREAD_WAIT, "poll_thread_wait") /* a poll thread parked by thread progress */      \
    X(THR_EXIT_HANDLERS, "thr_exit_handlers")                                                   \
    X(MSACC, "msacc")                       /* a shared accounting record; key: its number */   \
    X(THR_TSE_POOL, "thr_tse_pool")         /* taken by any wait, whatever is held */

typedef enum {
    QTHR_LOCK_RANK_NONE,  // unranked: outside the order
#define QTHR_LOCK_RANK_ENUM(id, name) QTHR_LOCK_RANK_##id,
    QTHR_LOCK_RANK_LIST(QTHR_LOCK_RANK_ENUM)
#undef QTHR_LOCK_RANK_ENUM
        QTHR_LOCK_RANK_COUNT
} qthr_lock_rank;

// The rank's name ("unranked" for QTHR_LOCK_RANK_NONE).
const char* qthr_lock_rank_name(qthr_lock_rank rank);

// The check's record of the ranked locks the calling thread holds.
void qthr_lock_check_wait__(const void* lock, qthr_lock_rank rank, Uint64 key);
void qthr_lock_check_held__(const void* lock, qthr_lock_rank rank, Uint64 key);
void qthr_lock_check_released__(const void* lock);

// Before waiting for `lock`: ends the process when the order forbids it;
// otherwise records the lock as held.
QRTS_FORCE_INLINE void qthr_lock_check_wait(const void* lock, qthr_lock_rank rank, Uint64 key)
{
    if (QTHR_LOCK_CHECK && rank != QTHR_LOCK_RANK_NONE)
        qthr_lock_check_wait__(lock, rank, key);
}

// After a trylock took `lock`: records it as held without a check.
QRTS_FORCE_INLINE void qthr_lock_check_held(const void* lock, qthr_lock_rank rank, Uint64 key)
{
    if (QTHR_LOCK_CHECK && rank != QTHR_LOCK_RANK_NONE)
        qthr_lock_check_held__(lock, rank, key);
}

// After releasing `lock`.
QRTS_FORCE_INLINE void qthr_lock_check_released(const void* lock, qthr_lock_rank rank)
{
    if (QTHR_LOCK_CHECK && rank != QTHR_LOCK_RANK_NONE)
        qthr_lock_check_released__(lock);
}
