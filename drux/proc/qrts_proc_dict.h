// The process dictionary: a process's private key-value store.
//
// The index lives outside the heap (one block per process, memory type
// proc_dict, made by the first put); the keys, values and {Key, Value}
// tuples live on the process's heap, so the collector treats the buckets as
// roots. The index is a linear-hashing table that grows and shrinks one
// bucket at a time. Only the thread running the process touches it, or a
// thread that has the process suspended or holds its main lock.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

struct QrtsHeapFactory;

// Invariants: used slots = home size + split position, where home size is
// (size mask + 1) / 2 and 0 <= split position < home size; used slots <=
// array size; buckets below used slots hold NIL, one boxed {Key, Value}, or
// a proper list of two or more such tuples; buckets from used slots on hold
// NIL. A key lies in bucket hash & size mask, or hash & (size mask >> 1)
// when that is not below used slots.
struct QrtsProcDict {
    Uint32 size_mask;
    Uint32 used_slots;
    Uint32 array_size;
    Uint32 split_pos;
    Uint64 num_elements;
    Term data[1];
};

// put/2 and the like, as built-in functions: args[0], args[1] are the
// arguments. put returns the previous value or undefined.
Term put_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term get_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term get_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term get_keys_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term get_keys_1(process* p, Term* args, QrtsCodePtr I = nullptr);
Term erase_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term erase_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// The buckets, as roots for the collector (none without a dictionary).
QRTS_FORCE_INLINE Term* qrts_pd_buckets(process* p, Uint* count)
{
    QrtsProcDict* pd = p->dictionary;
    *count = pd ? pd->used_slots : 0;
    return pd ? pd->data : nullptr;
}

// A list of copies of all stored tuples, built through the factory; NIL
// without a dictionary.
Term qrts_dictionary_copy(QrtsHeapFactory* factory, QrtsProcDict* pd);
// Prints "[" the tuples with %T separated by "," "]".
void qrts_dictionary_dump(PrintTarget to, void* arg, QrtsProcDict* pd);
// Calls fn for every stored tuple.
void qrts_deep_dictionary_dump(PrintTarget to, void* arg, QrtsProcDict* pd, void (*fn)(PrintTarget, void*, Term));
// Bytes of the index: 32 + 8 * (array size - 1); 0 without one.
Uint qrts_dicts_mem_size(process* p);
// Frees the index (process exit).
void qrts_erase_dicts(process* p);
