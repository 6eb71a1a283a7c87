#include "drux/proc/qrts_pd_settings.h"

Uint qrts_pd_initial_size QRTS_LOW_WRITE = 8;

int qrts_pd_set_initial_size(Sint64 n)
{
    // Sizes beyond the int range the flag can give are refused as well.
    if (n <= 0 || n > 0x7fffffff)
        return 0;
    Uint size = 2;
    while (size < (Uint)n)
        size <<= 1;
    qrts_pd_initial_size = size;
    return 1;
}
