// Runs a program to its end with its standard output and standard error
// captured, for tests that check what the real executable does.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    bool exited;      // ended through exit (else killed by a signal)
    int status;       // exit status when exited
    int signal;       // the signal that ended it otherwise
    std::string out;  // standard output
    std::string err;  // standard error
    long max_rss_kb;  // its peak resident memory (of its emulator, under one)
};

// Starts path with argv (argv[0] included), the current environment plus the
// NAME=VALUE entries of extra_env, and waits for it.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env = {});

// Runs path once per argument list (argv[0], path unless given, is put
// first), a few at a time, and returns the results in the same order.
std::vector<ProgramResult> run_program_many(const std::string& path,
                                            const std::vector<std::vector<std::string>>& arg_lists,
                                            const std::vector<std::string>& extra_env = {},
                                            const std::string& argv0 = "");

// text as the runtime writes it on its standard streams: a carriage return
// before each newline (the terminal may be in raw mode).
std::string crlf(const std::string& text);
