// Module files for the programs that load, replace and purge code while
// processes run it: versions of a module vm, and a listing assembled and
// written as a binary term for a program's arguments.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qasm/qasm.h"

inline std::vector<uint8_t> assemble(const std::string& listing)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qasm::assemble(listing, "t.qasm", bytes, error)) << error;
    return bytes;
}

// A binary written as a term.
inline std::string binary_text(const std::vector<uint8_t>& bytes)
{
    std::string text = "<<";
    for (size_t i = 0; i < bytes.size(); i++)
        text += (i ? "," : "") + std::to_string(bytes[i]);
    return text + ">>";
}

// Version V of module vm: start/0 runs loop/1 holding a literal of its
// version's code; loop answers each pid sent to it with {vV, Held} and
// goes on through a remote call, so it runs the newest code from the next
// message on; stop ends it. version/0 answers vV, mkfun/0 a fun of it.
inline std::string vm_version(int v)
{
    const std::string tag = "v" + std::to_string(v);
    return R"(module vm
export start/0
export loop/1
export mkfun/0

function start/0
    move {held, "version )" + std::to_string(v) + R"("} x0
    call_ext_only 1 vm:loop/1

function loop/1
    allocate 1 1
    move x0 y0
@wait:
    loop_rec @sleep x0
    remove_message
    is_eq_exact @reply x0 stop
    move y0 x0
    deallocate 1
    return
@reply:
    test_heap 3 1
    put_tuple2 x1 ()" + tag + R"( y0)
    send
    move y0 x0
    call_ext_last 1 vm:loop/1 1
@sleep:
    wait @wait

function mkfun/0
    make_fun3 lambda(version/0, 0) x0 ()
    return

function version/0
    move )" + tag + R"( x0
    return
)";
}
