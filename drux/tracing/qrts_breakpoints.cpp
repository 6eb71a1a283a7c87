// Breakpoints on loaded functions and export entries: the records, their
// staging and installation, what generated code runs when it enters one,
// call counting, call time and call memory, and the debug breakpoint.
#include "drux/tracing/qrts_breakpoints.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_code_header.h"
#include "drux/code/drux_ops.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_code_deps.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"
#include "drux/db/qrts_db_match.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_deps.h"
#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_code_change.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_saved_calls.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// ---------------------------------------------------------------------------
// Records

// Call time or call memory of one function: per process, the calls and the
// nanoseconds spent in it or the heap words allocated in it. Every
// scheduler that runs a measured process writes here, under the table's
// lock.
struct CallTimeItem {
    Term pid;
    Uint calls;
    Sint64 sum;
};

struct QrtsBpCallStats {
    qthr_mutex lock;
    Uint n, capacity;
    CallTimeItem* items;
};

struct QrtsBpCounter {
    std::atomic<Sint64> count;
};

// Where meta trace sends a function's call events, whatever the calling
// process's own trace flags.
struct QrtsBpMetaTracer {
    QrtsTracer tracer;
};

// One copy of a record's settings; the pointers of kinds not in flags are
// never read.
struct QrtsBpData {
    Uint64 flags;
    QrtsBpMetaTracer* meta;
    QrtsBpCounter* count;
    QrtsBpCallStats* time;
    QrtsBpCallStats* memory;
    MagicBinary* ms;       // call trace's match specification (one reference), or null
    MagicBinary* meta_ms;  // meta trace's, or null
};

// A function's record for one session. The chain of a function is changed
// only while thread progress is blocked.
struct QrtsGenericBp {
    UWord saved;  // an export's: the code address the call goes on at
    QrtsBpData data[2];
    QrtsTraceSession* session;  // one reference held
    QrtsGenericBp* next;
};

// The copy running code reads, and the one a change writes; swapped by a
// commit, which happens with thread progress blocked.
static unsigned active_bp_ix = 0;

static QrtsBpCallStats* call_stats_new(void)
{
    QrtsBpCallStats* t = (QrtsBpCallStats*)qrts_alloc(QRTS_ALC_T_BPD, sizeof(QrtsBpCallStats));
    if (int res = qthr_mutex_init(&t->lock))
        qrts_thr_fatal_error(res, "initialize mutex");
    t->n = t->capacity = 0;
    t->items = nullptr;
    return t;
}

static void call_stats_free(QrtsBpCallStats* t)
{
    qthr_mutex_destroy(&t->lock);
    if (t->items)
        qrts_free(QRTS_ALC_T_BPD, t->items);
    qrts_free(QRTS_ALC_T_BPD, t);
}

// Adds calls and sum to pid's item of t.
static void call_stats_add(QrtsBpCallStats* t, Term pid, Uint calls, Sint64 sum)
{
    qthr_mutex_lock(&t->lock);
    Uint i = 0;
    while (i < t->n && t->items[i].pid != pid)
        i++;
    if (i == t->n) {
        if (t->n == t->capacity) {
            t->capacity = t->capacity ? 2 * t->capacity : 8;
            t->items = (CallTimeItem*)qrts_realloc(QRTS_ALC_T_BPD, t->items, t->capacity * sizeof(CallTimeItem));
        }
        t->items[t->n++] = CallTimeItem{pid, 0, 0};
    }
    t->items[i].calls += calls;
    t->items[i].sum += sum;
    qthr_mutex_unlock(&t->lock);
}

// Frees what copy d holds that copy keep does not share (keep: null).
static void release_data(QrtsBpData* d, const QrtsBpData* keep)
{
    if ((d->flags & QRTS_BP_META_TRACE) && d->meta && !(keep && d->meta == keep->meta)) {
        qrts_tracer_update(&d->meta->tracer, NIL);
        qrts_free(QRTS_ALC_T_BPD, d->meta);
    }
    if ((d->flags & QRTS_BP_CALL_COUNT) && d->count && !(keep && d->count == keep->count))
        qrts_free(QRTS_ALC_T_BPD, d->count);
    if ((d->flags & QRTS_BP_CALL_TIME) && d->time && !(keep && d->time == keep->time))
        call_stats_free(d->time);
    if ((d->flags & QRTS_BP_CALL_MEMORY) && d->memory && !(keep && d->memory == keep->memory))
        call_stats_free(d->memory);
    if (d->ms && !(keep && d->ms == keep->ms))
        qrts_bin_release(qrts_magic_binary_as_binary(d->ms));
    if (d->meta_ms && !(keep && d->meta_ms == keep->meta_ms))
        qrts_bin_release(qrts_magic_binary_as_binary(d->meta_ms));
    *d = QrtsBpData{};
}

// ---------------------------------------------------------------------------
// Code

static const unsigned FLAG_BYTE = sizeof(UWord) - 1;  // in the code information's first word
static const byte BP_INSTALLED = 0x2;
// The prologue's switch: off, a nop, or the entry's reduction count where
// the function's body begins with it (its counting byte set); on, a branch
// to the pad that calls the breakpoint fragment, 48 bytes back, in front
// of the code information.
static const unsigned COUNTING_BYTE = sizeof(UWord) - 2;
static const Uint32 SWITCH_OFF = 0xD503201F, SWITCH_OFF_COUNTING = 0x510006D6, SWITCH_ON = 0x17FFFFF4;

static byte* flag_byte(QrtsCodeInfo* ci) { return (byte*)&ci->u + FLAG_BYTE; }
static Uint32 switch_off(QrtsCodeInfo* ci) { return ((byte*)&ci->u)[COUNTING_BYTE] ? SWITCH_OFF_COUNTING : SWITCH_OFF; }

// Switches the function's breakpoint switch (the first word of its code)
// through the module's writable mapping; the module is unsealed.
static void write_switch(QrtsModuleInstance* inst, QrtsCodeInfo* ci, Uint32 word)
{
    Uint32* branch = (Uint32*)(ci + 1);
    *(Uint32*)qrts_writable_code_ptr(inst, branch) = word;
}

static QrtsCodeInfo* writable_ci(QrtsModuleInstance* inst, QrtsCodeInfo* ci)
{
    return (QrtsCodeInfo*)qrts_writable_code_ptr(inst, ci);
}

// ---------------------------------------------------------------------------
// Matching

struct MatchedFunction {
    QrtsCodeInfo* ci;    // executable address (an export's: its own)
    QrtsModule* module;  // null for an export
    export_* ep;         // the export, or null
};

struct Matched {
    MatchedFunction* items = nullptr;
    Uint n = 0, capacity = 0;
    void add(MatchedFunction f)
    {
        if (n == capacity) {
            capacity = capacity ? 2 * capacity : 64;
            items = (MatchedFunction*)qrts_realloc(QRTS_ALC_T_BPD, items, capacity * sizeof(MatchedFunction));
        }
        items[n++] = f;
    }
    ~Matched()
    {
        if (items)
            qrts_free(QRTS_ALC_T_BPD, items);
    }
};

static bool mfa_matches(const QrtsCodeMFA_* mfa, const QrtsCodeMFA_* pattern, int specified)
{
    return (specified < 1 || mfa->module == pattern->module) &&
           (specified < 2 || mfa->function == pattern->function) && (specified < 3 || mfa->arity == pattern->arity);
}

// The loaded functions (not built-in ones) of the active code index that
// match, module by module in table order.
static void match_functions(Matched* f, const QrtsCodeMFA_* pattern, int specified)
{
    const unsigned ix = qrts_active_code_ix();
    for (int m = 0; m < module_code_size(ix); m++) {
        QrtsModule* modp = module_code(m, ix);
        const drux_code_header* hdr = modp ? modp->curr.code_hdr : nullptr;
        if (!hdr || (specified > 0 && make_atom(modp->module) != pattern->module))
            continue;
        for (UWord i = 0; i < hdr->num_functions; i++) {
            QrtsCodeInfo* ci = (QrtsCodeInfo*)hdr->functions[i];
            if (!mfa_matches(&ci->mfa, pattern, specified))
                continue;
            export_* ep = qrts_find_export_entry(ci->mfa.module, ci->mfa.function, ci->mfa.arity, ix);
            if (ep && ep->bif_number >= 0)
                continue;
            f->add(MatchedFunction{ci, modp, nullptr});
        }
    }
}

// The export entries of loaded functions (not built-in ones) that match.
static void match_exports(Matched* f, const QrtsCodeMFA_* pattern, int specified)
{
    const unsigned ix = qrts_active_code_ix();
    for (int i = 0; i < export_list_size(ix); i++) {
        export_* ep = export_list(i, ix);
        if (!ep || ep->bif_number >= 0 || !mfa_matches(&ep->info, pattern, specified))
            continue;
        if (ep->addresses[ix] == drux_shared_code.export_trampoline &&
            ep->trampoline.op != DRUX_OP_i_generic_breakpoint)
            continue;
        f->add(MatchedFunction{(QrtsCodeInfo*)&ep->code_info, qrts_get_module(ep->info.module, ix), ep});
    }
}

// ---------------------------------------------------------------------------
// Staging, installing and committing

// The record of session on ci, made when missing and make is set.
static QrtsGenericBp* session_record(QrtsCodeInfo* wci, QrtsTraceSession* session, bool make, UWord saved)
{
    for (QrtsGenericBp* bp = wci->gen_bp; bp; bp = bp->next)
        if (bp->session == session)
            return bp;
    if (!make)
        return nullptr;
    QrtsGenericBp* bp = (QrtsGenericBp*)qrts_alloc(QRTS_ALC_T_BPD, sizeof(QrtsGenericBp));
    *bp = QrtsGenericBp{};
    bp->saved = wci->gen_bp ? wci->gen_bp->saved : saved;
    bp->session = session;
    qrts_ref_trace_session(session);
    bp->next = wci->gen_bp;
    wci->gen_bp = bp;
    return bp;
}

// What a trace_pattern call does to each matched function.
struct BpChange {
    QrtsTraceSession* session;
    Uint64 set;     // kinds switched on
    Uint64 clear;   // kinds switched off
    int counting;   // 1 on, 2 restart, 3 pause
    QrtsTracer meta_tracer;  // for meta trace switched on
    MagicBinary* ms;         // the match specification of call or meta trace switched on, or null
};

// The staging copy's reference to a match specification: the one it
// shared with the active copy is released by the consolidation.
static void stage_ms(MagicBinary** slot, MagicBinary* ms)
{
    *slot = ms;
    if (ms)
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(ms));
}

// Call time or call memory (kind, measured while active) in copy d: pause
// stops the measuring and keeps the table, anything else starts a new
// table.
static void stage_stats(QrtsBpData* d, Uint64 kind, Uint64 active, QrtsBpCallStats** table, int counting)
{
    if (counting == 3) {
        d->flags &= ~active;
    } else {
        *table = call_stats_new();
        d->flags |= kind | active;
    }
}

// Writes the change into the staging copy of the function's record. The
// copy shares its counter and table with the active copy: what it drops or
// replaces is freed by the consolidation after the commit, once the active
// copy no longer refers to it.
static void stage(QrtsCodeInfo* wci, const BpChange* c, UWord saved)
{
    const unsigned staging = 1 - active_bp_ix;
    QrtsGenericBp* bp = session_record(wci, c->session, c->set != 0, saved);
    if (!bp)
        return;
    QrtsBpData* d = &bp->data[staging];
    Uint64 gone = d->flags & c->clear;
    if (gone & QRTS_BP_META_TRACE) {
        d->meta = nullptr;
        d->meta_ms = nullptr;
    }
    if (gone & (QRTS_BP_LOCAL_TRACE | QRTS_BP_GLOBAL_TRACE))
        d->ms = nullptr;
    if (gone & QRTS_BP_CALL_COUNT)
        d->count = nullptr;
    if (gone & QRTS_BP_CALL_TIME)
        d->time = nullptr;
    if (gone & QRTS_BP_CALL_MEMORY)
        d->memory = nullptr;
    d->flags &= ~c->clear;
    // Call trace and the debug breakpoint have no resource of their own.
    d->flags |= c->set & (QRTS_BP_LOCAL_TRACE | QRTS_BP_GLOBAL_TRACE | QRTS_BP_DEBUG);
    if (c->set & (QRTS_BP_LOCAL_TRACE | QRTS_BP_GLOBAL_TRACE))
        stage_ms(&d->ms, c->ms);
    if (c->set & QRTS_BP_META_TRACE) {
        stage_ms(&d->meta_ms, c->ms);
        d->meta = (QrtsBpMetaTracer*)qrts_alloc(QRTS_ALC_T_BPD, sizeof(QrtsBpMetaTracer));
        d->meta->tracer = NIL;
        qrts_tracer_update(&d->meta->tracer, c->meta_tracer);
        d->flags |= QRTS_BP_META_TRACE;
    }
    if (c->set & QRTS_BP_CALL_COUNT) {
        if (c->counting == 3) {
            d->flags &= ~(Uint64)QRTS_BP_CALL_COUNT_ACTIVE;
        } else if (d->flags & QRTS_BP_CALL_COUNT) {
            d->count->count.store(0, std::memory_order_relaxed);
            d->flags |= QRTS_BP_CALL_COUNT_ACTIVE;
        } else {
            d->count = (QrtsBpCounter*)qrts_alloc(QRTS_ALC_T_BPD, sizeof(QrtsBpCounter));
            new (d->count) QrtsBpCounter{};
            d->flags |= QRTS_BP_CALL_COUNT | QRTS_BP_CALL_COUNT_ACTIVE;
        }
    }
    if (c->set & QRTS_BP_CALL_TIME)
        stage_stats(d, QRTS_BP_CALL_TIME, QRTS_BP_CALL_TIME_ACTIVE, &d->time, c->counting);
    if (c->set & QRTS_BP_CALL_MEMORY)
        stage_stats(d, QRTS_BP_CALL_MEMORY, QRTS_BP_CALL_MEMORY_ACTIVE, &d->memory, c->counting);
}

static Uint64 chain_flags(const QrtsCodeInfo* ci, unsigned ix)
{
    Uint64 flags = 0;
    for (QrtsGenericBp* bp = ci->gen_bp; bp; bp = bp->next)
        flags |= bp->data[ix].flags;
    return flags;
}

// After the commit: the staging copy becomes a copy of the active one (its
// counters and tables shared, not copied: the two copies point at the same
// ones while they are equal); records left without kinds go.
static void consolidate(QrtsCodeInfo* wci)
{
    const unsigned staging = 1 - active_bp_ix;
    for (QrtsGenericBp** link = &wci->gen_bp; *link;) {
        QrtsGenericBp* bp = *link;
        QrtsBpData* old = &bp->data[staging];
        QrtsBpData* now = &bp->data[active_bp_ix];
        release_data(old, now);
        *old = *now;
        if (!now->flags) {
            *link = bp->next;
            qrts_deref_trace_session(bp->session);
            qrts_free(QRTS_ALC_T_BPD, bp);
        } else {
            link = &bp->next;
        }
    }
}

// Stages, installs, commits and tidies the change on the matched functions
// and exports, with thread progress blocked: no process runs meanwhile, so
// none sees a half-made change, and sealing a module flushes the
// instruction cache before any runs again.
static void apply_change(Matched* functions, Matched* exports, const BpChange* local, const BpChange* global)
{
    const unsigned staging = 1 - active_bp_ix;
    const unsigned ix = qrts_active_code_ix();
    QrtsModule* unsealed = nullptr;
    auto open_module = [&](QrtsModule* modp) {
        if (unsealed == modp)
            return;
        if (unsealed)
            qrts_seal_module(&unsealed->curr);
        unsealed = modp;
        if (modp)
            qrts_unseal_module(&modp->curr);
    };

    // The staging copies, and the entries switched on where kinds appear.
    for (Uint i = 0; i < functions->n; i++) {
        MatchedFunction* f = &functions->items[i];
        open_module(f->module);
        QrtsCodeInfo* wci = writable_ci(&f->module->curr, f->ci);
        stage(wci, local, 0);
        if (chain_flags(wci, staging) && !(*flag_byte(f->ci) & BP_INSTALLED)) {
            if (*flag_byte(f->ci) == 0)
                write_switch(&f->module->curr, f->ci, SWITCH_ON);
            *flag_byte(wci) |= BP_INSTALLED;
            f->module->curr.num_breakpoints++;
        }
    }
    open_module(nullptr);
    for (Uint i = 0; i < exports->n; i++) {
        export_* ep = exports->items[i].ep;
        QrtsCodeInfo* ci = (QrtsCodeInfo*)&ep->code_info;
        UWord saved = ep->addresses[ix] == drux_shared_code.export_trampoline ? (UWord)ep->trampoline.address
                                                                               : (UWord)ep->addresses[ix];
        stage(ci, global, saved);
        if (chain_flags(ci, staging) && ep->addresses[ix] != drux_shared_code.export_trampoline) {
            ep->trampoline.address = ep->addresses[ix];
            ep->trampoline.op = DRUX_OP_i_generic_breakpoint;
            ep->addresses[ix] = drux_shared_code.export_trampoline;
            if (QrtsModule* modp = exports->items[i].module)
                modp->curr.num_traced_exports++;
        }
    }

    active_bp_ix = staging;

    // Entries whose functions have no kind left are switched off again.
    for (Uint i = 0; i < functions->n; i++) {
        MatchedFunction* f = &functions->items[i];
        open_module(f->module);
        QrtsCodeInfo* wci = writable_ci(&f->module->curr, f->ci);
        consolidate(wci);
        if ((*flag_byte(f->ci) & BP_INSTALLED) && !chain_flags(f->ci, active_bp_ix)) {
            *flag_byte(wci) &= (byte)~BP_INSTALLED;
            if (*flag_byte(f->ci) == 0)
                write_switch(&f->module->curr, f->ci, switch_off(f->ci));
            f->module->curr.num_breakpoints--;
        }
    }
    open_module(nullptr);
    for (Uint i = 0; i < exports->n; i++) {
        export_* ep = exports->items[i].ep;
        QrtsCodeInfo* ci = (QrtsCodeInfo*)&ep->code_info;
        consolidate(ci);
        if (!ci->gen_bp && ep->addresses[ix] == drux_shared_code.export_trampoline &&
            ep->trampoline.op == DRUX_OP_i_generic_breakpoint) {
            ep->addresses[ix] = ep->trampoline.address;
            ep->trampoline.op = 0;
            ep->trampoline.address = nullptr;
            if (QrtsModule* modp = exports->items[i].module)
                modp->curr.num_traced_exports--;
        }
    }
}

// The change made by p, which holds the code modification permission and
// its main lock: thread progress is blocked around it (p's main lock let go
// meanwhile), then the permission is released.
static void apply_change_and_release(process* p, Matched* functions, Matched* exports, const BpChange* local,
                                     const BpChange* global)
{
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    apply_change(functions, exports, local, global);
    qrts_thr_progress_unblock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_release_code_mod_permission();
}

// ---------------------------------------------------------------------------
// Removal with the code (the loader blocks thread progress first)

static void free_chain(QrtsCodeInfo* wci)
{
    while (QrtsGenericBp* bp = wci->gen_bp) {
        wci->gen_bp = bp->next;
        // The two copies share their resources while they are equal, which
        // consolidation left them.
        release_data(&bp->data[active_bp_ix], nullptr);
        qrts_deref_trace_session(bp->session);
        qrts_free(QRTS_ALC_T_BPD, bp);
    }
}

void qrts_clear_module_break(QrtsModule* modp)
{
    const drux_code_header* hdr = modp->curr.code_hdr;
    if (!hdr)
        return;
    qrts_unseal_module(&modp->curr);
    for (UWord i = 0; i < hdr->num_functions; i++) {
        QrtsCodeInfo* ci = (QrtsCodeInfo*)hdr->functions[i];
        if (!ci->gen_bp)
            continue;
        QrtsCodeInfo* wci = writable_ci(&modp->curr, ci);
        free_chain(wci);
        if (*flag_byte(ci) & BP_INSTALLED) {
            *flag_byte(wci) &= (byte)~BP_INSTALLED;
            if (*flag_byte(ci) == 0)
                write_switch(&modp->curr, ci, switch_off(ci));
        }
    }
    qrts_seal_module(&modp->curr);
    modp->curr.num_breakpoints = 0;
}

void qrts_clear_all_export_break(QrtsModule* modp, export_* ep)
{
    QrtsCodeInfo* ci = (QrtsCodeInfo*)&ep->code_info;
    if (ci->gen_bp) {
        free_chain(ci);
        if (modp && modp->curr.num_traced_exports > 0)
            modp->curr.num_traced_exports--;
    }
}

// ---------------------------------------------------------------------------
// Frames under a traced call's return address

// Makes room for n words more on the stack (collecting with the arity
// argument registers live) and pushes them above the call's return
// address, the first on top: the function returns into the first word's
// code, which finds the others as its Y registers and the return address
// above them.
static void push_frame(process* p, const Term* words, Uint n, Term* reg, Uint arity)
{
    // The words every heap test keeps free stay free: calls push their
    // return addresses there without a test.
    if ((Uint)(p->stop - p->htop) < n + QRTS_GC_NEED_RESERVE)
        qrts_garbage_collect(p, n, reg, (int)arity);
    p->stop -= n;
    for (Uint i = 0; i < n; i++)
        p->stop[i] = words[i];
}

static bool is_trace_frame(Term word, Uint* size)
{
    QrtsCodePtr code = (QrtsCodePtr)word;
    if (code == drux_shared_code.return_trace || code == drux_shared_code.exception_trace ||
        code == drux_shared_code.call_trace_return) {
        *size = 4;
        return true;
    }
    if (code == drux_shared_code.return_to_trace) {
        *size = 2;
        return true;
    }
    return false;
}

// Whether the tracing frames above the return address on top of p's stack
// hold one of code for the session weak_id.
static bool frame_present(process* p, QrtsCodePtr code, Term weak_id)
{
    Uint size;
    for (Term* sp = p->stop; sp < p->hend && is_trace_frame(*sp, &size); sp += size)
        if ((QrtsCodePtr)*sp == code && sp[size - 1] == weak_id)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Call time and call memory: a clock per process, session and measure, in
// the process-specific data. It stands in the last measured function
// called or returned to, so what unmeasured callees spend is charged to
// their measured caller. A time clock stops while the process is scheduled
// out; a memory clock reads how many words the process has allocated.

struct CallClock {
    CallClock* next;
    Term weak_id;
    const QrtsCodeInfo* ci;  // null: none
    Sint64 start;
    // Memory clocks: the young words collections have set aside since the
    // clock was made, so that the measure goes on growing across them.
    Uint extra;
};

// What each measure reads and where its clocks and tables are.
struct Measure {
    int psd_slot;
    Uint64 kind;
    QrtsBpCallStats* QrtsBpData::*table;
};
static const Measure TIME = {QRTS_PSD_CALL_TIME_BP, QRTS_BP_CALL_TIME, &QrtsBpData::time};
static const Measure MEMORY = {QRTS_PSD_CALL_MEMORY_BP, QRTS_BP_CALL_MEMORY, &QrtsBpData::memory};

static Sint64 now_ns(void) { return qrts_get_monotonic_time(qrts_get_scheduler_data()); }

// The words p has allocated: those a collection would set aside now, and
// those collections set aside before (extra).
static Sint64 allocated_words(process* p, Uint extra) { return (Sint64)(qrts_gc_set_aside_words(p) + extra); }

static Sint64 clock_now(process* p, const Measure* m, const CallClock* c)
{
    return m == &TIME ? now_ns() : allocated_words(p, c->extra);
}

static CallClock* find_clock(process* p, const Measure* m, Term weak_id, bool make)
{
    for (CallClock* c = (CallClock*)qrts_psd_get(p, m->psd_slot); c; c = c->next)
        if (c->weak_id == weak_id)
            return c;
    if (!make)
        return nullptr;
    CallClock* c = (CallClock*)qrts_alloc(QRTS_ALC_T_BPD, sizeof(CallClock));
    *c = CallClock{(CallClock*)qrts_psd_get(p, m->psd_slot), weak_id, nullptr, 0, 0};
    qrts_psd_set(p, m->psd_slot, c);
    return c;
}

// The table of measure m of the session's record on ci (active copy), or
// null.
static QrtsBpCallStats* stats_table(const QrtsCodeInfo* ci, Term weak_id, const Measure* m)
{
    for (QrtsGenericBp* bp = ci ? ci->gen_bp : nullptr; bp; bp = bp->next)
        if (bp->session->weak_id == weak_id) {
            const QrtsBpData* d = &bp->data[active_bp_ix];
            return (d->flags & m->kind) ? d->*m->table : nullptr;
        }
    return nullptr;
}

// Charges what the clock measured since its start to its function, then
// moves it to ci at now.
static void clock_move(process* p, const Measure* m, CallClock* c, const QrtsCodeInfo* ci, Sint64 now)
{
    if (c->ci)
        if (QrtsBpCallStats* t = stats_table(c->ci, c->weak_id, m))
            call_stats_add(t, p->id, 0, now - c->start);
    c->ci = ci;
    c->start = now;
}

// The entry of ci, measured by m in the table of the session weak_id: one
// call more, and the clock moves to ci. Answers the function the clock
// stood in (null: none).
static const QrtsCodeInfo* clock_enter(process* p, const Measure* m, Term weak_id, QrtsBpCallStats* table,
                                       const QrtsCodeInfo* ci)
{
    CallClock* c = find_clock(p, m, weak_id, false);
    Sint64 now;
    if (c) {
        now = clock_now(p, m, c);
    } else {
        // A process's first function starts its allocation from nothing.
        now = m == &TIME ? now_ns()
              : (p->start_mfa.module == ci->mfa.module && p->start_mfa.function == ci->mfa.function &&
                 p->start_mfa.arity == ci->mfa.arity)
                  ? 0
                  : allocated_words(p, 0);
        c = find_clock(p, m, weak_id, true);
    }
    const QrtsCodeInfo* caller = c->ci;
    call_stats_add(table, p->id, 1, 0);
    clock_move(p, m, c, ci, now);
    return caller;
}

void qrts_call_trace_return(process* p, const QrtsCodeInfo* ci, Term flags, Term weak_id)
{
    if (!qrts_get_tracer_ref_from_weak_id(p, weak_id))
        return;
    if (flags & (QRTS_BP_CALL_TIME_ACTIVE << TAG_IMMED1_SIZE))
        if (CallClock* c = find_clock(p, &TIME, weak_id, false))
            clock_move(p, &TIME, c, ci, now_ns());
    if (flags & (QRTS_BP_CALL_MEMORY_ACTIVE << TAG_IMMED1_SIZE))
        if (CallClock* c = find_clock(p, &MEMORY, weak_id, false))
            clock_move(p, &MEMORY, c, ci, allocated_words(p, c->extra));
}

void qrts_schedule_time_break(process* p, int how)
{
    if (how == 2)
        return;
    Sint64 now = now_ns();
    for (CallClock* c = (CallClock*)qrts_psd_get(p, QRTS_PSD_CALL_TIME_BP); c; c = c->next) {
        if (how == 1 && c->ci) {
            if (QrtsBpCallStats* t = stats_table(c->ci, c->weak_id, &TIME))
                call_stats_add(t, p->id, 0, now - c->start);
        }
        c->start = now;
    }
}

void qrts_trace_gc_set_aside(process* p, Uint words)
{
    for (CallClock* c = (CallClock*)qrts_psd_get(p, QRTS_PSD_CALL_MEMORY_BP); c; c = c->next)
        c->extra += words;
}

void qrts_trace_free_proc_data(process* p)
{
    qrts_set_saved_calls(p, 0);
    for (int slot : {QRTS_PSD_CALL_TIME_BP, QRTS_PSD_CALL_MEMORY_BP}) {
        CallClock* c = (CallClock*)qrts_psd_set(p, slot, nullptr);
        while (c) {
            CallClock* next = c->next;
            qrts_free(QRTS_ALC_T_BPD, c);
            c = next;
        }
    }
}

// ---------------------------------------------------------------------------
// Entering a breakpoint

// {trace, P, call, {M, F, Args}} (or the arity in place of the arguments)
// to tracer, with what flags ask for.
static void call_event(process* p, QrtsTracer tracer, Uint32 flags, const QrtsCodeInfo* ci, Term* reg,
                       Term ms_result)
{
    const Uint arity = ci->mfa.arity;
    Term buf[4 + 2 * 256];
    Term args;
    if (flags & QRTS_TRACE_FLAG_ARITY) {
        args = make_small((Sint)arity);
    } else {
        args = NIL;
        for (Uint i = arity; i > 0; i--)
            args = CONS(buf + 4 + 2 * (i - 1), reg[i - 1], args);
    }
    Term mfa = qrts_tuple3(buf, ci->mfa.module, ci->mfa.function, args);
    qrts_send_to_tracer(p, tracer, flags, QRTS_TRACE_EV_CALL, am_call, p->id, mfa, THE_NON_VALUE, ms_result);
}

// A call event filtered by the match specification ms (null: none): false
// skips the event, true sends it as it is, any other value goes with it as
// its match_spec_result. The specification's return_trace and exception_trace
// come back in *return_flags.
static void matched_call_event(process* p, QrtsTracer tracer, Uint32 flags, const QrtsCodeInfo* ci, Term* reg,
                               MagicBinary* ms, Uint32* return_flags)
{
    *return_flags = 0;
    if (!ms) {
        call_event(p, tracer, flags, ci, reg, THE_NON_VALUE);
        return;
    }
    Term r = qrts_match_set_run_trace(p, p, ms, reg, ci->mfa.arity, MS_RUN_TMP_RESULT, return_flags);
    if (r != am_false)
        call_event(p, tracer, flags, ci, reg, r == am_true ? THE_NON_VALUE : r);
    qrts_match_set_release_result(p);
}

// The frame that reports the traced call's return (or its exception, as
// the match specification asked in rflags): to tracer, or with true to
// p's own tracer in the session weak_id. A meta tracer that is a cell is
// copied onto p's heap, where the collector keeps it while the frame
// waits: the tracer word itself may be released meanwhile.
static void push_return_frame(process* p, Uint32 rflags, const QrtsCodeInfo* ci, QrtsTracer tracer, Term weak_id,
                              Term* reg)
{
    const Uint arity = ci->mfa.arity;
    const Uint words = is_list(tracer) ? size_object(tracer) : 0;
    if ((Uint)(p->stop - p->htop) < 4 + words + QRTS_GC_NEED_RESERVE)
        qrts_garbage_collect(p, 4 + words, reg, (int)arity);
    if (words) {
        Term* hp = p->htop;
        tracer = copy_struct(tracer, words, &hp, &p->off_heap);
        p->htop = hp;
    }
    const QrtsCodePtr code =
        (rflags & MS_EXCEPTION_TRACE) ? drux_shared_code.exception_trace : drux_shared_code.return_trace;
    const Term frame[4] = {(Term)code, (Term)&ci->mfa, tracer, weak_id};
    push_frame(p, frame, 4, reg, arity);
    p->return_trace_count++;
}

UWord qrts_generic_breakpoint(process* p, QrtsCodeInfo* ci, Term* reg)
{
    QrtsGenericBp* head = ci->gen_bp;
    if (!head)
        return 0;
    if (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE)
        return head->saved;
    const Uint arity = ci->mfa.arity;
    Uint64 debug = 0;
    for (QrtsGenericBp* bp = head; bp; bp = bp->next) {
        QrtsTraceSession* session = bp->session;
        // Acquire: as every reader of the state.
        if (qthr_atomic_read_acqb(&session->state) != QRTS_TRACE_SESSION_ALIVE)
            continue;
        QrtsBpData* d = &bp->data[active_bp_ix];
        Uint64 flags = d->flags;
        QrtsTracerRef* ref = qrts_get_tracer_ref(p, session);
        if ((flags & (QRTS_BP_LOCAL_TRACE | QRTS_BP_GLOBAL_TRACE | QRTS_BP_CALL_TIME_ACTIVE |
                      QRTS_BP_CALL_MEMORY_ACTIVE)) &&
            (!ref || ref->tracer == NIL || !(ref->flags & QRTS_TRACE_FLAG_CALL)))
            flags &= ~(Uint64)(QRTS_BP_LOCAL_TRACE | QRTS_BP_GLOBAL_TRACE | QRTS_BP_CALL_TIME |
                               QRTS_BP_CALL_TIME_ACTIVE | QRTS_BP_CALL_MEMORY | QRTS_BP_CALL_MEMORY_ACTIVE);
        if ((flags & (QRTS_BP_LOCAL_TRACE | QRTS_BP_GLOBAL_TRACE)) &&
            qrts_is_tracer_ref_enabled(p, QRTS_PROC_LOCK_MAIN, p, ref, QRTS_TRACE_EV_CALL, am_call)) {
            Uint32 rflags;
            matched_call_event(p, ref->tracer, ref->flags, ci, reg, d->ms, &rflags);
            // The return (or the exception) is reported from a frame the
            // function returns into; the exception search counts them.
            if (rflags & (MS_RETURN_TRACE | MS_EXCEPTION_TRACE))
                push_return_frame(p, rflags, ci, am_true, session->weak_id, reg);
            // One return-to frame per session under a return address.
            if ((ref->flags & QRTS_TRACE_FLAG_RETURN_TO) &&
                !frame_present(p, drux_shared_code.return_to_trace, session->weak_id)) {
                const Term frame[2] = {(Term)drux_shared_code.return_to_trace, session->weak_id};
                push_frame(p, frame, 2, reg, arity);
            }
        }
        // Meta trace: every call, with a timestamp, to the meta tracer
        // while it wants them.
        if (flags & QRTS_BP_META_TRACE) {
            const QrtsTracer tracer = d->meta->tracer;
            if (tracer != NIL && qrts_is_tracer_enabled(tracer, p->id) && qrts_tracer_wants(tracer, am_call, p->id))
            {
                Uint32 rflags;
                matched_call_event(p, tracer, QRTS_TRACE_FLAG_CALL | QRTS_TRACE_FLAG_TIMESTAMP, ci, reg, d->meta_ms,
                                   &rflags);
                // The return goes to the meta tracer too.
                if (rflags & (MS_RETURN_TRACE | MS_EXCEPTION_TRACE))
                    push_return_frame(p, rflags, ci, tracer, session->weak_id, reg);
            }
        }
        if (flags & QRTS_BP_CALL_COUNT_ACTIVE)
            d->count->count.fetch_add(1, std::memory_order_relaxed);
        debug |= flags & QRTS_BP_DEBUG;
        const Uint64 measured = flags & (QRTS_BP_CALL_TIME_ACTIVE | QRTS_BP_CALL_MEMORY_ACTIVE);
        if (measured) {
            const QrtsCodeInfo* caller = nullptr;
            if (flags & QRTS_BP_CALL_TIME_ACTIVE)
                caller = clock_enter(p, &TIME, session->weak_id, d->time, ci);
            if (flags & QRTS_BP_CALL_MEMORY_ACTIVE)
                caller = clock_enter(p, &MEMORY, session->weak_id, d->memory, ci);
            // A tail call keeps the frame its caller's entry pushed: the
            // return goes on to that caller.
            if (!frame_present(p, drux_shared_code.call_trace_return, session->weak_id)) {
                const Term frame[4] = {(Term)drux_shared_code.call_trace_return,
                                       caller ? (Term)((const byte*)caller + 40) : NIL, make_small((Sint)measured),
                                       session->weak_id};
                push_frame(p, frame, 4, reg, arity);
            }
        }
    }
    return debug ? QRTS_BP_DEBUG_ANSWER : head->saved;
}

// ---------------------------------------------------------------------------
// Returns

// Reports the end of a traced call (tag return_from or exception_from)
// through its frame's tracer: true stands for p's own tracer in the
// session weak_id, while that still traces calls; another value is the
// meta tracer that traced the call, which gets it with a timestamp while it
// wants it.
static void return_event(process* p, const QrtsCodeMFA_* mfa, Term tag, Term extra, Term tracer, Term weak_id)
{
    if ((p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE) || tracer == NIL)
        return;
    Uint32 flags = QRTS_TRACE_FLAG_CALL | QRTS_TRACE_FLAG_TIMESTAMP;
    if (tracer == am_true) {
        QrtsTracerRef* ref = qrts_get_tracer_ref_from_weak_id(p, weak_id);
        if (!ref || ref->tracer == NIL || !(ref->flags & QRTS_TRACE_FLAG_CALL) ||
            !qrts_is_tracer_ref_enabled(p, QRTS_PROC_LOCK_MAIN, p, ref, QRTS_TRACE_EV_CALL, tag))
            return;
        tracer = ref->tracer;
        flags = ref->flags;
    } else if (!qrts_is_tracer_enabled(tracer, p->id) || !qrts_tracer_wants(tracer, tag, p->id)) {
        return;
    }
    Term hp[4];
    Term what = qrts_tuple3(hp, mfa->module, mfa->function, make_small((Sint)mfa->arity));
    qrts_send_to_tracer(p, tracer, flags, QRTS_TRACE_EV_CALL, tag, p->id, what, extra);
}

void qrts_trace_return(process* p, const QrtsCodeMFA_* mfa, Term value, Term tracer, Term weak_id)
{
    p->return_trace_count--;
    return_event(p, mfa, am_return_from, value, tracer, weak_id);
}

void qrts_trace_exception(process* p, const QrtsCodeMFA_* mfa, Term exc_class, Term value, Term tracer,
                          Term weak_id)
{
    Term hp[3];
    return_event(p, mfa, am_exception_from, qrts_tuple2(hp, exc_class, value), tracer, weak_id);
}

void qrts_return_to_trace(process* p, Term weak_id, const Term* stack)
{
    QrtsTracerRef* ref = qrts_get_tracer_ref_from_weak_id(p, weak_id);
    if ((p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE) || !ref || ref->tracer == NIL ||
        !(ref->flags & QRTS_TRACE_FLAG_RETURN_TO))
        return;
    Uint size;
    while (stack < p->hend && is_trace_frame(*stack, &size))
        stack += size;
    if (stack >= p->hend ||
        !qrts_is_tracer_ref_enabled(p, QRTS_PROC_LOCK_MAIN, p, ref, QRTS_TRACE_EV_CALL, am_return_to))
        return;
    const QrtsCodeMFA_* mfa = qrts_find_function_from_pc((const void*)*stack);
    Term hp[4];
    Term where = mfa ? qrts_tuple3(hp, mfa->module, mfa->function, make_small((Sint)mfa->arity)) : am_undefined;
    qrts_send_to_tracer(p, ref->tracer, ref->flags, QRTS_TRACE_EV_CALL, am_return_to, p->id, where, THE_NON_VALUE);
}

// ---------------------------------------------------------------------------
// trace_pattern

// The meta tracer a flag list names, kept until the call ends.
struct MetaTracer {
    Term cell[2];
    QrtsTracer tracer = NIL;
};

// The flag list of session s's pattern, set by p: kinds (global or some of
// local, meta, call_count, call_time, call_memory) and, with meta, its
// tracer: the one {meta, Pid} or {meta, Module, State} names (not in a
// session with a tracer of its own), else the session's tracer, else p.
// False for anything else or global with another kind among them.
static bool parse_pattern_flags(process* p, QrtsTraceSession* s, Term list, bool* global, Uint64* kinds,
                                MetaTracer* meta)
{
    *global = false;
    *kinds = 0;
    bool seen_global = false;
    for (; is_list(list); list = CDR(list_val(list))) {
        Term flag = CAR(list_val(list));
        Uint64 kind = flag == am_local         ? QRTS_BP_LOCAL_TRACE
                      : flag == am_meta        ? QRTS_BP_META_TRACE
                      : flag == am_call_count  ? QRTS_BP_CALL_COUNT
                      : flag == am_call_time   ? QRTS_BP_CALL_TIME
                      : flag == am_call_memory ? QRTS_BP_CALL_MEMORY
                                               : 0;
        if (flag == am_global) {
            if (*kinds)
                return false;
            seen_global = true;
        } else if (kind) {
            if (seen_global)
                return false;
            *kinds |= kind;
            if (kind == QRTS_BP_META_TRACE && meta->tracer == NIL)
                meta->tracer = s->tracer != NIL ? s->tracer : p->id;
        } else if (is_tuple(flag) && s->tracer == NIL && !seen_global &&
                   qrts_term_to_tracer(am_meta, flag, meta->cell, &meta->tracer)) {
            *kinds |= QRTS_BP_META_TRACE;
        } else {
            return false;
        }
    }
    *global = !*kinds;
    return is_nil(list);
}

// {Module, Function, Arity} with wildcards ('_') only after the specified
// elements: the pattern and how many elements it specifies.
static bool parse_mfa(Term t, QrtsCodeMFA_* mfa, int* specified)
{
    if (!is_tuple_arity(t, 3))
        return false;
    const Term* e = tuple_val(t) + 1;
    int n = 0;
    while (n < 3 && e[n] != am_underscore)
        n++;
    for (int i = n; i < 3; i++)
        if (e[i] != am_underscore)
            return false;
    if ((n > 0 && !is_atom(e[0])) || (n > 1 && !is_atom(e[1])) || (n > 2 && !is_small(e[2])))
        return false;
    *mfa = QrtsCodeMFA_{n > 0 ? e[0] : NIL, n > 1 ? e[1] : NIL, n > 2 ? (Uint)signed_val(e[2]) : 0};
    *specified = n;
    return true;
}

// The change a pattern of kinds (none: global call trace) with counting (0
// off, 1 on, 2 restart, 3 pause) makes on the matched functions' own
// entries and on their export entries: setting one removes the other in
// the session.
static void pattern_changes(QrtsTraceSession* s, Uint64 kinds, int counting, BpChange* local, BpChange* glob)
{
    const bool global = !kinds;
    *local = BpChange{s, 0, 0, counting, NIL, nullptr};
    *glob = BpChange{s, 0, 0, counting, NIL, nullptr};
    if (counting == 0) {
        if (global)
            glob->clear = QRTS_BP_GLOBAL_TRACE;
        else
            local->clear = (kinds & (QRTS_BP_LOCAL_TRACE | QRTS_BP_META_TRACE)) |
                           (kinds & QRTS_BP_CALL_COUNT ? QRTS_BP_CALL_COUNT | QRTS_BP_CALL_COUNT_ACTIVE : 0) |
                           (kinds & QRTS_BP_CALL_TIME ? QRTS_BP_CALL_TIME | QRTS_BP_CALL_TIME_ACTIVE : 0) |
                           (kinds & QRTS_BP_CALL_MEMORY ? QRTS_BP_CALL_MEMORY | QRTS_BP_CALL_MEMORY_ACTIVE : 0);
    } else if (global) {
        glob->set = QRTS_BP_GLOBAL_TRACE;
        // The debug breakpoint, kept in the legacy session's records too,
        // is no call trace kind: trace patterns leave it alone.
        local->clear = ~(Uint64)QRTS_BP_DEBUG;
    } else {
        local->set = kinds;
        glob->clear = QRTS_BP_GLOBAL_TRACE;
    }
}

// The pattern of session s for the modules loaded later, changed by a
// pattern of kinds (none: global) with counting. Local kinds add to local
// ones (a pause or restart adds only call trace) and switching them off
// removes them; a local pattern replaces a global one and the other way
// round, except when switching off; a global pattern switched off stops
// the global one.
static void set_on_load_pattern(QrtsTraceSession* s, Uint64 kinds, int counting)
{
    const bool off = counting == 0;
    // Relaxed: the caller holds the code modification permission, under
    // which every change is made.
    const Sint old = qthr_atomic_read(&s->on_load);
    Uint64 now = (Uint64)old & ~(Uint64)QRTS_TRACE_ON_LOAD_ON;
    bool on = old & QRTS_TRACE_ON_LOAD_ON;
    if (kinds && now) {
        now = off ? now & ~kinds : now | (counting == 1 ? kinds : kinds & QRTS_BP_LOCAL_TRACE);
        on = now != 0;
    } else if (kinds || now) {
        if (off)
            return;
        now = counting == 1 ? kinds : kinds & QRTS_BP_LOCAL_TRACE;
        on = now != 0 || !kinds;
    } else {
        on = !off;
    }
    qthr_atomic_set(&s->on_load, (Sint)now | (on ? QRTS_TRACE_ON_LOAD_ON : 0));
}

static void session_on_load_enabled(QrtsTraceSession* s, void* enabled)
{
    // Relaxed: the loader asking holds the code modification permission.
    *(bool*)enabled |= (qthr_atomic_read(&s->on_load) & QRTS_TRACE_ON_LOAD_ON) != 0;
}

bool qrts_is_on_load_trace_enabled(void)
{
    bool enabled = false;
    qrts_for_each_trace_session(session_on_load_enabled, &enabled);
    return enabled;
}

// Sets the session's on_load pattern on every function of the module (a
// Term in a Term) just loaded.
static void set_session_on_load_pattern(QrtsTraceSession* s, void* module)
{
    // Relaxed: the loader holds the code modification permission.
    const Sint on_load = qthr_atomic_read(&s->on_load);
    if (!(on_load & QRTS_TRACE_ON_LOAD_ON))
        return;
    const QrtsCodeMFA_ pattern = {*(Term*)module, NIL, 0};
    Matched functions, exports;
    match_functions(&functions, &pattern, 1);
    match_exports(&exports, &pattern, 1);
    BpChange local, glob;
    pattern_changes(s, (Uint64)on_load & ~(Uint64)QRTS_TRACE_ON_LOAD_ON, 1, &local, &glob);
    apply_change(&functions, &exports, &local, &glob);
}

void qrts_set_on_load_trace_patterns(Term module)
{
    qrts_for_each_trace_session(set_session_on_load_pattern, &module);
}

// Switches the session's send or receive events (event) on, filtered by
// the match program prog (null: none), or off for every process it traces;
// thread progress is blocked meanwhile, so no event made after the answer
// sees the old setting.
static void set_send_receive_pattern(process* p, QrtsTraceSession* s, Term event, bool on, MagicBinary* prog)
{
    const Sint bit = event == am_send ? QRTS_TRACE_PATTERN_SEND_OFF : QRTS_TRACE_PATTERN_RECEIVE_OFF;
    MagicBinary** slot = event == am_send ? &s->send_ms : &s->receive_ms;
    if (prog)
        qrts_bin_inc_refc(qrts_magic_binary_as_binary(prog));
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    // Relaxed: see patterns_off; the block orders it for every scheduler.
    if (on)
        (void)qthr_atomic_read_band(&s->patterns_off, ~bit);
    else
        (void)qthr_atomic_read_bor(&s->patterns_off, bit);
    MagicBinary* old = *slot;
    *slot = prog;
    qrts_thr_progress_unblock();
    if (old)
        qrts_bin_release(qrts_magic_binary_as_binary(old));
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
}

static Term trace_pattern(process* p, QrtsTraceSession* s, Term mfa_term, Term ms, Term flags, int bif,
                          const Term* args)
{
    bool global;
    Uint64 kinds;
    MetaTracer meta;
    if (!parse_pattern_flags(p, s, flags, &global, &kinds, &meta))
        return qrts_bif_badarg_cause(p, am_badopt);
    int counting;
    // The compiled specification, dropped on every way out; each record
    // that keeps it holds its own reference.
    struct ProgRef {
        MagicBinary* mb = nullptr;
        ~ProgRef()
        {
            if (mb)
                qrts_bin_release(qrts_magic_binary_as_binary(mb));
        }
    } prog;
    if (is_list(ms)) {
        // A specification filters call or meta trace events: counting and
        // measuring alone take none. The pattern kept for on_load keeps
        // none either: there it means on.
        Uint freason;
        prog.mb = qrts_match_set_compile_trace(p, ms, s, mfa_term, &freason);
        if (!prog.mb)
            return freason == QRTS_FREASON_BADARG ? qrts_bif_badarg_cause(p, am_match_spec)
                                                  : qrts_bif_fail(p, freason);
        if ((kinds & (QRTS_BP_CALL_COUNT | QRTS_BP_CALL_TIME | QRTS_BP_CALL_MEMORY)) &&
            !(kinds & (QRTS_BP_LOCAL_TRACE | QRTS_BP_META_TRACE)))
            return qrts_bif_badarg_cause(p, am_call_count);
        counting = 1;
    } else if (ms == am_false)
        counting = 0;
    else if (ms == am_true || is_nil(ms))
        counting = 1;
    else if (ms == am_restart)
        counting = 2;
    else if (ms == am_pause)
        counting = 3;
    else  // neither a switch nor a specification
        return qrts_bif_badarg_cause(p, am_match_spec);
    if (mfa_term == am_send || mfa_term == am_receive) {
        // Sends and receives have no kinds: the flag list must be empty.
        if (!is_nil(flags) || counting > 1)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        set_send_receive_pattern(p, s, mfa_term, counting == 1, prog.mb);
        return make_small(1);
    }
    QrtsCodeMFA_ pattern;
    int specified;
    if (mfa_term != am_on_load && !parse_mfa(mfa_term, &pattern, &specified))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);

    if (!qrts_try_seize_code_mod_permission(p))
        return qrts_code_bif_retry(p, bif, args);
    if (mfa_term == am_on_load) {
        // The pattern kept for later modules has no meta tracer.
        if (kinds & QRTS_BP_META_TRACE) {
            qrts_release_code_mod_permission();
            return qrts_bif_fail(p, QRTS_FREASON_NOTSUP);
        }
        set_on_load_pattern(s, kinds, counting);
        qrts_release_code_mod_permission();
        return make_small(0);
    }
    Matched functions, exports;
    match_functions(&functions, &pattern, specified);
    match_exports(&exports, &pattern, specified);
    BpChange local, glob;
    pattern_changes(s, kinds, counting, &local, &glob);
    local.meta_tracer = meta.tracer;
    local.ms = glob.ms = prog.mb;
    apply_change_and_release(p, &functions, &exports, &local, &glob);
    return make_small((Sint)(global ? exports.n : functions.n));
}

Term qrts_internal_trace_pattern_3(process* p, Term* args, QrtsCodePtr I)
{
    return trace_pattern(p, &qrts_trace_session_0, args[0], args[1], args[2], BIF_qrts_internal_trace_pattern_3,
                         args);
}

Term qrts_internal_trace_pattern_4(process* p, Term* args, QrtsCodePtr I)
{
    QrtsTraceSession* s = qrts_lookup_trace_session(args[0], false);
    if (!s)
        return qrts_bif_badarg_cause(p, am_session);
    Term result = trace_pattern(p, s, args[1], args[2], args[3], BIF_qrts_internal_trace_pattern_4, args);
    qrts_deref_trace_session(s);
    return result;
}

// ---------------------------------------------------------------------------
// The debug breakpoint

// Kept in the legacy session's records, on the functions' own entries only
// (export entries are left alone), changed like a trace pattern: with
// thread progress blocked under the code modification permission.
Term qrts_debug_breakpoint_2(process* p, Term* args, QrtsCodePtr I)
{
    const Term on = args[1];
    QrtsCodeMFA_ pattern;
    int specified;
    if ((on != am_true && on != am_false) || !parse_mfa(args[0], &pattern, &specified))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (!qrts_try_seize_code_mod_permission(p))
        return qrts_code_bif_retry(p, BIF_qrts_debug_breakpoint_2, args);
    Matched functions, exports;
    match_functions(&functions, &pattern, specified);
    const Uint64 kind = QRTS_BP_DEBUG;
    const BpChange change = {&qrts_trace_session_0, on == am_true ? kind : 0, on == am_true ? 0 : kind, 1, NIL,
                             nullptr};
    const BpChange none = {&qrts_trace_session_0, 0, 0, 1, NIL, nullptr};
    apply_change_and_release(p, &functions, &exports, &change, &none);
    return make_small((Sint)functions.n);
}

// ---------------------------------------------------------------------------
// trace_info of a function

// The session's active settings on ci: its kinds, and its counter and table.
static const QrtsBpData* session_data(const QrtsCodeInfo* ci, QrtsTraceSession* s)
{
    for (QrtsGenericBp* bp = ci->gen_bp; bp; bp = bp->next)
        if (bp->session == s)
            return &bp->data[active_bp_ix];
    return nullptr;
}

// The items of a call-time table as [{Pid, Calls, Seconds, Microseconds}],
// of a call-memory table as [{Pid, Calls, Words}].
static Term call_stats_list(process* p, QrtsBpCallStats* t, bool time)
{
    qthr_mutex_lock(&t->lock);
    Term list = NIL;
    for (Uint i = 0; i < t->n; i++) {
        const CallTimeItem* item = &t->items[i];
        Term tuple;
        if (time) {
            Sint64 secs = item->sum / 1000000000, usecs = item->sum / 1000 - secs * 1000000;
            Term* hp = qrts_halloc(p, 5, 0);
            hp[0] = make_arityval(4);
            hp[1] = item->pid;
            hp[2] = make_small((Sint)item->calls);
            hp[3] = make_small((Sint)secs);
            hp[4] = make_small((Sint)usecs);
            tuple = make_boxed(hp);
        } else {
            // A bignum when the words do not fit a small integer.
            Uint size = 4;
            qrts_bld_sint64(nullptr, &size, item->sum);
            Term* hp = qrts_halloc(p, size, 0);
            Term* big = hp + 4;
            Term words = qrts_bld_sint64(&big, nullptr, item->sum);
            tuple = qrts_tuple3(hp, item->pid, make_small((Sint)item->calls), words);
        }
        Term* hp = qrts_halloc(p, 2, 0);
        list = CONS(hp, tuple, list);
    }
    qthr_mutex_unlock(&t->lock);
    return list;
}

static Term info_pair(process* p, Term key, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_tuple2(hp, key, value);
}

// {Item, Value}, or for all {all, [{Key, Value} ...]} over the n keys in
// order, each value given by value_of.
template <typename ValueOf>
static Term info_answer(process* p, Term item, const Term* keys, Uint n, ValueOf value_of)
{
    if (item != am_all)
        return info_pair(p, item, value_of(item));
    Term list = NIL;
    for (Uint i = n; i > 0; i--) {
        Term v = info_pair(p, keys[i - 1], value_of(keys[i - 1]));
        Term* hp = qrts_halloc(p, 2, 0);
        list = CONS(hp, v, list);
    }
    return info_pair(p, am_all, list);
}

Term qrts_trace_info_function(process* p, QrtsTraceSession* s, Term mfa_term, Term item)
{
    static const Term items[] = {am_traced, am_match_spec, am_meta, am_meta_match_spec, am_call_memory,
                                 am_call_time, am_call_count};
    if (item != am_all && std::find(std::begin(items), std::end(items), item) == std::end(items))
        return THE_NON_VALUE;
    const unsigned ix = qrts_active_code_ix();
    const Term* e = tuple_val(mfa_term) + 1;
    const QrtsCodeMFA_ mfa = {e[0], e[1], (Uint)signed_val(e[2])};
    export_* ep = qrts_find_export_entry(mfa.module, mfa.function, mfa.arity, ix);
    const QrtsBpData* global = nullptr;
    if (ep && ep->addresses[ix] == drux_shared_code.export_trampoline &&
        ep->trampoline.op == DRUX_OP_i_generic_breakpoint)
        global = session_data((QrtsCodeInfo*)&ep->code_info, s);
    const QrtsCodeInfo* ci = nullptr;
    if (QrtsModule* modp = qrts_get_module(mfa.module, ix))
        if (const drux_code_header* hdr = modp->curr.code_hdr)
            for (UWord i = 0; i < hdr->num_functions && !ci; i++) {
                const QrtsCodeInfo* f = (const QrtsCodeInfo*)hdr->functions[i];
                if (f->mfa.function == mfa.function && f->mfa.arity == mfa.arity)
                    ci = f;
            }
    const QrtsBpData* local = ci ? session_data(ci, s) : nullptr;
    if (!ci && !(global && (global->flags & QRTS_BP_GLOBAL_TRACE)))
        return info_pair(p, item, am_undefined);

    const Uint64 lflags = local ? local->flags : 0;
    const bool is_global = global && (global->flags & QRTS_BP_GLOBAL_TRACE);
    auto value = [&](Term key) -> Term {
        if (key == am_traced)
            return is_global ? am_global : (lflags & QRTS_BP_LOCAL_TRACE) ? am_local : am_false;
        if (key == am_match_spec) {
            const QrtsBpData* d = is_global ? global : local;
            if (!is_global && !(lflags & QRTS_BP_LOCAL_TRACE))
                return am_false;
            return d->ms ? copy_object_x(qrts_match_set_get_source(d->ms), p, 0) : NIL;
        }
        if (key == am_call_count)
            return (lflags & QRTS_BP_CALL_COUNT)
                       ? qrts_make_integer((Uint)local->count->count.load(std::memory_order_relaxed), p)
                       : am_false;
        if (key == am_call_time)
            return (lflags & QRTS_BP_CALL_TIME) ? call_stats_list(p, local->time, true) : am_false;
        if (key == am_call_memory)
            return (lflags & QRTS_BP_CALL_MEMORY) ? call_stats_list(p, local->memory, false) : am_false;
        if (key == am_meta)
            return (lflags & QRTS_BP_META_TRACE) ? qrts_tracer_to_term(p, local->meta->tracer) : am_false;
        if (key == am_meta_match_spec)
            return !(lflags & QRTS_BP_META_TRACE) ? am_false
                   : local->meta_ms                 ? copy_object_x(qrts_match_set_get_source(local->meta_ms), p, 0)
                                                    : NIL;
        return am_false;
    };
    return info_answer(p, item, items, std::size(items), value);
}

Term qrts_trace_info_on_load(process* p, QrtsTraceSession* s, Term item)
{
    static const Term items[] = {am_traced, am_match_spec, am_meta, am_meta_match_spec, am_call_count};
    if (item != am_all && item != am_call_time && item != am_call_memory &&
        std::find(std::begin(items), std::end(items), item) == std::end(items))
        return THE_NON_VALUE;
    // Relaxed: one word, the pattern before or after a concurrent change.
    const Sint on_load = qthr_atomic_read(&s->on_load);
    const Uint64 kinds = (Uint64)on_load & ~(Uint64)QRTS_TRACE_ON_LOAD_ON;
    auto value = [&](Term key) -> Term {
        if (!(on_load & QRTS_TRACE_ON_LOAD_ON))
            return am_false;
        if (key == am_traced)
            return !kinds ? am_global : (kinds & QRTS_BP_LOCAL_TRACE) ? am_local : am_false;
        if (key == am_match_spec)
            return (!kinds || (kinds & QRTS_BP_LOCAL_TRACE)) ? NIL : am_false;
        if (key == am_call_count)
            return (kinds & QRTS_BP_CALL_COUNT) ? am_true : am_false;
        if (key == am_call_time)
            return (kinds & QRTS_BP_CALL_TIME) ? am_true : am_false;
        if (key == am_call_memory)
            return (kinds & QRTS_BP_CALL_MEMORY) ? am_true : am_false;
        return am_false;  // meta and meta_match_spec: the kept pattern has no meta trace
    };
    return info_answer(p, item, items, std::size(items), value);
}

// ---------------------------------------------------------------------------
// A destroyed session's breakpoints

Term qrts_clear_session_breakpoints(process* p, QrtsTraceSession* s, int bif, const Term* args)
{
    if (!qrts_try_seize_code_mod_permission(p))
        return qrts_code_bif_retry(p, bif, args);
    const QrtsCodeMFA_ all = {NIL, NIL, 0};
    Matched functions, exports;
    match_functions(&functions, &all, 0);
    match_exports(&exports, &all, 0);
    const BpChange clear = {s, 0, ~(Uint64)0, 0, NIL, nullptr};
    apply_change_and_release(p, &functions, &exports, &clear, &clear);
    return am_true;
}
