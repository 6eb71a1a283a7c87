// The term layout's tables: type codes, term-type names, and the read-only
// constants through which external debugger scripts decode terms.
#include "drux/qmb_term.h"

#include <cstring>

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_local_ids.h"
#include "sys/posix/qrts_exit.h"

// The codings of local identifiers, published by the process and port
// tables when they are made.
QrtsPTabIdCoding qrts_pid_coding QRTS_LOW_WRITE;
QrtsPTabIdCoding qrts_port_coding QRTS_LOW_WRITE;

// Entry i belongs to the header subtag 4 * i, the value in the margin, so a map with subtag 0x2C
// is entry 11 and the order must follow the subtag values. Several subtags share a code: both
// bignum signs give BIG_DEF, and HeapBits and SubBits both give BINARY_DEF. Code that needs the
// sign or the storage form must therefore read the header again.
const byte qrts_boxed_tag_val_def[16] = {
    TUPLE_DEF,           // 0x00 tuple
    QRTS_NO_TAG_VAL_DEF, // 0x04
    BIG_DEF,             // 0x08 positive bignum
    BIG_DEF,             // 0x0C negative bignum
    REF_DEF,             // 0x10 internal reference
    FUN_DEF,             // 0x14 fun
    FLOAT_DEF,           // 0x18 float
    QRTS_NO_TAG_VAL_DEF, // 0x1C
    BINARY_DEF,          // 0x20 HeapBits
    BINARY_DEF,          // 0x24 SubBits
    BIN_REF_DEF,         // 0x28 BinRef
    MAP_DEF,             // 0x2C map
    EXTERNAL_PID_DEF,    // 0x30 external pid
    EXTERNAL_PORT_DEF,   // 0x34 external port
    EXTERNAL_REF_DEF,    // 0x38 external reference
    QRTS_NO_TAG_VAL_DEF, // 0x3C
};

// __FILE__ and __LINE__ expand in this body, so the place reported is this function whoever called
// it; the caller has to be found from the stack.
void qrts_tag_val_def_error(void)
{
    qmb_assert_error("tag_val_def error", "tag_val_def", __FILE__, __LINE__);
}

// Names of the boxed kinds by subtag >> 2; null where the name depends on more
// than the subtag (funs, maps) or the subtag is unused.
static const char* const qrts_boxed_type_names[16] = {
    "tuple",       nullptr,         "bignum",       "bignum",        "reference", nullptr,
    "hfloat",      nullptr,         "heap_binary",  "sub_binary",    "refc_binary", nullptr,
    "external_pid", "external_port", "external_reference", nullptr,
};

// Ends the runtime with the offending word in hex. The word is the header for a boxed term and the
// term itself otherwise, so the printed number must be read accordingly. Because it does not
// return, qrts_term_type_name needs no value to give back after calling it.
QRTS_NORETURN static void qrts_term_type_invalid(Term word)
{
    qrts_exit(QRTS_EXIT_ABORT, "term_type: Invalid tag (0x%lX)\n", (unsigned long)word);
}

// Narrows the kind in steps: the primary tag first, then the header's subtag for a boxed term or
// the wider immediate masks for an immediate. The result is a string literal, never null and not
// to be freed; a word that fits no kind ends the runtime instead. The names show the
// representation, so a local pid is "pid" while one from another node is "external_pid".
const char* qrts_term_type_name(Term t)
{
    // A bare header word has no case here and so reaches the failing call after the switch.
    switch (primary_tag(t)) {
    case TAG_PRIMARY_LIST:
        return "list";
    case TAG_PRIMARY_BOXED: {
        // This reads through the pointer, so a boxed term must still point at a live object.
        Term h = boxed_header(t);
        Uint kind = header_kind(h);
        // Funs and maps must be settled before the table lookup: their entries (0x14 >> 2 = 5 and
        // 0x2C >> 2 = 11) are null, and a null name ends the runtime.
        if (kind == FUN_SUBTAG)
            return is_local_fun_header(h) ? "fun" : "export";
        if (kind == MAP_SUBTAG) {
            if (is_flatmap_header(h))
                return "flatmap";
            // Inner nodes of a hashmap carry the map subtag too, but only a head stands for a
            // whole map.
            return is_hashmap_head_header(h) ? "hashmap" : "hashmap_node";
        }
        // A float has subtag 0x18, and 0x18 >> 2 = 6 selects "hfloat". With funs and maps gone,
        // null is left only for the unused subtags 0x04, 0x1C and 0x3C.
        const char* name = qrts_boxed_type_names[kind >> 2];
        if (!name)
            qrts_term_type_invalid(h);
        return name;
    }
    case TAG_PRIMARY_IMMED1:
        switch (t & TAG_IMMED1_MASK) {
        case TAG_IMMED1_PID:
            return "pid";
        case TAG_IMMED1_PORT:
            return "port";
        case TAG_IMMED1_SMALL:
            return "fixnum";
        }
        // None of the first-level tags matched, so the word can only belong to the group that the
        // second-level mask tells apart.
        switch (t & TAG_IMMED2_MASK) {
        case TAG_IMMED2_ATOM:
            return "atom";
        case TAG_IMMED2_CATCH:
            return "catch";
        case TAG_IMMED2_NIL:
            return "nil";
        }
        break;
    }
    // Reached by a header word or by an immediate whose tag matches neither mask.
    qrts_term_type_invalid(t);
}

// Takes the term from args[0] and gives its representation name as an atom. An atom is an
// immediate, so the result needs no heap words.
Term qrts_internal_term_type_1(process* p, Term* args, const void* I)
{
    const char* name = qrts_term_type_name(args[0]);
    // The names come from a fixed set of literals, so however often this runs, it can add only a
    // bounded number of atoms.
    return am_atom_put(name, (Sint)strlen(name));
}

// ---------------------------------------------------------------------------
// Debugger constants. External debugger scripts read these symbols from the
// executable to decode terms without the runtime's headers; their names,
// widths and values are an interface. They live in this file together with
// qrts_term_init, which start-up calls, so that linking the runtime always
// brings them into the executable.

#define QRTS_QTP_WORDS(X)                                           \
    X(qtp_ref_header, REF_THING_HEADER)                             \
    X(qtp_magic_ref_header, MAGIC_REF_THING_HEADER)                 \
    X(qtp_pid_ref_header, PID_REF_THING_HEADER)                     \
    X(qtp_the_non_value, THE_NON_VALUE)                             \
    X(qtp_ptr_mask, TAG_PTR_MASK)                                   \
    X(qtp_tag_literal_ptr, 0)                                       \
    X(qtp_hole_marker, 0)                                           \
    X(qtp_big_tag_mask, _BIG_TAG_MASK)                              \
    X(qtp_bitstring_tag_mask, _BITSTRING_TAG_MASK)                  \
    X(qtp_big_sign_bit, _BIG_SIGN_BIT)                              \
    X(qtp_external_tag_mask, _EXTERNAL_TAG_MASK)                    \
    X(qtp_tag_header_mask, _TAG_HEADER_MASK)                        \
    X(qtp_header_subtag_mask, _HEADER_SUBTAG_MASK)                  \
    X(qtp_header_arity_offs, _HEADER_ARITY_OFFS)                    \
    X(qtp_header_fun_env_size_offs, _HEADER_FUN_ENV_SIZE_OFFS)      \
    X(qtp_header_fun_kind_offs, _HEADER_FUN_KIND_OFFS)              \
    X(qtp_tag_primary_size, TAG_PRIMARY_SIZE)                       \
    X(qtp_tag_primary_mask, TAG_PRIMARY_MASK)                       \
    X(qtp_tag_immed1_size, TAG_IMMED1_SIZE)                         \
    X(qtp_tag_immed1_mask, TAG_IMMED1_MASK)                         \
    X(qtp_tag_immed2_size, TAG_IMMED2_SIZE)                         \
    X(qtp_tag_immed2_mask, TAG_IMMED2_MASK)                         \
    X(qtp_header_map_subtag_mask, _HEADER_MAP_SUBTAG_MASK)          \
    X(qtp_header_map_hashmap_head_mask, _HEADER_MAP_HASHMAP_HEAD_MASK) \
    X(qtp_map_subtag_head_flatmap, HAMT_SUBTAG_HEAD_FLATMAP)        \
    X(qtp_map_subtag_node_bitmap, HAMT_SUBTAG_NODE_BITMAP)          \
    X(qtp_map_subtag_head_array, HAMT_SUBTAG_HEAD_ARRAY)            \
    X(qtp_map_subtag_head_bitmap, HAMT_SUBTAG_HEAD_BITMAP)          \
    X(qtp_tag_primary_header, TAG_PRIMARY_HEADER)                   \
    X(qtp_tag_primary_list, TAG_PRIMARY_LIST)                       \
    X(qtp_tag_primary_boxed, TAG_PRIMARY_BOXED)                     \
    X(qtp_tag_primary_immed1, TAG_PRIMARY_IMMED1)                   \
    X(qtp_tag_immed1_pid, TAG_IMMED1_PID)                           \
    X(qtp_tag_immed1_port, TAG_IMMED1_PORT)                         \
    X(qtp_tag_immed1_immed2, TAG_IMMED1_IMMED2)                     \
    X(qtp_tag_immed1_small, TAG_IMMED1_SMALL)                       \
    X(qtp_tag_immed2_atom, TAG_IMMED2_ATOM)                         \
    X(qtp_tag_immed2_catch, TAG_IMMED2_CATCH)                       \
    X(qtp_tag_immed2_nil, TAG_IMMED2_NIL)                           \
    X(qtp_arityval_subtag, ARITYVAL_SUBTAG)                         \
    X(qtp_pos_big_subtag, POS_BIG_SUBTAG)                           \
    X(qtp_neg_big_subtag, NEG_BIG_SUBTAG)                           \
    X(qtp_ref_subtag, REF_SUBTAG)                                   \
    X(qtp_fun_subtag, FUN_SUBTAG)                                   \
    X(qtp_float_subtag, FLOAT_SUBTAG)                               \
    X(qtp_heap_bits_subtag, HEAP_BITS_SUBTAG)                       \
    X(qtp_sub_bits_subtag, SUB_BITS_SUBTAG)                         \
    X(qtp_bin_ref_subtag, BIN_REF_SUBTAG)                           \
    X(qtp_map_subtag, MAP_SUBTAG)                                   \
    X(qtp_external_pid_subtag, EXTERNAL_PID_SUBTAG)                 \
    X(qtp_external_port_subtag, EXTERNAL_PORT_SUBTAG)               \
    X(qtp_external_ref_subtag, EXTERNAL_REF_SUBTAG)                 \
    X(qtp_tag_header_arityval, _TAG_HEADER_ARITYVAL)                \
    X(qtp_tag_header_fun, _TAG_HEADER_FUN)                          \
    X(qtp_tag_header_pos_big, _TAG_HEADER_POS_BIG)                  \
    X(qtp_tag_header_neg_big, _TAG_HEADER_NEG_BIG)                  \
    X(qtp_tag_header_float, _TAG_HEADER_FLOAT)                      \
    X(qtp_tag_header_ref, _TAG_HEADER_REF)                          \
    X(qtp_tag_header_bin_ref, _TAG_HEADER_BIN_REF)                  \
    X(qtp_tag_header_heap_bits, _TAG_HEADER_HEAP_BITS)              \
    X(qtp_tag_header_sub_bits, _TAG_HEADER_SUB_BITS)                \
    X(qtp_tag_header_external_pid, _TAG_HEADER_EXTERNAL_PID)        \
    X(qtp_tag_header_external_port, _TAG_HEADER_EXTERNAL_PORT)      \
    X(qtp_tag_header_external_ref, _TAG_HEADER_EXTERNAL_REF)        \
    X(qtp_tag_header_map, _TAG_HEADER_MAP)

// Apart from the two reference counts, which follow the headers, these are plain literals. Nothing
// derives them from the build settings, so a build that differs in one of them needs its entry
// edited by hand.
#define QRTS_QTP_INTS(X)              \
    X(qtp_smp_compiled, 1)            \
    X(qtp_thread_compiled, 1)         \
    X(qtp_kernel_poll_support, 1)     \
    X(qtp_arch_bits, 64)              \
    X(qtp_druxasm, 1)                 \
    X(qtp_debug_compiled, 0)          \
    X(qtp_lock_count, 0)              \
    X(qtp_lock_check, 0)              \
    X(qtp_endianness, -1)             \
    X(qtp_ref_numbers, QRTS_REF_NUMBERS) \
    X(qtp_pid_ref_numbers, QRTS_PID_REF_NUMBERS)

// Each text becomes an array with its closing zero byte, so "28" takes three bytes.
#define QRTS_QTP_TEXTS(X)            \
    X(qtp_qrts_version, "16.3.1")    \
    X(qtp_kiv_release, "28")         \
    X(qtp_arch, "aarch64-apple-darwin")

extern "C" {
// A const at namespace scope has internal linkage in C++; extern makes the symbol visible, and the
// surrounding extern "C" keeps its name unmangled. The used attribute keeps the compiler from
// dropping a constant that no code refers to. The cast gives each word the same 64-bit width,
// whatever type the tag macro has.
#define QRTS_QTP_WORD(name, value) __attribute__((used)) extern const Uint64 name = (Uint64)(value);
// These are plain ints, narrower than the word constants, so a reader must fetch them with the
// width of int.
#define QRTS_QTP_INT(name, value) __attribute__((used)) extern const int name = (value);
// An array and not a pointer: the symbol's address is the text itself, with no pointer to follow
// first.
#define QRTS_QTP_TEXT(name, value) __attribute__((used)) extern const char name[] = value;
// Each list entry turns into one definition here. A new constant needs only an entry in the list
// of its width, while renaming one or moving it to another list changes what the scripts see.
QRTS_QTP_WORDS(QRTS_QTP_WORD)
QRTS_QTP_INTS(QRTS_QTP_INT)
QRTS_QTP_TEXTS(QRTS_QTP_TEXT)
#undef QRTS_QTP_WORD
#undef QRTS_QTP_INT
#undef QRTS_QTP_TEXT
}

// Does nothing when it runs. A linker takes an object file out of an archive only when something
// refers to a symbol in it, and the call from start-up is that reference, so the function must
// stay defined in this file and not move inline into a header.
void qrts_term_init(void) {}
