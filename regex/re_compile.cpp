// pcre2_compile: argument checks, the pattern-start items, the passes of
// re_compile.h in order, the single allocation of the compiled block, its
// header and name table, the resolution of subroutine calls, and the
// start-of-match data (anchoring, first and last code units, study).
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_compile.h"
#include "regex/re_ucd.h"

// The version a (?(VERSION...) condition compares with is in re_codegen.cpp.

namespace {

// Compile options a caller may pass, and the extra options.
const uint32_t UNDEFINED_OPTION_BITS = 0x10000000u;
// The valid extra options fill the low 18 bits without a gap, so one greater-than test in
// pcre2_compile catches any bit outside them.
const uint32_t MAX_EXTRA_OPTIONS = 0x3FFFFu;
// The options allowed with PCRE2_LITERAL.
const uint32_t LITERAL_OPTIONS = PCRE2_ANCHORED | PCRE2_AUTO_CALLOUT | PCRE2_CASELESS | PCRE2_ENDANCHORED |
                                 PCRE2_FIRSTLINE | PCRE2_LITERAL | PCRE2_MATCH_INVALID_UTF | PCRE2_NO_START_OPTIMIZE |
                                 PCRE2_NO_UTF_CHECK | PCRE2_USE_OFFSET_LIMIT | PCRE2_UTF;
const uint32_t LITERAL_EXTRA_OPTIONS = PCRE2_EXTRA_MATCH_WORD | PCRE2_EXTRA_MATCH_LINE |
                                       PCRE2_EXTRA_CASELESS_RESTRICT | PCRE2_EXTRA_TURKISH_CASING;

// The pattern-start items, tried in this order.
enum StartKind { PSO_OPT, PSO_FLG, PSO_NL, PSO_BSR, PSO_LIMH, PSO_LIMM, PSO_LIMD, PSO_OPTMZ, PSO_XOPT };
// One recognised item. The meaning of value depends on kind: an option bit, a flag, an
// optimisation bit to clear, or a newline or \R setting. The limit kinds leave it 0 and read their
// number from the pattern.
struct StartItem {
    // The text after "(*", including the closing ")" or, for the limits, the "=" that comes before
    // the number.
    const char* name;
    StartKind kind;
    uint32_t value;
};
// Each name carries its own terminator, so none is a prefix of another: "CR)" cannot match the
// start of "CRLF)", nor "ANY)" that of "ANYCRLF)". A new entry needs its terminator too, or it
// could hide a longer one.
const StartItem start_items[] = {
    {"UTF8)", PSO_OPT, PCRE2_UTF},
    {"UTF)", PSO_OPT, PCRE2_UTF},
    {"UCP)", PSO_OPT, PCRE2_UCP},
    {"NOTEMPTY)", PSO_FLG, RXF_NOTEMPTY_SET},
    {"NOTEMPTY_ATSTART)", PSO_FLG, RXF_NE_ATST_SET},
    {"NO_JIT)", PSO_FLG, RXF_NOJIT},
    {"NO_AUTO_POSSESS)", PSO_OPTMZ, RE_OPTIMIZATION_AUTO_POSSESS},
    {"NO_DOTSTAR_ANCHOR)", PSO_OPTMZ, RE_OPTIMIZATION_DOTSTAR_ANCHOR},
    {"NO_START_OPT)", PSO_OPTMZ, RE_OPTIMIZATION_START_OPTIMIZE},
    {"CASELESS_RESTRICT)", PSO_XOPT, PCRE2_EXTRA_CASELESS_RESTRICT},
    {"TURKISH_CASING)", PSO_XOPT, PCRE2_EXTRA_TURKISH_CASING},
    {"LIMIT_HEAP=", PSO_LIMH, 0},
    {"LIMIT_MATCH=", PSO_LIMM, 0},
    {"LIMIT_DEPTH=", PSO_LIMD, 0},
    {"LIMIT_RECURSION=", PSO_LIMD, 0},
    {"CR)", PSO_NL, PCRE2_NEWLINE_CR},
    {"LF)", PSO_NL, PCRE2_NEWLINE_LF},
    {"CRLF)", PSO_NL, PCRE2_NEWLINE_CRLF},
    {"ANY)", PSO_NL, PCRE2_NEWLINE_ANY},
    {"NUL)", PSO_NL, PCRE2_NEWLINE_NUL},
    {"ANYCRLF)", PSO_NL, PCRE2_NEWLINE_ANYCRLF},
    {"BSR_ANYCRLF)", PSO_BSR, PCRE2_BSR_ANYCRLF},
    {"BSR_UNICODE)", PSO_BSR, PCRE2_BSR_UNICODE}};

// The compile options that go with the (*NO_...) optimisation items.
uint32_t option_of_optimization(uint32_t bit)
{
    // PCRE2_NO_START_OPTIMIZE is the answer for any bit not tested here, so a further PSO_OPTMZ
    // bit in start_items needs its own arm.
    return bit == RE_OPTIMIZATION_AUTO_POSSESS ? PCRE2_NO_AUTO_POSSESS
           : bit == RE_OPTIMIZATION_DOTSTAR_ANCHOR ? PCRE2_NO_DOTSTAR_ANCHOR
                                                   : PCRE2_NO_START_OPTIMIZE;
}

// Every compile-time allocation starts with this header, chaining it into
// the compile block so that everything is freed at the end.
struct AllocHeader {
    // Null in the newest block, which is how re_compile_release knows that it must move the list
    // head.
    AllocHeader* prev;
    AllocHeader* next;
};
static_assert(sizeof(AllocHeader) == 16, "payloads stay 16-byte aligned");

// Inserts a name into the sorted name table (which holds count entries):
// names compare bytewise, a name sorts before a longer one it is a prefix
// of, and equal names keep their order of appearance.
void add_name_to_table(ReCompileBlock* cb, PCRE2_SPTR name, uint32_t length, uint32_t groupno, uint32_t count)
{
    // The table must have room for count + 1 entries of name_entry_size bytes. An entry is the
    // group number, the name, then zeros to the end.
    uint8_t* slot = cb->name_table;
    for (uint32_t i = 0; i < count; i++) {
        int crc = memcmp(name, slot + RE_IMM2_SIZE, length);
        // Only length bytes were compared, so a zero result may still mean a longer entry. Adding
        // "ab" where "abc" is stored finds 'c' at index 2 and goes in before it. With "ab" stored
        // it finds a zero, crc stays 0, and the new entry goes in after it.
        if (crc == 0 && slot[RE_IMM2_SIZE + length] != 0)
            crc = -1;  // the new name is a prefix of this one
        if (crc < 0) {
            // Opens a gap of one entry by moving this entry and all later ones up. Source and
            // destination overlap, so memcpy would not do.
            memmove(slot + cb->name_entry_size, slot, (size_t)(count - i) * cb->name_entry_size);
            break;
        }
        slot += cb->name_entry_size;
    }
    re_put_imm2(slot, groupno);
    memcpy(slot + RE_IMM2_SIZE, name, length);
    // The zeros are needed by later insertions, which tell an equal name from a longer one by the
    // byte after the compared part.
    memset(slot + RE_IMM2_SIZE + length, 0, cb->name_entry_size - length - RE_IMM2_SIZE);
}

// The next RX_RECURSE from code, or null at RX_END.
uint8_t* find_recurse(uint8_t* code, bool utf)
{
    for (;;) {
        unsigned op = *code;
        if (op == RX_END)
            return nullptr;
        if (op == RX_RECURSE)
            return code;
        // A zero length would leave the walk on the same item for ever, so it ends the search as
        // RX_END does.
        size_t length = re_item_length(code, utf);
        if (length == 0)
            return nullptr;
        code += length;
    }
}

// Whether every alternative of the group at code starts where a match can
// only start at the subject start (anchored) or at a line start (line).
// Anchored: \A, \G, ^ (not multiline), or .* in dot-all mode. Line start: ^
// in either mode, or .* without dot-all, and a condition through an
// assertion that starts so. In both, a group whose alternatives all qualify
// qualifies, and .* counts only with dot-star anchoring on, outside atomic
// groups, assertions and groups that back references refer to, in a pattern
// without (*PRUNE) or (*SKIP).
bool starts_fixed(const uint8_t* code, uint32_t bracket_map, const ReCompileBlock* cb, bool dotstar, int atomcount,
                  bool inassert, bool line)
{
    // One round for each alternative. code is at the group's opening item or at an RX_ALT, and the
    // opcode length table steps over either. A single alternative that fails settles the answer as
    // false.
    do {
        const uint8_t* scode = re_first_significant_code(code + re_opcode_lengths[*code], false);
        int op = *scode;
        // A callout may stand between the conditional group's opening item and its condition, so
        // it is stepped over first. A condition that is not an assertion, such as a test for a set
        // group, gives false.
        if (line && op == RX_COND) {
            // The condition must be an assertion that starts at a line start.
            scode += 1 + RE_LINK_SIZE;
            if (*scode == RX_CALLOUT)
                scode += re_opcode_lengths[RX_CALLOUT];
            else if (*scode == RX_CALLOUT_STR)
                scode += re_get_link(scode + RE_CALLOUT_STR_LENGTH);
            if (*scode < RX_ASSERT || *scode > RX_ASSERT_SCS ||
                !starts_fixed(scode, bracket_map, cb, dotstar, atomcount, true, line))
                return false;
            // Follows the links through the assertion's alternatives to its closing item. The
            // first significant item after that is then judged by the tests below.
            do
                scode += re_get_link(scode + 1);
            while (*scode == RX_ALT);
            scode = re_first_significant_code(scode + 1 + RE_LINK_SIZE, false);
            op = *scode;
        }
        if (op == RX_BRA || op == RX_BRAPOS || op == RX_SBRA || op == RX_SBRAPOS) {
            if (!starts_fixed(scode, bracket_map, cb, dotstar, atomcount, inassert, line))
                return false;
        } else if (op == RX_CBRA || op == RX_CBRAPOS || op == RX_SCBRA || op == RX_SCBRAPOS) {
            // Bit n of the map stands for group n, so group 3 adds 8, and groups from 32 up share
            // bit 0. The map is passed down by value and so describes just the capture groups that
            // enclose the item being tested.
            unsigned n = re_get_imm2(scode + 1 + RE_LINK_SIZE);
            uint32_t new_map = bracket_map | (n < 32 ? 1u << n : 1u);
            if (!starts_fixed(scode, new_map, cb, dotstar, atomcount, inassert, line))
                return false;
        } else if (op == RX_ASSERT || op == RX_ASSERT_NA) {
            if (!starts_fixed(scode, bracket_map, cb, dotstar, atomcount, true, line))
                return false;
        } else if (!line && (op == RX_COND || op == RX_SCOND)) {
            // Both alternatives must qualify (the condition item is passed).
            if (scode[re_get_link(scode + 1)] != RX_ALT ||
                !starts_fixed(scode, bracket_map, cb, dotstar, atomcount, inassert, line))
                return false;
        } else if (op == RX_ONCE) {
            // An atomic group may give up a match at the subject start that exists further on.
            // (?>.*?a)b fails at offset 0 of "aab" but matches "ab" at offset 1, so .* in here
            // must not anchor.
            if (!starts_fixed(scode, bracket_map, cb, dotstar, atomcount + 1, inassert, line))
                return false;
        } else if (op == RX_TYPESTAR || op == RX_TYPEMINSTAR || op == RX_TYPEPOSSTAR) {
            // The map test guards patterns such as (.*)abc\1. On "xyzabcz" it fails at offset 0,
            // where group 1 is "xyz", but matches "zabcz" at offset 2. Anchoring it would lose
            // that match.
            if (scode[1] != (line ? RX_ANY : RX_ALLANY) || (bracket_map & cb->backref_map) != 0 || atomcount > 0 ||
                cb->had_pruneorskip || inassert || !dotstar)
                return false;
        } else if (line ? op != RX_CIRC && op != RX_CIRCM : op != RX_SOD && op != RX_SOM && op != RX_CIRC) {
            return false;
        }
        // The link leads to the next RX_ALT or to the closing item, which ends the loop.
        code += re_get_link(code + 1);
    } while (*code == RX_ALT);
    return true;
}

// The code unit that every alternative of the group at code asserts as
// its first one (through leading positive lookaheads), with its flags, or
// RXREQ_NONE flags when there is none.
uint32_t find_firstassertedcu(const uint8_t* code, uint32_t* flags, uint32_t inassert)
{
    // The first alternative sets c and cflags and the later ones must agree with it. (?=ab)|(?=ac)
    // gives 'a', while (?=a)|(?=b) gives nothing.
    uint32_t c = 0;
    uint32_t cflags = RXREQ_NONE;
    *flags = RXREQ_NONE;
    do {
        // Capturing groups hold their number after the link, and it has to be stepped over to
        // reach the first item inside.
        unsigned xl = *code == RX_CBRA || *code == RX_SCBRA || *code == RX_CBRAPOS || *code == RX_SCBRAPOS
                          ? RE_IMM2_SIZE
                          : 0;
        const uint8_t* scode = re_first_significant_code(code + 1 + RE_LINK_SIZE + xl, true);
        uint8_t op = *scode;
        switch (op) {
        // Any other first item means that nothing is known. The caller's flags were set to
        // RXREQ_NONE before the loop, so each early return of 0 reads as "none" and not as a zero
        // code unit.
        default:
            return 0;

        case RX_BRA:
        case RX_BRAPOS:
        case RX_CBRA:
        case RX_SCBRA:
        case RX_CBRAPOS:
        case RX_SCBRAPOS:
        case RX_ASSERT:
        case RX_ASSERT_NA:
        case RX_ONCE:
        case RX_SCRIPT_RUN: {
            uint32_t dflags;
            // inassert counts the lookaheads around the item. Only the two assertion opcodes raise
            // it; plain, capturing, atomic and script-run groups pass it on unchanged.
            uint32_t d = find_firstassertedcu(scode, &dflags, inassert + (op == RX_ASSERT || op == RX_ASSERT_NA ? 1 : 0));
            if (dflags >= RXREQ_NONE)
                return 0;
            if (cflags >= RXREQ_NONE) {
                c = d;
                // Nested results must agree in their flags as well as in the unit, so a caseful
                // 'a' in one alternative and a caseless 'a' in another give none.
                cflags = dflags;
            } else if (c != d || cflags != dflags) {
                return 0;
            }
            break;
        }

        case RX_EXACT:
            // The exact repeats store their count before the character. Skipping it puts the
            // character at scode[1], as in the other cases.
            scode += RE_IMM2_SIZE;
            [[fallthrough]];
        case RX_CHAR:
        case RX_PLUS:
        case RX_MINPLUS:
        case RX_POSPLUS:
            // A literal outside a lookahead is not an asserted unit, so it ends the search with no
            // result.
            if (inassert == 0)
                return 0;
            if (cflags >= RXREQ_NONE) {
                c = scode[1];
                cflags = 0;
            } else if (c != scode[1]) {
                return 0;
            }
            break;

        case RX_EXACTI:
            scode += RE_IMM2_SIZE;
            [[fallthrough]];
        case RX_CHARI:
        case RX_PLUSI:
        case RX_MINPLUSI:
        case RX_POSPLUSI:
            if (inassert == 0)
                return 0;
            // Caseless only for single-unit characters.
            if (scode[1] >= 0x80)
                return 0;
            if (cflags >= RXREQ_NONE) {
                c = scode[1];
                cflags = RXREQ_CASELESS;
            } else if (c != scode[1]) {
                return 0;
            }
            break;
        }
        code += re_get_link(code + 1);
    } while (*code == RX_ALT);
    *flags = cflags;
    return c;
}

// Whether a caseless first or last code unit has another case the matcher
// can look for.
bool unit_has_other_case(uint32_t cu, bool utf, bool ucp, const uint8_t* fcc)
{
    // The table lookup serves single-byte characters. In UTF mode a unit of 128 or more is only
    // part of a character, so it has no case of its own and falls through to false.
    if (cu < 128 || (!utf && !ucp && cu < 255))
        return fcc[cu] != cu;
    // With Unicode properties but no UTF, the other case must itself fit in one byte. For 0xFF it
    // is U+0178, or 376, which no subject byte can equal, so the answer is false.
    if (ucp && !utf) {
        uint32_t oc = re_ucd_othercase(cu);
        return oc != cu && oc < 256;
    }
    return false;
}

}  // namespace

// Links the new block in at the head of cb->allocations and returns the address just past the
// header. On failure it returns null and leaves the list as it was, so the caller can still go to
// its normal error exit.
void* re_compile_alloc(ReCompileBlock* cb, size_t size)
{
    AllocHeader* h = (AllocHeader*)cb->cx->memctl.malloc(sizeof(AllocHeader) + size, cb->cx->memctl.memory_data);
    if (h == nullptr)
        return nullptr;
    h->prev = nullptr;
    h->next = (AllocHeader*)(void*)cb->allocations;
    if (h->next != nullptr)
        h->next->prev = h;
    cb->allocations = (ReCompileAlloc*)(void*)h;
    return h + 1;
}

// Frees one block before the end of the compilation. block must be a non-null pointer that
// re_compile_alloc returned for this same cb and that has not been released, because the header is
// found by stepping back from it.
void re_compile_release(ReCompileBlock* cb, void* block)
{
    AllocHeader* h = (AllocHeader*)block - 1;
    // Both neighbours are mended before the free. A block without a predecessor is the list head,
    // so cb->allocations moves on instead.
    if (h->prev != nullptr)
        h->prev->next = h->next;
    else
        cb->allocations = (ReCompileAlloc*)(void*)h->next;
    if (h->next != nullptr)
        h->next->prev = h->prev;
    cb->cx->memctl.free(h, cb->cx->memctl.memory_data);
}

// Frees whatever is still chained. It does nothing on an empty list, and because it leaves the
// list empty, a second call is harmless.
void re_compile_free_all(ReCompileBlock* cb)
{
    AllocHeader* h = (AllocHeader*)(void*)cb->allocations;
    while (h != nullptr) {
        // The link lives inside the block about to be freed, so it must be read first.
        AllocHeader* next = h->next;
        cb->cx->memctl.free(h, cb->cx->memctl.memory_data);
        h = next;
    }
    cb->allocations = nullptr;
}

// Steps over items that consume nothing and returns the first one that matters. With skipassert,
// negative lookaheads, lookbehinds and word boundaries are passed too; without it they are
// returned. A positive lookahead is returned in both modes, which lets find_firstassertedcu look
// inside it.
const uint8_t* re_first_significant_code(const uint8_t* code, bool skipassert)
{
    for (;;) {
        switch (*code) {
        case RX_ASSERT_NOT:
        case RX_ASSERTBACK:
        case RX_ASSERTBACK_NOT:
        case RX_ASSERTBACK_NA:
            if (!skipassert)
                return code;
            // The links run from one alternative to the next and end at the closing item, whose
            // own length is added afterwards.
            do
                code += re_get_link(code + 1);
            while (*code == RX_ALT);
            code += re_opcode_lengths[*code];
            break;

        case RX_WORD_BOUNDARY:
        case RX_NOT_WORD_BOUNDARY:
        case RX_UCP_WORD_BOUNDARY:
        case RX_NOT_UCP_WORD_BOUNDARY:
            if (!skipassert)
                return code;
            [[fallthrough]];
        case RX_CALLOUT:
        case RX_CREF:
        case RX_DNCREF:
        case RX_RREF:
        case RX_DNRREF:
        case RX_FALSE:
        case RX_TRUE:
            code += re_opcode_lengths[*code];
            break;

        case RX_CALLOUT_STR:
            // A callout with a string varies in size, so its full length is read from the item and
            // not from the opcode table.
            code += re_get_link(code + RE_CALLOUT_STR_LENGTH);
            break;

        case RX_SKIPZERO:
            // The group after it, all its alternatives.
            code++;
            // RX_SKIPZERO marks a group that is not to be matched, so its contents say nothing
            // about how the pattern starts and the whole group is passed.
            do
                code += re_get_link(code + 1);
            while (*code == RX_ALT);
            code += 1 + RE_LINK_SIZE;
            break;

        case RX_COND:
        case RX_SCOND:
            // Only a DEFINE group (always false, one alternative) is passed.
            if (code[1 + RE_LINK_SIZE] != RX_FALSE || code[re_get_link(code + 1)] != RX_KET)
                return code;
            // The link leads to the closing item, and the rest of the sum steps over that item.
            code += re_get_link(code + 1) + 1 + RE_LINK_SIZE;
            break;

        case RX_MARK:
        case RX_COMMIT_ARG:
        case RX_PRUNE_ARG:
        case RX_SKIP_ARG:
        case RX_THEN_ARG:
            // The byte after the opcode is the length of the name, which is added to the fixed
            // part given by the table.
            code += code[1] + re_opcode_lengths[*code];
            break;

        default:
            return code;
        }
    }
}

// Returns a block that the caller owns, or null with *errorptr and *erroroffset set. Failures up
// to the newline setup leave through HAD_EARLY_ERROR, with an offset among the start items; later
// ones use HAD_CB_ERROR and cb.erroroffset. The argument checks and the UTF check return directly,
// as nothing has been allocated by then.
pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE patlen, uint32_t options, int* errorptr,
                          PCRE2_SIZE* erroroffset, pcre2_compile_context* ccontext)
{
    // With no place for an error code there is nothing to report, so the offset, if wanted, is
    // just cleared.
    if (errorptr == nullptr) {
        if (erroroffset != nullptr)
            *erroroffset = 0;
        return nullptr;
    }
    if (erroroffset == nullptr) {
        *errorptr = PCRE2_ERROR_NULL_ERROROFFSET;
        return nullptr;
    }
    *errorptr = RE_COMPILE_ERROR_BASE;
    *erroroffset = 0;

    static const PCRE2_UCHAR empty_pattern[1] = {0};
    // A null pattern is accepted only with length 0, as the empty pattern. PCRE2_ZERO_TERMINATED
    // is not 0, so null with that length is refused before re_strlen could read through it.
    if (pattern == nullptr) {
        if (patlen != 0) {
            *errorptr = PCRE2_ERROR_NULL_PATTERN;
            return nullptr;
        }
        pattern = empty_pattern;
    }
    if (ccontext == nullptr)
        ccontext = (pcre2_compile_context*)&re_default_compile_context;
    // The real length must be known before the limit check below and before end_pattern is set.
    if (patlen == PCRE2_ZERO_TERMINATED)
        patlen = re_strlen(pattern);

    // 1, 2: options and the pattern's length.
    uint32_t xoptions = ccontext->extra_options;
    if ((options & UNDEFINED_OPTION_BITS) != 0 || xoptions > MAX_EXTRA_OPTIONS) {
        *errorptr = PCRE2_ERROR_BAD_OPTIONS;
        return nullptr;
    }
    // A literal pattern has no syntax, so only options that make sense for plain text are let
    // through.
    if ((options & PCRE2_LITERAL) != 0 &&
        ((options & ~LITERAL_OPTIONS) != 0 || (xoptions & ~LITERAL_EXTRA_OPTIONS) != 0)) {
        *errorptr = PCRE2_ERROR_BAD_LITERAL_OPTIONS;
        return nullptr;
    }
    if (patlen > ccontext->max_pattern_length) {
        *errorptr = PCRE2_ERROR_PATTERN_STRING_TOO_LONG;
        return nullptr;
    }

    // 3: optimisations.
    uint32_t optim_flags = ccontext->optimization_flags;
    // Options can only switch optimisations off. One that the context has already disabled stays
    // disabled.
    if ((options & PCRE2_NO_AUTO_POSSESS) != 0)
        optim_flags &= ~RE_OPTIMIZATION_AUTO_POSSESS;
    if ((options & PCRE2_NO_DOTSTAR_ANCHOR) != 0)
        optim_flags &= ~RE_OPTIMIZATION_DOTSTAR_ANCHOR;
    if ((options & PCRE2_NO_START_OPTIMIZE) != 0)
        optim_flags &= ~RE_OPTIMIZATION_START_OPTIMIZE;
    // This has to happen before options is copied into cb.external_options, so that all later UTF
    // tests see the bit. It also shows in the block's compile_options.
    if ((options & PCRE2_MATCH_INVALID_UTF) != 0)
        options |= PCRE2_UTF;

    // 4: the compile block, with the workspace, the names array and the
    // parsed pattern (when small) on this stack.
    alignas(16) uint8_t workspace[RE_COMPILE_WORK_SIZE];
    ReNamedGroup named_groups[RE_NAMED_GROUPS_ON_STACK];
    uint32_t stack_parsed_pattern[RE_PARSED_PATTERN_ON_STACK];
    uint32_t stack_groupinfo[2 * RE_GROUPINFO_ON_STACK];
    ReCompileBlock cb;
    // Besides the counters this makes cb.allocations null, which re_compile_free_all needs if an
    // error comes before the first allocation.
    memset(&cb, 0, sizeof(cb));
    const uint8_t* tables = ccontext->tables != nullptr ? ccontext->tables : re_default_tables;
    cb.cx = ccontext;
    cb.lcc = tables + RE_LCC_OFFSET;
    cb.fcc = tables + RE_FCC_OFFSET;
    cb.cbits = tables + RE_CBITS_OFFSET;
    cb.ctypes = tables + RE_CTYPES_OFFSET;
    cb.start_pattern = pattern;
    cb.end_pattern = pattern + patlen;
    cb.start_workspace = workspace;
    cb.workspace_size = RE_COMPILE_WORK_SIZE;
    cb.named_groups = named_groups;
    cb.named_group_list_size = RE_NAMED_GROUPS_ON_STACK;
    cb.max_varlookbehind = ccontext->max_varlookbehind;
    cb.external_options = options;

    int errorcode = 0;
    pcre2_code* re = nullptr;
    uint32_t setflags = 0;
    // RE_LIMIT_UNSET keeps "no limit item given" apart from an explicit limit of 0.
    uint32_t limit_heap = RE_LIMIT_UNSET, limit_match = RE_LIMIT_UNSET, limit_depth = RE_LIMIT_UNSET;
    uint32_t newline = 0, bsr = 0;
    PCRE2_SIZE skipatstart = 0;
    bool has_lookbehind = false;
    uint32_t firstcu = 0, reqcu = 0, firstcuflags = RXREQ_UNSET, reqcuflags = RXREQ_UNSET;

    // 5: the pattern-start items.
    if ((options & PCRE2_LITERAL) == 0) {
        // skipatstart never passes patlen, so the unsigned subtraction cannot wrap. The loop
        // allows several items in a row.
        while (patlen - skipatstart >= 2 && pattern[skipatstart] == '(' && pattern[skipatstart + 1] == '*') {
            const StartItem* found = nullptr;
            for (const StartItem& item : start_items) {
                size_t len = strlen(item.name);
                // The remaining length is tested before memcmp, so a pattern cut off inside an
                // item is not read past its end.
                if (patlen - skipatstart - 2 >= len && memcmp(pattern + skipatstart + 2, item.name, len) == 0) {
                    found = &item;
                    skipatstart += len + 2;
                    break;
                }
            }
            // Not an error: it may be an ordinary verb such as (*ACCEPT), which is left for
            // re_parse along with everything after it.
            if (found == nullptr)
                break;
            switch (found->kind) {
            case PSO_OPT:
                // Goes into cb.external_options and not into options, so the block can report the
                // caller's options and the overall ones separately.
                cb.external_options |= found->value;
                break;
            case PSO_FLG:
                setflags |= found->value;
                break;
            case PSO_NL:
                // A later item replaces an earlier one: (*CR)(*LF) compiles with LF.
                newline = found->value;
                setflags |= RXF_NL_SET;
                break;
            case PSO_BSR:
                bsr = found->value;
                setflags |= RXF_BSR_SET;
                break;
            case PSO_OPTMZ:
                optim_flags &= ~found->value;
                cb.external_options |= option_of_optimization(found->value);
                break;
            case PSO_XOPT:
                xoptions |= found->value;
                break;
            case PSO_LIMH:
            case PSO_LIMM:
            case PSO_LIMD: {
                // A decimal number and ")"; digits are taken while the value
                // so far is at most 429496728.
                uint32_t c = 0;
                PCRE2_SIZE pp = skipatstart;
                // At least one digit is required. For (*LIMIT_MATCH=) the error offset is that of
                // the ")".
                if (pp >= patlen || pattern[pp] < '0' || pattern[pp] > '9') {
                    errorcode = PCRE2_ERROR_VERB_UNKNOWN;
                    skipatstart = pp;
                    goto HAD_EARLY_ERROR;
                }
                while (pp < patlen && pattern[pp] >= '0' && pattern[pp] <= '9') {
                    // Keeps c from overflowing. 429496728 may still take a 9, giving 4294967289,
                    // which fits in 32 bits. From 429496729 on no digit is taken, so a further one
                    // stands where ")" is expected and gives the error below.
                    if (c > UINT32_MAX / 10 - 1)
                        break;
                    c = c * 10 + (pattern[pp++] - '0');
                }
                if (pp >= patlen || pattern[pp] != ')') {
                    errorcode = PCRE2_ERROR_VERB_UNKNOWN;
                    skipatstart = pp;
                    goto HAD_EARLY_ERROR;
                }
                pp++;
                if (found->kind == PSO_LIMH)
                    limit_heap = c;
                else if (found->kind == PSO_LIMM)
                    limit_match = c;
                else
                    limit_depth = c;
                skipatstart = pp;
                break;
            }
            }
        }
    }

    // 6: UTF, UCP and the casing options.
    {
        bool utf = (cb.external_options & PCRE2_UTF) != 0;
        bool ucp = (cb.external_options & PCRE2_UCP) != 0;
        if (utf) {
            // Catches UTF however it was requested, including by a (*UTF) item that the caller did
            // not want to allow.
            if ((options & PCRE2_NEVER_UTF) != 0) {
                errorcode = PCRE2_ERROR_UTF_IS_DISABLED;
                goto HAD_EARLY_ERROR;
            }
            if ((options & PCRE2_NO_UTF_CHECK) == 0) {
                PCRE2_SIZE offset = 0;
                // The whole pattern is checked, start items included, so the offset counts from
                // the pattern's first byte.
                int rc = re_check_utf8(pattern, patlen, &offset);
                if (rc != 0) {
                    *errorptr = rc;
                    *erroroffset = offset;
                    return nullptr;
                }
            }
        }
        if (ucp && (cb.external_options & PCRE2_NEVER_UCP) != 0) {
            errorcode = PCRE2_ERROR_UCP_IS_DISABLED;
            goto HAD_EARLY_ERROR;
        }
        // Turkish casing depends on Unicode and, with 8-bit units, on UTF itself. With neither UTF
        // nor UCP the first error is given, with UCP alone the second. It also excludes
        // PCRE2_EXTRA_CASELESS_RESTRICT.
        if ((xoptions & PCRE2_EXTRA_TURKISH_CASING) != 0) {
            if (!utf && !ucp) {
                errorcode = PCRE2_ERROR_EXTRA_CASING_REQUIRES_UNICODE;
                goto HAD_EARLY_ERROR;
            }
            if (!utf) {
                errorcode = PCRE2_ERROR_TURKISH_CASING_REQUIRES_UTF_IN_8BIT;
                goto HAD_EARLY_ERROR;
            }
            if ((xoptions & PCRE2_EXTRA_CASELESS_RESTRICT) != 0) {
                errorcode = PCRE2_ERROR_EXTRA_CASING_INCOMPATIBLE;
                goto HAD_EARLY_ERROR;
            }
        }
    }

    // 7: \R and newlines.
    if (bsr == 0)
        bsr = ccontext->bsr_convention;
    // Zero means that no start item chose a newline, so the context's convention applies. The same
    // holds for bsr above.
    if (newline == 0)
        newline = ccontext->newline_convention;
    cb.bsr_convention = (uint16_t)bsr;
    // The fixed type is matched through nl and nllen. The two "any" types replace it and leave
    // nllen at 0.
    cb.nltype = RE_NLTYPE_FIXED;
    switch (newline) {
    case PCRE2_NEWLINE_CR:
        cb.nllen = 1;
        cb.nl[0] = '\r';
        break;
    case PCRE2_NEWLINE_LF:
        cb.nllen = 1;
        cb.nl[0] = '\n';
        break;
    case PCRE2_NEWLINE_NUL:
        cb.nllen = 1;
        cb.nl[0] = 0;
        break;
    case PCRE2_NEWLINE_CRLF:
        cb.nllen = 2;
        cb.nl[0] = '\r';
        cb.nl[1] = '\n';
        break;
    case PCRE2_NEWLINE_ANY:
        cb.nltype = RE_NLTYPE_ANY;
        break;
    case PCRE2_NEWLINE_ANYCRLF:
        cb.nltype = RE_NLTYPE_ANYCRLF;
        break;
    default:
        // The values in start_items all have a case above, so only the context's setting can lead
        // here.
        errorcode = PCRE2_ERROR_INTERNAL_UNKNOWN_NEWLINE;
        goto HAD_EARLY_ERROR;
    }

    {
        // 8: the parsed pattern. Automatic callouts take up to five words
        // per character; subroutine calls with capture lists one word
        // more than their text, and classes with set operators up to twice
        // their text; the parser checks for room item by item.
        size_t body = patlen - skipatstart;
        // Ten characters with one "(" and no special options need 10 + 1 words here, then 1 for
        // the parenthesis and 24 spare, 36 in all. With automatic callouts it is 51 + 4 + 1 + 24 =
        // 80.
        size_t parsed_size = ((cb.external_options & PCRE2_AUTO_CALLOUT) != 0 ? 5 * body : body) + 1;
        if ((xoptions & (PCRE2_EXTRA_MATCH_WORD | PCRE2_EXTRA_MATCH_LINE)) != 0)
            parsed_size += 4;
        if ((cb.external_options & PCRE2_AUTO_CALLOUT) != 0)
            parsed_size += 4;
        bool eclass = (cb.external_options & PCRE2_ALT_EXTENDED_CLASS) != 0;
        size_t parens = 0;
        for (PCRE2_SIZE i = skipatstart; i < patlen; i++) {
            // Counts every "(", even an escaped one or one in a class. Counting too many costs
            // only a little space. A "(?[" turns on the larger allowance for classes with set
            // operators.
            if (pattern[i] == '(') {
                parens++;
                if (i + 2 < patlen && pattern[i + 1] == '?' && pattern[i + 2] == '[')
                    eclass = true;
            }
        }
        parsed_size += parens + (eclass ? body : 0) + 24;
        uint32_t* parsed = stack_parsed_pattern;
        // A larger buffer joins the cb.allocations chain, so every exit from here on frees it
        // without a separate call.
        if (parsed_size > RE_PARSED_PATTERN_ON_STACK) {
            parsed = (uint32_t*)re_compile_alloc(&cb, parsed_size * sizeof(uint32_t));
            if (parsed == nullptr) {
                errorcode = PCRE2_ERROR_HEAP_FAILED;
                cb.erroroffset = 0;
                goto HAD_CB_ERROR;
            }
        }
        cb.parsed_pattern = parsed;
        cb.parsed_pattern_end = parsed + parsed_size;
    }

    // 9: parse, then measure lookbehinds.
    errorcode = re_parse(&cb, pattern + skipatstart, cb.external_options, xoptions, &has_lookbehind);
    if (errorcode != 0)
        goto HAD_CB_ERROR;
    if (has_lookbehind) {
        // Two words for each group and for group 0, the whole pattern: three groups need 8 words.
        size_t words = 2 * ((size_t)cb.bracount + 1);
        cb.groupinfo = stack_groupinfo;
        // Group 0 takes a pair as well, so the stack array is already too small when bracount
        // equals its capacity in pairs.
        if (cb.bracount >= RE_GROUPINFO_ON_STACK) {
            cb.groupinfo = (uint32_t*)re_compile_alloc(&cb, words * sizeof(uint32_t));
            if (cb.groupinfo == nullptr) {
                errorcode = PCRE2_ERROR_HEAP_FAILED;
                cb.erroroffset = 0;
                goto HAD_CB_ERROR;
            }
        }
        // The array comes from the stack or straight from malloc, so its contents are undefined
        // until this.
        memset(cb.groupinfo, 0, words * sizeof(uint32_t));
        errorcode = re_check_lookbehinds(&cb);
        if (errorcode != 0)
            goto HAD_CB_ERROR;
    }

    {
        // 10: the length pass.
        PCRE2_SIZE length = 1;  // RX_END
        // The workspace is only scratch space in this pass. What counts is the total added up in
        // length.
        uint8_t* code = workspace;
        uint32_t* pptr = cb.parsed_pattern;
        cb.erroroffset = patlen;
        *code = RX_BRA;
        // The non-null length argument is what makes this a measuring pass; the call in step 14
        // passes null and keeps the code.
        re_compile_group(cb.external_options, xoptions, &code, &pptr, &errorcode, 0, &firstcu, &firstcuflags, &reqcu,
                         &reqcuflags, nullptr, &cb, &length);
        if (errorcode != 0)
            goto HAD_CB_ERROR;
        // The first test makes the subtraction in the second one valid. Adding the two sizes and
        // comparing afterwards could wrap.
        if (length > RE_MAX_CODE_LENGTH || RE_MAX_CODE_LENGTH - length < cb.char_lists_size) {
            errorcode = PCRE2_ERROR_PATTERN_TOO_LARGE;
            cb.erroroffset = 0;
            goto HAD_CB_ERROR;
        }

        // 11, 12: the block and its header.
        size_t tables_size = (size_t)cb.names_found * cb.name_entry_size;
        // The character lists start on a 4-byte boundary after the names. Three names of 7 bytes
        // end at 21, which is rounded up to 24, and 40 bytes of lists then make 64.
        if (cb.char_lists_size != 0)
            tables_size = ((tables_size + 3) & ~(size_t)3) + cb.char_lists_size;
        size_t re_blocksize = length + tables_size;
        // The caller's limit is compared with code and tables only; the header is added
        // afterwards.
        if (re_blocksize > ccontext->max_pattern_compiled_length) {
            errorcode = PCRE2_ERROR_PATTERN_COMPILED_SIZE_TOO_BIG;
            cb.erroroffset = 0;
            goto HAD_CB_ERROR;
        }
        re_blocksize += RE_CODE_HEADER_SIZE;
        re = (pcre2_code*)ccontext->memctl.malloc(re_blocksize, ccontext->memctl.memory_data);
        if (re == nullptr) {
            errorcode = PCRE2_ERROR_HEAP_FAILED;
            cb.erroroffset = 0;
            goto HAD_CB_ERROR;
        }
        // Clears just the header. The names, the gap and the list area are filled or zeroed
        // separately below.
        memset((void*)re, 0, RE_CODE_HEADER_SIZE);
        // The block keeps its own copy of the memory functions, so it can be freed without the
        // compile context, as the error exit does.
        re->memctl = ccontext->memctl;
        re->tables = tables;
        re->executable_jit = nullptr;
        re->blocksize = re_blocksize;
        // The offset from the start of the block to the code. The order in memory is header,
        // names, character lists, code.
        re->code_start = RE_CODE_HEADER_SIZE + tables_size;
        re->magic_number = RE_MAGIC_NUMBER;
        re->compile_options = options;
        re->overall_options = cb.external_options;
        re->extra_options = xoptions;
        re->flags = RXF_MODE8 | cb.external_flags | setflags;
        re->limit_heap = limit_heap;
        re->limit_match = limit_match;
        re->limit_depth = limit_depth;
        re->bsr_convention = (uint16_t)bsr;
        re->newline_convention = (uint16_t)newline;
        re->name_entry_size = cb.name_entry_size;
        re->name_count = (uint16_t)cb.names_found;
        re->optimization_flags = optim_flags;

        // 13: the name table.
        cb.name_table = (uint8_t*)re + RE_CODE_HEADER_SIZE;
        // i is both the group to add and the number of entries already in the table.
        for (uint32_t i = 0; i < cb.names_found; i++)
            add_name_to_table(&cb, cb.named_groups[i].name, cb.named_groups[i].length, cb.named_groups[i].number, i);
        // The alignment gap and the character-list area (the code pass
        // fills the lists in).
        memset((uint8_t*)re + RE_CODE_HEADER_SIZE + (size_t)cb.names_found * cb.name_entry_size, 0,
               tables_size - (size_t)cb.names_found * cb.name_entry_size);

        // 14: the code pass.
        uint8_t* codestart = (uint8_t*)re + re->code_start;
        // The second pass reads the same parsed pattern from its start, so whatever the length
        // pass gathered here must be reset, or it would be carried over. The name list, bracount
        // and char_lists_size stay, because the block was sized from them.
        cb.start_code = codestart;
        cb.char_lists_placed = 0;
        cb.parens_depth = 0;
        cb.assert_depth = 0;
        cb.top_backref = 0;
        cb.backref_map = 0;
        cb.req_varyopt = 0;
        cb.had_accept = false;
        cb.had_pruneorskip = false;
        cb.had_recurse = false;
        cb.erroroffset = patlen;
        pptr = cb.parsed_pattern;
        code = codestart;
        *code = RX_BRA;
        // Writes the real code into the block and works out the first and last code units again.
        int regexrc = re_compile_group(re->overall_options, xoptions, &code, &pptr, &errorcode, 0, &firstcu,
                                       &firstcuflags, &reqcu, &reqcuflags, nullptr, &cb, nullptr);
        // A negative return means that the group can match an empty string.
        if (regexrc < 0)
            re->flags |= RXF_MATCH_EMPTY;
        re->top_bracket = (uint16_t)cb.bracount;
        re->top_backref = (uint16_t)cb.top_backref;
        re->max_lookbehind = (uint16_t)cb.max_lookbehind;
        // With (*ACCEPT) a match can end before the required unit is reached: a(*ACCEPT)b matches
        // "a" alone. Searching for the "b" first would reject that subject.
        if (cb.had_accept) {
            reqcu = 0;
            reqcuflags = RXREQ_NONE;
            re->flags |= RXF_HASACCEPT;
        }
        if (errorcode != 0)
            goto HAD_CB_ERROR;
        *code++ = RX_END;
        PCRE2_SIZE usedlength = (PCRE2_SIZE)(code - codestart);
        // The block was allocated from the length pass, so the code pass must never produce more
        // than was measured there.
        if (usedlength > length) {
            errorcode = PCRE2_ERROR_INTERNAL_CODE_OVERFLOW;
            cb.erroroffset = 0;
            goto HAD_CB_ERROR;
        }
        // The measured length may be larger than what was used. The recorded size shrinks to fit,
        // but the allocation itself is not resized.
        re->blocksize -= length - usedlength;
        bool utf = (re->overall_options & PCRE2_UTF) != 0;
        bool ucp = (re->overall_options & PCRE2_UCP) != 0;

        // 15: subroutine calls get the offsets of the groups they call, with
        // a small ring cache of groups found.
        if (cb.had_recurse) {
            // Up to eight groups found lately, the newest at start, so that repeated calls to a
            // group do not scan the code again.
            struct {
                uint32_t groupnumber;
                uint8_t* group;
            } rc[8];
            unsigned ccount = 0;
            int start = 8;
            for (uint8_t* rcode = find_recurse(codestart, utf); rcode != nullptr;
                 rcode = find_recurse(rcode + 1 + RE_LINK_SIZE, utf)) {
                // Until this step the operand of RX_RECURSE is a group number. It is overwritten
                // below with an offset, so this loop may run only once over the code.
                uint32_t groupnumber = re_get_link(rcode + 1);
                uint8_t* rgroup = nullptr;
                if (groupnumber == 0) {
                    rgroup = codestart;
                } else {
                    uint8_t* search_from = codestart;
                    // Looks from the newest entry to the oldest. On a miss the scan still gains:
                    // with groups 2 and 5 cached, a search for group 7 begins at group 5 and not
                    // at codestart.
                    for (unsigned i = 0, p = (unsigned)start; i < ccount; i++, p = (p + 1) & 7) {
                        if (groupnumber == rc[p].groupnumber) {
                            rgroup = rc[p].group;
                            break;
                        }
                        // Group n + 1 always starts after group n.
                        if (groupnumber > rc[p].groupnumber && rc[p].group > search_from)
                            search_from = rc[p].group;
                    }
                    if (rgroup == nullptr) {
                        rgroup = (uint8_t*)re_find_bracket(search_from, utf, (int)groupnumber);
                        if (rgroup == nullptr) {
                            errorcode = PCRE2_ERROR_INTERNAL_MISSING_SUBPATTERN;
                            goto HAD_CB_ERROR;
                        }
                        // start moves down through the ring, 8 to 7 for the first group and from 0
                        // round to 7, so once the ring is full the oldest entry is replaced.
                        if (--start < 0)
                            start = 7;
                        rc[start].groupnumber = groupnumber;
                        rc[start].group = rgroup;
                        if (ccount < 8)
                            ccount++;
                    }
                }
                // Stored relative to codestart; a call to the whole pattern therefore holds 0.
                re_put_link(rcode + 1, (unsigned)(rgroup - codestart));
            }
        }

        // 16: auto-possessification.
        if ((optim_flags & RE_OPTIMIZATION_AUTO_POSSESS) != 0 && re_auto_possessify(codestart, &cb) != 0) {
            errorcode = PCRE2_ERROR_INTERNAL_BAD_CODE_AUTO_POSSESS;
            cb.erroroffset = 0;
            goto HAD_CB_ERROR;
        }

        // 17: anchoring.
        bool dotstar = (optim_flags & RE_OPTIMIZATION_DOTSTAR_ANCHOR) != 0;
        // This reads cb.backref_map and cb.had_pruneorskip, which are complete only after the code
        // pass. Setting the option in overall_options lets the steps below treat the pattern as if
        // the caller had anchored it.
        if ((re->overall_options & PCRE2_ANCHORED) == 0 && starts_fixed(codestart, 0, &cb, dotstar, 0, false, false))
            re->overall_options |= PCRE2_ANCHORED;

        // 18, 19: the start-of-match data.
        if ((optim_flags & RE_OPTIMIZATION_START_OPTIMIZE) != 0) {
            // A lower bound on the match length, built from the units known to be needed. It is
            // applied after the study.
            uint16_t minminlength = 0;
            if (firstcuflags >= RXREQ_NONE) {
                uint32_t assertedcuflags = 0;
                uint32_t assertedcu = find_firstassertedcu(codestart, &assertedcuflags, 0);
                // Not when it equals the required unit: (?=a)b?a matches "a".
                if (assertedcuflags < RXREQ_NONE && assertedcu != reqcu) {
                    firstcu = assertedcu;
                    firstcuflags = assertedcuflags;
                }
            }
            // One known first unit means that the subject must hold at least one character, hence
            // the step up in minminlength.
            if (firstcuflags < RXREQ_NONE) {
                re->first_codeunit = firstcu;
                re->flags |= RXF_FIRSTSET;
                minminlength++;
                if ((firstcuflags & RXREQ_CASELESS) != 0 && unit_has_other_case(firstcu, utf, ucp, cb.fcc))
                    re->flags |= RXF_FIRSTCASELESS;
            } else if ((re->overall_options & PCRE2_ANCHORED) == 0 &&
                       starts_fixed(codestart, 0, &cb, dotstar, 0, false, true)) {
                re->flags |= RXF_STARTLINE;
            }
            // The length counts characters. In UTF mode "é" is the units 0xC3 and 0xA9; if these
            // are the first and last units they add 1 in total, not 2.
            if (reqcuflags < RXREQ_NONE) {
                // In UTF mode two units of 0x80 and above may be one character.
                if (!utf || (re->flags & RXF_FIRSTSET) == 0 || (firstcu & 0x80) == 0 || (reqcu & 0x80) == 0)
                    minminlength++;
                if ((re->overall_options & PCRE2_ANCHORED) == 0 || (reqcuflags & RXREQ_VARY) != 0) {
                    re->last_codeunit = reqcu;
                    re->flags |= RXF_LASTSET;
                    if ((reqcuflags & RXREQ_CASELESS) != 0 && unit_has_other_case(reqcu, utf, ucp, cb.fcc))
                        re->flags |= RXF_LASTCASELESS;
                }
            }
            // Comes after the flags and units above are stored, as it works from the block alone.
            if (re_study(re) != 0) {
                errorcode = PCRE2_ERROR_INTERNAL_STUDY_ERROR;
                cb.erroroffset = 0;
                goto HAD_CB_ERROR;
            }
            // A set of possible starting units also means that at least one unit has to be there.
            if ((re->flags & RXF_FIRSTMAPSET) != 0 && minminlength == 0)
                minminlength = 1;
            // Only raises the study's result, so a better bound from re_study is kept.
            if (re->minlength < minminlength)
                re->minlength = minminlength;
        }
    }

    // Drops the compile-time buffers. The block was allocated directly and not through
    // re_compile_alloc, so it is not on this chain and survives.
    re_compile_free_all(&cb);
    return re;

HAD_EARLY_ERROR:
    *errorptr = errorcode;
    *erroroffset = skipatstart;
    re_compile_free_all(&cb);
    return nullptr;

HAD_CB_ERROR:
    *errorptr = errorcode;
    *erroroffset = cb.erroroffset;
    // re is null when the failure came before step 12. Otherwise the unfinished block must be
    // freed here, because it is not in cb.allocations.
    if (re != nullptr)
        re->memctl.free(re, re->memctl.memory_data);
    re_compile_free_all(&cb);
    return nullptr;
}
