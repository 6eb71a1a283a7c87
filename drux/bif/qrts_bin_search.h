// The search engine of the binary module's match, matches and split: one
// search string compiled into Boyer-Moore tables (kind bm), several into an
// Aho-Corasick automaton (kind ac), each in a magic binary so that a
// compiled pattern can be a term ({bm, Ref} or {ac, Ref}); and a search that
// runs under a loop budget derived from the caller's reductions, keeps its
// state in a magic binary when the budget runs out, and continues in a later
// call. Positions are byte offsets into the subject, which is located again
// at every call.
//
// A search is: search_state_init, then run_search until it answers 0 (a
// result) or -1 (a bad subject); -3 means the state must survive a trap
// (own_term, the state's magic reference, and pattern_term then hold it and
// the compiled pattern) and run_search is called again with them.
#pragma once

#include "drux/bits/qrts_binary.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_heap_factory.h"

// ---------------------------------------------------------------------------
// Compiled patterns

// One search string of length bytes, with the Boyer-Moore shift tables for
// length >= 2. Everything lives in the one block: the string (padded to a
// multiple of 8 bytes), then good_shift, then bad_shift.
struct BmCompiled {
    const byte* pattern;
    Sint length;
    Sint* bad_shift;   // 256 entries by byte value; null when length is 1
    Sint* good_shift;  // length entries by pattern position; null when length is 1
    alignas(8) byte storage[];
};

// A node of the automaton.
struct AcStateNode {
    Uint32 depth;  // length of the string from the root to here
    // 0: no search string ends here or on the failure chain; n > 0: string n
    // (1-based, the first of equal ones) ends here; -1: none ends here but
    // one ends on the failure chain.
    Sint32 final;
    AcStateNode* fail;
    AcStateNode* next[256];  // null where there is no edge
};

// The automaton: the root, then a pool of one node per byte of all search
// strings, allocated at once for the worst case.
struct AcAutomaton {
    Uint32 pattern_count;
    AcStateNode* root;
    AcStateNode root_node;
    AcStateNode nodes[];
};

// The compiled pattern of a term: 0 with its kind (am_bm or am_ac) and a new
// magic binary (count 0, no term yet), or -1 for a bad pattern (anything but
// a non-empty binary or a proper list of one or more of them).
int compile_search_pattern(Term pattern, Term* kind, MagicBinary** compiled);

// A pattern argument: a compiled {Kind, Ref} (*pattern_term := Ref) or
// anything compile_search_pattern takes (*pattern_term := THE_NON_VALUE).
// -1 for neither.
int get_search_pattern(Term pattern, Term* kind, Term* pattern_term, MagicBinary** compiled);

// Frees a pattern compiled for one search that never got a term.
void free_unreferenced_pattern(MagicBinary* compiled);

// ---------------------------------------------------------------------------
// Searches

// One match of an all-matches search; the result builder fills the terms.
struct FoundMatch {
    Uint pos;
    Uint len;
    Term pos_term;
    Term len_term;
};

struct SearchState;
struct SearchOps;

// Builds a result: found (single: result_pos and result_len; global: the
// match array) or not found. THE_NON_VALUE means none yet: the builder ran
// out of loops and must be called again after a trap (it moved the state
// into its magic binary first). The state may move; *stp follows it.
typedef Term (*SearchResultFn)(process* p, SearchState** stp, Term subject);

#define SEARCH_GLOBAL 0x1
#define SEARCH_TRIM 0x2
#define SEARCH_TRIM_ALL 0x4

// Where a result builder of an all-matches search keeps its work.
struct SearchResultArea {
    QrtsHeapFactory factory;
    Term list;       // the list built so far
    Uint index;      // the element worked on
    Uint part_end;   // split: the end of the part that follows the element
    Uint sub_phase;  // the builder's own stages
    Uint count;      // the match count and array, as taken from the search
    FoundMatch* matches;
};

struct SearchState {
    Term kind;          // am_bm or am_ac
    Term pattern_term;  // the compiled pattern's magic reference, or THE_NON_VALUE
    MagicBinary* compiled;
    Uint flags;  // SEARCH_*
    Uint scope_start;
    Uint scope_end;  // the byte after the last one searched
    Uint32 loop_factor;
    Uint32 in_magic;   // 1 once the state lives in its magic binary
    Sint loops_left;   // of the budget of the current call
    Uint32 phase;      // 0 searching, 1 building the result, 2 finished
    Term own_term;     // the magic reference of the state's binary, or THE_NON_VALUE
    const SearchOps* ops;
    SearchResultFn not_found;
    SearchResultFn found;
    Uint result_pos;  // single modes: the match
    Uint result_len;
    union {
        struct {
            Uint position;  // the next candidate start
            Uint end;
        } bm;
        struct {
            AcStateNode* node;
            Uint position;  // the next byte to read
            Uint end;
            AcStateNode* best;  // the best candidate so far, or null
            Uint best_start;
        } ac;
        struct {
            SearchResultArea area;
            AcStateNode* node;  // ac only
            Uint position;
            Uint end;
            Uint count;
            Uint capacity;
            FoundMatch* matches;  // memory type binary_find
        } global;
    } u;
};

// Sets up a search of the scope [scope_start, scope_end) with flags, the
// result builders (found_global when the global flag is set, else
// found_single), and the compiled pattern of kind.
void search_state_init(SearchState* st, Term kind, MagicBinary* compiled, Term pattern_term, Uint flags,
                       Uint scope_start, Uint scope_end, SearchResultFn not_found, SearchResultFn found_single,
                       SearchResultFn found_global);

// One call of the engine on the subject. A continuation passes the state's
// magic reference as saved (else THE_NON_VALUE, *stp then pointing at the
// state on the caller's stack) and the compiled pattern its pattern_term
// names. 0 with *result; -3 to trap (the state is in its magic binary,
// *stp at it); -1 for a subject that is not a binary or a finished state.
int run_search(process* p, Term subject, SearchState** stp, MagicBinary* compiled, Term saved, Term* result);

// The state of a magic reference (null when it is none) and the compiled
// pattern of a pattern term.
SearchState* search_state_of(Term saved);
MagicBinary* search_pattern_of(Term pattern_term, Term kind);

// Moves the state into a new magic binary (its magic reference own_term on
// the process's heap; a pattern without a term gets one, so that it lives
// with the process) and returns the moved state.
SearchState* search_state_to_magic(process* p, SearchState* st);

// The cap of the loop budgets of searches, copies and longest-common
// comparisons: 0 none (the start); a negative limit means 0. Returns the
// previous value. For tests, through set_internal_state.
extern Uint binary_loop_limit;
Uint qrts_binary_set_loop_limit(Sint limit);

// The loop budget of a call from the reductions left: factor per reduction,
// capped by binary_loop_limit, at least 1.
Sint binary_loop_budget(process* p, Uint factor);
