// The TCP and UDP drivers: what the rest of the runtime sees of them.
//
// inet_driver_entry is a built-in driver whose only work is its init: it
// registers tcp_inet and udp_inet and then removes itself, so no port of
// the name "inet" can be opened. Start-up registers it once with the other
// built-in drivers (drux/port/qrts_port_io.cpp).
#pragma once

#include "drux/include/qmb_driver.h"

extern QmbDrvEntry inet_driver_entry;
