// The backtracking matcher: one match attempt from one starting position,
// interpreting the byte code over a vector of frames in the match data.
//
// The interpreter never recurses on the machine stack. Where the code has a
// choice, the handler pushes a frame (RMATCH) that runs the rest of the
// pattern and names a return point in itself; when the pushed frame fails,
// the pop (RRETURN) goes back to the frame before it and jumps to that
// return point with the result in hand. The same shape lets the matcher
// stop anywhere the budget is charged: the handler stores a resume code in
// its frame, the locals go into the free slot after the frame, and the next
// call jumps back to just after the charge (see re_match.h).
//
// Every value a handler needs after a push lives in its frame's scratch
// fields (named below per handler); the locals in Locals live only between
// pushes, or across a suspension, which saves them.
#include <cstring>

#include "regex/re_match.h"
#include "regex/re_ucd.h"

// ---------------------------------------------------------------- return points and resume codes

// Return points: where a handler continues when a frame it pushed fails.
#define RE_RETURN_POINTS(X) \
    X(RP_BRA)               \
    X(RP_GROUP)             \
    X(RP_POSGROUP)          \
    X(RP_COND_ASSERT)       \
    X(RP_SCOND)             \
    X(RP_ASSERT)            \
    X(RP_ASSERT_NOT)        \
    X(RP_SCS)               \
    X(RP_KETRMIN)           \
    X(RP_KETRMAX)           \
    X(RP_BRAZERO)           \
    X(RP_BRAMINZERO)        \
    X(RP_RECURSE)           \
    X(RP_VREVERSE)          \
    X(RP_REPEAT_LAZY)       \
    X(RP_REPEAT_MAX)        \
    X(RP_REF_LAZY)          \
    X(RP_REF_SAME)          \
    X(RP_REF_RESCAN)        \
    X(RP_MARK)              \
    X(RP_VERB)

// Resume codes: the charges where a suspended attempt continues.
#define RE_RESUME_CODES(X) \
    X(YP_DISPATCH)         \
    X(YP_REPEAT_MIN)       \
    X(YP_REPEAT_MAX)       \
    X(YP_EXTUNI_BACK)      \
    X(YP_REF_MAX)          \
    X(YP_REF_RESCAN)       \
    X(YP_VREVERSE)

#define RE_POINT_ENUM(name) name,
enum { RP_NONE = 0, RE_RETURN_POINTS(RE_POINT_ENUM) RP_END };
// Distinct from the return points: a suspended frame holds either kind.
enum { YP_BASE = 990, RE_RESUME_CODES(RE_POINT_ENUM) YP_END };
#undef RE_POINT_ENUM

// ---------------------------------------------------------------- repeats

#define REPTYPE_MIN 0  // minimising (lazy)
#define REPTYPE_MAX 1  // maximising (greedy)
#define REPTYPE_POS 2  // possessive
#define REPEAT_UNLIMITED UINT32_MAX

// The thirteen members of each single-character and type repeat family:
// minimum and maximum (COUNT: the IMM2 operand), kind.
#define COUNT 0xFFFFu
struct RepeatForm {
    uint16_t min;
    uint32_t max;
    uint8_t type;
};
static const RepeatForm repeat_forms[RX_REPEAT_FAMILY_SIZE] = {
    {0, REPEAT_UNLIMITED, REPTYPE_MAX},  // STAR
    {0, REPEAT_UNLIMITED, REPTYPE_MIN},  // MINSTAR
    {1, REPEAT_UNLIMITED, REPTYPE_MAX},  // PLUS
    {1, REPEAT_UNLIMITED, REPTYPE_MIN},  // MINPLUS
    {0, 1, REPTYPE_MAX},                 // QUERY
    {0, 1, REPTYPE_MIN},                 // MINQUERY
    {0, COUNT, REPTYPE_MAX},             // UPTO
    {0, COUNT, REPTYPE_MIN},             // MINUPTO
    {COUNT, COUNT, REPTYPE_MAX},         // EXACT
    {0, REPEAT_UNLIMITED, REPTYPE_POS},  // POSSTAR
    {1, REPEAT_UNLIMITED, REPTYPE_POS},  // POSPLUS
    {0, 1, REPTYPE_POS},                 // POSQUERY
    {0, COUNT, REPTYPE_POS},             // POSUPTO
};
// The class and back-reference repeats, RX_CRSTAR .. RX_CRPOSRANGE; COUNT:
// IMM2 minimum and maximum (0: unlimited).
static const RepeatForm class_repeat_forms[RX_CRPOSRANGE - RX_CRSTAR + 1] = {
    {0, REPEAT_UNLIMITED, REPTYPE_MAX},  // CRSTAR
    {0, REPEAT_UNLIMITED, REPTYPE_MIN},  // CRMINSTAR
    {1, REPEAT_UNLIMITED, REPTYPE_MAX},  // CRPLUS
    {1, REPEAT_UNLIMITED, REPTYPE_MIN},  // CRMINPLUS
    {0, 1, REPTYPE_MAX},                 // CRQUERY
    {0, 1, REPTYPE_MIN},                 // CRMINQUERY
    {COUNT, COUNT, REPTYPE_MAX},         // CRRANGE
    {COUNT, COUNT, REPTYPE_MIN},         // CRMINRANGE
    {0, REPEAT_UNLIMITED, REPTYPE_POS},  // CRPOSSTAR
    {1, REPEAT_UNLIMITED, REPTYPE_POS},  // CRPOSPLUS
    {0, 1, REPTYPE_POS},                 // CRPOSQUERY
    {COUNT, COUNT, REPTYPE_POS},         // CRPOSRANGE
};

// What a repeat of an item charges: the minimum loop one unit per
// repetition (and whether it may suspend there), the minimum count once
// before it or one unit after it; the maximising loop one unit per
// repetition (and whether it may suspend). SKIP: the item is one code unit
// of anything, so the loops skip the count directly and charge nothing.
#define CH_MIN_EACH 0x01u
#define CH_MIN_YIELD 0x02u
#define CH_MIN_ONCE 0x04u
#define CH_MIN_AFTER 0x08u
#define CH_MAX_EACH 0x10u
#define CH_MAX_YIELD 0x20u
#define CH_SKIP 0x40u

static uint32_t repeat_charges(const ReBacktrackFrame* f, bool utf)
{
    // The loops that can run long over cheap items only count; the others
    // may also suspend.
    uint32_t max_utf_yield = utf ? CH_MAX_YIELD : 0;
    switch (f->op) {
    case RX_CHAR:
        return utf && RE_ITEM_LENGTH(f) > 1 ? CH_MIN_ONCE | CH_MAX_EACH : CH_MIN_EACH | CH_MAX_EACH;
    case RX_CHARI:
        return utf && RE_ITEM_LENGTH(f) > 1 ? CH_MIN_ONCE | CH_MAX_EACH
                                             : CH_MIN_EACH | CH_MIN_YIELD | CH_MAX_EACH | CH_MAX_YIELD;
    case RX_NOT:
    case RX_CLASS:
    case RX_NCLASS:
        return CH_MIN_ONCE | CH_MAX_EACH | max_utf_yield;
    case RX_NOTI:
        return (utf ? CH_MIN_AFTER : CH_MIN_EACH) | CH_MAX_EACH | max_utf_yield;
    case RX_XCLASS:
    case RX_ECLASS:
        return CH_MIN_EACH | CH_MIN_YIELD | CH_MAX_EACH;
    case RX_PROP:
    case RX_NOTPROP:
        return CH_MIN_EACH | (RE_ITEM_C(f) == RXPT_CLIST ? CH_MIN_YIELD : 0) | CH_MAX_EACH | CH_MAX_YIELD;
    case RX_EXTUNI:
        return CH_MIN_EACH | CH_MAX_EACH | CH_MAX_YIELD;
    case RX_ANYBYTE:
        return CH_SKIP;
    case RX_ALLANY:
        return utf ? CH_MIN_EACH | CH_MAX_EACH | CH_MAX_YIELD : CH_SKIP;
    default:  // the other character types
        return utf ? CH_MIN_EACH | CH_MAX_EACH | CH_MAX_YIELD : CH_MIN_ONCE | CH_MAX_EACH | CH_MAX_YIELD;
    }
}

// Sets the frame's item fields for the literal character at code, repeated
// or matched once as kind (RX_CHAR, RX_CHARI, RX_NOT, RX_NOTI); answers the
// character's length in the code.
static unsigned setup_char_item(ReBacktrackFrame* f, const ReMatchBlock* mb, unsigned kind, PCRE2_SPTR code,
                                bool utf, bool ucp)
{
    uint32_t fc;
    unsigned length = utf ? re_utf8_get(code, &fc) : (fc = *code, 1);
    f->op = (uint8_t)kind;
    RE_ITEM_C(f) = fc;
    RE_ITEM_DATA(f) = code;
    RE_ITEM_LENGTH(f) = length;
    if (kind == RX_CHARI || kind == RX_NOTI)
        RE_ITEM_OC(f) = (utf || ucp) && fc > 127 ? re_ucd_othercase(fc) : mb->fcc[fc];
    return length;
}

// The closing opcode of the group whose opening (or an RX_ALT of which) is
// at code.
static PCRE2_SPTR group_end(PCRE2_SPTR code)
{
    do
        code += re_get_link(code + 1);
    while (*code == RX_ALT);
    return code;
}

// Whether a (*THEN) that failed lies in the alternative at alternative (an
// opening or RX_ALT) of a group with more than one, and so moves the group
// on to its next alternative.
static bool then_in_alternative(const ReMatchBlock* mb, PCRE2_SPTR alternative)
{
    PCRE2_SPTR next = alternative + re_get_link(alternative + 1);
    return mb->verb_ecode_ptr < next && (*alternative == RX_ALT || *next == RX_ALT);
}

// A class or reference repeat at f->ecode: sets the minimum, maximum and
// kind and moves past it; without one, the item matches once.
static void read_class_repeat(ReBacktrackFrame* f, uint32_t* reptype)
{
    unsigned op = *f->ecode;
    if (op < RX_CRSTAR || op > RX_CRPOSRANGE) {
        f->temp_32[0] = f->temp_32[1] = 1;
        *reptype = REPTYPE_MAX;
        return;
    }
    const RepeatForm& form = class_repeat_forms[op - RX_CRSTAR];
    *reptype = form.type;
    if (form.min == COUNT) {
        f->temp_32[0] = re_get_imm2(f->ecode + 1);
        f->temp_32[1] = re_get_imm2(f->ecode + 1 + RE_IMM2_SIZE);
        if (f->temp_32[1] == 0)
            f->temp_32[1] = REPEAT_UNLIMITED;
    } else {
        f->temp_32[0] = form.min;
        f->temp_32[1] = form.max;
    }
    f->ecode += re_opcode_lengths[op];
}

// The groups of a duplicated name (item: its IMM2 first name-table index
// and IMM2 count): true with *slot the first capture slot of the first one
// that is set; else false with *slot that of the last one (PCRE2_UNSET for
// none). One unit per group passed over.
static bool named_group_set(const ReMatchBlock* mb, ReBacktrackFrame* f, PCRE2_SPTR item, int* budget,
                            PCRE2_SIZE* slot)
{
    PCRE2_SPTR entry = mb->name_table + re_get_imm2(item) * (PCRE2_SIZE)mb->name_entry_size;
    const PCRE2_SIZE* ovector = re_frame_ovector(f);
    *slot = PCRE2_UNSET;
    for (unsigned count = re_get_imm2(item + RE_IMM2_SIZE); count > 0; count--) {
        *slot = 2 * (PCRE2_SIZE)re_get_imm2(entry) - 2;
        if (*slot < f->offset_top && ovector[*slot] != PCRE2_UNSET)
            return true;
        (*budget)--;
        entry += mb->name_entry_size;
    }
    return false;
}

// The group frame of the given type that encloses f, found through the
// chain of last group offsets (*caller: the frame before it); null when the
// chain ends first. One unit per other group frame passed.
static ReBacktrackFrame* find_group_frame(const pcre2_match_data* md, const ReBacktrackFrame* f, uint32_t type,
                                          PCRE2_SIZE frame_size, int* budget, ReBacktrackFrame** caller)
{
    for (PCRE2_SIZE offset = f->last_group_offset; offset != PCRE2_UNSET;) {
        ReBacktrackFrame* group = (ReBacktrackFrame*)((char*)md->heapframes + offset);
        *caller = (ReBacktrackFrame*)((char*)group - frame_size);
        if (group->group_frame_type == type)
            return group;
        (*budget)--;
        offset = (*caller)->last_group_offset;
    }
    return nullptr;
}

// An (*ACCEPT) inside an assertion: its captures (and mark) become f's.
static void take_accepted(ReBacktrackFrame* f, ReBacktrackFrame* accepted, bool with_mark)
{
    memcpy(re_frame_ovector(f), re_frame_ovector(accepted), accepted->offset_top * sizeof(PCRE2_SIZE));
    f->offset_top = accepted->offset_top;
    if (with_mark)
        f->mark = accepted->mark;
}

// ---------------------------------------------------------------- frames

// Bytes of a frame copied into a new one: from eptr to the end.
#define FRAME_COPY_OFFSET offsetof(ReBacktrackFrame, eptr)

// The frame vector is full: grows it (or fails with PCRE2_ERROR_HEAPLIMIT
// or PCRE2_ERROR_NOMEMORY) keeping the in_use bytes of frames; answers 0.
static int grow_frames(pcre2_match_data* md, const ReMatchBlock* mb, PCRE2_SIZE frame_size, PCRE2_SIZE in_use)
{
    const PCRE2_SIZE top_size = ~(PCRE2_SIZE)0 - 1;
    PCRE2_SIZE old_size = md->heapframes_size;
    PCRE2_SIZE new_size;
    if (old_size >= ~(PCRE2_SIZE)0 / 2) {
        if (old_size == top_size)
            return PCRE2_ERROR_NOMEMORY;
        new_size = top_size;
    } else {
        new_size = 2 * old_size;
    }
    if (new_size / 1024 >= mb->heap_limit) {
        // Up to the limit, and not beyond.
        if (old_size / 1024 >= mb->heap_limit)
            return PCRE2_ERROR_HEAPLIMIT;
        PCRE2_SIZE delta = 1024 * ((PCRE2_SIZE)mb->heap_limit - old_size / 1024);
        if (old_size % 1024 != 0)
            delta -= 1024 - old_size % 1024;
        new_size = old_size + delta;
    }
    if (new_size - in_use < frame_size)
        return PCRE2_ERROR_HEAPLIMIT;
    // One frame more than recorded: the slot for a suspension's locals.
    void* frames = md->memctl.malloc(new_size + frame_size, md->memctl.memory_data);
    if (frames == nullptr)
        return PCRE2_ERROR_NOMEMORY;
    memcpy(frames, md->heapframes, in_use);
    md->memctl.free(md->heapframes, md->memctl.memory_data);
    md->heapframes = frames;
    md->heapframes_size = new_size;
    md->heapframes_spare = frame_size;
    return 0;
}

// ---------------------------------------------------------------- the matcher

// The locals that live across a suspension (stored in the frame slot after
// the current frame, which is at least a fixed part long).
struct Locals {
    PCRE2_SPTR pending_ecode;         // code of the frame being pushed
    ReBacktrackFrame* accept_frame;   // the frame of an (*ACCEPT) inside an assertion
    uint32_t pending_gftype;          // group frame type of the frame being pushed
    int rrc;                          // the result a popped frame returned
    uint32_t i;                       // loop counter of the running handler
    uint32_t reptype;                 // REPTYPE_...
    uint32_t charges;                 // CH_... of the running repeat
    uint32_t samelengths;             // a reference repeat matched equal lengths
};
static_assert(sizeof(Locals) <= RE_FRAME_FIXED_SIZE, "the locals fit the smallest frame");

// Scratch fields, by handler:
// - items and their repeats: RE_ITEM_* (re_match.h), minimum, maximum,
//   start of the run;
// - groups: frame type of the frames pushed, the alternative in hand;
// - back references: minimum, maximum, case flags, the group's first slot,
//   start of the run, length of the captured text.
#define R_MIN (F->temp_32[0])
#define R_MAX (F->temp_32[1])
#define R_START (F->temp_sptr[0])
#define R_FRAME_TYPE (F->temp_32[2])
#define R_BRANCH (F->temp_sptr[1])
#define R_CASELESS (F->temp_32[2])
#define R_CASEOPTS (F->temp_32[3])
#define R_REFSLOT (F->temp_size2)
#define R_REFLEN (F->temp_size)

// Pushes a frame that runs the code at ra; when it fails, this frame
// continues just after the macro with the result in L.rrc.
#define RMATCH(ra, rp)              \
    do {                            \
        L.pending_ecode = (ra);     \
        F->return_id = rp;          \
        goto PUSH_FRAME;            \
    RET_##rp:;                      \
    } while (0)

// Fails this frame with a result: back to the frame before it.
#define RRETURN(ra)          \
    do {                     \
        L.rrc = (ra);        \
        goto RETURN_FRAME;   \
    } while (0)

// A charge that may suspend: when the condition holds the attempt stops
// here, and resumes just after the macro (without charging again).
#define YIELD_IF(cond, yp)          \
    do {                            \
        if (cond) {                 \
            F->return_id = yp;      \
            goto SUSPEND;           \
        }                           \
    RES_##yp:;                      \
    } while (0)

#define NEXT_OPCODE goto DISPATCH

int re_backtracking_match(PCRE2_SPTR start_eptr, PCRE2_SPTR start_code, uint16_t top_bracket,
                          PCRE2_SIZE frame_size, pcre2_match_data* md, ReMatchBlock* mb)
{
    // Everything below is assigned before any jump lands past it.
    const bool utf = (mb->poptions & PCRE2_UTF) != 0;
    const bool ucp = (mb->poptions & PCRE2_UCP) != 0;
    const PCRE2_SIZE frame_copy_size = frame_size - FRAME_COPY_OFFSET;
    const uint32_t pair_limit = (frame_size - RE_FRAME_FIXED_SIZE) / (2 * sizeof(PCRE2_SIZE)) + 1;
    int* const budget = &md->work_budget;
    char* frames_top = (char*)md->heapframes + md->heapframes_size;
    Locals L;
    ReBacktrackFrame* F;
    ReBacktrackFrame* N;
    ReBacktrackFrame* P;
    PCRE2_SPTR code;
    PCRE2_SPTR p;
    PCRE2_SIZE offset;
    PCRE2_SIZE length;
    PCRE2_SIZE* ovector;
    uint32_t number;
    uint32_t c;
    unsigned op;
    int rc;
    bool condition;
    bool prev_is_word;
    bool cur_is_word;
    (void)top_bracket;  // the frame size says it

    if (mb->saved_frame != nullptr) {
        // Resume: the locals from the slot, then the charge that suspended.
        memcpy(&L, mb->saved_frame, sizeof L);
        F = (ReBacktrackFrame*)((char*)mb->saved_frame - frame_size);
        ovector = re_frame_ovector(F);
        switch (F->return_id) {
#define RE_RESUME_CASE(name) \
    case name:               \
        goto RES_##name;
            RE_RESUME_CODES(RE_RESUME_CASE)
#undef RE_RESUME_CASE
        default:
            return PCRE2_ERROR_INTERNAL;
        }
    }

    // The first frame.
    F = (ReBacktrackFrame*)md->heapframes;
    F->rdepth = 0;
    F->eptr = start_eptr;
    F->start_match = start_eptr;
    F->mark = nullptr;
    F->recurse_last_used = nullptr;
    F->current_recurse = RE_RECURSE_UNSET;
    F->capture_last = 0;
    F->last_group_offset = PCRE2_UNSET;
    F->offset_top = 0;
    L.pending_ecode = start_code;
    L.pending_gftype = 0;
    L.accept_frame = nullptr;
    goto NEW_FRAME;

PUSH_FRAME:
    N = (ReBacktrackFrame*)((char*)F + frame_size);
    if ((char*)N + frame_size >= frames_top) {
        char* old_frames = (char*)md->heapframes;
        rc = grow_frames(md, mb, frame_size, (PCRE2_SIZE)((char*)N - old_frames));
        if (rc != 0)
            return rc;
        ptrdiff_t moved = (char*)md->heapframes - old_frames;
        F = (ReBacktrackFrame*)((char*)F + moved);
        N = (ReBacktrackFrame*)((char*)N + moved);
        if (L.accept_frame != nullptr)
            L.accept_frame = (ReBacktrackFrame*)((char*)L.accept_frame + moved);
        frames_top = (char*)md->heapframes + md->heapframes_size;
    }
    // The fixed part is copied inline, the captures (if any) by memcpy.
    memcpy((char*)N + FRAME_COPY_OFFSET, (char*)F + FRAME_COPY_OFFSET, RE_FRAME_FIXED_SIZE - FRAME_COPY_OFFSET);
    if (frame_size > RE_FRAME_FIXED_SIZE)
        memcpy(re_frame_ovector(N), re_frame_ovector(F), frame_size - RE_FRAME_FIXED_SIZE);
    N->rdepth = F->rdepth + 1;
    F = N;

NEW_FRAME:
    F->group_frame_type = L.pending_gftype;
    F->ecode = L.pending_ecode;
    F->back_frame = frame_size;
    if (L.pending_gftype != 0) {
        F->last_group_offset = (PCRE2_SIZE)((char*)F - (char*)md->heapframes);
        if (RE_GF_KIND(L.pending_gftype) == RE_GF_RECURSE)
            F->current_recurse = RE_GF_DATA(L.pending_gftype);
        L.pending_gftype = 0;
    }
    if (mb->match_call_count >= mb->match_limit)
        return PCRE2_ERROR_MATCHLIMIT;
    mb->match_call_count++;
    if (F->rdepth >= mb->depth_limit)
        return PCRE2_ERROR_DEPTHLIMIT;

DISPATCH:
    // One unit per opcode; a suspension here has not started the opcode.
    (*budget)--;
    YIELD_IF(*budget < 1, YP_DISPATCH);
    F->op = *F->ecode;
    ovector = re_frame_ovector(F);
    switch (F->op) {

    // ---------------------------------------------------------------- end of the pattern

    case RX_END:
    case RX_ACCEPT:
        if (F->current_recurse != RE_RECURSE_UNSET) {
            // The end of a recursion: back to the frame that ran RX_RECURSE,
            // with this frame's position, mark and start, its own captures
            // (those set inside the recursion are dropped unless listed).
            if (find_group_frame(md, F, RE_GF_RECURSE | F->current_recurse, frame_size, budget, &P) == nullptr)
                return PCRE2_ERROR_INTERNAL;
            if (P->ecode[1 + RE_LINK_SIZE] == RX_CREF) {
                re_return_recursion_captures(F, P);
                memcpy(re_frame_ovector(P), ovector, F->offset_top * sizeof(PCRE2_SIZE));
                P->offset_top = F->offset_top;
                P->ecode = F->ecode;
            } else {
                P->ecode += 1 + RE_LINK_SIZE;
            }
            P->eptr = F->eptr;
            P->mark = F->mark;
            P->start_match = F->start_match;
            F = P;
            NEXT_OPCODE;
        }
        // An empty match may be refused.
        if (F->eptr == F->start_match &&
            ((mb->moptions & PCRE2_NOTEMPTY) != 0 ||
             ((mb->moptions & PCRE2_NOTEMPTY_ATSTART) != 0 &&
              F->start_match == mb->start_subject + mb->start_offset)))
            RRETURN(RE_MATCH_NOMATCH);
        // An end-anchored match must reach the end; after (*ACCEPT) no other
        // way through the pattern is tried at this start.
        if (F->eptr < mb->end_subject && ((mb->moptions | mb->poptions) & PCRE2_ENDANCHORED) != 0) {
            if (F->op == RX_END)
                RRETURN(RE_MATCH_NOMATCH);
            return RE_MATCH_NOMATCH;
        }
        if (!mb->allowlookaroundbsk &&
            (F->start_match > F->eptr || F->start_match < mb->start_subject + mb->start_offset))
            return PCRE2_ERROR_BAD_BACKSLASH_K;
        mb->end_match_ptr = F->eptr;
        mb->end_offset_top = F->offset_top;
        mb->mark = F->mark;
        if (F->eptr > mb->last_used_ptr)
            mb->last_used_ptr = F->eptr;
        md->ovector[0] = (PCRE2_SIZE)(F->start_match - mb->start_subject);
        md->ovector[1] = (PCRE2_SIZE)(F->eptr - mb->start_subject);
        {
            PCRE2_SIZE slots = 2 * (PCRE2_SIZE)(md->oveccount < pair_limit ? md->oveccount : pair_limit);
            memcpy(md->ovector + 2, ovector, (slots - 2) * sizeof(PCRE2_SIZE));
            for (offset = F->offset_top + 2; offset < slots; offset++)
                md->ovector[offset] = PCRE2_UNSET;
        }
        return RE_MATCH_MATCH;

    case RX_ASSERT_ACCEPT:
        if (F->eptr > mb->last_used_ptr)
            mb->last_used_ptr = F->eptr;
        L.accept_frame = F;
        RRETURN(RE_MATCH_ACCEPT);

    case RX_FAIL:
        RRETURN(RE_MATCH_NOMATCH);

    case RX_CLOSE:
        // A capture left open by (*ACCEPT). A recursion drops its captures
        // anyway, and its group may have no capture frame there.
        if (F->current_recurse == RE_RECURSE_UNSET) {
            number = re_get_imm2(F->ecode + 1);
            if (number == 0 || number >= pair_limit)
                return PCRE2_ERROR_INTERNAL;
            if (find_group_frame(md, F, RE_GF_CAPTURE | number, frame_size, budget, &P) == nullptr)
                return PCRE2_ERROR_INTERNAL;
            offset = 2 * (PCRE2_SIZE)number - 2;
            F->capture_last = number;
            ovector[offset] = (PCRE2_SIZE)(P->eptr - mb->start_subject);
            ovector[offset + 1] = (PCRE2_SIZE)(F->eptr - mb->start_subject);
            if (offset >= F->offset_top)
                F->offset_top = offset + 2;
        }
        F->ecode += re_opcode_lengths[RX_CLOSE];
        NEXT_OPCODE;

    // ---------------------------------------------------------------- positions

    case RX_SOD:
        if (F->eptr != mb->start_subject)
            RRETURN(RE_MATCH_NOMATCH);
        F->ecode++;
        NEXT_OPCODE;

    case RX_SOM:
        if (F->eptr != mb->start_subject + mb->start_offset)
            RRETURN(RE_MATCH_NOMATCH);
        F->ecode++;
        NEXT_OPCODE;

    case RX_SET_SOM:
        F->start_match = F->eptr;
        F->ecode++;
        NEXT_OPCODE;

    case RX_CIRC:
        if (F->eptr != mb->start_subject || (mb->moptions & PCRE2_NOTBOL) != 0)
            RRETURN(RE_MATCH_NOMATCH);
        F->ecode++;
        NEXT_OPCODE;

    case RX_CIRCM:
        if ((mb->moptions & PCRE2_NOTBOL) != 0 && F->eptr == mb->start_subject)
            RRETURN(RE_MATCH_NOMATCH);
        if (F->eptr != mb->start_subject &&
            ((F->eptr == mb->end_subject && (mb->poptions & PCRE2_ALT_CIRCUMFLEX) == 0) ||
             !re_was_newline(mb, F->eptr, utf, &number)))
            RRETURN(RE_MATCH_NOMATCH);
        F->ecode++;
        NEXT_OPCODE;

    case RX_DOLLM:
        if (F->eptr < mb->end_subject) {
            if (!re_is_newline(mb, F->eptr, utf, &number)) {
                if (re_newline_cut_off(mb, F->eptr) && re_partial_hit(mb))
                    return PCRE2_ERROR_PARTIAL;
                RRETURN(RE_MATCH_NOMATCH);
            }
        } else {
            if ((mb->moptions & PCRE2_NOTEOL) != 0)
                RRETURN(RE_MATCH_NOMATCH);
            if (re_partial_at_end(mb, F->eptr))
                return PCRE2_ERROR_PARTIAL;
        }
        F->ecode++;
        NEXT_OPCODE;

    case RX_DOLL:
        if ((mb->moptions & PCRE2_NOTEOL) != 0)
            RRETURN(RE_MATCH_NOMATCH);
        if ((mb->poptions & PCRE2_DOLLAR_ENDONLY) == 0)
            goto END_OR_FINAL_NEWLINE;
        [[fallthrough]];
    case RX_EOD:
        if (F->eptr < mb->true_end_subject)
            RRETURN(RE_MATCH_NOMATCH);
        if (re_partial_hit(mb))
            return PCRE2_ERROR_PARTIAL;
        F->ecode++;
        NEXT_OPCODE;

    case RX_EODN:
    END_OR_FINAL_NEWLINE:
        if (F->eptr < mb->true_end_subject &&
            (!re_is_newline(mb, F->eptr, utf, &number) || F->eptr + number != mb->true_end_subject)) {
            if (re_newline_cut_off(mb, F->eptr) && re_partial_hit(mb))
                return PCRE2_ERROR_PARTIAL;
            RRETURN(RE_MATCH_NOMATCH);
        }
        if (re_partial_hit(mb))
            return PCRE2_ERROR_PARTIAL;
        F->ecode++;
        NEXT_OPCODE;

    case RX_NOT_WORD_BOUNDARY:
    case RX_WORD_BOUNDARY:
    case RX_NOT_UCP_WORD_BOUNDARY:
    case RX_UCP_WORD_BOUNDARY:
        // Word status of the characters before and after the position.
        condition = F->op == RX_UCP_WORD_BOUNDARY || F->op == RX_NOT_UCP_WORD_BOUNDARY;
        if (F->eptr == mb->check_subject) {
            prev_is_word = false;
        } else {
            p = utf ? re_utf8_back(F->eptr, mb->check_subject) : F->eptr - 1;
            if (utf)
                re_utf8_get(p, &c);
            else
                c = *p;
            if (p < mb->start_used_ptr)
                mb->start_used_ptr = p;
            prev_is_word = condition ? re_ucd_property_test(c, RXPT_WORD, 0) == 1
                                     : c <= 255 && (mb->ctypes[c] & RE_CTYPE_WORD) != 0;
        }
        if (F->eptr >= mb->end_subject) {
            if (re_partial_at_end(mb, F->eptr))
                return PCRE2_ERROR_PARTIAL;
            cur_is_word = false;
        } else {
            if (utf) {
                p = F->eptr + re_utf8_get(F->eptr, &c);
            } else {
                c = *F->eptr;
                p = F->eptr + 1;
            }
            if (p > mb->last_used_ptr)
                mb->last_used_ptr = p;
            cur_is_word = condition ? re_ucd_property_test(c, RXPT_WORD, 0) == 1
                                    : c <= 255 && (mb->ctypes[c] & RE_CTYPE_WORD) != 0;
        }
        if ((F->op == RX_WORD_BOUNDARY || F->op == RX_UCP_WORD_BOUNDARY) == (cur_is_word == prev_is_word))
            RRETURN(RE_MATCH_NOMATCH);
        F->ecode++;
        NEXT_OPCODE;

    // ---------------------------------------------------------------- single characters

    case RX_CHAR:
    case RX_CHARI:
    case RX_NOT:
    case RX_NOTI:
        length = setup_char_item(F, mb, F->op, F->ecode + 1, utf, ucp);
        F->ecode += 1 + length;
        if (F->op == RX_CHAR && length > 1)
            *budget -= (int)length;  // one unit per byte compared
        goto ONE_ITEM;

    case RX_NOT_DIGIT:
    case RX_DIGIT:
    case RX_NOT_WHITESPACE:
    case RX_WHITESPACE:
    case RX_NOT_WORDCHAR:
    case RX_WORDCHAR:
    case RX_ANY:
    case RX_ALLANY:
    case RX_ANYBYTE:
    case RX_ANYNL:
    case RX_NOT_HSPACE:
    case RX_HSPACE:
    case RX_NOT_VSPACE:
    case RX_VSPACE:
    case RX_EXTUNI:
        F->ecode++;
        goto ONE_ITEM;

    case RX_NOTPROP:
    case RX_PROP:
        RE_ITEM_C(F) = F->ecode[1];
        RE_ITEM_OC(F) = F->ecode[2];
        F->ecode += 3;
        goto ONE_ITEM;

    case RX_CLASS:
    case RX_NCLASS:
        RE_ITEM_DATA(F) = F->ecode + 1;
        F->ecode += re_opcode_lengths[RX_CLASS];
        goto CLASS_REPEAT;

    case RX_XCLASS:
    case RX_ECLASS:
        length = re_get_link(F->ecode + 1);
        RE_ITEM_DATA(F) = F->ecode + 1 + RE_LINK_SIZE;
        RE_ITEM_LENGTH(F) = length - 1 - RE_LINK_SIZE;
        F->ecode += length;
    CLASS_REPEAT:
        if (*F->ecode < RX_CRSTAR || *F->ecode > RX_CRPOSRANGE) {
            (*budget)--;
            goto ONE_ITEM;
        }
        read_class_repeat(F, &L.reptype);
        goto REPEAT_ITEM;

    // ---------------------------------------------------------------- repeats of characters and types

    case RX_STAR: case RX_MINSTAR: case RX_PLUS: case RX_MINPLUS: case RX_QUERY: case RX_MINQUERY:
    case RX_UPTO: case RX_MINUPTO: case RX_EXACT: case RX_POSSTAR: case RX_POSPLUS: case RX_POSQUERY:
    case RX_POSUPTO:
    case RX_STARI: case RX_MINSTARI: case RX_PLUSI: case RX_MINPLUSI: case RX_QUERYI: case RX_MINQUERYI:
    case RX_UPTOI: case RX_MINUPTOI: case RX_EXACTI: case RX_POSSTARI: case RX_POSPLUSI: case RX_POSQUERYI:
    case RX_POSUPTOI:
    case RX_NOTSTAR: case RX_NOTMINSTAR: case RX_NOTPLUS: case RX_NOTMINPLUS: case RX_NOTQUERY:
    case RX_NOTMINQUERY: case RX_NOTUPTO: case RX_NOTMINUPTO: case RX_NOTEXACT: case RX_NOTPOSSTAR:
    case RX_NOTPOSPLUS: case RX_NOTPOSQUERY: case RX_NOTPOSUPTO:
    case RX_NOTSTARI: case RX_NOTMINSTARI: case RX_NOTPLUSI: case RX_NOTMINPLUSI: case RX_NOTQUERYI:
    case RX_NOTMINQUERYI: case RX_NOTUPTOI: case RX_NOTMINUPTOI: case RX_NOTEXACTI: case RX_NOTPOSSTARI:
    case RX_NOTPOSPLUSI: case RX_NOTPOSQUERYI: case RX_NOTPOSUPTOI:
    case RX_TYPESTAR: case RX_TYPEMINSTAR: case RX_TYPEPLUS: case RX_TYPEMINPLUS: case RX_TYPEQUERY:
    case RX_TYPEMINQUERY: case RX_TYPEUPTO: case RX_TYPEMINUPTO: case RX_TYPEEXACT: case RX_TYPEPOSSTAR:
    case RX_TYPEPOSPLUS: case RX_TYPEPOSQUERY: case RX_TYPEPOSUPTO: {
        unsigned family = (F->op - RX_STAR) / RX_REPEAT_FAMILY_SIZE;
        const RepeatForm& form = repeat_forms[(F->op - RX_STAR) % RX_REPEAT_FAMILY_SIZE];
        code = F->ecode + 1;
        L.reptype = form.type;
        R_MIN = form.min;
        R_MAX = form.max;
        if (form.max == COUNT) {
            R_MAX = re_get_imm2(code);
            if (form.min == COUNT)
                R_MIN = R_MAX;
            code += RE_IMM2_SIZE;
        }
        if (family < 4) {
            // RX_CHAR, RX_CHARI, RX_NOT, RX_NOTI repeated.
            length = setup_char_item(F, mb, RX_CHAR + family, code, utf, ucp);
            F->ecode = code + length;
        } else {
            op = *code++;
            if (op < RX_NOT_DIGIT || op > RX_EXTUNI)
                return PCRE2_ERROR_INTERNAL;
            if (op == RX_PROP || op == RX_NOTPROP) {
                RE_ITEM_C(F) = code[0];
                RE_ITEM_OC(F) = code[1];
                code += 2;
            }
            F->op = (uint8_t)op;
            F->ecode = code;
        }
        goto REPEAT_ITEM;
    }

    // ---------------------------------------------------------------- back references

    case RX_DNREF:
    case RX_DNREFI:
        // The first group of the name that is set, else the last.
        R_CASELESS = F->op == RX_DNREFI;
        R_CASEOPTS = F->op == RX_DNREFI ? F->ecode[1 + 2 * RE_IMM2_SIZE] : 0;
        named_group_set(mb, F, F->ecode + 1, budget, &R_REFSLOT);
        F->ecode += re_opcode_lengths[F->op];
        goto REF_REPEAT;

    case RX_REF:
    case RX_REFI:
        R_CASELESS = F->op == RX_REFI;
        R_CASEOPTS = F->op == RX_REFI ? F->ecode[1 + RE_IMM2_SIZE] : 0;
        R_REFSLOT = 2 * (PCRE2_SIZE)re_get_imm2(F->ecode + 1) - 2;
        F->ecode += re_opcode_lengths[F->op];
    REF_REPEAT:
        read_class_repeat(F, &L.reptype);
        // An empty or (allowed) unset group matches empty any number of times.
        if (R_REFSLOT < F->offset_top && ovector[R_REFSLOT] != PCRE2_UNSET) {
            if (ovector[R_REFSLOT] == ovector[R_REFSLOT + 1])
                NEXT_OPCODE;
        } else if (R_MIN == 0 || (mb->poptions & PCRE2_MATCH_UNSET_BACKREF) != 0) {
            NEXT_OPCODE;
        }
        *budget -= (int)R_MIN;
        for (L.i = 1; L.i <= R_MIN; L.i++) {
            rc = re_match_reference(R_REFSLOT, R_CASELESS, R_CASEOPTS, F, mb, &length);
            if (rc != 0)
                goto REF_FAILED;
            F->eptr += length;
        }
        if (R_MIN == R_MAX)
            NEXT_OPCODE;
        if (L.reptype == REPTYPE_MIN) {
            for (;;) {
                RMATCH(F->ecode, RP_REF_LAZY);
                if (L.rrc != RE_MATCH_NOMATCH)
                    RRETURN(L.rrc);
                if (R_MIN++ >= R_MAX)
                    RRETURN(RE_MATCH_NOMATCH);
                rc = re_match_reference(R_REFSLOT, R_CASELESS, R_CASEOPTS, F, mb, &length);
                if (rc != 0)
                    goto REF_FAILED;
                F->eptr += length;
            }
        }
        // Maximising: as many as there are; then back off, by the captured
        // length while every repetition had it, else by matching one
        // repetition fewer from the start of the run.
        R_START = F->eptr;
        R_REFLEN = ovector[R_REFSLOT + 1] - ovector[R_REFSLOT];
        L.samelengths = 1;
        for (L.i = R_MIN; L.i < R_MAX; L.i++) {
            rc = re_match_reference(R_REFSLOT, R_CASELESS, R_CASEOPTS, F, mb, &length);
            if (rc != 0) {
                if (rc > 0 && mb->partial != RE_PARTIAL_NONE && mb->end_subject > mb->start_used_ptr &&
                    re_partial_hit(mb))
                    return PCRE2_ERROR_PARTIAL;
                break;
            }
            if (length != R_REFLEN)
                L.samelengths = 0;
            F->eptr += length;
            (*budget)--;
            YIELD_IF(*budget < 1, YP_REF_MAX);
        }
        if (L.reptype == REPTYPE_POS)
            NEXT_OPCODE;
        if (L.samelengths) {
            for (;;) {
                RMATCH(F->ecode, RP_REF_SAME);
                if (L.rrc != RE_MATCH_NOMATCH)
                    RRETURN(L.rrc);
                if ((PCRE2_SIZE)(F->eptr - R_START) < R_REFLEN)
                    RRETURN(RE_MATCH_NOMATCH);
                F->eptr -= R_REFLEN;
            }
        }
        R_MAX = L.i;
        for (;;) {
            RMATCH(F->ecode, RP_REF_RESCAN);
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            if (F->eptr == R_START)
                RRETURN(RE_MATCH_NOMATCH);
            F->eptr = R_START;
            R_MAX--;
            for (L.i = R_MIN; L.i < R_MAX; L.i++) {
                if (re_match_reference(R_REFSLOT, R_CASELESS, R_CASEOPTS, F, mb, &length) != 0)
                    break;
                F->eptr += length;
                (*budget)--;
                YIELD_IF(*budget < 1, YP_REF_RESCAN);
            }
        }

    REF_FAILED:
        // rc is the failed reference's result: 1 means the subject ended.
        if (rc > 0)
            F->eptr = mb->end_subject;
        if (F->eptr >= mb->end_subject && re_partial_at_end(mb, F->eptr))
            return PCRE2_ERROR_PARTIAL;
        RRETURN(RE_MATCH_NOMATCH);

    // ---------------------------------------------------------------- groups

    case RX_ALT:
        // The end of an alternative that ran without its own frame: on to
        // the end of the group.
        F->ecode = group_end(F->ecode);
        NEXT_OPCODE;

    case RX_BRA:
        // Without (*THEN) in the pattern a plain group needs no group frame:
        // each alternative but the last is tried in a frame of its own, the
        // last continues in this one.
        if (mb->hasthen || F->rdepth == 0) {
            R_FRAME_TYPE = 0;
            goto GROUP_LOOP;
        }
        for (;;) {
            if (F->ecode[re_get_link(F->ecode + 1)] != RX_ALT) {
                F->ecode += 1 + RE_LINK_SIZE;
                NEXT_OPCODE;
            }
            RMATCH(F->ecode + 1 + RE_LINK_SIZE, RP_BRA);
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            F->ecode += re_get_link(F->ecode + 1);
        }

    case RX_CBRA:
    case RX_SCBRA:
        R_FRAME_TYPE = RE_GF_CAPTURE | re_get_imm2(F->ecode + 1 + RE_LINK_SIZE);
        goto GROUP_LOOP;

    case RX_ONCE:
    case RX_SCRIPT_RUN:
    case RX_SBRA:
        R_FRAME_TYPE = RE_GF_NOCAPTURE | F->op;
    GROUP_LOOP:
        // F->ecode: the bracket, then each RX_ALT in turn.
        for (;;) {
            L.pending_gftype = R_FRAME_TYPE;
            RMATCH(F->ecode + re_opcode_lengths[*F->ecode], RP_GROUP);
            if (L.rrc == RE_MATCH_THEN && then_in_alternative(mb, F->ecode))
                L.rrc = RE_MATCH_NOMATCH;
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            F->ecode += re_get_link(F->ecode + 1);
            if (*F->ecode != RX_ALT)
                RRETURN(RE_MATCH_NOMATCH);
        }

    // Possessive repeated groups: each iteration runs to its RX_KETRPOS,
    // which hands back its state (RE_MATCH_KETRPOS); no backtracking into
    // an iteration. Scratch: frame type, zero allowed (temp_32[3]), matched
    // once (R_MIN), start of the iteration (R_START), the group (R_BRANCH).
    case RX_BRAPOS:
    case RX_SBRAPOS:
        R_FRAME_TYPE = RE_GF_NOCAPTURE | F->op;
        F->temp_32[3] = 0;
        goto POSSESSIVE_GROUP;

    case RX_CBRAPOS:
    case RX_SCBRAPOS:
        R_FRAME_TYPE = RE_GF_CAPTURE | re_get_imm2(F->ecode + 1 + RE_LINK_SIZE);
        F->temp_32[3] = 0;
        goto POSSESSIVE_GROUP;

    case RX_BRAPOSZERO:
        F->op = *++F->ecode;
        if (F->op == RX_CBRAPOS || F->op == RX_SCBRAPOS)
            R_FRAME_TYPE = RE_GF_CAPTURE | re_get_imm2(F->ecode + 1 + RE_LINK_SIZE);
        else if (F->op == RX_BRAPOS || F->op == RX_SBRAPOS)
            R_FRAME_TYPE = RE_GF_NOCAPTURE | F->op;
        else
            return PCRE2_ERROR_INTERNAL;
        F->temp_32[3] = 1;
    POSSESSIVE_GROUP:
        R_MIN = 0;
        R_START = F->eptr;
        R_BRANCH = F->ecode;
        for (;;) {
            L.pending_gftype = R_FRAME_TYPE;
            RMATCH(F->ecode + re_opcode_lengths[*F->ecode], RP_POSGROUP);
            if (L.rrc == RE_MATCH_KETRPOS) {
                R_MIN = 1;
                F->ecode = R_BRANCH;
                if (F->eptr == R_START) {
                    // An empty iteration ends the repetition.
                    F->ecode = group_end(F->ecode);
                    break;
                }
                R_START = F->eptr;
                continue;
            }
            if (L.rrc == RE_MATCH_THEN && then_in_alternative(mb, F->ecode))
                L.rrc = RE_MATCH_NOMATCH;
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            F->ecode += re_get_link(F->ecode + 1);
            if (*F->ecode != RX_ALT)
                break;
        }
        // F->ecode: the RX_KETRPOS.
        if (R_MIN == 0 && F->temp_32[3] == 0)
            RRETURN(RE_MATCH_NOMATCH);
        F->ecode += 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    case RX_BRAZERO:
        // Greedy optional group: try it, then skip it.
        RMATCH(F->ecode + 1, RP_BRAZERO);
        if (L.rrc != RE_MATCH_NOMATCH)
            RRETURN(L.rrc);
        F->ecode++;
        F->ecode = group_end(F->ecode) + 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    case RX_BRAMINZERO:
        // Lazy optional group: skip it, then try it.
        code = F->ecode + 1;
        code = group_end(code);
        RMATCH(code + 1 + RE_LINK_SIZE, RP_BRAMINZERO);
        if (L.rrc != RE_MATCH_NOMATCH)
            RRETURN(L.rrc);
        F->ecode++;
        NEXT_OPCODE;

    case RX_SKIPZERO:
        F->ecode++;
        F->ecode = group_end(F->ecode) + 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    // ---------------------------------------------------------------- conditional groups

    // Scratch: where a false condition continues (R_START), whether the
    // assertion is positive (temp_32[3]), the assertion branch (R_BRANCH).
    case RX_COND:
    case RX_SCOND:
        R_START = F->ecode + re_get_link(F->ecode + 1);
        if (*R_START == RX_ALT)
            R_START += 1 + RE_LINK_SIZE;
        F->ecode += 1 + RE_LINK_SIZE;
        if (*F->ecode == RX_CALLOUT || *F->ecode == RX_CALLOUT_STR) {
            rc = re_invoke_callout(F, mb, &length);
            if (rc > 0)
                RRETURN(RE_MATCH_NOMATCH);
            if (rc < 0)
                goto CALLOUT_ERROR;
            F->ecode += length;
        }
        condition = false;
        switch (*F->ecode) {
        case RX_RREF:
            if (F->current_recurse != RE_RECURSE_UNSET) {
                number = re_get_imm2(F->ecode + 1);
                condition = number == 0xFFFF || number == F->current_recurse;
            }
            F->ecode += re_opcode_lengths[RX_RREF];
            break;
        case RX_DNRREF:
            if (F->current_recurse != RE_RECURSE_UNSET) {
                p = mb->name_table + re_get_imm2(F->ecode + 1) * (PCRE2_SIZE)mb->name_entry_size;
                for (number = re_get_imm2(F->ecode + 1 + RE_IMM2_SIZE); number > 0; number--) {
                    condition = re_get_imm2(p) == F->current_recurse;
                    if (condition)
                        break;
                    (*budget)--;
                    p += mb->name_entry_size;
                }
            }
            F->ecode += re_opcode_lengths[RX_DNRREF];
            break;
        case RX_CREF:
            offset = 2 * (PCRE2_SIZE)re_get_imm2(F->ecode + 1) - 2;
            condition = offset < F->offset_top && ovector[offset] != PCRE2_UNSET;
            F->ecode += re_opcode_lengths[RX_CREF];
            break;
        case RX_DNCREF:
            condition = named_group_set(mb, F, F->ecode + 1, budget, &offset);
            F->ecode += re_opcode_lengths[RX_DNCREF];
            break;
        case RX_FALSE:
        case RX_FAIL:  // (?!) compiles to RX_FAIL
            F->ecode++;
            break;
        case RX_TRUE:
            condition = true;
            F->ecode++;
            break;
        case RX_ASSERT:
        case RX_ASSERTBACK:
        case RX_ASSERT_NA:
        case RX_ASSERTBACK_NA:
        case RX_ASSERT_NOT:
        case RX_ASSERTBACK_NOT:
            // An assertion, always atomic here: its end hands the captures
            // and the mark to this frame (see the RX_KET handler).
            F->temp_32[3] = *F->ecode != RX_ASSERT_NOT && *F->ecode != RX_ASSERTBACK_NOT;
            R_BRANCH = F->ecode;
            for (;;) {
                L.pending_gftype = RE_GF_CONDASSERT | *F->ecode;
                RMATCH(R_BRANCH + re_opcode_lengths[*R_BRANCH], RP_COND_ASSERT);
                switch (L.rrc) {
                case RE_MATCH_ACCEPT:
                    take_accepted(F, L.accept_frame, false);
                    condition = F->temp_32[3] != 0;
                    break;
                case RE_MATCH_MATCH:
                    condition = F->temp_32[3] != 0;
                    break;
                case RE_MATCH_NOMATCH:
                case RE_MATCH_THEN:  // (*THEN) does not escape an assertion
                    R_BRANCH += re_get_link(R_BRANCH + 1);
                    if (*R_BRANCH == RX_ALT)
                        continue;
                    condition = F->temp_32[3] == 0;
                    break;
                case RE_MATCH_COMMIT:
                case RE_MATCH_SKIP:
                case RE_MATCH_PRUNE:
                    condition = F->temp_32[3] == 0;
                    break;
                default:
                    RRETURN(L.rrc);
                }
                break;
            }
            F->ecode = group_end(F->ecode) + 1 + RE_LINK_SIZE;
            break;
        default:
            return PCRE2_ERROR_INTERNAL;
        }
        if (!condition)
            F->ecode = R_START;
        if (F->op == RX_SCOND) {
            // A repeated condition that may match empty needs a group frame
            // so that its end can tell an empty iteration.
            L.pending_gftype = RE_GF_NOCAPTURE | RX_SCOND;
            RMATCH(F->ecode, RP_SCOND);
            RRETURN(L.rrc);
        }
        NEXT_OPCODE;

    // ---------------------------------------------------------------- assertions

    case RX_ASSERT:
    case RX_ASSERTBACK:
    case RX_ASSERT_NA:
    case RX_ASSERTBACK_NA:
        // A matching alternative continues after the assertion in its own
        // frame (see RX_KET); the atomic forms discard its inner frames.
        R_FRAME_TYPE = RE_GF_NOCAPTURE | F->op;
        for (;;) {
            L.pending_gftype = R_FRAME_TYPE;
            RMATCH(F->ecode + re_opcode_lengths[*F->ecode], RP_ASSERT);
            if (L.rrc == RE_MATCH_ACCEPT) {
                take_accepted(F, L.accept_frame, true);
                break;
            }
            if (L.rrc != RE_MATCH_NOMATCH && L.rrc != RE_MATCH_THEN)
                RRETURN(L.rrc);
            F->ecode += re_get_link(F->ecode + 1);
            if (*F->ecode != RX_ALT)
                RRETURN(RE_MATCH_NOMATCH);
        }
        F->ecode = group_end(F->ecode) + 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    case RX_ASSERT_NOT:
    case RX_ASSERTBACK_NOT:
        R_FRAME_TYPE = RE_GF_NOCAPTURE | F->op;
        for (;;) {
            L.pending_gftype = R_FRAME_TYPE;
            RMATCH(F->ecode + re_opcode_lengths[*F->ecode], RP_ASSERT_NOT);
            if (L.rrc == RE_MATCH_ACCEPT || L.rrc == RE_MATCH_MATCH)
                RRETURN(RE_MATCH_NOMATCH);
            if (L.rrc == RE_MATCH_NOMATCH || L.rrc == RE_MATCH_THEN) {
                F->ecode += re_get_link(F->ecode + 1);
                if (*F->ecode != RX_ALT)
                    break;
                continue;
            }
            if (L.rrc == RE_MATCH_COMMIT || L.rrc == RE_MATCH_SKIP || L.rrc == RE_MATCH_PRUNE) {
                // Forced to fail: the assertion holds.
                F->ecode = group_end(F->ecode);
                break;
            }
            RRETURN(L.rrc);
        }
        F->ecode += 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    // Scan substring: the body runs over a captured substring only. The
    // frame keeps what it changes: the position (R_START), the end of the
    // subject (R_BRANCH), the true end as an offset (temp_size), the match
    // options (temp_32[1]) and the body's offset from the opcode (temp_size2).
    case RX_ASSERT_SCS:
        code = F->ecode + 1 + RE_LINK_SIZE;
        offset = PCRE2_UNSET;
        while (*code == RX_CREF || *code == RX_DNCREF) {
            if (*code == RX_CREF) {
                length = 2 * (PCRE2_SIZE)re_get_imm2(code + 1) - 2;
                if (length < F->offset_top && ovector[length] != PCRE2_UNSET)
                    offset = length;
            } else if (named_group_set(mb, F, code + 1, budget, &length)) {
                offset = length;
            } else {
                (*budget)--;  // a name none of whose groups is set
            }
            code += re_opcode_lengths[*code];
            if (offset != PCRE2_UNSET)
                break;
        }
        if (offset == PCRE2_UNSET)
            RRETURN(RE_MATCH_NOMATCH);
        while (*code == RX_CREF || *code == RX_DNCREF)
            code += re_opcode_lengths[*code];
        F->temp_size2 = (PCRE2_SIZE)(code - F->ecode);
        R_START = F->eptr;
        R_BRANCH = mb->end_subject;
        F->temp_size = (PCRE2_SIZE)(mb->true_end_subject - mb->start_subject);
        F->temp_32[1] = mb->moptions;
        R_FRAME_TYPE = RE_GF_NOCAPTURE | RX_ASSERT_SCS;
        F->eptr = mb->start_subject + ovector[offset];
        mb->end_subject = mb->true_end_subject = mb->start_subject + ovector[offset + 1];
        mb->moptions &= ~PCRE2_NOTEOL;
        for (;;) {
            L.pending_gftype = R_FRAME_TYPE;
            RMATCH(*F->ecode == RX_ASSERT_SCS ? F->ecode + F->temp_size2 : F->ecode + 1 + RE_LINK_SIZE, RP_SCS);
            if (L.rrc == RE_MATCH_ACCEPT) {
                take_accepted(F, L.accept_frame, true);
                break;
            }
            if (L.rrc != RE_MATCH_NOMATCH && L.rrc != RE_MATCH_THEN)
                break;
            F->ecode += re_get_link(F->ecode + 1);
            if (*F->ecode != RX_ALT)
                break;
        }
        F->eptr = R_START;
        mb->end_subject = R_BRANCH;
        mb->true_end_subject = mb->start_subject + F->temp_size;
        mb->moptions = F->temp_32[1];
        if (L.rrc != RE_MATCH_ACCEPT)
            RRETURN(L.rrc == RE_MATCH_THEN ? RE_MATCH_NOMATCH : L.rrc);
        F->ecode = group_end(F->ecode) + 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    // Lookbehind: step back, then match forwards.
    case RX_REVERSE:
        number = re_get_imm2(F->ecode + 1);
        if (utf) {
            for (; number > 0; number--) {
                if (F->eptr <= mb->check_subject)
                    RRETURN(RE_MATCH_NOMATCH);
                F->eptr = re_utf8_back(F->eptr, mb->check_subject);
                (*budget)--;
            }
        } else {
            if ((PCRE2_SIZE)(F->eptr - mb->start_subject) < number)
                RRETURN(RE_MATCH_NOMATCH);
            F->eptr -= number;
        }
        if (F->eptr < mb->start_used_ptr)
            mb->start_used_ptr = F->eptr;
        F->ecode += re_opcode_lengths[RX_REVERSE];
        NEXT_OPCODE;

    case RX_VREVERSE:
        // Back as far as the maximum allows, then try each length from the
        // longest to the shortest.
        R_MIN = re_get_imm2(F->ecode + 1);
        R_MAX = re_get_imm2(F->ecode + 1 + RE_IMM2_SIZE);
        if (utf) {
            for (L.i = 0; L.i < R_MAX; L.i++) {
                if (F->eptr <= mb->check_subject)
                    break;
                F->eptr = re_utf8_back(F->eptr, mb->check_subject);
                (*budget)--;
                YIELD_IF(*budget < 1, YP_VREVERSE);
            }
        } else {
            length = (PCRE2_SIZE)(F->eptr - mb->start_subject);
            L.i = length < R_MAX ? (uint32_t)length : R_MAX;
            F->eptr -= L.i;
        }
        if (L.i < R_MIN)
            RRETURN(RE_MATCH_NOMATCH);
        R_MAX = L.i;
        if (F->eptr < mb->start_used_ptr)
            mb->start_used_ptr = F->eptr;
        for (;;) {
            RMATCH(F->ecode + re_opcode_lengths[RX_VREVERSE], RP_VREVERSE);
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            if (R_MAX-- <= R_MIN)
                RRETURN(RE_MATCH_NOMATCH);
            F->eptr++;
            if (utf)
                while (F->eptr < mb->end_subject && (*F->eptr & 0xC0) == 0x80)
                    F->eptr++;
        }

    // ---------------------------------------------------------------- group ends

    case RX_KET:
    case RX_KETRMAX:
    case RX_KETRMIN:
    case RX_KETRPOS:
        code = F->ecode - re_get_link(F->ecode + 1);  // the bracket
        op = *code;
        number = RE_RECURSE_UNSET;
        if (op == RX_CBRA || op == RX_CBRAPOS || op == RX_SCBRA || op == RX_SCBRAPOS)
            number = re_get_imm2(code + 1 + RE_LINK_SIZE);
        else if (code == mb->start_code && F->ecode[1 + RE_LINK_SIZE] == RX_END)
            number = 0;  // the whole pattern, when recursed into
        // N: the group's frame (P the one before it), when it has one. A
        // plain or conditional group has none, unless it is the whole
        // pattern at the end of a recursion.
        if ((op != RX_BRA && op != RX_COND) || (number == 0 && F->current_recurse == 0)) {
            if (F->last_group_offset == PCRE2_UNSET)
                return PCRE2_ERROR_INTERNAL;
            N = (ReBacktrackFrame*)((char*)md->heapframes + F->last_group_offset);
            P = (ReBacktrackFrame*)((char*)N - frame_size);
            F->last_group_offset = P->last_group_offset;
            // A variable-length lookbehind alternative must end where the
            // assertion stands.
            if ((op == RX_ASSERTBACK || op == RX_ASSERTBACK_NOT || op == RX_ASSERTBACK_NA) &&
                *N->ecode == RX_VREVERSE && F->eptr != P->eptr)
                RRETURN(RE_MATCH_NOMATCH);
            if (RE_GF_KIND(N->group_frame_type) == RE_GF_CONDASSERT) {
                // The condition holds: its frame gets the captures and the
                // mark, and the frames inside are dropped.
                memcpy(re_frame_ovector(P), ovector, F->offset_top * sizeof(PCRE2_SIZE));
                P->offset_top = F->offset_top;
                P->mark = F->mark;
                F->back_frame = (PCRE2_SIZE)((char*)F - (char*)P);
                RRETURN(RE_MATCH_MATCH);
            }
        } else {
            N = P = nullptr;
        }
        if (number != RE_RECURSE_UNSET && number == F->current_recurse) {
            // The end of a recursion: the captures of the frame that ran
            // RX_RECURSE come back (but the listed ones), and matching goes
            // on after the call in this frame, so that backtracking into the
            // recursion stays possible.
            if (P->ecode[1 + RE_LINK_SIZE] == RX_CREF) {
                re_return_recursion_captures(F, P);
            } else {
                memcpy(ovector, re_frame_ovector(P), F->offset_top * sizeof(PCRE2_SIZE));
                F->offset_top = P->offset_top;
                F->ecode = P->ecode + 1 + RE_LINK_SIZE;
            }
            F->capture_last = P->capture_last;
            F->current_recurse = P->current_recurse;
            NEXT_OPCODE;
        }
        switch (op) {
        case RX_ASSERT_NA:
        case RX_ASSERTBACK_NA:
            if (F->eptr > mb->last_used_ptr)
                mb->last_used_ptr = F->eptr;
            F->eptr = P->eptr;
            break;
        case RX_ASSERT:
        case RX_ASSERTBACK:
            if (F->eptr > mb->last_used_ptr)
                mb->last_used_ptr = F->eptr;
            F->eptr = P->eptr;
            [[fallthrough]];
        case RX_ONCE:
        ATOMIC_END:
            // Failing later goes straight back to the group's handler, which
            // then finds no alternative left.
            F->back_frame = (PCRE2_SIZE)((char*)F - (char*)P);
            while (P->ecode[re_get_link(P->ecode + 1)] == RX_ALT)
                P->ecode += re_get_link(P->ecode + 1);
            break;
        case RX_ASSERT_SCS:
            F->eptr = P->temp_sptr[0];
            mb->end_subject = P->temp_sptr[1];
            mb->true_end_subject = mb->start_subject + P->temp_size;
            mb->moptions = P->temp_32[1];
            goto ATOMIC_END;
        case RX_ASSERT_NOT:
        case RX_ASSERTBACK_NOT:
            // The negative assertion's handler turns this into a failure.
            RRETURN(RE_MATCH_MATCH);
        case RX_SCRIPT_RUN:
            if (!re_check_script_run(P->eptr, F->eptr, utf))
                RRETURN(RE_MATCH_NOMATCH);
            break;
        case RX_CBRA:
        case RX_CBRAPOS:
        case RX_SCBRA:
        case RX_SCBRAPOS:
            if (number == 0 || number >= pair_limit)
                return PCRE2_ERROR_INTERNAL;
            offset = 2 * (PCRE2_SIZE)number - 2;
            F->capture_last = number;
            ovector[offset] = (PCRE2_SIZE)(P->eptr - mb->start_subject);
            ovector[offset + 1] = (PCRE2_SIZE)(F->eptr - mb->start_subject);
            if (offset >= F->offset_top)
                F->offset_top = offset + 2;
            break;
        case RX_BRA:
        case RX_COND:
        case RX_SCOND:
        case RX_SBRA:
        case RX_BRAPOS:
        case RX_SBRAPOS:
            break;
        default:
            return PCRE2_ERROR_INTERNAL;
        }
        if (*F->ecode == RX_KETRPOS) {
            // One iteration of a possessive group: its handler takes over
            // this frame's state.
            if (P == nullptr)
                return PCRE2_ERROR_INTERNAL;
            memcpy((char*)P + FRAME_COPY_OFFSET, (char*)F + FRAME_COPY_OFFSET, frame_copy_size);
            RRETURN(RE_MATCH_KETRPOS);
        }
        // An iteration that matched empty does not repeat.
        if (*F->ecode == RX_KET || (P != nullptr && F->eptr == P->eptr)) {
            F->ecode += 1 + RE_LINK_SIZE;
            NEXT_OPCODE;
        }
        if (*F->ecode == RX_KETRMIN) {
            RMATCH(F->ecode + 1 + RE_LINK_SIZE, RP_KETRMIN);
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            F->ecode -= re_get_link(F->ecode + 1);
            NEXT_OPCODE;
        }
        RMATCH(F->ecode - re_get_link(F->ecode + 1), RP_KETRMAX);
        if (L.rrc != RE_MATCH_NOMATCH)
            RRETURN(L.rrc);
        F->ecode += 1 + RE_LINK_SIZE;
        NEXT_OPCODE;

    // ---------------------------------------------------------------- recursion

    // Scratch: frame type (recursion | group), the called group's
    // alternative in hand (R_BRANCH). F->ecode stays on RX_RECURSE.
    case RX_RECURSE:
        code = mb->start_code + re_get_link(F->ecode + 1);
        if (code == mb->start_code) {
            number = 0;
        } else if (*code == RX_CBRA || *code == RX_CBRAPOS || *code == RX_SCBRA || *code == RX_SCBRAPOS) {
            number = re_get_imm2(code + 1 + RE_LINK_SIZE);
        } else {
            return PCRE2_ERROR_INTERNAL;
        }
        if (F->current_recurse != RE_RECURSE_UNSET) {
            // The same recursion again at the same position, with nothing
            // inspected since, would never end.
            if (find_group_frame(md, F, RE_GF_RECURSE | number, frame_size, budget, &P) != nullptr &&
                F->eptr == P->eptr && mb->last_used_ptr == P->recurse_last_used &&
                (mb->moptions & PCRE2_DISABLE_RECURSELOOP_CHECK) == 0)
                return PCRE2_ERROR_RECURSELOOP;
        }
        F->recurse_last_used = mb->last_used_ptr;
        R_FRAME_TYPE = RE_GF_RECURSE | number;
        R_BRANCH = code;
        for (;;) {
            L.pending_gftype = R_FRAME_TYPE;
            RMATCH(R_BRANCH + re_opcode_lengths[*R_BRANCH], RP_RECURSE);
            // Backtracking verbs do not escape a recursion: when one acted
            // inside it, the recursion fails (a (*THEN) moves on to the
            // group's next alternative).
            if (L.rrc >= RE_MATCH_COMMIT && L.rrc <= RE_MATCH_THEN &&
                mb->verb_current_recurse == RE_GF_DATA(R_FRAME_TYPE)) {
                if (L.rrc == RE_MATCH_THEN && then_in_alternative(mb, R_BRANCH))
                    L.rrc = RE_MATCH_NOMATCH;
                else
                    RRETURN(RE_MATCH_NOMATCH);
            }
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            R_BRANCH += re_get_link(R_BRANCH + 1);
            if (*R_BRANCH != RX_ALT)
                RRETURN(RE_MATCH_NOMATCH);
        }

    // ---------------------------------------------------------------- callouts

    case RX_CALLOUT:
    case RX_CALLOUT_STR:
        rc = re_invoke_callout(F, mb, &length);
        if (rc > 0)
            RRETURN(RE_MATCH_NOMATCH);
        if (rc < 0)
            goto CALLOUT_ERROR;
        F->ecode += length;
        NEXT_OPCODE;

    CALLOUT_ERROR:
        // A callout's negative answer ends the match; one that would read
        // as the matcher's own signal is reported as a callout error.
        if (rc == PCRE2_ERROR_YIELD || rc == PCRE2_ERROR_UTF_YIELD ||
            (rc >= RE_MATCH_ACCEPT && rc <= RE_MATCH_THEN))
            rc = PCRE2_ERROR_CALLOUT;
        return rc;

    // ---------------------------------------------------------------- verbs and marks

    case RX_MARK:
        F->mark = mb->nomatch_mark = F->ecode + 2;
        RMATCH(F->ecode + re_opcode_lengths[RX_MARK] + F->ecode[1], RP_MARK);
        // A (*SKIP:NAME) that failed later skips to this mark's position.
        if (L.rrc == RE_MATCH_SKIP_ARG && re_strcmp(F->ecode + 2, mb->verb_skip_ptr) == 0) {
            mb->verb_skip_ptr = F->eptr;
            RRETURN(RE_MATCH_SKIP);
        }
        RRETURN(L.rrc);

    case RX_SKIP_ARG:
        // Those met up to the ignore count are passed over (a rerun after
        // the name was not found).
        mb->skip_arg_count++;
        if (mb->skip_arg_count <= mb->ignore_skip_arg) {
            F->ecode += re_opcode_lengths[RX_SKIP_ARG] + F->ecode[1];
            NEXT_OPCODE;
        }
        [[fallthrough]];
    case RX_COMMIT:
    case RX_COMMIT_ARG:
    case RX_PRUNE:
    case RX_PRUNE_ARG:
    case RX_SKIP:
    case RX_THEN:
    case RX_THEN_ARG:
        // The verb acts when the rest of the pattern fails back to it.
        length = re_opcode_lengths[F->op];
        if (F->op == RX_COMMIT_ARG || F->op == RX_PRUNE_ARG || F->op == RX_THEN_ARG || F->op == RX_SKIP_ARG) {
            length += F->ecode[1];
            if (F->op != RX_SKIP_ARG)
                F->mark = mb->nomatch_mark = F->ecode + 2;
        }
        RMATCH(F->ecode + length, RP_VERB);
        if (L.rrc != RE_MATCH_NOMATCH)
            RRETURN(L.rrc);
        mb->verb_current_recurse = F->current_recurse;
        switch (F->op) {
        case RX_COMMIT:
        case RX_COMMIT_ARG:
            RRETURN(RE_MATCH_COMMIT);
        case RX_PRUNE:
        case RX_PRUNE_ARG:
            RRETURN(RE_MATCH_PRUNE);
        case RX_SKIP:
            mb->verb_skip_ptr = F->eptr;
            RRETURN(RE_MATCH_SKIP);
        case RX_SKIP_ARG:
            mb->verb_skip_ptr = F->ecode + 2;
            RRETURN(RE_MATCH_SKIP_ARG);
        default:
            mb->verb_ecode_ptr = F->ecode;
            RRETURN(RE_MATCH_THEN);
        }

    default:
        // Class and reference repeats, condition items and RX_DEFINE never
        // stand alone; anything else is not an opcode.
        return PCRE2_ERROR_INTERNAL;
    }

    // ---------------------------------------------------------------- items

ONE_ITEM:
    rc = re_match_item(F, mb, &F->eptr, utf, ucp, budget);
    if (rc != RE_ITEM_MATCH)
        goto ITEM_FAILED;
    NEXT_OPCODE;

ITEM_FAILED:
    switch (rc) {
    case RE_ITEM_END:
        if (re_partial_at_end(mb, F->eptr))
            return PCRE2_ERROR_PARTIAL;
        RRETURN(RE_MATCH_NOMATCH);
    case RE_ITEM_PARTIAL:
        return PCRE2_ERROR_PARTIAL;
    case RE_ITEM_INTERNAL:
        return PCRE2_ERROR_INTERNAL;
    default:
        RRETURN(RE_MATCH_NOMATCH);
    }

    // A repeated item: F->op and the item fields say what, R_MIN, R_MAX and
    // L.reptype how often, F->ecode is past the repeat.
REPEAT_ITEM:
    L.charges = repeat_charges(F, utf);
    if (L.charges & CH_SKIP) {
        if ((PCRE2_SIZE)(mb->end_subject - F->eptr) < R_MIN) {
            F->eptr = mb->end_subject;
            rc = RE_ITEM_END;
            goto ITEM_FAILED;
        }
        F->eptr += R_MIN;
    } else {
        if (L.charges & CH_MIN_ONCE)
            *budget -= (int)R_MIN;
        for (L.i = 1; L.i <= R_MIN; L.i++) {
            rc = re_match_item(F, mb, &F->eptr, utf, ucp, budget);
            if (rc != RE_ITEM_MATCH)
                goto ITEM_FAILED;
            if (L.charges & CH_MIN_EACH) {
                (*budget)--;
                YIELD_IF((L.charges & CH_MIN_YIELD) != 0 && *budget < 1, YP_REPEAT_MIN);
            }
        }
        if (L.charges & CH_MIN_AFTER)
            (*budget)--;
    }
    if (R_MIN == R_MAX)
        NEXT_OPCODE;

    if (L.reptype == REPTYPE_MIN) {
        for (;;) {
            RMATCH(F->ecode, RP_REPEAT_LAZY);
            if (L.rrc != RE_MATCH_NOMATCH)
                RRETURN(L.rrc);
            if (R_MIN++ >= R_MAX)
                RRETURN(RE_MATCH_NOMATCH);
            rc = re_match_item(F, mb, &F->eptr, utf, ucp, budget);
            if (rc != RE_ITEM_MATCH)
                goto ITEM_FAILED;
        }
    }

    // Maximising and possessive: as many as possible.
    R_START = F->eptr;
    if (L.charges & CH_SKIP) {
        length = R_MAX - R_MIN;
        if (length > (PCRE2_SIZE)(mb->end_subject - F->eptr)) {
            F->eptr = mb->end_subject;
            if (re_partial_at_end(mb, F->eptr))
                return PCRE2_ERROR_PARTIAL;
        } else {
            F->eptr += length;
        }
    } else {
        for (L.i = R_MIN; L.i < R_MAX; L.i++) {
            rc = re_match_item(F, mb, &F->eptr, utf, ucp, budget);
            if (rc != RE_ITEM_MATCH) {
                if (rc == RE_ITEM_END) {
                    if (re_partial_at_end(mb, F->eptr))
                        return PCRE2_ERROR_PARTIAL;
                    break;
                }
                if (rc == RE_ITEM_NOMATCH)
                    break;
                goto ITEM_FAILED;
            }
            if (L.charges & CH_MAX_EACH) {
                (*budget)--;
                YIELD_IF((L.charges & CH_MAX_YIELD) != 0 && *budget < 1, YP_REPEAT_MAX);
            }
        }
    }
    if (L.reptype == REPTYPE_POS)
        NEXT_OPCODE;
    // Back off one repetition at a time; the run's start (no repetition
    // beyond the minimum) continues in this frame.
    for (;;) {
        if (F->eptr <= R_START)
            NEXT_OPCODE;
        RMATCH(F->ecode, RP_REPEAT_MAX);
        if (L.rrc != RE_MATCH_NOMATCH)
            RRETURN(L.rrc);
        if (F->op == RX_EXTUNI) {
            // Back over a whole cluster: while the character before and the
            // one after may not be split.
            F->eptr = utf ? re_utf8_back(F->eptr, R_START) : F->eptr - 1;
            if (utf)
                re_utf8_get(F->eptr, &c);
            else
                c = *F->eptr;
            number = re_ucd_graphbreak(c);
            while (F->eptr > R_START) {
                p = utf ? re_utf8_back(F->eptr, R_START) : F->eptr - 1;
                if (utf)
                    re_utf8_get(p, &c);
                else
                    c = *p;
                if (!re_grapheme_joins(re_ucd_graphbreak(c), number))
                    break;
                F->eptr = p;
                number = re_ucd_graphbreak(c);
            }
            (*budget)--;
            YIELD_IF(*budget < 1, YP_EXTUNI_BACK);
            continue;
        }
        F->eptr = utf ? re_utf8_back(F->eptr, R_START) : F->eptr - 1;
        // \R took CR LF as one.
        if (F->op == RX_ANYNL && F->eptr > R_START && *F->eptr == RE_CHAR_LF && F->eptr[-1] == RE_CHAR_CR)
            F->eptr--;
    }

    // ---------------------------------------------------------------- frame machinery

RETURN_FRAME:
    if (F->eptr > mb->last_used_ptr)
        mb->last_used_ptr = F->eptr;
    if (F->rdepth == 0)
        return L.rrc;
    F = (ReBacktrackFrame*)((char*)F - F->back_frame);
    mb->cb->callout_flags |= PCRE2_CALLOUT_BACKTRACK;
    ovector = re_frame_ovector(F);
    switch (F->return_id) {
#define RE_RETURN_CASE(name) \
    case name:               \
        goto RET_##name;
        RE_RETURN_POINTS(RE_RETURN_CASE)
#undef RE_RETURN_CASE
    default:
        return PCRE2_ERROR_INTERNAL;
    }

SUSPEND:
    // The resume code is in F->return_id; the slot after F is free (a push
    // keeps one frame free after the current one, and the vector has a
    // spare frame beyond its recorded size).
    memcpy((char*)F + frame_size, &L, sizeof L);
    mb->saved_frame = (char*)F + frame_size;
    return PCRE2_ERROR_YIELD;
}
