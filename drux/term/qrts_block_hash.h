// The block hash: Bob Jenkins' lookup2 hash of a byte sequence with a 32-bit
// initial value, in three forms that give the same value for the same bytes:
// one shot over a buffer, resumable over a buffer, and resumable over an I/O
// vector, however the bytes are split into calls or vector elements.
//
//   BlockHashRun run;
//   qrts_block_hash_init(&run, bytes, len, initval);
//   Uint32 hash;
//   for (;;) {
//       Uint budget = reductions_left * BYTES_PER_REDUCTION;
//       if (qrts_block_hash(&hash, &budget, &run))
//           break;            // budget now holds the bytes this call hashed
//       ...yield...
//   }
//
// A resumable call hashes up to 12 bytes more than its budget (a budget of 0
// still hashes one block), so every call makes progress. The state records
// belong to the caller and need no clean-up. All arithmetic is modulo 2^32.
#pragma once

#include <sys/uio.h>

#include "base/qrts_base.h"

// lookup2's golden-ratio constant, the start of a and b.
#define BLOCK_HASH_GOLDEN 0x9E3779B9u

// lookup2's mix of three 32-bit words (also used by the portable term hash).
#define BLOCK_HASH_MIX(a, b, c) \
    do {                        \
        a -= b;                 \
        a -= c;                 \
        a ^= (c >> 13);         \
        b -= c;                 \
        b -= a;                 \
        b ^= (a << 8);          \
        c -= a;                 \
        c -= b;                 \
        c ^= (b >> 13);         \
        a -= b;                 \
        a -= c;                 \
        a ^= (c >> 12);         \
        b -= c;                 \
        b -= a;                 \
        b ^= (a << 16);         \
        c -= a;                 \
        c -= b;                 \
        c ^= (b >> 5);          \
        a -= b;                 \
        a -= c;                 \
        a ^= (c >> 3);          \
        b -= c;                 \
        b -= a;                 \
        b ^= (a << 10);         \
        c -= a;                 \
        c -= b;                 \
        c ^= (b >> 15);         \
    } while (0)

// A resumable hash over one buffer.
struct BlockHashRun {
    Uint32 a, b, c;
    const byte* position;  // next byte to hash
    Uint64 left;           // bytes not yet hashed
    Uint64 total;          // length of the whole buffer, added in the tail
};

// A resumable hash over an I/O vector. index and offset are 64-bit so that
// a vector element may be larger than 2 GB.
struct IovBlockHashRun {
    Uint32 a, b, c;
    const struct iovec* vector;
    Uint64 count;   // number of elements
    Uint64 done;    // bytes consumed by earlier calls
    Uint64 index;   // current element
    Uint64 offset;  // bytes of the current element already consumed
};

// The hash of len bytes.
Uint32 block_hash_bytes(const byte* bytes, Uint64 len, Uint32 initval);

// Adds the last 0 to 11 bytes and the total length (modulo 2^32) to the
// state, mixes and returns c.
Uint32 block_hash_tail(const byte* tail, Uint len, Uint64 total, Uint32 a, Uint32 b, Uint32 c);

void qrts_block_hash_init(BlockHashRun* run, const byte* bytes, Uint64 len, Uint32 initval);
// *budget in: bytes this call may hash; out: bytes it hashed. Returns 1 with
// *result set when the hash is finished, 0 when more remains.
int qrts_block_hash(Uint32* result, Uint* budget, BlockHashRun* run);

void qrts_iov_block_hash_init(IovBlockHashRun* run, const struct iovec* vector, Uint64 count, Uint32 initval);
// As qrts_block_hash, over the concatenated bytes of the vector.
int qrts_iov_block_hash(Uint32* result, Uint* budget, IovBlockHashRun* run);
