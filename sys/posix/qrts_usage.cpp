// Stand-in for the usage text until the full text lands: prints its first
// line only, then ends the runtime with status 1 as the usage text does.
#include "sys/posix/qrts_usage.h"

#include <cstdio>
#include <cstring>

#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_start.h"

void qrts_usage(void)
{
    const char* name = qrts_program_name ? qrts_program_name : "drux";
    const char* slash = strrchr(name, '/');
    fprintf(stderr, "Usage: %s [flags] [ -- [init_args] ]\n", slash ? slash + 1 : name);
    qrts_exit(1, nullptr);
}
