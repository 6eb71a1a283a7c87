// Spawning system processes: a program that names a function that is not
// loaded gets badarg, as do malformed arguments; start-up's own spawn of a
// missing function ends the runtime. The names of the boot modules.
#include <gtest/gtest.h>

#include <cstring>

#include "drux/proc/qrts_spawn.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/proc_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_support.h"

namespace {

// Checks the two ways of spawning a system process and the list of boot module names. Each test
// makes its own process in this state and takes its main lock before the call under test. The
// route for programs reports a refusal through its return value and the caller's fail_reason; the
// start-up route ends the runtime, so it runs inside a death test.
const Uint32 RUNNING_ACTIVE = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PRIORITY_NORMAL << 2;

struct BootSpawnTest : testing::Test {
    static void SetUpTestSuite() { drux_test_init_process_table(); }
};

TEST_F(BootSpawnTest, ProgramsGetBadargForMissingFunctions)
{
    process* caller = drux_test_spawn_receiver(RUNNING_ACTIVE, 64);
    TestHeap h(16);
    Term improper = h.cons(make_small(1), make_small(2));
    // The first three rows each spoil one argument. The last is well formed, so only the lookup of
    // the function with one argument can refuse it.
    struct Case {
        const char* what;
        Term module, function, args;
    } cases[] = {
        {"module not an atom", make_small(1), am_start, NIL},
        {"function not an atom", am_lists, make_small(1), NIL},
        {"arguments not a proper list", am_lists, am_start, improper},
        {"function not loaded", am_lists, am_start, h.list({make_small(1)})},
    };
    for (const Case& c : cases) {
        Term args[] = {c.module, c.function, c.args};
        qrts_proc_lock(caller, QRTS_PROC_LOCK_MAIN);
        // Cleared for each case because the caller is shared: a badarg left by the case before
        // would otherwise satisfy the check below.
        caller->fail_reason = 0;
        EXPECT_EQ(qrts_internal_spawn_system_process_3(caller, args, nullptr), THE_NON_VALUE) << c.what;
        EXPECT_EQ(caller->fail_reason, (Uint)QRTS_FREASON_BADARG) << c.what;
        qrts_proc_unlock(caller, QRTS_PROC_LOCK_MAIN);
    }
    drux_test_unspawn_receiver(caller);
}

TEST_F(BootSpawnTest, StartUpEndsTheRuntimeForAMissingFunction)
{
    // The block runs in a child process, so the parent it spawns and the lock it takes vanish with
    // that child.
    EXPECT_DEATH(
        {
            process* parent = drux_test_spawn_receiver(RUNNING_ACTIVE, 64);
            qrts_proc_lock(parent, QRTS_PROC_LOCK_MAIN);
            QrtsSpawnOpts so = {};
            so.tag = am_spawn_reply;
            qrts_spawn_boot_process(parent, am_lists, am_start, NIL, &so);
        },
        "No function");
}

// The boot modules' names, built on the caller's heap, come out last module
// first: the table's order reversed.
TEST_F(BootSpawnTest, PreloadedNamesTheBootModulesLastFirst)
{
    process* caller = drux_test_spawn_receiver(RUNNING_ACTIVE, 64);
    qrts_proc_lock(caller, QRTS_PROC_LOCK_MAIN);
    const char* const names[] = {"qmb_ddll", "persistent_term", "counters", "atomics", "qrts_dirty_process_signal_handler",
                                 "qrts_trace_cleaner", "qrts_literal_area_collector", "qmb_tracer", "qrts_internal",
                                 "quimbo", "qmb_prim_loader", "prim_zip", "prim_net", "prim_socket",
                                 "socket_registry", "zlib", "prim_file", "prim_inet", "prim_eval", "prim_buffer",
                                 "init", "qmb_init", "qrts_code_purger"};
    Term list = qrts_preloaded(caller);
    for (const char* name : names) {
        // Fatal, because NIL has no cell for CAR to read: a list that is too short stops here at
        // the first missing name.
        ASSERT_TRUE(is_list(list)) << name;
        EXPECT_EQ(CAR(list_val(list)), am_atom_put(name, (Sint)strlen(name))) << name;
        list = CDR(list_val(list));
    }
    // NIL right after the last expected name shows that the list holds no further modules.
    EXPECT_EQ(list, NIL);
    qrts_proc_unlock(caller, QRTS_PROC_LOCK_MAIN);
    drux_test_unspawn_receiver(caller);
}

}  // namespace
