// STAND-IN for the loader back end (drux/code/drux_load.h) in the builds
// without the code generator (the native sanitizer builds); the product
// build has the real one (drux/jit/drux_load_backend.cpp) in its place.
//
// Without a code generator no module can be prepared: the first step of
// every load ends the runtime, and so does anything that would act on
// prepared code. A test program that runs the loader defines this whole
// group itself.
#include "drux/code/drux_load.h"
#include "drux/code/qrts_module.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_LOAD_BACKEND() QRTS_INTERNAL_ERROR("the loader back end is not implemented")

bool drux_load_prepare_emit(DruxPreparedCode* stp) { QRTS_NO_LOAD_BACKEND(); }
bool drux_load_emit_op(DruxPreparedCode* stp, DruxOp* op) { QRTS_NO_LOAD_BACKEND(); }
bool drux_load_finish_emit(DruxPreparedCode* stp) { QRTS_NO_LOAD_BACKEND(); }
int drux_load_finalize_code(DruxPreparedCode* stp, QrtsModuleInstance* inst) { QRTS_NO_LOAD_BACKEND(); }
int drux_load_prepared_dtor(Binary* bin) { QRTS_NO_LOAD_BACKEND(); }
void drux_load_prepared_free(MagicBinary* mb) { QRTS_NO_LOAD_BACKEND(); }
void drux_load_purge_aux(const drux_code_header* hdr) { QRTS_NO_LOAD_BACKEND(); }
void drux_load_release_code(const void* executable) { QRTS_NO_LOAD_BACKEND(); }
void qrts_unseal_module(QrtsModuleInstance* inst) { QRTS_NO_LOAD_BACKEND(); }
void qrts_seal_module(QrtsModuleInstance* inst) { QRTS_NO_LOAD_BACKEND(); }
