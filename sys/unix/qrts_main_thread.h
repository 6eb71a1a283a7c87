// The main-thread service. Some system interfaces must be called on the
// process's first thread, so start-up ends with the main thread serving
// requests: other threads hand it a function and an argument, it runs the
// function and hands the result back to exactly the thread that asked.
#pragma once

#include "base/qrts_base.h"

typedef void* (*QrtsMainThreadFn)(void* argument);

struct QrtsMainThreadRequest;

// Queues fn(argument) for the main thread; returns at once with the request,
// which qrts_sys_main_thread_join must be given exactly once.
QrtsMainThreadRequest* qrts_sys_main_thread_submit(QrtsMainThreadFn fn, void* argument);
// Waits until the main thread has run the request and returns its result;
// frees the request.
void* qrts_sys_main_thread_join(QrtsMainThreadRequest* request);

// Serves requests for ever on the calling thread (the main thread at the end
// of start-up).
QRTS_NORETURN void qrts_sys_main_thread(void);
