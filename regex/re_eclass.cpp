// Classes with set operators: (?[...]) and, under PCRE2_ALT_EXTENDED_CLASS,
// classes with nested classes and &&, ||, -- and ~~. The expression is
// compiled recursively, binding from tightest to loosest: operands (a plain
// class, or a bracketed sub-expression), adjacent operands (their union),
// prefix negations, AND, then OR, subtraction and exclusive or from left to
// right. Negation is pushed down to the operands by De Morgan's rules, so a
// sub-expression compiled in a negated context swaps AND and OR.
//
// Every operand and partial result is a record: a bitmap deciding the
// characters below 256, and for the characters above 255 either "all"
// (kind 6), "none" (kind 7), one XCLASS operand (kind 5) or a postfix
// program (kind 0). The operators fold "all" and "none" away, so programs
// never contain them; the result is RX_ALLANY, RX_NCLASS, RX_CLASS,
// RX_XCLASS or RX_ECLASS.
#include <cstring>

#include "regex/re_chars.h"
#include "regex/re_compile.h"

namespace {

enum Kind { KIND_PROGRAM = 0, KIND_XCLASS = RXECL_XCLASS, KIND_ALL = RXECL_ANY, KIND_NONE = RXECL_NONE };

struct Operand {
    Kind kind;
    uint8_t bitmap[32];
    uint8_t* prog;  // KIND_PROGRAM and KIND_XCLASS: the program bytes
    size_t len;
};

struct Compiler {
    ReCompileBlock* cb;
    uint32_t options;
    uint32_t xoptions;
    bool code_pass;
    int* errorcodeptr;
    bool failed;
};

void release(Compiler& c, Operand& op)
{
    if (op.prog != nullptr)
        re_compile_release(c.cb, op.prog);
    op.prog = nullptr;
    op.len = 0;
}

Operand simple(Kind kind, uint8_t fill)
{
    Operand op;
    op.kind = kind;
    memset(op.bitmap, fill, 32);
    op.prog = nullptr;
    op.len = 0;
    return op;
}

// The negation of an operand's part above 255 (its bitmap is the caller's).
void negate_high(Compiler& c, Operand& op)
{
    switch (op.kind) {
    case KIND_ALL:
        op.kind = KIND_NONE;
        break;
    case KIND_NONE:
        op.kind = KIND_ALL;
        break;
    case KIND_XCLASS:
        op.prog[1 + RE_LINK_SIZE] ^= RXXCL_NOT;
        break;
    case KIND_PROGRAM: {
        uint8_t* p = (uint8_t*)re_compile_alloc(c.cb, op.len + 1);
        if (p == nullptr) {
            c.failed = true;
            *c.errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
            return;
        }
        memcpy(p, op.prog, op.len);
        p[op.len] = RXECL_NOT;
        re_compile_release(c.cb, op.prog);
        op.prog = p;
        op.len++;
        break;
    }
    }
}

// Combines two operands with AND, OR or XOR (RXECL_ codes); consumes both.
Operand combine(Compiler& c, Operand x, Operand y, uint8_t opcode)
{
    uint8_t bitmap[32];
    for (int i = 0; i < 32; i++)
        bitmap[i] = opcode == RXECL_AND ? (uint8_t)(x.bitmap[i] & y.bitmap[i])
                    : opcode == RXECL_OR ? (uint8_t)(x.bitmap[i] | y.bitmap[i])
                                         : (uint8_t)(x.bitmap[i] ^ y.bitmap[i]);
    Operand r;
    // The neutral and absorbing operands of each operator.
    // (Exclusive or has no absorbing operand.)
    Kind neutral = opcode == RXECL_AND ? KIND_ALL : KIND_NONE;
    bool has_absorbing = opcode != RXECL_XOR;
    Kind absorbing = opcode == RXECL_AND ? KIND_NONE : KIND_ALL;
    if (x.kind == neutral) {
        release(c, x);
        r = y;
    } else if (y.kind == neutral) {
        release(c, y);
        r = x;
    } else if (has_absorbing && (x.kind == absorbing || y.kind == absorbing)) {
        release(c, x);
        release(c, y);
        r = simple(absorbing, 0);
    } else if (opcode == RXECL_XOR && (x.kind == KIND_ALL || y.kind == KIND_ALL)) {
        // Exclusive or with everything negates the other operand.
        r = x.kind == KIND_ALL ? y : x;
        release(c, x.kind == KIND_ALL ? x : y);
        negate_high(c, r);
    } else {
        r.kind = KIND_PROGRAM;
        r.len = x.len + y.len + 1;
        r.prog = (uint8_t*)re_compile_alloc(c.cb, r.len);
        if (r.prog == nullptr) {
            c.failed = true;
            *c.errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
            r.len = 0;
        } else {
            memcpy(r.prog, x.prog, x.len);
            memcpy(r.prog + x.len, y.prog, y.len);
            r.prog[r.len - 1] = opcode;
        }
        release(c, x);
        release(c, y);
    }
    memcpy(r.bitmap, bitmap, 32);
    return r;
}

bool is_operand_start(uint32_t w)
{
    uint32_t code = re_meta_code(w);
    return code == RXP_CLASS || code == RXP_CLASS_NOT || w == RXP_CLASS_EMPTY || w == RXP_CLASS_EMPTY_NOT;
}

Operand parse_expr(Compiler& c, uint32_t*& pp, bool neg);

// One operand at pp: a plain class, an empty class or a sub-expression;
// pp moves past it.
Operand operand(Compiler& c, uint32_t*& pp, bool neg)
{
    uint32_t w = *pp;
    if (w == RXP_CLASS_EMPTY || w == RXP_CLASS_EMPTY_NOT) {
        pp++;
        bool all = (w == RXP_CLASS_EMPTY_NOT) != neg;
        return all ? simple(KIND_ALL, 0xFF) : simple(KIND_NONE, 0);
    }
    bool negated = (re_meta_code(w) == RXP_CLASS_NOT) != neg;
    if ((w & 1) != 0) {
        pp++;
        Operand sub = parse_expr(c, pp, negated);
        pp++;  // past its RXP_CLASS_END
        return sub;
    }
    ReClassResult r;
    uint32_t* end = re_class_analyse(c.options, c.xoptions, pp + 1, negated, &r, c.errorcodeptr, c.cb, c.code_pass);
    if (end == nullptr) {
        c.failed = true;
        pp++;
        while (*pp != RXP_CLASS_END)
            pp++;
        pp++;
        return simple(KIND_NONE, 0);
    }
    pp = end + 1;
    Operand op;
    memcpy(op.bitmap, r.bitmap, 32);
    op.prog = nullptr;
    op.len = 0;
    if (r.xclass != nullptr) {
        // The XCLASS item without its bitmap, marked as an operand.
        op.kind = KIND_XCLASS;
        op.prog = r.xclass;
        op.len = r.xclass_length;
        op.prog[0] = RXECL_XCLASS;
    } else {
        op.kind = r.above_all ? KIND_ALL : KIND_NONE;
    }
    return op;
}

Operand parse_union(Compiler& c, uint32_t*& pp, bool neg)
{
    Operand left = operand(c, pp, neg);
    while (is_operand_start(*pp))
        left = combine(c, left, operand(c, pp, neg), neg ? RXECL_AND : RXECL_OR);
    return left;
}

Operand parse_not(Compiler& c, uint32_t*& pp, bool neg)
{
    while (*pp == RXP_ECLASS_NOT) {
        pp++;
        neg = !neg;
    }
    return parse_union(c, pp, neg);
}

Operand parse_and(Compiler& c, uint32_t*& pp, bool neg)
{
    Operand left = parse_not(c, pp, neg);
    while (*pp == RXP_ECLASS_AND) {
        pp++;
        left = combine(c, left, parse_not(c, pp, neg), neg ? RXECL_OR : RXECL_AND);
    }
    return left;
}

// f(e, neg) compiles neg ? NOT e : e. For the lower-precedence operators:
// NOT (a OR b) = NOT a AND NOT b; NOT (a - b) = NOT a OR b (a - b being
// a AND NOT b); NOT (a XOR b) = NOT a XOR b.
Operand parse_expr(Compiler& c, uint32_t*& pp, bool neg)
{
    Operand left = parse_and(c, pp, neg);
    for (;;) {
        uint32_t op = *pp;
        if (op == RXP_ECLASS_OR) {
            pp++;
            left = combine(c, left, parse_and(c, pp, neg), neg ? RXECL_AND : RXECL_OR);
        } else if (op == RXP_ECLASS_SUB) {
            pp++;
            left = combine(c, left, parse_and(c, pp, !neg), neg ? RXECL_OR : RXECL_AND);
        } else if (op == RXP_ECLASS_XOR) {
            pp++;
            left = combine(c, left, parse_and(c, pp, false), RXECL_XOR);
        } else {
            return left;
        }
    }
}

}  // namespace

uint32_t* re_compile_eclass(uint32_t options, uint32_t xoptions, uint32_t* pptr, uint8_t** pcode, bool negated,
                            int* errorcodeptr, ReCompileBlock* cb, PCRE2_SIZE* lengthptr)
{
    Compiler c = {cb, options, xoptions, lengthptr == nullptr, errorcodeptr, false};
    uint32_t* pp = pptr;
    Operand r = parse_expr(c, pp, negated);
    if (c.failed) {
        release(c, r);
        return nullptr;
    }
    // pp is on the closing RXP_CLASS_END.
    uint8_t* code = *pcode;
    if (r.kind == KIND_ALL || r.kind == KIND_NONE) {
        bool full = true;
        for (int i = 0; i < 32; i++)
            if (r.bitmap[i] != 0xFF)
                full = false;
        if (r.kind == KIND_ALL && full) {
            *code++ = RX_ALLANY;
        } else {
            *code++ = r.kind == KIND_ALL ? RX_NCLASS : RX_CLASS;
            memcpy(code, r.bitmap, 32);
            code += 32;
        }
        *pcode = code;
        return pp;
    }

    // A program or a single XCLASS: its bitmap is needed when the program
    // alone would decide some character below 256 otherwise.
    bool needs_map = false;
    {
        uint8_t* data = (uint8_t*)re_compile_alloc(cb, r.len + 1);
        if (data == nullptr) {
            *errorcodeptr = PCRE2_ERROR_HEAP_FAILED;
            release(c, r);
            return nullptr;
        }
        data[0] = 0;  // flags: no bitmap
        memcpy(data + 1, r.prog, r.len);
        const uint8_t* data_end = data + 1 + r.len;
        for (uint32_t ch = 0; ch < 256 && !needs_map; ch++) {
            bool in = r.kind == KIND_XCLASS ? re_match_xclass(ch, r.prog + 1 + RE_LINK_SIZE, data_end)
                                            : re_match_eclass(ch, data, data_end, data_end);
            if (in != ((r.bitmap[ch / 8] >> (ch % 8) & 1) != 0))
                needs_map = true;
        }
        re_compile_release(cb, data);
    }

    const uint8_t* bitmap = needs_map ? r.bitmap : nullptr;
    bool ok;
    if (r.kind == KIND_XCLASS) {
        const size_t head = 2 + RE_LINK_SIZE;  // operand code, LINK, flags
        ok = re_write_class_item(&code, RX_XCLASS, (uint8_t)(r.prog[head - 1] | (needs_map ? RXXCL_MAP : 0)), bitmap,
                                 r.prog + head, r.len - head, errorcodeptr, lengthptr);
    } else {
        ok = re_write_class_item(&code, RX_ECLASS, needs_map ? RXECL_MAP : 0, bitmap, r.prog, r.len, errorcodeptr,
                                 lengthptr);
    }
    if (!ok) {
        release(c, r);
        return nullptr;
    }
    release(c, r);
    *pcode = code;
    return pp;
}
