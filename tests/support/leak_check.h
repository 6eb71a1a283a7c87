// The leak checker, for processes that end without exit handlers (a test
// body run in a child process ends with _exit, so the check at exit never
// runs there).
#pragma once

// With the leak checker (AddressSanitizer builds): checks now, prints any
// leak on standard error and returns false. Without it: true.
bool drux_test_no_leaks(void);
