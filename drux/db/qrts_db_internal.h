// What the files of the table front end share among themselves.
#pragma once

#include "drux/db/qrts_db.h"

// The named-table registry (drux/db/qrts_db_names.cpp): the table
// registered under name (the caller holds the name's bucket lock), and the
// start-up of `buckets` buckets.
DbTable* db_name_lookup(Term name);
void db_names_init(Uint buckets);

// The table a table id's binary stands for; null once it was deleted.
DbTable* db_tid_binary_table(MagicBinary* tid_binary);
// What db_find_table does when status lacks the access asked for (tb locked
// as kind says): tb when the owner or a super user may go on, else null
// with the lock released and *freason badarg (the cause in p) or TRAP (the
// caller helped a pending operation and repeats its call).
DbTable* db_lacking_access(process* p, DbTable* tb, DbLockKind kind, Uint* freason);

// A new table id's binary for tb, of which the table holds one reference.
MagicBinary* db_make_tid_binary(DbTable* tb);
// Links tb at the end of the calling scheduler's list (one more reference).
void db_sched_list_add(QrtsSchedulerData* esdp, DbTable* tb);

// Fails the calling built-in function with badarg carrying the cause atom.
QRTS_FORCE_INLINE Term db_badarg_cause(process* p, Term cause)
{
    p->fvalue = cause;
    p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
    return THE_NON_VALUE;
}

QRTS_FORCE_INLINE Term db_fail(process* p, Uint freason)
{
    p->fail_reason = freason;
    return THE_NON_VALUE;
}

// Drops the table's reference to the state of an unfinished list insert,
// if it has one; the caller holds the table's write lock.
void db_release_insert_state(DbTable* tb);

// A list insert of qts:insert/2 (insert_new 0) or qts:insert_new/2 (1):
// list_or_cont is a list of two or more objects, or the continuation of an
// insert that yielded (drux/db/qrts_db_insert_list.cpp).
Term qts_insert_list(process* p, Term tab, Term list_or_cont, int insert_new);
