// What a driver keeps: the port's output queue (the runtime's I/O queue,
// drux/bits/qrts_io_queue.h, in its driver form), driver binaries, the port
// data lock that lets other threads of a driver touch the queue, and
// general memory. The functions are declared in drux/include/qmb_driver.h.
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/port/qrts_port.h"
#include "sys/posix/qrts_exit.h"

// A port data lock holds one reference on its port; lock and unlock hold
// one on the lock, so that it cannot vanish under its holder.
struct QmbDrvPDL_ {
    qthr_mutex mtx;
    qthr_atomic refc;
    Port* port;
};

// ---------------------------------------------------------------------------
// Driver binaries

static Binary* drv_binary(QmbDrvBinary* bin) { return (Binary*)((char*)bin - offsetof(Binary, orig_size)); }
static QmbDrvBinary* drv_handle(Binary* bin) { return (QmbDrvBinary*)&bin->orig_size; }

QmbDrvBinary* driver_alloc_binary(QmbDrvSizeT size)
{
    if (size < 0 || (Uint)size >= QRTS_BIN_MAX_SIZE)
        return nullptr;
    Binary* bin = qrts_bin_drv_alloc_fnf((Uint)size);
    return bin ? drv_handle(bin) : nullptr;
}

QmbDrvBinary* driver_realloc_binary(QmbDrvBinary* bin, QmbDrvSizeT size)
{
    if (!bin)
        return driver_alloc_binary(size);
    if (size < 0 || (Uint)size >= QRTS_BIN_MAX_SIZE)
        return nullptr;
    return drv_handle(qrts_bin_realloc(drv_binary(bin), (Uint)size));
}

void driver_free_binary(QmbDrvBinary* bin)
{
    if (bin)
        qrts_bin_release(drv_binary(bin));
}

long driver_binary_get_refc(QmbDrvBinary* bin)
{
    return (long)drv_binary(bin)->refc.load(std::memory_order_relaxed);
}

long driver_binary_inc_refc(QmbDrvBinary* bin)
{
    // Relaxed: the caller holds a count already.
    return (long)drv_binary(bin)->refc.fetch_add(1, std::memory_order_relaxed) + 1;
}

long driver_binary_dec_refc(QmbDrvBinary* bin)
{
    // Release: the caller's use ends before the count drops; the binary is
    // never freed here (driver_free_binary does that).
    return (long)drv_binary(bin)->refc.fetch_sub(1, std::memory_order_release) - 1;
}

void* driver_alloc(QmbDrvSizeT size) { return size < 0 ? nullptr : qrts_try_alloc(QRTS_ALC_T_DRV_INTERNAL, (Uint)size); }

void* driver_realloc(void* ptr, QmbDrvSizeT size)
{
    return size < 0 ? nullptr : qrts_try_realloc(QRTS_ALC_T_DRV_INTERNAL, ptr, (Uint)size);
}

void driver_free(void* ptr)
{
    if (ptr)
        qrts_free(QRTS_ALC_T_DRV_INTERNAL, ptr);
}

// ---------------------------------------------------------------------------
// The port's queue

// The queue of a valid port, else null (the queue functions answer -1).
static QrtsIOQueue* port_ioq(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    return prt ? &prt->ioq : nullptr;
}

static QrtsIOVec* as_ioq_vec(QmbIOVec* ev)
{
    static_assert(sizeof(QrtsIOVec) == sizeof(QmbIOVec) && offsetof(QrtsIOVec, binv) == offsetof(QmbIOVec, binv));
    return (QrtsIOVec*)ev;
}

int driver_enqv(QmbDrvPort port, QmbIOVec* ev, QmbDrvSizeT skip) { return qrts_ioq_enqv(port_ioq(port), as_ioq_vec(ev), skip); }

int driver_pushqv(QmbDrvPort port, QmbIOVec* ev, QmbDrvSizeT skip)
{
    return qrts_ioq_pushqv(port_ioq(port), as_ioq_vec(ev), skip);
}

// One range of a binary queued at the tail or the head.
static int queue_bin(QmbDrvPort port, QmbDrvBinary* bin, QmbDrvSizeT offset, QmbDrvSizeT len, bool at_head)
{
    QrtsIOQueue* q = port_ioq(port);
    if (!q)
        return -1;
    if (len == 0)
        return 0;
    SysIOVec iov = {bin->orig_bytes + offset, (size_t)len};
    QmbIOVec ev = {1, (size_t)len, &iov, &bin};
    return at_head ? qrts_ioq_pushqv(q, as_ioq_vec(&ev), 0) : qrts_ioq_enqv(q, as_ioq_vec(&ev), 0);
}

// Bytes copied into a new binary, then queued.
static int queue_bytes(QmbDrvPort port, char* buf, QmbDrvSizeT len, bool at_head)
{
    if (len == 0)
        return port_ioq(port) ? 0 : -1;
    QmbDrvBinary* bin = driver_alloc_binary(len);
    if (!bin)
        return -1;
    memcpy(bin->orig_bytes, buf, (size_t)len);
    int res = queue_bin(port, bin, 0, len, at_head);
    driver_free_binary(bin);
    return res;
}

int driver_enq_bin(QmbDrvPort port, QmbDrvBinary* bin, QmbDrvSizeT offset, QmbDrvSizeT len)
{
    return queue_bin(port, bin, offset, len, false);
}

int driver_pushq_bin(QmbDrvPort port, QmbDrvBinary* bin, QmbDrvSizeT offset, QmbDrvSizeT len)
{
    return queue_bin(port, bin, offset, len, true);
}

int driver_enq(QmbDrvPort port, char* buf, QmbDrvSizeT len) { return queue_bytes(port, buf, len, false); }

int driver_pushq(QmbDrvPort port, char* buf, QmbDrvSizeT len) { return queue_bytes(port, buf, len, true); }

QmbDrvSizeT driver_deq(QmbDrvPort port, QmbDrvSizeT size)
{
    QrtsIOQueue* q = port_ioq(port);
    if (size < 0 || qrts_ioq_deq(q, (Uint)size) < 0)
        return -1;
    return (QmbDrvSizeT)qrts_ioq_size(q);
}

QmbDrvSizeT driver_sizeq(QmbDrvPort port)
{
    QrtsIOQueue* q = port_ioq(port);
    return q ? (QmbDrvSizeT)qrts_ioq_size(q) : -1;
}

SysIOVec* driver_peekq(QmbDrvPort port, int* vlen) { return qrts_ioq_peekq(port_ioq(port), vlen); }

QmbDrvSizeT driver_peekqv(QmbDrvPort port, QmbIOVec* ev)
{
    QrtsIOQueue* q = port_ioq(port);
    if (!q)
        return -1;
    ev->iov = qrts_ioq_peekq(q, &ev->vsize);
    ev->binv = (QmbDrvBinary**)qrts_ioq_peek_bins(q);
    ev->size = qrts_ioq_size(q);
    return (QmbDrvSizeT)ev->size;
}

// ---------------------------------------------------------------------------
// Port data locks

static void pdl_destroy(QmbDrvPDL pdl)
{
    if (int res = qthr_mutex_destroy(&pdl->mtx))
        qrts_thr_fatal_error(res, "destroy mutex");
    qrts_port_dec_refc(pdl->port);
    qrts_free(QRTS_ALC_T_PORT_DATA_LOCK, pdl);
}

QmbDrvPDL driver_pdl_create(QmbDrvPort port)
{
    Port* prt = qrts_drvport2port_valid(port);
    if (!prt || prt->port_data_lock)
        return nullptr;
    QmbDrvPDL pdl = (QmbDrvPDL)qrts_alloc(QRTS_ALC_T_PORT_DATA_LOCK, sizeof(QmbDrvPDL_));
    if (int res = qthr_mutex_init(&pdl->mtx))
        qrts_thr_fatal_error(res, "initialize mutex");
    qthr_atomic_init(&pdl->refc, 1);
    pdl->port = prt;
    qrts_port_inc_refc(prt);
    prt->port_data_lock = pdl;
    return pdl;
}

long driver_pdl_get_refc(QmbDrvPDL pdl)
{
    // No barrier: a count for the caller's information.
    return (long)qthr_atomic_read(&pdl->refc);
}

long driver_pdl_inc_refc(QmbDrvPDL pdl)
{
    // No barrier: the caller already holds a reference.
    return (long)qthr_atomic_inc_read(&pdl->refc);
}

long driver_pdl_dec_refc(QmbDrvPDL pdl)
{
    // Release: the holder's use ends first; the last one destroys it after
    // an acquire, so that every other holder's use is seen as ended.
    Sint refc = qthr_atomic_dec_read_relb(&pdl->refc);
    if (refc == 0) {
        (void)qthr_atomic_read_acqb(&pdl->refc);
        pdl_destroy(pdl);
    }
    return (long)refc;
}

void driver_pdl_lock(QmbDrvPDL pdl)
{
    driver_pdl_inc_refc(pdl);
    qthr_mutex_lock(&pdl->mtx);
}

void driver_pdl_unlock(QmbDrvPDL pdl)
{
    qthr_mutex_unlock(&pdl->mtx);
    driver_pdl_dec_refc(pdl);
}

void qrts_port_pdl_lock(Port* prt)
{
    if (prt->port_data_lock)
        driver_pdl_lock(prt->port_data_lock);
}

void qrts_port_pdl_unlock(Port* prt)
{
    if (prt->port_data_lock)
        driver_pdl_unlock(prt->port_data_lock);
}

void qrts_port_release_ioq(Port* prt)
{
    QmbDrvPDL pdl = prt->port_data_lock;
    if (pdl)
        driver_pdl_lock(pdl);
    if (prt->ioq.v_start)
        qrts_ioq_clear(&prt->ioq);
    prt->port_data_lock = nullptr;
    if (pdl) {
        driver_pdl_unlock(pdl);
        driver_pdl_dec_refc(pdl);
    }
}
