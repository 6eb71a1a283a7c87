// The crash-dump writer: when the runtime dies it writes a text file that
// describes the whole system, one "=tag" section after the other.
//
// Controls from the environment: QMB_CRASH_DUMP (the file, default
// "qmb_crash.dump"), QMB_CRASH_DUMP_SECONDS (unset: no time limit; 0: no
// dump; N > 0: an alarm ends the runtime N seconds into the dump) and
// QMB_CRASH_DUMP_BYTES (0: no dump; N > 0: the dump is cut after N bytes
// with an abort line and the runtime ends at once).
#pragma once

#include <cstdarg>

#include "base/qrts_print_target.h"

// Writes the dump; format and args are the slogan, file and line a source
// position for the header (null: none). The exit path calls it through
// qrts_exit_crash_dump_hook, on the dying thread while other threads stop.
void qmb_crash_dump_v(const char* file, int line, const char* format, va_list args);

// The process sections that follow the system-wide ones: every process's
// messages, dictionary, stack and heap objects (each object once), then
// the literal areas reached and the off-heap binaries reached. Marks what
// it wrote inside the heaps: only a dying runtime may call it.
void qrts_deep_process_dump(PrintTarget to, void* arg);

// The "=port:" section of every port.
void qrts_list_ports(PrintTarget to, void* arg);

// The node: "=node:" and its name, or "=no_distribution".
void qrts_distribution_info(PrintTarget to, void* arg);
