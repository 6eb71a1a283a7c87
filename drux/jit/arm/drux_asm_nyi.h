// STAND-IN EMITTERS of the module assembler: the instructions whose emitters
// come with the Parts of the JIT that own them (calls and returns,
// exceptions, receive, multi-way branches, tracing, arithmetic, bit
// syntax, BIF and NIF calls, tests, guards, maps and floats). Until its
// owner lands, each emits a call that stops the runtime with
// "NYI: <instruction>" when the code is reached, so a module using it loads
// but fails loudly where it would run the instruction. An instruction leaves
// this list when its emitter is written (a second declaration of the member
// marks the moment).
#pragma once

#define DRUX_NYI_EMITTERS(X) \
    X(i_call_trace_return) X(i_return_to_trace) \
    X(return_trace)
