// The garbage collector: each process's generational copying collector, the
// special collections built from it (literal copies, hibernation), the
// release of a process's young generation, and the collector's statistics
// and information.
//
// Generations of a process (fields of process, drux/qmb_process.h):
//   young  heap..htop (terms) and stop..hend (stack) in one block of
//          heap_size words; below high_mark lies the mature part (it
//          survived one collection); heap_frags and msg_frags belong to it;
//   old    old_heap..old_top in a block ending at old_end, or none (all
//          null) after a major collection until a minor one needs it;
//   parked while a collection is postponed, parked_heap is the abandoned
//          young block and heap..hend a small area in a heap fragment; the
//          word just past hend holds the abandoned block's high-water mark.
// A minor collection copies the live young data into a fresh block and
// promotes the mature part into the old heap; a major one copies everything
// live into one fresh block and frees the old heap. Only the thread that
// holds the process's main lock collects it.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_code_info.h"

// Collections of this many words or more leave normal schedulers for a
// dirty CPU scheduler.
#define QRTS_GC_POTENTIALLY_LONG 0x20000
// Added to every need, so that a collection always leaves a little room.
#define QRTS_GC_NEED_RESERVE 4
// A bit of the flags word: generated code stored a term into a tuple
// already on the heap since the last collection, which clears the bit. An
// older term may then refer to a newer one, so an append does not reuse the
// newest view of a binary (drux/jit/arm/drux_asm_bs_create.cpp).
#define F_HEAP_STORED 0x1000000

// Start-up: the heap-size table, the statistics and their mutex.
void qrts_init_gc(void);

// Collects the process so that at least need words are free between its heap
// top and stack top, treating the root_count terms at roots as roots and
// updating them in place, and takes the cost from reds_left (never below 0).
// Returns the cost. The caller re-reads its terms from roots and gives up
// when the process is exiting (QRTS_PSFLG_EXITING); a collection that cannot
// run now (disabled, postponed, too long for this scheduler) leaves the
// process on a small fresh area with the need free.
Uint qrts_garbage_collect(process* p, Uint need, Term* roots, int root_count);
// The same within budget reductions, charging nothing; returns the cost,
// at most the budget.
Uint qrts_garbage_collect_nobump(process* p, Uint need, Term* roots, int root_count, Sint budget);

// The collection of a switched-out process (by its scheduler before it
// runs, as a system task, on a dirty scheduler), within budget reductions,
// charging nothing: its argument registers (live_args of them) are its
// roots. Returns the cost, at most the budget.
Uint qrts_garbage_collect_switched_out(process* p, Sint budget);

// Makes need words free between p's heap top and stack top (less the
// reserve), collecting as qrts_garbage_collect does when they are not (or
// when the torture configuration asks). False when p is exiting afterwards.
bool qrts_gc_make_heap_room(process* p, Uint need, Term* roots, int root_count);

// The collection after a built-in or native function that left heap
// fragments: result is its result (the non-value when it failed or
// trapped; regs then hold the arity, or for a trap live_args, roots).
// Returns the moved result (the non-value when the process now exits).
// live_frag_end: the first fragment that is not entirely live, or
// QRTS_INVALID_HFRAG_PTR.
Term qrts_gc_after_bif_call(process* p, Term result, Term* regs, Uint arity);
Term qrts_gc_after_bif_call_lhf(process* p, HeapFragment* live_frag_end, Term result, Term* regs, Uint arity);

// Copies every term of the process that lies in the literal area (of
// byte_size bytes, whose off-heap objects are area_off_heap) into the
// process's old heap so that the area can be freed. Returns the cost. A
// copy that must run on a dirty scheduler sets F_DIRTY_COPY_LITERALS and
// copies nothing (also when the major collection it starts with went there).
Uint qrts_garbage_collect_literals(process* p, Term* area, Uint byte_size, QrtsOffHeapHeader* area_off_heap,
                                   Sint budget);

// Compacts the process into a heap of exactly its live data and stack plus
// 4 words, taking the cost from reds_left; returns the cost.
Uint qrts_garbage_collect_hibernate(process* p);

// Frees the young generation: the young block (with a parked block: that
// block, the current area first becoming an ordinary fragment), every heap
// fragment and every saved message. heap_frag_words becomes 0.
void qrts_deallocate_young_generation(process* p);

// Copies the used words of one heap fragment to *hpp (advanced past them):
// pointers into the fragment move with it, literals stay; the fragment's
// off-heap objects join off_heap (with its overhead) and its list is
// emptied; the root_count terms at roots that pointed into it move too.
void qrts_copy_one_frag(Term** hpp, OffHeap* off_heap, HeapFragment* frag, Term* roots, int root_count);

// The block size of a binary virtual heap for overhead words of off-heap
// data, from the current block size: grown by 1.618 while a third of the
// overhead exceeds a quarter of the block, halved when the overhead is below
// a quarter; never below the process's min_bin_vheap_size.
Uint64 qrts_next_vheap_size(process* p, Uint64 overhead, Uint64 block);

// Collections and reclaimed words, summed over the schedulers and the dirty
// schedulers' common pair.
void qrts_gc_statistics(Uint64* collections, Uint64* reclaimed);
// Asks every normal scheduler for its collection statistics on behalf of
// c_p (running on a normal scheduler, main lock held): each answers with a
// message {Ref, {SchedulerNumber, Collections, WordsReclaimed}}, the
// requester's own scheduler at once, counting the dirty schedulers' too.
// Returns Ref.
Term qrts_gc_info_request(process* c_p);

// The GC information list of a process: 11 {Key, Value} pairs. A sizing
// pass (hpp null) adds the words needed to *szp; a building pass builds at
// *hpp. extra_young and extra_old are added to the block sizes reported.
Term qrts_process_gc_info(process* p, Uint* szp, Term** hpp, Uint extra_young, Uint extra_old);

// The max_heap_size setting as a map #{error_logger, include_shared_binaries,
// kill, size}, built through the factory.
struct QrtsHeapFactory;
Term qrts_max_heap_size_map(QrtsHeapFactory* factory, Uint size, Uint flags);

// The heap-size table as a list (bignums above the small range), on the
// process's heap or in a heap fragment.
Term qrts_heap_sizes(process* p);

// A test setting: milliseconds a collection sleeps when a long_gc limit is
// set, so that the limit is met.
extern Uint qrts_test_long_gc_sleep;

// The torture configuration of tests, set once before start-up and never
// changed: every heap-need test that may collect collects, and every
// collection ends with qrts_gc_torture_check.
extern bool qrts_test_gc_torture;

// Sets the torture configuration from the environment: on when
// DRUX_TEST_GC_TORTURE is set and not empty. The test programs call it, and
// so does the executable in the builds with assertions, so that the tests
// that run it can ask for the configuration too.
void qrts_test_gc_torture_from_env(void);

// Whether a heap-need test that finds free words free and wants need words
// must collect.
QRTS_FORCE_INLINE bool qrts_gc_needed(Uint free, Uint need) { return free < need || qrts_test_gc_torture; }

// The heap checker: every list or boxed word of the young heap, the stack,
// the old heap, the dictionary, the n roots (a switched-out process's
// collection passes its argument registers) and the native-function record's
// saved arguments refers to the young heap, the old heap, a literal area or
// one of the process's heap fragments; the base of every view of a heap
// bitstring lies in that bitstring; and the stack lies above the heap top.
// On a fault, area names the area (for a view's base: "young heap view
// base" or "old heap view base") and index the word.
struct QrtsHeapFault {
    const char* area;
    Uint index;
};
bool qrts_gc_heap_check(const process* p, const Term* roots, int n, QrtsHeapFault* fault);
// The parts of the checker that the consistency checks of
// drux/gc/qrts_heap_checks.h share: whether the word t refers to p's young
// heap, old heap, heap fragments or a literal area (immediates and headers
// always do); the first word of [from, to), walked as a heap or (stack) as
// a stack, that does not (or a view whose base is not in its original),
// null when none; and the word after the heap object whose header is at q.
bool qrts_gc_points_home(const process* p, Term t);
const Term* qrts_gc_find_wild_word(const process* p, const Term* from, const Term* to, bool stack);
const Term* qrts_gc_skip_object(const Term* q);
// The same, ending the runtime with an internal error on a fault.
void qrts_gc_torture_check(const process* p, const Term* roots, int n);
