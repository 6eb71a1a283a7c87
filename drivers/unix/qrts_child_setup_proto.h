// What the runtime and the child-setup program qmb_child_setup say to each
// other (drivers/unix/README.md). The program is started once at start-up
// with its end of a UNIX stream socket as descriptor 3; every message on
// the socket, and the pid report and go message on a child's own pipes, is
// one 32-byte record in the machine's byte order:
//
//   runtime -> program, socket   start request, the child's stdin, stdout
//                                and stderr attached as SCM_RIGHTS
//   program -> runtime, child's stdout pipe
//                                pid report (the child's pid, or -1 and
//                                the errno of a failed start)
//   runtime -> program, child's stdin pipe
//                                go: the pid report with kind GO; the
//                                program reads it before the child runs, so
//                                that the child never sees it
//   program -> runtime, socket   exit report of a child whose start request
//                                carried a port id
//
// Before the start request the runtime writes the start command into the
// pipe that becomes the child's stdin (the layout below), and the program
// reads it from there.
#pragma once

#include <cstdint>
#include <cstring>

enum ChildSetupKind : int32_t {
    CHILD_SETUP_START = 0,
    CHILD_SETUP_EXIT = 3,  // runtime-internal: the forker port to a spawn port
    CHILD_SETUP_GO = 4,
};

// The 32-byte record. Bytes no field names are 0 when written and ignored
// when read.
struct ChildSetupMsg {
    int32_t kind;    // CHILD_SETUP_*; not read in pid and exit reports
    int32_t pad0;
    // Start request and exit report: the port id term of a spawn port that
    // asked for its exit status (0 when it did not). Pid report and go
    // message: pid (low half) and errno (high half), see below.
    uint64_t port_or_pid;
    int32_t fd_or_status;  // start: the child's stdin; exit report: wait status
    int32_t fd_out;        // start: the child's stdout
    int32_t fd_err;        // start: the child's stderr
    int32_t pad1;
};
static_assert(sizeof(ChildSetupMsg) == 32, "the record is 32 bytes on both sides");

// Pid report: the child's pid at byte 8 (-1: the start failed), the errno
// of the failure at byte 12.
inline int32_t child_setup_pid(const ChildSetupMsg* m)
{
    int32_t v;
    memcpy(&v, (const char*)m + 8, 4);
    return v;
}
inline int32_t child_setup_errno(const ChildSetupMsg* m)
{
    int32_t v;
    memcpy(&v, (const char*)m + 12, 4);
    return v;
}
inline void child_setup_set_pid(ChildSetupMsg* m, int32_t pid, int32_t err)
{
    memcpy((char*)m + 8, &pid, 4);
    memcpy((char*)m + 12, &err, 4);
}

// The start command, written into the child's stdin pipe:
//   u32 size (machine order): the bytes that follow;
//   u32 flags (big-endian): CHILD_SETUP_FLAG_*;
//   the command (NUL-terminated): the file of spawn_executable, or "exec "
//     and the command line that a shell runs;
//   the runtime's working directory, then the port's cd when given, then
//     an empty string (each NUL-terminated);
//   u32 count (big-endian) and that many "NAME=VALUE" strings: the child's
//     whole environment;
//   spawn_executable only: u32 count (big-endian) and the arguments, the
//     first being the program's own name (argv[0]). Bytes after the
//     environment are what tells the program to run the file itself
//     rather than give the command to a shell.
enum : uint32_t {
    CHILD_SETUP_FLAG_USE_STDIO = 1,
    CHILD_SETUP_FLAG_EXIT_STATUS = 2,
    CHILD_SETUP_FLAG_IN = 4,
    CHILD_SETUP_FLAG_OUT = 8,
};

// The program's name in BINDIR.
#define CHILD_SETUP_PROG_NAME "qmb_child_setup"
