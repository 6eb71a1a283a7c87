// The identifier coding of the process and port tables.
#include "drux/proc/qrts_ptab.h"

QrtsPTab qrts_proc QRTS_LOW_WRITE;
QrtsPTab qrts_port QRTS_LOW_WRITE;
