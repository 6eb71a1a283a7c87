// The spawn and fd drivers: ports on operating-system descriptors.
//
// spawn runs an external program ({spawn, Command} whose first word names
// no driver, {spawn_executable, File}) with two pipes for its standard
// input and output; the program is forked by the child-setup program
// through the forker port (drivers/unix/qrts_forker_drv.h), and the port
// stays initialising until the program's pid has come back on its stdout
// pipe. fd ({fd, In, Out}) uses two descriptors that already exist and
// never closes them; its writes go through the async pool (blocking
// writes), except to a terminal, which it writes without blocking.
//
// Both read and write with the same code: optional packets with a 1, 2 or
// 4-byte big-endian length header ({packet, N}), busy marking by the port's
// busy limits, and for programs the exit status ({exit_status, Code}) once
// both the end of the program's output and its exit have been seen, in
// either order.
#pragma once

#include "drux/include/qmb_driver.h"
#include "drux/port/qrts_driver.h"

extern QmbDrvEntry spawn_driver_entry;
extern QmbDrvEntry fd_driver_entry;

// Their records, and the forker's: open_port reaches them by the form of
// its first argument, never by name, so they stay out of the driver list.
extern QrtsDriver spawn_driver;
extern QrtsDriver fd_driver;
extern QrtsDriver forker_driver;

// Start-up, with the driver list: sets up the three records.
void qrts_init_spawn_drivers(void);

// The control command of fd ports: the terminal's size, 8 bytes (columns,
// then rows, 32-bit each in the machine's order).
#define FD_CONTROL_WINSIZE 0x18b0964u
