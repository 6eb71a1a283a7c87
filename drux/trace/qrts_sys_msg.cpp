// System messages: logger messages and their standard-error fallback.
#include "drux/trace/qrts_sys_msg.h"

#include <cstdio>

#include "base/qrts_printf.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_LOGGER_PRESENT "(no logger present)"

// The process that the system logger names: a process of its own, or the one
// registered as logger. None can exist before processes do.
static process* sys_msg_logger_process(void) { return nullptr; }

// Queues the message, with its fragments, on the logger process as a message
// from the system. Needs the processes' signal queues.
static void sys_msg_deliver_to_logger(process* logger, Term from, Term msg, HeapFragment* bp)
{
    QRTS_INTERNAL_ERROR("delivering messages to processes is not implemented");
}

// {_, {A, _, {_, _, [B | _]}}}: A and B.
static bool sys_msg_old_shape(Term msg, Term* a, Term* b)
{
    if (!is_tuple_arity(msg, 2))
        return false;
    Term inner = tuple_val(msg)[2];
    if (!is_tuple_arity(inner, 3))
        return false;
    Term report = tuple_val(inner)[3];
    if (!is_tuple_arity(report, 3) || !is_list(tuple_val(report)[3]))
        return false;
    *a = tuple_val(inner)[1];
    *b = CAR(list_val(tuple_val(report)[3]));
    return true;
}

// A logger message that no process takes goes to standard error: as the
// readable text of its format and arguments while no system logger exists
// to print it, and as the raw term when it has no such text.
static void sys_msg_print_unreceived(Term msg)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    if (qrts_logger_message_text(ds, msg)) {
        qrts_fprintf(stderr, "%s", ds->str);
        qrts_destroy_tmp_dsbuf(ds);
        return;
    }
    qrts_destroy_tmp_dsbuf(ds);
    Term a, b;
    if (sys_msg_old_shape(msg, &a, &b))
        qrts_fprintf(stderr, "%s %T: %T\n", QRTS_NO_LOGGER_PRESENT, a, b);
    else
        qrts_fprintf(stderr, "%s unexpected logger message: %T\n", QRTS_NO_LOGGER_PRESENT, msg);
}

int qrts_queue_error_logger_message(Term from, Term msg, HeapFragment* bp)
{
    process* logger = sys_msg_logger_process();
    if (logger) {
        sys_msg_deliver_to_logger(logger, from, msg, bp);
        return 0;
    }
    sys_msg_print_unreceived(msg);
    free_message_buffer(bp);
    return 0;
}

// The setting starts as logger, and nothing changes it before the
// dispatcher exists (system_flag(system_logger, _) is refused until then).
Term qrts_get_system_logger(void) { return am_logger; }
