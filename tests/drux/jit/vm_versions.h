// Versions of a module vm for the tests that load, replace and purge code
// while processes run it.
#pragma once

#include <string>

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
