// The early part of time keeping, before the flags are checked: what the
// operating system's clocks offer.
#include "drux/proc/qrts_time_sup.h"

#include "drux/proc/qrts_time_sup_internal.h"

QrtsSysInitTimeResult qrts_sys_time_report QRTS_LOW_WRITE;

void qrts_init_sys_time_sup(void)
{
    sys_init_time(&qrts_sys_time_report);
}

bool qrts_check_time_adj_support(int time_correction, int time_warp_mode)
{
    return !time_correction || qrts_sys_time_report.have_os_monotonic_time;
}
