// NIF libraries loaded by load_nif/2 from listings run as processes under
// real schedulers: the shared objects built from nif_test_lib.c replace the
// listing's functions, refuse to load with the loader's texts, run dirty
// calls on the dirty schedulers, and are unloaded when their code is
// purged; a process killed in a dirty call is released once the call
// returns; a library upgraded by a new module version leaves the resources
// of the old one alive until they go.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "drux/jit/drux_jit_main.h"
#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_purge.h"
#include "drux/nif/qrts_nif_load.h"
#include "drux/nif/qrts_nif_taint.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/sig/qrts_signal_queue.h"
#include "tests/drux/jit/module_binaries.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/boot_listing.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/sig_support.h"
#include "tests/support/thr_progress_support.h"

namespace {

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
export block/1
export res/0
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
function block/1
    move not_loaded x0
    return
function res/0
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

// watch(): spawns niflib:block(x) under a monitor, kills it once the
// message go has come, and answers the reason of its 'DOWN'.
// watch_late(): spawns niflib:block(x), monitors it once a first message
// has come, kills it once a second one has come, and answers the reason
// of its 'DOWN'.
const char* const NIFKILL = R"(
module nifkill
export watch/0
export watch_late/0

function watch/0
    allocate 1 0
    init_yregs (y0)
    move niflib x0
    move block x1
    move [x] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move x0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
@go:
    loop_rec @gowait x0
    remove_message
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
@down:
    loop_rec @downwait x0
    remove_message
    get_tuple_element x0 4 x0
    deallocate 1
    return
@downwait:
    wait @down
@gowait:
    wait @go

function watch_late/0
    allocate 1 0
    init_yregs (y0)
    move niflib x0
    move block x1
    move [x] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
@first:
    loop_rec @firstwait x0
    remove_message
    move y0 x1
    move process x0
    call_ext 2 quimbo:monitor/2
@second:
    loop_rec @secondwait x0
    remove_message
    move y0 x0
    move kill x1
    call_ext 2 quimbo:exit/2
@latedown:
    loop_rec @latedownwait x0
    remove_message
    get_tuple_element x0 4 x0
    deallocate 1
    return
@latedownwait:
    wait @latedown
@secondwait:
    wait @second
@firstwait:
    wait @first
)";

// hold(): holds a resource of niflib:res() until a message comes, then
// drops it and answers released.
const char* const NIFHOLD = R"(
module nifhold
export hold/0

function hold/0
    allocate 1 0
    init_yregs (y0)
    call_ext 0 niflib:res/0
    move x0 y0
@next:
    loop_rec @wait x0
    remove_message
    move released x0
    deallocate 1
    return
@wait:
    wait @next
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
    call_ext_last 1 drux_test:purge/1 1
@gowait:
    wait @go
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
    load_listing(NIFKILL, "nifkill");
    load_listing(NIFHOLD, "nifhold");
    test_load_helper_module();
    load_listing(boot_listing("qrts_dirty_process_signal_handler").c_str(), "qrts_dirty_process_signal_handler");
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

// The process of pid once it waits (neither active, running nor queued);
// null when it ended or never waited.
process* waiting(Term pid)
{
    for (long i = 0; i < 20000000; i++) {
        process* rp = qrts_proc_lookup_raw(pid);
        if (!rp)
            return nullptr;
        if (!(qrts_proc_read_state(rp) & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING | QRTS_PSFLG_IN_RUNQ)))
            return rp;
        program_pause();
    }
    return nullptr;
}

// Sends the atom go to p from a process of the test's own.
void send_go(process* p)
{
    process* sender = drux_test_spawn_receiver(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING, 64);
    drux_test_send_message(sender, p, am_atom_put("go", 2));
    drux_test_unspawn_receiver(sender);
}

// The one answer the collector got once the process of pid is gone.
std::string answer_when_gone(ProgramCollector& collector, Term pid)
{
    if (!program_wait_gone(pid))
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

// purger:purge(Args) run by a process that is the code purger meanwhile.
std::string run_as_purger(ProgramCollector& collector, const std::string& args)
{
    Term pid = program_tell(collector.pid(), "purger", "purge", args);
    process* p = waiting(pid);
    if (!p)
        return "never waited";
    qrts_code_purger = p;
    send_go(p);
    std::string told = answer_when_gone(collector, pid);
    qrts_code_purger = nullptr;
    return told;
}

std::string lib_file(int variant) { return lib_path(variant) + ".so"; }

// Whether the shared object of the variant is open in this program.
bool lib_open(int variant)
{
    void* h = dlopen(lib_file(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// Polls until the variant's shared object is closed; false when it stays
// open.
bool lib_closes(int variant)
{
    for (long i = 0; i < 2000000 && lib_open(variant); i++)
        program_pause();
    return !lib_open(variant);
}

// The address of a symbol of the variant's open shared object.
template <typename T>
T* lib_symbol(int variant, const char* name)
{
    void* h = dlopen(lib_file(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << name;
    if (!h)
        return nullptr;
    void* sym = dlsym(h, name);
    dlclose(h);
    return (T*)sym;
}

std::string quoted_path(int variant) { return "\"" + lib_path(variant) + "\""; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(NifLoadPrograms, LoadsRefusesAndRunsDirtyCalls)
{
    drux_test_in_own_process([] {
        start();
        ProgramCollector collector;
        auto path = quoted_path;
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

        // The modules that opened a library are tainted, each once, as
        // system_info(taints) shows.
        TestProcess tp(100);
        EXPECT_EQ(program_term_text(qrts_nif_taints(&tp.p)), "[niflib,nifold,nifbad]");
        EXPECT_EQ(run(collector, "quimbo", "system_info", "[taints]"), "{ok,[niflib,nifold,nifbad]}");

        // Purging the code unloads the library: the unload callback runs and
        // the shared object is closed.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(collector, "niflib", "lose", "[]"), "{ok,true}");
        EXPECT_EQ(run_as_purger(collector, "[niflib]"), "{ok,{true,true}}");
        EXPECT_TRUE(lib_closes(1));
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("nif_test_lib: unload"), std::string::npos) << err;
    });
}

// The start of the dirty-call kill tests, once the runtime runs: the
// dirty-process signal handler running, the test library loaded, and the
// watcher of program nifkill's function fn waiting while its victim blocks
// in a dirty NIF. The library's released flag lets the call return.
struct DirtyKillScene {
    std::atomic<int>* released = nullptr;
    Term watcher = 0, victim = 0;
    process* w = nullptr;
};

void start_dirty_kill_scene(ProgramCollector& collector, const char* fn, DirtyKillScene* scene)
{
    qrts_dirty_process_signal_handler = qrts_proc_lookup_raw(
        program_spawn(am_atom_put("qrts_dirty_process_signal_handler", 33), am_atom_put("start", 5), NIL));
    ASSERT_NE(qrts_dirty_process_signal_handler, nullptr);
    ASSERT_EQ(run(collector, "niflib", "init", "[" + quoted_path(1) + ", x]"), "{ok,ok}");
    auto* blocked = lib_symbol<std::atomic<Term>>(1, "nif_test_blocked");
    scene->released = lib_symbol<std::atomic<int>>(1, "nif_test_released");
    ASSERT_TRUE(blocked && scene->released);
    scene->watcher = program_tell(collector.pid(), "nifkill", fn, "[]");
    scene->w = waiting(scene->watcher);
    ASSERT_NE(scene->w, nullptr);
    for (long i = 0; i < 20000000 && !(scene->victim = blocked->load()); i++)
        program_pause();
    ASSERT_NE(scene->victim, 0u);
}

// A process killed while it runs a dirty NIF: the dirty-process signal
// handler takes the kill for it, and a normal scheduler carries out its
// exit at once (it leaves the table, its monitor fires with killed) while
// the call still runs; the call then returns into the dead process, whose
// memory is released after it, and its value goes nowhere.
TEST(NifLoadPrograms, KilledInDirtyCallIsReleasedWhenItReturns)
{
    drux_test_in_own_process([] {
        start();
        ProgramCollector collector;
        DirtyKillScene scene;
        ASSERT_NO_FATAL_FAILURE(start_dirty_kill_scene(collector, "watch", &scene));
        std::atomic<int>* released = scene.released;
        Term watcher = scene.watcher, victim = scene.victim;
        process* w = scene.w;
        send_go(w);

        // Gone while the call still runs, its memory kept.
        EXPECT_EQ(answer_when_gone(collector, watcher), "{ok,killed}");
        EXPECT_TRUE(program_wait_gone(victim));
        EXPECT_EQ(released->load(), 0);

        // The call ends; the runtime goes on (a new process makes a call).
        released->store(1);
        auto* returned = lib_symbol<std::atomic<int>>(1, "nif_test_returned");
        ASSERT_NE(returned, nullptr);
        for (long i = 0; i < 20000000 && !returned->load(); i++)
            program_pause();
        EXPECT_EQ(returned->load(), 1);
        EXPECT_EQ(run(collector, "niflib", "cpu", "[y]"), "{ok,{y,dirty_cpu}}");
    });
}

// A signal that reaches a process in a dirty call after its handler took an
// earlier one still brings the handler: the monitor comes while the call
// runs and is handled, then the kill comes and must be handled too.
TEST(NifLoadPrograms, KillAfterAHandledSignalInDirtyCallIsHandled)
{
    drux_test_in_own_process([] {
        start();
        ProgramCollector collector;
        DirtyKillScene scene;
        ASSERT_NO_FATAL_FAILURE(start_dirty_kill_scene(collector, "watch_late", &scene));
        std::atomic<int>* released = scene.released;
        Term watcher = scene.watcher, victim = scene.victim;
        process* w = scene.w;

        // The monitor, handled by the handler while the call runs.
        send_go(w);
        ASSERT_EQ(waiting(watcher), w);
        const Uint32 signals = QRTS_PSFLG_SIG_Q | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_MSG_SIG_IN_Q;
        process* v = qrts_proc_lookup_raw(victim);
        ASSERT_NE(v, nullptr);
        for (long i = 0; i < 20000000 && (qrts_proc_read_state(v) & signals); i++)
            program_pause();
        Uint32 state = qrts_proc_read_state(v);
        ASSERT_FALSE(state & signals);
        ASSERT_TRUE(state & QRTS_PSFLG_DIRTY_RUNNING);

        send_go(w);
        ASSERT_TRUE(program_wait_gone(watcher, 2000000)) << "the kill was not handled";
        std::vector<std::string> got = collector.take();
        EXPECT_EQ(got, std::vector<std::string>{"{ok,killed}"});
        EXPECT_TRUE(program_wait_gone(victim));

        released->store(1);
        EXPECT_EQ(run(collector, "niflib", "cpu", "[y]"), "{ok,{y,dirty_cpu}}");
    });
}

// Version 2 of the library, loaded by a new version of the module, takes no
// resource type over: a resource made by version 1 keeps version 1 open
// after its code is purged; when the resource goes, its destructor runs
// from version 1, then version 1 is unloaded and closed.
TEST(NifLoadPrograms, UpgradeKeepsResourcesOfTheOldLibrary)
{
    drux_test_in_own_process([] {
        start();
        ProgramCollector collector;
        ASSERT_EQ(run(collector, "niflib", "init", "[" + quoted_path(1) + ", v1]"), "{ok,ok}");
        Term holder = program_tell(collector.pid(), "nifhold", "hold", "[]");
        process* h = waiting(holder);
        ASSERT_NE(h, nullptr);

        const std::string binary = binary_text(assemble(NIFLIB));
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(collector, "drux_test", "load", "[niflib, " + binary + "]"), "{ok,ok}");
        EXPECT_EQ(run(collector, "niflib", "init", "[" + quoted_path(4) + ", v2]"), "{ok,ok}");
        EXPECT_EQ(run(collector, "niflib", "add", "[2, 3]"), "{ok,5}");
        EXPECT_EQ(run_as_purger(collector, "[niflib]"), "{ok,{true,true}}");
        // The resource holds version 1.
        EXPECT_TRUE(lib_open(1));

        send_go(h);
        EXPECT_EQ(answer_when_gone(collector, holder), "{ok,released}");
        EXPECT_TRUE(lib_closes(1));
        EXPECT_TRUE(lib_open(4));
        std::string err = testing::internal::GetCapturedStderr();
        size_t upgrade = err.find("nif_test_lib: upgrade v2 in 4");
        size_t destroy = err.find("nif_test_lib: destroy 1 in 1");
        size_t unload = err.find("nif_test_lib: unload 1");
        EXPECT_NE(upgrade, std::string::npos) << err;
        EXPECT_NE(destroy, std::string::npos) << err;
        EXPECT_NE(unload, std::string::npos) << err;
        EXPECT_LT(upgrade, destroy) << err;
        EXPECT_LT(destroy, unload) << err;
        EXPECT_EQ(err.find("unload 4"), std::string::npos) << err;
    });
}
