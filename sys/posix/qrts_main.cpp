// The program entry.
#include "sys/common/qrts_start.h"
#include "sys/posix/qrts_signals.h"

int main(int argc, char** argv)
{
    // The signal stack call comes first, before qmb_start begins start-up.
    sys_init_signal_stack();
    qmb_start(argc, argv);
}
