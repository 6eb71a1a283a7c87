// STAND-IN for the code index: functions found by code address, and code
// barriers; this file goes when code loading exists.
//
// No module can be loaded before the code tables exist, so no address lies
// inside a loaded function and no code barrier can be outstanding (there is
// no newly written code to synchronise with).
#include "drux/code/qrts_code_info.h"

const QrtsCodeMFA_* qrts_find_function_from_pc(const void* pc) { return nullptr; }

void qrts_code_ix_finalize_wait(void) {}
