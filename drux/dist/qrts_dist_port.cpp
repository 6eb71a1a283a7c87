// Port controllers: a connection whose controller is a port. The runtime
// writes the connection's output to the port's driver in a port task, and
// what the driver outputs to the port's owner is the connection's input.
// The port's specific data holds its entry (one reference) and the
// connection id.
#include <cstring>

#include "drux/dist/qrts_dist_internal.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/port/qrts_driver.h"
#include "drux/port/qrts_port.h"
#include "drux/port/qrts_port_task.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/qmb_port.h"

// The port's specific data (three words, made on first use): [1] the
// entry, [2] the connection id.
static void** port_data(Port* prt, bool make)
{
    // Acquire: pairs with the release of the installing exchange.
    void** psd = (void**)qthr_atomic_read_acqb(&prt->psd);
    if (psd || !make)
        return psd;
    void** fresh = (void**)qrts_alloc(QRTS_ALC_T_PORT_SPECIFIC_DATA, 3 * sizeof(void*));
    memset(fresh, 0, 3 * sizeof(void*));
    // Release: the words are zero before anyone sees them.
    Sint old = qthr_atomic_cmpxchg_relb(&prt->psd, (Sint)fresh, 0);
    if (old == 0)
        return fresh;
    qrts_free(QRTS_ALC_T_PORT_SPECIFIC_DATA, fresh);
    return (void**)old;
}

static DistEntry* port_entry(Port* prt, Uint32* id)
{
    void** psd = port_data(prt, false);
    if (!psd || !psd[1])
        return nullptr;
    *id = (Uint32)(UWord)psd[2];
    return (DistEntry*)psd[1];
}

bool qrts_dist_port_is_free(Port* prt)
{
    Uint32 id;
    return !port_entry(prt, &id);
}

void qrts_dist_port_set(Port* prt, DistEntry* dep, Uint32 id)
{
    void** psd = port_data(prt, dep != nullptr);
    if (!psd)
        return;
    psd[1] = dep;
    psd[2] = (void*)(UWord)id;
    if (dep)
        qthr_atomic32_read_bor(&prt->state, (Sint32)QRTS_PORT_SFLG_DISTR);
    else
        qthr_atomic32_read_band(&prt->state, ~(Sint32)QRTS_PORT_SFLG_DISTR);
}

void qrts_dist_schedule_port_output(DistEntry* dep)
{
    // acq_rel: whoever turns the word from 0 to 1 schedules the one task;
    // the task clears it before it looks at the queue.
    if (dep->dist_cmd_scheduled.exchange(1, std::memory_order_acq_rel) != 0)
        return;
    qthr_rwmutex_rlock(&dep->rwmtx);
    const Term cid = dep->cid;
    qthr_rwmutex_runlock(&dep->rwmtx);
    if (!is_internal_port(cid) || qrts_port_task_schedule_dist_cmd(cid, (QrtsPortTaskHandle*)&dep->dist_cmd) != 0)
        dep->dist_cmd_scheduled.store(0, std::memory_order_release);
}

// Writes one buffer to the port's driver: as an I/O vector when the
// driver takes one, else flattened.
static void write_buffer(Port* prt, QrtsDistOutBuf* ob)
{
    QrtsDriver* drv = prt->drv_ptr;
    if (drv->outputv) {
        QmbDrvBinary** binv =
            (QmbDrvBinary**)qrts_alloc(QRTS_ALC_T_TMP, (Uint)ob->ob.vsize * sizeof(QmbDrvBinary*));
        memset(binv, 0, (Uint)ob->ob.vsize * sizeof(QmbDrvBinary*));
        QmbIOVec ev = {(int)ob->ob.vsize, ob->ob.size, ob->ob.iov, binv};
        drv->outputv((QmbDrvData)prt->drv_data, &ev);
        qrts_free(QRTS_ALC_T_TMP, binv);
    } else {
        char* flat = (char*)qrts_alloc(QRTS_ALC_T_TMP, ob->ob.size ? ob->ob.size : 1);
        char* at = flat;
        for (Sint i = 1; i < ob->ob.vsize; i++) {
            memcpy(at, ob->ob.iov[i].iov_base, ob->ob.iov[i].iov_len);
            at += ob->ob.iov[i].iov_len;
        }
        drv->output((QmbDrvData)prt->drv_data, flat, ob->ob.size);
        qrts_free(QRTS_ALC_T_TMP, flat);
    }
    prt->bytes_out += ob->ob.size;
    qrts_port_count_output(ob->ob.size);
}

int qrts_dist_command(Port* prt, int reds)
{
    Uint32 id;
    DistEntry* dep = port_entry(prt, &id);
    if (!dep)
        return 1;
    // Release: data queued after this schedules a new task.
    dep->dist_cmd_scheduled.store(0, std::memory_order_release);
    qthr_rwmutex_rlock(&dep->rwmtx);
    if (dep->connection_id != id) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        return 1;
    }
    if (dep->state == QRTS_DE_STATE_EXITING) {
        qthr_rwmutex_runlock(&dep->rwmtx);
        qrts_deliver_port_exit(prt, prt->id, am_killed, 0, 0);
        return 205;
    }
    int used = 0;
    QrtsProcList* resume = nullptr;
    bool more = false;
    // Each buffer is written with the entry unlocked: a driver may hand
    // input in (and so take the entry's lock) from inside its output.
    while (used < reds) {
        qthr_mutex_lock(&dep->qlock);
        QrtsDistOutBuf* ob = dep->out_first;
        if (ob) {
            dep->out_first = ob->next;
            if (!ob->next)
                dep->out_last = nullptr;
        }
        qthr_mutex_unlock(&dep->qlock);
        if (!ob)
            break;
        qrts_encode_ext_dist_header_finalize(&ob->ob, dep, dep->dflags, ~(Uint)0 >> 2);
        qthr_rwmutex_runlock(&dep->rwmtx);
        if (ob->ob.size) {
            write_buffer(prt, ob);
            // Relaxed: a statistic.
            dep->out.fetch_add(1, std::memory_order_relaxed);
        }
        used += ob->ob.size / 1024 ? (int)(ob->ob.size / 1024) : 1;
        qthr_rwmutex_rlock(&dep->rwmtx);
        if (dep->connection_id != id) {
            // Torn down meanwhile: the queue sizes start again at 0.
            qrts_dist_free_out_buf(ob);
            break;
        }
        qthr_mutex_lock(&dep->qlock);
        dep->qsize -= (Sint64)ob->accounted;
        if (!ob->ignore_busy)
            dep->qsize_busy -= (Sint64)ob->accounted;
        // Relaxed: qlock orders the flag with the sizes and the list.
        if ((dep->qflgs.load(std::memory_order_relaxed) & QRTS_DE_QFLG_BUSY) &&
            dep->qsize_busy < (Sint64)qrts_dist_buf_busy_limit / 2) {
            dep->qflgs.fetch_and(~(Uint32)QRTS_DE_QFLG_BUSY, std::memory_order_relaxed);
            resume = dep->suspended;
            dep->suspended = nullptr;
        }
        more = dep->out_first != nullptr;
        qthr_mutex_unlock(&dep->qlock);
        qrts_dist_free_out_buf(ob);
        // The senders are resumed with the entry unlocked; the rest waits
        // for the next task.
        if (resume)
            break;
    }
    qthr_rwmutex_runlock(&dep->rwmtx);
    if (resume)
        used += qrts_dist_resume_suspended(resume);
    if (more)
        qrts_dist_schedule_port_output(dep);
    return used;
}

int qrts_dist_port_input(Port* prt, const byte* hbuf, Uint hlen, const byte* buf, Uint len)
{
    Uint32 id;
    DistEntry* dep = port_entry(prt, &id);
    if (!dep)
        return 0;
    if (hlen == 0) {
        (void)qrts_net_message(nullptr, dep, id, nullptr, buf, len);
        return 0;
    }
    byte* joined = (byte*)qrts_alloc(QRTS_ALC_T_TMP, hlen + len);
    memcpy(joined, hbuf, hlen);
    if (len)
        memcpy(joined + hlen, buf, len);
    (void)qrts_net_message(nullptr, dep, id, nullptr, joined, hlen + len);
    qrts_free(QRTS_ALC_T_TMP, joined);
    return 0;
}

void qrts_dist_port_terminated(Port* prt)
{
    Uint32 id;
    DistEntry* dep = port_entry(prt, &id);
    if (!dep)
        return;
    qrts_dist_port_set(prt, nullptr, 0);
    qrts_do_net_exits(dep, am_normal);
    qrts_deref_dist_entry(dep);
}
