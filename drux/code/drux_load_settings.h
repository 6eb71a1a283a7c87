// The settings of loading and code generation, which start-up writes from
// its flags before any module is loaded (tests set them between loads on one
// thread). Defined in every build, including those without a code
// generator.
#pragma once

#define QRTS_DEBUGGER_ENABLED 0x1
#define QRTS_DEBUGGER_LINE_BREAKPOINTS 0x2

extern int qrts_debugger_flags;  // QRTS_DEBUGGER_*: line breakpoints; -D, -Dibpl
extern int qrts_jit_asm_dump;    // an assembly listing per module, -JDdump
extern int qrts_jit_single_map;  // executable code in one mapping, -JMsingle
extern int qrts_coverage_mode;   // a DruxCoverageMode, -JPcover
extern int qrts_no_line_info;    // line information dropped, -L

// Whether instructions are machine code reached through a jump table: true
// with the code generator, false in the builds without one.
int qrts_drux_jump_table(void);
