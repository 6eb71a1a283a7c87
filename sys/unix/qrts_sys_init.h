// The operating-system layer's start-up points and small system services.
//
// Start-up enters the layer at fixed points: qrts_sys_pre_init first, then
// qmb_sys_args and qmb_sys_init before the main flag pass, and
// qmb_sys_late_init near the end of the layers' initialisation.
#pragma once

#include <atomic>

#include "base/qrts_base.h"

// Bytes of miscellaneous memory the layer uses.
extern std::atomic<Uint64> sys_misc_mem_sz;

// The printf engine's carriage returns; break flag; then
// qrts_sys_init_descriptors.
void qrts_sys_pre_init(void);
// Descriptors 0, 1 and 2 made valid (on /dev/null when closed); one
// descriptor on /dev/null kept in reserve for the crash dump file.
void qrts_sys_init_descriptors(void);
// The signal pipe, the signal dispatcher, the suspend pipe and the global
// environment. The arguments are not examined.
void qmb_sys_args(int* argc, char** argv);
// Standard output line-buffered; SIGFPE ignored; terminal modes saved.
void qmb_sys_init(void);
// Near the end of start-up: SIGPIPE ignored (a write to a closed pipe or
// socket fails with EPIPE instead of ending the runtime), then SIGTERM and
// SIGUSR1 go to the signal dispatcher and SIGCHLD is ignored. (The port of
// the forker driver is opened here once ports exist.)
void qmb_sys_late_init(void);

// The compatibility release the runtime was started with (28, -R); set by
// start-up before any other thread runs.
extern int qrts_compat_rel;

// The reserve descriptor, or -1 once closed.
extern int qrts_sys_reserve_fd;

// Process id as decimal text; host name.
void sys_get_pid(char* buffer, Uint size);
int sys_get_hostname(char* buffer, Uint size);
// The operating-system name, lower-cased, at most size bytes with its zero.
void os_flavor(char* buffer, Uint size);
// The three leading numbers of the system's release text.
void os_version(int* major, int* minor, int* build);
// The same scan over a given release text.
void qrts_sys_parse_os_version(const char* release, int* major, int* minor, int* build);

// 1 when the bytes from start up to end can be read, else 0 (also when no
// pipe can be made). Never blocks, whatever the size of the range.
int qrts_sys_is_area_readable(const char* start, const char* end);

// Miscellaneous memory of the system layer, check-I/O included, in bytes.
Uint qrts_sys_misc_mem_sz(void);
