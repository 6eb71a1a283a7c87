// Loading NIF libraries into module versions: load_nif/2 checks a library's
// entry, registers its functions, runs its load or upgrade callback and
// makes the module's functions enter the native code; purging the version
// unloads the library. The NIF modules compiled into the runtime are rows
// of a static table that start-up prepares.
//
// A function of a library being installed goes through these stages:
// ordinary -> early-call entry (its calls find the stub in "nif_call_tab")
// -> NIF call copied into its body (first finisher) -> normal entry into
// that body (second finisher); the third finisher frees the stubs. Each
// finisher runs after a code barrier, under the code-modification
// permission.
#pragma once

#include "drux/include/qmb_nif.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

struct qmb_module_nif;
struct QrtsModule;
struct QrtsNifStub;

// The image a stub keeps of the first bytes of its function as the code
// generator builds them for the NIF call: the code information, the entry
// and the call sequence, which the first finisher copies into the function.
#define QRTS_NIF_STUB_IMAGE_SIZE 104
#define QRTS_NIF_STUB_CALL_OFFSET 44
#define QRTS_NIF_STUB_CALL_SIZE (QRTS_NIF_STUB_IMAGE_SIZE - QRTS_NIF_STUB_CALL_OFFSET)

// The switch word of a function's prologue (its first instruction, right
// behind the code information): a nop (normal entry), or a branch 48 bytes
// back, in front of the code information, to the pad that calls the
// breakpoint fragment (which takes early NIF calls and breakpoints).
#define QRTS_NIF_ENTRY_NORMAL 0xD503201Fu
#define QRTS_NIF_ENTRY_EARLY 0x17FFFFF4u
// Byte offsets from a function's code information; the counting byte is
// set when the switch, while off, is the entry's reduction count (no nop),
// which a NIF call in the body does not have.
#define QRTS_NIF_CI_COUNTING_BYTE 6
#define QRTS_NIF_CI_FLAGS_BYTE 7
#define QRTS_NIF_CI_ENTRY_WORD 40
// The flag bit that sends calls to the early NIF call.
#define QRTS_NIF_CI_FLAG_EARLY 0x1

// The interface version and vm variant of the runtime.
#define QRTS_NIF_MAJOR 2
#define QRTS_NIF_MINOR 17
#define QRTS_NIF_VM_VARIANT "drux.vanilla"

// load_nif(Path, LoadInfo) called at code address pc of process p (its main
// lock held) under the code-modification permission: ok, {error, {Reason,
// Text}}, or the non-value for a path that is no file name (the caller
// raises badarg).
Term qrts_load_nif(process* p, QrtsCodePtr pc, Term path, Term load_info);

// load_nif/2 reached through apply: it must be called from the module.
Term load_nif_2(process* p, Term* args, QrtsCodePtr I);


// The function table of a library (*funcs) and its length.
int qrts_nif_get_funcs(qmb_module_nif* lib, QmbNifFunc** funcs);
// The module a library is loaded for; null after purge.
QrtsModule* qrts_nif_get_module(qmb_module_nif* lib);

// Called when a library's code count reaches 0: takes it off the on-halt
// list and queues its unload work.
void qrts_nif_close(qmb_module_nif* lib);

// Builds the image of a function's first bytes for a NIF call (the stub):
// the JIT's druxasm_emit_call_nif, set at start-up.
extern void (*qrts_nif_emit_call_nif_hook)(const QrtsCodeMFA_* mfa, const void* normal_fptr, const void* lib,
                                           const void* dirty_fptr, char* buf, size_t buf_size);

// The stub registered in "nif_call_tab" for the function whose code
// information is at code_info, or null (under the table's read lock).
QrtsNifStub* qrts_nif_call_tab_get(const void* code_info);

// The read/write lock of "nif_call_tab", for the callback wrappers of
// taken-over resource types (read) and the switching of their callbacks
// (write).
void qrts_nif_call_tab_rlock(void);
void qrts_nif_call_tab_runlock(void);
void qrts_nif_call_tab_rwlock(void);
void qrts_nif_call_tab_rwunlock(void);

// Start-up: the resource-type list is set empty by the resources' start-up;
// this prepares "nif_call_tab", the built-in libraries' entries and the
// halt hooks.
void qmb_nif_init(void);

// The entry of the built-in NIF library of module, or null.
const QmbNifEntry* qrts_static_nif_entry(Term module);
