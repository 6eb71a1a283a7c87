// A scheduler for tests of the scheduler loops. A test program that includes
// this header (from one source file) gets its qrts_schedule and dirty system
// tasks in place of the runtime's: each call is recorded and answered with the next
// process of a script; past the script's end the loop, which never returns,
// is left by a long jump back into run_schedule_script.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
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

// The definitions: in this header, so that only the programs that include
// it replace the scheduler (the runtime has the real one).

inline std::vector<ScheduleCall> schedule_calls;
// The processes handed to qrts_execute_dirty_system_task, in order.
inline std::vector<process*> dirty_system_tasks;
inline std::jmp_buf schedule_script_done;
// When not 0: the reductions each process handed out starts its slice with,
// as a scheduler gives them; 0 leaves reds_left as it is.
inline Sint32 schedule_script_budget = 0;
inline const std::vector<process*>* schedule_script_current;

// Runs a scheduler loop on esdp, its scheduler answering with the processes
// of script in turn; returns once the loop asks for one more. Both records
// above start empty.
inline void run_schedule_script(void (*loop)(QrtsSchedulerData*), QrtsSchedulerData* esdp,
                                const std::vector<process*>& script)
{
    schedule_calls.clear();
    dirty_system_tasks.clear();
    schedule_script_current = &script;
    if (setjmp(schedule_script_done) == 0)
        loop(esdp);
    schedule_script_current = nullptr;
}

process* qrts_schedule(QrtsSchedulerData* esdp, process* p, int reds)
{
    schedule_calls.push_back({p, reds});
    if (schedule_calls.size() > schedule_script_current->size())
        std::longjmp(schedule_script_done, 1);
    process* next = (*schedule_script_current)[schedule_calls.size() - 1];
    if (schedule_script_budget)
        next->reds_left = schedule_script_budget;
    return next;
}

void qrts_execute_dirty_system_task(process* p) { dirty_system_tasks.push_back(p); }

// Checks the calls recorded against the expected ones, in order.
inline void expect_schedule_calls(const std::vector<ScheduleCall>& expected)
{
    ASSERT_EQ(schedule_calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(schedule_calls[i].out, expected[i].out) << "call " << i;
        EXPECT_EQ(schedule_calls[i].reds, expected[i].reds) << "call " << i;
    }
}
