// Stored objects: every object a term table holds is a DbTerm, a private
// copy of the stored tuple in table memory that owns its own off-heap
// references. The implementations allocate one block per object: their node
// header (`offset` bytes, fixed per implementation) followed by the DbTerm,
// and fill, resize, read, compare and free it only through this module.
//
// Flat layout (the default): tuple word 0 the header (arity N), words 1..N
// the elements. An immediate element sits in its slot; each compound
// element is copied flat into the words after word N, in element order, as
// one contiguous run, and its slot points at the copy; the shared empty
// tuple takes no words (its slot keeps the global literal). The flat copy
// puts a list cell whose head is immediate at the far end of its run, so an
// element's root is not always at its run's start: an element's size is
// measured (size_object_x), never derived from addresses. Block: offset + 8
// * (size + 2) bytes.
//
// Compressed layout (tables made with `compressed`): word 0 the header,
// word `keypos` the key, copied as a plain term into the words right after
// word N + 1, which holds the block's total bytes (node header included).
// Every other compound element is encoded in the tables' internal external
// format, the encodings back to back behind the key copy, and its slot holds
// the encoding's byte offset from tpl[0] shifted left by 2 (tag 00, never a
// term's). size is the flat size of the tuple that was stored (the words an
// expanded copy needs). The key stays a plain term so that hashing and
// comparing keys never decode anything.
//
// Memory: every allocation, growth, shrink and free of a block changes the
// table's memory counter by its bytes (nothing when no table is given).
// Objects are written only under the object's write lock (the table's, or
// the bucket's of fine-grained tables); reads happen under at least a read
// lock.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct DbTable;

struct DbTerm {
    QrtsOffHeapHeader* first_oh;  // the object's off-heap list
    Uint size;                    // flat size in words of the stored tuple
    Term tpl[];                   // the tuple, laid out as above
};
static_assert(sizeof(DbTerm) == 16, "two head words before the tuple");

// The state of one in-place update (update_element, update_counter): filled
// by the implementation's db_lookup_dbterm, changed here, finished by its
// db_finalize_dbterm (which calls db_finalize_resize).
#define DB_MUST_RESIZE 0x1    // the object must be rebuilt
#define DB_NEW_OBJECT 0x2     // the lookup created the object from a default
#define DB_NEW_UNCOUNTED 0x4  // the hash table's: the created object is not counted yet

struct DbElementUpdate {
    DbTable* tb;
    DbTerm* dbterm;   // the object; a temporary expanded copy of a compressed one
    void** bp;        // where the implementation keeps the pointer to the block
    Uint new_size;    // the object's flat size after the changes so far
    Uint32 flags;     // DB_MUST_RESIZE, DB_NEW_OBJECT, DB_NEW_UNCOUNTED
    void* lck;        // the implementation's: the lock it holds until finalize
    void* lck_parent;  // the contention-adapting tree's: the locked base node's parent
    int lck_depth;     // and its route depth
};

// ---------------------------------------------------------------------------
// Storing and freeing. tb may be null for an object of no table yet: no
// accounting then.

// Bytes of the block of a flat object of `size` words behind `offset`
// bytes of node header.
QRTS_FORCE_INLINE Uint db_flat_bytes(Uint offset, Uint size) { return offset + sizeof(DbTerm) + sizeof(Term) * size; }

// Copies the tuple in the flat layout into a new block, or into the block of
// old (resized when the size differs; the node header is kept). Returns the
// block. A new object only: db_store_new_term (qrts_db_term_store.h), inline.
void* db_store_term(DbTable* tb, DbTerm* old, Uint offset, Term tuple);
// The same for any tuple (src its tuple's words), sizing every element.
void* db_store_term_sized(DbTable* tb, DbTerm* old, Uint offset, const Term* src);
// The same in the compressed layout.
void* db_store_term_comp(DbTable* tb, int keypos, DbTerm* old, Uint offset, Term tuple);
// Releases the object's off-heap references, uncounts and frees the block.
void db_free_term(DbTable* tb, void* block, Uint offset);
void db_free_term_no_tab(int compressed, void* block, Uint offset);
// Bytes of the whole block.
Uint db_term_size(DbTable* tb, void* block, Uint offset);
// Releases the off-heap list of a compressed object.
void db_cleanup_offheap_comp(DbTerm* obj);

// ---------------------------------------------------------------------------
// Reading

// Writes the expanded tuple of a compressed object at *hpp (obj->size words)
// and advances it; off-heap objects go to oh.
Term db_copy_from_comp(DbTable* tb, DbTerm* obj, Term** hpp, OffHeap* oh);
// The whole stored tuple copied onto p's heap at *hpp (obj->size words, which
// the caller took); *hpp advances past it.
Term db_copy_object_from_qts(DbTable* tb, process* p, DbTerm* obj, Term** hpp);
// Element pos copied onto p's heap; on return *hpp points at `extra` words
// reserved for the caller right behind the copy.
Term db_copy_element_from_qts(DbTable* tb, process* p, DbTerm* obj, Uint pos, Term** hpp, Uint extra);
// Heap words the element takes (0 for an immediate or the empty tuple);
// flat layout only.
Uint db_element_size(DbTerm* obj, Uint pos);
// Whether the term equals the compressed object exactly.
int db_eq_comp(DbTable* tb, Term obj, DbTerm* dbterm);
// A temporary expanded copy of a compressed object (memory type tmp), in one
// block; released with db_free_tmp_uncompressed.
DbTerm* db_alloc_tmp_uncompressed(DbTable* tb, DbTerm* org);
void db_free_tmp_uncompressed(DbTerm* obj);
// Element keypos of a tuple of at least that arity, else THE_NON_VALUE.
Term db_getkey(int keypos, Term obj);

// ---------------------------------------------------------------------------
// Updating in place (the object locked for writing)

Term db_do_read_element(DbElementUpdate* upd, Sint pos);
// Stores value (a term on the caller's heap) as element pos.
void db_do_update_element(DbElementUpdate* upd, Sint pos, Term value);
// Rebuilds the object into a new block when DB_MUST_RESIZE is set and stores
// it through upd->bp; the old block stays valid until the implementation
// frees it.
void db_finalize_resize(DbElementUpdate* upd, Uint offset);

// The sum of two integers, built at *hpp when a bignum (advancing it): the
// non-value when an operand is not an integer, NIL when the sum is too large
// to represent. *hpp needs room for the larger operand's digits + 2 words.
Term db_add_counter(Term** hpp, Term counter, Term incr);

// ---------------------------------------------------------------------------
// Predicates on match patterns

// Whether a map occurs inside the term's lists and tuples.
bool db_has_map(Term t);
// False when a match variable ('$' and decimal digits), '_' or a map occurs
// inside the term's lists and tuples.
bool db_is_fully_bound(Term t);
