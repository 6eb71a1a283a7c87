// The terminal of standard input: the modes saved at start-up and restored
// at exit, the interrupt character switched off by -Bc, and the key read for
// the break menu.
#pragma once

#include <termios.h>

#include "base/qrts_base.h"

// 1 until the terminal NIF module takes the terminal over.
extern Uint32 using_oldshell;
// Terminal modes of standard input saved at start-up (when it is a terminal).
extern struct termios qmb_sys_initial_tty_mode;
extern int qmb_sys_initial_tty_mode_saved;

// -Bc: Ctrl+C arrives as input (the terminal's interrupt character is
// cleared).
void qrts_replace_intr(void);

// Restores the terminal at exit.
void sys_tty_reset(int exit_code);
// Waits for and reads one key for the break menu.
int sys_get_key(int fd);
