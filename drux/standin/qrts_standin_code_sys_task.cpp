// STAND-IN for the code-loading services that system tasks run (see
// drux/proc/qrts_sys_task_deps.h); this file goes when old code and the
// release of literal areas exist.
//
// Without old code no process can use any: check_process_code answers
// false for the one reduction of its lookup. No literal area is ever being
// released, so there is none to copy out of: a copy answers ok, and a check
// against an area cannot be reached.
#include "drux/proc/qrts_sys_task_deps.h"
#include "drux/term/qrts_atom.h"
#include "sys/posix/qrts_exit.h"

Term qrts_check_process_code(process* p, Term module, int* reds, int budget)
{
    *reds += 1;
    return am_false;
}

QrtsLiteralArea* qrts_copy_literals_area(void) { return nullptr; }

int qrts_check_copy_literals_gc_need(process* p, int* reds, char* start, Uint size)
{
    QRTS_INTERNAL_ERROR("literal areas are never released yet");
}

int qrts_check_copy_literals_gc_need_max_reds(process* p)
{
    QRTS_INTERNAL_ERROR("literal areas are never released yet");
}

Term qrts_copy_literals_gc(process* p, int* reds, int budget) { return am_ok; }
