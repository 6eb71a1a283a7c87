// The process record: one fixed-size record per lightweight process and its
// flag words. The term layers allocate on a process's heap through it, so it
// stands beside the term word; the operations on processes are
// drux/proc/qrts_process.h.
//
// Generated code and the fixed-size allocator depend on the layout: the
// record is exactly QRTS_PROCESS_SIZE bytes (the size of the allocator's
// proc blocks), and every field that generated code reads or writes has its
// offset pinned below. Fields are grouped by who may write them:
//
//   table head     written by the table when the process enters or leaves
//                  it; ref_count, proc_timer by anyone, atomically;
//   heap .. GC     the thread that holds the main lock (the running
//                  scheduler), or the creator before the process is
//                  published;
//   in-queue       senders, under QRTS_PROC_LOCK_MSGQ;
//   atomics        ref_count, proc_timer, state, ext_state, dirty_runq_bits,
//                  proc_data, in_queue_buffers and run_queue: any thread,
//                  without locks;
//   suspend_count and priority changes: under QRTS_PROC_LOCK_STATUS.
//
// A proxy (QRTS_PSFLG_PROXY) is a block of this size that stands in a run
// queue for a process queued elsewhere; it uses only id, state, run_queue,
// low_prio_skips, runq_next and real_proc.
#pragma once

#include <cstddef>

#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"
#include "threads/include/internal/qthr_atomic.h"
#include "threads/include/internal/qthread.h"

struct QrtsSchedulerData;
struct QrtsRunQueue;
struct QrtsRegProc;             // registered-name entry
struct QrtsLink;                // links
struct QrtsMonitor;             // monitors
struct QrtsTracerRef;           // tracing
struct QrtsRbLinks;             // BIF timers: the links of a timer in its receiver's tree
struct QrtsProcDict;            // the process dictionary
struct QrtsRecvMarkerBlock;     // receive markers
struct QrtsProcSysTaskQueues;   // system tasks
struct QrtsProcSysTask;
struct QrtsTraceMsgQueue;       // trace messages waiting to be flushed
struct qmb_mesg;                // a queued message or signal

// The failure reason word, stored in fail_reason by a built-in function (or
// generated code) that returns THE_NON_VALUE; the detail, where there is
// one, goes to fvalue. Bits 0-1: the class (QRTS_EXC_*); then flag bits;
// bits 10-14: an index into qrts_error_atom (drux/bif/qrts_bif.h), 0 when
// the reason term is fvalue itself.
#define QRTS_EXC_ERROR 0
#define QRTS_EXC_EXIT 1
#define QRTS_EXC_THROWN 2
#define QRTS_EXC_CLASS_MASK 0x3
#define QRTS_FREASON_F_NOCATCH 0x4         // no catch may take it: the process exits
#define QRTS_FREASON_F_THROWN 0x8          // a throw; uncaught it becomes {nocatch, Value}
#define QRTS_FREASON_F_LOG 0x10            // the dying process reports it to the logger
#define QRTS_FREASON_F_SAVETRACE 0x40      // build the stack trace when handled
#define QRTS_FREASON_F_ARGLIST 0x80        // fvalue is {Reason, Args} or {Reason, Args, ErrorInfo}
#define QRTS_FREASON_F_RESTORE_NFUNC 0x100 // failed in a call through the native-function record
#define QRTS_FREASON_F_CAUSE 0x200         // fvalue is the cause of the error_info map
#define QRTS_FREASON_INDEX_SHIFT 10
#define QRTS_FREASON_INDEX(reason) (((reason) >> QRTS_FREASON_INDEX_SHIFT) & 0x1F)

// The reason words built-in functions store.
#define QRTS_FREASON_NORMAL 0x441          // exit normal
#define QRTS_FREASON_BADARG 0xC50
#define QRTS_FREASON_BADARITH 0x1050
#define QRTS_FREASON_UNDEF 0x2450          // an undefined function
#define QRTS_FREASON_SYSTEM_LIMIT 0x3C50
#define QRTS_FREASON_NOTSUP 0x4450
#define QRTS_FREASON_BADMAP 0x4850         // {badmap, fvalue}
#define QRTS_FREASON_BADKEY 0x4C50         // {badkey, fvalue}
#define QRTS_FREASON_INTERNAL_ERROR 0x854
#define QRTS_FREASON_ERROR 0x50            // error with reason fvalue
#define QRTS_FREASON_ERROR_ARGS 0xD0       // error, fvalue = {Reason, Args}
#define QRTS_FREASON_ERROR_INFO 0x2D0      // error, fvalue = {Reason, Args, ErrorInfo}
#define QRTS_FREASON_EXIT 0x41             // exit with reason fvalue
#define QRTS_FREASON_THROW 0x4A            // throw of fvalue
#define QRTS_FREASON_EXITED 0x05           // the caller is exiting; no catch takes it
// No failure: the process continues at its next instruction (pc).
#define QRTS_FREASON_TRAP 1024

// The words taken at the heap top always leave this many free below the
// stack top.
#define QRTS_HEAP_TOP_RESERVE 3

// ---------------------------------------------------------------------------
// The state word
//
// Priorities: 0 max, 1 high, 2 normal, 3 low. Bits 0-5 hold three 2-bit
// priorities (actual, user, queue); the flags follow. ORDER MATTERS: the
// position in the list is the bit (from 6); the dump prints these names.
#define QRTS_PRIORITY_MAX 0
#define QRTS_PRIORITY_HIGH 1
#define QRTS_PRIORITY_NORMAL 2
#define QRTS_PRIORITY_LOW 3
#define QRTS_NO_PROC_PRIO_LEVELS 4

#define QRTS_PSFLG_LIST(X)                                                                          \
    X(IN_PRQ_MAX)         /* an entry for the process (itself or a proxy) is in a max queue */     \
    X(IN_PRQ_HIGH)        /* ... in a high queue */                                                 \
    X(IN_PRQ_NORMAL)      /* ... in a normal queue at normal priority */                            \
    X(IN_PRQ_LOW)         /* ... in a normal queue at low priority */                               \
    X(FREE)               /* left the process table, being freed */                                 \
    X(EXITING)                                                                                      \
    X(MSG_SIG_IN_Q)       /* the outer signal queue holds messages */                               \
    X(ACTIVE)             /* has work of its own (not waiting in a receive) */                      \
    X(IN_RUNQ)            /* the record itself is linked into a run queue */                        \
    X(RUNNING)            /* a normal scheduler runs its code */                                    \
    X(SUSPENDED)                                                                                    \
    X(GC)                 /* a garbage collection is in progress */                                 \
    X(SYS_TASKS)          /* system tasks are queued */                                             \
    X(NMSG_SIG_IN_Q)      /* the outer signal queue holds non-message signals */                    \
    X(ACTIVE_SYS)         /* must be scheduled for system work */                                   \
    X(RUNNING_SYS)        /* a normal scheduler runs system work for it */                          \
    X(PROXY)              /* this record is a proxy entry, not a process */                         \
    X(DELAYED_SYS)        /* system tasks are delayed */                                            \
    X(OFF_HEAP_MSGQ)      /* message data lives off the heap */                                     \
    X(SIG_Q)              /* the middle signal queue holds signals to handle */                     \
    X(DIRTY_CPU_PROC)     /* must run on a dirty CPU scheduler */                                   \
    X(DIRTY_IO_PROC)      /* must run on a dirty I/O scheduler */                                   \
    X(DIRTY_ACTIVE_SYS)   /* has dirty system work (dirty GC, literal copy) */                      \
    X(DIRTY_RUNNING)      /* a dirty scheduler runs it */                                           \
    X(DIRTY_RUNNING_SYS)  /* a dirty scheduler runs dirty system work */

enum QrtsPsflgBit {
    QRTS_PSFLG_FIRST_BIT__ = 5,
#define QRTS_PSFLG_X(name) QRTS_PSFLG_##name##_BIT,
    QRTS_PSFLG_LIST(QRTS_PSFLG_X)
#undef QRTS_PSFLG_X
        QRTS_PSFLG_END_BIT__
};
static_assert(QRTS_PSFLG_END_BIT__ == 31, "bit 31 of the state word is never set");

// Plain Uint32 constants, not enumerators: state words are Uint32 and mix
// the flags with counts and zero.
#define QRTS_PSFLG_X(name) constexpr Uint32 QRTS_PSFLG_##name = (Uint32)1 << QRTS_PSFLG_##name##_BIT;
QRTS_PSFLG_LIST(QRTS_PSFLG_X)
#undef QRTS_PSFLG_X
static_assert(QRTS_PSFLG_IN_PRQ_MAX == 0x40 && QRTS_PSFLG_EXITING == 0x800 && QRTS_PSFLG_PROXY == 0x400000 &&
              QRTS_PSFLG_DIRTY_RUNNING_SYS == 0x40000000);

#define QRTS_PSFLGS_ACT_PRIO_OFFSET 0
#define QRTS_PSFLGS_USR_PRIO_OFFSET 2
#define QRTS_PSFLGS_PRQ_PRIO_OFFSET 4
#define QRTS_PSFLGS_PRIO_MASK 3u
#define QRTS_PSFLGS_ACT_PRIO (QRTS_PSFLGS_PRIO_MASK << QRTS_PSFLGS_ACT_PRIO_OFFSET)
#define QRTS_PSFLGS_USR_PRIO (QRTS_PSFLGS_PRIO_MASK << QRTS_PSFLGS_USR_PRIO_OFFSET)
#define QRTS_PSFLGS_PRQ_PRIO (QRTS_PSFLGS_PRIO_MASK << QRTS_PSFLGS_PRQ_PRIO_OFFSET)
// The IN_PRQ_ bit of priority p is QRTS_PSFLG_IN_PRQ_MAX << p.
#define QRTS_PSFLG_IN_PRQ_MASK (QRTS_PSFLG_IN_PRQ_MAX | QRTS_PSFLG_IN_PRQ_HIGH | QRTS_PSFLG_IN_PRQ_NORMAL | QRTS_PSFLG_IN_PRQ_LOW)
#define QRTS_PSFLG_DIRTY_MASK \
    (QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC | QRTS_PSFLG_DIRTY_ACTIVE_SYS | QRTS_PSFLG_DIRTY_RUNNING)

QRTS_FORCE_INLINE int qrts_psflgs_get_act_prio(Uint32 s) { return (int)((s >> QRTS_PSFLGS_ACT_PRIO_OFFSET) & 3); }
QRTS_FORCE_INLINE int qrts_psflgs_get_usr_prio(Uint32 s) { return (int)((s >> QRTS_PSFLGS_USR_PRIO_OFFSET) & 3); }
QRTS_FORCE_INLINE int qrts_psflgs_get_prq_prio(Uint32 s) { return (int)((s >> QRTS_PSFLGS_PRQ_PRIO_OFFSET) & 3); }
// All three priority fields set to prio.
QRTS_FORCE_INLINE Uint32 qrts_psflgs_all_prio(int prio)
{
    return ((Uint32)prio << QRTS_PSFLGS_ACT_PRIO_OFFSET) | ((Uint32)prio << QRTS_PSFLGS_USR_PRIO_OFFSET) |
           ((Uint32)prio << QRTS_PSFLGS_PRQ_PRIO_OFFSET);
}

// ---------------------------------------------------------------------------
// F_ bits of the flags word (bits not listed belong to the Parts that add
// them).
#define F_HIBERNATING 0x1           // being hibernated; no GC after a BIF call
#define F_TIMER_SET 0x2             // a receive timer runs
#define F_TIMEOUT_DONE 0x4          // no timer for the current wait: it timed out, or was 0 or infinity
#define F_GROW_ON_MAJOR 0x8         // the next major collection takes the next larger size
#define F_FULLSWEEP_NEEDED 0x10     // the next collection must be major
#define F_USES_TABLES 0x20          // owns or fixes term storage tables
#define F_DIST_CONTROLLER 0x40      // controls a distribution connection
#define F_USES_DRIVERS 0x80         // uses dynamically loaded drivers
#define F_HOLDS_MSCHED_BLOCK 0x100  // holds a multi-scheduling block
#define F_TABLE_SUPER_USER 0x200    // may use every term table that is not being deleted
#define F_GC_PENDING 0x400          // a postponed collection runs as soon as possible
#define F_DISABLE_GC 0x800          // garbage collection is disabled
#define F_PARKED_HEAP_USED 0x1000   // the abandoned heap's last word holds its used size
#define F_GC_POSTPONED 0x2000       // collections are postponed
#define F_SCHED_ONLINE_WAIT 0x4000  // waits for a schedulers-online change
#define F_HOLDS_NMSCHED_BLOCK 0x8000
#define F_DELAYED_RELEASE 0x10000   // exited while running dirty; qrts_free_proc cleans up
#define F_DIRTY_COPY_LITERALS 0x20000
#define F_DIRTY_HIBERNATE 0x40000
#define F_DIRTY_MAJOR 0x80000
#define F_DIRTY_MINOR 0x100000
#define F_IS_HIBERNATED 0x200000
#define F_TRAPS_EXITS 0x400000      // process flag trap_exit
#define F_DIST_SEND_PENDING 0x800000
#define F_DIRTY_CHECK_LITERALS 0x2000000  // a dirty scheduler checks whether literals must be copied
#define F_ASYNC_DIST_SEND 0x4000000  // spawn option async_dist

// Bits of fixed_flags.
#define QRTS_PROC_FIXED_SYSTEM 0x1        // its exit ends the runtime
#define QRTS_PROC_FIXED_DIRTY_SHADOW 0x2  // a dirty scheduler's placeholder record

// live_frag_end when unset: all bits but the lowest three.
#define QRTS_INVALID_HFRAG_PTR ((HeapFragment*)~(UWord)7)

// ---------------------------------------------------------------------------
// Parts of the record that other layers own; their layout is fixed here
// because the record's layout is.

// The outer signal queue, filled by senders under QRTS_PROC_LOCK_MSGQ. Links
// are addresses of a `next` field or of a queue head.
struct QrtsSigInQueue {
    qmb_mesg* first;
    qmb_mesg** last;         // where to append
    Sint len;                // messages since the last non-message signal
    qmb_mesg** nmsig_next;   // reaches the first non-message signal; null: none
    qmb_mesg** nmsig_last;   // reaches the last non-message signal
};

// The private queues and the signal-queue flags, the owner's alone (main
// lock held; the fetch from the in-queue also holds QRTS_PROC_LOCK_MSGQ).
struct QrtsSigPrivQueues {
    qmb_mesg* msgq_first;
    qmb_mesg** msgq_last;
    qmb_mesg** save;  // where the next receive continues
    Sint msgq_len;
    qmb_mesg* middle_first;
    qmb_mesg** middle_last;
    qmb_mesg** middle_nmsig_next;
    qmb_mesg** middle_nmsig_last;
    Sint middle_len;
    QrtsRecvMarkerBlock* recv_markers;
    Uint32 sigq_flags;
};

// The five process locks in one word (bits 0-4 the locks, 5-9 their waiter
// flags) and one FIFO waiter queue per lock (drux/proc/qrts_proc_lock.h).
struct QrtsProcLock {
    qthr_atomic32 flags;
    qthr_ts_event* queue[5];  // oldest waiter first; guarded by the pid-hashed mutex
};

// ---------------------------------------------------------------------------
// The record

struct process {
    // Table head: the layout of QrtsPTabElement (drux/proc/qrts_ptab.h). Once the
    // process has left the table, birth_interval and the three words after
    // it are the later-operation record of its release.
    Term id;
    qthr_atomic ref_count;   // the table's count plus one per holder (see qrts_proc_inc_refc)
    qthr_atomic proc_timer;  // the pending receive timer, or 0
    Uint64 birth_interval;   // the table's interval when the process entered it
    union {
        QrtsRegProc* reg_name;  // a process: its registered name, or null
        // A proxy: the process it stands for (one reference held); a dirty
        // scheduler's placeholder: the process whose dirty call it runs.
        process* real_proc;
    };
    QrtsLink* links;
    QrtsMonitor* target_monitors;  // circular list of target halves of local monitors
    QrtsMonitor* monitors;         // origin halves, and target halves from other nodes
    Uint32 trace_flags;            // OR of the flags of all tracer refs
    // Bit p: an entry for the process is in the dirty CPU queue at priority
    // p; bit 4 + p: in the dirty I/O queue.
    qthr_atomic32 dirty_runq_bits;
    QrtsTracerRef* tracer_refs;

    // Heap, stack, failure and registers. The stack grows down from hend
    // toward htop.
    Term* htop;
    Term* stop;
    Uint fail_reason;  // 0 none, 5 exit, QRTS_FREASON_*
    Term fvalue;       // exit or throw value of the last failure; NIL when none
    Sint32 reds_left;  // reductions left in this time slice; never stored negative
    Uint32 flags;      // F_*
    Uint32 suspend_count;
    byte low_prio_skips;  // 8 when queued at low priority, else 1
    byte live_args;       // live argument registers while not running (a trap's arguments)
    byte arg_capacity;    // size of arg_regs
    Term* arg_regs;       // default_arg_regs or an array of memory type arg_reg
    Term default_arg_regs[6];

    // What a message from one process to another, its receive and the
    // switches around it touch, one stretch from the last argument word on
    // (a process that runs keeps the start of its time slice there): every
    // hop of a message reads and writes these, of two processes, so they
    // span as few cache lines as they can. The rarely used fields follow.
    QrtsCodePtr pc;  // where the process continues when scheduled
    const QrtsCodeMFA_* current_mfa;
    Uint reductions;  // total executed
    process* runq_next;
    Term seq_token;         // NIL when none
    qthr_atomic proc_data;  // QrtsPsd*, made on first use (drux/proc/qrts_proc_list.h)
    QrtsSigPrivQueues priv_queues;
    // Objects outside the heap that the process's terms keep alive, and the
    // BinRefs of writable Binaries the process appends to (linked like an
    // off-heap list through their third word).
    OffHeap off_heap;
    HeapFragment* heap_frags;  // newest first
    HeapFragment* msg_frags;
    Uint heap_frag_words;  // words in heap_frags and msg_frags
    Uint64 bin_vheap_block;
    // The state word (QRTS_PSFLG_*, changed only by compare-and-swap) and
    // the extra state word.
    qthr_atomic32 state;
    qthr_atomic32 ext_state;
    Uint inq_contention;  // changed only by the holder of QRTS_PROC_LOCK_MSGQ
    QrtsSigInQueue in_queue;
    qthr_atomic in_queue_buffers;
    // The run queue the process belongs to; bit 0: bound to it (balancing
    // leaves it there). Changed only by compare-and-swap, never while bit 0
    // is set.
    qthr_atomic run_queue;
    QrtsSchedulerData* sched_data;  // the scheduler running the process, or null
    QrtsTraceMsgQueue* trace_msg_queue;
    QrtsProcLock lock;

    // The old heap's top and start, read as one pair by generated code.
    Term* old_top;
    Term* old_heap;
    Term* heap;
    Term* hend;
    Term* parked_heap;  // the abandoned young heap while a collection is delayed
    Uint heap_size;
    Uint min_heap_size;
    Uint min_bin_vheap_size;
    Uint max_heap_size;  // size << 3 | max_heap_size flags
    Sint catch_count;    // -1 once made to exit
    Sint return_trace_count;
    Term group_leader;
    Term ftrace;  // stack trace of the last exception; NIL when none
    Uint64 unique_counter;
    QrtsRbLinks* bif_timer_root;  // BIF timers aimed at the process by pid; under QRTS_PROC_LOCK_BTM
    QrtsProcDict* dictionary;
    Uint seq_serial_clock;
    Uint seq_last_count;
    union {
        QrtsCodeMFA_ start_mfa;  // alive: the initial call
        void* exit_state;        // exiting: the exit continuation; after exit a literal-area block reference
    };
    Term parent;  // the creator's pid, or the atom undefined
    Uint32 fixed_flags;  // QRTS_PROC_FIXED_*
    Uint16 minor_gcs;
    Uint16 fullsweep_after;
    Term* high_mark;
    Term* old_end;
    QrtsOffHeapHeader* writable_bins;
    HeapFragment* live_frag_end;  // QRTS_INVALID_HFRAG_PTR when unset
    Uint64 bin_old_vheap_block;
    Uint64 bin_old_vheap;  // off-heap words referenced from the old heap
    QrtsProcSysTaskQueues* sys_tasks;
    QrtsProcSysTask* dirty_task_list;
};

#define QRTS_PROCESS_SIZE 752
static_assert(sizeof(process) == QRTS_PROCESS_SIZE, "the fixed-size allocator's proc blocks");

// Read and written by generated code (drux/jit/arm/drux_asm.h): heap top and
// stack top are saved and restored as one load-pair/store-pair.
static_assert(offsetof(process, id) == 0);
static_assert(offsetof(process, htop) == 80 && offsetof(process, stop) == 88);
static_assert(offsetof(process, fail_reason) == 96 && offsetof(process, fvalue) == 104);
static_assert(offsetof(process, reds_left) == 112 && offsetof(process, flags) == 116);
static_assert(offsetof(process, live_args) == 125);
static_assert(offsetof(process, arg_regs) == 128 && offsetof(process, default_arg_regs) == 136);
static_assert(offsetof(process, pc) == 184 && offsetof(process, current_mfa) == 192);
static_assert(offsetof(process, reductions) == 200 && offsetof(process, state) == 368);
static_assert(offsetof(process, sched_data) == 440 && offsetof(process, lock) == 456);
// A load-pair reaches 504 bytes at most.
static_assert(offsetof(process, old_top) == 504 && offsetof(process, old_heap) == 512);
static_assert(offsetof(process, heap) == 520 && offsetof(process, hend) == 528);
static_assert(offsetof(process, catch_count) == 576 && offsetof(process, return_trace_count) == 584);
static_assert(offsetof(process, ftrace) == 600);

// The process's run queue (the run_queue word without its flag bits).
QRTS_FORCE_INLINE QrtsRunQueue* qrts_proc_runq(process* p)
{
    // Acquire: the queue was set up before the word named it.
    return (QrtsRunQueue*)(qthr_atomic_read_acqb(&p->run_queue) & ~(Sint)3);
}

QRTS_FORCE_INLINE Uint32 qrts_proc_read_state(process* p)
{
    // Acquire: what the writer of the state did before its swap is seen.
    return (Uint32)qthr_atomic32_read_acqb(&p->state);
}

// Takes reds reductions from the time slice; fewer left than that leaves 0.
QRTS_FORCE_INLINE void qrts_charge_reds(process* p, Uint reds)
{
    p->reds_left = reds >= (Uint)p->reds_left ? 0 : p->reds_left - (Sint32)reds;
}


// The pid with every number bit set: the invalid element's and an empty
// process's identifier; no live process has it.
#define QRTS_INVALID_PID ((~(Term)0 << TAG_IMMED1_SIZE) | TAG_IMMED1_PID)
