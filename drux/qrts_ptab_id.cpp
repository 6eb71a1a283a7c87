// STAND-IN until the process and port tables exist (see the header).
#include "drux/qrts_ptab_id.h"

QrtsPTabIdLayout qrts_proc_id_layout QRTS_LOW_WRITE = {};
QrtsPTabIdLayout qrts_port_id_layout QRTS_LOW_WRITE = {};
