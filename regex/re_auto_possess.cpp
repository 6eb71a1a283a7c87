// Auto-possessification: a repeat whose item can never match what follows
// it is made possessive, so that the matcher does not backtrack into it
// (a+b behaves as a++b). Runs over the finished code of the code pass.
//
// Each item is described by a character list (CharList): what it matches,
// reduced to a base opcode. For every repeat the follower test walks the
// code after it (through groups, alternatives and optional items) and
// answers whether every possible follower is disjoint from the repeat.
// Three kinds of comparison decide disjointness:
//  - a literal (or case set) against anything: the literal is tested;
//  - a type against a type: both are turned into character sets (a map of
//    the characters below 256 from the class tables, and which of the
//    horizontal spaces, the vertical spaces and the other characters above
//    255 they contain), and the end-of-subject assertions into "cannot
//    match a newline of the current convention";
//  - a property against a property: the rules of props_disjoint.
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_compile.h"
#include "regex/re_ucd.h"

namespace {

// The calls of the follower test one pass may make.
const int FOLLOWER_CALL_BUDGET = 1000;

struct CharList {
    unsigned op;         // base opcode: RX_CHAR, RX_NOT, a type, RX_PROP, RX_NOTPROP, a class
    bool absent;         // may match nothing (a zero-minimum repeat); for the repeat under test: greedy
    uint32_t chars[8];   // RX_CHAR, RX_NOT: the characters, ended by RE_NOTACHAR
    unsigned ptype, pvalue;
    const uint8_t* cls;  // a class item
};

// The characters of an item as a set: a map of those below 256 and, above
// 255, a mask of the groups below.
#define HIGH_H 1u  // the horizontal spaces above 255
#define HIGH_V 2u  // the vertical spaces above 255 (LS, PS)
#define HIGH_O 4u  // every other character above 255
#define HIGH_ALL 7u

struct CharSet {
    uint8_t map[32];
    unsigned high;
};

void set_bit(uint8_t* map, unsigned c)
{
    map[c / 8] |= (uint8_t)(1u << (c % 8));
}

bool test_bit(const uint8_t* map, unsigned c)
{
    return (map[c / 8] >> (c % 8) & 1) != 0;
}

bool is_hspace(uint32_t c)
{
    switch (c) {
    case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_vspace(uint32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The newline characters of the pattern's convention.
void newline_set(const ReCompileBlock* cb, CharSet* s)
{
    memset(s, 0, sizeof *s);
    if (cb->nltype == RE_NLTYPE_ANY) {
        for (unsigned c = 0x0A; c <= 0x0D; c++)
            set_bit(s->map, c);
        set_bit(s->map, 0x85);
        s->high = HIGH_V;
    } else if (cb->nltype == RE_NLTYPE_ANYCRLF) {
        set_bit(s->map, '\r');
        set_bit(s->map, '\n');
    } else {
        for (unsigned i = 0; i < cb->nllen; i++)
            set_bit(s->map, cb->nl[i]);
    }
}

// The characters a type opcode can match (or start a match with).
void type_set(unsigned op, const ReCompileBlock* cb, CharSet* s)
{
    memset(s, 0, sizeof *s);
    int cbit = -1;
    bool negated = false;
    switch (op) {
    case RX_NOT_DIGIT:
        negated = true;
        [[fallthrough]];
    case RX_DIGIT:
        cbit = RE_CBIT_DIGIT;
        break;
    case RX_NOT_WHITESPACE:
        negated = true;
        [[fallthrough]];
    case RX_WHITESPACE:
        cbit = RE_CBIT_SPACE;
        break;
    case RX_NOT_WORDCHAR:
        negated = true;
        [[fallthrough]];
    case RX_WORDCHAR:
        cbit = RE_CBIT_WORD;
        break;
    case RX_HSPACE:
    case RX_NOT_HSPACE:
        for (unsigned c = 0; c < 256; c++)
            if (is_hspace(c) != (op == RX_NOT_HSPACE))
                set_bit(s->map, c);
        s->high = op == RX_HSPACE ? HIGH_H : HIGH_V | HIGH_O;
        return;
    case RX_VSPACE:
    case RX_NOT_VSPACE:
        for (unsigned c = 0; c < 256; c++)
            if (is_vspace(c) != (op == RX_NOT_VSPACE))
                set_bit(s->map, c);
        s->high = op == RX_VSPACE ? HIGH_V : HIGH_H | HIGH_O;
        return;
    case RX_ANYNL:
        set_bit(s->map, '\r');
        set_bit(s->map, '\n');
        if (cb->bsr_convention != PCRE2_BSR_ANYCRLF) {
            set_bit(s->map, 0x0B);
            set_bit(s->map, 0x0C);
            set_bit(s->map, 0x85);
            s->high = HIGH_V;
        }
        return;
    case RX_ANY: {
        // Anything but a newline: a two-unit newline leaves its characters
        // matchable one at a time.
        CharSet nl;
        newline_set(cb, &nl);
        bool pair = cb->nltype == RE_NLTYPE_FIXED && cb->nllen == 2;
        for (int i = 0; i < 32; i++)
            s->map[i] = pair ? 0xFF : (uint8_t)~nl.map[i];
        s->high = pair ? HIGH_ALL : HIGH_ALL & ~nl.high;
        return;
    }
    default:  // \C, dot-all, \X, properties: anything
        memset(s->map, 0xFF, 32);
        s->high = HIGH_ALL;
        return;
    }
    for (int i = 0; i < 32; i++)
        s->map[i] = negated ? (uint8_t)~cb->cbits[cbit + i] : cb->cbits[cbit + i];
    s->high = negated ? HIGH_ALL : 0;
}

bool sets_disjoint(const CharSet& a, const CharSet& b, bool utf)
{
    for (int i = 0; i < 32; i++)
        if ((a.map[i] & b.map[i]) != 0)
            return false;
    return !utf || (a.high & b.high) == 0;
}

// Whether a type repeat (left, a type opcode) can never match what the
// type or end-of-subject assertion right can: \z never matches a
// character; \Z and $ only before a newline.
bool types_disjoint(unsigned left, unsigned right, const ReCompileBlock* cb, bool utf)
{
    if (right == RX_EOD)
        return true;
    CharSet l, r;
    type_set(left, cb, &l);
    if (right == RX_EODN || right == RX_DOLL || right == RX_DOLLM)
        newline_set(cb, &r);
    else
        type_set(right, cb, &r);
    return sets_disjoint(l, r, utf);
}

// The particular categories a category-based property includes (superset:
// characters outside these never have it) and those all of whose
// characters have it (subset). False for the other kinds.
bool category_masks(unsigned type, unsigned value, uint32_t* superset, uint32_t* subset)
{
    uint32_t m = 0;
    switch (type) {
    case RXPT_LAMP:
        m = 1u << RE_PC_LU | 1u << RE_PC_LL | 1u << RE_PC_LT;
        break;
    case RXPT_GC:
        for (unsigned pc = 0; pc < RE_PC_COUNT; pc++)
            if (re_ucd_gentype[pc] == value)
                m |= 1u << pc;
        break;
    case RXPT_PC:
        m = 1u << value;
        break;
    case RXPT_ALNUM:
    case RXPT_WORD:
        for (unsigned pc = 0; pc < RE_PC_COUNT; pc++)
            if (re_ucd_gentype[pc] == RE_GC_L || re_ucd_gentype[pc] == RE_GC_N)
                m |= 1u << pc;
        if (type == RXPT_WORD)
            m |= 1u << RE_PC_MN | 1u << RE_PC_PC;
        break;
    case RXPT_SPACE:
    case RXPT_PXSPACE:
        // Category Z, and some control and format characters.
        *subset = 1u << RE_PC_ZS | 1u << RE_PC_ZL | 1u << RE_PC_ZP;
        *superset = *subset | 1u << RE_PC_CC | 1u << RE_PC_CF;
        return true;
    default:
        return false;
    }
    *superset = *subset = m;
    return true;
}

// Whether no character has both properties (each possibly negated).
bool props_disjoint(unsigned lt, unsigned lv, bool lneg, unsigned rt, unsigned rv, bool rneg)
{
    if (lt == rt && lv == rv)
        return lneg != rneg;
    if (lneg && rneg)
        return false;
    // Script and bidi class values: one per character.
    if (lt == rt && (lt == RXPT_SC || lt == RXPT_BIDICL))
        return !lneg && !rneg && lv != rv;
    uint32_t lsup, lsub, rsup, rsub;
    if (!category_masks(lt, lv, &lsup, &lsub) || !category_masks(rt, rv, &rsup, &rsub))
        return false;
    if (!lneg && !rneg)
        return (lsup & rsup) == 0;
    // P and not Q are disjoint when P lies inside Q.
    return lneg ? (rsup & ~lsub) == 0 : (lsup & ~rsub) == 0;
}

// Whether c lacks the property (negated: has it).
bool char_lacks_property(uint32_t c, unsigned type, unsigned value, bool negated)
{
    int r = re_ucd_property_test(c, type, value);
    return r >= 0 && (r == 1) == negated;
}

// The other case of a caseless literal as the matcher sees it.
uint32_t other_case(uint32_t c, bool utf, bool ucp, const uint8_t* fcc)
{
    if ((!utf && !ucp) || c < 128)
        return c < 256 ? fcc[c] : c;
    return re_ucd_othercase(c);
}

// Describes the item at code in list; answers the position after it (and
// after a class's repeat), or null for an item it cannot describe.
const uint8_t* get_char_list(const uint8_t* code, bool utf, bool ucp, const uint8_t* fcc, CharList* list)
{
    unsigned c = *code;
    list->absent = false;
    list->cls = nullptr;
    if (c >= RX_STAR && c <= RX_TYPEPOSUPTO) {
        unsigned base = RX_STAR + (c - RX_STAR) / RX_REPEAT_FAMILY_SIZE * RX_REPEAT_FAMILY_SIZE;
        unsigned k = c - base;
        list->absent = k == RX_STAR - RX_STAR || k == RX_MINSTAR - RX_STAR || k == RX_QUERY - RX_STAR ||
                       k == RX_MINQUERY - RX_STAR || k == RX_UPTO - RX_STAR || k == RX_MINUPTO - RX_STAR ||
                       k == RX_POSSTAR - RX_STAR || k == RX_POSQUERY - RX_STAR || k == RX_POSUPTO - RX_STAR;
        code++;
        if (k == RX_UPTO - RX_STAR || k == RX_MINUPTO - RX_STAR || k == RX_EXACT - RX_STAR ||
            k == RX_POSUPTO - RX_STAR)
            code += RE_IMM2_SIZE;
        c = base == RX_TYPESTAR ? *code++ : RX_CHAR + (base - RX_STAR) / RX_REPEAT_FAMILY_SIZE;
    } else {
        code++;
    }
    list->op = c;
    switch (c) {
    case RX_NOT_DIGIT: case RX_DIGIT: case RX_NOT_WHITESPACE: case RX_WHITESPACE: case RX_NOT_WORDCHAR:
    case RX_WORDCHAR: case RX_ANY: case RX_ALLANY: case RX_ANYBYTE: case RX_ANYNL: case RX_NOT_HSPACE:
    case RX_HSPACE: case RX_NOT_VSPACE: case RX_VSPACE: case RX_EXTUNI: case RX_EODN: case RX_EOD:
    case RX_DOLL: case RX_DOLLM:
        return code;

    case RX_CHAR:
    case RX_NOT:
    case RX_CHARI:
    case RX_NOTI: {
        uint32_t ch;
        code += utf ? re_utf8_get(code, &ch) : (ch = *code, 1);
        list->chars[0] = ch;
        size_t n = 1;
        if (c == RX_CHARI || c == RX_NOTI) {
            list->op = c == RX_CHARI ? RX_CHAR : RX_NOT;
            uint32_t oc = other_case(ch, utf, ucp, fcc);
            if (oc != ch)
                list->chars[n++] = oc;
        }
        list->chars[n] = RE_NOTACHAR;
        return code;
    }

    case RX_PROP:
    case RX_NOTPROP:
        if (code[0] != RXPT_CLIST) {
            list->ptype = code[0];
            list->pvalue = code[1];
            return code + 2;
        }
        {
            // A case set is a list of characters.
            const uint32_t* p = re_ucd_caseless_sets + code[1];
            size_t n = 0;
            while (*p != RE_NOTACHAR && n < 7)
                list->chars[n++] = *p++;
            if (*p != RE_NOTACHAR)
                return nullptr;
            list->chars[n] = RE_NOTACHAR;
            list->op = c == RX_PROP ? RX_CHAR : RX_NOT;
            return code + 2;
        }

    case RX_CLASS:
    case RX_NCLASS:
    case RX_XCLASS:
    case RX_ECLASS: {
        list->cls = code - 1;
        const uint8_t* end = c == RX_CLASS || c == RX_NCLASS ? code + 32 : code - 1 + re_get_link(code);
        switch (*end) {
        case RX_CRSTAR: case RX_CRMINSTAR: case RX_CRQUERY: case RX_CRMINQUERY: case RX_CRPOSSTAR:
        case RX_CRPOSQUERY:
            list->absent = true;
            end++;
            break;
        case RX_CRPLUS: case RX_CRMINPLUS: case RX_CRPOSPLUS:
            end++;
            break;
        case RX_CRRANGE: case RX_CRMINRANGE: case RX_CRPOSRANGE:
            list->absent = re_get_imm2(end + 1) == 0;
            end += 1 + 2 * RE_IMM2_SIZE;
            break;
        default:
            break;
        }
        return end;
    }

    default:
        return nullptr;
    }
}

// The bitmap of a class item (CLASS, NCLASS, or XCLASS with a map).
const uint8_t* class_map(const uint8_t* cls)
{
    if (*cls == RX_XCLASS)
        return cls + 2 + RE_LINK_SIZE;
    return cls + 1;
}

// Whether character ch can match the item described by other.
bool char_can_match(uint32_t ch, const CharList& other, const ReCompileBlock* cb, bool utf)
{
    switch (other.op) {
    case RX_CHAR:
        for (const uint32_t* p = other.chars; *p != RE_NOTACHAR; p++)
            if (*p == ch)
                return true;
        return false;
    case RX_NOT:
        for (const uint32_t* p = other.chars; *p != RE_NOTACHAR; p++)
            if (*p == ch)
                return false;
        return true;
    case RX_DIGIT:
        return ch < 256 && (cb->ctypes[ch] & RE_CTYPE_DIGIT) != 0;
    case RX_NOT_DIGIT:
        return ch > 255 || (cb->ctypes[ch] & RE_CTYPE_DIGIT) == 0;
    case RX_WHITESPACE:
        return ch < 256 && (cb->ctypes[ch] & RE_CTYPE_SPACE) != 0;
    case RX_NOT_WHITESPACE:
        return ch > 255 || (cb->ctypes[ch] & RE_CTYPE_SPACE) == 0;
    case RX_WORDCHAR:
        return ch < 256 && (cb->ctypes[ch] & RE_CTYPE_WORD) != 0;
    case RX_NOT_WORDCHAR:
        return ch > 255 || (cb->ctypes[ch] & RE_CTYPE_WORD) == 0;
    case RX_HSPACE:
        return is_hspace(ch);
    case RX_NOT_HSPACE:
        return !is_hspace(ch);
    case RX_ANYNL:
    case RX_VSPACE:
        return is_vspace(ch);
    case RX_NOT_VSPACE:
        return !is_vspace(ch);
    case RX_DOLL:
    case RX_EODN:
        // Before a final newline of any convention.
        return is_vspace(ch) || ch == 0;
    case RX_EOD:
        return false;
    case RX_PROP:
    case RX_NOTPROP:
        return !char_lacks_property(ch, other.ptype, other.pvalue, other.op == RX_NOTPROP);
    case RX_NCLASS:
        if (ch > 255)
            return true;
        return test_bit(other.cls + 1, ch);
    case RX_CLASS:
        return ch < 256 && test_bit(other.cls + 1, ch);
    case RX_XCLASS:
        return re_match_xclass(ch, other.cls + 1 + RE_LINK_SIZE, cb->start_code);
    case RX_ECLASS:
        return re_match_eclass(ch, other.cls + 1 + RE_LINK_SIZE, other.cls + re_get_link(other.cls + 1),
                               cb->start_code);
    default:
        return true;
    }
}

// Whether a class (base or other) and an item can never match the same
// character, by their maps; -1 when the comparison does not apply.
int class_disjoint(const CharList& a, const CharList& b, const ReCompileBlock* cb, bool utf)
{
    // Outside UTF mode CLASS and NCLASS are the same.
    auto plain = [utf](const CharList& l) { return l.op == RX_CLASS || (!utf && l.op == RX_NCLASS); };
    const CharList* cls;
    const CharList* other;
    if (plain(a)) {
        cls = &a;
        other = &b;
    } else if (plain(b)) {
        cls = &b;
        other = &a;
    } else {
        return -1;
    }
    CharSet s2;
    switch (other->op) {
    case RX_CLASS:
    case RX_NCLASS:
        memcpy(s2.map, other->cls + 1, 32);
        break;
    case RX_XCLASS: {
        unsigned flags = other->cls[1 + RE_LINK_SIZE];
        if ((flags & RXXCL_HASPROP) != 0)
            return 0;
        if ((flags & RXXCL_MAP) == 0) {
            // The items alone decide below 256: nothing, or (negated)
            // everything.
            if ((flags & RXXCL_NOT) != 0)
                return 0;
            return 1;
        }
        memcpy(s2.map, class_map(other->cls), 32);
        break;
    }
    case RX_NOT_DIGIT: case RX_DIGIT: case RX_NOT_WHITESPACE: case RX_WHITESPACE: case RX_NOT_WORDCHAR:
    case RX_WORDCHAR: {
        CharSet t;
        type_set(other->op, cb, &t);
        memcpy(s2.map, t.map, 32);
        break;
    }
    default:
        return 0;
    }
    const uint8_t* s1 = cls->cls + 1;
    for (int i = 0; i < 32; i++)
        if ((s1[i] & s2.map[i]) != 0)
            return 0;
    return 1;
}

// Whether an item described by base (whose code ends at base_end; absent
// holds its greedy flag) can never match what follows it from code, so
// that it can be made possessive.
bool compare_opcodes(const uint8_t* code, bool utf, bool ucp, const ReCompileBlock* cb, const CharList& base,
                     int* budget)
{
    bool entered_a_group = false;
    if (--*budget <= 0)
        return false;
    for (;;) {
        unsigned c = *code;
        if (c == RX_CALLOUT) {
            code += re_opcode_lengths[c];
            continue;
        }
        if (c == RX_CALLOUT_STR) {
            code += re_get_link(code + RE_CALLOUT_STR_LENGTH);
            continue;
        }
        // The end of an alternative: what follows is after the group.
        if (c == RX_ALT) {
            do
                code += re_get_link(code + 1);
            while (*code == RX_ALT);
            c = *code;
        }
        switch (c) {
        case RX_END:
            return base.absent;

        case RX_KET:
        case RX_KETRPOS: {
            if (!base.absent)
                return false;
            const uint8_t* bracode = code - re_get_link(code + 1);
            switch (*bracode) {
            case RX_CBRA:
            case RX_SCBRA:
            case RX_CBRAPOS:
            case RX_SCBRAPOS:
                // A called group's last repeat may be followed by anything.
                if (cb->had_recurse)
                    return false;
                break;
            case RX_SCRIPT_RUN:
                if (base.op != RX_CHAR)
                    return false;
                break;
            case RX_ASSERT:
            case RX_ASSERT_NOT:
            case RX_ONCE:
                return !entered_a_group;
            case RX_ASSERTBACK:
            case RX_ASSERTBACK_NOT:
                do {
                    if (bracode[1 + RE_LINK_SIZE] == RX_VREVERSE)
                        return false;
                    bracode += re_get_link(bracode + 1);
                } while (*bracode == RX_ALT);
                return !entered_a_group;
            case RX_ASSERT_NA:
            case RX_ASSERTBACK_NA:
            case RX_ASSERT_SCS:
                return false;
            default:
                break;
            }
            code += re_opcode_lengths[c];
            continue;
        }

        case RX_ONCE:
        case RX_BRA:
        case RX_CBRA: {
            const uint8_t* next_code = code + re_get_link(code + 1);
            code += re_opcode_lengths[c];
            while (*next_code == RX_ALT) {
                if (!compare_opcodes(code, utf, ucp, cb, base, budget))
                    return false;
                code = next_code + 1 + RE_LINK_SIZE;
                next_code += re_get_link(next_code + 1);
            }
            entered_a_group = true;
            continue;
        }

        case RX_BRAZERO:
        case RX_BRAMINZERO: {
            const uint8_t* next_code = code + 1;
            if (*next_code != RX_BRA && *next_code != RX_CBRA && *next_code != RX_ONCE)
                return false;
            do
                next_code += re_get_link(next_code + 1);
            while (*next_code == RX_ALT);
            next_code += 1 + RE_LINK_SIZE;
            if (!compare_opcodes(next_code, utf, ucp, cb, base, budget))
                return false;
            code += re_opcode_lengths[c];
            continue;
        }

        default:
            break;
        }

        CharList list;
        code = get_char_list(code, utf, ucp, cb->fcc, &list);
        if (code == nullptr)
            return false;

        bool disjoint;
        if (base.op == RX_CHAR || list.op == RX_CHAR) {
            // Every character of the list must be unmatchable by the other.
            const CharList& chars = base.op == RX_CHAR ? base : list;
            const CharList& other = base.op == RX_CHAR ? list : base;
            if (other.op == RX_ANY || other.op == RX_ALLANY || other.op == RX_ANYBYTE || other.op == RX_EXTUNI ||
                other.op == RX_DOLLM)
                return false;
            disjoint = true;
            for (const uint32_t* p = chars.chars; *p != RE_NOTACHAR && disjoint; p++)
                if (char_can_match(*p, other, cb, utf))
                    disjoint = false;
        } else if (int r = class_disjoint(base, list, cb, utf); r >= 0) {
            disjoint = r == 1;
        } else if (base.op == RX_PROP || base.op == RX_NOTPROP) {
            if (list.op == RX_EOD)
                disjoint = true;
            else if (list.op == RX_PROP || list.op == RX_NOTPROP)
                disjoint = props_disjoint(base.ptype, base.pvalue, base.op == RX_NOTPROP, list.ptype, list.pvalue,
                                          list.op == RX_NOTPROP);
            else
                disjoint = false;
        } else if (base.op >= RX_NOT_DIGIT && base.op <= RX_EXTUNI && list.op >= RX_NOT_DIGIT &&
                   list.op <= RX_DOLLM) {
            disjoint = types_disjoint(base.op, list.op, cb, utf);
        } else {
            disjoint = false;
        }
        if (!disjoint)
            return false;
        if (!list.absent)
            return true;
        // The follower may match nothing: what follows it counts too.
    }
}

}  // namespace

int re_auto_possessify(uint8_t* code, const ReCompileBlock* cb)
{
    bool utf = (cb->external_options & PCRE2_UTF) != 0;
    bool ucp = (cb->external_options & PCRE2_UCP) != 0;
    int budget = FOLLOWER_CALL_BUDGET;
    for (;;) {
        unsigned c = *code;
        if (c >= RX_OPCODE_COUNT)
            return -1;
        if (c >= RX_STAR && c <= RX_TYPEPOSUPTO) {
            unsigned base = RX_STAR + (c - RX_STAR) / RX_REPEAT_FAMILY_SIZE * RX_REPEAT_FAMILY_SIZE;
            unsigned k = c - base;
            if (k <= RX_MINUPTO - RX_STAR) {
                CharList list;
                const uint8_t* end = get_char_list(code, utf, ucp, cb->fcc, &list);
                list.absent = k == RX_STAR - RX_STAR || k == RX_PLUS - RX_STAR || k == RX_QUERY - RX_STAR ||
                              k == RX_UPTO - RX_STAR;
                if (end != nullptr && compare_opcodes(end, utf, ucp, cb, list, &budget)) {
                    static const uint8_t possessive[8] = {RX_POSSTAR, RX_POSSTAR, RX_POSPLUS, RX_POSPLUS,
                                                          RX_POSQUERY, RX_POSQUERY, RX_POSUPTO, RX_POSUPTO};
                    *code = (uint8_t)(base + possessive[k] - RX_STAR);
                }
            }
        } else if (c == RX_CLASS || c == RX_NCLASS || c == RX_XCLASS || c == RX_ECLASS) {
            uint8_t* repeat = c == RX_CLASS || c == RX_NCLASS ? code + 33 : code + re_get_link(code + 1);
            unsigned r = *repeat;
            if (r >= RX_CRSTAR && r <= RX_CRMINRANGE) {
                CharList list;
                const uint8_t* end = get_char_list(code, utf, ucp, cb->fcc, &list);
                list.absent = (r & 1) == 0;  // the greedy forms are even
                if (end != nullptr && compare_opcodes(end, utf, ucp, cb, list, &budget))
                    *repeat = r <= RX_CRMINSTAR   ? RX_CRPOSSTAR
                              : r <= RX_CRMINPLUS ? RX_CRPOSPLUS
                              : r <= RX_CRMINQUERY ? RX_CRPOSQUERY
                                                   : RX_CRPOSRANGE;
            }
        }
        if (c == RX_END)
            return 0;
        size_t length = re_item_length(code, utf);
        if (length == 0)
            return -1;
        code += length;
    }
}
