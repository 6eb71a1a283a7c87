// The leak checker, for processes that end without exit handlers (a test
// body run in a child process ends with _exit, so the check at exit never
// runs there).
#pragma once

// With the leak checker (AddressSanitizer builds): checks now, prints any
// leak on standard error and returns false. Without it: true.
bool drux_test_no_leaks(void);

// An object the test keeps for the life of the process, as the runtime keeps
// its own start-up records, though nothing may point at it any more (a
// thread's record after the thread ended): never reported as a leak. The
// pointers it holds keep what they point at. Without the leak checker:
// nothing.
void drux_test_keep(const void* object);
