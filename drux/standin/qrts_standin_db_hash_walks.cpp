// STAND-IN for the hash table's walks (drux/db/qrts_db_hash.h): first and
// next, raw walks, slots, the select family, emptying a table, printing,
// and off-heap walks; this file goes when they are built.
//
// The built-in functions that reach these slots are not in the built-in
// function table yet (their rows fail with notsup), so only a path that
// exists with the walks (a pending delete of all objects, a debug walk) can
// reach one: it ends the runtime.
#include "drux/db/qrts_db_hash.h"
#include "sys/posix/qrts_exit.h"

#define DB_HASH_WALKS_MISSING QRTS_INTERNAL_ERROR("the hash table's walks are not implemented")

int db_first_hash(process* p, DbTable* tb, Term* ret) { DB_HASH_WALKS_MISSING; }
int db_next_hash(process* p, DbTable* tb, Term key, Term* ret) { DB_HASH_WALKS_MISSING; }
int db_slot_hash(process* p, DbTable* tb, Term slot_term, Term* ret) { DB_HASH_WALKS_MISSING; }
int db_select_chunk_hash(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                         DbIterSafety safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_hash(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_delete_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_delete_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_count_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_count_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_replace_hash(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety)
{
    DB_HASH_WALKS_MISSING;
}
int db_select_replace_continue_hash(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety)
{
    DB_HASH_WALKS_MISSING;
}
Sint db_delete_all_objects_hash(process* p, DbTable* tb, Sint reds, Term* holder) { DB_HASH_WALKS_MISSING; }
Term db_delete_all_objects_get_nitems_hash(process* p, Term holder) { DB_HASH_WALKS_MISSING; }
void db_print_hash(PrintTarget to, void* to_arg, int show, DbTable* tb) { DB_HASH_WALKS_MISSING; }
void db_foreach_offheap_hash(DbTable* tb, void (*func)(OffHeap*, void*), void* arg) { DB_HASH_WALKS_MISSING; }
int db_raw_first_hash(process* p, DbTable* tb, Term* ret) { DB_HASH_WALKS_MISSING; }
int db_raw_next_hash(process* p, DbTable* tb, Term key, Term* ret) { DB_HASH_WALKS_MISSING; }
int db_first_lookup_hash(process* p, DbTable* tb, Term* ret) { DB_HASH_WALKS_MISSING; }
int db_next_lookup_hash(process* p, DbTable* tb, Term key, Term* ret) { DB_HASH_WALKS_MISSING; }
