// Listings of compiled regular expressions (see re_dump.h).
#include "tests/support/re_dump.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "regex/re_chars.h"

namespace {

// Indexed by the property type's number, so the order must follow the RXPT_ values. A type added
// without a name here would leave a null pointer that property() then turns into a string.
const char* const property_types[RXPT_COUNT] = {"LAMP",  "GC",     "PC",      "SC",      "SCX",    "ALNUM",
                                                "SPACE", "PXSPACE", "WORD",   "CLIST",   "UCNC",   "BIDICL",
                                                "BOOL",  "ANY",    "PXGRAPH", "PXPRINT", "PXPUNCT", "PXXDIGIT"};

std::string hex(uint32_t v)
{
    char buffer[24];
    // The longest result, for ffffffff, is 12 characters and a zero, so it fits the buffer.
    snprintf(buffer, sizeof buffer, "\\x{%x}", v);
    return buffer;
}

std::string character(uint32_t c)
{
    // Space is shown in hex along with control and non-ASCII characters, because the listings use
    // spaces as separators.
    if (c > 32 && c < 127)
        return std::string(1, (char)c);
    return hex(c);
}

// The character at p (UTF-8 in UTF mode) and its length.
unsigned read_char(const uint8_t* p, bool utf, uint32_t* c)
{
    // Without UTF mode a byte such as 0xC3 is a character by itself, so decoding it as a lead byte
    // would give a wrong value and length.
    if (utf)
        return re_utf8_get(p, c);
    *c = *p;
    return 1;
}

std::string property(unsigned type, unsigned value)
{
    // An unknown type is shown by number, as in "?99:0", instead of indexing past the table.
    std::string s = type < RXPT_COUNT ? property_types[type] : "?" + std::to_string(type);
    return s + ":" + std::to_string(value);
}

std::string ranges_text(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    std::string s;
    for (const auto& r : ranges) {
        if (!s.empty())
            s += " ";
        s += character(r.first);
        if (r.second != r.first)
            s += "-" + character(r.second);
    }
    return s;
}

// The ranges of a character list (the reference at ref).
std::string char_list(const uint8_t* ref, const uint8_t* code_start)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // The callback captures nothing; the vector reaches it through the data pointer.
    re_char_list_ranges(
        ref, code_start,
        [](uint32_t first, uint32_t last, void* data) {
            ((std::vector<std::pair<uint32_t, uint32_t>>*)data)->push_back({first, last});
        },
        &ranges);
    return "LIST(" + ranges_text(ranges) + ")";
}

// The items of an XCLASS after its flags byte (and bitmap).
std::string xclass_items(const uint8_t* p, const uint8_t* code_start, bool utf)
{
    (void)utf;
    std::string s;
    // Property items come first and take three bytes each: kind, type and value.
    while (*p == RXXCL_PROP || *p == RXXCL_NOTPROP) {
        s += std::string(*p == RXXCL_PROP ? " PROP(" : " NOTPROP(") + property(p[1], p[2]) + ")";
        p += 3;
    }
    // A character list stands in place of single characters and ranges, so nothing more is read
    // from the item after it. Its ranges are looked up with the help of code_start.
    if (*p >= RXXCL_LIST)
        return s + " " + char_list(p, code_start);
    for (;;) {
        unsigned kind = *p++;
        if (kind == RXXCL_END)
            return s + " END";
        uint32_t c, d;
        // Characters in these items are read as UTF-8 whatever the mode, so read_char, which
        // depends on the mode, isn't used.
        p += re_utf8_get(p, &c);
        if (kind == RXXCL_SINGLE) {
            s += " SINGLE " + character(c);
        } else if (kind == RXXCL_RANGE) {
            p += re_utf8_get(p, &d);
            s += " RANGE " + character(c) + "-" + character(d);
        } else {
            // The size of an unknown kind can't be told, so the listing of this item stops here.
            return s + " ?" + std::to_string(kind);
        }
    }
}

std::string xclass_flags(unsigned flags)
{
    std::string s;
    if ((flags & RXXCL_NOT) != 0)
        s += " NOT";
    if ((flags & RXXCL_HASPROP) != 0)
        s += " HASPROP";
    return s;
}

}  // namespace

std::string drux_test_re_bitmap(const uint8_t* map)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (uint32_t c = 0; c < 256; c++) {
        // Byte c / 8 holds character c at bit c % 8, the same layout that re_class writes.
        if ((map[c / 8] >> (c % 8) & 1) == 0)
            continue;
        // Characters arrive in rising order, so comparing with the last range is enough to merge
        // neighbours. The empty check has to come first, as back() needs an element.
        if (!ranges.empty() && ranges.back().second == c - 1)
            ranges.back().second = c;
        else
            ranges.push_back({c, c});
    }
    std::string s = "[";
    for (const auto& r : ranges) {
        s += character(r.first);
        // Two neighbours are written without a dash and longer runs with one: a and b give "[ab]",
        // a to c give "[a-c]".
        if (r.second > r.first)
            s += (r.second == r.first + 1 ? "" : "-") + character(r.second);
    }
    return s + "]";
}

// Writes one line per item: the opcode's name, then its operands, indented by group depth. The
// block is only read.
std::string drux_test_re_dump(const pcre2_code* re)
{
    bool utf = (re->overall_options & PCRE2_UTF) != 0;
    const uint8_t* code_start = re_code_start(re);
    const uint8_t* code = code_start;
    // The block's size bounds the walk if no RX_END turns up.
    const uint8_t* end = (const uint8_t*)re + re->blocksize;
    std::string out;
    int depth = 0;
    while (code < end) {
        unsigned op = *code;
        // An unknown opcode has neither a name nor a known length, so the walk can't go past it.
        if (op >= RX_OPCODE_COUNT) {
            out += "?" + std::to_string(op) + "\n";
            break;
        }
        // Closing opcodes and RX_ALT step out before they are printed, which lines them up with
        // their opening. RX_ALT steps in again afterwards, so its alternative is indented like the
        // first one.
        if (op == RX_KET || op == RX_KETRMAX || op == RX_KETRMIN || op == RX_KETRPOS || op == RX_ALT)
            depth--;
        // The depth can fall below zero when closings outnumber openings; the indent is then none,
        // as a negative count would become a huge size.
        std::string line(2 * (size_t)(depth < 0 ? 0 : depth), ' ');
        // Skips the first three characters of the stored name, a prefix the listing leaves out.
        line += re_opcode_names[op] + 3;
        size_t length = re_item_length(code, utf);
        uint32_t c;
        if (op >= RX_CHAR && op <= RX_NOTPOSUPTOI) {
            const uint8_t* p = code + 1;
            // The single-character opcodes below RX_STAR get family 0, which has no count. For
            // repeats the remainder finds the counted forms in every family, as in re_rep.
            unsigned family = op >= RX_STAR ? (op - RX_STAR) % RX_REPEAT_FAMILY_SIZE : 0;
            if (op >= RX_STAR && (family == RX_UPTO - RX_STAR || family == RX_MINUPTO - RX_STAR ||
                                  family == RX_EXACT - RX_STAR || family == RX_POSUPTO - RX_STAR)) {
                line += " " + std::to_string(re_get_imm2(p));
                // The count comes before the character, so p has to pass it first.
                p += RE_IMM2_SIZE;
            }
            read_char(p, utf, &c);
            line += " " + character(c);
        } else if (op >= RX_TYPESTAR && op <= RX_TYPEPOSUPTO) {
            const uint8_t* p = code + 1;
            if (op == RX_TYPEUPTO || op == RX_TYPEMINUPTO || op == RX_TYPEEXACT || op == RX_TYPEPOSUPTO) {
                line += " " + std::to_string(re_get_imm2(p));
                p += RE_IMM2_SIZE;
            }
            // The repeated type is itself an opcode and is shown by name. The property types are
            // followed by two more bytes, type and value.
            line += " " + std::string(*p < RX_OPCODE_COUNT ? re_opcode_names[*p] + 3 : "?");
            if (*p == RX_PROP || *p == RX_NOTPROP)
                line += "(" + property(p[1], p[2]) + ")";
        } else {
            switch (op) {
            case RX_PROP:
            case RX_NOTPROP:
                line += " " + property(code[1], code[2]);
                break;
            case RX_CRRANGE:
            case RX_CRMINRANGE:
            case RX_CRPOSRANGE:
                line += " " + std::to_string(re_get_imm2(code + 1)) + " " + std::to_string(re_get_imm2(code + 3));
                break;
            case RX_CLASS:
            case RX_NCLASS:
                line += " " + drux_test_re_bitmap(code + 1);
                break;
            case RX_XCLASS: {
                unsigned flags = code[1 + RE_LINK_SIZE];
                line += xclass_flags(flags);
                const uint8_t* p = code + 2 + RE_LINK_SIZE;
                // The bitmap is there only if the flag says so; its 32 bytes must be passed to
                // reach the first item.
                if ((flags & RXXCL_MAP) != 0) {
                    line += " MAP " + drux_test_re_bitmap(p);
                    p += 32;
                }
                line += xclass_items(p, code_start, utf);
                break;
            }
            case RX_ECLASS: {
                unsigned flags = code[1 + RE_LINK_SIZE];
                const uint8_t* p = code + 2 + RE_LINK_SIZE;
                // An RX_ECLASS body has no end marker that this loop looks for, so the item's
                // length decides where it stops.
                const uint8_t* item_end = code + length;
                if ((flags & RXECL_MAP) != 0) {
                    line += " MAP " + drux_test_re_bitmap(p);
                    p += 32;
                }
                line += " {";
                while (p < item_end) {
                    switch (*p) {
                    case RXECL_AND:
                        line += " AND";
                        p++;
                        break;
                    case RXECL_OR:
                        line += " OR";
                        p++;
                        break;
                    case RXECL_XOR:
                        line += " XOR";
                        p++;
                        break;
                    case RXECL_NOT:
                        line += " NOT";
                        p++;
                        break;
                    case RXECL_XCLASS:
                        line += " XCLASS(" + xclass_flags(p[1 + RE_LINK_SIZE]) +
                                xclass_items(p + 2 + RE_LINK_SIZE, code_start, utf) + " )";
                        // The nested class's link is its full length counted from its own first
                        // byte, so adding it lands on the next operator or operand.
                        p += re_get_link(p + 1);
                        break;
                    default:
                        line += " ?" + std::to_string(*p);
                        // An unknown byte gives no way to find the next element, so the rest of
                        // the class is skipped and the outer walk goes on.
                        p = item_end;
                        break;
                    }
                }
                line += " }";
                break;
            }
            case RX_REF:
            case RX_CREF:
            case RX_RREF:
            case RX_CLOSE:
            case RX_REVERSE:
                line += " " + std::to_string(re_get_imm2(code + 1));
                break;
            case RX_REFI:
                line += " " + std::to_string(re_get_imm2(code + 1)) + " /" + std::to_string(code[3]);
                break;
            case RX_DNREF:
            case RX_DNCREF:
            case RX_DNRREF:
            case RX_VREVERSE:
                line += " " + std::to_string(re_get_imm2(code + 1)) + " " + std::to_string(re_get_imm2(code + 3));
                break;
            case RX_DNREFI:
                line += " " + std::to_string(re_get_imm2(code + 1)) + " " + std::to_string(re_get_imm2(code + 3)) +
                        " /" + std::to_string(code[5]);
                break;
            case RX_RECURSE:
                // The link is an offset from the start of the code, not a group number: a
                // recursion to the whole pattern shows as @0.
                line += " @" + std::to_string(re_get_link(code + 1));
                break;
            case RX_CALLOUT:
                line += " " + std::to_string(re_get_link(code + 1)) + " " + std::to_string(re_get_link(code + 3)) +
                        " #" + std::to_string(code[5]);
                break;
            case RX_CALLOUT_STR:
                // The text starts after the delimiter at byte 9 and ends at its zero byte. The
                // same delimiter is printed on both sides.
                line += " " + std::to_string(re_get_link(code + 1)) + " " + std::to_string(re_get_link(code + 3)) +
                        " @" + std::to_string(re_get_link(code + 7)) + " " + (char)code[9] +
                        std::string((const char*)code + 10) + (char)code[9];
                break;
            case RX_MARK:
            case RX_PRUNE_ARG:
            case RX_SKIP_ARG:
            case RX_THEN_ARG:
            case RX_COMMIT_ARG:
                // The length byte sets the extent, so a zero inside the name wouldn't cut it
                // short.
                line += " " + std::string((const char*)code + 2, code[1]);
                break;
            case RX_CBRA:
            case RX_CBRAPOS:
            case RX_SCBRA:
            case RX_SCBRAPOS:
                line += " " + std::to_string(re_get_link(code + 1)) + " #" +
                        std::to_string(re_get_imm2(code + 1 + RE_LINK_SIZE));
                break;
            default:
                // Of the remaining opcodes only the group openings, RX_ALT and the closings have a
                // link to show; the others print their name alone.
                if ((op >= RX_ALT && op <= RX_KETRPOS) || (op >= RX_ASSERT && op <= RX_SCOND))
                    line += " " + std::to_string(re_get_link(code + 1));
                break;
            }
        }
        out += line + "\n";
        if ((op >= RX_ASSERT && op <= RX_SCOND) || op == RX_ALT)
            depth++;
        // This comes after the line is added, so RX_END and an item of unknown length still
        // appear. A zero length would otherwise repeat the same item for ever.
        if (op == RX_END || length == 0)
            break;
        code += length;
    }
    return out;
}

// Lists what the header says about where a match can start and what it needs, for example
// "first=a/i last=c minlength=3". The minimum length is printed even when it is 0; the other parts
// appear only if their flag or option is set.
std::string drux_test_re_info(const pcre2_code* re)
{
    std::string s;
    auto add = [&s](const std::string& part) {
        if (!s.empty())
            s += " ";
        s += part;
    };
    // The flag decides, not the value, since 0 is also a possible code unit.
    if ((re->flags & RXF_FIRSTSET) != 0)
        add("first=" + character(re->first_codeunit) + ((re->flags & RXF_FIRSTCASELESS) != 0 ? "/i" : ""));
    if ((re->flags & RXF_LASTSET) != 0)
        add("last=" + character(re->last_codeunit) + ((re->flags & RXF_LASTCASELESS) != 0 ? "/i" : ""));
    if ((re->flags & RXF_FIRSTMAPSET) != 0)
        add("start=" + drux_test_re_bitmap(re->start_bitmap));
    add("minlength=" + std::to_string(re->minlength));
    if ((re->flags & RXF_STARTLINE) != 0)
        add("startline");
    if ((re->overall_options & PCRE2_ANCHORED) != 0)
        add("anchored");
    if ((re->flags & RXF_MATCH_EMPTY) != 0)
        add("empty");
    return s;
}

pcre2_code* drux_test_re_compile(const char* pattern, uint32_t options, uint32_t extra, int* error, size_t* offset)
{
    // The extra options can only be passed through a context. It is needed just for the compile
    // call and is freed whether or not that succeeds.
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_compile_extra_options(context, extra);
    // The pattern ends at its first zero byte. On failure the result is null, with the reason in
    // *error and the place in *offset; otherwise the caller owns the code and frees it with
    // pcre2_code_free.
    pcre2_code* re = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, options, error, offset, context);
    pcre2_compile_context_free(context);
    return re;
}
