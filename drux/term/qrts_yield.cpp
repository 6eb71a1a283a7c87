// The driver that runs yielding code for a built-in function across
// scheduling rounds by trapping.
#include "drux/term/qrts_yield.h"

#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_term_build.h"

// The trap state: the payload of a MagicBinary that the process holds
// through a magic reference in place of the built-in function's first
// argument while the yielding code waits.
//
// Only the process that yielded may resume the code, only through the same
// built-in function, and only once per yield: owner is that process's
// identifier while the state waits, and NIL while a resume runs and after the
// code finished. A reference that reached another process (or a second
// resume of one yield) is refused instead of running the code on another
// heap or on a state that is gone.
struct VylTrapState {
    void* state;  // the yielding code's saved state; null once it finished
    QrtsVylContinueFn continue_fn;
    QrtsVylDestroyFn destroy_fn;
    Term owner;
    Uint bif_index;
};

// Runs when the last reference goes: the process died or dropped the
// reference before the code finished.
static int vyl_trap_state_dtor(Binary* bin)
{
    VylTrapState* ts = (VylTrapState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (ts->state) {
        ts->destroy_fn(ts->state);
        ts->state = nullptr;
    }
    return 1;
}

Term (*qrts_vyl_bif_trap_hook)(process* p, Uint bif_index, const Term* args, Uint arity) QRTS_LOW_WRITE;
int (*qrts_vyl_gc_state_hook)(process* p, int enable) QRTS_LOW_WRITE;

// State records of the yielding code: memory of the type the context holds.
static void* vyl_alloc(size_t size, void* ctx) { return qrts_alloc((QrtsAlcType)(UWord)ctx, size); }
static void vyl_free(void* memory, void* ctx) { qrts_free((QrtsAlcType)(UWord)ctx, memory); }

// Charges the work done back to the process's reductions (the budget only
// goes down).
static void vyl_charge(process* p, Sint budget_start, Sint budget_left, Uint iterations_per_red)
{
    if (iterations_per_red == 0)
        return;
    qrts_charge_reds(p, (Uint)((budget_start - budget_left) / (Sint)iterations_per_red));
}

// The most arguments of a built-in function that runs yielding code.
#define QRTS_VYL_MAX_ARGS 8

// Sets the process up to call the built-in function again with the state's
// magic reference as its first argument and its other arguments as they were.
static Term vyl_trap(process* p, Term* args, int arg_count, Uint bif_index, Term state_ref)
{
    Term trap_args[QRTS_VYL_MAX_ARGS];
    QRTS_ASSERT_ALWAYS(arg_count >= 1 && arg_count <= QRTS_VYL_MAX_ARGS);
    trap_args[0] = state_ref;
    for (int i = 1; i < arg_count; i++)
        trap_args[i] = args[i];
    return qrts_vyl_bif_trap_hook(p, bif_index, trap_args, (Uint)arg_count);
}

// The trap state a continuation refers to, or null when args[0] is not one.
static VylTrapState* vyl_trap_state_of(Term t)
{
    return (VylTrapState*)qrts_magic_ref_data_of(t, vyl_trap_state_dtor);
}

Term qrts_vyl_trap_driver(process* p, Term* args, int arg_count, Uint iterations_per_red, QrtsAlcType alloc_type,
                          size_t frame_size, Uint bif_index, QrtsVylContinueFn continue_fn,
                          QrtsVylDestroyFn destroy_fn, QrtsVylYieldingFn yielding_fn)
{
    const Sint budget_start = (Sint)p->reds_left * (Sint)iterations_per_red;
    Sint budget = budget_start;

    if (VylTrapState* ts = vyl_trap_state_of(args[0])) {
        if (ts->owner != p->id || ts->bif_index != bif_index || !ts->state) {
            p->fail_reason = QRTS_FREASON_BADARG;
            return THE_NON_VALUE;
        }
        ts->owner = NIL;
        qrts_vyl_gc_state_hook(p, 1);
        Term result = ts->continue_fn(&budget, &ts->state, nullptr);
        vyl_charge(p, budget_start, budget, iterations_per_red);
        if (!ts->state)
            return result;
        ts->owner = p->id;
        qrts_vyl_gc_state_hook(p, 0);
        return vyl_trap(p, args, arg_count, bif_index, args[0]);
    }

    void* state = nullptr;
    Term result = yielding_fn(&budget, &state, nullptr, vyl_alloc, vyl_free, (void*)(UWord)alloc_type, frame_size,
                              nullptr, p, args);
    vyl_charge(p, budget_start, budget, iterations_per_red);
    if (!state)
        return result;

    MagicBinary* mb = qrts_create_magic_binary(sizeof(VylTrapState), vyl_trap_state_dtor);
    VylTrapState* ts = (VylTrapState*)qrts_magic_bin_data(mb);
    ts->state = state;
    ts->continue_fn = continue_fn;
    ts->destroy_fn = destroy_fn;
    ts->owner = p->id;
    ts->bif_index = bif_index;
    Term ref = qrts_proc_magic_ref(p, mb);
    // The saved state may hold terms of the heap: it must not move.
    qrts_vyl_gc_state_hook(p, 0);
    return vyl_trap(p, args, arg_count, bif_index, ref);
}
