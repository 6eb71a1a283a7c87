// The crash dump, as far as the term layer uses it.
//
// The crash-dump writer owns this header and completes it.
#pragma once

// Whether the calling thread is writing a crash dump (its value under the
// thread-specific key "qrts_is_crash_dumping_key" is set). Code that prints
// terms then leaves shared tables alone.
bool qrts_is_crash_dumping(void);
