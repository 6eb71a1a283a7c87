// What a port sends to processes: port data {Port, {data, Data}} (bytes as
// a list or binaries, with a header, split into lines in line mode), the
// exit status of a program, terms a driver describes in a term spec, and
// the runtime's own answers to port operations. The public functions are
// in drux/include/qmb_driver.h.
//
// A receiver that is not a live local process gets nothing. On a scheduler
// the receiver is found in the process table under thread progress; on any
// other thread a reference keeps it while the message is built.
#pragma once

#include "drux/port/qrts_port.h"

// {Sender, Term} (Term copied) to receiver, from sender.
void qrts_port_send_result(Port* prt, Term sender, Term receiver, Term term);
// {Ref, Reply} (Ref made from the reference numbers, Reply copied) to
// receiver, from the port (or undefined without one).
void qrts_port_send_reply(Term receiver, const Uint32 ref[3], Term reply, Port* prt);
// End of file on a line-mode port: the bytes held go out as a last line
// without end of line.
void qrts_port_flush_linebuf(Port* prt);
