// The break menu, which an interrupt from the terminal (Ctrl+C) opens.
//
// The break menu's owner completes this header.
#pragma once

// Starts break handling for a first interrupt: called by the signal
// dispatcher once it has set qrts_break_requested (sys/unix/qrts_signals.h).
// While that flag is set, a second interrupt ends the runtime with status 0.
void qrts_break_menu_request(void);
