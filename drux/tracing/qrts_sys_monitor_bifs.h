// The built-in functions of the system monitor and the system profile
// (rows of drux/code/qrts_bif_list.h).
#pragma once

#include "drux/proc/qrts_process.h"

// system_monitor(Session): undefined when the session (legacy or a handle)
// has no monitor, else {Receiver, Settings}.
Term qrts_internal_system_monitor_1(process* p, Term* args, QrtsCodePtr I);
// system_monitor(Session, Receiver, Options): a session without a tracer
// answers its previous setting (undefined or [] as Options switch it off);
// a session whose tracer is a local pid takes Receiver session and answers
// ok. Malformed options, or a receiver that is not a live local process:
// badarg. A full BIF: its main lock is let go while thread progress is
// blocked.
Term qrts_internal_system_monitor_3(process* p, Term* args, QrtsCodePtr I);
// system_profile(): undefined, or {Receiver, Options}.
Term system_profile_0(process* p, Term* args, QrtsCodePtr I);
// system_profile(Receiver, Options): the previous setting; undefined or []
// switch profiling off. The receiver must be a live local process; the
// options exclusive, runnable_procs, runnable_ports, scheduler and a
// timestamp type. A full BIF, as system_monitor/3.
Term system_profile_2(process* p, Term* args, QrtsCodePtr I);

// Clears the system profile (receiver none, profile flags off) while thread
// progress is blocked.
void qrts_system_profile_clear(void);
// Whether id receives the system profile.
bool qrts_system_profile_receiver_is(Term id);
