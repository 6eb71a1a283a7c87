// The forker driver: the runtime's end of the socket to the child-setup
// program qmb_child_setup, which forks and executes every program a spawn
// port runs and reports their exits (drivers/unix/qrts_child_setup_proto.h).
// One port of it, the forker port, is opened at start-up; it starts the
// program and lives as long as the runtime (exits and closes aimed at it
// are dropped).
//
// Spawn ports hand it a start request as a scheduled control request; it
// passes the request with the child's three descriptors over the socket,
// in the order the requests came, and closes its copies once they are
// passed. An exit report from the program goes to the spawn port named in
// it as a scheduled control request.
#pragma once

#include "drux/include/qmb_driver.h"
#include "drux/qmb_port.h"

extern QmbDrvEntry forker_driver_entry;

// The control commands of the two drivers (no program uses them).
#define FORKER_CONTROL_START 0x666f726bu  // "fork": a start request of a spawn port
#define SPAWN_CONTROL_EXIT 0x65786974u    // "exit": an exit report for a spawn port

// Start-up, once ports exist: opens the forker port, which starts
// qmb_child_setup from BINDIR (a missing or relative BINDIR ends the
// runtime).
void qrts_open_forker_port(void);
// The forker port's id; NIL before it is open.
Term qrts_forker_port_id(void);
// Whether prt is the forker port.
bool qrts_is_forker_port(const Port* prt);
