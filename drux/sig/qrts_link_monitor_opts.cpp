// Link and monitor option lists.
#include "drux/sig/qrts_link_monitor_opts.h"

#include "drux/sig/qrts_monitor_link.h"
#include "drux/term/qrts_atom.h"

// Both parsers walk the list cell by cell, gather flag bits in a signed result and give up with -1
// at the first element they do not accept.
Sint qrts_link_opts(Term options, Uint32* clear)
{
    Sint bits = 0;
    Term l = options;
    for (; is_list(l); l = CDR(list_val(l))) {
        if (CAR(list_val(l)) != am_priority)
            return -1;
        bits = QRTS_MLF_PRIORITY;
    }
    // Also catches options that is no list at all, since the loop then never runs.
    if (l != NIL)
        return -1;
    // Written only once the whole list is accepted; on -1 the caller's value stays untouched.
    if (clear)
        *clear = bits ? 0 : QRTS_MLF_PRIORITY;
    return bits;
}

// Unlike *clear above, *tag is written even on failure: a bad element after {tag, T} returns -1
// with T already stored.
Sint qrts_monitor_opts(Term options, Term* tag)
{
    static const struct {
        Term mode;
        Uint32 bits;
    } alias_modes[] = {{am_explicit_unalias, QRTS_MLF_ALIAS_UNALIAS},
                       {am_demonitor, QRTS_MLF_ALIAS_DEMONITOR},
                       {am_reply_demonitor, QRTS_MLF_ALIAS_REPLY_DEMONITOR}};
    Sint bits = 0;
    *tag = 0;
    Term l = options;
    for (; is_list(l); l = CDR(list_val(l))) {
        Term opt = CAR(list_val(l));
        if (opt == am_priority) {
            bits |= QRTS_MLF_PRIORITY;
            continue;
        }
        if (!is_tuple_arity(opt, 2))
            return -1;
        Term key = tuple_val(opt)[1], value = tuple_val(opt)[2];
        if (key == am_tag) {
            *tag = value;
            continue;
        }
        if (key != am_alias)
            return -1;
        Sint mode = -1;
        for (const auto& m : alias_modes)
            if (value == m.mode)
                mode = m.bits;
        if (mode < 0)
            return -1;
        // Drops the earlier alias mode but keeps priority: {alias, demonitor} then {alias,
        // explicit_unalias} leaves only QRTS_MLF_ALIAS_UNALIAS.
        bits = (bits & ~(Sint)QRTS_MLF_ALIAS_MASK) | mode;
    }
    if (l != NIL)
        return -1;
    return bits;
}
