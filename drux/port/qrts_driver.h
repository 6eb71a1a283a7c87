// Drivers: the record the runtime keeps of each registered driver, and the
// driver list that open_port searches by name.
//
// A driver is registered from its entry (drux/include/qmb_driver.h): the
// record copies the callbacks, putting in defaults for output, timeout,
// ready_input, ready_output and stop_select, and, unless the driver locks
// per port, makes the lock that all its ports share. The entry must outlive
// the record (its name is not copied).
//
// The driver list is newest first and guarded by qrts_driver_list_lock: read
// locked to find a driver, write locked to change the list or any record of
// a loaded driver (drux/port/qrts_ddll.h). A thread that holds it for writing
// says so in a thread-specific word, so that a driver's init, which runs with
// the lock held, may register more drivers or remove its own entry.
#pragma once

#include "drux/include/qmb_driver.h"
#include "drux/qmb_port.h"
#include "threads/include/internal/qthr_mutex.h"

struct QrtsDdllHandle;

struct QrtsDriver {
    QrtsDriver* next;
    QrtsDriver* prev;  // null at the head
    Term name_atom;
    const char* name;
    int major_version;
    int minor_version;
    int flags;                 // QMB_DRV_FLAG_*
    QrtsDdllHandle* handle;    // of a loaded driver; null for a built-in one
    qthr_mutex* lock;          // every port's lock; null with QMB_DRV_FLAG_PORT_LOCKING
    QmbDrvEntry* entry;
    QmbDrvData (*start)(QmbDrvPort, char*, QmbDrvOpenOpts*);
    void (*stop)(QmbDrvData);
    void (*finish)(void);
    void (*flush)(QmbDrvData);
    void (*output)(QmbDrvData, char*, QmbDrvSizeT);
    void (*outputv)(QmbDrvData, QmbIOVec*);
    QmbDrvSSizeT (*control)(QmbDrvData, unsigned int, char*, QmbDrvSizeT, char**, QmbDrvSizeT);
    QmbDrvSSizeT (*call)(QmbDrvData, unsigned int, char*, QmbDrvSizeT, char**, QmbDrvSizeT, unsigned int*);
    void (*ready_input)(QmbDrvData, QmbDrvEvent);
    void (*ready_output)(QmbDrvData, QmbDrvEvent);
    void (*timeout)(QmbDrvData);
    void (*ready_async)(QmbDrvData, void*);
    void (*process_exit)(QmbDrvData, QmbDrvMonitor*);
    void (*stop_select)(QmbDrvEvent, void*);
    void (*emergency_close)(QmbDrvData);
};

extern qthr_rwmutex qrts_driver_list_lock;
extern QrtsDriver* driver_list;

// Once at start-up: the lock and the thread-specific words.
void qrts_init_driver_list(void);
// Whether the calling thread holds the driver-list lock for writing, and
// taking or dropping that lock while saying so.
bool qrts_driver_list_locked_here(void);
void qrts_driver_list_wlock(void);
void qrts_driver_list_wunlock(void);

// Registers a driver: links its record at the head of the list, sets it up
// and calls init; returns init's result (0: registered). A failed init
// unlinks and destroys the record. list_locked: the caller holds the list
// for writing. taint: the name joins the taint list.
int qrts_add_driver_entry(QmbDrvEntry* entry, QrtsDdllHandle* handle, int list_locked, int taint);
// Fills the record from the entry and calls init (0 without one).
int qrts_setup_driver(QrtsDriver* drv, QmbDrvEntry* entry, QrtsDdllHandle* handle);
// Frees an unlinked record and its lock.
void qrts_destroy_driver(QrtsDriver* drv);
// Unlinks drv from the list (held for writing).
void qrts_unlink_driver(QrtsDriver* drv);
// The driver of that name in the list (held), or null.
QrtsDriver* qrts_lookup_driver(const char* name, size_t len);
