// The per-scheduler register block: the memory that generated code reaches
// through its scheduler-register base register. It holds the Quimbo X and F
// registers that have no machine register of their own, the spill slots of
// those that do, a few scratch words and the bit-syntax construction state.
//
// Each scheduler thread has its own block (a normal scheduler's lives on its
// thread's stack, carved out by the scheduler loop of generated code; a dirty
// scheduler's is allocated with its scheduler data), so nothing in it is
// shared: only the scheduler's own thread reads or writes it, generated code
// and the runtime routines it calls alike.
//
// Generated code addresses every field by a fixed offset: the offsets below
// are part of the contract with the JIT (drux/jit/arm/drux_asm.h) and are
// pinned here.
#pragma once

#include <cstddef>

#include "drux/bits/qrts_bs_construct.h"
#include "drux/qmb_term.h"

// X registers 0 .. 1023 (1023 being the load-time transformations' scratch
// register) and a few words of slack behind them.
#define QRTS_X_REG_ARRAY_SIZE 1032
#define QRTS_F_REG_ARRAY_SIZE 1024
// Header words 1 .. 5: scratch slots that keep a value across a runtime call.
#define QRTS_SCHED_REGS_TMP_MEM_COUNT 5

struct QrtsSchedulerRegisters {
    // Word 0 is unused by generated code; words 1 .. 5 are TMP_MEM1 ..
    // TMP_MEM5; words 6 and 7 hold the bit-syntax construction state, right
    // before the X registers where the append functions look for it
    // (qrts_bits_state_before).
    UWord unused;
    UWord tmp_mem[QRTS_SCHED_REGS_TMP_MEM_COUNT];
    qmb_bits_state bits_state;

    // Word n is the home of X register n for n >= 6, and the spill slot of
    // X registers 0 .. 5, which live in machine registers while code runs:
    // it holds their values only between a spill and the matching reload.
    Term x_reg_array[QRTS_X_REG_ARRAY_SIZE];

    // Word v is the home of an F-register operand of slot value v >= 8;
    // values 0 .. 7 live in machine registers.
    double f_reg_array[QRTS_F_REG_ARRAY_SIZE];

    // The scheduler loop's words: the resume address the running process
    // had when it was scheduled in, and the time (milliseconds) of that;
    // the time is 0 while long-schedule monitoring is off.
    const void* start_resume_pc;
    Uint64 start_time;

    // The scheduler's own pool of message references (from its first byte
    // to past its last), which generated code frees a received element to
    // with a few stores when the element lies in it; both null in a dirty
    // scheduler's block, which runs no receive.
    char* msg_ref_pool;
    char* msg_ref_pool_end;
};

// The block starts on a cache line; its size is not rounded up, the loop
// carves it out of a 64-byte-aligned stack area of its own size.
#define QRTS_SCHED_REGS_ALIGNMENT 64

#define QRTS_SCHED_REGS_TMP_MEM_OFFSET 8
#define QRTS_SCHED_REGS_BITS_STATE_OFFSET 48
#define QRTS_SCHED_REGS_X_REG_OFFSET 64
#define QRTS_SCHED_REGS_F_REG_OFFSET 8320
#define QRTS_SCHED_REGS_START_RESUME_PC_OFFSET 16512
#define QRTS_SCHED_REGS_START_TIME_OFFSET 16520
#define QRTS_SCHED_REGS_MSG_REF_POOL_OFFSET 16528
#define QRTS_SCHED_REGS_MSG_REF_POOL_END_OFFSET 16536
#define QRTS_SCHED_REGS_SIZE 16544

// Read by generated code: drux/jit/arm/drux_asm.h.
static_assert(offsetof(QrtsSchedulerRegisters, tmp_mem) == QRTS_SCHED_REGS_TMP_MEM_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, bits_state) == QRTS_SCHED_REGS_BITS_STATE_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, x_reg_array) == QRTS_SCHED_REGS_X_REG_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, f_reg_array) == QRTS_SCHED_REGS_F_REG_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, start_resume_pc) == QRTS_SCHED_REGS_START_RESUME_PC_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, start_time) == QRTS_SCHED_REGS_START_TIME_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, msg_ref_pool) == QRTS_SCHED_REGS_MSG_REF_POOL_OFFSET);
static_assert(offsetof(QrtsSchedulerRegisters, msg_ref_pool_end) == QRTS_SCHED_REGS_MSG_REF_POOL_END_OFFSET);
static_assert(sizeof(QrtsSchedulerRegisters) == QRTS_SCHED_REGS_SIZE);
