// Drivers loaded from shared libraries at run time: loading, reloading and
// unloading with reference counting, the processes that use a driver and
// those waiting for its load or unload, and the built-in functions of
// qmb_ddll. Every record here is guarded by the driver-list lock
// (drux/port/qrts_driver.h); reference and port counts are atomic, since
// ports drop theirs without that lock.
//
// A library stays while references remain: one per user process that holds
// one, one per port of the driver. The last reference dropped schedules the
// unload, which finishes a pending unload (the library goes) or reload (the
// library is loaded again into the same handle).
#pragma once

#include "drux/port/qrts_driver.h"
#include "drux/proc/qrts_process.h"

// The load error codes, their atoms and texts (format_error_int/1).
#define QRTS_DDLL_ERROR_LIST(X)                                                             \
    X(0, no_error, "No error")                                                              \
    X(-1, no_driver_init, "No driver init in dynamic library")                              \
    X(-2, driver_init_failed, "Driver init failed")                                         \
    X(-3, bad_driver_name, "Bad driver name")                                               \
    X(-4, driver_name_to_long, "Driver name to long")                                       \
    X(-5, driver_incorrect_version, "Driver compiled with incorrect version of qmb_driver") \
    X(-6, no_ddll_available, "DDLL functionality not available on this platform")           \
    X(-7, unspecified_error, "Unspecified dynamic library error")                           \
    X(-8, symbol_not_found, "Symbol not found in dynamic library")
#define QRTS_DDLL_ERROR_UNSPECIFIED (-7)

// null handles (built-in drivers) take no references and count no ports.
void qrts_ddll_reference_driver(QrtsDdllHandle* dh);
void qrts_ddll_dereference_driver(QrtsDdllHandle* dh);
void qrts_ddll_reference_referenced_driver(QrtsDdllHandle* dh);
void qrts_ddll_increment_port_count(QrtsDdllHandle* dh);
void qrts_ddll_decrement_port_count(QrtsDdllHandle* dh);
// Whether ports may be opened: not while a forced unload or reload waits.
bool qrts_ddll_driver_ok(QrtsDdllHandle* dh);
// Makes the driver permanent (driver_lock_driver); the list is held.
void qrts_ddll_lock_driver(QrtsDdllHandle* dh, const char* name);
// The text of a load error code.
const char* qrts_ddll_error(int code);

// An exiting process (which uses loaded drivers) lets go of them: its
// entries go, and a driver without users left is unloaded. Its locks are
// released meanwhile.
void qrts_ddll_process_exited(process* p, Uint32 plocks);

// Start-up.
void qrts_init_ddll(void);

Term qmb_ddll_try_load_3(process* p, Term* args, QrtsCodePtr I);
Term qmb_ddll_try_unload_2(process* p, Term* args, QrtsCodePtr I);
Term qmb_ddll_loaded_drivers_0(process* p, Term* args, QrtsCodePtr I);
Term qmb_ddll_info_2(process* p, Term* args, QrtsCodePtr I);
Term qmb_ddll_format_error_int_1(process* p, Term* args, QrtsCodePtr I);
Term qmb_ddll_monitor_2(process* p, Term* args, QrtsCodePtr I);
Term qmb_ddll_demonitor_1(process* p, Term* args, QrtsCodePtr I);
