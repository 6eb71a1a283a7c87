// The programs of the BIF tests that need more than one call: a call whose
// effect is a message, links and monitors of the caller itself, aliases,
// calls made twice, long lists, and the stubs through which apply reaches
// the BIFs.
#pragma once

#include <string>
#include <vector>

// Holds assembly text for programs that make several BIF calls in one process and mostly return
// the answers together in a tuple, so a single reply shows how one call affected the next. Answers
// needed after a later call are kept in y registers, because x registers do not survive calls. The
// helpers seq/2 and apply2/3 are not exported and are reached by local calls, while wait/0 must
// stay exported because demonitor_info/0 spawns it by name. seq/2 conses from the highest number
// down, so seq(3, []) adds 3, 2, then 1 and gives [1, 2, 3]; its count must start at zero or
// above, since it stops only at exactly 0.
inline const char* const BIFS = R"(
module bifs
export quit/0
export wait/0
export demonitor_info/0
export recv/4
export link_self/0
export monitor_self/0
export alias_twice/0
export alias_outlives/1
export now_twice/0
export twice/3
export big/1
export hash_seq/1
export own_leader/1

function quit/0
    move ok x0
    return

; Waits for ever.
function wait/0
@loop:
    loop_rec @wait x0
    remove_message
    jump @loop
@wait:
    wait @loop

; P = spawn(bifs, wait, []), R = monitor(process, P):
; {demonitor(R, [info]), demonitor(R, [info])}, then exit(P, kill)
function demonitor_info/0
    allocate 3 0
    init_yregs (y0 y1 y2)
    move bifs x0
    move wait x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    move x0 y1
    move [info] x1
    call_ext 2 quimbo:demonitor/2
    move x0 y2
    move y1 x0
    move [info] x1
    call_ext 2 quimbo:demonitor/2
    move x0 y1
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
    test_heap 3 0
    put_tuple2 x0 (y2 y1)
    deallocate 3
    return

; Sets trap_exit to Trap, runs M:F(A) as drux_run:run/3 does, then takes
; the first message that arrives: {RunResult, Message}, or
; {RunResult, none} when none came within five seconds.
function recv/4
    allocate 3 4
    move x1 y0
    move x2 y1
    move x3 y2
    move x0 x1
    move trap_exit x0
    call_ext 2 quimbo:process_flag/2
    move y0 x0
    move y1 x1
    move y2 x2
    call_ext 3 drux_run:run/3
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 3
    return
@wait:
    wait_timeout @loop #5000
    timeout
    test_heap 3 0
    put_tuple2 x0 (y0 none)
    deallocate 3
    return

; link(self())
function link_self/0
    allocate 0 0
    bif0 quimbo:self/0 x0
    call_ext_last 1 quimbo:link/1 0

; demonitor(monitor(process, self()))
function monitor_self/0
    allocate 0 0
    bif0 quimbo:self/0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
    call_ext_last 1 quimbo:demonitor/1 0

; A = alias([]): {unalias(A), unalias(A)}
function alias_twice/0
    allocate 2 0
    init_yregs (y0 y1)
    move [] x0
    call_ext 1 quimbo:alias/1
    move x0 y0
    call_ext 1 quimbo:unalias/1
    move x0 y1
    move y0 x0
    call_ext 1 quimbo:unalias/1
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return

; R = monitor(process, Pid, [{alias, explicit_unalias}]):
; {demonitor(R), unalias(R), unalias(R)}
function alias_outlives/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    move x0 x1
    move process x0
    move [{alias, explicit_unalias}] x2
    call_ext 3 quimbo:monitor/3
    move x0 y0
    call_ext 1 quimbo:demonitor/1
    move x0 y1
    move y0 x0
    call_ext 1 quimbo:unalias/1
    move x0 y2
    move y0 x0
    call_ext 1 quimbo:unalias/1
    test_heap 4 1
    put_tuple2 x0 (y1 y2 x0)
    deallocate 3
    return

; now() =/= now()
function now_twice/0
    allocate 1 0
    init_yregs (y0)
    call_ext 0 quimbo:now/0
    move x0 y0
    call_ext 0 quimbo:now/0
    is_ne_exact @same x0 y0
    move true x0
    deallocate 1
    return
@same:
    move false x0
    deallocate 1
    return

; {F(X, Y), F(X, Y)} for quimbo:F/2
function twice/3
    allocate 4 3
    init_yregs (y3)
    move x0 y0
    move x1 y1
    move x2 y2
    move x1 x0
    move x2 x1
    move y0 x2
    call 3 @apply2/3
    move x0 y3
    move y1 x0
    move y2 x1
    move y0 x2
    call 3 @apply2/3
    test_heap 3 1
    put_tuple2 x0 (y3 x0)
    deallocate 4
    return

function apply2/3
    test_heap 4 3
    put_list x1 [] x1
    put_list x0 x1 x1
    move x2 x0
    move x1 x2
    move x0 x1
    move quimbo x0
    call_ext_only 3 quimbo:apply/3

; [1, ..., N | Acc]
function seq/2
    is_eq_exact @more x0 #0
    move x1 x0
    return
@more:
    test_heap 2 2
    put_list x0 x1 x1
    gc_bif2 @none 2 quimbo:'-'/2 x0 #1 x0
    call_only 2 @seq/2

; {qrts_internal:group_leader(Leader, self()), group_leader()}
function own_leader/1
    allocate 1 1
    init_yregs (y0)
    bif0 quimbo:self/0 x1
    call_ext 2 qrts_internal:group_leader/2
    move x0 y0
    call_ext 0 quimbo:group_leader/0
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return

; phash2([1, ..., N])
function hash_seq/1
    allocate 0 1
    move [] x1
    call 2 @seq/2
    call_ext_last 1 quimbo:phash2/1 0

; A = [1..N] at priority high: C = A ++ A, D = C -- A; {length(C), D =:= A}
function big/1
    allocate 3 1
    init_yregs (y0 y1 y2)
    move [] x1
    call 2 @seq/2
    move x0 y0
    move priority x0
    move high x1
    call_ext 2 quimbo:process_flag/2
    call_ext 0 quimbo:yield/0
    move y0 x0
    move y0 x1
    call_ext 2 quimbo:'++'/2
    move x0 y1
    move y0 x1
    call_ext 2 quimbo:'--'/2
    move x0 y2
    gc_bif1 @none 0 quimbo:length/1 y1 x0
    is_eq_exact @differ y2 y0
    test_heap 3 1
    put_tuple2 x0 (x0 same)
    deallocate 3
    return
@differ:
    test_heap 3 1
    put_tuple2 x0 (x0 differ)
    deallocate 3
    return
)";

// A module of stubs: Module with one exported function per name/arity, whose
// calls through apply reach the BIF of that name.
inline std::string bif_stub_module(const char* module, const std::vector<std::string>& functions)
{
    // The explicit std::string is needed because two C strings cannot be joined with +. The module
    // name must be a non-null C string and goes into the text unchanged. For module m with f/1 and
    // g/0 the finished text has the lines "module m", "export f/1", "export g/0", then "function
    // f/1" and "function g/0", each of these two followed by an indented "return".
    std::string text = std::string("module ") + module + "\n";
    // Exports get a pass of their own so that they all stand ahead of the first function, the same
    // layout as the listing above. Each entry is copied as it stands, with no check or removal of
    // duplicates, so the caller must pass well-formed name/arity strings, and a repeated entry is
    // exported and defined twice.
    for (const std::string& f : functions)
        text += "export " + f + "\n";
    // This pass walks the same vector, so each export has a definition with the same name and
    // arity. The body is a bare return, which leaves x0 as it was: a stub body that did run would
    // hand back its first argument rather than a BIF's result.
    for (const std::string& f : functions)
        text += "function " + f + "\n    return\n";
    // The text is returned by value and keeps no reference to the arguments, so they may go away
    // afterwards. With an empty vector both loops are skipped and the result is the module line
    // alone.
    return text;
}
