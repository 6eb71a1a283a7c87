// The external term format: the one byte encoding of terms for everything
// that leaves a heap as bytes (term_to_binary and binary_to_term,
// distribution messages, compressed term-table objects, module literals,
// port_call, the native-function API), its encoder and its decoder.
//
// Framing. Every multi-byte integer is big-endian. A standalone encoding is
// the version byte EXT_VERSION followed by exactly one tagged term. Other
// framings:
//   compressed   131, EXT_COMPRESSED, uncompressed size (4 bytes), a zlib
//                stream of one tagged term (drux/dist/qrts_ext_compress.h);
//   node-local   131, EXT_LOCAL, a 4-byte hash, one tagged term in which this
//                node's pids, ports and references carry EXT_NIL as node name
//                and creation 0; the hash is the block hash, seeded with this
//                node instance's seed, of every byte after the hash field, so
//                only the instance that made it decodes it;
//   internal     no version byte; one tagged term that may use the internal
//                tags 73..78 (atom indices and raw pointers). Term tables
//                keep compressed objects this way; the bytes never leave the
//                node and live no longer than the object;
//   distribution a distribution header instead of the version byte.
//
// Both directions are two passes. The encoder sizes the term (an upper bound,
// which also fills a distribution message's atom cache map), then writes it
// without bounds checks. The decoder checks the bytes and counts the heap
// words, then builds the term, which may still refuse the data (unknown
// atoms in safe mode, bad pids, duplicate map keys) and then undoes
// everything it built. Every pass walks without recursion and can run in
// budget slices, keeping its state in a context between calls.
#pragma once

#include <sys/uio.h>

#include "drux/bits/qrts_binary.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_block_hash.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_stacks.h"

struct DistEntry;
struct QrtsMonLinkDist;

// ---------------------------------------------------------------------------
// Tags

#define EXT_VERSION 131

// X(name, value). Tags marked "read" are accepted but never written; the
// internal tags only in the internal variant (74, 76 and 78 carry raw
// pointers and are refused everywhere else).
#define QRTS_EXT_TAG_LIST(X)                                                                   \
    X(EXT_FLOAT64, 70)                /* IEEE 754 binary64 */                                  \
    X(EXT_INTERNAL_ATOM16, 73)        /* atom index, 2 bytes */                                \
    X(EXT_INTERNAL_BINARY_REF, 74)    /* internal: an off-heap binary handle */                \
    X(EXT_INTERNAL_ATOM24, 75)        /* atom index, 3 bytes */                                \
    X(EXT_INTERNAL_BITSTRING_REF, 76) /* internal: a bit range and its binary handle */        \
    X(EXT_BITSTRING, 77)              /* Len (4), Bits (1), data */                            \
    X(EXT_INTERNAL_MAGIC_REF, 78)     /* internal: a magic reference */                        \
    X(EXT_COMPRESSED, 80)             /* after the version byte only */                        \
    X(ATOM_CACHE_REF, 82)             /* index (1) into the header's atoms */                  \
    X(EXT_PID, 88)                    /* Node, ID (4), Serial (4), Creation (4) */             \
    X(EXT_PORT, 89)                   /* read: Node, ID (4), Creation (4) */                   \
    X(EXT_REF, 90)                    /* Len (2), Node, Creation (4), Len x ID (4) */          \
    X(EXT_UINT8, 97)                                                                           \
    X(EXT_INT32, 98)                                                                           \
    X(EXT_FLOAT_TEXT, 99)             /* 31 bytes of "%.20e" text, zero-padded */              \
    X(EXT_ATOM_LATIN1, 100)           /* Len (2), Latin-1 text */                              \
    X(EXT_REF_V1, 101)                /* read: Node, ID (4), Creation (1) */                   \
    X(EXT_PORT_V1, 102)               /* read: Node, ID (4), Creation (1) */                   \
    X(EXT_PID_V1, 103)                /* read: Node, ID (4), Serial (4), Creation (1) */       \
    X(EXT_TUPLE8, 104)                                                                         \
    X(EXT_TUPLE32, 105)                                                                        \
    X(EXT_NIL, 106)                                                                            \
    X(EXT_BYTE_LIST, 107)             /* Len (2), bytes */                                     \
    X(EXT_LIST, 108)                  /* Len (4), elements, tail */                            \
    X(EXT_BINARY, 109)                /* Len (4), bytes */                                     \
    X(EXT_BIGNUM8, 110)               /* n (1), Sign (1), n bytes, least significant first */  \
    X(EXT_BIGNUM32, 111)              /* n (4), Sign (1), n bytes */                           \
    X(EXT_FUN, 112)                                                                            \
    X(EXT_EXPORT, 113)                /* Module, Function, Arity */                            \
    X(EXT_REF_V2, 114)                /* read: Len (2), Node, Creation (1), Len x ID (4) */    \
    X(EXT_ATOM8_LATIN1, 115)          /* Len (1), Latin-1 text */                              \
    X(EXT_MAP, 116)                   /* Arity (4), Arity x (key, value) */                    \
    X(EXT_ATOM_UTF8, 118)             /* Len (2), UTF-8 text */                                \
    X(EXT_ATOM8_UTF8, 119)            /* Len (1), UTF-8 text */                                \
    X(EXT_PORT_V4, 120)               /* Node, ID (8), Creation (4) */                         \
    X(EXT_LOCAL, 121)                 /* after the version byte: hash (4), term */

enum QrtsExtTag : byte {
#define QRTS_EXT_TAG_X(name, value) name = value,
    QRTS_EXT_TAG_LIST(QRTS_EXT_TAG_X)
#undef QRTS_EXT_TAG_X
};

// The internal tags that carry copies of heap objects (handles and bit
// ranges) are followed by 0..7 zero bytes that put the copy on an 8-byte
// boundary: the stored object's off-heap list links those copies in place.
#define EXT_INTERNAL_PAD_MAX 7

// The fixed part of EXT_FUN after its tag: Size (4), Arity (1), Uniq (16),
// Index (4), NumFree (4); then Module, OldIndex, OldUniq, Pid and the free
// variables. Size counts every byte of the fun's encoding after the tag.
#define EXT_FUN_FIXED_BYTES 29

// The longest data of EXT_BINARY and EXT_BITSTRING, in bytes.
#define EXT_BINARY_MAX_BYTES 4294967294u

// ---------------------------------------------------------------------------
// The atom cache map of a distribution message (filled by the sizing pass;
// the distribution header writes it out). One per scheduler, reset for every
// message.

#define QRTS_ATOM_CACHE_SIZE 2048
#define QRTS_ATOM_CACHE_SLOTS 2039  // an atom's slot is its index modulo this
#define QRTS_MAX_INTERNAL_ATOM_CACHE_ENTRIES 255

struct QrtsAtomCacheMap {
    int hdr_sz;      // upper bound of the header's atom part in bytes; -1 before finalisation
    int sz;          // atoms the message uses (0..255)
    int long_atoms;  // 1 when an atom's text is longer than 255 bytes
    int cix[QRTS_MAX_INTERNAL_ATOM_CACHE_ENTRIES];  // used slots, in the order the atoms were met
    struct {
        Term atom;
        int cix;  // the atom's number in this message; -1 for a free slot
    } cache[QRTS_ATOM_CACHE_SIZE];
};

// Empties a new map, and a used one for the next message.
void qrts_atom_cache_map_init(QrtsAtomCacheMap* acmp);
void qrts_atom_cache_map_reset(QrtsAtomCacheMap* acmp);

// ---------------------------------------------------------------------------
// An incoming distribution message in external form (the distribution
// header parser fills it; the decoder reads it).

#define QRTS_DIST_EXT_DFLAG_HDR 0x1     // a header was present: no version bytes
#define QRTS_DIST_EXT_ATOM_TRANS 0x2    // ATOM_CACHE_REF resolves through attab
#define QRTS_DIST_EXT_BTT_SAFE 0x4      // safe: existing atoms and exports only

// One fragment of a message.
struct QrtsDistExternalData {
    Uint64 seq_id;
    Uint64 frag_id;  // in the first record the number of fragments (1 when not fragmented)
    const byte* extp;     // read position
    const byte* ext_endp; // end of the bytes
    Binary* binp;         // the reference-counted Binary holding the bytes, or null
};

struct QrtsDistExternal {
    QrtsDistExternalData* data;  // the fragment records
    Uint32 flags;                // QRTS_DIST_EXT_*
    Uint32 connection_id;
    Sint heap_size;              // of the decoded message; -1 until computed
    DistEntry* dep;              // the connection's entry, or null for a stand-alone record
    QrtsMonLinkDist* mld;
    int attab_size;
    Term attab[QRTS_MAX_INTERNAL_ATOM_CACHE_ENTRIES];  // what ATOM_CACHE_REF i decodes to
};

// ---------------------------------------------------------------------------
// Encoder state between budget slices

// Sizing pass. A context with an empty work stack has not started.
struct TtbSizeContext {
    Uint64 dflags;
    int level;        // compression wanted: 0 none, -1 zlib's default, 1..9
    Sint vlen;        // I/O-vector entries the output needs; -1 when none is built
    int iovec;        // the caller wants an I/O vector
    Uint fragment_size;  // largest fragment in bytes; 0 for none
    Uint last_result;    // size at the end of the last referenced binary's header
    Uint extra_size;     // bytes of referenced binaries, not counted in the size
    Uint result;         // running size, saved when the pass yields
    Term obj;            // term being sized, saved when the pass yields
    WStack wstack;       // saved work stack (memory type saved_qstack), or empty
};

// One fragment of an I/O vector: its entries begin with two empty ones that
// the distribution send side fills with the header and the control message.
struct QrtsTtbFragment {
    Uint vsize;          // entries
    Uint size;           // bytes
    struct iovec* iov;   // its first entry
    Binary** binv;       // its first binary slot
    Term* termv;         // its first term slot, or null when entries hold Binaries
};
static_assert(sizeof(QrtsTtbFragment) == 40);

// Writing pass.
struct TtbEncodeContext {
    Uint64 dflags;
    Uint64 pending_flags;     // capabilities the message relies on (this encoder sets none)
    byte* pending_flags_pos;  // where they go in the pending header
    int level;
    byte* ep;                 // output position, saved when the pass yields
    Term obj;                 // term being written, saved when the pass yields
    WStack wstack;            // saved work stack, or empty
    Term* map_items;          // (key, value) pairs of the map being sorted, or null
    Term* map_next;           // end of the filled part of map_items
    void* sort_state;         // a yielding sort of map_items in progress, or null
    Binary* result_bin;       // the Binary written into (I/O-vector mode)
    byte* cptr;               // first byte of result_bin not yet in the I/O vector
    Sint vlen;                // entries used in the I/O vector
    Uint size;                // bytes covered by the I/O vector
    byte* payload_ix_pos;     // where the payload's entry index goes in the pending header
    byte* pending_ix_pos;
    struct iovec* iov;
    Binary** binv;
    Term* termv;              // null when entries hold Binary references instead
    Uint fragment_size;       // bytes per fragment; all ones for unlimited
    Sint frag_ix;             // current fragment; -1 before the first
    QrtsTtbFragment* fragments;
    int iovec;                // I/O-vector mode
    int hashing;              // the node-local hash is being computed
    Sint hash_start_ix;       // first I/O-vector entry the node-local hash covers
    byte* hash_pos;           // the 4-byte hash field of EXT_LOCAL
    union {
        BlockHashRun run;
        IovBlockHashRun iov_run;
    } hash_state;
};

#define QRTS_TTB_FRAGMENT_UNLIMITED (~(Uint)0)
#define QRTS_DIST_FRAGMENT_SIZE 65536

// Sets a context up before its first call.
void qrts_ttb_size_context_init(TtbSizeContext* ctx, Uint64 dflags, int level, int iovec, Uint fragment_size);
void qrts_ttb_encode_context_init(TtbEncodeContext* ctx, Uint64 dflags, int level);
// Releases what an abandoned (unfinished) pass holds.
void qrts_ttb_size_context_destroy(TtbSizeContext* ctx);
void qrts_ttb_encode_context_destroy(TtbEncodeContext* ctx);

// ---------------------------------------------------------------------------
// Encoder. Sizes in bytes; a budget is a count of work units passed by
// pointer and given back reduced (1 unit per term; byte lists and binaries by
// their length, the node-local hash 1 unit per 128 bytes). A pass without a
// context never yields.

// Results of the sizing passes.
#define QRTS_EXT_SIZE_OK 0
#define QRTS_EXT_SIZE_YIELD 1
#define QRTS_EXT_SIZE_SYSTEM_LIMIT 2  // a bitstring too large for a 4-byte length

// Sizing and writing come in pairs that agree on the flag word: size with
// qrts_encode_ext_size and write with qrts_encode_ext (QRTS_DFLAGS_TTB), or
// size with qrts_encode_ext_size_2 and write with qrts_encode_ext_2, giving
// both the same word. The size counts 131 and the term.
int qrts_encode_ext_size(Term term, Uint* size);
int qrts_encode_ext_size_2(Term term, Uint64 dflags, Uint* size);
// Size in the internal variant (no version byte).
Uint qrts_encode_ext_size_qts(Term term);
// The sizing pass of a distribution message (control message or payload):
// on the first call sets vlen to 0 when negative, the fragment size to 64 KiB
// with QRTS_DFLAG_FRAGMENTS, and counts a version byte unless the atom
// cache or fragments are on. When done, *fragments = floor((size +
// extra_size - 1) / fragment_size) + 1 (1 without fragmentation) and
// *vlen_out = vlen + 3 * fragments.
int qrts_encode_dist_ext_size(Term term, QrtsAtomCacheMap* acmp, TtbSizeContext* ctx, Uint* size, Sint* reds,
                              Sint* vlen_out, Uint* fragments);
// The sizing pass: adds the term's encoded size to *size.
int encode_size_struct_int(TtbSizeContext* ctx, QrtsAtomCacheMap* acmp, Term term, Uint64 dflags, Sint* reds,
                           Uint* size);

// Writes 131 and the term at *ext and advances it: with QRTS_DFLAGS_TTB,
// or with the flag word given to qrts_encode_ext_size_2.
void qrts_encode_ext(Term term, byte** ext);
void qrts_encode_ext_2(Term term, Uint64 dflags, byte** ext);
// Writes the term in the internal variant; internal tags take a count of
// what they point at and link their in-buffer copies into off_heap (whose
// owner releases them). Returns the end.
byte* qrts_encode_ext_qts(Term term, byte* ext, OffHeap* off_heap);
// The writing pass of a distribution message: on the first call sets cptr
// to *ext and, unless the atom cache, a pending connection or fragments are
// on, writes the version byte. 0 done, -1 yielded. *fragments gets frag_ix
// + 1 when done, frag_ix when yielded.
int qrts_encode_dist_ext(Term term, byte** ext, Uint64 dflags, QrtsAtomCacheMap* acmp, TtbEncodeContext* ctx,
                         Uint* fragments, Sint* reds);
// The writing pass: 0 done (*res the end), -1 yielded.
int encode_term_struct(TtbEncodeContext* ctx, QrtsAtomCacheMap* acmp, Term term, byte* ep, Uint64 dflags,
                       OffHeap* off_heap, Sint* reds, byte** res);

// One atom: its encoding, and its encoded size (the full size even when the
// writer will use a 2-byte ATOM_CACHE_REF; enters the atom into the map).
byte* encode_atom(QrtsAtomCacheMap* acmp, Term atom, byte* ep, Uint64 dflags);
Uint encode_atom_size(QrtsAtomCacheMap* acmp, Term atom, Uint64 dflags);
// A small integer's encoded size: 2, 5, or that of the one-digit bignum.
Uint encode_small_size(Term small);

// The I/O vector: appends len bytes at ptr owned by bin (and term, when the
// context keeps terms per entry) to the entries and fragment records.
void store_in_iovec(TtbEncodeContext* ctx, Binary* bin, Term term, byte* ptr, Uint len);
// Bytes of the block that holds the I/O vector of that many entries and
// fragments; and its layout into the context.
Uint qrts_ttb_iov_size(int use_termv, Sint vlen, Uint fragments);
void qrts_ttb_iov_init(TtbEncodeContext* ctx, int use_termv, byte* block, Sint vlen, Uint fragments,
                       Uint fragment_size);

// The order of map keys in deterministic encodings: atoms by text, small
// integers by value, floats by bit pattern (so -0.0 before 0.0), anything
// else by the exact term order. -1, 0 or 1. The arguments point at
// (key, value) pairs.
int map_key_compare(const Term* a, const Term* b);

// At start-up, once: computes this node instance's seed for the node-local
// form.
void qrts_late_init_external(void);
extern Uint32 qrts_ext_local_seed;

// ---------------------------------------------------------------------------
// Decoder

// State of binary_to_term's slices as the decoder keeps it. The
// term_to_binary layer embeds it in its context (with the argument, the
// prepared data and the trap reference).
struct B2tSizeState {
    const byte* ep;
    Sint heap_size;
    Uint32 terms;          // terms still to read
    Uint32 atom_extra_skip; // fixed bytes to skip after the pending node atom
    int node_atom;         // 1: the next tag is the node atom of a pid, port or reference
    const byte* lext_hash; // the hash field of an EXT_LOCAL being checked, or null
    Uint32 lext_depth;     // terms still to read when its term is complete
    BlockHashRun lext_state;
    int lext_hashing;      // the term is complete and its hash is being computed
};

struct B2tDecodeState {
    const byte* ep;
    Term* objp;      // the place being filled
    Term* next;      // chain of places still to fill, each holding the next
    PStack maps;     // recorded maps (memory type saved_qstack)
    int local;       // node-local mode is on
    // A long list, byte list, tuple or binary being finished in slices:
    Uint remaining;       // cells, places or bytes left
    Term* cells;          // its cells or element places
    byte* bin_dst;        // binary: where the next bytes go
    const byte* bin_src;  // binary and byte list: where they come from
};

// States of a sliced decode. ext_decoded_size starts in B2T_SIZE_INIT and
// ends in B2T_DECODE_INIT (heap_size set) or B2T_BADARG; dec_term starts in
// B2T_DECODE_INIT (the caller has set the factory up) and ends in B2T_DONE
// or B2T_DECODE_FAIL.
enum B2tState {
    B2T_SIZE_INIT,
    B2T_SIZE,
    B2T_DECODE_INIT,
    B2T_DECODE,         // between terms
    B2T_DECODE_LIST,    // linking the cells of a long EXT_LIST
    B2T_DECODE_TUPLE,   // linking the element places of a long tuple
    B2T_DECODE_STRING,  // building the cells of a long EXT_BYTE_LIST
    B2T_DECODE_BINARY,  // copying the data of a large binary
    B2T_DONE,
    B2T_DECODE_FAIL,
    B2T_BADARG,
};

struct B2tContext {
    Sint heap_size;  // from the size pass
    Sint budget;     // work units left in this slice
    Uint32 flags;    // decoding flags: QRTS_DIST_EXT_BTT_SAFE
    B2tState state;
    union {
        B2tSizeState sc;
        B2tDecodeState dc;
    } u;
};

// Heap words of a standalone encoding (first byte 131), or -1.
Sint qrts_decode_ext_size(const byte* ext, Uint size);
// Heap words of an internal-variant encoding, or -1.
Sint qrts_decode_ext_size_qts(const byte* ext, Uint size);
// The size pass: heap words, or -1 when the bytes are invalid; with a
// context, 0 when the budget ran out (the state is in the context).
Sint ext_decoded_size(const byte* ext, const byte* end, int internal_tags, B2tContext* ctx);

// Decoding flags of qrts_decode_ext.
#define QRTS_EXT_DEC_SAFE QRTS_DIST_EXT_BTT_SAFE

// The term of a standalone encoding at *ext (the version byte first), built
// in the factory; *ext moves past it. THE_NON_VALUE (the factory undone)
// when there is no version byte or the data are refused. The caller sized
// the factory with qrts_decode_ext_size.
Term qrts_decode_ext(QrtsHeapFactory* factory, const byte** ext, Uint32 flags);
// The term of an internal-variant encoding.
Term qrts_decode_ext_qts(QrtsHeapFactory* factory, const byte* ext);
// Heap words of the next term of a distribution message, or -1 (reported
// with the report flag). With join set, a message in several fragments is
// first joined into one Binary.
Sint qrts_decode_dist_ext_size(QrtsDistExternal* edep, int report, int join);
// The next term of a distribution message (control message, then payload);
// its read position moves past it. THE_NON_VALUE (the factory undone, the
// corruption reported with the report flag) on failure.
Term qrts_decode_dist_ext(QrtsHeapFactory* factory, QrtsDistExternal* edep, int report);
// The build pass: the position after the term, or null (the factory undone).
// The bytes must have passed the size pass, which checked that everything
// read is present, and the factory must hold the heap words it counted. With
// a context it may stop with the budget spent: it then returns the position
// reached and the context's state says what is left; *objp must stay valid
// until the term is done.
const byte* dec_term(QrtsDistExternal* edep, QrtsHeapFactory* factory, const byte* ep, Term* objp,
                     B2tContext* ctx, int internal_tags);
// The atom of a pid, port, reference, fun or export: the position after it,
// or null with *atom set to NIL. With internal_nil set, EXT_NIL is accepted
// and gives NIL (meaning this node).
const byte* dec_term_atom(QrtsDistExternal* edep, const byte* ep, Term* atom, int internal_nil);

// Logs a corrupted distribution message and kills its connection.
void report_bad_dist_ext(QrtsDistExternal* edep);
