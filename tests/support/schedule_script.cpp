/*
 * Drives a scheduler loop through a fixed script of processes, recording what the loop hands back
 * on each call, and leaves the loop by a long jump once the script runs out. The records stay
 * filled afterwards for expect_schedule_calls to check.
 */
#include "tests/support/schedule_script.h"

#include <gtest/gtest.h>

#include <csetjmp>

std::vector<ScheduleCall> schedule_calls;
std::vector<process*> dirty_system_tasks;

static std::jmp_buf script_done;
static const std::vector<process*>* current_script;

void run_schedule_script(void (*loop)(QrtsSchedulerData*), QrtsSchedulerData* esdp,
                         const std::vector<process*>& script)
{
    schedule_calls.clear();
    dirty_system_tasks.clear();
    current_script = &script;
    if (setjmp(script_done) == 0)
        loop(esdp);
    current_script = nullptr;
}

process* qrts_schedule(QrtsSchedulerData* esdp, process* p, int reds)
{
    schedule_calls.push_back({p, reds});
    // The call past the end is recorded before the jump, so a script of two processes leaves three
    // entries.
    if (schedule_calls.size() > current_script->size())
        std::longjmp(script_done, 1);
    return (*current_script)[schedule_calls.size() - 1];
}

void qrts_execute_dirty_system_task(process* p) { dirty_system_tasks.push_back(p); }

void expect_schedule_calls(const std::vector<ScheduleCall>& expected)
{
    ASSERT_EQ(schedule_calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(schedule_calls[i].out, expected[i].out) << "call " << i;
        EXPECT_EQ(schedule_calls[i].reds, expected[i].reds) << "call " << i;
    }
}
