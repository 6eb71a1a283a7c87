// The in-flight input handles of NIF select messages: the flag on the entry,
// the outstanding-task count, and the slots of the scheduler that ran the
// process which took the message.
#include "sys/common/qrts_check_io_nif.h"


#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_nif_select_signal.h"
#include "sys/common/qrts_check_io_state.h"

Uint qrts_check_io_take_nif_handle(QrtsDrvEventState* st, void* sig)
{
    if (!(st->flags & QRTS_EV_FLG_NIF_SELECT)) {
        st->flags |= QRTS_EV_FLG_NIF_SELECT;
        st->nif_handle++;
        qrts_port_task_count_io_handle(1);
    }
    qrts_proc_sig_nif_select_data((qmb_mesg*)sig)->handle = st->nif_handle;
    return st->nif_handle;
}

void qrts_check_io_release_nif_handle(QrtsDrvEventState* st)
{
    if (!(st->flags & QRTS_EV_FLG_NIF_SELECT))
        return;
    st->flags &= ~QRTS_EV_FLG_NIF_SELECT;
    qrts_port_task_count_io_handle(-1);
}

void qrts_check_io_release_nif_handle_of(int fd, Uint handle)
{
    QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);
    if (st->nif_handle == handle)
        qrts_check_io_release_nif_handle(st);
    qrts_check_io_unlock_entry(fd);
}

// The handles a normal scheduler holds: the descriptors whose NIF select
// messages processes took on it, each stored plus one (0: a free slot, so
// that the slots start free without an initialiser), with the take's
// number. Each scheduler's own, touched by its thread only; a thread of any
// other kind keeps none.
struct HeldHandle {
    int fd_plus_one;
    Uint handle;
};
#define NIF_SELECT_HANDLES 5
static thread_local HeldHandle sched_handles[NIF_SELECT_HANDLES];

// The slots of the calling normal scheduler, or null.
static HeldHandle* own_slots(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? sched_handles : nullptr;
}

Term qrts_io_handle_nif_select(qmb_mesg* sig)
{
    QrtsNifSelectSignalData* data = qrts_proc_sig_nif_select_data(sig);
    if (qrts_check_io_sched_pollset) {
        int fd = (int)data->fd;
        HeldHandle* slots = own_slots();
        int i = 0;
        while (slots && i < NIF_SELECT_HANDLES && slots[i].fd_plus_one != 0)
            i++;
        if (slots && i < NIF_SELECT_HANDLES)
            slots[i] = HeldHandle{fd + 1, data->handle};
        else
            qrts_check_io_release_nif_handle_of(fd, data->handle);
    }
    return data->message;
}

void qrts_io_drop_nif_select(qmb_mesg* sig)
{
    if (qrts_check_io_sched_pollset)
        qrts_check_io_release_nif_handle_of((int)qrts_proc_sig_nif_select_data(sig)->fd,
                                            qrts_proc_sig_nif_select_data(sig)->handle);
}

void qrts_io_forget_nif_select_handle(int fd)
{
    if (HeldHandle* slots = own_slots()) {
        for (int i = 0; i < NIF_SELECT_HANDLES; i++)
            if (slots[i].fd_plus_one == fd + 1)
                slots[i].fd_plus_one = 0;
    }
}

void qrts_io_clear_nif_select_handles(QrtsSchedulerData* esdp)
{
    QRTS_ASSERT(esdp == qrts_get_scheduler_data());
    for (HeldHandle& slot : sched_handles) {
        if (slot.fd_plus_one != 0) {
            qrts_check_io_release_nif_handle_of(slot.fd_plus_one - 1, slot.handle);
            slot.fd_plus_one = 0;
        }
    }
}
