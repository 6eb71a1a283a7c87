// The hash table's operations on one key or one object: insert (also of a
// prepared node), lookup, member, element read, delete by key, delete one
// object, take, the in-place update, and the prepared nodes of list inserts.
//
// Each operation takes the stripe lock of its key's hash value, computes the
// slot under it, works on that slot's chain only, releases the lock, and
// only then grows or shrinks the table and frees removed nodes; an insert
// under stripe locks makes its node before it takes the lock. A node
// matches a key when its 63-bit hash value equals the key's and its key is
// the same term. The insert itself is inline in qrts_db_hash_put.h.
#include "drux/db/qrts_db_hash_put.h"
#include "drux/term/qrts_term_build.h"

static bool hash_has_live_key(DbTable* tb, const HashObject* b, UWord hval, Term key)
{
    return !hash_is_pseudo_deleted(b) && hash_has_key(tb, b, hval, key);
}

// Whether the node's object equals obj (a tuple on a heap) exactly.
static bool hash_node_equals(DbTable* tb, HashObject* b, Term obj)
{
    return tb->compressed ? db_eq_comp(tb, obj, &b->dbterm) != 0 : qrts_eq(make_boxed(b->dbterm.tpl), obj);
}

HashObject* hash_replace_object(DbTable* tb, HashObject* b, Term obj)
{
    return (HashObject*)(tb->compressed ? db_store_term_comp(tb, tb->keypos, &b->dbterm, HASH_OBJ_OFFSET, obj)
                                         : db_store_term_sized(tb, &b->dbterm, HASH_OBJ_OFFSET, tuple_val(obj)));
}

void hash_free_nodes(DbTable* tb, HashObject* b)
{
    while (b) {
        HashObject* next = b->next;
        db_free_term(tb, b, HASH_OBJ_OFFSET);
        b = next;
    }
}

// After n objects were removed under lck: counts, releases it, shrinks.
static void hash_uncount_unlock_and_shrink(DbTable* tb, BucketLock* lck, UWord hval, Sint n)
{
    hash_count_objects(tb, hval, -n);
    Sint estimate = hash_estimated_count(tb, hval);
    hash_wunlock(lck);
    shrink(tb, estimate);
}

// After `removed` objects were taken out under lck, their unlinked nodes
// on the list `dead`: counts them, releases the lock, shrinks when anything
// went, and frees the nodes once the lock is free.
static void hash_end_removal(DbTable* tb, BucketLock* lck, UWord hval, Sint removed, HashObject* dead)
{
    if (removed)
        hash_uncount_unlock_and_shrink(tb, lck, hval, removed);
    else
        hash_wunlock(lck);
    hash_free_nodes(tb, dead);
}

// Whether a node about to be removed may stay as a pseudo-deleted node:
// the table is fixed by others and the slot got recorded.
static bool hash_may_pseudo_delete(DbTable* tb, UWord ix)
{
    return hash_is_fixed(tb) && hash_add_deleted_slot(tb, ix, 0);
}

// ---------------------------------------------------------------------------
// Inserting

QRTS_NOINLINE int hash_put_bag(DbTable* tb, Term obj, HashObject* prepared, int key_clash_fail, Sint* consumed,
                               BucketLock* lck, UWord hval, HashObject** bp)
{
    Term key = tuple_val(obj)[tb->keypos];
    HashObject* b = *bp;
    if (key_clash_fail) {
        for (HashObject* q = b; q && hash_has_key(tb, q, hval, key); q = q->next) {
            if (!hash_is_pseudo_deleted(q)) {
                hash_wunlock(lck);
                return DB_ERR_BAD_KEY;
            }
        }
    } else if (tb->type_flags & DB_BAG) {
        // An equal object is there already: nothing is stored; a
        // pseudo-deleted one lives again, at the front of its key's run.
        for (HashObject **qp = bp, *q = b; q && hash_has_key(tb, q, hval, key); qp = &q->next, q = q->next) {
            if (!hash_node_equals(tb, q, obj)) {
                ++*consumed;
                continue;
            }
            if (hash_is_pseudo_deleted(q)) {
                hash_count_objects(tb, hval, 1);
                q->hvalue = hval;
                if (q != b) {
                    *qp = q->next;
                    q->next = b;
                    *bp = q;
                }
            }
            hash_wunlock(lck);
            if (prepared)
                db_free_term(tb, prepared, HASH_OBJ_OFFSET);
            return DB_OK;
        }
    }
    // A new node in front of the key's run, so that a key's nodes stay
    // together, newest first.
    HashObject* q = prepared ? prepared : hash_new_node(tb, obj, hval);
    q->next = b;
    *bp = q;
    hash_count_objects(tb, hval, 1);
    hash_unlock_and_grow(tb, lck, hval);
    return DB_OK;
}

int db_put_hash(DbTable* tb, Term obj, int key_clash_fail, Sint* consumed)
{
    return hash_put(tb, obj, nullptr, key_clash_fail, consumed);
}

int db_put_dbterm_hash(DbTable* tb, void* dbterm, int key_clash_fail, Sint* consumed)
{
    HashObject* prepared = (HashObject*)dbterm;
    Uint bytes = db_term_size(tb, prepared, HASH_OBJ_OFFSET);
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)bytes);
    // A compressed bag compares the node's object in expanded form.
    // (A set reads only the key, a plain term in both layouts.)
    DbTerm* expanded = nullptr;
    Term obj = make_boxed(prepared->dbterm.tpl);
    if (tb->compressed && !(tb->type_flags & DB_SET)) {
        expanded = db_alloc_tmp_uncompressed(tb, &prepared->dbterm);
        obj = make_boxed(expanded->tpl);
    }
    int res = hash_put(tb, obj, prepared, key_clash_fail, consumed);
    if (expanded)
        db_free_tmp_uncompressed(expanded);
    if (res == DB_ERR_BAD_KEY)
        qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)bytes);
    return res;
}

// ---------------------------------------------------------------------------
// Reading

// The first live node of the key in its slot's chain, or null.
static HashObject* hash_find_live(DbTable* tb, UWord ix, UWord hval, Term key)
{
    for (HashObject* b = *hash_slot_head(tb, ix); b; b = b->next)
        if (hash_has_live_key(tb, b, hval, key))
            return b;
    return nullptr;
}

// The list of copies of the live objects of the key's run starting at
// first, in insertion order.
static Term hash_collect_key_objects(process* p, DbTable* tb, HashObject* first, UWord hval, Term key)
{
    Uint words = 0;
    for (HashObject* b = first; b && hash_has_key(tb, b, hval, key); b = b->next)
        if (!hash_is_pseudo_deleted(b))
            words += b->dbterm.size + 2;
    Term* hp = qrts_halloc(p, words, 0);
    Term* end = hp + words;
    Term list = NIL;
    for (HashObject* b = first; b && hash_has_key(tb, b, hval, key); b = b->next) {
        if (hash_is_pseudo_deleted(b))
            continue;
        Term copy = db_copy_object_from_qts(tb, p, &b->dbterm, &hp);
        list = CONS(hp, copy, list);
        hp += 2;
    }
    qrts_hrelease(p, end, hp);
    return list;
}

int db_get_hash(process* p, DbTable* tb, Term key, Term* ret)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_rlock_slot(tb, hval);
    HashObject* b = hash_find_live(tb, hash_slot_of(tb, hval), hval, key);
    *ret = b ? hash_collect_key_objects(p, tb, b, hval, key) : NIL;
    hash_runlock(lck);
    return DB_OK;
}

int db_member_hash(DbTable* tb, Term key, Term* ret)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_rlock_slot(tb, hval);
    *ret = hash_find_live(tb, hash_slot_of(tb, hval), hval, key) ? am_true : am_false;
    hash_runlock(lck);
    return DB_OK;
}

// The binaries of every node of the key, pseudo-deleted ones too. The run
// is newest first and each node's tuples go in front of those built before,
// so the oldest node's come first.
int db_get_binary_info_hash(process* p, DbTable* tb, Term key, Term* ret)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_rlock_slot(tb, hval);
    HashObject* first = *hash_find_link(tb, hash_slot_of(tb, hval), hval, key);
    Uint words = 0;
    for (HashObject* b = first; b && hash_has_key(tb, b, hval, key); b = b->next)
        qrts_bld_bin_list(nullptr, &words, b->dbterm.first_oh, NIL);
    Term list = NIL;
    if (words) {
        Term* hp = qrts_halloc(p, words, 0);
        for (HashObject* b = first; b && hash_has_key(tb, b, hval, key); b = b->next)
            list = qrts_bld_bin_list(&hp, nullptr, b->dbterm.first_oh, list);
    }
    hash_runlock(lck);
    *ret = list;
    return DB_OK;
}

int db_get_element_hash(process* p, DbTable* tb, Term key, int pos, Term* ret)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_rlock_slot(tb, hval);
    HashObject* first = hash_find_live(tb, hash_slot_of(tb, hval), hval, key);
    int res = DB_OK;
    if (!first) {
        res = DB_ERR_BAD_KEY;
    } else if (tb->type_flags & DB_SET) {
        if ((Uint)pos > arityval(first->dbterm.tpl[0])) {
            res = DB_ERR_BAD_ITEM;
        } else {
            Term* hp;
            *ret = db_copy_element_from_qts(tb, p, &first->dbterm, (Uint)pos, &hp, 0);
        }
    } else {
        for (HashObject* b = first; b && hash_has_key(tb, b, hval, key); b = b->next)
            if (!hash_is_pseudo_deleted(b) && (Uint)pos > arityval(b->dbterm.tpl[0]))
                res = DB_ERR_BAD_ITEM;
        if (res == DB_OK) {
            // Prepending in chain order (newest first) gives insertion order.
            Term list = NIL;
            for (HashObject* b = first; b && hash_has_key(tb, b, hval, key); b = b->next) {
                if (hash_is_pseudo_deleted(b))
                    continue;
                Term* hp;
                Term copy = db_copy_element_from_qts(tb, p, &b->dbterm, (Uint)pos, &hp, 2);
                list = CONS(hp, copy, list);
            }
            *ret = list;
        }
    }
    hash_runlock(lck);
    return res;
}

// ---------------------------------------------------------------------------
// Removing

int db_erase_hash(DbTable* tb, Term key, Term* ret)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_wlock_slot(tb, hval);
    UWord ix = hash_slot_of(tb, hval);
    HashObject** bp = hash_slot_head(tb, ix);
    HashObject* dead = nullptr;
    Sint removed = 0;
    while (HashObject* b = *bp) {
        if (!hash_has_key(tb, b, hval, key)) {
            if (removed)
                break;
            bp = &b->next;
            continue;
        }
        if (!hash_is_pseudo_deleted(b)) {
            removed++;
            if (removed == 1 && hash_may_pseudo_delete(tb, ix)) {
                b->hvalue |= HASH_PSEUDO_DELETED;
            } else {
                *bp = b->next;
                b->next = dead;
                dead = b;
                continue;
            }
        }
        bp = &b->next;
    }
    hash_end_removal(tb, lck, hval, removed, dead);
    *ret = am_true;
    return DB_OK;
}

int db_erase_object_hash(DbTable* tb, Term obj, Term* ret)
{
    Term key = tuple_val(obj)[tb->keypos];
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_wlock_slot(tb, hval);
    UWord ix = hash_slot_of(tb, hval);
    HashObject** bp = hash_slot_head(tb, ix);
    HashObject* dead = nullptr;
    Sint removed = 0;
    bool in_run = false;
    bool live_seen = false;
    while (HashObject* b = *bp) {
        if (!hash_has_key(tb, b, hval, key)) {
            if (in_run)
                break;
            bp = &b->next;
            continue;
        }
        in_run = true;
        if (hash_is_pseudo_deleted(b)) {
            bp = &b->next;
            continue;
        }
        bool first_live = !live_seen;
        live_seen = true;
        if (!hash_node_equals(tb, b, obj)) {
            bp = &b->next;
            continue;
        }
        removed++;
        if (first_live && hash_may_pseudo_delete(tb, ix)) {
            b->hvalue |= HASH_PSEUDO_DELETED;
            bp = &b->next;
        } else {
            *bp = b->next;
            b->next = dead;
            dead = b;
        }
        if (!(tb->type_flags & DB_DUPLICATE_BAG))
            break;
    }
    hash_end_removal(tb, lck, hval, removed, dead);
    *ret = am_true;
    return DB_OK;
}

int db_take_hash(process* p, DbTable* tb, Term key, Term* ret)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_wlock_slot(tb, hval);
    UWord ix = hash_slot_of(tb, hval);
    HashObject** bp = hash_slot_head(tb, ix);
    while (*bp && !hash_has_live_key(tb, *bp, hval, key))
        bp = &(*bp)->next;
    if (!*bp) {
        hash_wunlock(lck);
        *ret = NIL;
        return DB_OK;
    }
    *ret = hash_collect_key_objects(p, tb, *bp, hval, key);
    // From the first live node to the end of the run everything goes; the
    // first may stay pseudo-deleted for the fixation.
    HashObject* dead = nullptr;
    Sint removed = 0;
    if (hash_may_pseudo_delete(tb, ix)) {
        (*bp)->hvalue |= HASH_PSEUDO_DELETED;
        removed++;
        bp = &(*bp)->next;
    }
    while (HashObject* b = *bp) {
        if (!hash_has_key(tb, b, hval, key))
            break;
        if (!hash_is_pseudo_deleted(b))
            removed++;
        *bp = b->next;
        b->next = dead;
        dead = b;
    }
    hash_end_removal(tb, lck, hval, removed, dead);
    return DB_OK;
}

// ---------------------------------------------------------------------------
// The in-place update

int db_lookup_dbterm_hash(process* p, DbTable* tb, Term key, Term obj, DbElementUpdate* handle)
{
    UWord hval = hash_key_value(key);
    BucketLock* lck = hash_wlock_slot(tb, hval);
    HashObject** bp = hash_find_link(tb, hash_slot_of(tb, hval), hval, key);
    HashObject* b = *bp;
    Uint32 flags = 0;
    if (!b || hash_is_pseudo_deleted(b)) {
        if (is_non_value(obj) || arityval(*tuple_val(obj)) < (Uint)tb->keypos) {
            hash_wunlock(lck);
            return 0;
        }
        // The default with the key in its place, as a temporary on the heap.
        Term* src = tuple_val(obj);
        Uint words = arityval(src[0]) + 1;
        Term* hp = qrts_halloc(p, words, 0);
        for (Uint i = 0; i < words; i++)
            hp[i] = src[i];
        hp[tb->keypos] = key;
        Term tmp = make_boxed(hp);
        if (!b) {
            b = hash_new_node(tb, tmp, hval);
            b->next = nullptr;
            *bp = b;
            flags = DB_NEW_OBJECT | DB_NEW_UNCOUNTED;
        } else {
            b = hash_replace_object(tb, b, tmp);
            b->hvalue = hval;
            *bp = b;
            hash_count_objects(tb, hval, 1);
            flags = DB_NEW_OBJECT;
        }
        qrts_hrelease(p, hp + words, hp);
    }
    handle->tb = tb;
    handle->dbterm = &b->dbterm;
    handle->bp = (void**)bp;
    handle->new_size = b->dbterm.size;
    handle->flags = flags;
    handle->lck = lck;
    return 1;
}

void db_finalize_dbterm_hash(int code, DbElementUpdate* handle)
{
    DbTable* tb = handle->tb;
    HashObject** bp = (HashObject**)handle->bp;
    BucketLock* lck = (BucketLock*)handle->lck;
    UWord hval = hash_value_of(*bp);
    // The object is rebuilt whenever it was changed, also by an update that
    // failed after it began: no object keeps pointers into the caller's heap.
    HashObject* dead = nullptr;
    if (handle->flags & DB_MUST_RESIZE) {
        dead = *bp;
        db_finalize_resize(handle, HASH_OBJ_OFFSET);
        dead->next = nullptr;
    }
    HashObject* b = *bp;
    if (code != DB_OK && (handle->flags & DB_NEW_OBJECT)) {
        // The object made from the default goes again.
        if (hash_may_pseudo_delete(tb, hash_slot_of(tb, hval))) {
            b->hvalue |= HASH_PSEUDO_DELETED;
        } else {
            *bp = b->next;
            b->next = dead;
            dead = b;
        }
        if (handle->flags & DB_NEW_UNCOUNTED)
            hash_wunlock(lck);
        else
            hash_uncount_unlock_and_shrink(tb, lck, hval, 1);
    } else if (handle->flags & DB_NEW_UNCOUNTED) {
        hash_count_objects(tb, hval, 1);
        hash_unlock_and_grow(tb, lck, hval);
    } else {
        hash_wunlock(lck);
    }
    hash_free_nodes(tb, dead);
}

// ---------------------------------------------------------------------------
// Prepared nodes of list inserts, made outside any table

void* db_eterm_to_dbterm_hash(int compressed, int keypos, Term obj)
{
    HashObject* b = (HashObject*)(compressed ? db_store_term_comp(nullptr, keypos, nullptr, HASH_OBJ_OFFSET, obj)
                                             : db_store_term(nullptr, nullptr, HASH_OBJ_OFFSET, obj));
    b->next = nullptr;
    return b;
}

void* db_dbterm_list_append_hash(void* last, void* dbterm)
{
    ((HashObject*)last)->next = (HashObject*)dbterm;
    return dbterm;
}

void* db_dbterm_list_remove_first_hash(void** list)
{
    HashObject* first = (HashObject*)*list;
    if (first) {
        *list = first->next;
        first->next = nullptr;
    }
    return first;
}

void db_free_dbterm_hash(int compressed, void* dbterm)
{
    db_free_term_no_tab(compressed, dbterm, HASH_OBJ_OFFSET);
}

Term db_get_dbterm_key_hash(DbTable* tb, void* dbterm)
{
    return ((HashObject*)dbterm)->dbterm.tpl[tb->keypos];
}
