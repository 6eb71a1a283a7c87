// The instruction set: generic instruction records, their operand kinds, the
// generic and specific instruction tables and the choice of a specific
// instruction for a generic one.
//
// A module file holds generic instructions. The loader reads them into DruxOp
// records (drux/code/drux_ops_reader.h), lets the load-time transformations rewrite
// them, and then picks for each one of the specific instructions that the code
// generator implements (drux_select_specific). Both tables come from the one
// list in drux/code/drux_ops_list.h and are built and checked at compile time.
#pragma once

#include <array>
#include <string_view>

#include "base/qrts_base.h"
#include "drux/code/drux_ops_list.h"

// ---------------------------------------------------------------------------
// Operand kinds. ORDER MATTERS: the number of a kind is its bit in the operand
// masks of the specific table, and the letters of DRUX_TAG_LETTERS name the
// kinds in load error reports.

enum DruxOpKind : Uint {
    DRUX_TAG_u = 0,   // unsigned word: counts, sizes, arities, the number of `label`
    DRUX_TAG_i = 1,   // small integer
    DRUX_TAG_a = 2,   // atom term
    DRUX_TAG_x = 3,   // X register (number | type index << 10)
    DRUX_TAG_y = 4,   // Y register (number | type index << 10)
    DRUX_TAG_f = 5,   // label number 1 .. label count - 1
    DRUX_TAG_h = 6,   // character: rejected by the reader
    DRUX_TAG_z = 7,   // extended tag: always resolved by the reader
    DRUX_TAG_n = 8,   // the empty list (value NIL)
    DRUX_TAG_p = 9,   // no label (label 0)
    DRUX_TAG_r = 10,  // reserved
    DRUX_TAG_v = 11,  // a term word used as it is (made by the transformations)
    DRUX_TAG_l = 12,  // float register number
    DRUX_TAG_q = 13,  // index into the module's literal store
    DRUX_TAG_o = 14,  // overflow: value points at the raw bytes of a too-large value
    DRUX_TAG_COUNT
};

inline constexpr char DRUX_TAG_LETTERS[] = "uiaxyfhznprvlqo";
static_assert(sizeof DRUX_TAG_LETTERS == DRUX_TAG_COUNT + 1);

// Registers are numbered below 1024; a typed register keeps its type index
// above the number.
#define DRUX_MAX_REG 1024
#define DRUX_REG_TYPE_SHIFT 10

// ---------------------------------------------------------------------------
// Generic instruction records

struct DruxOpArg {
    Uint type;  // a DruxOpKind
    Uint val;
};

#define DRUX_OP_INLINE_ARGS 8

// One generic instruction. `a` points at def_args while the instruction has at
// most DRUX_OP_INLINE_ARGS operands; a longer one (an extended list adds its
// elements to the arity) owns an array of arity operands (memory type
// loader_tmp) that is freed when the record goes back to its allocator.
struct DruxOp {
    int op;     // generic opcode, a DruxGenOp
    int arity;  // operands in `a`, including the elements of an extended list
    DruxOpArg def_args[DRUX_OP_INLINE_ARGS];
    DruxOpArg* a;
    DruxOp* next;  // pending list, transformation window or free list
};

// Records come from blocks of DRUX_OP_BLOCK_RECORDS so that the reader and the
// transformations, which make and drop many records per instruction, do not
// call the allocator per record. Blocks are freed only all together.
#define DRUX_OP_BLOCK_RECORDS 32

struct DruxOpBlock {
    DruxOp ops[DRUX_OP_BLOCK_RECORDS];
    DruxOpBlock* next;  // the block allocated before this one
};

struct DruxOpAllocator {
    DruxOpBlock* blocks;
    DruxOp* free_ops;
};

void druxopallocator_init(DruxOpAllocator* alloc);
// Adds one block of free records.
void druxopallocator_expand__(DruxOpAllocator* alloc);
void druxopallocator_dtor(DruxOpAllocator* alloc);

// A record with its operands pointing at the inline storage and no next link.
inline DruxOp* druxopallocator_new_op(DruxOpAllocator* alloc)
{
    if (!alloc->free_ops)
        druxopallocator_expand__(alloc);
    DruxOp* op = alloc->free_ops;
    alloc->free_ops = op->next;
    op->a = op->def_args;
    op->next = nullptr;
    return op;
}

void druxopallocator_free_op(DruxOpAllocator* alloc, DruxOp* op);

// ---------------------------------------------------------------------------
// The instruction tables

struct DruxGenOpEntry {
    const char* name;
    int arity;         // declared operands; an extended list adds its elements
    int specific;      // index in opc of the first variant, -1 when none
    int num_specific;  // consecutive variants in opc: 0, 1 or 2
    int transform;     // offer to the transformations before selection
};

// A specific instruction. The masks are filled only for the variants of
// generic instructions with two variants, the only ones selection tests: one
// 16-bit field per operand (operands 0 and 1 in the low and high half of word
// 0, 2 and 3 in word 1, 4 and 5 in word 2), bit k accepting operand kind k.
struct DruxOpEntry {
    const char* name;  // generic name, then "_" and the signature unless empty
    Uint32 mask[3];
    const char* sign;  // one letter per operand
};

#define DRUX_NUM_GENERIC_OPS 366
#define DRUX_NUM_SPECIFIC_OPS 246
// Opcode bytes 1..DRUX_MAX_FILE_OPCODE may appear in module files; the rest of
// the generic instructions exist only inside the loader.
#define DRUX_MAX_FILE_OPCODE 184

enum DruxGenOp : int {
#define DRUX_OPS_G(num, name, arity, tr) DRUX_GENOP_##name##_##arity = num,
#define DRUX_OPS_S(name, sig)
#define DRUX_OPS_S0(name)
    DRUX_OPS_LIST(DRUX_OPS_G, DRUX_OPS_S, DRUX_OPS_S0)
#undef DRUX_OPS_G
#undef DRUX_OPS_S
#undef DRUX_OPS_S0
};

namespace drux_ops_build {

// The list as a sequence of items: a generic row, then its variants.
struct Item {
    int number;        // generic opcode; -1 for a variant
    const char* name;  // generic name
    int arity;
    int transform;
    const char* specific;  // variant: its full name
    const char* sign;      // variant: its signature
};

#define DRUX_OPS_TR_T 1
#define DRUX_OPS_TR__ 0
inline constexpr Item items[] = {
#define DRUX_OPS_G(num, name, arity, tr) {num, #name, arity, DRUX_OPS_TR_##tr, nullptr, nullptr},
#define DRUX_OPS_S(name, sig) {-1, #name, 0, 0, #name "_" #sig, #sig},
#define DRUX_OPS_S0(name) {-1, #name, 0, 0, #name, ""},
    DRUX_OPS_LIST(DRUX_OPS_G, DRUX_OPS_S, DRUX_OPS_S0)
#undef DRUX_OPS_G
#undef DRUX_OPS_S
#undef DRUX_OPS_S0
};
#undef DRUX_OPS_TR_T
#undef DRUX_OPS_TR__

// Byte order of two names.
constexpr int str_cmp(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

// The operand kinds each signature letter accepts, as a mask field.
constexpr Uint32 letter_mask(char c)
{
    constexpr Uint32 u = 1u << DRUX_TAG_u, i = 1u << DRUX_TAG_i, a = 1u << DRUX_TAG_a;
    constexpr Uint32 x = 1u << DRUX_TAG_x, y = 1u << DRUX_TAG_y, f = 1u << DRUX_TAG_f;
    constexpr Uint32 n = 1u << DRUX_TAG_n, p = 1u << DRUX_TAG_p, l = 1u << DRUX_TAG_l;
    constexpr Uint32 q = 1u << DRUX_TAG_q;
    switch (c) {
    case 'A': case 'F': case 'I': case 'L': case 'P': case 'W': case 'b': case 'e': case 't':
        return u;
    case 'H': case 'f':
        return f;
    case 'M':
        return 0xFFFF;
    case 'S': case 'd':
        return x | y;
    case 'a':
        return a;
    case 'c':
        return i | a | n | q;
    case 'j':
        return f | p;
    case 'l':
        return l;
    case 'n':
        return n;
    case 'q':
        return q;
    case 's':
        return i | a | x | y | n | q;
    case 'x':
        return x;
    case 'y':
        return y;
    default:
        throw "unknown signature letter";
    }
}

struct Tables {
    std::array<DruxGenOpEntry, DRUX_NUM_GENERIC_OPS> gen{};
    std::array<DruxOpEntry, DRUX_NUM_SPECIFIC_OPS> spec{};
};

// Builds both tables and checks the list; a broken list fails to compile.
constexpr Tables build()
{
    Tables t;
    struct Variant {
        int generic;
        const char* name;
        const char* sign;
    };
    std::array<Variant, DRUX_NUM_SPECIFIC_OPS> v{};
    int nspec = 0, ngen = 1, current = 0;

    t.gen[0] = {"", 0, -1, 0, 0};
    for (const Item& it : items) {
        if (it.number >= 0) {
            if (it.number != ngen)
                throw "generic opcodes must be consecutive";
            current = ngen++;
            t.gen[current] = {it.name, it.arity, -1, 0, it.transform};
            continue;
        }
        if (str_cmp(it.name, t.gen[current].name) != 0)
            throw "a variant must follow its generic instruction";
        if ((int)std::string_view(it.sign).size() != t.gen[current].arity)
            throw "a signature needs one letter per operand";
        for (char c : std::string_view(it.sign))
            (void)letter_mask(c);
        if (t.gen[current].num_specific == 2)
            throw "at most two variants per generic instruction";
        t.gen[current].num_specific++;
        v[nspec++] = {current, it.specific, it.sign};
    }
    if (ngen != DRUX_NUM_GENERIC_OPS || nspec != DRUX_NUM_SPECIFIC_OPS)
        throw "the tables have a fixed size";

    // Number the variants by generic name; variants of one generic stay in
    // list order (insertion sort is stable).
    for (int k = 1; k < nspec; k++) {
        Variant x = v[k];
        int j = k - 1;
        while (j >= 0 && str_cmp(t.gen[v[j].generic].name, t.gen[x.generic].name) > 0) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = x;
    }
    for (int k = 0; k < nspec; k++) {
        DruxGenOpEntry& g = t.gen[v[k].generic];
        if (g.specific < 0)
            g.specific = k;
        t.spec[k] = {v[k].name, {0, 0, 0}, v[k].sign};
        if (g.num_specific > 1) {
            std::string_view sign(v[k].sign);
            for (size_t j = 0; j < sign.size(); j++) {
                if (j >= 6)
                    throw "selection masks cover six operands";
                t.spec[k].mask[j / 2] |= letter_mask(sign[j]) << (16 * (j % 2));
            }
        }
    }
    return t;
}

inline constexpr Tables tables = build();

constexpr int specific_number(const char* name)
{
    for (int k = 0; k < DRUX_NUM_SPECIFIC_OPS; k++)
        if (str_cmp(tables.spec[k].name, name) == 0)
            return k;
    throw "no such specific instruction";
}

}  // namespace drux_ops_build

// The generic table, indexed by generic opcode; row 0 is empty.
inline constexpr const std::array<DruxGenOpEntry, DRUX_NUM_GENERIC_OPS>& gen_opc = drux_ops_build::tables.gen;
// The specific table, indexed by specific instruction number.
inline constexpr const std::array<DruxOpEntry, DRUX_NUM_SPECIFIC_OPS>& opc = drux_ops_build::tables.spec;

// Specific instruction numbers: what the code generator's dispatcher switches on.
enum DruxSpecificOp : int {
#define DRUX_OPS_G(num, name, arity, tr)
#define DRUX_OPS_S(name, sig) DRUX_OP_##name##_##sig = drux_ops_build::specific_number(#name "_" #sig),
#define DRUX_OPS_S0(name) DRUX_OP_##name = drux_ops_build::specific_number(#name),
    DRUX_OPS_LIST(DRUX_OPS_G, DRUX_OPS_S, DRUX_OPS_S0)
#undef DRUX_OPS_G
#undef DRUX_OPS_S
#undef DRUX_OPS_S0
};

// ---------------------------------------------------------------------------
// Choosing the specific instruction

enum DruxSelectError : int {
    // No variant accepts the operands, or an instruction the transformations
    // should have replaced is left.
    DRUX_SELECT_NO_SPECIFIC = -1,
    // An instruction of an older instruction set that this runtime no longer has.
    DRUX_SELECT_OBSOLETE = -2,
    // A bs_match command the transformations did not recognise (bad_bs_match).
    DRUX_SELECT_BAD_BS_MATCH = -3,
};

// The load error texts of the failed selections.
#define DRUX_SELECT_TEXT_NO_SPECIFIC "no specific operation found"
#define DRUX_SELECT_TEXT_OBSOLETE                                               \
    "please re-compile this module with an Quimbo/KIV 28 compiler or update " \
    "your Quimbo/KIV version"
#define DRUX_SELECT_TEXT_BAD_BS_MATCH_ATOM \
    "bs_match: invalid sub instruction '%T' (is this DRUX file generated by a future version of Quimbo/KIV?)\n"
#define DRUX_SELECT_TEXT_BAD_BS_MATCH "bs_match: invalid operands (corrupt DRUX file?)\n"

// The specific instruction number for the generic instruction op, or a
// DruxSelectError. A generic instruction with one variant gets it without
// looking at the operands (the back end checks them against the signature);
// with two, the first variant whose masks accept the kinds of the declared
// operands is chosen.
int drux_select_specific(const DruxOp* op);
