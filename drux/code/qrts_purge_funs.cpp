// Recording the fun entries a prepared purge redirects; on its own, so that
// a test of the fun table can record them itself.
#include "drux/code/qrts_purge_internal.h"

void qrts_purge_state_add_fun(qmb_fun_entry* fe) { qrts_purge_funs.push(fe); }
