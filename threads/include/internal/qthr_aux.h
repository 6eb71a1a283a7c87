// What the thread library's own files share and nobody else uses: the
// common initialisation steps, the thread-creation callbacks, and the hooks
// between the portable core and the platform code.
#pragma once

#include "threads/include/internal/qthread.h"

// The thread-creation callbacks of qthr_init_data (each may be null).
typedef struct {
    void* (*prepare)(void);
    void (*parent)(void* prep);
    void (*child)(void* prep);
} QthrThrCreateFuncs;
extern QthrThrCreateFuncs qthr_thr_create_funcs__;

// qthr_init steps that do not depend on the platform: callbacks, processor
// information, page and stack sizes, atomics, events, mutex library,
// stack-limit key, exit-handler list.
int qthr_init_common__(const qthr_init_data* data);
// qthr_late_init steps that do not depend on the platform: memory hooks,
// record pool, the caller's own record, main-thread count, mutex library,
// exit-handler lock.
int qthr_late_init_common__(const qthr_late_init_data* data);

// Platform part: creates the "stacklimit" key.
int qthr_init_stacklimit_key__(void);
// Sets the calling thread's stack limit from an address near the top of its
// stack and the usable stack size (0: unknown, the limit is then null).
void qthr_set_stacklimit__(char* start, size_t size);

void qthr_init_exit_handlers__(void);
void qthr_run_exit_handlers__(void);

// Destructor of qthr_ts_event_key__: returns an ending thread's record.
void qthr_ts_event_destructor__(void* vtse);
