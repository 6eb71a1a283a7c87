// The port built-in functions: qrts_internal:open_port/2, port_command/3,
// port_call/3, port_control/3, port_close/1, port_connect/2, port_info/1,2
// (which answer bad arguments with error atoms that the language-level
// wrappers raise), quimbo:port_set_data/2 and port_get_data/1, the store
// of port data behind them, and the settings of open_port/2 that reach the
// drivers' start callbacks.
#pragma once

#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_process.h"
#include "sys/unix/qrts_osenv.h"

// The settings of open_port/2 (the built-in drivers' start reads them).
struct QrtsOpenPortOpts {
    Sint in_fd;
    Sint out_fd;
    int packet_header_bytes;
    int direction;  // 0x1 read, 0x2 write
    int use_stdio;
    int stderr_to_stdout;
    int hide;
    int exit_status;
    int overlapped_io;
    QrtsOsEnv env;
    char** args;  // null-terminated; element 0 qrts_default_arg0 until arg0 is given
    char* cd;
    int spawn_kind;  // 1 driver only, 2 executable only, 3 either
    int parallelism;
    Uint busy_port_high;
    Uint busy_port_low;
    Uint busy_msgq_high;
    Uint busy_msgq_low;
    byte busy_port_given;
    byte busy_msgq_given;
};
extern char qrts_default_arg0[];

// What qrts_open_driver asks of the settings: whether the driver refuses
// them (badarg), the parallelism, and the busy message-queue limits given.
bool qrts_open_opts_refused(const QrtsOpenPortOpts* opts, const QrtsDriver* driver);
int qrts_open_opts_parallelism(const QrtsOpenPortOpts* opts);
void qrts_open_opts_apply_busy_msgq(QrtsOpenPortOpts* opts, Port* prt);

// The port data word: the atom undefined at creation; null once the port
// is torn down.
void qrts_init_port_data(Port* prt);
Uint qrts_port_data_size(Port* prt);
// The off-heap list of the stored data, null when it is an immediate (for
// debug walks with the port's data stable).
OffHeap* qrts_port_data_off_heap(Port* prt);

// One port_info item, or all of them (item THE_NON_VALUE), built in a heap
// fragment (returned; null when the result needs none) into *result;
// *result THE_NON_VALUE for an item it does not know.
HeapFragment* qrts_port_info_build(Port* prt, Term item, Term* result);

// The live port that a port id or a registered name stands for, or null.
Port* qrts_sig_lookup_port(process* c_p, Term id);

// Start-up: the atoms of port_info.
void qrts_init_bif_port(void);

Term qrts_internal_open_port_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_command_3(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_call_3(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_control_3(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_close_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_connect_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_info_1(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_port_info_2(process* p, Term* args, QrtsCodePtr I);
Term port_set_data_2(process* p, Term* args, QrtsCodePtr I);
Term port_get_data_1(process* p, Term* args, QrtsCodePtr I);
// quimbo:decode_packet/3 (drux/port/qrts_bif_decode_packet.cpp).
Term decode_packet_3(process* p, Term* args, QrtsCodePtr I);
