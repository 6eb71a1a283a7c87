// Loading code from the code path on first call, through the real
// executable: init loads the error handler from the folder lib beside the
// executable; a call of a module that is not loaded loads it from the -pa
// folders (one process makes every load, so racing first calls install it
// once), also again after it was deleted and purged; what cannot be loaded
// gives the caller undef and leaves the runtime running; the loader answers
// {error, badfile} for a corrupt file and never replaces a boot module by a
// file. The example programs run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/boot_listing.h"
#include "tests/support/listing_check.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/qasm/qasm.h"
#include "tools/qasm/qasm_listing.h"

#if DRUX_JIT
namespace {

const std::string exe = DRUX_EXE_PATH;

// Assembles listing into dir/name.qmb; a listing whose collections could
// see an unwritten register fails the test.
void put_module(const std::string& dir, const std::string& name, const std::string& listing)
{
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qasm::assemble(listing, name + ".qasm", bytes, error)) << error;
    ASSERT_EQ(listing_check::stale_roots(qasm::parse_listing(listing), name + ".qasm"), "");
    std::ofstream out(dir + "/" + name + ".qmb", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// The program: main/0 displays one line per step (see the test).
const char* const CALLER = R"(module caller
export main/0
export race/2

function main/0
    allocate 1 0
    init_yregs (y0)
    move world x0
    call_ext 1 callee:greet/1
    call_ext 1 quimbo:display/1
    move nowhere x0
    move f x1
    move [1] x2
    call 3 @attempt/3
    move callee x0
    move missing x1
    move [] x2
    call 3 @attempt/3
    move corrupt x0
    call_ext 1 qmb_prim_loader:load_module/1
    call_ext 1 quimbo:display/1
    move corrupt x0
    move f x1
    move [] x2
    call 3 @attempt/3
    move nowhere x0
    call_ext 1 qmb_prim_loader:load_module/1
    call_ext 1 quimbo:display/1
    move callee x0
    call_ext 1 qmb_prim_loader:load_module/1
    call_ext 1 quimbo:display/1
    move prim_eval x0
    call_ext 1 qmb_prim_loader:load_module/1
    call_ext 1 quimbo:display/1
    move prim_eval x0
    call_ext 1 quimbo:delete_module/1
    move prim_eval x0
    call_ext 1 qmb_prim_loader:load_module/1
    call_ext 1 quimbo:display/1
    move prim_eval x0
    move shadow x1
    move [] x2
    call 3 @attempt/3
    call_ext 0 lamcall:run/0
    call_ext 1 quimbo:display/1
    move callee x0
    call_ext 1 quimbo:delete_module/1
    move callee x0
    call_ext 1 qrts_code_purger:purge/1
    move again x0
    call_ext 1 callee:greet/1
    call_ext 1 quimbo:display/1
    move [r1, r2, r3, r4, r5, r6, r7, r8] x0
    move [] x1
    call 2 @races/2
    call_ext 1 quimbo:display/1
    move ok x0
    deallocate 1
    return

; attempt(M, F, Args): displays {ok, Value} or {Class, Reason, the first
; entry of the stack trace}.
function attempt/3
    allocate 1 3
    try y0 @caught
    call_ext 3 quimbo:apply/3
    try_end y0
    test_heap 3 1
    put_tuple2 x1 (ok x0)
    move x1 x0
    jump @show
@caught:
    try_case y0
    move x0 y0
    move x1 x3
    move x2 x0
    build_stacktrace
    get_hd x0 x0
    test_heap 4 4
    put_tuple2 x0 (y0 x3 x0)
@show:
    call_ext 1 quimbo:display/1
    deallocate 1
    return

; races(Modules, Acc): for each module, 16 processes make its first call
; at once; [{Module, the answers that were ok, whether it has old code}].
function races/2
    is_nonempty_list @done x0
    allocate 4 2
    init_yregs (y3)
    get_list x0 y0 y1
    move x1 y2
    move y0 x1
    move #16 x0
    call 2 @spawn_racers/2
    move #16 x0
    move #0 x1
    call 2 @collect/2
    move x0 y3
    move y0 x0
    call_ext 1 quimbo:check_old_code/1
    test_heap 6 1
    put_tuple2 x0 (y0 y3 x0)
    put_list x0 y2 x1
    move y1 x0
    call_last 2 @races/2 4
@done:
    move x1 x0
    move [] x1
    call_ext_only 2 lists:reverse/2

; spawn_racers(N, Module): N processes that run race(self(), Module).
function spawn_racers/2
    is_eq_exact @spawn x0 #0
    return
@spawn:
    allocate 2 2
    move x0 y0
    move x1 y1
    bif0 quimbo:self/0 x2
    test_heap 4 3
    put_list x1 [] x3
    put_list x2 x3 x2
    move caller x0
    move race x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    move y1 x1
    call_last 2 @spawn_racers/2 2

; race(Parent, Module): sends Parent what Module:f() answers, or
; {'EXIT', Reason} when the call raised.
function race/2
    allocate 2 2
    move x0 y0
    move x1 x0
    move f x1
    move [] x2
    catch y1 @answer
    call_ext 3 quimbo:apply/3
@answer:
    catch_end y1
    move x0 x1
    move y0 x0
    send
    deallocate 2
    return

; collect(N, Right): waits for N answers; the number that were ok.
function collect/2
    is_eq_exact @receive x0 #0
    move x1 x0
    return
@receive:
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    move y1 x1
    is_eq_exact @counted x0 ok
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
@counted:
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    call_last 2 @collect/2 2
@wait:
    wait @loop
)";


const char* const CALLEE = R"(module callee
export greet/1
function greet/1
    test_heap 3 1
    put_tuple2 x0 (hello x0)
    return
)";

// A boot module's name: never loaded from a file.
const char* const SHADOW = R"(module prim_eval
export shadow/0
function shadow/0
    move shadowed x0
    return
)";

// lam:encoded() displays one of its funs in the external term format.
const char* const LAM = R"(module lam
export make/0
export encoded/0
function make/0
    make_fun3 lambda(body/0, 0) x0 ()
    return
function encoded/0
    allocate 0 0
    call 0 @make/0
    call_ext 1 quimbo:term_to_binary/1
    call_ext_last 1 quimbo:display/1 0
function body/0
    move lam_ok x0
    return
)";

// lamcall:run(): {what the fun of lam that Encoded holds answers, whether
// lam is loaded after the call}.
std::string lamcall(const std::string& encoded)
{
    return R"(module lamcall
export run/0
function run/0
    allocate 1 0
    init_yregs (y0)
    move )" + encoded + R"( x0
    call_ext 1 quimbo:binary_to_term/1
    move [] x1
    call_ext 2 quimbo:apply/2
    move x0 y0
    move lam x0
    call_ext 1 quimbo:module_loaded/1
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 1
    return
)";
}

std::string racer(int n)
{
    return "module r" + std::to_string(n) + "\nexport f/0\nfunction f/0\n    move ok x0\n    return\n";
}

TEST(CodeLoading, CallsOfModulesOnTheCodePathLoadThem)
{
    TempDir dir;
    put_module(dir.path, "caller", CALLER);
    put_module(dir.path, "callee", CALLEE);
    put_module(dir.path, "prim_eval", SHADOW);
    put_module(dir.path, "lam", LAM);
    for (int n = 1; n <= 8; n++)
        put_module(dir.path, "r" + std::to_string(n), racer(n));
    {
        std::ofstream out(dir / "corrupt.qmb", std::ios::binary);
        out << "FOR1 not a module";
    }
    // A fun of lam as another runtime encoded it: in this one lam is not
    // loaded when the fun is called.
    ProgramResult encoded =
        run_program(exe, {exe, "--", "-noshell", "-pa", dir.path, "-s", "lam", "encoded", "-s", "init", "stop"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    ASSERT_EQ(encoded.out.substr(0, 2), "<<") << encoded.out;
    put_module(dir.path, "lamcall", lamcall(encoded.out.substr(0, encoded.out.find('\r'))));
    ProgramResult r = run_program(exe, {exe, "-S", "4", "--", "-noshell", "-pa", dir.path, "-s", "caller", "main",
                                        "-s", "init", "stop"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string races = "[";
    for (int n = 1; n <= 8; n++)
        races += std::string(n > 1 ? "," : "") + "{r" + std::to_string(n) + ",16,false}";
    races += "]";
    EXPECT_EQ(r.out, crlf("{hello,world}\n"
                          // Nowhere to be found, and not in the module: undef at the call.
                          "{error,undef,{nowhere,f,[1],[]}}\n"
                          "{error,undef,{callee,missing,[],[]}}\n"
                          // A corrupt file: the loader's answer, then undef for its call.
                          "{error,badfile}\n"
                          "{error,undef,{corrupt,f,[],[]}}\n"
                          "{error,nofile}\n"
                          "{module,callee}\n"
                          // A boot module, loaded, then deleted: its file is refused.
                          "{module,prim_eval}\n"
                          "{error,pre_loaded}\n"
                          "{error,undef,{prim_eval,shadow,[],[]}}\n"
                          // A fun of a module not loaded loads it.
                          "{lam_ok,true}\n"
                          // Deleted and purged, a module is loaded again.
                          "{hello,again}\n" +
                          races + "\n"));
    // The loader reports the corrupt file each time it is asked for it (here
    // twice), as text.
    const std::string report = crlf("drux/drux_load(146): Error loading module corrupt:\n  corrupt file header\n\n");
    EXPECT_EQ(r.err, report + report);
}

// The module of a -s call whose file the loader refuses: one report (the
// call's own load), and the call fails with undef.
TEST(CodeLoading, ARefusedFileIsReportedOncePerLoad)
{
    TempDir dir;
    {
        std::ofstream out(dir / "corrupt.qmb", std::ios::binary);
        out << "FOR1 not a module";
    }
    ProgramResult r = run_program(exe, {exe, "--", "-noshell", "-pa", dir.path, "-s", "corrupt", "main"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find("init terminating")),
              crlf("drux/drux_load(146): Error loading module corrupt:\n  corrupt file header\n\n"));
    EXPECT_NE(r.err.find("init terminating in do_boot ({undef,[{corrupt,main,[],[]},"), std::string::npos) << r.err;
}

// crowd:main() holds the loading process (suspended) until 16 processes
// that call corrupt:f() all wait for it, then lets it go on: one load
// answers them all. Displays how many calls failed with undef.
const char* const CROWD = R"(module crowd
export main/0
export call/1

function main/0
    allocate 1 0
    init_yregs (y0)
    move qmb_prim_loader x0
    call_ext 1 quimbo:whereis/1
    move x0 y0
    call_ext 1 quimbo:suspend_process/1
    move #16 x0
    call 1 @spawn/1
    move y0 x0
    call 1 @queued/1
    move y0 x0
    call_ext 1 quimbo:resume_process/1
    move #16 x0
    move #0 x1
    call 2 @collect/2
    call_ext_last 1 quimbo:display/1 1

; spawn(N): N processes that run call(self()).
function spawn/1
    is_eq_exact @spawn x0 #0
    return
@spawn:
    allocate 1 1
    move x0 y0
    test_heap 2 0
    bif0 quimbo:self/0 x2
    put_list x2 [] x2
    move crowd x0
    move call x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @spawn/1 1

; call(Parent): sends Parent what corrupt:f() answers, or {'EXIT', Reason}.
function call/1
    allocate 2 1
    move x0 y0
    catch y1 @answer
    call_ext 0 corrupt:f/0
@answer:
    catch_end y1
    move x0 x1
    move y0 x0
    send
    deallocate 2
    return

; queued(Pid): returns once 16 messages wait in Pid's queue; each look
; ends the time slice, so that the callers run meanwhile.
function queued/1
    allocate 1 1
    move x0 y0
@again:
    move #4000 x0
    call_ext 1 quimbo:bump_reductions/1
    move y0 x0
    move message_queue_len x1
    call_ext 2 quimbo:process_info/2
    get_tuple_element x0 1 x0
    is_eq_exact @again x0 #16
    deallocate 1
    return

; collect(N, Undef): waits for N answers; the number that were undef.
function collect/2
    is_eq_exact @receive x0 #0
    move x1 x0
    return
@receive:
    allocate 2 2
    move x0 y0
    move x1 y1
@loop:
    loop_rec @wait x0
    remove_message
    move y1 x1
    is_tagged_tuple @counted x0 2 'EXIT'
    get_tuple_element x0 1 x0
    is_tuple @counted x0
    get_tuple_element x0 0 x0
    is_eq_exact @counted x0 undef
    gc_bif2 @none 0 quimbo:'+'/2 y1 #1 x1
@counted:
    gc_bif2 @none 1 quimbo:'-'/2 y0 #1 x0
    call_last 2 @collect/2 2
@wait:
    wait @loop
)";

TEST(CodeLoading, ProcessesThatWaitForOneLoadGetOneReport)
{
    TempDir dir;
    put_module(dir.path, "crowd", CROWD);
    {
        std::ofstream out(dir / "corrupt.qmb", std::ios::binary);
        out << "FOR1 not a module";
    }
    ProgramResult r =
        run_program(exe, {exe, "--", "-noshell", "-pa", dir.path, "-s", "crowd", "main", "-s", "init", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, crlf("16\n"));
    EXPECT_EQ(r.err, crlf("drux/drux_load(146): Error loading module corrupt:\n  corrupt file header\n\n"));
}

// Started through a symlink in another folder, with a path or by a bare
// name as a shell finds it on PATH, the runtime finds the folder lib beside
// the executable itself: calls load their modules.
TEST(CodeLoading, ThroughASymlinkTheLibraryIsFound)
{
    const char* const FIRST = R"(module first
export main/0
function main/0
    allocate 0 0
    move world x0
    call_ext 1 callee:greet/1
    call_ext_last 1 quimbo:display/1 0
)";
    TempDir dir, bin;
    put_module(dir.path, "first", FIRST);
    put_module(dir.path, "callee", CALLEE);
    const std::string link = bin / "drux";
    ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    for (const std::string& name : {link, std::string("drux")}) {
        SCOPED_TRACE(name);
        ProgramResult r =
            run_program(link, {name, "--", "-noshell", "-pa", dir.path, "-s", "first", "main", "-s", "init", "stop"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, crlf("{hello,world}\n"));
        EXPECT_EQ(r.err, "");
    }
}

// Directory names reach the file system through the file-name encoding:
// one in UTF-8, one that is no UTF-8 (used as its bytes), one with a space.
TEST(CodeLoading, DirectoryNamesAreFileNames)
{
    const char* const GREETER = R"(module greeter
export main/0
function main/0
    allocate 0 0
    move names x0
    call_ext 1 callee:greet/1
    call_ext_last 1 quimbo:display/1 0
)";
    TempDir top;
    for (const std::string name : {"d\xc3\xafr", "d\xff", "with space"}) {
        SCOPED_TRACE(name);
        const std::string path = top / name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        put_module(path, "greeter", GREETER);
        put_module(path, "callee", CALLEE);
        ProgramResult r =
            run_program(exe, {exe, "--", "-noshell", "-pa", path, "-s", "greeter", "main", "-s", "init", "stop"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, crlf("{hello,names}\n"));
    }
}

// Without the error handler beside the executable (a copy of it elsewhere),
// init says so, still loads the modules of its calls, and other calls of
// modules that are not loaded fail with undef.
TEST(CodeLoading, WithoutTheErrorHandlerOnlyTheCommandLineLoads)
{
    TempDir dir, bin;
    put_module(dir.path, "caller", CALLER);
    const std::string copy = bin / "drux";
    {
        std::ifstream in(exe, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ProgramResult r = run_program(copy, {copy, "--", "-noshell", "-pa", dir.path, "-s", "caller", "main"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Said once, before the call fails.
    const std::string missing =
        "init: cannot load the error handler from " + bin.path + "/lib: calls of modules not loaded yet fail with undef\n";
    EXPECT_EQ(r.err.substr(0, missing.size()), missing) << r.err;
    EXPECT_EQ(r.err.find("cannot load", missing.size()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("init terminating in do_boot ({undef,[{callee,greet,[world],[]},{caller,main,0,"),
              std::string::npos)
        << r.err;
}

// The two examples of the README, assembled into one folder, run.
TEST(CodeLoading, TheExamplesRun)
{
    TempDir dir;
    put_module(dir.path, "hello", source_listing("examples/hello.qasm"));
    put_module(dir.path, "ring", source_listing("examples/ring.qasm"));
    ProgramResult r = run_program(exe, {exe, "--", "-noshell", "-pa", dir.path, "-s", "hello", "main", "-s", "ring",
                                        "main", "-s", "init", "stop"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello from Quimbo!\nA token went 10 times around a ring of 1000 processes: 10000 hops\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
#endif
