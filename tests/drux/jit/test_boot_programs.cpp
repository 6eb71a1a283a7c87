// The boot modules run as start-up runs them, under real schedulers: init
// with a command line keeps its arguments and runs its calls, and the end of
// a system process ends the runtime.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drux/code/drux_load.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_purge.h"
#include "drux/proc/qrts_spawn.h"
#include "sys/posix/qrts_preload.h"
#include "sys/start/qrts_boot.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Called by init's -run: sends the process named by its argument what init,
// the loader and pre_loaded/0 answer.
const char* const BOOT_CHECK = R"(
module boot_check
export report/1

function report/1
    allocate 6 1
    get_hd x0 x0
    call_ext 1 quimbo:list_to_pid/1
    move x0 y0
    call_ext 0 init:get_arguments/0
    move x0 y1
    call_ext 0 init:get_plain_arguments/0
    move x0 y2
    move pa x0
    call_ext 1 init:get_argument/1
    move x0 y3
    move nosuch x0
    call_ext 1 init:get_argument/1
    move x0 y4
    call_ext 0 qmb_prim_loader:get_path/0
    move x0 y5
    call_ext 0 quimbo:pre_loaded/0
    test_heap 7 1
    put_tuple2 x1 (y1 y2 y3 y4 y5 x0)
    move y0 x0
    send
    deallocate 6
    return
)";

// Every module of the boot-module table loaded (and BOOT_CHECK), then the
// engine with two schedulers.
void start(void)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    H_MIN_SIZE = 233;
    BIN_VH_MIN_SIZE = 32768;
    for (const QrtsPreloaded* entry = sys_preloaded(); entry->name; entry++) {
        Term module = am_atom_put(entry->name, (Sint)strlen(entry->name));
        qrts_start_staging_code_ix(1);
        Term result = qrts_preload_module(nullptr, 0, NIL, &module, sys_preload_begin(entry), entry->size);
        qrts_end_staging_code_ix();
        qrts_commit_staging_code_ix();
        ASSERT_EQ(result, NIL) << entry->name;
    }
    std::string error;
    ASSERT_TRUE(program_load(BOOT_CHECK, "boot_check", &error)) << error;
    program_engine_start(2, 4096);
}

// The boot process with init and these boot arguments: its pid.
Term boot(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    return qrts_spawn_first_process("init", (int)argv.size(), argv.data());
}

TEST(BootPrograms, InitKeepsItsArgumentsAndRunsItsCalls)
{
    drux_test_in_own_process([] {
        start();
        ProgramCollector collector;
        boot({"plain", "-pa", "d1", "-pz", "d3", "-noshell", "-pa", "d2", "-run", "boot_check", "report",
              program_term_text(collector.pid()), "-extra", "-s", "x"});
        std::vector<std::string> got;
        for (long i = 0; i < 20000000 && got.empty(); i++) {
            got = collector.take();
            if (got.empty())
                program_pause();
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], "{[{pa,[\"d1\"]},{pz,[\"d3\"]},{noshell,[]},{pa,[\"d2\"]},{run,[\"boot_check\",\"report\",\"" +
                              program_term_text(collector.pid()) +
                              "\"]}],[\"plain\",\"-s\",\"x\"],{ok,[[\"d1\"],[\"d2\"]]},error,[\"d1\",\"d2\",\"d3\"],"
                              "[persistent_term,counters,atomics,qrts_dirty_process_signal_handler,qrts_trace_cleaner,"
                              "qrts_literal_area_collector,qmb_tracer,qrts_internal,quimbo,qmb_prim_loader,prim_zip,"
                              "prim_net,prim_socket,socket_registry,zlib,prim_file,prim_inet,prim_eval,prim_buffer,init,"
                              "qmb_init,qrts_code_purger]}");
    });
}

TEST(BootProgramsDeathTest, TheEndOfASystemProcessEndsTheRuntime)
{
    EXPECT_EXIT(
        {
            start();
            qrts_spawn_system_processes(boot({"-noshell"}));
            Term cells[4];
            Term args = CONS(cells, qrts_code_purger->id, CONS(cells + 2, am_kill, NIL));
            program_spawn(am_quimbo, am_exit, args);
            for (;;)
                pause();
        },
        testing::ExitedWithCode(1), "System process <0\\.[0-9]+\\.0> terminated: killed");
}

}  // namespace
