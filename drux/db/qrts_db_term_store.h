// The store of a new object in the flat layout (drux/db/qrts_db_term.h),
// inline for the key operations that make one per insert: a tuple of
// immediates (a small key and value, say) is its own flat layout, one
// allocation and one copy of its words; any other tuple goes to the sizing
// store. Here rather than in qrts_db_term.h because the memory accounting
// needs the table record.
#pragma once

#include "drux/db/qrts_db.h"
#include "drux/mem/qrts_alloc.h"

// A new block of `offset` bytes of node header followed by the flat object
// of tuple; the table's memory counter grows by its bytes (nothing when tb
// is null). The node header is the caller's to fill.
QRTS_FORCE_INLINE void* db_store_new_term(DbTable* tb, Uint offset, Term tuple)
{
    const Term* src = tuple_val(tuple);
    Uint words = arityval(src[0]) + 1;
    // Every element is an immediate when their words and-ed together still
    // carry the immediate tag, whose bits are all the tag's: one test.
    static_assert(TAG_PRIMARY_IMMED1 == TAG_PRIMARY_MASK, "the immediate tag has every tag bit set");
    Term tags = TAG_PRIMARY_IMMED1;
    for (Uint i = 1; i < words; i++)
        tags &= src[i];
    if (!is_immed(tags))
        return db_store_term_sized(tb, nullptr, offset, src);
    Uint bytes = offset + sizeof(DbTerm) + sizeof(Term) * words;
    byte* block = (byte*)qrts_alloc(QRTS_ALC_T_DB_TERM, bytes);
    if (tb)
        db_counter_add(tb, DB_COUNTER_MEMORY, (Sint)bytes);
    DbTerm* obj = (DbTerm*)(block + offset);
    obj->first_oh = nullptr;
    obj->size = words;
    for (Uint i = 0; i < words; i++)
        obj->tpl[i] = src[i];
    return block;
}
