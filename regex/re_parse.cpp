// The parse pass: the pattern text becomes the parsed pattern (re_compile.h),
// with every lexical question settled here: escapes, option letters,
// extended-mode spacing and comments, \Q...\E, names, numbers, quantifier
// syntax, callouts, verbs and group kinds. Capture groups and names are
// counted, so that the code generator knows every group in advance.
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_compile.h"
#include "regex/re_ucd.h"

// The X-macro keeps the second field of each RE_META_LIST entry and drops the name, so
// re_meta_extra comes out in list order. Adding a META code to the list extends the table with it;
// a list longer than RE_META_COUNT does not compile.
#define X_EXTRA(name, extra) extra,
const uint8_t re_meta_extra[RE_META_COUNT] = {RE_META_LIST(X_EXTRA)};
#undef X_EXTRA

namespace {

// Options that a group's settings change and its end restores.
const uint32_t TRACKED_OPTIONS = PCRE2_CASELESS | PCRE2_DUPNAMES | PCRE2_DOTALL | PCRE2_EXTENDED |
                                 PCRE2_EXTENDED_MORE | PCRE2_MULTILINE | PCRE2_NO_AUTO_CAPTURE | PCRE2_UNGREEDY;
// Saved by push_nest and put back at the group's closing parenthesis. Each bit that an option
// letter can change has to be in one of these two masks; a bit left out would keep its new value
// after the group ends.
const uint32_t TRACKED_EXTRA_OPTIONS = PCRE2_EXTRA_CASELESS_RESTRICT | PCRE2_EXTRA_ASCII_BSD | PCRE2_EXTRA_ASCII_BSS |
                                       PCRE2_EXTRA_ASCII_BSW | PCRE2_EXTRA_ASCII_DIGIT | PCRE2_EXTRA_ASCII_POSIX;

// A nesting record: one per group that changes state restored at its
// close. Records grow down from the top of the compile workspace.
struct NestSave {
    // The depth this record belongs to. The '|' and ')' cases look at the top record only when its
    // depth equals the current one, because plain groups raise the depth without pushing a record.
    uint16_t nest_depth;
    uint16_t reset_group;  // (?| : the group count at the start of each alternative
    uint16_t max_group;    // (?| : the highest group count reached
    uint16_t flags;
    // Just the tracked bits as they stood when the record was pushed, so the close can mask the
    // current options and OR these in.
    uint32_t options;
    uint32_t xoptions;
};
// Four 16-bit fields and two 32-bit ones make 8 + 8 bytes with no padding. The records are laid
// over the compile workspace by pointer casts, so their size decides how many nested groups fit.
static_assert(sizeof(NestSave) == 16);
#define NSF_RESET 0x0001u       // a (?| group
#define NSF_CONDASSERT 0x0002u  // the assertion of a condition: not quantifiable
// Needed because (*asr: writes two opening words, RXP_ATOMIC and RXP_SCRIPT_RUN, but raises the
// nesting depth by one; a single closing parenthesis must then balance both.
#define NSF_ATOMICSR 0x0004u    // an atomic script run: an extra RXP_KET at the close

// The deepest nesting of classes inside a class with set operators.
#define MAX_ECLASS_DEPTH 15

// Verbs: name, META code, argument (1 required, 0 optional, -1 allowed but
// compiled as a (*MARK) before the verb).
struct Verb {
    const char* name;
    uint32_t meta;
    // A value above 0 without a colon is an error; below 0 with a colon goes through
    // add_after_mark; 0 with a colon selects the verb's META code plus 0x00010000.
    int has_arg;
};
// The empty name makes (*:NAME) the same as (*MARK:NAME). Names are matched by exact length and
// case through find_entry, so F and FAIL need entries of their own.
const Verb verbs[] = {
    {"", RXP_MARK, 1},          {"MARK", RXP_MARK, 1},    {"ACCEPT", RXP_ACCEPT, -1},
    {"F", RXP_FAIL, -1},        {"FAIL", RXP_FAIL, -1},   {"COMMIT", RXP_COMMIT, 0},
    {"PRUNE", RXP_PRUNE, 0},    {"SKIP", RXP_SKIP, 0},    {"THEN", RXP_THEN, 0}};

// Alphabetic assertions and the other (*name: groups.
const uint32_t META_SCS_LIST = 0x8FFE0000u;  // marks the scan-substring entries below
struct Alas {
    const char* name;
    uint32_t meta;
};
// Long and short spellings share a META code, so the switch in re_parse needs one case per kind of
// group and not one per name.
const Alas alasnames[] = {
    {"pla", RXP_LOOKAHEAD},
    {"plb", RXP_LOOKBEHIND},
    {"napla", RXP_LOOKAHEAD_NA},
    {"naplb", RXP_LOOKBEHIND_NA},
    {"nla", RXP_LOOKAHEADNOT},
    {"nlb", RXP_LOOKBEHINDNOT},
    {"positive_lookahead", RXP_LOOKAHEAD},
    {"positive_lookbehind", RXP_LOOKBEHIND},
    {"non_atomic_positive_lookahead", RXP_LOOKAHEAD_NA},
    {"non_atomic_positive_lookbehind", RXP_LOOKBEHIND_NA},
    {"negative_lookahead", RXP_LOOKAHEADNOT},
    {"negative_lookbehind", RXP_LOOKBEHINDNOT},
    {"scs", META_SCS_LIST},
    {"scan_substring", META_SCS_LIST},
    {"atomic", RXP_ATOMIC},
    {"sr", RXP_SCRIPT_RUN},
    {"script_run", RXP_SCRIPT_RUN},
    {"asr", RXP_ATOMIC_SCRIPT_RUN},
    {"atomic_script_run", RXP_ATOMIC_SCRIPT_RUN}};

// The entry of a name table (verbs, alphabetic assertions) with the given
// name, or null.
template <typename Entry, size_t N>
const Entry* find_entry(const Entry (&table)[N], PCRE2_SPTR name, uint32_t length)
{
    // The name is a slice of the pattern with no terminator, so its length is compared first. That
    // keeps memcmp inside both strings and stops a prefix from matching: "pl" does not find "pla".
    for (const Entry& e : table)
        if (strlen(e.name) == length && memcmp(e.name, name, length) == 0)
            return &e;
    // Callers turn null into their own unknown-name error, since verbs and alphabetic assertions
    // report different ones.
    return nullptr;
}

// The substitutes of POSIX classes in UCP mode: a property (type, value), or
// for blank the \h escape (type -1, value 1).
const int16_t posix_substitutes[RE_POSIX_CLASS_COUNT][2] = {
    {RXPT_GC, RE_GC_L},   // alpha
    {RXPT_PC, RE_PC_LL},  // lower
    {RXPT_PC, RE_PC_LU},  // upper
    {RXPT_ALNUM, 0},      // alnum
    {-1, 0},              // ascii: stays a POSIX item
    {-1, 1},              // blank: \h
    {RXPT_PC, RE_PC_CC},  // cntrl
    {RXPT_PC, RE_PC_ND},  // digit
    {RXPT_PXGRAPH, 0},    // graph
    {RXPT_PXPRINT, 0},    // print
    {RXPT_PXPUNCT, 0},    // punct
    {RXPT_PXSPACE, 0},    // space
    {RXPT_WORD, 0},       // word
    {RXPT_PXXDIGIT, 0}};  // xdigit

// Class range states: no range can start, a range can start from a
// literal or an escaped character, or a range has started (a hyphen was
// read).
enum RangeState { RANGE_NO, RANGE_STARTED, RANGE_OK_ESCAPED, RANGE_OK_LITERAL };

// The state that the helpers share: a read cursor into the pattern, a write cursor into the parsed
// words, and the options in force at the cursor. A helper that fails sets errorcode and returns
// false, null or a nonzero number; the caller then leaves at once, and ptr at that moment becomes
// the error offset.
struct Parser {
    ReCompileBlock* cb;
    PCRE2_SPTR ptr;
    PCRE2_SPTR end;
    uint32_t* pp;       // the next parsed word
    uint32_t* pp_end;   // the end of the usable parsed words
    // The options at the cursor, not those of the whole compile: settings such as (?i) change them
    // and a closing parenthesis restores the tracked ones.
    uint32_t options;
    uint32_t xoptions;
    bool utf;
    // True between \Q and \E. Shared by re_parse and parse_class; since a quoted ] does not close
    // a class, a class cannot end successfully while this is still set.
    bool inescq;
    bool* has_lookbehind;
    // Stays 0 until something fails. Some readers answer false with 0 here, meaning "not this
    // syntax" and not an error, so callers test both.
    int errorcode;
};

// Whether c is white space in extended mode.
bool is_extended_space(const Parser& p, uint32_t c)
{
    // ctypes is indexed by a character value below 256; the range test keeps larger code points
    // from reading past the table.
    if (c < 256 && (p.cb->ctypes[c] & RE_CTYPE_SPACE) != 0)
        return true;
    // White space outside ASCII that counts whatever the character table says: the next-line
    // control, the two direction marks, and the line and paragraph separators.
    return c == 0x85 || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029;
}

// Whether a newline of the current convention starts at ptr; *len its length.
bool is_newline(const Parser& p, PCRE2_SPTR ptr, uint32_t* len)
{
    const ReCompileBlock* cb = p.cb;
    // re_newline_at reads the byte at ptr without a bound check of its own, so ptr must lie before
    // p.end. The loop in skip_extended_spacing tests that first.
    if (cb->nltype != RE_NLTYPE_FIXED)
        return re_newline_at(ptr, cb->nltype, p.end, len, p.utf);
    // The length test comes first so that a two-byte newline is not looked for past the end: with
    // CR LF and one byte left, 1 < 2 answers false before ptr[1] is read.
    if ((size_t)(p.end - ptr) < cb->nllen || ptr[0] != cb->nl[0] || (cb->nllen == 2 && ptr[1] != cb->nl[1]))
        return false;
    *len = cb->nllen;
    return true;
}

// In extended mode, whether c (just read) is white space or starts a comment;
// a comment is skipped up to and including the next newline.
bool skip_extended_spacing(Parser& p, uint32_t c)
{
    // White space takes nothing more from the pattern: next_char has already moved past it.
    if (is_extended_space(p, c))
        return true;
    if (c != '#')
        return false;
    uint32_t nllen;
    while (p.ptr < p.end && !is_newline(p, p.ptr, &nllen))
        p.ptr++;
    // nllen has a value only if the loop stopped on a newline. A comment that runs to the end of
    // the pattern leaves the cursor there and is still accepted.
    if (p.ptr < p.end)
        p.ptr += nllen;
    return true;
}

// Reads the next character and moves the cursor past it.
uint32_t next_char(Parser& p)
{
    uint32_t c;
    // re_pattern_char gives the number of code units it read, which moves the cursor. The caller
    // must have checked that p.ptr is before p.end.
    p.ptr += re_pattern_char(p.ptr, p.end, p.utf, &c);
    return c;
}

// Steps the cursor back over one character (for error offsets).
void back_char(Parser& p)
{
    // Always moves at least one byte, so a character must have been read before the call. In UTF
    // mode it goes on over bytes of the form 10xxxxxx: after C3 A9 the first step lands on A9 and
    // the loop continues to C3.
    p.ptr--;
    if (p.utf)
        while (p.ptr > p.cb->start_pattern && (*p.ptr & 0xC0) == 0x80)
            p.ptr--;
}

// Tests that this many more words fit and sets the overflow error if not. It reserves nothing, so
// each caller must ask for at least as many words as it may write before the next test. While
// re_parse reads items, pp_end lies eight words short of the real end.
bool room(Parser& p, size_t words)
{
    if ((size_t)(p.pp_end - p.pp) >= words)
        return true;
    p.errorcode = PCRE2_ERROR_INTERNAL_PARSED_OVERFLOW;
    return false;
}

// \d, \s, \w and their negations: in UCP mode (without the matching ASCII
// option) the Unicode property escapes.
void escape_dsw(Parser& p, uint32_t escape)
{
    // The switch picks three things for each escape: the option that keeps it ASCII, whether \p or
    // \P replaces it, and the property word. Each negated letter sets \P and falls through to its
    // positive twin, so both share one data word.
    uint32_t ascii_option = 0;
    uint32_t prop = RE_ESC_p;
    uint32_t data = 0;
    switch (escape) {
    case RE_ESC_D:
        prop = RE_ESC_P;
        [[fallthrough]];
    case RE_ESC_d:
        ascii_option = PCRE2_EXTRA_ASCII_BSD;
        // The property type is in the upper 16 bits and its value in the lower 16, the same layout
        // that class_escape and the \p case write. Types without a value leave the lower half 0.
        data = (RXPT_PC << 16) | RE_PC_ND;
        break;
    case RE_ESC_S:
        prop = RE_ESC_P;
        [[fallthrough]];
    case RE_ESC_s:
        ascii_option = PCRE2_EXTRA_ASCII_BSS;
        data = RXPT_SPACE << 16;
        break;
    case RE_ESC_W:
        prop = RE_ESC_P;
        [[fallthrough]];
    default:
        ascii_option = PCRE2_EXTRA_ASCII_BSW;
        data = RXPT_WORD << 16;
        break;
    }
    // Writes one word in the plain case and two with a property. There is no room test here; the
    // callers have already checked for eight words.
    if ((p.options & PCRE2_UCP) == 0 || (p.xoptions & ascii_option) != 0) {
        *p.pp++ = RXP_ESCAPE + escape;
    } else {
        *p.pp++ = RXP_ESCAPE + prop;
        *p.pp++ = data;
    }
}

// A nesting record for the current depth.
NestSave* push_nest(Parser& p, NestSave*& top_nest, uint16_t nest_depth)
{
    // The other end of the same workspace is the limit: records start at the top and grow towards
    // start_workspace.
    NestSave* bottom = (NestSave*)(void*)p.cb->start_workspace;
    // A null top_nest means no record exists yet, so the first one takes the last NestSave-sized
    // slot. Later ones go directly below the current top.
    NestSave* next = top_nest == nullptr ? (NestSave*)(void*)(p.cb->start_workspace + p.cb->workspace_size) - 1
                                         : top_nest - 1;
    if (next < bottom) {
        p.errorcode = PCRE2_ERROR_QUERY_BARJX_NEST_TOO_DEEP;
        return nullptr;
    }
    // top_nest moves only after the bound check, so a failed push leaves the stack as it was.
    top_nest = next;
    next->nest_depth = nest_depth;
    next->reset_group = 0;
    next->max_group = 0;
    next->flags = 0;
    // Takes the options as they are now. For an option setting the push must therefore come before
    // p.options changes, or the close would restore the new values.
    next->options = p.options & TRACKED_OPTIONS;
    next->xoptions = p.xoptions & TRACKED_EXTRA_OPTIONS;
    return next;
}

// The inverse of push_nest; top_nest must not be null. Removing the first record goes back to
// null, the state from which push_nest starts again at the top of the workspace.
void pop_nest(Parser& p, NestSave*& top_nest)
{
    NestSave* first = (NestSave*)(void*)(p.cb->start_workspace + p.cb->workspace_size) - 1;
    top_nest = top_nest == first ? nullptr : top_nest + 1;
}

// Fills in the length of the previous callout's next item and, with
// automatic callouts, writes one before the item at ptr (reusing one that
// directly precedes it).
void manage_callouts(Parser& p, PCRE2_SPTR ptr, uint32_t** pcallout, bool auto_callout)
{
    uint32_t* previous_callout = *pcallout;
    PCRE2_SIZE offset = (PCRE2_SIZE)(ptr - p.cb->start_pattern);
    // Word 1 of a callout holds the offset of the item after it and word 2 that item's length,
    // known only once the following item is reached. For "ab" with automatic callouts, the one
    // before a has offset 0, and on reaching b at offset 1 its length becomes 1.
    if (previous_callout != nullptr)
        previous_callout[2] = (uint32_t)(offset - previous_callout[1]);
    // Without automatic callouts the pointer is dropped after one use, so a manual callout gets
    // its length filled in once and later items leave it alone.
    if (!auto_callout) {
        previous_callout = nullptr;
    } else {
        // Reuse needs the last four words to be an automatic callout, which the number 255 marks.
        // That happens when an item wrote nothing, such as (?i) where caseless matching is already
        // on; two callouts would otherwise stand at one spot.
        if (previous_callout == nullptr || previous_callout != p.pp - 4 || previous_callout[3] != 255) {
            previous_callout = p.pp;
            p.pp += 4;
            previous_callout[0] = RXP_CALLOUT_NUMBER;
            previous_callout[2] = 0;
            previous_callout[3] = 255;
        }
        // Set for a reused callout as well, so that it describes the item now starting and not the
        // one that produced no words.
        previous_callout[1] = (uint32_t)offset;
    }
    *pcallout = previous_callout;
}

// ---------------------------------------------------------------- classes

// Writes a class or POSIX-class escape of a class; false on error.
bool class_escape(Parser& p, int escape)
{
    // Writes at most two words and relies on the caller's room test. The range state is the
    // caller's business too: parse_class rejects a pending range after this returns.
    switch (escape) {
    case RE_ESC_H:
    case RE_ESC_h:
    case RE_ESC_V:
    case RE_ESC_v:
        *p.pp++ = RXP_ESCAPE + (uint32_t)escape;
        return true;
    case RE_ESC_d:
    case RE_ESC_D:
    case RE_ESC_s:
    case RE_ESC_S:
    case RE_ESC_w:
    case RE_ESC_W:
        escape_dsw(p, (uint32_t)escape);
        return true;
    case RE_ESC_P:
    case RE_ESC_p: {
        bool negated;
        uint16_t ptype = 0, pdata = 0;
        // Moves the cursor past the property name and sets errorcode itself when it fails.
        if (!re_read_property(&p.ptr, &negated, &ptype, &pdata, &p.errorcode, p.cb))
            return false;
        // A ^ inside the braces inverts the escape, so two negations cancel: \P{^Lu} is written as
        // \p with the data for Lu.
        if (negated)
            escape = escape == RE_ESC_P ? RE_ESC_p : RE_ESC_P;
        *p.pp++ = RXP_ESCAPE + (uint32_t)escape;
        *p.pp++ = ((uint32_t)ptype << 16) | pdata;
        return true;
    }
    case RE_ESC_N:
        p.errorcode = PCRE2_ERROR_BACKSLASH_N_IN_CLASS;
        return false;
    default:
        p.errorcode = PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS;
        // Puts the error offset on the escape's last character and not after it.
        back_char(p);
        return false;
    }
}

// A POSIX item [:name:] (the cursor at the colon, tempptr at the closing
// colon): written as a POSIX item or, in UCP mode, its substitute.
bool class_posix(Parser& p, PCRE2_SPTR tempptr)
{
    // The caller has checked the item with re_check_posix_syntax, so the reads up to tempptr stay
    // inside the pattern.
    bool negated = false;
    if (*(++p.ptr) == '^') {
        negated = true;
        p.ptr++;
    }
    // The index also selects the row of posix_substitutes, so that table must keep the order in
    // which re_posix_class_index numbers the classes.
    int posix_class = re_posix_class_index(p.ptr, (int)(tempptr - p.ptr));
    if (posix_class < 0) {
        p.errorcode = PCRE2_ERROR_UNKNOWN_POSIX_CLASS;
        return false;
    }
    // Steps over the closing ":]", which tempptr points at.
    p.ptr = tempptr + 2;
    // Substitution needs UCP mode and is turned off as a whole by the ASCII POSIX option. The
    // ASCII digit option is narrower and keeps just digit and xdigit as POSIX items, so [:alpha:]
    // still becomes a property under it.
    if ((p.options & PCRE2_UCP) != 0 && (p.xoptions & PCRE2_EXTRA_ASCII_POSIX) == 0 &&
        !((p.xoptions & PCRE2_EXTRA_ASCII_DIGIT) != 0 && (posix_class == RE_PC_DIGIT || posix_class == RE_PC_XDIGIT))) {
        int ptype = posix_substitutes[posix_class][0];
        int pvalue = posix_substitutes[posix_class][1];
        // Rows with a type of 0 or more become \p, or \P for the [:^name:] form. The two rows with
        // type -1 are told apart below by their value: 1 is written as \h or \H, 0 falls through
        // to the POSIX item.
        if (ptype >= 0) {
            *p.pp++ = RXP_ESCAPE + (negated ? RE_ESC_P : RE_ESC_p);
            *p.pp++ = ((uint32_t)ptype << 16) | (uint16_t)pvalue;
            return true;
        }
        if (pvalue != 0) {
            *p.pp++ = RXP_ESCAPE + (negated ? RE_ESC_H : RE_ESC_h);
            return true;
        }
    }
    *p.pp++ = negated ? RXP_POSIX_NEG : RXP_POSIX;
    *p.pp++ = (uint32_t)posix_class;
    return true;
}

// The operator of a class with set operators at the cursor (on its first
// character c): its META code, or 0 when none starts here.
uint32_t alt_operator(const Parser& p, uint32_t c)
{
    // An operator is one character doubled. The first is already read, so this peeks at the second
    // without consuming it; the caller moves past it once it has accepted the operator.
    if (p.ptr >= p.end || *p.ptr != c)
        return 0;
    switch (c) {
    case '&':
        return RXP_ECLASS_AND;
    case '|':
        return RXP_ECLASS_OR;
    case '-':
        return RXP_ECLASS_SUB;
    case '~':
        return RXP_ECLASS_XOR;
    default:
        return 0;
    }
}

// State of one class level while its items are read.
struct ClassLevel {
    // Kept because the word is written before the class is known to contain operators; bit 0 is
    // set in it at the end if extended has become true.
    uint32_t* class_word;  // its RXP_CLASS or RXP_CLASS_NOT
    uint32_t* run_start;   // where the plain items since the last operand or operator start
    // Once true, the class is a list of operands, and its plain items may no longer stand loose at
    // this level; close_run wraps them.
    bool extended;         // a nested class or an operator appeared
    bool last_operand;     // the last thing was an operand (plain items count once closed)
    // Still true at the closing bracket when the right operand is lacking, as in [a&&].
    bool last_operator;
    // 0 until the first operator. Nested classes have their own ClassLevel, so [a&&[b--c]] is
    // accepted while [a&&b--c] is not.
    uint32_t op_kind;      // the operator used at this level (they must not mix)
};

// Closes the plain items since run_start as one operand of an extended
// class: they get their own RXP_CLASS ... RXP_CLASS_END.
bool close_run(Parser& p, ClassLevel& level)
{
    // An empty run writes nothing and leaves last_operand as it was. That lets parse_class see
    // that the && in [&&a] has no left side.
    if (p.pp == level.run_start)
        return true;
    if (!room(p, 2))
        return false;
    // Shifts the run up one word to make space for its opening word; the areas overlap, so memmove
    // is required. The run a b becomes RXP_CLASS a b RXP_CLASS_END, two words longer, which is the
    // room asked for above.
    memmove(level.run_start + 1, level.run_start, (size_t)(p.pp - level.run_start) * sizeof(uint32_t));
    *level.run_start = RXP_CLASS;
    p.pp++;
    *p.pp++ = RXP_CLASS_END;
    // run_start is not moved here. A caller that goes on reading items must set it to p.pp after
    // writing what follows the run.
    level.last_operand = true;
    level.last_operator = false;
    return true;
}

int parse_class(Parser& p, int depth);

// Reads a class with the cursor after its '['; writes RXP_CLASS ...
// RXP_CLASS_END (or an empty class). Under PCRE2_ALT_EXTENDED_CLASS nested
// classes and the operators &&, ||, -- and ~~ make it a class with set
// operators, whose plain item runs become operands of their own. Answers 0
// or an error number.
int parse_class(Parser& p, int depth)
{
    ReCompileBlock* cb = p.cb;
    // Read on entry for this level; a nested call reads it again. parse_perl_eclass clears the
    // option around its call, which keeps the classes inside (?[...]) free of nesting and
    // operators.
    bool alt_ext = (p.options & PCRE2_ALT_EXTENDED_CLASS) != 0;
    bool negate_class = false;
    uint32_t c = 0;
    // Tells whether c holds a character that this prefix loop read but did not use. The main loop
    // below starts from that character, so it must not be lost.
    bool have_c = false;

    // A leading ^, and \Q\E, \E and (in extended-more mode) spaces and tabs
    // before or after it, are skipped.
    while (p.ptr < p.end) {
        c = next_char(p);
        have_c = true;
        if (c == '\\') {
            if (p.ptr < p.end && *p.ptr == 'E')
                p.ptr++;
            else if (p.end - p.ptr >= 3 && p.ptr[0] == 'Q' && p.ptr[1] == '\\' && p.ptr[2] == 'E')
                p.ptr += 3;
            else
                break;
        } else if ((p.options & PCRE2_EXTENDED_MORE) != 0 && (c == ' ' || c == '\t')) {
            // Leaves have_c true. If the pattern ends right after such a blank, the main loop
            // skips the blank once more and then reports the missing bracket.
            continue;
        } else if (!negate_class && c == '^') {
            // Counts once. In [^^a] the second ^ fails the negate_class test, ends the prefix and
            // is taken as a literal.
            negate_class = true;
        } else {
            break;
        }
        // The character was consumed as part of the prefix, so the next one has to be read, or the
        // pattern has ended.
        have_c = false;
    }
    if (!have_c) {
        p.errorcode = PCRE2_ERROR_MISSING_SQUARE_BRACKET;
        return p.errorcode;
    }
    if (!room(p, 8))
        return p.errorcode;
    // Uses the external options, not the current p.options. Without the option a ] in first place
    // is a literal: the main loop tests for the closing bracket only after it has handled one
    // character, so []a] holds ] and a.
    if (c == ']' && (cb->external_options & PCRE2_ALLOW_EMPTY_CLASS) != 0) {
        *p.pp++ = negate_class ? RXP_CLASS_EMPTY_NOT : RXP_CLASS_EMPTY;
        return 0;
    }

    ClassLevel level;
    level.class_word = p.pp;
    *p.pp++ = negate_class ? RXP_CLASS_NOT : RXP_CLASS;
    level.run_start = p.pp;
    level.extended = false;
    level.last_operand = false;
    level.last_operator = false;
    level.op_kind = 0;
    RangeState range_state = RANGE_NO;

    // Each round starts with its character already in c. Paths that finish an item go to
    // CLASS_CONTINUE, which reads the next character and ends the loop at an unquoted ].
    for (;;) {
        // Escapes clear this before they jump to CLASS_LITERAL. It decides between the literal and
        // the escaped range marker.
        bool char_is_literal = true;
        if (!room(p, 8))
            return p.errorcode;
        // Comes before the tests for syntax, so inside quotes [, ], - and && are ordinary
        // characters. A quoted hyphen goes straight to CLASS_LITERAL and cannot start a range.
        if (p.inescq) {
            if (c == '\\' && p.ptr < p.end && *p.ptr == 'E') {
                p.inescq = false;
                p.ptr++;
                goto CLASS_CONTINUE;
            }
            goto CLASS_LITERAL;
        }
        if ((p.options & PCRE2_EXTENDED_MORE) != 0 && (c == ' ' || c == '\t'))
            goto CLASS_CONTINUE;

        // Three more characters are the least that can follow for an item such as [:x:] to be
        // worth checking. If the syntax check fails, the [ falls through to the nested-class test
        // or becomes a literal.
        if (c == '[' && p.end - p.ptr >= 3 && (*p.ptr == ':' || *p.ptr == '.' || *p.ptr == '=')) {
            PCRE2_SPTR tempptr;
            if (re_check_posix_syntax(p.ptr, p.end, &tempptr)) {
                // A set of characters cannot be the end of a range, so [a-[:digit:]] is an error.
                if (range_state == RANGE_STARTED) {
                    p.errorcode = PCRE2_ERROR_CLASS_INVALID_RANGE;
                    return p.errorcode;
                }
                // [.x.] and [=x=] are recognised only so that they can be refused with an error of
                // their own.
                if (*p.ptr != ':') {
                    p.errorcode = PCRE2_ERROR_POSIX_NO_SUPPORT_COLLATING;
                    back_char(p);
                    return p.errorcode;
                }
                if (!class_posix(p, tempptr))
                    return p.errorcode;
                // Nor can a set start a range: in [[:digit:]-z] the hyphen finds RANGE_NO and is
                // stored as a literal.
                range_state = RANGE_NO;
                goto CLASS_CONTINUE;
            }
        }

        if (alt_ext && c == '[') {
            // A nested class: an operand of a class with set operators.
            if (range_state == RANGE_STARTED) {
                // The hyphen had already been written as a range marker. Since a nested class
                // cannot end a range, the marker word is replaced by a literal hyphen.
                p.pp[-1] = '-';
                range_state = RANGE_NO;
            }
            // Bounds the recursion. The outermost class has depth 0, so 15 levels can be nested in
            // it.
            if (depth + 1 > MAX_ECLASS_DEPTH) {
                p.errorcode = PCRE2_ERROR_ECLASS_NEST_TOO_DEEP;
                return p.errorcode;
            }
            level.extended = true;
            // The plain items read so far must become an operand before the nested class is
            // written: [ab[c]] gives a run holding a b, then the class holding c, inside one outer
            // class.
            if (!close_run(p, level))
                return p.errorcode;
            if (parse_class(p, depth + 1) != 0)
                return p.errorcode;
            // Items after the nested class form a new run; starting it earlier would make
            // close_run wrap the nested class again.
            level.run_start = p.pp;
            level.last_operand = true;
            level.last_operator = false;
            goto CLASS_CONTINUE;
        }

        if (alt_ext) {
            uint32_t op = alt_operator(p, c);
            // Tested before the range hyphen below, so a--b is a subtraction and not a range that
            // starts at a.
            if (op != 0) {
                if (range_state == RANGE_STARTED) {
                    p.pp[-1] = '-';
                    range_state = RANGE_NO;
                }
                level.extended = true;
                if (!close_run(p, level))
                    return p.errorcode;
                p.ptr++;  // the operator's second character
                // Nothing stands to the left, as in [&&a]. The run was closed just above, so plain
                // items have already counted as an operand by now.
                if (!level.last_operand) {
                    p.errorcode = PCRE2_ERROR_ECLASS_UNEXPECTED_OPERATOR;
                    return p.errorcode;
                }
                // A third copy of the character, as in a&&&b, is refused and not split into an
                // operator and a literal.
                if (p.ptr < p.end && *p.ptr == c) {
                    p.errorcode = PCRE2_ERROR_ECLASS_INVALID_OPERATOR;
                    p.ptr++;
                    return p.errorcode;
                }
                // One level allows one kind of operator, which leaves no question of precedence; a
                // nested class is the way to combine kinds.
                if (level.op_kind != 0 && level.op_kind != op) {
                    p.errorcode = PCRE2_ERROR_ECLASS_MIXED_OPERATORS;
                    return p.errorcode;
                }
                level.op_kind = op;
                *p.pp++ = op;
                // The next run starts behind the operator word, and last_operand is cleared so
                // that a second operator in a row is caught.
                level.run_start = p.pp;
                level.last_operand = false;
                level.last_operator = true;
                goto CLASS_CONTINUE;
            }
        }

        if (c == '-' && range_state >= RANGE_OK_ESCAPED) {
            *p.pp++ = range_state == RANGE_OK_LITERAL ? RXP_RANGE_LITERAL : RXP_RANGE_ESCAPED;
            // The marker now stands between the start of the range and the place for its end. The
            // >= test above depends on the order of RangeState, where both states that permit a
            // range follow RANGE_STARTED.
            range_state = RANGE_STARTED;
        } else if (c != '\\') {
        CLASS_LITERAL:
            if (range_state == RANGE_STARTED) {
                // With a range pending, pp[-2] is its first character and pp[-1] the marker. For
                // [a-a] the marker is dropped, leaving the single a.
                if (c == p.pp[-2]) {
                    p.pp--;  // a one-character range
                } else if (p.pp[-2] > c) {
                    p.errorcode = PCRE2_ERROR_CLASS_RANGE_ORDER;
                    back_char(p);
                    return p.errorcode;
                } else {
                    // The marker stays literal only if both ends were typed literally. In [a-\x7a]
                    // the end came from an escape, so the marker changes to the escaped kind.
                    if (!char_is_literal && p.pp[-1] == RXP_RANGE_LITERAL)
                        p.pp[-1] = RXP_RANGE_ESCAPED;
                    *p.pp++ = c;
                }
                // A finished range cannot be the start of another: in [a-c-e] the second hyphen is
                // a literal.
                range_state = RANGE_NO;
            } else {
                range_state = char_is_literal ? RANGE_OK_LITERAL : RANGE_OK_ESCAPED;
                *p.pp++ = c;
            }
        } else {
            // The position just after the backslash, to go back to if the escape turns out to be
            // bad but may be taken literally.
            PCRE2_SPTR tempptr = p.ptr;
            int escape = re_read_escape(&p.ptr, p.end, &c, &p.errorcode, p.options, p.xoptions, cb->bracount, true, cb);
            if (p.errorcode != 0) {
                // With the bad-escape-is-literal option the error is cleared and the character
                // after the backslash is reread as itself. If the pattern ends there, the
                // backslash is the literal.
                if ((p.xoptions & PCRE2_EXTRA_BAD_ESCAPE_IS_LITERAL) == 0)
                    return p.errorcode;
                p.errorcode = 0;
                p.ptr = tempptr;
                c = p.ptr >= p.end ? '\\' : next_char(p);
                escape = 0;
            }
            switch (escape) {
            // Result 0 means that the escape stands for one character, now in c. It may begin or
            // end a range like any other character.
            case 0:
                char_is_literal = false;
                goto CLASS_LITERAL;
            // Inside a class \b is the backspace character and not a word boundary.
            case RE_ESC_b:
                c = '\b';
                char_is_literal = false;
                goto CLASS_LITERAL;
            // There are no back references in a class, so \k is just the letter k.
            case RE_ESC_k:
                c = 'k';
                char_is_literal = false;
                goto CLASS_LITERAL;
            case RE_ESC_Q:
                p.inescq = true;
                goto CLASS_CONTINUE;
            // An \E with no open \Q is ignored, and the range state is kept across it.
            case RE_ESC_E:
                goto CLASS_CONTINUE;
            default:
                if (escape < 0) {
                    // Cannot happen in a class (digits are octal there).
                    p.errorcode = PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS;
                    return p.errorcode;
                }
                if (!class_escape(p, escape))
                    return p.errorcode;
                break;
            }
            // A class escape cannot end a range, nor start one.
            if (range_state == RANGE_STARTED) {
                // As in [a-\d]: the escape names a set of characters, which cannot be the upper
                // end of a range.
                p.errorcode = PCRE2_ERROR_CLASS_INVALID_RANGE;
                return p.errorcode;
            }
            // In [\d-z] the hyphen therefore becomes a literal.
            range_state = RANGE_NO;
        }

    CLASS_CONTINUE:
        if (p.ptr >= p.end) {
            // Once nesting or an operator has been seen, a different error number is used, since
            // an extra [ inside the class may be why no ] was left for this one.
            p.errorcode = level.extended ? PCRE2_ERROR_ECLASS_HINT_SQUARE_BRACKET : PCRE2_ERROR_MISSING_SQUARE_BRACKET;
            return p.errorcode;
        }
        c = next_char(p);
        // A ] inside \Q...\E goes back to the top of the loop as a literal.
        if (c == ']' && !p.inescq)
            break;
    }

    // A hyphen at the end of a class is literal.
    if (range_state == RANGE_STARTED)
        p.pp[-1] = '-';
    if (level.extended) {
        // Wraps the items after the last operator or nested class. If there are none,
        // last_operator keeps its value and the test below finds an operator with no right side.
        if (!close_run(p, level))
            return p.errorcode;
        if (level.last_operator) {
            p.errorcode = PCRE2_ERROR_ECLASS_EXPECTED_OPERAND;
            return p.errorcode;
        }
        *level.class_word |= 1;
    }
    *p.pp++ = RXP_CLASS_END;
    return 0;
}

// A class expression (?[ ... ]) with the cursor after "(?[": operands are
// classes [...] (POSIX items among them), class escapes and parenthesised
// sub-expressions; operators are & (and), + and | (or), - (subtract),
// ^ (exclusive or), the doubled forms &&, ||, -- and ~~, and the prefix !
// (not); white space is ignored. Written
// as a class with set operators whose sub-expressions are nested classes
// of the same kind.
int parse_perl_eclass(Parser& p)
{
    // Parentheses are tracked on a fixed array and not by recursion. Each open level needs only
    // its state, as its output is simply a class nested between an opening word and RXP_CLASS_END.
    struct Level {
        uint32_t* class_word;
        bool last_operand;
        bool last_operator;  // a binary operator, or a prefix !
        // Whether the level has had an operand, so that an empty pair of brackets or parentheses
        // gets its own error.
        bool any;
    };
    // One entry for the outer brackets and one for each permitted depth of parentheses; the depth
    // test before depth++ keeps the index in range.
    Level levels[MAX_ECLASS_DEPTH + 1];
    int depth = 0;
    if (!room(p, 4))
        return p.errorcode;
    levels[0] = {p.pp, false, false, false};
    *p.pp++ = RXP_CLASS | 1;
    for (;;) {
        // Taken afresh in each round, because ( and ) change depth. Both of those paths continue
        // at once and do not touch lv after the change.
        Level& lv = levels[depth];
        if (!room(p, 8))
            return p.errorcode;
        if (p.ptr >= p.end) {
            p.errorcode = PCRE2_ERROR_MISSING_SQUARE_BRACKET;
            return p.errorcode;
        }
        uint32_t c = next_char(p);
        // Blanks are skipped whatever the extended option says.
        if (is_extended_space(p, c))
            continue;
        uint32_t op = 0;
        switch (c) {
        case '&':
            op = RXP_ECLASS_AND;
            break;
        case '+':
        case '|':
            op = RXP_ECLASS_OR;
            break;
        case '-':
            op = RXP_ECLASS_SUB;
            break;
        case '^':
            op = RXP_ECLASS_XOR;
            break;
        case '~':
            // Only ~~ is an operator. A single ~ leaves op at 0, fits none of the operand forms
            // and is refused at the end of the loop body.
            if (p.ptr < p.end && *p.ptr == '~')
                op = RXP_ECLASS_XOR;
            break;
        default:
            break;
        }
        if (op != 0) {
            // The doubled forms &&, ||, -- and ~~ are the same operators.
            if (c != '+' && c != '^' && p.ptr < p.end && *p.ptr == c)
                p.ptr++;
            // A binary operator needs an operand on its left, so a leading one or two in a row are
            // errors. Unlike parse_class, this does not ask that the operators of a level be the
            // same.
            if (!lv.last_operand) {
                p.errorcode = PCRE2_ERROR_ECLASS_UNEXPECTED_OPERATOR;
                return p.errorcode;
            }
            *p.pp++ = op;
            lv.last_operand = false;
            lv.last_operator = true;
            continue;
        }
        if (c == '!') {
            // The prefix belongs where an operand is expected. After a complete operand it would
            // begin a second one with no operator between them.
            if (lv.last_operand) {
                p.errorcode = PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_EXPR;
                return p.errorcode;
            }
            *p.pp++ = RXP_ECLASS_NOT;
            // Marks that an operand is still owed, so [a] + ! ] ends in the expected-operand
            // error. last_operand is already false here.
            lv.last_operator = true;
            continue;
        }
        if (c == ')' || c == ']') {
            bool closing_group = c == ')';
            // The bracket must match the level: ) closes only a parenthesised sub-expression, and
            // ] only the outermost level.
            if (closing_group ? depth == 0 : depth != 0) {
                p.errorcode = PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_CHAR;
                return p.errorcode;
            }
            if (!lv.any) {
                p.errorcode = PCRE2_ERROR_PERL_ECLASS_EMPTY_EXPR;
                return p.errorcode;
            }
            if (lv.last_operator) {
                p.errorcode = PCRE2_ERROR_ECLASS_EXPECTED_OPERAND;
                return p.errorcode;
            }
            *p.pp++ = RXP_CLASS_END;
            if (closing_group) {
                depth--;
                // The finished sub-expression is one operand of the level around it. This is set
                // here, not at the opening parenthesis, so nothing counts before the group is
                // complete.
                levels[depth].last_operand = true;
                levels[depth].last_operator = false;
                continue;
            }
            // The closing pair ]) must stand together; no white space is skipped between the two.
            if (p.ptr >= p.end || *p.ptr != ')') {
                p.errorcode = PCRE2_ERROR_PERL_ECLASS_MISSING_CLOSE;
                return p.errorcode;
            }
            p.ptr++;
            return 0;
        }
        // An operand.
        if (lv.last_operand) {
            p.errorcode = PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_EXPR;
            return p.errorcode;
        }
        // Set before the operand is read; for a parenthesis this marks the outer level, while the
        // new level starts with any as false.
        lv.any = true;
        if (c == '(') {
            if (depth + 1 > MAX_ECLASS_DEPTH) {
                p.errorcode = PCRE2_ERROR_ECLASS_NEST_TOO_DEEP;
                return p.errorcode;
            }
            depth++;
            // The sub-expression's opening word carries bit 0 from the start, since a class built
            // here is always one with set operators.
            levels[depth] = {p.pp, false, false, false};
            *p.pp++ = RXP_CLASS | 1;
            continue;
        }
        if (c == '[') {
            PCRE2_SPTR tempptr;
            // A POSIX item may stand alone as an operand, without the extra brackets it needs in a
            // normal class, so it gets a class of its own around it.
            if (p.end - p.ptr >= 3 && *p.ptr == ':' && re_check_posix_syntax(p.ptr, p.end, &tempptr)) {
                *p.pp++ = RXP_CLASS;
                if (!class_posix(p, tempptr))
                    return p.errorcode;
                *p.pp++ = RXP_CLASS_END;
            } else {
                uint32_t saved = p.options;
                // Switches off nesting and doubled operators for the inner class, which makes &&
                // inside its brackets two literal characters. The option is put back before the
                // result is tested, so the error path restores it too.
                p.options &= ~PCRE2_ALT_EXTENDED_CLASS;
                int rc = parse_class(p, depth + 1);
                p.options = saved;
                if (rc != 0)
                    return rc;
            }
        } else if (c == '\\') {
            int escape = re_read_escape(&p.ptr, p.end, &c, &p.errorcode, p.options, p.xoptions, p.cb->bracount, true,
                                        p.cb);
            // Bad escapes are errors here even under the bad-escape-is-literal option; parse_class
            // is the one with a fallback.
            if (p.errorcode != 0)
                return p.errorcode;
            *p.pp++ = RXP_CLASS;
            if (escape == 0) {
                *p.pp++ = c;
            } else if (escape == RE_ESC_b) {
                *p.pp++ = '\b';
            } else if (escape == RE_ESC_Q || escape == RE_ESC_E || escape == RE_ESC_k || escape < 0) {
                // \Q and \E make no operand, and \k has no meaning as a set, so these are refused
                // and not ignored.
                p.errorcode = PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_CHAR;
                return p.errorcode;
            } else if (!class_escape(p, escape)) {
                return p.errorcode;
            }
            *p.pp++ = RXP_CLASS_END;
        } else {
            // Single characters need brackets or an escape here: (?[ a ]) is an error and (?[ [a]
            // ]) is not.
            p.errorcode = PCRE2_ERROR_PERL_ECLASS_UNEXPECTED_CHAR;
            return p.errorcode;
        }
        lv.last_operand = true;
        lv.last_operator = false;
    }
}

// ---------------------------------------------------------------- capture lists

// A capture list "(item, ...)" with the cursor at its opening parenthesis:
// items are group numbers (signed forms relative to the current group
// count), or names in angle brackets or quotes. Writes RXP_OFFSET with the
// list's base offset and one item word (plus its operand) per entry.
bool parse_capture_list(Parser& p)
{
    ReCompileBlock* cb = p.cb;
    if (p.ptr >= p.end || *p.ptr != '(') {
        p.errorcode = PCRE2_ERROR_MISSING_OPENING_PARENTHESIS;
        return false;
    }
    p.ptr++;
    if (!room(p, 3))
        return false;
    // Items record their position relative to this base, so that position and META code share one
    // word. The full offset is written once after RXP_OFFSET.
    PCRE2_SIZE base = (PCRE2_SIZE)(p.ptr - cb->start_pattern);
    *p.pp++ = RXP_OFFSET;
    re_put_offset(p.pp, base);
    for (;;) {
        // Enough for a new base offset followed by an item word and its operand.
        if (!room(p, 5))
            return false;
        while (p.ptr < p.end && (*p.ptr == ' ' || *p.ptr == '\t'))
            p.ptr++;
        if (p.ptr >= p.end) {
            p.errorcode = PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS;
            return false;
        }
        PCRE2_SIZE offset = (PCRE2_SIZE)(p.ptr - cb->start_pattern);
        // The distance must fit in the lower 16 bits of the item word. An item 70000 units past
        // the base gets a fresh RXP_OFFSET first, after which its own distance is 0.
        if (offset - base > 0xFFFF) {
            *p.pp++ = RXP_OFFSET;
            re_put_offset(p.pp, offset);
            base = offset;
        }
        uint32_t delta = (uint32_t)(offset - base);
        if (*p.ptr == '<' || *p.ptr == '\'') {
            // re_read_name is called with the cursor on the opening delimiter. The characters of
            // the name are not written; the item word's distance and the length that follows are
            // what later code has to find it by.
            uint32_t terminator = *p.ptr == '<' ? '>' : '\'';
            PCRE2_SIZE name_offset;
            PCRE2_SPTR name;
            uint32_t namelen;
            if (!re_read_name(&p.ptr, p.end, p.utf, terminator, &name_offset, &name, &namelen, &p.errorcode, cb))
                return false;
            *p.pp++ = RXP_CAPTURE_NAME | delta;
            *p.pp++ = namelen;
        } else {
            int n;
            if (!re_read_number(&p.ptr, p.end, (int32_t)cb->bracount, RE_MAX_GROUP_NUMBER,
                                PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, &n, &p.errorcode)) {
                // False with no error code means that there was no number at the cursor, as with
                // an empty list or after a trailing comma.
                if (p.errorcode == 0)
                    p.errorcode = PCRE2_ERROR_EXPECTED_CAPTURE_GROUP;
                return false;
            }
            // Group numbers in a list start at 1; zero or less names no group that can be listed.
            if (n <= 0) {
                p.errorcode = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                return false;
            }
            *p.pp++ = RXP_CAPTURE_NUMBER | delta;
            *p.pp++ = (uint32_t)n;
        }
        while (p.ptr < p.end && (*p.ptr == ' ' || *p.ptr == '\t'))
            p.ptr++;
        if (p.ptr >= p.end) {
            p.errorcode = PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS;
            return false;
        }
        if (*p.ptr == ')') {
            p.ptr++;
            return true;
        }
        if (*p.ptr != ',') {
            p.errorcode = PCRE2_ERROR_MISSING_NUMBER_TERMINATOR;
            return false;
        }
        // After a comma the loop expects a further item, since the closing parenthesis is looked
        // for only after one.
        p.ptr++;
    }
}

// Records the name of a new capture group (the group count already
// includes it); false on error.
bool add_name(Parser& p, PCRE2_SPTR name, uint32_t namelen)
{
    ReCompileBlock* cb = p.cb;
    if (cb->names_found >= RE_MAX_NAME_COUNT) {
        p.errorcode = PCRE2_ERROR_TOO_MANY_NAMED_SUBPATTERNS;
        return false;
    }
    // Keeps the largest entry size so far: the group number, the name and one byte more. Table
    // entries sized by this fit the longest name.
    if (namelen + RE_IMM2_SIZE + 1 > cb->name_entry_size)
        cb->name_entry_size = (uint16_t)(namelen + RE_IMM2_SIZE + 1);
    bool isdupname = false;
    // The hash is compared before the characters to skip most unequal names cheaply. Its top bit
    // is the duplicate flag in stored entries, so that bit is masked off in the comparison.
    uint16_t hash = re_name_hash(name, namelen);
    for (uint32_t i = 0; i < cb->names_found; i++) {
        ReNamedGroup* ng = cb->named_groups + i;
        if (namelen == ng->length && hash == (ng->hash & 0x7FFFu) && memcmp(name, ng->name, namelen) == 0) {
            // Possible in a (?| group, where alternatives reuse numbers: in (?|(?<a>x)|(?<a>y))
            // both groups are number 1, and one entry serves both.
            if (ng->number == cb->bracount)
                return true;  // the same name for the same group again
            if ((p.options & PCRE2_DUPNAMES) == 0) {
                p.errorcode = PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME;
                return false;
            }
            isdupname = true;
            // The earlier entry is marked here and the new one when it is added, so every entry of
            // a shared name carries the flag whichever is met first.
            ng->hash |= RE_NAME_DUP_BIT;
            cb->dupnames = true;
        } else if (ng->number == cb->bracount) {
            // One number cannot have two names, as (?|(?<a>x)|(?<b>y)) would need.
            p.errorcode = PCRE2_ERROR_SUBPATTERN_NAMES_MISMATCH;
            return false;
        }
    }
    if (cb->names_found >= cb->named_group_list_size) {
        // Doubling keeps the number of copies low. The old list stays in use until the allocation
        // has succeeded, so a failure leaves cb with a valid one.
        uint32_t newsize = cb->named_group_list_size * 2;
        ReNamedGroup* newspace = (ReNamedGroup*)re_compile_alloc(cb, newsize * sizeof(ReNamedGroup));
        if (newspace == nullptr) {
            p.errorcode = PCRE2_ERROR_HEAP_FAILED;
            return false;
        }
        memcpy(newspace, cb->named_groups, cb->named_group_list_size * sizeof(ReNamedGroup));
        // The first list has RE_NAMED_GROUPS_ON_STACK entries and does not come from the
        // allocator, so the first growth must not release it; later lists are larger and must be
        // released.
        if (cb->named_group_list_size > RE_NAMED_GROUPS_ON_STACK)
            re_compile_release(cb, cb->named_groups);
        cb->named_groups = newspace;
        cb->named_group_list_size = newsize;
    }
    ReNamedGroup* ng = cb->named_groups + cb->names_found++;
    // Stores the pointer and not the characters, so the text that name points into has to stay in
    // place while the list is used.
    ng->name = name;
    ng->number = cb->bracount;
    ng->length = (uint16_t)namelen;
    ng->hash = (uint16_t)(hash | (isdupname ? RE_NAME_DUP_BIT : 0));
    return true;
}

}  // namespace

// Skips spaces and tabs.
static PCRE2_SPTR skip_blanks(PCRE2_SPTR p, PCRE2_SPTR end)
{
    // Stops at end, so the result may equal end and must be tested before it is read.
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    return p;
}

// Reads the pattern from start to cb->end_pattern, one item per round, and writes META words and
// literals to cb->parsed_pattern, ending with RXP_END. Group counts, names and first reference
// offsets go into cb. A few flags carry over from one item to the next: whether it can be
// quantified, whether a verb argument is open, and whether a condition still needs its assertion.
// Answers 0, or an error number with cb->erroroffset set to where the cursor stood.
int re_parse(ReCompileBlock* cb, PCRE2_SPTR start, uint32_t options, uint32_t xoptions, bool* has_lookbehind)
{
    Parser p;
    p.cb = cb;
    p.ptr = start;
    p.end = cb->end_pattern;
    p.pp = cb->parsed_pattern;
    p.pp_end = cb->parsed_pattern_end;
    p.options = options;
    p.xoptions = xoptions;
    p.utf = (options & PCRE2_UTF) != 0;
    p.inescq = false;
    p.has_lookbehind = has_lookbehind;
    p.errorcode = 0;

    uint32_t c;
    // The word reserved for the length of a verb's argument, filled in when the closing
    // parenthesis shows how long it was.
    uint32_t* verblengthptr = nullptr;
    // The first word of the latest verb, so that a quantified (*ACCEPT) can be wrapped together
    // with its mark.
    uint32_t* verbstartptr = nullptr;
    uint32_t* previous_callout = nullptr;
    // The quantifier just written, or 0. It is nonzero for exactly one following item, which is
    // how a lazy or possessive suffix is recognised.
    uint32_t meta_quantifier = 0;
    // A verb that takes no argument of its own but was given one. It is held back until the mark
    // with that argument is complete.
    uint32_t add_after_mark = 0;
    uint16_t nest_depth = 0;
    // 1 right after an explicit callout. The next item then skips manage_callouts, which prevents
    // an automatic callout there and leaves the length to be set by the item after it.
    int after_manual_callout = 0;
    // 2 directly after (?( when an assertion must be the condition, 1 after a callout in that
    // place, and 0 or less when nothing is expected.
    int expect_cond_assert = 0;
    bool inverbname = false;
    bool okquantifier = false;
    bool auto_callout = (options & PCRE2_AUTO_CALLOUT) != 0;
    PCRE2_SPTR thisptr;
    PCRE2_SPTR verbnamestart = nullptr;
    NestSave* top_nest = nullptr;
    // Every item checks for room at its start; a few words are kept back
    // for the items that end the pattern.
    uint32_t* const words_end = p.pp_end;
    // room now fails eight words early. PARSED_END gives these words back, so the closing items
    // fit even if the last pattern item used up everything else.
    p.pp_end -= 8;

    *has_lookbehind = false;
    // Holds the offset of the first back reference to each group below 10, whose parsed word has
    // no offset after it.
    for (size_t i = 0; i < 10; i++)
        cb->small_ref_offset[i] = PCRE2_UNSET;

    // Puts the whole pattern in ^(?:...)$ or \b(?:...)\b. These groups do not raise nest_depth, so
    // a stray ) in the pattern cannot close them; PARSED_END writes their ends.
    if ((xoptions & PCRE2_EXTRA_MATCH_LINE) != 0) {
        *p.pp++ = RXP_CIRCUMFLEX;
        *p.pp++ = RXP_NOCAPTURE;
    } else if ((xoptions & PCRE2_EXTRA_MATCH_WORD) != 0) {
        *p.pp++ = RXP_ESCAPE + RE_ESC_b;
        *p.pp++ = RXP_NOCAPTURE;
    }

    // Each character becomes a literal with no look at its meaning. Automatic callouts still
    // apply, hence room for four callout words and the character.
    if ((options & PCRE2_LITERAL) != 0) {
        while (p.ptr < p.end) {
            if (!room(p, 5))
                goto FAILED;
            thisptr = p.ptr;
            c = next_char(p);
            manage_callouts(p, thisptr, &previous_callout, auto_callout);
            *p.pp++ = c;
        }
        goto PARSED_END;
    }

    // One item at a time.
    while (p.ptr < p.end) {
        int prev_expect_cond_assert;
        uint32_t prev_meta_quantifier;
        bool prev_okquantifier;
        PCRE2_SPTR tempptr;
        PCRE2_SIZE offset;
        PCRE2_SPTR name;
        uint32_t namelen;
        uint32_t terminator;
        uint32_t min_repeat = 0, max_repeat = 0;
        int escape;
        int n;

        // Checked at the start of the next item, so the error offset lies after the parenthesis
        // that went too deep.
        if (nest_depth > cb->cx->parens_nest_limit) {
            p.errorcode = PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP;
            goto FAILED;
        }
        // Covers the largest number of words that an item writes without asking again. Classes and
        // capture lists make their own tests.
        if (!room(p, 8))
            goto FAILED;

        // The start of the item, used for callout offsets and for the position of a lookbehind.
        thisptr = p.ptr;
        c = next_char(p);

        // Inside \Q...\E everything but \E is literal.
        if (p.inescq) {
            if (c == '\\' && p.ptr < p.end && *p.ptr == 'E') {
                p.inescq = false;
                p.ptr++;
                continue;
            }
            // A quoted character can never be the assertion that a condition is waiting for.
            if (expect_cond_assert > 0) {
                back_char(p);
                p.errorcode = PCRE2_ERROR_CONDITION_ASSERTION_EXPECTED;
                goto FAILED;
            }
            // The quote may be inside a verb's argument, where characters belong to the name and
            // get neither callouts nor quantifiers.
            if (inverbname) {
                *p.pp++ = c;
                continue;
            }
            if (after_manual_callout-- <= 0)
                manage_callouts(p, thisptr, &previous_callout, auto_callout);
            *p.pp++ = c;
            // Each quoted character is an item of its own, so a quantifier after \E applies to the
            // last one: \Qab\E* repeats b.
            okquantifier = true;
            meta_quantifier = 0;
            continue;
        }

        // The argument of a verb: characters up to the closing parenthesis,
        // with escapes processed under PCRE2_ALT_VERBNAMES (and, with
        // extended mode too, spacing and comments skipped).
        if (inverbname) {
            if ((p.options & (PCRE2_ALT_VERBNAMES | PCRE2_EXTENDED)) == (PCRE2_ALT_VERBNAMES | PCRE2_EXTENDED) &&
                skip_extended_spacing(p, c))
                continue;
            if (c == ')') {
                inverbname = false;
                // Counts pattern units after the colon, without the closing parenthesis, so
                // escapes count at their typed length and not as the characters they stand for.
                if (p.ptr - verbnamestart - 1 > (ptrdiff_t)RE_MAX_MARK) {
                    back_char(p);
                    p.errorcode = PCRE2_ERROR_VERB_NAME_TOO_LONG;
                    goto FAILED;
                }
                *verblengthptr = (uint32_t)(p.pp - verblengthptr - 1);
                // For (*F:x) the words are RXP_MARK, the length 1, x, and then RXP_FAIL. The
                // length is computed before the verb is added, so the verb is not counted as part
                // of the name.
                if (add_after_mark != 0) {
                    *p.pp++ = add_after_mark;
                    add_after_mark = 0;
                }
                continue;
            }
            if (c == '\\' && (p.options & PCRE2_ALT_VERBNAMES) != 0) {
                escape = re_read_escape(&p.ptr, p.end, &c, &p.errorcode, p.options, p.xoptions, cb->bracount,
                                        false, cb);
                if (p.errorcode != 0)
                    goto FAILED;
                // Quoting starts inside the argument; inverbname stays set, so the quoted branch
                // above adds to the name until \E.
                if (escape == RE_ESC_Q) {
                    p.inescq = true;
                    continue;
                }
                if (escape == RE_ESC_E)
                    continue;
                // Only escapes for a single character make sense in a name. For those c now holds
                // the character, which is stored below.
                if (escape != 0) {
                    p.errorcode = PCRE2_ERROR_ESCAPE_INVALID_IN_VERB;
                    goto FAILED;
                }
            }
            *p.pp++ = c;
            continue;
        }

        // \Q starts literal text; \E outside it is ignored. Neither
        // disturbs the quantifier state, so a\Q\E* repeats a.
        if (c == '\\' && p.ptr < p.end && (*p.ptr == 'Q' || *p.ptr == 'E')) {
            // These skips come before the flags are saved and cleared further down. White space
            // and comments also continue before that point, so they do not separate an item from
            // its quantifier either.
            p.inescq = *p.ptr == 'Q';
            p.ptr++;
            continue;
        }

        // White space and comments in extended mode.
        if ((p.options & PCRE2_EXTENDED) != 0 && skip_extended_spacing(p, c))
            continue;

        // (?#...) comments.
        if (c == '(' && p.end - p.ptr >= 2 && p.ptr[0] == '?' && p.ptr[1] == '#') {
            // Starts on the ? and moves on to the first closing parenthesis. Comments do not nest,
            // and a backslash does not protect a parenthesis in them.
            while (++p.ptr < p.end && *p.ptr != ')') {
            }
            if (p.ptr >= p.end) {
                p.errorcode = PCRE2_ERROR_MISSING_COMMENT_CLOSING;
                goto FAILED;
            }
            p.ptr++;
            continue;
        }

        // After (?( an assertion must follow, possibly after a callout.
        if (expect_cond_assert > 0) {
            bool ok = c == '(' && p.end - p.ptr >= 3 && (p.ptr[0] == '?' || p.ptr[0] == '*');
            if (ok) {
                if (p.ptr[0] == '*') {
                    // A lower-case letter after (* begins an alphabetic assertion; whether the
                    // name really is one is settled later.
                    ok = (cb->ctypes[p.ptr[1]] & RE_CTYPE_LCLETTER) != 0;
                } else {
                    switch (p.ptr[1]) {
                    case 'C':
                        // One callout may come before the assertion. It lowers the state to 1, so
                        // a second callout is refused.
                        ok = expect_cond_assert == 2;
                        break;
                    case '=':
                    case '!':
                        break;
                    case '<':
                        // Tells a lookbehind from a named group, which cannot be a condition's
                        // assertion.
                        ok = p.ptr[2] == '=' || p.ptr[2] == '!';
                        break;
                    default:
                        ok = false;
                    }
                }
            }
            if (!ok) {
                back_char(p);
                p.errorcode = PCRE2_ERROR_CONDITION_ASSERTION_EXPECTED;
                goto FAILED;
            }
        }
        // Each flag is moved to its prev_ copy and cleared, so an item has to claim again what it
        // permits. One that does not set okquantifier cannot be repeated.
        prev_expect_cond_assert = expect_cond_assert;
        expect_cond_assert = 0;

        prev_okquantifier = okquantifier;
        prev_meta_quantifier = meta_quantifier;
        okquantifier = false;
        meta_quantifier = 0;

        // A + or ? directly after a quantifier makes it possessive or lazy
        // (the quantifier's META code plus 1 or 2).
        if (prev_meta_quantifier != 0 && (c == '?' || c == '+')) {
            // Changes the quantifier already written. RXP_MINMAX is followed by two counts and so
            // lies three words back: for a{2,3}+ the words are the code, 2 and 3. meta_quantifier
            // is 0 by now, so a further + or ? is an ordinary quantifier and fails.
            p.pp[prev_meta_quantifier == RXP_MINMAX ? -3 : -1] =
                prev_meta_quantifier + (c == '?' ? 0x00020000u : 0x00010000u);
            continue;
        }

        // Unless a quantifier follows, complete the previous callout and
        // write an automatic one.
        if (c != '*' && c != '+' && c != '?' &&
            (c != '{' || (tempptr = p.ptr - 1, !re_read_repeat_counts(&tempptr, p.end, nullptr, nullptr, &p.errorcode)))) {
            // A quantifier belongs to the item before it, and a callout in between would separate
            // the two. A brace that does not form a valid quantifier is a literal and therefore
            // gets its callout.
            if (after_manual_callout-- <= 0)
                manage_callouts(p, thisptr, &previous_callout, auto_callout);
        }

        switch (c) {
        default:
            *p.pp++ = c;
            okquantifier = true;
            break;

        // ---- escapes ----
        case '\\':
            // The position after the backslash, where ESCAPE_FAILED starts again if the escape may
            // be read literally.
            tempptr = p.ptr;
            escape = re_read_escape(&p.ptr, p.end, &c, &p.errorcode, p.options, p.xoptions, cb->bracount, false, cb);
            if (p.errorcode != 0) {
            // Later cases jump back to this label as well. They do so before writing any word for
            // the escape, which must stay so: the literal written instead would otherwise follow a
            // half-finished item.
            ESCAPE_FAILED:
                if ((p.xoptions & PCRE2_EXTRA_BAD_ESCAPE_IS_LITERAL) == 0)
                    goto FAILED;
                p.errorcode = 0;
                p.ptr = tempptr;
                c = p.ptr >= p.end ? '\\' : next_char(p);
                escape = 0;
            }
            if (escape == 0) {
                *p.pp++ = c;
                okquantifier = true;
                break;
            }
            // re_read_escape answers a back reference as the negated group number.
            if (escape < 0) {
                // A back reference; its offset is kept for a later error.
                offset = (PCRE2_SIZE)(p.ptr - cb->start_pattern - 1);
                uint32_t group = (uint32_t)-escape;
                *p.pp++ = RXP_BACKREF | group;
                // Groups 1 to 9 keep one offset in cb, that of their first reference; higher ones
                // have it written after the code. Whoever walks the parsed words must therefore
                // look at the group number to know how many words to step over.
                if (group < 10) {
                    if (cb->small_ref_offset[group] == PCRE2_UNSET)
                        cb->small_ref_offset[group] = offset;
                } else {
                    re_put_offset(p.pp, offset);
                }
                okquantifier = true;
                break;
            }
            switch (escape) {
            case RE_ESC_C:
                if ((p.options & PCRE2_NEVER_BACKSLASH_C) != 0) {
                    // Goes through ESCAPE_FAILED, so under the bad-escape-is-literal option a
                    // forbidden \C becomes the letter C.
                    p.errorcode = PCRE2_ERROR_BACKSLASH_C_CALLER_DISABLED;
                    goto ESCAPE_FAILED;
                }
                okquantifier = true;
                *p.pp++ = RXP_ESCAPE + (uint32_t)escape;
                break;

            case RE_ESC_X:
            case RE_ESC_H:
            case RE_ESC_h:
            case RE_ESC_N:
            case RE_ESC_R:
            case RE_ESC_V:
            case RE_ESC_v:
                okquantifier = true;
                *p.pp++ = RXP_ESCAPE + (uint32_t)escape;
                break;

            // Stands for the two literals u and {, so a quantifier after them repeats the brace.
            case RE_ESC_ub:
                *p.pp++ = 'u';
                *p.pp++ = '{';
                okquantifier = true;
                break;

            // okquantifier stays false from the start of the item, which is what makes a
            // quantifier after these an error.
            default:  // \A, \B, \b, \G, \K, \Z, \z cannot be quantified
                *p.pp++ = RXP_ESCAPE + (uint32_t)escape;
                break;

            case RE_ESC_d:
            case RE_ESC_D:
            case RE_ESC_s:
            case RE_ESC_S:
            case RE_ESC_w:
            case RE_ESC_W:
                okquantifier = true;
                escape_dsw(p, (uint32_t)escape);
                break;

            case RE_ESC_P:
            case RE_ESC_p: {
                bool negated;
                uint16_t ptype = 0, pdata = 0;
                if (!re_read_property(&p.ptr, &negated, &ptype, &pdata, &p.errorcode, cb))
                    goto ESCAPE_FAILED;
                // As in class_escape, a ^ in the braces and an upper-case P cancel each other.
                if (negated)
                    escape = escape == RE_ESC_P ? RE_ESC_p : RE_ESC_P;
                *p.pp++ = RXP_ESCAPE + (uint32_t)escape;
                *p.pp++ = ((uint32_t)ptype << 16) | pdata;
                okquantifier = true;
                break;
            }

            // \g<..> and \g'..' are subroutine calls; \k<..>, \k'..', \k{..}
            // and \g{name} back references by name.
            case RE_ESC_g:
            case RE_ESC_k:
                if (p.ptr >= p.end || (*p.ptr != '{' && *p.ptr != '<' && *p.ptr != '\'')) {
                    p.errorcode = escape == RE_ESC_g ? PCRE2_ERROR_BACKSLASH_G_SYNTAX : PCRE2_ERROR_BACKSLASH_K_SYNTAX;
                    goto ESCAPE_FAILED;
                }
                // The closing delimiter matches the opening one, and also tells the two uses of \g
                // apart: braces mean a back reference, the others a call.
                terminator = *p.ptr == '<' ? '>' : *p.ptr == '\'' ? '\'' : '}';
                if (escape == RE_ESC_g && terminator != '}') {
                    // A separate cursor, so that p.ptr still stands on the delimiter for
                    // re_read_name if the text is a name and not a number.
                    PCRE2_SPTR q = p.ptr + 1;
                    if (re_read_number(&q, p.end, (int32_t)cb->bracount, RE_MAX_GROUP_NUMBER,
                                       PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, &n, &p.errorcode)) {
                        if (q >= p.end || *q != terminator) {
                            p.ptr = q;
                            p.errorcode = PCRE2_ERROR_BACKSLASH_G_SYNTAX;
                            goto ESCAPE_FAILED;
                        }
                        p.ptr = q;
                        *p.pp++ = RXP_RECURSE | (uint32_t)n;
                        // Recorded before the terminator is skipped, so the offset points at it.
                        re_put_offset(p.pp, (PCRE2_SIZE)(p.ptr - cb->start_pattern));
                        p.ptr++;
                        okquantifier = true;
                        break;
                    }
                    // Here a number was begun but was bad, for example too big; with no error the
                    // text is tried as a name.
                    if (p.errorcode != 0) {
                        p.ptr = q;
                        goto ESCAPE_FAILED;
                    }
                }
                if (terminator == '}') {
                    // Blanks may surround a name in braces.
                    PCRE2_SPTR r = skip_blanks(p.ptr + 1, p.end) - 1;
                    if (!re_read_name(&r, p.end, p.utf, '}', &offset, &name, &namelen, &p.errorcode, cb)) {
                        // A blank after the name makes re_read_name report a missing terminator,
                        // with r left behind the name. If only blanks separate it from }, the
                        // error is cleared and the name is kept.
                        PCRE2_SPTR s = skip_blanks(r, p.end);
                        if (p.errorcode != PCRE2_ERROR_MISSING_NAME_TERMINATOR || s >= p.end || *s != '}') {
                            p.ptr = r;
                            goto ESCAPE_FAILED;
                        }
                        p.errorcode = 0;
                        r = s + 1;
                    }
                    p.ptr = r;
                } else if (!re_read_name(&p.ptr, p.end, p.utf, terminator, &offset, &name, &namelen, &p.errorcode,
                                         cb)) {
                    goto ESCAPE_FAILED;
                }
                *p.pp++ = escape == RE_ESC_k || terminator == '}' ? RXP_BACKREF_BYNAME : RXP_RECURSE_BYNAME;
                *p.pp++ = namelen;
                re_put_offset(p.pp, offset);
                okquantifier = true;
                break;
            }
            // The inner breaks leave only the switch on the escape; this one ends the item.
            break;

        // ---- single-character metacharacters ----
        case '^':
            *p.pp++ = RXP_CIRCUMFLEX;
            break;

        case '$':
            *p.pp++ = RXP_DOLLAR;
            break;

        case '.':
            *p.pp++ = RXP_DOT;
            okquantifier = true;
            break;

        case '|':
            if (top_nest != nullptr && top_nest->nest_depth == nest_depth && (top_nest->flags & NSF_RESET) != 0) {
                // Alternatives of (?| share numbers. In (?|(a)(b)|(c))(d) the first alternative
                // reaches 2, which is kept in max_group; the count returns to 0, c becomes group
                // 1, and after the close d is group 3.
                if (cb->bracount > top_nest->max_group)
                    top_nest->max_group = (uint16_t)cb->bracount;
                cb->bracount = top_nest->reset_group;
            }
            *p.pp++ = RXP_ALT;
            break;

        // ---- quantifiers ----
        case '*':
            // The code is only set here. It is written at CHECK_QUANTIFIER, after the test that
            // there is something to repeat.
            meta_quantifier = RXP_ASTERISK;
            goto CHECK_QUANTIFIER;

        case '+':
            meta_quantifier = RXP_PLUS;
            goto CHECK_QUANTIFIER;

        case '?':
            meta_quantifier = RXP_QUERY;
            goto CHECK_QUANTIFIER;

        case '{':
            tempptr = p.ptr - 1;
            if (!re_read_repeat_counts(&tempptr, p.end, &min_repeat, &max_repeat, &p.errorcode)) {
                // An error code means real quantifier syntax with bad counts. Without one the
                // brace is an ordinary character, as in a{x.
                if (p.errorcode != 0) {
                    p.ptr = tempptr;
                    goto FAILED;
                }
                *p.pp++ = c;  // not a quantifier: a literal brace
                okquantifier = true;
                break;
            }
            p.ptr = tempptr;
            meta_quantifier = RXP_MINMAX;

        CHECK_QUANTIFIER:
            // Refuses a quantifier at the start of the pattern, after ^, $ or |, after an opening
            // parenthesis, and after another quantifier.
            if (!prev_okquantifier) {
                p.errorcode = PCRE2_ERROR_QUANTIFIER_INVALID;
                back_char(p);
                goto FAILED;
            }
            // A quantified (*ACCEPT) (with its mark, if any) is wrapped in a
            // non-capturing group, which the quantifier then repeats.
            if (p.pp[-1] == RXP_ACCEPT) {
                // Moves the verb's words up by one, from the last to the first so that none is
                // overwritten early. RXP_ACCEPT alone becomes RXP_NOCAPTURE RXP_ACCEPT RXP_KET;
                // the loop runs further when a mark comes before it.
                for (uint32_t* q = p.pp - 1; q >= verbstartptr; q--)
                    q[1] = q[0];
                *verbstartptr = RXP_NOCAPTURE;
                // After the shift the last verb word is at pp[0], so the group's end goes to
                // pp[1].
                p.pp[1] = RXP_KET;
                p.pp += 2;
            }
            *p.pp++ = meta_quantifier;
            if (meta_quantifier == RXP_MINMAX) {
                *p.pp++ = min_repeat;
                *p.pp++ = max_repeat;
            }
            break;

        // ---- classes ----
        case '[':
            // The [[:<:]] and [[:>:]] forms of word boundaries.
            if (p.end - p.ptr >= 6 && (memcmp(p.ptr, "[:<:]]", 6) == 0 || memcmp(p.ptr, "[:>:]]", 6) == 0)) {
                *p.pp++ = RXP_ESCAPE + RE_ESC_b;
                // Start of word becomes \b(?=\w) and end of word \b(?<=\w). Both are built from
                // existing items, so no META code of their own is needed.
                if (p.ptr[2] == '<') {
                    *p.pp++ = RXP_LOOKAHEAD;
                } else {
                    *p.pp++ = RXP_LOOKBEHIND;
                    *has_lookbehind = true;
                    // A lookbehind word is followed by its pattern offset everywhere else too;
                    // here it is that of the opening bracket.
                    re_put_offset(p.pp, (PCRE2_SIZE)(p.ptr - cb->start_pattern - 1));
                }
                if ((p.options & PCRE2_UCP) == 0) {
                    *p.pp++ = RXP_ESCAPE + RE_ESC_w;
                } else {
                    *p.pp++ = RXP_ESCAPE + RE_ESC_p;
                    *p.pp++ = RXPT_WORD << 16;
                }
                *p.pp++ = RXP_KET;
                // Steps over the rest of the form; its first bracket has already been read. As
                // okquantifier stays false, these boundaries cannot be repeated.
                p.ptr += 6;
                break;
            }
            // A POSIX item outside a class is an error.
            if (p.ptr < p.end && (*p.ptr == ':' || *p.ptr == '.' || *p.ptr == '=') &&
                re_check_posix_syntax(p.ptr, p.end, &tempptr)) {
                p.errorcode = *p.ptr == ':' ? PCRE2_ERROR_POSIX_CLASS_NOT_IN_CLASS : PCRE2_ERROR_POSIX_NO_SUPPORT_COLLATING;
                // Puts the error offset on the opening bracket.
                p.ptr--;
                goto FAILED;
            }
            if (parse_class(p, 0) != 0)
                goto FAILED;
            okquantifier = true;
            break;

        // ---- the closing parenthesis ----
        case ')':
            okquantifier = true;
            // Records exist only for some groups, so the depth test keeps a plain group's end from
            // consuming the record of a group around it.
            if (top_nest != nullptr && top_nest->nest_depth == nest_depth) {
                // Replaces just the tracked bits. In (a(?i)b)c the setting ends with the group, so
                // c is matched casefully again.
                p.options = (p.options & ~TRACKED_OPTIONS) | top_nest->options;
                p.xoptions = (p.xoptions & ~TRACKED_EXTRA_OPTIONS) | top_nest->xoptions;
                // Numbering goes on after the alternative with the most groups, even if the last
                // one had fewer.
                if ((top_nest->flags & NSF_RESET) != 0 && top_nest->max_group > cb->bracount)
                    cb->bracount = top_nest->max_group;
                // The assertion is the condition itself and not an item of its own, so a
                // quantifier must not attach to it.
                if ((top_nest->flags & NSF_CONDASSERT) != 0)
                    okquantifier = false;
                // Closes the inner script run; the word written at the end of this case closes the
                // atomic group around it.
                if ((top_nest->flags & NSF_ATOMICSR) != 0)
                    *p.pp++ = RXP_KET;
                pop_nest(p, top_nest);
            }
            if (nest_depth == 0) {
                p.errorcode = PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS;
                back_char(p);
                goto FAILED;
            }
            nest_depth--;
            *p.pp++ = RXP_KET;
            break;

        // ---- groups ----
        case '(':
            if (p.ptr >= p.end)
                goto UNCLOSED_PARENTHESIS;

            if (*p.ptr != '?') {
                if (*p.ptr != '*') {
                    // A capturing group, or a plain one without auto-capture.
                    nest_depth++;
                    if ((p.options & PCRE2_NO_AUTO_CAPTURE) == 0) {
                        // The number is ORed into the RXP_CAPTURE word, so it must not grow into
                        // the bits of the code.
                        if (cb->bracount >= RE_MAX_GROUP_NUMBER) {
                            p.errorcode = PCRE2_ERROR_TOO_MANY_CAPTURES;
                            goto FAILED;
                        }
                        // Counted at the opening parenthesis, which gives outer groups lower
                        // numbers than the groups inside them.
                        cb->bracount++;
                        *p.pp++ = RXP_CAPTURE | cb->bracount;
                    } else {
                        *p.pp++ = RXP_NOCAPTURE;
                    }
                    break;
                }
                // (* at the end or (*): the quantifier error, not a verb one.
                if (p.end - p.ptr <= 1 || p.ptr[1] == ')')
                    break;
                // The case of the first letter separates the two tables: names in alasnames start
                // in lower case, while verbs are upper case or empty.
                if ((cb->ctypes[p.ptr[1]] & RE_CTYPE_LCLETTER) != 0) {
                    // An alphabetic assertion or group: (*name: ...
                    if (!re_read_name(&p.ptr, p.end, p.utf, 0, &offset, &name, &namelen, &p.errorcode, cb))
                        goto FAILED;
                    if (p.ptr >= p.end || *p.ptr != ':') {
                        p.errorcode = PCRE2_ERROR_ALPHA_ASSERTION_UNKNOWN;
                        goto FAILED;
                    }
                    const Alas* found = find_entry(alasnames, name, namelen);
                    if (found == nullptr) {
                        p.errorcode = PCRE2_ERROR_ALPHA_ASSERTION_UNKNOWN;
                        goto FAILED;
                    }
                    // The item's body follows directly and is read by the main loop as normal
                    // pattern text.
                    p.ptr++;  // past the colon
                    switch (found->meta) {
                    case RXP_ATOMIC_SCRIPT_RUN: {
                        *p.pp++ = RXP_ATOMIC;
                        *p.pp++ = RXP_SCRIPT_RUN;
                        // Two groups open but the depth rises by one, because the pattern has one
                        // closing parenthesis for both. The record's flag supplies the second end.
                        nest_depth++;
                        NestSave* ns = push_nest(p, top_nest, nest_depth);
                        if (ns == nullptr)
                            goto FAILED;
                        ns->flags = NSF_ATOMICSR;
                        break;
                    }
                    case RXP_SCRIPT_RUN:
                    case RXP_ATOMIC:
                        *p.pp++ = found->meta;
                        nest_depth++;
                        break;
                    case META_SCS_LIST:
                        *p.pp++ = RXP_SCS;
                        nest_depth++;
                        // Reads the list of groups that follows the colon; the rest up to the
                        // closing parenthesis is the body.
                        if (!parse_capture_list(p))
                            goto FAILED;
                        break;
                    case RXP_LOOKBEHIND:
                    case RXP_LOOKBEHINDNOT:
                    case RXP_LOOKBEHIND_NA:
                        *p.pp++ = found->meta;
                        *has_lookbehind = true;
                        // The offset of the opening parenthesis, the same position that the (?<=
                        // form records.
                        re_put_offset(p.pp, (PCRE2_SIZE)(thisptr - cb->start_pattern));
                        goto POST_ASSERTION;
                    default:
                        *p.pp++ = found->meta;
                        goto POST_ASSERTION;
                    }
                    break;
                }
                {
                    // A verb: (*NAME) or (*NAME:argument).
                    if (!re_read_name(&p.ptr, p.end, p.utf, 0, &offset, &name, &namelen, &p.errorcode, cb))
                        goto FAILED;
                    if (p.ptr >= p.end || (*p.ptr != ':' && *p.ptr != ')')) {
                        p.errorcode = PCRE2_ERROR_VERB_UNKNOWN;
                        goto FAILED;
                    }
                    const Verb* verb = find_entry(verbs, name, namelen);
                    if (verb == nullptr) {
                        p.errorcode = PCRE2_ERROR_VERB_UNKNOWN;
                        goto FAILED;
                    }
                    // An empty argument counts as none.
                    if (*p.ptr == ':' && p.ptr + 1 < p.end && p.ptr[1] == ')')
                        p.ptr++;
                    // The step above has turned "(*MARK:)" into a verb without argument, so that
                    // form is refused here as well.
                    if (verb->has_arg > 0 && *p.ptr != ':') {
                        p.errorcode = PCRE2_ERROR_MARK_MISSING_ARGUMENT;
                        goto FAILED;
                    }
                    // Set before the verb writes anything, so that it covers the mark of
                    // (*ACCEPT:name) too.
                    verbstartptr = p.pp;
                    // (*ACCEPT) is the one verb that may be repeated. The flag survives a verb
                    // argument, because the characters of the argument do not reach the point
                    // where it is cleared.
                    okquantifier = verb->meta == RXP_ACCEPT;
                    // Consumes the colon or the closing parenthesis; the earlier test allows
                    // nothing else here.
                    if (*p.ptr++ == ':') {
                        if (verb->has_arg < 0) {
                            // For (*ACCEPT:x) or (*F:x) the mark is written first and the verb
                            // itself once the argument has ended.
                            add_after_mark = verb->meta;
                            *p.pp++ = RXP_MARK;
                        } else {
                            *p.pp++ = verb->meta + (verb->meta != RXP_MARK ? 0x00010000u : 0);
                        }
                        // Leaves one word free for the length, which is not known yet.
                        verblengthptr = p.pp++;
                        verbnamestart = p.ptr;
                        inverbname = true;
                    } else {
                        *p.pp++ = verb->meta;
                    }
                }
                break;
            }

            // Items that start (?
            if (++p.ptr >= p.end)
                goto UNCLOSED_PARENTHESIS;

            switch (*p.ptr) {
            default:
                // A digit after the hyphen makes it a call of an earlier group, (?-1); otherwise
                // the hyphen switches options off, as in (?-i).
                if (*p.ptr == '-' && p.end - p.ptr > 1 && p.ptr[1] >= '0' && p.ptr[1] <= '9')
                    goto RECURSION_BYNUMBER;
                if (*p.ptr == ':') {
                    // A plain non-capturing group changes no state.
                    nest_depth++;
                    *p.pp++ = RXP_NOCAPTURE;
                    p.ptr++;
                    break;
                }
                {
                    // (?| or an option setting, possibly starting a group.
                    nest_depth++;
                    // Comes before the letters are read, so the record holds the options from
                    // before the change.
                    NestSave* ns = push_nest(p, top_nest, nest_depth);
                    if (ns == nullptr)
                        goto FAILED;
                    if (*p.ptr == '|') {
                        // reset_group is where each alternative starts counting again, and
                        // max_group starts from the same value so that a group without captures
                        // leaves the count alone.
                        ns->reset_group = (uint16_t)cb->bracount;
                        ns->max_group = (uint16_t)cb->bracount;
                        ns->flags |= NSF_RESET;
                        cb->external_flags |= RXF_DUPCAPUSED;
                        *p.pp++ = RXP_NOCAPTURE;
                        p.ptr++;
                        break;
                    }
                    bool hyphenok = true;
                    // Compared at the end so that a setting without effect writes no options
                    // words.
                    uint32_t oldoptions = p.options;
                    uint32_t oldxoptions = p.xoptions;
                    // Letters are gathered and not applied at once, since x and xx affect each
                    // other and the part after the hyphen must win.
                    uint32_t set = 0, unset = 0, xset = 0, xunset = 0;
                    uint32_t* optset = &set;
                    uint32_t* xoptset = &xset;
                    // Back to defaults first, then letters may switch options on. A hyphen after ^
                    // is refused, as there would be nothing left to switch off.
                    if (*p.ptr == '^') {
                        p.options &= ~(PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_NO_AUTO_CAPTURE | PCRE2_DOTALL |
                                       PCRE2_EXTENDED | PCRE2_EXTENDED_MORE | PCRE2_UNGREEDY);
                        p.xoptions &= ~PCRE2_EXTRA_CASELESS_RESTRICT;
                        hyphenok = false;
                        p.ptr++;
                    }
                    while (p.ptr < p.end && *p.ptr != ')' && *p.ptr != ':') {
                        switch (*p.ptr++) {
                        case '-':
                            if (!hyphenok) {
                                p.errorcode = PCRE2_ERROR_INVALID_HYPHEN_IN_OPTIONS;
                                p.ptr--;
                                goto FAILED;
                            }
                            // From here on the same letter cases add to the unset masks, since
                            // they write through these pointers.
                            optset = &unset;
                            xoptset = &xunset;
                            hyphenok = false;
                            break;
                        case 'a': {
                            uint32_t bit = 0;
                            if (p.ptr < p.end) {
                                switch (*p.ptr) {
                                case 'D':
                                    bit = PCRE2_EXTRA_ASCII_BSD;
                                    break;
                                case 'S':
                                    bit = PCRE2_EXTRA_ASCII_BSS;
                                    break;
                                case 'W':
                                    bit = PCRE2_EXTRA_ASCII_BSW;
                                    break;
                                case 'T':
                                    bit = PCRE2_EXTRA_ASCII_DIGIT;
                                    break;
                                case 'P':
                                    // The POSIX form includes the digit option, so (?aP) sets two
                                    // bits. A bare a, handled below, sets all five.
                                    bit = PCRE2_EXTRA_ASCII_POSIX | PCRE2_EXTRA_ASCII_DIGIT;
                                    break;
                                }
                            }
                            if (bit != 0)
                                p.ptr++;
                            else
                                bit = PCRE2_EXTRA_ASCII_BSD | PCRE2_EXTRA_ASCII_BSS | PCRE2_EXTRA_ASCII_BSW |
                                      PCRE2_EXTRA_ASCII_DIGIT | PCRE2_EXTRA_ASCII_POSIX;
                            *xoptset |= bit;
                            break;
                        }
                        case 'J':
                            *optset |= PCRE2_DUPNAMES;
                            cb->external_flags |= RXF_JCHANGED;
                            break;
                        case 'i':
                            *optset |= PCRE2_CASELESS;
                            break;
                        case 'm':
                            *optset |= PCRE2_MULTILINE;
                            break;
                        case 'n':
                            *optset |= PCRE2_NO_AUTO_CAPTURE;
                            break;
                        case 'r':
                            *xoptset |= PCRE2_EXTRA_CASELESS_RESTRICT;
                            break;
                        case 's':
                            *optset |= PCRE2_DOTALL;
                            break;
                        case 'U':
                            *optset |= PCRE2_UNGREEDY;
                            break;
                        case 'x':
                            *optset |= PCRE2_EXTENDED;
                            // A second x directly after the first asks for the extended-more mode
                            // in addition to the extended one.
                            if (p.ptr < p.end && *p.ptr == 'x') {
                                *optset |= PCRE2_EXTENDED_MORE;
                                p.ptr++;
                            }
                            break;
                        default:
                            p.errorcode = PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY;
                            p.ptr--;
                            goto FAILED;
                        }
                    }
                    // Setting x alone, or unsetting it, also unsets xx.
                    if ((set & (PCRE2_EXTENDED | PCRE2_EXTENDED_MORE)) == PCRE2_EXTENDED || (unset & PCRE2_EXTENDED) != 0)
                        unset |= PCRE2_EXTENDED_MORE;
                    // Unset is applied last, so (?i-i) leaves caseless matching off.
                    p.options = (p.options | set) & ~unset;
                    p.xoptions = (p.xoptions | xset) & ~xunset;
                    if (p.ptr >= p.end)
                        goto UNCLOSED_PARENTHESIS;
                    if (*p.ptr++ == ')') {
                        // Not a group after all: the options change at this
                        // level, restored at the enclosing group's end by its
                        // own record (or by this one, moved to that level).
                        nest_depth--;
                        NestSave* first = (NestSave*)(void*)(cb->start_workspace + cb->workspace_size) - 1;
                        // The first part guards the read of top_nest + 1, which for the first
                        // record would lie outside the workspace. In ((?i)a(?s)b) the second
                        // setting finds the record of the first at its level and drops its own,
                        // since the older one holds the options to go back to.
                        if (top_nest != first && (top_nest + 1)->nest_depth == nest_depth)
                            pop_nest(p, top_nest);
                        else
                            top_nest->nest_depth = nest_depth;
                    } else {
                        *p.pp++ = RXP_NOCAPTURE;
                    }
                    // The full new values are written and not the difference, so a reader of these
                    // words need not know what was in force before.
                    if (p.options != oldoptions || p.xoptions != oldxoptions) {
                        *p.pp++ = RXP_OPTIONS;
                        *p.pp++ = p.options;
                        *p.pp++ = p.xoptions;
                    }
                }
                break;

            // ---- a class with set operators ----
            case '[':
                // The cursor goes after the bracket, where parse_perl_eclass starts; it consumes
                // the closing ]) itself.
                p.ptr++;
                if (parse_perl_eclass(p) != 0)
                    goto FAILED;
                okquantifier = true;
                break;

            // ---- Python syntax ----
            case 'P':
                if (++p.ptr >= p.end)
                    goto UNCLOSED_PARENTHESIS;
                if (*p.ptr == '<') {
                    terminator = '>';
                    goto DEFINE_NAME;
                }
                if (*p.ptr == '>')
                    goto RECURSE_BY_NAME;
                if (*p.ptr != '=') {
                    p.errorcode = PCRE2_ERROR_UNRECOGNIZED_AFTER_QUERY_P;
                    p.ptr++;
                    goto FAILED;
                }
                // The closing parenthesis is the name's terminator and is consumed with it, so
                // nothing remains to be checked.
                if (!re_read_name(&p.ptr, p.end, p.utf, ')', &offset, &name, &namelen, &p.errorcode, cb))
                    goto FAILED;
                *p.pp++ = RXP_BACKREF_BYNAME;
                *p.pp++ = namelen;
                re_put_offset(p.pp, offset);
                okquantifier = true;
                break;

            // ---- subroutine calls by number, with an optional capture list ----
            case 'R':
                p.ptr++;
                if (p.ptr >= p.end || (*p.ptr != ')' && *p.ptr != '(')) {
                    p.errorcode = PCRE2_ERROR_PARENS_QUERY_R_MISSING_CLOSING;
                    goto FAILED;
                }
                // Number 0 stands for the whole pattern, so (?R) and (?0) write the same words.
                n = 0;
                goto SET_RECURSION;

            case '+':
                // A + must be followed by a digit, because there is no other item that starts with
                // (?+.
                if (p.end - p.ptr < 2 || p.ptr[1] < '0' || p.ptr[1] > '9') {
                    p.errorcode = PCRE2_ERROR_BAD_RELATIVE_REFERENCE;
                    p.ptr++;
                    goto FAILED;
                }
                [[fallthrough]];
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
            RECURSION_BYNUMBER:
                // Signed numbers count from the groups opened so far, so (?-1) calls the latest
                // one and (?+1) the next. A plain number is absolute and gets -1 in place of the
                // count.
                if (!re_read_number(&p.ptr, p.end, (*p.ptr >= '0' && *p.ptr <= '9') ? -1 : (int32_t)cb->bracount,
                                    RE_MAX_GROUP_NUMBER, PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, &n, &p.errorcode))
                    goto FAILED;
                if (p.ptr >= p.end || (*p.ptr != ')' && *p.ptr != '('))
                    goto UNCLOSED_PARENTHESIS;
            SET_RECURSION:
                *p.pp++ = RXP_RECURSE | (uint32_t)n;
                re_put_offset(p.pp, (PCRE2_SIZE)(p.ptr - cb->start_pattern));
                // A call can end here or go on with a capture list, as in (?1(2,3)); the
                // parenthesis of the list is not the end of the call.
                if (*p.ptr == ')') {
                    p.ptr++;
                    okquantifier = true;
                    break;
                }
            // Reached by calls by number and by name. The call's own words must be complete before
            // the jump, since the list words follow them.
            CALL_LIST:
                // A capture list, then the call's closing parenthesis.
                if (!parse_capture_list(p))
                    goto FAILED;
                if (p.ptr >= p.end || *p.ptr != ')')
                    goto UNCLOSED_PARENTHESIS;
                p.ptr++;
                okquantifier = true;
                break;

            // ---- subroutine calls by name, with an optional capture list ----
            case '&':
            RECURSE_BY_NAME: {
                bool list = false;
                if (!re_read_name(&p.ptr, p.end, p.utf, ')', &offset, &name, &namelen, &p.errorcode, cb)) {
                    // With a list, the name ends at ( and not at ), which re_read_name reports as
                    // a missing terminator. That one case is accepted and its error cleared;
                    // others fail.
                    if (p.errorcode != PCRE2_ERROR_MISSING_NAME_TERMINATOR || p.ptr >= p.end || *p.ptr != '(')
                        goto FAILED;
                    p.errorcode = 0;
                    list = true;
                }
                *p.pp++ = RXP_RECURSE_BYNAME;
                *p.pp++ = namelen;
                re_put_offset(p.pp, offset);
                if (list)
                    goto CALL_LIST;
                okquantifier = true;
                break;
            }

            // ---- callouts ----
            case 'C':
                if ((p.xoptions & PCRE2_EXTRA_NEVER_CALLOUT) != 0) {
                    p.ptr++;
                    p.errorcode = PCRE2_ERROR_CALLOUT_CALLER_DISABLED;
                    goto FAILED;
                }
                if (++p.ptr >= p.end)
                    goto UNCLOSED_PARENTHESIS;
                // An explicit callout replaces an automatic one just before it.
                if (previous_callout != nullptr && auto_callout && previous_callout == p.pp - 4 && p.pp[-1] == 255)
                    p.pp = previous_callout;
                // Starts at the write position, which the line above may have moved back over the
                // automatic callout written for this very item.
                previous_callout = p.pp;
                // In (?C1)ab the callout holds offset 5. The item a is skipped by the callout
                // handling, and b at offset 6 then sets the length to 1, the length of a.
                after_manual_callout = 1;
                if (*p.ptr != ')' && !(*p.ptr >= '0' && *p.ptr <= '9')) {
                    // A string between delimiters; a doubled closing
                    // delimiter stands for one.
                    static const char start_delims[] = "`'\"^%#${";
                    // Parallel to the opening list: the same position gives the closing delimiter,
                    // which differs only for the brace.
                    static const char end_delims[] = "`'\"^%#$}";
                    PCRE2_SPTR startptr = p.ptr;
                    uint32_t delimiter = 0;
                    for (int i = 0; start_delims[i] != 0; i++)
                        if (*p.ptr == (PCRE2_UCHAR)start_delims[i]) {
                            delimiter = (PCRE2_UCHAR)end_delims[i];
                            break;
                        }
                    if (delimiter == 0) {
                        p.errorcode = PCRE2_ERROR_CALLOUT_BAD_STRING_DELIMITER;
                        p.ptr++;
                        goto FAILED;
                    }
                    *p.pp = RXP_CALLOUT_STRING;
                    p.pp += 3;  // the next item's offset and length come later
                    for (;;) {
                        if (++p.ptr >= p.end) {
                            p.errorcode = PCRE2_ERROR_CALLOUT_NO_STRING_DELIMITER;
                            // An unterminated string is reported at its opening delimiter and not
                            // at the end of the pattern.
                            p.ptr = startptr;
                            goto FAILED;
                        }
                        // Looks one past the delimiter. For 'a''b' the first inner quote is
                        // followed by another, so the loop moves on from the second; the last
                        // quote is followed by ) and ends the string with the cursor behind it.
                        if (*p.ptr == delimiter && (++p.ptr >= p.end || *p.ptr != delimiter))
                            break;
                    }
                    // Includes both delimiters and any doubled ones: 'ab' has length 4. The offset
                    // written next points at the opening delimiter.
                    PCRE2_SIZE calloutlength = (PCRE2_SIZE)(p.ptr - startptr);
                    if (calloutlength > UINT32_MAX) {
                        p.errorcode = PCRE2_ERROR_CALLOUT_STRING_TOO_LONG;
                        goto FAILED;
                    }
                    *p.pp++ = (uint32_t)calloutlength;
                    re_put_offset(p.pp, (PCRE2_SIZE)(startptr - cb->start_pattern));
                } else {
                    // Without digits the number stays 0, so (?C) is the same as (?C0).
                    uint32_t number = 0;
                    *p.pp = RXP_CALLOUT_NUMBER;
                    p.pp += 3;
                    while (p.ptr < p.end && *p.ptr >= '0' && *p.ptr <= '9') {
                        number = number * 10 + (*p.ptr++ - '0');
                        // Tested after each digit, so the value stops growing long before it could
                        // overflow.
                        if (number > 255) {
                            p.errorcode = PCRE2_ERROR_CALLOUT_NUMBER_TOO_BIG;
                            goto FAILED;
                        }
                    }
                    *p.pp++ = number;
                }
                if (p.ptr >= p.end || *p.ptr != ')') {
                    p.errorcode = PCRE2_ERROR_MISSING_CALLOUT_CLOSING;
                    goto FAILED;
                }
                p.ptr++;
                // The item after the callout begins here; its length is set later by
                // manage_callouts.
                previous_callout[1] = (uint32_t)(p.ptr - cb->start_pattern);
                previous_callout[2] = 0;
                // Goes from 2 to 1 when the callout stands before a condition's assertion, so that
                // the assertion is still demanded. Elsewhere it becomes -1, which the tests for >
                // 0 treat as nothing expected.
                expect_cond_assert = prev_expect_cond_assert - 1;
                break;

            // ---- conditional groups ----
            case '(':
                if (++p.ptr >= p.end)
                    goto UNCLOSED_PARENTHESIS;
                nest_depth++;
                // An assertion (possibly after a callout) is the condition.
                if (*p.ptr == '?' || *p.ptr == '*') {
                    *p.pp++ = RXP_COND_ASSERT;
                    // The assertion is then read as a normal item in the next round, with
                    // expect_cond_assert making sure that it is one.
                    p.ptr--;  // back to its opening parenthesis
                    expect_cond_assert = 2;
                    break;
                }
                // The start of the condition's text, from which the offset of its opening
                // parenthesis is computed after the number has been read.
                tempptr = p.ptr;
                if (re_read_number(&p.ptr, p.end, (int32_t)cb->bracount, RE_MAX_GROUP_NUMBER,
                                   PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, &n, &p.errorcode)) {
                    // A condition on a group needs a number of at least 1, also after a signed
                    // number has been turned into an absolute one.
                    if (n <= 0) {
                        p.errorcode = PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE;
                        goto FAILED;
                    }
                    *p.pp++ = RXP_COND_NUMBER;
                    // The offset of the condition's opening parenthesis.
                    re_put_offset(p.pp, (PCRE2_SIZE)(tempptr - cb->start_pattern - 1));
                    *p.pp++ = (uint32_t)n;
                } else if (p.errorcode != 0) {
                    goto FAILED;
                } else if (p.end - p.ptr >= 10 && memcmp(p.ptr, "VERSION", 7) == 0 && p.ptr[7] != ')') {
                    // (?(VERSION[>]=major[.minor])
                    uint32_t ge = 0;
                    // At least ten characters are required above: VERSION, the equals sign, a
                    // digit and the closing parenthesis. Directly followed by ), VERSION is
                    // treated as a group name. Without a minor part, minor stays 0.
                    int major = 0, minor = 0;
                    p.ptr += 7;
                    if (*p.ptr == '>') {
                        ge = 1;
                        p.ptr++;
                    }
                    // The digit is checked here, so a sign does not reach re_read_number.
                    if (*p.ptr != '=' || (p.ptr++, p.ptr >= p.end || !(*p.ptr >= '0' && *p.ptr <= '9')))
                        goto BAD_VERSION_CONDITION;
                    if (!re_read_number(&p.ptr, p.end, -1, 1000, PCRE2_ERROR_VERSION_CONDITION_SYNTAX, &major,
                                        &p.errorcode))
                        goto FAILED;
                    if (p.ptr >= p.end)
                        goto BAD_VERSION_CONDITION;
                    if (*p.ptr == '.') {
                        if (++p.ptr >= p.end || !(*p.ptr >= '0' && *p.ptr <= '9'))
                            goto BAD_VERSION_CONDITION;
                        if (!re_read_number(&p.ptr, p.end, -1, 1000, PCRE2_ERROR_VERSION_CONDITION_SYNTAX, &minor,
                                            &p.errorcode))
                            goto FAILED;
                    }
                    if (p.ptr >= p.end || *p.ptr != ')')
                        goto BAD_VERSION_CONDITION;
                    *p.pp++ = RXP_COND_VERSION;
                    *p.pp++ = ge;
                    *p.pp++ = (uint32_t)major;
                    *p.pp++ = (uint32_t)minor;
                } else {
                    // A name: (?(<name>), (?('name'), (?(R&name), (?(name).
                    // "R", "Rdigits" and "DEFINE" are told apart here or, for
                    // names that might be group names, at code time.
                    bool was_r_ampersand = false;
                    // (?(R&name) asks about recursion into a named group. The cursor moves to the
                    // &, which takes the place of the opening delimiter.
                    if (*p.ptr == 'R' && p.end - p.ptr > 1 && p.ptr[1] == '&') {
                        terminator = ')';
                        was_r_ampersand = true;
                        p.ptr++;
                    } else if (*p.ptr == '<') {
                        terminator = '>';
                    } else if (*p.ptr == '\'') {
                        terminator = '\'';
                    } else {
                        terminator = ')';
                        // A bare name has no delimiter of its own, so the parenthesis before it
                        // serves as one.
                        p.ptr--;
                    }
                    if (!re_read_name(&p.ptr, p.end, p.utf, terminator, &offset, &name, &namelen, &p.errorcode, cb))
                        goto FAILED;
                    uint32_t meta;
                    if (was_r_ampersand) {
                        meta = RXP_COND_RNAME;
                        // The terminator of this form is the condition's closing parenthesis,
                        // which re_read_name consumed. Going back lets the common test below find
                        // it.
                        p.ptr--;
                    } else if (terminator == ')') {
                        if (namelen == 6 && memcmp(name, "DEFINE", 6) == 0) {
                            meta = RXP_COND_DEFINE;
                        } else {
                            // Starts behind the first letter. For R or R12 the loop reaches the
                            // end of the name, giving RXP_COND_RNUMBER; Rx1 stops at x and stays a
                            // name.
                            uint32_t i = 1;
                            while (i < namelen && name[i] >= '0' && name[i] <= '9')
                                i++;
                            meta = *name == 'R' && i >= namelen ? RXP_COND_RNUMBER : RXP_COND_NAME;
                        }
                        p.ptr--;
                    } else {
                        // In angle brackets or quotes the text is taken as a group name, even if
                        // it reads R1 or DEFINE.
                        meta = RXP_COND_NAME;
                    }
                    *p.pp++ = meta;
                    // DEFINE needs no name later, so it has an offset but no length word.
                    if (meta != RXP_COND_DEFINE)
                        *p.pp++ = namelen;
                    re_put_offset(p.pp, offset);
                }
                if (p.ptr >= p.end || *p.ptr != ')') {
                    p.errorcode = PCRE2_ERROR_MISSING_CONDITION_CLOSING;
                    goto FAILED;
                }
                p.ptr++;
                break;

            BAD_VERSION_CONDITION:
                p.errorcode = PCRE2_ERROR_VERSION_CONDITION_SYNTAX;
                goto FAILED;

            // ---- atomic groups and assertions ----
            case '>':
                *p.pp++ = RXP_ATOMIC;
                nest_depth++;
                p.ptr++;
                break;

            case '=':
                *p.pp++ = RXP_LOOKAHEAD;
                p.ptr++;
                goto POST_ASSERTION;

            case '*':
                *p.pp++ = RXP_LOOKAHEAD_NA;
                p.ptr++;
                goto POST_ASSERTION;

            case '!':
                *p.pp++ = RXP_LOOKAHEADNOT;
                p.ptr++;
                goto POST_ASSERTION;

            case '<':
                // Only =, ! and * after (?< make a lookbehind; anything else is taken as a group
                // name, whose characters re_read_name then checks.
                if (p.end - p.ptr <= 1 || (p.ptr[1] != '=' && p.ptr[1] != '!' && p.ptr[1] != '*')) {
                    terminator = '>';
                    goto DEFINE_NAME;
                }
                *p.pp++ = p.ptr[1] == '=' ? RXP_LOOKBEHIND : p.ptr[1] == '!' ? RXP_LOOKBEHINDNOT : RXP_LOOKBEHIND_NA;
                *has_lookbehind = true;
                // Two places back from the < is the opening parenthesis.
                re_put_offset(p.pp, (PCRE2_SIZE)(p.ptr - cb->start_pattern - 2));
                p.ptr += 2;
                goto POST_ASSERTION;

            // ---- named groups ----
            case '\'':
                terminator = '\'';
                goto DEFINE_NAME;
            }
            break;

        POST_ASSERTION:
            nest_depth++;
            // The saved value is tested, as the flag itself was cleared at the start of this item.
            // The record exists to make the matching ) refuse a quantifier; other assertions need
            // none.
            if (prev_expect_cond_assert > 0) {
                NestSave* ns = push_nest(p, top_nest, nest_depth);
                if (ns == nullptr)
                    goto FAILED;
                ns->flags = NSF_CONDASSERT;
            }
            break;

        DEFINE_NAME:
            // The cursor is on the name's opening delimiter.
            if (!re_read_name(&p.ptr, p.end, p.utf, terminator, &offset, &name, &namelen, &p.errorcode, cb))
                goto FAILED;
            if (cb->bracount >= RE_MAX_GROUP_NUMBER) {
                p.errorcode = PCRE2_ERROR_TOO_MANY_CAPTURES;
                goto FAILED;
            }
            // Must come before add_name, which takes the count as the new group's number. Named
            // groups are numbered even when auto-capture is off.
            cb->bracount++;
            *p.pp++ = RXP_CAPTURE | cb->bracount;
            nest_depth++;
            if (!add_name(p, name, namelen))
                goto FAILED;
            break;
        }
    }

    // The pattern may not end inside a verb's argument.
    if (inverbname) {
        p.errorcode = PCRE2_ERROR_VERB_UNKNOWN;
        goto FAILED;
    }

PARSED_END:
    p.pp_end = words_end;
    // The most that can follow is two words to close a line or word wrapper, four for an automatic
    // callout and one for RXP_END.
    if (!room(p, 7))
        goto FAILED;
    if ((xoptions & PCRE2_EXTRA_MATCH_LINE) != 0) {
        *p.pp++ = RXP_KET;
        *p.pp++ = RXP_DOLLAR;
    } else if ((xoptions & PCRE2_EXTRA_MATCH_WORD) != 0) {
        *p.pp++ = RXP_KET;
        *p.pp++ = RXP_ESCAPE + RE_ESC_b;
    }
    // Gives the last callout its length and, with automatic callouts, writes one for the end of
    // the pattern.
    manage_callouts(p, p.ptr, &previous_callout, auto_callout);
    *p.pp = RXP_END;
    // A depth above 0 means that a group is still open, and control falls into the error below.
    if (nest_depth == 0)
        return 0;

UNCLOSED_PARENTHESIS:
    // Reported at the end of the pattern, wherever the unclosed group began.
    p.errorcode = PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS;
    p.ptr = p.end;

FAILED:
    // Errors reach this point with the cursor already where the message should point, which is why
    // several of them move it first.
    cb->erroroffset = (PCRE2_SIZE)(p.ptr - cb->start_pattern);
    return p.errorcode;
}
