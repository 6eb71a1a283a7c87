// STAND-IN for the ordered_set implementations, the tree and the
// contention-adapting tree (drux/db/qrts_db_ops.h); this file goes when
// they are built.
//
// Creating an ordered_set table fails with notsup; since no such table ever
// exists, no other slot of theirs is ever reached.
#include "drux/db/qrts_db_ops.h"

static int db_create_ordered_notsup(process* p, DbTable* tb)
{
    p->fail_reason = QRTS_FREASON_NOTSUP;
    return DB_ERR_BAD_PARAM_INFO;
}

// Every other slot null.
static DbTableOps db_ordered_standin(void)
{
    DbTableOps ops{};
    ops.db_create = db_create_ordered_notsup;
    return ops;
}

const DbTableOps db_tree = db_ordered_standin();
const DbTableOps db_catree = db_ordered_standin();
