// Persistent terms: a node-wide key-value store built for reads. A get finds
// the value without a lock and hands out the stored term itself, which lives
// in a literal area of its own (one per pair), so reading a large value
// costs nothing. Updates are serialised by one update permission, made
// visible to every thread only after thread progress (the updating process
// waits, suspended, until then), and a replaced or erased pair is released
// only after a second thread progress.
//
// The store is an open-addressing hash table (linear probing over the
// internal hash), at most half full so that every probe ends at an empty
// slot. It is changed in place only by single-slot stores that keep every
// probe chain intact (filling an empty slot, replacing a pair by one of the
// same key, clearing a slot whose next slot is empty); any other change
// builds a new table, in slices bounded by the caller's reductions, and
// publishes it whole.
#pragma once

#include "drux/load/qrts_literal_area.h"
#include "drux/qmb_process.h"
#include "drux/term/qrts_code_info.h"

// persistent_term:put(Key, Value) -> ok; put_new(Key, Value) -> ok, badarg
// when Key holds a different value.
Term persistent_term_put_2(process* p, Term* args, QrtsCodePtr I);
Term persistent_term_put_new_2(process* p, Term* args, QrtsCodePtr I);
// get(Key): the value, badarg when absent; get(Key, Default).
Term persistent_term_get_1(process* p, Term* args, QrtsCodePtr I);
Term persistent_term_get_2(process* p, Term* args, QrtsCodePtr I);
// get(): [{Key, Value}] of every pair (keys copied, values shared).
Term persistent_term_get_0(process* p, Term* args, QrtsCodePtr I);
// erase(Key): true when Key was stored, else false.
Term persistent_term_erase_1(process* p, Term* args, QrtsCodePtr I);
// info(): #{count => Pairs, memory => Bytes}.
Term persistent_term_info_0(process* p, Term* args, QrtsCodePtr I);
// qrts_internal:erase_persistent_terms(): erases every pair; true.
Term qrts_internal_erase_persistent_terms_0(process* p, Term* args, QrtsCodePtr I);

// The value stored under key, or THE_NON_VALUE; lock-free like get/1.
Term qrts_persistent_term_get(Term key);

// #{table => Slots} of the current table, on c_p's heap.
Term qrts_debug_persistent_term_xtra_info(process* c_p);

// The off-heap walk of the node reference census, run while thread
// progress is blocked: calls fn once with a temporary off-heap head of each
// literal area that a stored pair, or one not yet freed, owns (in the
// current table, on the release list, in tables still waiting to be
// published), then of each area on its way out through the literal area
// collector; each area once.
void qrts_debug_foreach_persistent_term_off_heap(QrtsLiteralAreaOffHeapFn fn, void* arg);

// The literal areas of the stored pairs, for the crash dump: filled by
// qrts_init_persistent_dumping just before one is written (the table is not
// used again afterwards; the runtime ends after the dump).
extern QrtsLiteralArea** qrts_persistent_areas;
extern Uint qrts_num_persistent_areas;
void qrts_init_persistent_dumping(void);

// Start-up: the locks, the empty table, the trap exports.
void qrts_init_bif_persistent_term(void);
