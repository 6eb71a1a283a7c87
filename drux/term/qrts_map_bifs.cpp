// Map guard BIFs.
#include "drux/term/qrts_map_bifs.h"

#include "drux/term/qrts_map.h"

// Fails with {Reason, value}: badmap with the map, badkey with the key.
static Term fail_with(process* p, UWord reason, Term value)
{
    p->fail_reason = reason;
    p->fvalue = value;
    return THE_NON_VALUE;
}

Term map_size_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint size = qrts_map_size(args[0]);
    if (size < 0)
        return fail_with(p, QRTS_FREASON_BADMAP, args[0]);
    return make_small(size);
}

Term map_get_2(process* p, Term* args, QrtsCodePtr I)
{
    Term key = args[0], map = args[1];
    if (qrts_map_size(map) < 0)
        return fail_with(p, QRTS_FREASON_BADMAP, map);
    const Term* value = qrts_maps_get(key, map);
    if (!value)
        return fail_with(p, QRTS_FREASON_BADKEY, key);
    return *value;
}
