// Whether the calling thread is writing a crash dump (its value under the
// thread-specific key "qrts_is_crash_dumping_key" is set). Code that prints
// terms or walks shared tables for the dump then leaves their locks alone.
//
// The crash-dump writer (drux/trace/qrts_crash_dump.h) owns the flag.
#pragma once

bool qrts_is_crash_dumping(void);
