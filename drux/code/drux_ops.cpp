// Generic instruction records and the choice of specific instructions.
#include "drux/code/drux_ops.h"

#include "drux/mem/qrts_alloc.h"

// Keeps a pool of generic instruction records and turns a finished record into the number of the
// specific instruction that implements it. Blocks are threaded onto a free list, from which the
// inline druxopallocator_new_op pops records and to which druxopallocator_free_op pushes them
// back; the block list serves only the final release. An allocator must pass through
// druxopallocator_init before its first use, since the other functions read both list heads.
// Selection keeps no state: it reads the record and the constant tables gen_opc and opc, so it can
// be repeated on the same record with the same result.
void druxopallocator_init(DruxOpAllocator* alloc)
{
    alloc->blocks = nullptr;
    // An empty free list makes the first druxopallocator_new_op call expand, so no block is
    // allocated until a record is wanted.
    alloc->free_ops = nullptr;
}

// Only the next links of the new records are set. The operand pointer is set when
// druxopallocator_new_op hands a record out, and the opcode, arity and operands are left for its
// caller to fill in.
void druxopallocator_expand__(DruxOpAllocator* alloc)
{
    DruxOpBlock* block = (DruxOpBlock*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, sizeof(DruxOpBlock));
    // The loop stops one short of the end: with 32 records it links 0 to 1 up to 30 to 31, because
    // record 31 has no neighbour in the block and gets its link separately.
    for (int i = 0; i < DRUX_OP_BLOCK_RECORDS - 1; i++)
        block->ops[i].next = &block->ops[i + 1];
    // The last record continues into the old free list. It is null when druxopallocator_new_op
    // expands, but a direct call with free records left keeps them reachable behind the new ones.
    block->ops[DRUX_OP_BLOCK_RECORDS - 1].next = alloc->free_ops;
    alloc->free_ops = &block->ops[0];
    // Blocks are chained newest first through a link of their own, separate from the links of the
    // records, so a block can be found again whatever lists its records are on.
    block->next = alloc->blocks;
    alloc->blocks = block;
}

// Releases the blocks without visiting their records. An operand array that a longer record owns
// is released only by druxopallocator_free_op, so such records have to be given back before this
// call. Every pointer to a record of this allocator is invalid afterwards.
void druxopallocator_dtor(DruxOpAllocator* alloc)
{
    DruxOpBlock* block = alloc->blocks;
    while (block) {
        // The link is stored inside the block, so it has to be read before the block is freed.
        DruxOpBlock* next = block->next;
        qrts_free(QRTS_ALC_T_LOADER_TMP, block);
        block = next;
    }
    // With both heads null again, the allocator can be used for new records, and a second call of
    // this function finds nothing to free.
    druxopallocator_init(alloc);
}

// Takes back a record that came from druxopallocator_new_op and is on no other list. It must be
// given back once only: pushing the record at the head of the free list again would link it to
// itself.
void druxopallocator_free_op(DruxOpAllocator* alloc, DruxOp* op)
{
    // The pointer itself tells who owns the operands: if it differs from def_args, it is an array
    // allocated for this record alone. The test does not look at arity, so code that changes the
    // operand count has to keep the pointer right.
    if (op->a != op->def_args)
        qrts_free(QRTS_ALC_T_LOADER_TMP, op->a);
    // Pointing back at the inline storage drops the freed address, so the record on the free list
    // does not carry a dangling pointer.
    op->a = op->def_args;
    // This overwrites the link that the pending list or the transformation window used, so a
    // caller walking such a list has to read next before giving the record back. The free list is
    // last in, first out: the next druxopallocator_new_op returns this record.
    op->next = alloc->free_ops;
    alloc->free_ops = op;
}

// Works in three cases by the number of variants: one is taken unseen, none becomes an error code,
// and two are compared by operand masks. Results of 0 and above are indexes into opc and 0 is a
// valid one, so callers have to test for a negative value, not for zero.
int drux_select_specific(const DruxOp* op)
{
    // Row 0 of gen_opc is an empty placeholder, so a valid opcode lies between 1 and 365.
    QRTS_ASSERT(op->op > 0 && op->op < DRUX_NUM_GENERIC_OPS);
    const DruxGenOpEntry& gen = gen_opc[op->op];

    // The masks of a lone variant stay zero in opc, so the comparison further down would refuse
    // any operand at all; this case has to return before it.
    if (gen.num_specific == 1)
        return gen.specific;
    if (gen.num_specific == 0) {
        // bad_bs_match carries the transform flag, so the general rule below would report it as
        // DRUX_SELECT_NO_SPECIFIC. Testing for it first keeps its own error code.
        if (op->op == DRUX_GENOP_bad_bs_match_1)
            return DRUX_SELECT_BAD_BS_MATCH;
        // The transform flag separates the two failures. A leftover call (row 4, flagged T) gives
        // -1, because the transformations should have replaced it, while m_plus (row 27, flagged
        // _) gives -2.
        return gen.transform ? DRUX_SELECT_NO_SPECIFIC : DRUX_SELECT_OBSOLETE;
    }

    // Three words hold six 16-bit fields, which is enough because build() refuses a seventh
    // operand in a row with two variants. Fields past the arity stay zero and so pass the test
    // against every variant.
    Uint32 mask[3] = {0, 0, 0};
    // Sets one bit per operand, at the kind number plus 16 for operands with an odd index. The
    // loop runs over the declared arity, not op->arity, so the elements of an extended list take
    // no part in the choice. For i_select_val_bins with operands of kinds x, f and u (3, 5 and 0),
    // mask[0] becomes 1 << 3 | 1 << 21 = 0x00200008 and mask[1] becomes 1.
    for (int j = 0; j < gen.arity; j++)
        mask[j / 2] |= (Uint32)1 << (op->a[j].type + 16 * (j % 2));
    // build() numbers the variants of one generic instruction consecutively and in list order, so
    // this range holds exactly its variants, and the earlier one wins if both accept.
    for (int k = gen.specific; k < gen.specific + gen.num_specific; k++) {
        const Uint32* accepts = opc[k].mask;
        // A variant fits when no operand bit falls outside its mask. In the example above, sfI has
        // word 0 = 0x0020211E, which contains 0x00200008, so it is chosen. With the empty list
        // (kind 8) as second operand the word is 0x01000008: sfI fails and snI, with 0x0100211E,
        // is taken.
        if ((accepts[0] & mask[0]) == mask[0] && (accepts[1] & mask[1]) == mask[1] &&
            (accepts[2] & mask[2]) == mask[2])
            return k;
    }
    // Reached when both variants refuse an operand, for instance i_call_fun2 with an X register
    // first, where one variant wants an atom and the other an unsigned word.
    return DRUX_SELECT_NO_SPECIFIC;
}
