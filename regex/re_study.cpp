// Study: the start-of-match data of a compiled pattern's header. A walk
// over the leading items of every alternative collects the code units that
// can start a match (the start bitmap, or a first code unit when only one
// unit or one case pair is possible), and a second walk computes the
// minimum length of a matching subject in characters.
#include <climits>
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_compile.h"
#include "regex/re_ucd.h"

namespace {

// Results of the start-bits walk.
enum StartBits { SSB_FAIL, SSB_DONE, SSB_CONTINUE, SSB_UNKNOWN, SSB_TOODEEP };

// Caps the groups entered by set_start_bits in one study. The counter goes up on entry and is not
// lowered on return, so a thousand groups side by side use it up just as nesting does.
const int START_BITS_MAX_DEPTH = 1000;
// Bounds the work of the minimum-length walk, because called and referenced groups are measured
// again where no remembered length applies. Going over it gives MINLENGTH_NONE, which leaves the
// header without a computed minimum but is not an error.
const int MINLENGTH_MAX_CALLS = 1000;
// Patterns with back references to higher groups get no minimum length.
const int MAX_CACHE_BACKREF = 128;

// Internal results of the minimum-length walk besides lengths.
const int MINLENGTH_NONE = -1;        // no minimum (\C in UTF mode, (*ACCEPT), too complex)
// This and the next value make re_study return an error, unlike MINLENGTH_NONE. All three have to
// stay negative, since callers pass a result below 0 straight up instead of adding it to a length.
const int MINLENGTH_NO_GROUP = -2;    // a referenced group is missing
const int MINLENGTH_BAD_OPCODE = -3;  // an opcode that cannot appear here

// What both walks share. The start-bits walk writes into re->start_bitmap as it goes, while the
// length walk takes the struct as const and returns its result. code_start is the base for the
// offsets held in subroutine calls and for the search for a group by number.
struct Study {
    pcre2_code* re;
    const uint8_t* tables;
    const uint8_t* code_start;
    bool utf;
    bool ucp;
};

// The bitmap is 32 bytes, so c has to be below 256; larger characters are first reduced to a lead
// byte or left out by the callers. For 'a' (97) this sets bit 1 of byte 12.
void set_bit(Study& s, unsigned c)
{
    s.re->start_bitmap[c / 8] |= (uint8_t)(1u << (c % 8));
}

// The lead byte of a character's UTF-8 form.
unsigned lead_byte(uint32_t c)
{
    // The buffer takes the whole encoded form although just its first byte is wanted. U+20AC, for
    // example, encodes as E2 82 AC and gives 0xE2.
    uint8_t buffer[8];
    re_ord2utf(c, buffer);
    return buffer[0];
}

// Sets the bit of the character at p (and of its other case when
// caseless); answers the position after the character.
const uint8_t* set_table_bit(Study& s, const uint8_t* p, bool caseless)
{
    uint32_t c = *p;
    // The bit is set from the raw code unit before c is replaced by the decoded character. In UTF
    // mode that unit is already the lead byte, which is what the bitmap is indexed by.
    set_bit(s, c);
    if (s.utf)
        p += re_utf8_get(p, &c);
    else
        p++;
    if (caseless) {
        // The other case can have a different lead byte, so it needs its own bit. U+00FF starts
        // with 0xC3, but its other case U+0178 starts with 0xC5. Without UTF, U+0178 does not fit
        // in a code unit and gets no bit.
        if (s.utf || s.ucp) {
            c = re_ucd_othercase(c);
            if (s.utf)
                set_bit(s, lead_byte(c));
            else if (c < 256)
                set_bit(s, c);
        } else if (c < 256) {
            set_bit(s, s.tables[RE_FCC_OFFSET + c]);
        }
    }
    // The returned position lets optional items go on with whatever follows the character.
    // Mandatory items ignore it, as their alternative ends there.
    return p;
}

// \d, \s, \w: the class map (in UTF mode its ASCII part, plus the lead
// bytes of the characters 128-255 it has).
void set_type_bits(Study& s, int cbit_type)
{
    const uint8_t* map = s.tables + RE_CBITS_OFFSET + cbit_type;
    // Sixteen bytes cover the characters 0 to 127, which are their own lead bytes in UTF-8. The
    // upper half of the map describes characters 128 to 255 and cannot be copied as it stands,
    // because in UTF mode those bit positions mean lead and continuation bytes.
    unsigned limit = s.utf ? 16 : 32;
    for (unsigned c = 0; c < limit; c++)
        s.re->start_bitmap[c] |= map[c];
    if (!s.utf)
        return;
    // Each member between 128 and 255 is turned into its lead byte, 0xC2 or 0xC3. Several members
    // may set the same bit again, which does no harm.
    for (unsigned c = 128; c < 256; c++)
        if ((map[c / 8] >> (c % 8) & 1) != 0)
            set_bit(s, lead_byte(c));
}

// \D, \S, \W: the complement (in UTF mode its ASCII part and every lead
// byte from 0xC0).
void set_nottype_bits(Study& s, int cbit_type)
{
    const uint8_t* map = s.tables + RE_CBITS_OFFSET + cbit_type;
    unsigned limit = s.utf ? 16 : 32;
    for (unsigned c = 0; c < limit; c++)
        s.re->start_bitmap[c] |= (uint8_t)~map[c];
    // Bytes 24 to 31 of the bitmap stand for 0xC0 to 0xFF. Allowing all of them lets in some
    // characters that do not match, which costs a failed attempt; a missing bit would lose a
    // match.
    if (s.utf)
        for (unsigned c = 24; c < 32; c++)
            s.re->start_bitmap[c] = 0xFF;
}

void set_hspace_bits(Study& s)
{
    set_bit(s, '\t');
    set_bit(s, ' ');
    if (s.utf) {
        set_bit(s, 0xC2);  // U+00A0
        set_bit(s, 0xE1);  // U+1680, U+180E
        set_bit(s, 0xE2);  // U+2000 - U+200A, U+202F, U+205F
        set_bit(s, 0xE3);  // U+3000
    } else {
        set_bit(s, 0xA0);
    }
}

// This also serves RX_ANYNL, because a CR LF pair starts with a character that is in the set
// already.
void set_vspace_bits(Study& s)
{
    set_bit(s, '\n');
    set_bit(s, 0x0B);
    set_bit(s, 0x0C);
    set_bit(s, '\r');
    if (s.utf) {
        set_bit(s, 0xC2);  // U+0085
        set_bit(s, 0xE2);  // U+2028, U+2029
    } else {
        set_bit(s, 0x85);
    }
}

// The lead bytes of the characters of a range.
void set_range_lead_bytes(Study& s, uint32_t first, uint32_t last)
{
    // Lead bytes do not decrease as code points grow, so the two ends bound all lead bytes in
    // between. The range U+0100 to U+017F gives 0xC4 and 0xC5. The caller has to pass first no
    // greater than last, or nothing is set.
    for (unsigned b = lead_byte(first), e = lead_byte(last); b <= e; b++)
        set_bit(s, b);
}

// Adapts set_range_lead_bytes to the callback form that re_char_list_ranges takes; the untyped
// argument is the Study passed along with it.
void set_range_lead_bytes_of(uint32_t first, uint32_t last, void* s)
{
    set_range_lead_bytes(*(Study*)s, first, last);
}

// Sets the start bits of the group at code (each call one level).
int set_start_bits(Study& s, const uint8_t* code, int* depthptr)
{
    // SSB_DONE means that each alternative has a mandatory start, and SSB_CONTINUE that the group
    // may be passed without one, so the caller has to add the bits of what follows. The other
    // results abandon the walk. Bits set before that stay in the bitmap, so it may be used only
    // after SSB_DONE.
    int yield = SSB_DONE;
    if (++*depthptr > START_BITS_MAX_DEPTH)
        return SSB_TOODEEP;
    do {
        bool try_next = true;
        // tcode walks the items of one alternative while code stays on the bracket or RX_ALT that
        // begins it, because the link to the next alternative is read from there. Capturing
        // brackets have a group number after the link, which has to be skipped as well.
        const uint8_t* tcode = code + 1 + RE_LINK_SIZE;
        if (*code == RX_CBRA || *code == RX_SCBRA || *code == RX_CBRAPOS || *code == RX_SCBRAPOS)
            tcode += RE_IMM2_SIZE;

        // Clearing try_next ends this alternative alone. The loop outside still visits the others,
        // since their starting characters are just as possible.
        while (try_next) {
            const uint8_t* classmap = nullptr;
            int rc;
            switch (*tcode) {
            default:
                return SSB_UNKNOWN;

            // Items after which nothing is known about the start.
            case RX_ACCEPT: case RX_ASSERT_ACCEPT: case RX_ALLANY: case RX_ANY: case RX_ANYBYTE: case RX_CIRCM:
            case RX_CLOSE: case RX_COMMIT: case RX_COMMIT_ARG: case RX_COND: case RX_CREF: case RX_FALSE:
            case RX_TRUE: case RX_DNCREF: case RX_DNREF: case RX_DNREFI: case RX_DNRREF: case RX_DOLL:
            case RX_DOLLM: case RX_END: case RX_EOD: case RX_EODN: case RX_EXTUNI: case RX_FAIL: case RX_MARK:
            case RX_NOT: case RX_NOTEXACT: case RX_NOTEXACTI: case RX_NOTI: case RX_NOTMINPLUS:
            case RX_NOTMINPLUSI: case RX_NOTMINQUERY: case RX_NOTMINQUERYI: case RX_NOTMINSTAR:
            case RX_NOTMINSTARI: case RX_NOTMINUPTO: case RX_NOTMINUPTOI: case RX_NOTPLUS: case RX_NOTPLUSI:
            case RX_NOTPOSPLUS: case RX_NOTPOSPLUSI: case RX_NOTPOSQUERY: case RX_NOTPOSQUERYI:
            case RX_NOTPOSSTAR: case RX_NOTPOSSTARI: case RX_NOTPOSUPTO: case RX_NOTPOSUPTOI: case RX_NOTPROP:
            case RX_NOTQUERY: case RX_NOTQUERYI: case RX_NOTSTAR: case RX_NOTSTARI: case RX_NOTUPTO:
            case RX_NOTUPTOI: case RX_PRUNE: case RX_PRUNE_ARG: case RX_RECURSE: case RX_REF: case RX_REFI:
            case RX_REVERSE: case RX_VREVERSE: case RX_RREF: case RX_SCOND: case RX_SET_SOM: case RX_SKIP:
            case RX_SKIP_ARG: case RX_SOD: case RX_SOM: case RX_THEN: case RX_THEN_ARG: case RX_ECLASS:
                return SSB_FAIL;

            // ^ not in multiline mode starts an anchored branch.
            case RX_CIRC:
                tcode += re_opcode_lengths[RX_CIRC];
                break;

            // A case set is a list of characters; other properties fail.
            case RX_PROP:
                // A case set is an alternative between single characters, so its members can be
                // listed. The list ends at RE_NOTACHAR. Outside UTF mode a member above 0xFF sets
                // bit 0xFF, which at worst adds a place to try.
                if (tcode[1] != RXPT_CLIST)
                    return SSB_FAIL;
                for (const uint32_t* p = re_ucd_caseless_sets + tcode[2]; *p != RE_NOTACHAR; p++) {
                    uint32_t c = *p;
                    if (s.utf)
                        c = lead_byte(c);
                    set_bit(s, c > 0xFF ? 0xFF : c);
                }
                try_next = false;
                break;

            case RX_WORD_BOUNDARY:
            case RX_NOT_WORD_BOUNDARY:
            case RX_UCP_WORD_BOUNDARY:
            case RX_NOT_UCP_WORD_BOUNDARY:
                // Word boundaries consume nothing, so the item after them still decides the first
                // character. The opcode has no operands, which makes one step enough.
                tcode++;
                break;

            // A positive lookahead whose first significant item sets a
            // mandatory character is skipped so that the item is used;
            // otherwise it is walked like a group.
            case RX_ASSERT:
            case RX_ASSERT_NA: {
                // ncode goes to the code behind the lookahead: first over the links of all its
                // alternatives to the closing bracket, then over that bracket and its link. tcode
                // stays on the lookahead in case it has to be walked after all.
                const uint8_t* ncode = tcode + re_get_link(tcode + 1);
                while (*ncode == RX_ALT)
                    ncode += re_get_link(ncode + 1);
                ncode += 1 + RE_LINK_SIZE;
                // Further assertions, word boundaries and callouts consume nothing and are stepped
                // over, so that the test below sees the first item that could consume a character.
                // This scan sets no bits.
                for (bool done = false; !done;) {
                    switch (*ncode) {
                    case RX_ASSERT: case RX_ASSERT_NOT: case RX_ASSERTBACK: case RX_ASSERTBACK_NOT:
                    case RX_ASSERT_NA: case RX_ASSERTBACK_NA: case RX_ASSERT_SCS:
                        ncode += re_get_link(ncode + 1);
                        while (*ncode == RX_ALT)
                            ncode += re_get_link(ncode + 1);
                        ncode += 1 + RE_LINK_SIZE;
                        break;
                    case RX_WORD_BOUNDARY: case RX_NOT_WORD_BOUNDARY: case RX_UCP_WORD_BOUNDARY:
                    case RX_NOT_UCP_WORD_BOUNDARY:
                        ncode++;
                        break;
                    case RX_CALLOUT:
                        ncode += re_opcode_lengths[RX_CALLOUT];
                        break;
                    case RX_CALLOUT_STR:
                        ncode += re_get_link(ncode + RE_CALLOUT_STR_LENGTH);
                        break;
                    default:
                        done = true;
                        break;
                    }
                }
                bool mandatory = false;
                switch (*ncode) {
                case RX_PROP:
                    mandatory = ncode[1] == RXPT_CLIST;
                    break;
                case RX_ANYNL: case RX_CHAR: case RX_CHARI: case RX_EXACT: case RX_EXACTI: case RX_HSPACE:
                case RX_MINPLUS: case RX_MINPLUSI: case RX_PLUS: case RX_PLUSI: case RX_POSPLUS: case RX_POSPLUSI:
                case RX_VSPACE: case RX_DIGIT: case RX_NOT_DIGIT: case RX_WORDCHAR: case RX_NOT_WORDCHAR:
                case RX_WHITESPACE: case RX_NOT_WHITESPACE:
                    mandatory = true;
                    break;
                default:
                    break;
                }
                // The item behind the lookahead gives a bound of its own, often a better one. For
                // (?=.*x)a the walk inside the lookahead would fail at the repeated dot, whereas
                // going on at ncode sets just the bit of 'a'. The continue restarts the item loop
                // there.
                if (mandatory) {
                    tcode = ncode;
                    continue;
                }
            }
                [[fallthrough]];

            // Groups: done stops the alternative, continue moves past.
            case RX_BRA: case RX_SBRA: case RX_CBRA: case RX_SCBRA: case RX_BRAPOS: case RX_SBRAPOS:
            case RX_CBRAPOS: case RX_SCBRAPOS: case RX_ONCE: case RX_SCRIPT_RUN:
                // The nested call adds to the same bitmap. In (a|)b it sets 'a', then meets the
                // closing bracket of the empty alternative and returns SSB_CONTINUE; the walk
                // moves past the group and adds 'b', so both characters can start a match.
                rc = set_start_bits(s, tcode, depthptr);
                if (rc == SSB_DONE) {
                    try_next = false;
                } else if (rc == SSB_CONTINUE) {
                    do
                        tcode += re_get_link(tcode + 1);
                    while (*tcode == RX_ALT);
                    tcode += 1 + RE_LINK_SIZE;
                } else {
                    return rc;
                }
                break;

            // The end of an alternative or group without a mandatory start.
            case RX_ALT:
                // An alternative that ends without a mandatory item makes the whole group
                // passable, but the remaining alternatives are still walked for their bits. In
                // (|a)b the first one sets this result and the second adds 'a' before the caller
                // adds 'b'.
                yield = SSB_CONTINUE;
                try_next = false;
                break;

            case RX_KET:
            case RX_KETRMAX:
            case RX_KETRMIN:
            case RX_KETRPOS:
                // A closing bracket is reached from the last alternative, so there are no further
                // ones to visit and the function can return at once.
                return SSB_CONTINUE;

            case RX_CALLOUT:
                tcode += re_opcode_lengths[RX_CALLOUT];
                break;

            case RX_CALLOUT_STR:
                tcode += re_get_link(tcode + RE_CALLOUT_STR_LENGTH);
                break;

            // Lookbehinds, negative lookaheads and scan-substring
            // assertions are passed over.
            case RX_ASSERT_NOT:
            case RX_ASSERTBACK:
            case RX_ASSERTBACK_NOT:
            case RX_ASSERTBACK_NA:
            case RX_ASSERT_SCS:
                do
                    tcode += re_get_link(tcode + 1);
                while (*tcode == RX_ALT);
                tcode += 1 + RE_LINK_SIZE;
                break;

            // An optional group is walked, then passed over.
            case RX_BRAZERO:
            case RX_BRAMINZERO:
            case RX_BRAPOSZERO:
                // Step over the zero-repeat opcode to the bracket itself. SSB_DONE and
                // SSB_CONTINUE are treated alike here, because the group may be left out even when
                // its content has a mandatory start. For (?:a)?b the bits of both 'a' and 'b' are
                // needed.
                rc = set_start_bits(s, ++tcode, depthptr);
                if (rc == SSB_FAIL || rc == SSB_UNKNOWN || rc == SSB_TOODEEP)
                    return rc;
                do
                    tcode += re_get_link(tcode + 1);
                while (*tcode == RX_ALT);
                tcode += 1 + RE_LINK_SIZE;
                break;

            case RX_SKIPZERO:
                // A group behind this opcode is not walked, so its characters set no bits; just
                // its code is stepped over.
                tcode++;
                do
                    tcode += re_get_link(tcode + 1);
                while (*tcode == RX_ALT);
                tcode += 1 + RE_LINK_SIZE;
                break;

            // Optional characters set their bit and go on.
            case RX_STAR: case RX_MINSTAR: case RX_POSSTAR: case RX_QUERY: case RX_MINQUERY: case RX_POSQUERY:
                // The opcode is followed directly by its character. For x*y this sets 'x' and
                // leaves tcode at the item for 'y', which then sets its own bit and stops.
                tcode = set_table_bit(s, tcode + 1, false);
                break;
            case RX_STARI: case RX_MINSTARI: case RX_POSSTARI: case RX_QUERYI: case RX_MINQUERYI:
            case RX_POSQUERYI:
                tcode = set_table_bit(s, tcode + 1, true);
                break;
            case RX_UPTO: case RX_MINUPTO: case RX_POSUPTO:
                // The count sits between the opcode and the character, so it has to be skipped
                // before the character can be read.
                tcode = set_table_bit(s, tcode + 1 + RE_IMM2_SIZE, false);
                break;
            case RX_UPTOI: case RX_MINUPTOI: case RX_POSUPTOI:
                tcode = set_table_bit(s, tcode + 1 + RE_IMM2_SIZE, true);
                break;

            // A mandatory character sets its bit and stops.
            case RX_EXACT:
                // Skipping the count puts the character at tcode + 1, the same place as in the
                // single-character opcodes, so the shared code below applies. The caseless form
                // does the same.
                tcode += RE_IMM2_SIZE;
                [[fallthrough]];
            case RX_CHAR: case RX_PLUS: case RX_MINPLUS: case RX_POSPLUS:
                set_table_bit(s, tcode + 1, false);
                try_next = false;
                break;
            case RX_EXACTI:
                tcode += RE_IMM2_SIZE;
                [[fallthrough]];
            case RX_CHARI: case RX_PLUSI: case RX_MINPLUSI: case RX_POSPLUSI:
                set_table_bit(s, tcode + 1, true);
                try_next = false;
                break;

            case RX_HSPACE:
                set_hspace_bits(s);
                try_next = false;
                break;
            case RX_ANYNL:
            case RX_VSPACE:
                set_vspace_bits(s);
                try_next = false;
                break;

            case RX_NOT_DIGIT:
                set_nottype_bits(s, RE_CBIT_DIGIT);
                try_next = false;
                break;
            case RX_DIGIT:
                set_type_bits(s, RE_CBIT_DIGIT);
                try_next = false;
                break;
            case RX_NOT_WHITESPACE:
                set_nottype_bits(s, RE_CBIT_SPACE);
                try_next = false;
                break;
            case RX_WHITESPACE:
                set_type_bits(s, RE_CBIT_SPACE);
                try_next = false;
                break;
            case RX_NOT_WORDCHAR:
                set_nottype_bits(s, RE_CBIT_WORD);
                try_next = false;
                break;
            case RX_WORDCHAR:
                set_type_bits(s, RE_CBIT_WORD);
                try_next = false;
                break;

            // Type repeats with a minimum act as the single type.
            case RX_TYPEPLUS:
            case RX_TYPEMINPLUS:
            case RX_TYPEPOSPLUS:
                // Moving to the type operand lets the next round of the loop handle it as if it
                // stood alone. This works because a type operand uses the same opcode as the
                // single item, and because the minimum is at least one.
                tcode++;
                break;
            case RX_TYPEEXACT:
                tcode += 1 + RE_IMM2_SIZE;
                break;

            // Optional types set their bits and go on.
            case RX_TYPEUPTO:
            case RX_TYPEMINUPTO:
            case RX_TYPEPOSUPTO:
                // With the count skipped, tcode[1] is the type for the counted and uncounted forms
                // alike, and the step of 2 at the end passes the repeat opcode and its type.
                tcode += RE_IMM2_SIZE;
                [[fallthrough]];
            case RX_TYPESTAR: case RX_TYPEMINSTAR: case RX_TYPEPOSSTAR: case RX_TYPEQUERY: case RX_TYPEMINQUERY:
            case RX_TYPEPOSQUERY:
                // A type not listed here cannot be narrowed down, and since the item is optional
                // its characters would have to be added to those of the next item. The whole walk
                // is given up instead.
                switch (tcode[1]) {
                default:
                    return SSB_FAIL;
                case RX_HSPACE:
                    set_hspace_bits(s);
                    break;
                case RX_ANYNL:
                case RX_VSPACE:
                    set_vspace_bits(s);
                    break;
                case RX_NOT_DIGIT:
                    set_nottype_bits(s, RE_CBIT_DIGIT);
                    break;
                case RX_DIGIT:
                    set_type_bits(s, RE_CBIT_DIGIT);
                    break;
                case RX_NOT_WHITESPACE:
                    set_nottype_bits(s, RE_CBIT_SPACE);
                    break;
                case RX_WHITESPACE:
                    set_type_bits(s, RE_CBIT_SPACE);
                    break;
                case RX_NOT_WORDCHAR:
                    set_nottype_bits(s, RE_CBIT_WORD);
                    break;
                case RX_WORDCHAR:
                    set_type_bits(s, RE_CBIT_WORD);
                    break;
                }
                tcode += 2;
                break;

            // Extended classes: properties, or a negation without a bitmap,
            // leave every character possible. A positive one in UTF mode
            // adds the lead bytes of its characters above 255.
            case RX_XCLASS: {
                // The layout is opcode, link, flags, then a 32-byte bitmap if RXXCL_MAP is set,
                // then the items for larger characters. A negated class with a bitmap is not
                // rejected: its bitmap covers the characters up to 255, and the RX_NCLASS code
                // adds the lead bytes above them.
                unsigned flags = tcode[1 + RE_LINK_SIZE];
                if ((flags & RXXCL_HASPROP) != 0 || (flags & (RXXCL_MAP | RXXCL_NOT)) == RXXCL_NOT)
                    return SSB_FAIL;
                if ((flags & RXXCL_MAP) != 0)
                    classmap = tcode + 2 + RE_LINK_SIZE;
                if (s.utf && (flags & RXXCL_NOT) == 0) {
                    // p has to be taken before tcode jumps to the end of the class, where the
                    // repeat opcode is expected later.
                    const uint8_t* p = tcode + 2 + RE_LINK_SIZE + (classmap == nullptr ? 0 : 32);
                    tcode += re_get_link(tcode + 1);
                    // A first byte of at least RXXCL_LIST marks the other storage form, character
                    // lists, whose ranges are decoded by the helper. Otherwise the items are
                    // single characters and ranges, ended by RXXCL_END.
                    if (*p >= RXXCL_LIST) {
                        re_char_list_ranges(p, s.code_start, set_range_lead_bytes_of, &s);
                    } else {
                        for (;;) {
                            unsigned kind = *p++;
                            if (kind == RXXCL_END)
                                break;
                            uint32_t first, last;
                            p += re_utf8_get(p, &first);
                            // A single character is handled as a range whose two ends are equal.
                            last = first;
                            if (kind == RXXCL_RANGE)
                                p += re_utf8_get(p, &last);
                            else if (kind != RXXCL_SINGLE)
                                return SSB_UNKNOWN;
                            set_range_lead_bytes(s, first, last);
                        }
                    }
                    // The jump passes over the RX_NCLASS step, which would allow all high lead
                    // bytes, and over the advance of tcode in RX_CLASS, which has been made
                    // already.
                    goto HANDLE_CLASSMAP;
                }
            }
                [[fallthrough]];

            // A negated class: in UTF mode every lead byte of a character
            // above 255 may start.
            case RX_NCLASS:
                // Characters from U+0100 on start with 0xC4 or higher, so the upper half of byte
                // 24 and the seven bytes after it are filled. A positive RX_XCLASS also falls in
                // here, but just outside UTF mode, where this does nothing.
                if (s.utf) {
                    s.re->start_bitmap[24] |= 0xF0;  // 0xC4 - 0xC7
                    memset(s.re->start_bitmap + 25, 0xFF, 7);
                }
                [[fallthrough]];

            case RX_CLASS:
                // An extended class has a variable length given by its link, and classmap was set
                // above or is null. A plain class has its 32-byte bitmap right after the opcode.
                // Both ways leave tcode at a possible repeat opcode.
                if (*tcode == RX_XCLASS) {
                    tcode += re_get_link(tcode + 1);
                } else {
                    classmap = ++tcode;
                    tcode += 32;
                }
            HANDLE_CLASSMAP:
                if (classmap != nullptr) {
                    if (s.utf) {
                        // Characters 128-255 start with 0xC2 or 0xC3.
                        for (unsigned c = 0; c < 16; c++)
                            s.re->start_bitmap[c] |= classmap[c];
                        for (unsigned c = 128; c < 256; c++) {
                            if ((classmap[c / 8] >> (c % 8) & 1) != 0) {
                                set_bit(s, (c >> 6) | 0xC0);
                                // One member settles the lead byte for its block of 64 characters,
                                // so the rest of the block is skipped. A hit at 0x85 sets 0xC2 and
                                // moves c to 0xBF; the loop increment then goes on at 0xC0, the
                                // block of 0xC3.
                                c = (c & 0xC0) + 0x40 - 1;
                            }
                        }
                    } else {
                        for (unsigned c = 0; c < 32; c++)
                            s.re->start_bitmap[c] |= classmap[c];
                    }
                }
                // A zero-minimum repeat goes on; anything else stops.
                switch (*tcode) {
                case RX_CRSTAR: case RX_CRMINSTAR: case RX_CRQUERY: case RX_CRMINQUERY: case RX_CRPOSSTAR:
                case RX_CRPOSQUERY:
                    tcode++;
                    break;
                case RX_CRRANGE:
                case RX_CRMINRANGE:
                case RX_CRPOSRANGE:
                    // The first number of the range is the minimum. For [ab]{0,3}c it is 0, so
                    // both numbers are passed and 'c' is added too; for [ab]{2,3}c the class has
                    // to match and the alternative ends here.
                    if (re_get_imm2(tcode + 1) == 0)
                        tcode += 1 + 2 * RE_IMM2_SIZE;
                    else
                        try_next = false;
                    break;
                default:
                    try_next = false;
                    break;
                }
                break;
            }
        }
        // The link of the last alternative leads to the closing bracket, which is not RX_ALT and
        // so ends the loop.
        code += re_get_link(code + 1);
    } while (*code == RX_ALT);
    return yield;
}

// A chain of the groups being measured through calls and references, innermost first. The entries
// are local variables of the callers, so the chain is valid just while those calls are active and
// must not be stored.
struct RecurseCheck {
    RecurseCheck* prev;
    const uint8_t* group;
};

// Whether the group starting at cs (ending at ce) contains cc, or is being
// measured already: a recursion, whose length is not counted.
bool is_recursion(const uint8_t* cc, const uint8_t* cs, const uint8_t* ce, const RecurseCheck* recurses)
{
    // The first test catches a call or reference from inside its own group. The chain catches
    // indirect cycles, such as two groups that call each other, which would otherwise go on until
    // the call limit is reached.
    if (cc > cs && cc < ce)
        return true;
    for (const RecurseCheck* r = recurses; r != nullptr; r = r->prev)
        if (r->group == cs)
            return true;
    return false;
}

// Declared ahead because group_minlength and find_minlength call each other.
int find_minlength(const Study& s, const uint8_t* code, const RecurseCheck* recurses, int* countptr,
                   int* backref_cache);

// The minimum length of the group number recno (referenced from cc), from
// the cache or measured; 0 for a recursion (which sets *had_recurse).
int group_minlength(const Study& s, const uint8_t* cc, int recno, const RecurseCheck* recurses, int* countptr,
                    int* backref_cache, bool* had_recurse)
{
    // Slot 0 of the cache holds the highest group number with a valid slot, and the slots up to it
    // hold a length or -1 for not measured. Slots above that are uninitialized, so the comparison
    // with slot 0 has to come first.
    if (recno <= backref_cache[0] && backref_cache[recno] >= 0)
        return backref_cache[recno];
    bool dupcapused = (s.re->flags & RXF_DUPCAPUSED) != 0;
    const uint8_t* cs = re_find_bracket(s.code_start, s.utf, recno);
    if (cs == nullptr)
        return MINLENGTH_NO_GROUP;
    const uint8_t* ce = cs;
    do
        ce += re_get_link(ce + 1);
    while (*ce == RX_ALT);
    int d = 0;
    // With (?| a number may belong to several groups: then 0.
    if (!dupcapused || re_find_bracket(ce, s.utf, recno) == nullptr) {
        // The search from ce looks for a second group of the same number. Without one, this group
        // alone decides the length. A recursion leaves d at 0, which is a valid lower bound, and
        // the flag tells the caller's branch that its sum is incomplete.
        if (is_recursion(cc, cs, ce, recurses)) {
            *had_recurse = true;
        } else {
            RecurseCheck this_recurse = {(RecurseCheck*)recurses, cs};
            d = find_minlength(s, cs, &this_recurse, countptr, backref_cache);
            if (d < 0)
                return d;
        }
    }
    backref_cache[recno] = d;
    // The gap between the old highest number and this one is marked as not measured before slot 0
    // is raised. If group 5 is cached while slot 0 is 2, slots 3 and 4 become -1. Slot 0 is read
    // again here because nested measuring may have raised it in the meantime.
    for (int i = backref_cache[0] + 1; i < recno; i++)
        backref_cache[i] = -1;
    if (recno > backref_cache[0])
        backref_cache[0] = recno;
    return d;
}

// The minimum length in characters of the group at code; negative for no
// minimum or an error.
int find_minlength(const Study& s, const uint8_t* code, const RecurseCheck* recurses, int* countptr,
                   int* backref_cache)
{
    const pcre2_code* re = s.re;
    // No alternative has been finished yet; a real length is never negative. The two remembered
    // group numbers below start at -1 for the same reason, as 0 stands for a call of the whole
    // pattern.
    int length = -1;
    int branchlength = 0;
    int prev_cap_recno = -1;
    int prev_cap_d = 0;
    int prev_recurse_recno = -1;
    int prev_recurse_d = 0;
    uint32_t once_fudge = 0;
    bool had_recurse = false;
    bool dupcapused = (re->flags & RXF_DUPCAPUSED) != 0;
    // Kept so that a branch whose length is already at the limit can be left at once. It points to
    // the RX_ALT or closing bracket that ends the current branch, and is moved on when the next
    // one begins.
    const uint8_t* nextbranch = code + re_get_link(code + 1);
    const uint8_t* cc = code + 1 + RE_LINK_SIZE;

    // A group that can match an empty string has a minimum of 0.
    if (*code >= RX_SBRA && *code <= RX_SCOND)
        return 0;
    // The forms of capturing groups that can match empty have returned already, so just these two
    // still need their group number skipped.
    if (*code == RX_CBRA || *code == RX_CBRAPOS)
        cc += RE_IMM2_SIZE;
    if ((*countptr)++ > MINLENGTH_MAX_CALLS)
        return MINLENGTH_NONE;

    for (;;) {
        int d, min, recno;
        // The header stores the minimum in 16 bits, so further items cannot change the result of
        // this branch. The clamp also keeps the running sum from growing without bound, and the
        // jump lets the branch end in the normal way.
        if (branchlength >= UINT16_MAX) {
            branchlength = UINT16_MAX;
            cc = nextbranch;
        }
        uint8_t op = *cc;
        switch (op) {
        // A condition with one alternative adds nothing.
        case RX_COND:
        case RX_SCOND: {
            // With a second alternative the conditional is measured as a group, so the shorter
            // side counts: (?(1)abc|de) gives 2. With just one, as in (?(1)abc), the condition may
            // fail and match nothing, so the item is passed over.
            const uint8_t* cs = cc + re_get_link(cc + 1);
            if (*cs != RX_ALT) {
                cc = cs + 1 + RE_LINK_SIZE;
                break;
            }
            goto PROCESS_NON_CAPTURE;
        }

        case RX_BRA:
            // A bracket around a repeated subroutine call: the call is
            // handled here, so that its remembered length serves.
            if (cc[1 + RE_LINK_SIZE] == RX_RECURSE && cc[2 * (1 + RE_LINK_SIZE)] == RX_KET) {
                // Only the opening bracket is stepped over here, and the next round sees the call.
                // once_fudge makes that round also skip the closing bracket, which would otherwise
                // be taken for the end of the group being measured and cut the branch short.
                once_fudge = 1 + RE_LINK_SIZE;
                cc += 1 + RE_LINK_SIZE;
                break;
            }
            [[fallthrough]];
        case RX_ONCE:
        case RX_SCRIPT_RUN:
        case RX_SBRA:
        case RX_BRAPOS:
        case RX_SBRAPOS:
        PROCESS_NON_CAPTURE:
            d = find_minlength(s, cc, recurses, countptr, backref_cache);
            if (d < 0)
                return d;
            branchlength += d;
            do
                cc += re_get_link(cc + 1);
            while (*cc == RX_ALT);
            cc += 1 + RE_LINK_SIZE;
            break;

        // The last capture group's length serves when its number comes
        // again (unless numbers may be shared).
        case RX_CBRA:
        case RX_SCBRA:
        case RX_CBRAPOS:
        case RX_SCBRAPOS:
            recno = (int)re_get_imm2(cc + 1 + RE_LINK_SIZE);
            // Copies of a group under one number have the same length: three copies of (ab) in a
            // row add 2 each but are measured once. When numbers may be shared, equal numbers can
            // mean different content, so each one is measured.
            if (dupcapused || recno != prev_cap_recno) {
                prev_cap_recno = recno;
                prev_cap_d = find_minlength(s, cc, recurses, countptr, backref_cache);
                if (prev_cap_d < 0)
                    return prev_cap_d;
            }
            branchlength += prev_cap_d;
            do
                cc += re_get_link(cc + 1);
            while (*cc == RX_ALT);
            cc += 1 + RE_LINK_SIZE;
            break;

        case RX_ACCEPT:
        case RX_ASSERT_ACCEPT:
            return MINLENGTH_NONE;

        // The end of an alternative: the group's length is the smallest
        // branch that did not meet a recursion.
        case RX_ALT:
        case RX_KET:
        case RX_KETRMAX:
        case RX_KETRMIN:
        case RX_KETRPOS:
        case RX_END:
            // The first branch is taken even if it met a recursion, since a missing part just
            // makes the bound lower. A later one with a recursion is ignored, as the recursion has
            // to end through another branch. In (bcd|a(?1)) the second branch sums to 1, but the
            // result stays 3.
            if (length < 0 || (!had_recurse && branchlength < length))
                length = branchlength;
            // Once a branch has length 0 no other can be shorter, so the rest of the group is not
            // looked at.
            if (op != RX_ALT || length == 0)
                return length;
            nextbranch = cc + re_get_link(cc + 1);
            cc += 1 + RE_LINK_SIZE;
            branchlength = 0;
            had_recurse = false;
            break;

        // Assertions are passed over whole.
        case RX_ASSERT:
        case RX_ASSERT_NOT:
        case RX_ASSERTBACK:
        case RX_ASSERTBACK_NOT:
        case RX_ASSERT_NA:
        case RX_ASSERTBACK_NA:
        case RX_ASSERT_SCS:
            do
                cc += re_get_link(cc + 1);
            while (*cc == RX_ALT);
            cc += 1 + RE_LINK_SIZE;
            break;

        // Items that match no character.
        case RX_REVERSE: case RX_VREVERSE: case RX_CREF: case RX_DNCREF: case RX_RREF: case RX_DNRREF:
        case RX_FALSE: case RX_TRUE: case RX_CALLOUT: case RX_SOD: case RX_SOM: case RX_EOD: case RX_EODN:
        case RX_CIRC: case RX_CIRCM: case RX_DOLL: case RX_DOLLM: case RX_NOT_WORD_BOUNDARY:
        case RX_WORD_BOUNDARY: case RX_NOT_UCP_WORD_BOUNDARY: case RX_UCP_WORD_BOUNDARY: case RX_CLOSE:
        case RX_COMMIT: case RX_FAIL: case RX_PRUNE: case RX_SET_SOM: case RX_SKIP: case RX_THEN:
        case RX_CALLOUT_STR: case RX_MARK: case RX_COMMIT_ARG: case RX_PRUNE_ARG: case RX_SKIP_ARG:
        case RX_THEN_ARG:
            cc += re_item_length(cc, s.utf);
            break;

        // Optional groups.
        case RX_BRAZERO:
        case RX_BRAMINZERO:
        case RX_BRAPOSZERO:
        case RX_SKIPZERO:
            // The opcode in front is passed first, so that cc is on the bracket whose links lead
            // to the end. The content is not measured, because zero repetitions are allowed.
            cc += re_opcode_lengths[*cc];
            do
                cc += re_get_link(cc + 1);
            while (*cc == RX_ALT);
            cc += 1 + RE_LINK_SIZE;
            break;

        // Characters: one, the PLUS forms one, the EXACT forms their
        // count, the optional forms none.
        case RX_CHAR: case RX_CHARI: case RX_NOT: case RX_NOTI: case RX_PLUS: case RX_PLUSI: case RX_MINPLUS:
        case RX_MINPLUSI: case RX_POSPLUS: case RX_POSPLUSI: case RX_NOTPLUS: case RX_NOTPLUSI:
        case RX_NOTMINPLUS: case RX_NOTMINPLUSI: case RX_NOTPOSPLUS: case RX_NOTPOSPLUSI:
            branchlength++;
            cc += re_item_length(cc, s.utf);
            break;

        case RX_EXACT: case RX_EXACTI: case RX_NOTEXACT: case RX_NOTEXACTI: case RX_TYPEEXACT:
            branchlength += (int)re_get_imm2(cc + 1);
            cc += re_item_length(cc, s.utf);
            break;

        case RX_TYPEPLUS:
        case RX_TYPEMINPLUS:
        case RX_TYPEPOSPLUS:
            branchlength++;
            cc += re_item_length(cc, s.utf);
            break;

        // Types and properties: one character.
        case RX_PROP: case RX_NOTPROP: case RX_NOT_DIGIT: case RX_DIGIT: case RX_NOT_WHITESPACE:
        case RX_WHITESPACE: case RX_NOT_WORDCHAR: case RX_WORDCHAR: case RX_ANY: case RX_ALLANY:
        case RX_EXTUNI: case RX_HSPACE: case RX_NOT_HSPACE: case RX_VSPACE: case RX_NOT_VSPACE: case RX_ANYNL:
            branchlength++;
            cc += re_item_length(cc, s.utf);
            break;

        // One code unit: no minimum in characters in UTF mode.
        case RX_ANYBYTE:
            if (s.utf)
                return MINLENGTH_NONE;
            branchlength++;
            cc++;
            break;

        case RX_TYPESTAR: case RX_TYPEMINSTAR: case RX_TYPEQUERY: case RX_TYPEMINQUERY: case RX_TYPEPOSSTAR:
        case RX_TYPEPOSQUERY: case RX_TYPEUPTO: case RX_TYPEMINUPTO: case RX_TYPEPOSUPTO: case RX_UPTO:
        case RX_UPTOI: case RX_NOTUPTO: case RX_NOTUPTOI: case RX_MINUPTO: case RX_MINUPTOI: case RX_NOTMINUPTO:
        case RX_NOTMINUPTOI: case RX_POSUPTO: case RX_POSUPTOI: case RX_NOTPOSUPTO: case RX_NOTPOSUPTOI:
        case RX_STAR: case RX_STARI: case RX_NOTSTAR: case RX_NOTSTARI: case RX_MINSTAR: case RX_MINSTARI:
        case RX_NOTMINSTAR: case RX_NOTMINSTARI: case RX_POSSTAR: case RX_POSSTARI: case RX_NOTPOSSTAR:
        case RX_NOTPOSSTARI: case RX_QUERY: case RX_QUERYI: case RX_NOTQUERY: case RX_NOTQUERYI:
        case RX_MINQUERY: case RX_MINQUERYI: case RX_NOTMINQUERY: case RX_NOTMINQUERYI: case RX_POSQUERY:
        case RX_POSQUERYI: case RX_NOTPOSQUERY: case RX_NOTPOSQUERYI:
            cc += re_item_length(cc, s.utf);
            break;

        // Classes: one character times the repeat's minimum.
        case RX_CLASS:
        case RX_NCLASS:
        case RX_XCLASS:
        case RX_ECLASS:
            // Extended classes hold their own length in the link; the two bitmap classes have the
            // same fixed length. Afterwards cc is at a possible repeat opcode. [ab]{2,5} adds 2,
            // [ab]* adds nothing, and a class without a repeat adds 1.
            cc += op == RX_XCLASS || op == RX_ECLASS ? re_get_link(cc + 1) : re_opcode_lengths[RX_CLASS];
            switch (*cc) {
            case RX_CRPLUS: case RX_CRMINPLUS: case RX_CRPOSPLUS:
                branchlength++;
                [[fallthrough]];
            case RX_CRSTAR: case RX_CRMINSTAR: case RX_CRQUERY: case RX_CRMINQUERY: case RX_CRPOSSTAR:
            case RX_CRPOSQUERY:
                cc++;
                break;
            case RX_CRRANGE: case RX_CRMINRANGE: case RX_CRPOSRANGE:
                branchlength += (int)re_get_imm2(cc + 1);
                cc += 1 + 2 * RE_IMM2_SIZE;
                break;
            default:
                branchlength++;
                break;
            }
            break;

        // Back references: the referenced group's minimum times the
        // repeat's minimum; 0 when unset groups may match or numbers may
        // be shared.
        case RX_DNREF:
        case RX_DNREFI:
            if (!dupcapused && (re->overall_options & PCRE2_MATCH_UNSET_BACKREF) == 0) {
                // A name used for several groups may refer to any of them, so the smallest of
                // their lengths counts. The operands are the first entry in the name table and the
                // number of entries; each entry begins with its group number. The loop stops at 0,
                // which cannot be undercut.
                int count = (int)re_get_imm2(cc + 1 + RE_IMM2_SIZE);
                const uint8_t* slot = re_name_table(re) + re_get_imm2(cc + 1) * (size_t)re->name_entry_size;
                d = INT_MAX;
                while (count-- > 0) {
                    recno = (int)re_get_imm2(slot);
                    int dd = group_minlength(s, cc, recno, recurses, countptr, backref_cache, &had_recurse);
                    if (dd < 0)
                        return dd;
                    if (dd < d)
                        d = dd;
                    if (d <= 0)
                        break;
                    slot += re->name_entry_size;
                }
            } else {
                d = 0;
            }
            goto REPEAT_BACK_REFERENCE;

        case RX_REF:
        case RX_REFI:
            recno = (int)re_get_imm2(cc + 1);
            // A cached length is used directly. Otherwise, if a reference to an unset group may
            // match, it can match nothing, and 0 is the one bound that holds whether or not the
            // group took part.
            if (recno <= backref_cache[0] && backref_cache[recno] >= 0) {
                d = backref_cache[recno];
            } else if ((re->overall_options & PCRE2_MATCH_UNSET_BACKREF) != 0) {
                d = 0;
            } else {
                d = group_minlength(s, cc, recno, recurses, countptr, backref_cache, &had_recurse);
                if (d < 0)
                    return d;
            }
        REPEAT_BACK_REFERENCE:
            // Step over the reference to the repeat opcode, if there is one. For (abc)\1{2,5} d is
            // 3 and min is 2, so the reference adds 6 to the 3 of the group itself, giving 9.
            cc += re_opcode_lengths[*cc];
            switch (*cc) {
            case RX_CRSTAR: case RX_CRMINSTAR: case RX_CRQUERY: case RX_CRMINQUERY: case RX_CRPOSSTAR:
            case RX_CRPOSQUERY:
                min = 0;
                cc++;
                break;
            case RX_CRPLUS: case RX_CRMINPLUS: case RX_CRPOSPLUS:
                min = 1;
                cc++;
                break;
            case RX_CRRANGE: case RX_CRMINRANGE: case RX_CRPOSRANGE:
                min = (int)re_get_imm2(cc + 1);
                cc += 1 + 2 * RE_IMM2_SIZE;
                break;
            default:
                min = 1;
                break;
            }
            // The division comes first so that min * d is not computed when it would overflow an
            // int. With d = 60000 and min = 50000, INT_MAX / d is 35791, below min, so the length
            // goes to the limit. The second test does the same for a sum beyond 16 bits.
            if ((d > 0 && INT_MAX / d < min) || UINT16_MAX - branchlength < min * d)
                branchlength = UINT16_MAX;
            else
                branchlength += min * d;
            break;

        // Subroutine calls: the called group's minimum, the last call's
        // result reused.
        case RX_RECURSE: {
            const uint8_t* cs = s.code_start + re_get_link(cc + 1);
            const uint8_t* ce = cs;
            // The offset leads to the called bracket itself. A target that is not a capturing
            // group gets the number 0, which keeps it apart from numbered groups in the remembered
            // result.
            recno = *cs == RX_CBRA || *cs == RX_CBRAPOS || *cs == RX_SCBRA || *cs == RX_SCBRAPOS
                        ? (int)re_get_imm2(cs + 1 + RE_LINK_SIZE)
                        : 0;
            if (recno == prev_recurse_recno) {
                branchlength += prev_recurse_d;
            } else {
                do
                    ce += re_get_link(ce + 1);
                while (*ce == RX_ALT);
                // A recursion adds nothing and is not remembered, so prev_recurse_recno keeps the
                // last group that was really measured.
                if (is_recursion(cc, cs, ce, recurses)) {
                    had_recurse = true;
                } else {
                    RecurseCheck this_recurse = {(RecurseCheck*)recurses, cs};
                    prev_recurse_d = find_minlength(s, cs, &this_recurse, countptr, backref_cache);
                    if (prev_recurse_d < 0)
                        return prev_recurse_d;
                    prev_recurse_recno = recno;
                    branchlength += prev_recurse_d;
                }
            }
            // The extra step is nonzero just for a call wrapped in its own bracket. It has to be
            // cleared right away, or the next plain call would skip code that still needs to be
            // counted.
            cc += 1 + RE_LINK_SIZE + once_fudge;
            once_fudge = 0;
            break;
        }

        default:
            return MINLENGTH_BAD_OPCODE;
        }
    }
}

}  // namespace

// Fills in the start data first, then the minimum length, in a pattern whose code, tables and
// flags are already in place. Returns 0, also when nothing useful was found; 1 if the start walk
// gave SSB_UNKNOWN; 2 for a missing group; 3 for an opcode unknown to the length walk.
int re_study(pcre2_code* re)
{
    Study s;
    s.re = re;
    s.tables = re->tables;
    s.code_start = re_code_start(re);
    s.utf = (re->overall_options & PCRE2_UTF) != 0;
    s.ucp = (re->overall_options & PCRE2_UCP) != 0;
    const uint8_t* code = s.code_start;

    // A start bitmap is of no use with a first code unit or when every
    // match starts at a line start.
    if ((re->flags & (RXF_FIRSTSET | RXF_STARTLINE)) == 0) {
        int depth = 0;
        int rc = set_start_bits(s, code, &depth);
        if (rc == SSB_UNKNOWN)
            return 1;
        // Other results leave the flags alone, so bits that an abandoned walk has set in
        // start_bitmap are not announced by RXF_FIRSTMAPSET.
        if (rc == SSB_DONE) {
            // One unit, or two that are each other's case, make a first
            // code unit instead.
            int a = -1, b = -1;
            // The bitmap is the default outcome; the flag is replaced further down if the scan
            // finds a single unit or one case pair. In a, -1 means no bit found yet and -2 means
            // the bitmap has to stay.
            uint32_t flags = RXF_FIRSTMAPSET;
            for (int i = 0; i < 256; i++) {
                if ((re->start_bitmap[i / 8] >> (i % 8) & 1) == 0)
                    continue;
                // In UTF mode a unit above 127 is a lead byte shared by many characters, so it
                // does not stand for one character and the bitmap is kept.
                if (s.utf && i > 127) {
                    a = -2;
                    break;
                }
                if (a == -1) {
                    a = i;
                } else if (b == -1) {
                    // Units are visited in ascending order, so a is the smaller one. For a
                    // caseless x, a becomes 88 ('X'); at 120 the table gives 88 back, which equals
                    // a, and b becomes 120.
                    uint32_t d = re->tables[RE_FCC_OFFSET + i];
                    if (s.utf || s.ucp) {
                        // A character in a case set has more than two forms, as k does with the
                        // Kelvin sign, and a first unit with a caseless flag describes just a
                        // pair.
                        if (re_ucd_caseset((uint32_t)i) != 0) {
                            a = -2;
                            break;
                        }
                        if (i > 127)
                            d = re_ucd_othercase((uint32_t)i);
                    }
                    if ((int)d != a) {
                        a = -2;
                        break;
                    }
                    b = i;
                } else {
                    a = -2;
                    break;
                }
            }
            if (a >= 0) {
                // The first and the last required unit may now be the same character of the
                // subject, as when one character is the whole match. The last-unit requirement is
                // therefore withdrawn instead of being kept as a second condition.
                if ((re->flags & RXF_LASTSET) != 0 &&
                    (re->last_codeunit == (uint32_t)a || (b >= 0 && re->last_codeunit == (uint32_t)b))) {
                    re->flags &= ~(RXF_LASTSET | RXF_LASTCASELESS);
                    re->last_codeunit = 0;
                }
                re->first_codeunit = (uint32_t)a;
                flags = RXF_FIRSTSET;
                if (b >= 0)
                    flags |= RXF_FIRSTCASELESS;
            }
            re->flags |= flags;
        }
    }

    // The minimum length, unless the pattern can match empty, has (*ACCEPT)
    // or references groups beyond the cache.
    if ((re->flags & (RXF_MATCH_EMPTY | RXF_HASACCEPT)) == 0 && re->top_backref <= MAX_CACHE_BACKREF) {
        int count = 0;
        int backref_cache[MAX_CACHE_BACKREF + 1];
        // Slot 0 at zero marks the cache as empty, so the other slots need no initial values. The
        // array is indexed by group number, which is why top_backref is checked against its size
        // before the walk.
        backref_cache[0] = 0;
        int min = find_minlength(s, code, nullptr, &count, backref_cache);
        switch (min) {
        case MINLENGTH_NONE:
            break;
        case MINLENGTH_NO_GROUP:
            return 2;
        case MINLENGTH_BAD_OPCODE:
            return 3;
        default:
            re->minlength = (uint16_t)(min > UINT16_MAX ? UINT16_MAX : min);
            break;
        }
    }
    return 0;
}
