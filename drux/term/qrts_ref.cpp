// Internal references: counter values, reference numbers and reference
// objects on process heaps.
#include "drux/term/qrts_ref.h"

#include "drux/term/qrts_ref_internal.h"
#include "drux/term/qrts_term_build.h"

// A new counter value and the thread id to go with it: from the scheduler's
// own counter, which only its thread touches, or from the global counter.
static Uint64 ref_next_value(QrtsTermSchedData* sd, Uint32* thr_id)
{
    if (sd) {
        *thr_id = sd->thr_id;
        return sd->ref++;
    }
    *thr_id = 0;
    // Full barriers on both sides: a reference made after another thread's
    // (in the order their other effects establish) has a later number.
    return (Uint64)qthr_atomic_inc_read_mb(&qrts_global_ref_counter);
}

static void ref_make_numbers(QrtsTermSchedData* sd, Uint32 num[QRTS_REF_NUMBERS], Uint32 flags)
{
    Uint32 thr_id;
    Uint64 v = ref_next_value(sd, &thr_id);
    qrts_ref_set_numbers(num, v, thr_id, flags);
}

void qrts_make_ref_in_array(Uint32 num[QRTS_REF_NUMBERS]) { ref_make_numbers(qrts_term_sched_data(), num, 0); }

void qrts_make_magic_ref_in_array(Uint32 num[QRTS_REF_NUMBERS])
{
    ref_make_numbers(qrts_term_sched_data(), num, QRTS_REF_MAGIC_FLAG);
}

// A RefThing with new numbers at hp.
static Term ref_write(QrtsTermSchedData* sd, Term* hp)
{
    RefThing* rt = (RefThing*)hp;
    rt->header = REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    ref_make_numbers(sd, rt->num, 0);
    return make_boxed(hp);
}

Term qrts_make_ref_in_buffer(Term buffer[REF_THING_SIZE]) { return ref_write(qrts_term_sched_data(), buffer); }

Term qrts_make_ref(process* p) { return ref_write(qrts_term_sched_data(), qrts_halloc(p, REF_THING_SIZE, 0)); }

Term qrts_make_pid_ref(process* p)
{
    Term* hp = qrts_halloc(p, PID_REF_THING_SIZE, 0);
    PidRefThing* rt = (PidRefThing*)hp;
    rt->header = PID_REF_THING_HEADER;
    rt->marker = QRTS_REF_MARKER;
    ref_make_numbers(qrts_term_sched_data(), rt->num, QRTS_REF_PID_FLAG);
    rt->pid[0] = (Uint32)p->id;
    rt->pid[1] = (Uint32)(p->id >> 32);
    return make_boxed(hp);
}

Term make_ref_0(process* p, Term* args, QrtsCodePtr I)
{
    return ref_write(qrts_term_sched_data_hook(p), qrts_halloc(p, REF_THING_SIZE, 0));
}
