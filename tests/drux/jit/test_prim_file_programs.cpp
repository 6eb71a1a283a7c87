// prim_file's functions called from processes that generated code runs, on
// real schedulers: a handle used through a sequence of calls by its owner
// (reads, writes of I/O vectors, positions, indexed reads, closes and what
// a closed handle answers), and a handle whose owner ends, which the closer
// process closes.
//
// The module prim_file here is a listing of stubs; the library's functions
// are installed over them as its loader installs them (a stub per function,
// the early-call flag and switch in the function's prologue, the call table
// the early call looks in), and its load callback runs as the loader runs it,
// with the closer's pid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_module.h"
#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/jit/drux_jit_memory.h"
#include "drux/nif/qrts_nif_load.h"
#include "nifs/common/prim_file_nif.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/nif_library.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thr_progress_support.h"

namespace {

// Every function of the library, as stubs that answer not_loaded.
std::string prim_file_stubs()
{
    std::string text = "module prim_file\n";
    const QmbNifEntry* entry = prim_file_nif_entry();
    for (int i = 0; i < entry->num_of_funcs; i++)
        text += "export " + std::string(entry->funcs[i].name) + "/" + std::to_string(entry->funcs[i].arity) + "\n";
    for (int i = 0; i < entry->num_of_funcs; i++)
        text += "function " + std::string(entry->funcs[i].name) + "/" + std::to_string(entry->funcs[i].arity)
            + "\n    move not_loaded x0\n    return\n";
    return text;
}

const char* const FILES = R"(
module files
export calls/3
export owner/1
export closer/0
export race_owner/4
export worker/5

; calls(Path, Modes, Calls): opens Path with Modes, then applies
; prim_file:F([Handle | Args]) for each {F, Args} of Calls in order; the
; list of the answers, the last first, or what the open answered when it
; failed.
function calls/3
    allocate 3 3
    move x2 y1
    move [] y2
    move [] y0
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 0 x1
    is_eq_exact @failed x1 ok
    get_tuple_element x0 1 y0
@loop:
    is_nonempty_list @done y1
    get_list y1 x0 y1
    get_tuple_element x0 0 x1
    get_tuple_element x0 1 x2
    test_heap 2 3
    put_list y0 x2 x2
    move prim_file x0
    call_ext 3 quimbo:apply/3
    test_heap 2 1
    put_list x0 y2 y2
    jump @loop
@done:
    move y2 x0
@failed:
    deallocate 3
    return

; Opens Path for writing and ends, still owning the handle: the descriptor
; as bytes.
function owner/1
    allocate 0 1
    move [write] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 x0
    call_ext 1 prim_file:get_handle_nif/1
    deallocate 0
    return

; race_owner(Path, Workers, Rounds, Collector): opens Path, writes a byte,
; starts Workers processes that share the handle (worker/5) and ends while
; they use it: the descriptor as bytes.
function race_owner/4
    allocate 5 4
    move x1 y1
    move x2 y2
    move x3 y3
    move [] y0
    move [] y4
    move [read, write] x1
    call_ext 2 prim_file:open_nif/2
    get_tuple_element x0 1 y0
    move y0 x0
    move #0 x1
    move [<<"x">>] x2
    call_ext 3 prim_file:pwrite_nif/3
    move y0 x0
    call_ext 1 prim_file:get_handle_nif/1
    move x0 y4
@loop:
    is_ne_exact @done y1 #0
    test_heap 10 0
    put_list #0 [] x2
    put_list #0 x2 x2
    put_list y3 x2 x2
    put_list y2 x2 x2
    put_list y0 x2 x2
    move files x0
    move worker x1
    call_ext 3 quimbo:spawn/3
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @loop
@done:
    move y4 x0
    deallocate 5
    return

; worker(Handle, N, Collector, Answered, Refused): N reads of the shared
; handle, counting the answers and the refusals ({error, einval}); sends
; {Answered, Refused} to Collector.
function worker/5
    is_eq_exact @more x1 #0
    test_heap 3 5
    put_tuple2 x1 (x3 x4)
    move x2 x0
    send
    return
@more:
    allocate 5 5
    move x0 y0
    move x1 y1
    move x2 y2
    move x3 y3
    move x4 y4
    move #0 x1
    move #1 x2
    call_ext 3 prim_file:pread_nif/3
    is_tuple @answered x0
    get_tuple_element x0 1 x1
    is_eq_exact @answered x1 einval
    gc_bif2 @none 0 quimbo:'+'/2 y4 #1 x0
    move x0 y4
    jump @next
@answered:
    gc_bif2 @none 0 quimbo:'+'/2 y3 #1 x0
    move x0 y3
@next:
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x1
    move y0 x0
    move y2 x2
    move y3 x3
    move y4 x4
    deallocate 5
    call_only 5 @worker/5

; Closes the handle of each {close, Handle} it receives.
function closer/0
    allocate 0 0
@loop:
    loop_rec @wait x0
    remove_message
    get_tuple_element x0 1 x0
    call_ext 1 prim_file:delayed_close_nif/1
    jump @loop
@wait:
    wait @loop
)";

const char* const QUIMBO = R"(
module quimbo
export spawn/3

function spawn/3
    return
)";

// The call table of the early calls: a function's information block -> the
// entry of its stub.
std::unordered_map<const void*, const void*> nif_call_tab;

Term atom(const char* text)
{
    return am_atom_put(text, (Sint)strlen(text));
}

// What the loader does for the module: a stub per function, with the
// functions diverted to them.
void install_functions(qmb_module_nif* lib)
{
    const QmbNifEntry* entry = prim_file_nif_entry();
    unsigned ix = qrts_active_code_ix();
    QrtsModule* modp = qrts_get_module(lib->module, ix);
    ASSERT_NE(modp, nullptr);
    std::vector<const byte*> entries;
    for (int i = 0; i < entry->num_of_funcs; i++) {
        const QmbNifFunc& f = entry->funcs[i];
        export_* ep = qrts_find_export_entry(lib->module, atom(f.name), f.arity, ix);
        ASSERT_NE(ep, nullptr) << f.name;
        const byte* code = (const byte*)ep->addresses[ix];
        const size_t size = 256;
        void *exec, *writable;
        ASSERT_EQ(drux_jit_alloc(size, &exec, &writable), 0);
        drux_jit_write_access(true);
        druxasm_emit_call_nif((const QrtsCodeMFA_*)(code - sizeof(QrtsCodeMFA_)), (const void*)f.fptr, lib, nullptr,
            (char*)writable, size);
        drux_jit_write_access(false);
        drux_jit_flush_icache(exec, size);
        nif_call_tab[code - DRUX_FUNC_INFO_SIZE] = (const byte*)exec + DRUX_FUNC_INFO_SIZE;
        entries.push_back(code);
    }
    qrts_unseal_module(&modp->curr);
    for (const byte* code : entries) {
        byte* flags
            = (byte*)qrts_writable_code_ptr(&modp->curr, code - DRUX_FUNC_INFO_SIZE + DRUX_FUNC_INFO_FLAGS_BYTE);
        if (*flags == 0)
            *(Uint32*)qrts_writable_code_ptr(&modp->curr, code) = QRTS_NIF_ENTRY_EARLY;
        *flags |= 1;
    }
    qrts_seal_module(&modp->curr);
}

// Starts the schedulers with the modules loaded, the library's functions
// installed, and the closer running; then runs the load callback with the
// closer's pid.
void start()
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    load_listing(RUNNER, "drux_run");
    load_listing(QUIMBO, "quimbo");
    load_listing(prim_file_stubs().c_str(), "prim_file");
    load_listing(FILES, "files");
    qmb_module_nif* lib = test_nif_library("prim_file");
    install_functions(lib);
    program_engine_start(2, 1024);
    Term closer = program_spawn(atom("files"), atom("closer"), NIL);
    void* priv = nullptr;
    ASSERT_EQ(
        test_nif_load(lib, [&](qnif_environment_t* env) { return prim_file_nif_entry()->load(env, &priv, closer); }),
        0);
}

std::string run(ProgramCollector& collector, const char* function, const std::string& args)
{
    Term pid = program_tell(collector.pid(), "files", function, args);
    if (!program_wait_gone(pid))
        return "still running";
    std::vector<std::string> got = collector.take();
    return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
}

// A path argument in the file-name encoding.
std::string path_text(const std::string& path)
{
    return "<<\"" + path + "\", 0>>";
}

} // namespace

const void* qrts_call_nif_early(process*, const void* code_info)
{
    return nif_call_tab.at(code_info);
}

TEST(PrimFilePrograms, AHandleThroughItsOwnersCalls)
{
    // The program runs in a child process that ends without running
    // destructors: it removes the directory itself.
    TempDir dir;
    drux_test_in_own_process([&] {
        start();
        ProgramCollector collector;
        std::string hundred = "[", continued = "[";
        for (int i = 0; i < 100; i++) {
            hundred += std::string(i ? ", " : "") + "<<\"x\">>";
            if (i >= 64)
                continued += std::string(i > 64 ? "," : "") + "<<\"x\">>";
        }
        hundred += "]";
        continued += "]";
        struct Row {
            std::string call; // {Function, ExtraArgs}
            std::string answer;
        } rows[] = {
            {"{write_nif, [[<<\"hello\">>, <<>>, <<\" world\">>]]}", "ok"},
            {"{seek_nif, [bof, 0]}", "{ok,0}"},
            {"{read_nif, [5]}", "{ok,<<\"hello\">>}"},
            {"{read_nif, [0]}", "eof"},
            {"{read_nif, [100]}", "{ok,<<\" world\">>}"},
            {"{read_nif, [1]}", "eof"},
            {"{pread_nif, [6, 5]}", "{ok,<<\"world\">>}"},
            {"{pwrite_nif, [0, [<<\"J\">>]]}", "ok"},
            {"{pread_nif, [0, 2]}", "{ok,<<\"Je\">>}"},
            {"{read_nif, [-1]}", "{error,einval}"},
            {"{seek_nif, [eof, -5]}", "{ok,6}"},
            {"{truncate_nif, []}", "ok"},
            {"{write_nif, [" + hundred + "]}", "{continue," + continued + "}"},
            {"{pwrite_nif, [0, [<<0, 0, 0, 3, 0, 0, 0, 8, \"abc\">>]]}", "ok"},
            {"{ipread_s32bu_p32bu_nif, [0, 10]}", "{ok,{3,8,<<\"abc\">>}}"},
            {"{ipread_s32bu_p32bu_nif, [0, 2]}", "eof"},
            {"{ipread_s32bu_p32bu_nif, [1000000, 10]}", "eof"},
            {"{ipread_s32bu_p32bu_nif, [0, 2147483648]}", "{error,einval}"},
            {"{advise_nif, [0, 10, soon]}", "{error,einval}"},
            {"{allocate_nif, [0, 200]}", "ok"},
            {"{sync_nif, [1]}", "ok"},
            {"{close_nif, []}", "ok"},
            {"{close_nif, []}", "{error,einval}"},
            {"{read_nif, [1]}", "{error,einval}"},
            {"{get_handle_nif, []}", "{error,einval}"},
        };
        std::string calls = "[", answers;
        for (const Row& row : rows) {
            calls += (calls.size() > 1 ? ", " : "") + row.call;
            answers = row.answer + (answers.empty() ? "" : "," + answers);
        }
        calls += "]";
        std::string args = "[" + path_text(dir / "f") + ", [read, write], " + calls + "]";
        EXPECT_EQ(run(collector, "calls", args), "{ok,[" + answers + "]}");
        struct stat st;
        ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 200);

        // Errors of the open itself.
        struct Open {
            std::string path, modes, answer;
        } opens[] = {
            {path_text(dir / "missing"), "[]", "{ok,{error,enoent}}"},
            {path_text(dir / "f"), "[write, exclusive]", "{ok,{error,eexist}}"},
            {path_text(dir.path), "[read]", "{ok,{error,eisdir}}"},
            // Names the file f (which exists), not what was given.
            {"<<\"" + (dir / "f") + "\", 0, \"x\", 0>>", "[read]", "{ok,{error,einval}}"},
            {"<<\"" + (dir / "f") + "\">>", "[read]", "{ok,{error,einval}}"},
        };
        for (const Open& open : opens)
            EXPECT_EQ(run(collector, "calls", "[" + open.path + ", " + open.modes + ", []]"), open.answer) << open.path;
        dir.remove();
    });
}

TEST(PrimFilePrograms, TheCloserClosesTheHandlesOfEndedOwners)
{
    // The program runs in a child process that ends without running
    // destructors: it removes the directory itself.
    TempDir dir;
    drux_test_in_own_process([&] {
        start();
        ProgramCollector collector;
        const int owners = 20;
        std::vector<int> fds;
        for (int i = 0; i < owners; i++) {
            std::string told = run(collector, "owner", "[" + path_text(dir / ("f" + std::to_string(i))) + "]");
            int b[4];
            ASSERT_EQ(sscanf(told.c_str(), "{ok,<<%d,%d,%d,%d>>}", &b[0], &b[1], &b[2], &b[3]), 4) << told;
            int fd;
            unsigned char bytes[4]
                = {(unsigned char)b[0], (unsigned char)b[1], (unsigned char)b[2], (unsigned char)b[3]};
            memcpy(&fd, bytes, 4);
            fds.push_back(fd);
        }
        // Each owner's handle was closed once its owner ended: the
        // descriptors are all free again (bounded by a count of looks).
        long looks = 0;
        for (bool all_closed = false; !all_closed && looks < 20000000; looks++) {
            all_closed = true;
            for (int fd : fds)
                if (fcntl(fd, F_GETFD) != -1)
                    all_closed = false;
            if (!all_closed)
                program_pause();
        }
        EXPECT_LT(looks, 20000000) << "a descriptor stayed open";
        dir.remove();
    });
}

TEST(PrimFilePrograms, CallsOnASharedHandleRaceItsOwnersEnd)
{
    // The program runs in a child process that ends without running
    // destructors: it removes the directory itself.
    TempDir dir;
    drux_test_in_own_process([&] {
        start();
        ProgramCollector collector;
        Uint data = internal_pid_data(collector.pid());
        std::string collector_text
            = "pid(" + std::to_string(data & ((1u << 28) - 1)) + ", " + std::to_string(data >> 28) + ")";
        // Each round: two processes read through one handle on two
        // schedulers while its owner ends. The state word lets one call in
        // at a time and refuses the other at once; the owner's end closes
        // the handle once no call holds it.
        const int rounds = DRUX_TEST_EMULATED ? 20 : 100, workers = 2, reads = 200;
        for (int round = 0; round < rounds; round++) {
            std::string args = "[" + path_text(dir / ("f" + std::to_string(round))) + ", " + std::to_string(workers)
                + ", " + std::to_string(reads) + ", " + collector_text + "]";
            Term owner = program_tell(collector.pid(), "files", "race_owner", args);
            ASSERT_TRUE(program_wait_gone(owner));
            std::vector<std::string> told;
            for (long looks = 0; told.size() < workers + 1 && looks < 20000000; looks++) {
                for (const std::string& t : collector.take())
                    told.push_back(t);
                if (told.size() < workers + 1)
                    program_pause();
            }
            ASSERT_EQ(told.size(), workers + 1u) << "round " << round;
            int fd = -1;
            for (const std::string& t : told) {
                int b[4], answered, refused;
                if (sscanf(t.c_str(), "{ok,<<%d,%d,%d,%d>>}", &b[0], &b[1], &b[2], &b[3]) == 4) {
                    unsigned char bytes[4]
                        = {(unsigned char)b[0], (unsigned char)b[1], (unsigned char)b[2], (unsigned char)b[3]};
                    memcpy(&fd, bytes, 4);
                } else {
                    ASSERT_EQ(sscanf(t.c_str(), "{%d,%d}", &answered, &refused), 2) << t;
                    EXPECT_EQ(answered + refused, reads) << t;
                }
            }
            ASSERT_GE(fd, 0);
            long looks = 0;
            while (fcntl(fd, F_GETFD) != -1 && looks++ < 20000000)
                program_pause();
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "round " << round << ": the descriptor stayed open";
        }
        dir.remove();
    });
}
