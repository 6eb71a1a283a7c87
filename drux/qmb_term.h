// The term word: how every value of the language is laid out.
//
// A Term is one 64-bit word. Bits 0-1 are the primary tag:
//   0 header of a boxed object (never a term by itself)
//   1 list: address of a ConsCell + 1
//   2 boxed: address of the object's header word + 2
//   3 immediate: bits 0-3 give its first-level kind
//     0x3 local pid, 0x7 local port, 0xF small integer (value in bits 4-63),
//     0xB second-level immediate: bits 0-5 give its kind
//       0x0B atom (index in bits 6-63), 0x1B catch marker, 0x3B NIL;
//       0x2B is unused and never valid.
// Every object is 8-byte aligned; the word 0 is THE_NON_VALUE, which is never
// a term and means "no value" wherever a term is returned.
//
// A boxed object starts with a header word: bits 0-5 the subtag (its kind in
// bits 2-5), bits 6-63 the arity, which for most kinds counts the words that
// follow the header.
//
// The JIT relies on every bit pattern here: they must never change.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/qrts_base.h"
#include "drux/mem/qrts_literal_range.h"

typedef Uint Term;

// ---------------------------------------------------------------------------
// Primary tags

#define TAG_PRIMARY_SIZE 2
#define TAG_PRIMARY_MASK 0x3
#define TAG_PRIMARY_HEADER 0x0
#define TAG_PRIMARY_LIST 0x1
#define TAG_PRIMARY_BOXED 0x2
#define TAG_PRIMARY_IMMED1 0x3

#define TAG_PTR_MASK (~(Uint)TAG_PRIMARY_MASK)

#define THE_NON_VALUE ((Term)0)

// First-level immediates (bits 0-3)
#define TAG_IMMED1_SIZE 4
#define TAG_IMMED1_MASK 0xF
#define TAG_IMMED1_PID 0x3
#define TAG_IMMED1_PORT 0x7
#define TAG_IMMED1_IMMED2 0xB
#define TAG_IMMED1_SMALL 0xF

// Second-level immediates (bits 0-5)
#define TAG_IMMED2_SIZE 6
#define TAG_IMMED2_MASK 0x3F
#define TAG_IMMED2_ATOM 0x0B
#define TAG_IMMED2_CATCH 0x1B
#define TAG_IMMED2_NIL 0x3B

#define NIL ((Term)TAG_IMMED2_NIL)

QRTS_FORCE_INLINE Uint primary_tag(Term t) { return t & TAG_PRIMARY_MASK; }
QRTS_FORCE_INLINE bool is_value(Term t) { return t != THE_NON_VALUE; }
QRTS_FORCE_INLINE bool is_non_value(Term t) { return t == THE_NON_VALUE; }
QRTS_FORCE_INLINE bool is_header(Term t) { return primary_tag(t) == TAG_PRIMARY_HEADER; }
QRTS_FORCE_INLINE bool is_list(Term t) { return primary_tag(t) == TAG_PRIMARY_LIST; }
QRTS_FORCE_INLINE bool is_not_list(Term t) { return !is_list(t); }
QRTS_FORCE_INLINE bool is_boxed(Term t) { return primary_tag(t) == TAG_PRIMARY_BOXED; }
QRTS_FORCE_INLINE bool is_immed(Term t) { return primary_tag(t) == TAG_PRIMARY_IMMED1; }
QRTS_FORCE_INLINE bool is_nil(Term t) { return t == NIL; }
QRTS_FORCE_INLINE bool is_not_nil(Term t) { return t != NIL; }

// ---------------------------------------------------------------------------
// Small integers: a signed 60-bit value in bits 4-63 (word = value * 16 + 15).

#define SMALL_BITS 60
#define MAX_SMALL ((Sint)((Uint(1) << 59) - 1))
#define MIN_SMALL (-(Sint)(Uint(1) << 59))

QRTS_FORCE_INLINE bool is_small(Term t) { return (t & TAG_IMMED1_MASK) == TAG_IMMED1_SMALL; }
QRTS_FORCE_INLINE bool is_not_small(Term t) { return !is_small(t); }
QRTS_FORCE_INLINE bool is_both_small(Term a, Term b) { return ((a & b) & TAG_IMMED1_MASK) == TAG_IMMED1_SMALL; }
QRTS_FORCE_INLINE bool is_small_value(Sint v) { return v >= MIN_SMALL && v <= MAX_SMALL; }
constexpr Term make_small(Sint v) { return ((Uint)v << TAG_IMMED1_SIZE) | TAG_IMMED1_SMALL; }
QRTS_FORCE_INLINE Sint signed_val(Term t) { return (Sint)t >> TAG_IMMED1_SIZE; }
QRTS_FORCE_INLINE Uint unsigned_val(Term t) { return t >> TAG_IMMED1_SIZE; }

// ---------------------------------------------------------------------------
// Local pids and ports: bits 4-63 hold the identifier data as the process and
// port tables encode it.

QRTS_FORCE_INLINE bool is_internal_pid(Term t) { return (t & TAG_IMMED1_MASK) == TAG_IMMED1_PID; }
QRTS_FORCE_INLINE bool is_internal_port(Term t) { return (t & TAG_IMMED1_MASK) == TAG_IMMED1_PORT; }
QRTS_FORCE_INLINE Term make_internal_pid_data(Uint data) { return (data << TAG_IMMED1_SIZE) | TAG_IMMED1_PID; }
QRTS_FORCE_INLINE Term make_internal_port_data(Uint data) { return (data << TAG_IMMED1_SIZE) | TAG_IMMED1_PORT; }
QRTS_FORCE_INLINE Uint internal_pid_data(Term t) { return t >> TAG_IMMED1_SIZE; }
QRTS_FORCE_INLINE Uint internal_port_data(Term t) { return t >> TAG_IMMED1_SIZE; }

// ---------------------------------------------------------------------------
// Atoms and catch markers

QRTS_FORCE_INLINE bool is_atom(Term t) { return (t & TAG_IMMED2_MASK) == TAG_IMMED2_ATOM; }
QRTS_FORCE_INLINE bool is_not_atom(Term t) { return !is_atom(t); }
constexpr Term make_atom(Uint index) { return (index << TAG_IMMED2_SIZE) | TAG_IMMED2_ATOM; }
QRTS_FORCE_INLINE Uint atom_val(Term t) { return t >> TAG_IMMED2_SIZE; }

QRTS_FORCE_INLINE bool is_catch(Term t) { return (t & TAG_IMMED2_MASK) == TAG_IMMED2_CATCH; }
constexpr Term make_catch(Uint index) { return (index << TAG_IMMED2_SIZE) | TAG_IMMED2_CATCH; }
QRTS_FORCE_INLINE Uint catch_val(Term t) { return t >> TAG_IMMED2_SIZE; }

// ---------------------------------------------------------------------------
// Lists: a ConsCell of two words, head then tail. A cons cell never contains
// a header word.

struct ConsCell {
    Term head;
    Term tail;
};

QRTS_FORCE_INLINE Term make_list(const void* cell) { return (Uint)cell + TAG_PRIMARY_LIST; }
QRTS_FORCE_INLINE Term* list_val(Term t) { return (Term*)(t - TAG_PRIMARY_LIST); }
QRTS_FORCE_INLINE Term& CAR(Term* cell) { return cell[0]; }
QRTS_FORCE_INLINE Term& CDR(Term* cell) { return cell[1]; }
// Writes a cell at hp and returns the list term for it.
QRTS_FORCE_INLINE Term CONS(Term* hp, Term head, Term tail)
{
    hp[0] = head;
    hp[1] = tail;
    return make_list(hp);
}

// ---------------------------------------------------------------------------
// Boxed objects and header words

QRTS_FORCE_INLINE Term make_boxed(const Term* header) { return (Uint)header + TAG_PRIMARY_BOXED; }
QRTS_FORCE_INLINE Term* boxed_val(Term t) { return (Term*)(t - TAG_PRIMARY_BOXED); }
// The address of a list or boxed term, whichever it is.
QRTS_FORCE_INLINE Term* ptr_val(Term t) { return (Term*)(t & TAG_PTR_MASK); }

#define _TAG_HEADER_MASK 0x3F
#define _HEADER_SUBTAG_MASK 0x3C
#define _HEADER_ARITY_OFFS 6

// Subtags of the header word
#define ARITYVAL_SUBTAG 0x00
#define POS_BIG_SUBTAG 0x08
#define NEG_BIG_SUBTAG 0x0C
#define REF_SUBTAG 0x10
#define FUN_SUBTAG 0x14
#define FLOAT_SUBTAG 0x18
#define HEAP_BITS_SUBTAG 0x20
#define SUB_BITS_SUBTAG 0x24
#define BIN_REF_SUBTAG 0x28
#define MAP_SUBTAG 0x2C
#define EXTERNAL_PID_SUBTAG 0x30
#define EXTERNAL_PORT_SUBTAG 0x34
#define EXTERNAL_REF_SUBTAG 0x38

#define _BIG_TAG_MASK 0x3B
#define _BIG_SIGN_BIT 0x4
#define _BITSTRING_TAG_MASK 0x3B
#define _EXTERNAL_TAG_MASK 0x33

QRTS_FORCE_INLINE Uint header_subtag(Term h) { return h & _TAG_HEADER_MASK; }
QRTS_FORCE_INLINE Uint header_kind(Term h) { return h & _HEADER_SUBTAG_MASK; }
QRTS_FORCE_INLINE Uint header_arity_bits(Term h) { return h >> _HEADER_ARITY_OFFS; }
constexpr Term make_header(Uint arity, Uint subtag) { return (arity << _HEADER_ARITY_OFFS) | subtag; }
// The header of a boxed term.
QRTS_FORCE_INLINE Term boxed_header(Term t) { return *boxed_val(t); }
QRTS_FORCE_INLINE Uint boxed_subtag(Term t) { return header_subtag(boxed_header(t)); }

QRTS_FORCE_INLINE bool is_boxed_with(Term t, Uint subtag) { return is_boxed(t) && boxed_subtag(t) == subtag; }

// Tuples: header n << 6, then the n elements.
constexpr Term make_arityval(Uint n) { return make_header(n, ARITYVAL_SUBTAG); }
QRTS_FORCE_INLINE bool is_arity_value(Term h) { return header_subtag(h) == ARITYVAL_SUBTAG; }
QRTS_FORCE_INLINE Uint arityval(Term h) { return header_arity_bits(h); }
QRTS_FORCE_INLINE bool is_tuple(Term t) { return is_boxed_with(t, ARITYVAL_SUBTAG); }
QRTS_FORCE_INLINE Term* tuple_val(Term t) { return boxed_val(t); }
QRTS_FORCE_INLINE bool is_tuple_arity(Term t, Uint n) { return is_boxed(t) && boxed_header(t) == make_arityval(n); }

// Floats: header 0x58, then the IEEE 754 double in one word.
#define HEADER_FLONUM make_header(1, FLOAT_SUBTAG)
#define FLOAT_SIZE_OBJECT 2
QRTS_FORCE_INLINE bool is_float(Term t) { return is_boxed_with(t, FLOAT_SUBTAG); }
QRTS_FORCE_INLINE double float_val(Term t)
{
    double d;
    memcpy(&d, boxed_val(t) + 1, sizeof d);
    return d;
}
// Writes a float object at hp and returns its term.
QRTS_FORCE_INLINE Term make_float(Term* hp, double d)
{
    hp[0] = HEADER_FLONUM;
    memcpy(hp + 1, &d, sizeof d);
    return make_boxed(hp);
}

// Bignums: 0x08 | d << 6 (0x0C when negative), then d 64-bit digits, least
// significant first.
QRTS_FORCE_INLINE bool is_big_header(Term h) { return (h & _BIG_TAG_MASK) == POS_BIG_SUBTAG; }
QRTS_FORCE_INLINE bool is_big(Term t) { return is_boxed(t) && is_big_header(boxed_header(t)); }
QRTS_FORCE_INLINE bool big_header_is_negative(Term h) { return (h & _BIG_SIGN_BIT) != 0; }
constexpr Term make_pos_bignum_header(Uint digits) { return make_header(digits, POS_BIG_SUBTAG); }
constexpr Term make_neg_bignum_header(Uint digits) { return make_header(digits, NEG_BIG_SUBTAG); }
QRTS_FORCE_INLINE bool is_integer(Term t) { return is_small(t) || is_big(t); }
QRTS_FORCE_INLINE bool is_number(Term t) { return is_integer(t) || is_float(t); }

// Bitstrings: HeapBits and SubBits (a BinRef is never a term by itself: it is
// only reached through a SubBits).
QRTS_FORCE_INLINE bool is_bitstring_header(Term h) { return (h & _BITSTRING_TAG_MASK) == HEAP_BITS_SUBTAG; }
QRTS_FORCE_INLINE bool is_bitstring(Term t) { return is_boxed(t) && is_bitstring_header(boxed_header(t)); }

// Externals: pids, ports and references of other nodes.
QRTS_FORCE_INLINE bool is_external_header(Term h) { return (h & _EXTERNAL_TAG_MASK) == EXTERNAL_PID_SUBTAG; }
QRTS_FORCE_INLINE bool is_external(Term t) { return is_boxed(t) && is_external_header(boxed_header(t)); }
QRTS_FORCE_INLINE bool is_external_pid(Term t) { return is_boxed_with(t, EXTERNAL_PID_SUBTAG); }
QRTS_FORCE_INLINE bool is_external_port(Term t) { return is_boxed_with(t, EXTERNAL_PORT_SUBTAG); }
QRTS_FORCE_INLINE bool is_external_ref(Term t) { return is_boxed_with(t, EXTERNAL_REF_SUBTAG); }
QRTS_FORCE_INLINE bool is_pid(Term t) { return is_internal_pid(t) || is_external_pid(t); }
QRTS_FORCE_INLINE bool is_port(Term t) { return is_internal_port(t) || is_external_port(t); }

// Internal references, funs and maps (their objects are laid out below).
QRTS_FORCE_INLINE bool is_internal_ref(Term t) { return is_boxed_with(t, REF_SUBTAG); }
QRTS_FORCE_INLINE bool is_ref(Term t) { return is_internal_ref(t) || is_external_ref(t); }
QRTS_FORCE_INLINE bool is_any_fun(Term t) { return is_boxed_with(t, FUN_SUBTAG); }
QRTS_FORCE_INLINE bool is_map_header(Term h) { return header_subtag(h) == MAP_SUBTAG; }
QRTS_FORCE_INLINE bool is_map(Term t) { return is_boxed_with(t, MAP_SUBTAG); }
QRTS_FORCE_INLINE bool is_heap_bits(Term t) { return is_boxed_with(t, HEAP_BITS_SUBTAG); }
QRTS_FORCE_INLINE bool is_sub_bits(Term t) { return is_boxed_with(t, SUB_BITS_SUBTAG); }
QRTS_FORCE_INLINE bool is_bin_ref(Term t) { return is_boxed_with(t, BIN_REF_SUBTAG); }

// The words after a map header that are not terms (the size word of a
// flatmap or of a hashmap head): bits 8-15.
QRTS_FORCE_INLINE Uint map_header_extra_words(Term h) { return (h >> 8) & 0xFF; }

// How many words after a header word are not walked as terms by heap walks:
// map_header_extra_words for a map, 1 for a fun, otherwise the arity. (A tuple's arity
// counts elements, which are terms: walks treat tuples separately.)
QRTS_FORCE_INLINE Uint header_arity(Term h)
{
    if (header_subtag(h) == MAP_SUBTAG)
        return map_header_extra_words(h);
    if (header_kind(h) == FUN_SUBTAG)
        return 1;
    return header_arity_bits(h);
}

// Every header kind under its own name (the header word with arity 0).
#define _TAG_HEADER_ARITYVAL (TAG_PRIMARY_HEADER | ARITYVAL_SUBTAG)
#define _TAG_HEADER_POS_BIG (TAG_PRIMARY_HEADER | POS_BIG_SUBTAG)
#define _TAG_HEADER_NEG_BIG (TAG_PRIMARY_HEADER | NEG_BIG_SUBTAG)
#define _TAG_HEADER_REF (TAG_PRIMARY_HEADER | REF_SUBTAG)
#define _TAG_HEADER_FUN (TAG_PRIMARY_HEADER | FUN_SUBTAG)
#define _TAG_HEADER_FLOAT (TAG_PRIMARY_HEADER | FLOAT_SUBTAG)
#define _TAG_HEADER_HEAP_BITS (TAG_PRIMARY_HEADER | HEAP_BITS_SUBTAG)
#define _TAG_HEADER_SUB_BITS (TAG_PRIMARY_HEADER | SUB_BITS_SUBTAG)
#define _TAG_HEADER_BIN_REF (TAG_PRIMARY_HEADER | BIN_REF_SUBTAG)
#define _TAG_HEADER_MAP (TAG_PRIMARY_HEADER | MAP_SUBTAG)
#define _TAG_HEADER_EXTERNAL_PID (TAG_PRIMARY_HEADER | EXTERNAL_PID_SUBTAG)
#define _TAG_HEADER_EXTERNAL_PORT (TAG_PRIMARY_HEADER | EXTERNAL_PORT_SUBTAG)
#define _TAG_HEADER_EXTERNAL_REF (TAG_PRIMARY_HEADER | EXTERNAL_REF_SUBTAG)

// ---------------------------------------------------------------------------
// Objects that live outside every heap and are counted by the heap objects
// that refer to them. Their layouts are with their own modules.

struct Binary;           // reference-counted bitstring data (drux/bits/qrts_binary.h)
struct MagicBinary;      // a Binary that carries native data and a destructor
struct NodeEntry;        // the node an external identifier belongs to
struct qmb_fun_entry;    // the fun entry of a local fun (code tables)
struct export_;          // the export entry of an export fun (code tables)

// ---------------------------------------------------------------------------
// The off-heap list. Every heap that can hold a BinRef, an ExternalThing or a
// MagicRefThing (a process heap, a heap fragment, a message, a term-storage
// object, a literal area) has one OffHeap. Each of those three objects starts
// with its header, then the pointer to what it counts, then the list link, so
// a walk reads the third word as the link and the header to tell the kinds
// apart. An element holds exactly one reference count of its target; the
// list's owner releases the counts when the heap dies.

struct QrtsOffHeapHeader {
    Term thing_word;
    void* target;
    QrtsOffHeapHeader* next;
};

struct OffHeap {
    QrtsOffHeapHeader* first;
    // Words of off-heap Binary data reachable from the list, counted against
    // the owner's binary virtual heap.
    Uint64 overhead;
};

QRTS_FORCE_INLINE void qrts_offheap_link(OffHeap* oh, Term* obj)
{
    QrtsOffHeapHeader* h = (QrtsOffHeapHeader*)obj;
    h->next = oh->first;
    oh->first = h;
}

// ---------------------------------------------------------------------------
// Internal references: three 32-bit reference numbers after a marker word.
//   RefThing      0x90, then 0xFFFFFFFF and three numbers (3 words)
//   PidRefThing   0xD0, then 0xFFFFFFFF, three numbers and the pid as two
//                 32-bit halves, low half first (4 words)
//   MagicRefThing 0x90, then the MagicBinary pointer and the off-heap link;
//                 its numbers are kept in the MagicBinary.
// A RefThing and a MagicRefThing share the header; only a RefThing has
// 0xFFFFFFFF as its first 32-bit word (the low half of an aligned pointer
// never is).

#define QRTS_REF_NUMBERS 3
#define QRTS_PID_REF_NUMBERS 5
#define QRTS_REF_MARKER 0xFFFFFFFFu

struct RefThing {
    Term header;
    Uint32 marker;
    Uint32 num[QRTS_REF_NUMBERS];
};

struct PidRefThing {
    Term header;
    Uint32 marker;
    Uint32 num[QRTS_REF_NUMBERS];
    Uint32 pid[2];
};

struct MagicRefThing {
    Term header;
    MagicBinary* mb;
    QrtsOffHeapHeader* next;
};

#define REF_THING_SIZE (sizeof(RefThing) / sizeof(Uint))
#define PID_REF_THING_SIZE (sizeof(PidRefThing) / sizeof(Uint))
#define MAGIC_REF_THING_SIZE (sizeof(MagicRefThing) / sizeof(Uint))
#define REF_THING_HEADER make_header(REF_THING_SIZE - 1, REF_SUBTAG)
#define PID_REF_THING_HEADER make_header(PID_REF_THING_SIZE - 1, REF_SUBTAG)
#define MAGIC_REF_THING_HEADER make_header(MAGIC_REF_THING_SIZE - 1, REF_SUBTAG)

static_assert(REF_THING_SIZE == 3 && PID_REF_THING_SIZE == 4 && MAGIC_REF_THING_SIZE == 3);
static_assert(REF_THING_HEADER == 0x90 && PID_REF_THING_HEADER == 0xD0 && MAGIC_REF_THING_HEADER == 0x90);

QRTS_FORCE_INLINE bool is_ref_thing_header(Term h) { return h == REF_THING_HEADER; }
QRTS_FORCE_INLINE bool is_pid_ref_thing_header(Term h) { return h == PID_REF_THING_HEADER; }
// For an object with header 0x90.
QRTS_FORCE_INLINE bool is_magic_ref_thing(const Term* obj) { return ((const RefThing*)obj)->marker != QRTS_REF_MARKER; }
QRTS_FORCE_INLINE bool is_magic_ref_thing_with_hdr(const Term* obj)
{
    return obj[0] == MAGIC_REF_THING_HEADER && is_magic_ref_thing(obj);
}
QRTS_FORCE_INLINE bool is_internal_magic_ref(Term t)
{
    return is_boxed(t) && is_magic_ref_thing_with_hdr(boxed_val(t));
}
QRTS_FORCE_INLINE bool is_internal_pid_ref(Term t) { return is_boxed(t) && boxed_header(t) == PID_REF_THING_HEADER; }
// The pid inside a reference that carries its creator's pid (an alias).
QRTS_FORCE_INLINE Term qrts_pid_ref_pid(Term ref)
{
    const PidRefThing* prt = (const PidRefThing*)boxed_val(ref);
    return (Term)prt->pid[0] | ((Term)prt->pid[1] << 32);
}

// ---------------------------------------------------------------------------
// Funs: 0x14 | arity << 8 | environment size << 16 | kind << 24, then the
// fun entry (kind 0, a local fun) or the export entry (kind 1, an export fun,
// whose environment is empty), then the environment terms. The object takes
// environment size + 2 words.

#define FUN_KIND_LOCAL 0
#define FUN_KIND_EXPORT 1
#define _HEADER_FUN_ARITY_OFFS 8
#define _HEADER_FUN_ENV_SIZE_OFFS 16
#define _HEADER_FUN_KIND_OFFS 24
#define FUN_HEADER_SIZE 2

struct FunThing {
    Term thing_word;
    union {
        qmb_fun_entry* fe;
        export_* ep;
    } entry;
    Term env[];
};

constexpr Term make_fun_header(Uint arity, Uint env_size, Uint kind)
{
    return FUN_SUBTAG | (arity << _HEADER_FUN_ARITY_OFFS) | (env_size << _HEADER_FUN_ENV_SIZE_OFFS) |
           (kind << _HEADER_FUN_KIND_OFFS);
}
constexpr Term make_export_fun_header(Uint arity) { return make_fun_header(arity, 0, FUN_KIND_EXPORT); }
QRTS_FORCE_INLINE Uint fun_header_arity(Term h) { return (h >> _HEADER_FUN_ARITY_OFFS) & 0xFF; }
QRTS_FORCE_INLINE Uint fun_header_env_size(Term h) { return (h >> _HEADER_FUN_ENV_SIZE_OFFS) & 0xFF; }
QRTS_FORCE_INLINE Uint fun_header_kind(Term h) { return h >> _HEADER_FUN_KIND_OFFS; }
QRTS_FORCE_INLINE bool is_local_fun_header(Term h) { return fun_header_kind(h) == FUN_KIND_LOCAL; }
QRTS_FORCE_INLINE FunThing* fun_val(Term t) { return (FunThing*)boxed_val(t); }
QRTS_FORCE_INLINE bool is_local_fun(Term t) { return is_any_fun(t) && is_local_fun_header(boxed_header(t)); }
QRTS_FORCE_INLINE bool is_export_fun(Term t) { return is_any_fun(t) && !is_local_fun_header(boxed_header(t)); }

// ---------------------------------------------------------------------------
// Bitstrings (drux/bits/qrts_binary.h has the operations).
//   HeapBits: ((1 + w) << 6) | 0x20, the size in bits, then w data words
//             holding the bytes in order (at most 512 bits).
//   SubBits:  0x124, then the base word (data address rounded down to a
//             multiple of 4, base flags in bits 0-1), the start and end bit
//             offsets and the original (the BinRef or HeapBits that keeps the
//             data alive).
//   BinRef:   0xA8, then the Binary and the off-heap link; never a bitstring
//             term by itself.

struct HeapBits {
    Term thing_word;
    Uint size;  // in bits
    Uint data[];
};

struct SubBits {
    Term thing_word;
    Uint base_flags;
    Uint start;
    Uint end;
    Term orig;
};

struct BinRef {
    Term thing_word;
    Binary* val;
    QrtsOffHeapHeader* next;
};

#define QRTS_HEAP_BITS_LIMIT 512  // the largest HeapBits, in bits
#define QRTS_HEAP_BITS_LIMIT_BYTES (QRTS_HEAP_BITS_LIMIT / 8)
#define SUB_BITS_SIZE (sizeof(SubBits) / sizeof(Uint))
#define BIN_REF_SIZE (sizeof(BinRef) / sizeof(Uint))
#define HEADER_SUB_BITS make_header(SUB_BITS_SIZE - 1, SUB_BITS_SUBTAG)
#define HEADER_BIN_REF make_header(BIN_REF_SIZE - 1, BIN_REF_SUBTAG)
// A Binary seen through a SubBits over a new BinRef.
#define QRTS_REFC_BITS_SIZE (SUB_BITS_SIZE + BIN_REF_SIZE)

static_assert(SUB_BITS_SIZE == 5 && BIN_REF_SIZE == 3);
// Generated code builds HeapBits and reads and writes match contexts at these
// offsets.
static_assert(offsetof(HeapBits, size) == 8 && offsetof(HeapBits, data) == 16);
static_assert(offsetof(SubBits, base_flags) == 8 && offsetof(SubBits, start) == 16 && offsetof(SubBits, end) == 24 &&
              offsetof(SubBits, orig) == 32);
static_assert(HEADER_SUB_BITS == 0x124 && HEADER_BIN_REF == 0xA8);

// The base flags of a SubBits (bits 0-1 of its base word). Every reader
// fetches the data address by them (drux/bits/qrts_bits.h): with bit 1 set the
// data belong to a writable Binary that an append may move, and the address
// is read from the Binary instead.
#define QRTS_SUB_BITS_PLAIN 0x0          // a plain view
#define QRTS_SUB_BITS_MATCH_CONTEXT 0x1  // a bit-syntax match context
#define QRTS_SUB_BITS_VOLATILE 0x2       // a view of a writable Binary
#define QRTS_SUB_BITS_APPENDABLE 0x3     // the appendable view of the latest append
#define QRTS_SUB_BITS_FLAGS_MASK 0x3

QRTS_FORCE_INLINE Uint heap_bits_data_words(Uint bits) { return (bits + 63) / 64; }
// Words of a HeapBits of that many bits, header included.
QRTS_FORCE_INLINE Uint heap_bits_size(Uint bits) { return 2 + heap_bits_data_words(bits); }
QRTS_FORCE_INLINE Term header_heap_bits(Uint bits) { return make_header(1 + heap_bits_data_words(bits), HEAP_BITS_SUBTAG); }
QRTS_FORCE_INLINE HeapBits* heap_bits_val(Term t) { return (HeapBits*)boxed_val(t); }
QRTS_FORCE_INLINE SubBits* sub_bits_val(Term t) { return (SubBits*)boxed_val(t); }
QRTS_FORCE_INLINE BinRef* bin_ref_val(Term t) { return (BinRef*)boxed_val(t); }

// ---------------------------------------------------------------------------
// Maps (drux/term/qrts_map.h has their representation).
// Header bits 6-7 are the map kind (0 flatmap, 1 hashmap inner node, 2 hashmap
// head in array form, 3 hashmap head in bitmap form), bits 8-15 count the
// words after the header that are not terms (the size word of a flatmap and of
// both head forms), bits 16-31 are the child bitmap of hashmap nodes.
//   flatmap        0x12C, then the size, the keys tuple, the values
//   head, array    0xFFFF01AC, then the map size, then 16 children
//   head, bitmap   bitmap << 16 | 0x1EC, then the map size, one child per bit
//   inner node     bitmap << 16 | 0x6C, then one child per bit

#define _HEADER_MAP_SUBTAG_MASK 0xFC
#define _HEADER_MAP_HASHMAP_HEAD_MASK 0xBC
#define HAMT_SUBTAG_HEAD_FLATMAP 0x2C
#define HAMT_SUBTAG_NODE_BITMAP 0x6C
#define HAMT_SUBTAG_HEAD_ARRAY 0xAC
#define HAMT_SUBTAG_HEAD_BITMAP 0xEC
#define _HEADER_MAP_SIZE_WORDS (Uint(1) << 8)
#define MAP_SMALL_MAP_LIMIT 32

#define MAP_HEADER_FLATMAP (_HEADER_MAP_SIZE_WORDS | HAMT_SUBTAG_HEAD_FLATMAP)
#define MAP_HEADER_HAMT_HEAD_ARRAY ((Uint(0xFFFF) << 16) | _HEADER_MAP_SIZE_WORDS | HAMT_SUBTAG_HEAD_ARRAY)
constexpr Term make_hashmap_head_bitmap_header(Uint bitmap)
{
    return (bitmap << 16) | _HEADER_MAP_SIZE_WORDS | HAMT_SUBTAG_HEAD_BITMAP;
}
constexpr Term make_hashmap_node_header(Uint bitmap) { return (bitmap << 16) | HAMT_SUBTAG_NODE_BITMAP; }
QRTS_FORCE_INLINE Uint map_header_kind_subtag(Term h) { return h & _HEADER_MAP_SUBTAG_MASK; }
QRTS_FORCE_INLINE Uint hashmap_header_bitmap(Term h) { return (h >> 16) & 0xFFFF; }
QRTS_FORCE_INLINE bool is_flatmap_header(Term h) { return map_header_kind_subtag(h) == HAMT_SUBTAG_HEAD_FLATMAP; }
QRTS_FORCE_INLINE bool is_hashmap_head_header(Term h)
{
    return (h & _HEADER_MAP_HASHMAP_HEAD_MASK) == HAMT_SUBTAG_HEAD_ARRAY;
}
QRTS_FORCE_INLINE bool is_hashmap_node_header(Term h) { return map_header_kind_subtag(h) == HAMT_SUBTAG_NODE_BITMAP; }
QRTS_FORCE_INLINE bool is_flatmap(Term t) { return is_boxed(t) && is_flatmap_header(boxed_header(t)); }
QRTS_FORCE_INLINE bool is_hashmap(Term t) { return is_boxed(t) && is_hashmap_head_header(boxed_header(t)); }

static_assert(MAP_HEADER_FLATMAP == 0x12C && MAP_HEADER_HAMT_HEAD_ARRAY == 0xFFFF01AC);

struct Flatmap {
    Term thing_word;
    Uint size;
    Term keys;  // a tuple of the size's arity
    Term values[];
};

#define FLATMAP_HEAD_SIZE (sizeof(Flatmap) / sizeof(Uint))

QRTS_FORCE_INLINE Flatmap* flatmap_val(Term t) { return (Flatmap*)boxed_val(t); }
// Number of children of a hashmap node or head (popcount of the bitmap).
QRTS_FORCE_INLINE Uint hashmap_header_children(Term h) { return (Uint)__builtin_popcount((unsigned)hashmap_header_bitmap(h)); }

// ---------------------------------------------------------------------------
// Identifiers of other nodes (ExternalThing): header, the NodeEntry of the
// node and creation, the off-heap link, then the data words:
//   pid   0xF0, one word: the number in the low 32 bits, the serial above
//   port  0xF4, one word: the 64-bit port number
//   ref   0x38 | (2 + k) << 6, k words: a 32-bit count of reference numbers,
//         then the 32-bit numbers
// While an ExternalThing exists it holds one reference count of its NodeEntry.

struct ExternalThing {
    Term header;
    NodeEntry* node;
    QrtsOffHeapHeader* next;
    Uint data[];
};

#define EXTERNAL_THING_HEAD_SIZE (sizeof(ExternalThing) / sizeof(Uint))
#define EXTERNAL_PID_HEADER make_header(EXTERNAL_THING_HEAD_SIZE - 1 + 1, EXTERNAL_PID_SUBTAG)
#define EXTERNAL_PORT_HEADER make_header(EXTERNAL_THING_HEAD_SIZE - 1 + 1, EXTERNAL_PORT_SUBTAG)
#define EXTERNAL_PID_SIZE (EXTERNAL_THING_HEAD_SIZE + 1)
#define EXTERNAL_PORT_SIZE (EXTERNAL_THING_HEAD_SIZE + 1)
// Data words of an external reference with n reference numbers.
QRTS_FORCE_INLINE Uint external_ref_data_words(Uint n) { return (1 + n + 1) / 2; }
QRTS_FORCE_INLINE Term make_external_ref_header(Uint data_words)
{
    return make_header(EXTERNAL_THING_HEAD_SIZE - 1 + data_words, EXTERNAL_REF_SUBTAG);
}
QRTS_FORCE_INLINE ExternalThing* external_thing_ptr(Term t) { return (ExternalThing*)boxed_val(t); }

static_assert(EXTERNAL_PID_HEADER == 0xF0 && EXTERNAL_PORT_HEADER == 0xF4);

// ---------------------------------------------------------------------------
// Heap fragments: heap words of a process outside its main heap. A process
// keeps its fragments in a list, newest first, and the total of their used
// words; the next garbage collection moves them into the heap.

struct HeapFragment {
    HeapFragment* next;
    OffHeap off_heap;
    Uint alloc_size;  // words
    Uint used_size;   // words, never above alloc_size
    Term mem[];
};

#define HEAP_FRAGMENT_HEAD_WORDS (sizeof(HeapFragment) / sizeof(Uint))
static_assert(HEAP_FRAGMENT_HEAD_WORDS == 5);

// ---------------------------------------------------------------------------
// Literals (drux/mem/qrts_literal_range.h): a list or boxed term whose object
// lies in the literal range is shared by all processes and never changes.

QRTS_FORCE_INLINE bool qrts_is_literal(Term t) { return !is_immed(t) && qrts_is_literal_ptr(ptr_val(t)); }

// ---------------------------------------------------------------------------
// Type codes. tag_val_def maps a term to the code on which the term order,
// mixed arithmetic (left code * 32 + right code), hashing and printing
// dispatch. Header words, catch markers, the unused immediate 0x2B and unused
// subtags have no code: asking for one fails the assertion "tag_val_def
// error".

#define QRTS_TAG_VAL_DEF_LIST(X) \
    X(BINARY_DEF, 0)             \
    X(LIST_DEF, 1)               \
    X(NIL_DEF, 2)                \
    X(MAP_DEF, 3)                \
    X(TUPLE_DEF, 4)              \
    X(PID_DEF, 5)                \
    X(EXTERNAL_PID_DEF, 6)       \
    X(PORT_DEF, 7)               \
    X(EXTERNAL_PORT_DEF, 8)      \
    X(FUN_DEF, 10)               \
    X(REF_DEF, 11)               \
    X(EXTERNAL_REF_DEF, 12)      \
    X(ATOM_DEF, 13)              \
    X(FLOAT_DEF, 14)             \
    X(BIG_DEF, 15)               \
    X(SMALL_DEF, 16)             \
    X(BIN_REF_DEF, 17)

enum QrtsTagValDef : Uint {
#define QRTS_TVD_X(name, code) name = code,
    QRTS_TAG_VAL_DEF_LIST(QRTS_TVD_X)
#undef QRTS_TVD_X
};

#define QRTS_NO_TAG_VAL_DEF 0xFF
// Indexed by subtag >> 2; QRTS_NO_TAG_VAL_DEF for the unused subtags.
extern const byte qrts_boxed_tag_val_def[16];

QRTS_NORETURN void qrts_tag_val_def_error(void);

QRTS_FORCE_INLINE Uint tag_val_def(Term t)
{
    switch (primary_tag(t)) {
    case TAG_PRIMARY_LIST:
        return LIST_DEF;
    case TAG_PRIMARY_BOXED: {
        Uint code = qrts_boxed_tag_val_def[header_kind(boxed_header(t)) >> 2];
        if (QRTS_LIKELY(code != QRTS_NO_TAG_VAL_DEF))
            return code;
        break;
    }
    case TAG_PRIMARY_IMMED1:
        switch (t & TAG_IMMED1_MASK) {
        case TAG_IMMED1_PID:
            return PID_DEF;
        case TAG_IMMED1_PORT:
            return PORT_DEF;
        case TAG_IMMED1_SMALL:
            return SMALL_DEF;
        default:
            switch (t & TAG_IMMED2_MASK) {
            case TAG_IMMED2_ATOM:
                return ATOM_DEF;
            case TAG_IMMED2_NIL:
                return NIL_DEF;
            }
        }
        break;
    }
    qrts_tag_val_def_error();
}

// The name of a term's representation, as the built-in function
// qrts_internal:term_type/1 reports it ("list", "tuple", "fixnum", ...).
// A word that is no valid term ends the runtime with "term_type: Invalid tag".
const char* qrts_term_type_name(Term t);

struct process;
// The built-in function qrts_internal:term_type/1: the term-type atom of its
// argument.
Term qrts_internal_term_type_1(process* p, Term* args, const void* I = nullptr);

// Start-up hook of the term layer: nothing to set up.
void qrts_term_init(void);
