// Compiled patterns built by hand (see re_code_builder.h).
#include "tests/support/re_code_builder.h"

#include <cstdlib>
#include <cstring>

// Stores v high byte first, the layout that counts, group numbers and link placeholders share
// here: 300 (0x012C) becomes 01 2C. Bits above the low sixteen are dropped, so v has to stay
// within 65535.
static void put2(ReBytes& b, unsigned v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

static void append(ReBytes& b, const ReBytes& part)
{
    b.insert(b.end(), part.begin(), part.end());
}

// The length of the UTF-8 character whose lead byte is c.
static size_t utf8_length(uint8_t c)
{
    // ASCII and stray continuation bytes count as one byte. A lead byte adds the table's extra
    // bytes, so 0xE2 gives 1 + 2 = 3.
    return c < 0xC0 ? 1 : 1 + re_utf8_extra_bytes[c & 0x3F];
}

ReBytes re_seq(std::initializer_list<ReBytes> parts)
{
    ReBytes b;
    for (const ReBytes& part : parts)
        append(b, part);
    return b;
}

ReBytes re_op(uint8_t op, std::initializer_list<uint8_t> operands)
{
    ReBytes b = {op};
    b.insert(b.end(), operands.begin(), operands.end());
    return b;
}

ReBytes re_lit(const std::string& text, uint8_t op)
{
    ReBytes b;
    for (size_t i = 0; i < text.size();) {
        // The opcode is repeated before every character, so "a\xC3\xA9" becomes op 61 op C3 A9.
        // The text must end on a whole character, because n bytes are copied without a check
        // against its end.
        size_t n = utf8_length((uint8_t)text[i]);
        b.push_back(op);
        b.insert(b.end(), text.begin() + (long)i, text.begin() + (long)(i + n));
        i += n;
    }
    return b;
}

// Whether a repeat of the family member k takes an IMM2 count.
static bool counted(unsigned k)
{
    // These are the offsets from a family's STAR opcode of its UPTO, MINUPTO, EXACT and POSUPTO
    // forms. The other repeats have no count bytes, and writing some would shift whatever follows.
    return k == 6 || k == 7 || k == 8 || k == 12;
}

ReBytes re_rep(uint8_t op, const std::string& character, unsigned count)
{
    ReBytes b = {op};
    // Character repeats come in several families of equal layout, so the remainder gives the
    // member whichever family op is from: RX_STAR + RX_REPEAT_FAMILY_SIZE + 6 yields 6. A count
    // passed for an uncounted form is ignored.
    if (counted((unsigned)(op - RX_STAR) % RX_REPEAT_FAMILY_SIZE))
        put2(b, count);
    b.insert(b.end(), character.begin(), character.end());
    return b;
}

ReBytes re_trep(uint8_t op, uint8_t type, unsigned count, uint8_t ptype, uint8_t pvalue)
{
    ReBytes b = {op};
    // Type repeats have a single family, so the plain difference is already the member offset. The
    // count goes before the type byte.
    if (counted((unsigned)(op - RX_TYPESTAR)))
        put2(b, count);
    b.push_back(type);
    if (type == RX_PROP || type == RX_NOTPROP) {
        b.push_back(ptype);
        b.push_back(pvalue);
    }
    return b;
}

ReBytes re_class(const std::string& members, uint8_t op)
{
    ReBytes b = {op};
    uint8_t map[32] = {};
    for (size_t i = 0; i < members.size(); i++) {
        unsigned first = (uint8_t)members[i];
        unsigned last = first;
        // A dash makes a range only with a member on both sides. "a-z" is consumed as three
        // characters, while the dash in "a-" or "-a" is an ordinary member.
        if (i + 2 < members.size() && members[i + 1] == '-') {
            last = (uint8_t)members[i + 2];
            i += 2;
        }
        // The counter is wider than a byte, so a range ending at 0xFF terminates. Byte 97 ('a')
        // sets bit 1 of map[12]; a range whose ends are reversed sets nothing.
        for (unsigned c = first; c <= last; c++)
            map[c / 8] |= (uint8_t)(1u << (c % 8));
    }
    if (op == RX_NCLASS)
        for (uint8_t& byte : map)
            byte = (uint8_t)~byte;
    b.insert(b.end(), map, map + 32);
    return b;
}

ReBytes re_crep(uint8_t op, unsigned min, unsigned max)
{
    ReBytes b = {op};
    // Only the range forms carry bounds; for other class repeats min and max are ignored.
    if (op == RX_CRRANGE || op == RX_CRMINRANGE || op == RX_CRPOSRANGE) {
        put2(b, min);
        put2(b, max);
    }
    return b;
}

static ReBytes group(uint8_t op, const ReBytes& head, std::initializer_list<ReBytes> alternatives, uint8_t ket)
{
    // Every opening and RX_ALT links forward to the next RX_ALT or the
    // closing opcode, which links back to the opening.
    ReBytes b = {op};
    // link_at is the position of the link still to be filled, and the opcode owning it is the byte
    // before. Links are measured from that opcode, hence link_at - 1 below.
    size_t link_at = b.size();
    put2(b, 0);
    append(b, head);
    bool first = true;
    for (const ReBytes& alternative : alternatives) {
        if (!first) {
            // b.size() is where the RX_ALT is about to go. For alternatives "a" and "b" with no
            // head, the opening at 0 gets link 5, the RX_ALT at 5 gets link 5, and the closing
            // opcode at 10 links back 10.
            re_put_link(b.data() + link_at, (unsigned)(b.size() - (link_at - 1)));
            b.push_back(RX_ALT);
            link_at = b.size();
            put2(b, 0);
        }
        first = false;
        append(b, alternative);
    }
    re_put_link(b.data() + link_at, (unsigned)(b.size() - (link_at - 1)));
    b.push_back(ket);
    // The closing opcode has just been added, so size - 1 is its own offset, which equals the
    // distance back to the opening at 0.
    put2(b, (unsigned)(b.size() - 1));
    return b;
}

ReBytes re_group(uint8_t op, std::initializer_list<ReBytes> alternatives, uint8_t ket)
{
    return group(op, {}, alternatives, ket);
}

ReBytes re_cap(unsigned number, std::initializer_list<ReBytes> alternatives, uint8_t ket, uint8_t op)
{
    // The group number follows the opening's link, and only there; later alternatives don't repeat
    // it. re_build_pattern reads it back at offset 3.
    ReBytes head;
    put2(head, number);
    return group(op, head, alternatives, ket);
}

ReBytes re_ref(unsigned number, uint8_t op, uint8_t case_flags)
{
    ReBytes b = {op};
    put2(b, number);
    if (op == RX_REFI)
        b.push_back(case_flags);
    return b;
}

ReBytes re_recurse(unsigned number, std::initializer_list<unsigned> returned)
{
    // The group number stands in the LINK until the block is built.
    ReBytes b = {RX_RECURSE};
    // re_build_pattern replaces this number with the offset of the group's opening. The returned
    // groups follow as separate RX_CREF items.
    put2(b, number);
    for (unsigned group_number : returned)
        append(b, re_cref(group_number));
    return b;
}

ReBytes re_cref(unsigned number, uint8_t op)
{
    ReBytes b = {op};
    put2(b, number);
    return b;
}

ReBytes re_named(uint8_t op, const std::string& name)
{
    // The length byte leaves out the closing zero, and it limits a name to 255 bytes.
    ReBytes b = {op, (uint8_t)name.size()};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

ReBytes re_callout(unsigned number, unsigned pattern_position)
{
    ReBytes b = {RX_CALLOUT};
    put2(b, pattern_position);
    put2(b, 1);
    b.push_back((uint8_t)number);
    return b;
}

ReBytes re_callout_str(const std::string& text, unsigned pattern_position)
{
    ReBytes b = {RX_CALLOUT_STR};
    put2(b, pattern_position);
    put2(b, 1);
    // This field holds the length of the whole item, so it has to agree with the bytes added here:
    // the fixed part plus the text.
    put2(b, (unsigned)(RE_CALLOUT_STR_OVERHEAD + text.size()));
    // The text's offset is worked back from the position after it: position 10 with "abc" gives 10
    // - 3 - 1 = 6. A nonzero position must exceed the text's length, or the unsigned subtraction
    // wraps.
    put2(b, pattern_position > 0 ? pattern_position - (unsigned)text.size() - 1 : 0);
    b.push_back('`');
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

ReBytes re_reverse(unsigned length)
{
    ReBytes b = {RX_REVERSE};
    put2(b, length);
    return b;
}

ReBytes re_vreverse(unsigned min, unsigned max)
{
    ReBytes b = {RX_VREVERSE};
    put2(b, min);
    put2(b, max);
    return b;
}

ReTestPattern re_test_pattern(std::vector<ReBytes> alternatives, uint32_t options)
{
    ReTestPattern p;
    p.alternatives = std::move(alternatives);
    p.options = options;
    return p;
}

// Lays out the code, walks it once to check it and derive header values, walks it again to resolve
// recursions, and then copies header, name table and code into one block.
pcre2_code* re_build_pattern(const ReTestPattern& pattern, pcre2_malloc_fn malloc_fn, pcre2_free_fn free_fn,
                             void* memory_data)
{
    ReBytes code;
    {
        // The top group has the same link layout as group() produces, followed by RX_END, which
        // both walks below rely on to stop.
        ReBytes top = {RX_BRA};
        size_t link_at = 1;
        put2(top, 0);
        for (size_t i = 0; i < pattern.alternatives.size(); i++) {
            if (i > 0) {
                re_put_link(top.data() + link_at, (unsigned)(top.size() - (link_at - 1)));
                top.push_back(RX_ALT);
                link_at = top.size();
                put2(top, 0);
            }
            append(top, pattern.alternatives[i]);
        }
        re_put_link(top.data() + link_at, (unsigned)(top.size() - (link_at - 1)));
        top.push_back(RX_KET);
        put2(top, (unsigned)(top.size() - 1));
        top.push_back(RX_END);
        code = top;
    }

    // What the code implies for the header.
    bool utf = (pattern.options & (PCRE2_UTF | PCRE2_MATCH_INVALID_UTF)) != 0;
    uint32_t flags = RXF_MODE8 | pattern.flags;
    unsigned top_bracket = pattern.top_bracket;
    unsigned max_lookbehind = 0;
    // The walk moves by whole items because an operand byte can have the same value as an opcode.
    for (size_t at = 0; code[at] != RX_END;) {
        uint8_t op = code[at];
        switch (op) {
        case RX_CBRA:
        case RX_CBRAPOS:
        case RX_SCBRA:
        case RX_SCBRAPOS:
            top_bracket = std::max(top_bracket, re_get_imm2(&code[at + 3]));
            break;
        case RX_THEN:
        case RX_THEN_ARG:
            flags |= RXF_HASTHEN;
            break;
        case RX_SET_SOM:
            flags |= RXF_HASBSK;
            break;
        case RX_REVERSE:
            max_lookbehind = std::max(max_lookbehind, re_get_imm2(&code[at + 1]));
            break;
        case RX_VREVERSE:
            // The upper bound is the second operand, and it is the longest step back this item can
            // take.
            max_lookbehind = std::max(max_lookbehind, re_get_imm2(&code[at + 3]));
            break;
        case RX_SOD:
        case RX_WORD_BOUNDARY:
        case RX_NOT_WORD_BOUNDARY:
        case RX_UCP_WORD_BOUNDARY:
        case RX_NOT_UCP_WORD_BOUNDARY:
            max_lookbehind = std::max(max_lookbehind, 1u);
            break;
        default:
            break;
        }
        size_t length = re_item_length(&code[at], utf);
        // A zero length would leave the walk on the same item for ever. The second walk repeats
        // these steps without a check, which holds because resolving a link changes no item's
        // length.
        if (length == 0)
            abort();  // a malformed test pattern
        at += length;
    }
    for (size_t at = 0; code[at] != RX_END; at += re_item_length(&code[at], utf)) {
        if (code[at] != RX_RECURSE)
            continue;
        unsigned number = re_get_link(&code[at + 1]);
        // Group 0 resolves to offset 0, the top bracket. If a capture group 1 comes first in the
        // pattern, its opening is at offset 3, after the top opcode and link, so a recursion to 1
        // gets 3.
        const uint8_t* target = number == 0 ? code.data() : re_find_bracket(code.data(), utf, (int)number);
        if (target == nullptr)
            abort();
        re_put_link(&code[at + 1], (unsigned)(target - code.data()));
    }

    unsigned entry_size = 0;
    for (const auto& name : pattern.names)
        entry_size = std::max(entry_size, (unsigned)name.first.size() + 3);
    size_t names_size = pattern.names.size() * entry_size;
    size_t size = RE_CODE_HEADER_SIZE + names_size + code.size();
    // The two functions are replaced as a pair, so a caller that passes its own malloc_fn must
    // pass the matching free_fn too.
    if (malloc_fn == nullptr) {
        malloc_fn = re_default_malloc;
        free_fn = re_default_free;
    }
    pcre2_code* re = (pcre2_code*)malloc_fn(size, memory_data);
    // Clearing the block also supplies the zeros that end and pad the names, since only their
    // characters are copied later.
    memset((void*)re, 0, size);
    re->memctl = {malloc_fn, free_fn, memory_data};
    re->tables = re_default_tables;
    re->blocksize = size;
    re->code_start = RE_CODE_HEADER_SIZE + names_size;
    re->magic_number = RE_MAGIC_NUMBER;
    re->compile_options = pattern.options;
    re->overall_options = pattern.options;
    if ((pattern.options & PCRE2_MATCH_INVALID_UTF) != 0)
        re->overall_options |= PCRE2_UTF;
    re->extra_options = pattern.extra_options;
    re->limit_heap = pattern.limit_heap;
    re->limit_match = pattern.limit_match;
    re->limit_depth = pattern.limit_depth;
    re->bsr_convention = pattern.bsr;
    re->newline_convention = pattern.newline;
    re->max_lookbehind = (uint16_t)max_lookbehind;
    re->top_bracket = (uint16_t)top_bracket;
    re->name_entry_size = (uint16_t)entry_size;
    re->name_count = (uint16_t)pattern.names.size();
    if (pattern.start_optimize) {
        re->optimization_flags = RE_OPTIMIZATION_START_OPTIMIZE;
        re->minlength = pattern.minlength;
        // Any value from 0 up counts as set, so a zero code unit can be used; -1 means none.
        if (pattern.first_codeunit >= 0) {
            flags |= RXF_FIRSTSET;
            re->first_codeunit = (uint32_t)pattern.first_codeunit;
        }
        if (pattern.last_codeunit >= 0) {
            flags |= RXF_LASTSET;
            re->last_codeunit = (uint32_t)pattern.last_codeunit;
        }
        if (!pattern.start_bitmap_units.empty()) {
            flags |= RXF_FIRSTMAPSET;
            for (uint8_t unit : pattern.start_bitmap_units)
                re->start_bitmap[unit / 8] |= (uint8_t)(1u << (unit % 8));
        }
    } else {
        // Without start optimization these flags are removed even if the test gave them in
        // pattern.flags, because the fields they describe stay zero.
        flags &= ~(RXF_FIRSTSET | RXF_FIRSTCASELESS | RXF_LASTSET | RXF_LASTCASELESS | RXF_FIRSTMAPSET |
                   RXF_STARTLINE);
    }
    re->flags = flags;
    uint8_t* entry = (uint8_t*)re + RE_CODE_HEADER_SIZE;
    for (const auto& name : pattern.names) {
        re_put_imm2(entry, name.second);
        memcpy(entry + 2, name.first.data(), name.first.size());
        entry += entry_size;
    }
    memcpy((uint8_t*)re + re->code_start, code.data(), code.size());
    return re;
}
