// The debugger interface (qrts_debugger.h): the registered debugger and its
// session id, line breakpoints switched by module and line, and the readers
// of suspended processes.
#include "drux/tracing/qrts_debugger.h"

#include <atomic>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_catches.h"
#include "drux/code/drux_code_header.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"
#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_code_change.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_unique.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/tracing/qrts_tracing_internal.h"

// The branch word of a line-breakpoint site: into the call of the shared
// trampoline (on) or over it (off).
#define LINE_BP_ON 0x14000001u
#define LINE_BP_OFF 0x14000002u

int (*qrts_line_breakpoint_site_hook)(const void* address);

// The registered debugger (a local pid or NIL) and its session id: written
// under the write lock; whereis/0 reads the pid without it (relaxed: a stale
// pid is looked up and found dead or alive like any other).
static qthr_rwmutex debugger_lock;
static std::atomic<Term> debugger_pid{NIL};
static Uint32 session_id;

void qrts_init_debugger(void)
{
    qrts_tracing_init_rwmutex(&debugger_lock, QTHR_LOCK_RANK_DEBUGGER);
}

// The empty map, on p's heap.
static Term empty_map(process* p)
{
    Flatmap* mp = (Flatmap*)qrts_halloc(p, 3, 0);
    mp->thing_word = MAP_HEADER_FLATMAP;
    mp->size = 0;
    Uint none = 0;
    mp->keys = qrts_bld_tuple(nullptr, &none, 0);  // the global empty tuple
    return make_boxed((Term*)mp);
}

// An address as an integer (a bignum when above the small integers).
static Term uword_term(process* p, UWord value)
{
    Uint need = 0;
    qrts_bld_uword(nullptr, &need, value);
    Term* hp = need ? qrts_halloc(p, need, 0) : nullptr;
    return qrts_bld_uword(&hp, nullptr, value);
}

static bool support_on(void) { return qrts_debugger_flags & QRTS_DEBUGGER_ENABLED; }

static Term undef(process* p) { return qrts_bif_fail(p, QRTS_FREASON_UNDEF); }

// The debugger's process when it lives and is not exiting.
static process* live_debugger(Term pid)
{
    process* rp = qrts_proc_lookup_raw(pid);
    return rp && !(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING) ? rp : nullptr;
}

Term qmb_debugger_supported_0(process* p, Term* args, QrtsCodePtr I) { return support_on() ? am_true : am_false; }

// #{line_breakpoint => Bool} on p's heap.
static Term instrumentation_map(process* p, Term value)
{
    Term* hp = qrts_halloc(p, 2 + 3 + 1, 0);
    Term keys = qrts_bld_tuple(&hp, nullptr, 1, am_line_breakpoint);
    Flatmap* mp = (Flatmap*)hp;
    mp->thing_word = MAP_HEADER_FLATMAP;
    mp->size = 1;
    mp->keys = keys;
    mp->values[0] = value;
    return make_boxed((Term*)mp);
}

Term qmb_debugger_instrumentations_0(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    return instrumentation_map(p, (qrts_debugger_flags & QRTS_DEBUGGER_LINE_BREAKPOINTS) ? am_true : am_false);
}

Term qmb_debugger_toggle_instrumentations_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term map = args[0];
    if (!is_map(map) || !is_flatmap(map) || ((Flatmap*)boxed_val(map))->size > 1)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Flatmap* mp = (const Flatmap*)boxed_val(map);
    if (mp->size == 1) {
        Term key = tuple_val(mp->keys)[1], value = mp->values[0];
        if (key != am_line_breakpoint || (value != am_true && value != am_false))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        qthr_rwmutex_rwlock(&debugger_lock);
        if (value == am_true)
            qrts_debugger_flags |= QRTS_DEBUGGER_LINE_BREAKPOINTS;
        else
            qrts_debugger_flags &= ~QRTS_DEBUGGER_LINE_BREAKPOINTS;
        qthr_rwmutex_rwunlock(&debugger_lock);
    }
    return am_ok;
}

// Thomas Wang's 64-bit to 32-bit integer hash.
static Uint32 hash64to32(Uint64 key)
{
    key = (~key) + (key << 18);
    key = key ^ (key >> 31);
    key = key * 21;
    key = key ^ (key >> 11);
    key = key + (key << 6);
    key = key ^ (key >> 22);
    return (Uint32)key;
}

Term qmb_debugger_register_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term pid = args[0];
    if (!is_internal_pid(pid))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint64 raw[QRTS_UNIQUE_RAW_WORDS];
    qrts_raw_get_unique_integer(raw);
    qthr_rwmutex_rwlock(&debugger_lock);
    bool taken = live_debugger(debugger_pid.load(std::memory_order_relaxed)) != nullptr;
    Uint32 id = 0;
    if (!taken) {
        session_id = id = hash64to32(raw[1] + session_id);
        debugger_pid.store(pid, std::memory_order_relaxed);
    }
    qthr_rwmutex_rwunlock(&debugger_lock);
    Term* hp = qrts_halloc(p, 3, 0);
    return taken ? qrts_bld_tuple(&hp, nullptr, 2, am_error, am_atom_put("already_exists", 14))
                 : qrts_bld_tuple(&hp, nullptr, 2, am_ok, make_small((Sint)id));
}

Term qmb_debugger_unregister_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term pid = args[0], id = args[1];
    if (!is_internal_pid(pid) || !is_small(id))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    bool wrong_session = false;
    qthr_rwmutex_rwlock(&debugger_lock);
    if (debugger_pid.load(std::memory_order_relaxed) == pid) {
        if (signed_val(id) == (Sint)session_id)
            debugger_pid.store(NIL, std::memory_order_relaxed);
        else
            wrong_session = true;
    }
    qthr_rwmutex_rwunlock(&debugger_lock);
    return wrong_session ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : am_ok;
}

Term qmb_debugger_whereis_0(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term pid = debugger_pid.load(std::memory_order_relaxed);
    return live_debugger(pid) ? pid : am_undefined;
}

bool qrts_send_debugger_event(process* sender, Term event)
{
    // The pid and its session id are read together; the send comes after
    // the lock, as the lock ranks before the receiver's queue lock cannot.
    // A debugger that unregisters meanwhile gets one event of its old
    // session, which it tells apart by the id.
    qthr_rwmutex_rlock(&debugger_lock);
    Term pid = debugger_pid.load(std::memory_order_relaxed);
    Uint32 id = session_id;
    qthr_rwmutex_runlock(&debugger_lock);
    process* rp = live_debugger(pid);
    if (rp) {
        Term* hp = qrts_halloc(sender, 4, 0);
        Term msg = qrts_bld_tuple(&hp, nullptr, 3, am_atom_put("debugger_event", 14), make_small((Sint)id), event);
        Uint32 locks = 0;
        qrts_send_message(sender, rp, &locks, msg);
    }
    return rp != nullptr;
}

Term qrts_internal_notify_breakpoint_hit_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term mfa = args[0], line = args[1], resume = args[2];
    if (!is_tuple_arity(mfa, 3) || !is_atom(tuple_val(mfa)[1]) || !is_atom(tuple_val(mfa)[2]) ||
        !is_small(tuple_val(mfa)[3]) || !is_small(line) || !is_any_fun(resume))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (debugger_pid.load(std::memory_order_relaxed) == p->id)
        return am_atom_put("abort", 5);
    Term* hp = qrts_halloc(p, 6, 0);
    Term event = qrts_bld_tuple(&hp, nullptr, 5, am_breakpoint, p->id, mfa, line, resume);
    return qrts_send_debugger_event(p, event) ? am_ok : am_noproc;
}

// ---------------------------------------------------------------------------
// Line breakpoints

// 0: not a line-breakpoint site; 1: enabled; 2: disabled.
static int site_state(const void* address)
{
    return qrts_line_breakpoint_site_hook ? qrts_line_breakpoint_site_hook(address) : 0;
}

Term qmb_debugger_breakpoint_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term module = args[0], line = args[1], enable = args[2];
    if (!is_atom(module) || !is_small(line) || signed_val(line) <= 0 || (enable != am_true && enable != am_false))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    if (!qrts_try_seize_code_mod_permission(p))
        return qrts_code_bif_retry(p, BIF_qmb_debugger_breakpoint_3, args);
    QrtsModule* modp = qrts_get_module(module, qrts_active_code_ix());
    const drux_code_header* hdr = modp ? modp->curr.code_hdr : nullptr;
    Term error = THE_NON_VALUE;
    if (!hdr) {
        error = am_badkey;
    } else if ((hdr->debugger_flags & (QRTS_DEBUGGER_ENABLED | QRTS_DEBUGGER_LINE_BREAKPOINTS)) !=
               (QRTS_DEBUGGER_ENABLED | QRTS_DEBUGGER_LINE_BREAKPOINTS)) {
        error = am_atom_put("unsupported", 11);
    }
    Term key = module;
    if (error == THE_NON_VALUE) {
        // The sites of the line; none: unsupported when the line has code,
        // badkey when it has none.
        unsigned pos = 0;
        bool has_code = false, has_site = false;
        while (const void* at = qrts_find_next_code_for_line(hdr, (unsigned)signed_val(line), &pos)) {
            has_code = true;
            has_site |= site_state(at) != 0;
        }
        if (!has_site) {
            error = has_code ? am_atom_put("unsupported", 11) : am_badkey;
            key = line;
        }
    }
    if (error != THE_NON_VALUE) {
        qrts_release_code_mod_permission();
        Term* hp = qrts_halloc(p, 6, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_error, qrts_bld_tuple(&hp, nullptr, 2, error, key));
    }
    // Rewritten while no scheduler runs code: a process passing the site
    // sees the old or the new branch word whole.
    const Uint32 word = enable == am_true ? LINE_BP_ON : LINE_BP_OFF;
    const int from = enable == am_true ? 2 : 1;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    qrts_unseal_module(&modp->curr);
    unsigned pos = 0;
    while (const void* at = qrts_find_next_code_for_line(hdr, (unsigned)signed_val(line), &pos))
        if (site_state(at) == from)
            *(Uint32*)qrts_writable_code_ptr(&modp->curr, at) = word;
    qrts_seal_module(&modp->curr);
    qrts_thr_progress_unblock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qrts_release_code_mod_permission();
    return am_ok;
}

// #{Line => Enabled} of function ix of the module: the first site of a
// line wins.
static Term line_map(process* p, const drux_code_header* hdr, UWord ix)
{
    Term map = empty_map(p);
    const DruxLineTable* lt = hdr->line_table;
    if (!lt)
        return map;
    const Uint first = (Uint)(lt->func_tab[ix] - lt->func_tab[0]), last = (Uint)(lt->func_tab[ix + 1] - lt->func_tab[0]);
    for (Uint i = first; i < last; i++) {
        const Uint32 loc = lt->loc_size == 2 ? lt->loc_tab.p2[i] : qrts_loc_line(lt->loc_tab.p4[i]);
        if (loc == 0)
            continue;
        int state = site_state(lt->func_tab[0][i]);
        Term line = make_small((Sint)loc);
        if (state == 0 || qrts_maps_get(line, map))
            continue;
        map = qrts_maps_put(p, line, state == 1 ? am_true : am_false, map);
    }
    return map;
}

static Term ok_tuple(process* p, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, am_ok, value);
}

static Term error_tuple(process* p, Term value)
{
    Term* hp = qrts_halloc(p, 3, 0);
    return qrts_bld_tuple(&hp, nullptr, 2, am_error, value);
}

Term qmb_debugger_breakpoints_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    if (!is_atom(args[0]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    QrtsModule* modp = qrts_get_module(args[0], qrts_active_code_ix());
    const drux_code_header* hdr = modp ? modp->curr.code_hdr : nullptr;
    if (!hdr)
        return error_tuple(p, am_badkey);
    Term result = empty_map(p);
    for (UWord i = 0; i < hdr->num_functions; i++) {
        const QrtsCodeInfo* ci = (const QrtsCodeInfo*)hdr->functions[i];
        Term lines = line_map(p, hdr, i);
        Term* hp = qrts_halloc(p, 3, 0);
        Term fa = qrts_bld_tuple(&hp, nullptr, 2, ci->mfa.function, make_small((Sint)ci->mfa.arity));
        result = qrts_maps_put(p, fa, lines, result);
    }
    return ok_tuple(p, result);
}

Term qmb_debugger_breakpoints_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term module = args[0], function = args[1], arity = args[2];
    if (!is_atom(module) || !is_atom(function) || !is_small(arity))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    QrtsModule* modp = qrts_get_module(module, qrts_active_code_ix());
    const drux_code_header* hdr = modp ? modp->curr.code_hdr : nullptr;
    if (!hdr) {
        Term* hp = qrts_halloc(p, 3, 0);
        return error_tuple(p, qrts_bld_tuple(&hp, nullptr, 2, am_badkey, module));
    }
    for (UWord i = 0; i < hdr->num_functions; i++) {
        const QrtsCodeInfo* ci = (const QrtsCodeInfo*)hdr->functions[i];
        if (ci->mfa.function == function && (Sint)ci->mfa.arity == signed_val(arity))
            return ok_tuple(p, line_map(p, hdr, i));
    }
    Term* hp = qrts_halloc(p, 6, 0);
    Term fa = qrts_bld_tuple(&hp, nullptr, 2, function, arity);
    return error_tuple(p, qrts_bld_tuple(&hp, nullptr, 2, am_badkey, fa));
}

// ---------------------------------------------------------------------------
// Reading suspended processes

static bool suspended(Uint32 state)
{
    return (state & QRTS_PSFLG_SUSPENDED) && !(state & (QRTS_PSFLG_RUNNING | QRTS_PSFLG_FREE));
}

// The suspended process of pid with its main lock (and the caller's), or
// null with *answer: running when it is not suspended, badarg for a bad
// pid or the caller itself.
static process* lock_suspended(process* p, Term pid, Term* answer)
{
    if (!is_internal_pid(pid) || pid == p->id) {
        *answer = qrts_bif_fail(p, QRTS_FREASON_BADARG);
        return nullptr;
    }
    *answer = am_running;
    process* rp = qrts_proc_lookup_raw(pid);
    if (!rp || !suspended(qrts_proc_read_state(rp)))
        return nullptr;
    rp = qrts_pid2proc(p, QRTS_PROC_LOCK_MAIN, pid, QRTS_PROC_LOCK_MAIN);
    if (!rp)
        return nullptr;
    if (!suspended(qrts_proc_read_state(rp))) {
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
        return nullptr;
    }
    return rp;
}

// A small integer from 0 to 2^31 - 1.
static bool index_arg(Term t, Uint* out)
{
    if (!is_small(t) || signed_val(t) < 0 || signed_val(t) > 0x7FFFFFFF)
        return false;
    *out = (Uint)signed_val(t);
    return true;
}

// {value, Copy} on p's heap, or {too_large, Size}.
static Term value_view(process* p, Term t, Uint max_size)
{
    Uint size = size_object(t);
    if (size > max_size) {
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_atom_put("too_large", 9), make_small((Sint)size));
    }
    Term* hp = qrts_halloc(p, size + 3, 0);
    Term copy = size ? copy_struct_x(t, size, &hp, &p->off_heap, nullptr, nullptr) : t;
    return qrts_bld_tuple(&hp, nullptr, 2, am_value, copy);
}

Term qmb_debugger_xregs_count_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Term answer;
    process* rp = lock_suspended(p, args[0], &answer);
    if (!rp)
        return answer;
    Term n = make_small((Sint)rp->live_args);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    return n;
}

Term qmb_debugger_peek_xreg_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Uint n, max_size;
    if (!index_arg(args[1], &n) || !index_arg(args[2], &max_size))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term answer;
    process* rp = lock_suspended(p, args[0], &answer);
    if (!rp)
        return answer;
    answer = n < rp->live_args ? value_view(p, rp->arg_regs[n], max_size) : am_undefined;
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    return answer;
}

// A frame of the stack walk: its return address (or the current
// instruction for the last) and its slots, from the one next to the return
// address outwards (slots[0] is the word just above it).
struct Frame {
    QrtsCodePtr code;
    bool current;  // closed by the current instruction
    const Term* slots;
    Uint count;
};

// Walks rp's stack from its end towards its top; fn gets each frame,
// numbered from 0 at the base. Returns the number of frames.
template <typename Fn>
static Uint walk_frames(process* rp, Fn fn)
{
    Uint no = 0;
    const Term* above = rp->hend;  // the slots of the open frame lie below it
    for (const Term* sp = rp->hend - 1; sp >= rp->stop; sp--) {
        if ((*sp & 3) == 0) {
            fn(no++, Frame{(QrtsCodePtr)*sp, false, sp + 1, (Uint)(above - (sp + 1))});
            above = sp;
        }
    }
    fn(no++, Frame{rp->pc, true, rp->stop, (Uint)(above - rp->stop)});
    return no;
}

// Who ran at pc: #{function => {M, F, A}, line => Line | undefined}, or
// the atom describing code outside functions.
static Term who(process* p, process* rp, QrtsCodePtr pc, bool current)
{
    FunctionInfo fi;
    qrts_lookup_function_info(&fi, current ? pc : (QrtsCodePtr)((const char*)pc - 1), 1);
    const QrtsCodeMFA_* mfa = fi.mfa;
    Term line = am_undefined;
    if (mfa && fi.loc != QRTS_LOC_NONE)
        line = make_small((Sint)qrts_loc_line(fi.loc));
    if (!mfa && current)
        mfa = rp->current_mfa;
    if (!mfa)
        return am_atom_put(qrts_internal_fun_description_from_pc(pc),
                           (Sint)strlen(qrts_internal_fun_description_from_pc(pc)));
    Term* hp = qrts_halloc(p, 4, 0);
    Term fun = qrts_bld_tuple(&hp, nullptr, 3, mfa->module, mfa->function, make_small((Sint)mfa->arity));
    Term map = qrts_maps_put(p, am_function, fun, empty_map(p));
    return qrts_maps_put(p, am_line, line, map);
}

// A slot's view: {catch, Who} for a catch, else a value view.
static Term slot_view(process* p, process* rp, Term w, Uint max_size)
{
    if (is_catch(w)) {
        QrtsCodePtr handler = (QrtsCodePtr)drux_catches_car((unsigned)catch_val(w));
        Term w_who = who(p, rp, handler, true);
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_catch, w_who);
    }
    return value_view(p, w, max_size);
}

Term qmb_debugger_stack_frames_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Uint max_size;
    if (!index_arg(args[1], &max_size))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term answer;
    process* rp = lock_suspended(p, args[0], &answer);
    if (!rp)
        return answer;
    Term frames = NIL;
    walk_frames(rp, [&](Uint no, const Frame& f) {
        Term slots = NIL;
        for (Uint k = f.count; k-- > 0;) {
            Term view = slot_view(p, rp, f.slots[k], max_size);
            Term* hp = qrts_halloc(p, 2, 0);
            slots = CONS(hp, view, slots);
        }
        Term code = uword_term(p, (UWord)f.code);
        Term info = qrts_maps_put(p, am_code, code, empty_map(p));
        info = qrts_maps_put(p, am_atom_put("slots", 5), slots, info);
        Term w = who(p, rp, f.code, f.current);
        Term* hp = qrts_halloc(p, 4 + 2, 0);
        Term frame = qrts_bld_tuple(&hp, nullptr, 3, make_small((Sint)no), w, info);
        frames = CONS(hp, frame, frames);
    });
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    return frames;
}

Term qmb_debugger_peek_stack_frame_slot_4(process* p, Term* args, QrtsCodePtr I)
{
    if (!support_on())
        return undef(p);
    Uint frame_no, slot_no, max_size;
    if (!index_arg(args[1], &frame_no) || !index_arg(args[2], &slot_no) || !index_arg(args[3], &max_size))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term answer;
    process* rp = lock_suspended(p, args[0], &answer);
    if (!rp)
        return answer;
    answer = am_undefined;
    walk_frames(rp, [&](Uint no, const Frame& f) {
        if (no == frame_no && slot_no < f.count)
            answer = slot_view(p, rp, f.slots[slot_no], max_size);
    });
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    return answer;
}
