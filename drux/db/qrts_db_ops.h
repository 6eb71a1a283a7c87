// The table implementation interface: DbTableOps, the table of functions
// through which the table front end reaches a table's implementation (the
// hash table db_hash for set, bag and duplicate_bag; the tree db_tree and the
// contention-adapting tree db_catree for ordered_set), its result codes and
// the iteration safety of walks.
//
// Conventions of the slots:
//   - The front end calls a slot with the table locked as the calling
//     built-in function's lock kind says and the access checked, except
//     db_create (the table is not visible yet), db_free_empty_table and
//     db_free_table_continue (unreachable), db_print and db_foreach_offheap
//     (diagnostic walks), and the DbTerm list slots, which touch no table.
//   - Terms given to a slot live on the calling process's heap; terms
//     returned through an out-parameter are built there.
//   - A slot never reports running out of memory (that ends the runtime).
//   - A DbTerm is the implementation's stored form of one object (its
//     node); the DbTerm list slots let the front end copy objects outside
//     the table lock and insert them later. Their layout is the
//     implementation's.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct DbTable;
struct DbElementUpdate;

// Result codes, and what the front end does with them.
#define DB_OK 0                  // success; the out-parameter holds the answer
#define DB_OK_FALSE 1            // success, the answer is false (a list insert_new)
#define DB_ERR_BAD_ITEM (-1)     // badarg
#define DB_ERR_SYSTEM_LIMIT (-3)  // system_limit
#define DB_ERR_BAD_KEY (-4)      // no object with the key (each caller decides)
#define DB_ERR_BAD_PARAM (-5)    // badarg; update_counter: with the cause stored in the process
#define DB_ERR_BAD_PARAM_INFO (-10)  // any other failure; the reason or cause stored in the process
// Any other non-zero code is badarg.

// Iteration safety of the select family.
enum DbIterSafety {
    DB_ITER_FIXED = 0,
    DB_ITER_LOCKED = 1,
    DB_ITER_SAFE = 2,
};

// ORDER MATTERS: the slots in this order, 43 of them.
struct DbTableOps {
    int (*db_create)(process* p, DbTable* tb);
    int (*db_first)(process* p, DbTable* tb, Term* ret);
    int (*db_next)(process* p, DbTable* tb, Term key, Term* ret);
    int (*db_last)(process* p, DbTable* tb, Term* ret);
    int (*db_prev)(process* p, DbTable* tb, Term key, Term* ret);
    // Inserts one object (a set replaces the object of the key). With
    // key_clash_fail and the key present nothing changes: DB_ERR_BAD_KEY.
    // *consumed gets the work the caller charges.
    int (*db_put)(DbTable* tb, Term obj, int key_clash_fail, Sint* consumed);
    int (*db_get)(process* p, DbTable* tb, Term key, Term* ret);
    int (*db_get_element)(process* p, DbTable* tb, Term key, int pos, Term* ret);
    int (*db_member)(DbTable* tb, Term key, Term* ret);
    int (*db_erase)(DbTable* tb, Term key, Term* ret);
    int (*db_erase_object)(DbTable* tb, Term obj, Term* ret);
    int (*db_slot)(process* p, DbTable* tb, Term slot_term, Term* ret);
    int (*db_select_chunk)(process* p, DbTable* tb, Term tid, Term pattern, Sint chunk_size, int reverse, Term* ret,
                           DbIterSafety safety);
    int (*db_select)(process* p, DbTable* tb, Term tid, Term pattern, int reverse, Term* ret, DbIterSafety safety);
    int (*db_select_delete)(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
    int (*db_select_continue)(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
    int (*db_select_delete_continue)(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
    int (*db_select_count)(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
    int (*db_select_count_continue)(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
    int (*db_select_replace)(process* p, DbTable* tb, Term tid, Term pattern, Term* ret, DbIterSafety safety);
    int (*db_select_replace_continue)(process* p, DbTable* tb, Term continuation, Term* ret, DbIterSafety* safety);
    int (*db_take)(process* p, DbTable* tb, Term key, Term* ret);
    // Empties the table in steps: the reductions left, negative while work
    // remains; holder (may be null) gets what the count slot reads.
    Sint (*db_delete_all_objects)(process* p, DbTable* tb, Sint reds, Term* holder);
    Term (*db_delete_all_objects_get_nitems)(process* p, Term holder);
    int (*db_free_empty_table)(DbTable* tb);
    // Frees a deleted table's contents in steps: the reductions left,
    // negative while work remains.
    Sint (*db_free_table_continue)(DbTable* tb, Sint reds);
    void (*db_print)(PrintTarget to, void* to_arg, int show, DbTable* tb);
    void (*db_foreach_offheap)(DbTable* tb, void (*func)(OffHeap*, void*), void* arg);
    // The stored object of the key for an in-place update (created from the
    // default object `obj` when given, else THE_NON_VALUE, and the key is
    // absent): non-zero with the handle filled, the object locked until
    // db_finalize_dbterm.
    int (*db_lookup_dbterm)(process* p, DbTable* tb, Term key, Term obj, DbElementUpdate* handle);
    // Ends the update: with code 0 the changes stay, otherwise a newly
    // created object goes again.
    void (*db_finalize_dbterm)(int code, DbElementUpdate* handle);
    void* (*db_eterm_to_dbterm)(int compressed, int keypos, Term obj);
    void* (*db_dbterm_list_append)(void* last, void* dbterm);
    void* (*db_dbterm_list_remove_first)(void** list);
    int (*db_put_dbterm)(DbTable* tb, void* dbterm, int key_clash_fail, Sint* consumed);
    void (*db_free_dbterm)(int compressed, void* dbterm);
    Term (*db_get_dbterm_key)(DbTable* tb, void* dbterm);
    int (*db_get_binary_info)(process* p, DbTable* tb, Term key, Term* ret);
    int (*db_raw_first)(process* p, DbTable* tb, Term* ret);
    int (*db_raw_next)(process* p, DbTable* tb, Term key, Term* ret);
    int (*db_first_lookup)(process* p, DbTable* tb, Term* ret);
    int (*db_next_lookup)(process* p, DbTable* tb, Term key, Term* ret);
    int (*db_last_lookup)(process* p, DbTable* tb, Term* ret);
    int (*db_prev_lookup)(process* p, DbTable* tb, Term key, Term* ret);
};
static_assert(sizeof(DbTableOps) == 43 * sizeof(void*), "43 slots");

// The three implementations: the hash table (drux/db/qrts_db_hash.h) and the
// two ordered ones.
extern const DbTableOps db_hash;
extern const DbTableOps db_tree;
extern const DbTableOps db_catree;
