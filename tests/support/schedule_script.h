// A scheduler for tests of the scheduler loops. A test program that includes
// this header links its qrts_schedule (and the dirty system tasks) in place
// of the scheduler stand-in: each call is recorded and answered with the next
// process of a script; past the script's end the loop, which never returns,
// is left by a long jump back into run_schedule_script.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_scheduler.h"

// One call of the scheduler: the process switched out (null on the first
// call) and the reductions it was charged.
struct ScheduleCall {
    process* out;
    int reds;
};

extern std::vector<ScheduleCall> schedule_calls;
// The processes handed to qrts_execute_dirty_system_task, in order.
extern std::vector<process*> dirty_system_tasks;

// Runs a scheduler loop on esdp, its scheduler answering with the processes
// of script in turn; returns once the loop asks for one more. Both records
// above start empty.
void run_schedule_script(void (*loop)(QrtsSchedulerData*), QrtsSchedulerData* esdp,
                         const std::vector<process*>& script);

// Checks the calls recorded against the expected ones, in order.
void expect_schedule_calls(const std::vector<ScheduleCall>& expected);

// A process outside the process table that resumes at pc with the given
// argument registers (in its six default slots), a full budget of
// reductions, and a heap and stack of its own.
struct ScriptProcess {
    process p;
    Term heap[16];
    Term stack[16];

    ScriptProcess(QrtsCodePtr pc, std::initializer_list<Term> args, Uint32 state = 0)
    {
        memset((void*)&p, 0, sizeof p);
        qthr_atomic32_init(&p.state, (Sint32)state);
        p.pc = pc;
        p.reds_left = 4000;
        p.htop = heap;
        p.stop = stack + 16;
        p.arg_regs = p.default_arg_regs;
        p.arg_capacity = 6;
        p.live_args = (byte)args.size();
        std::copy(args.begin(), args.end(), p.arg_regs);
    }
    ~ScriptProcess()
    {
        if (p.arg_regs != p.default_arg_regs)
            qrts_free(QRTS_ALC_T_ARG_REG, p.arg_regs);
    }
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;
};
