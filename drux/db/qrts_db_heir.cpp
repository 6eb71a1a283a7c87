// A table's heir and the gift it gets with the table.
//
// heir_data: 0 for no gift; an immediate gift as it is; any other gift as a
// copy of the one-tuple {Gift} in one block of memory type db_heir_data (the
// copy's off-heap list, its size in words, then the copy), heir_data holding
// the block's address tagged as a boxed term. The block is counted in the
// table's memory.
#include "drux/db/qrts_db_internal.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_offheap.h"

struct DbHeirData {
    QrtsOffHeapHeader* first_oh;
    Uint size;  // words of the copy
    Term tpl[];  // {Gift}, then the gift's words
};

static Uint db_heir_data_bytes(const DbHeirData* d) { return sizeof(DbHeirData) + d->size * sizeof(Term); }

void db_set_heir(process* p, DbTable* tb, Term heir, Term gift)
{
    tb->heir = heir;
    if (heir == am_none)
        return;
    if (heir == p->id) {
        tb->heir_interval = p->birth_interval;
    } else {
        process* hp = is_internal_pid(heir) ? qrts_proc_lookup_raw(heir) : nullptr;
        if (!hp || (qrts_proc_read_state(hp) & QRTS_PSFLG_EXITING)) {
            tb->heir = am_none;
            return;
        }
        tb->heir_interval = hp->birth_interval;
    }
    // A process made later never gets the same start interval.
    qrts_ensure_later_proc_interval(tb->heir_interval);
    if (gift == 0 || is_immed(gift)) {
        tb->heir_data = gift;
        return;
    }
    Uint gift_size = size_object_x(gift, nullptr);
    Uint words = 2 + gift_size;
    DbHeirData* d = (DbHeirData*)qrts_alloc(QRTS_ALC_T_DB_HEIR_DATA, sizeof(DbHeirData) + words * sizeof(Term));
    d->size = words;
    OffHeap oh = {nullptr, 0};
    Term* top = d->tpl + 2;
    d->tpl[0] = make_arityval(1);
    d->tpl[1] = gift_size ? copy_struct_x(gift, gift_size, &top, &oh, nullptr, nullptr) : gift;
    d->first_oh = oh.first;
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, (Sint)db_heir_data_bytes(d));
    tb->heir_data = (UWord)d | TAG_PRIMARY_BOXED;
}

void db_free_heir_data(DbTable* tb)
{
    if (tb->heir == am_none || tb->heir_data == 0 || is_immed(tb->heir_data))
        return;
    DbHeirData* d = (DbHeirData*)(tb->heir_data & TAG_PTR_MASK);
    qrts_cleanup_offheap_list(d->first_oh);
    qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, -(Sint)db_heir_data_bytes(d));
    qrts_free(QRTS_ALC_T_DB_HEIR_DATA, d);
    tb->heir_data = 0;
}

Term db_heir_gift(DbTable* tb)
{
    if (tb->heir_data == 0 || is_immed(tb->heir_data))
        return tb->heir_data;
    return ((DbHeirData*)(tb->heir_data & TAG_PTR_MASK))->tpl[1];
}
