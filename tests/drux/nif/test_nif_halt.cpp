// NIF library options and the halt: which options a library may set and
// when, the on-halt callbacks in order and once, and the halt waiting for
// a dirty call of a delay-halt library, raced on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_halt.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/proc/qrts_run_queue.h"
#include "tests/support/thr_progress_support.h"

namespace {

qmb_module_nif* new_lib(void)
{
    auto* lib = (qmb_module_nif*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(qmb_module_nif));
    memset((void*)lib, 0, sizeof *lib);
    return lib;
}

// The on-halt list and its mutex, once per test program.
void halt_init_once(void)
{
    static bool done = false;
    if (!done)
        qrts_nif_halt_init();
    done = true;
}

std::vector<int> halted;
void on_halt(void* priv) { halted.push_back(*(int*)priv); }
void on_unload_thread(void* priv) {}

}  // namespace

TEST(NifHalt, OptionsOnlyFromTheLoadCallbackAndOnce)
{
    halt_init_once();
    qmb_module_nif* lib = new_lib();
    qnif_environment env;
    process placeholder;
    qrts_nif_init_independent_env(&env, &placeholder, lib, nullptr);

    EXPECT_EQ(qnif_set_option(&env, QMB_NIF_OPT_DELAY_HALT), EINVAL) << "outside a load callback";
    EXPECT_EQ(qnif_set_option(nullptr, QMB_NIF_OPT_DELAY_HALT), EINVAL);
    lib->flags |= QRTS_NIF_LIB_LOADING;
    struct {
        int opt;
        void* arg;
        int result;
    } rows[] = {
        {QMB_NIF_OPT_DELAY_HALT, nullptr, 0},
        {QMB_NIF_OPT_DELAY_HALT, nullptr, EINVAL},
        {QMB_NIF_OPT_ON_HALT, nullptr, EINVAL},
        {QMB_NIF_OPT_ON_HALT, (void*)on_halt, 0},
        {QMB_NIF_OPT_ON_HALT, (void*)on_halt, EINVAL},
        {QMB_NIF_OPT_ON_UNLOAD_THREAD, nullptr, EINVAL},
        {QMB_NIF_OPT_ON_UNLOAD_THREAD, (void*)on_unload_thread, 0},
        {QMB_NIF_OPT_ON_UNLOAD_THREAD, (void*)on_unload_thread, EINVAL},
        {9, nullptr, EINVAL},
    };
    for (auto& r : rows)
        EXPECT_EQ(qnif_set_option(&env, r.opt, r.arg), r.result) << r.opt;
    EXPECT_EQ(lib->flags, (Uint32)(QRTS_NIF_LIB_LOADING | QRTS_NIF_LIB_DELAY_HALT | QRTS_NIF_LIB_ON_HALT));
    EXPECT_EQ(lib->on_halt, on_halt);
    EXPECT_EQ(lib->on_unload_thread, on_unload_thread);
    qnif_clear_env(&env);
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, lib);
}

TEST(NifHalt, OnHaltCallbacksRunNewestFirstAndOnce)
{
    halt_init_once();
    int ids[] = {1, 2, 3, 4};
    std::vector<qmb_module_nif*> libs;
    for (int& id : ids) {
        qmb_module_nif* lib = new_lib();
        lib->priv_data = &id;
        lib->on_halt = on_halt;
        lib->flags = QRTS_NIF_LIB_ON_HALT;
        qrts_nif_on_halt_insert(lib);
        libs.push_back(lib);
    }
    // A closed library is not told.
    qrts_nif_on_halt_remove(libs[1]);
    qrts_nif_on_halt_remove(libs[3]);
    halted.clear();
    qrts_nif_execute_on_halt();
    EXPECT_EQ(halted, (std::vector<int>{3, 1}));
    qrts_nif_execute_on_halt();
    EXPECT_EQ(halted.size(), 2u);
    // Closing after the halt is harmless.
    qrts_nif_on_halt_remove(libs[0]);
    for (qmb_module_nif* lib : libs)
        qrts_free(QRTS_ALC_T_NIF_INTERNAL, lib);
}

// Each round: one dirty scheduler whose thread may be in a call of a
// delay-halt library when the halt comes. The halt waits for a call that
// runs and returns; a call that would start after the halt never starts;
// a thread that saw the halt parks for good (so each round's thread keeps
// a state of its own).
TEST(NifHalt, HaltWaitsForRunningDelayHaltCalls)
{
    drux_test_in_own_process([] {
        halt_init_once();
        struct Round {
            QrtsSchedulerData esdp;
            bool in_call_first;
            std::atomic<int> stage{0};  // 1 in the call, 2 returned from it
            std::atomic<bool> started_late{false};
        };
        const int rounds = 30;
        static Round state[rounds];
        qrts_no_dirty_cpu_schedulers = 1;
        qrts_no_dirty_io_schedulers = 0;
        for (int round = 0; round < rounds; round++) {
            Round* r = &state[round];
            r->in_call_first = round % 3 != 0;
            qrts_aligned_dirty_cpu_scheduler_data = &r->esdp;
            qrts_nif_sched_init(&r->esdp);
            auto halting = [r] {
                return qthr_atomic32_read_mb(&r->esdp.nif_call_state) & QRTS_NIF_CALL_STATE_HALTING;
            };
            std::thread dirty([r, halting] {
                if (r->in_call_first) {
                    qrts_nif_delay_halt_call_begin(&r->esdp);
                    r->stage = 1;
                    // The call takes a while: until the halt has begun.
                    while (!halting())
                        std::this_thread::yield();
                    r->stage = 2;
                    qrts_nif_delay_halt_call_end(&r->esdp);
                } else {
                    while (!halting())
                        std::this_thread::yield();
                    qrts_nif_delay_halt_call_begin(&r->esdp);
                    r->started_late = true;
                }
            });
            dirty.detach();
            if (r->in_call_first)
                while (r->stage.load() != 1)
                    std::this_thread::yield();
            qrts_nif_notify_halt();
            qrts_nif_wait_calls();
            if (r->in_call_first) {
                EXPECT_EQ(r->stage.load(), 2) << round;
            }
            EXPECT_FALSE(r->started_late.load()) << round;
        }
    });
}
