// Resources: native data that terms hold, reference counted as magic
// binaries, with the callbacks of their type (destructor, stop, down,
// dyncall) and the processes they monitor.
//
// What other layers call: the exit of a monitored process and the answer
// to a demonitor (signals), the stop of a selected event (check-I/O), and
// a resource term built on any heap.
#pragma once

#include "drux/include/qmb_nif.h"
#include "drux/qmb_term.h"

struct QrtsMonitor;
struct qmb_module_nif;

// The target half of a resource monitor whose process exits: the down
// callback runs unless the monitor was removed or the resource is dying.
// The caller releases the target half's share afterwards.
void qrts_fire_nif_monitor(QrtsMonitor* target);
// The monitored process dropped its half after a demonitor; resource is
// the other party of that half.
void qrts_nif_demonitored(void* resource);
// Calls the stop callback of obj's type for event (direct: called by the
// thread that asked for the stop).
void qrts_resource_stop(void* obj, QmbNifEvent event, int direct);
// The 3-word resource term of obj at *hpp, linked into oh; adds a reference.
Term qrts_bld_resource_ref(Term** hpp, OffHeap* oh, void* obj);

// The identity of obj's type: its library's module atom and its name.
void qrts_nif_resource_type_names(void* obj, Term* module, Term* name);

// The library whose load or upgrade callback returned: applies (ok) or
// discards the resource types the callback opened.
void qrts_nif_finish_resource_types(qmb_module_nif* lib, bool ok);
