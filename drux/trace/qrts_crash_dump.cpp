// The state of a crash dump under way.
#include "drux/trace/qrts_crash_dump.h"

int qrts_writing_qmb_crash_dump;
qthr_tsd_key qrts_is_crash_dumping_key;
