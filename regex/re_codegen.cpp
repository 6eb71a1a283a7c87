// The code generator: compiles the parsed pattern into byte code (the
// format of re_format.h). It runs twice with the same logic: the length
// pass (lengthptr not null) writes each item into the compile workspace only
// to measure it, then forgets it, so that one item at a time is held; the
// code pass writes into the block. A group compiles its alternatives with
// the branch compiler, which handles one parsed item at a time.
//
// Besides the code, both compilers track the first code unit of a match and
// a code unit every match must contain (the "required" one) with the
// RXREQ_ flags, merged over alternatives and groups; a zero-minimum repeat
// restores the values that were in force before its item.
#include <cstring>

#include "regex/re_compile.h"
#include "regex/re_ucd.h"

// A capture group being compiled, for the RX_CLOSE items of (*ACCEPT).
struct ReOpenCapture {
    // The nodes are the capitem locals of re_compile_group, linked innermost first, so the chain
    // holds only while those calls are active.
    ReOpenCapture* next;
    uint16_t number;
    // The value of cb->assert_depth when the group was opened. (*ACCEPT) compares it with the
    // current depth to tell captures opened inside the current assertion from those outside it.
    uint16_t assert_depth;
};

namespace {

// The overflow guard of the length pass.
const PCRE2_SIZE OFLOW_MAX = 2147483627u;

// The opcode of each backtracking verb, indexed by META number from
// RXP_MARK.
const uint8_t verbops[] = {RX_MARK,   RX_ACCEPT,   RX_FAIL, RX_COMMIT, RX_COMMIT_ARG, RX_PRUNE,
                           RX_PRUNE_ARG, RX_SKIP, RX_SKIP_ARG, RX_THEN, RX_THEN_ARG};

// The possessive form of a repeat opcode, or 0 when it has none.
unsigned possessive_of(unsigned op)
{
    // The repeat opcodes come in families of equal size with the same order inside each. Rounding
    // the offset down to a multiple of the family size gives the family's base, and op - base is
    // the position within it. With op at RX_STAR + 2 * RX_REPEAT_FAMILY_SIZE + k, base is the
    // third family and k selects the case. Positions not listed, such as the exact counts, answer
    // 0.
    if (op >= RX_STAR && op <= RX_TYPEPOSUPTO) {
        unsigned base = RX_STAR + (op - RX_STAR) / RX_REPEAT_FAMILY_SIZE * RX_REPEAT_FAMILY_SIZE;
        switch (op - base) {
        case RX_STAR - RX_STAR:
            return base + (RX_POSSTAR - RX_STAR);
        case RX_PLUS - RX_STAR:
            return base + (RX_POSPLUS - RX_STAR);
        case RX_QUERY - RX_STAR:
            return base + (RX_POSQUERY - RX_STAR);
        case RX_UPTO - RX_STAR:
            return base + (RX_POSUPTO - RX_STAR);
        default:
            return 0;
        }
    }
    // The class repeats lie outside those families, so they are mapped one by one.
    switch (op) {
    case RX_CRSTAR:
        return RX_CRPOSSTAR;
    case RX_CRPLUS:
        return RX_CRPOSPLUS;
    case RX_CRQUERY:
        return RX_CRPOSQUERY;
    case RX_CRRANGE:
        return RX_CRPOSRANGE;
    default:
        return 0;
    }
}

// The name-table index of the first entry of a duplicated name and the
// number of its entries (code pass); the groups are recorded as back
// reference targets.
bool find_dupname_details(PCRE2_SPTR name, uint32_t length, int* indexptr, int* countptr, int* errorcodeptr,
                          ReCompileBlock* cb)
{
    uint8_t* slot = cb->name_table;
    uint32_t i;
    for (i = 0; i < cb->names_found; i++) {
        // A table entry is a two-part record: the group number in RE_IMM2_SIZE bytes, then the
        // name with a zero byte after it. Testing that zero byte keeps a name from matching a
        // longer one it begins, as "ab" would match "abc" on memcmp alone.
        if (memcmp(name, slot + RE_IMM2_SIZE, length) == 0 && slot[RE_IMM2_SIZE + length] == 0)
            break;
        slot += cb->name_entry_size;
    }
    if (i >= cb->names_found) {
        *errorcodeptr = PCRE2_ERROR_INTERNAL_MISSING_SUBPATTERN;
        cb->erroroffset = (PCRE2_SIZE)(name - cb->start_pattern);
        return false;
    }
    *indexptr = (int)i;
    int count = 0;
    // Counts the run of entries with this name, starting with the one just found. The loop stops
    // at the first different name, so it relies on entries of the same name being adjacent in the
    // table.
    for (;;) {
        count++;
        uint32_t groupnumber = re_get_imm2(slot);
        // Groups below 32 have a bit of their own, higher ones share bit 0: group 5 sets 0x20 and
        // group 40 sets 1. A set bit 0 therefore tells only that some high-numbered group is
        // referred to.
        cb->backref_map |= groupnumber < 32 ? 1u << groupnumber : 1u;
        if (groupnumber > cb->top_backref)
            cb->top_backref = groupnumber;
        if (++i >= cb->names_found)
            break;
        slot += cb->name_entry_size;
        if (memcmp(name, slot + RE_IMM2_SIZE, length) != 0 || slot[RE_IMM2_SIZE + length] != 0)
            break;
    }
    *countptr = count;
    return true;
}

// Whether the recorded group ng bears the name (compared by hash first).
bool names_group(const ReNamedGroup* ng, PCRE2_SPTR name, uint32_t length, uint16_t hash)
{
    // The mask leaves the top bit of the stored hash out of the comparison. Length and hash are
    // tested before memcmp, which then compares names already known to be equally long.
    return length == ng->length && (ng->hash & 0x7FFFu) == hash && memcmp(name, ng->name, length) == 0;
}

// The first recorded group bearing a name, or null.
const ReNamedGroup* find_name(ReCompileBlock* cb, PCRE2_SPTR name, uint32_t length)
{
    // The search runs in the order in which the groups were recorded. For a duplicated name the
    // caller gets the first group only, and has to test RE_NAME_DUP_BIT itself if the others
    // matter.
    uint16_t hash = re_name_hash(name, length);
    for (uint32_t i = 0; i < cb->names_found; i++)
        if (names_group(cb->named_groups + i, name, length, hash))
            return cb->named_groups + i;
    return nullptr;
}

// One item of a capture list in the parsed pattern: a group number, or a
// name (its length, the name at offset + 1 after its delimiter).
struct CaptureItem {
    bool by_name;
    uint32_t value;
    PCRE2_SIZE offset;
    const ReNamedGroup* group;  // by name: the first group bearing it
};

// The most groups a capture list starting at p (its RXP_OFFSET) can name.
size_t capture_list_bound(const uint32_t* p, const ReCompileBlock* cb)
{
    // An upper limit for sizing a buffer, not an exact count: a name is taken to stand for as many
    // groups as there are recorded names. Two numbers and one name with names_found at 3 give 2 +
    // 3 = 5, even if the name belongs to one group.
    size_t max = 0;
    for (;;) {
        uint32_t meta = re_meta_code(*p);
        if (meta == RXP_OFFSET) {
            p += 1 + RE_SIZEOFFSET;
        } else if (meta == RXP_CAPTURE_NAME || meta == RXP_CAPTURE_NUMBER) {
            max += meta == RXP_CAPTURE_NAME ? cb->names_found : 1;
            p += 2;
        } else {
            return max;
        }
    }
}

// Reads the item after *pptrptr (which moves to the item's last word),
// passing base-offset words: 1 for an item, 0 at the list's end, -1 for a
// number above the group count or an unknown name (compile error 115 at
// the item's offset).
int next_capture_item(uint32_t** pptrptr, PCRE2_SIZE* base, CaptureItem* item, int* errorcodeptr,
                      ReCompileBlock* cb)
{
    uint32_t* pptr = *pptrptr;
    // An RXP_OFFSET sets the base for the items after it, whose own words carry just a small
    // distance from that base. The caller keeps base between calls, so items without an RXP_OFFSET
    // of their own go on using the last one.
    while (re_meta_code(pptr[1]) == RXP_OFFSET) {
        *base = re_get_offset(pptr + 2);
        pptr += 1 + RE_SIZEOFFSET;
    }
    uint32_t meta = re_meta_code(pptr[1]);
    if (meta != RXP_CAPTURE_NAME && meta != RXP_CAPTURE_NUMBER) {
        *pptrptr = pptr;
        return 0;
    }
    item->by_name = meta == RXP_CAPTURE_NAME;
    item->offset = *base + re_meta_data(pptr[1]);
    item->value = pptr[2];
    item->group = item->by_name ? find_name(cb, cb->start_pattern + item->offset + 1, item->value) : nullptr;
    *pptrptr = pptr + 2;
    // The item's position has been passed back already, so on an error the caller's pointer stands
    // past the bad item. That does no harm because a return of -1 ends the compilation.
    if (item->by_name ? item->group == nullptr : item->value > cb->bracount) {
        *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
        cb->erroroffset = item->offset;
        return -1;
    }
    return 1;
}

// The capture list after a subroutine call (pptr on the word before its
// RXP_OFFSET): one RX_CREF per distinct group, ascending; a name stands for
// every group that bears it. Leaves pptr on the list's last word.
bool compile_call_list(uint32_t** pptrptr, uint8_t** codeptr, int* errorcodeptr, ReCompileBlock* cb)
{
    // The buffer is sized by the upper limit, so the loop below can append without a bounds check.
    // The extra element keeps the request above zero bytes when the limit is 0.
    uint32_t* groups = (uint32_t*)re_compile_alloc(cb, (capture_list_bound(*pptrptr + 1, cb) + 1) * sizeof(uint32_t));
    if (groups == nullptr) {
        *errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
        return false;
    }
    size_t n = 0;
    PCRE2_SIZE base = 0;
    CaptureItem item;
    int rc;
    while ((rc = next_capture_item(pptrptr, &base, &item, errorcodeptr, cb)) > 0) {
        if (!item.by_name) {
            groups[n++] = item.value;
            continue;
        }
        // item.value is the length of the name here, not a group number. The scan covers the whole
        // record table, because groups sharing a name need not have been recorded next to each
        // other.
        uint16_t hash = re_name_hash(item.group->name, item.value);
        for (uint32_t i = 0; i < cb->names_found; i++)
            if (names_group(cb->named_groups + i, item.group->name, item.value, hash))
                groups[n++] = cb->named_groups[i].number;
    }
    if (rc < 0) {
        re_compile_release(cb, groups);
        return false;
    }
    // Heap sort, then drop repeats.
    auto sift = [groups](size_t root, size_t end) {
        // Restores the max-heap property below root within groups[0..end): the larger child moves
        // up until the root is at least as large as both children or has none.
        for (size_t child; (child = 2 * root + 1) < end; root = child) {
            if (child + 1 < end && groups[child + 1] > groups[child])
                child++;
            if (groups[root] >= groups[child])
                break;
            uint32_t t = groups[root];
            groups[root] = groups[child];
            groups[child] = t;
        }
    };
    // Builds the heap from the last parent back to the root; elements from n / 2 on have no
    // children. With n = 5 it sifts positions 1 and 0.
    for (size_t i = n / 2; i-- > 0;)
        sift(i, n);
    // Each round moves the largest remaining number to the end of the shrinking heap, which leaves
    // the array ascending. With n of 0 or 1 the condition fails at once.
    for (size_t end = n; end-- > 1;) {
        uint32_t t = groups[0];
        groups[0] = groups[end];
        groups[end] = t;
        sift(0, end);
    }
    uint8_t* code = *codeptr;
    // Equal numbers are now neighbours, so comparing with the one before is enough to drop
    // repeats: 3, 1, 3 sorts to 1, 3, 3 and gives RX_CREF 1, RX_CREF 3. The same bytes are written
    // in both passes, so the length pass measures them like any other code.
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && groups[i] == groups[i - 1])
            continue;
        *code++ = RX_CREF;
        re_put_imm2(code, groups[i]);
        code += RE_IMM2_SIZE;
        if (groups[i] > cb->top_backref)
            cb->top_backref = groups[i];
    }
    re_compile_release(cb, groups);
    *codeptr = code;
    return true;
}

// The capture list of a scan-substring assertion (pptr on its RXP_OFFSET):
// one RX_CREF per group number or unique name, one RX_DNCREF per
// duplicated name, in list order, each group or name once. Leaves pptr on
// the list's last word.
bool compile_scs_list(uint32_t** pptrptr, uint8_t** codeptr, int* errorcodeptr, ReCompileBlock* cb,
                      PCRE2_SIZE* lengthptr)
{
    // A bit per group, then one per recorded name: the groups and the
    // duplicated names written so far.
    size_t bits = (size_t)cb->bracount + 1 + cb->names_found;
    // The bit count is rounded up to whole 32-bit words. With 10 groups and 3 recorded names there
    // are 10 + 1 + 3 = 14 bits, which take (14 + 31) / 32 = 1 word; the 1 is for the unused group
    // number 0.
    uint32_t* seen = (uint32_t*)re_compile_alloc(cb, (bits + 31) / 32 * sizeof(uint32_t));
    if (seen == nullptr) {
        *errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
        return false;
    }
    memset(seen, 0, (bits + 31) / 32 * sizeof(uint32_t));
    uint8_t* code = *codeptr;
    PCRE2_SIZE base = 0;
    CaptureItem item;
    int rc;
    *pptrptr -= 1;
    // The pointer was stepped back by one word because next_capture_item looks at the word after
    // it, and the first such word has to be the list's RXP_OFFSET.
    while ((rc = next_capture_item(pptrptr, &base, &item, errorcodeptr, cb)) > 0) {
        bool dup = item.by_name && (item.group->hash & RE_NAME_DUP_BIT) != 0;
        uint32_t key = !item.by_name ? item.value
                       : dup        ? 0x10000u + (uint32_t)(item.group - cb->named_groups)
                                    : item.group->number;
        // Keys below 0x10000 are group numbers, keys from 0x10000 on are indexes of duplicated
        // names, whose bits follow those of the groups. With 10 groups, the duplicated name
        // recorded at index 2 has key 0x10002 and bit 11 + 2 = 13. A uniquely named group has the
        // same key as its number, so listing it both ways writes it once.
        size_t bit = dup ? cb->bracount + 1 + (key - 0x10000u) : key;
        if ((seen[bit / 32] >> (bit % 32) & 1) != 0)
            continue;
        seen[bit / 32] |= 1u << (bit % 32);
        if (key < 0x10000u) {
            *code++ = RX_CREF;
            re_put_imm2(code, key);
            code += RE_IMM2_SIZE;
            if (key > cb->top_backref)
                cb->top_backref = key;
        } else {
            // The name table is consulted in the code pass only. In the length pass index and
            // count stay 0, which takes the same space and so does not change the measured length.
            int index = 0, count = 0;
            if (lengthptr == nullptr &&
                !find_dupname_details(item.group->name, item.group->length, &index, &count, errorcodeptr, cb)) {
                // Leaves the loop instead of returning, so that the bit map is released below; the
                // -1 then turns the answer into false.
                rc = -1;
                break;
            }
            *code++ = RX_DNCREF;
            re_put_imm2(code, (unsigned)index);
            re_put_imm2(code + RE_IMM2_SIZE, (unsigned)count);
            code += 2 * RE_IMM2_SIZE;
        }
    }
    re_compile_release(cb, seen);
    *codeptr = code;
    return rc == 0;
}

// The flags byte of RX_REFI and RX_DNREFI.
uint8_t refi_flags(uint32_t xoptions)
{
    return (uint8_t)(((xoptions & PCRE2_EXTRA_CASELESS_RESTRICT) != 0 ? RX_REFI_CASELESS_RESTRICT : 0) |
                     ((xoptions & PCRE2_EXTRA_TURKISH_CASING) != 0 ? RX_REFI_TURKISH_CASING : 0));
}

// Compiles one alternative from *pptrptr up to its RXP_ALT, RXP_KET or
// RXP_END (where *pptrptr is left). Answers 1 when it always matches a
// character, -1 when it can match an empty string, 0 on error.
int compile_branch(uint32_t* optionsptr, uint32_t* xoptionsptr, uint8_t** codeptr, uint32_t** pptrptr,
                   int* errorcodeptr, uint32_t* firstcuptr, uint32_t* firstcuflagsptr, uint32_t* reqcuptr,
                   uint32_t* reqcuflagsptr, ReOpenCapture* open_caps, ReCompileBlock* cb, PCRE2_SIZE* lengthptr)
{
    int bravalue = 0;
    int okreturn = -1;
    int group_return = 0;
    uint32_t repeat_min = 0, repeat_max = 0;
    uint32_t greedy_default, greedy_non_default;
    uint32_t repeat_type, op_type;
    uint32_t options = *optionsptr;
    uint32_t xoptions = *xoptionsptr;
    uint32_t firstcu, reqcu;
    uint32_t zeroreqcu, zerofirstcu;
    uint32_t* pptr = *pptrptr;
    uint32_t meta, meta_arg;
    uint32_t firstcuflags, reqcuflags;
    uint32_t zeroreqcuflags, zerofirstcuflags;
    uint32_t req_caseopt, reqvary, tempreqvary;
    PCRE2_SIZE offset = 0;
    PCRE2_SIZE length_prevgroup = 0;
    uint8_t* code = *codeptr;
    // last_code is where the code stood when the previous item was reached, orig_code where this
    // branch began. The length pass returns to orig_code after counting an item and uses last_code
    // to notice that a quantifier has removed code.
    uint8_t* last_code = code;
    uint8_t* orig_code = code;
    uint8_t* tempcode;
    uint8_t* previous = nullptr;
    uint8_t op_previous;
    bool groupsetfirstcu = false;
    // Set once this branch has an (*ACCEPT). What follows it may not be reached, so characters
    // found after it no longer make the branch count as one that always matches a character.
    bool had_accept = false;
    bool matched_char = false;
    bool previous_matched_char = false;
    bool reset_caseful = false;
    const bool utf = (options & PCRE2_UTF) != 0;
    const bool ucp = (options & PCRE2_UCP) != 0;

    greedy_default = (options & PCRE2_UNGREEDY) != 0 ? 1 : 0;
    // The default is 0 for greedy and 1 for lazy, and is added to a greedy opcode to select its
    // form. With PCRE2_UNGREEDY a plain * gets 1 and *? gets 0, so the two swap their meaning.
    greedy_non_default = greedy_default ^ 1;
    firstcu = reqcu = zerofirstcu = zeroreqcu = 0;
    // Flags below RXREQ_NONE belong to a real code unit and carry its caseless and vary bits.
    // RXREQ_UNSET means that nothing has been decided yet, so a later literal may still set the
    // value; for the first code unit RXREQ_NONE is final within the branch, and a later literal
    // becomes the required unit instead.
    firstcuflags = reqcuflags = zerofirstcuflags = zeroreqcuflags = RXREQ_UNSET;
    req_caseopt = (options & PCRE2_CASELESS) != 0 ? RXREQ_CASELESS : 0;

    // The first and required code units as they stand before an item, kept
    // for when the item is repeated zero times.
    auto save_zero_repeat_state = [&](bool with_req) {
        zerofirstcu = firstcu;
        zerofirstcuflags = firstcuflags;
        if (with_req) {
            zeroreqcu = reqcu;
            zeroreqcuflags = reqcuflags;
        }
    };
    // An item that is not a literal: when it comes first, the branch has no
    // first code unit.
    auto nonliteral_item = [&](bool with_req) {
        // The flag has to be changed before the state is saved. In .?a the quantifier then
        // restores RXREQ_NONE, not RXREQ_UNSET, so a is taken as the required unit and not as the
        // first one, which the dot might have matched.
        if (firstcuflags == RXREQ_UNSET)
            firstcuflags = RXREQ_NONE;
        save_zero_repeat_state(with_req);
    };

    // Each turn handles one parsed item. The increment steps over the item's last word, so a case
    // that reads operands has to leave pptr on the last of them. Each turn also settles what the
    // previous item left open: its length, its start for a quantifier, and whether it matched a
    // character.
    for (;; pptr++) {
        bool possessive_quantifier;
        bool note_group_empty;
        uint32_t mclength;
        uint32_t skipunits;
        uint32_t subreqcu, subfirstcu;
        uint32_t groupnumber;
        uint32_t subreqcuflags, subfirstcuflags;
        uint8_t mcbuffer[8];

        meta = re_meta_code(*pptr);
        meta_arg = re_meta_data(*pptr);

        // In the length pass, count the previous item (unless a quantifier
        // follows, which may still change it) and start again at the same
        // place in the workspace.
        if (lengthptr != nullptr) {
            // The test comes once per item and before the item is written, so one item may run
            // into the safety margin but has to fit in it. Standing inside the margin is reported
            // as a pattern that is too complicated, standing past the end as an overrun.
            if (code > cb->start_workspace + cb->workspace_size - RE_WORK_SIZE_SAFETY_MARGIN) {
                *errorcodeptr = code >= cb->start_workspace + cb->workspace_size
                                    ? PCRE2_ERROR_INTERNAL_OVERRAN_WORKSPACE
                                    : PCRE2_ERROR_PATTERN_TOO_COMPLICATED;
                cb->erroroffset = 0;
                return 0;
            }
            // A zero quantifier after a class removes the class, but its
            // length has been allowed for: never count backwards.
            if (code < last_code)
                code = last_code;
            // Parsed words below RXP_END are literal characters and are sorted out before asking
            // for a quantifier. For a{3} the literal stays in the workspace when the {3} is
            // reached, and the finished repeat is counted at the item after it. Subtracting from
            // OFLOW_MAX before adding keeps the sum from wrapping.
            if (*pptr < RXP_END || !re_meta_is_quantifier(meta)) {
                if (OFLOW_MAX - *lengthptr < (PCRE2_SIZE)(code - orig_code) ||
                    (*lengthptr += (PCRE2_SIZE)(code - orig_code)) > RE_MAX_CODE_LENGTH) {
                    *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
                    cb->erroroffset = 0;
                    return 0;
                }
                code = orig_code;
            }
            last_code = code;
        }

        // A quantifier applies to the item that starts at previous.
        if (*pptr < RXP_END || !re_meta_is_quantifier(meta)) {
            previous = code;
            // Whether the previous item matched a character is settled only here, once it is known
            // that no quantifier follows. For a* the quantifier turn has left matched_char false,
            // so the branch may still be empty; for a+ it has set it again. The items that end a
            // branch pass through this test too, so the last item is included.
            if (matched_char && !had_accept)
                okreturn = 1;
        }
        // Kept for the quantifier code, which sets matched_char again when the repeated item
        // matched a character and the minimum is above zero.
        previous_matched_char = matched_char;
        matched_char = false;
        note_group_empty = false;
        skipunits = 0;

        if (*pptr < RXP_END) {
            meta = *pptr;
            // Literals enter the switch by a jump to a label near its end; meta then holds the
            // character itself.
            goto NORMAL_CHAR_SET;
        }

        switch (meta) {
        // ---- the end of the branch ----
        case RXP_END:
        case RXP_ALT:
        case RXP_KET:
            *firstcuptr = firstcu;
            *firstcuflagsptr = firstcuflags;
            *reqcuptr = reqcu;
            *reqcuflagsptr = reqcuflags;
            *codeptr = code;
            *pptrptr = pptr;
            *optionsptr = options;
            *xoptionsptr = xoptions;
            // The ending item is left unread for re_compile_group, which looks at it to see
            // whether another alternative follows. The options go back to that function too, so a
            // change made within one alternative stays in force for the later ones of the same
            // group. The enclosing group keeps its own copies and does not see it.
            return okreturn;

        // ---- single-character metacharacters ----
        case RXP_CIRCUMFLEX:
            if ((options & PCRE2_MULTILINE) != 0) {
                // A multiline circumflex can also match after a newline, and a literal after it is
                // not to be taken as the first code unit. The plain form leaves the state alone,
                // so in ^a the a can still become the first unit.
                if (firstcuflags == RXREQ_UNSET)
                    zerofirstcuflags = firstcuflags = RXREQ_NONE;
                *code++ = RX_CIRCM;
            } else {
                *code++ = RX_CIRC;
            }
            break;

        case RXP_DOLLAR:
            *code++ = (options & PCRE2_MULTILINE) != 0 ? RX_DOLLM : RX_DOLL;
            break;

        case RXP_DOT:
            matched_char = true;
            nonliteral_item(true);
            *code++ = (options & PCRE2_DOTALL) != 0 ? RX_ALLANY : RX_ANY;
            break;

        // ---- classes ----
        case RXP_CLASS_EMPTY:
        case RXP_CLASS_EMPTY_NOT:
            matched_char = true;
            if (meta == RXP_CLASS_EMPTY_NOT) {
                *code++ = RX_ALLANY;
            } else {
                *code++ = RX_CLASS;
                // A bitmap of 32 zero bytes, one bit for each of 256 values, so the empty class
                // matches nothing. Its negation matches any character and needs no bitmap.
                memset(code, 0, 32);
                code += 32;
            }
            nonliteral_item(false);
            break;

        case RXP_CLASS:
        case RXP_CLASS_NOT: {
            matched_char = true;
            bool negate_class = meta == RXP_CLASS_NOT;
            // Bit 0 of the item's data selects the extended class compiler, so the short cuts
            // apply only when it is clear. The item after the single character has to be
            // RXP_CLASS_END; adding 2 leaves pptr on it, and [x] goes on exactly as the literal x.
            if ((meta_arg & 1) == 0 && pptr[1] < RXP_END && pptr[2] == RXP_CLASS_END) {
                // A class of one character: the character, or its negation.
                uint32_t c = pptr[1];
                pptr += 2;
                if (!negate_class) {
                    meta = c;
                    goto NORMAL_CHAR_SET;
                }
                nonliteral_item(true);
                if ((utf || ucp) && (options & PCRE2_CASELESS) != 0) {
                    // A caseless negated character may have to exclude more than two characters.
                    // In UTF mode [^k] has to refuse k, K and the Kelvin sign U+212A unless the
                    // extra options narrow the case folding, which one RX_NOTI could not express.
                    unsigned set = re_caseset_of(c, xoptions);
                    if (set != 0) {
                        *code++ = RX_NOTPROP;
                        *code++ = RXPT_CLIST;
                        *code++ = (uint8_t)set;
                        break;
                    }
                }
                *code++ = (options & PCRE2_CASELESS) != 0 ? RX_NOTI : RX_NOT;
                // The character is written by either arm, and the expression's value is the number
                // of bytes to step over: the encoded length in UTF mode, else 1 from the comma
                // expression.
                code += utf ? re_ord2utf(c, code) : (*code = (uint8_t)c, 1);
                break;
            }
            if ((meta_arg & 1) == 0 && !negate_class && pptr[1] < RXP_END && pptr[2] < RXP_END &&
                pptr[3] == RXP_CLASS_END) {
                // Two characters that are each other's case: one caseless
                // character, unless it has further cases.
                uint32_t c = pptr[1];
                bool restrict_ = (xoptions & PCRE2_EXTRA_CASELESS_RESTRICT) != 0;
                bool turkish = (xoptions & PCRE2_EXTRA_TURKISH_CASING) != 0 && !restrict_;
                unsigned set = re_ucd_caseset(c);
                // Under the caseless restriction, a case set that begins with an ASCII character
                // is put aside when both characters are ASCII. A pair such as [Kk] can then still
                // be folded into one caseless character.
                if (set != 0 && restrict_ && c < 128 && pptr[2] < 128 && re_ucd_caseless_sets[set] < 128)
                    set = 0;
                if (set == 0 && !(turkish && (c == 'I' || c == 'i' || c == 0x130 || c == 0x131))) {
                    // The other case comes from the Unicode data above 127 in UTF or UCP mode, and
                    // from the flip-case table for other values below 256. A character outside
                    // both is its own other case and fails the c != d test. For [aA], c is 'a', d
                    // is 'A' and pptr[2] matches d, so RX_CHARI with 'a' replaces the whole
                    // bitmap.
                    uint32_t d = (utf || ucp) && c > 127 ? re_ucd_othercase(c) : (c < 256 ? cb->fcc[c] : c);
                    if (c != d && pptr[2] == d) {
                        pptr += 3;
                        meta = c;
                        if ((options & PCRE2_CASELESS) == 0) {
                            reset_caseful = true;
                            options |= PCRE2_CASELESS;
                            req_caseopt = RXREQ_CASELESS;
                        }
                        // Jumps past the case-set test of the ordinary literal path, since that
                        // question has been answered above.
                        goto CLASS_CASELESS_CHAR;
                    }
                }
            }
            if ((meta_arg & 1) != 0)
                pptr = re_compile_eclass(options, xoptions, pptr + 1, &code, negate_class, errorcodeptr, cb, lengthptr);
            else
                pptr = re_compile_class(options, xoptions, pptr + 1, &code, negate_class, errorcodeptr, cb, lengthptr);
            if (pptr == nullptr) {
                if (cb->erroroffset == PCRE2_UNSET || *errorcodeptr == PCRE2_ERROR_PATTERN_TOO_LARGE)
                    cb->erroroffset = 0;
                return 0;
            }
            nonliteral_item(true);
            break;
        }

        // ---- verbs ----
        case RXP_ACCEPT:
            cb->had_accept = had_accept = true;
            // The chain runs from the innermost capture outwards and the walk stops at the first
            // one opened outside the current assertion. In (a(?=(b(*ACCEPT)))) the depth at the
            // verb is 1: group 2 was opened at depth 1 and is closed, group 1 at depth 0 and is
            // not, since the assertion's success does not end it.
            for (ReOpenCapture* oc = open_caps; oc != nullptr && oc->assert_depth >= cb->assert_depth; oc = oc->next) {
                if (lengthptr != nullptr) {
                    *lengthptr += 1 + RE_IMM2_SIZE;
                } else {
                    *code++ = RX_CLOSE;
                    re_put_imm2(code, oc->number);
                    code += RE_IMM2_SIZE;
                }
            }
            *code++ = cb->assert_depth > 0 ? RX_ASSERT_ACCEPT : RX_ACCEPT;
            if (firstcuflags == RXREQ_UNSET)
                firstcuflags = RXREQ_NONE;
            break;

        case RXP_PRUNE:
        case RXP_SKIP:
            cb->had_pruneorskip = true;
            [[fallthrough]];
        case RXP_COMMIT:
        case RXP_FAIL:
            *code++ = verbops[(meta - RXP_MARK) >> 16];
            break;

        case RXP_THEN:
            cb->external_flags |= RXF_HASTHEN;
            *code++ = RX_THEN;
            break;

        // Verbs with names: the length byte, the name, a zero byte. In the
        // length pass the name is counted, not written.
        case RXP_THEN_ARG:
            cb->external_flags |= RXF_HASTHEN;
            goto VERB_ARG;

        case RXP_PRUNE_ARG:
        case RXP_SKIP_ARG:
            cb->had_pruneorskip = true;
            [[fallthrough]];
        case RXP_MARK:
        case RXP_COMMIT_ARG:
        VERB_ARG: {
            *code++ = verbops[(meta - RXP_MARK) >> 16];
            uint32_t verbarglen = *(++pptr);
            uint32_t verbculen = 0;
            // Keeps the place of the length byte, which is filled in after the loop because the
            // encoded length is not known before. In the length pass the opcode, this byte and the
            // closing zero stay in the workspace and are counted with the item, while the name's
            // bytes are added directly.
            tempcode = code++;
            for (uint32_t i = 0; i < verbarglen; i++) {
                uint32_t ch = *(++pptr);
                if (utf) {
                    mclength = re_ord2utf(ch, mcbuffer);
                } else {
                    mclength = 1;
                    mcbuffer[0] = (uint8_t)ch;
                }
                // The limit applies to the encoded bytes and not to the characters, and is tested
                // before a character is stored, so verbculen stays at or below RE_MAX_MARK.
                if (verbculen + mclength > RE_MAX_MARK) {
                    *errorcodeptr = PCRE2_ERROR_VERB_NAME_TOO_LONG;
                    cb->erroroffset = 0;
                    return 0;
                }
                verbculen += mclength;
                if (lengthptr != nullptr) {
                    *lengthptr += mclength;
                } else {
                    memcpy(code, mcbuffer, mclength);
                    code += mclength;
                }
            }
            *tempcode = (uint8_t)verbculen;
            *code++ = 0;
            break;
        }

        // ---- option changes ----
        case RXP_OPTIONS:
            // An option change writes no code of its own: later items choose their opcodes by
            // these values. The values derived from the options, the greedy defaults and
            // req_caseopt, have to be recomputed with them.
            options = *(++pptr);
            xoptions = *(++pptr);
            greedy_default = (options & PCRE2_UNGREEDY) != 0 ? 1 : 0;
            greedy_non_default = greedy_default ^ 1;
            req_caseopt = (options & PCRE2_CASELESS) != 0 ? RXREQ_CASELESS : 0;
            break;

        // ---- groups ----
        case RXP_LOOKBEHIND:
        case RXP_LOOKBEHINDNOT:
        case RXP_LOOKBEHIND_NA:
            bravalue = meta == RXP_LOOKBEHIND ? RX_ASSERTBACK
                       : meta == RXP_LOOKBEHINDNOT ? RX_ASSERTBACK_NOT
                                                   : RX_ASSERTBACK_NA;
            // The depth has to be raised before the group is compiled, because captures, (*ACCEPT)
            // and \K inside it consult it. It is lowered again after re_compile_group returns.
            cb->assert_depth++;
            goto GROUP_PROCESS;

        case RXP_LOOKAHEAD:
            bravalue = RX_ASSERT;
            cb->assert_depth++;
            goto GROUP_PROCESS;

        case RXP_LOOKAHEAD_NA:
            bravalue = RX_ASSERT_NA;
            cb->assert_depth++;
            goto GROUP_PROCESS;

        case RXP_SCS:
            bravalue = RX_ASSERT_SCS;
            cb->assert_depth++;
            goto GROUP_PROCESS;

        // (?!) that is not quantified never matches.
        case RXP_LOOKAHEADNOT:
            // When quantified, the group is compiled in the ordinary way, since the quantifier
            // code needs a bracket to work on. Otherwise the increment leaves pptr on the RXP_KET,
            // so the group's end is not taken for the end of this branch.
            if (pptr[1] == RXP_KET && !re_meta_is_quantifier(pptr[2])) {
                *code++ = RX_FAIL;
                pptr++;
                break;
            }
            bravalue = RX_ASSERT_NOT;
            cb->assert_depth++;
            goto GROUP_PROCESS;

        case RXP_ATOMIC:
            bravalue = RX_ONCE;
            goto GROUP_PROCESS_NOTE_EMPTY;

        case RXP_SCRIPT_RUN:
            bravalue = RX_SCRIPT_RUN;
            goto GROUP_PROCESS_NOTE_EMPTY;

        case RXP_NOCAPTURE:
            bravalue = RX_BRA;
            goto GROUP_PROCESS_NOTE_EMPTY;

        // Conditions: the condition item follows RX_COND and its LINK.
        case RXP_COND_ASSERT:
            // No condition is written here and skipunits stays 0, so the group's content starts
            // straight after the LINK. The assertion, the next item of the parsed pattern, becomes
            // the condition simply by being compiled first.
            bravalue = RX_COND;
            goto GROUP_PROCESS_NOTE_EMPTY;

        case RXP_COND_NAME:
        case RXP_COND_RNAME:
        case RXP_COND_RNUMBER: {
            bravalue = RX_COND;
            uint32_t length = *(++pptr);
            offset = re_get_offset(pptr + 1);
            pptr += RE_SIZEOFFSET;
            PCRE2_SPTR name = cb->start_pattern + offset;
            const ReNamedGroup* ng = find_name(cb, name, length);
            if (ng != nullptr && (ng->hash & RE_NAME_DUP_BIT) == 0) {
                // The condition is stored before the bracket itself: the opcode is put in at
                // GROUP_PROCESS and the LINK by re_compile_group. That function then starts the
                // content skipunits bytes after the LINK, which is what preserves these bytes.
                code[1 + RE_LINK_SIZE] = meta == RXP_COND_RNAME ? RX_RREF : RX_CREF;
                re_put_imm2(code + 2 + RE_LINK_SIZE, ng->number);
                if (ng->number > cb->top_backref)
                    cb->top_backref = ng->number;
                skipunits = 1 + RE_IMM2_SIZE;
                goto GROUP_PROCESS_NOTE_EMPTY;
            }
            if (ng == nullptr) {
                // Not a group name: R or Rdigits tests recursion by number.
                groupnumber = 0;
                if (meta == RXP_COND_RNUMBER) {
                    // Position 0 is the letter R, so the digits begin at 1. R12 gives 0 * 10 + 1 =
                    // 1 and then 1 * 10 + 2 = 12. Testing the limit after each digit keeps a long
                    // run of digits from overflowing the number.
                    for (uint32_t i = 1; i < length; i++) {
                        groupnumber = groupnumber * 10 + (name[i] - '0');
                        if (groupnumber > RE_MAX_GROUP_NUMBER) {
                            *errorcodeptr = PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG;
                            cb->erroroffset = offset + i;
                            return 0;
                        }
                    }
                }
                if (meta != RXP_COND_RNUMBER || groupnumber > cb->bracount) {
                    *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                    cb->erroroffset = offset;
                    return 0;
                }
                if (groupnumber == 0)
                    groupnumber = 0xFFFF;  // any recursion
                code[1 + RE_LINK_SIZE] = RX_RREF;
                re_put_imm2(code + 2 + RE_LINK_SIZE, groupnumber);
                skipunits = 1 + RE_IMM2_SIZE;
                goto GROUP_PROCESS_NOTE_EMPTY;
            }
            // A duplicated name: the name-table index and count (code pass).
            int index = 0, count = 0;
            // The lookup in the name table is left to the code pass; the length pass writes zeros
            // of the same size.
            if (lengthptr == nullptr && !find_dupname_details(name, length, &index, &count, errorcodeptr, cb))
                return 0;
            code[1 + RE_LINK_SIZE] = meta == RXP_COND_RNAME ? RX_DNRREF : RX_DNCREF;
            re_put_imm2(code + 2 + RE_LINK_SIZE, (unsigned)index);
            re_put_imm2(code + 2 + RE_LINK_SIZE + RE_IMM2_SIZE, (unsigned)count);
            skipunits = 1 + 2 * RE_IMM2_SIZE;
            goto GROUP_PROCESS_NOTE_EMPTY;
        }

        // DEFINE: never obeyed inline, so nothing in it counts as matched.
        case RXP_COND_DEFINE:
            bravalue = RX_COND;
            offset = re_get_offset(pptr + 1);
            pptr += RE_SIZEOFFSET;
            code[1 + RE_LINK_SIZE] = RX_DEFINE;
            skipunits = 1;
            goto GROUP_PROCESS;

        case RXP_COND_NUMBER:
            bravalue = RX_COND;
            offset = re_get_offset(pptr + 1);
            pptr += RE_SIZEOFFSET;
            groupnumber = *(++pptr);
            if (groupnumber > cb->bracount) {
                *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                cb->erroroffset = offset;
                return 0;
            }
            if (groupnumber > cb->top_backref)
                cb->top_backref = groupnumber;
            offset -= 2;  // the group's opening parenthesis, for errors
            code[1 + RE_LINK_SIZE] = RX_CREF;
            skipunits = 1 + RE_IMM2_SIZE;
            re_put_imm2(code + 2 + RE_LINK_SIZE, groupnumber);
            goto GROUP_PROCESS_NOTE_EMPTY;

        // (?(VERSION>=x.y) and (?(VERSION=x.y) against 10.47.
        case RXP_COND_VERSION: {
            bravalue = RX_COND;
            uint32_t major = pptr[2], minor = pptr[3];
            // The answer is fixed at compile time and becomes a constant condition. A nonzero
            // pptr[1] asks for "at least": 10.40 holds since 40 <= 47, and 11.0 does not since its
            // major number is above 10.
            bool yes = pptr[1] > 0 ? (major < 10 || (major == 10 && minor <= 47)) : (major == 10 && minor == 47);
            code[1 + RE_LINK_SIZE] = yes ? RX_TRUE : RX_FALSE;
            skipunits = 1;
            pptr += 3;
            goto GROUP_PROCESS_NOTE_EMPTY;
        }

        case RXP_CAPTURE:
            bravalue = RX_CBRA;
            // The group number is placed after the LINK like a condition. re_compile_group reads
            // it back from there to enter the group in the chain of open captures.
            skipunits = RE_IMM2_SIZE;
            re_put_imm2(code + 1 + RE_LINK_SIZE, meta_arg);
            goto GROUP_PROCESS_NOTE_EMPTY;

        GROUP_PROCESS_NOTE_EMPTY:
            // Set for groups whose own match can make the branch non-empty. Assertions consume
            // nothing and a DEFINE group is not run in place, so both enter at GROUP_PROCESS and
            // leave it false.
            note_group_empty = true;

        GROUP_PROCESS: {
            cb->parens_depth++;
            *code = (uint8_t)bravalue;
            pptr++;
            tempcode = code;
            // The vary state as it stood in front of the group, since compiling the group may
            // change it. It is needed when the group's first code unit becomes the required one
            // below, because that unit comes before anything variable inside the group.
            tempreqvary = cb->req_varyopt;
            length_prevgroup = 0;
            // tempcode is a copy, so code still points to the opening bracket while the group is
            // checked afterwards. length_prevgroup lives outside the loop, because a quantifier in
            // the next turn multiplies it.
            group_return = re_compile_group(options, xoptions, &tempcode, &pptr, errorcodeptr, skipunits, &subfirstcu,
                                            &subfirstcuflags, &subreqcu, &subreqcuflags, open_caps, cb,
                                            lengthptr == nullptr ? nullptr : &length_prevgroup);
            if (group_return == 0)
                return 0;
            cb->parens_depth--;

            // A significant group (not an assertion nor a condition) that
            // always matches a character makes this item match one.
            if (note_group_empty && bravalue != RX_COND && group_return > 0)
                matched_char = true;
            if (bravalue >= RX_ASSERT && bravalue <= RX_ASSERT_SCS)
                cb->assert_depth--;

            // A condition has at most two alternatives, DEFINE only one
            // (checked in the code pass, when the group is complete).
            if (bravalue == RX_COND && lengthptr == nullptr) {
                // The alternatives have forward links once the group is complete, so stepping by
                // them goes from the opening bracket over each RX_ALT to the RX_KET. For (?(1)a|b)
                // that makes two steps.
                uint8_t* tc = code;
                int condcount = 0;
                do {
                    condcount++;
                    tc += re_get_link(tc + 1);
                } while (*tc != RX_KET);
                if (code[1 + RE_LINK_SIZE] == RX_DEFINE) {
                    if (condcount > 1) {
                        cb->erroroffset = offset;
                        *errorcodeptr = PCRE2_ERROR_DEFINE_TOO_MANY_BRANCHES;
                        return 0;
                    }
                    // RX_DEFINE serves only up to this check. In the finished code the condition
                    // is a plain false one, so the group is passed over when reached in sequence,
                    // while its captures remain available to subroutine calls.
                    code[1 + RE_LINK_SIZE] = RX_FALSE;
                    bravalue = RX_DEFINE;  // no first or required units from it
                } else {
                    if (condcount > 2) {
                        cb->erroroffset = offset;
                        *errorcodeptr = PCRE2_ERROR_TOO_MANY_CONDITION_BRANCHES;
                        return 0;
                    }
                    // With one alternative, a false condition matches the empty string, so no code
                    // unit inside can be relied on. With two, one of them is always taken, and the
                    // item matches a character when both do.
                    if (condcount == 1)
                        subfirstcuflags = subreqcuflags = RXREQ_NONE;
                    else if (group_return > 0)
                        matched_char = true;
                }
            }

            // In the length pass the group's length is counted and only
            // its brackets stay in the workspace (cheap to replicate).
            if (lengthptr != nullptr) {
                // The group's length includes its two brackets of 1 + RE_LINK_SIZE bytes each.
                // These stay in the workspace and are counted with the item, so they are left out
                // here. If RE_LINK_SIZE were 2, a group of 10 bytes would add 10 - 6 = 4 now and 6
                // later.
                if (OFLOW_MAX - *lengthptr < length_prevgroup - 2 - 2 * RE_LINK_SIZE) {
                    *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
                    cb->erroroffset = 0;
                    return 0;
                }
                *lengthptr += length_prevgroup - 2 - 2 * RE_LINK_SIZE;
                code++;
                re_put_link(code, 1 + RE_LINK_SIZE);
                code += RE_LINK_SIZE;
                *code++ = RX_KET;
                re_put_link(code, 1 + RE_LINK_SIZE);
                code += RE_LINK_SIZE;
                break;
            }
            code = tempcode;
            if (bravalue == RX_DEFINE)
                break;

            // First and required code units from the group.
            save_zero_repeat_state(true);
            groupsetfirstcu = false;
            if (bravalue >= RX_ONCE) {
                // The group's first code unit becomes the branch's if nothing has been decided
                // before it. groupsetfirstcu records this for a following quantifier. For a zero
                // minimum the saved state becomes RXREQ_NONE, since the match may then begin with
                // whatever follows the group.
                if (firstcuflags == RXREQ_UNSET && subfirstcuflags != RXREQ_UNSET) {
                    if (subfirstcuflags < RXREQ_NONE) {
                        firstcu = subfirstcu;
                        firstcuflags = subfirstcuflags;
                        groupsetfirstcu = true;
                    } else {
                        firstcuflags = RXREQ_NONE;
                    }
                    zerofirstcuflags = RXREQ_NONE;
                } else if (subfirstcuflags < RXREQ_NONE && subreqcuflags >= RXREQ_NONE) {
                    // The first place is already taken, so a first unit of the group is at least a
                    // required one. In x(a\d) the x stays first and a, which every match contains,
                    // becomes required. It gets the vary state from before the group.
                    subreqcu = subfirstcu;
                    subreqcuflags = subfirstcuflags | tempreqvary;
                }
                if (subreqcuflags < RXREQ_NONE) {
                    reqcu = subreqcu;
                    reqcuflags = subreqcuflags;
                }
            } else if ((bravalue == RX_ASSERT || bravalue == RX_ASSERT_NA) && subreqcuflags < RXREQ_NONE &&
                       subfirstcuflags < RXREQ_NONE) {
                // A positive lookahead may give a required unit, as c in (?=abc).+, but not a
                // first one. If it did, the real a in (?=a)a.+ would be taken as a second,
                // required unit instead of the first.
                reqcu = subreqcu;
                reqcuflags = subreqcuflags;
            }
            break;
        }

        // ---- the capture list at the start of a scan-substring group ----
        case RXP_OFFSET:
            if (!compile_scs_list(&pptr, &code, errorcodeptr, cb, lengthptr))
                return 0;
            break;

        // ---- callouts ----
        case RXP_CALLOUT_NUMBER:
            // A numbered callout has a fixed layout: the offset and length of the next pattern
            // item, then the number, filled in by field offset. The opcode length table gives the
            // distance to the next item.
            code[0] = RX_CALLOUT;
            re_put_link(code + RE_CALLOUT_NEXT_OFFSET, pptr[1]);
            re_put_link(code + RE_CALLOUT_NEXT_LENGTH, pptr[2]);
            code[RE_CALLOUT_NUMBER] = (uint8_t)pptr[3];
            pptr += 3;
            code += re_opcode_lengths[RX_CALLOUT];
            break;

        case RXP_CALLOUT_STRING:
            if (lengthptr != nullptr) {
                *lengthptr += pptr[3] + (1 + 4 * RE_LINK_SIZE);
                // The length pass counts the string with its delimiters as it stands in the
                // pattern, an upper limit, because doubled delimiters shrink when copied. The code
                // pass may therefore use fewer bytes than were counted.
                pptr += 3 + RE_SIZEOFFSET;
            } else {
                uint32_t length = pptr[3];
                uint8_t* callout_string = code + RE_CALLOUT_STR_DELIMITER;
                code[0] = RX_CALLOUT_STR;
                re_put_link(code + RE_CALLOUT_NEXT_OFFSET, pptr[1]);
                re_put_link(code + RE_CALLOUT_NEXT_LENGTH, pptr[2]);
                offset = re_get_offset(pptr + 4);
                pptr += 3 + RE_SIZEOFFSET;
                PCRE2_SPTR pp = cb->start_pattern + offset;
                uint32_t delimiter = *callout_string++ = *pp++;
                if (delimiter == '{')
                    delimiter = '}';
                re_put_link(code + RE_CALLOUT_STR_OFFSET, (unsigned)(offset + 1));
                // The length counts both delimiters; the closing one is not
                // copied, a doubled one is copied once.
                for (; --length > 1; pp++) {
                    if (*pp == delimiter && pp[1] == delimiter) {
                        *callout_string++ = (uint8_t)delimiter;
                        pp++;
                        length--;
                    } else {
                        *callout_string++ = *pp;
                    }
                }
                *callout_string++ = 0;
                re_put_link(code + RE_CALLOUT_STR_LENGTH, (unsigned)(callout_string - code));
                code = callout_string;
            }
            break;

        // ---- quantifiers ----
        case RXP_MINMAX_PLUS:
        case RXP_MINMAX_QUERY:
        case RXP_MINMAX:
            repeat_min = *(++pptr);
            repeat_max = *(++pptr);
            goto REPEAT;

        case RXP_ASTERISK:
        case RXP_ASTERISK_PLUS:
        case RXP_ASTERISK_QUERY:
            repeat_min = 0;
            repeat_max = RE_REPEAT_UNLIMITED;
            goto REPEAT;

        case RXP_PLUS:
        case RXP_PLUS_PLUS:
        case RXP_PLUS_QUERY:
            repeat_min = 1;
            repeat_max = RE_REPEAT_UNLIMITED;
            goto REPEAT;

        case RXP_QUERY:
        case RXP_QUERY_PLUS:
        case RXP_QUERY_QUERY:
            repeat_min = 0;
            repeat_max = 1;

        REPEAT:
            if (previous_matched_char && repeat_min > 0)
                matched_char = true;
            // A count that can vary marks the required units found after it. An exact count adds
            // nothing, since it leaves the distance to them as it was.
            reqvary = repeat_min == repeat_max ? 0 : RXREQ_VARY;
            op_type = 0;
            // The item may be absent, so whatever it contributed is taken back. In ab? the b had
            // become the required unit; the ? restores the state saved before it, where only the
            // first unit a is known.
            if (repeat_min == 0) {
                firstcu = zerofirstcu;
                firstcuflags = zerofirstcuflags;
                reqcu = zeroreqcu;
                reqcuflags = zeroreqcuflags;
            }
            switch (meta) {
            case RXP_MINMAX_PLUS:
            case RXP_ASTERISK_PLUS:
            case RXP_PLUS_PLUS:
            case RXP_QUERY_PLUS:
                // Possessive repeats are first built in their greedy form and converted at the
                // end, so the type must be 0 here even under PCRE2_UNGREEDY.
                repeat_type = 0;
                possessive_quantifier = true;
                break;
            case RXP_MINMAX_QUERY:
            case RXP_ASTERISK_QUERY:
            case RXP_PLUS_QUERY:
            case RXP_QUERY_QUERY:
                repeat_type = greedy_non_default;
                possessive_quantifier = false;
                break;
            default:
                repeat_type = greedy_default;
                possessive_quantifier = false;
                break;
            }

            // Remembers where the repeated item began. previous moves when calls are replicated or
            // a bracket is put in front, but the possessive step has to start from the original
            // place.
            tempcode = previous;
            op_previous = *previous;

            switch (op_previous) {
            // A literal becomes a single-character repeat.
            case RX_CHAR:
            case RX_CHARI:
            case RX_NOT:
            case RX_NOTI:
                if (repeat_max == 1 && repeat_min == 1)
                    goto END_REPEAT;
                // The four literal opcodes are consecutive and have their repeat families in the
                // same order. RX_NOT is 2 above RX_CHAR, so its repeats start two families after
                // RX_STAR.
                op_type = (uint32_t)(op_previous - RX_CHAR) * RX_REPEAT_FAMILY_SIZE;
                // In UTF mode the character may have several bytes. Continuation bytes have the
                // form 10xxxxxx, so going back over them finds its start: for the bytes C3 A9 the
                // pointer moves from A9 to C3 and mclength is 2.
                if (utf && code[-1] >= 0x80) {
                    uint8_t* lastchar = code - 1;
                    while ((*lastchar & 0xC0) == 0x80)
                        lastchar--;
                    mclength = (uint32_t)(code - lastchar);
                    memcpy(mcbuffer, lastchar, mclength);
                } else {
                    mcbuffer[0] = code[-1];
                    mclength = 1;
                    // A first character sets no required unit by itself, but with a minimum of 2
                    // or more it occurs again after the first one. In a{2,} the a is therefore
                    // both the first and the required unit.
                    if (op_previous <= RX_CHARI && repeat_min > 1) {
                        reqcu = mcbuffer[0];
                        reqcuflags = cb->req_varyopt;
                        if (op_previous == RX_CHARI)
                            reqcuflags |= RXREQ_CASELESS;
                    }
                }
                // Continues inside the default case, past the part that reads a property from the
                // item, with the character ready in mcbuffer.
                goto OUTPUT_SINGLE_REPEAT;

            // Classes and back references get a class repeat after them.
            case RX_XCLASS:
            case RX_ECLASS:
            case RX_CLASS:
            case RX_NCLASS:
            case RX_REF:
            case RX_REFI:
            case RX_DNREF:
            case RX_DNREFI:
                if (repeat_max == 0) {
                    // A maximum of zero removes the item by moving back to its start. In the
                    // length pass this puts code before last_code, which the start of the next
                    // turn corrects.
                    code = previous;
                    goto END_REPEAT;
                }
                if (repeat_max == 1 && repeat_min == 1)
                    goto END_REPEAT;
                if (repeat_min == 0 && repeat_max == RE_REPEAT_UNLIMITED) {
                    *code++ = (uint8_t)(RX_CRSTAR + repeat_type);
                } else if (repeat_min == 1 && repeat_max == RE_REPEAT_UNLIMITED) {
                    *code++ = (uint8_t)(RX_CRPLUS + repeat_type);
                } else if (repeat_min == 0 && repeat_max == 1) {
                    *code++ = (uint8_t)(RX_CRQUERY + repeat_type);
                } else {
                    *code++ = (uint8_t)(RX_CRRANGE + repeat_type);
                    re_put_imm2(code, repeat_min);
                    code += RE_IMM2_SIZE;
                    // A stored maximum of 0 means no limit, which is free to use since a real zero
                    // maximum has been dealt with above. {2,} is stored as 2, 0 and {2,5} as 2, 5.
                    if (repeat_max == RE_REPEAT_UNLIMITED)
                        repeat_max = 0;
                    re_put_imm2(code, repeat_max);
                    code += RE_IMM2_SIZE;
                }
                break;

            // A repeated subroutine call is replicated for its minimum and
            // the rest wrapped in RX_BRA brackets, as a repeated group.
            case RX_RECURSE: {
                if (repeat_max == 1 && repeat_min == 1 && !possessive_quantifier)
                    goto END_REPEAT;
                PCRE2_SIZE calllen = (PCRE2_SIZE)(code - previous);
                // For (?1){2,5} two copies are added, making three calls; the last one is then
                // wrapped and repeated {0,3}. For (?1){3} two copies are added and nothing is left
                // to wrap. A plain + needs no copies, because the bracket can repeat without
                // limit.
                if (repeat_min > 0 && (repeat_min != 1 || repeat_max != RE_REPEAT_UNLIMITED)) {
                    uint32_t replicate = repeat_min;
                    if (repeat_min == repeat_max)
                        replicate--;
                    if (lengthptr != nullptr) {
                        uint64_t delta = (uint64_t)replicate * calllen;
                        if (delta > OFLOW_MAX - *lengthptr) {
                            *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
                            cb->erroroffset = 0;
                            return 0;
                        }
                        *lengthptr += (PCRE2_SIZE)delta;
                    } else {
                        for (uint32_t i = 0; i < replicate; i++) {
                            memcpy(code, previous, calllen);
                            // previous has to follow the last copy, since that is the one wrapped
                            // below.
                            previous = code;
                            code += calllen;
                        }
                    }
                    if (repeat_min == repeat_max)
                        break;
                    if (repeat_max != RE_REPEAT_UNLIMITED)
                        repeat_max -= repeat_min;
                    repeat_min = 0;
                }
                // The call moves up by the size of an opening bracket; the ranges overlap, hence
                // memmove. calllen also covers a capture list after the call, which therefore
                // stays inside the bracket. From here on the call is treated as a group, with
                // length_prevgroup set to the wrapped size for the length arithmetic.
                memmove(previous + 1 + RE_LINK_SIZE, previous, calllen);
                op_previous = *previous = RX_BRA;
                re_put_link(previous + 1, (unsigned)(1 + RE_LINK_SIZE + calllen));
                previous[1 + RE_LINK_SIZE + calllen] = RX_KET;
                re_put_link(previous + 2 + RE_LINK_SIZE + calllen, (unsigned)(1 + RE_LINK_SIZE + calllen));
                code += 2 + 2 * RE_LINK_SIZE;
                length_prevgroup = 2 + 2 * RE_LINK_SIZE + calllen;
                group_return = -1;  // may match empty
            }
                [[fallthrough]];

            // Groups: replicated as needed; this is where brackets become
            // their repeating (S, POS, KETRMAX) forms.
            case RX_ASSERT:
            case RX_ASSERT_NOT:
            case RX_ASSERT_NA:
            case RX_ASSERTBACK:
            case RX_ASSERTBACK_NOT:
            case RX_ASSERTBACK_NA:
            case RX_ASSERT_SCS:
            case RX_ONCE:
            case RX_SCRIPT_RUN:
            case RX_BRA:
            case RX_CBRA:
            case RX_COND: {
                // In the length pass these are just the bytes left in the workspace, for an
                // ordinary group its two brackets. The real size of a group for counting copies is
                // length_prevgroup.
                PCRE2_SIZE len = (PCRE2_SIZE)(code - previous);
                uint8_t* bralink = nullptr;
                uint8_t* brazeroptr = nullptr;

                // A count of exactly one changes nothing unless it is possessive: {1}+ still has
                // to stop backtracking into the group, which the RX_ONCE wrapping at the end does.
                if (repeat_max == 1 && repeat_min == 1 && !possessive_quantifier)
                    goto END_REPEAT;
                // A DEFINE group, or one whose condition is always false and
                // that has one alternative, ignores its quantifier.
                if (op_previous == RX_COND && previous[RE_LINK_SIZE + 1] == RX_FALSE &&
                    previous[re_get_link(previous + 1)] != RX_ALT)
                    goto END_REPEAT;
                // Assertions: an unlimited maximum counts as one more than
                // the minimum.
                if (op_previous < RX_ONCE && repeat_max == RE_REPEAT_UNLIMITED)
                    repeat_max = repeat_min + 1;

                if (repeat_min == 0) {
                    if (repeat_max <= 1 || repeat_max == RE_REPEAT_UNLIMITED) {
                        memmove(previous + 1, previous, len);
                        code++;
                        // The group's code is kept behind RX_SKIPZERO and not deleted, because a
                        // group that is passed over in sequence may still be the target of a
                        // subroutine call.
                        if (repeat_max == 0) {
                            *previous++ = RX_SKIPZERO;
                            goto END_REPEAT;
                        }
                        brazeroptr = previous;
                        *previous++ = (uint8_t)(RX_BRAZERO + repeat_type);
                    } else {
                        // {0,n}: BRAZERO and an enclosing BRA around the first
                        // copy and the later optional ones.
                        memmove(previous + 2 + RE_LINK_SIZE, previous, len);
                        code += 2 + RE_LINK_SIZE;
                        *previous++ = (uint8_t)(RX_BRAZERO + repeat_type);
                        *previous++ = RX_BRA;
                        // While brackets are open, each LINK holds the distance back to the
                        // previous open bracket's LINK, with 0 at the outermost. The chain is
                        // undone once the last copy has been written.
                        unsigned linkoffset = bralink == nullptr ? 0 : (unsigned)(previous - bralink);
                        bralink = previous;
                        re_put_link(previous, linkoffset);
                        previous += RE_LINK_SIZE;
                    }
                    // The copy already present uses up one of the permitted repeats. For {0,3} two
                    // are left, and they are written as nested optional copies below.
                    if (repeat_max != RE_REPEAT_UNLIMITED)
                        repeat_max--;
                } else {
                    if (repeat_min > 1) {
                        if (lengthptr != nullptr) {
                            // The product is formed in 64 bits, so that a large count times a
                            // large group cannot wrap before it is compared with the remaining
                            // room.
                            uint64_t delta = (uint64_t)(repeat_min - 1) * length_prevgroup;
                            if (delta > OFLOW_MAX - *lengthptr) {
                                *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
                                cb->erroroffset = 0;
                                return 0;
                            }
                            *lengthptr += (PCRE2_SIZE)delta;
                        } else {
                            // The group that gave the first code unit is matched at least twice,
                            // so its first unit is also found later in the match and can serve as
                            // the required one when there is no better.
                            if (groupsetfirstcu && reqcuflags >= RXREQ_NONE) {
                                reqcu = firstcu;
                                reqcuflags = firstcuflags;
                            }
                            // The copies are plain byte copies. This works because the LINKs are
                            // relative, and a subroutine call still holds a group number rather
                            // than a position at this stage.
                            for (uint32_t i = 1; i < repeat_min; i++) {
                                memcpy(code, previous, len);
                                code += len;
                            }
                        }
                    }
                    if (repeat_max != RE_REPEAT_UNLIMITED)
                        repeat_max -= repeat_min;
                }

                if (repeat_max != RE_REPEAT_UNLIMITED) {
                    // A limited maximum: further optional copies, each
                    // enclosing the later ones.
                    if (lengthptr != nullptr && repeat_max > 0) {
                        // Each optional copy costs the group, one byte for the RX_BRAZERO form and
                        // a pair of brackets, except that the last copy has no brackets. For {2,5}
                        // three copies remain: 3 groups, 3 bytes and 2 bracket pairs. The limit in
                        // the test is raised by the one pair that is subtracted afterwards.
                        uint64_t delta = (uint64_t)repeat_max * (length_prevgroup + 1 + 2 + 2 * RE_LINK_SIZE);
                        if (delta > OFLOW_MAX + (2 + 2 * RE_LINK_SIZE) - *lengthptr) {
                            *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
                            cb->erroroffset = 0;
                            return 0;
                        }
                        delta -= 2 + 2 * RE_LINK_SIZE;  // the last copy does not nest
                        *lengthptr += (PCRE2_SIZE)delta;
                    } else if (lengthptr == nullptr) {
                        // For x{2,4} two copies are already in place. The loop adds an optional
                        // bracket with the third x, and inside it an optional fourth x, giving
                        // xx(x(x)?)?. The fourth copy is thus tried only after the third has
                        // matched.
                        for (uint32_t i = repeat_max; i >= 1; i--) {
                            *code++ = (uint8_t)(RX_BRAZERO + repeat_type);
                            if (i != 1) {
                                *code++ = RX_BRA;
                                unsigned linkoffset = bralink == nullptr ? 0 : (unsigned)(code - bralink);
                                bralink = code;
                                re_put_link(code, linkoffset);
                                code += RE_LINK_SIZE;
                            }
                            memcpy(code, previous, len);
                            code += len;
                        }
                    }
                    // Close the pending brackets, filling their LINKs (which
                    // held the chain meanwhile).
                    while (bralink != nullptr) {
                        // bralink points at the LINK, one byte after the opcode, hence the + 1.
                        // The innermost bracket is closed first, and its old LINK has to be read
                        // before it is overwritten, because it leads to the next bracket outwards.
                        unsigned linkoffset = (unsigned)(code - bralink + 1);
                        uint8_t* bra = code - linkoffset;
                        unsigned oldlinkoffset = re_get_link(bra + 1);
                        bralink = oldlinkoffset == 0 ? nullptr : bralink - oldlinkoffset;
                        *code++ = RX_KET;
                        re_put_link(code, linkoffset);
                        code += RE_LINK_SIZE;
                        re_put_link(bra + 1, linkoffset);
                    }
                } else {
                    // An unlimited maximum: the last copy repeats.
                    uint8_t* ketcode = code - 1 - RE_LINK_SIZE;
                    // The closing bracket's LINK leads back to the start of the last copy, whether
                    // the group stood alone or was replicated. In the length pass the brackets
                    // left in the workspace carry valid LINKs, so this works there too.
                    uint8_t* bracode = ketcode - re_get_link(ketcode + 1);
                    // A possessive repeat gives up the backtracking points of its group anyway, so
                    // the atomic bracket adds nothing and the ordinary one has a possessive form.
                    if (*bracode == RX_ONCE && possessive_quantifier)
                        *bracode = RX_BRA;
                    if (*bracode == RX_ONCE || *bracode == RX_SCRIPT_RUN) {
                        *ketcode = (uint8_t)(RX_KETRMAX + repeat_type);
                    } else {
                        if (lengthptr == nullptr) {
                            // A group that can match the empty string gets its S form, which tells
                            // the matcher to check for an empty iteration so that an unlimited
                            // repeat cannot loop for ever. A condition with one alternative is
                            // such a group too, since it matches nothing when the condition is
                            // false.
                            if (group_return < 0)
                                *bracode += RX_SBRA - RX_BRA;
                            if (*bracode == RX_COND && bracode[re_get_link(bracode + 1)] != RX_ALT)
                                *bracode = RX_SCOND;
                        }
                        if (possessive_quantifier) {
                            if (*bracode == RX_COND || *bracode == RX_SCOND) {
                                // No possessive conditions: wrap it in a
                                // possessively repeated bracket.
                                PCRE2_SIZE nlen = (PCRE2_SIZE)(code - bracode);
                                // The move leaves the first byte in place, so the opcode tested
                                // next is still the condition's own. It decides whether the
                                // wrapping bracket takes the plain or the S possessive form.
                                memmove(bracode + 1 + RE_LINK_SIZE, bracode, nlen);
                                code += 1 + RE_LINK_SIZE;
                                nlen += 1 + RE_LINK_SIZE;
                                *bracode = *bracode == RX_COND ? RX_BRAPOS : RX_SBRAPOS;
                                *code++ = RX_KETRPOS;
                                re_put_link(code, (unsigned)nlen);
                                code += RE_LINK_SIZE;
                                re_put_link(bracode + 1, (unsigned)nlen);
                            } else {
                                *bracode += 1;  // the POS form
                                *ketcode = RX_KETRPOS;
                            }
                            if (brazeroptr != nullptr)
                                *brazeroptr = RX_BRAPOSZERO;
                            // With a minimum below 2 there is a single copy and its bracket is now
                            // possessive, so nothing remains to be done. With more, the copies in
                            // front are ordinary groups that could be backtracked into, and the
                            // flag stays set to have the whole sequence wrapped in RX_ONCE.
                            if (repeat_min < 2)
                                possessive_quantifier = false;
                        } else {
                            *ketcode = (uint8_t)(RX_KETRMAX + repeat_type);
                        }
                    }
                }
                break;
            }

            // Character types become type repeats.
            default: {
                // Of the opcodes that reach this case, those strictly between these two limits are
                // the character types. The range test depends on the order of the opcode numbers.
                if (op_previous >= RX_EODN || op_previous <= RX_WORD_BOUNDARY) {
                    *errorcodeptr = PCRE2_ERROR_INTERNAL_UNEXPECTED_REPEAT;
                    cb->erroroffset = 0;
                    return 0;
                }
                int prop_type, prop_value;
                uint8_t* oldcode;
                if (repeat_max == 1 && repeat_min == 1)
                    goto END_REPEAT;
                op_type = RX_TYPESTAR - RX_STAR;
                mclength = 0;
                if (op_previous == RX_PROP || op_previous == RX_NOTPROP) {
                    prop_type = previous[1];
                    prop_value = previous[2];
                } else {
                    // Joined from the literals with a character in mcbuffer.
                OUTPUT_SINGLE_REPEAT:
                    prop_type = prop_value = -1;
                }
                oldcode = code;
                // The item is rewritten from its start: the repeat opcode goes first and the
                // character or type is put after it. oldcode keeps the end for the one form that
                // leaves the item standing. With a maximum of zero the item is simply gone.
                code = previous;
                if (repeat_max == 0)
                    goto END_REPEAT;
                repeat_type += op_type;
                if (repeat_min == 0) {
                    if (repeat_max == RE_REPEAT_UNLIMITED) {
                        *code++ = (uint8_t)(RX_STAR + repeat_type);
                    } else if (repeat_max == 1) {
                        *code++ = (uint8_t)(RX_QUERY + repeat_type);
                    } else {
                        *code++ = (uint8_t)(RX_UPTO + repeat_type);
                        re_put_imm2(code, repeat_max);
                        code += RE_IMM2_SIZE;
                    }
                } else if (repeat_min == 1) {
                    if (repeat_max == RE_REPEAT_UNLIMITED) {
                        *code++ = (uint8_t)(RX_PLUS + repeat_type);
                    } else {
                        // a{1,4} becomes the literal a followed by an "up to 3" repeat of a, so
                        // the obligatory first character needs no count of its own.
                        code = oldcode;  // the item stays, UPTO follows
                        if (repeat_max == 1)
                            goto END_REPEAT;
                        *code++ = (uint8_t)(RX_UPTO + repeat_type);
                        re_put_imm2(code, repeat_max - 1);
                        code += RE_IMM2_SIZE;
                    }
                } else {
                    *code++ = (uint8_t)(RX_EXACT + op_type);
                    re_put_imm2(code, repeat_min);
                    code += RE_IMM2_SIZE;
                    // a{3} is one exact repeat. a{2,5} is exactly 2 then up to 3, a{2,3} exactly 2
                    // then an optional one, a{2,} exactly 2 then a star. The character is written
                    // here for the exact part and once more below for the second part.
                    if (repeat_max != repeat_min) {
                        if (mclength > 0) {
                            memcpy(code, mcbuffer, mclength);
                            code += mclength;
                        } else {
                            *code++ = op_previous;
                            if (prop_type >= 0) {
                                *code++ = (uint8_t)prop_type;
                                *code++ = (uint8_t)prop_value;
                            }
                        }
                        if (repeat_max == RE_REPEAT_UNLIMITED) {
                            *code++ = (uint8_t)(RX_STAR + repeat_type);
                        } else {
                            repeat_max -= repeat_min;
                            if (repeat_max == 1) {
                                *code++ = (uint8_t)(RX_QUERY + repeat_type);
                            } else {
                                *code++ = (uint8_t)(RX_UPTO + repeat_type);
                                re_put_imm2(code, repeat_max);
                                code += RE_IMM2_SIZE;
                            }
                        }
                    }
                }
                // The forms above end with a repeat opcode that still lacks its operand; it is
                // added here, as the character's bytes or as a type with its property.
                if (mclength > 0) {
                    memcpy(code, mcbuffer, mclength);
                    code += mclength;
                } else {
                    *code++ = op_previous;
                    if (prop_type >= 0) {
                        *code++ = (uint8_t)prop_type;
                        *code++ = (uint8_t)prop_value;
                    }
                }
                break;
            }
            }

            // Possessive repeats: the possessive opcode where one exists,
            // else the whole repeated item wrapped in RX_ONCE. An EXACT (or
            // a literal standing for a count of 1) is skipped first.
            if (possessive_quantifier) {
                switch (*tempcode) {
                case RX_TYPEEXACT:
                    // A property type has two further bytes, its type and value, which the opcode
                    // length table does not include.
                    tempcode += re_opcode_lengths[*tempcode] +
                                (tempcode[1 + RE_IMM2_SIZE] == RX_PROP || tempcode[1 + RE_IMM2_SIZE] == RX_NOTPROP ? 2 : 0);
                    break;
                case RX_CHAR:
                case RX_CHARI:
                case RX_NOT:
                case RX_NOTI:
                case RX_EXACT:
                case RX_EXACTI:
                case RX_NOTEXACT:
                case RX_NOTEXACTI:
                    tempcode += re_opcode_lengths[*tempcode];
                    // The table length covers one byte of the character, so tempcode[-1] is its
                    // first byte. From 0xC0 on it leads a multi-byte sequence, and the remaining
                    // bytes are skipped as well: a C3 is followed by 1 more.
                    if (utf && tempcode[-1] >= 0xC0)
                        tempcode += re_utf8_extra_bytes[tempcode[-1] & 0x3F];
                    break;
                case RX_CLASS:
                case RX_NCLASS:
                    tempcode += 1 + 32;
                    break;
                case RX_XCLASS:
                case RX_ECLASS:
                    tempcode += re_get_link(tempcode + 1);
                    break;
                default:
                    break;
                }
                PCRE2_SIZE len = (PCRE2_SIZE)(code - tempcode);
                // After an exact count alone, as in a{3}+, skipping it reaches the end of the
                // code. There is nothing to backtrack into, so nothing is changed. For a{2,5}+ the
                // exact 2 is skipped and the "up to 3" takes its possessive opcode.
                if (code > tempcode) {
                    unsigned repcode = *tempcode;
                    unsigned pos = repcode < RX_CALLOUT ? possessive_of(repcode) : 0;
                    if (pos != 0) {
                        *tempcode = (uint8_t)pos;
                    } else {
                        memmove(tempcode + 1 + RE_LINK_SIZE, tempcode, len);
                        code += 1 + RE_LINK_SIZE;
                        len += 1 + RE_LINK_SIZE;
                        tempcode[0] = RX_ONCE;
                        *code++ = RX_KET;
                        re_put_link(code, (unsigned)len);
                        code += RE_LINK_SIZE;
                        re_put_link(tempcode + 1, (unsigned)len);
                    }
                }
            }

        END_REPEAT:
            // Merged last, after the repeated item's own required unit has taken its flags, so
            // that a repeat affects the units that follow it and not itself.
            cb->req_varyopt |= reqvary;
            break;

        // ---- subroutine calls and back references ----
        case RXP_BACKREF_BYNAME:
        case RXP_RECURSE_BYNAME: {
            uint32_t length = *(++pptr);
            offset = re_get_offset(pptr + 1);
            pptr += RE_SIZEOFFSET;
            PCRE2_SPTR name = cb->start_pattern + offset;
            uint16_t hash = re_name_hash(name, length);
            bool is_dupname = false;
            groupnumber = 0;
            for (uint32_t i = 0; i < cb->names_found; i++) {
                const ReNamedGroup* ng = cb->named_groups + i;
                if (names_group(ng, name, length, hash)) {
                    is_dupname = (ng->hash & RE_NAME_DUP_BIT) != 0;
                    groupnumber = ng->number;
                    // A call by name goes to the first recorded group bearing it and continues
                    // like a numbered call. A back reference goes through all bearers instead,
                    // because any one of a duplicated name's groups may be the one that is set.
                    if (meta == RXP_RECURSE_BYNAME) {
                        meta_arg = groupnumber;
                        goto HANDLE_NUMERICAL_RECURSION;
                    }
                    cb->backref_map |= groupnumber < 32 ? 1u << groupnumber : 1u;
                    if (groupnumber > cb->top_backref)
                        cb->top_backref = groupnumber;
                }
            }
            if (groupnumber == 0) {
                *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                cb->erroroffset = offset;
                return 0;
            }
            if (!is_dupname) {
                meta_arg = groupnumber;
                goto HANDLE_SINGLE_REFERENCE;
            }
            int index = 0, count = 0;
            if (lengthptr == nullptr && !find_dupname_details(name, length, &index, &count, errorcodeptr, cb))
                return 0;
            if (firstcuflags == RXREQ_UNSET)
                firstcuflags = RXREQ_NONE;
            *code++ = (options & PCRE2_CASELESS) != 0 ? RX_DNREFI : RX_DNREF;
            re_put_imm2(code, (unsigned)index);
            re_put_imm2(code + RE_IMM2_SIZE, (unsigned)count);
            code += 2 * RE_IMM2_SIZE;
            if ((options & PCRE2_CASELESS) != 0)
                *code++ = refi_flags(xoptions);
            break;
        }

        // The offsets of back references to groups 1-9 are kept aside.
        case RXP_BACKREF:
        case RXP_RECURSE:
            if (meta == RXP_BACKREF && meta_arg < 10) {
                offset = cb->small_ref_offset[meta_arg];
            } else {
                offset = re_get_offset(pptr + 1);
                pptr += RE_SIZEOFFSET;
            }
            if (meta_arg > cb->bracount) {
                cb->erroroffset = offset;
                *errorcodeptr = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                return 0;
            }
            if (meta == RXP_RECURSE)
                goto HANDLE_NUMERICAL_RECURSION;
        HANDLE_SINGLE_REFERENCE:
            // (?=(\w+))\1: would otherwise set a later first unit.
            if (firstcuflags == RXREQ_UNSET)
                zerofirstcuflags = firstcuflags = RXREQ_NONE;
            *code++ = (options & PCRE2_CASELESS) != 0 ? RX_REFI : RX_REF;
            re_put_imm2(code, meta_arg);
            code += RE_IMM2_SIZE;
            if ((options & PCRE2_CASELESS) != 0)
                *code++ = refi_flags(xoptions);
            cb->backref_map |= meta_arg < 32 ? 1u << meta_arg : 1u;
            if (meta_arg > cb->top_backref)
                cb->top_backref = meta_arg;
            break;

        HANDLE_NUMERICAL_RECURSION:
            *code = RX_RECURSE;
            re_put_link(code + 1, meta_arg);  // the offset comes after compilation
            code += 1 + RE_LINK_SIZE;
            if (re_meta_code(pptr[1]) == RXP_OFFSET && !compile_call_list(&pptr, &code, errorcodeptr, cb))
                return 0;
            // A quantified call is repeated by the group code, which reads this flag. Clearing it
            // keeps a value left by an earlier group from being applied to the call.
            groupsetfirstcu = false;
            cb->had_recurse = true;
            nonliteral_item(false);
            break;

        // ---- escapes ----
        case RXP_ESCAPE: {
            uint32_t escape = meta_arg;
            // Type escapes match a character; assertions do not.
            if (escape > RE_ESC_b && escape < RE_ESC_Z) {
                matched_char = true;
                if (firstcuflags == RXREQ_UNSET)
                    firstcuflags = RXREQ_NONE;
            }
            save_zero_repeat_state(true);

            if (escape == RE_ESC_C)
                cb->external_flags |= RXF_HASBKC;
            if (escape == RE_ESC_K) {
                cb->external_flags |= RXF_HASBSK;
                if (cb->assert_depth > 0 && (xoptions & PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK) == 0) {
                    *errorcodeptr = PCRE2_ERROR_BACKSLASH_K_IN_LOOKAROUND;
                    return 0;
                }
            }
            // \b and \B have to inspect the character before the current position, so a lookbehind
            // of at least one character is recorded for them and for \A. A larger value already
            // present is kept.
            if ((escape == RE_ESC_b || escape == RE_ESC_B || escape == RE_ESC_A) && cb->max_lookbehind == 0)
                cb->max_lookbehind = 1;

            if (escape == RE_ESC_P || escape == RE_ESC_p) {
                // One word holds the property: its type in the upper 16 bits and its value in the
                // lower 16.
                uint32_t ptype = *(++pptr) >> 16;
                uint32_t pdata = *pptr & 0xFFFF;
                // Caseless, Lu, Ll and Lt all mean any cased letter.
                if ((options & PCRE2_CASELESS) != 0 && ptype == RXPT_PC &&
                    (pdata == RE_PC_LU || pdata == RE_PC_LL || pdata == RE_PC_LT)) {
                    ptype = RXPT_LAMP;
                    pdata = 0;
                }
                if (ptype == RXPT_ANY) {
                    // \P{Any} excludes every character and becomes a class with an empty bitmap,
                    // while \p{Any} is simply any character.
                    if (escape == RE_ESC_P) {
                        *code++ = RX_CLASS;
                        memset(code, 0, 32);
                        code += 32;
                    } else {
                        *code++ = RX_ALLANY;
                    }
                } else {
                    *code++ = escape == RE_ESC_p ? RX_PROP : RX_NOTPROP;
                    *code++ = (uint8_t)ptype;
                    *code++ = (uint8_t)pdata;
                }
                break;
            }
            // \C is a code unit in UTF mode, any character outside it.
            if (escape == RE_ESC_C) {
                *code++ = utf ? RX_ANYBYTE : RX_ALLANY;
                break;
            }
            // With Unicode properties, word boundaries have opcodes of their own unless the ASCII
            // option holds them back. The remaining escapes are written as they are, since their
            // numbers serve directly as opcodes.
            if ((options & PCRE2_UCP) != 0 && (xoptions & PCRE2_EXTRA_ASCII_BSW) == 0) {
                if (escape == RE_ESC_b) {
                    *code++ = RX_UCP_WORD_BOUNDARY;
                    break;
                }
                if (escape == RE_ESC_B) {
                    *code++ = RX_NOT_UCP_WORD_BOUNDARY;
                    break;
                }
            }
            *code++ = (uint8_t)escape;
            break;
        }

        // ---- literal characters ----
        default:
            *errorcodeptr = PCRE2_ERROR_INTERNAL_BAD_CODE;
            cb->erroroffset = 0;
            return 0;

        NORMAL_CHAR_SET:
            matched_char = true;
            // Caseless in UTF or UCP mode, a character with several other
            // cases is a case-set property test.
            if ((utf || ucp) && (options & PCRE2_CASELESS) != 0) {
                unsigned set = re_caseset_of(meta, xoptions);
                if (set != 0) {
                    *code++ = RX_PROP;
                    *code++ = RXPT_CLIST;
                    *code++ = (uint8_t)set;
                    if (firstcuflags == RXREQ_UNSET)
                        firstcuflags = zerofirstcuflags = RXREQ_NONE;
                    break;
                }
                // Caseless-restrict: a character whose only other case lies
                // across the ASCII boundary matches itself only.
                if (meta > 127 && re_othercase_of(meta, true, xoptions, cb->fcc) == meta &&
                    re_ucd_othercase(meta) != meta) {
                    options &= ~PCRE2_CASELESS;
                    req_caseopt = 0;
                    reset_caseful = true;
                }
            }

        CLASS_CASELESS_CHAR:
            if (utf) {
                mclength = re_ord2utf(meta, mcbuffer);
            } else {
                mclength = 1;
                mcbuffer[0] = (uint8_t)meta;
            }
            *code++ = (options & PCRE2_CASELESS) != 0 ? RX_CHARI : RX_CHAR;
            memcpy(code, mcbuffer, mclength);
            code += mclength;
            // Looking at the first byte is enough in UTF mode too, because the bytes of a
            // multi-byte character are all above 127.
            if (mcbuffer[0] == '\r' || mcbuffer[0] == '\n')
                cb->external_flags |= RXF_HASCRORLF;

            if (firstcuflags == RXREQ_UNSET) {
                zerofirstcuflags = RXREQ_NONE;
                zeroreqcu = reqcu;
                zeroreqcuflags = reqcuflags;
                // A character of several units is a first unit only when
                // it is caseful.
                if (mclength == 1 || req_caseopt == 0) {
                    firstcu = mcbuffer[0];
                    firstcuflags = req_caseopt;
                    if (mclength != 1) {
                        reqcu = code[-1];
                        reqcuflags = cb->req_varyopt;
                    }
                } else {
                    firstcuflags = reqcuflags = RXREQ_NONE;
                }
            } else {
                save_zero_repeat_state(true);
                // A later literal replaces the required unit of an earlier one, so the last
                // suitable one remains: in abc the a is first, then b and finally c is required.
                // Of a caseful multi-byte character the last byte is taken.
                if (mclength == 1 || req_caseopt == 0) {
                    reqcu = code[-1];
                    reqcuflags = req_caseopt | cb->req_varyopt;
                }
            }
            if (reset_caseful) {
                options &= ~PCRE2_CASELESS;
                options |= *optionsptr & PCRE2_CASELESS;
                req_caseopt = (options & PCRE2_CASELESS) != 0 ? RXREQ_CASELESS : 0;
                reset_caseful = false;
            }
            break;
        }
    }
}

}  // namespace

// Compiles a group from its opening bracket, whose opcode the caller has stored, to its closing
// one. compile_branch is called once per alternative and calls back here for nested groups.
// Options, lengths and the capture chain are local to the call, so changes inside do not reach the
// enclosing group. Answers 1 when every alternative matches a character, -1 when one can be empty,
// 0 on error.
int re_compile_group(uint32_t options, uint32_t xoptions, uint8_t** codeptr, uint32_t** pptrptr, int* errorcodeptr,
                     uint32_t skipunits, uint32_t* firstcuptr, uint32_t* firstcuflagsptr, uint32_t* reqcuptr,
                     uint32_t* reqcuflagsptr, ReOpenCapture* open_caps, ReCompileBlock* cb, PCRE2_SIZE* lengthptr)
{
    uint8_t* code = *codeptr;
    uint8_t* last_branch = code;
    uint8_t* start_bracket = code;
    ReOpenCapture capitem;
    int okreturn = 1;
    uint32_t* pptr = *pptrptr;
    uint32_t firstcu = 0, reqcu = 0;
    uint32_t lookbehindlength, lookbehindminlength;
    uint32_t firstcuflags = RXREQ_UNSET, reqcuflags = RXREQ_UNSET;
    uint32_t branchfirstcu, branchreqcu;
    uint32_t branchfirstcuflags, branchreqcuflags;

    // Asked before anything else, because nested groups are compiled by recursion and this is
    // where the program can refuse a depth its stack would not bear.
    if (cb->cx->stack_guard != nullptr && cb->cx->stack_guard(cb->parens_depth, cb->cx->stack_guard_data) != 0) {
        *errorcodeptr = PCRE2_ERROR_PARENTHESES_STACK_CHECK;
        cb->erroroffset = 0;
        return 0;
    }

    // The length of the brackets and of what follows the opening LINK.
    PCRE2_SIZE length = 2 + 2 * RE_LINK_SIZE + skipunits;

    bool lookbehind = *code == RX_ASSERTBACK || *code == RX_ASSERTBACK_NOT || *code == RX_ASSERTBACK_NA;
    if (lookbehind) {
        // The caller has moved past the group's opening word, so pptr[-1] is that word, with the
        // first alternative's lookbehind length as its data. The next word holds the minimum;
        // RE_SIZEOFFSET words are skipped to reach the content.
        lookbehindlength = re_meta_data(pptr[-1]);
        lookbehindminlength = *pptr;
        pptr += RE_SIZEOFFSET;
    } else {
        lookbehindlength = lookbehindminlength = 0;
    }

    if (*code == RX_CBRA) {
        capitem.number = (uint16_t)re_get_imm2(code + 1 + RE_LINK_SIZE);
        capitem.next = open_caps;
        capitem.assert_depth = cb->assert_depth;
        // Changes this call's copy of the pointer only. The group thus drops out of the chain when
        // the function returns, together with the local node.
        open_caps = &capitem;
    }

    // A zero LINK marks the bracket as still open.
    re_put_link(code + 1, 0);
    code += 1 + RE_LINK_SIZE + skipunits;

    for (;;) {
        if (lookbehind) {
            // With a minimum of 2, an alternative of length 2 gets the fixed RX_REVERSE 2 and one
            // of length 4 gets RX_VREVERSE 2, 4. The value RE_LOOKBEHIND_MAX as minimum also
            // selects the fixed form. These bytes precede the start noted by compile_branch, which
            // does not count them, so they are added to length here.
            if (lookbehindminlength == RE_LOOKBEHIND_MAX || lookbehindminlength == lookbehindlength) {
                *code++ = RX_REVERSE;
                re_put_imm2(code, lookbehindlength);
                code += RE_IMM2_SIZE;
                length += 1 + RE_IMM2_SIZE;
            } else {
                *code++ = RX_VREVERSE;
                re_put_imm2(code, lookbehindminlength);
                re_put_imm2(code + RE_IMM2_SIZE, lookbehindlength);
                code += 2 * RE_IMM2_SIZE;
                length += 1 + 2 * RE_IMM2_SIZE;
            }
        }

        int branch_return = compile_branch(&options, &xoptions, &code, &pptr, errorcodeptr, &branchfirstcu,
                                           &branchfirstcuflags, &branchreqcu, &branchreqcuflags, open_caps, cb,
                                           lengthptr == nullptr ? nullptr : &length);
        if (branch_return == 0)
            return 0;
        if (branch_return < 0)
            okreturn = -1;

        if (lengthptr == nullptr) {
            // last_branch still points at the opening bracket during the first alternative, whose
            // code units are taken over unchanged. Later ones are merged with what the earlier
            // ones had in common.
            if (*last_branch != RX_ALT) {
                firstcu = branchfirstcu;
                firstcuflags = branchfirstcuflags;
                reqcu = branchreqcu;
                reqcuflags = branchreqcuflags;
            } else {
                // A first unit must agree over the alternatives; one that
                // does not can still serve as the required unit.
                if (firstcuflags != branchfirstcuflags || firstcu != branchfirstcu) {
                    // For a|ba the first units a and b differ, and a moves to the required place.
                    // The second alternative requires a as well, so the group ends with no first
                    // unit and a required, which every match does contain.
                    if (firstcuflags < RXREQ_NONE && reqcuflags >= RXREQ_NONE) {
                        reqcu = firstcu;
                        reqcuflags = firstcuflags;
                    }
                    firstcuflags = RXREQ_NONE;
                }
                if (firstcuflags >= RXREQ_NONE && branchfirstcuflags < RXREQ_NONE && branchreqcuflags >= RXREQ_NONE) {
                    branchreqcu = branchfirstcu;
                    branchreqcuflags = branchfirstcuflags;
                }
                // The vary bit is left out of the comparison and then combined, so one alternative
                // with a variable distance marks the common unit as variable. For abc|axd the
                // units c and d differ and no required unit remains, while a stays first.
                if (((reqcuflags & ~RXREQ_VARY) != (branchreqcuflags & ~RXREQ_VARY)) || reqcu != branchreqcu) {
                    reqcuflags = RXREQ_NONE;
                } else {
                    reqcu = branchreqcu;
                    reqcuflags |= branchreqcuflags;
                }
            }
        }

        if (re_meta_code(*pptr) != RXP_ALT) {
            // The end of the group: turn the chain of backward ALT links into
            // forward ones and fill in the KET.
            if (lengthptr == nullptr) {
                // With the bracket at 0, alternatives at 10 and 18 and the end at 25, the links
                // start as 0, 10 and 8. Going backwards, 18 receives 7, 10 receives 8 and 0
                // receives 10, so the chain now leads 0, 10, 18, 25. The old link has to be read
                // before the new one is stored, since it gives the next step back.
                unsigned branch_length = (unsigned)(code - last_branch);
                do {
                    unsigned prev_length = re_get_link(last_branch + 1);
                    re_put_link(last_branch + 1, branch_length);
                    branch_length = prev_length;
                    last_branch -= branch_length;
                } while (branch_length > 0);
            }
            *code = RX_KET;
            re_put_link(code + 1, (unsigned)(code - start_bracket));
            code += 1 + RE_LINK_SIZE;
            *codeptr = code;
            *pptrptr = pptr;
            *firstcuptr = firstcu;
            *firstcuflagsptr = firstcuflags;
            *reqcuptr = reqcu;
            *reqcuflagsptr = reqcuflags;
            if (lengthptr != nullptr) {
                // length covers the brackets, the data after the LINK and all alternatives; it
                // goes to the caller only now, with the same guard against overflow.
                if (OFLOW_MAX - *lengthptr < length) {
                    *errorcodeptr = PCRE2_ERROR_PATTERN_TOO_LARGE;
                    cb->erroroffset = 0;
                    return 0;
                }
                *lengthptr += length;
            }
            return okreturn;
        }

        // Another alternative. The length pass reuses the space of the
        // first; the code pass writes RX_ALT whose LINK points back to the
        // previous alternative until the group is closed.
        if (lengthptr != nullptr) {
            code = *codeptr + 1 + RE_LINK_SIZE + skipunits;
            length += 1 + RE_LINK_SIZE;
        } else {
            *code = RX_ALT;
            re_put_link(code + 1, (unsigned)(code - last_branch));
            last_branch = code;
            code += 1 + RE_LINK_SIZE;
        }
        // The word between alternatives carries the lookbehind length of the next one, so it is
        // read before being stepped over. For other groups the value is not used.
        lookbehindlength = re_meta_data(*pptr);
        pptr++;
    }
}
