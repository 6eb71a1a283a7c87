// The block hash (lookup2) in its one-shot and resumable forms.
#include "drux/term/qrts_block_hash.h"

#include <cstring>

// Cuts the input into 12-byte blocks, adds each to three running words a, b and c, and mixes them.
// The tail step then adds the leftover bytes and the total length, mixes once more and yields c.
// The one-shot form does this in a single pass, while the resumable forms keep the words and their
// place in a caller-owned run record, set up by the init function before the first call. A call
// that yields stops on a block boundary, so splitting the work never changes the result.
#define BLOCK_HASH_BLOCK 12

// The tail builds its words with shifts, lowest byte first, so whole-block loads must use the same
// byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "blocks are read as little-endian words");

static inline Uint32 block_hash_le32(const byte* p)
{
    // Copying through memcpy allows p to have any alignment.
    Uint32 w;
    memcpy(&w, p, sizeof(w));
    return w;
}

// Hashes n full 12-byte blocks.
static inline void block_hash_blocks(const byte* k, Uint64 n, Uint32* pa, Uint32* pb, Uint32* pc)
{
    Uint32 a = *pa, b = *pb, c = *pc;
    for (; n > 0; n--, k += BLOCK_HASH_BLOCK) {
        a += block_hash_le32(k);
        b += block_hash_le32(k + 4);
        c += block_hash_le32(k + 8);
        BLOCK_HASH_MIX(a, b, c);
    }
    *pa = a;
    *pb = b;
    *pc = c;
}

Uint32 block_hash_tail(const byte* k, Uint len, Uint64 total, Uint32 a, Uint32 b, Uint32 c)
{
    // The low byte of c belongs to the length.
    c += (Uint32)total;
    // Each case falls through to the lower ones. With len 5, k[4] goes into b and k[3] to k[0]
    // fill a. With len 0, k is never read and may be null, but the mix still runs.
    switch (len) {
    case 11: c += (Uint32)k[10] << 24; [[fallthrough]];
    case 10: c += (Uint32)k[9] << 16; [[fallthrough]];
    case 9: c += (Uint32)k[8] << 8; [[fallthrough]];
    case 8: b += (Uint32)k[7] << 24; [[fallthrough]];
    case 7: b += (Uint32)k[6] << 16; [[fallthrough]];
    case 6: b += (Uint32)k[5] << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += (Uint32)k[3] << 24; [[fallthrough]];
    case 3: a += (Uint32)k[2] << 16; [[fallthrough]];
    case 2: a += (Uint32)k[1] << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: QRTS_ASSERT(len == 0); break;
    }
    BLOCK_HASH_MIX(a, b, c);
    return c;
}

Uint32 block_hash_bytes(const byte* bytes, Uint64 len, Uint32 initval)
{
    Uint32 a = BLOCK_HASH_GOLDEN, b = BLOCK_HASH_GOLDEN, c = initval;
    Uint64 blocks = len / BLOCK_HASH_BLOCK;
    block_hash_blocks(bytes, blocks, &a, &b, &c);
    // For len 29, two blocks cover 24 bytes and the tail gets 5 bytes with total 29.
    Uint64 hashed = blocks * BLOCK_HASH_BLOCK;
    return block_hash_tail(bytes + hashed, len - hashed, len, a, b, c);
}

// The bytes a call with this budget may hash: whole blocks, at least one
// more than the budget. Saturates instead of wrapping.
static inline Uint64 block_hash_slice(Uint64 budget)
{
    // Budgets 24 and 30 both give 36, and 0 gives 12.
    Uint64 s = budget / BLOCK_HASH_BLOCK * BLOCK_HASH_BLOCK;
    return s > UINT64_MAX - BLOCK_HASH_BLOCK ? s : s + BLOCK_HASH_BLOCK;
}

// Only the pointer is stored, so the bytes must stay valid and unchanged until the hash finishes.
void qrts_block_hash_init(BlockHashRun* run, const byte* bytes, Uint64 len, Uint32 initval)
{
    run->a = run->b = BLOCK_HASH_GOLDEN;
    run->c = initval;
    run->position = bytes;
    run->left = run->total = len;
}

int qrts_block_hash(Uint32* result, Uint* budget, BlockHashRun* run)
{
    Uint64 left = run->left;
    Uint64 slice = block_hash_slice(*budget);
    // When exactly slice bytes are left, this call finishes instead of yielding. The budget test
    // matters when the slice has saturated and may be below the budget.
    if (*budget < left && left > slice) {
        block_hash_blocks(run->position, slice / BLOCK_HASH_BLOCK, &run->a, &run->b, &run->c);
        run->position += slice;
        run->left -= slice;
        *budget = slice;
        return 0;
    }
    Uint64 blocks = left / BLOCK_HASH_BLOCK;
    block_hash_blocks(run->position, blocks, &run->a, &run->b, &run->c);
    Uint64 hashed = blocks * BLOCK_HASH_BLOCK;
    *result = block_hash_tail(run->position + hashed, left - hashed, run->total, run->a, run->b, run->c);
    run->position += left;
    run->left = 0;
    *budget = left;
    return 1;
}

void qrts_iov_block_hash_init(IovBlockHashRun* run, const struct iovec* vector, Uint64 count, Uint32 initval)
{
    run->a = run->b = BLOCK_HASH_GOLDEN;
    run->c = initval;
    run->vector = vector;
    run->count = count;
    // The total length is not known up front; done grows to it and is what the tail receives.
    run->done = 0;
    run->index = 0;
    run->offset = 0;
}

int qrts_iov_block_hash(Uint32* result, Uint* budget, IovBlockHashRun* run)
{
    const struct iovec* iov = run->vector;
    const Uint64 count = run->count;
    const Uint64 slice = block_hash_slice(*budget);
    Uint32 a = run->a, b = run->b, c = run->c;
    Uint64 index = run->index, offset = run->offset;
    Uint64 consumed = 0;

    for (;;) {
        // Passes used-up and empty elements, so at least one byte remains below.
        while (index < count && offset == iov[index].iov_len) {
            index++;
            offset = 0;
        }
        if (index >= count) {
            run->done += consumed;
            *budget = consumed;
            *result = block_hash_tail(nullptr, 0, run->done, a, b, c);
            return 1;
        }

        const byte* base = (const byte*)iov[index].iov_base;
        Uint64 remaining = iov[index].iov_len - offset;
        if (remaining >= BLOCK_HASH_BLOCK) {
            Uint64 whole = remaining / BLOCK_HASH_BLOCK * BLOCK_HASH_BLOCK;
            // Both slice and consumed are multiples of 12 and consumed is below slice, so n is at
            // least one whole block.
            Uint64 n = slice - consumed < whole ? slice - consumed : whole;
            block_hash_blocks(base + offset, n / BLOCK_HASH_BLOCK, &a, &b, &c);
            offset += n;
            consumed += n;
        } else {
            // A block that spans elements is gathered into a local copy.
            byte block[BLOCK_HASH_BLOCK];
            Uint64 got = remaining;
            memcpy(block, base + offset, remaining);
            offset += remaining;
            while (got < BLOCK_HASH_BLOCK) {
                if (index + 1 >= count) {
                    consumed += got;
                    run->done += consumed;
                    *budget = consumed;
                    *result = block_hash_tail(block, got, run->done, a, b, c);
                    return 1;
                }
                index++;
                // With elements of 5, 3 and 10 bytes, the block takes 5, 3 and 4, leaving offset 4
                // in the third.
                Uint64 take = BLOCK_HASH_BLOCK - got;
                if (take > iov[index].iov_len)
                    take = iov[index].iov_len;
                // An empty element may have a null base, which memcpy must not be given even for
                // zero bytes.
                if (take)
                    memcpy(block + got, iov[index].iov_base, take);
                got += take;
                offset = take;
            }
            block_hash_blocks(block, 1, &a, &b, &c);
            consumed += BLOCK_HASH_BLOCK;
        }

        // If the vector ends exactly at the slice, this still returns 0; the next call consumes 0
        // bytes and delivers the result.
        if (consumed >= slice) {
            run->a = a;
            run->b = b;
            run->c = c;
            run->index = index;
            run->offset = offset;
            run->done += consumed;
            *budget = consumed;
            return 0;
        }
    }
}
