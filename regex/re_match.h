// The matcher's working structures: the match block shared by the match
// entry (re_match.cpp) and the backtracking matcher (re_backtrack.cpp), the
// backtracking frame, the state a suspended match keeps between pcre2_match
// calls, and the routines the matcher is made of.
//
// Resumable matching. Every step of a match spends work units from the
// match data's budget. When the budget is spent, the backtracking matcher
// records in its current frame where it stopped (a resume code), stores its
// locals in the free frame slot after that frame and returns
// PCRE2_ERROR_YIELD; the entry then copies its own locals, the match block
// and the callout block into a ReSavedMatchState whose address it puts in
// the caller's slot word. The next pcre2_match call takes that state up,
// calls the matcher, which reloads its locals and jumps to the resume code,
// and the match goes on as if it had never stopped: the frames, the match
// limit count and every other value are the ones it had.
#pragma once

#include "regex/re_chars.h"
#include "regex/re_format.h"

// ---------------------------------------------------------------- results

// Results of one match attempt besides PCRE2 errors. The verbs' results
// reach the entry, which decides the next starting position from them;
// RE_MATCH_ACCEPT and RE_MATCH_KETRPOS never leave the matcher.
#define RE_MATCH_NOMATCH 0
#define RE_MATCH_MATCH 1
#define RE_MATCH_ACCEPT (-999)    // (*ACCEPT) inside an assertion
#define RE_MATCH_KETRPOS (-998)   // an iteration of a possessive group ended
#define RE_MATCH_COMMIT (-997)
#define RE_MATCH_PRUNE (-996)
#define RE_MATCH_SKIP (-995)      // target in the match block's verb_skip_ptr
#define RE_MATCH_SKIP_ARG (-994)  // (*SKIP:NAME) found no such mark; name in verb_skip_ptr
#define RE_MATCH_THEN (-993)      // verb position in verb_ecode_ptr

// ---------------------------------------------------------------- match block

// Partial matching modes.
#define RE_PARTIAL_NONE 0
#define RE_PARTIAL_SOFT 1
#define RE_PARTIAL_HARD 2

// No recursion is running (a frame's current_recurse).
#define RE_RECURSE_UNSET 0xFFFFFFFFu

// The working state of one match, shared by the entry and the matcher. The
// entry fills it before the first attempt; the matcher reads it and updates
// the fields marked "matcher". Nothing in it refers to the stack of a call:
// it is copied into the saved state at a suspension and used from there.
struct ReMatchBlock {
    void* saved_frame;              // matcher: where a suspended attempt keeps its locals, else null
    ReMemctl memctl;
    uint32_t heap_limit;            // KiB
    uint32_t match_limit;
    uint32_t depth_limit;
    uint32_t match_call_count;      // matcher: frames pushed in this attempt
    uint32_t hitend;                // matcher: a partial match is possible here
    uint32_t hasthen;               // the pattern contains (*THEN)
    uint32_t hasbsk;                // the pattern contains \K
    uint32_t allowemptypartial;     // an empty partial match counts
    uint32_t allowlookaroundbsk;    // \K may move the start beyond the end
    const uint8_t* lcc;             // lower-case table
    const uint8_t* fcc;             // case-flip table
    const uint8_t* ctypes;          // character-type table
    PCRE2_SIZE start_offset;
    PCRE2_SIZE end_offset_top;      // matcher: capture top of the match
    uint16_t partial;               // RE_PARTIAL_...
    uint16_t bsr_convention;
    uint16_t name_count;
    uint16_t name_entry_size;
    PCRE2_SPTR name_table;
    PCRE2_SPTR start_code;
    PCRE2_SPTR start_subject;
    PCRE2_SPTR check_subject;       // lookbehinds never go before it (UTF)
    PCRE2_SPTR end_subject;         // usable end (an invalid-UTF fragment ends earlier)
    PCRE2_SPTR true_end_subject;
    PCRE2_SPTR end_match_ptr;       // matcher: end of the match
    PCRE2_SPTR start_used_ptr;      // matcher: earliest inspected position
    PCRE2_SPTR last_used_ptr;       // matcher: latest inspected position
    PCRE2_SPTR mark;                // matcher: mark of the match
    PCRE2_SPTR nomatch_mark;        // matcher: latest mark met
    PCRE2_SPTR verb_ecode_ptr;      // matcher: the (*THEN) that failed
    PCRE2_SPTR verb_skip_ptr;       // matcher: (*SKIP) target or (*SKIP:NAME) name
    uint32_t verb_current_recurse;  // matcher: recursion current at the verb
    uint32_t moptions;              // match options (+ fragment options)
    uint32_t poptions;              // the pattern's overall options
    uint32_t skip_arg_count;        // matcher: (*SKIP:NAME) met in this attempt
    uint32_t ignore_skip_arg;       // (*SKIP:NAME) items to pass over
    uint32_t nltype;                // RE_NLTYPE_...
    uint32_t nllen;                 // fixed newline: 1 or 2
    uint8_t nl[4];                  // fixed newline: its code units
    pcre2_callout_block* cb;        // set again on every call
    void* callout_data;
    pcre2_callout_fn callout;
};

// ---------------------------------------------------------------- frames

// Kinds of group frames (the high half of a frame's group_frame_type; the
// low half is the group number or the opening opcode).
#define RE_GF_CAPTURE 0x10000u      // capture group: its number
#define RE_GF_NOCAPTURE 0x20000u    // other group or assertion: its opcode
#define RE_GF_CONDASSERT 0x30000u   // assertion of a condition: its opcode
#define RE_GF_RECURSE 0x40000u      // recursion: the group's number
#define RE_GF_KIND(t) ((t) & 0xFFFF0000u)
#define RE_GF_DATA(t) ((t) & 0x0000FFFFu)

// One backtracking point. Frames lie one after another in the match data's
// frame vector, each frame_size bytes: the fixed part below, then the
// capture pairs of groups 1 up (two offsets each, all ones when unset). A
// new frame is a copy of the current one from eptr to the end of the
// captures; the scratch fields before eptr belong to the handler that runs
// in the frame and keep its values over its backtracking points.
// Captures at or above offset_top are always unset.
struct ReBacktrackFrame {
    PCRE2_SPTR ecode;               // current position in the byte code
    PCRE2_SPTR temp_sptr[2];        // scratch positions
    PCRE2_SIZE temp_size;           // scratch length
    PCRE2_SIZE back_frame;          // bytes back to the frame a failure returns to
    PCRE2_SIZE temp_size2;          // scratch size
    uint32_t rdepth;                // index of the frame in the vector
    uint32_t group_frame_type;      // 0, or RE_GF_... | number
    uint32_t temp_32[4];            // scratch words
    uint32_t return_id;             // return point, or resume code while suspended
    uint8_t op;                     // the opcode (or repeated item) being processed
    uint8_t occu[6];                // UTF-8 form of a character's other case
    // ---- copied into every new frame from here
    PCRE2_SPTR eptr;                // current position in the subject
    PCRE2_SPTR start_match;         // start of the match so far (moved by \K)
    PCRE2_SPTR mark;                // latest (*MARK) on the success path
    PCRE2_SPTR recurse_last_used;   // latest inspected position when a recursion began
    uint32_t current_recurse;       // group of the innermost recursion, or RE_RECURSE_UNSET
    uint32_t capture_last;          // group set most recently
    PCRE2_SIZE last_group_offset;   // byte offset of the innermost group frame, or PCRE2_UNSET
    PCRE2_SIZE offset_top;          // one past the highest capture slot in use
};
static_assert(sizeof(ReBacktrackFrame) == RE_FRAME_FIXED_SIZE, "the captures follow the fixed part");
static_assert(offsetof(ReBacktrackFrame, eptr) == 88 && offsetof(ReBacktrackFrame, offset_top) == 136,
              "the callout's offset vector starts two words before the captures");

inline PCRE2_SIZE* re_frame_ovector(ReBacktrackFrame* f)
{
    return (PCRE2_SIZE*)((char*)f + RE_FRAME_FIXED_SIZE);
}

// ---------------------------------------------------------------- saved state

// Where pcre2_match continues when it is called for a suspended match.
#define RE_RESUME_MATCHER 0         // inside an attempt
#define RE_RESUME_UTF_CHECK 1       // the subject's UTF-8 check
#define RE_RESUME_START_BITS 2      // the search for a code unit of the start bitmap
#define RE_RESUME_PREFIX 3          // the search for the fixed prefix
#define RE_RESUME_LINE_START 4      // the search for the start of a line
#define RE_RESUME_FIRST_CASELESS 8301   // the search for either case of the first code unit
#define RE_RESUME_FIRST_CASEFUL 8343
#define RE_RESUME_REQ_CASELESS 8493     // the search for either case of the required code unit
#define RE_RESUME_REQ_CASEFUL 8513

// A search for either of two code units (the two cases of one) in a window
// that doubles (re_match.cpp): where it stands, and what it found so far.
struct ReTwoUnitSearch {
    PCRE2_SPTR window;
    PCRE2_SIZE length;
    PCRE2_SPTR hit;        // the first unit in the window, or null
    uint32_t other_case;   // the first unit's scan of the window is done
};

// Every local of the match entry that lives across a suspension, the match
// block and the callout block. A match that never yields keeps it on the
// entry's stack; the first suspension copies it into a block allocated with
// the match data's memory functions, whose address goes into the caller's
// slot word, and later calls work on the block.
struct ReSavedMatchState {
    int last_result;
    const uint8_t* start_bits;       // the pattern's start bitmap, or null
    // The start bitmap a byte a unit, for the scans of long subjects
    // (re_find_unit), when has_start_units.
    uint32_t has_start_units;
    uint8_t start_units[256];
    const pcre2_code* code;
    uint32_t options;                // as passed
    uint32_t anchored;
    uint32_t firstline;
    uint32_t has_first_cu;
    uint32_t has_req_cu;
    uint32_t startline;
    uint8_t first_cu, first_cu2, req_cu, req_cu2;
    // Positions of the fixed prefix the start-of-match scan looks for
    // (0: none, it uses the first code unit, the start bitmap or the line
    // starts alone), and their sets (re_prefix_map).
    uint32_t prefix_units;
    int32_t prefix_first;            // the units its first position allows when at most two, else -1
    int32_t prefix_second;           // -1 when there is one
    uint8_t prefix_map[256];
    PCRE2_SPTR subject;              // as passed
    PCRE2_SPTR bumpalong_limit;
    PCRE2_SPTR end_subject;          // usable end; during the scans also the first-line end
    PCRE2_SPTR true_end_subject;
    PCRE2_SPTR start_match;
    PCRE2_SPTR req_cu_ptr;           // where the required unit was last found
    PCRE2_SPTR start_partial;        // earliest inspected position of the first partial match
    PCRE2_SPTR match_partial;        // start of the first partial match
    uint32_t utf;
    uint32_t ucp;
    uint32_t allow_invalid;
    uint32_t fragment_options;       // PCRE2_NOTBOL/NOTEOL for a fragment of invalid UTF-8
    PCRE2_SIZE frame_size;
    PCRE2_SIZE heapframes_size;      // the size requested for this match
    pcre2_callout_block cb;
    ReMatchBlock mb;
    ReMatchBlock* mb_address;        // the match block in use by the suspended matcher
    PCRE2_SPTR req_scan_start;       // where the search for the required unit starts
    ReTwoUnitSearch first_search;    // the caseless searches
    ReTwoUnitSearch req_search;
    ReUtfCheckState utf_check;
    PCRE2_SPTR scan_resume;          // where an interrupted scan goes on, else null
    int32_t resume_point;            // RE_RESUME_...
    PCRE2_SPTR subject_in_use;       // the subject, or a placeholder for an empty one
    PCRE2_SIZE length;
    PCRE2_SIZE start_offset;
    uint32_t match_options;          // options plus (*NOTEMPTY) and (*NOTEMPTY_ATSTART)
    pcre2_match_data* match_data;
    const pcre2_match_context* mcontext;
};

// ---------------------------------------------------------------- routines

// A budgeted scan whose search is find(from, n): the first wanted code unit
// of the n from from, or null.
template <typename Find>
PCRE2_SPTR re_budgeted_scan(PCRE2_SPTR start, PCRE2_SIZE length, PCRE2_SPTR* resume, int* budget, Find find)
{
    if (*budget <= 0) {
        if (*resume == nullptr)
            *resume = start;
        return nullptr;
    }
    if (*resume != nullptr) {
        length -= (PCRE2_SIZE)(*resume - start);
        start = *resume;
        *resume = nullptr;
    }
    // One unit per 8 bytes.
    if ((PCRE2_SIZE)*budget > length / 8) {
        PCRE2_SPTR hit = find(start, length);
        *budget -= (int)((hit != nullptr ? (PCRE2_SIZE)(hit - start) : length) / 8);
        return hit;
    }
    PCRE2_SIZE span = 8 * (PCRE2_SIZE)*budget;
    PCRE2_SPTR hit = find(start, span);
    if (hit != nullptr) {
        *budget -= (int)((PCRE2_SIZE)(hit - start) / 8);
        return hit;
    }
    *resume = start + span;
    *budget = 0;
    return nullptr;
}

// The budgeted scans of the entry: the first of length code units from
// start (or from *resume when it is set, which is then cleared) equal to
// unit, or whose bit is set in the 256-bit map bits (whose byte is set in
// units, a byte a unit, when that is not null), charging one unit of
// *budget per 8 bytes scanned. When the budget does not reach the end, the
// position where the scan stopped goes into *resume and the answer is null,
// as it is when no such unit is there.
PCRE2_SPTR re_scan_code_unit(PCRE2_SPTR start, uint8_t unit, PCRE2_SIZE length, PCRE2_SPTR* resume,
                             int* budget);
PCRE2_SPTR re_scan_start_bits(PCRE2_SPTR start, const uint8_t* bits, const uint8_t* units, PCRE2_SIZE length,
                              PCRE2_SPTR* resume, int* budget);

// The fixed prefix of a pattern outside UTF mode (re_prefix.cpp): the sets
// of code units that every match has at its first positions, as bit i of
// map[c] for position i. Answers how many positions are known (up to
// RE_PREFIX_MAX) from the code start, the case-flip and character-type
// tables and the UCP flag.
#define RE_PREFIX_MAX 8
int re_prefix_map(const uint8_t* code, const uint8_t* fcc, const uint8_t* ctypes, bool ucp,
                  uint8_t map[256]);
// The budgeted scan for the first position from start whose next `units`
// code units (all before end) are in the sets of the map, charged as the
// scans above. first and second are the units the first position allows
// when there are no more than two of them (second -1 when there is one),
// else both -1.
PCRE2_SPTR re_scan_prefix(PCRE2_SPTR start, const uint8_t* map, int units, int first, int second, PCRE2_SPTR end,
                          PCRE2_SPTR* resume, int* budget);
// The first unit u from from up to before last whose table[u] has a bit
// of mask set, or null. Inline: the scans call it once for each unit of
// the set they find.
inline PCRE2_SPTR re_find_unit(const uint8_t* table, uint8_t mask, PCRE2_SPTR from, PCRE2_SPTR last)
{
    // The first units one by one: where units of the set are dense, the
    // next one is mostly among them. Further on, eight loads and one branch
    // a step: the branch, not the loads, is what a unit-by-unit loop pays
    // most for.
    for (PCRE2_SPTR near = last - from > 8 ? from + 8 : last; from < near; from++)
        if ((table[*from] & mask) != 0)
            return from;
    for (; last - from >= 8; from += 8)
        if (((table[from[0]] | table[from[1]] | table[from[2]] | table[from[3]] | table[from[4]] | table[from[5]] |
              table[from[6]] | table[from[7]]) &
             mask) != 0)
            break;
    for (; from < last; from++)
        if ((table[*from] & mask) != 0)
            return from;
    return nullptr;
}
// The budgeted scan for the first position from start that follows the
// one-unit newline (start itself when it does) and where the next `units`
// code units (all before end) are in the sets of the map (none when units
// is 0), charged as the scans above.
PCRE2_SPTR re_scan_line_start(PCRE2_SPTR start, uint8_t newline, const uint8_t* map, int units, PCRE2_SPTR end,
                              PCRE2_SPTR* resume, int* budget);

// One match attempt from start (re_backtrack.cpp): RE_MATCH_... or a
// negative PCRE2 error, PCRE2_ERROR_PARTIAL or PCRE2_ERROR_YIELD. When
// mb->saved_frame is set it continues the suspended attempt instead, and the
// other arguments but frame_size, match_data and mb are not used.
int re_backtracking_match(PCRE2_SPTR start_eptr, PCRE2_SPTR start_code, uint16_t top_bracket,
                          PCRE2_SIZE frame_size, pcre2_match_data* match_data, ReMatchBlock* mb);

// Results of re_match_item.
#define RE_ITEM_NOMATCH 0
#define RE_ITEM_MATCH 1
#define RE_ITEM_END 2       // no character left: the caller applies the partial rule
#define RE_ITEM_PARTIAL 3   // hard partial match found inside the item
#define RE_ITEM_INTERNAL 4  // a property type the matcher does not know

// One repetition of the item a frame describes (its op and scratch fields,
// as the matcher sets them for single-character, type and class items) at
// *eptr: on a match *eptr moves past it. Case-set properties charge one unit
// of *budget per set member passed over.
int re_match_item(ReBacktrackFrame* f, ReMatchBlock* mb, PCRE2_SPTR* eptr, bool utf, bool ucp, int* budget);

// Scratch fields of an item for re_match_item: the character (or property
// type), its other case (or property value), the character's code bytes or
// the class data, the character's length or the class's end.
#define RE_ITEM_C(f) ((f)->temp_32[2])
#define RE_ITEM_OC(f) ((f)->temp_32[3])
#define RE_ITEM_DATA(f) ((f)->temp_sptr[1])
#define RE_ITEM_LENGTH(f) ((f)->temp_size)

// Matches the group whose first capture slot is slot (2 x number - 2)
// against the subject at f->eptr: 0 with *length the bytes consumed, 1 when
// the subject ended first (for partial matching), -1 for no match.
// case_options is the RX_REFI_... byte.
int re_match_reference(PCRE2_SIZE slot, bool caseless, uint32_t case_options, ReBacktrackFrame* f,
                       ReMatchBlock* mb, PCRE2_SIZE* length);

// Calls the callout function for the RX_CALLOUT or RX_CALLOUT_STR item at
// f->ecode: 0 to go on, positive to fail here, negative to end the match
// with that value. *length gets the item's length in any case.
int re_invoke_callout(ReBacktrackFrame* f, ReMatchBlock* mb, PCRE2_SIZE* length);

// At the end of a recursion whose RX_RECURSE (at caller->ecode) carries a
// capture list: f keeps the listed groups' values and takes the caller's for
// the others; f's code position moves past the list.
void re_return_recursion_captures(ReBacktrackFrame* f, ReBacktrackFrame* caller);

// Whether an extended grapheme cluster may not be split between characters
// of grapheme-break properties left and right (re_grapheme.cpp).
bool re_grapheme_joins(unsigned left, unsigned right);

// ---------------------------------------------------------------- newlines and partial matches

// Whether a newline of the match's convention starts at p, before the usable
// end; *length gets its length.
inline bool re_is_newline(const ReMatchBlock* mb, PCRE2_SPTR p, bool utf, uint32_t* length)
{
    if (mb->nltype != RE_NLTYPE_FIXED)
        return p < mb->end_subject && re_newline_at(p, mb->nltype, mb->end_subject, length, utf);
    *length = mb->nllen;
    return mb->end_subject - p >= (ptrdiff_t)mb->nllen && p[0] == mb->nl[0] &&
           (mb->nllen == 1 || p[1] == mb->nl[1]);
}

// Whether a newline of the match's convention ends just before p.
inline bool re_was_newline(const ReMatchBlock* mb, PCRE2_SPTR p, bool utf, uint32_t* length)
{
    if (mb->nltype != RE_NLTYPE_FIXED)
        return p > mb->start_subject && re_newline_before(p, mb->nltype, mb->start_subject, length, utf);
    *length = mb->nllen;
    return p - mb->start_subject >= (ptrdiff_t)mb->nllen && p[-(ptrdiff_t)mb->nllen] == mb->nl[0] &&
           (mb->nllen == 1 || p[1 - (ptrdiff_t)mb->nllen] == mb->nl[1]);
}

// Whether p holds the first unit of a two-unit fixed newline that the end
// of the subject cuts off (a partial match may still see the newline).
inline bool re_newline_cut_off(const ReMatchBlock* mb, PCRE2_SPTR p)
{
    return mb->partial != RE_PARTIAL_NONE && p + 1 >= mb->end_subject && mb->nltype == RE_NLTYPE_FIXED &&
           mb->nllen == 2 && *p == mb->nl[0];
}

// A partial match is possible here: records it; true when the matcher must
// answer PCRE2_ERROR_PARTIAL at once (hard partial mode).
inline bool re_partial_hit(ReMatchBlock* mb)
{
    if (mb->partial == RE_PARTIAL_NONE)
        return false;
    mb->hitend = 1;
    return mb->partial == RE_PARTIAL_HARD;
}

// The partial rule of an item that needs more subject at p (the end): a
// partial match counts when it is not empty, or when empty ones are allowed.
inline bool re_partial_at_end(ReMatchBlock* mb, PCRE2_SPTR p)
{
    if (mb->partial == RE_PARTIAL_NONE || (p <= mb->start_used_ptr && !mb->allowemptypartial))
        return false;
    return re_partial_hit(mb);
}
