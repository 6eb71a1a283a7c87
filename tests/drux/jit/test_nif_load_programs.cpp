// NIF libraries loaded by load_nif/2 from listings run as processes under
// real schedulers: the shared objects built from nif_test_lib.c replace the
// listing's functions, refuse to load with the loader's texts, run dirty
// calls on the dirty schedulers, and are unloaded when their code is
// purged.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "drux/code/drux_bif_load.h"
#include "drux/code/qrts_purge.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/nif/qrts_nif_load.h"
#include "drux/nif/qrts_nif_taint.h"
#include "drux/proc/qrts_stacktrace.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

// The NIF API functions the test libraries call: the test binary exports
// them, and holds them here so that the linker keeps them.
const void* const kept_api[] = {
    (const void*)qnif_make_atom,      (const void*)qnif_thread_type,    (const void*)qnif_get_long,
    (const void*)qnif_make_badarg,    (const void*)qnif_make_long,      (const void*)qnif_make_tuple,
    (const void*)qnif_raise_exception, (const void*)qnif_schedule_nif, (const void*)qnif_fprintf,
};

// Each module loads its library in init/1 (load_nif(Path, Info)); the
// functions the library replaces answer not_loaded until then.
const char* const NIFLIB = R"(
module niflib
export init/2
export add/2
export cpu/1
export io/1
export bad/1
export raise/1
export later/1
export lose/0

function init/2
    call_ext_only 2 quimbo:load_nif/2
function add/2
    move not_loaded x0
    return
function cpu/1
    move not_loaded x0
    return
function io/1
    move not_loaded x0
    return
function bad/1
    move not_loaded x0
    return
function raise/1
    move not_loaded x0
    return
function later/1
    move not_loaded x0
    return
; The current code becomes old and is purged: the library goes with it.
function lose/0
    move niflib x0
    call_ext_only 1 quimbo:delete_module/1
)";

const char* const NIFOLD = R"(
module nifold
export init/2

function init/2
    call_ext_only 2 quimbo:load_nif/2
)";

const char* const NIFBAD = R"(
module nifbad
export init/2

function init/2
    call_ext_only 2 quimbo:load_nif/2
)";

// purge(Mod), once the message go has come (the test names the process the
// code purger first): {prepare's answer, complete's answer}.
const char* const PURGER = R"(
module purger
export purge/1

function purge/1
    allocate 1 1
    move x0 y0
@go:
    loop_rec @gowait x0
    remove_message
    move y0 x0
    call_last 1 @purge2/1 1
@gowait:
    wait @go

function purge2/1
    allocate 2 1
    init_yregs (y1)
    move x0 y0
    move prepare x1
    call_ext 2 qrts_internal:purge_module/2
    move x0 y1
    move y0 x0
    move complete x1
    call_ext 2 qrts_internal:purge_module/2
    test_heap 3 1
    put_tuple2 x0 (y1 x0)
    deallocate 2
    return
)";

std::string lib_path(int variant) { return std::string(NIF_TEST_LIB_DIR) + "/nif_test_lib" + std::to_string(variant); }

void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    qrts_drux_bif_load_init(4);
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    load_listing(NIFLIB, "niflib");
    load_listing(NIFOLD, "nifold");
    load_listing(NIFBAD, "nifbad");
    load_listing(PURGER, "purger");
    qmb_nif_init();
    qrts_nif_emit_call_nif_hook = druxasm_emit_call_nif;
    program_engine_start(2, 1 << 10);
}

std::string run(ProgramCollector& collector, const char* module, const char* function, const std::string& args)
{
    Term pid = program_tell(collector.pid(), module, function, args);
    if (!program_wait_gone(pid))
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

// purger:purge(Args) run by a process that is the code purger meanwhile.
std::string run_as_purger(ProgramCollector& collector, const std::string& args)
{
    Term pid = program_tell(collector.pid(), "purger", "purge", args);
    process* p = nullptr;
    for (long i = 0; i < 20000000 && !p; i++) {
        process* rp = qrts_proc_lookup_raw(pid);
        if (!rp)
            return "ended early";
        if (!(qrts_proc_read_state(rp) & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PSFLG_IN_RUNQ)))
            p = rp;
        else
            program_pause();
    }
    if (!p)
        return "never waited";
    qrts_code_purger = p;
    process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
    drux_test_send_message(sender, p, am_atom_put("go", 2));
    bool gone = program_wait_gone(pid);
    drux_test_unspawn_receiver(sender);
    qrts_code_purger = nullptr;
    if (!gone)
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(NifLoadPrograms, LoadsRefusesAndRunsDirtyCalls)
{
    ASSERT_NE(kept_api[0], nullptr);
    drux_test_in_own_process([] {
        start();
        ProgramCollector collector;
        auto path = [](int variant) { return "\"" + lib_path(variant) + "\""; };
        EXPECT_EQ(run(collector, "niflib", "add", "[1, 2]"), "{ok,not_loaded}");

        testing::internal::CaptureStderr();
        EXPECT_EQ(run(collector, "niflib", "init", "[" + path(1) + ", hello]"), "{ok,ok}");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("nif_test_lib: load hello"), std::string::npos) << err;

        struct Row {
            const char* module;
            const char* function;
            std::string args;
            std::string told;  // the whole answer, or its start
        } rows[] = {
            // The library's functions replace the listing's.
            {"niflib", "add", "[1, 2]", "{ok,3}"},
            {"niflib", "add", "[1, a]", "{error,badarg,[{niflib,add,[1,a],"},
            // Dirty calls run on their kind of dirty scheduler and come back.
            {"niflib", "cpu", "[x]", "{ok,{x,dirty_cpu}}"},
            {"niflib", "io", "[y]", "{ok,{y,dirty_io}}"},
            {"niflib", "later", "[z]", "{ok,{later,z,dirty_cpu}}"},
            // A dirty NIF that raises shows its call with its arguments.
            {"niflib", "raise", "[oops]", "{error,oops,[{niflib,raise,[oops],"},
            // Neither a term nor an exception.
            {"niflib", "bad", "[1]", "{error,badreturn,[{niflib,bad,[1],"},
            // The refusals, each with the loader's text.
            {"niflib", "init", "[" + path(1) + ", again]",
             "{ok,{error,{reload,\"NIF library already loaded (reload disallowed since KIV 20).\"}}}"},
            {"nifold", "init", "[" + path(2) + ", x]",
             "{ok,{error,{bad_lib,\"That old NIF library (2.5) is not compatible with this qrts runtime (2.17). "
             "Try recompile the NIF lib.\"}}}"},
            {"nifbad", "init", "[" + path(3) + ", x]",
             "{ok,{error,{load,\"Library load-call unsuccessful (7).\"}}}"},
            {"nifbad", "init", "[\"" + lib_path(9) + "\", x]", "{ok,{error,{load_failed,\"Failed to load NIF library"},
            {"nifbad", "init", "[{not_a_path}, x]", "{error,badarg,[{quimbo,load_nif,"},
        };
        for (const Row& r : rows) {
            std::string told = run(collector, r.module, r.function, r.args);
            EXPECT_TRUE(starts_with(told, r.told)) << r.function << r.args << ": " << told;
        }

        // The modules that opened a library are tainted, each once.
        TestProcess tp(100);
        EXPECT_EQ(program_term_text(qrts_nif_taints(&tp.p)), "[niflib,nifold,nifbad]");

        // Purging the code unloads the library: the unload callback runs and
        // the shared object is closed.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(collector, "niflib", "lose", "[]"), "{ok,true}");
        EXPECT_EQ(run_as_purger(collector, "[niflib]"), "{ok,{true,true}}");
        std::string so = lib_path(1) + ".so";
        auto loaded = [&] {
            void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (h)
                dlclose(h);
            return h != nullptr;
        };
        for (long i = 0; i < 2000000 && loaded(); i++)
            program_pause();
        EXPECT_FALSE(loaded());
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("nif_test_lib: unload"), std::string::npos) << err;
    });
}
