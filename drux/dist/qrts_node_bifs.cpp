// Node BIFs.
#include "drux/dist/qrts_node_bifs.h"

#include "drux/term/qrts_compare_ids.h"

Term node_1(process* p, Term* args, QrtsCodePtr I)
{
    Term id = args[0];
    if (is_internal_pid(id) || is_internal_port(id) || is_internal_ref(id))
        return qrts_this_node->sysname;
    if (is_external(id))
        return external_node(id)->sysname;
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}
