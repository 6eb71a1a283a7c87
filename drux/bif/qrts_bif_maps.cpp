// The map BIFs that continue by trapping.
#include "drux/bif/qrts_bif_maps.h"

#include "drux/bif/qrts_bif.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_map_yield.h"

// Lets long map operations give up the scheduler and resume later, in one of two ways. A merge
// hands back a term for its state, which becomes the sole argument of a trap export; that handler
// resumes the merge and passes the outcome through the same function as the first call. The other
// BIFs give a driver their start, continue and destroy functions and name their own row. The
// export must be initialised before a merge first traps.
static export_ maps_merge_trap_export;  // maps:merge_trap/1

// A merge that returned its state's reference continues through the trap.
static Term merge_outcome(process* p, Term result, Term trap_arg)
{
    if (result != THE_NON_VALUE)
        return result;
    // Neither a result nor a state means failure, so callers must preset trap_arg to the
    // non-value: it alone tells a failed merge from a yielded one.
    if (trap_arg == THE_NON_VALUE) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    return qrts_bif_trap(p, &maps_merge_trap_export, &trap_arg, 1);
}

static Term maps_merge_trap(process* p, Term* args, QrtsCodePtr I)
{
    Term trap_arg = THE_NON_VALUE;
    Term result = qrts_maps_merge_continue(p, args[0], &trap_arg);
    return merge_outcome(p, result, trap_arg);
}

Term maps_merge_2(process* p, Term* args, QrtsCodePtr I)
{
    Term a = args[0], b = args[1];
    for (Term m : {a, b}) {
        // A negative size marks a term that is no map; fvalue carries it into the badmap error.
        if (qrts_map_size(m) < 0) {
            p->fail_reason = QRTS_FREASON_BADMAP;
            p->fvalue = m;
            return THE_NON_VALUE;
        }
    }
    Term trap_arg = THE_NON_VALUE;
    Term result = qrts_maps_merge(p, a, b, &trap_arg);
    return merge_outcome(p, result, trap_arg);
}

Term maps_from_list_1(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_vyl_trap_driver(p, args, 1, QRTS_MAP_BUILD_UNITS_PER_RED, QRTS_ALC_T_MAP_BIF_TRAP_STATE, 0,
                                BIF_maps_from_list_1, qrts_map_build_vyl_gen_continue,
                                qrts_map_build_vyl_gen_destroy, maps_from_list_1_vyl_gen_yielding);
}

Term maps_from_keys_2(process* p, Term* args, QrtsCodePtr I)
{
    // Differs from from_list only in argument count, row and start function; continue and destroy
    // are shared.
    return qrts_vyl_trap_driver(p, args, 2, QRTS_MAP_BUILD_UNITS_PER_RED, QRTS_ALC_T_MAP_BIF_TRAP_STATE, 0,
                                BIF_maps_from_keys_2, qrts_map_build_vyl_gen_continue,
                                qrts_map_build_vyl_gen_destroy, maps_from_keys_2_vyl_gen_yielding);
}

Term maps_keys_1(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_vyl_trap_driver(p, args, 1, QRTS_MAP_LIST_UNITS_PER_RED, QRTS_ALC_T_MAP_BIF_TRAP_STATE, 0,
                                BIF_maps_keys_1, qrts_map_list_vyl_gen_continue, qrts_map_list_vyl_gen_destroy,
                                maps_keys_1_vyl_gen_yielding);
}

Term maps_values_1(process* p, Term* args, QrtsCodePtr I)
{
    return qrts_vyl_trap_driver(p, args, 1, QRTS_MAP_LIST_UNITS_PER_RED, QRTS_ALC_T_MAP_BIF_TRAP_STATE, 0,
                                BIF_maps_values_1, qrts_map_list_vyl_gen_continue, qrts_map_list_vyl_gen_destroy,
                                maps_values_1_vyl_gen_yielding);
}

void qrts_init_bif_maps(void)
{
    // Arity 1 matches the single state argument merge_outcome passes.
    qrts_init_trap_export(&maps_merge_trap_export, am_maps, am_merge_trap, 1, maps_merge_trap);
}
