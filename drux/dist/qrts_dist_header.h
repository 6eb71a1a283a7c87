// The distribution header: what precedes every message on a distribution
// connection instead of the bare version byte.
//
// On the wire (integers big-endian):
//   pass-through   112, then the control message with its version byte (a
//                  connection with neither the atom cache nor fragments);
//   header         131, 68, N (0..255), and when N > 0 the flags
//                  (floor(N / 2) + 1 bytes) and N atom references;
//   fragment       131, 69, sequence id (8), fragment id (8), then N, flags
//                  and references as above: the first fragment of a message;
//   continuation   131, 70, sequence id (8), fragment id (8): a further
//                  fragment, whose bytes continue the message.
// After a header the control message and the payload follow as tagged terms
// without version bytes. Flags: one half-byte per reference and one more
// after the last; half-byte k lives in byte k / 2, in its low bits when k is
// even. A reference's half-byte: bit 3 a new entry (its text follows), bits
// 0..2 the segment. The last half-byte: bit 0 long atoms (2-byte lengths).
// Reference i: the index inside the segment (1 byte), and for a new entry
// the length and the UTF-8 text. The cache slot is segment * 256 + index;
// ATOM_CACHE_REF i of the message names the atom of reference i.
//
// Sending. The message is encoded once, before the connection's cache state
// is known: the sizing pass numbers the message's atoms in the scheduler's
// QrtsAtomCacheMap, room is reserved in front of the control message, and a
// placeholder is written there. When the buffer is about to be written to
// the connection, finalisation turns the placeholder into the real header
// against the connection's output cache, written backwards so that it ends
// where the placeholder ended (the reserved room always holds it). A message
// encoded while the connection was pending carries the pending placeholder
// and is rewritten then for the capabilities the peer turned out to have.
//
// Receiving. qrts_prepare_dist_ext checks the header against the
// connection, enters new atoms into the connection's input cache and fills
// a QrtsDistExternal, the form in which the message waits to be decoded.
#pragma once

#include <sys/uio.h>

#include "drux/dist/qrts_ext.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_node_tables.h"

// Header bytes after the version byte (and the pass-through and pending
// leads, which replace it).
#define EXT_PASS_THROUGH 112     // 'p'
#define EXT_DIST_HEADER 68       // 'D'
#define EXT_DIST_FRAG_HEADER 69  // 'E'
#define EXT_DIST_FRAG_CONT 70    // 'F'
#define EXT_PENDING_HEADER 72    // 'H'

// The pending placeholder: 72, capability bits the message relies on (8),
// the pending entry index (4, 0xFFFFFFFF), the payload's I/O-vector entry
// index (4, 0 for none).
#define QRTS_DIST_PENDING_HEADER_SIZE 17
// A continuation header: 131, 70, sequence id, fragment id.
#define QRTS_DIST_FRAG_CONT_SIZE 18

// Output table of a connection's atom cache: the second half of the
// entry's cache block (the first half is the input table).
QRTS_FORCE_INLINE Term* qrts_dist_out_cache(DistEntry* dep) { return dep->cache + QRTS_ATOM_CACHE_SIZE; }
QRTS_FORCE_INLINE Term* qrts_dist_in_cache(DistEntry* dep) { return dep->cache; }

// ---------------------------------------------------------------------------
// Output side

// After the sizing passes of the control message and the payload: computes
// long_atoms (an atom text over 255 bytes) and hdr_sz, the bound of the
// header's atom part: max(sum of (text + 2) (+ 1 each with long atoms) +
// floor(n / 2) + 1, 6 n), 1 for no atoms.
void qrts_finalize_atom_cache_map(QrtsAtomCacheMap* acmp, Uint64 dflags);

// Bytes to reserve in front of the control message for the flag word of
// ctx: 17 on a pending connection; with a map or fragments 4 (one fragment)
// or 20 (more), plus the map's hdr_sz; else 1.
Uint qrts_encode_ext_dist_header_size(const TtbEncodeContext* ctx, const QrtsAtomCacheMap* acmp, Uint fragments);

// Writes the placeholder backwards from ctl (the control message's first
// byte) and returns its first byte. Pending: 72 and its three fields, whose
// positions go into ctx. Without a map or fragments: 112. Otherwise 131,
// 68 (or 69, the sequence id and the fragment count for 2 or more
// fragments), the long-atoms flag, N and N records of the cache slot (2)
// and the atom's index (4), in the order of the atom numbers.
byte* qrts_encode_ext_dist_header_setup(TtbEncodeContext* ctx, byte* ctl, const QrtsAtomCacheMap* acmp,
                                        Uint fragments, Uint64 seq_id);

// Writes a continuation header at *hdrpp, advances it and returns the
// header's start.
byte* qrts_encode_ext_dist_header_fragment(byte** hdrpp, Uint64 fragment, Uint64 seq_id);

// A buffer as it is written to a connection: an I/O vector whose entry 1
// holds the header (the placeholder until finalised), entry 2 the control
// message and later entries the payload; entry 0 is the send side's. Each
// entry's Binary (one reference per entry) or null.
struct QrtsDistObuf {
    struct iovec* iov;
    Binary** bin;
    Sint vsize;  // entries
    Uint size;   // bytes of all entries
};

// Turns the placeholder of ob into the real header for the connection's
// word dflags, moving the start of entry 1; a pending message is rewritten
// for the word first, or dropped (the vector cut to entry 0, size 0) when
// the peer cannot take it. Runs in queue order on one thread at a time (the
// output cache needs no lock). Returns the budget left; a negative budget
// leaves a pending message alone.
Sint qrts_encode_ext_dist_header_finalize(QrtsDistObuf* ob, DistEntry* dep, Uint64 dflags, Sint reds);

// The highest slot of the output cache, and the slot of an atom.
int qrts_debug_max_atom_out_cache_index(void);
int qrts_debug_atom_to_out_cache_index(Term atom);

// ---------------------------------------------------------------------------
// Input side

// Results of qrts_prepare_dist_ext.
enum QrtsDistExtPrepare {
    QRTS_DIST_EXT_BAD = 0,    // bad data: reported, the connection killed
    QRTS_DIST_EXT_FIRST = 1,  // a whole message or the first fragment
    QRTS_DIST_EXT_CONT = 2,   // a continuation fragment
    QRTS_DIST_EXT_STALE = 3,  // the connection is gone or is another one
};

// Fills edep (whose data points at one fragment record) for the size bytes
// at ext, held by binp (or null), received on connection connection_id of
// dep; new atoms of the header go into cache, the connection's input table.
// Holds the entry's read lock while it checks the connection and fills the
// table; logs and kills the connection for bad data after releasing it.
QrtsDistExtPrepare qrts_prepare_dist_ext(QrtsDistExternal* edep, const byte* ext, Uint size, Binary* binp,
                                         DistEntry* dep, Uint32 connection_id, Term* cache);

// Copies of a QrtsDistExternal kept with a queued message until it is
// decoded. A copy is the record with only its translated atoms, then (on an
// 8-byte boundary) one fragment record per fragment of the message, the
// first fragment first. It holds a reference on its dist entry and on the
// Binary of every fragment entered.
//
// Bytes a copy of edep (a whole message or a first fragment) needs; the
// bytes still to be read in the fragments of a copy or of a whole message
// (the fragment count is the first record's frag_id).
Uint qrts_dist_ext_size(const QrtsDistExternal* edep);
Uint qrts_dist_ext_data_size(const QrtsDistExternal* edep);
// Copies edep into dest (qrts_dist_ext_size bytes) with its first fragment
// entered; the other fragment records are empty. Returns the copy.
QrtsDistExternal* qrts_make_dist_ext_copy(const QrtsDistExternal* edep, void* dest);
// Enters a fragment into the copy, at the place its fragment id gives (the
// last fragment has id 1). A fragment without a Binary has its bytes copied
// into a new one. False, and nothing entered, for an id the copy has no
// place for or whose place is taken (the peer sent a bad sequence).
bool qrts_dist_ext_frag(const QrtsDistExternalData* frag, QrtsDistExternal* copy);
// Drops the copy's references (it stays the caller's memory).
void qrts_free_dist_ext_copy(QrtsDistExternal* copy);

