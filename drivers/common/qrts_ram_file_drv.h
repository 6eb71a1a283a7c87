// The ram_file driver: a file's contents kept in memory behind a port.
// Each port command is one request (a command byte and its arguments: open
// with access flags and contents, read, pread, write, pwrite, seek,
// truncate, get, size, and a few that only answer) and gets exactly one
// reply message in the shapes a file's requests get: ok, an error with the
// errno's name, data with its length, or a number. Unknown requests get
// none. All its ports share the driver lock.
#pragma once

#include "drux/include/qmb_driver.h"

extern QmbDrvEntry ram_file_driver_entry;
