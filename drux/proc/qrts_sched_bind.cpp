#include "drux/proc/qrts_sched_bind.h"

#include <cerrno>
#include <cstring>

#include "drux/proc/qrts_cpu_topology.h"
#include "sys/posix/qrts_exit.h"

int qrts_sched_bind_type QRTS_LOW_WRITE = QRTS_BIND_TYPE_NOT_SET;

struct BindTypeFlag {
    const char* flag;
    int type;
};

static const BindTypeFlag bind_type_flags[] = {
#define QRTS_BIND_X(CONST, atom, flag) {flag, QRTS_BIND_TYPE_##CONST},
    QRTS_BIND_TYPE_LIST(QRTS_BIND_X)
#undef QRTS_BIND_X
    {"db", QRTS_BIND_TYPE_THREAD_NO_NODE_PROCESSOR_SPREAD},
};

int qrts_init_scheduler_bind_type_string(const char* text)
{
    const BindTypeFlag* found = nullptr;
    for (const BindTypeFlag& f : bind_type_flags)
        if (strcmp(f.flag, text) == 0)
            found = &f;
    if (!found)
        return QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE;
    if (found->type == QRTS_BIND_TYPE_UNBOUND) {
        qrts_sched_bind_type = QRTS_BIND_TYPE_UNBOUND;
        return QRTS_INIT_SCHED_BIND_TYPE_SUCCESS;
    }
    // Binding a thread to a processor answers ENOTSUP on this system, so no
    // type that binds can be set, topology or not.
    return QRTS_INIT_SCHED_BIND_TYPE_NOT_SUPPORTED;
}

int qrts_sched_bind_atthrcreate_prepare(void)
{
    // Only a scheduler that binding succeeded for is bound, and binding
    // answers ENOTSUP here.
    return 0;
}

void qrts_sched_bind_atthrcreate_parent(int creator_bound)
{
    // The creator's own binding is left as it is: nothing to undo.
    (void)creator_bound;
}

void qrts_sched_bind_atthrcreate_child(int creator_bound)
{
    if (!creator_bound)
        return;
    // Unbinding is not supported either; that leaves the new thread unbound,
    // which is what is asked. Any other answer is a broken platform layer.
    int res = qrts_unbind_from_cpu(qrts_cpu_topology_info());
    if (res != 0 && res != -ENOTSUP)
        qrts_thr_fatal_error(-res, "unbind thread from processor");
}
