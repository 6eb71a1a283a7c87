// The global literal area.
#include "drux/term/qrts_global_literals.h"

#include <cstddef>

#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

// Hands out words for permanent terms from the newest of a chain of chunks, by moving that chunk's
// end forward. A caller reserves words, builds its term in them and registers it; the mutex stays
// locked in between, so the chunk pointer and the pending size belong to that one caller.
// init_global_literals has to run first, because reserving reads the newest chunk without testing
// for null.
Term QRTS_GLOBAL_LIT_EMPTY_TUPLE = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_OS_TYPE = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_OS_VERSION = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_DFLAGS_RECORD = THE_NON_VALUE;
Term QRTS_GLOBAL_LIT_QMB_FILE_SUFFIX = THE_NON_VALUE;

// Held from qrts_global_literal_allocate to qrts_global_literal_register,
// so one caller at a time reserves, builds and registers.
static qthr_mutex global_literal_lock;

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
    qthr_mutex_lock(&global_literal_lock);
    GlobalLiteralChunk* chunk = global_literal_chunk;
    // With 65534 words left, a request for 65535 opens a chunk of 65535 + 512 = 66047 words.
    if ((Uint)(chunk->chunk_end - chunk->area.end) < sz) {
        // The words left in the old chunk are never used.
        expand_shared_global_literal_area(sz + GLOBAL_LITERAL_EXPAND_SIZE);
        chunk = global_literal_chunk;
    }
    *ohp = &chunk->area.off_heap;
    global_literal_build_size = sz;
    // The end moves at registration, so until then the area does not count the half-built words.
    return chunk->area.end;
}

void qrts_global_literal_register(Term* variable)
{
    QrtsLiteralArea* area = &global_literal_chunk->area;
    qrts_set_literal_tag(variable, area->end, global_literal_build_size);
    area->end += global_literal_build_size;
    qthr_mutex_unlock(&global_literal_lock);
}

QrtsLiteralArea* qrts_global_literal_iterate_area(QrtsLiteralArea* prev)
{
    if (!prev)
        return &global_literal_chunk->area;
    // prev must be a pointer this function returned: it is the area member inside a chunk, and
    // stepping back by the member's offset gives the chunk.
    GlobalLiteralChunk* chunk = (GlobalLiteralChunk*)((char*)prev - offsetof(GlobalLiteralChunk, area));
    return chunk->prev ? &chunk->prev->area : nullptr;
}

void qrts_set_literal_tag(Term* variable, Term* start, Uint size) {}

void init_global_literals(void)
{
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_GLOBAL_LITERALS};
    int res = qthr_mutex_init_opt(&global_literal_lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    expand_shared_global_literal_area(GLOBAL_LITERAL_INITIAL_SIZE);
    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(2, &ohp);
    hp[0] = make_arityval(0);
    // Registration counts both reserved words as used, so the second gets a value too.
    hp[1] = 0;
    QRTS_GLOBAL_LIT_EMPTY_TUPLE = make_boxed(hp);
    qrts_global_literal_register(&QRTS_GLOBAL_LIT_EMPTY_TUPLE);
}
