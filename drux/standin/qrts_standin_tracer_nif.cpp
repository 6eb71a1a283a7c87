// STAND-IN for the tracer-module cache of tracing (see
// drux/code/qrts_code_deps.h); this file goes when tracing exists.
//
// Nothing is cached before tracer modules can be set, so there is nothing
// to drop.
#include "drux/code/qrts_code_deps.h"

void qrts_tracer_nif_clear(void) {}
