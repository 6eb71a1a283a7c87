// STAND-IN for the JIT's process entry (see drux/proc/qrts_sched_deps.h) in
// the builds without a code generator (the sanitizer builds); the product
// build has the real one and leaves this file out.
//
// Without generated code a normal scheduler thread has nothing to run
// processes with: starting one ends the runtime. A test program that starts
// the schedulers brings its own runner (tests/support/sched_runner.h).
#include "drux/proc/qrts_sched_deps.h"
#include "sys/posix/qrts_exit.h"

void process_main(QrtsSchedulerData* esdp) { QRTS_INTERNAL_ERROR("processes cannot run without generated code"); }
