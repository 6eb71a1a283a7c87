// The program entry.
#include "sys/start/qrts_start.h"
#include "sys/unix/qrts_signals.h"

// Sets up the signal stack before qmb_start, which sets up break handling and starts threads.
int main(int argc, char** argv)
{
    sys_init_signal_stack();
    qmb_start(argc, argv);
}
