#include "drux/proc/qrts_time_sup.h"

#include "sys/posix/qrts_os_clocks.h"

// The clock layer's report; written once on the main thread at start-up.
static QrtsSysInitTimeResult sys_time_report QRTS_LOW_WRITE;

void qrts_init_sys_time_sup(void)
{
    sys_init_time(&sys_time_report);
}

bool qrts_check_time_adj_support(int time_correction, int time_warp_mode)
{
    return !time_correction || sys_time_report.have_os_monotonic_time;
}
