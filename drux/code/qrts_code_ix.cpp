// The code index: the two index globals and the commit.
#include "drux/code/qrts_code_ix.h"

#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"

std::atomic<Uint32> the_active_code_index;
std::atomic<Uint32> the_staging_code_index;

void qrts_code_ix_init(void)
{
    // Relaxed: start-up, before any other thread exists.
    the_active_code_index.store(0, std::memory_order_relaxed);
    the_staging_code_index.store(0, std::memory_order_relaxed);
}

void qrts_commit_staging_code_ix(void)
{
    // Both staging locks: a reader of a staging copy (the stub paths of the
    // export and fun tables) never sees the indices half moved.
    export_staged_write_lock();
    fun_staged_write_lock();
    // Relaxed: the only writer, under both locks.
    const Uint32 ix = the_staging_code_index.load(std::memory_order_relaxed);
    // Release: every staging change is visible to a reader that acquires the
    // new active index.
    the_active_code_index.store(ix, std::memory_order_release);
    // Release: as for the active index.
    the_staging_code_index.store((ix + 1) % QRTS_NUM_CODE_IX, std::memory_order_release);
    fun_staged_write_unlock();
    export_staged_write_unlock();
    qrts_tracer_nif_clear();
}
