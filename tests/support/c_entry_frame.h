// The frame of a call from C into generated code, for the programs that
// enter generated code directly (JIT tests, benchmarks): the frame pointer,
// the link register and the registers the C convention has the callee
// keep (x19 .. x28, d8 .. d15), which generated code uses for itself.
#pragma once

#include <asmjit/arm.h>

inline void drux_test_enter_c_frame(asmjit::a64::Assembler& a)
{
    using namespace asmjit;
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -160));
    for (int i = 0; i < 5; i++)
        a.stp(a64::GpX(19 + 2 * i), a64::GpX(20 + 2 * i), arm::ptr(a64::sp, 16 + 16 * i));
    for (int i = 0; i < 4; i++)
        a.stp(a64::VecD(8 + 2 * i), a64::VecD(9 + 2 * i), arm::ptr(a64::sp, 96 + 16 * i));
}

// Restores what drux_test_enter_c_frame saved and returns to C.
inline void drux_test_leave_c_frame(asmjit::a64::Assembler& a)
{
    using namespace asmjit;
    for (int i = 0; i < 4; i++)
        a.ldp(a64::VecD(8 + 2 * i), a64::VecD(9 + 2 * i), arm::ptr(a64::sp, 96 + 16 * i));
    for (int i = 0; i < 5; i++)
        a.ldp(a64::GpX(19 + 2 * i), a64::GpX(20 + 2 * i), arm::ptr(a64::sp, 16 + 16 * i));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 160));
    a.ret(a64::x30);
}
