// The async thread pool (see qrts_async.h).
#include "drux/port/qrts_async.h"

#include <cstring>

#include "base/qrts_printf.h"

#include "drux/include/qmb_driver.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/port/qrts_ddll.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/thr/qrts_sched_counts.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthread.h"

// One job. The slot q holds the ready-queue element prepared when the job
// was queued until the pool thread takes it out to hand the job back; from
// then on it holds the element frees that the pool thread postponed, which
// the scheduler carries out.
struct QrtsAsync {
    QrtsDdllHandle* handle;  // of the port's driver, referenced while the job lives; null: built in
    Term port;               // NIL: the end job of a flush
    Sint id;
    void* data;
    QmbDrvPDL data_lock;  // referenced while the job lives; null when the port has none
    void (*invoke)(void*);
    void (*free_data)(void*);
    int scheduler;  // the normal scheduler whose ready queue gets the job back
    union {
        QrtsThrQPrepEnQ* prep;
        QrtsThrQFinDeQ fin_deq;
    } q;
};

// A pool thread: its job queue, which only it dequeues, and the event it
// sleeps on (set by an enqueue and by thread progress).
struct QRTS_CACHE_ALIGNED AsyncThread {
    QrtsThrQ q;
    qthr_event event;
    qthr_tid tid;
    int no;  // 0-based
};

// A normal scheduler's ready queue: pool threads enqueue holding mtx; the
// scheduler alone dequeues and finalises fin_deq.
struct QRTS_CACHE_ALIGNED AsyncReadyQ {
    qthr_mutex mtx;
    QrtsThrQ thr_q;
    QrtsThrQFinDeQ fin_deq;
};

// One permanent block holds this record, then the pool threads, then the ready queues, one for
// each normal scheduler. mtx and cnd are destroyed once start-up is over, so later code must not
// use them.
struct AsyncPool {
    // Start-up handshake only: threads that have started.
    int initialized;
    qthr_mutex mtx;
    qthr_cond cnd;
    qthr_atomic id;  // the last job id given
    AsyncThread* threads;
    AsyncReadyQ* ready;
};

static AsyncPool* async_pool QRTS_LOW_WRITE;  // null: no threads
static int async_threads QRTS_LOW_WRITE;

enum { ASYNC_READY_BATCH = 20 };

// ---------------------------------------------------------------------------
// Pool threads

static void async_wakeup(void* arg) { qthr_event_set(&((AsyncThread*)arg)->event); }

// Blocks until a job is there and returns it. Element frees that the queue hands out on the way
// are added to postponed for the caller to pass on, as this thread does not carry them out itself.
static QrtsAsync* dequeue_job(AsyncThread* t, QrtsThrQFinDeQ* postponed)
{
    for (;;) {
        QrtsAsync* a = (QrtsAsync*)qrts_thr_q_dequeue(&t->q);
        if (a)
            return a;
        // Cleaning is done in steps, and the queue is tried again after each one, so a job that
        // arrives meanwhile does not wait for the cleaning to end.
        if (qrts_thr_q_clean(&t->q) == QRTS_THR_Q_STATE_DIRTY)
            continue;
        // The reset must come before the inspection. A job enqueued earlier is then seen by the
        // inspection, and one enqueued later sets the event again, so the wait below returns at
        // once. With the reset after the inspection, a wakeup between the two would be lost and
        // the thread would sleep with a job queued.
        qthr_event_reset(&t->event);
        QrtsThrQFinDeQ fd;
        if (qrts_thr_q_get_finalize_dequeue_data(&t->q, &fd))
            qrts_thr_q_append_finalize_dequeue_data(postponed, &fd);
        switch (qrts_thr_q_inspect(&t->q, 1)) {
        case QRTS_THR_Q_STATE_DIRTY:
            continue;
        case QRTS_THR_Q_STATE_WAIT_PROGRESS:
            // The elements left can be reclaimed only after other threads have made progress. This
            // asks for a wakeup at that point, which arrives through async_wakeup as registered in
            // async_main.
            qrts_thr_progress_wakeup(qrts_thr_progress_data(), qrts_thr_q_need_thr_progress(&t->q));
            break;
        case QRTS_THR_Q_STATE_CLEAN:
            break;
        }
        const QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
        // An interrupted wait is simply repeated. Any other return goes back to the dequeue, so a
        // wakeup without a job does no harm.
        while (qthr_event_wait(&t->event) == EINTR)
            ;
        qrts_msacc_set_state(prev);
    }
}

// The thread registers for progress and initialises its queue before it counts itself as started.
// qrts_init_async returns only when all are counted, so a job enqueued after it finds a working
// queue.
static void* async_main(void* arg)
{
    AsyncThread* t = (AsyncThread*)arg;
    const QrtsThrPrgrCallbacks callbacks = {t, async_wakeup, nullptr, nullptr, nullptr};
    qrts_thr_progress_register_unmanaged_thread(&callbacks);
    const QrtsThrQInit init = {QRTS_THR_Q_LIVE_LONG, QRTS_THR_Q_LIVE_SHORT, t, async_wakeup, 0};
    qrts_thr_q_initialize(&t->q, &init);

    qthr_mutex_lock(&async_pool->mtx);
    // This number follows the order in which the threads get the mutex and can differ from t->no:
    // if the second thread created comes first, it gets 0 here while its t->no is 1.
    const int no = async_pool->initialized++;
    qthr_cond_signal(&async_pool->cnd);
    qthr_mutex_unlock(&async_pool->mtx);
    qrts_msacc_init_thread("async", no, 0);

    QrtsThrQFinDeQ postponed;
    qrts_thr_q_finalize_dequeue_state_init(&postponed);
    for (;;) {
        QrtsAsync* a = dequeue_job(t, &postponed);
        // The end job has neither a prepared element nor a function to invoke, so it must be
        // caught before those fields are used. It never goes to a ready queue and is therefore
        // freed here.
        if (a->port == NIL) {
            qrts_free(QRTS_ALC_T_ASYNC, a);
            qrts_thr_progress_unregister_unmanaged_thread();
            return nullptr;
        }
        // Taken out first because fin_deq shares its storage: the assignment to a->q.fin_deq below
        // overwrites the pointer.
        QrtsThrQPrepEnQ* prep = a->q.prep;
        QrtsThrQFinDeQ fd;
        if (qrts_thr_q_get_finalize_dequeue_data(&t->q, &fd))
            qrts_thr_q_append_finalize_dequeue_data(&postponed, &fd);
        // The frees gathered so far travel with this job to its scheduler. The local list must
        // then start empty, or the next job would carry the same elements and they would be freed
        // twice.
        a->q.fin_deq = postponed;
        qrts_thr_q_finalize_dequeue_state_init(&postponed);

        qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
        a->invoke(a->data);
        qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER);

        // Scheduler numbers start at 1 and the array at 0, so a job from scheduler 3 goes to
        // ready[2].
        AsyncReadyQ* rq = &async_pool->ready[a->scheduler - 1];
        // Several pool threads can finish jobs for one scheduler at once, and the mutex lets them
        // enqueue one at a time. Once enqueued, the job belongs to the scheduler, which may free
        // it immediately, so a must not be touched after this.
        qthr_mutex_lock(&rq->mtx);
        qrts_thr_q_enqueue_prepared(&rq->thr_q, a, prep);
        qthr_mutex_unlock(&rq->mtx);
    }
}

void qrts_init_async(int threads, int stack_kilowords)
{
    // Set even when there will be no threads; both functions then return 0 because async_pool is
    // null.
    qrts_async_ready_hooks = {qrts_check_async_ready, qrts_async_ready_clean};
    async_threads = threads > 0 ? threads : 0;
    if (!async_threads)
        return;
    const int scheds = qrts_no_schedulers;
    const Uint size = sizeof(AsyncPool) + sizeof(AsyncThread) * async_threads + sizeof(AsyncReadyQ) * scheds;
    byte* block = (byte*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_INTERNAL_ASYNC_DATA, size);
    AsyncPool* pool = (AsyncPool*)block;
    pool->initialized = 0;
    if (qthr_mutex_init(&pool->mtx))
        qrts_thr_fatal_error(EINVAL, "initialize mutex");
    if (qthr_cond_init(&pool->cnd))
        qrts_thr_fatal_error(EINVAL, "initialize condition variable");
    qthr_atomic_init(&pool->id, 0);
    // Rounds the record's size up to a whole cache line, which works only for a power of two. With
    // lines of 64 bytes, a size of 200 gives 263, masked to 256.
    const Uint threads_at = (sizeof(AsyncPool) + QRTS_CACHE_LINE_SIZE - 1) & ~(Uint)(QRTS_CACHE_LINE_SIZE - 1);
    pool->threads = (AsyncThread*)(block + threads_at);
    pool->ready = (AsyncReadyQ*)(pool->threads + async_threads);
    QRTS_ASSERT((byte*)(pool->ready + scheds) <= block + size + QRTS_CACHE_LINE_SIZE);
    for (int s = 0; s < scheds; s++) {
        AsyncReadyQ* rq = &pool->ready[s];
        if (qthr_mutex_init(&rq->mtx))
            qrts_thr_fatal_error(EINVAL, "initialize mutex");
        qrts_thr_q_finalize_dequeue_state_init(&rq->fin_deq);
        // The wakeup argument is the scheduler's number itself, counted from 1 and cast to a
        // pointer; it is not an address.
        const QrtsThrQInit init = {QRTS_THR_Q_LIVE_LONG, QRTS_THR_Q_LIVE_SHORT, (void*)(UWord)(s + 1),
                                   qrts_notify_check_async_ready_queue, 1};
        qrts_thr_q_initialize(&rq->thr_q, &init);
    }
    // Must be set before the first thread is created, since async_main reaches the handshake
    // through async_pool.
    async_pool = pool;
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.suggested_stack_size = stack_kilowords;
    char name[32];
    opts.name = name;
    for (int i = 0; i < async_threads; i++) {
        AsyncThread* t = &pool->threads[i];
        t->no = i;
        if (int res = qthr_event_init(&t->event))
            qrts_thr_fatal_error(res, "initialize event");
        // Names count from 1 while t->no counts from 0, so the thread at index 0 is qrts_async_1.
        qrts_snprintf(name, sizeof(name), "qrts_async_%d", i + 1);
        if (int res = qthr_thr_create(&t->tid, async_main, t, &opts))
            qrts_thr_fatal_error(res, "create thread");
    }
    const QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
    qthr_mutex_lock(&pool->mtx);
    // Every starting thread signals, and a wait may also return without a signal, so the count
    // decides and not the wakeup.
    while (pool->initialized < async_threads)
        qthr_cond_wait(&pool->cnd, &pool->mtx);
    qthr_mutex_unlock(&pool->mtx);
    qrts_msacc_set_state(prev);
    if (qthr_mutex_destroy(&pool->mtx))
        qrts_thr_fatal_error(EINVAL, "destroy mutex");
    if (qthr_cond_destroy(&pool->cnd))
        qrts_thr_fatal_error(EINVAL, "destroy condition variable");
}

// Jobs queued before the end job still run and go to their ready queues, but their ready
// processing is not done here. async_pool stays set although its threads are gone, so no job may
// be queued afterwards.
void qrts_exit_flush_async(void)
{
    if (!async_pool)
        return;
    for (int i = 0; i < async_threads; i++) {
        QrtsAsync* end = (QrtsAsync*)qrts_alloc(QRTS_ALC_T_ASYNC, sizeof(QrtsAsync));
        memset((void*)end, 0, sizeof(*end));
        end->port = NIL;
        qrts_thr_q_enqueue(&async_pool->threads[i].q, end);
    }
    // Joining starts only after each thread has its end job, so they all drain their queues side
    // by side.
    for (int i = 0; i < async_threads; i++)
        if (int res = qthr_thr_join(async_pool->threads[i].tid, nullptr))
            qrts_thr_fatal_error(res, "join thread");
}

// ---------------------------------------------------------------------------
// Back on the scheduler

// The job's port, when it is still alive, gets the result; otherwise, or
// when its driver does not take it, the data is freed.
static void async_job_ready(QrtsAsync* a)
{
    bool taken = false;
    if (Port* prt = qrts_port_lookup_raw(a->port)) {
        qrts_port_lock(prt);
        // Checked under the port lock, so the state seen here still holds when the driver is
        // called.
        if (!(qrts_port_state(prt) & QRTS_PORT_SFLGS_DEAD))
            taken = qrts_port_async_ready(prt, a->data);
        qrts_port_unlock(prt);
    }
    if (!taken && a->free_data) {
        const QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
        a->free_data(a->data);
        qrts_msacc_set_state(prev);
    }
    if (a->data_lock)
        driver_pdl_dec_refc(a->data_lock);
    // Comes after free_data, whose code may lie in the driver's library: dropping the last
    // reference earlier could let that library be unloaded before the call.
    qrts_ddll_dereference_driver(a->handle);
    qrts_free(QRTS_ALC_T_ASYNC, a);
}

int qrts_check_async_ready(int no)
{
    if (!async_pool)
        return 0;
    AsyncReadyQ* rq = &async_pool->ready[no - 1];
    // Stays 1 when the whole batch is used, without looking further. With exactly 20 jobs waiting,
    // the call returns 1 and the next one finds the queue empty and returns 0.
    int more = 1;
    for (int i = 0; i < ASYNC_READY_BATCH; i++) {
        QrtsAsync* a = (QrtsAsync*)qrts_thr_q_dequeue(&rq->thr_q);
        if (!a) {
            more = 0;
            break;
        }
        // Must precede async_job_ready, which frees the job and with it this list.
        qrts_thr_q_append_finalize_dequeue_data(&rq->fin_deq, &a->q.fin_deq);
        async_job_ready(a);
    }
    qrts_thr_q_finalize_dequeue(&rq->fin_deq);
    return more;
}

int qrts_async_ready_clean(int no, QrtsThrPrgrVal* wait_for)
{
    if (!async_pool)
        return 0;
    AsyncReadyQ* rq = &async_pool->ready[no - 1];
    // Frees still outstanding are worked off first; the caller is told to come again before the
    // queue itself is cleaned.
    if (qrts_thr_q_finalize_dequeue(&rq->fin_deq))
        return 1;
    switch (qrts_thr_q_clean(&rq->thr_q)) {
    case QRTS_THR_Q_STATE_CLEAN:
        return 0;
    case QRTS_THR_Q_STATE_WAIT_PROGRESS:
        *wait_for = qrts_thr_q_need_thr_progress(&rq->thr_q);
        return 2;
    default:
        return 1;
    }
}

// ---------------------------------------------------------------------------
// The driver API

long driver_async(QmbDrvPort port, unsigned int* key, void (*invoke)(void*), void* data, void (*free_data)(void*))
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // A caller that is not a normal scheduler has no ready queue of its own, so its jobs come back
    // to scheduler 1.
    const int scheduler = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no : 1;
    Port* prt = qrts_drvport2port_valid(port);
    // Neither invoke nor free_data is called in this case, so the data stays with the caller.
    if (!prt)
        return -1;
    QrtsAsync* a = (QrtsAsync*)qrts_alloc(QRTS_ALC_T_ASYNC, sizeof(QrtsAsync));
    a->handle = prt->drv_ptr->handle;
    a->port = prt->id;
    a->data = data;
    a->data_lock = nullptr;
    a->invoke = invoke;
    a->free_data = free_data;
    a->scheduler = scheduler;
    // Without threads the job is over before this returns. No references are taken, so the record
    // is freed directly and not through async_job_ready, which would drop them.
    if (!async_pool) {
        a->id = 0;
        if (key)
            *key = 0;
        const QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_PORT);
        invoke(data);
        qrts_msacc_set_state(prev);
        if (!qrts_port_async_ready(prt, data) && free_data)
            free_data(data);
        qrts_free(QRTS_ALC_T_ASYNC, a);
        return 0;
    }
    // No barrier: ids need only be distinct. 0 is skipped when the count
    // wraps, and a negative value is given as its positive.
    Sint id = qthr_atomic_inc_read(&async_pool->id);
    if (id == 0)
        id = qthr_atomic_inc_read(&async_pool->id);
    a->id = id < 0 ? -id : id;
    unsigned qix;
    if (key) {
        // Equal keys choose the same thread. With 4 threads a key of 13 becomes 1, and the stored
        // 1 gives thread 1 again on the next call.
        qix = *key % (unsigned)async_threads;
        *key = qix;
    } else {
        // Consecutive ids go round the threads: with 4 of them, ids 5, 6 and 7 go to threads 1, 2
        // and 3.
        qix = (unsigned)(a->id % async_threads);
    }
    if (prt->port_data_lock) {
        driver_pdl_inc_refc(prt->port_data_lock);
        a->data_lock = prt->port_data_lock;
    }
    a->q.prep = qrts_thr_q_prepare_enqueue(&async_pool->ready[scheduler - 1].thr_q);
    qrts_ddll_reference_driver(a->handle);
    // Every field and both references must be in place by now, because the pool thread may start
    // on the job at once.
    qrts_thr_q_enqueue(&async_pool->threads[qix].q, a);
    return a->id;
}

unsigned int driver_async_port_key(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    // The port's index in the port table serves as the key, so all jobs queued with it for one
    // port reach the same thread.
    return prt ? (unsigned int)qrts_ptab_id2pix(&qrts_port, prt->id) : 0;
}
