// The global literal area.
#include "drux/qrts_global_literals.h"

#include <cstddef>
#include <mutex>

#include "drux/qrts_alloc.h"

Term QRTS_GLOBAL_LIT_EMPTY_TUPLE = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_OS_TYPE = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_OS_VERSION = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_DFLAGS_RECORD = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX = THE_NON_VALUE;

// STAND-IN until the thread library exists: the lock is a std::mutex. It
// becomes a qthr_mutex created by init_global_literals (a failure ending the
// runtime through qrts_thr_fatal_error with "initialize mutex").
static std::mutex global_literal_lock;

// Held under global_literal_lock: the newest chunk (older ones through prev;
// chunks are never freed) and the words of the reservation in progress.
static GlobalLiteralChunk* global_literal_chunk;
static Uint global_literal_build_size;

static void expand_shared_global_literal_area(Uint words)
{
    GlobalLiteralChunk* chunk =
        (GlobalLiteralChunk*)qrts_alloc(QRTS_ALC_T_LITERAL, sizeof(GlobalLiteralChunk) + words * sizeof(Term));
    chunk->prev = global_literal_chunk;
    chunk->chunk_end = chunk->area.start + words;
    chunk->area.off_heap = nullptr;
    chunk->area.end = chunk->area.start;
    global_literal_chunk = chunk;
}

Term* qrts_global_literal_allocate(Uint sz, QrtsOffHeapHeader*** ohp)
{
    global_literal_lock.lock();
    GlobalLiteralChunk* chunk = global_literal_chunk;
    if ((Uint)(chunk->chunk_end - chunk->area.end) < sz) {
        // The words left in the old chunk are never used.
        expand_shared_global_literal_area(sz + GLOBAL_LITERAL_EXPAND_SIZE);
        chunk = global_literal_chunk;
    }
    *ohp = &chunk->area.off_heap;
    global_literal_build_size = sz;
    return chunk->area.end;
}

void qrts_global_literal_register(Term* variable)
{
    QrtsLiteralArea* area = &global_literal_chunk->area;
    qrts_set_literal_tag(variable, area->end, global_literal_build_size);
    area->end += global_literal_build_size;
    global_literal_lock.unlock();
}

QrtsLiteralArea* qrts_global_literal_iterate_area(QrtsLiteralArea* prev)
{
    if (!prev)
        return &global_literal_chunk->area;
    GlobalLiteralChunk* chunk = (GlobalLiteralChunk*)((char*)prev - offsetof(GlobalLiteralChunk, area));
    return chunk->prev ? &chunk->prev->area : nullptr;
}

void qrts_set_literal_tag(Term* variable, Term* start, Uint size) {}

void init_global_literals(void)
{
    expand_shared_global_literal_area(GLOBAL_LITERAL_INITIAL_SIZE);
    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(2, &ohp);
    hp[0] = make_arityval(0);
    hp[1] = 0;
    QRTS_GLOBAL_LIT_EMPTY_TUPLE = make_boxed(hp);
    qrts_global_literal_register(&QRTS_GLOBAL_LIT_EMPTY_TUPLE);
}
