// The qrts_debug built-in functions that inspect terms and exercise the
// schedulers: term identity and sizes, sharing-preserving copies, unaligned
// bitstrings, the specific instruction names, and the test commands of
// dirty_cpu/2, dirty_io/2 and dirty/3. Declared in qrts_debug_bifs.h.
#include "drux/bif/qrts_debug_bifs.h"

#include <cstring>
#include <sched.h>
#include <sys/select.h>

#include "drux/bif/qrts_bif_dirty.h"
#include "drux/bits/qrts_bits.h"
#include "drux/code/drux_ops.h"
#include "drux/num/qrts_big.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

Term qrts_debug_same_2(process* p, Term* args, QrtsCodePtr I) { return args[0] == args[1] ? am_true : am_false; }

// A word count as an integer: a small integer, a bignum from 2^59 on.
static Term make_words(process* p, Uint words)
{
    Uint need = 0;
    qrts_bld_uint(nullptr, &need, words);
    Term* hp = need ? qrts_halloc(p, need, 0) : nullptr;
    return qrts_bld_uint(&hp, nullptr, words);
}

Term qrts_debug_flat_size_1(process* p, Term* args, QrtsCodePtr I) { return make_words(p, size_object(args[0])); }

Term qrts_debug_size_shared_1(process* p, Term* args, QrtsCodePtr I) { return make_words(p, size_shared(args[0])); }

Term qrts_debug_copy_shared_2(process* p, Term* args, QrtsCodePtr I)
{
    Term term = args[0], copy_literals = args[1];
    if (copy_literals != am_true && copy_literals != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    SharedCopyInfo info;
    copy_shared_init_info(&info, nullptr, copy_literals == am_true);
    Uint size = copy_shared_calculate(term, &info);
    Term* hp = size ? qrts_halloc(p, size, 0) : nullptr;
    Term copy = copy_shared_perform_x(term, size, &info, &hp, &p->off_heap);
    copy_shared_destroy_info(&info);
    return copy;
}

Term qrts_debug_disassemble_1(process* p, Term* args, QrtsCodePtr I) { return am_false; }

Term qrts_debug_interpreter_size_0(process* p, Term* args, QrtsCodePtr I) { return make_small(0); }

// The names of the specific instructions as character lists, built from
// the last to the first so that the list comes out in instruction order.
Term qrts_debug_instructions_0(process* p, Term* args, QrtsCodePtr I)
{
    Uint need = 0;
    for (int k = 0; k < DRUX_NUM_SPECIFIC_OPS; k++)
        need += 2 + 2 * strlen(opc[k].name);
    Term* hp = qrts_halloc(p, need, 0);
    Term list = NIL;
    for (int k = DRUX_NUM_SPECIFIC_OPS - 1; k >= 0; k--) {
        const char* name = opc[k].name;
        Term text = qrts_bld_string_n(&hp, nullptr, (const byte*)name, (Sint)strlen(name));
        list = qrts_bld_cons(&hp, nullptr, text, list);
    }
    return list;
}

// A copy of Bits whose data starts Offset (1..7) bits into its storage,
// which is an off-heap binary of at least 513 bits.
Term qrts_debug_unaligned_bitstring_2(process* p, Term* args, QrtsCodePtr I)
{
    Term bits = args[0], offset_term = args[1];
    if (!is_bitstring(bits) || !is_small(offset_term) || signed_val(offset_term) < 1 || signed_val(offset_term) > 7)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Uint offset = (Uint)signed_val(offset_term);
    byte* src;
    Uint src_offset, size;
    qrts_get_bitstring(bits, &src, &src_offset, &size);
    byte* data;
    Uint total = offset + size < 513 ? 513 : offset + size;
    Term copy = qrts_new_bitstring(p, total, &data);
    qrts_copy_bits_fwd(src, src_offset, data, offset, size);
    const SubBits* whole = (const SubBits*)boxed_val(copy);
    auto* sb = (SubBits*)qrts_halloc(p, SUB_BITS_SIZE, 0);
    qrts_init_sub_bits(sb, whole->base_flags & QRTS_SUB_BITS_FLAGS_MASK, data, offset, size, whole->orig);
    return make_boxed((Term*)sb);
}

// ---------------------------------------------------------------------------
// The dirty test commands

static Term fail_error(process* p, Term reason)
{
    p->fvalue = reason;
    return qrts_bif_fail(p, QRTS_FREASON_ERROR);
}

static bool atom_is(Term a, const char* text)
{
    Term known;
    return is_atom(a) && qrts_atom_get((const byte*)text, (Sint)strlen(text), &known, QRTS_ATOM_ENC_LATIN1) &&
           known == a;
}

static int sched_type_here(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp ? esdp->type : -1;
}

// Sends {tag, Self} from p to the local process pid, if it lives.
static void send_tagged(process* p, Term pid, Term tag)
{
    process* rp = qrts_proc_lookup_inc_refc(pid);
    if (!rp)
        return;
    Term* hp = qrts_halloc(p, 3, 0);
    Term msg = qrts_bld_tuple(&hp, nullptr, 2, tag, p->id);
    Uint32 locks = 0;
    qrts_send_message(p, rp, &locks, msg);
    qrts_proc_dec_refc(rp);
}

static void sleep_ms(Sint ms)
{
    if (ms <= 0)
        return;
    Sint64 until = qrts_get_monotonic_time(nullptr) + ms * 1000000;
    for (;;) {
        Sint64 left = until - qrts_get_monotonic_time(nullptr);
        if (left <= 0)
            return;
        if (sched_type_here() == QRTS_SCHED_TYPE_DIRTY_CPU) {
            if (sched_yield() != 0)
                qrts_exit(QRTS_EXIT_ERROR, "Failed to yield\n");
            continue;
        }
        struct timeval tv = {(time_t)(left / 1000000000), (suseconds_t)(left % 1000000000 / 1000)};
        select(0, nullptr, nullptr, nullptr, &tv);
    }
}

// Waits until p (the caller, held on its dirty scheduler while something
// else marks it exiting) is exiting: on a dirty I/O scheduler by sleeping
// 100 ms at a time, elsewhere by yielding the thread.
static void wait_exiting(process* p)
{
    while (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)) {
        if (sched_type_here() == QRTS_SCHED_TYPE_DIRTY_IO)
            sleep_ms(100);
        else if (sched_yield() != 0)
            qrts_exit(QRTS_EXIT_ERROR, "Failed to yield\n");
    }
}

// A bignum of 9999 digits, built on p's heap (of a process that is exiting:
// its heap is still usable until the call returns).
static Term big_9999(process* p)
{
    const Uint digits = 9999;
    Term* hp = qrts_halloc(p, digits + 1, 0);
    hp[0] = make_big_header(digits, false);
    for (Uint i = 0; i < digits; i++)
        hp[1 + i] = (Term)(i + 1);
    return make_boxed(hp);
}

// Rescheduled reschedule commands run as dirty_cpu/2, dirty_io/2 or, on a
// normal scheduler, dirty/3 with Kind normal.
static Term reschedule(process* p, QrtsCodePtr I, int type, Sint n)
{
    static const QrtsBifIndex rows[] = {BIF_qrts_debug_dirty_3, BIF_qrts_debug_dirty_cpu_2, BIF_qrts_debug_dirty_io_2};
    Term argv[3];
    int argc = 0;
    if (type == QRTS_SCHED_TYPE_NORMAL)
        argv[argc++] = am_normal;
    argv[argc++] = am_atom_put("reschedule", 10);
    argv[argc++] = make_small(n);
    const QrtsBifIndex row = rows[type];
    return qrts_schedule_bif(p, argv, I, &bif_trap_exports__[row].info, bif_table[row].impl, type, am_qrts_debug,
                             bif_trap_exports__[row].info.function, argc);
}

static Term dirty_test(process* p, QrtsCodePtr I, Term command, Term arg)
{
    const int here = sched_type_here();
    if (command == am_error) {
        static const struct {
            Term reason;
            Uint freason;
        } errors[] = {{am_badarith, QRTS_FREASON_BADARITH},
                      {am_notsup, QRTS_FREASON_NOTSUP},
                      {am_system_limit, QRTS_FREASON_SYSTEM_LIMIT},
                      {am_undef, QRTS_FREASON_UNDEF}};
        for (const auto& e : errors)
            if (arg == e.reason)
                return qrts_bif_fail(p, e.freason);
        if (arg == am_noproc)
            return fail_error(p, am_noproc);
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    if (command == am_copy) {
        Uint words = size_object(arg);
        Term* hp = qrts_halloc(p, 1000 * (words + 2), 0);
        Term list = NIL;
        for (int i = 0; i < 1000; i++) {
            Term copy = words ? copy_struct_x(arg, words, &hp, &p->off_heap, nullptr, nullptr) : arg;
            list = qrts_bld_cons(&hp, nullptr, copy, list);
        }
        return list;
    }
    if (command == am_scheduler && arg == am_type) {
        static const Term kinds[] = {am_normal, am_dirty_cpu, am_dirty_io};
        return here < 0 ? am_error : kinds[here];
    }
    if (command == am_send && is_internal_pid(arg)) {
        send_tagged(p, arg, am_ok);
        return am_ok;
    }
    if (atom_is(command, "wait") && is_small(arg)) {
        sleep_ms(signed_val(arg));
        return am_ok;
    }
    if (atom_is(command, "reschedule") && is_small(arg) && signed_val(arg) >= 0) {
        Sint n = signed_val(arg);
        if (n == 0)
            return am_ok;
        int type = here < 0 ? QRTS_SCHED_TYPE_NORMAL : here;
        if (n % 4 == 0)
            type = (type + 1) % 3;
        return reschedule(p, I, type, n - 2);
    }
    if (atom_is(command, "ready_wait6_done") && is_internal_pid(arg)) {
        send_tagged(p, arg, am_atom_put("ready", 5));
        sleep_ms(6000);
        send_tagged(p, arg, am_atom_put("done", 4));
        return am_ok;
    }
    // alive_waitexiting and alive_waitexitingonly: the caller says it is
    // alive, is held until it is exiting (killed by the pid's process, say)
    // and then, for the first, still uses its heap after a pause.
    const bool with_big = atom_is(command, "alive_waitexiting");
    if ((with_big || atom_is(command, "alive_waitexitingonly")) && is_internal_pid(arg)) {
        if (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        send_tagged(p, arg, am_atom_put("alive", 5));
        wait_exiting(p);
        if (!with_big)
            return am_ok;
        sleep_ms(1000);
        Term big = big_9999(p);
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, am_ok, big);
    }
    return qrts_bif_fail(p, QRTS_FREASON_BADARG);
}

Term qrts_debug_dirty_cpu_2(process* p, Term* args, QrtsCodePtr I) { return dirty_test(p, I, args[0], args[1]); }

Term qrts_debug_dirty_io_2(process* p, Term* args, QrtsCodePtr I) { return dirty_test(p, I, args[0], args[1]); }

Term qrts_debug_dirty_3(process* p, Term* args, QrtsCodePtr I)
{
    Term kind = args[0];
    if (kind == am_normal)
        return dirty_test(p, I, args[1], args[2]);
    if (kind != am_dirty_cpu && kind != am_dirty_io)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const QrtsBifIndex row = kind == am_dirty_cpu ? BIF_qrts_debug_dirty_cpu_2 : BIF_qrts_debug_dirty_io_2;
    const int type = kind == am_dirty_cpu ? QRTS_SCHED_TYPE_DIRTY_CPU : QRTS_SCHED_TYPE_DIRTY_IO;
    return qrts_schedule_bif(p, args + 1, I, &bif_trap_exports__[row].info, bif_table[row].impl, type, am_qrts_debug,
                             kind, 2);
}
