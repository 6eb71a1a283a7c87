#include "drux/qrts_sched_bind.h"

#include <cstring>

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
