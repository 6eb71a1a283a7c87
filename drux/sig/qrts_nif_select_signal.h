// The NIF select signal (sent by qrts_proc_sig_send_nif_select,
// drux/sig/qrts_signal_senders.h): a combined message prepared by the NIF
// layer whose record, behind its used words, holds the message term and
// the descriptor whose readiness it reports. Check-I/O holds the
// descriptor's input handle until the receiver takes the message, and
// signal handling then turns the signal into that message in place.
#pragma once

#include "drux/sig/qrts_signal_senders.h"

struct QrtsNifSelectSignalData {
    Term message;
    Sint fd;
    // The number of the descriptor's input handle check-I/O took when it
    // sent the signal (see sys/common/qrts_check_io_nif.h).
    Uint handle;
};
#define QRTS_NIF_SELECT_SIGNAL_WORDS (sizeof(QrtsNifSelectSignalData) / sizeof(Term))

QRTS_FORCE_INLINE QrtsNifSelectSignalData* qrts_proc_sig_nif_select_data(qmb_mesg* sig)
{
    return (QrtsNifSelectSignalData*)qrts_proc_sig_combined_record(sig);
}
