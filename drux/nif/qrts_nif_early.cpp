// The early NIF call: a function whose library is being installed is called
// through the stub the loader registered for it. (A file of its own: tests
// that install NIFs without the loader give their own.)
#include "drux/nif/qrts_nif_load.h"
#include "drux/nif/qrts_nif_module.h"
#include "sys/posix/qrts_exit.h"

// The entry I of the stub image: the generated code never runs there, the
// shared NIF call reads the stub's words relative to it.
const void* qrts_call_nif_early(process* p, const void* code_info)
{
    QrtsNifStub* stub = qrts_nif_call_tab_get(code_info);
    if (!stub)
        QRTS_INTERNAL_ERROR("early NIF call of a function without a stub");
    return stub->image + sizeof(QrtsCodeInfo);
}
