// Shared libraries opened at run time: drivers and native-function
// libraries, through the platform's dynamic loader.
//
// Every call answers an error code: 0 for success, negative for a failure.
// A loader failure becomes -10 - n, where n names its message:
//  - without an error-text holder (null), n is the index of the message in
//    a process-wide list of distinct messages, so the text can be fetched
//    later with qrts_sys_ddll_error and equal failures share one code;
//  - with a holder (the address of a char* the caller owns, null or a text
//    an earlier call left there), the message is copied into the holder,
//    replacing its previous text, and n is 0. The caller frees the text with
//    qrts_sys_ddll_free_error.
// -7 is a close that failed without a loader message; -6 a symbol lookup
// with a version, which this platform does not offer.
//
// Callers serialise dynamic loading: the process-wide list is changed
// without a lock.
#pragma once

// The records that a library's entry function returns: a driver's table of
// callbacks and a native-function library's description.
struct QmbDrvEntry;
struct QmbNifEntry;

#define QRTS_DDLL_ERROR_CLOSE (-7)
#define QRTS_DDLL_ERROR_NO_VSYM (-6)

// Start-up: there is nothing to prepare.
void qmb_sys_ddll_init(void);

// Opens path with ".so" appended. On failure *handle is null.
int qrts_sys_ddll_open(const char* path, void** handle, char** holder);

// Opens path as it stands, binding every symbol at once. On failure *handle
// is null; without a holder, a message that begins with the path keeps only
// what follows it (after the spaces and colons), as long as something does.
int qrts_sys_ddll_open_noext(const char* path, void** handle, char** holder);

// The address of the symbol name in a library; a symbol may have the address
// null. On failure *address is left as it was.
int qrts_sys_ddll_sym2(void* handle, const char* name, void** address, char** holder);

// The address of a symbol of a given version: not offered, always -6.
int qrts_sys_ddll_vsym2(void* handle, const char* name, const char* version, void** address,
                        char** holder);

// A driver library's entry function, "driver_init" or else "_driver_init".
int qrts_sys_ddll_load_driver_init(void* handle, void** function);

// A native-function library's entry function, "nif_init" or else "_nif_init".
int qrts_sys_ddll_load_nif_init(void* handle, void** function, char** holder);

// Calls an entry function found by the two functions above and answers what
// it returns (null when the library declines).
QmbDrvEntry* qrts_sys_ddll_call_init(void* function);
QmbNifEntry* qrts_sys_ddll_call_nif_init(void* function);

// Closes a library.
int qrts_sys_ddll_close2(void* handle, char** holder);

// The text of an error code answered without a holder: "Unspecified error"
// for -9 and above, "Unknown dlload error" for a code no message was
// recorded for.
const char* qrts_sys_ddll_error(int code);

// Frees the text in a holder, if any, and empties the holder.
void qrts_sys_ddll_free_error(char** holder);
